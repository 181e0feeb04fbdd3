// File: vodu/vnet/services/hcontrol/k8s/informer.h
//
// A local copy of one kind of object (pods or services, all namespaces) kept current by a
// list followed by a watch, and a callback at each change.
//
//   Informer pods({.client = client, .resource = Resource::kPods,
//                  .on_change = [&] { debounce.Trigger(); }});
//   pods.Start();
//   nlohmann::json now = pods.List();   // the cached objects, as the server sent them
//   pods.Stop();
//
// Contract:
// - One task per informer (from Start on) lists the objects, replaces the cache (`on_change` runs when that
//   changed it) and watches from the list's resource version; every ADDED, MODIFIED and DELETED
//   event updates the cache and runs `on_change`. A watch that the server ends is started again
//   from the last version seen; a version too old (410) lists again at once; any other failure
//   is logged at warning level and retried after a back-off that doubles from `min_backoff` to
//   `max_backoff` and starts again after a successful list.
// - `on_change` runs on the informer's task; it must not block for long nor call Stop.
// - At most kMaxObjects objects are kept; further new ones are left out (logged once per list).
// - List returns an array (never null) in namespace/name order.
// - Stop (and the destructor) ends the watch's connection and waits for the task; after it
//   returns `on_change` is not called again.
//
// Thread safety: List and Stop may be called from any thread.
#ifndef TAMS_VODU_VNET_SERVICES_HCONTROL_K8S_INFORMER_H_
#define TAMS_VODU_VNET_SERVICES_HCONTROL_K8S_INFORMER_H_

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/thread_annotations.h"
#include "nlohmann/json.hpp"
#include "vodu/vnet/services/hcontrol/k8s/apiclient.h"

namespace vodu::vnet::services::k8s {

inline constexpr size_t kMaxObjects = 100000;

class Informer {
 public:
  struct Options {
    std::shared_ptr<ApiClient> client;  // required
    Resource resource = Resource::kPods;
    std::function<void()> on_change;
    base::Clock* clock = nullptr;  // back-off waits; real when null
    base::Duration min_backoff = std::chrono::seconds(1);
    base::Duration max_backoff = std::chrono::seconds(30);
  };
  explicit Informer(Options o);
  ~Informer();
  Informer(const Informer&) = delete;
  Informer& operator=(const Informer&) = delete;

  // Starts the task (once).
  void Start() TAMS_LOCKS_EXCLUDED(join_mu_);
  nlohmann::json List() const TAMS_LOCKS_EXCLUDED(mu_);
  void Stop() TAMS_LOCKS_EXCLUDED(mu_, join_mu_);

 private:
  void Run();
  // Replaces the cache; whether that changed it.
  bool Replace(nlohmann::json items) TAMS_LOCKS_EXCLUDED(mu_);
  // Applies one watch event; whether it changed the cache.
  bool Apply(const ApiClient::WatchEvent& e) TAMS_LOCKS_EXCLUDED(mu_);
  // Waits `d` or until Stop; false when stopped.
  bool Wait(base::Duration d) TAMS_LOCKS_EXCLUDED(mu_);

  const Options o_;
  base::Clock* const clock_;
  const std::string what_;  // "pods"
  Canceller cancel_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  bool stopped_ TAMS_GUARDED_BY(mu_) = false;
  std::map<std::string, nlohmann::json> objects_ TAMS_GUARDED_BY(mu_);  // by "namespace/name"
  base::Mutex join_mu_;
  base::Task task_ TAMS_GUARDED_BY(join_mu_);
};

}  // namespace vodu::vnet::services::k8s

#endif  // TAMS_VODU_VNET_SERVICES_HCONTROL_K8S_INFORMER_H_
