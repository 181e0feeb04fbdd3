// File: base/jsonrpc/server.h
//
// A JSON-RPC 2.0 server: a table of methods, each taking its params record and returning its
// result record, answered over HTTP POST bodies (base/http/server.h). Wire format and error
// codes: base/jsonrpc/wire.h.
//
//   jsonrpc::Server rpc;
//   rpc.Method<None, None>("Ping", [](const None&) -> Result<None> { return None{}; });
//   rpc.Method<IDRequest, None>("DockerContainerStart", [&](const IDRequest& r) -> Result<None> {
//     TAMS_RETURN_IF_ERROR(docker.Start(r.id));   // its text reaches the caller unchanged
//     return None{};
//   });
//   http::Server server({.on_accept = http::OnlyUid(geteuid())}, rpc.HttpHandler());
//   server.Start(std::move(listener));
//
// Params are decoded with nlohmann's from_json for the record; a decoding failure answers
// -32602 (invalid params) with the decoder's text. A `None` params type accepts any params.
// A `None` result answers null. Methods run on the HTTP connection's thread, so any number run
// at once, each may block; they must be thread-safe.
//
// HTTP: only POST is accepted (405 otherwise) on the path "/" (404 otherwise); the body's
// Content-Type is not checked (curl -d sends a form type). Answers are 200 with
// Content-Type application/json; a body of notifications only is answered 204 No Content.
//
// Thread safety: register every method before serving; afterwards the server is read-only and
// may serve from any number of threads.
#ifndef TAMS_BASE_JSONRPC_SERVER_H_
#define TAMS_BASE_JSONRPC_SERVER_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/http/server.h"
#include "base/jsonrpc/wire.h"

namespace base::jsonrpc {

// What a method may want to know about its call.
struct CallInfo {
  std::string_view method;
  // The connection of the call (peer credentials), or null outside HTTP.
  const http::Stream* stream = nullptr;
};

class Server {
 public:
  // A method on raw JSON: params is null when the request had none.
  using RawMethod = std::function<Result<Json>(const CallInfo&, const Json& params)>;

  void Register(std::string name, RawMethod method);

  // A typed method: `fn(const P&)` returns Result<R> (Status when R is void).
  template <class P, class R, class F>
  void Method(std::string name, F fn);

  // Answers one HTTP body: the response text, or empty when nothing is to be answered.
  std::string HandleBody(std::string_view body, const CallInfo& info) const;
  // The HTTP handler serving this table.
  http::Handler HttpHandler() const;

 private:
  Json HandleOne(const Json& req, const CallInfo& info) const;
  std::map<std::string, RawMethod, std::less<>> methods_;
};

template <class P, class R, class F>
void Server::Method(std::string name, F fn) {
  Register(std::move(name),
           [fn = std::move(fn)](const CallInfo&, const Json& params) -> Result<Json> {
             P p{};
             if constexpr (!std::is_same_v<P, None>) {
               try {
                 p = params.get<P>();
               } catch (const Json::exception& e) {
                 return Error(kErrInvalidParams, std::string("invalid params: ") + e.what());
               }
             }
             if constexpr (std::is_void_v<R>) {
               Status st = fn(static_cast<const P&>(p));
               if (!st) return st.error();
               return Json(nullptr);
             } else {
               Result<R> r = fn(static_cast<const P&>(p));
               if (!r) return r.error();
               if constexpr (std::is_same_v<R, None>) {
                 return Json(nullptr);
               } else {
                 return Json(*r);
               }
             }
           });
}

}  // namespace base::jsonrpc

#endif  // TAMS_BASE_JSONRPC_SERVER_H_
