/*
 * Cuts one TCP packet with a GSO request into packets that a router can send on separately. Both
 * the length query and the cutter flatten the bytes from the network header on and pass them to
 * one parser, which checks them and locates IP header, TCP header and payload; a packet measured
 * as 0 therefore also yields no segments. The cutter then builds each output from a copy of the
 * headers and a slice of the payload, and rewrites the lengths, sequence number, flags and
 * checksums in that copy. Packets without a TCP GSO type bypass all this and are deep-copied.
 */
#include "pkg/tcpip/stack/gso_segment.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "pkg/buffer/buffer.h"
#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/checksum.h"
#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/header/ipv6.h"
#include "pkg/tcpip/header/tcp.h"

namespace pkg::tcpip::stack {

namespace {

constexpr int kIPv4HeaderSize = 20;
constexpr int kIPv6HeaderSize = 40;
constexpr int kTCPMinSize = 20;

// Where the headers of a TCP GSO packet lie in its bytes from the network header on.
struct Layout {
  bool v6 = false;
  int ip_len = 0;   // IP header, IPv6 extension headers included
  int tcp_len = 0;  // TCP header with options
  int data = 0;     // TCP payload bytes
  int mss = 0;
};

// The layout of `b` for a packet of GSO request `gso`; false when the bytes do not hold a TCP
// packet of that kind that can be cut.
bool layoutOf(std::span<uint8_t> b, const GSO& gso, Layout* l) {
  const int size = static_cast<int>(b.size());
  l->mss = gso.MSS;
  // With an MSS of 0, `off` would never advance in SegmentTCPForForwarding's loop while payload
  // remains.
  if (l->mss <= 0) return false;
  if (gso.Type == GSOType::kGSOTCPv4) {
    if (size < kIPv4HeaderSize || (b[0] >> 4) != 4) return false;
    header::IPv4 ip(b);
    l->ip_len = ip.HeaderLength();
    if (l->ip_len < kIPv4HeaderSize || ip.Protocol() != header::TCPProtocolNumber) return false;
    // The total length must equal the bytes present, since `data` is derived from the buffer size
    // and trailing bytes would otherwise be sent as payload.
    if (ip.More() || ip.FragmentOffset() != 0 || ip.TotalLength() != size) return false;
  } else if (gso.Type == GSOType::kGSOTCPv6) {
    if (size < kIPv6HeaderSize || (b[0] >> 4) != 6) return false;
    l->v6 = true;
    // A request without a network header length is taken to have no extension headers, so TCP is
    // looked for at byte 40.
    l->ip_len = gso.L3HdrLen != 0 ? gso.L3HdrLen : kIPv6HeaderSize;
    if (l->ip_len < kIPv6HeaderSize) return false;
    // With extension headers present, byte 6 names the first of them instead of TCP, so the
    // protocol is compared only for a bare 40-byte header.
    if (l->ip_len == kIPv6HeaderSize && b[6] != header::TCPProtocolNumber) return false;
    if (header::IPv6(b).PayloadLength() + kIPv6HeaderSize != size) return false;
  } else {
    return false;
  }
  // Has to come before the data offset is read, which needs the fixed TCP header to lie inside the
  // span.
  if (l->ip_len + kTCPMinSize > size) return false;
  l->tcp_len = header::TCP(b.subspan(static_cast<size_t>(l->ip_len))).DataOffset();
  if (l->tcp_len < kTCPMinSize || l->ip_len + l->tcp_len > size) return false;
  // May be 0: a packet of headers alone is accepted and gives one segment.
  l->data = size - l->ip_len - l->tcp_len;
  return true;
}

}  // namespace

bool IsTCPGSOPacket(const PacketBuffer* pkt) {
  return pkt->GSOOptions.Type == GSOType::kGSOTCPv4 || pkt->GSOOptions.Type == GSOType::kGSOTCPv6;
}

int TCPGSOSegmentLength(PacketBuffer* pkt) {
  buffer::Buffer since = pkt->BufferSince(pkt->NetworkHeader());
  std::vector<uint8_t> bytes = since.Flatten();
  since.Release();
  Layout l;
  if (!layoutOf(bytes, pkt->GSOOptions, &l)) return 0;
  // For headers of 20 + 20 bytes, an MSS of 1460 and 4000 bytes of data this is 40 + 1460 = 1500.
  return l.ip_len + l.tcp_len + std::min(l.mss, l.data);
}

std::vector<PacketRef> SegmentTCPForForwarding(PacketBuffer* pkt, int reserve) {
  buffer::Buffer since = pkt->BufferSince(pkt->NetworkHeader());
  std::vector<uint8_t> bytes = since.Flatten();
  since.Release();
  Layout l;
  if (!layoutOf(bytes, pkt->GSOOptions, &l)) return {};

  const int hdrs = l.ip_len + l.tcp_len;
  const std::span<const uint8_t> all(bytes);
  const header::TCP orig_tcp(std::span<uint8_t>(bytes).subspan(static_cast<size_t>(l.ip_len)));
  const uint32_t seq0 = orig_tcp.SequenceNumber();
  const uint8_t flags = orig_tcp.Flags();
  // How much of the original has been consumed as network and transport header, to be repeated on
  // the segments.
  const int nlen = static_cast<int>(pkt->NetworkHeader().Slice().size());
  const int tlen = static_cast<int>(pkt->TransportHeader().Slice().size());

  std::vector<PacketRef> out;
  int off = 0;
  int i = 0;
  // The body runs once even without payload. With 3000 bytes of data and an MSS of 1460, the
  // chunks are 1460, 1460 and 80 bytes at offsets 0, 1460 and 2920.
  do {
    const int chunk = std::min(l.mss, l.data - off);
    const bool first = off == 0;
    const bool last = off + chunk == l.data;
    std::vector<uint8_t> seg(all.begin(), all.begin() + hdrs);
    seg.insert(seg.end(), all.begin() + hdrs + off, all.begin() + hdrs + off + chunk);
    const std::span<uint8_t> s(seg);
    Address src, dst;
    if (!l.v6) {
      header::IPv4 ip(s);
      ip.SetTotalLength(static_cast<uint16_t>(seg.size()));
      // The cast wraps the identification, so 65535 is followed by 0.
      ip.SetID(static_cast<uint16_t>(ip.ID() + i));
      // The checksum field is itself part of the summed header and must be 0 while the sum is
      // taken.
      ip.SetChecksum(0);
      ip.SetChecksum(static_cast<uint16_t>(~ip.CalculateChecksum()));
      src = ip.SourceAddress();
      dst = ip.DestinationAddress();
    } else {
      header::IPv6 ip(s);
      // The IPv6 payload length includes extension headers, so just the fixed 40 bytes are
      // subtracted.
      ip.SetPayloadLength(static_cast<uint16_t>(seg.size() - kIPv6HeaderSize));
      src = ip.SourceAddress();
      dst = ip.DestinationAddress();
    }
    const std::span<uint8_t> tcp = s.subspan(static_cast<size_t>(l.ip_len));
    header::TCP t(tcp);
    // Unsigned addition wraps modulo 2^32, as TCP sequence numbers do.
    t.SetSequenceNumber(seq0 + static_cast<uint32_t>(off));
    uint8_t f = flags;
    if (!last) f &= static_cast<uint8_t>(~(header::TCPFlagFin | header::TCPFlagPsh));
    if (!first) f &= static_cast<uint8_t>(~header::TCPFlagCwr);
    t.SetFlags(f);
    t.SetChecksum(0);
    // The pseudo-header contains the TCP length, so it is summed again for each segment, whose
    // last chunk may be shorter.
    const uint16_t pseudo = header::PseudoHeaderChecksum(header::TCPProtocolNumber, src, dst,
                                                         static_cast<uint16_t>(tcp.size()));
    t.SetChecksum(static_cast<uint16_t>(~checksum::Checksum(tcp, pseudo)));

    PacketRef p = PacketRef::Adopt(NewPacketBuffer({.ReserveHeaderBytes = reserve,
                                                    .Payload = buffer::Buffer::MakeWithData(seg),
                                                    .IsForwardedPacket = true}));
    if (nlen > 0) (void)p->NetworkHeader().Consume(nlen);
    if (tlen > 0) (void)p->TransportHeader().Consume(tlen);
    p->NetworkProtocolNumber = pkt->NetworkProtocolNumber;
    p->TransportProtocolNumber = pkt->TransportProtocolNumber;
    // The segments share the original's connection tracking entry, so later hooks find it without
    // a new lookup.
    p->set_tuple(pkt->tuple());
    out.push_back(std::move(p));
    off += chunk;
    i++;
  } while (off < l.data);
  return out;
}

std::vector<PacketRef> CopiesForForwarding(PacketBuffer* pkt, int reserve) {
  if (IsTCPGSOPacket(pkt)) return SegmentTCPForForwarding(pkt, reserve);
  std::vector<PacketRef> out;
  out.push_back(PacketRef::Adopt(pkt->DeepCopyForForwarding(reserve)));
  return out;
}

}  // namespace pkg::tcpip::stack
