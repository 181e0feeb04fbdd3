// File: vodu/vnet/services/hcontrol/k8s/apiclient.h
//
// A small client of the Kubernetes API server in the guest: list and watch pods or services
// across all namespaces, and delete one by namespace and name. Every connection comes from one
// dialer (the guest's TCP port 6443 through the user-mode stack), whatever address the
// kubeconfig names; the address still names the peer of the TLS check and the Host header.
//
//   TAMS_ASSIGN_OR_RETURN(auto c, ApiClient::Create(access, dial_6443));
//   TAMS_ASSIGN_OR_RETURN(ApiClient::ListResult pods, c->List(Resource::kPods));
//   Canceller stop;
//   c->Watch(Resource::kPods, pods.resource_version, stop,
//            [](ApiClient::WatchEvent&& e) { ... });   // returns when the server ends it
//   TAMS_RETURN_IF_ERROR(c->Delete(Resource::kPods, "default", "web-1"));
//
// Contract:
// - Authentication: the client certificate and key of the kubeconfig, or its bearer token; TLS
//   checks the server against the kubeconfig's CA data (the system store without it) unless the
//   kubeconfig asks to skip it. Plain http:// servers are spoken to without TLS. Nothing is run
//   and no file is read for credentials. No proxy.
// - List and Delete are bounded by the request timeout (15 s by default). A watch asks the
//   server to end it after `watch_seconds` and is bounded by that plus the request timeout; it
//   ends early when its Canceller is cancelled (kCancelled).
// - Sizes: a list body is at most kMaxListBytes; one watch event line at most
//   kMaxWatchLineBytes; more ends the request with kErrBodyTooLarge.
// - Errors: the server's Status message when it sent one (`pods "x" not found`, kind kNotFound
//   for 404, kPermissionDenied for 401 and 403), else "the server responded with HTTP <code>";
//   a resource version that is too old (HTTP 410, or a watch ERROR event with code 410) carries
//   the tag kErrGone, and the caller lists again. Transport errors come from base/http.
//   Delete refuses empty names, "." and "..", and escapes every other byte that a path
//   segment may not hold.
// - The bearer token and keys are never logged nor put into error texts.
//
// Thread safety: an ApiClient may be used by many threads at once; a Canceller too.
#ifndef TAMS_VODU_VNET_SERVICES_HCONTROL_K8S_APICLIENT_H_
#define TAMS_VODU_VNET_SERVICES_HCONTROL_K8S_APICLIENT_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/client.h"
#include "base/http/stream.h"
#include "nlohmann/json.hpp"
#include "vodu/vnet/services/hcontrol/k8s/kubeconfig.h"
#include "vodu/vnet/services/hcontrol/k8s/records.h"

namespace vodu::vnet::services::k8s {

inline constexpr size_t kMaxListBytes = 64 << 20;
inline constexpr size_t kMaxWatchLineBytes = 8 << 20;

enum class Resource { kPods, kServices };
// "pods", "services".
std::string_view ResourceName(Resource r);

// Closes the connections of the requests it was given to, at once and for good: a request
// started after Cancel fails with kCancelled without dialling.
class Canceller {
 public:
  Canceller();
  ~Canceller();
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;

  void Cancel();
  bool cancelled() const;
  // `dial` whose streams Cancel closes.
  base::http::Dialer Wrap(base::http::Dialer dial) const;

  struct State;  // shared with the streams it closes (apiclient.cc)

 private:
  std::shared_ptr<State> state_;
};

class ApiClient {
 public:
  struct Options {
    std::chrono::milliseconds timeout{std::chrono::seconds(15)};
    int watch_seconds = 240;
  };
  static base::Result<std::shared_ptr<ApiClient>> Create(const ClusterAccess& access,
                                                         base::http::Dialer dial, Options options);
  static base::Result<std::shared_ptr<ApiClient>> Create(const ClusterAccess& access,
                                                         base::http::Dialer dial) {
    return Create(access, std::move(dial), Options());
  }
  ~ApiClient();

  using ListResult = k8s::ListResult;
  // With `cancel`, the request ends (kCancelled) when it is cancelled.
  base::Result<ListResult> List(Resource r, const Canceller* cancel = nullptr);

  using WatchEvent = k8s::WatchEvent;
  // Streams the changes after `resource_version` to `on_event` until the server ends the
  // watch (Ok), an ERROR event or a failure (its error), or `cancel` (kCancelled).
  base::Status Watch(Resource r, const std::string& resource_version, const Canceller& cancel,
                     const std::function<void(WatchEvent&&)>& on_event);

  base::Status Delete(Resource r, const std::string& ns, const std::string& name);

 private:
  struct Impl;
  explicit ApiClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vodu::vnet::services::k8s

#endif  // TAMS_VODU_VNET_SERVICES_HCONTROL_K8S_APICLIENT_H_
