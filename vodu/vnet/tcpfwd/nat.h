// File: vodu/vnet/tcpfwd/nat.h
//
// The guest TCP NAT: every TCP connection the guest opens to an address outside itself arrives
// as a SYN for which the stack has no endpoint; the stack's SYN forwarder hands it to the handler
// here, which dials the destination from this host and completes the guest's handshake only once
// that dial has succeeded. Then a pump pair (pump.h) relays the two connections.
//
//   TAMS_ASSIGN_OR_RETURN(auto fwd, NewTcpForwarder(stack, {
//       .host_nat4 = pellitonaddr::HostNatIP4(), .host_nat6 = pellitonaddr::HostNatIP6(),
//       .inject_dest_unreachable4 = [icmp](auto* pkt, uint8_t code) {
//         return icmp->InjectDestUnreachable4(pkt, code); },
//       .inject_dest_unreachable6 = ...}));
//   stack->SetTransportProtocolHandler(6, fwd->HandlerFunc());   // before the NIC is attached
//   ...
//   stack->SetTransportProtocolHandler(6, nullptr);
//   fwd.reset();            // ends every relayed connection (reset) and every dial
//   stack->Close();
//
// What the guest sees, by the outcome of the dial (errno of the host's connect):
//   connected                                 SYN-ACK, then the relayed stream
//   ECONNREFUSED, ECONNRESET                  a reset
//   EHOSTUNREACH, EHOSTDOWN, ENETUNREACH      ICMP destination unreachable through the injected
//                                             function: IPv4 code 0 (network) for ENETUNREACH,
//                                             else 1 (host); IPv6 code 0 (no route) or 3 (address)
//   anything else (ETIMEDOUT, the 30 s deadline, a blackhole's EINVAL, ...)   nothing: the
//                                             guest's own SYN retransmission decides
// Multicast, link-local and broadcast destinations (netutil::ShouldForward) get nothing and no
// dial. SYNs retransmitted while a dial runs are absorbed by the forwarder.
//
// Limits (a guest is not trusted):
// - Sources: with `source_allowed` set, a SYN whose source the address plan does not give the
//   guest (its own addresses, its bridges' subnets) is dropped without a dial and counted
//   (`spoofed`): its answers could never route back, and it would void the per-source bounds.
// - Counts: dials in flight (until the guest's handshake has ended) and relayed connections
//   are bounded by the process's descriptor account (vnet/fdaccount: its `dials` and `relays`
//   ceilings). No source address may hold more than three quarters of the dial bound, no
//   destination (address and port) more than an eighth and no destination address more than
//   half, so that a flood of SYNs towards one address that never answers, or whose handshakes
//   the guest never completes, leaves room for the rest.
// - Rates: new dials towards one destination (address and port) are bounded to
//   kDialsPerDstPerSecond
//   (burst kDialBurstPerDst) and from one source address to kDialsPerSrcPerSecond (burst
//   kDialBurstPerSrc). The destination's bound is looked at first and a SYN it refuses spends
//   nothing of the source's, so a flood towards one destination leaves the rest of its source's
//   rate to that source's other connections. A dial whose handshake the guest completes gives
//   its tokens back: the rates bound the SYNs that never become connections (floods, refused
//   and failed dials), not clients that wait for each handshake. How the figures were chosen is
//   beside them in nat.cc.
// A SYN over a bound is dropped without an answer (the guest retries it) and counted
// (`dropped`, `rate_limited`). Established relays are not touched by a flood: they run on their
// own loops' descriptors, and a dial costs a table entry and a socket, not a thread. A dial that
// fails for want of descriptors is logged as a warning (at most 10 lines a minute). A dial that
// succeeded waits for the guest's ACK as a record of the SYN forwarder of a few hundred bytes
// (CreateEndpointOnAck), not as an endpoint of the stack: with the NAT's own state a half-open
// connection (a SYN flood whose handshakes never complete) costs about 1 KiB and its socket.
//
// Tasks: the forwarder's handler returns at once (it runs on the link's receive task); dials,
// the end of each handshake and relays run on `Loops()` (one task per loop, "tcp relay N"). The
// host forwards of hostfwd.h may share them. With `hosted_loop`, the link's reader runs one loop
// more (loop.h, hosted loops): a guest connection starts there while that loop holds only a few
// items, so that its dial, handshake and relay need no hand-over between tasks (what a sequence
// of short connections or small round trips costs most), its dial ahead of the loop's other
// queued work (EventLoop::PostAhead); more at once go to the other loops,
// and a relay that carries bulk, or whose guest end has closed while the loop is crowded,
// moves on to one of them (pump.h).
//
// Thread safety: `GetStats` and the handler from any thread. Destroy the forwarder after the
// stack's handler was taken away (and, with `hosted_loop`, after the link's reader stopped);
// relays end with it.
#ifndef TAMS_VODU_VNET_TCPFWD_NAT_H_
#define TAMS_VODU_VNET_TCPFWD_NAT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/error.h"
#include "pkg/tcpip/address.h"
#include "pkg/tcpip/stack/packet_buffer.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/transport/tcp/forwarder.h"
#include "vodu/vnet/proxy/manager.h"
#include "vodu/vnet/relay/loop.h"

namespace vodu::vnet::tcpfwd {

// Builds and sends an ICMP destination unreachable to the guest for the opening packet `pkt`
// (the guest's SYN, network header first) with `code`. Called on a relay loop's task; must not
// block for long.
using InjectDestUnreachableFunc =
    std::function<base::Status(pkg::tcpip::stack::PacketBuffer* pkt, uint8_t code)>;

// The rate bounds of new dials (see "Limits" and nat.cc).
inline constexpr double kDialsPerDstPerSecond = 10000;
inline constexpr double kDialBurstPerDst = 2000;
inline constexpr double kDialsPerSrcPerSecond = 20000;
inline constexpr double kDialBurstPerSrc = 4000;

struct TcpForwarderOptions {
  pkg::tcpip::Address host_nat4;
  pkg::tcpip::Address host_nat6;
  InjectDestUnreachableFunc inject_dest_unreachable4;
  InjectDestUnreachableFunc inject_dest_unreachable6;
  // Times the dials; the real clock when null.
  base::Clock* clock = nullptr;
  // Relay loops (tasks); 2 when 0.
  int loops = 0;
  // A relay loop besides, for the link's reader to run (`Loops()->Hosted()`; the caller hands it
  // to the link before attaching it), see "Tasks".
  bool hosted_loop = false;
  // Upper bounds; each is further capped by the descriptor account. 0: the default.
  size_t max_dials = 0;   // dials in flight (default 65535)
  size_t max_relays = 0;  // relayed connections open (default 65535)
  // Whether a source address may leave through the NAT (see "Limits"); every one when empty.
  // Called on the link's receive task for every new SYN: it must be quick.
  std::function<bool(const pkg::tcpip::Address&)> source_allowed;
  // New dials per second towards one destination and from one source, and their bursts; the
  // defaults (kDials...) when 0.
  double dials_per_dst_per_second = 0;
  double dials_per_src_per_second = 0;
  std::chrono::nanoseconds dial_timeout = proxy::kDialTimeout;
  // The proxy manager's inputs (dial.h); the service's own when left empty.
  proxy::ProxyManagerOptions proxy;
};

struct TcpForwarderStats {
  uint64_t requests = 0;       // SYNs handed to the handler
  uint64_t not_forwarded = 0;  // multicast, link-local, broadcast destinations
  uint64_t dropped = 0;        // over a count bound (dials, relays, per source, per destination)
  uint64_t rate_limited = 0;   // over a rate bound (per destination, per source)
  uint64_t spoofed = 0;        // from a source the guest was not given
  uint64_t dials = 0;          // dials started
  uint64_t refused = 0;        // answered with a reset
  uint64_t unreachable = 0;    // answered with ICMP
  uint64_t dial_failed = 0;    // no answer (time-outs and every other error)
  uint64_t handshake_failed = 0;
  uint64_t connections = 0;  // relays started
  uint64_t open = 0;         // relays open now
  uint64_t dialing = 0;      // dials in flight now
  uint64_t bytes_to_host = 0;
  uint64_t bytes_to_guest = 0;
  uint64_t resets = 0;  // relays that ended with an error (both sides reset)
};

class TcpForwarder {
 public:
  ~TcpForwarder();
  TcpForwarder(const TcpForwarder&) = delete;
  TcpForwarder& operator=(const TcpForwarder&) = delete;

  // The stack's default TCP handler (must not outlive the forwarder).
  pkg::tcpip::stack::TransportHandler HandlerFunc();
  proxy::ProxyManager* proxyManager() const { return proxy_.get(); }
  relay::Loops* Loops() const;
  TcpForwarderStats GetStats() const;
  // The bounds in force after the descriptor limit was applied.
  size_t MaxDials() const;
  size_t MaxRelays() const;
  // SYN requests the stack's forwarder holds now (for tests).
  size_t InFlight() const { return fwd_->InFlight(); }

  class Core;

 private:
  friend base::Result<std::unique_ptr<TcpForwarder>> NewTcpForwarder(pkg::tcpip::stack::Stack*,
                                                                     TcpForwarderOptions);
  TcpForwarder() = default;
  std::unique_ptr<proxy::ProxyManager> proxy_;
  std::shared_ptr<Core> core_;
  std::unique_ptr<pkg::tcpip::transport::tcp::Forwarder> fwd_;
};

// Makes the proxy manager, the relay loops and the stack's SYN forwarder (receive window 0, so the
// forwarder's default; at most 65535 requests in flight). Errors: no epoll or eventfd.
base::Result<std::unique_ptr<TcpForwarder>> NewTcpForwarder(pkg::tcpip::stack::Stack* s,
                                                            TcpForwarderOptions opts);

}  // namespace vodu::vnet::tcpfwd

#endif  // TAMS_VODU_VNET_TCPFWD_NAT_H_
