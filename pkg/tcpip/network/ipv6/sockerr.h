// File: pkg/tcpip/network/ipv6/sockerr.h
//
// The socket errors that ICMPv6 messages (and a failed link resolution of a packet of our own)
// hand to the transport endpoint that sent the offending packet, and their saved-state records
// ("pkg/tcpip/network/ipv6." and the record's name; `RegisterStateTypes` enters the five,
// idempotent).
//
//   handleControl(icmpv6DestinationPortUnreachableSockError{}, pkt);
//   handleControl(icmpv6PacketTooBigSockError(mtu), pkt);
#ifndef TAMS_PKG_TCPIP_NETWORK_IPV6_SOCKERR_H_
#define TAMS_PKG_TCPIP_NETWORK_IPV6_SOCKERR_H_

#include <cstdint>

#include "pkg/state/record.h"
#include "pkg/tcpip/endpoint.h"
#include "pkg/tcpip/header/icmp.h"
#include "pkg/tcpip/stack/registration.h"

namespace pkg::tcpip::network::ipv6 {

// The part every destination-unreachable error shares.
struct icmpv6DestinationUnreachableSockError {
  SockErrOrigin Origin() const { return SockErrOrigin::kICMPv6; }
  uint8_t Type() const { return header::ICMPv6DstUnreachable; }
  uint32_t Info() const { return 0; }
};

template <uint8_t kCode, stack::TransportErrorKind kKind>
using icmpv6DestinationUnreachableKind =
    stack::TransportErrorKindOf<icmpv6DestinationUnreachableSockError, kCode, kKind>;

using icmpv6DestinationNetworkUnreachableSockError =
    icmpv6DestinationUnreachableKind<0, stack::TransportErrorKind::NetworkUnreachableErrorKind>;
using icmpv6DestinationAddressUnreachableSockError =
    icmpv6DestinationUnreachableKind<3, stack::TransportErrorKind::HostUnreachableErrorKind>;
using icmpv6DestinationPortUnreachableSockError =
    icmpv6DestinationUnreachableKind<4, stack::TransportErrorKind::PortUnreachableErrorKind>;

// A packet too big for the next hop; `mtu` is that hop's network MTU (0 when the message gave
// one below the IPv6 minimum).
class icmpv6PacketTooBigSockError final : public stack::TransportError {
 public:
  icmpv6PacketTooBigSockError() = default;
  explicit icmpv6PacketTooBigSockError(uint32_t mtu) : mtu(mtu) {}
  uint8_t Code() const override { return 0; }
  uint32_t Info() const override { return mtu; }
  stack::TransportErrorKind Kind() const override {
    return stack::TransportErrorKind::PacketTooBigErrorKind;
  }
  SockErrOrigin Origin() const override { return SockErrOrigin::kICMPv6; }
  uint8_t Type() const override { return header::ICMPv6PacketTooBig; }

  uint32_t mtu = 0;
};

void RegisterStateTypes();

}  // namespace pkg::tcpip::network::ipv6

TAMS_STATE_DECLARE(pkg::tcpip::network::ipv6::icmpv6DestinationUnreachableSockError);
TAMS_STATE_DECLARE(pkg::tcpip::network::ipv6::icmpv6DestinationNetworkUnreachableSockError);
TAMS_STATE_DECLARE(pkg::tcpip::network::ipv6::icmpv6DestinationPortUnreachableSockError);
TAMS_STATE_DECLARE(pkg::tcpip::network::ipv6::icmpv6DestinationAddressUnreachableSockError);
TAMS_STATE_DECLARE(pkg::tcpip::network::ipv6::icmpv6PacketTooBigSockError);

#endif  // TAMS_PKG_TCPIP_NETWORK_IPV6_SOCKERR_H_
