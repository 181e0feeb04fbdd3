// File: pkg/tcpip/transport/tcp/forwarder.h
//
// The SYN forwarder: the TCP protocol's default handler, which lets the program decide for every
// new connection to a 4-tuple that no endpoint owns whether and how to accept it, before the
// handshake is answered.
//
//   auto fwd = tcp::NewForwarder(stack, /*rcvWnd=*/0, /*maxInFlight=*/65535,
//       [](tcp::ForwarderRequestPtr r) {
//         StartDial(r->ID(), [r](DialResult d) {          // the handler's own asynchronous dial
//           if (!d.ok) { r->Complete(d.refused); return; }   // reset only for a refused dial
//           r->CreateEndpointAsync(&wq, [r](auto ep) {      // no task waits for the guest's ACK
//             r->Complete(false);
//             if (ep) Pump(*ep, d.socket);
//           });
//         });
//       });
//   stack->SetTransportProtocolHandler(6, fwd->HandlerFunc());
//
// Ownership and lifetimes:
// - The handler receives a shared request handle. The request holds one reference to the SYN's
//   segment and keeps the 4-tuple "in flight" (further SYNs for it are absorbed) until `Complete`.
//   When the last handle goes without `Complete` having run (an early return, an exception, a
//   dropped callback), the request completes itself without a reset, so no 4-tuple and no slot
//   of `maxInFlight` is ever lost. Calling `Complete` twice is a fatal programming error.
// - `Pkt()` is a clone of the SYN's packet owned by the request (released with it, or taken over
//   with `TakePkt`), for quoting in an ICMP error.
// - The forwarder must outlive no stack: destroy it (or let the stack's handler go) before the
//   stack. Requests may outlive the forwarder; they still complete correctly.
//
// Tasks: no task is spent per request. Handlers run on a small pool of the forwarder's own
// (`workers` tasks) and are expected to return quickly, continuing asynchronously; a handler that
// blocks (for example in `CreateEndpoint`, up to 127 s) holds one pool task for that time. With
// `kForwarderInlineHandler` as `workers` each handler runs on the link's receive task itself,
// holding no lock of the stack: for handlers that only hand the request over (a pool of the
// default size then still serves the handshakes' completions). `CreateEndpointAsync` waits for
// the guest's ACK without any task and calls its callback on a pool task, or on the caller's own
// executor; an ACK that arrives while it sends the SYN-ACK (a guest on the same host answers at
// once) is processed on the calling task as the call returns, so the caller must hold no lock of
// the stack. `HandlePacket` runs on the link's receive task and waits only for the forwarder's
// short lock.
//
// Half-open requests (CreateEndpointOnAck): the forwarder keeps their records by 4-tuple and looks
// at every segment the protocol hands it for a 4-tuple without an endpoint: a SYN again draws the
// SYN-ACK again, an ACK of the SYN-ACK makes the endpoint, an acceptable reset ends the request,
// an ACK of anything else is answered with a reset. One timer of the forwarder sends the SYN-ACKs
// again and ends those that waited too long.
//
// Lock order: a request's lock before the forwarder's.
#ifndef TAMS_PKG_TCPIP_TRANSPORT_TCP_FORWARDER_H_
#define TAMS_PKG_TCPIP_TRANSPORT_TCP_FORWARDER_H_

#include <functional>
#include <memory>

#include "pkg/sync/mutex.h"
#include "pkg/tcpip/errors.h"
#include "pkg/tcpip/header/tcp.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/transport/tcp/segment.h"
#include "pkg/waiter/waiter.h"

namespace pkg::tcpip::transport::tcp {

class endpoint;
class forwarderCore;
class ForwarderRequest;
using ForwarderRequestPtr = std::shared_ptr<ForwarderRequest>;

// The default receive window of forwarded connections (for a window of 0).
inline constexpr int kForwarderDefaultRcvWnd = 1 << 20;
// Handler tasks of a forwarder when none are given.
inline constexpr int kForwarderDefaultWorkers = 8;
// As `workers`: handlers run on the receiving task (see above).
inline constexpr int kForwarderInlineHandler = -1;

class Forwarder {
 public:
  using Handler = std::function<void(ForwarderRequestPtr)>;

  ~Forwarder();  // runs the handlers already queued, then ends the pool
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // True when the forwarder took the packet (a SYN without ACK with a valid checksum: started,
  // absorbed as a duplicate of a request in flight, or dropped at the in-flight limit); false
  // leaves it to the protocol, which answers it with a reset. The caller keeps its reference.
  bool HandlePacket(const stack::TransportEndpointID& id, stack::PacketBuffer* pkt);
  // `HandlePacket` as the stack's default-handler function (it must not outlive the forwarder).
  stack::TransportHandler HandlerFunc();

  size_t InFlight() const;

 private:
  friend std::unique_ptr<Forwarder> NewForwarder(stack::Stack*, int, int, Handler, int);
  explicit Forwarder(std::shared_ptr<forwarderCore> core) : core_(std::move(core)) {}
  std::shared_ptr<forwarderCore> core_;
};

// `rcvWnd` 0 means kForwarderDefaultRcvWnd; `workers` 0 means kForwarderDefaultWorkers. The stack
// must have TCP registered (a fatal fault otherwise).
std::unique_ptr<Forwarder> NewForwarder(stack::Stack* s, int rcvWnd, int maxInFlight,
                                        Forwarder::Handler handler, int workers = 0);

class ForwarderRequest : public std::enable_shared_from_this<ForwarderRequest> {
 public:
  using EndpointResult = ErrorOr<std::shared_ptr<endpoint>>;

  ~ForwarderRequest();  // completes without a reset unless Complete ran
  ForwarderRequest(const ForwarderRequest&) = delete;
  ForwarderRequest& operator=(const ForwarderRequest&) = delete;

  // The SYN's 4-tuple: local = where the peer tried to connect, remote = the peer.
  const stack::TransportEndpointID& ID() const { return id_; }
  // The clone of the SYN's packet (null after TakePkt).
  stack::PacketBuffer* Pkt() const { return pkt_.get(); }
  PacketRef TakePkt() { return std::move(pkt_); }
  const header::TCPSynOptions& SynOptions() const { return synOptions_; }

  // Completes the peer's handshake and blocks until its ACK arrives (ESTABLISHED, or later if it
  // already sent FIN) or the handshake fails (ErrTimeout after 127 s without ACK,
  // ErrConnectionRefused for a reset, ErrInvalidEndpointState after Complete). The caller owns
  // the endpoint and must close it.
  EndpointResult CreateEndpoint(waiter::Queue* wq);
  // The same without blocking: `done` runs once, on a forwarder task (on a task of the stack's
  // clock once the forwarder is gone), also when the handshake could not even start. The request
  // stays alive until `done` has run. With `run`, the completion (the end of the handshake and
  // `done`) is handed to it instead, to run on a task of the caller's (never inline: the notifying
  // task may hold the endpoint's lock); when `run` refuses it (returns false), a forwarder task
  // takes it as above. `run` may be handed more than one job for one handshake: any notification
  // of `wq` wakes it (another endpoint's on a shared queue, say), and a job that finds it still
  // waiting for the ACK leaves it waiting for the next; the end comes in exactly one job.
  using Executor = std::function<bool(std::function<void()>&)>;
  void CreateEndpointAsync(waiter::Queue* wq, std::function<void(EndpointResult)> done,
                           Executor run = nullptr);
  // As CreateEndpointAsync, but while the peer's ACK is awaited the request keeps a record of a
  // few dozen bytes (the half-open record of accept.h) instead of an endpoint, and the SYN's
  // segment is released: the SYN-ACK is sent at once, again 1, 2, 4, ... s later and when the
  // peer's SYN comes again, and the endpoint is made, established, when a segment that
  // acknowledges it arrives. `done` then runs (through `run` when it takes it, else on a
  // forwarder task) with that endpoint; with ErrConnectionRefused for the peer's reset,
  // ErrTimeout once the last SYN-ACK (127 s) went unanswered, ErrConnectionAborted when the
  // forwarder goes first. No endpoint exists before the ACK, so HandshakeEndpoint stays empty.
  // What a flood of SYNs that never complete costs is then these records.
  void CreateEndpointOnAck(waiter::Queue* wq, std::function<void(EndpointResult)> done,
                           Executor run = nullptr);
  // The endpoint of the handshake that CreateEndpointAsync started (empty when none started).
  // A handshake that failed may still notify `wq` until this endpoint is destroyed (a task that
  // delivered its last segment notifies after releasing it), so the queue's owner keeps the queue
  // until then.
  std::weak_ptr<endpoint> HandshakeEndpoint();

  // Ends the request: the 4-tuple leaves the in-flight set; with `sendReset` the peer's SYN is
  // answered with RST|ACK from the address it tried to reach. REQUIRES: not completed yet (a
  // fatal fault "Completing already completed forwarder request" otherwise), and no handshake of
  // this request still under way.
  void Complete(bool sendReset);

 private:
  friend class forwarderCore;
  ForwarderRequest(std::shared_ptr<forwarderCore> core, segmentPtr seg,
                   const header::TCPSynOptions& opts, PacketRef pkt);
  void completeLocked(bool sendReset) TAMS_REQUIRES(mu_);

  sync::Mutex mu_;
  std::shared_ptr<forwarderCore> forwarder_ TAMS_GUARDED_BY(mu_);  // null after Complete
  // Null after Complete, and once CreateEndpointOnAck has sent the SYN-ACK.
  segmentPtr segment_ TAMS_GUARDED_BY(mu_);
  std::weak_ptr<endpoint> handshake_ TAMS_GUARDED_BY(mu_);
  const header::TCPSynOptions synOptions_;
  const stack::TransportEndpointID id_;
  PacketRef pkt_;
};

}  // namespace pkg::tcpip::transport::tcp

#endif  // TAMS_PKG_TCPIP_TRANSPORT_TCP_FORWARDER_H_
