// File: vodu/vnet/services/hcontrol/k8s/fake_cluster.h
//
// Test fixture: the fake API server of testdata/fake_apiserver.py with certificates made by the
// openssl tool (a CA, a server certificate for 127.0.0.1, a client certificate "kube-admin"),
// started on loopback or inside a test's network namespace, and a client of its control port.
//
//   FakeCluster cluster({});
//   if (!cluster.ok()) ...;
//   std::string kubeconfig = cluster.GuestKubeconfig();   // what the guest agent would send
//   cluster.AddPod("apps", "job-1");                      // a watch event for the relay
//
// Not thread-safe; one per test.
#ifndef TAMS_VODU_VNET_SERVICES_HCONTROL_K8S_FAKE_CLUSTER_H_
#define TAMS_VODU_VNET_SERVICES_HCONTROL_K8S_FAKE_CLUSTER_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/http/client.h"
#include "nlohmann/json.hpp"

namespace vodu::vnet::services::k8s::testing {

std::string Base64(const std::string& in);
// The file's bytes, or "" when it cannot be read.
std::string Slurp(const std::string& path);

class FakeCluster {
 public:
  struct Options {
    std::string token;                     // a bearer token the server also accepts
    std::vector<std::string> exec_prefix;  // e.g. {"ip", "netns", "exec", name}
    std::string api_address = "127.0.0.1:0";
    std::string control_address = "127.0.0.1:0";
    // How the control port is reached; a loopback TCP dial by default.
    base::http::Dialer control_dial;
    // The server address the guest's kubeconfig names; the server's own address by default.
    std::string kubeconfig_server;
  };
  explicit FakeCluster(Options o);
  ~FakeCluster();  // stops the server
  FakeCluster(const FakeCluster&) = delete;
  FakeCluster& operator=(const FakeCluster&) = delete;

  bool ok() const { return port_ != 0; }
  int port() const { return port_; }
  int control_port() const { return control_port_; }
  // "ca.pem", "cli.pem", "cli.key", ...: made once per process.
  std::string Pem(const std::string& name) const;

  // The kubeconfig the guest would send (everything named default): the client certificate
  // when `with_cert`, the token when not empty.
  std::string GuestKubeconfig(bool with_cert = true, const std::string& token = "") const;

  nlohmann::json Control(const std::string& method, const std::string& path,
                         const std::string& body = "");
  void AddPod(const std::string& ns, const std::string& name);
  nlohmann::json Stats() { return Control("GET", "/stats"); }
  // Waits (up to 30 s, scaled) until the server has seen `n` watch requests in all.
  void AwaitWatches(int n);

 private:
  Options o_;
  pid_t pid_ = 0;
  int port_ = 0;
  int control_port_ = 0;
  std::unique_ptr<base::http::Client> control_;
};

}  // namespace vodu::vnet::services::k8s::testing

#endif  // TAMS_VODU_VNET_SERVICES_HCONTROL_K8S_FAKE_CLUSTER_H_
