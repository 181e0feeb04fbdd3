// Test-only helpers for receive-offload tests: a builder of IPv4/IPv6 TCP segments with correct
// (or deliberately broken) checksums, a network endpoint that records every packet handed to
// it, and a reader that turns recorded packets back into per-flow byte streams.
//
//   testutil::Segment s{.seq = 1000, .payload = Bytes(1448)};
//   std::vector<uint8_t> frame = testutil::Build(s);      // starts with the IP header
//   testutil::RecordingEndpoint ep;
//   gro.Dispatch(testutil::Packet(frame), 0x0800, &ep);  // (release the packet afterwards)
//   testutil::Parsed p = testutil::Parse(ep.Delivered()[0].bytes);
//
// Everything here is plain and single-purpose; never use it outside tests.
#ifndef TAMS_PKG_TCPIP_STACK_TESTUTIL_TCP_SEGMENTS_H_
#define TAMS_PKG_TCPIP_STACK_TESTUTIL_TCP_SEGMENTS_H_

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "pkg/buffer/buffer.h"
#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/checksum.h"
#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/header/ipv6.h"
#include "pkg/tcpip/header/tcp.h"
#include "pkg/tcpip/stack/packet_buffer.h"
#include "pkg/tcpip/stack/registration.h"

namespace pkg::tcpip::stack::testutil {

struct Segment {
  bool v6 = false;
  uint8_t src_last = 1;  // last byte of the source address (10.0.0.x or fd00::x)
  uint8_t dst_last = 2;
  uint16_t sport = 40000;
  uint16_t dport = 80;
  uint32_t seq = 1;
  uint32_t ack = 1;
  uint8_t flags = header::TCPFlagAck;
  uint16_t window = 1000;
  std::vector<uint8_t> options;  // a multiple of 4 bytes
  std::vector<uint8_t> payload;
  uint8_t ttl = 64;  // hop limit for IPv6
  uint8_t tos = 0;   // traffic class for IPv6
  uint16_t id = 0;
  uint32_t flow_label = 0;
  std::vector<uint8_t> ip_options;  // IPv4; a multiple of 4 bytes
  uint8_t frag_flags = 0;           // IPv4
  uint16_t frag_offset = 0;         // IPv4, bytes
  // IPv6 extension headers in front of TCP: each is a destination-options header of 8 bytes
  // whose option bytes are given (6 bytes each).
  std::vector<std::vector<uint8_t>> v6_dest_opts;
  bool bad_ip_checksum = false;
  bool bad_tcp_checksum = false;
  int padding = 0;  // zero bytes after the IP packet, as a link may add
};

inline Address TestAddr(bool v6, uint8_t last) {
  if (!v6) return AddrFrom4({10, 0, 0, last});
  std::array<uint8_t, 16> a{};
  a[0] = 0xfd;
  a[15] = last;
  return AddrFrom16(a);
}
inline Address SrcAddr(const Segment& s) { return TestAddr(s.v6, s.src_last); }
inline Address DstAddr(const Segment& s) { return TestAddr(s.v6, s.dst_last); }

// Timestamp option (NOP, NOP, TS) with the given values.
inline std::vector<uint8_t> TSOption(uint32_t val, uint32_t ecr) {
  return {1,
          1,
          8,
          10,
          uint8_t(val >> 24),
          uint8_t(val >> 16),
          uint8_t(val >> 8),
          uint8_t(val),
          uint8_t(ecr >> 24),
          uint8_t(ecr >> 16),
          uint8_t(ecr >> 8),
          uint8_t(ecr)};
}

// n bytes of a pattern that depends on `seed` and the position.
inline std::vector<uint8_t> Bytes(size_t n, uint32_t seed = 0) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>((i + seed) * 131 + (i + seed) / 251);
  return b;
}

inline std::vector<uint8_t> Build(const Segment& s) {
  const size_t tcp_len = 20 + s.options.size();
  const size_t ext_len = 8 * s.v6_dest_opts.size();
  const size_t ip_len = s.v6 ? 40 + ext_len : 20 + s.ip_options.size();
  std::vector<uint8_t> out(ip_len + tcp_len + s.payload.size() + static_cast<size_t>(s.padding));
  std::span<uint8_t> all(out);
  header::TCP tcp(all.subspan(ip_len, tcp_len));
  tcp.SetSourcePort(s.sport);
  tcp.SetDestinationPort(s.dport);
  tcp.SetSequenceNumber(s.seq);
  tcp.SetAckNumber(s.ack);
  tcp.SetDataOffset(static_cast<uint8_t>(tcp_len));
  tcp.SetFlags(s.flags);
  tcp.SetWindowSize(s.window);
  std::copy(s.options.begin(), s.options.end(), out.begin() + static_cast<long>(ip_len) + 20);
  std::copy(s.payload.begin(), s.payload.end(), out.begin() + static_cast<long>(ip_len + tcp_len));
  const Address src = SrcAddr(s), dst = DstAddr(s);
  const uint16_t seg_len = static_cast<uint16_t>(tcp_len + s.payload.size());
  uint16_t sum = header::PseudoHeaderChecksum(6, src, dst, seg_len);
  sum = checksum::Checksum(all.subspan(ip_len, seg_len), sum);
  tcp.SetChecksum(static_cast<uint16_t>(~sum ^ (s.bad_tcp_checksum ? 0x1111 : 0)));
  if (!s.v6) {
    header::IPv4 ip(all.first(ip_len));
    out[0] = static_cast<uint8_t>(0x40 | (ip_len / 4));
    ip.SetTOS(s.tos, 0);
    ip.SetTotalLength(static_cast<uint16_t>(ip_len + seg_len));
    ip.SetID(s.id);
    ip.SetFlagsFragmentOffset(s.frag_flags, s.frag_offset);
    ip.SetTTL(s.ttl);
    out[9] = 6;
    ip.SetSourceAddress(src);
    ip.SetDestinationAddress(dst);
    std::copy(s.ip_options.begin(), s.ip_options.end(), out.begin() + 20);
    ip.SetChecksum(0);
    ip.SetChecksum(static_cast<uint16_t>(~ip.CalculateChecksum() ^ (s.bad_ip_checksum ? 1 : 0)));
  } else {
    header::IPv6 ip(all.first(ip_len));
    ip.SetTOS(s.tos, s.flow_label);
    ip.SetPayloadLength(static_cast<uint16_t>(ext_len + seg_len));
    ip.SetNextHeader(s.v6_dest_opts.empty() ? 6 : 60);
    ip.SetHopLimit(s.ttl);
    ip.SetSourceAddress(src);
    ip.SetDestinationAddress(dst);
    for (size_t i = 0; i < s.v6_dest_opts.size(); i++) {
      uint8_t* e = out.data() + 40 + 8 * i;
      e[0] = i + 1 < s.v6_dest_opts.size() ? 60 : 6;
      e[1] = 0;
      for (size_t j = 0; j < 6 && j < s.v6_dest_opts[i].size(); j++)
        e[2 + j] = s.v6_dest_opts[i][j];
    }
  }
  return out;
}

// A received packet holding `bytes` as its payload (the network header first), one reference.
inline PacketBuffer* Packet(std::span<const uint8_t> bytes, bool rx_validated = false) {
  PacketBuffer* p = NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(bytes)});
  p->RXChecksumValidated = rx_validated;
  return p;
}

struct DeliveredPacket {
  std::vector<uint8_t> bytes;  // the packet's payload (from the network header on)
  bool validated = false;      // RXChecksumValidated when handed up
};

// A network endpoint that keeps a copy of every packet handed to it.
class RecordingEndpoint : public NetworkEndpoint {
 public:
  explicit RecordingEndpoint(tcpip::NetworkProtocolNumber proto = 0x0800) : proto_(proto) {}
  Error Enable() override { return kNoError; }
  bool Enabled() const override { return true; }
  void Disable() override {}
  void Close() override {}
  uint8_t DefaultTTL() const override { return 64; }
  uint32_t MTU() const override { return 1500; }
  uint16_t MaxHeaderLength() const override { return 60; }
  tcpip::NetworkProtocolNumber NetworkProtocolNumber() const override { return proto_; }
  void HandlePacket(PacketBuffer* pkt) override {
    DeliveredPacket d;
    d.bytes = pkt->Data().ToBuffer().Flatten();
    d.validated = pkt->RXChecksumValidated;
    std::lock_guard l(mu_);
    delivered_.push_back(std::move(d));
  }
  Error WritePacket(Route*, const NetworkHeaderParams&, PacketBuffer*) override {
    return ErrNotSupported;
  }
  Error WriteHeaderIncludedPacket(Route*, PacketBuffer*) override { return ErrNotSupported; }
  NetworkEndpointStats* Stats() override { return &stats_; }

  std::vector<DeliveredPacket> Delivered() {
    std::lock_guard l(mu_);
    return delivered_;
  }
  size_t Count() {
    std::lock_guard l(mu_);
    return delivered_.size();
  }
  void Clear() {
    std::lock_guard l(mu_);
    delivered_.clear();
  }

 private:
  const tcpip::NetworkProtocolNumber proto_;
  NetworkEndpointStats stats_;
  std::mutex mu_;
  std::vector<DeliveredPacket> delivered_;
};

// A recorded packet read back as an IP TCP segment.
struct Parsed {
  bool ok = false;  // an IPv4 (no options or with) or IPv6 TCP segment whose lengths hold
  bool v6 = false;
  std::vector<uint8_t> src, dst;
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  uint8_t ttl = 0;
  uint8_t tos = 0;  // traffic class for IPv6
  uint32_t flow_label = 0;
  std::vector<uint8_t> options;
  std::vector<uint8_t> payload;
  bool length_matches = false;   // the IP length covers exactly the bytes
  bool ip_checksum_ok = false;   // IPv4 only (true for IPv6)
  bool tcp_checksum_ok = false;  // over the bytes as they are
  bool fragment = false;
};

inline Parsed Parse(std::span<const uint8_t> b_in) {
  Parsed p;
  std::vector<uint8_t> copy(b_in.begin(), b_in.end());
  std::span<uint8_t> b(copy);
  size_t ip_len = 0, total = 0;
  uint8_t proto = 0;
  if (b.size() >= 20 && (b[0] >> 4) == 4) {
    header::IPv4 ip(b);
    ip_len = static_cast<size_t>(ip.HeaderLength());
    total = ip.TotalLength();
    if (ip_len < 20 || total < ip_len || total > b.size()) return p;
    proto = ip.Protocol();
    p.ttl = ip.TTL();
    p.tos = ip.TOS();
    p.src.assign(b.begin() + 12, b.begin() + 16);
    p.dst.assign(b.begin() + 16, b.begin() + 20);
    p.ip_checksum_ok = ip.IsChecksumValid();
    p.fragment = ip.More() || ip.FragmentOffset() != 0;
  } else if (b.size() >= 40 && (b[0] >> 4) == 6) {
    header::IPv6 ip(b);
    p.v6 = true;
    total = 40 + ip.PayloadLength();
    if (total > b.size()) return p;
    proto = ip.NextHeader();
    ip_len = 40;
    // Hop-by-hop, routing and destination-options headers (8-byte units after the first 8).
    while ((proto == 0 || proto == 43 || proto == 60) && ip_len + 8 <= total) {
      proto = b[ip_len];
      ip_len += 8 * (size_t{b[ip_len + 1]} + 1);
    }
    if (ip_len > total) return p;
    p.ttl = ip.HopLimit();
    p.tos = ip.TrafficClass();
    p.flow_label = ip.FlowLabel();
    p.src.assign(b.begin() + 8, b.begin() + 24);
    p.dst.assign(b.begin() + 24, b.begin() + 40);
    p.ip_checksum_ok = true;
  } else {
    return p;
  }
  if (proto != 6 || ip_len + 20 > total) return p;
  header::TCP tcp(b.subspan(ip_len, total - ip_len));
  const size_t off = tcp.DataOffset();
  if (off < 20 || ip_len + off > total) return p;
  p.sport = tcp.SourcePort();
  p.dport = tcp.DestinationPort();
  p.seq = tcp.SequenceNumber();
  p.ack = tcp.AckNumber();
  p.flags = tcp.Flags();
  p.window = tcp.WindowSize();
  p.options.assign(b.begin() + static_cast<long>(ip_len) + 20,
                   b.begin() + static_cast<long>(ip_len + off));
  p.payload.assign(b.begin() + static_cast<long>(ip_len + off),
                   b.begin() + static_cast<long>(total));
  p.length_matches = total == b.size();
  const Address src = AddrFromSlice(p.src), dst = AddrFromSlice(p.dst);
  uint16_t sum = header::PseudoHeaderChecksum(6, src, dst, static_cast<uint16_t>(total - ip_len));
  sum = checksum::Checksum(b.subspan(ip_len, total - ip_len), sum);
  p.tcp_checksum_ok = sum == 0xffff;
  p.ok = true;
  return p;
}

// The bytes cut at the IP length (IPv4 total length, IPv6 40 + payload length) when shorter.
inline std::vector<uint8_t> WithoutPadding(const std::vector<uint8_t>& b) {
  size_t total = b.size();
  if (b.size() >= 20 && (b[0] >> 4) == 4) total = size_t{b[2]} << 8 | b[3];
  if (b.size() >= 40 && (b[0] >> 4) == 6) total = 40 + (size_t{b[4]} << 8 | b[5]);
  return std::vector<uint8_t>(b.begin(), b.begin() + static_cast<long>(std::min(total, b.size())));
}

// A flow as (source, destination, source port, destination port).
using FlowKey = std::tuple<std::vector<uint8_t>, std::vector<uint8_t>, uint16_t, uint16_t>;

// Every payload byte of every TCP segment as (sequence position << 8 | byte), per flow. After
// SortStreamBytes, two runs that delivered the same bytes at the same positions (in any grouping
// or order, as often) compare equal.
using StreamBytes = std::map<FlowKey, std::vector<uint64_t>>;

inline void AddStreamBytes(const Parsed& p, StreamBytes* out) {
  auto& v = (*out)[FlowKey{p.src, p.dst, p.sport, p.dport}];
  for (size_t i = 0; i < p.payload.size(); i++) {
    v.push_back(uint64_t{p.seq + static_cast<uint32_t>(i)} << 8 | p.payload[i]);
  }
}

inline void SortStreamBytes(StreamBytes* s) {
  for (auto& [k, v] : *s) std::sort(v.begin(), v.end());
}

// The contiguous stream of one flow from `isn` on, first byte at each position winning; stops at
// the first hole.
inline std::vector<uint8_t> Reassemble(const std::vector<Parsed>& segs, uint32_t isn) {
  std::map<uint32_t, uint8_t> at;  // offset from isn
  for (const Parsed& p : segs) {
    for (size_t i = 0; i < p.payload.size(); i++) {
      at.emplace(p.seq + static_cast<uint32_t>(i) - isn, p.payload[i]);
    }
  }
  std::vector<uint8_t> out;
  for (auto& [off, byte] : at) {
    if (off != out.size()) break;
    out.push_back(byte);
  }
  return out;
}

}  // namespace pkg::tcpip::stack::testutil

#endif  // TAMS_PKG_TCPIP_STACK_TESTUTIL_TCP_SEGMENTS_H_
