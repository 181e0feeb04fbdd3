/*
 * Mirrors one kind of Kubernetes object into a sorted map, on a single background task. Run lists
 * everything and hands it to Replace, then watches and hands each event to Apply; both say whether
 * the map changed, and only then does on_change run. mu_ guards the map and the stop flag,
 * join_mu_ the task handle. on_change is called with neither held, so it may call List.
 */
#include "vodu/vnet/services/hcontrol/k8s/informer.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "vodu/vnet/services/hcontrol/k8s/records.h"

namespace vodu::vnet::services::k8s {

using nlohmann::json;

Informer::Informer(Options o)
    : o_(std::move(o)),
      clock_(o_.clock != nullptr ? o_.clock : base::Clock::Real()),
      what_(ResourceName(o_.resource)) {}

void Informer::Start() {
  base::MutexLock lock(&join_mu_);
  // A second Start does nothing, and neither does a Start after Stop, since cancel_ stays
  // cancelled for good.
  if (task_.joinable() || cancel_.cancelled()) return;
  task_ = base::StartTask("k8s " + what_ + " watch", "vodu/vnet/services/hcontrol/k8s",
                          [this] { Run(); });
}

Informer::~Informer() { Stop(); }

// The flag and signal wake a back-off wait, and Cancel ends a request in flight; both must come
// before Join, or it could wait for a whole watch. mu_ is released first because the task takes it
// too.
void Informer::Stop() {
  {
    base::MutexLock lock(&mu_);
    stopped_ = true;
    cv_.SignalAll();
  }
  cancel_.Cancel();
  base::MutexLock lock(&join_mu_);
  if (task_.joinable()) task_.Join();
}

json Informer::List() const {
  base::MutexLock lock(&mu_);
  json out = json::array();
  for (const auto& [key, obj] : objects_) out.push_back(obj);
  return out;
}

bool Informer::Wait(base::Duration d) {
  base::MutexLock lock(&mu_);
  // The deadline is fixed once, so a wake-up without a stop waits only for what is left of d.
  base::TimePoint until = clock_->Now() + d;
  while (!stopped_ && clock_->WaitUntil(&cv_, &mu_, until)) {
  }
  return !stopped_;
}

bool Informer::Replace(json items) {
  std::map<std::string, json> fresh;
  size_t dropped = 0;
  for (json& obj : items) {
    std::string key = ObjectKey(obj);
    if (key.empty()) continue;
    // Once the map is full, a key it already holds is still overwritten; only new keys count as
    // dropped.
    if (fresh.size() >= kMaxObjects && !fresh.contains(key)) {
      ++dropped;
      continue;
    }
    fresh[key] = std::move(obj);
  }
  if (dropped > 0) {
    base::LogWarn("k8s watch: too many objects, some left out",
                  {{"resource", what_}, {"dropped", std::to_string(dropped)}});
  }
  base::MutexLock lock(&mu_);
  // Whole objects are compared, so listing again after a broken watch causes no callback when
  // nothing differs.
  if (fresh == objects_) return false;
  objects_ = std::move(fresh);
  return true;
}

bool Informer::Apply(const ApiClient::WatchEvent& e) {
  std::string key = ObjectKey(e.object);
  if (key.empty()) return false;
  base::MutexLock lock(&mu_);
  if (e.type == "DELETED") return objects_.erase(key) > 0;
  // Other types, such as BOOKMARK, leave the map alone, yet Run still takes the version they
  // carry.
  if (e.type != "ADDED" && e.type != "MODIFIED") return false;
  auto it = objects_.find(key);
  if (it == objects_.end()) {
    if (objects_.size() >= kMaxObjects) return false;
    objects_.emplace(key, e.object);
    return true;
  }
  if (it->second == e.object) return false;
  it->second = e.object;
  return true;
}

void Informer::Run() {
  base::Duration backoff = o_.min_backoff;
  auto fail = [&](const base::Error& err, const char* step) {
    base::LogWarn("k8s watch failed",
                  {{"resource", what_}, {"step", step}, {"error", err.message()}});
    // Waits first and doubles afterwards: with the defaults, repeated list failures wait 1, 2, 4,
    // 8, 16 and then 30 seconds.
    bool go_on = Wait(backoff);
    backoff = std::min(backoff * 2, o_.max_backoff);
    return go_on;
  };
  for (;;) {
    {
      base::MutexLock lock(&mu_);
      if (stopped_) return;
    }
    base::Result<ApiClient::ListResult> list = o_.client->List(o_.resource, &cancel_);
    if (cancel_.cancelled()) return;
    if (!list) {
      if (!fail(list.error(), "list")) return;
      continue;
    }
    backoff = o_.min_backoff;
    if (Replace(std::move(list->items)) && o_.on_change) o_.on_change();
    std::string version = list->resource_version;
    for (;;) {
      size_t events = 0;
      base::Status st =
          o_.client->Watch(o_.resource, version, cancel_, [&](ApiClient::WatchEvent&& e) {
            ++events;
            std::string v = ObjectVersion(e.object);
            // Moves the resume point even when Apply changes nothing, so the next watch does not
            // ask for these events again.
            if (!v.empty()) version = v;
            if (Apply(e) && o_.on_change) o_.on_change();
          });
      if (cancel_.cancelled()) return;
      if (st) {
        // The server ended the watch: go on from the last version, after a pause when it
        // brought nothing (a server that ends every watch at once is not asked in a loop).
        if (events == 0 && !Wait(o_.min_backoff)) return;
        continue;
      }
      if (st.error().Is(kErrGone)) break;  // list again at once
      if (!fail(st.error(), "watch")) return;
      // Back to a full list, not to the old version: changes missed around the failure are picked
      // up by Replace.
      break;
    }
  }
}

}  // namespace vodu::vnet::services::k8s
