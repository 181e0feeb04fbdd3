// File: app/ui/qt/fixture.h
//
// Test fixtures for the view model's ports, for the window tests and their screenshots until
// the GUI rig (tests/gui, with the real service) drives the window: a scripted process runner
// ("spawn-daemon" prints a pid, or is held), a pid watch the test ends, service and machine
// manager calls answered at once (or held), and helpers that post the UI events the service
// would send. Every answer is given on the executor's thread.
//
//   app::ui::Fixture fx(main, dir);
//   app::vm::VmViewModel vm(fx.Deps());
//   fx.Attach(&vm);
//   fx.SendReady(); fx.SendMachines({});   // -> running
//   fx.Exit(ExitReason::Signal(9));        // -> stopped, "Stopped unexpectedly: killed (SIGKILL)"
#ifndef TAMS_APP_UI_QT_FIXTURE_H_
#define TAMS_APP_UI_QT_FIXTURE_H_

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/state/vm/vm.h"

namespace app::ui {

class Fixture {
 public:
  Fixture(exec::Executor& main, std::string dir);
  ~Fixture();
  vm::VmDeps Deps();
  // The view model the UI events go to.
  void Attach(vm::VmViewModel* vm) { vm_ = vm; }

  // The script: what the next calls answer.
  bool holdSpawn = false;   // "spawn-daemon" waits for FinishSpawn
  int32_t spawnStatus = 0;  // its exit status
  int64_t pid = 4242;       // the pid it prints
  bool holdStop = false;    // Stop waits for AnswerStop
  bool holdDocker = false;  // the Docker calls by id wait for AnswerDocker
  wire::SetupInfo setup;    // StartSetup's answer
  bool translated = false;  // the start checks
  bool virtualization = true;
  std::set<std::string> failing;             // calls answered with an error
  bool sshConfigWritable = true;             // IsSshConfigWritable's answer
  std::optional<std::string> createRefusal;  // Create fails with this text
  // The machine manager's create and rename requests, in order.
  std::vector<machines::CreateRequest> creates;
  std::vector<machines::ContainerRenameRequest> renames;

  void FinishSpawn();
  void AnswerStop();
  // Answers the oldest held Docker call: success, or an application error with `failure`.
  void AnswerDocker(std::optional<std::string> failure = std::nullopt);
  // UI events, as the service posts them.
  void SendReady(wire::VmConfig config = {});
  void SendMachines(std::vector<machines::ContainerRecord> machines);
  void SendContainers(std::vector<docker::DKContainer> containers);
  // The watched service process ends.
  void Exit(ExitReason reason);
  void WriteLog(const std::string& text);

  const std::vector<std::string>& calls() const { return calls_; }
  const std::vector<wire::VmConfig>& sentConfigs() const { return sentConfigs_; }
  int Count(const std::string& call) const;
  const std::vector<std::string>& logLines() const { return log_; }

  struct Ports;

 private:
  exec::Executor& main_;
  std::string dir_;
  std::vector<std::string> calls_;
  std::vector<wire::VmConfig> sentConfigs_;
  std::vector<std::string> log_;
  std::deque<exec::Promise<base::Result<vm::ProcessOutput>>> heldSpawns_;
  std::deque<exec::Promise<vm::RpcStatus>> heldStops_;
  std::deque<exec::Promise<vm::RpcStatus>> heldDocker_;
  std::map<int64_t, std::function<void(ExitReason)>> watched_;
  int64_t lastPid_ = 0;
  Ports* ports_;
  vm::VmViewModel* vm_ = nullptr;
};

// The built-in Docker machine in state `s`, as the machine manager lists it.
machines::ContainerRecord DockerMachine(
    machines::ContainerState s = machines::ContainerState::running);

}  // namespace app::ui

#endif  // TAMS_APP_UI_QT_FIXTURE_H_
