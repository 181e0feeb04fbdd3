// File: pkg/tcpip/stack/tcp_state_state.h
//
// Saved-state records (pkg/state) of the TCP state snapshots that the stack holds
// (tcp_state.h): "pkg/tcpip/stack." and the record's name, every field in declaration order
// ("TCPEndpointState" first saves the part it extends, as "TCPEndpointStateInner").
// `RegisterStackStateTypes` (stack_state.h) enters them.
#ifndef TAMS_PKG_TCPIP_STACK_TCP_STATE_STATE_H_
#define TAMS_PKG_TCPIP_STACK_TCP_STATE_STATE_H_

#include "pkg/state/record.h"
#include "pkg/tcpip/stack/tcp_state.h"

TAMS_STATE_DECLARE(pkg::tcpip::stack::TCPCubicState);
TAMS_STATE_DECLARE(pkg::tcpip::stack::TCPRACKState);
TAMS_STATE_DECLARE(pkg::tcpip::stack::TCPEndpointID);
TAMS_STATE_DECLARE(pkg::tcpip::stack::TCPFastRecoveryState);
TAMS_STATE_DECLARE(pkg::tcpip::stack::TCPReceiverState);
TAMS_STATE_DECLARE(pkg::tcpip::stack::TCPRTTState);
TAMS_STATE_DECLARE(pkg::tcpip::stack::TCPSenderState);
TAMS_STATE_DECLARE(pkg::tcpip::stack::TCPSACKInfo);
TAMS_STATE_DECLARE(pkg::tcpip::stack::RcvBufAutoTuneParams);
TAMS_STATE_DECLARE(pkg::tcpip::stack::TCPRcvBufState);
TAMS_STATE_DECLARE(pkg::tcpip::stack::TCPSndBufState);
TAMS_STATE_DECLARE(pkg::tcpip::stack::TCPEndpointStateInner);
TAMS_STATE_DECLARE(pkg::tcpip::stack::TCPEndpointState);

namespace pkg::tcpip::stack {

// Enters the records above (in that order); idempotent.
void RegisterTCPStateTypes();

}  // namespace pkg::tcpip::stack

#endif  // TAMS_PKG_TCPIP_STACK_TCP_STATE_STATE_H_
