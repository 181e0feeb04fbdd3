// The one place where the commands reach the SSH sessions into machines and the path
// translation of the shell package.
#include "rada/cmd/rovu/cmd/cli.h"
#include "rada/cmd/rovu/shell/path.h"
#include "rada/cmd/rovu/shell/session.h"

namespace rovu::cmd {

namespace shell = rada::cmd::rovu::shell;

base::Result<int> RunSession(const SessionRequest& req) {
  shell::CommandOpts o;
  o.CombinedArgs = req.args;
  o.UseShell = req.use_shell;
  if (!req.extra_env.empty())
    o.ExtraEnv = shell::EnvMap(req.extra_env.begin(), req.extra_env.end());
  o.User = req.user;
  if (!req.dir.empty()) o.Dir = req.dir;
  o.ContainerName = req.machine;
  return shell::RunSSH(o);
}

base::Result<int> CopyFilesInMachine(const std::string& machine,
                                     const std::vector<std::string>& sources,
                                     const std::string& dest) {
  return shell::CopyFiles(machine, sources, dest);
}

// A path given on the command line: the machine's own folder is its root ("/").
base::Result<std::string> PathToLinux(const std::string& path, const std::string& machine) {
  return shell::ToLinuxArg(path, {.TargetContainer = machine});
}

base::Result<std::vector<std::string>> TranslateArgsToLinux(const std::vector<std::string>& args,
                                                            const std::string& machine) {
  std::vector<std::string> out = args;
  TAMS_RETURN_IF_ERROR(shell::TranslateArgs(out, shell::ToLinux, {.TargetContainer = machine}));
  return out;
}

}  // namespace rovu::cmd
