// File: pkg/tcpip/network/internal/ip/errors.h
//
// The closed set of errors that the IP forwarding paths return.
//
//   ip::ForwardingError err = ForwardUnicast(pkt);
//   if (err.kind() == ip::ForwardingErrorKind::kTTLExceeded) SendTimeExceeded(pkt);
//   log(err.String());   // "ttl exceeded", "other tcpip error: no route to host", ...
//
// Contract: a forwarding function returns no error (`kNone`) or exactly one of the kinds below;
// only `kOther` carries a field, the stack error it wraps. Values outside the enumeration are a
// programming error: `CheckForwardingError` stops the process with "unrecognized forwarding
// error: %s".
//
// Thread safety: immutable values.
#ifndef TAMS_PKG_TCPIP_NETWORK_INTERNAL_IP_ERRORS_H_
#define TAMS_PKG_TCPIP_NETWORK_INTERNAL_IP_ERRORS_H_

#include <cstdint>
#include <string>

#include "pkg/tcpip/errors.h"

namespace pkg::tcpip::network::internal::ip {

enum class ForwardingErrorKind : uint8_t {
  kNone = 0,
  kTTLExceeded,                         // "ttl exceeded"
  kOutgoingDeviceNoBufferSpace,         // "no device buffer space"
  kParameterProblem,                    // "parameter problem"
  kInitializingSourceAddress,           // "initializing source address"
  kLinkLocalSourceAddress,              // "link local source address"
  kLinkLocalDestinationAddress,         // "link local destination address"
  kHostUnreachable,                     // "no route to host"
  kMessageTooLong,                      // "message too long"
  kNoMulticastPendingQueueBufferSpace,  // "no buffer space"
  kUnexpectedMulticastInputInterface,   // "unexpected input interface"
  kUnknownOutputEndpoint,               // "unknown endpoint"
  kOther,                               // "other tcpip error: %s"
};

class ForwardingError {
 public:
  constexpr ForwardingError() = default;
  constexpr explicit ForwardingError(ForwardingErrorKind k) : kind_(k) {}
  // ErrOther wrapping a stack error.
  static constexpr ForwardingError Other(tcpip::Error err) {
    ForwardingError e(ForwardingErrorKind::kOther);
    e.err_ = err;
    return e;
  }

  constexpr ForwardingErrorKind kind() const { return kind_; }
  constexpr explicit operator bool() const { return kind_ != ForwardingErrorKind::kNone; }
  // The wrapped stack error of kOther.
  constexpr tcpip::Error Err() const { return err_; }
  std::string String() const;

  friend constexpr bool operator==(ForwardingError a, ForwardingError b) {
    return a.kind_ == b.kind_ && a.err_ == b.err_;
  }

 private:
  ForwardingErrorKind kind_ = ForwardingErrorKind::kNone;
  tcpip::Error err_;
};

inline constexpr ForwardingError ErrTTLExceeded{ForwardingErrorKind::kTTLExceeded};
inline constexpr ForwardingError ErrOutgoingDeviceNoBufferSpace{
    ForwardingErrorKind::kOutgoingDeviceNoBufferSpace};
inline constexpr ForwardingError ErrParameterProblem{ForwardingErrorKind::kParameterProblem};
inline constexpr ForwardingError ErrInitializingSourceAddress{
    ForwardingErrorKind::kInitializingSourceAddress};
inline constexpr ForwardingError ErrLinkLocalSourceAddress{
    ForwardingErrorKind::kLinkLocalSourceAddress};
inline constexpr ForwardingError ErrLinkLocalDestinationAddress{
    ForwardingErrorKind::kLinkLocalDestinationAddress};
inline constexpr ForwardingError ErrHostUnreachable{ForwardingErrorKind::kHostUnreachable};
inline constexpr ForwardingError ErrMessageTooLong{ForwardingErrorKind::kMessageTooLong};
inline constexpr ForwardingError ErrNoMulticastPendingQueueBufferSpace{
    ForwardingErrorKind::kNoMulticastPendingQueueBufferSpace};
inline constexpr ForwardingError ErrUnexpectedMulticastInputInterface{
    ForwardingErrorKind::kUnexpectedMulticastInputInterface};
inline constexpr ForwardingError ErrUnknownOutputEndpoint{
    ForwardingErrorKind::kUnknownOutputEndpoint};

// Stops the process with "unrecognized forwarding error: %s" unless `e` is none or one of the
// twelve kinds.
void CheckForwardingError(ForwardingError e);

}  // namespace pkg::tcpip::network::internal::ip

#endif  // TAMS_PKG_TCPIP_NETWORK_INTERNAL_IP_ERRORS_H_
