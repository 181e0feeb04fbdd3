// Test-only: builds IPv4/IPv6 packets carrying TCP, UDP or ICMP with valid checksums, as the IP
// layer hands them to the packet filter (network and transport headers parsed), and checks their
// checksums independently of the stack's codecs.
#ifndef TAMS_PKG_TCPIP_STACK_FILTER_TEST_PACKETS_H_
#define TAMS_PKG_TCPIP_STACK_FILTER_TEST_PACKETS_H_

#include <cstdint>
#include <vector>

#include "pkg/buffer/buffer.h"
#include "pkg/tcpip/address.h"
#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/stack/packet_buffer.h"

namespace pkg::tcpip::stack::testing {

inline constexpr NetworkProtocolNumber kV4 = 0x0800;
inline constexpr NetworkProtocolNumber kV6 = 0x86dd;
inline constexpr uint8_t kTCP = 6, kUDP = 17, kICMPv4 = 1, kICMPv6 = 58;

inline Address V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return AddrFrom4({a, b, c, d}); }
inline Address V6(uint8_t last) {
  return AddrFrom16({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last});
}

struct Spec {
  Address src, dst;
  uint8_t proto = kTCP;
  uint16_t sport = 0, dport = 0;  // ports; for ICMP echo: the identifier in sport
  uint8_t flags = 0;              // TCP flags
  uint32_t seq = 0, ack = 0;
  uint16_t window = 65535;
  uint8_t icmpType = 0;
  std::vector<uint8_t> payload;  // for ICMP errors: the quoted packet
};

inline void Put16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v >> 8);
  b[off + 1] = static_cast<uint8_t>(v);
}
inline void Put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  Put16(b, off, static_cast<uint16_t>(v >> 16));
  Put16(b, off + 2, static_cast<uint16_t>(v));
}
inline uint16_t Get16(const std::vector<uint8_t>& b, size_t off) {
  return static_cast<uint16_t>(b[off] << 8 | b[off + 1]);
}

inline size_t NetLen(const std::vector<uint8_t>& b) { return (b[0] >> 4) == 4 ? 20 : 40; }
inline size_t TransLen(uint8_t proto) { return proto == kTCP ? 20 : 8; }

// The one's-complement sum of the pseudo-header of `b`'s transport part.
inline uint16_t PseudoSum(const std::vector<uint8_t>& b, uint8_t proto) {
  size_t nl = NetLen(b);
  uint32_t len = static_cast<uint32_t>(b.size() - nl);
  std::vector<uint8_t> ph;
  if (nl == 20) {
    ph.assign(b.begin() + 12, b.begin() + 20);
    ph.insert(ph.end(), {0, proto, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
  } else {
    ph.assign(b.begin() + 8, b.begin() + 40);
    ph.insert(ph.end(),
              {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
               static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 0, 0, proto});
  }
  return checksum::Checksum(ph, 0);
}

inline bool ChecksumsValid(const std::vector<uint8_t>& b) {
  size_t nl = NetLen(b);
  uint8_t proto = nl == 20 ? b[9] : b[6];
  if (nl == 20 && checksum::Checksum(std::span(b).first(20), 0) != 0xffff) return false;
  uint16_t init = (proto == kICMPv4) ? 0 : PseudoSum(b, proto);
  return checksum::Checksum(std::span(b).subspan(nl), init) == 0xffff;
}

// The bytes of the packet: network header, transport header, payload.
inline std::vector<uint8_t> Build(const Spec& s) {
  bool v4 = s.src.Len() == 4;
  size_t nl = v4 ? 20 : 40, tl = TransLen(s.proto);
  std::vector<uint8_t> b(nl + tl, 0);
  b.insert(b.end(), s.payload.begin(), s.payload.end());
  if (v4) {
    b[0] = 0x45;
    Put16(b, 2, static_cast<uint16_t>(b.size()));
    b[8] = 64;
    b[9] = s.proto;
    std::copy(s.src.AsSlice().begin(), s.src.AsSlice().end(), b.begin() + 12);
    std::copy(s.dst.AsSlice().begin(), s.dst.AsSlice().end(), b.begin() + 16);
    Put16(b, 10, static_cast<uint16_t>(~checksum::Checksum(std::span(b).first(20), 0)));
  } else {
    b[0] = 0x60;
    Put16(b, 4, static_cast<uint16_t>(b.size() - 40));
    b[6] = s.proto;
    b[7] = 64;
    std::copy(s.src.AsSlice().begin(), s.src.AsSlice().end(), b.begin() + 8);
    std::copy(s.dst.AsSlice().begin(), s.dst.AsSlice().end(), b.begin() + 24);
  }
  size_t csum_off;
  if (s.proto == kTCP) {
    Put16(b, nl, s.sport);
    Put16(b, nl + 2, s.dport);
    Put32(b, nl + 4, s.seq);
    Put32(b, nl + 8, s.ack);
    b[nl + 12] = 0x50;
    b[nl + 13] = s.flags;
    Put16(b, nl + 14, s.window);
    csum_off = nl + 16;
  } else if (s.proto == kUDP) {
    Put16(b, nl, s.sport);
    Put16(b, nl + 2, s.dport);
    Put16(b, nl + 4, static_cast<uint16_t>(b.size() - nl));
    csum_off = nl + 6;
  } else {
    b[nl] = s.icmpType;
    Put16(b, nl + 4, s.sport);
    csum_off = nl + 2;
  }
  uint16_t init = s.proto == kICMPv4 ? 0 : PseudoSum(b, s.proto);
  uint16_t c = static_cast<uint16_t>(~checksum::Checksum(std::span(b).subspan(nl), init));
  if (s.proto == kUDP && c == 0) c = 0xffff;
  Put16(b, csum_off, c);
  return b;
}

// A packet as the IP layer hands it to the filter. The caller owns the reference.
inline PacketBuffer* ToPacket(const std::vector<uint8_t>& b) {
  PacketBuffer* p = NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(b)});
  size_t nl = NetLen(b);
  uint8_t proto = nl == 20 ? b[9] : b[6];
  (void)p->NetworkHeader().Consume(static_cast<int>(nl));
  (void)p->TransportHeader().Consume(static_cast<int>(TransLen(proto)));
  p->NetworkProtocolNumber = nl == 20 ? kV4 : kV6;
  p->TransportProtocolNumber = proto;
  return p;
}

// The packet's bytes, headers included.
inline std::vector<uint8_t> Bytes(PacketBuffer* p) { return p->ToBuffer().Flatten(); }

}  // namespace pkg::tcpip::stack::testing

#endif  // TAMS_PKG_TCPIP_STACK_FILTER_TEST_PACKETS_H_
