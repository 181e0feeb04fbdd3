// File: app/state/vm/ports.h
//
// What the view model needs from the world, as ports: the service's control methods, the
// machine manager's methods, the process runner, the process watch, the privileged helper, the
// platform's start checks and the error sink. The application wires them to the JSON-RPC
// clients, the runner and the watcher of app/shell; tests give fakes whose answers they hand
// over one by one on the manual executor, so that every interleaving is exact.
//
// Every asynchronous method completes its task on the main thread (the executor's): an
// adapter over a blocking client runs the call elsewhere and posts the answer back.
#ifndef TAMS_APP_STATE_VM_PORTS_H_
#define TAMS_APP_STATE_VM_PORTS_H_

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/shell/exec/task.h"
#include "app/shell/exitreason/exitreason.h"
#include "app/state/docker/records.h"
#include "app/state/errors/errors.h"
#include "app/state/machines/machines.h"
#include "app/state/uievent/uievent.h"
#include "app/state/wire/wire.h"
#include "base/error.h"

namespace app::vm {

// A failed JSON-RPC call, by the client's kinds.
struct RpcFailure {
  enum class Kind { httpStatus, decode, encode, request, readResponse, app, noResult, eof };
  Kind kind = Kind::request;
  std::string text;  // the client's description ("Connection lost", the server's message, ...)
};

template <class T>
using RpcResult = std::expected<T, RpcFailure>;
using RpcStatus = RpcResult<exec::Void>;

// The VM manager service's control methods. Methods without a result count an answer without
// one as success (the client's parameterless and no-result forms).
class VmServicePort {
 public:
  virtual ~VmServicePort() = default;
  virtual exec::Task<RpcResult<wire::SetupInfo>> StartSetup() = 0;
  virtual exec::Task<RpcStatus> Stop() = 0;
  // "GetStatus" and "GetLists": what the service is, and the UI event of every list it
  // announced, for when its UI events do not arrive.
  virtual exec::Task<RpcResult<wire::ServiceStatus>> GetStatus() = 0;
  virtual exec::Task<RpcResult<UIEvent>> GetLists() = 0;
  virtual exec::Task<RpcStatus> GuiReportStarted() = 0;
  virtual exec::Task<RpcStatus> SetConfig(wire::VmConfig config) = 0;
  virtual exec::Task<RpcStatus> ResetData() = 0;
  virtual exec::Task<RpcResult<bool>> IsSshConfigWritable() = 0;
  // "DockerContainerStart" ... "DockerImageDelete" with an IDRequest.
  virtual exec::Task<RpcStatus> DockerById(std::string method, std::string id) = 0;
  // "DockerVolumeCreate": only the members that are set are sent ({"name":"…"}).
  virtual exec::Task<RpcStatus> DockerVolumeCreate(docker::DKVolumeCreateOptions options) = 0;
  // "K8sPodDelete" or "K8sServiceDelete".
  virtual exec::Task<RpcStatus> K8sDelete(std::string method, wire::K8sNameRequest req) = 0;
};

// The machine manager inside the VM.
class RadaPort {
 public:
  virtual ~RadaPort() = default;
  // "ContainerStart", "ContainerStop", "ContainerRestart", "ContainerDelete" and
  // "SetDefaultContainer" with the record.
  virtual exec::Task<RpcStatus> ContainerAction(std::string method,
                                                machines::ContainerRecord record) = 0;
  virtual exec::Task<RpcStatus> ContainerRename(machines::ContainerRenameRequest req) = 0;
  virtual exec::Task<RpcResult<machines::ContainerRecord>> Create(machines::CreateRequest req) = 0;
  virtual exec::Task<RpcStatus> InternalDeleteK8s() = 0;
  virtual exec::Task<RpcStatus> InternalGuiReportStarted() = 0;
  virtual exec::Task<RpcResult<docker::DKSystemDf>> InternalDockerFastDf() = 0;
};

struct ProcessOutput {
  int32_t status = 0;
  std::string output;  // standard output and standard error together
};

// Runs a program with the application's environment plus `env`; fails only when the program
// cannot be started.
class ProcessPort {
 public:
  virtual ~ProcessPort() = default;
  virtual exec::Task<base::Result<ProcessOutput>> Run(std::string path,
                                                      std::vector<std::string> args,
                                                      std::map<std::string, std::string> env) = 0;
};

// The watch of the service process: the handler runs once, on any thread, when the process
// ended. A pid already watched is ignored; the last pid watched is the one whose end counts.
class PidWatchPort {
 public:
  virtual ~PidWatchPort() = default;
  virtual void WatchPid(int64_t pid, std::function<void(ExitReason)> on_exit) = 0;
  virtual int64_t LastPid() const = 0;
};

// The privileged helper's client.
class PrivHelperPort {
 public:
  virtual ~PrivHelperPort() = default;
  // Fails with kCancelled when the user declined the install (now or earlier in this run).
  virtual exec::Task<base::Status> EnsureReady() = 0;
  virtual exec::Task<base::Status> Symlink(wire::PHSymlinkRequest req) = 0;
  virtual void SetInstallReason(std::string reason) = 0;
};

// The two start checks.
class PlatformPort {
 public:
  virtual ~PlatformPort() = default;
  virtual bool RunsTranslated() const = 0;
  virtual bool VirtualizationSupported() const = 0;
};

// Where errors go besides the alert: the log and crash reporting.
class ErrorSinkPort {
 public:
  virtual ~ErrorSinkPort() = default;
  // One log line, already redacted of secrets by Redact.
  virtual void Log(const std::string& line) = 0;
  // The error, captured as a report (not a crash).
  virtual void Capture(const state::VmError& e) = 0;
  // `text` without the registered secrets and URL credentials.
  virtual std::string Redact(const std::string& text) = 0;
  // A secret (the proxy's password) never to appear in logs or reports.
  virtual void AddSecret(const std::string& secret) = 0;
};

// Files and tools the view model uses.
struct VmPaths {
  std::string voduExecutable;  // "vodu" of the installation
  std::string voduLog;         // ~/.tamsider/log/vodu.log
  std::string dockerJson;      // ~/.tamsider/config/docker.json
  std::string dockerSocket;    // ~/.tamsider/run/docker.sock
  std::string dockerCompose;   // xbin/docker-compose beside the application
};

}  // namespace app::vm

#endif  // TAMS_APP_STATE_VM_PORTS_H_
