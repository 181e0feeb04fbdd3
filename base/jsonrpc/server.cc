/*
 * Turns a JSON-RPC body into the text of its answer and serves that over HTTP. The handler checks
 * path and method, reads the body and passes it to HandleBody, which parses it and calls HandleOne
 * once, or once per batch member. HandleOne checks the envelope, finds the name in methods_ and
 * runs the method. Its null Json means that nothing is to be answered; HandleBody turns that into
 * an empty string and the handler into a 204. methods_ is read without a lock, so every Register
 * call must come before serving.
 */
#include "base/jsonrpc/server.h"

#include <exception>

#include "base/jsonfield/jsonfield.h"

namespace base::jsonrpc {
namespace {

// The largest request body parsed; the HTTP server's own body limit is usually lower.
constexpr size_t kMaxRequestBytes = 64 << 20;

Json ErrorResponse(const Json& id, int code, std::string_view message) {
  return Json{{"jsonrpc", kVersion}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

bool ValidId(const Json& id) { return id.is_string() || id.is_number() || id.is_null(); }

}  // namespace

// Registering a name a second time replaces the earlier method.
void Server::Register(std::string name, RawMethod method) {
  methods_[std::move(name)] = std::move(method);
}

Json Server::HandleOne(const Json& req, const CallInfo& info) const {
  if (!req.is_object()) return ErrorResponse(nullptr, kInvalidRequest, "invalid request");
  auto id_it = req.find("id");
  // Only a missing id makes a notification; an explicit "id": null is a request and is answered
  // with id null.
  bool notification = id_it == req.end();
  Json id = notification ? Json(nullptr) : *id_it;
  if (!ValidId(id)) return ErrorResponse(nullptr, kInvalidRequest, "invalid request: bad id");
  // Envelope errors found from here on are silent for a notification and otherwise carry the
  // caller's id. The two checks above answer with id null, since they have no usable id.
  auto invalid = [&](std::string_view why) -> Json {
    if (notification) return nullptr;
    return ErrorResponse(id, kInvalidRequest, std::string("invalid request: ") + std::string(why));
  };
  auto ver = req.find("jsonrpc");
  if (ver == req.end() || !ver->is_string() || ver->get_ref<const std::string&>() != kVersion) {
    return invalid("jsonrpc must be \"2.0\"");
  }
  auto m = req.find("method");
  if (m == req.end() || !m->is_string()) return invalid("method must be a string");
  const std::string& name = m->get_ref<const std::string&>();
  Json params = nullptr;
  if (auto p = req.find("params"); p != req.end()) {
    if (!p->is_object() && !p->is_array() && !p->is_null()) {
      return invalid("params must be an object or an array");
    }
    params = *p;
  }

  auto it = methods_.find(name);
  Result<Json> result = Error(kErrMethodNotFound, "method not found");
  if (it != methods_.end()) {
    CallInfo call = info;
    // A view into req, so a method that keeps the name beyond its call must copy it.
    call.method = name;
    // An exception becomes a -32603 answer here, so one throwing method does not end the rest of
    // its batch.
    try {
      result = it->second(call, params);
    } catch (const std::exception& e) {
      result = Error(kErrInternal, std::string("internal error: ") + e.what());
    } catch (...) {
      result = Error(kErrInternal, "internal error");
    }
  }
  // Tested after the call: a notification runs its method, and result or error is dropped.
  if (notification) return nullptr;
  if (!result) return ErrorResponse(id, CodeOf(result.error()), result.error().message());
  return Json{{"jsonrpc", kVersion}, {"id", id}, {"result", std::move(*result)}};
}

std::string Server::HandleBody(std::string_view body, const CallInfo& info) const {
  // A body over the size or nesting limits is refused with what was exceeded; other text that
  // is not JSON is a plain parse error.
  Result<Json> parsed = jsonfield::ParseText(body, kMaxRequestBytes);
  if (!parsed) {
    const Error& e = parsed.error();
    bool limit = e.Is(jsonfield::kErrJsonTooDeep) || e.Is(jsonfield::kErrJsonTooLarge);
    return Dump(
        ErrorResponse(nullptr, kParseError, limit ? "parse error: " + e.message() : "parse error"));
  }
  Json doc = std::move(*parsed);
  if (doc.is_array()) {
    if (doc.empty())
      return Dump(ErrorResponse(nullptr, kInvalidRequest, "invalid request: empty batch"));
    Json out = Json::array();
    // Members run one after another. For [1, {"jsonrpc":"2.0","method":"Ping"}] the 1 gives an
    // invalid-request error with id null and the notification gives nothing, so out has one entry.
    for (const Json& req : doc) {
      Json r = HandleOne(req, info);
      if (!r.is_null()) out.push_back(std::move(r));
    }
    return out.empty() ? std::string() : Dump(out);
  }
  Json r = HandleOne(doc, info);
  return r.is_null() ? std::string() : Dump(r);
}

http::Handler Server::HttpHandler() const {
  // Captures this, so the Server must outlive the handler.
  return [this](http::ServerRequest& req, http::ResponseWriter& w) {
    if (req.path() != "/") {
      w.WriteHeader(404);
      (void)w.Write("404 page not found\n");
      return;
    }
    if (req.method() != "POST") {
      w.header().Set("Allow", "POST");
      w.WriteHeader(405);
      (void)w.Write("method not allowed: JSON-RPC requests are POSTed\n");
      return;
    }
    Result<std::string> body = req.ReadBody();
    if (!body) return;  // the HTTP server answers (or, for a cut request, does not)
    std::string answer = HandleBody(*body, {.stream = &req.stream()});
    if (answer.empty()) {
      w.WriteHeader(204);
      return;
    }
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(answer);
  };
}

}  // namespace base::jsonrpc
