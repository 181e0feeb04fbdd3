// File: pkg/tcpip/ports/ports_state.h
//
// The saved-state record (pkg/state) of the port-sharing flags, "pkg/tcpip/ports.Flags":
// `MostRecent`, `LoadBalanced`, `TupleOnly`. `RegisterStateTypes` enters it (idempotent).
#ifndef TAMS_PKG_TCPIP_PORTS_PORTS_STATE_H_
#define TAMS_PKG_TCPIP_PORTS_PORTS_STATE_H_

#include "pkg/state/record.h"
#include "pkg/tcpip/ports/ports.h"

TAMS_STATE_DECLARE(pkg::tcpip::ports::Flags);

namespace pkg::tcpip::ports {
void RegisterStateTypes();
}  // namespace pkg::tcpip::ports

#endif  // TAMS_PKG_TCPIP_PORTS_PORTS_STATE_H_
