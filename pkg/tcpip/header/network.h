// File: pkg/tcpip/header/network.h
//
// Network: the network-layer header seen through the operations IPv4 and IPv6 share, so that
// code which rewrites addresses (connection tracking, the forwarders) treats both alike.
//
//   header::Network net = header::Network::OfIPv4(bytes);
//   net.SetSourceAddress(nat_address);
//   auto [tos, flow] = net.TOS();
//
// A plain value holding the byte view it wraps (no allocation, no virtual call).
#ifndef TAMS_PKG_TCPIP_HEADER_NETWORK_H_
#define TAMS_PKG_TCPIP_HEADER_NETWORK_H_

#include <cstdint>
#include <span>
#include <utility>

#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/header/ipv6.h"

namespace pkg::tcpip::header {

class Network {
 public:
  static Network OfIPv4(std::span<uint8_t> b) { return Network(b, true); }
  static Network OfIPv6(std::span<uint8_t> b) { return Network(b, false); }

  bool IsIPv4() const { return v4_; }
  IPv4 AsIPv4() const { return IPv4(b_); }
  IPv6 AsIPv6() const { return IPv6(b_); }

  // The header checksum; IPv6 has none and answers 0 (and ignores SetChecksum).
  uint16_t Checksum() const { return v4_ ? IPv4(b_).Checksum() : 0; }
  void SetChecksum(uint16_t v) const {
    if (v4_) IPv4(b_).SetChecksum(v);
  }
  Address SourceAddress() const {
    return v4_ ? IPv4(b_).SourceAddress() : IPv6(b_).SourceAddress();
  }
  Address DestinationAddress() const {
    return v4_ ? IPv4(b_).DestinationAddress() : IPv6(b_).DestinationAddress();
  }
  void SetSourceAddress(const Address& a) const {
    v4_ ? IPv4(b_).SetSourceAddress(a) : IPv6(b_).SetSourceAddress(a);
  }
  void SetDestinationAddress(const Address& a) const {
    v4_ ? IPv4(b_).SetDestinationAddress(a) : IPv6(b_).SetDestinationAddress(a);
  }
  // (traffic class, flow label); IPv4 gives its TOS byte and 0.
  std::pair<uint8_t, uint32_t> TOS() const {
    if (v4_) return {IPv4(b_).TOS(), 0};
    return {IPv6(b_).TrafficClass(), IPv6(b_).FlowLabel()};
  }
  void SetTOS(uint8_t tos, uint32_t flow) const {
    v4_ ? IPv4(b_).SetTOS(tos, flow) : IPv6(b_).SetTOS(tos, flow);
  }
  TransportProtocolNumber TransportProtocol() const {
    return v4_ ? IPv4(b_).TransportProtocol() : IPv6(b_).TransportProtocol();
  }
  std::span<uint8_t> Payload() const { return v4_ ? IPv4(b_).Payload() : IPv6(b_).Payload(); }

 private:
  Network(std::span<uint8_t> b, bool v4) : b_(b), v4_(v4) {}
  std::span<uint8_t> b_;
  bool v4_;
};

}  // namespace pkg::tcpip::header

#endif  // TAMS_PKG_TCPIP_HEADER_NETWORK_H_
