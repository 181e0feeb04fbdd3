// File: vodu/vnet/relay/pump.h
//
// Byte pumps: every relayed stream of the service (guest to outside, host to guest, guest to a
// host unix socket) ends in a pump pair that copies the two directions independently on an
// event loop, carries a half-close from one side to the other and reports how the copy ended.
// Also here: the host socket options of a relayed TCP connection (`setExtNodelay`) and the
// guarded clean-up of a guest-side stack connection (`tryClose`, `tryAbort`, `tryBestCleanup`).
//
//   loop->Post([=] {
//     pump2(loop, HostConn{std::move(fd)}, GuestConn{std::move(conn)},
//           {.on_done = [](const PumpResult& r) { ... }});
//   });
//
// Ends and copy paths (chosen by the kinds of the two ends):
// - stack -> host socket: the stack's own buffer views, up to 512 KiB per read, go to the socket
//   in vectored writes without being copied (`ViewWriter`). When the endpoint becomes readable
//   inside a batch of the stack's (a link reader's batch of frames, or a TCP processor's visit
//   of the endpoint) and the direction is idle (nothing held back, no end or error in
//   progress), that thread itself does this step once its deliveries have returned, without
//   waiting and up to 1 MiB, and leaves the loop asleep; whatever does not go out at once (a
//   full socket, the end of the stream, an error, more data) is left to the loop as before. The
//   direction has one owner at a time (the loop or that thread).
// - A pair on a hosted loop (loop.h) that has carried 256 KiB in one direction moves on to a
//   loop of its own task (`EventLoop::SpillTarget`), so that bulk runs beside the link reader
//   rather than on it; nothing it holds is lost on the way. A pair whose guest end has ended its
//   stream carries out the rest of its close (the host socket's shutdown, the wait for the
//   host's end, the closes) where it is while the hosted loop holds at most 8 items: a hand-over
//   would wake another task for every short connection, which then competes with the link reader
//   for its CPU. On a loop that holds more it moves on too, and one whose guest end had ended its
//   stream before the pair started goes at once, before it watches its host socket there.
// - host socket -> stack, host socket -> host socket: a direction starts with a 16 KiB buffer,
//   allocated when data arrives and given back as soon as the direction is drained and idle, so
//   that an idle connection holds no pump buffer at all and a short message maps no large block.
//   A read that fills it says that the stream carries bulk: towards the stack the direction then
//   reads the socket straight into the stack's send buffer (up to 512 KiB per write, with no
//   buffer of its own, so that the stack cuts full-sized segments from it) until a read brings
//   less than 16 KiB; towards a host socket it takes a 512 KiB buffer.
// - `PumpMode::kAgentMessages`: both directions pass only whole length-prefixed messages (a
//   32-bit big-endian length, then that many bytes); a length above kMaxAgentMessage or a stream
//   that ends inside a header or a body ends the direction with an error. An end of stream
//   right after a complete header (no body byte yet) is a clean end.
//
// Contract of a pair:
// - It owns both ends. A direction ends at its source's end of stream: the destination's write
//   side is shut (the far side reads end of stream) and the source's read side too; the other
//   direction goes on. When both directions have ended cleanly, the host socket is closed and the
//   guest connection cleaned up (`tryBestCleanup`).
// - The first error of either direction (a reset, a failed write, a broken agent message) ends
//   the pair at once and resets both ends (the stack endpoint is aborted, the host socket closed
//   with a zero linger), so that neither peer takes a cut stream for a complete one. The error is
//   logged at level debug ("tcp pump2 error 1", or "... error 2" when the other direction had
//   already ended cleanly).
// - `on_done` runs once, on the loop's task, after both ends were closed; also when the loop
//   stops first (then with kCancelled).
// - An exception thrown inside a pump step is caught and ends the pair as an error
//   ("tcp pump1: panic: ..."); it never leaves the loop.
//
// Thread safety: `pump2` and `pump2SshAgent` must be called on `loop`'s task. The other
// functions are for any thread.
#ifndef TAMS_VODU_VNET_RELAY_PUMP_H_
#define TAMS_VODU_VNET_RELAY_PUMP_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "base/error.h"
#include "base/fd.h"
#include "pkg/tcpip/endpoint.h"
#include "pkg/waiter/waiter.h"
#include "vodu/vnet/relay/loop.h"
#include "vodu/vnet/stackconn/tcp.h"

namespace vodu::vnet::relay {

// Bytes per direction and per connection.
inline constexpr size_t kPumpBufferSize = 512 * 1024;
// The largest agent message (length field) a pump passes on.
inline constexpr size_t kMaxAgentMessage = 256 * 1024;

// A connected host stream socket (TCP or unix). The pump makes it non-blocking.
struct HostConn {
  base::UniqueFd fd;
  // The descriptor is non-blocking already (the relay then does not look).
  bool nonblocking = false;
};

// A guest-side stack connection. `queue` keeps a waiter queue that the caller made for the
// endpoint (the SYN forwarder's endpoints use the caller's queue) alive until the endpoint
// itself is gone; `endpoint` tells when that is. Both are empty for endpoints that own their
// queue.
struct GuestConn {
  std::unique_ptr<stackconn::TCPConn> conn;
  std::shared_ptr<pkg::waiter::Queue> queue;
  std::weak_ptr<pkg::tcpip::Endpoint> endpoint;
};

using PumpEnd = std::variant<HostConn, GuestConn>;

enum class PumpMode { kBytes, kAgentMessages };

struct PumpResult {
  // None for a clean end of both directions; otherwise the first error.
  std::optional<base::Error> error;
  uint64_t a_to_b = 0;  // bytes
  uint64_t b_to_a = 0;
  // Of the bytes from the stack end to the host socket, those that the stack's link reader
  // wrote to the socket itself (see "Ends and copy paths").
  uint64_t relayed_inline = 0;
  // Of the bytes from a host socket to the stack end, those read straight into the stack's send
  // buffer (see "Ends and copy paths").
  uint64_t read_direct = 0;
};

struct PumpOptions {
  PumpMode mode = PumpMode::kBytes;
  // Per direction (kPumpBufferSize when 0). Tests use small sizes to exercise the waits.
  size_t buffer_size = 0;
  std::function<void(const PumpResult&)> on_done;
};

// Starts the pair between `a` and `b` (either may be of either kind; two guest connections are
// not supported and end at once with kInvalidArgument). Returns the pair's item id on `loop`.
uint64_t pump2(EventLoop* loop, PumpEnd a, PumpEnd b, PumpOptions opts = {});
// The same with PumpMode::kAgentMessages.
uint64_t pump2SshAgent(EventLoop* loop, PumpEnd a, PumpEnd b, PumpOptions opts = {});

// Ports whose relayed host connections get TCP_NODELAY (interactive protocols).
bool IsNodelayPort(uint16_t port);

// Host socket options of a relayed TCP connection: TCP_NODELAY when the socket's peer port or
// `extra_port` (0: none) is a no-delay port, Nagle otherwise; then the long keep-alive
// (vodu/netx: 180 s idle and interval, off towards loopback peers), so that a peer that vanished
// without a word ends its relay instead of holding it for ever. Errors: the failing setsockopt
// (kInvalidArgument when `fd` is not a TCP socket).
base::Status setExtNodelay(int fd, uint16_t extra_port);

// The no-delay half of `setExtNodelay` for a socket just dialled to `peer_port`, whose keep-alive
// the dial already set: TCP_NODELAY on for a no-delay port (a new socket has Nagle on already).
base::Status setNodelayForPort(int fd, uint16_t peer_port);

// Orderly close of the guest connection; an exception thrown inside becomes the error
// "tcpfwd: close panic: ...".
base::Status tryClose(stackconn::TCPConn& conn);
// Abort (the peer receives a reset); an exception becomes "tcpfwd: abort panic: ...".
base::Status tryAbort(stackconn::TCPConn& conn);
// `tryClose`, and only when that failed, `tryAbort` (whose result is returned).
base::Status tryBestCleanup(stackconn::TCPConn& conn);

// Keeps `queue` until `endpoint` has gone (the stack may still notify the queue of an endpoint
// it keeps after Close, in TIME-WAIT for instance). Bounded by the live endpoints.
void KeepQueueUntilGone(std::shared_ptr<pkg::waiter::Queue> queue,
                        std::weak_ptr<pkg::tcpip::Endpoint> endpoint);

}  // namespace vodu::vnet::relay

#endif  // TAMS_VODU_VNET_RELAY_PUMP_H_
