// File: vodu/vnet/icmpfwd/flow.h
//
// The guest UDP flows that the ICMP forwarder sends errors back to, and the registry it looks
// them up in: shared by the forwarder (icmpfwd.h) and its byte-level parts (icmpfwd_internal.h).
#ifndef TAMS_VODU_VNET_ICMPFWD_FLOW_H_
#define TAMS_VODU_VNET_ICMPFWD_FLOW_H_

#include <cstdint>
#include <functional>
#include <optional>

#include "pkg/tcpip/address.h"

namespace vodu::vnet::icmpfwd {

// The guest end of a UDP flow.
struct GuestFlow {
  pkg::tcpip::Address addr;  // 4 bytes for IPv4, 16 for IPv6
  uint16_t port = 0;
};

// The flow registry of the UDP forwarding: the local address of a host socket (its IP as the
// host reports it, 4 or 16 bytes, and its port) -> the guest flow that owns the socket, or none.
// Called from the tasks that call `ForwardUdpErrors`; must be safe for concurrent use.
using LookupExternalConnFunc =
    std::function<std::optional<GuestFlow>(const pkg::tcpip::Address& ip, uint16_t port)>;

}  // namespace vodu::vnet::icmpfwd

#endif  // TAMS_VODU_VNET_ICMPFWD_FLOW_H_
