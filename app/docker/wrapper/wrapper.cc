/*
 * Picks a Docker page's view by a chain of early returns: the service's own choice first, then the
 * Docker machine's record, its state, and last the list's presence, so each test can rely on the
 * ones before it.
 */
#include "app/docker/wrapper/wrapper.h"

#include "app/shell/paths/paths.h"
#include "app/ui/mainwin/mainwin.h"

namespace app::docker {

DockerWrapperSpec ChooseDockerWrapper(
    bool isVmRestarting, state::VmState state,
    const std::optional<std::vector<machines::ContainerRecord>>& machines, bool listPresent) {
  DockerWrapperSpec out;
  const ui::WrapperSpec service = ui::ChooseWrapper(isVmRestarting, state);
  if (service.show != ui::WrapperShow::content) {
    out.show = service.show == ui::WrapperShow::notRunning ? DockerWrapperShow::notRunning
                                                           : DockerWrapperShow::progress;
    out.label = service.label;
    return out;
  }
  // An absent machine list and one without the Docker machine both leave the record unset, so both
  // end in "Loading" below.
  if (machines) {
    for (const machines::ContainerRecord& r : *machines) {
      if (r.id == shell::paths::dockerMachineId) {
        out.dockerMachine = r;
        break;
      }
    }
  }
  if (!out.dockerMachine) {
    out.label = "Loading";
    return out;
  }
  // A stopped machine is decided before the list: an old list is not shown.
  if (out.dockerMachine->state == machines::ContainerState::stopped) {
    out.show = DockerWrapperShow::dockerDisabled;
    return out;
  }
  if (!listPresent) {
    out.label = "Loading";
    return out;
  }
  out.show = DockerWrapperShow::content;
  return out;
}

}  // namespace app::docker
