/*
 * Makes one JSON-RPC call as an HTTP POST over a unix socket and turns whatever goes wrong into
 * one RPCError kind. CallRaw takes an id, builds the envelope, sends it, then checks status, body
 * and envelope in that order, so the first check that fails decides the kind. The HTTP client gets
 * its connections from RetryingUnixDialer, which waits for a socket that is not there yet.
 * Concurrent calls share the atomic id counter and the HTTP client. The end of the file holds the
 * codec through which the JSON library reads and writes None.
 */
#include "app/shell/rpc/rpc.h"

#include <cerrno>
#include <thread>

#include "base/http/message.h"
#include "base/http/socket.h"

namespace app::shell::rpc {

using base::jsonfield::Json;

namespace {

// A response body is held whole: 1 MiB at most.
constexpr size_t kMaxBody = 1 << 20;

// Whether the error says that the server closed the connection (before or while answering).
bool ClosedByPeer(const base::Error& e) {
  // A close can show as an end of stream or as an errno from the system call, so both are looked
  // at.
  return e.Is(base::http::kErrEof) || e.Is(base::http::kErrUnexpectedEof) ||
         e.sys_errno() == ECONNRESET || e.sys_errno() == EPIPE;
}

// Works on bytes, so a UTF-8 character gives one escape per byte: "ä" becomes "%C3%A4". "/" is not
// in the kept set and becomes "%2F", which keeps the whole path inside the host part.
std::string PercentEncodeHost(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: as a negative char, 0xC3 would give a negative index into kHex
  // below.
  for (unsigned char c : s) {
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~!$&'()*+,;=:[]").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// The constructor is private, so errors are made by these factories. Each fills just the fields of
// its kind and leaves the others at their defaults.
RPCError RPCError::HttpStatus(int code) {
  RPCError e(Kind::httpStatus);
  e.http_status_ = code;
  return e;
}
RPCError RPCError::Decode(base::Error cause) {
  RPCError e(Kind::decode);
  e.cause_ = std::move(cause);
  return e;
}
RPCError RPCError::Encode(base::Error cause) {
  RPCError e(Kind::encode);
  e.cause_ = std::move(cause);
  return e;
}
RPCError RPCError::Request(base::Error cause) {
  RPCError e(Kind::request);
  e.cause_ = std::move(cause);
  return e;
}
RPCError RPCError::ReadResponse(base::Error cause) {
  RPCError e(Kind::readResponse);
  e.cause_ = std::move(cause);
  return e;
}
RPCError RPCError::App(int64_t code, std::string message) {
  RPCError e(Kind::app);
  e.code_ = code;
  e.message_ = std::move(message);
  return e;
}
RPCError RPCError::NoResult() { return RPCError(Kind::noResult); }
RPCError RPCError::Eof() { return RPCError(Kind::eof); }

std::string RPCError::description() const {
  auto cause = [&] { return cause_ ? cause_->message() : std::string(); };
  switch (kind_) {
    case Kind::httpStatus:
      return "HTTP status " + std::to_string(http_status_);
    case Kind::decode:
      return "Decode error: " + cause();
    case Kind::encode:
      return "Encode error: " + cause();
    case Kind::request:
      return "Request error: " + cause();
    case Kind::readResponse:
      return "Read response error: " + cause();
    case Kind::app:
      return message_;
    case Kind::noResult:
      return "No result";
    case Kind::eof:
      return "Connection lost";
  }
  // The switch names every Kind; this return only serves a value outside the enum.
  return "";
}

// Only a kind and the text survive: the HTTP status and the server's code are no longer readable
// as numbers.
base::Error RPCError::ToError() const {
  base::ErrorKind k = base::ErrorKind::kUnknown;
  switch (kind_) {
    case Kind::request:
      k = base::ErrorKind::kUnavailable;
      break;
    case Kind::eof:
      k = base::ErrorKind::kClosed;
      break;
    case Kind::httpStatus:
    case Kind::decode:
    case Kind::readResponse:
      k = base::ErrorKind::kProtocol;
      break;
    case Kind::encode:
      k = base::ErrorKind::kInvalidArgument;
      break;
    case Kind::noResult:
      k = base::ErrorKind::kNotFound;
      break;
    case Kind::app:
      break;
  }
  return base::Error(k, description());
}

base::http::Dialer RetryingUnixDialer(std::string path) {
  return [path = std::move(path)](
             base::http::Deadline d) -> base::Result<std::unique_ptr<base::http::Stream>> {
    auto wait = std::chrono::milliseconds(10);
    for (;;) {
      base::Result<std::unique_ptr<base::http::Stream>> s = base::http::DialUnix(path, d);
      if (s) return s;
      int err = s.error().sys_errno();
      // ENOENT means no socket file yet, ECONNREFUSED a file without a listener, EAGAIN a full
      // backlog. Another error, such as EACCES, is returned at once.
      bool again = err == ENOENT || err == ECONNREFUSED || err == EAGAIN;
      // Without a deadline the loop might never end, so the first failure is final.
      if (!again || d.is_none()) return s;
      auto left = d.at() - base::http::Deadline::Clock::now();
      if (left <= std::chrono::milliseconds(0)) return s;
      // Sleeps on the calling thread, for no longer than the time left. When time is up, the last
      // dial's own error is returned, not a time-out.
      std::this_thread::sleep_for(std::min<base::http::Deadline::Clock::duration>(wait, left));
      if (d.Passed()) return s;
      // The waits run 10, 20, 40, 80, 160, then 250 ms each.
      wait = std::min(wait * 2, std::chrono::milliseconds(250));
    }
  };
}

// base_url_ is built from socket_, not from the moved-from argument, so socket_ must stay declared
// before it.
JsonRPCClient::JsonRPCClient(std::string unixSocket, JsonRPCClientOptions o)
    : socket_(std::move(unixSocket)), base_url_("http+unix://" + PercentEncodeHost(socket_) + "/") {
  http_ = std::make_unique<base::http::Client>(base::http::ClientOptions{
      .dial = RetryingUnixDialer(socket_),
      .max_idle_conns = o.max_conns,
      .idle_conn_timeout = o.idle_timeout,
      .timeout = o.request_timeout,
      .dial_timeout = o.connect_timeout,
      .max_conns = o.max_conns,
  });
}

RpcResult<Json> JsonRPCClient::CallRaw(std::string_view method, const Json* params) {
  // Taken before encoding, so a call that fails to encode still uses up its id.
  const int64_t id = req_id_.fetch_add(1);
  std::string body;
  try {
    Json env = Json::object();
    env["jsonrpc"] = "2.0";
    env["id"] = id;
    env["method"] = std::string(method);
    if (params != nullptr) env["params"] = *params;
    // dump() throws on text that is not valid UTF-8; the catch turns that into an encode error
    // before anything is sent.
    body = env.dump();
  } catch (const std::exception& e) {
    return RPCError::Encode(base::Error(base::ErrorKind::kInvalidArgument, e.what()));
  }

  // The host here is a fixed name that selects nothing: the dialer receives only a deadline and
  // connects to its own path.
  base::http::Request req{.method = "POST", .url = "http://rpc/", .body = std::move(body)};
  req.header.Set("Host", "rpc");
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Accept", "application/json");
  req.header.Set("User-Agent", "Tamsider-GUI");
  base::Result<std::unique_ptr<base::http::Response>> resp = http_->Do(std::move(req));
  if (!resp) {
    if (ClosedByPeer(resp.error())) return RPCError::Eof();
    return RPCError::Request(resp.error());
  }
  // Any other status ends here; the body stays unread and the connection is dropped with the
  // response, so no later call reads it as its own answer.
  if ((*resp)->status_code() != 200) return RPCError::HttpStatus((*resp)->status_code());
  base::Result<std::string> text = (*resp)->ReadAll(kMaxBody);
  if (!text) {
    if (ClosedByPeer(text.error())) return RPCError::Eof();
    return RPCError::ReadResponse(text.error());
  }
  resp->reset();

  base::Result<Json> parsed = base::jsonfield::ParseText(*text, kMaxBody);
  if (!parsed) return RPCError::Decode(parsed.error());
  const Json& j = *parsed;
  auto bad = [](std::string what) {
    return RPCError::Decode(base::Error(base::ErrorKind::kProtocol, "json: " + what));
  };
  if (!j.is_object()) return bad("response: not an object");
  auto jsonrpc = j.find("jsonrpc");
  if (jsonrpc == j.end()) return bad("jsonrpc: missing");
  if (!jsonrpc->is_string()) return bad("jsonrpc: not a string");
  auto rid = j.find("id");
  if (rid == j.end()) return bad("id: missing");
  // The value is not compared with the id sent, so an answer with a foreign id is accepted.
  if (!rid->is_number_integer()) return bad("id: not an integer");
  auto err = j.find("error");
  // Looked at before the result, so an answer with both is an error; a null error counts as none.
  if (err != j.end() && !err->is_null()) {
    if (!err->is_object()) return bad("error: not an object");
    auto code = err->find("code");
    if (code == err->end()) return bad("error.code: missing");
    if (!code->is_number_integer()) return bad("error.code: not an integer");
    auto msg = err->find("message");
    if (msg == err->end()) return bad("error.message: missing");
    if (!msg->is_string()) return bad("error.message: not a string");
    auto data = err->find("data");
    if (data != err->end() && !data->is_null() && !data->is_string()) {
      return bad("error.data: not a string");
    }
    // Converting a larger value would wrap: 9223372036854775808 would turn into a negative code.
    if (code->is_number_unsigned() && code->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return bad("error.code: out of range");
    }
    return RPCError::App(code->get<int64_t>(), msg->get<std::string>());
  }
  auto result = j.find("result");
  if (result == j.end() || result->is_null()) return RPCError::NoResult();
  // A copy, because the result points into the parsed document, which ends with this function.
  return Json(*result);
}

}  // namespace app::shell::rpc

namespace base::jsonfield {
namespace {
// None has no fields, so the target stays untouched.
bool DecodeNone(const Json& j, void*, Reader& r, bool) {
  if (j.is_null()) return r.NullFail("None");
  return true;
}
template <class J>
void EncodeNone(const void*, J& out) {
  // Set explicitly, since a default-made JSON value is null, which DecodeNone refuses.
  out = J::object();
}
bool NoneEmpty(const void*) { return false; }
}  // namespace

const ValueCodec& CodecFor<app::shell::rpc::None>::Get() {
  // Built once, on first use, even with several threads; the reference stays valid afterwards.
  static const ValueCodec c{"None", &DecodeNone, &EncodeNone<Json>, &EncodeNone<OrderedJson>,
                            &NoneEmpty};
  return c;
}
}  // namespace base::jsonfield
