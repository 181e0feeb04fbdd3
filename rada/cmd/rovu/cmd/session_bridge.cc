// The one place where the commands reach the SSH sessions into machines and the path
// translation of the shell package. Without that package in the build, every session fails with
// a clear error instead of pretending to run.
#include "rada/cmd/rovu/cmd/cli.h"

#if defined(TAMS_HAVE_ROVU_SHELL)
#include "rada/cmd/rovu/shell/shell.h"
#endif

namespace rovu::cmd {

#if defined(TAMS_HAVE_ROVU_SHELL)

base::Result<int> RunSession(const SessionRequest& req) {
  shell::RunOptions o;
  o.args = req.args;
  o.use_shell = req.use_shell;
  o.extra_env = req.extra_env;
  o.user = req.user;
  o.dir = req.dir;
  o.machine = req.machine;
  return shell::RunSSH(o);
}

base::Result<int> CopyFilesInMachine(const std::string& machine,
                                     const std::vector<std::string>& sources,
                                     const std::string& dest) {
  return shell::CopyFiles(machine, sources, dest);
}

base::Result<std::string> PathToLinux(const std::string& path, const std::string& machine) {
  return shell::ToLinux(path, machine);
}

base::Result<std::vector<std::string>> TranslateArgsToLinux(const std::vector<std::string>& args,
                                                            const std::string& machine) {
  return shell::TranslateArgs(args, [&](const std::string& p) -> base::Result<std::string> {
    return shell::ToLinux(p, machine);
  });
}

#else

namespace {
base::Error NotAvailable() {
  return base::Error(base::ErrorKind::kUnimplemented,
                     "sessions into Linux machines are not available in this build yet");
}
}  // namespace

base::Result<int> RunSession(const SessionRequest&) { return NotAvailable(); }

base::Result<int> CopyFilesInMachine(const std::string&, const std::vector<std::string>&,
                                     const std::string&) {
  return NotAvailable();
}

base::Result<std::string> PathToLinux(const std::string&, const std::string&) {
  return NotAvailable();
}

base::Result<std::vector<std::string>> TranslateArgsToLinux(const std::vector<std::string>&,
                                                            const std::string&) {
  return NotAvailable();
}

#endif

}  // namespace rovu::cmd
