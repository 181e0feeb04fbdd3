/*
 * Turns a method call into one HTTP POST and its reply into a result or an error. CallRaw and
 * Notify build the request object, Exchange sends it and returns the body text, and CallRaw alone
 * interprets that text. Failures of sending, HTTP status or reply form become a TransportError; a
 * well-formed error member becomes a RemoteError. Calls share the id counter, the fixed URL and
 * the HTTP client.
 */
#include "base/jsonrpc/client.h"

#include "base/jsonfield/jsonfield.h"

namespace base::jsonrpc {
namespace {
// Replies are small records; a bigger one is refused rather than held in memory.
constexpr size_t kMaxReply = 64 << 20;
}  // namespace

Client::Client(http::ClientOptions http, std::string url)
    : url_(std::move(url)), http_(std::move(http)) {}

void Client::Close() { http_.CloseIdleConnections(); }

Result<std::string> Client::Exchange(std::string body, std::chrono::milliseconds timeout) {
  http::Request req{.method = "POST", .url = url_, .body = std::move(body), .timeout = timeout};
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Accept", "application/json");
  Result<std::unique_ptr<http::Response>> resp = http_.Do(std::move(req));
  if (!resp) return TransportError(resp.error());
  http::Response& r = **resp;
  // 204 is accepted because it answers a notification, which has no reply body.
  if (r.status_code() != 200 && r.status_code() != 204) {
    return TransportError(MakeError(ErrorKind::kProtocol, "Post \"", url_,
                                    "\": unexpected HTTP status ", r.status()));
  }
  Result<std::string> text = r.ReadAll(kMaxReply);
  if (!text) return TransportError(text.error().Wrap("Post \"" + url_ + "\": read reply"));
  return text;
}

Result<Json> Client::CallRaw(std::string_view method, const std::optional<Json>& params,
                             std::chrono::milliseconds timeout) {
  // Relaxed order is enough: calls need distinct ids, and the counter guards no other data.
  int64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  Json req = {{"jsonrpc", kVersion}, {"id", id}, {"method", method}};
  if (params) req["params"] = *params;
  TAMS_ASSIGN_OR_RETURN(std::string text, Exchange(Dump(req), timeout));

  auto bad = [&](std::string_view why) {
    return TransportError(MakeError(ErrorKind::kProtocol, "invalid reply: ", why));
  };
  Result<Json> parsed = jsonfield::ParseText(text, kMaxReply);
  if (!parsed) return bad(parsed.error().message());
  Json reply = std::move(*parsed);
  if (!reply.is_object()) return bad("not a JSON object");
  if (auto err = reply.find("error"); err != reply.end() && !err->is_null()) {
    // find on a value that is not an object gives end(), so both lookups may come before the
    // is_object test.
    auto code = err->find("code");
    auto msg = err->find("message");
    if (!err->is_object() || code == err->end() || !code->is_number_integer() ||
        msg == err->end() || !msg->is_string()) {
      return bad("malformed error object");
    }
    return RemoteError(code->get<int>(), msg->get_ref<const std::string&>());
  }
  auto result = reply.find("result");
  // A reply with neither error nor result counts as success with null.
  if (result == reply.end()) return Json(nullptr);
  return *result;
}

Status Client::Notify(std::string_view method, const std::optional<Json>& params) {
  Json req = {{"jsonrpc", kVersion}, {"method", method}};
  if (params) req["params"] = *params;
  // The body is read but not examined, so only transport and HTTP status failures reach the
  // caller.
  TAMS_ASSIGN_OR_RETURN(std::string text, Exchange(Dump(req), {}));
  (void)text;
  return Ok();
}

}  // namespace base::jsonrpc
