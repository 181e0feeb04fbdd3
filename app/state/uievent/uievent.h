// File: app/state/uievent/uievent.h
//
// The UI event as the application reads it: the one JSON document in which the service
// announces every change (a new service process, readiness, the configuration, the machines,
// the Docker engine's lists and exit, the Kubernetes lists).
//
//   base::Result<UIEvent> e = DecodeUIEvent(text);
//   if (!e) Log("Failed to decode notification " + ... + " - error = " + e.error().message());
//   if (e->docker && e->docker->currentContainers) Replace(*e->docker->currentContainers);
//
// Decoding rules:
// - Keys of record objects are converted from snake_case before they are matched
//   (state_ready reads as stateReady; the service's camelCase keys pass unchanged; the
//   configuration's "docker.set_context" reads as "docker.setContext"); the keys of labels,
//   annotations and other string maps are never converted.
// - Every member may be absent or null (the same), except `stateReady` in `vodu`, `stopped` in
//   `k8s` and `status` in `exited`, which are required whenever the record holding them is
//   present. A list that is present replaces the receiver's list; absent means unchanged.
// - Dates are ISO 8601 with whole seconds and a zone designator.
// - Keys no record names are ignored, at every level.
// - Any failure fails the whole document: nothing of it is returned.
// - Input is limited to kMaxUIEventBytes and to base::jsonfield's nesting depth.
//
// Errors: kind kProtocol, with the path of the field that failed, for example
//   json: k8s.currentPods[0].metadata.creationTimestamp: ...
//
// Thread safety: DecodeUIEvent may be called from any thread; it keeps no state but its pool.
#ifndef TAMS_APP_STATE_UIEVENT_UIEVENT_H_
#define TAMS_APP_STATE_UIEVENT_UIEVENT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/docker/records.h"
#include "app/state/k8s/records.h"
#include "app/state/machines/machines.h"
#include "app/state/wire/wire.h"
#include "base/error.h"
#include "base/jsonfield/jsonfield.h"

namespace app {

// Larger than any list the service sends (5,000 containers with ports and mounts, as many
// images, volumes and pods, take about 40 MiB), small enough that a forged document cannot
// exhaust memory.
inline constexpr size_t kMaxUIEventBytes = 256u << 20;

struct UIExitEvent {
  int64_t status = 0;
  std::optional<std::string> message;
  bool operator==(const UIExitEvent& o) const;
};

struct UIEvent {
  struct Vodu {
    std::optional<int64_t> newDaemonPid;
    bool stateReady = false;
    std::optional<wire::VmConfig> vmConfig;
    bool operator==(const Vodu&) const = default;
  };
  struct Rada {
    std::optional<std::vector<machines::ContainerRecord>> currentMachines;
    bool operator==(const Rada&) const = default;
  };
  struct Docker {
    std::optional<std::vector<docker::DKContainer>> currentContainers;
    std::optional<std::vector<docker::DKVolume>> currentVolumes;
    std::optional<std::vector<docker::DKImage>> currentImages;
    std::optional<docker::DKSystemDf> currentSystemDf;
    std::optional<UIExitEvent> exited;
    bool operator==(const Docker& o) const;
  };
  struct K8s {
    std::optional<std::vector<k8s::K8SPod>> currentPods;
    std::optional<std::vector<k8s::K8SService>> currentServices;
    bool stopped = false;
    bool operator==(const K8s&) const = default;
  };

  std::optional<Vodu> vodu;
  std::optional<Rada> rada;
  std::optional<Docker> docker;
  std::optional<K8s> k8s;
  bool operator==(const UIEvent&) const = default;
};

// Decodes one document (see the file comment). The long lists of a long document (containers,
// images, volumes, pods, ...) are read in parts at once on the decoding pool, the calling thread
// among its threads; the call returns when the whole document is read.
base::Result<UIEvent> DecodeUIEvent(std::string_view json);
// The same with lists split as `parallel` says (no runner: all on the calling thread).
base::Result<UIEvent> DecodeUIEvent(std::string_view json,
                                    const base::jsonfield::ParallelOptions& parallel);

// The decoding pool's runner: a few worker threads (one less than the processors, at most 7)
// made on first use and kept for the life of the process; the calling thread reads parts too.
const base::jsonfield::ParallelRunner& UIEventDecodePool();
// The part size DecodeUIEvent cuts lists into, and the size of the shortest document whose
// lists it splits (measured with bench/gui-uievent-decode).
inline constexpr size_t kUIEventPartBytes = 128u << 10;
inline constexpr size_t kUIEventSplitBytes = 1u << 20;

TAMS_JSON_RECORD(UIExitEvent);
TAMS_JSON_RECORD(UIEvent::Vodu);
TAMS_JSON_RECORD(UIEvent::Rada);
TAMS_JSON_RECORD(UIEvent::Docker);
TAMS_JSON_RECORD(UIEvent::K8s);
TAMS_JSON_RECORD(UIEvent);

}  // namespace app

#endif  // TAMS_APP_STATE_UIEVENT_UIEVENT_H_
