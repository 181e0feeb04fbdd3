/*
 * Names error kinds, builds errors from errno values and puts context in front of an error's
 * message. FromErrno picks the kind through KindOfErrno and keeps the raw number as well; both
 * Wrap overloads meet in the rvalue one, which changes the message alone.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace base {

std::string_view ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kUnknown:
      return "unknown";
    case ErrorKind::kInvalidArgument:
      return "invalid argument";
    case ErrorKind::kNotFound:
      return "not found";
    case ErrorKind::kAlreadyExists:
      return "already exists";
    case ErrorKind::kPermissionDenied:
      return "permission denied";
    case ErrorKind::kFailedPrecondition:
      return "failed precondition";
    case ErrorKind::kUnavailable:
      return "unavailable";
    case ErrorKind::kTimeout:
      return "timeout";
    case ErrorKind::kCancelled:
      return "cancelled";
    case ErrorKind::kClosed:
      return "closed";
    case ErrorKind::kIo:
      return "i/o";
    case ErrorKind::kProtocol:
      return "protocol";
    case ErrorKind::kUnimplemented:
      return "unimplemented";
    case ErrorKind::kInternal:
      return "internal";
  }
  return "unknown";
}

// EAGAIN and EWOULDBLOCK are one value on Linux, so a second label for the latter would not
// compile there. Numbers without a label, such as ENOSPC, become kIo.
static ErrorKind KindOfErrno(int err) {
  switch (err) {
    case ENOENT:
    case ESRCH:
      return ErrorKind::kNotFound;
    case EEXIST:
      return ErrorKind::kAlreadyExists;
    case EACCES:
    case EPERM:
      return ErrorKind::kPermissionDenied;
    case EINVAL:
    case ENAMETOOLONG:
      return ErrorKind::kInvalidArgument;
    case ETIMEDOUT:
      return ErrorKind::kTimeout;
    case ECONNREFUSED:
    case EAGAIN:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EBUSY:
      return ErrorKind::kUnavailable;
    case EPIPE:
    case ECONNRESET:
    case EBADF:
      return ErrorKind::kClosed;
    case ECANCELED:
    case EINTR:
      return ErrorKind::kCancelled;
    case ENOSYS:
    case EOPNOTSUPP:
      return ErrorKind::kUnimplemented;
    default:
      return ErrorKind::kIo;
  }
}

Error Error::FromErrno(int err, std::string_view context) {
  char buf[128];
  // GNU strerror_r returns the message pointer (maybe not buf).
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string msg;
  if (!context.empty()) {
    msg.append(context);
    msg.append(": ");
  }
  // Copies the text while `buf`, which it may point into, still exists.
  msg.append(text);
  Error e(KindOfErrno(err), std::move(msg));
  e.errno_ = err;
  return e;
}

Error Error::Wrap(std::string_view context) const& {
  Error e = *this;
  // The move selects the rvalue overload; without it this function would call itself without end.
  return std::move(e).Wrap(context);
}

Error Error::Wrap(std::string_view context) && {
  std::string msg;
  // The 2 is for the separator: wrapping "timeout" in "dial" reserves 4 + 2 + 7 = 13 bytes.
  msg.reserve(context.size() + 2 + message_.size());
  msg.append(context);
  msg.append(": ");
  msg.append(message_);
  // Replaced only now, so a `context` that views the old message is still valid while it is
  // copied.
  message_ = std::move(msg);
  return std::move(*this);
}

}  // namespace base
