#include "base/task.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A latch the tests use to hold tasks at a known point.
class Gate {
 public:
  void Open() {
    MutexLock lock(&mu_);
    open_ = true;
    cv_.SignalAll();
  }
  void Wait() {
    MutexLock lock(&mu_);
    while (!open_) cv_.Wait(&mu_);
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool open_ TAMS_GUARDED_BY(mu_) = false;
};

std::vector<TaskInfo> TasksNamed(const std::string& name) {
  std::vector<TaskInfo> out;
  for (auto& t : ListTasks()) {
    if (t.name == name) out.push_back(t);
  }
  return out;
}

TEST(Task, IsRegisteredWhileItRuns) {
  Gate started, finish;
  std::string seen_name;
  Task t = StartTask("route monitor", "vodu/vnet/bridge", [&] {
    seen_name = CurrentTaskName();
    started.Open();
    finish.Wait();
  });
  started.Wait();
  auto live = TasksNamed("route monitor");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].area, "vodu/vnet/bridge");
  EXPECT_EQ(live[0].id, t.id());
  EXPECT_NE(live[0].tid, 0);
  finish.Open();
  t.Join();
  EXPECT_EQ(seen_name, "route monitor");
  EXPECT_TRUE(TasksNamed("route monitor").empty());
  EXPECT_EQ(CurrentTaskName(), "");
}

TEST(Task, DestroyingAJoinableHandleJoins) {
  std::atomic<bool> ran{false};
  {
    Task t = StartTask("short", "base", [&] {
      std::this_thread::sleep_for(milliseconds(2));
      ran = true;
    });
  }
  EXPECT_TRUE(ran);
}

TEST(Task, GoRunsDetached) {
  Gate done;
  Go("detached", "base", [&] { done.Open(); });
  done.Wait();
}

TEST(Task, ScopedRegistrationListsTheCallingThread) {
  {
    ScopedTaskRegistration reg("main", "vodu");
    EXPECT_EQ(CurrentTaskName(), "main");
    auto live = TasksNamed("main");
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].tid, static_cast<pid_t>(gettid()));
  }
  EXPECT_TRUE(TasksNamed("main").empty());
}

TEST(TaskDeathTest, UnhandledFaultEndsTheProcessWithStatusTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Task t = StartTask("bad task", "base", [] { throw std::runtime_error("boom"); });
        t.Join();
      },
      testing::ExitedWithCode(2), "task \"bad task\" ended by an unhandled fault: boom");
}

std::vector<std::string> SplitBlocks(const std::string& dump) {
  std::vector<std::string> blocks;
  size_t pos = 0;
  for (;;) {
    size_t next = dump.find("\n\n", pos);
    blocks.push_back(dump.substr(pos, next == std::string::npos ? next : next - pos));
    if (next == std::string::npos) break;
    pos = next + 2;
  }
  return blocks;
}

}  // namespace

// Stack dumps show exported function names: keep this one out of line and outside the
// anonymous namespace.
__attribute__((noinline)) void ParkedInVnetMarker(void* gate);

namespace {

TEST(DumpTaskStacks, OneBlockPerTaskWithAreaAndFrames) {
  Gate release;
  std::vector<Task> tasks;
  tasks.push_back(
      StartTask("tcp forwarder", "vodu/vnet/tcpfwd", [&] { ParkedInVnetMarker(&release); }));
  tasks.push_back(StartTask("hcontrol server", "vodu/hcontrol", [&] { release.Wait(); }));
  // Wait until both have their thread ids.
  while (true) {
    auto a = TasksNamed("tcp forwarder"), b = TasksNamed("hcontrol server");
    if (!a.empty() && a[0].tid != 0 && !b.empty() && b[0].tid != 0) break;
    std::this_thread::yield();
  }
  std::this_thread::sleep_for(milliseconds(5));  // let them reach their waits

  const std::string dump = DumpTaskStacks();
  const auto blocks = SplitBlocks(dump);
  EXPECT_EQ(blocks.size(), ListTasks().size());
  std::vector<std::string> vnet;
  for (const auto& b : blocks) {
    if (b.find("/vnet/") != std::string::npos) vnet.push_back(b);
  }
  ASSERT_EQ(vnet.size(), 1u) << dump;
  EXPECT_EQ(vnet[0].rfind("task ", 0), 0u) << vnet[0];
  EXPECT_NE(vnet[0].find("\"tcp forwarder\" [vodu/vnet/tcpfwd] tid "), std::string::npos);
  EXPECT_NE(vnet[0].find("ParkedInVnetMarker"), std::string::npos) << vnet[0];
  EXPECT_NE(vnet[0].find("    #0 "), std::string::npos);
  release.Open();
}

TEST(DumpTaskStacks, IsCutAtMaxBytes) {
  Gate release;
  std::vector<Task> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(StartTask("filler", "base", [&] { release.Wait(); }));
  StackDumpOptions opts;
  opts.max_bytes = 300;
  EXPECT_LE(DumpTaskStacks(opts).size(), 300u);
  release.Open();
}

TEST(DumpTaskStacks, ATaskThatBlocksTheSignalGetsANoteInBoundedTime) {
  Gate blocked, release;
  Task t = StartTask("deaf", "base", [&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    blocked.Open();
    release.Wait();
  });
  blocked.Wait();
  StackDumpOptions opts;
  opts.per_task_timeout = milliseconds(20);
  const std::string dump = DumpTaskStacks(opts);
  EXPECT_NE(dump.find("\"deaf\" [base]"), std::string::npos);
  EXPECT_NE(dump.find("did not answer within 20 ms"), std::string::npos) << dump;
  release.Open();
  t.Join();
  // A late delivery of the blocked signal on exit writes nothing: the next dump still works.
  EXPECT_EQ(DumpTaskStacks().find("did not answer"), std::string::npos);
}

TEST(AfterFunc, RunsInANamedTaskWhenTheClockGetsThere) {
  FakeClock clock;
  Gate ran;
  std::string name;
  Timer timer = AfterFunc(&clock, seconds(60), "watchdog", "vodu", [&] {
    name = CurrentTaskName();
    ran.Open();
  });
  clock.Advance(seconds(59));
  EXPECT_EQ(clock.Waiters(), 1u);  // still scheduled
  clock.Advance(seconds(1));
  ran.Wait();
  EXPECT_EQ(name, "watchdog");
  EXPECT_FALSE(timer.Stop());
}

TEST(AfterFunc, StopBeforeFiringPreventsIt) {
  FakeClock clock;
  std::atomic<bool> ran{false};
  Timer timer = AfterFunc(&clock, seconds(15), "watchdog", "vodu", [&] { ran = true; });
  EXPECT_TRUE(timer.Stop());
  clock.Advance(seconds(30));
  {
    Timer dropped = AfterFunc(&clock, seconds(1), "dropped", "vodu", [&] { ran = true; });
  }  // destroying the handle stops it
  clock.Advance(seconds(30));
  std::this_thread::sleep_for(milliseconds(2));
  EXPECT_FALSE(ran);
}

TEST(CleanupStack, RunsLastPushedFirstAndPushesDuringRunRunNext) {
  CleanupStack stack;
  std::vector<std::string> order;
  stack.Push("a", [&] { order.push_back("a"); });
  stack.Push("b", [&] {
    order.push_back("b");
    stack.Push("b2", [&] { order.push_back("b2"); });
  });
  stack.Push("c", [&] { order.push_back("c"); });
  EXPECT_EQ(stack.size(), 3u);
  stack.Run();
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "b2", "a"}));
  EXPECT_EQ(stack.size(), 0u);
  stack.Run();  // each runs once
  EXPECT_EQ(order.size(), 4u);
}

TEST(CleanupStack, AFailingCleanupDoesNotStopTheOthers) {
  CleanupStack stack;
  std::vector<std::string> order;
  stack.Push("a", [&] { order.push_back("a"); });
  stack.Push("b", [&] { throw std::runtime_error("first"); });
  stack.Push("c", [&] { throw std::runtime_error("second"); });
  try {
    stack.Run();
    FAIL() << "expected the fault to be rethrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "second");  // the first to happen (c runs first)
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a"}));
}

TEST(CleanupStack, DestructorRunsWhatIsLeft) {
  std::vector<int> order;
  {
    CleanupStack stack;
    stack.Push("1", [&] { order.push_back(1); });
    stack.Push("2", [&] { order.push_back(2); });
  }
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

TEST(CleanupStack, DeadlineReportsTheCleanupThatHangs) {
  FakeClock clock;
  CleanupStack stack(&clock);
  Gate entered, unblock, reported;
  std::vector<std::string> ran;
  std::string hanging;
  int reports = 0;
  stack.Push("close machine", [&] { ran.push_back("close machine"); });
  stack.Push("stop network", [&] {
    entered.Open();
    unblock.Wait();
  });
  stack.Push("remove socket", [&] { ran.push_back("remove socket"); });
  bool in_time = true;
  std::thread runner([&] {
    in_time = stack.RunWithDeadline(seconds(15), [&](std::string_view c) {
      hanging = std::string(c);
      ++reports;
      reported.Open();
    });
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));  // the watchdog waits on the clock
  entered.Wait();
  clock.Advance(milliseconds(14999));
  clock.Advance(milliseconds(1));
  reported.Wait();
  unblock.Open();
  runner.join();
  EXPECT_FALSE(in_time);
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(hanging, "stop network");
  EXPECT_EQ(ran, (std::vector<std::string>{"remove socket", "close machine"}));
}

TEST(CleanupStack, DeadlineNotReachedReportsNothing) {
  FakeClock clock;
  CleanupStack stack(&clock);
  int reports = 0;
  stack.Push("quick", [] {});
  EXPECT_TRUE(stack.RunWithDeadline(seconds(15), [&](std::string_view) { ++reports; }));
  clock.Advance(seconds(20));
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(clock.Waiters(), 0u);
}

}  // namespace

void ParkedInVnetMarker(void* gate) {
  static_cast<Gate*>(gate)->Wait();
  asm volatile("");
}

}  // namespace base
