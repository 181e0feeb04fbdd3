// File: app/docker/runcmd/runcmd.h
//
// "Copy as run command": the docker tool prints, from a container's inspect document, a
// `docker run` command line that would create the same container again, and that text goes to
// the clipboard as it is.
//
//   CopyRunCommand(loc.dockerExe, loc.dockerSocket, container.id, run, setClipboard, log);
//
// The command is one shell command over several lines: "docker run \", then one line per
// option ("  --name \"/web\" \"), the image line and the command's words. The tool evaluates
// kRunTemplate itself; nothing here parses the inspect document.
//
// Thread safety: CopyRunCommand blocks until the tool ends; call it off the UI thread. The
// callbacks run on the calling thread.
#ifndef TAMS_APP_DOCKER_RUNCMD_RUNCMD_H_
#define TAMS_APP_DOCKER_RUNCMD_RUNCMD_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/shell/process/process.h"
#include "base/error.h"

namespace app::docker {

// The docker tool's format template (the language of `docker inspect --format`).
extern const char kRunTemplate[];

// The arguments of the tool for the container with this id.
std::vector<std::string> RunCommandArguments(const std::string& id);

using ProcessRunner = std::function<base::Result<shell::process::ProcessResult>(
    const std::string& exe, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& env)>;

// Runs `docker_exe inspect --format kRunTemplate id` with DOCKER_HOST naming `docker_socket`.
// Status 0 puts the whole output, unchanged (also when empty), on the clipboard; a tool that
// cannot start or ends with another status leaves the clipboard alone and logs "Failed to get
// run command: " and why.
void CopyRunCommand(const std::string& docker_exe, const std::string& docker_socket,
                    const std::string& id, const ProcessRunner& run,
                    const std::function<void(const std::string&)>& set_clipboard,
                    const std::function<void(const std::string&)>& log);

}  // namespace app::docker

#endif  // TAMS_APP_DOCKER_RUNCMD_RUNCMD_H_
