// File: vodu/vnet/tcpiperr/tcpiperr.h
//
// The one place where an error of the user-mode stack (`pkg::tcpip::Error`, a closed set of
// kinds) becomes an error of the service (`base::Error`). Its text is the stack error's own text
// ("connection was refused"), so that logs and relayed messages read as the stack wrote them;
// its kind lets callers branch without looking at the stack's types:
//
//   if (tcpip::Error e = ep->Connect(addr); e) return vnet::tcpiperr::ToError(e);
//
// Kinds: refused, unreachable and would-block kinds are kUnavailable; timeouts kTimeout;
// closed-for-send/receive and reset/aborted kClosed; bad addresses and option values
// kInvalidArgument; port in use / duplicate kAlreadyExists; not supported kUnimplemented;
// everything else kIo. `Tag()` gives a sentinel per stack kind so that a caller can ask
// `err.Is(tcpiperr::Tag(tcpip::ErrConnectionRefused))`.
//
// Thread safety: pure functions.
#ifndef TAMS_VODU_VNET_TCPIPERR_TCPIPERR_H_
#define TAMS_VODU_VNET_TCPIPERR_TCPIPERR_H_

#include "base/error.h"
#include "pkg/tcpip/errors.h"

namespace vodu::vnet::tcpiperr {

// REQUIRES: `e` is an error (not kNoError).
base::Error ToError(pkg::tcpip::Error e);

// The sentinel of one stack kind; the same object for the same kind.
const base::ErrorTag& Tag(pkg::tcpip::Error e);

}  // namespace vodu::vnet::tcpiperr

#endif  // TAMS_VODU_VNET_TCPIPERR_TCPIPERR_H_
