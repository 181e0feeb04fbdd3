// File: pkg/tcpip/internal/tcp/tsoffset_state.h
//
// The saved-state record (pkg/state) of a TCP timestamp offset,
// "pkg/tcpip/internal/tcp.TSOffset": `milliseconds`. `RegisterStateTypes` enters it
// (idempotent).
#ifndef TAMS_PKG_TCPIP_INTERNAL_TCP_TSOFFSET_STATE_H_
#define TAMS_PKG_TCPIP_INTERNAL_TCP_TSOFFSET_STATE_H_

#include "pkg/state/record.h"
#include "pkg/tcpip/internal/tcp/tsoffset.h"

TAMS_STATE_DECLARE(pkg::tcpip::internal::tcp::TSOffset);

namespace pkg::tcpip::internal::tcp {
void RegisterStateTypes();
}  // namespace pkg::tcpip::internal::tcp

#endif  // TAMS_PKG_TCPIP_INTERNAL_TCP_TSOFFSET_STATE_H_
