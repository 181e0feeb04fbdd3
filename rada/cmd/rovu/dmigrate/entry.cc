/*
 * Turns the options of a Docker migration into one run and an exit status. Unset fields of the
 * environment get their defaults as the run reaches them, so a caller can replace the sockets, the
 * start and stop steps or the services independently. The source engine is probed, started if it
 * does not answer, and waited for; only then is its raw socket tried. The migrator is created last
 * and must have its raw socket, services and log before MigrateAll runs.
 */
#include "rada/cmd/rovu/dmigrate/entry.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "rada/sclient/client.h"
#include "vodu/conf/conf.h"
#include "vodu/coredir/coredir.h"
#include "vodu/dockerconf/dockerconf.h"
#include "vodu/vmclient/vmclient.h"

namespace rovu::dmigrate {

using base::Error;
using base::ErrorKind;
using base::Status;

namespace {

// The source application's identifier, which names its container folder.
constexpr const char* kSourceBundleID = "com.docker.docker";

// An unset variable and an empty one look the same to callers.
std::string Env(const char* name) {
  const char* v = getenv(name);
  return v == nullptr ? "" : v;
}

// Runs a command of the user's settings with /bin/sh -c (running it is the setting's job).
Status RunSetting(const std::string& cmd) {
  // Without this check an unset setting would pass for success, since sh -c with an empty string
  // exits with 0.
  if (cmd.empty()) return Error(ErrorKind::kFailedPrecondition, "no command set");
  pid_t pid = fork();
  if (pid < 0) return Error::FromErrno(errno, "fork");
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit ends the child without running the parent's exit
    // handlers or flushing its copied stdio buffers, and 127 reaches the parent as a failed
    // command.
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return Error::FromErrno(errno, "wait");
  // A command killed by a signal has no exit status, so WIFEXITED is tested before WEXITSTATUS is
  // read; both cases count as failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error(ErrorKind::kUnknown, "command \"" + cmd + "\" failed");
  }
  return base::Ok();
}

void PrintError(const Error& e) {
  bool colour = isatty(2) && Env("NO_COLOR").empty() && Env("TERM") != "dumb";
  fprintf(stderr, colour ? "\x1b[31m%s\x1b[0m\n" : "%s\n", e.message().c_str());
}

}  // namespace

int RunMigrateDocker(const MigrateDockerFlags& flags, MigrateDockerEnv env) {
  const bool json = flags.format == "json";
  OutLog log(json ? OutLog::Format::kJson : OutLog::Format::kText,
             env.sink ? env.sink : std::make_shared<base::FdLogSink>(2));
  log.Info("Starting Docker Desktop");
  base::Result<std::string> found_home = vodu::coredir::HomeDir();
  if (!found_home) return PrintError(found_home.error()), 1;
  const std::string home = std::move(*found_home);
  if (env.src_socket.empty()) env.src_socket = home + "/.docker/run/docker.sock";
  if (!env.start_source) {
    env.start_source = [] { return RunSetting(Env("TAMS_MIGRATION_SOURCE_START")); };
  }
  if (!env.stop_source) {
    env.stop_source = [] { return RunSetting(Env("TAMS_MIGRATION_SOURCE_STOP")); };
  }
  // Remembers whether this run started the source engine, so that one already running before is
  // left running at the end.
  bool started = false;
  if (!tryConnectRemote(env.src_socket)) {
    if (Status st = env.start_source(); !st) return PrintError(st.error()), 1;
    // The start command may return before the engine listens, hence the wait on the socket itself.
    if (Status st = WaitForRemote(env.src_socket); !st) return PrintError(st.error()), 1;
    started = true;
  }
  if (env.raw_src_socket.empty()) {
    env.raw_src_socket = home + "/Library/Containers/" + kSourceBundleID + "/Data/docker.raw.sock";
  }
  if (!tryConnectRemote(env.raw_src_socket)) env.raw_src_socket = env.src_socket;
  if (env.dest_socket.empty()) {
    base::Result<std::string> sock = vodu::conf::DockerSocket();
    if (!sock) return PrintError(sock.error()), 1;
    env.dest_socket = *sock;
  }

  // Owns the client that Services holds as a bare pointer. It is declared outside the block and
  // before the migrator, so it outlives both the block and the migrator.
  std::unique_ptr<rada::sclient::RadaClient> rada;
  if (!env.services) {
    base::Result<std::string> run = vodu::conf::RunDir();
    if (!run) return PrintError(run.error()), 1;
    auto r = rada::sclient::RadaClient::New("unix", *run + "/divadod.sock");
    if (!r) return PrintError(r.error()), 1;
    rada = std::move(*r);
    Services s;
    s.set_remote_ctx_addr = [](const std::string& a) {
      return vodu::vmclient::Client().InternalSetDockerRemoteCtxAddr(a);
    };
    s.set_docker_context = [] { return vodu::vmclient::Client().SetDockerContext(); };
    s.fix_docker_creds_store = [] { return vodu::dockerconf::FixDockerCredsStore(); };
    s.rada = rada.get();
    base::Result<std::string> docker_dir = vodu::conf::UserDockerDir();
    if (!docker_dir) return PrintError(docker_dir.error()), 1;
    s.src_daemon_config = *docker_dir + "/daemon.json";
    base::Result<std::string> config_dir = vodu::conf::ConfigDir();
    if (!config_dir) return PrintError(config_dir.error()), 1;
    s.docker_json = *config_dir + "/docker.json";
    s.agent_image = Env("TAMS_MIGRATION_AGENT_IMAGE");
    env.services = std::move(s);
  }
  auto m = NewMigratorWithUnixSockets(env.src_socket, env.dest_socket);
  if (!m) return PrintError(m.error()), 1;
  (*m)->SetRawSrcSocket(env.raw_src_socket);
  (*m)->SetServices(std::move(*env.services));
  (*m)->SetLog(&log);
  Status st = (*m)->MigrateAll({.all = flags.all,
                                .force = flags.force,
                                .images = flags.images,
                                .containers = flags.containers,
                                .volumes = flags.volumes});
  // In JSON mode a run in which some items failed goes on to the stop step and returns 0; other
  // errors, and all errors in text mode, end here with 1.
  if (!st && !(json && st.error().Is(kErrEntitiesFailed))) return PrintError(st.error()), 1;
  if (started) {
    log.Info("Stopping Docker Desktop");
    if (Status s = env.stop_source(); !s) return PrintError(s.error()), 1;
  }
  log.Info("Done");
  return 0;
}

}  // namespace rovu::dmigrate
