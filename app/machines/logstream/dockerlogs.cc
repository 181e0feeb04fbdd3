// File: app/machines/logstream/dockerlogs.cc
#include "app/machines/logstream/dockerlogs.h"

#include <algorithm>

namespace app::logs {

namespace {

using Kind = actiontracker::DockerContainerId::Kind;

// Uses the id of the container found, not the one in in.cid: after a lookup by name the two can
// differ.
DockerLogsChoice ContainerStream(const DockerLogsInput& in, const docker::DKContainer& c) {
  DockerLogsChoice out;
  out.stream = true;
  out.exe = in.dockerExe;
  out.args = {"logs", "-f", "-n", "5000", c.id};
  if (in.standalone) out.title = c.displayName() + kLogsTitleSuffix;
  return out;
}

}  // namespace

DockerLogsChoice ChooseDockerLogs(const DockerLogsInput& in,
                                  const std::vector<docker::DKContainer>& containers) {
  DockerLogsChoice removed;
  if (in.standalone) removed.title = kLogsSceneTitle;
  // Has to come before the compose case: with no service names the compose command would follow
  // every service.
  if (in.allDisabled) return removed;
  if (in.cid && in.cid->kind == Kind::kContainer) {
    auto it = std::find_if(containers.begin(), containers.end(),
                           [&](const docker::DKContainer& c) { return c.id == in.cid->value; });
    if (it != containers.end()) {
      DockerLogsChoice out = ContainerStream(in, *it);
      // Kept as stored, with any leading slash, because the lookup by name compares whole entries
      // of names.
      out.foundName = it->names.empty() ? std::string() : it->names.front();
      return out;
    }
  }
  // The kind of cid plays no part here, so a last name that matches wins over the compose stream.
  // A container created anew under the old name has another id and is found this way.
  if (in.lastContainerName && !in.lastContainerName->empty()) {
    auto it = std::find_if(containers.begin(), containers.end(), [&](const docker::DKContainer& c) {
      return std::find(c.names.begin(), c.names.end(), *in.lastContainerName) != c.names.end();
    });
    if (it != containers.end()) return ContainerStream(in, *it);
  }
  if (in.cid && in.cid->kind == Kind::kCompose) {
    DockerLogsChoice out;
    out.stream = true;
    out.exe = in.composeExe;
    out.args = {"-p", in.cid->value, "logs", "-f", "-n", "5000"};
    // The service names follow the options of the logs command.
    out.args.insert(out.args.end(), in.extraComposeArgs.begin(), in.extraComposeArgs.end());
    return out;
  }
  return removed;
}

ComposeAllServices ChooseComposeAllServices(const std::vector<std::string>& children,
                                            const std::set<std::string>& disabled) {
  ComposeAllServices out;
  // An empty enabled list stands for every service here, so allDisabled has to stay false.
  if (disabled.empty()) return out;
  std::set<std::string> named;
  for (const std::string& n : children) {
    // insert().second is true for a name's first appearance: db, web, web without db gives one
    // web.
    if (!disabled.contains(n) && named.insert(n).second) out.enabled.push_back(n);
  }
  // Every service left out (or none left to show): the names decide, not their counts.
  out.allDisabled = out.enabled.empty();
  return out;
}

}  // namespace app::logs
