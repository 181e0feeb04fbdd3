// File: vodu/vnet/udpfwd/udpfwd.h
//
// UDP forwarding between the guest and the host, in both directions, carried by one relay per
// stack (`Relay`):
//
// - Guest to outside. Every datagram the guest sends to an address and port for which the stack
//   has no endpoint reaches the stack's UDP flow forwarder, which hands it to the relay's guest
//   flow handler (`HandleFlow`). The handler turns the flow into a connected stack endpoint and
//   relays its datagrams through one host UDP socket (a `UDPProxy` of its own): the socket keeps
//   the guest's source port where the host allows it, each datagram leaves with the guest's TTL
//   or hop limit, and the host NAT addresses (198.19.248.254, fd07:b51a:cc66:f0::fe) are sent to
//   127.0.0.1 and ::1. A flow ends once no datagram has passed for the idle limit (30 s) in
//   either direction; the next datagram of the same addresses and ports starts a new flow.
// - Host to guest. `StartUDPHostForward` listens on a host UDP socket; each host client address
//   gets its own stack UDP connection to the VM's address and the guest port, and the replies
//   on that connection go back to that client. A client's connection ends after the idle limit.
//
// The process-wide flow registry `LookupExternalConn` tells, for the local address of the host
// socket of a guest flow, which guest address and port the flow belongs to: the ICMP forwarding
// uses it to turn an ICMP error about a host datagram back into one about the guest's datagram.
//
// Example (the network set-up):
//
//   TAMS_ASSIGN_OR_RETURN(std::unique_ptr<udpfwd::Relay> relay, udpfwd::Relay::New(stack));
//   auto fwd = udp::NewForwarder(stack, relay->FlowHandler());
//   stack->SetTransportProtocolHandler(17, fwd->Handler());    // before the link delivers
//   ...
//   TAMS_ASSIGN_OR_RETURN(std::unique_ptr<udpfwd::UDPProxy> dns, relay->StartUDPHostForward(
//       "127.0.0.1:5353", "198.19.248.2:53", "[fd07:b51a:cc66:f0::2]:53"));
//   dns->LocalAddr();                                          // 127.0.0.1:5353
//   ...
//   dns->Close();                                              // StopForward
//   stack->SetTransportProtocolHandler(17, nullptr);
//   relay->Close();                                            // before the stack goes
//
// How it runs: one event loop of vnet/relay (its task "udp relay", area "vodu/vnet/udpfwd") per
// relay watches every host socket and the stack endpoints' waiter queues, and moves each
// datagram as soon as it can be read, at most 64 of one side per turn so that a busy flow does
// not hold up the others. No thread is spent on a flow or a client, idle or busy;
// idle limits are timers on the stack's clock (a fake clock in tests). Every socket is
// non-blocking: a datagram that the other side cannot take right now (a full host socket buffer,
// no room in a stack endpoint) is dropped, as a full queue drops it in the kernel, and counted.
//
// Contract:
// - `HandleFlow` runs on the task that delivers the datagram (the link's reader) and never
//   blocks: it creates the flow's endpoint there, so the flow's next datagram finds it, and
//   leaves everything else to the relay's task. Destinations that `netutil::ShouldForward`
//   refuses (multicast, link-local, 255.255.255.255) are dropped without a host socket.
// - Bounds, so that a guest cannot grow the service without limit: at most `max_flows` guest
//   flows at once, each with one host socket. A datagram that would open one more closes an old
//   flow first (`flows_evicted`): the oldest that the outside never answered, else the oldest
//   answered one, so that a burst of new flows (distinct source ports) takes the place of its
//   own kind and the flows that work (DNS among them) keep theirs, and new flows are never all
//   refused. Flows to port 53 (DNS, to the resolver the guest was given or any other) have a
//   share of the table (`Options::dns_share`) that other flows never take: a new flow of the
//   other kind closes one of its own kind once its kind holds the rest of the table, and DNS
//   flows beyond their share give way the same. Only when more than kEvictionSlack such flows
//   wait for their turn at once is one dropped (`flows_refused`). At most `max_clients` clients per host forward
//   (`clients_refused`). One 64 KiB buffer serves the whole relay. The stack endpoints' receive
//   queues and the host sockets' buffers are the only queues, and both are bounded.
// - Errors that report an ICMP message about an earlier datagram (refused, host or network
//   unreachable) drop that datagram's answer only: the flow or client stays, so a later
//   datagram gets through. A host forward never ends because one client's connection failed.
//   Failures are logged at error level ("UDP dial failed: ...", "UDP write failed: ..."), at
//   most 20 such lines a second (then the number left out), and never reported to the guest.
// - `Options::udp_error_handler`: when set, the host sockets of guest flows are opened with
//   IP_RECVERR / IPV6_RECVERR, and the handler is called on the relay's task with the socket
//   whenever the socket reports an error (its error queue holds the ICMP messages); the handler
//   reads the queue without blocking and must not close or keep the descriptor. What it leaves
//   on the queue is dropped. `LookupExternalConn` may be called from the handler.
// - `Close` of the relay ends every flow and host forward, closes every socket and stack
//   endpoint it made and joins its task; it must not be called from the handler. Later
//   `HandleFlow` calls drop their datagram; later starts fail with kClosed. The stack must
//   outlive the relay's `Close` (the destructor closes).
//
// Thread safety: every member may be called from any thread (see `Close` for the exception).
// The relay keeps all flow and forward state on its task; other threads only post to it. Locks:
// a proxy's `connTrackLock` before the process-wide `localExtConnsLock`; neither is held while
// the relay calls into the stack or the handler.
#ifndef TAMS_VODU_VNET_UDPFWD_UDPFWD_H_
#define TAMS_VODU_VNET_UDPFWD_UDPFWD_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "pkg/tcpip/clock.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/transport/udp/protocol.h"
#include "vodu/vnet/stackconn/errors.h"

namespace vodu::vnet::udpfwd {

using stackconn::UDPAddr;

// A flow or host-forward client ends once no datagram has passed in either direction for this
// long.
inline constexpr pkg::tcpip::Duration kIdleTimeout = std::chrono::seconds(30);
// The largest datagram relayed; one buffer of this size serves the whole relay.
inline constexpr size_t kRelayBufferSize = 65536;
// The TTL (hop limit) a new host socket sends with, as the host's default.
inline constexpr uint8_t kHostDefaultTTL = 64;
// `Options::max_flows` when left at 0: the descriptor account's ceiling of UDP flows
// (vnet/fdaccount), within these bounds.
inline constexpr size_t kMinDefaultFlows = 64;
inline constexpr size_t kMaxDefaultFlows = 4096;
// New guest flows other than DNS a second, and at once: what the relay's task makes and closes
// with room to spare (a burst of distinct ports beyond it would delay every flow's datagrams
// behind the making and closing of host sockets); the opening datagrams beyond it are dropped
// as a full queue drops them (`flows_rate_limited`). Flows to port 53 are not bounded so.
inline constexpr double kNewFlowsPerSecond = 5000;
inline constexpr double kNewFlowBurst = 1000;
// Flows admitted beyond `max_flows` while the relay's task has yet to close as many old ones.
inline constexpr size_t kEvictionSlack = 64;

struct Options {
  // Tests shorten it; the service keeps kIdleTimeout.
  pkg::tcpip::Duration idle_timeout = kIdleTimeout;
  // Guest flows (host sockets) at once; 0 chooses from the descriptor account (see above).
  size_t max_flows = 0;
  // Of them, places only flows to port 53 (DNS) may take; 0: a sixteenth of `max_flows`, at
  // least 8, when it is 64 or more, else none. At most half of `max_flows`.
  size_t dns_share = 0;
  // Clients of one host forward at once.
  size_t max_clients = 1024;
  // See the file comment. Called with a host socket of a guest flow; not owned.
  std::function<void(int fd)> udp_error_handler;
};

// What the relay did so far; counters never go down except the open ones.
struct Stats {
  uint64_t flows_open = 0;          // guest flows alive now
  uint64_t flows_started = 0;       // guest flows made
  uint64_t flows_refused = 0;       // opening datagrams dropped beyond `max_flows` + slack
  uint64_t flows_evicted = 0;       // flows closed to make room for a new one
  uint64_t flows_rate_limited = 0;  // opening datagrams dropped over kNewFlowsPerSecond
  uint64_t clients_refused = 0;     // datagrams from a new client dropped at `max_clients`
  uint64_t datagrams_dropped = 0;   // datagrams the other side could not take
  uint64_t ttl_sets = 0;            // TTL or hop-limit changes on host sockets
};

class Relay;

namespace internal {
class Core;
class Proxy;
}  // namespace internal

// One relay of datagrams between a listening side and a connection per client: a guest flow (a
// stack endpoint on one side, a host socket on the other) or a host forward (a host socket on
// one side, a stack connection per client on the other). The handle of a host forward: the
// forward runs until `Close` (or the relay's `Close`).
class UDPProxy {
 public:
  ~UDPProxy();  // closes
  UDPProxy(const UDPProxy&) = delete;
  UDPProxy& operator=(const UDPProxy&) = delete;

  // Stops the forward: its socket and every client connection are closed when this returns.
  // Always succeeds; closing twice is harmless.
  base::Status Close();
  // The address the forward listens on, as the host reports it (the port it chose for port 0).
  const UDPAddr& LocalAddr() const { return local_; }
  // Clients with a connection now.
  size_t Clients() const;

 private:
  friend class Relay;
  friend class internal::Core;
  UDPProxy(std::shared_ptr<internal::Core> core, std::shared_ptr<internal::Proxy> proxy,
           UDPAddr local);
  std::shared_ptr<internal::Core> core_;
  std::shared_ptr<internal::Proxy> proxy_;
  const UDPAddr local_;
};

class Relay {
 public:
  // Starts the relay's task. `s` must outlive `Close`. Errors: no epoll or eventfd descriptor.
  static base::Result<std::unique_ptr<Relay>> New(pkg::tcpip::stack::Stack* s, Options o = {});
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The guest flow handler, for `udp::NewForwarder`. The relay must outlive the forwarder's
  // installation.
  void HandleFlow(pkg::tcpip::transport::udp::ForwarderRequest& r);
  pkg::tcpip::transport::udp::Forwarder::HandlerFunc FlowHandler();

  // A host forward from `listen` (a literal address and port, "127.0.0.1:5353", "[::1]:0")
  // to the guest: IPv4 clients go to `target4`, IPv6 clients and IPv4 clients of a dual-stack
  // socket (IPv4-mapped addresses) to `target6` ("198.19.248.2:53", "[fd07:b51a:cc66:f0::2]:53";
  // the port may be a service name). Listening follows `ListenUDP`. Errors: the listen error,
  // an unparsable target or port 0, kClosed after `Close`.
  base::Result<std::unique_ptr<UDPProxy>> StartUDPHostForward(std::string_view listen,
                                                              std::string_view target4,
                                                              std::string_view target6);

  // See the file comment. Idempotent.
  void Close();

  Stats GetStats() const;

 private:
  explicit Relay(std::shared_ptr<internal::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<internal::Core> core_;
};

// A listening host UDP socket (non-blocking) and whether only loopback clients may use it.
struct Listener {
  base::UniqueFd fd;
  bool loopback_only = false;
};

// Listens on `address`, a literal IP address and port ("127.0.0.1:53", "[::]:5353"; an
// IPv4-mapped IPv6 address counts as IPv4). An IPv4 loopback address (127.x.y.z) or ::1 with a
// port from 1 to 1023 is served by a socket on the unspecified address of the same family
// (0.0.0.0, or :: for IPv6 only) that admits loopback clients only; any other address is
// listened on as given ("::" takes both families). Errors: kInvalidArgument for an unparsable
// address, else the socket call's errno.
base::Result<Listener> ListenUDP(std::string_view address);

// The guest address and port of the flow whose host socket has the local address `local` (its
// IP as the host reports it, 4 or 16 bytes, and its port); none when no live flow owns it.
// Any thread; takes only `localExtConnsLock`.
std::optional<UDPAddr> LookupExternalConn(const UDPAddr& local);

}  // namespace vodu::vnet::udpfwd

#endif  // TAMS_VODU_VNET_UDPFWD_UDPFWD_H_
