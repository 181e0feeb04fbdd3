// File: pkg/tcpip/transport/tcp/endpoint_state.h
//
// Save and resume of TCP endpoints: the saved-state records (pkg/state) of the endpoint and of
// what it holds (its handshake, receiver, sender with congestion control and loss recovery,
// segments and their lists, accept queue, keep-alive and send-queue state, counters), the
// checks made before an endpoint is saved, and how a loaded endpoint comes up again in a new
// stack. Records are named "pkg/tcpip/transport/tcp.<record>".
//
//   tcp::RegisterStateTypes();                          // once, at start-up
//   oldStack->Pause();                                   // processors stop; leave the endpoints be
//   std::vector<uint8_t> bytes;
//   base::Status s = tcp::SaveEndpoints({ep1, listener}, bytes);
//   ...
//   auto eps = tcp::LoadEndpoints(bytes, newStack.get());  // registered with newStack as restored
//   newStack->Resume();                                  // each endpoint re-binds and runs again
//   tcp::AsyncLoadingWait();                             // listeners and bound endpoints are up
//
// Saving (per endpoint, before its fields are written):
// - A connection (ESTABLISHED, FIN-WAIT1/2, TIME-WAIT, CLOSE-WAIT, LAST-ACK, CLOSING) or a
//   handshake (SYN-SENT, SYN-RCVD) is saved as it is when the route's link can save and restore
//   connections (`stack::SaveRestoreCapability`). Otherwise, when the link accepts disconnection
//   (`stack::DisconnectOkCapability`), the connection is reset with ErrConnectionAborted and the
//   endpoint closed before it is saved; else the save is refused with the save-rejection text
//   "endpoint cannot be saved in connected state: local A:P, remote A:P" (SaveRejectionText).
// - Other states need nothing. The segment inbox is frozen while the endpoint is saved and
//   stays frozen until the endpoint is resumed (the saved endpoint is not meant to run on).
// - What is not saved: locks, timers, the route, the stack and protocol, the waiter queue (a
//   loaded endpoint has a queue of its own: `waiterQueue()`), the processor-queue link.
//   Socket options are saved as their values (buffer sizes, the boolean options, the bound
//   device, linger).
//
// Loading: endpoints are made in the stack given to LoadEndpoints. A load refuses (an error,
// never a fault) streams that are damaged or truncated, states out of range, lists that do not
// hold together (a cycle, a segment on two lists), SACK block counts out of range, unknown
// error kinds. Only a load that succeeded registers its endpoints with the stack; a failed one
// leaves the stack as it was.
//
// Resume (Stack::Resume calls endpoint::Resume) re-creates the timers, re-reserves the
// endpoint's port tuple and, by the state it was saved in: connections are registered again
// without a handshake (FIN-WAIT2 and TIME-WAIT get their timers again, data in flight its
// retransmission timer); handshakes get a new SYN back-off timer; listeners listen again (once
// the connections of the same load are up); bound endpoints re-bind; connecting endpoints
// connect again; closed ones are cleaned up. A restore that cannot happen in the new stack (the
// port tuple is taken, no route to the peer, the listen fails) puts the endpoint in ERROR with
// the reason logged, as a failed connection would: it does not stop the process.
//
// Thread safety: SaveEndpoints and LoadEndpoints run on the calling thread. A save holds each
// endpoint's lock from its check to the end of the save, so processors, timers and users wait
// while it runs and what is written is one consistent picture; stop the link's delivery first
// (a saved endpoint's inbox refuses segments from then on, so later ones are the peer's to send
// again). Let the restored stack's link deliver only after Resume: until the endpoints are
// registered again, their segments would be answered with resets.
#ifndef TAMS_PKG_TCPIP_TRANSPORT_TCP_ENDPOINT_STATE_H_
#define TAMS_PKG_TCPIP_TRANSPORT_TCP_ENDPOINT_STATE_H_

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "pkg/state/record.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/transport/tcp/endpoint.h"
#include "pkg/tcpip/transport/tcp/sack.h"
#include "pkg/tcpip/transport/tcp/segment.h"

TAMS_STATE_DECLARE(pkg::tcpip::transport::tcp::SACKInfo);
TAMS_STATE_DECLARE(pkg::tcpip::transport::tcp::endpoint);
TAMS_STATE_DECLARE(pkg::tcpip::transport::tcp::segment);

namespace pkg::tcpip::transport::tcp {

// Enters the 25 records of this package (and those of the packages they use); idempotent.
void RegisterStateTypes();

// Saves `eps` and everything they reference (the connections waiting in a listener's accept
// queue, segments, packets) into `out`. Errors: a refusal (see above) or an encoding error.
[[nodiscard]] base::Status SaveEndpoints(const std::vector<std::shared_ptr<endpoint>>& eps,
                                         std::vector<uint8_t>& out);

// Loads the endpoints saved by SaveEndpoints into stack `s` (which must have this TCP) and
// registers them with `s` as restored; `s->Resume()` brings them up. Returns the endpoints in
// the order they were saved.
[[nodiscard]] base::Result<std::vector<std::shared_ptr<endpoint>>> LoadEndpoints(
    std::span<const uint8_t> in, stack::Stack* s);

// Waits until the restore tasks that Resume started (listeners, bound and connecting
// endpoints) have finished.
void AsyncLoadingWait();

}  // namespace pkg::tcpip::transport::tcp

#endif  // TAMS_PKG_TCPIP_TRANSPORT_TCP_ENDPOINT_STATE_H_
