/*
 * Turns a tray command into a coroutine that wraps the view model's call in a body, hands it to
 * RunTracked with the object's key and action, and awaits the outcome. Ids and records are taken
 * by value and copied into the bodies, because a task can outlive the statement that started it;
 * vm and tracker are only referenced.
 */
#include "app/ui/tray/actions.h"

#include <utility>
#include <vector>

namespace app::ui::tray {

using actiontracker::ActionTracker;
using actiontracker::DKContainerAction;
using actiontracker::DockerContainerId;
using actiontracker::MachineAction;

exec::Task<void> RunContainerAction(vm::VmViewModel& vm, ActionTracker& tracker,
                                    DKContainerAction action, std::string id) {
  // Has no co_await or co_return, so it is an ordinary function that passes on the view model's
  // task.
  auto body = [&vm, action, id]() -> exec::Task<vm::RpcStatus> {
    switch (action) {
      case DKContainerAction::kStop:
        return vm.dockerContainerStop(id);
      case DKContainerAction::kRestart:
        return vm.dockerContainerRestart(id);
      case DKContainerAction::kDelete:
        return vm.dockerContainerDelete(id);
      // Covers kStart and also an action without a case of its own.
      default:
        return vm.dockerContainerStart(id);
    }
  };
  auto pending = ActionTracker::RunTracked(tracker.ongoingDockerContainerActions,
                                           DockerContainerId::Container(id), action, body);
  vm::RpcStatus r = co_await std::move(pending);
  if (!r) {
    vm.setError(state::VmError::dockerContainerActionError(
        std::string(actiontracker::ActionName(action)), state::Cause::Rpc(r.error().text)));
  }
}

exec::Task<void> RunComposeAction(vm::VmViewModel& vm, ActionTracker& tracker,
                                  DKContainerAction action, std::string project) {
  DockerContainerId key = DockerContainerId::Compose(project);
  auto body = [&vm, action, key]() -> exec::Task<void> {
    if (action == DKContainerAction::kDelete) return vm.deleteComposeProject(key);
    // The name serves twice, as the label of the run and as the sole compose argument.
    std::string name(actiontracker::ActionName(action));
    return vm.runComposeAction(name, key, std::vector<std::string>{name}, false, false);
  };
  auto pending =
      ActionTracker::RunTracked(tracker.ongoingDockerContainerActions, key, action, body);
  co_await std::move(pending);
}

exec::Task<void> RunMachineAction(vm::VmViewModel& vm, ActionTracker& tracker, MachineAction action,
                                  machines::ContainerRecord machine) {
  const std::string id = machine.id;
  // Restart is handled apart because it yields a status to check, while stop and start yield
  // nothing.
  if (action == MachineAction::kRestart) {
    auto body = [&vm, machine]() { return vm.restartContainer(machine); };
    auto pending = ActionTracker::RunTracked(tracker.ongoingMachineActions, id, action, body);
    vm::RpcStatus r = co_await std::move(pending);
    if (!r) vm.setError(state::VmError::containerRestartError(state::Cause::Rpc(r.error().text)));
    co_return;
  }
  auto body = [&vm, action, machine]() -> exec::Task<void> {
    if (action == MachineAction::kStop) return vm.stopContainer(machine);
    // Restart has already returned above, so what is not kStop starts the machine.
    return vm.startContainer(machine);
  };
  auto pending = ActionTracker::RunTracked(tracker.ongoingMachineActions, id, action, body);
  co_await std::move(pending);
}

}  // namespace app::ui::tray
