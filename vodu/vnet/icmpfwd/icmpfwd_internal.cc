/*
 * Turns what host sockets deliver about a guest's traffic into packets the guest can accept, and
 * builds ICMP errors of its own. An echo request is first recorded under a sequence number the
 * table picks, and a later reply or queued error is matched back through that number and the
 * destination. Socket errors are decoded from the control message and can then be written as
 * packets in front of already buffered bytes, while raw replies are edited in place. Throughout,
 * inner headers are finished before the ICMP checksum that covers them. Only the echo table keeps
 * state, under its mutex.
 */
#include "vodu/vnet/icmpfwd/icmpfwd_internal.h"

#include <linux/errqueue.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/checksum.h"
#include "pkg/tcpip/header/icmp.h"
#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/header/udp.h"
#include "vodu/vnet/netutil/netutil.h"

namespace vodu::vnet::icmpfwd::internal {

namespace tcpip = pkg::tcpip;
namespace checksum = pkg::tcpip::checksum;
namespace header = pkg::tcpip::header;

namespace {

// Stores the high byte first, one byte at a time, so neither host byte order nor the alignment of
// `at` matters: 0x1234 becomes 12 34.
void Put16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

void Put32(std::span<uint8_t> b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v >> 16));
  Put16(b, at + 2, static_cast<uint16_t>(v));
}

// The address's own length decides how many bytes are written, 4 or 16, so a wrong-family address
// would run over the fields that follow.
void PutAddr(std::span<uint8_t> b, size_t at, const tcpip::Address& a) {
  std::copy_n(a.AsSlice().begin(), a.Len(), b.begin() + static_cast<ptrdiff_t>(at));
}

// The address and port of a sockaddr of the wanted family; nullopt for any other.
std::optional<std::pair<tcpip::Address, uint16_t>> SockAddr(const void* p, size_t len, int family) {
  if (p == nullptr) return std::nullopt;
  sockaddr_storage ss{};
  if (family == AF_INET && len >= sizeof(sockaddr_in)) {
    // The copy into aligned, zeroed storage comes after the length check, and the family is read
    // from the copy: a long enough buffer may still hold another family's address.
    std::memcpy(&ss, p, sizeof(sockaddr_in));
    if (ss.ss_family != AF_INET) return std::nullopt;
    return std::pair{netutil::AddrFromNetip(ss),
                     ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port)};
  }
  if (family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    std::memcpy(&ss, p, sizeof(sockaddr_in6));
    if (ss.ss_family != AF_INET6) return std::nullopt;
    return std::pair{netutil::AddrFromNetip(ss),
                     ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port)};
  }
  return std::nullopt;
}

}  // namespace

// With a power of two, `slots - 1` is all ones below the size, so masking gives the slot index:
// 4096 slots give mask 0xfff.
EchoTable::EchoTable(size_t slots) : mask_(slots - 1), slots_(slots) {}

uint16_t EchoTable::Put(const EchoRecord& r) {
  base::MutexLock l(&mu_);
  // The counter wraps from 65535 to 0. Since the slot count divides 65536, slots are still reused
  // strictly in turn across the wrap. With 4096 slots, sequence 5000 lands in slot 904 and
  // replaces the record of sequence 904.
  const uint16_t seq = next_++;
  Slot& s = slots_[seq & mask_];
  s.used = true;
  s.wire_seq = seq;
  s.rec = r;
  return seq;
}

std::optional<EchoRecord> EchoTable::Find(uint16_t wire_seq, const tcpip::Address& dst) const {
  base::MutexLock l(&mu_);
  const Slot& s = slots_[wire_seq & mask_];
  // Sequence numbers 904 and 5000 share a slot, so the full number must match, not just the index.
  // `used` keeps a fresh slot 0, whose number is also 0, from matching, and the destination check
  // rejects a message about some other host.
  if (!s.used || s.wire_seq != wire_seq || s.rec.dst != dst) return std::nullopt;
  return s.rec;
}

std::optional<QueuedError> ParseQueuedError(const msghdr& m, int family) {
  const int level = family == AF_INET ? SOL_IP : SOL_IPV6;
  const int type = family == AF_INET ? IP_RECVERR : IPV6_RECVERR;
  const size_t off_len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (m.msg_control == nullptr || m.msg_controllen < sizeof(cmsghdr)) return std::nullopt;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&m), const_cast<cmsghdr*>(c))) {
    // Other control messages may come before the error, so they are skipped; the first one of the
    // right kind decides the result, good or not.
    if (c->cmsg_level != level || c->cmsg_type != type) continue;
    // The control message must hold the extended error and the offender's address after it,
    // and lie within the control buffer.
    if (c->cmsg_len < CMSG_LEN(0)) return std::nullopt;
    const auto* base = static_cast<const uint8_t*>(m.msg_control);
    const auto* data = reinterpret_cast<const uint8_t*>(CMSG_DATA(c));
    const size_t used = static_cast<size_t>(data - base);
    if (used > m.msg_controllen) return std::nullopt;
    // The two checks above keep both subtractions from wrapping around. The smaller result counts,
    // because a truncated buffer can hold less than `cmsg_len` claims.
    const size_t have = std::min(m.msg_controllen - used, c->cmsg_len - CMSG_LEN(0));
    if (have < sizeof(sock_extended_err) + off_len) return std::nullopt;
    sock_extended_err ee;
    std::memcpy(&ee, data, sizeof ee);
    // The offender's address directly follows the extended error. If its family is not the
    // socket's, the whole entry is dropped rather than returned without an offender.
    auto offender = SockAddr(data + sizeof ee, off_len, family);
    auto dst = SockAddr(m.msg_name, m.msg_namelen, family);
    if (!offender || !dst) return std::nullopt;
    QueuedError q;
    q.err = static_cast<int>(ee.ee_errno);
    q.origin = ee.ee_origin;
    q.type = ee.ee_type;
    q.code = ee.ee_code;
    q.info = ee.ee_info;
    q.offender = offender->first;
    q.dst = dst->first;
    q.dst_port = dst->second;
    return q;
  }
  return std::nullopt;
}

void SetIPv4HeaderChecksum(std::span<uint8_t> h) {
  header::IPv4 ip(h);
  // The field is part of the bytes summed, so an old value left there would spoil the result.
  ip.SetChecksum(0);
  ip.SetChecksum(static_cast<uint16_t>(~ip.CalculateChecksum()));
}

void WriteIPv4Header(std::span<uint8_t> out, uint8_t tos, uint8_t ttl, uint8_t proto,
                     uint16_t total_len, const tcpip::Address& src, const tcpip::Address& dst) {
  // Version 4 and a header length of 5 words (5 * 4 = 20 bytes). The checksum step at the end
  // reads this length, so it must be written first.
  out[0] = 0x45;
  out[1] = tos;
  Put16(out, 2, total_len);
  Put32(out, 4, 0);  // identification, flags and fragment offset
  out[8] = ttl;
  out[9] = proto;
  PutAddr(out, 12, src);
  PutAddr(out, 16, dst);
  SetIPv4HeaderChecksum(out.first(tcpip::header::IPv4MinimumSize));
}

void WriteIPv6Header(std::span<uint8_t> out, uint8_t tclass, uint32_t flow, uint16_t payload_len,
                     uint8_t next_header, uint8_t hop_limit, const tcpip::Address& src,
                     const tcpip::Address& dst) {
  // Packs version (4 bits), traffic class (8) and flow label (20) into one word: class 0x12 and
  // flow 0x345 give 0x61200345. The mask keeps an oversized flow out of the class bits.
  Put32(out, 0, (6u << 28) | (uint32_t{tclass} << 20) | (flow & 0xfffff));
  Put16(out, 4, payload_len);
  out[6] = next_header;
  out[7] = hop_limit;
  PutAddr(out, 8, src);
  PutAddr(out, 24, dst);
}

void SetICMPv4Checksum(std::span<uint8_t> msg) {
  header::ICMPv4 icmp(msg);
  icmp.SetChecksum(
      static_cast<uint16_t>(~header::ICMPv4Checksum(icmp, checksum::Checksum(icmp.Payload(), 0))));
}

// The addresses must be the ones the outer IPv6 header carries, since the receiver checks the sum
// against them. Changing either address afterwards makes the checksum wrong.
void SetICMPv6Checksum(std::span<uint8_t> msg, const tcpip::Address& src,
                       const tcpip::Address& dst) {
  header::ICMPv6 icmp(msg);
  const std::span<uint8_t> payload = icmp.Payload();
  icmp.SetChecksum(static_cast<uint16_t>(~header::ICMPv6Checksum(
      icmp, src, dst, checksum::Checksum(payload, 0), static_cast<uint16_t>(payload.size()))));
}

// Works on a copy of the header, so the checksum field can be cleared without changing the
// caller's bytes. The datagram must hold at least the 8-byte header, and its size is what the
// pseudo-header gets as length.
uint16_t UDPChecksum(std::span<const uint8_t> datagram, const tcpip::Address& src,
                     const tcpip::Address& dst) {
  std::array<uint8_t, tcpip::header::UDPMinimumSize> h;
  std::copy_n(datagram.begin(), tcpip::header::UDPMinimumSize, h.begin());
  header::UDP u(h);
  u.SetChecksum(0);
  const uint16_t sum =
      checksum::Combine(header::PseudoHeaderChecksum(header::UDPProtocolNumber, src, dst,
                                                     static_cast<uint16_t>(datagram.size())),
                        checksum::Checksum(datagram.subspan(tcpip::header::UDPMinimumSize), 0));
  const uint16_t c = static_cast<uint16_t>(~u.CalculateChecksum(sum));
  return c == 0 ? 0xffff : c;
}

std::span<uint8_t> PrependError4(std::span<uint8_t> buf, size_t at, size_t len,
                                 const ErrorFields& f) {
  constexpr size_t kFront =
      tcpip::header::IPv4MinimumSize + kICMPHeaderSize + tcpip::header::IPv4MinimumSize;
  // The front is 20 + 8 + 20 = 48 bytes, which leaves 528 for the quote. With `at` 88 and `len`
  // 1000, the packet starts at 40 and is 576 bytes long, and the quoted header's total length
  // reads 548.
  len = std::min(len, kMaxError4 - kFront);
  // An `at` below the front size would wrap around here, hence the headroom the caller must leave.
  const size_t start = at - kFront;
  std::span<uint8_t> p = buf.subspan(start, kFront + len);
  std::span<uint8_t> q = p.subspan(tcpip::header::IPv4MinimumSize + kICMPHeaderSize);
  WriteIPv4Header(q, f.quoted_tos, f.quoted_ttl, f.quoted_proto,
                  static_cast<uint16_t>(tcpip::header::IPv4MinimumSize + len), f.quoted_src,
                  f.quoted_dst);
  std::span<uint8_t> m = p.subspan(tcpip::header::IPv4MinimumSize);
  header::ICMPv4 icmp(m);
  icmp.SetType(f.type);
  icmp.SetCode(f.code);
  Put32(m, 4, f.rest);  // pointer, MTU or unused, as the offender's error had them
  // Runs only once the quoted header, type, code and rest are in place, because the sum covers
  // them all.
  SetICMPv4Checksum(m);
  WriteIPv4Header(p, 0, 64, 1, static_cast<uint16_t>(p.size()), f.src, f.dst);
  return p;
}

std::span<uint8_t> PrependError6(std::span<uint8_t> buf, size_t at, size_t len,
                                 const ErrorFields& f, uint32_t flow) {
  constexpr size_t kFront =
      tcpip::header::IPv6MinimumSize + kICMPHeaderSize + tcpip::header::IPv6MinimumSize;
  // The front is 40 + 8 + 40 = 88 bytes, so at most 1192 bytes are quoted. A buffer with kHeadroom
  // (96) in front also has room for an 8-byte UDP header rebuilt before the payload; `at` is then
  // 88 and the packet starts at 0.
  len = std::min(len, kMaxError6 - kFront);
  const size_t start = at - kFront;
  std::span<uint8_t> p = buf.subspan(start, kFront + len);
  std::span<uint8_t> q = p.subspan(tcpip::header::IPv6MinimumSize + kICMPHeaderSize);
  // IPv6 length fields leave out the fixed header, so this is `len` alone, where the IPv4 version
  // adds 20. The quoted flow label is written as 0.
  WriteIPv6Header(q, f.quoted_tos, 0, static_cast<uint16_t>(len), f.quoted_proto, f.quoted_ttl,
                  f.quoted_src, f.quoted_dst);
  std::span<uint8_t> m = p.subspan(tcpip::header::IPv6MinimumSize);
  header::ICMPv6 icmp(m);
  icmp.SetType(f.type);
  icmp.SetCode(f.code);
  icmp.SetTypeSpecific(f.rest);
  SetICMPv6Checksum(m, f.src, f.dst);
  WriteIPv6Header(p, 0, flow, static_cast<uint16_t>(m.size()), 58, 64, f.src, f.dst);
  return p;
}

std::vector<uint8_t> BuildDestUnreachable4(std::span<const uint8_t> packet, uint8_t code,
                                           const tcpip::Address& src, const tcpip::Address& dst) {
  // Room for the longest IPv4 header, 60 bytes, plus 8 bytes of transport header, enough for the
  // receiver to find the ports.
  constexpr size_t kMaxQuote = 68;
  const size_t q = std::min(packet.size(), kMaxQuote);
  // The vector starts zeroed, so bytes 4-7 of the ICMP header stay 0 without being written. The
  // quote is copied as it is: its length field still gives the original packet's size even when
  // the quote is cut.
  std::vector<uint8_t> out(tcpip::header::IPv4MinimumSize + kICMPHeaderSize + q);
  std::span<uint8_t> p(out);
  std::copy_n(packet.begin(), q, out.begin() + tcpip::header::IPv4MinimumSize + kICMPHeaderSize);
  std::span<uint8_t> m = p.subspan(tcpip::header::IPv4MinimumSize);
  m[0] = 3;
  m[1] = code;
  SetICMPv4Checksum(m);
  WriteIPv4Header(p, 0, 64, 1, static_cast<uint16_t>(out.size()), src, dst);
  return out;
}

std::vector<uint8_t> BuildDestUnreachable6(std::span<const uint8_t> packet, uint8_t code,
                                           const tcpip::Address& src, const tcpip::Address& dst,
                                           uint32_t flow) {
  // 1280 - 40 - 8 = 1232 bytes of the original packet.
  constexpr size_t kMaxQuote = kMaxError6 - tcpip::header::IPv6MinimumSize - kICMPHeaderSize;
  const size_t q = std::min(packet.size(), kMaxQuote);
  std::vector<uint8_t> out(tcpip::header::IPv6MinimumSize + kICMPHeaderSize + q);
  std::span<uint8_t> p(out);
  std::copy_n(packet.begin(), q, out.begin() + tcpip::header::IPv6MinimumSize + kICMPHeaderSize);
  std::span<uint8_t> m = p.subspan(tcpip::header::IPv6MinimumSize);
  m[0] = 1;
  m[1] = code;
  SetICMPv6Checksum(m, src, dst);
  WriteIPv6Header(p, 0, flow, static_cast<uint16_t>(m.size()), 58, 64, src, dst);
  return out;
}

namespace {

uint16_t Get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

constexpr size_t kQuotedTransport = 8;  // an error quotes at least this much past the IP header

// The guest flow behind a quoted UDP datagram that a host socket sent from `src`: its address
// (of `src`'s length) and port.
std::optional<GuestFlow> QuotedFlow(const LookupExternalConnFunc& lookup, const tcpip::Address& src,
                                    uint16_t port) {
  if (!lookup) return std::nullopt;
  std::optional<GuestFlow> g = lookup(src, port);
  if (!g) return std::nullopt;
  // The flow may hold an IPv4 guest in 16-byte form, so it is reduced to 4 bytes for an IPv4
  // quote. The length check after it matters because callers write the address straight into the
  // quoted header, where a longer one would overwrite other fields.
  const tcpip::Address guest = src.Len() == 4 ? g->addr.To4() : g->addr;
  if (guest.Len() != src.Len()) return std::nullopt;
  return GuestFlow{guest, g->port};
}

// Rewrites the quoted UDP header `udp` (of a datagram sent from `old_src`) to come from the
// guest flow `g`: the port, and the checksum adjusted for both changes unless it is 0 (none).
void RewriteQuotedUdp(std::span<uint8_t> udp, const tcpip::Address& old_src, const GuestFlow& g) {
  tcpip::header::UDP u(udp);
  // Tested before any update: adjusting a 0 would turn "no checksum" into a wrong one.
  if (u.Checksum() == 0) {
    u.SetSourcePort(g.port);
    return;
  }
  // The checksum is adjusted by the difference between old and new values, not summed afresh,
  // because the quote may be cut and the rest of the payload is not here. That needs the old
  // source address, so the caller reads it before overwriting it.
  u.UpdateChecksumPseudoHeaderAddress(old_src, g.addr, true);
  u.SetSourcePortWithChecksumUpdate(g.port);
  if (u.Checksum() == 0) u.SetChecksum(0xffff);  // 0 means "no checksum"
}

}  // namespace

// A malformed outer packet is an error, while one that is merely not for the guest gives an empty
// address. On an empty result the buffer may already be partly rewritten, so it must not be passed
// on.
base::Result<std::optional<tcpip::Address>> RewriteRawReply4(std::span<uint8_t> p,
                                                             const tcpip::Address& last,
                                                             const LookupExternalConnFunc& lookup) {
  if (p.size() < tcpip::header::IPv4MinimumSize + kICMPHeaderSize) {
    return base::Error(base::ErrorKind::kProtocol, "packet too small");
  }
  // The low four bits count 4-byte words: 0x46 means a 24-byte header, and the ICMP message then
  // starts at offset 24.
  const size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
  if ((p[0] >> 4) != 4 || ihl < tcpip::header::IPv4MinimumSize ||
      ihl + kICMPHeaderSize > p.size()) {
    return base::Error(base::ErrorKind::kProtocol, "malformed IPv4 header");
  }
  if (last.Len() != 4) return std::optional<tcpip::Address>();
  tcpip::Address dst = last;
  std::span<uint8_t> m = p.subspan(ihl);
  switch (m[0]) {
    case 0:  // echo reply
      break;
    case 3:     // destination unreachable
    case 11: {  // time exceeded
      // At least 8 + 20 + 8 = 36 bytes, which makes reading the quoted header's first byte fine.
      // The check below repeats the test with the quoted header's real length, since options can
      // make it longer.
      if (m.size() < kICMPHeaderSize + tcpip::header::IPv4MinimumSize + kQuotedTransport) {
        return std::optional<tcpip::Address>();
      }
      std::span<uint8_t> q = m.subspan(kICMPHeaderSize);
      const size_t qhl = static_cast<size_t>(q[0] & 0x0f) * 4;
      if ((q[0] >> 4) != 4 || qhl < tcpip::header::IPv4MinimumSize ||
          qhl + kQuotedTransport > q.size()) {
        return std::optional<tcpip::Address>();
      }
      Put16(q, 2, static_cast<uint16_t>(q.size()));
      switch (q[9]) {
        case 1:  // the guest's echo request: it came from the guest
          PutAddr(q, 12, last);
          break;
        // The quoted TCP header is left as received, and the error goes to `last`.
        case 6:
          break;
        case 17: {
          const tcpip::Address qsrc = tcpip::AddrFrom4Slice(q.subspan(12, 4));
          std::span<uint8_t> udp = q.subspan(qhl, tcpip::header::UDPMinimumSize);
          std::optional<GuestFlow> g = QuotedFlow(lookup, qsrc, Get16(udp, 0));
          if (!g) return std::optional<tcpip::Address>();
          RewriteQuotedUdp(udp, qsrc, *g);
          PutAddr(q, 12, g->addr);
          // The flow names the guest exactly, so it overrides the last source as the destination.
          dst = g->addr;
          break;
        }
        default:
          return std::optional<tcpip::Address>();
      }
      // The quoted header's checksum lies within the ICMP message, so it has to be final before
      // the ICMP checksum is computed.
      SetIPv4HeaderChecksum(q.subspan(0, qhl));
      SetICMPv4Checksum(m);
      break;
    }
    default:
      return std::optional<tcpip::Address>();
  }
  // The ICMPv4 checksum does not cover IP addresses, so an echo reply needs only its IP header
  // redone after the new destination.
  PutAddr(p, 16, dst);
  Put16(p, 2, static_cast<uint16_t>(p.size()));
  SetIPv4HeaderChecksum(p.subspan(0, ihl));
  return std::optional<tcpip::Address>(dst);
}

std::optional<tcpip::Address> RewriteRawReply6(std::span<uint8_t> m, const tcpip::Address& src,
                                               const tcpip::Address& arrived_at,
                                               const tcpip::Address& last,
                                               const LookupExternalConnFunc& lookup) {
  if (m.size() < kICMPHeaderSize || last.Len() != 16) return std::nullopt;
  tcpip::Address dst = last;
  switch (m[0]) {
    case 129: {  // echo reply: unchanged but for its pseudo-header's destination
      if (arrived_at.Len() != 16) return std::nullopt;
      // The body is unchanged, so swapping the old destination for the new one in the existing
      // checksum is enough. This is why `arrived_at` must be a 16-byte address.
      header::ICMPv6(m).UpdateChecksumPseudoHeaderAddress(arrived_at, dst);
      return dst;
    }
    case 1:    // destination unreachable
    case 3: {  // time exceeded
      if (m.size() < kICMPHeaderSize + tcpip::header::IPv6MinimumSize + kQuotedTransport)
        return std::nullopt;
      std::span<uint8_t> q = m.subspan(kICMPHeaderSize);
      if ((q[0] >> 4) != 6) return std::nullopt;
      // The size check above guarantees at least 56 bytes in the message, so this cannot go below
      // zero. A 1240-byte message holds a 1232-byte quote, whose payload length becomes 1192.
      Put16(q, 4, static_cast<uint16_t>(q.size() - tcpip::header::IPv6MinimumSize));
      // Only the fixed header's next-header byte is looked at, so a quote whose first following
      // header is an extension header falls to the default and is dropped.
      switch (q[6]) {
        case 17: {
          const tcpip::Address qsrc = tcpip::AddrFrom16Slice(q.subspan(8, 16));
          std::span<uint8_t> udp =
              q.subspan(tcpip::header::IPv6MinimumSize, tcpip::header::UDPMinimumSize);
          std::optional<GuestFlow> g = QuotedFlow(lookup, qsrc, Get16(udp, 0));
          if (!g) return std::nullopt;
          RewriteQuotedUdp(udp, qsrc, *g);
          PutAddr(q, 8, g->addr);
          dst = g->addr;
          break;
        }
        case 6:
          break;
        case 58:
          PutAddr(q, 8, last);
          break;
        default:
          return std::nullopt;
      }
      // Comes last because the pseudo-header includes `dst`, which the UDP case may have changed.
      // The caller must use this same `src` and the returned address in the IPv6 header it writes.
      SetICMPv6Checksum(m, src, dst);
      return dst;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace vodu::vnet::icmpfwd::internal
