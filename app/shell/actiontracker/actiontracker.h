// File: app/shell/actiontracker/actiontracker.h
//
// The busy marks of the application: per kind of object, a table from the object's key to the
// action that runs on it. Rows and menus show an object with a mark as busy (a spinner in place
// of its buttons) until the action's request returned; the new state of the object itself
// arrives later with the UI events.
//
//   app::actiontracker::ActionTracker tracker(main);
//   tracker.RunTracked(tracker.ongoingMachineActions, record.id, MachineAction::kStop,
//                      [&] { return vm.StopContainer(record); }).Detach();
//   if (tracker.ongoingMachineActions.Get(id)) ShowSpinner();
//
// A tracked run: (1) the mark is set, (2) the body is started and awaited, (3) the mark is
// taken back, whether the body succeeded or failed, (4) the body's result goes to the caller.
// Two runs on one key may overlap (a second click, the menu and a row): the later action is
// the one the mark shows, and the mark stays until the LAST of the runs ended, so an object
// never shows idle while an action on it is still in flight.
//
// Contract: main thread only. Each table is a published field: a turn that changes it sends one
// change notice to its observers.
#ifndef TAMS_APP_SHELL_ACTIONTRACKER_ACTIONTRACKER_H_
#define TAMS_APP_SHELL_ACTIONTRACKER_ACTIONTRACKER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "app/shell/exec/executor.h"
#include "app/shell/exec/published.h"
#include "app/shell/exec/task.h"
#include "app/shell/k8sid/k8sid.h"

namespace app::actiontracker {

enum class DKContainerAction : uint8_t {
  kStart,
  kStop,
  kKill,
  kPause,
  kUnpause,
  kRestart,
  kDelete
};
enum class DKVolumeAction : uint8_t { kDelete };
enum class DKImageAction : uint8_t { kDelete };
enum class MachineAction : uint8_t { kStart, kStop, kRestart, kDelete };
using k8s::K8SResourceAction;  // its one case, delete_

// The lower-case name of an action ("start", "unpause", ...), as error texts use it.
std::string_view ActionName(DKContainerAction a);
std::string_view ActionName(MachineAction a);

// One row of the Docker containers list: a container by engine id, a compose project by name,
// a section heading, or the one Kubernetes group row. The case takes part in equality: a
// container and a project with the same text are different keys.
struct DockerContainerId {
  enum class Kind : uint8_t { kContainer = 0, kCompose = 1, kSectionLabel = 2, kK8sGroup = 3 };
  Kind kind = Kind::kContainer;
  std::string value;  // empty for kK8sGroup

  static DockerContainerId Container(std::string id) { return {Kind::kContainer, std::move(id)}; }
  static DockerContainerId Compose(std::string project) {
    return {Kind::kCompose, std::move(project)};
  }
  static DockerContainerId SectionLabel(std::string text) {
    return {Kind::kSectionLabel, std::move(text)};
  }
  static DockerContainerId K8sGroup() { return {Kind::kK8sGroup, {}}; }

  bool operator==(const DockerContainerId&) const = default;
};

struct DockerContainerIdHash {
  size_t operator()(const DockerContainerId& id) const {
    return std::hash<std::string>()(id.value) * 31 + static_cast<size_t>(id.kind);
  }
};

struct K8SResourceIdHash {
  size_t operator()(const k8s::K8SResourceId& id) const { return id.Hash(); }
};

// One table of marks. `Hash` hashes the key.
template <class K, class A, class Hash = std::hash<K>>
class MarkTable {
 public:
  struct Mark {
    A action;
    int runs = 0;  // tracked runs in flight on the key
  };
  using Map = std::unordered_map<K, Mark, Hash>;

  explicit MarkTable(exec::Executor& main) : marks_(main, Map{}) {}

  // The running action on `key`, if any.
  std::optional<A> Get(const K& key) const {
    auto it = marks_->find(key);
    if (it == marks_->end()) return std::nullopt;
    return it->second.action;
  }
  size_t size() const { return marks_->size(); }
  const exec::Published<Map>& published() const { return marks_; }
  exec::Published<Map>& published() { return marks_; }

  void Begin(const K& key, A action) {
    marks_.Mutate([&](Map& m) {
      Mark& mark = m[key];
      mark.action = action;
      mark.runs++;
    });
  }
  void End(const K& key) {
    marks_.Mutate([&](Map& m) {
      auto it = m.find(key);
      if (it != m.end() && --it->second.runs <= 0) m.erase(it);
    });
  }

 private:
  exec::Published<Map> marks_;
};

class ActionTracker {
 public:
  explicit ActionTracker(exec::Executor& main)
      : ongoingDockerContainerActions(main),
        ongoingDockerVolumeActions(main),
        ongoingDockerImageActions(main),
        ongoingMachineActions(main),
        ongoingK8sActions(main) {}

  MarkTable<DockerContainerId, DKContainerAction, DockerContainerIdHash>
      ongoingDockerContainerActions;
  MarkTable<std::string, DKVolumeAction> ongoingDockerVolumeActions;  // by volume name
  MarkTable<std::string, DKImageAction> ongoingDockerImageActions;    // by image id
  MarkTable<std::string, MachineAction> ongoingMachineActions;        // by machine id
  MarkTable<k8s::K8SResourceId, K8SResourceAction, K8SResourceIdHash> ongoingK8sActions;

  // The tracked run. `body` (a callable returning a Task) starts the action: it is called after
  // the mark is set, and reports its own failures; its result is handed on after the mark is
  // taken back.
  template <class Table, class K, class A, class F, class R = std::invoke_result_t<F>>
    requires(!std::is_same_v<R, exec::Task<void>>)
  static R RunTracked(Table& table, K key, A action, F body) {
    table.Begin(key, action);
    auto result = co_await body();
    table.End(key);
    co_return result;
  }
  template <class Table, class K, class A, class F, class R = std::invoke_result_t<F>>
    requires std::is_same_v<R, exec::Task<void>>
  static exec::Task<void> RunTracked(Table& table, K key, A action, F body) {
    table.Begin(key, action);
    co_await body();
    table.End(key);
  }
};

}  // namespace app::actiontracker

#endif  // TAMS_APP_SHELL_ACTIONTRACKER_ACTIONTRACKER_H_
