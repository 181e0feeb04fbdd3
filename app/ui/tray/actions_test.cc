/*
 * Checks that a container action marks its container busy while the service call is open, clears
 * the mark afterwards and stores a failure in the view model. Calls pass from RunContainerAction
 * through the model to a port that records them and returns a task the test completes by hand.
 * Work runs on a manual executor, so RunUntilIdle has to follow each start or answer before its
 * effect can be checked.
 */
#include "app/ui/tray/actions.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "app/shell/exec/executor.h"
#include "app/ui/qt/fixture.h"

namespace app::ui::tray {
namespace {

using actiontracker::DKContainerAction;
using actiontracker::DockerContainerId;

// The service's Docker calls held until the test answers them; the rest as the fixture's.
class HeldDocker : public vm::VmServicePort {
 public:
  // rest is borrowed and has to outlive this object.
  explicit HeldDocker(vm::VmServicePort* rest) : rest_(rest) {}
  exec::Task<vm::RpcResult<wire::SetupInfo>> StartSetup() override { return rest_->StartSetup(); }
  exec::Task<vm::RpcStatus> Stop() override { return rest_->Stop(); }
  exec::Task<vm::RpcResult<wire::ServiceStatus>> GetStatus() override { return rest_->GetStatus(); }
  exec::Task<vm::RpcResult<UIEvent>> GetLists() override { return rest_->GetLists(); }
  exec::Task<vm::RpcStatus> GuiReportStarted() override { return rest_->GuiReportStarted(); }
  exec::Task<vm::RpcStatus> SetConfig(wire::VmConfig c) override { return rest_->SetConfig(c); }
  exec::Task<vm::RpcStatus> ResetData() override { return rest_->ResetData(); }
  exec::Task<vm::RpcResult<bool>> IsSshConfigWritable() override {
    return rest_->IsSshConfigWritable();
  }
  exec::Task<vm::RpcStatus> K8sDelete(std::string m, wire::K8sNameRequest r) override {
    return rest_->K8sDelete(m, r);
  }
  exec::Task<vm::RpcStatus> DockerVolumeCreate(docker::DKVolumeCreateOptions o) override {
    return rest_->DockerVolumeCreate(std::move(o));
  }
  // Returns the task of a fresh promise, so the call stays pending until the test sets that entry
  // of held.
  exec::Task<vm::RpcStatus> DockerById(std::string method, std::string id) override {
    calls.push_back(method + " " + id);
    held.emplace_back();
    return held.back().task();
  }
  // Grows together with held, so the same index means the same call in both.
  std::vector<std::string> calls;
  std::deque<exec::Promise<vm::RpcStatus>> held;

 private:
  vm::VmServicePort* rest_;
};

class ActionsTest : public ::testing::Test {
 protected:
  ActionsTest() : fx(main, "/tmp"), tracker(main) {
    deps = fx.Deps();
    // Wraps the fixture's port before replacing it in deps; the model is built last so that it
    // receives the wrapper.
    docker = std::make_unique<HeldDocker>(deps.vodu);
    deps.vodu = docker.get();
    model = std::make_unique<vm::VmViewModel>(deps);
    fx.Attach(model.get());
  }
  // Declared first because fx and tracker are constructed with it. Members are destroyed in
  // reverse order, so the model goes before the port it calls.
  exec::ManualExecutor main;
  Fixture fx;
  actiontracker::ActionTracker tracker;
  vm::VmDeps deps;
  std::unique_ptr<HeldDocker> docker;
  std::unique_ptr<vm::VmViewModel> model;
};

TEST_F(ActionsTest, ContainerMarkLastsForTheCallAndFailuresReachTheFunnel) {
  struct Case {
    DKContainerAction action;
    const char* method;
    bool fail;
  } cases[] = {
      {DKContainerAction::kStop, "DockerContainerStop", false},
      {DKContainerAction::kStart, "DockerContainerStart", true},
      {DKContainerAction::kRestart, "DockerContainerRestart", false},
      {DKContainerAction::kDelete, "DockerContainerDelete", true},
  };
  const DockerContainerId key = DockerContainerId::Container("c0ffee");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    model->clearError();
    // Emptied for each case, so held[0] is the call of the current one.
    docker->calls.clear();
    docker->held.clear();
    RunContainerAction(*model, tracker, c.action, "c0ffee").Detach();
    main.RunUntilIdle();
    EXPECT_EQ(docker->calls, std::vector<std::string>{std::string(c.method) + " c0ffee"});
    EXPECT_EQ(tracker.ongoingDockerContainerActions.Get(key), c.action);
    // ASSERT rather than EXPECT, since the next lines index held[0].
    ASSERT_EQ(docker->held.size(), 1u);
    if (c.fail) {
      docker->held[0].Set(
          std::unexpected(vm::RpcFailure{vm::RpcFailure::Kind::app, "no such container"}));
    } else {
      docker->held[0].Set(vm::RpcStatus{});
    }
    main.RunUntilIdle();
    EXPECT_FALSE(tracker.ongoingDockerContainerActions.Get(key).has_value());
    // Stops the test on a mismatch, so the error is not dereferenced below when it is empty.
    ASSERT_EQ(model->error->has_value(), c.fail);
    if (c.fail) {
      EXPECT_EQ(**model->error, state::VmError::dockerContainerActionError(
                                    std::string(actiontracker::ActionName(c.action)),
                                    state::Cause::Rpc("no such container")));
    }
  }
}

TEST_F(ActionsTest, OverlappingRunsKeepTheMarkUntilTheLastEnds) {
  const DockerContainerId key = DockerContainerId::Container("c1");
  RunContainerAction(*model, tracker, DKContainerAction::kStop, "c1").Detach();
  RunContainerAction(*model, tracker, DKContainerAction::kRestart, "c1").Detach();
  main.RunUntilIdle();
  ASSERT_EQ(docker->held.size(), 2u);
  // Answers the stop, which was started first; the restart is still open, so the mark must remain
  // and show kRestart.
  docker->held[0].Set(vm::RpcStatus{});
  main.RunUntilIdle();
  EXPECT_EQ(tracker.ongoingDockerContainerActions.Get(key), DKContainerAction::kRestart);
  docker->held[1].Set(vm::RpcStatus{});
  main.RunUntilIdle();
  EXPECT_FALSE(tracker.ongoingDockerContainerActions.Get(key).has_value());
}

}  // namespace
}  // namespace app::ui::tray
