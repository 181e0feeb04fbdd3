// File: vodu/vmclient/vmclient.h
//
// The client of the service's control interface, and the start of the service on demand.
//
//   TAMS_ASSIGN_OR_RETURN(auto c, vmclient::NewClient());      // over RunDir/vmcontrol.sock
//   TAMS_ASSIGN_OR_RETURN(nlohmann::json cfg, c->GetConfig());
//   TAMS_RETURN_IF_ERROR(vmclient::EnsureVM());                 // starts the service if needed
//   vmclient::VmClient& shared = vmclient::Client();            // EnsureVM + NewClient, once
//
// Errors: a server error carries the server's code and message, as "[code] message"; a transport
// error is an internal error (-32603) whose message is the HTTP failure. The stop methods answer
// only as the service exits: a connection that ends before the reply counts as success for
// `Stop`, `ForceStop` and `ResetData` (a successful reset is not an error to its caller).
//
// Time limits: `Stop` 50 s and `ForceStop` 35 s, longer than the service's own worst-case
// shutdown (NFS unmount 10 s + graceful-stop watchdog 15 s + clean-up deadline 15 s + crash
// report flush 2 s), so that a client never kills a service in the middle of its clean-up.
//
// Thread safety: a VmClient may be used by many threads at once. The start functions are meant
// for one caller per process.
#ifndef TAMS_VODU_VMCLIENT_VMCLIENT_H_
#define TAMS_VODU_VMCLIENT_VMCLIENT_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/error.h"
#include "vodu/vmtypes/vmtypes.h"

namespace vodu::vmclient {

inline constexpr std::chrono::seconds kStopLimit{50};
inline constexpr std::chrono::seconds kForceStopLimit{35};
inline constexpr std::chrono::seconds kStartLimit{15};
// How long the machine manager may take to answer once the service runs: kStartLimit under KVM,
// kEmulatedStartLimit when the service's guest runs under software emulation, where it boots in
// 20 s to 90 s (GuestStartLimit reads which from the service's run directory).
inline constexpr std::chrono::seconds kEmulatedStartLimit{240};
// The file in the run directory where the service names the accelerator of its guest: "kvm" or
// "tcg" and a line feed.
inline constexpr char kAccelFile[] = "vm.accel";
inline constexpr std::chrono::milliseconds kPollInterval{100};
// How long a stop by signal may take before the lock holder is killed.
inline constexpr std::chrono::seconds kTerminateLimit{50};

// One JSON-RPC call. `params` null: the request has no params member. `limit` zero: none.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<nlohmann::json> Call(const std::string& method, const nlohmann::json* params,
                                            std::chrono::milliseconds limit) = 0;
  virtual void Close() = 0;
};

// True for the transport error of a connection that ended before any reply.
bool IsConnectionLostBeforeReply(const base::Error& err);

class VmClient {
 public:
  explicit VmClient(std::unique_ptr<Transport> transport);
  ~VmClient();

  base::Status Ping();
  base::Status Stop();
  base::Status ForceStop();
  base::Status ResetData();
  base::Result<nlohmann::json> GetConfig();
  base::Status SetConfig(const nlohmann::json& config);
  base::Status ResetConfig();
  base::Result<nlohmann::json> StartSetup();
  base::Status SetDockerContext();
  base::Result<bool> IsSshConfigWritable();
  base::Status InternalReportEnv(const vmtypes::EnvReport& report);
  base::Status InternalSetDockerRemoteCtxAddr(const std::string& addr);
  void Close();

  // Stop; when it fails, end the lock holder (SIGTERM, then SIGKILL after kTerminateLimit).
  base::Status SyntheticStopOrKill();
  base::Status SyntheticForceStopOrKill();

 private:
  base::Status CallNone(const std::string& method, const nlohmann::json* params,
                        std::chrono::milliseconds limit = {});
  base::Status CallStop(const std::string& method, std::chrono::milliseconds limit);
  std::unique_ptr<Transport> transport_;
};

// A client over `socket_path` (default: RunDir + "/vmcontrol.sock"). Errors: RunDir's, for the
// default.
base::Result<std::unique_ptr<VmClient>> NewClient(std::string socket_path = "");

// Sends SIGKILL to the holder of the service lock; 0 holders: nothing; -1: "invalid pid -1".
base::Status SyntheticKill();
// SIGTERM to the lock holder (which turns it into a graceful stop, also while it is still
// starting), waiting up to `limit` for it to end, then SyntheticKill.
base::Status TerminateOrKill(std::chrono::milliseconds limit);

// Whether a connection to the control socket succeeds (no request is sent); false when the
// default socket's run directory cannot be had.
bool IsRunning(std::string socket_path = "");

// Pings the machine manager over divadod.sock. Errors: RunDir's.
base::Result<bool> IsRadaRunning();

// kEmulatedStartLimit when the running service's kAccelFile says "tcg", kStartLimit otherwise
// (also without a run directory).
std::chrono::seconds GuestStartLimit();

// The service executable: $TAMS_VODU_EXE when set, else "vodu" beside this executable.
base::Result<std::string> FindVoduExe();

// Runs `<vodu> spawn-daemon [build_id]` and parses the printed process id.
base::Result<pid_t> SpawnDaemon(const std::string& build_id);

// Makes sure the service runs: spawns it and polls every 100 ms (up to 15 s) until the control
// socket accepts a connection; a spawned process that died fails with its log.
base::Status EnsureVM();
// EnsureVM, then up to 15 s until the machine manager answers Ping.
base::Status EnsureRadaVM();

// The process-wide client: EnsureVM then NewClient, once. When that fails, the process cannot
// use the control interface: the failure is printed to standard error and the process exits
// with status 2 (a fault) (it is never returned as an ordinary error, and never retried).
VmClient& Client();

}  // namespace vodu::vmclient

#endif  // TAMS_VODU_VMCLIENT_VMCLIENT_H_
