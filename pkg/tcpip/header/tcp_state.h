// File: pkg/tcpip/header/tcp_state.h
//
// Saved-state records (pkg/state) of the parsed TCP options: "pkg/tcpip/header.TCPSynOptions",
// "pkg/tcpip/header.SACKBlock" and "pkg/tcpip/header.TCPOptions", every field in declaration
// order. `RegisterStateTypes` enters them into the registry (idempotent).
#ifndef TAMS_PKG_TCPIP_HEADER_TCP_STATE_H_
#define TAMS_PKG_TCPIP_HEADER_TCP_STATE_H_

#include "pkg/state/record.h"
#include "pkg/tcpip/header/tcp.h"

TAMS_STATE_DECLARE(pkg::tcpip::header::TCPSynOptions);
TAMS_STATE_DECLARE(pkg::tcpip::header::SACKBlock);
TAMS_STATE_DECLARE(pkg::tcpip::header::TCPOptions);

namespace pkg::tcpip::header {
void RegisterStateTypes();
}  // namespace pkg::tcpip::header

#endif  // TAMS_PKG_TCPIP_HEADER_TCP_STATE_H_
