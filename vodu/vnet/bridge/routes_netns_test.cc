// The route checks and the route monitor against the kernel's routing table, in a network
// namespace of this test's own (made in main before any thread starts): a veth pair with
// addresses, routes added and removed with `ip`, path changes from rtnetlink.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/queue.h"
#include "base/task.h"
#include "platform/tap/pathmon.h"
#include "vodu/vnet/bridge/routemon.h"
#include "vodu/vnet/bridge/routes.h"

namespace vodu::vnet::bridge {
namespace {

using namespace std::chrono_literals;

// Runs the route lookup and the monitor against a live kernel. main moves into a fresh network
// namespace or stores in g_skip why it cannot, and the fixture then builds one veth pair that the
// tests share, so what one test leaves behind is seen by the next. Kernel changes arrive through
// PathMonitor callbacks as tokens in a one-slot queue, which RouteMon::Monitor reads on a task of
// its own. Tests follow its passes by counting lines in a captured log, and close the queue before
// joining the task.
const char* g_skip = nullptr;

// The assertion returns from Sh alone: the failure is recorded, but the calling test runs on.
// Commands joined with && stop at the first that fails, and that status is checked.
void Sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

IPPrefix P(const char* text) { return *IPPrefix::Parse(text); }

// Closes the change queue when a test leaves early, so that its monitor loop ends.
struct CloseOnExit {
  base::Queue<base::Token>& q;
  // Locals are destroyed in reverse order, so a closer declared after the queue and the task
  // closes the queue while it still exists and before the task object goes.
  ~CloseOnExit() { q.Close(); }
};

int64_t NowTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
std::chrono::steady_clock::duration Ticks(int64_t n) {
  return std::chrono::steady_clock::duration(n);
}

class KernelRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Suite set-up runs before the first SetUp, so the skip there would come too late to keep
    // these commands out of the host's own namespace.
    if (g_skip) return;
    // 10.9.0.1/24 and fd00:9::1/64 on one end of a veth pair: kernel interface routes for both.
    Sh("sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 && "
       "ip link set lo up && ip link add hb0 type veth peer name hb1 && ip link set hb0 up && ip "
       "link set hb1 up && "
       "ip addr add 10.9.0.1/24 dev hb0 && ip -6 addr add fd00:9::1/64 dev hb0 nodad");
  }
  void SetUp() override {
    if (g_skip) GTEST_SKIP() << g_skip;
    sink_ = std::make_shared<base::MemoryLogSink>();
    base::DefaultLogger().SetSink(sink_);
    base::DefaultLogger().SetLevel(base::LogLevel::kDebug);
  }
  void TearDown() override { base::DefaultLogger().SetSink(nullptr); }

  int Lines(const std::string& what) const {
    int n = 0;
    for (const std::string& l : sink_->lines()) n += l.find(what) != std::string::npos;
    return n;
  }
  // Waits (real time) until `what` was logged `n` times.
  bool AwaitLines(const std::string& what, int n, std::chrono::milliseconds limit = 5s) const {
    // The limit is real time even where the monitor runs on a fake clock. More than n lines also
    // satisfy the wait.
    auto end = std::chrono::steady_clock::now() + limit;
    while (Lines(what) < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::shared_ptr<base::MemoryLogSink> sink_;
};

TEST_F(KernelRoutesTest, HasValidRouteOnTheKernelTable) {
  Sh("ip route add 10.10.0.0/16 via 10.9.0.2 && ip route add 10.11.0.0/16 dev hb0 && "
     "ip route add 10.12.0.5/32 via 10.9.0.2 && ip route add default via 10.9.0.2 && "
     "ip route add 10.15.0.0/16 nexthop via 10.9.0.2 nexthop via 10.9.0.3 && "
     "ip -6 route add fd00:10::/64 via fd00:9::2 && ip -6 route add fd00:11::/64 dev hb0");
  base::Result<std::vector<RouteMessage>> table = getRoutingTable();
  ASSERT_TRUE(table) << table.error().message();
  struct Case {
    const char* prefix;
    bool want;
  } cases[] = {
      {"10.9.0.0/24", true},    // interface route of the kernel
      {"10.9.0.128/25", true},  // inside it
      {"10.10.0.0/16", true},   // static, through a gateway
      {"10.11.0.0/16", false},  // static on a device, no gateway
      {"10.12.0.5/32", false},  // a host route never counts
      {"10.99.0.0/16", false},  // only the default route leads there
      {"fd00:9::/64", true},    // IPv6 interface route
      {"fd00:10::/64", true},   // IPv6 through a gateway
      {"fd00:11::/64", false},  // IPv6 static on a device
      {"fd00:99::/64", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    base::Result<bool> r = HasValidRoute(*table, P(c.prefix));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  base::Result<bool> fresh = HasAnyValidRoutes(nullptr, P("10.99.0.0/16"), P("fd00:10::/64"));
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(*fresh) << "the IPv6 prefix is routed";
  Sh("ip route del 10.10.0.0/16 && ip route del 10.11.0.0/16 && ip route del 10.12.0.5/32 && "
     "ip route del default && ip route del 10.15.0.0/16 && ip -6 route del fd00:10::/64 && ip -6 "
     "route del fd00:11::/64");
  // Both prefixes were valid in the earlier dump, so false here shows that no table is kept
  // between calls.
  fresh = HasAnyValidRoutes(nullptr, P("10.10.0.0/16"), P("fd00:10::/64"));
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(*fresh) << "read afresh after the routes went";
}

TEST_F(KernelRoutesTest, RouteChangesProduceTokens) {
  base::Queue<base::Token> changes(1);
  auto mon = platform::tap::PathMonitor::Start([&] { (void)changes.TrySend(base::Token{}); });
  ASSERT_TRUE(mon) << strerror(errno);
  for (const char* cmd : {"ip route add 10.20.0.0/16 dev hb0", "ip route del 10.20.0.0/16",
                          "ip addr add 10.21.0.1/24 dev hb0", "ip link set hb0 mtu 1400"}) {
    SCOPED_TRACE(cmd);
    // One command can cause several notices. Tokens from the step before are drained first, or one
    // of them would satisfy the wait below.
    while (changes.TryReceive().ok()) {
    }
    Sh(cmd);
    EXPECT_TRUE(changes.ReceiveFor(5s).ok());
  }
  // Cancel comes before the drain, so that a callback cannot refill the queue between the drain
  // and the timed wait.
  mon->Cancel();
  while (changes.TryReceive().ok()) {
  }
  Sh("ip route add 10.22.0.0/16 dev hb0");
  EXPECT_EQ(changes.ReceiveFor(200ms).status, base::RecvStatus::kTimeout) << "closed";
}

TEST_F(KernelRoutesTest, FiveChangesWithin50msGiveOnePass) {
  base::Queue<base::Token> changes(1);
  std::atomic<int64_t> first_change{0}, last_change{0};
  std::atomic<bool> recording{false};
  auto pm = platform::tap::PathMonitor::Start([&] {
    if (recording) {
      // compare_exchange_strong overwrites its expected value on failure, so each call needs a
      // fresh zero. The first recorded change replaces the 0 in first_change; last_change moves
      // with every one.
      int64_t zero = 0;
      first_change.compare_exchange_strong(zero, NowTicks());
      last_change = NowTicks();
    }
    (void)changes.TrySend(base::Token{});
  });
  ASSERT_TRUE(pm) << strerror(errno);
  RouteMon mon;
  std::atomic<int> renewed{0};
  std::atomic<int64_t> renewed_at{0};
  ASSERT_TRUE(mon.SetSubnet(3, P("10.30.0.0/16"), std::nullopt, [&] {
    renewed_at = NowTicks();
    ++renewed;
    return base::Ok();
  }));
  // Let the notices of earlier set-up pass before the burst.
  for (int i = 0; i < 30 && changes.ReceiveFor(100ms).ok(); ++i) {
  }
  base::Task loop = base::StartTask("monitor", "test", [&] { (void)mon.Monitor(changes); });
  CloseOnExit closer{changes};

  recording = true;
  // A single ip process adds all five routes, which keeps them closer together than five process
  // starts would.
  Sh("printf 'route add 10.40.1.0/24 dev hb0\\nroute add 10.40.2.0/24 dev hb0\\n"
     "route add 10.40.3.0/24 dev hb0\\nroute add 10.40.4.0/24 dev hb0\\n"
     "route add 10.40.5.0/24 dev hb0\\n' | ip -batch -");
  ASSERT_TRUE(AwaitLines("renewal done", 1));
  std::this_thread::sleep_for(300ms);  // no second pass follows
  recording = false;
  ASSERT_LT(Ticks(last_change - first_change), 50ms) << "the changes were not one burst";
  EXPECT_EQ(Lines("checking for renew"), 1);
  EXPECT_EQ(renewed.load(), 1);
  auto delay = Ticks(renewed_at - last_change);
  // The bound is 10 ms below the 100 ms by which the next test advances its fake clock to end the
  // debounce.
  EXPECT_GE(delay, 90ms) << "the pass waits for the quiet period after the last change";
  EXPECT_LT(delay, 1s);

  // After Close a change still runs a pass, which finds nothing to renew.
  ASSERT_TRUE(mon.Close());
  Sh("ip route del 10.40.1.0/24");
  ASSERT_TRUE(AwaitLines("renewal done", 2));
  EXPECT_EQ(renewed.load(), 1);

  changes.Close();
  loop.Join();
  Sh("ip route flush 10.40.0.0/16");
}

TEST_F(KernelRoutesTest, RateLimitCountsPassesNotBridges) {
  base::FakeClock clock;
  RouteMon mon(&clock);
  std::atomic<int> renewed{0};
  // Three slots without routes, one with its route (10.9.0.0/24 on hb0).
  for (int slot : {0, 5, 8}) {
    std::string p = "10.5" + std::to_string(slot) + ".0.0/16";
    ASSERT_TRUE(mon.SetSubnet(slot, P(p.c_str()), P("fd00:9::/64"), [&] {
      ++renewed;
      return base::Ok();
    }));
  }
  ASSERT_TRUE(mon.SetSubnet(2, P("10.9.0.0/24"), std::nullopt, [&] {
    ADD_FAILURE() << "a routed subnet is never renewed";
    return base::Ok();
  }));
  EXPECT_TRUE(mon.ContainsIP({10, 55, 1, 2}));
  EXPECT_FALSE(mon.ContainsIP({10, 56, 1, 2}));
  EXPECT_FALSE(mon.SetSubnet(9, std::nullopt, std::nullopt, [] { return base::Ok(); }));

  base::Queue<base::Token> changes(1);
  base::Task loop = base::StartTask("monitor", "test", [&] { (void)mon.Monitor(changes); });
  CloseOnExit closer{changes};
  auto one_pass = [&](int n) {
    // The clock may move only after the loop has armed its timer; advanced earlier, the timer
    // would start from the later time and not fire. n is the total of passes so far, because the
    // log keeps growing.
    ASSERT_TRUE(changes.Send(base::Token{}));
    ASSERT_TRUE(clock.AwaitWaiters(1)) << "the debounce timer";
    clock.Advance(100ms);
    ASSERT_TRUE(AwaitLines("renewal done", n)) << "pass " << n;
  };
  for (int i = 1; i <= 10; ++i) one_pass(i);
  EXPECT_EQ(renewed.load(), 30) << "ten passes, three renewals each, one limiter event each";
  EXPECT_EQ(Lines("giving up on bridge: rate limit exceeded"), 0);
  // Ten passes took 1 s of fake time, so this one falls in the same 8 s window. Three slots are
  // due, yet the refusal is logged once, for slot 0.
  one_pass(11);
  EXPECT_EQ(renewed.load(), 30) << "the eleventh pass within 8 s renews nothing";
  EXPECT_EQ(Lines("giving up on bridge: rate limit exceeded"), 1);
  EXPECT_EQ(Lines("subnet=\"slot 0: 10.50.0.0/16 fd00:9::/64\""), 1) << sink_->text();

  // Counted from the start, the tenth pass came at 1.0 s and the twelfth comes at 9.2 s, more than
  // 8 s later.
  clock.Advance(8s);
  one_pass(12);
  EXPECT_EQ(renewed.load(), 33) << "the window moved on";

  changes.Close();
  loop.Join();
}

}  // namespace
}  // namespace vodu::vnet::bridge

// The order of the checks matters: unshare needs root, and ip is looked for only once the
// namespace exists. unshare moves only the calling thread; threads and commands started later
// inherit its namespace, so it must precede RUN_ALL_TESTS.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using vodu::vnet::bridge::g_skip;
  if (geteuid() != 0) {
    g_skip = "needs root for network namespaces";
  } else if (unshare(CLONE_NEWNET) != 0) {
    g_skip = "cannot make a network namespace";
  } else if (std::system("command -v ip >/dev/null") != 0) {
    g_skip = "iproute2 is not installed";
  }
  return RUN_ALL_TESTS();
}
