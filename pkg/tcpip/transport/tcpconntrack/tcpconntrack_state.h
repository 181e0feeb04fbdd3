// File: pkg/tcpip/transport/tcpconntrack/tcpconntrack_state.h
//
// Saved-state records (pkg/state) of the TCP connection observer:
// "pkg/tcpip/transport/tcpconntrack.TCB" (`reply`, `original`, `handlerReply`,
// `handlerOriginal`, `firstFin`, `state`) and ".stream" (every field of a direction). The
// handlers are saved as the phase they belong to (0 none, 1 handshake, 2 established) and
// `firstFin` as the direction it names (0 none, 1 original, 2 reply), so that a loaded TCB
// points into itself. A load refuses unknown phases, directions and states.
#ifndef TAMS_PKG_TCPIP_TRANSPORT_TCPCONNTRACK_TCPCONNTRACK_STATE_H_
#define TAMS_PKG_TCPIP_TRANSPORT_TCPCONNTRACK_TCPCONNTRACK_STATE_H_

#include "pkg/state/record.h"
#include "pkg/tcpip/seqnum/seqnum_state.h"
#include "pkg/tcpip/transport/tcpconntrack/tcpconntrack.h"

TAMS_STATE_DECLARE(pkg::tcpip::transport::tcpconntrack::stream);
TAMS_STATE_DECLARE(pkg::tcpip::transport::tcpconntrack::TCB);

namespace pkg::tcpip::transport::tcpconntrack {
void RegisterStateTypes();
}  // namespace pkg::tcpip::transport::tcpconntrack

#endif  // TAMS_PKG_TCPIP_TRANSPORT_TCPCONNTRACK_TCPCONNTRACK_STATE_H_
