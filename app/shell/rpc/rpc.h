// File: app/shell/rpc/rpc.h
//
// `JsonRPCClient`: the application's client of one JSON-RPC 2.0 server over HTTP/1.1 on a
// unix-domain socket (the service's vmcontrol.sock, the machine manager's divadod.sock), with
// `RPCError`, the error of every call, and the four typed forms in which calls are made.
//
//   JsonRPCClient vm(paths::locations().vmControlSocket);
//   RpcResult<SetupInfo> info = vm.callWithResult<SetupInfo>("StartSetup");   // no params
//   RpcResult<void> st = vm.callNoResult("SetConfig", config);   // a null result is success
//   if (!st) LogError(st.error().description());                 // "Connection lost", ...
//
// Wire: each call is one POST to "/" with the headers Host "rpc", Content-Type and Accept
// "application/json", User-Agent "Tamsider-GUI", and the compact body
// {"id":N,"jsonrpc":"2.0","method":M[,"params":P]}; ids count 1, 2, ... per client. The keys of
// records in params go out in snake_case and come back from it (app/shell/keycase); keys of
// maps inside records (labels, driver options) are the user's and never change. Records are
// read by the strict rules: keys matched exactly, a missing field, a null and a wrong type are
// each an error.
//
// Outcomes, in the order they are checked (RPCError's kinds): the body cannot be encoded
// (`encode`, nothing sent); no response head, because the connection closed (`eof`) or for any
// other reason, such as no socket within the 5 s connect time-out (`request`); a status other
// than 200 (`httpStatus`; its body is never read, and its connection is dropped rather than
// reused); a body over 1,048,576 bytes (`readResponse`) or cut by a close (`eof`); a body that
// is not a response (`decode`); an error member (`app`, its message alone); no or a null
// result (`noResult`); a result that is not the wanted type (`decode`).
//
// Connections: at most 32 per socket, idle ones closed after 60 s, 1800 s for the whole of one
// call. A socket that is missing or refuses is tried again, with back-off, until the connect
// time-out (5 s) has passed, so a call made while the service starts reaches it.
//
// Thread safety: any thread may call any client at any time, several calls at once.
#ifndef TAMS_APP_SHELL_RPC_RPC_H_
#define TAMS_APP_SHELL_RPC_RPC_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/shell/keycase/keycase.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/jsonfield/jsonfield.h"

namespace app::shell::rpc {

// The empty record: the params type of calls that send none and the result type of calls that
// need none. Encodes as {}; decodes from any JSON value other than null, ignoring its content.
struct None {
  bool operator==(const None&) const = default;
};

class RPCError {
 public:
  enum class Kind { httpStatus, decode, encode, request, readResponse, app, noResult, eof };

  static RPCError HttpStatus(int code);
  static RPCError Decode(base::Error cause);
  static RPCError Encode(base::Error cause);
  static RPCError Request(base::Error cause);
  static RPCError ReadResponse(base::Error cause);
  static RPCError App(int64_t code, std::string message);
  static RPCError NoResult();
  static RPCError Eof();

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  int httpStatus() const { return http_status_; }          // httpStatus
  int64_t code() const { return code_; }                   // app
  const std::string& message() const { return message_; }  // app
  const std::optional<base::Error>& cause() const { return cause_; }

  // "HTTP status 204", "Decode error: ...", "Encode error: ...", "Request error: ...",
  // "Read response error: ...", the server's message, "No result", "Connection lost".
  std::string description() const;
  // The same text as a base::Error (kinds: kUnavailable for request, kClosed for eof,
  // kProtocol for httpStatus, decode and readResponse, kInvalidArgument for encode, kUnknown for
  // app, kNotFound for noResult), for callers that speak base::Error.
  base::Error ToError() const;

 private:
  explicit RPCError(Kind k) : kind_(k) {}
  Kind kind_;
  int http_status_ = 0;
  int64_t code_ = 0;
  std::string message_;
  std::optional<base::Error> cause_;
};

template <class T>
class [[nodiscard]] RpcResult : public std::expected<T, RPCError> {
 public:
  using std::expected<T, RPCError>::expected;
  RpcResult(RPCError e)  // NOLINT: implicit, as base::Result
      : std::expected<T, RPCError>(std::unexpect, std::move(e)) {}
};

struct JsonRPCClientOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(1800)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  int max_conns = 32;
};

// The HTTP client's dialer: connects to the unix socket at `path`, trying again with back-off
// while the socket is missing or refuses, until `deadline`.
base::http::Dialer RetryingUnixDialer(std::string path);

class JsonRPCClient {
 public:
  explicit JsonRPCClient(std::string unixSocket, JsonRPCClientOptions options = {});
  JsonRPCClient(const JsonRPCClient&) = delete;
  JsonRPCClient& operator=(const JsonRPCClient&) = delete;

  // "http+unix://" + the socket path percent-encoded as a URL host + "/".
  const std::string& baseURL() const { return base_url_; }
  const std::string& socketPath() const { return socket_; }

  // One call: params absent (std::nullopt) or present; the result decoded as R.
  template <class R, class P>
  RpcResult<R> call(std::string_view method, const std::optional<P>& params) {
    std::optional<base::jsonfield::Json> p;
    if (params) p = base::jsonfield::EncodeWithKeys(*params, &keycase::ToSnakeCaseMap);
    RpcResult<base::jsonfield::Json> raw = CallRaw(method, p ? &*p : nullptr);
    if (!raw) return raw.error();
    R out{};
    if (base::Status st = DecodeResult(*raw, out); !st) return RPCError::Decode(st.error());
    return out;
  }

  // Form 1: params and result; every error reaches the caller.
  template <class R, class P>
  RpcResult<R> callWithResult(std::string_view method, const P& params) {
    return call<R, P>(method, std::optional<P>(params));
  }
  // Form 2: a result, no params member; every error reaches the caller.
  template <class R>
  RpcResult<R> callWithResult(std::string_view method) {
    return call<R, None>(method, std::nullopt);
  }
  // Form 3: params, no result wanted: `noResult` is success, any other result is ignored.
  template <class P>
  RpcResult<void> callNoResult(std::string_view method, const P& params) {
    return ForgiveNoResult(call<None, P>(method, std::optional<P>(params)));
  }
  // Form 4: neither params nor result; `noResult` is success.
  RpcResult<void> callNoResult(std::string_view method) {
    return ForgiveNoResult(call<None, None>(method, std::nullopt));
  }

  // The id the next call takes (for tests).
  int64_t nextIdForTesting() const { return req_id_.load(); }

 private:
  // Sends the request and returns the result member, which is present and not null.
  RpcResult<base::jsonfield::Json> CallRaw(std::string_view method,
                                           const base::jsonfield::Json* params);
  template <class R>
  static base::Status DecodeResult(const base::jsonfield::Json& j, R& out) {
    base::jsonfield::ReadRules rules = base::jsonfield::kStrict;
    rules.key_map = &keycase::FromSnakeCaseMap;
    return base::jsonfield::Unmarshal(j, out, {.rules = rules});
  }
  static RpcResult<void> ForgiveNoResult(RpcResult<None> r) {
    if (r || r.error().is(RPCError::Kind::noResult)) return {};
    return r.error();
  }

  const std::string socket_;
  const std::string base_url_;
  std::atomic<int64_t> req_id_{1};
  std::unique_ptr<base::http::Client> http_;
};

}  // namespace app::shell::rpc

namespace base::jsonfield {
template <>
struct CodecFor<app::shell::rpc::None> {
  static const ValueCodec& Get();
};
}  // namespace base::jsonfield

#endif  // TAMS_APP_SHELL_RPC_RPC_H_
