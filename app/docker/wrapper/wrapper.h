// File: app/docker/wrapper/wrapper.h
//
// What a Docker page (containers, images, volumes, a container's log window) shows: the
// service-state wrapper's choice while the service is not running, then, from the machine list,
// "Loading", the "Docker Disabled" view with "Turn On" (a stopped Docker machine), or the
// page's content once its list is known.
//
//   DockerWrapperSpec w = ChooseDockerWrapper(*vm.isVmRestarting, *vm.state, *vm.containers,
//                                             vm.dockerImages->has_value());
//   if (w.show == DockerWrapperShow::content) BuildPage(**vm.dockerImages, *w.dockerMachine);
//   if (w.show == DockerWrapperShow::dockerDisabled) vm.startContainer(*w.dockerMachine);
//
// Thread safety: a pure function.
#ifndef TAMS_APP_DOCKER_WRAPPER_WRAPPER_H_
#define TAMS_APP_DOCKER_WRAPPER_WRAPPER_H_

#include <optional>
#include <string>
#include <vector>

#include "app/state/errors/errors.h"
#include "app/state/machines/machines.h"

namespace app::docker {

enum class DockerWrapperShow : uint8_t { progress, notRunning, dockerDisabled, content };

struct DockerWrapperSpec {
  DockerWrapperShow show = DockerWrapperShow::progress;
  std::string label;  // the progress label: "Restarting", "Updating", ..., "Loading"
  // The Docker machine's record as the choice saw it ("Turn On" starts it; the content gets it).
  std::optional<machines::ContainerRecord> dockerMachine;
  bool operator==(const DockerWrapperSpec&) const = default;
};

DockerWrapperSpec ChooseDockerWrapper(
    bool isVmRestarting, state::VmState state,
    const std::optional<std::vector<machines::ContainerRecord>>& machines, bool listPresent);

inline constexpr char kDockerDisabledTitle[] = "Docker Disabled";
inline constexpr char kDockerDisabledSymbol[] = "shippingbox.fill";
inline constexpr char kTurnOnLabel[] = "Turn On";

}  // namespace app::docker

#endif  // TAMS_APP_DOCKER_WRAPPER_WRAPPER_H_
