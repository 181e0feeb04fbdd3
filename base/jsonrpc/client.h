// File: base/jsonrpc/client.h
//
// A JSON-RPC 2.0 client over HTTP POST (base/http/client.h): one request per POST to a fixed
// URL, the reply in the response body. Ids come from a counter starting at 1. Wire format and
// the form of errors: base/jsonrpc/wire.h.
//
//   jsonrpc::Client vm({.dial = http::UnixDialer(run_dir + "/vmcontrol.sock"),
//                       .max_idle_conns = 2},
//                      "http://vmrpc");
//   TAMS_RETURN_IF_ERROR(vm.Call<None>("Ping"));
//   TAMS_ASSIGN_OR_RETURN(VmConfig cfg, vm.Call<VmConfig>("GetConfig"));
//   Status st = vm.Call<None>("Stop", None{}, std::chrono::seconds(25));
//   // st.error().message() == "[-32603] Post \"http://vmrpc\": EOF" when the service exited
//   // before answering.
//
// A `None` params value sends no params member; use CallRaw to send params null. A result is
// decoded with nlohmann's from_json for R (a failure is a kErrTransport error "[-32603] decode
// result: ..."); R = None drops any result.
//
// Thread safety: a Client may be used by many threads at once; each call holds one connection
// of the pool from its request until its reply has been read.
#ifndef TAMS_BASE_JSONRPC_CLIENT_H_
#define TAMS_BASE_JSONRPC_CLIENT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/http/client.h"
#include "base/jsonrpc/wire.h"

namespace base::jsonrpc {

class Client {
 public:
  // `url` is the placeholder URL of every request ("http://vmrpc"); `http.dial` decides where
  // connections really go.
  Client(http::ClientOptions http, std::string url);

  // Sends `method` with `params` (absent when nullopt) and returns the result member (null
  // when absent). `timeout` (when not zero) limits this call.
  Result<Json> CallRaw(std::string_view method, const std::optional<Json>& params,
                       std::chrono::milliseconds timeout = {});

  template <class R = None, class P = None>
  Result<R> Call(std::string_view method, const P& params = P{},
                 std::chrono::milliseconds timeout = {});

  // Sends a notification: no id, no answer expected.
  Status Notify(std::string_view method, const std::optional<Json>& params);

  // Closes the idle connections; the client stays usable.
  void Close();

 private:
  Result<std::string> Exchange(std::string body, std::chrono::milliseconds timeout);

  const std::string url_;
  http::Client http_;
  std::atomic<int64_t> next_id_{1};
};

template <class R, class P>
Result<R> Client::Call(std::string_view method, const P& params,
                       std::chrono::milliseconds timeout) {
  std::optional<Json> p;
  if constexpr (!std::is_same_v<P, None>) p = Json(params);
  TAMS_ASSIGN_OR_RETURN(Json result, CallRaw(method, p, timeout));
  if constexpr (std::is_same_v<R, None>) {
    return None{};
  } else {
    try {
      return result.get<R>();
    } catch (const Json::exception& e) {
      return TransportError(Error(ErrorKind::kProtocol, std::string("decode result: ") + e.what()));
    }
  }
}

}  // namespace base::jsonrpc

#endif  // TAMS_BASE_JSONRPC_CLIENT_H_
