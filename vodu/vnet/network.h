// File: vodu/vnet/network.h
//
// `Network`: the VM's network for one run of the service. It makes the datagram socket pair whose
// one end is the VM's first network device and whose other end feeds the user-mode stack, sets
// up the stack on it (one promiscuous, spoofing interface holding the gateway addresses, the two
// link subnets as its only routes, TCP settings, static neighbours for the VM) and opens TCP
// connections from the service into the VM.
//
//   TAMS_ASSIGN_OR_RETURN(vnet::Started st, vnet::StartUnixgramPair(1500));
//   vm_spec.NetworkFds.push_back(st.vm_end.get());
//   retained.push_back(std::move(st.vm_end));              // the machine keeps it from now on
//   std::unique_ptr<vnet::Network> net = std::move(st.network);
//   stackconn::Context ctx;                                // cancelled at shutdown
//   TAMS_ASSIGN_OR_RETURN(auto conn, net->DialGuestTCPRetry(ctx, 9000));
//   ...
//   net->Close();                                          // once, at shutdown
//
// The address plan is vodu/vnet/pellitonaddr. Above an MTU of 1500 the link carries frames of up
// to MTU - 18 bytes behind a 10-byte virtio-net header; at 1500 it carries plain frames and the
// stack computes every checksum.
//
// Guest connections to outside addresses leave through the guest TCP NAT (vodu/vnet/tcpfwd: a
// host connection first, then the guest's handshake; the host NAT addresses 198.19.248.254 and
// fd07:b51a:cc66:f0::fe are dialled as the host's loopback). Guest pings to outside addresses go
// out through the host's unprivileged ICMP sockets (the host NAT addresses are answered by the
// stack itself). UDP flows leave through host UDP sockets (vodu/vnet/udpfwd), the guest's source
// port and TTL kept where the host allows. Host forwards carry host listeners into the VM (forwards.h).
//
// Contract:
// - Errors of the set-up are returned with the stack's error text ("create NIC: duplicate nic
//   id"); nothing is left running on failure.
// - `Close` ends the host forwards, the host bridges and their links and the stack (its tasks
//   and the link's readers), then closes the service's end of the pair. It is idempotent; the destructor calls
//   it.
//
// The host bridges (host_bridges.h) and the forward table (forwards.h) belong to the network:
// `Bridges()` and `Forwards()` are valid until it is destroyed, and `Close` closes both.
//
// Thread safety: every method may be called from any thread; `Stack()`, `LinkMTU()` and the
// guest addresses never change after start.
#ifndef TAMS_VODU_VNET_NETWORK_H_
#define TAMS_VODU_VNET_NETWORK_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/alloc.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "pkg/tcpip/address.h"
#include "pkg/tcpip/clock.h"
#include "pkg/tcpip/stack/registration.h"
#include "pkg/tcpip/transport/udp/protocol.h"
#include "vodu/vnet/forwards.h"
#include "vodu/vnet/host_bridges.h"
#include "vodu/vnet/icmpfwd/icmpfwd.h"
#include "vodu/vnet/stackconn/cancel.h"
#include "vodu/vnet/stackconn/tcp.h"
#include "vodu/vnet/tcpfwd/nat.h"
#include "vodu/vnet/udpfwd/udpfwd.h"

namespace pkg::tcpip::stack {
class LinkEndpoint;
class Stack;
}  // namespace pkg::tcpip::stack

namespace vodu::vnet::dglink {
class Companion;
class CompanionHost;
}  // namespace vodu::vnet::dglink

namespace vodu::vnet {

struct NetworkOptions {
  // The stack's clock (also the clock of the guest dials' retries); the real one when empty.
  std::shared_ptr<pkg::tcpip::Clock> stack_clock;
  // How long a guest UDP flow lives after its last datagram; the relay's 30 s when 0.
  pkg::tcpip::Duration udp_idle_timeout{0};
  // The guest TCP NAT's clock (its dials' time-outs); the real one when null.
  base::Clock* tcp_clock = nullptr;
  // TCP processor tasks; the processor count when 0.
  int tcp_processors = 0;
  // How often the network looks whether a burst of connections has ended and hands what it
  // freed back to the system (base::FreedMemoryReturner); 5 s when 0.
  std::chrono::milliseconds memory_check_period{0};
  // StartUnixgramPair only: above an MTU of 1500 the frames carry the virtio-net header (the
  // checksums and segmentation left to the VM's side). False for a back-end that carries no
  // header (QEMU's datagram back-end): plain frames of up to the MTU, every checksum computed.
  bool vnet_header = true;

  // The host bridges' native calls, setting, clocks and routing table.
  HostBridgeOptions bridges;
};

inline constexpr pkg::tcpip::Duration kGuestDialRetryPeriod = std::chrono::seconds(15);
inline constexpr pkg::tcpip::Duration kGuestDialRetryStep = std::chrono::milliseconds(250);

// Connects to a port of the VM's socket device.
using VsockDialer = std::function<base::Result<base::UniqueFd>(uint32_t)>;

class Network {
 public:
  static constexpr pkg::tcpip::NICID kNIC = 1;

  // Sets up the stack on `link` (made for an MTU of `mtu`, as requested by the caller, before
  // the link's own reduction). Used by StartUnixgramPair and by tests that bring their own link.
  static base::Result<std::unique_ptr<Network>> Start(
      uint32_t mtu, std::shared_ptr<pkg::tcpip::stack::LinkEndpoint> link,
      NetworkOptions opts = {});
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  pkg::tcpip::stack::Stack* Stack() const { return stack_.get(); }
  // What the guest TCP NAT and the UDP relay counted so far (before `Close`).
  tcpfwd::TcpForwarderStats TcpStats() const { return tcp_->GetStats(); }
  udpfwd::Stats UdpStats() const { return udp_->GetStats(); }
  // Every counter of the stack (the stack-wide records, then each NIC's), of the guest TCP NAT
  // and of the UDP relay, one "name value" line each (before `Close`): "stack.TCP.SegmentsSent 0",
  // "stack.NICs.UnknownL3ProtocolRcvdPacketCounts.34525 0", "nic.1.Rx.Packets 0",
  // "tcpfwd.connections 3". The stack's own counters read 0 (they do not count, see
  // pkg/tcpip/stats.h); their keyed maps list the keys seen.
  std::string StatsText() const;
  uint32_t LinkMTU() const { return link_mtu_; }
  const pkg::tcpip::Address& GuestAddr4() const;
  const pkg::tcpip::Address& GuestAddr6() const;

  // One TCP connection into the VM's IPv4 address from the gateway address and an ephemeral
  // port. Errors: the dial's ("connect tcp 198.19.248.2:9000: connection was refused", the
  // context's error when it ends first).
  base::Result<std::unique_ptr<stackconn::TCPConn>> DialGuestTCP(const stackconn::Context& ctx,
                                                                 uint16_t port);
  // DialGuestTCP again every 250 ms for a service in the guest that may not listen yet, for up
  // to 15 s or until `ctx` ends; then "retries exhausted: " and the last dial error.
  base::Result<std::unique_ptr<stackconn::TCPConn>> DialGuestTCPRetry(const stackconn::Context& ctx,
                                                                      uint16_t port);

  // The dialer of the VM's socket ports, set by the service once the machine exists.
  void SetVsockDialer(VsockDialer dial);
  base::Result<base::UniqueFd> DialVsock(uint32_t port);

  // The forward table and the host bridges, valid until the network is destroyed.
  HostForwards& Forwards() const { return *forwards_; }
  HostBridges& Bridges() const { return *bridges_; }

  // One of the TCP forwarder's relay loops, for the host services' own relays to unix sockets
  // (the SSH agent, the Docker remote context). Valid until Close.
  relay::EventLoop* ForwardLoop() const { return tcp_->Loops()->Pick(); }
  // The outbound proxy state (proxy/manager.h). Valid until Close.
  proxy::ProxyManager* Proxy() const { return tcp_ ? tcp_->proxyManager() : nullptr; }

  void Close();

 private:
  friend base::Result<struct Started> StartUnixgramPair(uint32_t mtu, NetworkOptions opts);
  Network() = default;

  std::unique_ptr<pkg::tcpip::stack::Stack> stack_;
  uint32_t link_mtu_ = 0;

  std::unique_ptr<tcpfwd::TcpForwarder> tcp_;
  // A link whose reader runs the forwarder's hosted relay loop (`companion_host_` is `link_`).
  std::shared_ptr<pkg::tcpip::stack::LinkEndpoint> link_;
  dglink::CompanionHost* companion_host_ = nullptr;
  std::unique_ptr<dglink::Companion> hosted_loop_;
  std::unique_ptr<pkg::tcpip::transport::udp::Forwarder> udp_fwd_;
  std::unique_ptr<icmpfwd::IcmpFwd> icmp_;
  std::unique_ptr<udpfwd::Relay> udp_;
  base::UniqueFd fd1_;  // the service's end of the NAT link; -1 for a caller's own link
  // Hands back what a churn of connections freed once it is over.
  std::unique_ptr<base::FreedMemoryReturner> returner_;

  // Whether `a` is a source the address plan gives the guest: its own addresses, the machine
  // bridge's subnets and those of the container networks' bridges. The guest TCP NAT admits
  // only these.
  bool GuestSource(const pkg::tcpip::Address& a) const;

  std::unique_ptr<HostBridges> bridges_;
  std::unique_ptr<HostForwards> forwards_;

  base::Mutex mu_;
  VsockDialer vsock_dialer_ TAMS_GUARDED_BY(mu_);
  bool closed_ TAMS_GUARDED_BY(mu_) = false;
};

struct Started {
  std::unique_ptr<Network> network;
  base::UniqueFd vm_end;  // the VM's end of the pair ("socketpair0")
};

// Makes the NAT link's socket pair and the network on its service end. `mtu` is up to 65535:
// frames carry the virtio-net header above 1500 unless `opts.vnet_header` is false. A write to
// the pair waits up to kPairFullWait for room when the VM reads slower than the stack sends, so
// that a slow VM slows the senders down instead of losing their segments.
inline constexpr std::chrono::milliseconds kPairFullWait{50};
base::Result<Started> StartUnixgramPair(uint32_t mtu, NetworkOptions opts = {});

}  // namespace vodu::vnet

#endif  // TAMS_VODU_VNET_NETWORK_H_
