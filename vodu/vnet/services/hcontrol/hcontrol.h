// File: vodu/vnet/services/hcontrol/hcontrol.h
//
// Host control ("hc"): the RPC service that the guest agent calls on TCP port 8300 of the second
// services address, inside the user-mode stack. The guest asks for facts of this host (the user,
// the time zone, SSH keys, git and Docker settings, extra certificate authorities) and reports
// its state (Docker and Kubernetes, NFS readiness, UI events, notifications). The wire is Go's
// net/rpc over gob streams (gob/rpc.h); every method is "hc." and its name:
//
//   | method                  | argument            | reply               |
//   | Ping                    | None                | None                |
//   | StartForward            | ForwardSpec         | None                |
//   | StopForward             | ForwardSpec         | None                |
//   | GetUser                 | None                | User                |
//   | GetTimezone             | None                | string              |
//   | GetSSHAuthorizedKeys    | None                | string              |
//   | GetSSHAgentSockets      | None                | SSHAgentSockets     |
//   | GetGitConfig            | None                | map[string]string   |
//   | GetDockerMachineConfig  | None                | DockerMachineConfig |
//   | GetExtraCaCertificates  | None                | []string            |
//   | GetInitConfig           | None                | InitConfig          |
//   | Notify                  | Notification        | None                |
//   | OnUIEvent               | string              | None                |
//   | AddFsnotifyRef          | string              | None                |
//   | RemoveFsnotifyRef       | string              | None                |
//   | AddDockerBridge         | DockerBridgeConfig  | int                 |
//   | RemoveDockerBridge      | DockerBridgeConfig  | int                 |
//   | ClearDockerState        | DockerExitInfo      | None                |
//   | OnNfsReady              | None                | None                |
//   | OnK8sConfigReady        | string              | None                |
//
//   TAMS_ASSIGN_OR_RETURN(auto hc, ListenHcontrol(*network, pellitonaddr::Services2IP4()));
//   hc->SetGuestAgent(agent);
//   hc->SetVmNotifier(notifier);       // a fsnotify::VmNotifier
//   hc->SetNfsPort(nfs_port);
//   ...
//   (void)hc->InternalUnmountNfs();    // at a stop request and at exit
//   hc->Close();                       // before the network closes
//
// Every container in the VM reaches this port as well as the guest agent does, so what the
// guest may ask of this host is limited:
// - `StartForward` listens on unix sockets only inside the run directory and only at a path
//   where nothing exists yet (so it never removes or replaces a socket of the service or the
//   user), and on TCP or UDP only at loopback addresses. `StopForward` stops only forwards the
//   guest started; the service's own forwards stay.
// - `Notify` takes only URLs of the schemes http, https and tamsider (or none).
// - `OnUIEvent` posts only a document that decodes as a UI event.
// - `GetSSHAuthorizedKeys` answers public keys only.
//
// Contract:
// - One task per connection reads requests; each call runs in a task of its own (at most
//   kMaxCallsPerConnection at once per connection, at most kMaxConnections connections), so
//   calls may finish out of order; responses are written one at a time and carry the request's
//   Seq. A method's error travels as its text; unknown names get net/rpc's own texts ("rpc:
//   can't find service hc.X", "rpc: can't find method hc.X", "rpc: service/method request
//   ill-formed: X").
// - A stream that is not gob, or a header that is not a request, ends that connection only
//   (logged at warning level as "hcontrol: connection ended"); an argument of the wrong type is
//   answered with the decoder's error and the connection goes on.
// - The Kubernetes relay (k8s::K8sState) and the NFS mount (conf::nfsmnt::NfsMount) belong to
//   the server; the core's calls reach them through backend::HcontrolServer.
// - `NewHcontrol` makes a server that listens nowhere (the listener could not be opened): the
//   core's own calls still work.
//
// Thread safety: every method may be called from any thread. `Close` waits for the connection
// tasks; calls still running keep what they use alive.
#ifndef TAMS_VODU_VNET_SERVICES_HCONTROL_HCONTROL_H_
#define TAMS_VODU_VNET_SERVICES_HCONTROL_HCONTROL_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "pkg/tcpip/address.h"
#include "vodu/backend/backend.h"
#include "vodu/conf/nfsmnt/nfsmnt.h"
#include "vodu/uitypes/uitypes.h"
#include "vodu/vmconfig/vmconfig.h"
#include "vodu/vnet/network.h"
#include "vodu/vnet/services/hcontrol/gob/gob.h"
#include "vodu/vnet/services/hcontrol/k8s/k8s.h"
#include "vodu/vnet/services/sshagent/sshagent.h"

namespace vodu::vnet::services::hcsrv {

inline constexpr uint16_t kHcontrolPort = 8300;
inline constexpr size_t kMaxConnections = 16;
inline constexpr size_t kMaxCallsPerConnection = 32;

// The records on the wire (field names are the protocol's).
namespace records {
gob::TypeRef None();
gob::TypeRef ForwardSpec();
gob::TypeRef User();
gob::TypeRef SSHAgentSockets();
gob::TypeRef DockerMachineConfig();
gob::TypeRef InitConfig();
gob::TypeRef Notification();
gob::TypeRef DockerBridgeConfig();
gob::TypeRef DockerExitInfo();
}  // namespace records

// The host's own facilities that the methods use; the real ones where a member is empty.
struct Options {
  std::string localtime = "/etc/localtime";
  std::function<base::Result<std::vector<std::string>>()> extra_ca_certs;
  std::function<base::Status(const uitypes::Notification&)> notify;
  std::function<void(const std::string& json)> post_ui_event_raw;
  std::function<void(const uitypes::UIEvent&)> post_ui_event;
  std::function<sshagent::AgentSockets()> agent_sockets;
  std::function<base::Result<std::shared_ptr<const vmconfig::VmConfig>>()> config;
  // Run directory (the unix forwards' home); conf::RunDir() when empty, whose error is then a
  // unix forward request's.
  std::string run_dir;
  // The Kubernetes relay; its dialer reaches the guest through the network when empty.
  k8s::K8sState::Options k8s;
  conf::nfsmnt::NfsMount::Options nfs;
};

class HcontrolServer final : public backend::HcontrolServer {
 public:
  ~HcontrolServer() override;
  HcontrolServer(const HcontrolServer&) = delete;
  HcontrolServer& operator=(const HcontrolServer&) = delete;

  // Stops accepting, ends the connections and waits for their tasks. Idempotent.
  void Close();

  // One call as the RPC layer makes it (also for tests): the reply, or the error text.
  base::Result<gob::Value> Call(const std::string& service_method, const gob::Value& arg);

  // backend::HcontrolServer
  void SetGuestAgent(std::shared_ptr<backend::GuestAgentClient> agent) override;
  void SetVmNotifier(std::shared_ptr<backend::VmNotifier> notifier) override;
  void SetNfsPort(uint16_t port) override;
  base::Status InternalUnmountNfs() override;
  base::Status K8sDeletePod(const std::string& ns, const std::string& name) override;
  base::Status K8sDeleteService(const std::string& ns, const std::string& name) override;
  void K8sReportGuiStarted() override;

  struct Impl;

 private:
  friend base::Result<std::unique_ptr<HcontrolServer>> ListenHcontrol(Network&,
                                                                      const pkg::tcpip::Address&,
                                                                      Options);
  friend std::unique_ptr<HcontrolServer> NewHcontrol(Network&, Options);
  explicit HcontrolServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Listens on {address, 8300} (IPv4) in the network's stack and serves in tasks. Errors: the
// listener's. The network must outlive the server.
base::Result<std::unique_ptr<HcontrolServer>> ListenHcontrol(Network& network,
                                                             const pkg::tcpip::Address& address,
                                                             Options o = {});
// A server without a listener.
std::unique_ptr<HcontrolServer> NewHcontrol(Network& network, Options o = {});

// The GetGitConfig parse of a .gitconfig text (section "." key -> value).
std::map<std::string, std::string> ParseGitConfig(const std::string& text);

}  // namespace vodu::vnet::services::hcsrv

#endif  // TAMS_VODU_VNET_SERVICES_HCONTROL_HCONTROL_H_
