// File: vodu/vnet/tcpfwd/stackdial.h
//
// A connection into the guest through the user-mode stack, made on an event loop without a
// thread waiting for the handshake: the stack's own address on the NIC is the source (the guest
// sees the network's gateway), the endpoint's readiness wakes the loop, and a deadline on the
// loop's clock gives up.
//
//   DialGuest(loop, stack, {1, guest, 80}, ipv4::ProtocolNumber, std::chrono::seconds(30),
//             [](base::Result<std::unique_ptr<stackconn::TCPConn>> c) { ... });
//
// Contract: `done` runs once on the loop's task: with the connected stack connection (whose
// endpoint owns its waiter queue), or with the error: "connect tcp <addr>: <stack text>" for a
// refusal (the guest's reset) or an unreachable guest, kTimeout after `timeout`, kCancelled when
// the loop stops first. Call on the loop's task.
#ifndef TAMS_VODU_VNET_TCPFWD_STACKDIAL_H_
#define TAMS_VODU_VNET_TCPFWD_STACKDIAL_H_

#include <chrono>
#include <functional>
#include <memory>

#include "base/error.h"
#include "pkg/tcpip/address.h"
#include "pkg/tcpip/stack/stack.h"
#include "vodu/vnet/relay/loop.h"
#include "vodu/vnet/stackconn/tcp.h"

namespace vodu::vnet::tcpfwd {

using GuestDialDone = std::function<void(base::Result<std::unique_ptr<stackconn::TCPConn>>)>;

void DialGuest(relay::EventLoop* loop, pkg::tcpip::stack::Stack* s,
               const pkg::tcpip::FullAddress& remote, pkg::tcpip::NetworkProtocolNumber network,
               std::chrono::nanoseconds timeout, GuestDialDone done);

}  // namespace vodu::vnet::tcpfwd

#endif  // TAMS_VODU_VNET_TCPFWD_STACKDIAL_H_
