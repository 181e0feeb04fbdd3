// File: vodu/vnet/testutil/guest_stack.h
//
// A second user-mode stack that plays the VM on the VM's end of the NAT link's socket pair, for
// tests that need a guest but no kernel: its own datagram link with the VM's MAC, the VM's IPv4
// and IPv6 addresses, on-link routes, and TCP and UDP.
//
//   TAMS_ASSIGN_OR_RETURN(vnet::Started st, vnet::StartUnixgramPair(1500));
//   vnet::testutil::GuestStack guest(std::move(st.vm_end));
//   auto ln = stackconn::ListenTCP(guest.get(), {1, pellitonaddr::GuestIP4(), 2375}, ipv4::ProtocolNumber);
//
// Test code only. Thread safety: as the stack's.
#ifndef TAMS_VODU_VNET_TESTUTIL_GUEST_STACK_H_
#define TAMS_VODU_VNET_TESTUTIL_GUEST_STACK_H_

#include <memory>

#include "base/fd.h"
#include "pkg/tcpip/clock.h"
#include "pkg/tcpip/stack/stack.h"

namespace vodu::vnet::testutil {

class GuestStack {
 public:
  // `clock`: the stack's clock; the real one when null.
  explicit GuestStack(base::UniqueFd vm_end, std::shared_ptr<pkg::tcpip::Clock> clock = nullptr);
  ~GuestStack();
  GuestStack(const GuestStack&) = delete;
  GuestStack& operator=(const GuestStack&) = delete;

  pkg::tcpip::stack::Stack* get() { return s_.get(); }

 private:
  base::UniqueFd fd_;
  std::unique_ptr<pkg::tcpip::stack::Stack> s_;
};

}  // namespace vodu::vnet::testutil

#endif  // TAMS_VODU_VNET_TESTUTIL_GUEST_STACK_H_
