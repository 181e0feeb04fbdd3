/*
 * Maps errors to wire codes and back, and writes JSON as text. A server uses CodeOf to choose the
 * code for a method's error. A client builds its errors with RemoteError or TransportError, which
 * put the code into the message as "[code] "; RemoteCode and RemoteMessage parse that text again,
 * so the format must change in all four together.
 */
#include "base/jsonrpc/wire.h"

#include <charconv>

namespace base::jsonrpc {

int CodeOf(const Error& e) {
  // Tags are tested before kinds, so a tagged error gets its tag's code whatever its kind.
  if (e.Is(kErrInvalidParams)) return kInvalidParams;
  if (e.Is(kErrMethodNotFound)) return kMethodNotFound;
  if (e.Is(kErrInternal)) return kInternalError;
  if (e.Is(ErrorKind::kCancelled)) return kCancelled;
  if (e.Is(ErrorKind::kTimeout)) return kDeadlineExceeded;
  return kSystemError;
}

static ErrorKind KindOfCode(int code) {
  switch (code) {
    case kInvalidParams:
      return ErrorKind::kInvalidArgument;
    case kMethodNotFound:
      return ErrorKind::kUnimplemented;
    case kParseError:
    case kInvalidRequest:
      return ErrorKind::kProtocol;
    case kInternalError:
      return ErrorKind::kInternal;
    case kCancelled:
      return ErrorKind::kCancelled;
    case kDeadlineExceeded:
      return ErrorKind::kTimeout;
    default:
      return ErrorKind::kUnknown;
  }
}

Error RemoteError(int code, std::string_view message) {
  std::string text = "[";
  text.append(std::to_string(code)).append("] ").append(message);
  return Error(kErrRemote, std::move(text)).WithKind(KindOfCode(code));
}

Error TransportError(const Error& cause) {
  std::string text = "[";
  text.append(std::to_string(kInternalError)).append("] ").append(cause.message());
  return Error(kErrTransport, std::move(text)).WithKind(cause.kind());
}

std::optional<int> RemoteCode(const Error& e) {
  if (!e.Is(kErrRemote) && !e.Is(kErrTransport)) return std::nullopt;
  const std::string& m = e.message();
  if (m.size() < 3 || m[0] != '[') return std::nullopt;
  int code = 0;
  auto [p, ec] = std::from_chars(m.data() + 1, m.data() + m.size(), code);
  // The number must end right at the ']': "[-32098] x" gives -32098, while "[12a] x" or a number
  // too large for int gives nothing.
  if (ec != std::errc() || p >= m.data() + m.size() || *p != ']') return std::nullopt;
  return code;
}

std::optional<std::string> RemoteMessage(const Error& e) {
  if (!RemoteCode(e)) return std::nullopt;
  const std::string& m = e.message();
  // The first "] " closes the code, so a later one stays part of the message.
  size_t close = m.find("] ");
  if (close == std::string::npos) return std::nullopt;
  return m.substr(close + 2);
}

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace base::jsonrpc
