// File: pkg/tcpip/header/transport.h
//
// The transport and checksummable header interfaces: a transport header seen through the
// operations TCP, UDP, ICMPv4 and ICMPv6 share (`Transport`), the ones of TCP and UDP whose
// checksum covers ports and the pseudo-header (`ChecksummableTransport`), and IPv4 as the network
// header with a checksum of its own (`ChecksummableNetwork`, beside `Network` of network.h). Code
// that rewrites addresses and ports (connection tracking) works through them instead of through
// each header type.
//
//   std::optional<header::ChecksummableTransport> t =
//       header::ChecksummableTransport::Of(header::TCPProtocolNumber, bytes);
//   if (t) t->SetSourcePortWithChecksumUpdate(40000);
//
//   if (auto ip = header::ChecksummableNetwork::Of(net)) ip->SetSourceAddressWithChecksumUpdate(a);
//
// Plain values holding the byte view they wrap: no allocation, no virtual call, no copy of the
// bytes. The bytes must hold the header's fixed part (the callers validate them first); ICMP
// ports read as 0 and writing them does nothing.
#ifndef TAMS_PKG_TCPIP_HEADER_TRANSPORT_H_
#define TAMS_PKG_TCPIP_HEADER_TRANSPORT_H_

#include <cstdint>
#include <optional>
#include <span>

#include "pkg/tcpip/address.h"
#include "pkg/tcpip/header/icmp.h"
#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/header/network.h"
#include "pkg/tcpip/header/tcp.h"
#include "pkg/tcpip/header/udp.h"

namespace pkg::tcpip::header {

class Transport {
 public:
  enum class Kind : uint8_t { kTCP, kUDP, kICMPv4, kICMPv6 };

  // The header of `proto` over `b`; none for another protocol.
  static std::optional<Transport> Of(TransportProtocolNumber proto, std::span<uint8_t> b) {
    switch (proto) {
      case TCPProtocolNumber:
        return Transport(b, Kind::kTCP);
      case UDPProtocolNumber:
        return Transport(b, Kind::kUDP);
      case ICMPv4ProtocolNumber:
        return Transport(b, Kind::kICMPv4);
      case ICMPv6ProtocolNumber:
        return Transport(b, Kind::kICMPv6);
      default:
        return std::nullopt;
    }
  }

  Kind kind() const { return kind_; }

  uint16_t Checksum() const {
    switch (kind_) {
      case Kind::kTCP:
        return TCP(b_).Checksum();
      case Kind::kUDP:
        return UDP(b_).Checksum();
      default:
        return ICMPMessage(b_).Checksum();
    }
  }
  void SetChecksum(uint16_t v) const {
    switch (kind_) {
      case Kind::kTCP:
        return TCP(b_).SetChecksum(v);
      case Kind::kUDP:
        return UDP(b_).SetChecksum(v);
      default:
        return ICMPMessage(b_).SetChecksum(v);
    }
  }
  uint16_t SourcePort() const {
    switch (kind_) {
      case Kind::kTCP:
        return TCP(b_).SourcePort();
      case Kind::kUDP:
        return UDP(b_).SourcePort();
      default:
        return ICMPMessage(b_).SourcePort();
    }
  }
  uint16_t DestinationPort() const {
    switch (kind_) {
      case Kind::kTCP:
        return TCP(b_).DestinationPort();
      case Kind::kUDP:
        return UDP(b_).DestinationPort();
      default:
        return ICMPMessage(b_).DestinationPort();
    }
  }
  void SetSourcePort(uint16_t v) const {
    switch (kind_) {
      case Kind::kTCP:
        return TCP(b_).SetSourcePort(v);
      case Kind::kUDP:
        return UDP(b_).SetSourcePort(v);
      default:
        return ICMPMessage(b_).SetSourcePort(v);
    }
  }
  void SetDestinationPort(uint16_t v) const {
    switch (kind_) {
      case Kind::kTCP:
        return TCP(b_).SetDestinationPort(v);
      case Kind::kUDP:
        return UDP(b_).SetDestinationPort(v);
      default:
        return ICMPMessage(b_).SetDestinationPort(v);
    }
  }
  // What follows the header (TCP: after its data offset; ICMP: from byte 8).
  std::span<uint8_t> Payload() const {
    switch (kind_) {
      case Kind::kTCP:
        return TCP(b_).Payload();
      case Kind::kUDP:
        return UDP(b_).Payload();
      default:
        return ICMPMessage(b_).Payload();
    }
  }

 protected:
  Transport(std::span<uint8_t> b, Kind k) : b_(b), kind_(k) {}
  std::span<uint8_t> b_;
  Kind kind_;
};

// TCP or UDP: a checksum over the ports and the pseudo-header, patched in place when either
// changes.
class ChecksummableTransport : public Transport {
 public:
  // The header of `proto` over `b`; none for a protocol other than TCP and UDP.
  static std::optional<ChecksummableTransport> Of(TransportProtocolNumber proto,
                                                  std::span<uint8_t> b) {
    if (proto == TCPProtocolNumber) return ChecksummableTransport(b, Kind::kTCP);
    if (proto == UDPProtocolNumber) return ChecksummableTransport(b, Kind::kUDP);
    return std::nullopt;
  }

  void SetSourcePortWithChecksumUpdate(uint16_t port) const {
    kind_ == Kind::kTCP ? TCP(b_).SetSourcePortWithChecksumUpdate(port)
                        : UDP(b_).SetSourcePortWithChecksumUpdate(port);
  }
  void SetDestinationPortWithChecksumUpdate(uint16_t port) const {
    kind_ == Kind::kTCP ? TCP(b_).SetDestinationPortWithChecksumUpdate(port)
                        : UDP(b_).SetDestinationPortWithChecksumUpdate(port);
  }
  // One pseudo-header address changed from `old_a` to `new_a`; `full` when the field holds a
  // full checksum, clear when it holds the partial pseudo-header sum of an offloaded packet.
  void UpdateChecksumPseudoHeaderAddress(const Address& old_a, const Address& new_a,
                                         bool full) const {
    kind_ == Kind::kTCP ? TCP(b_).UpdateChecksumPseudoHeaderAddress(old_a, new_a, full)
                        : UDP(b_).UpdateChecksumPseudoHeaderAddress(old_a, new_a, full);
  }

 private:
  using Transport::Transport;
};

// IPv4, the network header with a checksum of its own.
class ChecksummableNetwork : public Network {
 public:
  // `net` when it is IPv4; none for IPv6.
  static std::optional<ChecksummableNetwork> Of(const Network& net) {
    if (!net.IsIPv4()) return std::nullopt;
    return ChecksummableNetwork(net);
  }

  void SetSourceAddressWithChecksumUpdate(const Address& a) const {
    AsIPv4().SetSourceAddressWithChecksumUpdate(a);
  }
  void SetDestinationAddressWithChecksumUpdate(const Address& a) const {
    AsIPv4().SetDestinationAddressWithChecksumUpdate(a);
  }

 private:
  explicit ChecksummableNetwork(const Network& n) : Network(n) {}
};

}  // namespace pkg::tcpip::header

#endif  // TAMS_PKG_TCPIP_HEADER_TRANSPORT_H_
