#include "app/state/uievent/uievent.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "app/shell/keycase/keycase.h"
#include "app/shell/text/text.h"
#include "base/workerpool.h"

namespace app {

namespace jf = base::jsonfield;
constexpr uint32_t kOpt = jf::kOmitEmpty | jf::kEmptyNotNull;

bool UIExitEvent::operator==(const UIExitEvent& o) const {
  return status == o.status && text::Same(message, o.message);
}

bool UIEvent::Docker::operator==(const Docker& o) const {
  // DKSystemDf has no equality of its own (it is only read and written); compare its JSON.
  bool df = currentSystemDf.has_value() == o.currentSystemDf.has_value() &&
            (!currentSystemDf || jf::Encode(*currentSystemDf) == jf::Encode(*o.currentSystemDf));
  return currentContainers == o.currentContainers && currentVolumes == o.currentVolumes &&
         currentImages == o.currentImages && df && exited == o.exited;
}

TAMS_JSON_RECORD(UIExitEvent) {
  static const jf::RecordTable& t = jf::Table<UIExitEvent>("UIExitEvent", jf::kKeepOrder)
                                        .Field("status", &UIExitEvent::status)
                                        .Field("message", &UIExitEvent::message, kOpt)
                                        .Build();
  return t;
}

TAMS_JSON_RECORD(UIEvent::Vodu) {
  using V = UIEvent::Vodu;
  static const jf::RecordTable& t = jf::Table<V>("UIEvent.Vodu", jf::kKeepOrder)
                                        .Field("newDaemonPid", &V::newDaemonPid, kOpt)
                                        .Field("stateReady", &V::stateReady)
                                        .Field("vmConfig", &V::vmConfig, kOpt)
                                        .Build();
  return t;
}

TAMS_JSON_RECORD(UIEvent::Rada) {
  using R = UIEvent::Rada;
  static const jf::RecordTable& t = jf::Table<R>("UIEvent.Rada", jf::kKeepOrder)
                                        .Field("currentMachines", &R::currentMachines, kOpt)
                                        .Build();
  return t;
}

TAMS_JSON_RECORD(UIEvent::Docker) {
  using D = UIEvent::Docker;
  static const jf::RecordTable& t = jf::Table<D>("UIEvent.Docker", jf::kKeepOrder)
                                        .Field("currentContainers", &D::currentContainers, kOpt)
                                        .Field("currentVolumes", &D::currentVolumes, kOpt)
                                        .Field("currentImages", &D::currentImages, kOpt)
                                        .Field("currentSystemDf", &D::currentSystemDf, kOpt)
                                        .Field("exited", &D::exited, kOpt)
                                        .Build();
  return t;
}

TAMS_JSON_RECORD(UIEvent::K8s) {
  using K = UIEvent::K8s;
  static const jf::RecordTable& t = jf::Table<K>("UIEvent.K8s", jf::kKeepOrder)
                                        .Field("currentPods", &K::currentPods, kOpt)
                                        .Field("currentServices", &K::currentServices, kOpt)
                                        .Field("stopped", &K::stopped)
                                        .Build();
  return t;
}

TAMS_JSON_RECORD(UIEvent) {
  static const jf::RecordTable& t = jf::Table<UIEvent>("UIEvent", jf::kKeepOrder)
                                        .Field("vodu", &UIEvent::vodu, kOpt)
                                        .Field("rada", &UIEvent::rada, kOpt)
                                        .Field("docker", &UIEvent::docker, kOpt)
                                        .Field("k8s", &UIEvent::k8s, kOpt)
                                        .Build();
  return t;
}

const jf::ParallelRunner& UIEventDecodePool() {
  static const jf::ParallelRunner run = [](size_t n, const std::function<void(size_t)>& job) {
    // Made at the first document large enough to be read in parts (small ones never start its
    // threads) and kept for the life of the process (never destroyed: a reader may still
    // decode while static objects go away at exit).
    static base::WorkerPool* const pool = [] {
      const size_t cpus = std::max(1u, std::thread::hardware_concurrency());
      const size_t workers = std::clamp<size_t>(cpus - 1, 1, 7);
      return new base::WorkerPool({.workers = workers,
                                   .queue_capacity = 4 * workers,
                                   .name = "ui event decoder",
                                   .area = "app/state/uievent"});
    }();
    // Every thread takes the next part until none is left: the parts need not be of one cost.
    std::atomic<size_t> next{0};
    auto drain = [&] {
      for (size_t k = next.fetch_add(1); k < n; k = next.fetch_add(1)) job(k);
    };
    base::WorkerPool::Group helpers = pool->NewGroup();
    const size_t wanted = std::min(pool->workers(), n - 1);
    for (size_t i = 0; i < wanted; ++i) {
      if (!helpers.Submit([&] {
            drain();
            return base::Ok();
          })) {
        break;  // a pool that stopped: this thread reads the rest
      }
    }
    drain();
    (void)helpers.Wait();
  };
  return run;
}

base::Result<UIEvent> DecodeUIEvent(std::string_view json, const jf::ParallelOptions& parallel) {
  UIEvent e;
  TAMS_RETURN_IF_ERROR(jf::ParseDirect(json, e, kMaxUIEventBytes,
                                       {.rules = keycase::kReadRules, .parallel = parallel}));
  return e;
}

base::Result<UIEvent> DecodeUIEvent(std::string_view json) {
  return DecodeUIEvent(json, {.run = &UIEventDecodePool(),
                              .part_bytes = kUIEventPartBytes,
                              .min_bytes = kUIEventSplitBytes});
}

}  // namespace app
