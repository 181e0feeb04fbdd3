/*
 * Starts, reaches and stops the VM service. VmClient methods become named calls on its transport,
 * while the free functions work without one, through the pid in the lock file, a probe of the
 * control socket and a spawned daemon. Starting has two stages: EnsureVM waits for the socket to
 * accept, then EnsureRadaVM for a second service to answer a ping. Stopping can escalate from a
 * call to SIGTERM to SIGKILL. Client joins start and connection in one instance shared by the
 * process.
 */
#include "vodu/vmclient/vmclient.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/fd.h"
#include "vodu/conf/conf.h"
#include "vodu/flock/flock.h"
#include "vodu/ids/ids.h"
#include "vodu/util/run.h"

namespace vodu::vmclient {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

base::Result<std::string> ControlSocket(const std::string& given) {
  if (!given.empty()) return given;
  TAMS_ASSIGN_OR_RETURN(std::string run, conf::RunDir());
  return run + "/" + ids::kControlSocket;
}

// Whether the process still runs: a zombie (ended, not yet reaped by its new parent) does not.
bool ProcessExists(pid_t pid) {
  // Signal 0 only tests for the process, and EPERM still means it exists. Ids of 0 or below are
  // refused because kill reads them as groups of processes.
  if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM)) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The process name may itself hold ')', so the search runs from the end. In "4242 (vodu) Z 1"
  // the last ')' is at 10 and the state letter at 12; a line too short to tell counts as running.
  size_t paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'Z';
}

}  // namespace

// An exact text match, tied to the base URL in JsonRpcTransport: with any other wording CallStop
// would report a completed stop as a failure.
bool IsConnectionLostBeforeReply(const base::Error& err) {
  return err.message() == "[-32603] Post \"http://vmrpc\": EOF";
}

VmClient::VmClient(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}
VmClient::~VmClient() { Close(); }

void VmClient::Close() {
  // Runs again from the destructor after an explicit Close, so a transport has to accept repeated
  // closing.
  if (transport_) transport_->Close();
}

base::Status VmClient::CallNone(const std::string& method, const json* params, milliseconds limit) {
  TAMS_ASSIGN_OR_RETURN(json ignored, transport_->Call(method, params, limit));
  (void)ignored;
  return base::Ok();
}

base::Status VmClient::CallStop(const std::string& method, milliseconds limit) {
  base::Result<json> r = transport_->Call(method, nullptr, limit);
  if (r) return base::Ok();
  // The service answers only as it exits: losing the connection before the reply is the
  // expected outcome of a successful stop.
  if (IsConnectionLostBeforeReply(r.error())) return base::Ok();
  return r.error();
}

base::Status VmClient::Ping() { return CallNone("Ping", nullptr); }
base::Status VmClient::Stop() { return CallStop("Stop", kStopLimit); }
base::Status VmClient::ForceStop() { return CallStop("ForceStop", kForceStopLimit); }
base::Status VmClient::ResetData() { return CallStop("ResetData", {}); }
base::Result<json> VmClient::GetConfig() { return transport_->Call("GetConfig", nullptr, {}); }
base::Status VmClient::SetConfig(const json& config) { return CallNone("SetConfig", &config); }
base::Status VmClient::ResetConfig() { return CallNone("ResetConfig", nullptr); }
base::Result<json> VmClient::StartSetup() { return transport_->Call("StartSetup", nullptr, {}); }
base::Status VmClient::SetDockerContext() { return CallNone("SetDockerContext", nullptr); }

base::Result<bool> VmClient::IsSshConfigWritable() {
  TAMS_ASSIGN_OR_RETURN(json r, transport_->Call("IsSshConfigWritable", nullptr, {}));
  if (!r.is_boolean()) {
    return base::Error(base::ErrorKind::kProtocol, "IsSshConfigWritable: result is not a boolean");
  }
  return r.get<bool>();
}

base::Status VmClient::InternalReportEnv(const vmtypes::EnvReport& report) {
  json p = base::jsonfield::Encode(report);
  return CallNone("InternalReportEnv", &p);
}

base::Status VmClient::InternalSetDockerRemoteCtxAddr(const std::string& addr) {
  json p = base::jsonfield::Encode(vmtypes::InternalSetDockerRemoteCtxAddrRequest{addr});
  return CallNone("InternalSetDockerRemoteCtxAddr", &p);
}

base::Status VmClient::SyntheticStopOrKill() {
  // Any error from the call leads on to signals; a connection lost before the reply has already
  // counted as success in CallStop.
  if (Stop()) return base::Ok();
  return TerminateOrKill(kTerminateLimit);
}

base::Status VmClient::SyntheticForceStopOrKill() {
  if (ForceStop()) return base::Ok();
  return TerminateOrKill(kTerminateLimit);
}

base::Status SyntheticKill() {
  TAMS_ASSIGN_OR_RETURN(std::string lock, conf::VoduLockFile());
  TAMS_ASSIGN_OR_RETURN(pid_t pid, flock::ReadPid(lock));
  // Neither value may reach kill: -1 would signal every process the caller may signal, 0 the
  // caller's own process group. A pid of 0 is taken as nothing to kill.
  if (pid == -1) return base::Error(base::ErrorKind::kInvalidArgument, "invalid pid -1");
  if (pid == 0) return base::Ok();
  if (kill(pid, SIGKILL) != 0) return base::Error::FromErrno(errno, "kill");
  return base::Ok();
}

base::Status TerminateOrKill(milliseconds limit) {
  TAMS_ASSIGN_OR_RETURN(const std::string lock, conf::VoduLockFile());
  TAMS_ASSIGN_OR_RETURN(pid_t pid, flock::ReadPid(lock));
  if (pid == -1) return base::Error(base::ErrorKind::kInvalidArgument, "invalid pid -1");
  if (pid == 0) return base::Ok();
  // The service turns SIGTERM into a graceful stop, and keeps it pending while it is still
  // starting, so a service met before its control socket is open still cleans up.
  if (kill(pid, SIGTERM) == 0) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      base::Result<pid_t> now = flock::ReadPid(lock);
      // The stop is complete once the lock file gives a different pid, such as 0 after 4242. A
      // failed read proves nothing, so polling goes on.
      if (now && *now != pid) return base::Ok();
      std::this_thread::sleep_for(kPollInterval);
    }
  }
  // Reached when the limit runs out or SIGTERM could not be sent. The lock file is read afresh
  // there, so a pid of 0 by then still ends in success.
  return SyntheticKill();
}

bool IsRunning(std::string socket_path) {
  // Without a run directory no service listens in it.
  base::Result<std::string> sock = ControlSocket(socket_path);
  if (!sock) return false;
  const std::string& path = *sock;
  sockaddr_un addr{};
  // The path and its NUL must fit in sun_path, which bounds the memcpy below: with Linux's 108
  // bytes, 107 characters pass and 108 are refused.
  if (path.size() >= sizeof(addr.sun_path)) return false;
  base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // A socket file left behind without a listener refuses the connection, so the file's existence
  // alone does not count as running.
  return connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

base::Result<std::string> FindVoduExe() {
  if (const char* e = getenv("TAMS_VODU_EXE"); e && *e) return std::string(e);
  TAMS_ASSIGN_OR_RETURN(std::string dir, conf::ExecutableDir());
  return dir + "/vodu";
}

base::Result<pid_t> SpawnDaemon(const std::string& build_id) {
  base::Result<std::string> exe = FindVoduExe();
  if (!exe) return exe.error().Wrap("find vodu exe");
  std::vector<std::string> argv{*exe, "spawn-daemon"};
  if (!build_id.empty()) argv.push_back(build_id);
  TAMS_ASSIGN_OR_RETURN(std::string out, util::Run(argv));
  size_t b = out.find_first_not_of(" \t\r\n");
  size_t e = out.find_last_not_of(" \t\r\n");
  std::string trimmed = b == std::string::npos ? "" : out.substr(b, e - b + 1);
  char* end = nullptr;
  errno = 0;
  long pid = trimmed.empty() ? 0 : strtol(trimmed.c_str(), &end, 10);
  // Empty text is tested first because strtol was then skipped and end is still null. "4242\n" was
  // trimmed and gives 4242; "4242 x" leaves end at the space and is refused.
  if (trimmed.empty() || errno != 0 || *end != '\0' || pid <= 0) {
    return base::Error(base::ErrorKind::kProtocol,
                       "parse pid: spawn-daemon printed \"" + trimmed + "\", not a process id");
  }
  return static_cast<pid_t>(pid);
}

base::Status EnsureVM() {
  if (IsRunning()) return base::Ok();
  base::Result<pid_t> pid = SpawnDaemon("");
  if (!pid) return pid.error().Wrap("spawn daemon");
  auto start = std::chrono::steady_clock::now();
  while (!IsRunning()) {
    // Checked each round so that a daemon that dies early ends the wait with its log instead of
    // using up kStartLimit.
    if (!ProcessExists(*pid)) {
      base::Result<std::string> log_dir = conf::LogDir();
      if (!log_dir) return log_dir.error().Wrap("VM exited unexpectedly; failed to read logs");
      std::ifstream in(*log_dir + "/vodu.log", std::ios::binary);
      if (!in) {
        return base::Error::FromErrno(errno ? errno : ENOENT, "read vodu logs")
            .Wrap("VM exited unexpectedly; failed to read logs");
      }
      std::stringstream ss;
      ss << in.rdbuf();
      return base::Error(base::ErrorKind::kUnavailable,
                         "VM exited unexpectedly; logs:\n" + ss.str());
    }
    if (std::chrono::steady_clock::now() - start > kStartLimit) {
      return base::Error(base::ErrorKind::kTimeout, "timed out waiting for VM to start");
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return base::Ok();
}

std::chrono::seconds GuestStartLimit() {
  base::Result<std::string> run = conf::RunDir();
  if (!run) return kStartLimit;  // no run directory: no service that said otherwise
  // A missing or empty file leaves accel empty, which selects kStartLimit.
  std::ifstream in(*run + "/" + kAccelFile);
  std::string accel;
  in >> accel;
  return accel == "tcg" ? kEmulatedStartLimit : kStartLimit;
}

base::Status EnsureRadaVM() {
  base::Status st = EnsureVM();
  if (!st) return st.error().Wrap("start VM");
  auto start = std::chrono::steady_clock::now();
  // The limit is read again each round: a guest that KVM turns out not to run is booted again
  // under software emulation a few seconds after the start.
  while (std::chrono::steady_clock::now() - start <= GuestStartLimit()) {
    // A guest that does not answer yet gives false and another round; an error means the run
    // directory could not be determined, and ends the wait.
    base::Result<bool> up = IsRadaRunning();
    if (!up) return up.error().Wrap("check rada running");
    if (*up) return base::Ok();
    std::this_thread::sleep_for(kPollInterval);
  }
  return base::Error(base::ErrorKind::kTimeout, "timed out waiting for services to start");
}

VmClient& Client() {
  // Initialisation of a local static runs once even with concurrent callers; the others wait for
  // it. The released client is never deleted, so it stays usable during static destruction at
  // exit.
  static VmClient* client = [] {
    base::Status st = EnsureVM();
    base::Result<std::unique_ptr<VmClient>> c =
        st ? NewClient() : base::Result<std::unique_ptr<VmClient>>(st.error());
    if (!c) {
      fprintf(stderr, "cannot reach the service: %s\n", c.error().message().c_str());
      fflush(stderr);
      _exit(2);
    }
    return c->release();
  }();
  return *client;
}

}  // namespace vodu::vmclient
