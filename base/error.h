// File: base/error.h
//
// Error values for the service, the command-line tool and their clients.
//
// An `Error` is a message plus a kind that callers can test, an optional errno, and an optional
// sentinel tag for the few errors that callers must recognise exactly (for example "the machine
// is not running"). Each layer wraps the error it got with a short lower-case context:
//
//   base::Result<int> fd = OpenDataImage(path);
//   if (!fd) return fd.error().Wrap("create data dir");   // "create data dir: open x: ..."
//
// Wrapping keeps the kind, errno and tag of the cause, so `err.Is(ErrorKind::kNotFound)` and
// `err.Is(kErrNotRunning)` see through any number of contexts. Messages relayed from a peer keep
// their source prefix ("[Docker] ...") because the prefix is part of the text.
//
// `Result<T>` is a `std::expected<T, Error>` that may not be ignored; `Status` is `Result<void>`.
// Errors are values: no exceptions cross our interfaces.
//
// Thread safety: an Error is an immutable value; copies may be used from any thread.
#ifndef TAMS_BASE_ERROR_H_
#define TAMS_BASE_ERROR_H_

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace base {

// What went wrong, coarsely, for callers that branch on it.
enum class ErrorKind : uint8_t {
  kUnknown = 0,
  kInvalidArgument,     // the caller's input is malformed or out of range
  kNotFound,            // a named thing does not exist
  kAlreadyExists,       // a thing to create exists
  kPermissionDenied,    // the peer or user may not do this
  kFailedPrecondition,  // the system is not in a state that allows this
  kUnavailable,         // a peer or resource cannot be reached now; retrying may help
  kTimeout,             // a deadline passed
  kCancelled,           // the caller or a stop request cancelled the work
  kClosed,              // the connection, queue or object is closed
  kIo,                  // a system call failed (see errno())
  kProtocol,            // a peer sent something that breaks the protocol
  kUnimplemented,       // not supported here
  kInternal,            // a bug of ours
};

// Returns a stable lower-case name ("not found") for logs and tests.
std::string_view ErrorKindName(ErrorKind kind);

// A sentinel: define one `inline constexpr ErrorTag kErrX{"x"};` per recognisable error and
// create it with `Error(kErrX)`. Compared by address.
struct ErrorTag {
  const char* text;
  ErrorKind kind = ErrorKind::kUnknown;
};

class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  explicit Error(const ErrorTag& tag) : kind_(tag.kind), tag_(&tag), message_(tag.text) {}
  // An error with the tag's identity but a fuller text.
  Error(const ErrorTag& tag, std::string message)
      : kind_(tag.kind), tag_(&tag), message_(std::move(message)) {}

  // "context: strerror(err)" with kind derived from the errno (ENOENT -> kNotFound, ...).
  static Error FromErrno(int err, std::string_view context);

  ErrorKind kind() const { return kind_; }
  int sys_errno() const { return errno_; }
  const ErrorTag* tag() const { return tag_; }
  const std::string& message() const { return message_; }

  // Returns this error with "context: " in front of its message.
  [[nodiscard]] Error Wrap(std::string_view context) const&;
  [[nodiscard]] Error Wrap(std::string_view context) &&;
  // Returns this error with another kind (for a layer that knows better what it means).
  [[nodiscard]] Error WithKind(ErrorKind kind) const {
    Error e = *this;
    e.kind_ = kind;
    return e;
  }

  bool Is(ErrorKind kind) const { return kind_ == kind; }
  bool Is(const ErrorTag& tag) const { return tag_ == &tag; }

 private:
  ErrorKind kind_ = ErrorKind::kUnknown;
  int errno_ = 0;
  const ErrorTag* tag_ = nullptr;
  std::string message_;
};

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(Error e) : std::expected<T, Error>(std::unexpect, std::move(e)) {}  // NOLINT implicit
};

using Status = Result<void>;

inline Status Ok() { return {}; }

// Helpers for MakeError.
inline std::string ToStringPiece(std::string_view s) { return std::string(s); }
inline std::string ToStringPiece(const std::string& s) { return s; }
inline std::string ToStringPiece(const char* s) { return s; }
inline std::string ToStringPiece(char c) { return std::string(1, c); }
template <class N>
  requires std::is_arithmetic_v<N>
std::string ToStringPiece(N n) {
  return std::to_string(n);
}

// Builds an error from printf-free pieces: MakeError(kInvalidArgument, "bad port ", port).
template <class... Args>
Error MakeError(ErrorKind kind, Args&&... args) {
  std::string s;
  ((s += ToStringPiece(std::forward<Args>(args))), ...);
  return Error(kind, std::move(s));
}

}  // namespace base

// Returns the error of `expr` (a Status or Result) from the current function.
#define TAMS_RETURN_IF_ERROR(expr)           \
  do {                                       \
    if (auto _tams_st = (expr); !_tams_st) { \
      return std::move(_tams_st).error();    \
    }                                        \
  } while (0)

#define TAMS_CONCAT_INNER_(a, b) a##b
#define TAMS_CONCAT_(a, b) TAMS_CONCAT_INNER_(a, b)

// TAMS_ASSIGN_OR_RETURN(auto fd, Open(path)); returns the error or binds the value.
#define TAMS_ASSIGN_OR_RETURN(lhs, expr) \
  TAMS_ASSIGN_OR_RETURN_IMPL_(TAMS_CONCAT_(_tams_r, __LINE__), lhs, expr)
#define TAMS_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                \
  if (!tmp) return std::move(tmp).error();          \
  lhs = std::move(*tmp)

#endif  // TAMS_BASE_ERROR_H_
