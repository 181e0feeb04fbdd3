// File: app/machines/logstream/dockerlogs.h
//
// What the Docker log content of a window shows, decided from the container list: the stream
// of the container (by its id, else by the name it was last found under), the stream of a
// compose project, or the "Container Removed" state.
//
//   DockerLogsChoice c = ChooseDockerLogs({.cid = cid, .lastContainerName = model.lastContainerName,
//                                          .dockerExe = loc.dockerExe}, *vm.dockerContainers);
//   if (c.stream) model.start(c.exe, c.args, false);
//
// Thread safety: pure functions.
#ifndef TAMS_APP_MACHINES_LOGSTREAM_DOCKERLOGS_H_
#define TAMS_APP_MACHINES_LOGSTREAM_DOCKERLOGS_H_

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/shell/actiontracker/actiontracker.h"
#include "app/state/docker/records.h"

namespace app::logs {

inline constexpr char kRemovedTitle[] = "Container Removed";
inline constexpr char kRemovedSymbol[] = "trash";
inline constexpr char kRemovedText[] = "No logs available.";
inline constexpr char kLogsTitleSuffix[] = " \xE2\x80\x94 Logs";
// The container log window's own title, shown while no container's name is.
inline constexpr char kLogsSceneTitle[] = "Logs";

struct DockerLogsInput {
  std::optional<actiontracker::DockerContainerId> cid;
  std::optional<std::string> lastContainerName;
  bool standalone = true;
  bool allDisabled = false;
  std::vector<std::string> extraComposeArgs;
  std::string dockerExe;
  std::string composeExe;
};

struct DockerLogsChoice {
  bool stream = false;  // false: the "Container Removed" state
  std::string exe;
  std::vector<std::string> args;  // extra compose arguments included
  // The window title (standalone container windows): the container's name, or the scene's
  // title in the "Container Removed" state.
  std::optional<std::string> title;
  // Set when the container was found by its id: the name to keep as the last one (empty when
  // it has none).
  std::optional<std::string> foundName;
  bool operator==(const DockerLogsChoice&) const = default;
};

DockerLogsChoice ChooseDockerLogs(const DockerLogsInput& in,
                                  const std::vector<docker::DKContainer>& containers);

// The compose window's "All" view: the services to name to docker-compose (each once, in the
// children's order; empty: every service) and whether none is left to show.
struct ComposeAllServices {
  std::vector<std::string> enabled;
  bool allDisabled = false;
  bool operator==(const ComposeAllServices&) const = default;
};
// `children`: the display names of the project's containers in sidebar order (a service with
// two containers is there twice); `disabled`: the names the user left out.
ComposeAllServices ChooseComposeAllServices(const std::vector<std::string>& children,
                                            const std::set<std::string>& disabled);

}  // namespace app::logs

#endif  // TAMS_APP_MACHINES_LOGSTREAM_DOCKERLOGS_H_
