/*
 * Tests the state table and the pulse chain with a fake animator that holds each fade's completion
 * until the test calls Finish. StatusIcon drives the fake, which logs every call in events and
 * queues the fades, so a test can change the state while a fade is in flight and then step the
 * chain half by half. maxInFlight tells whether two fades ever overlapped.
 */
#include "app/ui/tray/icon.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace app::ui::tray {
namespace {

// Records every opacity it is told; fades complete when the test says so.
class FakeAnimator : public IconAnimator {
 public:
  void SetOpacity(double o) override {
    opacity = o;
    // std::to_string writes six decimals, so the first three characters turn 0.300000 into 0.3 and
    // 1.000000 into 1.0.
    events.push_back("set " + std::to_string(o).substr(0, 3));
  }
  void FadeTo(double o, std::function<void()> done) override {
    events.push_back("fade " + std::to_string(o).substr(0, 3));
    fades.push_back({o, std::move(done)});
    maxInFlight = std::max(maxInFlight, fades.size());
  }
  // Ends the oldest fade in flight.
  void Finish() {
    ASSERT_FALSE(fades.empty());
    auto f = std::move(fades.front());
    // Removed before its callback runs, because the callback may call FadeTo and queue the next
    // half; otherwise maxInFlight would count the finished fade too.
    fades.pop_front();
    opacity = f.first;
    f.second();
  }
  // The limit ends the loop for a pulse that does not settle, where each finished half queues
  // another.
  void FinishAll(int limit = 20) {
    while (!fades.empty() && limit-- > 0) Finish();
  }
  // The icon sets 0.3 or 1.0, so -1 shows that nothing has been set yet.
  double opacity = -1;
  std::vector<std::string> events;
  std::deque<std::pair<double, std::function<void()>>> fades;
  size_t maxInFlight = 0;
};

TEST(SyntheticState, Table) {
  struct Case {
    const char* name;
    SyntheticInput in;
    VmState want;
  } cases[] = {
      {"restarting wins", {true, VmState::stopped, true, true, true}, VmState::starting},
      {"running without machines",
       {false, VmState::running, false, true, false},
       VmState::starting},
      {"running, docker up, no docker list",
       {false, VmState::running, true, false, true},
       VmState::starting},
      {"running, docker down, no docker list",
       {false, VmState::running, true, false, false},
       VmState::running},
      {"running with both", {false, VmState::running, true, true, true}, VmState::running},
      {"stopping as is", {false, VmState::stopping, false, false, false}, VmState::stopping},
      {"spawning as is", {false, VmState::spawning, false, false, false}, VmState::spawning},
      {"stopped as is", {false, VmState::stopped, true, true, true}, VmState::stopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SyntheticState(c.in), c.want);
  }
}

TEST(StatusIcon, StartsDimAndAFirstStoppedChangesNothing) {
  FakeAnimator anim;
  std::vector<std::string> logs;
  StatusIcon icon(anim, [&](const std::string& l) { logs.push_back(l); });
  EXPECT_EQ(anim.opacity, kDimOpacity);
  icon.updateSyntheticState(VmState::stopped);
  EXPECT_TRUE(logs.empty());
  // The one event comes from the constructor; the update returns early because last_ already
  // starts as stopped.
  EXPECT_EQ(anim.events, std::vector<std::string>{"set 0.3"});
}

TEST(StatusIcon, StartingPulsesUntilRunningThenSettlesFull) {
  FakeAnimator anim;
  std::vector<std::string> logs;
  StatusIcon icon(anim, [&](const std::string& l) { logs.push_back(l); });
  icon.updateSyntheticState(VmState::spawning);
  icon.updateSyntheticState(VmState::starting);  // the target only
  EXPECT_TRUE(icon.isAnimating());
  anim.Finish();  // to 0.3
  anim.Finish();  // to 1.0
  anim.Finish();  // to 0.3: a pulse runs while starting
  ASSERT_EQ(anim.fades.size(), 1u);
  EXPECT_EQ(anim.fades.front().first, kFullOpacity);
  icon.updateSyntheticState(VmState::running);
  // The queued fade goes to 1.0, which matches the running target, so finishing it ends the chain.
  anim.FinishAll();
  EXPECT_EQ(anim.opacity, kFullOpacity);
  EXPECT_FALSE(icon.fadeInFlight());
  EXPECT_EQ(logs,
            (std::vector<std::string>{"synthetic state -> spawning", "synthetic state -> starting",
                                      "synthetic state -> running"}));
}

TEST(StatusIcon, RunningDuringAFadeToDimTakesOneMoreHalf) {
  FakeAnimator anim;
  // A null log is allowed, since updateSyntheticState tests it before the call.
  StatusIcon icon(anim, nullptr);
  icon.updateSyntheticState(VmState::starting);  // fading to 0.3
  icon.updateSyntheticState(VmState::running);
  // Drops the constructor's set and the first fade, leaving only what follows the change to
  // running.
  anim.events.clear();
  anim.Finish();  // reaches 0.3: not the settle opacity
  anim.Finish();  // reaches 1.0
  EXPECT_TRUE(anim.fades.empty());
  EXPECT_EQ(anim.events, (std::vector<std::string>{"fade 1.0", "set 1.0"}));
  EXPECT_EQ(anim.opacity, kFullOpacity);
}

TEST(StatusIcon, StoppingThenStoppedSettlesDim) {
  FakeAnimator anim;
  StatusIcon icon(anim, nullptr);
  icon.updateSyntheticState(VmState::running);
  EXPECT_EQ(anim.opacity, kFullOpacity);
  icon.updateSyntheticState(VmState::stopping);
  icon.updateSyntheticState(VmState::stopped);  // during the fade to 0.3
  anim.FinishAll();
  EXPECT_EQ(anim.opacity, kDimOpacity);
  EXPECT_FALSE(icon.lastTargetIsActive());
}

// A new pulse while the last half of a settling one is in flight continues that chain: at no
// moment do two fades run.
TEST(StatusIcon, TwoPulseChainsNeverRunAtOnce) {
  FakeAnimator anim;
  StatusIcon icon(anim, nullptr);
  icon.updateSyntheticState(VmState::starting);
  icon.updateSyntheticState(VmState::running);   // the chain settles...
  icon.updateSyntheticState(VmState::stopping);  // ...but a pulse starts again in its half
  icon.updateSyntheticState(VmState::stopped);
  icon.updateSyntheticState(VmState::spawning);
  // The last state, spawning, keeps the pulse on, so each Finish queues the fade that the next one
  // ends.
  for (int i = 0; i < 6; ++i) anim.Finish();
  EXPECT_EQ(anim.maxInFlight, 1u);
  icon.updateSyntheticState(VmState::running);
  // After six halves the seventh, to 0.3, is in flight; running needs that one and another to 1.0.
  anim.FinishAll();
  EXPECT_EQ(anim.maxInFlight, 1u);
  EXPECT_EQ(anim.opacity, kFullOpacity);
  EXPECT_TRUE(anim.fades.empty());
}

}  // namespace
}  // namespace app::ui::tray
