#include "vodu/vzf/bridge/callbacks.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/log.h"
#include "base/task.h"

namespace vodu::vzf::bridge {
namespace {

std::atomic<int> fsevents_receivers{0};
std::atomic<uint64_t> fsevents_dropped{0};
constexpr auto kFseventsRecheck = std::chrono::milliseconds(100);

// The process-wide handle registry: handle -> machine.
base::Mutex registry_mu;
uintptr_t next_handle TAMS_GUARDED_BY(registry_mu) = 0;
std::map<uintptr_t, std::weak_ptr<MachineEvents>>& Registry() TAMS_REQUIRES(registry_mu) {
  static auto* r = new std::map<uintptr_t, std::weak_ptr<MachineEvents>>();
  return *r;
}

// The registered machine (null when it is gone); aborts on a handle that is not registered:
// the native side never calls back after the deinit callback.
std::shared_ptr<MachineEvents> Lookup(const char* callback, uintptr_t handle)
    TAMS_REQUIRES(registry_mu) {
  auto it = Registry().find(handle);
  if (it == Registry().end()) {
    fprintf(stderr, "fatal: machine %s callback for unknown handle %zu\n", callback,
            static_cast<size_t>(handle));
    abort();
  }
  return it->second.lock();
}

}  // namespace

base::Queue<base::Token>& SwextProxyChangesChan() {
  static auto* q = new base::Queue<base::Token>(1);
  return *q;
}
base::Queue<base::Token>& SwextNetPathChangesChan() {
  static auto* q = new base::Queue<base::Token>(1);
  return *q;
}
base::Queue<std::string>& SwextFseventsKrpcEventsChan() {
  static auto* q = new base::Queue<std::string>(0);
  return *q;
}

FseventsReceiver::FseventsReceiver() { fsevents_receivers.fetch_add(1); }
FseventsReceiver::~FseventsReceiver() { fsevents_receivers.fetch_sub(1); }
uint64_t FseventsDroppedBatches() { return fsevents_dropped.load(); }

uintptr_t RegisterMachine(const std::shared_ptr<MachineEvents>& events) {
  base::MutexLock lock(&registry_mu);
  uintptr_t h = ++next_handle;
  Registry()[h] = events;
  events->handle_.store(h);
  return h;
}

void UnregisterMachine(uintptr_t handle) {
  base::MutexLock lock(&registry_mu);
  auto it = Registry().find(handle);
  if (it == Registry().end()) return;
  if (auto events = it->second.lock()) events->handle_.store(0);
  Registry().erase(it);
}

void MachineEvents::Deliver(platform::vz::State s) {
  {
    base::MutexLock lock(&mu_);
    pending_.push_back(s);
    if (delivering_) return;
    delivering_ = true;
  }
  // One delivery task at a time keeps the states in order; the callback returns at once. The
  // task holds these events, not the service's machine: dropping the machine closes the queue,
  // which ends the task.
  base::Go("machine state", "vodu/vzf", [self = shared_from_this()] { self->DeliverLoop(); });
}

void MachineEvents::DeliverLoop() {
  while (true) {
    platform::vz::State s;
    {
      base::MutexLock lock(&mu_);
      if (pending_.empty()) {
        delivering_ = false;
        return;
      }
      s = pending_.front();
      pending_.pop_front();
    }
    (void)states_.Send(s);  // waits for room; fails only once the queue is closed
  }
}

}  // namespace vodu::vzf::bridge

using vodu::vzf::bridge::MachineEvents;

extern "C" void govzf_event_Machine_onStateChange(uintptr_t handle, int32_t state) {
  std::shared_ptr<MachineEvents> events;
  {
    base::MutexLock lock(&vodu::vzf::bridge::registry_mu);
    events = vodu::vzf::bridge::Lookup("state", handle);
  }
  if (events) events->Deliver(static_cast<platform::vz::State>(state));
}

extern "C" void govzf_event_Machine_deinit(uintptr_t handle) {
  base::MutexLock lock(&vodu::vzf::bridge::registry_mu);
  std::shared_ptr<MachineEvents> events = vodu::vzf::bridge::Lookup("deinit", handle);
  vodu::vzf::bridge::Registry().erase(handle);
  if (events) events->handle_.store(0);
}

extern "C" void swext_proxy_cb_changed(void) {
  base::LogDebug("sys proxy settings changed");
  (void)vodu::vzf::bridge::SwextProxyChangesChan().TrySend(base::Token{});
}

extern "C" void swext_net_cb_path_changed(void) {
  base::LogDebug("sys net path changed");
  (void)vodu::vzf::bridge::SwextNetPathChangesChan().TrySend(base::Token{});
}

extern "C" void swext_fsevents_cb_krpc_events(const uint8_t* buf, size_t len) {
  namespace b = vodu::vzf::bridge;
  const std::string batch(reinterpret_cast<const char*>(buf), len);
  // Waits in short rounds, so that a receiver that goes away is noticed.
  auto unattended = std::chrono::milliseconds(0);
  for (;;) {
    base::Status st = b::SwextFseventsKrpcEventsChan().SendFor(batch, b::kFseventsRecheck);
    if (st || st.error().Is(base::kErrQueueClosed)) return;
    if (b::fsevents_receivers.load() > 0) {
      unattended = std::chrono::milliseconds(0);
      continue;
    }
    unattended += b::kFseventsRecheck;
    if (unattended >= b::kFseventsUnattendedWait) break;
  }
  if (b::fsevents_dropped.fetch_add(1) == 0) {
    base::LogError("fsnotify: no forwarder receives file events, dropping them");
  }
}
