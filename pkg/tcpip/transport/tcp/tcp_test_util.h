// Test helpers of the TCP package: received TCP/IPv4 packets built byte by byte, parsed as the
// IP layer would leave them (network and transport headers consumed, payload as data).
#ifndef TAMS_PKG_TCPIP_TRANSPORT_TCP_TCP_TEST_UTIL_H_
#define TAMS_PKG_TCPIP_TRANSPORT_TCP_TCP_TEST_UTIL_H_

#include <cstdint>
#include <span>
#include <vector>

#include "pkg/tcpip/address.h"
#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/checksum.h"
#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/header/parse/parse.h"
#include "pkg/tcpip/header/tcp.h"
#include "pkg/tcpip/stack/packet_buffer.h"

namespace pkg::tcpip::transport::tcp::testing {

struct TCPPacketSpec {
  Address src = AddrFrom4({192, 0, 2, 2});
  Address dst = AddrFrom4({192, 0, 2, 1});
  uint16_t srcPort = 40000;
  uint16_t dstPort = 80;
  uint32_t seq = 1000;
  uint32_t ack = 0;
  uint8_t flags = header::TCPFlagSyn;
  uint16_t window = 65535;
  std::vector<uint8_t> options;  // a multiple of 4 bytes
  std::vector<uint8_t> payload;
  bool corruptChecksum = false;
  // Overrides the data offset byte (byte 12) when not negative.
  int rawOffsetByte = -1;
};

// The wire bytes: IPv4 header, TCP header with options, payload; checksums correct unless asked.
inline std::vector<uint8_t> TCPPacketBytes(const TCPPacketSpec& s) {
  const size_t th = header::TCPMinimumSize + s.options.size();
  std::vector<uint8_t> b(20 + th + s.payload.size());
  header::IPv4 ip(std::span<uint8_t>(b).first(20));
  ip.Encode({.TotalLength = static_cast<uint16_t>(b.size()),
             .TTL = 64,
             .Protocol = 6,
             .SrcAddr = s.src,
             .DstAddr = s.dst});
  ip.SetChecksum(static_cast<uint16_t>(~ip.CalculateChecksum()));
  std::span<uint8_t> t = std::span<uint8_t>(b).subspan(20);
  header::TCP tcp(t);
  tcp.Encode({.SrcPort = s.srcPort,
              .DstPort = s.dstPort,
              .SeqNum = s.seq,
              .AckNum = s.ack,
              .DataOffset = static_cast<uint8_t>(th),
              .Flags = s.flags,
              .WindowSize = s.window});
  std::copy(s.options.begin(), s.options.end(), t.begin() + 20);
  std::copy(s.payload.begin(), s.payload.end(), t.begin() + static_cast<long>(th));
  uint16_t sum = header::PseudoHeaderChecksum(6, s.src, s.dst, static_cast<uint16_t>(t.size()));
  sum = checksum::Checksum(t, sum);
  uint16_t c = static_cast<uint16_t>(~sum);
  if (s.corruptChecksum) c ^= 0x5555;
  tcp.SetChecksum(c);
  if (s.rawOffsetByte >= 0) t[12] = static_cast<uint8_t>(s.rawOffsetByte);
  return b;
}

// A received packet (one reference for the caller), parsed through the TCP header. Returns null
// when the parsers refuse it.
inline stack::PacketBuffer* ParsedTCPPacket(std::span<const uint8_t> wire, bool validated = false) {
  stack::PacketBuffer* pkt =
      stack::NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(wire)});
  pkt->RXChecksumValidated = validated;
  if (!header::parse::IPv4(pkt) || !header::parse::TCP(pkt)) {
    pkt->DecRef();
    return nullptr;
  }
  return pkt;
}

inline stack::PacketBuffer* ParsedTCPPacket(const TCPPacketSpec& s, bool validated = false) {
  return ParsedTCPPacket(TCPPacketBytes(s), validated);
}

inline stack::TransportEndpointID IDOf(const TCPPacketSpec& s) {
  return {s.dstPort, s.dst, s.srcPort, s.src};
}

}  // namespace pkg::tcpip::transport::tcp::testing

#endif  // TAMS_PKG_TCPIP_TRANSPORT_TCP_TCP_TEST_UTIL_H_
