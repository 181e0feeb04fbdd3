/*
 * Carries the client's calls as JSON-RPC over a unix socket. NewClient settles the socket path and
 * gives the transport to a VmClient, while IsRadaRunning pings a different socket through a
 * short-lived client of its own.
 */
#include <memory>

#include "base/jsonrpc/client.h"
#include "vodu/conf/conf.h"
#include "vodu/ids/ids.h"
#include "vodu/vmclient/vmclient.h"

namespace vodu::vmclient {
namespace {

class JsonRpcTransport : public Transport {
 public:
  // IsConnectionLostBeforeReply matches error text that contains the host name vmrpc, so this base
  // URL and that text must change together.
  explicit JsonRpcTransport(const std::string& socket_path)
      : client_({.dial = base::http::UnixDialer(socket_path), .max_idle_conns = 2},
                "http://vmrpc") {}

  base::Result<nlohmann::json> Call(const std::string& method, const nlohmann::json* params,
                                    std::chrono::milliseconds limit) override {
    std::optional<nlohmann::json> p;
    if (params) p = *params;
    return client_.CallRaw(method, p, limit);
  }
  void Close() override { client_.Close(); }

 private:
  base::jsonrpc::Client client_;
};

}  // namespace

base::Result<std::unique_ptr<VmClient>> NewClient(std::string socket_path) {
  if (socket_path.empty()) {
    TAMS_ASSIGN_OR_RETURN(std::string run, conf::RunDir());
    socket_path = run + "/" + ids::kControlSocket;
  }
  return std::make_unique<VmClient>(std::make_unique<JsonRpcTransport>(socket_path));
}

base::Result<bool> IsRadaRunning() {
  // The machine manager answers the same JSON-RPC framing on its own socket.
  TAMS_ASSIGN_OR_RETURN(std::string run, conf::RunDir());
  base::jsonrpc::Client c(
      {.dial = base::http::UnixDialer(run + "/" + ids::kMachineManagerSocket), .max_idle_conns = 0},
      "http://divadod");
  // Any failed Ping yields false; an error comes back only when the run directory cannot be
  // determined.
  base::Result<nlohmann::json> r = c.CallRaw("Ping", std::nullopt, std::chrono::seconds(5));
  c.Close();
  return r.has_value();
}

}  // namespace vodu::vmclient
