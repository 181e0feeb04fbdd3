/*
 * Decides from the arguments and the environment whether the process serves requests, installs,
 * uninstalls or prints its usage. As a server it first checks its embedded configuration, its
 * installed path and the inherited socket, and ends with status 3 if one of them does not fit. It
 * then registers one handler per route; those that need a payload decode it before calling the
 * handler, so a malformed request ends as an error status. The activity tracker is shared with the
 * server and ends the process when it is idle, so the serving path never returns to its caller.
 */
#include "privhelper/tool.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "privhelper/embedded.h"
#include "privhelper/routes.h"
#include "privhelper/server.h"
#include "privhelper/tracker.h"
#include "vodu/ids/ids.h"

namespace privhelper {
namespace {

// Socket activation passes its descriptors from 3 upwards, directly after the three standard
// streams.
constexpr int kListenFdsStart = 3;

// Started by socket activation with exactly our one socket.
bool SocketActivated() {
  // The environment is inherited by child processes, so the pid has to be compared: variables
  // meant for another process do not count. A count other than "1" is turned down as well, since
  // only descriptor 3 is used.
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (pid == nullptr || fds == nullptr) return false;
  return std::string(pid) == std::to_string(::getpid()) && std::string(fds) == "1";
}

// Being noreturn, it lets RunServer use each result directly after its check. The _exit call skips
// exit handlers and static destructors.
[[noreturn]] void ConfigurationError(const std::string& why) {
  HelperLog("configuration error: " + why);
  ::_exit(3);
}

[[noreturn]] void RunServer() {
  // The executable's own embedded configuration decides whom it serves.
  base::Result<std::string> self = ReadFile("/proc/self/exe");
  // /proc/self/exe refers to the binary that is running, even if the file at its path has been
  // replaced or removed since.
  if (!self) ConfigurationError(self.error().message());
  base::Result<std::string> info_text = ElfSection(*self, kInfoSection);
  if (!info_text) ConfigurationError(info_text.error().message());
  base::Result<InfoPlist> info = DecodeInfoPlist(*info_text);
  if (!info) ConfigurationError(info.error().message());
  if (info->authorized_clients.empty()) ConfigurationError("no authorised clients");
  base::Result<std::string> path = GetSelfPath();
  // A path that cannot be determined is treated like a wrong one.
  if (!path || *path != vodu::ids::kPrivHelperInstalledPath) {
    ConfigurationError(std::string("not installed as ") + vodu::ids::kPrivHelperInstalledPath);
  }
  if (info->bundle_identifier != vodu::ids::kPrivHelperLabel) {
    ConfigurationError("identifier " + info->bundle_identifier + " is not the file name");
  }
  int type = 0;
  socklen_t len = sizeof type;
  // This also fails if descriptor 3 is closed or is no socket at all. Sequenced-packet sockets
  // keep message boundaries, which a stream socket would not.
  if (::getsockopt(kListenFdsStart, SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
      type != SOCK_SEQPACKET) {
    ConfigurationError("the passed socket is not a sequenced-packet socket");
  }
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");

  ActivityTracker& tracker = SharedActivityTracker();
  // The server takes ownership of descriptor 3 here, after the last check that could still end the
  // start-up.
  Server server(base::UniqueFd(kListenFdsStart), info->authorized_clients, &tracker);
  SymlinkPolicy policy;
  server.Register(
      wire::SymlinkRoute(),
      [policy](const Caller& c, const std::optional<nlohmann::json>& p) -> base::Status {
        if (!p) return base::Error(base::ErrorKind::kProtocol, "missing payload");
        // On a decoding failure the macro returns the error from the lambda, so the handler only
        // ever sees a decoded request.
        TAMS_ASSIGN_OR_RETURN(wire::SymlinkRequest r, wire::DecodeSymlinkRequest(*p));
        return HandleSymlink(r, c, policy);
      });
  server.Register(wire::TapRoute(),
                  [](const Caller& c, const std::optional<nlohmann::json>& p) -> base::Status {
                    if (!p) return base::Error(base::ErrorKind::kProtocol, "missing payload");
                    TAMS_ASSIGN_OR_RETURN(wire::TapRequest r, wire::DecodeTapRequest(*p));
                    return HandleTap(r, c, TapPolicy{});
                  });
  server.Register(wire::NfsMountRoute(),
                  [](const Caller& c, const std::optional<nlohmann::json>& p) -> base::Status {
                    if (!p) return base::Error(base::ErrorKind::kProtocol, "missing payload");
                    TAMS_ASSIGN_OR_RETURN(wire::NfsMountRequest r, wire::DecodeNfsMountRequest(*p));
                    return HandleNfsMount(r, c, MountPolicy{});
                  });
  server.Register(wire::NfsUnmountRoute(),
                  [](const Caller& c, const std::optional<nlohmann::json>& p) -> base::Status {
                    if (!p) return base::Error(base::ErrorKind::kProtocol, "missing payload");
                    TAMS_ASSIGN_OR_RETURN(wire::NfsUnmountRequest r,
                                          wire::DecodeNfsUnmountRequest(*p));
                    return HandleNfsUnmount(r, c, MountPolicy{});
                  });
  // This request needs no payload, so there is neither a presence check nor a decoding step.
  server.Register(wire::UninstallRoute(), [](const Caller&, const std::optional<nlohmann::json>&) {
    return HandleUninstall(UninstallOptions{});
  });
  server.Register(wire::UpdateRoute(),
                  [](const Caller&, const std::optional<nlohmann::json>& p) -> base::Status {
                    if (!p) return base::Error(base::ErrorKind::kProtocol, "missing payload");
                    TAMS_ASSIGN_OR_RETURN(wire::UpdateRequest r, wire::DecodeUpdateRequest(*p));
                    return HandleUpdate(r, UpdateOptions{});
                  });
  // Arming before serving starts the idle countdown even if no connection ever arrives.
  tracker.Arm();
  server.Serve();
  // The exit was decided while Serve was between connections; the tracker ends the process.
  for (;;) ::pause();
}

std::string Quoted(const std::vector<std::string>& args) {
  std::string s = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) s += ", ";
    s += "\"" + args[i] + "\"";
  }
  return s + "]";
}

}  // namespace

int RunHelperTool(int argc, char** argv) {
  // A process can be started with argc 0, without even a program name. Both ends of the range are
  // then argv and the list is empty; otherwise the program name is skipped.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty()) {
    // RunServer does not return, so the usage text is reached only without socket activation.
    if (SocketActivated()) {
      HelperLog("starting server");
      RunServer();
    }
    std::printf("Usage: %s uninstall\n", argc > 0 ? argv[0] : vodu::ids::kPrivHelperLabel);
    return 0;
  }
  HelperLog("args: " + Quoted(args));
  // The whole list is passed on, because args[1] may hold the pid of a helper that must end first.
  if (args[0] == "uninstall") return UninstallFromCommandLine(args, UninstallOptions{});
  if (args[0] == "install") return InstallFromCommandLine(InstallPaths{});
  HelperLog("argument not recognized: " + args[0]);
  return 0;
}

}  // namespace privhelper
