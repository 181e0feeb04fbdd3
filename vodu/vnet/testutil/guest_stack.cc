/*
 * Builds a TCP and UDP stack that plays the guest on a given descriptor, and shuts it down again.
 * The constructor creates the stack, opens a link on the descriptor, then adds NIC 1, its
 * addresses and its routes. Set-up failures show up as gtest failures, not as a return value.
 */
#include "vodu/vnet/testutil/guest_stack.h"

#include <gtest/gtest.h>

#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/network/arp/arp.h"
#include "pkg/tcpip/network/ipv4/ipv4.h"
#include "pkg/tcpip/network/ipv6/ipv6.h"
#include "pkg/tcpip/transport/tcp/protocol.h"
#include "pkg/tcpip/transport/udp/protocol.h"
#include "vodu/vnet/dglink/dglink.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"

namespace vodu::vnet::testutil {

namespace tcpip = pkg::tcpip;
namespace addr = pellitonaddr;

GuestStack::GuestStack(base::UniqueFd vm_end, std::shared_ptr<tcpip::Clock> clock)
    : fd_(std::move(vm_end)) {
  tcpip::stack::Options o;
  o.NetworkProtocols = {tcpip::network::ipv4::NewProtocol, tcpip::network::ipv6::NewProtocol,
                        tcpip::network::arp::NewProtocol};
  o.TransportProtocols = {tcpip::transport::tcp::NewProtocol({.processors = 1}),
                          tcpip::transport::udp::NewProtocol};
  o.Clock = std::move(clock);
  s_ = tcpip::stack::Stack::New(std::move(o));
  auto link = dglink::New({.FDs = {fd_.get()},
                           .MTU = 1500,
                           .EthernetHeader = true,
                           .MACAddress = addr::GuestMAC(),
                           .PacketDispatchMode = dglink::PacketDispatchMode::RecvMMsg});
  EXPECT_TRUE(link) << link.error().message();
  // After this return, get() still gives a stack, but one without a NIC.
  if (!link) return;
  // A result that tests true is an error here. The NIC comes first because the addresses and
  // routes name it by id 1.
  EXPECT_FALSE(s_->CreateNIC(1, *link));
  EXPECT_FALSE(
      s_->AddProtocolAddress(1, {tcpip::header::IPv4ProtocolNumber, {addr::GuestIP4(), 24}}));
  EXPECT_FALSE(
      s_->AddProtocolAddress(1, {tcpip::header::IPv6ProtocolNumber, {addr::GuestIP6(), 64}}));
  s_->SetRouteTable(
      {{addr::LinkSubnet4(), tcpip::Address(), 1}, {addr::LinkSubnet6(), tcpip::Address(), 1}});
}

GuestStack::~GuestStack() {
  // fd_ is declared before s_, so the descriptor closes only after the stack is destroyed.
  s_->Close();
  s_->Wait();
}

}  // namespace vodu::vnet::testutil
