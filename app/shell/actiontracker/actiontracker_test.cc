/*
 * Drives the mark tables and RunTracked with promises that the test fulfils itself, so it decides
 * when a body ends and can look at the table before and after. Marks change at once, and a
 * fulfilled promise resumes the waiting run inside Set(), so these checks need no turn of the
 * executor. Only the change notices wait for a turn, which is why the notice test posts its work
 * and calls RunUntilIdle.
 */
#include "app/shell/actiontracker/actiontracker.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "base/error.h"

namespace app::actiontracker {
namespace {

using exec::ManualExecutor;
using exec::Promise;
using exec::Task;

TEST(ActionTrackerTest, StartsEmpty) {
  ManualExecutor main;
  ActionTracker t(main);
  EXPECT_EQ(t.ongoingDockerContainerActions.size(), 0u);
  EXPECT_EQ(t.ongoingDockerVolumeActions.size(), 0u);
  EXPECT_EQ(t.ongoingDockerImageActions.size(), 0u);
  EXPECT_EQ(t.ongoingMachineActions.size(), 0u);
  EXPECT_EQ(t.ongoingK8sActions.size(), 0u);
}

TEST(ActionTrackerTest, K8sMarksByResource) {
  ManualExecutor main;
  ActionTracker t(main);
  t.ongoingK8sActions.Begin(k8s::K8SResourceId::Pod("default", "web"), K8SResourceAction::delete_);
  EXPECT_EQ(t.ongoingK8sActions.Get(k8s::K8SResourceId::Pod("default", "web")),
            K8SResourceAction::delete_);
  EXPECT_EQ(t.ongoingK8sActions.Get(k8s::K8SResourceId::Service("default", "web")), std::nullopt)
      << "a service with the pod's name is another object";
  EXPECT_EQ(t.ongoingK8sActions.Get(k8s::K8SResourceId::Pod("kube-system", "web")), std::nullopt);
}

TEST(ActionTrackerTest, MarkHeldWhileTheBodyRunsAndTakenBackOnSuccessAndFailure) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing body" : "succeeding body");
    ManualExecutor main;
    ActionTracker t(main);
    Promise<base::Status> reply;
    bool body_saw_mark = false;
    // The task starts without being awaited: RunTracked sets the mark, calls the body and suspends
    // on the unfulfilled promise before it returns here.
    Task<base::Status> run = ActionTracker::RunTracked(
        t.ongoingMachineActions, std::string("m1"), MachineAction::kStop,
        [&]() -> Task<base::Status> {
          body_saw_mark = t.ongoingMachineActions.Get("m1") == MachineAction::kStop;
          return reply.task();
        });
    EXPECT_TRUE(body_saw_mark) << "the mark is set before the body starts";
    EXPECT_EQ(t.ongoingMachineActions.Get("m1"), MachineAction::kStop);
    if (fail) {
      reply.Set(base::Error(base::ErrorKind::kUnavailable, "refused"));
    } else {
      reply.Set(base::Ok());
    }
    // Nothing ran the executor since Set(), so the run must have gone through End() and co_return
    // within that call.
    ASSERT_TRUE(run.done());
    EXPECT_EQ(t.ongoingMachineActions.Get("m1"), std::nullopt);
    EXPECT_EQ(static_cast<bool>(run.value()), !fail) << "the body's result is handed on";
  }
}

TEST(ActionTrackerTest, OverlappingRunsKeepTheMarkUntilTheLastEnds) {
  // Which run finishes first, and what the mark shows meanwhile.
  for (bool first_ends_first : {true, false}) {
    SCOPED_TRACE(first_ends_first ? "first ends first" : "second ends first");
    ManualExecutor main;
    ActionTracker t(main);
    Promise<void> a, b;
    auto& table = t.ongoingDockerContainerActions;
    const DockerContainerId key = DockerContainerId::Container("c1");
    // Detached runs keep going without their Task. They hold the table by reference, so both
    // promises must be fulfilled before the tracker goes out of scope; the key is copied into each
    // run.
    ActionTracker::RunTracked(table, key, DKContainerAction::kStop, [&] {
      return a.task();
    }).Detach();
    ActionTracker::RunTracked(table, key, DKContainerAction::kKill, [&] {
      return b.task();
    }).Detach();
    // Both Begin calls hit one entry: runs goes from 1 to 2 and the action from kStop to kKill.
    EXPECT_EQ(table.Get(key), DKContainerAction::kKill) << "the later action is shown";
    (first_ends_first ? a : b).Set();
    // End() only lowers the count, here from 2 to 1, and never restores an earlier action. So
    // kKill stays on show even when the kill run ended first and the stop run is the one left.
    EXPECT_EQ(table.Get(key), DKContainerAction::kKill) << "still busy: one run in flight";
    (first_ends_first ? b : a).Set();
    EXPECT_EQ(table.Get(key), std::nullopt);
  }
}

TEST(ActionTrackerTest, KeysOfDifferentCasesAreDifferent) {
  ManualExecutor main;
  ActionTracker t(main);
  auto& table = t.ongoingDockerContainerActions;
  table.Begin(DockerContainerId::Compose("web"), DKContainerAction::kRestart);
  table.Begin(DockerContainerId::K8sGroup(), DKContainerAction::kStart);
  struct Case {
    DockerContainerId key;
    std::optional<DKContainerAction> want;
  };
  const Case cases[] = {
      {DockerContainerId::Compose("web"), DKContainerAction::kRestart},
      {DockerContainerId::Container("web"), std::nullopt},
      {DockerContainerId::SectionLabel("web"), std::nullopt},
      {DockerContainerId::K8sGroup(), DKContainerAction::kStart},
      {DockerContainerId::Container(""), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.value + "/" + std::to_string(static_cast<int>(c.key.kind)));
    EXPECT_EQ(table.Get(c.key), c.want);
  }
  // Four keys go in and three remain, because the two K8sGroup keys are equal. The "x" keys share
  // their text, and the hash adds the kind to keep them apart: 1 for kCompose, 0 for kContainer.
  std::unordered_set<DockerContainerId, DockerContainerIdHash> set = {
      DockerContainerId::Compose("x"), DockerContainerId::Container("x"),
      DockerContainerId::K8sGroup(), DockerContainerId::K8sGroup()};
  EXPECT_EQ(set.size(), 3u);
}

TEST(ActionTrackerTest, OneChangeNoticePerTurn) {
  ManualExecutor main;
  ActionTracker t(main);
  int notices = 0;
  auto sub = t.ongoingMachineActions.published().Subscribe([&](const auto&) { notices++; });
  // Both marks are set inside one posted turn, so their two mutations must merge into a single
  // notice. The count of 1 also shows that subscribing alone sends none.
  main.Post([&] {
    t.ongoingMachineActions.Begin("a", MachineAction::kStart);
    t.ongoingMachineActions.Begin("b", MachineAction::kDelete);
  });
  main.RunUntilIdle();
  EXPECT_EQ(notices, 1);
  main.Post([&] { t.ongoingMachineActions.End("a"); });
  main.RunUntilIdle();
  EXPECT_EQ(notices, 2);
  // Ending "a" erased that entry alone; the mark on "b" is independent of it.
  EXPECT_EQ(t.ongoingMachineActions.Get("b"), MachineAction::kDelete);
}

TEST(ActionTrackerTest, ActionNames) {
  EXPECT_EQ(ActionName(DKContainerAction::kUnpause), "unpause");
  EXPECT_EQ(ActionName(DKContainerAction::kDelete), "delete");
  EXPECT_EQ(ActionName(MachineAction::kRestart), "restart");
}

}  // namespace
}  // namespace app::actiontracker
