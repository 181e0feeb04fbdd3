// File: pkg/tcpip/errors.h
//
// The closed family of the stack's error kinds, and the stack's one result type.
//
//   tcpip::Error err = ep->Connect(addr);
//   if (err == tcpip::ErrConnectStarted) { /* wait for writability */ }
//   if (err) log(err.String());                    // "connection was refused"
//
//   tcpip::ErrorOr<int64_t> n = ep->Write(payload, {});   // a value or an error
//   if (!n) return n.error();
//   sent += *n;
//
// Contract:
// - An `Error` is one byte: none (success) or one of the 43 kinds below. It is returned by value,
//   never thrown, and never allocates. Kinds are recognised by comparison, never by message text.
// - `String` is the kind's fixed message; `IgnoreStats` is true for the kinds that are expected
//   outcomes rather than failures.
// - A fallible operation that yields nothing returns an `Error`; one that yields a value returns
//   an `ErrorOr<T>`: the value or an error, never both. Both types are `[[nodiscard]]`.
// - Where an operation yields something meaningful together with an error (the packets written
//   before a link failed, the completion to wait on while an address resolves), it returns a
//   struct that names both halves, never a bare pair: `stack::WritePacketsResult`,
//   `stack::Route::Resolution`, `stack::neighborCache::Lookup`.
//
// Truthiness: the two error worlds read opposite ways, and the difference is deliberate.
// - `tcpip::Error` converts to true when an error IS present (`if (err) return err;`), and
//   `ErrorOr<T>` converts to true when a value is present (`if (!r) return r.error();`), as every
//   `std::expected` does.
// - `base::Result<T>` and `base::Status` (base/error.h) convert to true on success.
// Where pkg/ uses `base` results on purpose: the parts that face text or files rather than
// packets, and whose callers are the service's code.
// - pkg/state and every `*_state.h` (save and restore of the stack's state to a file),
// - pkg/log (its level's JSON form),
// - pkg/tcpip/address.h's parsers and builders of outside text (`NewSubnet`, `ParseMACAddress`).
// Everything on the packet path uses only the `tcpip` types. The virtual network (vodu/vnet/)
// is where a `tcpip::Error` becomes a `base::Error` of a matching kind.
// pkg/io's `IoResult` (a count with an `IoError`) is the reader/writer result of the packages
// below the stack: both halves mean something (the bytes taken before a short write).
//
// Thread safety: immutable values.
#ifndef TAMS_PKG_TCPIP_ERRORS_H_
#define TAMS_PKG_TCPIP_ERRORS_H_

#include <cassert>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pkg::tcpip {

// X(name, message, ignore_stats) for every kind, in the order of their declaration.
#define PKG_TCPIP_ERROR_KINDS(X)                                                     \
  X(ErrAborted, "operation aborted", false)                                          \
  X(ErrAddressFamilyNotSupported, "address family not supported by protocol", false) \
  X(ErrAlreadyBound, "endpoint already bound", true)                                 \
  X(ErrAlreadyConnected, "endpoint is already connected", true)                      \
  X(ErrAlreadyConnecting, "endpoint is already connecting", true)                    \
  X(ErrBadAddress, "bad address", false)                                             \
  X(ErrBadBuffer, "bad buffer", false)                                               \
  X(ErrBadLocalAddress, "bad local address", false)                                  \
  X(ErrBroadcastDisabled, "broadcast socket option disabled", false)                 \
  X(ErrClosedForReceive, "endpoint is closed for receive", false)                    \
  X(ErrClosedForSend, "endpoint is closed for send", false)                          \
  X(ErrConnectStarted, "connection attempt started", true)                           \
  X(ErrConnectionAborted, "connection aborted", false)                               \
  X(ErrConnectionRefused, "connection was refused", false)                           \
  X(ErrConnectionReset, "connection reset by peer", false)                           \
  X(ErrDestinationRequired, "destination address is required", false)                \
  X(ErrDuplicateAddress, "duplicate address", false)                                 \
  X(ErrDuplicateNICID, "duplicate nic id", false)                                    \
  X(ErrInvalidEndpointState, "endpoint is in invalid state", false)                  \
  X(ErrInvalidOptionValue, "invalid option value specified", false)                  \
  X(ErrInvalidPortRange, "invalid port range", true)                                 \
  X(ErrMalformedHeader, "header is malformed", false)                                \
  X(ErrMessageTooLong, "message too long", false)                                    \
  X(ErrNetworkUnreachable, "network is unreachable", false)                          \
  X(ErrNoBufferSpace, "no buffer space available", false)                            \
  X(ErrNoPortAvailable, "no ports are available", false)                             \
  X(ErrHostUnreachable, "no route to host", false)                                   \
  X(ErrHostDown, "host is down", false)                                              \
  X(ErrNoNet, "machine is not on the network", false)                                \
  X(ErrNoSuchFile, "no such file", false)                                            \
  X(ErrNotConnected, "endpoint not connected", false)                                \
  X(ErrNotPermitted, "operation not permitted", false)                               \
  X(ErrNotSupported, "operation not supported", false)                               \
  X(ErrPortInUse, "port is in use", false)                                           \
  X(ErrQueueSizeNotSupported, "queue size querying not supported", false)            \
  X(ErrTimeout, "operation timed out", false)                                        \
  X(ErrUnknownDevice, "unknown device", false)                                       \
  X(ErrUnknownNICID, "unknown nic id", false)                                        \
  X(ErrUnknownProtocol, "unknown protocol", false)                                   \
  X(ErrUnknownProtocolOption, "unknown option for protocol", false)                  \
  X(ErrWouldBlock, "operation would block", true)                                    \
  X(ErrMissingRequiredFields, "mising required fields", true)                        \
  X(ErrMulticastInputCannotBeOutput, "output cannot contain input", true)

enum class ErrorKind : uint8_t {
  kNone = 0,
#define PKG_TCPIP_ERROR_ENUM(name, message, ignore) name,
  PKG_TCPIP_ERROR_KINDS(PKG_TCPIP_ERROR_ENUM)
#undef PKG_TCPIP_ERROR_ENUM
};

inline constexpr int kErrorKindCount = 43;

// One of the stack's error kinds, or none. Convertible to bool: true when an error is present.
class [[nodiscard]] Error {
 public:
  constexpr Error() = default;
  constexpr explicit Error(ErrorKind kind) : kind_(kind) {}

  constexpr ErrorKind kind() const { return kind_; }
  constexpr bool ok() const { return kind_ == ErrorKind::kNone; }
  constexpr explicit operator bool() const { return kind_ != ErrorKind::kNone; }
  friend constexpr bool operator==(Error a, Error b) { return a.kind_ == b.kind_; }

  // The kind's fixed message; the empty text for none.
  std::string_view String() const;
  // True for kinds that are expected outcomes, which error statistics do not count.
  bool IgnoreStats() const;

 private:
  ErrorKind kind_ = ErrorKind::kNone;
};

inline constexpr Error kNoError{};
#define PKG_TCPIP_ERROR_CONSTANT(name, message, ignore) \
  inline constexpr Error name{ErrorKind::name};
PKG_TCPIP_ERROR_KINDS(PKG_TCPIP_ERROR_CONSTANT)
#undef PKG_TCPIP_ERROR_CONSTANT

// ErrorOr<T>: a value or an error, which may not be ignored. True when the value is present.
//
// Build one from the value, or from a present error (`return ErrNoRoute;`, or
// `return std::unexpected(ErrNoRoute);`). An error of none is not an error: building an ErrorOr
// from `kNoError` is a bug, caught in debug builds.
template <class T>
class [[nodiscard]] ErrorOr : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  ErrorOr(Error err)  // NOLINT(google-explicit-constructor): `return ErrTimeout;` reads best
      : std::expected<T, Error>(std::unexpect, err) {
    assert(err && "ErrorOr built from kNoError");
  }
  // Lets results built as plain std::expected (and the converting forms) flow in unchanged.
  ErrorOr(std::expected<T, Error>&& e)  // NOLINT(google-explicit-constructor)
      : std::expected<T, Error>(std::move(e)) {}
  ErrorOr(const std::expected<T, Error>& e)  // NOLINT(google-explicit-constructor)
      : std::expected<T, Error>(e) {}

  // The error, or kNoError when the value is present: for callers that branch on the kind.
  constexpr Error err() const { return this->has_value() ? kNoError : this->error(); }

  // Equal when both hold equal values or the same error.
  friend bool operator==(const ErrorOr& a, const ErrorOr& b) {
    if (a.has_value() != b.has_value()) return false;
    return a.has_value() ? *a == *b : a.error() == b.error();
  }
};

// The general error of the idle save path: "save rejected due to unsupported networking state: "
// followed by the cause's text.
std::string SaveRejectionText(std::string_view cause);

}  // namespace pkg::tcpip

#endif  // TAMS_PKG_TCPIP_ERRORS_H_
