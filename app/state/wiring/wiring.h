// File: app/state/wiring/wiring.h
//
// The view model's ports (app/state/vm/ports.h) on the real pieces: the service's control
// methods and the machine manager's over their JSON-RPC clients, programs through the process
// runner, the service's process through the DaemonManager's watch, and the UI events as the
// decoder of the DaemonManager's documents publishes them.
//
//   exec::LoopExecutor main;
//   wiring::Services services(main, loc, {});   // all of them, on the installation at loc
//   vm::VmViewModel vm(services.Deps());
//   wiring::UIEventFeed feed(services.events(), vm);  // before subscribeUIEvents()
//
// Every blocking call (an RPC, a program) runs on a task of its own and its answer is posted to
// the main executor, where the port's task completes, as the ports require.
//
// The runner: `vodu spawn-daemon` runs while this process is a child subreaper, so the service
// it leaves behind becomes our child and its watch learns the exit status; every other program
// (docker, docker-compose) runs under the tools' time limit (kToolActionTimeout), after which
// its process group is killed and the action fails. Orphans that were re-parented here and that
// no watch owns are reaped once the service's pid is watched.
//
// Thread safety: the adapters are called on the main thread; the UI-event feed is called on
// the reader's thread and posts into the view model (whose post functions take any thread).
#ifndef TAMS_APP_STATE_WIRING_WIRING_H_
#define TAMS_APP_STATE_WIRING_WIRING_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/exec/executor.h"
#include "app/shell/paths/paths.h"
#include "app/shell/rpc/rpc.h"
#include "app/shell/uievents/uievents.h"
#include "app/shell/watch/watch.h"
#include "app/state/services/rada.h"
#include "app/state/services/vmservice.h"
#include "app/state/uievent/decoder.h"
#include "app/state/vm/ports.h"
#include "app/state/vm/vm.h"

namespace app::wiring {

// The client's error as the view model's failure: same kind, the client's description.
vm::RpcFailure ToFailure(const shell::rpc::RPCError& e);

class VmServiceAdapter : public vm::VmServicePort {
 public:
  VmServiceAdapter(exec::Executor& main, services::VmService& service) : main_(main), s_(service) {}
  exec::Task<vm::RpcResult<wire::SetupInfo>> StartSetup() override;
  exec::Task<vm::RpcStatus> Stop() override;
  exec::Task<vm::RpcResult<wire::ServiceStatus>> GetStatus() override;
  // The lists' document is decoded on the call's own task, as the event reader decodes.
  exec::Task<vm::RpcResult<UIEvent>> GetLists() override;
  exec::Task<vm::RpcStatus> GuiReportStarted() override;
  exec::Task<vm::RpcStatus> SetConfig(wire::VmConfig config) override;
  exec::Task<vm::RpcStatus> ResetData() override;
  exec::Task<vm::RpcResult<bool>> IsSshConfigWritable() override;
  // Only the methods the view model names; any other fails as an encode error, sent nowhere.
  exec::Task<vm::RpcStatus> DockerById(std::string method, std::string id) override;
  exec::Task<vm::RpcStatus> DockerVolumeCreate(docker::DKVolumeCreateOptions options) override;
  exec::Task<vm::RpcStatus> K8sDelete(std::string method, wire::K8sNameRequest req) override;

 private:
  exec::Executor& main_;
  services::VmService& s_;
};

class RadaAdapter : public vm::RadaPort {
 public:
  RadaAdapter(exec::Executor& main, services::RadaService& rada) : main_(main), r_(rada) {}
  exec::Task<vm::RpcStatus> ContainerAction(std::string method,
                                            machines::ContainerRecord record) override;
  exec::Task<vm::RpcStatus> ContainerRename(machines::ContainerRenameRequest req) override;
  exec::Task<vm::RpcResult<machines::ContainerRecord>> Create(machines::CreateRequest req) override;
  exec::Task<vm::RpcStatus> InternalDeleteK8s() override;
  exec::Task<vm::RpcStatus> InternalGuiReportStarted() override;
  exec::Task<vm::RpcResult<docker::DKSystemDf>> InternalDockerFastDf() override;

 private:
  exec::Executor& main_;
  services::RadaService& r_;
};

class ProcessAdapter : public vm::ProcessPort {
 public:
  ProcessAdapter(exec::Executor& main, std::string voduExe)
      : main_(main), vodu_(std::move(voduExe)) {}
  exec::Task<base::Result<vm::ProcessOutput>> Run(std::string path, std::vector<std::string> args,
                                                  std::map<std::string, std::string> env) override;

 private:
  exec::Executor& main_;
  std::string vodu_;
};

class WatchAdapter : public vm::PidWatchPort {
 public:
  explicit WatchAdapter(shell::uievents::DaemonManager& dm) : dm_(dm) {}
  void WatchPid(int64_t pid, std::function<void(ExitReason)> on_exit) override;
  int64_t LastPid() const override;

 private:
  shell::uievents::DaemonManager& dm_;
};

// Linux: nothing runs translated; virtualization is supported when QEMU can run, with KVM
// (/dev/kvm readable and writable) or TCG (the emulator is installed).
class LinuxPlatform : public vm::PlatformPort {
 public:
  bool RunsTranslated() const override { return false; }
  bool VirtualizationSupported() const override;
};

// Where no privileged helper can be reached (headless runs, a window run without one): every
// request counts as declined by the user, with `why` as the error's text.
class DeclinedPrivHelper : public vm::PrivHelperPort {
 public:
  explicit DeclinedPrivHelper(std::string why) : why_(std::move(why)) {}
  exec::Task<base::Status> EnsureReady() override { co_return Declined(); }
  exec::Task<base::Status> Symlink(wire::PHSymlinkRequest) override { co_return Declined(); }
  void SetInstallReason(std::string) override {}

 private:
  base::Status Declined() const { return base::Error(base::ErrorKind::kCancelled, why_); }
  const std::string why_;
};

// The decoder's events and decode errors posted into the view model, for as long as the feed
// lives.
class UIEventFeed {
 public:
  UIEventFeed(UIEventDecoder& events, vm::VmViewModel& vm);

 private:
  shell::uievents::Broadcast<UIEvent>::Subscription events_;
  shell::uievents::Broadcast<base::Error>::Subscription errors_;
};

// The services the view model runs on, built in one place for every program of the application
// (the application, the live window and tray the GUI tests drive, the headless probe): the
// service's and the machine manager's clients and adapters, the runner, the service's watch and
// its UI-event stream, for the installation at `loc`.
//
//   wiring::Services services(main, loc, {.log = Log, .declined = "no helper in the probe"});
//   vm::VmDeps deps = services.Deps();    // then deps.log, deps.adminDismissCount, ...
//   VmViewModel vm(std::move(deps));
//   wiring::UIEventFeed feed(services.events(), vm);
//   services.daemon().subscribeUIEvents();
struct ServicesOptions {
  std::function<void(const std::string&)> log;  // the service watch's and stream's lines
  // What the privileged-helper port answers where the caller gives none.
  std::string declined = "no privileged helper";
};

class Services {
 public:
  Services(exec::Executor& main, const shell::paths::Locations& loc, ServicesOptions options);
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // The view model's ports on these services and the installation's paths. `vodu`, `platform`
  // and `privHelper` replace the service's adapter (a tracing wrapper of serviceAdapter()),
  // LinuxPlatform and DeclinedPrivHelper where given.
  struct Overrides {
    vm::VmServicePort* vodu = nullptr;
    vm::PlatformPort* platform = nullptr;
    vm::PrivHelperPort* privHelper = nullptr;
  };
  vm::VmDeps Deps(Overrides overrides);
  vm::VmDeps Deps() { return Deps(Overrides{}); }

  shell::uievents::DaemonManager& daemon() { return dm_; }
  UIEventDecoder& events() { return events_; }
  VmServiceAdapter& serviceAdapter() { return voduPort_; }

 private:
  exec::Executor& main_;
  vm::VmPaths paths_;
  shell::rpc::JsonRPCClient control_;
  shell::rpc::JsonRPCClient guest_;
  services::VmService vodu_;
  services::RadaService rada_;
  shell::uievents::DaemonManager dm_;
  UIEventDecoder events_;
  VmServiceAdapter voduPort_;
  RadaAdapter radaPort_;
  ProcessAdapter processPort_;
  WatchAdapter watchPort_;
  LinuxPlatform platform_;
  DeclinedPrivHelper declined_;
};

}  // namespace app::wiring

#endif  // TAMS_APP_STATE_WIRING_WIRING_H_
