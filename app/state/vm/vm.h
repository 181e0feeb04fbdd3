// File: app/state/vm/vm.h
//
// `VmViewModel`: the one object that holds the application's live state (the service's state,
// the Linux machines, Docker's containers, volumes and images, Kubernetes' pods and services,
// the configuration, the error on screen, the flags that open alerts and sheets) and runs every
// action of the user. It lives on the main thread: all its fields are read and written there,
// and its published fields send one change notice per turn to the views that read them.
//
//   app::vm::VmViewModel vm(deps);        // ports wired to the real clients (ports.h)
//   vm.start();                           // start checks, "spawn-daemon", watch, report
//   vm.postUIEvent(std::move(event));     // from the UI-event reader's thread
//   co_await vm.waitForState(app::state::VmState::running);
//
// The service's state moves stopped -> spawning (start checks passed) -> starting (the pid
// printed by "spawn-daemon") -> running (the first machine list after a stop); stop() sets
// stopping, and the end of the service process (or a failed spawn) sets stopped, which empties
// every list and both configurations.
//
// Where this model departs from the plain reading of its rules, and why:
// - A failed Stop never leaves the state at stopping: nothing listening ("request") gives
//   stopped, any other failure the state before the stop.
// - A UI event's waits (the start sequence of `newDaemonPid`, the setup of `stateReady`) run on
//   their own, after the event's other members are applied: the ready event's configuration
//   could otherwise overwrite newer values once the setup (and its helper prompt) ends. A
//   `newDaemonPid` other than the pid being watched is watched.
// - A status-1 exit while the application's own Stop is in flight, or after the service
//   answered it (it answers before its clean-ups run), is the service's stop deadlock: it shows
//   `stopError` with vodu.log's text, not "failed to start".
// - Configuration patches run one after another, each on the configuration the previous one
//   left, so quick changes all survive; `setK8sEnabled` ends after a failed SetConfig.
// - `restartingMachines` keeps an id until the last overlapping restart of that machine ended.
// - vodu.log is read off the main thread, its last 4 MiB at most; errors are logged redacted
//   of secrets (the proxy's password is registered with the crash reporter).
// - Compose labels name absolute paths without NUL, or the action is refused; a working
//   directory that is not absolute is left out.
// - A UI event's lists are ordered on the thread that posts it (the reader's, which decoded
//   it), not on the main thread, and the lists they replace are freed off the main thread: an
//   event of thousands of containers then costs the main thread a swap and its notices. The
//   container list is published as a shared read-only list, so that a page builds its rows from
//   it on a worker while the main thread goes on.
// - Link requests of the setup go to the privileged helper only for the system's own link
//   targets.
//
// Without UI events (a service started with no session bus, or on another one): once the
// service answered and no event came for a few seconds (LivePoll), the model asks the service
// for its status every 2 s and its lists every 10 s, applies the lists as an event's, and
// publishes `liveUpdatesOff` (the status line's text, with why) once per spell, set until an
// event arrives again. A new service process in the status is followed as a `newDaemonPid`; a
// service that comes back after a stop while the events are still off is found by the status
// call too, and started as the window's own start would. Polling needs `VmDeps::after`.
#ifndef TAMS_APP_STATE_VM_VM_H_
#define TAMS_APP_STATE_VM_VM_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "app/shell/actiontracker/actiontracker.h"
#include "app/shell/exec/published.h"
#include "app/shell/exec/reclaimer.h"
#include "app/shell/exec/sharedlist.h"
#include "app/shell/exec/task.h"
#include "app/state/docker/records.h"
#include "app/state/errors/errors.h"
#include "app/state/k8s/records.h"
#include "app/state/machines/machines.h"
#include "app/state/uievent/uievent.h"
#include "app/state/vm/livepoll.h"
#include "app/state/vm/ports.h"
#include "app/state/wire/wire.h"

namespace app::vm {

using state::VmError;
using state::VmState;

// The fixed id of the built-in Docker machine.
inline constexpr char kDockerMachineId[] = "01GQQVF6C60000000000DOCKER";

struct ProfileChangedAlert {
  std::string profileRelPath;
  bool operator==(const ProfileChangedAlert&) const = default;
};
struct AddPathsAlert {
  std::vector<std::string> paths;
  bool operator==(const AddPathsAlert&) const = default;
};

struct VmDeps {
  exec::Executor* main = nullptr;
  VmServicePort* vodu = nullptr;
  RadaPort* rada = nullptr;
  ProcessPort* process = nullptr;
  PidWatchPort* daemon = nullptr;
  PrivHelperPort* privHelper = nullptr;
  PlatformPort* platform = nullptr;
  ErrorSinkPort* log = nullptr;
  // Frees the lists an event or a stop replaces, off the main thread; null frees them in place.
  exec::Reclaimer* reclaimer = nullptr;
  std::function<int64_t()> adminDismissCount;  // the preference "admin_dismissCount"
  VmPaths paths;
  // Runs `fn` on the main thread after `delay`, as a turn of `main`; unset: the model never
  // polls the service.
  std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)> after;
  std::function<LivePoll::Clock::time_point()> now;  // unset: the steady clock
  std::string sessionBus;  // this application's session bus address ("" when none)
};

class VmViewModel {
 public:
  explicit VmViewModel(VmDeps deps);
  VmViewModel(const VmViewModel&) = delete;
  VmViewModel& operator=(const VmViewModel&) = delete;

  // Published fields.
  exec::Published<bool> isVmRestarting;
  exec::Published<std::set<std::string>> restartingMachines;
  exec::Published<VmState> state;
  exec::Published<std::optional<std::vector<machines::ContainerRecord>>> containers;
  exec::Published<std::optional<VmError>> error;
  exec::Published<std::optional<wire::VmConfig>> appliedConfig;
  exec::Published<std::optional<wire::VmConfig>> config;
  // Shared read-only: a page builds its rows from it off the main thread.
  exec::Published<exec::SharedList<docker::DKContainer>> dockerContainers;
  exec::Published<std::optional<std::vector<docker::DKVolume>>> dockerVolumes;
  exec::Published<std::optional<std::vector<docker::DKImage>>> dockerImages;
  exec::Published<std::optional<docker::DKSystemDf>> dockerSystemDf;
  exec::Published<std::optional<std::vector<k8s::K8SPod>>> k8sPods;
  exec::Published<std::optional<std::vector<k8s::K8SService>>> k8sServices;
  exec::Published<std::optional<ProfileChangedAlert>> presentProfileChanged;
  exec::Published<std::optional<AddPathsAlert>> presentAddPaths;
  exec::Published<bool> presentCreateMachine;
  exec::Published<bool> presentCreateVolume;
  exec::Published<bool> isSshConfigWritable;
  exec::Published<bool> dockerEnableIPv6;
  exec::Published<std::string> dockerConfigJson;
  // The status line while the service's UI events do not arrive (LivePoll::OffText).
  exec::Published<std::optional<std::string>> liveUpdatesOff;

  // Plain fields.
  bool reachedRunning() const { return reachedRunning_; }
  bool dockerSystemDfRunning() const { return dockerSystemDfRunning_; }

  // Lifecycle.
  struct StartOutcome {
    bool failed = false;
    std::optional<exec::Task<void>> spawn;
  };
  void start();
  std::expected<std::optional<exec::Task<void>>, VmError> tryStart();
  StartOutcome tryStartReporting();
  exec::Task<RpcStatus> stop();
  exec::Task<void> restart();
  exec::Task<void> waitForState(VmState target);
  exec::Task<void> reportGuiStarted(bool ensureStarted);
  void advanceState(VmState target);
  void advanceStateOnMain(VmState target);
  bool isDockerRunning() const;
  // Any thread.
  void onDaemonExit(ExitReason reason);

  // UI events: the post functions may be called from any thread. postUIEvent orders the
  // event's lists on the calling thread (the reader's), so the main thread only swaps them in;
  // handleUIEvent orders and applies on the main thread.
  void postUIEvent(UIEvent event);
  void postUIEventError(std::string error);
  void handleUIEvent(UIEvent event);

  // Setup after ready.
  exec::Task<void> onDaemonReady();
  exec::Task<std::expected<exec::Void, state::Cause>> startSetup();

  // The error funnel; clearError is the alert's dismissal.
  void setError(VmError e);
  void clearError() { error.Set(std::nullopt); }

  // Machine actions.
  exec::Task<void> stopContainer(machines::ContainerRecord record);
  exec::Task<void> startContainer(machines::ContainerRecord record);
  exec::Task<void> deleteContainer(machines::ContainerRecord record);
  // "SetDefaultContainer"; a failure shows "Can’t set default machine".
  exec::Task<void> setDefaultContainer(machines::ContainerRecord record);
  exec::Task<RpcStatus> restartContainer(machines::ContainerRecord record);
  exec::Task<RpcStatus> createContainer(std::string name, std::string distro, std::string version,
                                        std::string arch);
  exec::Task<void> renameContainer(machines::ContainerRecord record, std::string newName);
  exec::Task<void> deleteK8s();

  // Configuration.
  exec::Task<void> setConfig(wire::VmConfig c);
  void updateConfigBool(bool wire::VmConfig::*field, bool value);
  // The same update, awaited: true once the service stored it (false: failed, or no
  // configuration to patch).
  exec::Task<bool> patchConfigBool(bool wire::VmConfig::*field, bool value);
  void updateConfigString(std::string wire::VmConfig::*field, std::string value);
  void updateConfigOptionalString(std::optional<std::string> wire::VmConfig::*field,
                                  std::optional<std::string> value);
  void updateConfigUInt64(uint64_t wire::VmConfig::*field, uint64_t value);
  void updateConfigUInt(uint64_t wire::VmConfig::*field, uint64_t value);
  exec::Task<void> setK8sEnabled(bool enable, bool force);
  exec::Task<RpcStatus> resetData();
  exec::Task<void> refreshSshConfigWritable();
  void loadDockerConfig();
  // True when the file was written; a failure is also reported as dockerConfigSaveError.
  bool saveDockerConfig(std::string configJson, bool enableIPv6);

  // Docker and Kubernetes.
  exec::Task<RpcStatus> dockerContainerStart(std::string id);
  exec::Task<RpcStatus> dockerContainerStop(std::string id);
  exec::Task<RpcStatus> dockerContainerKill(std::string id);
  exec::Task<RpcStatus> dockerContainerRestart(std::string id);
  exec::Task<RpcStatus> dockerContainerDelete(std::string id);
  exec::Task<RpcStatus> dockerVolumeDelete(std::string name);
  exec::Task<RpcStatus> dockerImageDelete(std::string id);
  // A new volume of this name, with the engine's defaults for the rest.
  exec::Task<RpcStatus> dockerVolumeCreate(std::string name);
  exec::Task<void> runComposeAction(std::string action, actiontracker::DockerContainerId cid,
                                    std::vector<std::string> args, bool requiresConfig,
                                    bool ignoreErrors);
  exec::Task<void> deleteComposeProject(actiontracker::DockerContainerId cid);
  exec::Task<void> refreshDockerSystemDf();
  exec::Task<void> deleteK8sPod(k8s::K8SResourceId id);
  exec::Task<void> deleteK8sService(k8s::K8SResourceId id);

 private:
  enum class PatchOutcome { kSkipped, kApplied, kFailed };
  struct PatchJob {
    bool needsConfig;
    std::function<void(wire::VmConfig&)> patch;
    exec::Promise<PatchOutcome> done;
  };

  void setState(VmState v);
  void applyUIEvent(UIEvent event);
  // An event came from the service's own stream: the poll ends.
  void eventArrived();
  LivePoll::Clock::time_point now() const;
  void scheduleTick();
  void tick();
  exec::Task<void> pollStatus();
  exec::Task<void> pollLists();
  void announceOff(const std::string& reason);
  // Set, with the old value freed by the reclaimer.
  template <class T>
  void replace(exec::Published<T>& field, std::type_identity_t<T> value) {
    T old = field.Exchange(std::move(value));
    if (d_.reclaimer) d_.reclaimer->Drop(std::move(old));
  }
  void log(const std::string& line);
  exec::Task<void> spawnDaemon();
  exec::Task<void> startTask(std::optional<exec::Task<void>> spawn);
  exec::Task<void> reportDaemonExit(ExitReason reason, bool duringStop);
  exec::Task<void> eventWaits(std::optional<int64_t> pid, bool ready);
  void watchDaemon(int64_t pid);
  void noteSecrets(const wire::VmConfig& c);
  exec::Task<PatchOutcome> enqueuePatch(bool needsConfig,
                                        std::function<void(wire::VmConfig&)> patch);
  exec::Task<void> runPatches();
  exec::Task<PatchOutcome> sendConfig(wire::VmConfig c);
  exec::Task<void> machineAction(std::string method, machines::ContainerRecord record,
                                 VmError (*wrap)(state::Cause));
  exec::Task<RpcStatus> dockerById(std::string method, std::string id);
  exec::Task<void> k8sDelete(std::string method, k8s::K8SResourceId id);

  VmDeps d_;
  bool reachedRunning_ = false;
  bool dockerSystemDfRunning_ = false;
  int stopsInFlight_ = 0;
  bool stopAccepted_ = false;  // the service answered our Stop; its process has not ended yet
  std::map<std::string, int> restarts_;  // restarts in flight per machine id
  std::deque<PatchJob> patches_;
  bool patching_ = false;
  LivePoll poll_;
  bool ticking_ = false;
  uint64_t tickGen_ = 0;          // the schedule in force
  bool announcePending_ = false;  // the spell's line waits for the status's reason
  bool eventsOff_ = false;        // a spell began and no event came since
  bool statusInFlight_ = false;
  bool listsInFlight_ = false;
  int64_t readyPid_ = 0;  // the service process whose readiness was handled
};

// The proxy URL's password (and user), which must never reach a log or a report.
std::vector<std::string> ProxySecrets(const std::string& proxyUrl);

}  // namespace app::vm

#endif  // TAMS_APP_STATE_VM_VM_H_
