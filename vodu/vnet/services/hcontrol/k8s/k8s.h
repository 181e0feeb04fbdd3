// File: vodu/vnet/services/hcontrol/k8s/k8s.h
//
// The Kubernetes state relay of host control. When the guest's single-node cluster is up, the
// guest agent sends its kubeconfig (`OnK8sConfigReady`); the relay then
//   1. merges it into the user's ~/.kube/config (kubeconfig.h says how; written atomically,
//      mode 0600), so that kubectl on this machine reaches the cluster, and
//   2. opens its own API client to the cluster (the guest's TCP port 6443 through the
//      user-mode stack) and watches pods and services in all namespaces; every change posts a
//      UI event {"k8s": {"currentPods": [...], "currentServices": [...], "stopped": false}},
//      at once and then at most once more per 250 ms.
// The client is also what the control methods that delete pods and services use.
//
//   K8sState k8s({.dial = [&](uint16_t port, base::http::Deadline d) {
//                   return network.DialGuestTcp(port, d); },
//                 .post_ui_event = vodu::vzf::SwextIpcNotifyUIEvent});
//   TAMS_RETURN_IF_ERROR(k8s.OnK8sConfigReady(kubeconfig_from_guest));
//   k8s.ReportGuiStarted();                        // the lists now, for a new application
//   TAMS_RETURN_IF_ERROR(k8s.DeletePod("default", "web-1"));
//   k8s.StopWatches();                             // the Docker machine stopped
//
// Contract:
// - OnK8sConfigReady errors: "parse new config: ...", "read old config: ..." (the user's file
//   exists but cannot be read: nothing is written), "parse old config: ...", "encode merged
//   config: ...", "write kube config: ...", "load kubeconfig: ...", "create k8s client: ...".
//   Up to the write the user's file is unchanged; any failure leaves the previous client and
//   watches running. Calls are serialised, so two overlapping calls never interleave their
//   reads and writes of the file.
// - DeletePod / DeleteService: kUnavailable "kubernetes not running" before the first
//   successful OnK8sConfigReady; otherwise the API server's answer (apiclient.h).
// - StopWatches ends the watches and the debouncer and keeps the client (deletes still work);
//   it posts nothing (the caller sends the "stopped" event with its Docker member).
// - ReportGuiStarted posts the current lists at once when watches run; otherwise nothing.
// - `post_ui_event` runs on the debouncer's tasks, never two at once, never after StopWatches
//   or the destructor returned.
// - The kubeconfig's tokens and keys are never logged.
//
// Thread safety: every member may be called from any thread at any time.
#ifndef TAMS_VODU_VNET_SERVICES_HCONTROL_K8S_K8S_H_
#define TAMS_VODU_VNET_SERVICES_HCONTROL_K8S_K8S_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/http/stream.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "nlohmann/json.hpp"
#include "vodu/uitypes/uitypes.h"
#include "vodu/vnet/services/hcontrol/k8s/apiclient.h"

namespace vodu::vnet::services::k8s {

// The guest's port of the API server.
inline constexpr uint16_t kApiServerPort = 6443;
inline constexpr base::Duration kReportPeriod = std::chrono::milliseconds(250);

// The Kubernetes member of a UI event for the current lists.
nlohmann::json K8sEventJson(nlohmann::json pods, nlohmann::json services, bool stopped);

class K8sState {
 public:
  struct Options {
    // Dials the guest's TCP port (the API server on 6443) through the stack.
    std::function<base::Result<std::unique_ptr<base::http::Stream>>(uint16_t port,
                                                                    base::http::Deadline)>
        dial;
    std::string kube_dir;                                        // conf::KubeDir() by default
    std::function<void(const uitypes::UIEvent&)> post_ui_event;  // vzf::SwextIpcNotifyUIEvent
    base::Clock* clock = nullptr;                                // debounce timing; real when null
    // Whether "tamsider" becomes the current context; vmconfig's docker.set_context by
    // default.
    std::function<bool()> set_context;
    // The API client's request limits (tests shorten the watches).
    ApiClient::Options api;
  };
  explicit K8sState(Options o);
  ~K8sState();  // stops the watches
  K8sState(const K8sState&) = delete;
  K8sState& operator=(const K8sState&) = delete;

  base::Status OnK8sConfigReady(const std::string& kubeconfig) TAMS_LOCKS_EXCLUDED(mu_);
  base::Status DeletePod(const std::string& ns, const std::string& name) TAMS_LOCKS_EXCLUDED(mu_);
  base::Status DeleteService(const std::string& ns, const std::string& name)
      TAMS_LOCKS_EXCLUDED(mu_);
  void ReportGuiStarted() TAMS_LOCKS_EXCLUDED(mu_);
  void StopWatches() TAMS_LOCKS_EXCLUDED(mu_);

  // The pods the watch holds now (an empty list without watches).
  nlohmann::json PodsForTesting() const TAMS_LOCKS_EXCLUDED(mu_);

 private:
  struct Watches;
  // The client, or "kubernetes not running".
  base::Result<std::shared_ptr<ApiClient>> Client() const TAMS_LOCKS_EXCLUDED(mu_);
  std::unique_ptr<Watches> StartWatches(std::shared_ptr<ApiClient> client);
  base::Status Merge(const std::string& kubeconfig, nlohmann::json* fresh)
      TAMS_REQUIRES(config_mu_);

  const Options o_;
  base::Mutex config_mu_ TAMS_ACQUIRED_BEFORE(mu_);  // serialises OnK8sConfigReady
  mutable base::Mutex mu_;
  std::shared_ptr<ApiClient> client_ TAMS_GUARDED_BY(mu_);
  std::unique_ptr<Watches> watches_ TAMS_GUARDED_BY(mu_);
};

}  // namespace vodu::vnet::services::k8s

#endif  // TAMS_VODU_VNET_SERVICES_HCONTROL_K8S_K8S_H_
