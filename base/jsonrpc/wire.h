// File: base/jsonrpc/wire.h
//
// The JSON-RPC 2.0 wire format that the server and the client share: the envelope, the error
// codes, the empty record `None`, and how error objects map to `base::Error` and back.
//
// Request:  {"jsonrpc":"2.0","id":1,"method":"Ping"}                (no "params": none)
//           {"jsonrpc":"2.0","id":2,"method":"SetConfig","params":{...}}
//           without "id" the request is a notification and gets no response.
// Response: {"jsonrpc":"2.0","id":1,"result":null}
//           {"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found"}}
// Ids are numbers or strings and are echoed unchanged; a request whose id cannot be read is
// answered with id null. A batch (a JSON array of requests) is answered with an array of the
// responses of its non-notification members.
//
// Errors on the client side are `base::Error`s whose message is "[code] message":
//   - an error object of the server:  tag kErrRemote, e.g. "[-32098] no machines found";
//   - a failed exchange (no connection, the connection ended, a time-out, a bad answer):
//     tag kErrTransport, code -32603, the HTTP failure as message, e.g.
//     "[-32603] Post \"http://vmrpc\": EOF". Its kind is that of the cause (kClosed when the
//     connection ended before any answer, kTimeout, kUnavailable, ...).
// `RemoteCode` and `RemoteMessage` take such an error apart again.
//
// On the server side a method returns a `base::Error`; the error object carries its message
// unchanged and the code of its tag (kErrInvalidParams -> -32602, ...), or kSystemError
// (-32098) for an error without one of these tags.
#ifndef TAMS_BASE_JSONRPC_WIRE_H_
#define TAMS_BASE_JSONRPC_WIRE_H_

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::jsonrpc {

using Json = nlohmann::json;

inline constexpr std::string_view kVersion = "2.0";

// Codes of the JSON-RPC 2.0 standard.
inline constexpr int kParseError = -32700;      // the body is not JSON
inline constexpr int kInvalidRequest = -32600;  // JSON, but not a request object
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;  // also every failed exchange on the client side
// Codes of the implementation range that methods use.
inline constexpr int kSystemError = -32098;       // a method failed (the default for its errors)
inline constexpr int kCancelled = -32097;         // the call was cancelled
inline constexpr int kDeadlineExceeded = -32096;  // the call ran out of time

// Tags a method can return to pick the standard code.
inline constexpr ErrorTag kErrInvalidParams{"invalid params", ErrorKind::kInvalidArgument};
inline constexpr ErrorTag kErrMethodNotFound{"method not found", ErrorKind::kNotFound};
inline constexpr ErrorTag kErrInternal{"internal error", ErrorKind::kInternal};
// Client side (see the file comment).
inline constexpr ErrorTag kErrRemote{"remote error", ErrorKind::kUnknown};
inline constexpr ErrorTag kErrTransport{"transport error", ErrorKind::kUnavailable};

// The code a server sends for a method's error.
int CodeOf(const Error& e);
// The client's error for an error object.
Error RemoteError(int code, std::string_view message);
// The client's error for a failed exchange: "[-32603] " + cause, with the cause's kind.
Error TransportError(const Error& cause);
// The code and the bare message of an error made by RemoteError or TransportError (before any
// Wrap); nothing for other errors.
std::optional<int> RemoteCode(const Error& e);
std::optional<std::string> RemoteMessage(const Error& e);

// The empty record: as params it means "send no params member" (and accepts any params), as
// a result it means "any result is accepted and dropped".
struct None {};
inline void to_json(Json& j, const None&) { j = Json::object(); }
inline void from_json(const Json&, None&) {}

// JSON text of `j` for the wire: compact, and never failing on invalid UTF-8 in strings
// (replaced by U+FFFD).
std::string Dump(const Json& j);

}  // namespace base::jsonrpc

#endif  // TAMS_BASE_JSONRPC_WIRE_H_
