/*
 * Turns a forwarding error into its fixed text and stops the process on a kind outside the
 * enumeration.
 */
#include "pkg/tcpip/network/internal/ip/errors.h"

#include "pkg/fatal/fatal.h"

namespace pkg::tcpip::network::internal::ip {

std::string ForwardingError::String() const {
  // No default case, so a compiler can warn when a new kind lacks a text. Each case returns, and
  // only a value outside the enumeration gets past the switch.
  switch (kind_) {
    case ForwardingErrorKind::kNone:
      return "";
    case ForwardingErrorKind::kTTLExceeded:
      return "ttl exceeded";
    case ForwardingErrorKind::kOutgoingDeviceNoBufferSpace:
      return "no device buffer space";
    case ForwardingErrorKind::kParameterProblem:
      return "parameter problem";
    case ForwardingErrorKind::kInitializingSourceAddress:
      return "initializing source address";
    case ForwardingErrorKind::kLinkLocalSourceAddress:
      return "link local source address";
    case ForwardingErrorKind::kLinkLocalDestinationAddress:
      return "link local destination address";
    case ForwardingErrorKind::kHostUnreachable:
      return "no route to host";
    case ForwardingErrorKind::kMessageTooLong:
      return "message too long";
    case ForwardingErrorKind::kNoMulticastPendingQueueBufferSpace:
      return "no buffer space";
    case ForwardingErrorKind::kUnexpectedMulticastInputInterface:
      return "unexpected input interface";
    case ForwardingErrorKind::kUnknownOutputEndpoint:
      return "unknown endpoint";
    case ForwardingErrorKind::kOther:
      return "other tcpip error: " + std::string(err_.String());
  }
  // Kind 40, for example, gives "forwardingError(40)", so the fatal message below can still name
  // the bad value.
  return "forwardingError(" + std::to_string(static_cast<int>(kind_)) + ")";
}

// Accepts 0 (kNone) to 12 (kOther). The test relies on kOther being the last enumerator: a kind
// added after it would be fatal here.
void CheckForwardingError(ForwardingError e) {
  if (static_cast<uint8_t>(e.kind()) > static_cast<uint8_t>(ForwardingErrorKind::kOther)) {
    Fatal("unrecognized forwarding error: %s", e.String().c_str());
  }
}

}  // namespace pkg::tcpip::network::internal::ip
