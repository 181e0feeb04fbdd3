// File: app/machines/logstream/dockerlogs.cc
#include "app/machines/logstream/dockerlogs.h"

#include <algorithm>

namespace app::logs {

namespace {

using Kind = actiontracker::DockerContainerId::Kind;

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
  if (in.allDisabled) return {};
  if (in.cid && in.cid->kind == Kind::kContainer) {
    auto it = std::find_if(containers.begin(), containers.end(),
                           [&](const docker::DKContainer& c) { return c.id == in.cid->value; });
    if (it != containers.end()) {
      DockerLogsChoice out = ContainerStream(in, *it);
      out.foundName = it->names.empty() ? std::string() : it->names.front();
      return out;
    }
  }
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
    out.args.insert(out.args.end(), in.extraComposeArgs.begin(), in.extraComposeArgs.end());
    return out;
  }
  return {};
}

}  // namespace app::logs
