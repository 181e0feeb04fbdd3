// Hands arbitrary bytes to the JSON-RPC server as a request body. Every input must give either
// no answer (notifications) or one JSON answer, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/jsonrpc/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static base::jsonrpc::Server* rpc = [] {
    auto* s = new base::jsonrpc::Server();
    s->Method<base::jsonrpc::None, base::jsonrpc::None>(
        "Ping", [](const base::jsonrpc::None&) -> base::Result<base::jsonrpc::None> {
          return base::jsonrpc::None{};
        });
    s->Method<std::string, std::string>(
        "Echo", [](const std::string& p) -> base::Result<std::string> { return p; });
    return s;
  }();
  std::string body(reinterpret_cast<const char*>(data), size);
  std::string answer = rpc->HandleBody(body, {});
  if (!answer.empty()) {
    auto j = base::jsonrpc::Json::parse(answer, nullptr, false);
    if (j.is_discarded()) __builtin_trap();
  }
  return 0;
}
