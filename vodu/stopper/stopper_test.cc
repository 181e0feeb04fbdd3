/*
 * Exercises stop tasks, signal counting and stack filtering against a fake machine and a fake
 * guest agent. The fakes count calls and fail or throw on demand, which steers a request down each
 * path. A FakeClock drives the 15 s watchdog, so the tests move time forward by hand. The watchdog
 * still forces the stop on a real task, so its effect is polled for rather than read at once.
 */
#include "vodu/stopper/stopper.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "tests/support/wait.h"

namespace vodu::stopper {
namespace {

using tests::support::Eventually;
using types::StopReason;
using types::StopRequest;
using types::StopType;

// Counts the attempt before it fails or throws, so `stops` also includes unsuccessful ones.
// Throwing takes precedence when both flags are set.
class CountingMachine : public backend::Machine {
 public:
  base::Status Start() override { return base::Ok(); }
  base::Status Stop() override {
    ++stops;
    if (throw_on_stop) throw std::runtime_error("boom");
    if (fail_stop) return base::Error(base::ErrorKind::kUnknown, "hypervisor says no");
    return base::Ok();
  }
  base::Result<base::UniqueFd> ConnectVsock(uint32_t) override {
    return base::Error(base::ErrorKind::kUnimplemented, "no vsock");
  }
  void Close() override {}

  // Atomic because the watchdog's task increments it while the test thread reads it.
  std::atomic<int> stops{0};
  bool fail_stop = false;
  bool throw_on_stop = false;
};

// Plain fields suffice: Post runs on the thread that calls RunStopTask or TryGracefulStop, which
// here is the test's own.
class ScriptedAgent : public backend::GuestAgent {
 public:
  base::Status Post(std::string_view path) override {
    last_path = std::string(path);
    ++posts;
    if (fail) return base::Error(base::ErrorKind::kUnavailable, "dial guest: refused");
    return base::Ok();
  }
  std::string last_path;
  int posts = 0;
  bool fail = false;
};

// Each dropped block trips a different rule. The main block lacks "/vnet/"; the adapter, link and
// in-stack blocks have it in their tag but also contain "stackconn", "dglink" or "pkg::tcpip::".
// The task named "pelliton timer" fails on its name and its missing "/vnet/". The last block is
// kept to show that filtering goes on after dropped ones and joins the survivors with a single
// separator.
TEST(FilterStacks, KeepsOnlyTheVirtualNetworksOwnBlocks) {
  // Blocks as base::DumpTaskStacks writes them.
  const std::string main_block =
      "task 1 \"main\" [vodu/app] tid 10:\n    #0 vodu::app::Service::Run()+0x1f (vodu)";
  const std::string fwd =
      "task 2 \"tcp forwarder\" [vodu/vnet/tcpfwd] tid 11:\n    #0 poll+0x4 (libc.so.6)";
  const std::string in_adapter =
      "task 3 \"hc accept\" [vodu/vnet/services] tid 12:\n"
      "    #0 vodu::vnet::stackconn::TCPListener::Accept()+0x9 (vodu)";
  const std::string link =
      "task 4 \"dglink reader\" [vodu/vnet/dglink] tid 13:\n    #0 epoll_wait+0x1 (libc.so.6)";
  const std::string in_stack =
      "task 5 \"udp relay\" [vodu/vnet/udpfwd] tid 14:\n"
      "    #0 pkg::tcpip::transport::udp::endpoint::Read()+0x3 (vodu)";
  const std::string stack_task =
      "task 6 \"pelliton timer\" [pkg/tcpip] tid 15:\n    #0 futex_wait+0x2 (libc.so.6)";
  const std::string udp =
      "task 7 \"udp forwarder\" [vodu/vnet/udpfwd] tid 16:\n    #0 read+0x1 (libc.so.6)";
  const std::string dump = main_block + "\n\n" + fwd + "\n\n" + in_adapter + "\n\n" + link +
                           "\n\n" + in_stack + "\n\n" + stack_task + "\n\n" + udp;
  EXPECT_EQ(FilterStacks(dump), fwd + "\n\n" + udp);
  EXPECT_EQ(FilterStacks(""), "");
  EXPECT_EQ(FilterStacks("no network here"), "");
  EXPECT_EQ(FilterStacks("x /vnet/ y"), "x /vnet/ y");
}

// The longest case, SIGQUIT, SIGINT, SIGQUIT, SIGINT, SIGINT, takes the count through 0, 1, 0, 1,
// 2, so only its last signal forces.
TEST(SignalCounter, ConsecutiveSigintsForce) {
  struct Case {
    std::vector<int> signals;
    std::vector<StopType> want;
  } cases[] = {
      {{SIGINT, SIGINT}, {StopType::kGraceful, StopType::kForce}},
      {{SIGINT, SIGTERM, SIGINT}, {StopType::kGraceful, StopType::kGraceful, StopType::kGraceful}},
      {{SIGINT, SIGINT, SIGINT}, {StopType::kGraceful, StopType::kForce, StopType::kForce}},
      {{SIGQUIT, SIGINT, SIGQUIT, SIGINT, SIGINT},
       {StopType::kGraceful, StopType::kGraceful, StopType::kGraceful, StopType::kGraceful,
        StopType::kForce}},
  };
  for (const Case& c : cases) {
    // A fresh counter per case keeps one sequence's SIGINTs out of the next.
    SignalCounter counter;
    for (size_t i = 0; i < c.signals.size(); ++i) {
      SCOPED_TRACE(i);
      StopRequest r = counter.OnSignal(c.signals[i]);
      EXPECT_EQ(r.type, c.want[i]);
      EXPECT_EQ(r.reason, StopReason::kSignal);
    }
  }
}

TEST(StopTask, GracefulSuccessLeavesTheWatchdogToForceAfter15s) {
  base::FakeClock clock;
  auto vm = std::make_shared<CountingMachine>();
  auto agent = std::make_shared<ScriptedAgent>();
  int failed = 0;
  RunStopTask({StopType::kGraceful, StopReason::kControlRequest}, vm, agent, &clock,
              [&] { ++failed; });
  EXPECT_EQ(agent->last_path, "sys/shutdown");
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(vm->stops, 0);
  clock.Advance(std::chrono::seconds(14));
  // Real time, not clock time: it gives a watchdog task started too early a chance to show up in
  // `stops`.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(vm->stops, 0);
  clock.Advance(std::chrono::seconds(1));
  // The callback only starts a task, so the stop may come shortly after Advance returns.
  EXPECT_TRUE(Eventually([&] { return vm->stops == 1; }));
  EXPECT_EQ(failed, 0);
}

TEST(StopTask, FailedPostFallsBackToHardStop) {
  base::FakeClock clock;
  auto vm = std::make_shared<CountingMachine>();
  auto agent = std::make_shared<ScriptedAgent>();
  agent->fail = true;
  int failed = 0;
  RunStopTask({StopType::kGraceful, StopReason::kSignal}, vm, agent, &clock, [&] { ++failed; });
  // The clock has not been advanced, so this one stop is the immediate fallback, not the watchdog.
  EXPECT_EQ(vm->stops, 1);
  EXPECT_EQ(failed, 0);
}

TEST(StopTask, BothAttemptsFailingReportOnce) {
  base::FakeClock clock;
  auto vm = std::make_shared<CountingMachine>();
  vm->fail_stop = true;
  auto agent = std::make_shared<ScriptedAgent>();
  agent->fail = true;
  int failed = 0;
  RunStopTask({StopType::kGraceful, StopReason::kSignal}, vm, agent, &clock, [&] { ++failed; });
  EXPECT_EQ(failed, 1);
  // RunStopTask returns nothing, so the attempt is repeated directly to see its error. The
  // machine's message comes through unprefixed, because the "panic" prefixes are added only to
  // exceptions.
  base::Status st = TryGracefulStop(vm, agent, &clock);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "hypervisor says no");
}

TEST(StopTask, ForceStopFaultBecomesAnError) {
  auto vm = std::make_shared<CountingMachine>();
  vm->throw_on_stop = true;
  base::Status st = TryForceStop(*vm);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "force stop panic: boom");
  base::FakeClock clock;
  int failed = 0;
  // The null agent is fine on this path: a forced stop uses neither the agent nor the clock.
  RunStopTask({StopType::kForce, StopReason::kControlRequest}, vm, nullptr, &clock,
              [&] { ++failed; });
  EXPECT_EQ(failed, 1);
}

}  // namespace
}  // namespace vodu::stopper
