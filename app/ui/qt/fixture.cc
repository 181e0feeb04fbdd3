/*
 * Answers the view model's port calls from a script that the test sets in the fixture's public
 * fields. One Ports object implements all the ports, and Deps hands out its address for each of
 * them. A call is answered at once through Now, or its promise is parked in a queue until
 * FinishSpawn, AnswerStop or AnswerDocker settles the oldest one. Events go the other way: the
 * Send methods fill one part of a UIEvent and give it to the attached view model, so Attach must
 * come before them.
 */
#include "app/ui/qt/fixture.h"

#include <fstream>

namespace app::ui {

using exec::Promise;
using exec::Task;
using exec::Void;
using vm::RpcResult;
using vm::RpcStatus;

namespace {

// Sets the promise before handing out its task, so the caller gets an answer that is already
// there.
template <class T>
Task<T> Now(T v) {
  Promise<T> p;
  p.Set(std::move(v));
  return p.task();
}

}  // namespace

// Nested in Fixture, so it can reach the private queues and lists. Sharing one calls_ list keeps
// the order of recorded calls across different ports.
struct Fixture::Ports : vm::VmServicePort,
                        vm::RadaPort,
                        vm::ProcessPort,
                        vm::PidWatchPort,
                        vm::PrivHelperPort,
                        vm::PlatformPort,
                        vm::ErrorSinkPort {
  explicit Ports(Fixture& f) : f(f) {}
  // The script is read through this reference at the time of each call, so a test can change an
  // answer between two calls.
  Fixture& f;

  // The service.
  Task<RpcResult<wire::SetupInfo>> StartSetup() override {
    // The failing set has no effect here: it is looked up in Ok and in Create.
    f.calls_.push_back("StartSetup");
    return Now(RpcResult<wire::SetupInfo>(f.setup));
  }
  Task<RpcStatus> Stop() override {
    f.calls_.push_back("Stop");
    if (!f.holdStop) return Now(RpcStatus(Void{}));
    // The promise stays in the queue and the caller waits on its task until AnswerStop runs.
    f.heldStops_.emplace_back();
    return f.heldStops_.back().task();
  }
  Task<RpcStatus> GuiReportStarted() override { return Ok("GuiReportStarted"); }
  // The window tests give no timer, so the model never asks these.
  Task<RpcResult<wire::ServiceStatus>> GetStatus() override {
    f.calls_.push_back("GetStatus");
    return Now(RpcResult<wire::ServiceStatus>(
        std::unexpected(vm::RpcFailure{vm::RpcFailure::Kind::app, "not in the fixture"})));
  }
  Task<RpcResult<UIEvent>> GetLists() override {
    f.calls_.push_back("GetLists");
    return Now(RpcResult<UIEvent>(
        std::unexpected(vm::RpcFailure{vm::RpcFailure::Kind::app, "not in the fixture"})));
  }
  Task<RpcStatus> SetConfig(wire::VmConfig c) override {
    // Stored before the outcome is decided, so a test can see what was sent even when "SetConfig"
    // is set to fail.
    f.sentConfigs_.push_back(c);
    return Ok("SetConfig");
  }
  Task<RpcStatus> ResetData() override { return Ok("ResetData"); }
  Task<RpcResult<bool>> IsSshConfigWritable() override {
    f.calls_.push_back("IsSshConfigWritable");
    return Now(RpcResult<bool>(f.sshConfigWritable));
  }
  Task<RpcStatus> DockerById(std::string method, std::string) override {
    if (!f.holdDocker) return Ok(method);
    // A held call is recorded under its method name without the id. It skips the failing set,
    // because AnswerDocker decides how it ends.
    f.calls_.push_back(std::move(method));
    f.heldDocker_.emplace_back();
    return f.heldDocker_.back().task();
  }
  Task<RpcStatus> DockerVolumeCreate(docker::DKVolumeCreateOptions o) override {
    // The name is part of the recorded call: a volume "data" gives "DockerVolumeCreate data".
    // Count and failing need that whole string.
    return Ok("DockerVolumeCreate " + o.name.value_or(""));
  }
  Task<RpcStatus> K8sDelete(std::string method, wire::K8sNameRequest) override {
    return Ok(method);
  }
  // The machine manager.
  Task<RpcStatus> ContainerAction(std::string method, machines::ContainerRecord) override {
    return Ok(method);
  }
  Task<RpcStatus> ContainerRename(machines::ContainerRenameRequest req) override {
    f.renames.push_back(std::move(req));
    return Ok("ContainerRename");
  }
  Task<RpcResult<machines::ContainerRecord>> Create(machines::CreateRequest req) override {
    f.calls_.push_back("Create");
    f.creates.push_back(std::move(req));
    // Checked before createRefusal, so with both set the answer is the fixed text. The request is
    // recorded in either case.
    if (f.failing.count("Create") != 0) {
      return Now(RpcResult<machines::ContainerRecord>(std::unexpected(
          vm::RpcFailure{.kind = vm::RpcFailure::Kind::app, .text = "refused by the test"})));
    }
    if (f.createRefusal) {
      return Now(RpcResult<machines::ContainerRecord>(
          std::unexpected(vm::RpcFailure{vm::RpcFailure::Kind::app, *f.createRefusal})));
    }
    return Now(RpcResult<machines::ContainerRecord>(machines::ContainerRecord{}));
  }
  Task<RpcStatus> InternalDeleteK8s() override { return Ok("InternalDeleteK8s"); }
  Task<RpcStatus> InternalGuiReportStarted() override { return Ok("InternalGuiReportStarted"); }
  Task<RpcResult<docker::DKSystemDf>> InternalDockerFastDf() override {
    return Now(RpcResult<docker::DKSystemDf>(docker::DKSystemDf{}));
  }
  // The process runner: only "spawn-daemon" is run.
  Task<base::Result<vm::ProcessOutput>> Run(std::string path, std::vector<std::string> args,
                                            std::map<std::string, std::string>) override {
    // Records the path and the first argument, as in "run DIR/vodu spawn-daemon"; further
    // arguments are left out.
    f.calls_.push_back("run " + path + (args.empty() ? "" : " " + args[0]));
    if (f.holdSpawn) {
      f.heldSpawns_.emplace_back();
      return f.heldSpawns_.back().task();
    }
    // The run itself succeeds even for a non-zero status; the failure shows in the exit status and
    // the text. With status 0 and the default pid the output is "4242" and a newline.
    return Now(base::Result<vm::ProcessOutput>(vm::ProcessOutput{
        f.spawnStatus, f.spawnStatus == 0 ? std::to_string(f.pid) + "\n" : "spawn failed\n"}));
  }
  // The watch.
  void WatchPid(int64_t pid, std::function<void(ExitReason)> h) override {
    // A pid already watched keeps its first handler, and the new one is dropped.
    if (f.watched_.count(pid)) return;
    f.watched_[pid] = std::move(h);
    f.lastPid_ = pid;
  }
  int64_t LastPid() const override { return f.lastPid_; }
  // The helper and the platform.
  Task<base::Status> EnsureReady() override { return Now(base::Status(base::Ok())); }
  Task<base::Status> Symlink(wire::PHSymlinkRequest) override {
    return Now(base::Status(base::Ok()));
  }
  void SetInstallReason(std::string) override {}
  bool RunsTranslated() const override { return f.translated; }
  bool VirtualizationSupported() const override { return f.virtualization; }
  // The error sink.
  void Log(const std::string& line) override { f.log_.push_back(line); }
  void Capture(const state::VmError&) override {}
  std::string Redact(const std::string& t) override { return t; }
  void AddSecret(const std::string&) override {}

  Task<RpcStatus> Ok(std::string call) {
    // Looked up before the move below, which leaves call without its text. The match is on the
    // exact string.
    const bool fail = f.failing.count(call) != 0;
    f.calls_.push_back(std::move(call));
    if (fail) {
      return Now(RpcStatus(std::unexpected(
          vm::RpcFailure{.kind = vm::RpcFailure::Kind::app, .text = "refused by the test"})));
    }
    return Now(RpcStatus(Void{}));
  }
};

Fixture::Fixture(exec::Executor& main, std::string dir)
    : main_(main), dir_(std::move(dir)), ports_(new Ports(*this)) {}

// Every VmDeps from Deps points at this object, so a view model using them must be gone first.
Fixture::~Fixture() { delete ports_; }

vm::VmDeps Fixture::Deps() {
  vm::VmDeps d;
  d.main = &main_;
  d.vodu = ports_;
  d.rada = ports_;
  d.process = ports_;
  d.daemon = ports_;
  d.privHelper = ports_;
  d.platform = ports_;
  d.log = ports_;
  d.adminDismissCount = [] { return int64_t{0}; };
  d.paths.voduExecutable = dir_ + "/vodu";
  // The same path that WriteLog writes to.
  d.paths.voduLog = dir_ + "/vodu.log";
  d.paths.dockerJson = dir_ + "/docker.json";
  d.paths.dockerSocket = dir_ + "/docker.sock";
  d.paths.dockerCompose = dir_ + "/docker-compose";
  return d;
}

int Fixture::Count(const std::string& call) const {
  int n = 0;
  for (const std::string& c : calls_) n += c == call;
  return n;
}

void Fixture::FinishSpawn() {
  main_.Post([this] {
    // Checked when the posted task runs, not when FinishSpawn is called. With nothing held by
    // then, the answer is dropped, not saved for a later spawn.
    if (heldSpawns_.empty()) return;
    auto p = heldSpawns_.front();
    // Taken out of the queue before it is set, so code that resumes on the answer finds the queue
    // without it.
    heldSpawns_.pop_front();
    // A held spawn ends with status 0, whatever spawnStatus says, and with the pid as it stands at
    // this moment.
    p.Set(base::Result<vm::ProcessOutput>(vm::ProcessOutput{0, std::to_string(pid) + "\n"}));
  });
}

void Fixture::AnswerDocker(std::optional<std::string> failure) {
  // The failure is captured by value, because the task runs after the caller's argument is gone.
  main_.Post([this, failure] {
    if (heldDocker_.empty()) return;
    auto p = heldDocker_.front();
    heldDocker_.pop_front();
    if (failure) {
      p.Set(RpcStatus(std::unexpected(vm::RpcFailure{vm::RpcFailure::Kind::app, *failure})));
    } else {
      p.Set(RpcStatus(Void{}));
    }
  });
}

void Fixture::AnswerStop() {
  main_.Post([this] {
    if (heldStops_.empty()) return;
    auto p = heldStops_.front();
    heldStops_.pop_front();
    p.Set(RpcStatus(Void{}));
  });
}

void Fixture::SendReady(wire::VmConfig config) {
  UIEvent e;
  e.vodu.emplace();
  e.vodu->stateReady = true;
  e.vodu->vmConfig = std::move(config);
  // Called from the test's own thread, without the Post that the answers above go through.
  vm_->postUIEvent(std::move(e));
}

void Fixture::SendMachines(std::vector<machines::ContainerRecord> list) {
  UIEvent e;
  e.rada.emplace();
  e.rada->currentMachines = std::move(list);
  vm_->postUIEvent(std::move(e));
}

void Fixture::SendContainers(std::vector<docker::DKContainer> list) {
  UIEvent e;
  e.docker.emplace();
  e.docker->currentContainers = std::move(list);
  vm_->postUIEvent(std::move(e));
}

void Fixture::Exit(ExitReason reason) {
  main_.Post([this, reason] {
    // Ends the pid watched last. A pid that has no handler, or whose handler has already run, is
    // ignored.
    auto it = watched_.find(lastPid_);
    if (it == watched_.end()) return;
    auto h = std::move(it->second);
    // Removed before the handler runs, so a watch fires once. A restart inside the handler may
    // watch the same pid again, and WatchPid would ignore it if the old entry were still there.
    watched_.erase(it);
    h(reason);
  });
}

void Fixture::WriteLog(const std::string& text) {
  // Replaces the earlier text. The temporary stream closes at the end of the statement, so the
  // file is complete on return.
  std::ofstream(dir_ + "/vodu.log", std::ios::trunc) << text;
}

machines::ContainerRecord DockerMachine(machines::ContainerState s) {
  machines::ContainerRecord m;
  m.id = vm::kDockerMachineId;
  m.name = "docker";
  m.builtin = true;
  m.state = s;
  return m;
}

}  // namespace app::ui
