/*
 * Splits a received packet into headers and payload: each parser moves its header from the front
 * of Data() into the packet's network or transport header and records the protocol number. The
 * network parser must run before the transport one, since it also cuts Data() to the length the IP
 * header states, and TCP and ICMPv6 decide by Data().Size() how much to take.
 */
#include "pkg/tcpip/header/parse/parse.h"

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/header/arp.h"
#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/header/icmp.h"
#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/header/ipv6.h"
#include "pkg/tcpip/header/ipv6_ext.h"
#include "pkg/tcpip/header/tcp.h"
#include "pkg/tcpip/header/udp.h"

namespace pkg::tcpip::header::parse {

bool ARP(stack::PacketBuffer* pkt) {
  if (!pkt->NetworkHeader().Consume(static_cast<int>(ARPSize)).second) return false;
  pkt->NetworkProtocolNumber = ARPProtocolNumber;
  return true;
}

bool IPv4(stack::PacketBuffer* pkt) {
  auto [h, ok] = pkt->Data().PullUp(static_cast<int>(IPv4MinimumSize));
  if (!ok) return false;
  int hl = header::IPv4(h).HeaderLength();
  // A stated length below 20, such as 16, is raised so that the fixed fields are always consumed.
  if (hl < static_cast<int>(IPv4MinimumSize)) hl = static_cast<int>(IPv4MinimumSize);
  auto [nh, consumed] = pkt->NetworkHeader().Consume(hl);
  if (!consumed) return false;
  // Total length includes the header: 60 with a 20-byte header leaves 40. A negative result fails
  // after the header has been consumed, so false does not mean the packet is unchanged.
  const int length = static_cast<int>(header::IPv4(nh).TotalLength()) - hl;
  if (length < 0) return false;
  pkt->NetworkProtocolNumber = IPv4ProtocolNumber;
  pkt->Data().CapLength(length);
  return true;
}

IPv6Result IPv6(stack::PacketBuffer* pkt) {
  IPv6Result r;
  if (!pkt->Data().PullUp(static_cast<int>(IPv6MinimumSize)).second) return r;
  // The chain is walked over the data made contiguous (a received frame is one view already).
  auto [all, ok] = pkt->Data().PullUp(pkt->Data().Size());
  if (!ok) return r;
  const header::IPv6 fixed(all);
  const uint16_t payload_length = fixed.PayloadLength();
  IPv6PayloadIterator it(fixed.NextHeader(), all.subspan(IPv6MinimumSize));
  size_t ext = 0;
  for (;;) {
    IPv6PayloadHeader h = it.Next();
    // A broken chain still ends with r.ok true: just the fixed header is consumed, and the
    // extension bytes stay in Data().
    if (h.error != IPv6ExtHdrError::kNone) {
      ext = 0;
      r.proto = 0;
      break;
    }
    if (h.done) {
      ext = all.size() - IPv6MinimumSize;
      break;
    }
    // An atomic fragment is a whole packet, so the walk goes on past its header. Otherwise the
    // network header ends after the 8-byte fragment header: at offset 48, ext is 48 + 8 - 40 = 16.
    if (h.kind == IPv6PayloadHeader::kFragment) {
      if (h.IsAtomic()) continue;
      r.fragID = h.id;
      r.fragOffset = h.fragment_offset;
      r.fragMore = h.more;
      ext = it.HeaderOffset() + 8 - IPv6MinimumSize;
      break;
    }
    if (h.kind == IPv6PayloadHeader::kRaw) {
      r.proto = h.identifier;
      ext = it.HeaderOffset() - IPv6MinimumSize;
      break;
    }
  }
  const int nlen = static_cast<int>(IPv6MinimumSize + ext);
  if (!pkt->NetworkHeader().Consume(nlen).second) {
    Fatal("pkt.Data should have at least %d bytes, but only has %d.", nlen, pkt->Data().Size());
  }
  // The payload length counts the extension headers too, which now belong to the network
  // header: cap what follows them, so that trailing link padding never reaches the transport.
  const int rest = static_cast<int>(payload_length) - static_cast<int>(ext);
  // A payload length of 24 with 8 extension bytes leaves 16; one smaller than ext leaves an empty
  // payload.
  pkt->Data().CapLength(rest < 0 ? 0 : rest);
  pkt->NetworkProtocolNumber = IPv6ProtocolNumber;
  r.ok = true;
  return r;
}

// The protocol number is set even when the packet is too short, so callers must go by the result.
bool UDP(stack::PacketBuffer* pkt) {
  const bool ok = pkt->TransportHeader().Consume(static_cast<int>(UDPMinimumSize)).second;
  pkt->TransportProtocolNumber = UDPProtocolNumber;
  return ok;
}

bool TCP(stack::PacketBuffer* pkt) {
  auto [h, ok] = pkt->Data().PullUp(static_cast<int>(TCPMinimumSize));
  if (!ok) return false;
  int hl = static_cast<int>(TCPMinimumSize);
  const int off = header::TCP(h).DataOffset();
  // An offset that is too small or runs past the data falls back to 20 bytes: with 50 bytes
  // present, 32 is used but 60 is not.
  if (off > hl && off <= pkt->Data().Size()) hl = off;
  const bool consumed = pkt->TransportHeader().Consume(hl).second;
  pkt->TransportProtocolNumber = TCPProtocolNumber;
  return consumed;
}

bool ICMPv4(stack::PacketBuffer* pkt) {
  if (!pkt->TransportHeader().Consume(static_cast<int>(ICMPv4MinimumSize)).second) return false;
  pkt->TransportProtocolNumber = ICMPv4ProtocolNumber;
  return true;
}

bool ICMPv6(stack::PacketBuffer* pkt) {
  auto [h, ok] = pkt->Data().PullUp(static_cast<int>(ICMPv6MinimumSize));
  if (!ok) return false;
  const uint8_t type = h[0];
  // These are the MLD and neighbor discovery types, whose whole message goes into the transport
  // header; other types give up just the minimum header.
  if ((type >= 130 && type <= 137) || type == 143) {
    const int size = pkt->Data().Size();
    if (!pkt->TransportHeader().Consume(size).second) {
      Fatal("expected to consume the full data of size = %d bytes into transport header", size);
    }
  } else if (!pkt->TransportHeader().Consume(static_cast<int>(ICMPv6MinimumSize)).second) {
    Fatal("expected to consume %d bytes", static_cast<int>(ICMPv6MinimumSize));
  }
  pkt->TransportProtocolNumber = ICMPv6ProtocolNumber;
  return true;
}

}  // namespace pkg::tcpip::header::parse
