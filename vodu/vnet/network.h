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
// port and TTL kept where the host allows. Host forwards carry host listeners into the VM.
//
// Contract:
// - Errors of the set-up are returned with the stack's error text ("create NIC: duplicate nic
//   id"); nothing is left running on failure.
// - `Close` ends the host bridges and their links and the stack (its tasks and the link's
//   readers), then closes the service's end of the pair. It is idempotent; the destructor calls
//   it.
//
// Host bridges (host_bridges.cc): the VM's two more links are handed over with AddHostBridgeFd;
// the first becomes the machine host bridge (198.19.249.0/24, fd07:b51a:cc66:0::/64 on the
// host), the second feeds the VLAN router, one host interface per container network that the
// guest reports. They exist while the `network_bridge` setting is on; the route monitor
// (vodu/vnet/bridge) renews a bridge whose subnets lost their routes. Every bridge operation
// holds the host-bridge lock for its whole run, native calls included; that lock comes before
// the route monitor's. Without native bridge calls (NetworkOptions::swext) the operations fail
// with "host bridges not available".
//
// Thread safety: every method may be called from any thread; `Stack()`, `LinkMTU()` and the
// guest addresses never change after start.
#ifndef TAMS_VODU_VNET_NETWORK_H_
#define TAMS_VODU_VNET_NETWORK_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/alloc.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/http/stream.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "pkg/tcpip/address.h"
#include "pkg/tcpip/clock.h"
#include "pkg/tcpip/stack/registration.h"
#include "pkg/tcpip/transport/udp/protocol.h"
#include "vodu/sgtypes/sgtypes.h"
#include "vodu/syncx/broadcaster.h"
#include "vodu/vmconfig/vmconfig.h"
#include "vodu/vnet/bridge/routemon.h"
#include "vodu/vnet/bridge/swext.h"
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

  // Host bridges: the native bridge's host-mode interfaces; none: no host bridges.
  std::shared_ptr<bridge::Swext> swext;
  // Whether bridges are wanted (`network_bridge`); the user's configuration when empty.
  std::function<bool()> bridge_setting;
  // Configuration changes followed by MonitorHostBridgeSetting; vmconfig's when null.
  syncx::Broadcaster<vmconfig::VmConfigChange>* config_changes = nullptr;
  // Network-path changes read by MonitorHostBridgeRoutes; the native bridge's queue when null.
  base::Queue<base::Token>* path_changes = nullptr;
  // Clock of the machine bridge's creation limit and of the route monitor; real when null.
  base::Clock* bridge_clock = nullptr;
  // The routing table that a new bridge's subnets are checked against (conflicting routes); the
  // kernel's (bridge::getRoutingTable) when empty.
  std::function<base::Result<std::vector<bridge::RouteMessage>>()> routing_table;
};

// The machine host bridge's creation limit.
inline constexpr base::Duration kMachineBridgeTimeout = std::chrono::seconds(10);
// VLAN bridges per router (route-monitor slots 0 to 7).
inline constexpr int kMaxVlanInterfaces = 8;

// The UUID of a container network's bridge: the SHA-256 of BridgeConfigText(config) (interface
// name emptied), its first 16 bytes as 8-4-4-4-12 lower-case hex digits.
std::string deriveBridgeConfigUuid(sgtypes::DockerBridgeConfig config);
// "{IP4Subnet:172.17.0.0/16 IP4Gateway:172.17.0.1 IP6Subnet:invalid Prefix GuestInterfaceName:}":
// prefixes and addresses in canonical form, "invalid Prefix" / "invalid IP" when absent.
std::string BridgeConfigText(const sgtypes::DockerBridgeConfig& config);
// The first length/8 bytes of the prefix's address, one element each; "invalid prefix: <prefix>"
// when the length is not a multiple of 8.
base::Result<std::vector<uint16_t>> slicePrefix6(const bridge::IPPrefix& prefix);
// Six elements of a MAC address literal; aborts on a malformed literal (constants only).
std::vector<uint16_t> mustParseUint16Mac(std::string_view mac);

inline constexpr pkg::tcpip::Duration kGuestDialRetryPeriod = std::chrono::seconds(15);
inline constexpr pkg::tcpip::Duration kGuestDialRetryStep = std::chrono::milliseconds(250);

// Connects to a port of the VM's socket device.
using VsockDialer = std::function<base::Result<base::UniqueFd>(uint32_t)>;

// One host forward: a host side and a guest side, each a protocol word, a colon and the rest
// ("unix:/run/docker.sock" and "tcp:2375", "tcp:127.0.0.1:0" and "vsock:2049").
struct ForwardSpec {
  std::string Host;
  std::string Guest;
  friend bool operator==(const ForwardSpec&, const ForwardSpec&) = default;
};

// A running host forward.
class HostForward {
 public:
  virtual ~HostForward() = default;
  // Stops accepting and closes the listener; connections being relayed go on.
  virtual base::Status Close() = 0;
  // The TCP or UDP listener's port (the one chosen for port 0); 0 for a unix listener.
  virtual uint16_t Port() const = 0;
};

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

  // Starts a host forward and keeps it under its host side. Host "tcp" (a listen address),
  // "udp" or "unix" (a path; a unix socket left there is removed first); guest "tcp" or "udp"
  // (a port of the VM's addresses) or "vsock" (a port of its socket device). Errors: "forward
  // already exists: <host>", "invalid spec.From: <host>", "invalid spec.To: <guest>",
  // "unsupported protocol: <word>", "unsupported protocols: <host word> -> <guest word>", and
  // the listener's own. The forward stays owned by the network.
  base::Result<HostForward*> StartForward(const ForwardSpec& spec);
  // Closes and removes the forward of `spec.Host`; "forward not found: <host>". A forward whose
  // close fails stays, for another try.
  base::Status StopForward(const ForwardSpec& spec);

  // One of the TCP forwarder's relay loops, for the host services' own relays to unix sockets
  // (the SSH agent, the Docker remote context). Valid until Close.
  relay::EventLoop* ForwardLoop() const { return tcp_->Loops()->Pick(); }
  // The outbound proxy state (proxy/manager.h). Valid until Close.
  proxy::ProxyManager* Proxy() const { return tcp_ ? tcp_->proxyManager() : nullptr; }

  // Records the service end of a host-bridge link (closed by Close); the second creates the VLAN
  // router, whose failure is returned (the descriptor stays recorded).
  base::Status AddHostBridgeFd(base::UniqueFd fd);
  // Creates the machine host bridge, or renews it (closes and creates it again) when it exists.
  // Errors: "check routes: ...", "check routes (v6): ...", "conflict with existing route" (an
  // IPv4-only collision drops IPv4 for the rest of the run instead), the native error, the
  // deadline error after 10 s (a creation finishing later is kept only if nothing replaced the
  // bridge meanwhile and the network is open; otherwise it is closed).
  base::Status CreateRadaMachineHostBridge();
  // Creates the machine bridge when none is open and bridges are on (after a first creation
  // failed, e.g. before the privileged helper that makes its TAP was installed); a no-op when one
  // is open, the setting is off or the network has no bridge support.
  base::Status EnsureRadaMachineHostBridge() TAMS_LOCKS_EXCLUDED(host_bridge_mu_);
  // Removes every VLAN bridge and, with `with_machine_bridge`, the machine host bridge.
  base::Status ClearVlanBridges(bool with_machine_bridge);
  // A VLAN bridge for a container network; returns its router index (0 to 7). Errors:
  // "bridge already exists for config {...}", "bridges disabled", "0.0.0.0/8 not allowed for
  // a host bridge: <subnet>", "'::' route not allowed for a host bridge: <subnet>", "invalid prefix: <subnet>",
  // "check routes: ...", "conflict with existing route", the router's error.
  base::Result<int> AddVlanBridge(sgtypes::DockerBridgeConfig config);
  // Removes a container network's VLAN bridge; returns its former index. "bridge does not exist
  // for config {...}"; a router failure keeps the configuration known.
  base::Result<int> RemoveVlanBridge(sgtypes::DockerBridgeConfig config);
  // Follows `network_bridge` changes until the subscription ends (at Close at the latest).
  void MonitorHostBridgeSetting();
  // The route monitor's loop over the path-change queue; no error when the queue closes.
  base::Status MonitorHostBridgeRoutes();
  bridge::RouteMon& BridgeRouteMon() const { return *route_mon_; }
  // Whether slot 0 holds a machine bridge (tests).
  bool HasMachineBridgeForTesting() const;

  void Close();

 private:
  friend base::Result<struct Started> StartUnixgramPair(uint32_t mtu, NetworkOptions opts);
  Network() = default;

  std::unique_ptr<pkg::tcpip::stack::Stack> stack_;
  uint32_t link_mtu_ = 0;
  base::Result<std::unique_ptr<HostForward>> StartUdpForward(const std::string& listen,
                                                             const std::string& target4,
                                                             const std::string& target6);
  void stopForwards();

  // Host bridges (host_bridges.cc).
  struct LateBridgeSink;
  void stopHostBridges() TAMS_LOCKS_EXCLUDED(host_bridge_mu_);
  base::Status closeRadaMachineHostBridgeLocked() TAMS_REQUIRES(host_bridge_mu_);
  base::Status createRadaMachineHostBridgeLocked() TAMS_REQUIRES(host_bridge_mu_);
  void adoptLateMachineBridge(std::unique_ptr<bridge::BridgeNetwork> b, uint64_t generation)
      TAMS_LOCKS_EXCLUDED(host_bridge_mu_);
  void setBridgeOptions(const NetworkOptions& opts);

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

  // Held for the whole of a forward's start or stop.
  // Whether `a` is a source the address plan gives the guest: its own addresses, the machine
  // bridge's subnets and those of the container networks' bridges. The guest TCP NAT admits
  // only these.
  bool GuestSource(const pkg::tcpip::Address& a) const TAMS_LOCKS_EXCLUDED(guest_sources_mu_);
  void ClearVlanSources() TAMS_LOCKS_EXCLUDED(guest_sources_mu_) {
    base::MutexLock l(&guest_sources_mu_);
    vlan_sources_.clear();
  }
  mutable base::Mutex guest_sources_mu_;
  std::vector<bridge::IPPrefix> vlan_sources_ TAMS_GUARDED_BY(guest_sources_mu_);

  base::Mutex forward_mu_;
  std::map<std::string, std::unique_ptr<HostForward>> host_forwards_ TAMS_GUARDED_BY(forward_mu_);

  base::Mutex mu_;
  VsockDialer vsock_dialer_ TAMS_GUARDED_BY(mu_);
  bool closed_ TAMS_GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<base::Queue<vmconfig::VmConfigChange>>> setting_subs_
      TAMS_GUARDED_BY(mu_);

  std::shared_ptr<bridge::Swext> swext_;
  std::function<bool()> bridge_setting_;
  syncx::Broadcaster<vmconfig::VmConfigChange>* config_changes_ = nullptr;
  base::Queue<base::Token>* path_changes_ = nullptr;
  base::Clock* bridge_clock_ = nullptr;
  std::function<base::Result<std::vector<bridge::RouteMessage>>()> routing_table_;
  // Whether a route of the table covers either prefix (bridge::HasAnyValidRoutes).
  base::Result<bool> anyValidRoutes(const std::optional<bridge::IPPrefix>& p4,
                                    const std::optional<bridge::IPPrefix>& p6) const;
  std::shared_ptr<LateBridgeSink> late_sink_;

  mutable base::Mutex host_bridge_mu_;
  std::vector<base::UniqueFd> host_bridge_fds_ TAMS_GUARDED_BY(host_bridge_mu_);
  std::vector<std::unique_ptr<bridge::BridgeNetwork>> host_bridges_
      TAMS_GUARDED_BY(host_bridge_mu_);
  std::unique_ptr<bridge::VlanRouter> vlan_router_ TAMS_GUARDED_BY(host_bridge_mu_);
  std::map<sgtypes::DockerBridgeConfig, int> vlan_indices_ TAMS_GUARDED_BY(host_bridge_mu_);
  bool disable_machine_bridge_v4_ TAMS_GUARDED_BY(host_bridge_mu_) = false;
  bool bridges_closed_ TAMS_GUARDED_BY(host_bridge_mu_) = false;
  // Changes whenever slot 0 gets or loses a bridge: a late creation is kept only if unchanged.
  uint64_t machine_bridge_gen_ TAMS_GUARDED_BY(host_bridge_mu_) = 0;
  // Declared last: destroyed first, waiting for a renewal pass whose renewals use the fields
  // above.
  std::unique_ptr<bridge::RouteMon> route_mon_;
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
