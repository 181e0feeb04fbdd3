/*
 * Connects the view model's ports to the RPC services, the process runner and the daemon watch.
 * RPC methods wrap one service call in a closure and hand it to exec::RunOff, mostly through Call,
 * which turns the client's result or error into the view model's types; a method name outside the
 * known sets is answered by Ready without a call. The closures refer to the service objects, not
 * to the adapters, so the services have to outlive calls that are still running. Services owns the
 * whole chain from socket clients to ports, and Deps hands out pointers into it.
 */
#include "app/state/wiring/wiring.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <utility>

#include "app/shell/exec/task.h"
#include "app/shell/process/process.h"

namespace app::wiring {

using exec::Task;
using shell::rpc::RPCError;
using vm::RpcFailure;
using vm::RpcResult;
using vm::RpcStatus;

RpcFailure ToFailure(const RPCError& e) {
  RpcFailure f;
  // There is no default case: a kind not listed here would leave f.kind at RpcFailure's initial
  // value, so a new RPCError kind needs its own case.
  switch (e.kind()) {
    case RPCError::Kind::httpStatus:
      f.kind = RpcFailure::Kind::httpStatus;
      break;
    case RPCError::Kind::decode:
      f.kind = RpcFailure::Kind::decode;
      break;
    case RPCError::Kind::encode:
      f.kind = RpcFailure::Kind::encode;
      break;
    case RPCError::Kind::request:
      f.kind = RpcFailure::Kind::request;
      break;
    case RPCError::Kind::readResponse:
      f.kind = RpcFailure::Kind::readResponse;
      break;
    case RPCError::Kind::app:
      f.kind = RpcFailure::Kind::app;
      break;
    case RPCError::Kind::noResult:
      f.kind = RpcFailure::Kind::noResult;
      break;
    case RPCError::Kind::eof:
      f.kind = RpcFailure::Kind::eof;
      break;
  }
  f.text = e.description();
  return f;
}

namespace {

// A void result has no value to move out, which the template below does, so it needs its own
// overload. Being a non-template, it is preferred when both fit.
RpcStatus Convert(const shell::rpc::RpcResult<void>& r) {
  if (!r) return std::unexpected(ToFailure(r.error()));
  return RpcStatus{};
}

// Takes the result by value so that its payload can be moved on instead of copied.
template <class T>
RpcResult<T> Convert(shell::rpc::RpcResult<T> r) {
  if (!r) return std::unexpected(ToFailure(r.error()));
  return std::move(*r);
}

// One blocking call on a task of its own, its converted answer completing the task on `main`.
template <class F>
auto Call(exec::Executor& main, const char* name, F call) {
  // Convert runs inside the closure, so the task already carries the view model's type: a call
  // returning the client's RpcResult<bool> gives a Task<RpcResult<bool>> with RpcFailure as its
  // error.
  return exec::RunOff(main, std::string(name),
                      [call = std::move(call)] { return Convert(call()); });
}

// Shares the encode kind with real encoding errors; only the text tells them apart, for example
// "Unknown method DockerSystemPrune".
RpcStatus Unsupported(const std::string& method) {
  return std::unexpected(RpcFailure{RpcFailure::Kind::encode, "Unknown method " + method});
}

// An already finished task (the answer is known without a call).
template <class T>
Task<T> Ready(T value) {
  // Nothing is awaited before this, so the task is done without the main executor having to run.
  co_return value;
}

}  // namespace

// ---- the service's control methods

Task<RpcResult<wire::SetupInfo>> VmServiceAdapter::StartSetup() {
  return Call(main_, "StartSetup", [&s = s_] { return s.startSetup(); });
}
Task<RpcStatus> VmServiceAdapter::Stop() {
  return Call(main_, "Stop", [&s = s_] { return s.stop(); });
}
Task<RpcResult<wire::ServiceStatus>> VmServiceAdapter::GetStatus() {
  return Call(main_, "GetStatus", [&s = s_] { return s.getStatus(); });
}
Task<RpcResult<UIEvent>> VmServiceAdapter::GetLists() {
  // Does not use Call because two steps can fail here, the RPC and the decoding. A failed RPC
  // keeps the client's kind, a failed decoding gets kind decode, and both reach the caller as an
  // RpcFailure.
  return exec::RunOff(main_, std::string("GetLists"), [&s = s_]() -> RpcResult<UIEvent> {
    shell::rpc::RpcResult<base::jsonfield::Json> raw = s.getLists();
    if (!raw) return std::unexpected(ToFailure(raw.error()));
    // DecodeUIEvent works on text, so the parsed JSON is serialised again first.
    base::Result<UIEvent> ev = DecodeUIEvent(raw->dump());
    if (!ev) return std::unexpected(RpcFailure{RpcFailure::Kind::decode, ev.error().message()});
    return std::move(*ev);
  });
}
Task<RpcStatus> VmServiceAdapter::GuiReportStarted() {
  return Call(main_, "GuiReportStarted", [&s = s_] { return s.guiReportStarted(); });
}
Task<RpcStatus> VmServiceAdapter::SetConfig(wire::VmConfig config) {
  // The closure owns the config, because the parameter ends with SetConfig while the call may
  // still be running.
  return Call(main_, "SetConfig", [&s = s_, c = std::move(config)] { return s.setConfig(c); });
}
Task<RpcStatus> VmServiceAdapter::ResetData() {
  return Call(main_, "ResetData", [&s = s_] { return s.resetData(); });
}
Task<RpcResult<bool>> VmServiceAdapter::IsSshConfigWritable() {
  return Call(main_, "IsSshConfigWritable", [&s = s_] { return s.isSshConfigWritable(); });
}

Task<RpcStatus> VmServiceAdapter::DockerById(std::string method, std::string id) {
  using Fn = shell::rpc::RpcResult<void> (services::VmService::*)(const docker::IDRequest&);
  // Built once, on the first call. The listed methods share one signature, so a single
  // member-pointer type covers them; supporting another method of that signature means adding its
  // pair here.
  static const std::map<std::string, Fn> kMethods = {
      {"DockerContainerStart", &services::VmService::dockerContainerStart},
      {"DockerContainerStop", &services::VmService::dockerContainerStop},
      {"DockerContainerKill", &services::VmService::dockerContainerKill},
      {"DockerContainerRestart", &services::VmService::dockerContainerRestart},
      {"DockerContainerDelete", &services::VmService::dockerContainerDelete},
      {"DockerVolumeDelete", &services::VmService::dockerVolumeDelete},
      {"DockerImageDelete", &services::VmService::dockerImageDelete},
  };
  auto it = kMethods.find(method);
  // Names match exactly, case included. A miss ends here, before the id goes into a request.
  if (it == kMethods.end()) return Ready(Unsupported(method));
  Fn fn = it->second;
  return Call(main_, "Docker call",
              [&s = s_, fn, req = docker::IDRequest{std::move(id)}] { return (s.*fn)(req); });
}

Task<RpcStatus> VmServiceAdapter::DockerVolumeCreate(docker::DKVolumeCreateOptions options) {
  return Call(main_, "DockerVolumeCreate",
              [&s = s_, o = std::move(options)] { return s.dockerVolumeCreate(o); });
}

Task<RpcStatus> VmServiceAdapter::K8sDelete(std::string method, wire::K8sNameRequest req) {
  using Fn = shell::rpc::RpcResult<void> (services::VmService::*)(const wire::K8sNameRequest&);
  // Stays null unless one of the names below matches, and null is what leads to the refusal.
  Fn fn = nullptr;
  if (method == "K8sPodDelete") fn = &services::VmService::k8sPodDelete;
  if (method == "K8sServiceDelete") fn = &services::VmService::k8sServiceDelete;
  if (!fn) return Ready(Unsupported(method));
  return Call(main_, "Kubernetes call",
              [&s = s_, fn, req = std::move(req)] { return (s.*fn)(req); });
}

// ---- the machine manager

Task<RpcStatus> RadaAdapter::ContainerAction(std::string method, machines::ContainerRecord record) {
  using Fn =
      shell::rpc::RpcResult<void> (services::RadaService::*)(const machines::ContainerRecord&);
  // Null means refused, as in K8sDelete. SetDefaultContainer sits in this chain because it takes
  // the same record as the lifecycle methods.
  Fn fn = nullptr;
  if (method == "ContainerStart") fn = &services::RadaService::containerStart;
  if (method == "ContainerStop") fn = &services::RadaService::containerStop;
  if (method == "ContainerRestart") fn = &services::RadaService::containerRestart;
  if (method == "ContainerDelete") fn = &services::RadaService::containerDelete;
  if (method == "SetDefaultContainer") fn = &services::RadaService::setDefaultContainer;
  if (!fn) return Ready(Unsupported(method));
  return Call(main_, "machine call",
              [&r = r_, fn, rec = std::move(record)] { return (r.*fn)(rec); });
}
Task<RpcStatus> RadaAdapter::ContainerRename(machines::ContainerRenameRequest req) {
  return Call(main_, "ContainerRename",
              [&r = r_, q = std::move(req)] { return r.containerRename(q); });
}
Task<RpcResult<machines::ContainerRecord>> RadaAdapter::Create(machines::CreateRequest req) {
  return Call(main_, "Create", [&r = r_, q = std::move(req)] { return r.create(q); });
}
Task<RpcStatus> RadaAdapter::InternalDeleteK8s() {
  return Call(main_, "InternalDeleteK8s", [&r = r_] { return r.internalDeleteK8s(); });
}
Task<RpcStatus> RadaAdapter::InternalGuiReportStarted() {
  return Call(main_, "InternalGuiReportStarted",
              [&r = r_] { return r.internalGuiReportStarted(); });
}
Task<RpcResult<docker::DKSystemDf>> RadaAdapter::InternalDockerFastDf() {
  return Call(main_, "InternalDockerFastDf", [&r = r_] { return r.internalDockerFastDf(); });
}

// ---- programs

Task<base::Result<vm::ProcessOutput>> ProcessAdapter::Run(std::string path,
                                                          std::vector<std::string> args,
                                                          std::map<std::string, std::string> env) {
  // Both conditions count: the service's own executable and "spawn-daemon" as its first argument.
  // Another program given that argument, or the executable given another one, takes the ordinary
  // path with the time limit. The emptiness check has to come before args[0].
  const bool spawn = path == vodu_ && !args.empty() && args[0] == "spawn-daemon";
  return exec::RunOff(main_, "run " + std::filesystem::path(path).filename().string(),
                      [spawn, path = std::move(path), args = std::move(args),
                       env = std::move(env)]() -> base::Result<vm::ProcessOutput> {
                        // A placeholder that either branch overwrites. It is declared outside them
                        // so that the result outlives the reaper's scope.
                        base::Result<shell::process::ProcessResult> r =
                            base::Error(base::ErrorKind::kUnknown, "");
                        if (spawn) {
                          // The detached service is re-parented here when spawn-daemon ends.
                          shell::watch::SubreaperScope reaper;
                          // Has to finish while `reaper` is alive: a process orphaned after the
                          // scope ended would go to another parent, and its exit status would be
                          // lost to the watch. No time limit is passed here.
                          r = shell::process::runProcess(path, args, env);
                        } else {
                          r = shell::process::runProcess(
                              path, args, env, {.timeout = shell::process::kToolActionTimeout});
                        }
                        // Only a run without a result is an error. A program that ran and exited
                        // with 3 is a success here, with 3 as its status, and the caller has to
                        // look at it.
                        if (!r) return r.error();
                        return vm::ProcessOutput{r->status, std::move(r->output)};
                      });
}

// ---- the watch

void WatchAdapter::WatchPid(int64_t pid, std::function<void(ExitReason)> on_exit) {
  // Must come before the reaping below: once the pid is watched, w.owns(pid) holds it back from
  // the sweep. In the other order the sweep could collect the service's exit status before the
  // watch sees it.
  dm_.watchPid(pid, std::move(on_exit));
  shell::watch::PidWatcher& w = dm_.watcher();
  shell::watch::ReapOrphans([&w](pid_t p) { return w.owns(p); });
}

// Zero stands for no pid known.
int64_t WatchAdapter::LastPid() const { return dm_.lastPid().value_or(0); }

// ---- the platform

bool LinuxPlatform::VirtualizationSupported() const {
  // Asks for read and write access, not mere existence: a /dev/kvm that this user may not open
  // falls through to the search for the emulator.
  if (access("/dev/kvm", R_OK | W_OK) == 0) return true;
  const char* path = getenv("PATH");
  // An unset and an empty PATH are treated alike and get the default directories.
  std::stringstream dirs(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // Empty entries are skipped, though a shell would read them as the current directory. With
    // "/opt/bin::/usr/bin" the search tries /opt/bin and /usr/bin only.
    if (!dir.empty() && access((dir + "/qemu-system-x86_64").c_str(), X_OK) == 0) return true;
  }
  return false;
}

// ---- UI events

UIEventFeed::UIEventFeed(UIEventDecoder& events, vm::VmViewModel& vm)
    : events_(events.uiEvents.subscribe([&vm](const UIEvent& e) { vm.postUIEvent(e); })),
      errors_(events.uiEventErrors.subscribe(
          [&vm](const base::Error& e) { vm.postUIEventError(e.message()); })) {}

// Members are initialised in the order the class declares them, not in the order written here, and
// that order matters: clients come before the services built on them, and those before their
// ports. dm_ copies options.log before events_ moves it away, so dm_ has to stay declared first.
// processPort_ gets the same loc.voduExe as paths_, which lets Run recognise the service's
// executable by comparing strings.
Services::Services(exec::Executor& main, const shell::paths::Locations& loc,
                   ServicesOptions options)
    : main_(main),
      paths_{.voduExecutable = loc.voduExe,
             .voduLog = loc.voduLogFile,
             .dockerJson = loc.dockerConfigFile,
             .dockerSocket = loc.dockerSocket,
             .dockerCompose = loc.dockerComposeExe},
      control_(loc.vmControlSocket),
      guest_(loc.divaDodSocket),
      vodu_(control_),
      rada_(guest_),
      dm_({.voduExe = loc.voduExe, .exitFile = loc.voduExitFile, .log = options.log}),
      events_(dm_, std::move(options.log)),
      voduPort_(main, vodu_),
      radaPort_(main, rada_),
      processPort_(main, loc.voduExe),
      watchPort_(dm_),
      declined_(std::move(options.declined)) {}

// The result points into this object and into the overrides given, so both must outlive the view
// model that uses it. Fields not set here keep their defaults for the caller to fill in.
vm::VmDeps Services::Deps(Overrides overrides) {
  vm::VmDeps deps;
  deps.main = &main_;
  // A null override selects the built-in port; the machine manager, process and watch ports cannot
  // be replaced.
  deps.vodu = overrides.vodu ? overrides.vodu : &voduPort_;
  deps.rada = &radaPort_;
  deps.process = &processPort_;
  deps.daemon = &watchPort_;
  deps.privHelper = overrides.privHelper ? overrides.privHelper : &declined_;
  deps.platform = overrides.platform ? overrides.platform : &platform_;
  deps.paths = paths_;
  return deps;
}

}  // namespace app::wiring
