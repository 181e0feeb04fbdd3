// File: pkg/tcpip/network/ipv4/sockerr.h
//
// The socket errors that received ICMPv4 destination-unreachable messages hand to the transport
// endpoint that sent the offending packet, one record per code, and their saved-state records
// ("pkg/tcpip/network/ipv4." and the record's name; `RegisterStateTypes` enters the nine,
// idempotent).
//
//   handleControl(icmpv4DestinationPortUnreachableSockError{}, pkt);
//   handleControl(icmpv4FragmentationNeededSockError(mtu), pkt);
#ifndef TAMS_PKG_TCPIP_NETWORK_IPV4_SOCKERR_H_
#define TAMS_PKG_TCPIP_NETWORK_IPV4_SOCKERR_H_

#include <cstdint>

#include "pkg/state/record.h"
#include "pkg/tcpip/endpoint.h"
#include "pkg/tcpip/header/icmp.h"
#include "pkg/tcpip/stack/registration.h"

namespace pkg::tcpip::network::ipv4 {

// The part every destination-unreachable error shares.
struct icmpv4DestinationUnreachableSockError {
  SockErrOrigin Origin() const { return SockErrOrigin::kICMPv4; }
  uint8_t Type() const { return header::ICMPv4DstUnreachable; }
  uint32_t Info() const { return 0; }
};

template <uint8_t kCode, stack::TransportErrorKind kKind>
using icmpv4DestinationUnreachableKind =
    stack::TransportErrorKindOf<icmpv4DestinationUnreachableSockError, kCode, kKind>;

using icmpv4DestinationNetUnreachableSockError =
    icmpv4DestinationUnreachableKind<0, stack::TransportErrorKind::NetworkUnreachableErrorKind>;
using icmpv4DestinationHostUnreachableSockError =
    icmpv4DestinationUnreachableKind<1, stack::TransportErrorKind::HostUnreachableErrorKind>;
using icmpv4DestinationProtoUnreachableSockError =
    icmpv4DestinationUnreachableKind<2, stack::TransportErrorKind::ProtocolUnreachableErrorKind>;
using icmpv4DestinationPortUnreachableSockError =
    icmpv4DestinationUnreachableKind<3, stack::TransportErrorKind::PortUnreachableErrorKind>;
using icmpv4SourceRouteFailedSockError =
    icmpv4DestinationUnreachableKind<5, stack::TransportErrorKind::SourceRouteFailedErrorKind>;
using icmpv4DestinationHostUnknownSockError =
    icmpv4DestinationUnreachableKind<7, stack::TransportErrorKind::HostUnknownErrorKind>;
using icmpv4SourceHostIsolatedSockError =
    icmpv4DestinationUnreachableKind<8, stack::TransportErrorKind::SourceHostIsolatedErrorKind>;

// Code 4: the packet needs fragmenting but says not to; `mtu` is the next hop's network MTU (0
// when the message gave none usable).
class icmpv4FragmentationNeededSockError final : public stack::TransportError {
 public:
  icmpv4FragmentationNeededSockError() = default;
  explicit icmpv4FragmentationNeededSockError(uint32_t mtu) : mtu(mtu) {}
  uint8_t Code() const override { return 4; }
  uint32_t Info() const override { return mtu; }
  stack::TransportErrorKind Kind() const override {
    return stack::TransportErrorKind::PacketTooBigErrorKind;
  }
  SockErrOrigin Origin() const override { return base.Origin(); }
  uint8_t Type() const override { return base.Type(); }

  icmpv4DestinationUnreachableSockError base;
  uint32_t mtu = 0;
};

void RegisterStateTypes();

}  // namespace pkg::tcpip::network::ipv4

TAMS_STATE_DECLARE(pkg::tcpip::network::ipv4::icmpv4DestinationUnreachableSockError);
TAMS_STATE_DECLARE(pkg::tcpip::network::ipv4::icmpv4DestinationNetUnreachableSockError);
TAMS_STATE_DECLARE(pkg::tcpip::network::ipv4::icmpv4DestinationHostUnreachableSockError);
TAMS_STATE_DECLARE(pkg::tcpip::network::ipv4::icmpv4DestinationProtoUnreachableSockError);
TAMS_STATE_DECLARE(pkg::tcpip::network::ipv4::icmpv4DestinationPortUnreachableSockError);
TAMS_STATE_DECLARE(pkg::tcpip::network::ipv4::icmpv4FragmentationNeededSockError);
TAMS_STATE_DECLARE(pkg::tcpip::network::ipv4::icmpv4SourceRouteFailedSockError);
TAMS_STATE_DECLARE(pkg::tcpip::network::ipv4::icmpv4DestinationHostUnknownSockError);
TAMS_STATE_DECLARE(pkg::tcpip::network::ipv4::icmpv4SourceHostIsolatedSockError);

#endif  // TAMS_PKG_TCPIP_NETWORK_IPV4_SOCKERR_H_
