// The byte pumps between host sockets (socket pairs and loopback TCP), the event loop's timers on
// a fake clock, and the host socket options. No privileges needed.
#include "vodu/vnet/relay/pump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/transport/tcp/endpoint.h"
#include "tests/support/wait.h"
#include "vodu/vnet/relay/loop.h"
#include "vodu/vnet/stackconn/stackconn_test_util.h"
#include "vodu/vnet/tcpfwd/tcpfwd_test_util.h"

namespace vodu::vnet::relay {
namespace {

using tcpfwd::testing::ConnectTo;
using tcpfwd::testing::ListenOn;
using tcpfwd::testing::Pattern;
using tcpfwd::testing::ReadToEnd;
using tcpfwd::testing::ScaledMs;
using tcpfwd::testing::WriteAll;
using tests::support::Eventually;
using tests::support::Scaled;

std::pair<base::UniqueFd, base::UniqueFd> Pair() {
  int sp[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
  return {base::UniqueFd(sp[0]), base::UniqueFd(sp[1])};
}

// A loopback TCP connection: {the client's end, the accepted end}.
std::pair<base::UniqueFd, base::UniqueFd> TcpPair() {
  uint16_t port = 0;
  base::UniqueFd l = ListenOn("127.0.0.1", 0, &port);
  base::UniqueFd c = ConnectTo("127.0.0.1", port);
  base::UniqueFd a = tcpfwd::testing::AcceptWithin(l.get(), 2000);
  return {std::move(c), std::move(a)};
}

class PumpTest : public ::testing::Test {
 protected:
  PumpTest() {
    auto l = Loops::Create(1, base::Clock::Real());
    EXPECT_TRUE(l.has_value());
    loops_ = std::move(*l);
  }
  ~PumpTest() override { loops_->Stop(); }

  // Starts a pair on the loop; the result arrives in `done_`.
  void Start(PumpEnd a, PumpEnd b, PumpOptions o = {}, bool agent = false) {
    EventLoop* loop = loops_->At(0);
    o.on_done = [this](const PumpResult& r) { done_.set_value(r); };
    ASSERT_TRUE(RunOnLoop(loop, [&] {
      if (agent) {
        pump2SshAgent(loop, std::move(a), std::move(b), std::move(o));
      } else {
        pump2(loop, std::move(a), std::move(b), std::move(o));
      }
    }));
  }
  std::optional<PumpResult> Result(int ms = 5000) {
    auto f = done_.get_future();
    if (f.wait_for(Scaled(std::chrono::milliseconds(ms))) != std::future_status::ready) {
      return std::nullopt;
    }
    return f.get();
  }

  std::unique_ptr<Loops> loops_;
  std::promise<PumpResult> done_;
};

// Each order in which the two sides send and end: everything arrives, each end of stream is
// carried across, and the pair ends cleanly only after both directions have ended.
TEST_F(PumpTest, HalfClosesInEveryOrder) {
  enum class Order { kAFirst, kBFirst, kTogether, kASilent };
  struct Case {
    const char* name;
    Order order;
    size_t buffer;
  };
  const Case cases[] = {
      {"a ends first", Order::kAFirst, 0},
      {"b ends first", Order::kBFirst, 0},
      {"both at once", Order::kTogether, 0},
      {"a says nothing", Order::kASilent, 0},
      {"a ends first, small buffer", Order::kAFirst, 4096},
      {"both at once, small buffer", Order::kTogether, 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    done_ = {};
    auto [a_peer, a] = Pair();
    auto [b, b_peer] = Pair();
    Start(HostConn{std::move(a)}, HostConn{std::move(b)}, {.buffer_size = c.buffer});
    const std::string x = c.order == Order::kASilent ? "" : Pattern(1 << 20, 1);
    const std::string y = Pattern(3 << 20, 2);
    std::string at_b, at_a;
    bool b_ended = false, a_ended = false;
    auto send_a = [&] {
      EXPECT_TRUE(WriteAll(a_peer.get(), x));
      ::shutdown(a_peer.get(), SHUT_WR);
    };
    auto send_b = [&] {
      EXPECT_TRUE(WriteAll(b_peer.get(), y));
      ::shutdown(b_peer.get(), SHUT_WR);
    };
    if (c.order == Order::kBFirst) {
      std::thread t(send_b);
      std::tie(at_a, a_ended) = ReadToEnd(a_peer.get(), 5000);
      t.join();
      std::thread t2(send_a);
      std::tie(at_b, b_ended) = ReadToEnd(b_peer.get(), 5000);
      t2.join();
    } else if (c.order == Order::kTogether) {
      std::thread ta(send_a), tb(send_b);
      std::thread ra([&] { std::tie(at_a, a_ended) = ReadToEnd(a_peer.get(), 5000); });
      std::tie(at_b, b_ended) = ReadToEnd(b_peer.get(), 5000);
      ta.join();
      tb.join();
      ra.join();
    } else {
      std::thread t(send_a);
      std::tie(at_b, b_ended) = ReadToEnd(b_peer.get(), 5000);
      t.join();
      std::thread t2(send_b);
      std::tie(at_a, a_ended) = ReadToEnd(a_peer.get(), 5000);
      t2.join();
    }
    EXPECT_TRUE(a_ended);
    EXPECT_TRUE(b_ended);
    EXPECT_EQ(at_b.size(), x.size());
    EXPECT_TRUE(at_b == x);
    EXPECT_EQ(at_a.size(), y.size());
    EXPECT_TRUE(at_a == y);
    std::optional<PumpResult> r = Result();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->error.has_value()) << r->error->message();
    EXPECT_EQ(r->a_to_b, x.size());
    EXPECT_EQ(r->b_to_a, y.size());
  }
}

// A peer that resets mid-stream ends the pair at once with an error, and the other peer's
// connection is reset too rather than ended as if the stream were complete.
TEST_F(PumpTest, PeerResetMidStreamResetsTheOtherSide) {
  auto [a_peer, a] = TcpPair();
  auto [b, b_peer] = TcpPair();
  ASSERT_TRUE(a_peer.valid() && b_peer.valid());
  Start(HostConn{std::move(a)}, HostConn{std::move(b)});
  ASSERT_TRUE(WriteAll(a_peer.get(), Pattern(100000, 5)));
  char buf[65536];
  size_t got = 0;
  while (got < 100000) {
    const ssize_t n = ::read(b_peer.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  const linger lg{.l_onoff = 1, .l_linger = 0};
  setsockopt(a_peer.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  a_peer.reset();
  std::optional<PumpResult> r = Result();
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->error.has_value());
  EXPECT_EQ(r->a_to_b, 100000u);
  pollfd p{b_peer.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, ScaledMs(5000)), 1);
  EXPECT_EQ(::read(b_peer.get(), buf, sizeof buf), -1);
  EXPECT_EQ(errno, ECONNRESET);
}

std::string Msg(const std::string& body) {
  const uint32_t n = static_cast<uint32_t>(body.size());
  std::string h(4, '\0');
  h[0] = static_cast<char>(n >> 24);
  h[1] = static_cast<char>(n >> 16);
  h[2] = static_cast<char>(n >> 8);
  h[3] = static_cast<char>(n);
  return h + body;
}

// Agent messages: only whole messages pass, each in one piece; what breaks the framing ends the
// direction with an error.
TEST_F(PumpTest, AgentMessagesPassWholeOrNotAtAll) {
  const std::string max_body(kMaxAgentMessage, 'm');
  std::string huge = Msg(std::string(16, 'h'));
  huge[1] = 0x10;  // a length of 1 MiB + 16
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // sent by A in this order, then A ends
    std::string expect;               // what B receives
    bool ok;
  };
  const std::vector<Case> cases = {
      {"split header and body",
       {std::string("\0\0", 2), std::string("\0\5", 2), "hel", "lo"},
       Msg("hello"),
       true},
      {"two messages", {Msg("one") + Msg("")}, Msg("one") + Msg(""), true},
      {"largest allowed", {Msg(max_body)}, Msg(max_body), true},
      {"end after a complete header", {Msg("a"), std::string("\0\0\0\7", 4)}, Msg("a"), true},
      {"end inside a header", {Msg("a"), std::string("\0\0", 2)}, Msg("a"), false},
      {"end inside a body", {Msg("a"), Msg("abcdef").substr(0, 7)}, Msg("a"), false},
      {"length above the limit", {Msg("a"), huge}, Msg("a"), false},
      // The whole message before the bad header still passes when both come in one read.
      {"length above the limit after a message, one write", {Msg("a") + huge}, Msg("a"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    done_ = {};
    auto [a_peer, a] = Pair();
    auto [b, b_peer] = Pair();
    Start(HostConn{std::move(a)}, HostConn{std::move(b)}, {}, /*agent=*/true);
    std::thread writer([&] {
      for (const std::string& w : c.writes) {
        WriteAll(a_peer.get(), w);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ::shutdown(a_peer.get(), SHUT_WR);
    });
    auto [got, ended] = ReadToEnd(b_peer.get(), 5000);
    writer.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(got.size(), c.expect.size());
    EXPECT_TRUE(got == c.expect);
    if (c.ok) ::shutdown(b_peer.get(), SHUT_WR);
    std::optional<PumpResult> r = Result();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(!r->error.has_value(), c.ok) << (r->error ? r->error->message() : "");
  }
  {
    SCOPED_TRACE("split message arrives in one read");
    done_ = {};
    auto [a_peer, a] = Pair();
    auto [b, b_peer] = Pair();
    Start(HostConn{std::move(a)}, HostConn{std::move(b)}, {}, true);
    const std::string m = Msg(std::string(1000, 'q'));
    for (size_t i = 0; i < m.size(); i += 100) {
      WriteAll(a_peer.get(), m.substr(i, 100));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pollfd p{b_peer.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, ScaledMs(5000)), 1);
    char buf[4096];
    EXPECT_EQ(::read(b_peer.get(), buf, sizeof buf), static_cast<ssize_t>(m.size()));
  }
}

// An idle relay holds no pump buffer: after a burst each way, what the process keeps per
// connection stays far below the two 512 KiB buffers.
TEST_F(PumpTest, IdleRelaysGiveTheirBuffersBack) {
  constexpr int kRelays = 100;
  std::vector<base::UniqueFd> peers;
  std::vector<std::promise<PumpResult>> dones(kRelays);
  const struct mallinfo2 before = mallinfo2();
  EventLoop* loop = loops_->At(0);
  for (int i = 0; i < kRelays; i++) {
    auto [ap, a] = Pair();
    auto [b, bp] = Pair();
    ASSERT_TRUE(RunOnLoop(loop, [&, i] {
      pump2(loop, HostConn{std::move(a)}, HostConn{std::move(b)},
            {.on_done = [&dones, i](const PumpResult& r) { dones[i].set_value(r); }});
    }));
    const std::string burst = Pattern(200000, static_cast<uint32_t>(i));
    ASSERT_TRUE(WriteAll(ap.get(), burst));
    ASSERT_TRUE(WriteAll(bp.get(), burst));
    for (int fd : {bp.get(), ap.get()}) {
      size_t got = 0;
      char buf[65536];
      while (got < burst.size()) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
      }
    }
    peers.push_back(std::move(ap));
    peers.push_back(std::move(bp));
  }
  // Let the loop see every socket drained.
  ASSERT_TRUE(RunOnLoop(loop, [] {}));
  const struct mallinfo2 after = mallinfo2();
  const long long held = static_cast<long long>(after.uordblks + after.hblkhd) -
                         static_cast<long long>(before.uordblks + before.hblkhd);
  EXPECT_LT(held / kRelays, 64 * 1024) << "bytes held per idle relay";
  peers.clear();
  for (auto& d : dones) {
    auto f = d.get_future();
    EXPECT_EQ(f.wait_for(Scaled(std::chrono::seconds(5))), std::future_status::ready);
  }
}

// No-delay by the peer's port or the extra port; the long keep-alive stays off towards loopback.
TEST(SetExtNodelayTest, PortsDecideNoDelay) {
  struct Case {
    uint16_t client_port;  // 0: any
    uint16_t extra;
    bool nodelay;
  };
  const Case cases[] = {
      {2222, 0, true}, {25565, 0, true}, {2375, 0, true}, {2049, 0, true},  {0, 22, true},
      {0, 103, true},  {0, 2049, true},  {0, 0, false},   {0, 8080, false}, {2376, 0, false},
  };
  uint16_t port = 0;
  base::UniqueFd l = ListenOn("127.0.0.1", 0, &port);
  ASSERT_TRUE(l.valid());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.client_port) + "/" + std::to_string(c.extra));
    base::UniqueFd cl(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    setsockopt(cl.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage me = tcpfwd::testing::SockAddr("127.0.0.1", c.client_port);
    if (c.client_port != 0 &&
        ::bind(cl.get(), reinterpret_cast<sockaddr*>(&me), sizeof(sockaddr_in)) != 0) {
      continue;  // the port is taken on this machine
    }
    sockaddr_storage to = tcpfwd::testing::SockAddr("127.0.0.1", port);
    ASSERT_EQ(::connect(cl.get(), reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in)), 0);
    base::UniqueFd acc = tcpfwd::testing::AcceptWithin(l.get(), 2000);
    ASSERT_TRUE(acc.valid());
    ASSERT_TRUE(setExtNodelay(acc.get(), c.extra).has_value());
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(acc.get(), IPPROTO_TCP, TCP_NODELAY, &v, &len);
    EXPECT_EQ(v != 0, c.nodelay);
    getsockopt(acc.get(), SOL_SOCKET, SO_KEEPALIVE, &v, &len);
    EXPECT_EQ(v, 0) << "keep-alive towards a loopback peer";
  }
  auto [u, w] = Pair();
  EXPECT_FALSE(setExtNodelay(u.get(), 0).has_value()) << "a unix socket is not TCP";
}

// Timers follow the loop's clock; jobs posted after the stop are refused.
TEST(EventLoopTest, TimersRunOnTheLoopsClockAndStopEndsItems) {
  base::FakeClock clock;
  auto l = EventLoop::Create("test loop", &clock);
  ASSERT_TRUE(l.has_value());
  EventLoop* loop = l->get();
  struct Item : LoopItem {
    explicit Item(std::atomic<int>* fired, std::atomic<int>* gone) : fired(fired), gone(gone) {}
    ~Item() override { gone->fetch_add(1); }
    void OnReady(uint32_t) override {}
    void OnTimer() override { fired->fetch_add(1); }
    std::atomic<int>* fired;
    std::atomic<int>* gone;
  };
  std::atomic<int> fired{0}, gone{0};
  ASSERT_TRUE(RunOnLoop(loop, [&] {
    auto a = std::make_unique<Item>(&fired, &gone);
    Item* raw = a.get();
    loop->Add(std::move(a));
    loop->SetTimer(raw, clock.Now() + std::chrono::seconds(30));
    auto b = std::make_unique<Item>(&fired, &gone);
    Item* rb = b.get();
    loop->Add(std::move(b));
    loop->SetTimer(rb, clock.Now() + std::chrono::seconds(10));
    loop->SetTimer(rb, base::TimePoint::max());  // cleared
  }));
  clock.Advance(std::chrono::seconds(29));
  ASSERT_TRUE(RunOnLoop(loop, [] {}));
  EXPECT_EQ(fired.load(), 0);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(Eventually([&] { return fired.load() != 0; }, std::chrono::seconds(1),
                         std::chrono::milliseconds(10)));
  EXPECT_EQ(fired.load(), 1);
  loop->Stop();
  EXPECT_EQ(gone.load(), 2);
  EXPECT_FALSE(loop->Post([] {}));
}

// Work the loop gives itself (a job that posts the next, an item that wakes itself again) and
// work other threads post while it is busy all runs, with the loop writing its eventfd only
// when it sleeps: nothing posted is left waiting for a wake-up that never comes.
TEST(EventLoopTest, WorkPostedWhileAwakeRunsWithoutAWakeUp) {
  auto l = EventLoop::Create("test loop", base::Clock::Real());
  ASSERT_TRUE(l.has_value());
  EventLoop* loop = l->get();
  struct Item : LoopItem {
    explicit Item(std::promise<void>* done) : done(done) {}
    void OnReady(uint32_t events) override {
      if (events != 0) return;
      if (++wakes < 1000) {
        loop()->Wake(id());
      } else {
        done->set_value();
      }
    }
    std::promise<void>* done;
    int wakes = 0;
  };
  std::promise<void> chain_done, wakes_done;
  std::function<void(int)> chain = [&](int left) {
    if (left == 0) return chain_done.set_value();
    ASSERT_TRUE(loop->Post([&chain, left] { chain(left - 1); }));
  };
  ASSERT_TRUE(loop->Post([&] {
    chain(1000);
    auto item = std::make_unique<Item>(&wakes_done);
    const uint64_t id = loop->Add(std::move(item));
    loop->Wake(id);
  }));
  EXPECT_EQ(chain_done.get_future().wait_for(Scaled(std::chrono::seconds(10))),
            std::future_status::ready);
  EXPECT_EQ(wakes_done.get_future().wait_for(Scaled(std::chrono::seconds(10))),
            std::future_status::ready);

  // Posters on other threads, each job a little work, so that many arrive while the loop is awake
  // and many while it has just gone to sleep.
  constexpr int kThreads = 4, kJobs = 5000;
  std::atomic<int> ran{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; t++) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kJobs; i++) {
        ASSERT_TRUE(loop->Post([&ran] {
          volatile int spin = 0;
          for (int k = 0; k < 200; k++) spin = spin + k;
          ran.fetch_add(1);
        }));
        if ((i + t) % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }
  for (auto& p : posters) p.join();
  EXPECT_TRUE(Eventually([&] { return ran.load() >= kThreads * kJobs; }, std::chrono::seconds(10),
                         std::chrono::milliseconds(10)));
  EXPECT_EQ(ran.load(), kThreads * kJobs);
  // And once the loop has slept: a single post from outside still wakes it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(RunOnLoop(loop, [] {}));
  loop->Stop();
}

// Jobs posted ahead run before the queued ones that have not started, in their own order; jobs
// posted from a running job (ahead or not) form the next turn's queue the same way; a stopped
// loop takes none.
TEST(EventLoopTest, JobsPostedAheadRunBeforeTheQueuedOnes) {
  struct Case {
    const char* name;
    std::string posts;     // 'a'..'z' with Post, 'A'..'Z' with PostAhead, in this order
    std::string from_job;  // posted by the first job to run, the same way
    std::string want;
  };
  const Case cases[] = {
      {"plain posts keep their order", "abc", "", "abc"},
      {"ahead ones keep their order", "ABC", "", "ABC"},
      {"ahead ones overtake the queue", "aAbB", "", "ABab"},
      {"an ahead one after several plain ones", "abcD", "", "Dabc"},
      {"a job's own posts make the next turn", "Ab", "cD", "AbDc"},
      {"the next turn starts its own front", "aB", "Cd", "BaCd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = EventLoop::Create("test loop", base::Clock::Real());
    ASSERT_TRUE(l.has_value());
    EventLoop* loop = l->get();
    std::string ran;  // written on the loop's task only
    std::promise<void> gate_entered, gate_open;
    auto open = gate_open.get_future().share();
    // The loop waits inside a job while the test posts, so every post finds it busy.
    ASSERT_TRUE(loop->Post([&gate_entered, open] {
      gate_entered.set_value();
      open.wait();
    }));
    auto entered = gate_entered.get_future();
    ASSERT_EQ(entered.wait_for(tests::support::Scaled(std::chrono::seconds(5))),
              std::future_status::ready);
    bool first = true;
    auto post = [&](char ch, auto&& self) -> bool {
      std::function<void()> job = [&, ch, self] {
        ran.push_back(ch);
        if (std::exchange(first, false)) {
          for (char k : c.from_job) EXPECT_TRUE(self(k, self));
        }
      };
      return std::isupper(static_cast<unsigned char>(ch)) ? loop->PostAhead(std::move(job))
                                                          : loop->Post(std::move(job));
    };
    for (char ch : c.posts) ASSERT_TRUE(post(ch, post));
    gate_open.set_value();
    // Two turns: the jobs posted from the first turn's job run in the second.
    ASSERT_TRUE(RunOnLoop(loop, [] {}));
    ASSERT_TRUE(RunOnLoop(loop, [] {}));
    EXPECT_EQ(ran, c.want);
    loop->Stop();
    EXPECT_FALSE(loop->PostAhead([] {}));
  }
}

// A level-triggered descriptor is reported at every turn while it is ready, so an item that
// takes one unit per call drains it over many turns, taking turns with the other ready items and
// the posted jobs; an edge-triggered one is reported once for the same change.
TEST(EventLoopTest, LevelTriggeredWatchReportsAtEveryTurnWhileReady) {
  auto l = EventLoop::Create("test loop", base::Clock::Real());
  ASSERT_TRUE(l.has_value());
  EventLoop* loop = l->get();
  // Each item reads one unit of its semaphore eventfd per call and records its name.
  struct Unit : LoopItem {
    Unit(int fd, char name, std::string* calls) : fd(fd), name(name), calls(calls) {}
    void OnReady(uint32_t events) override {
      if ((events & EPOLLIN) == 0) return;
      uint64_t v;
      if (::read(fd, &v, sizeof v) == sizeof v) calls->push_back(name);
      if (name == 'a' && !posted) {
        posted = true;
        ASSERT_TRUE(loop()->Post([c = calls] { c->push_back('j'); }));
      }
    }
    int fd;
    char name;
    std::string* calls;
    bool posted = false;
  };
  constexpr uint64_t kUnits = 10;
  struct Case {
    EventLoop::Trigger trigger;
    size_t want_calls;  // of each item
  };
  for (const Case& c :
       {Case{EventLoop::Trigger::kLevel, kUnits}, Case{EventLoop::Trigger::kEdge, 1}}) {
    SCOPED_TRACE(c.trigger == EventLoop::Trigger::kLevel ? "level" : "edge");
    base::UniqueFd a(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE));
    base::UniqueFd b(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE));
    ASSERT_TRUE(a.valid() && b.valid());
    std::string calls;
    uint64_t ids[2] = {0, 0};
    ASSERT_TRUE(RunOnLoop(loop, [&] {
      ids[0] = loop->Add(std::make_unique<Unit>(a.get(), 'a', &calls));
      ids[1] = loop->Add(std::make_unique<Unit>(b.get(), 'b', &calls));
      ASSERT_TRUE(loop->Watch(a.get(), loop->Find(ids[0]), EPOLLIN, c.trigger).has_value());
      ASSERT_TRUE(loop->Watch(b.get(), loop->Find(ids[1]), EPOLLIN, c.trigger).has_value());
      // Both ready before the loop's next wait.
      ASSERT_EQ(::write(a.get(), &kUnits, sizeof kUnits), 8);
      ASSERT_EQ(::write(b.get(), &kUnits, sizeof kUnits), 8);
    }));
    const size_t want = 2 * c.want_calls + 1;  // and the job
    // `calls` belongs to the loop's task: it is read there.
    for (int i = 0; i < 500; i++) {
      size_t n = 0;
      ASSERT_TRUE(RunOnLoop(loop, [&] { n = calls.size(); }));
      if (n >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(RunOnLoop(loop, [] {}));
    ASSERT_TRUE(RunOnLoop(loop, [&] {
      EXPECT_EQ(std::count(calls.begin(), calls.end(), 'a'), static_cast<long>(c.want_calls))
          << calls;
      EXPECT_EQ(std::count(calls.begin(), calls.end(), 'b'), static_cast<long>(c.want_calls))
          << calls;
      EXPECT_EQ(std::count(calls.begin(), calls.end(), 'j'), 1) << calls;
      if (c.trigger == EventLoop::Trigger::kLevel) {
        // Neither item takes two turns in a row while the other is still ready, and the job
        // posted on the first turn runs long before the last.
        EXPECT_EQ(calls.find("aa"), std::string::npos) << calls;
        EXPECT_EQ(calls.find("bb"), std::string::npos) << calls;
        EXPECT_LT(calls.find('j'), calls.size() / 2) << calls;
      }
      loop->Unwatch(a.get());
      loop->Unwatch(b.get());
      loop->Remove(ids[0]);
      loop->Remove(ids[1]);
    }));
  }
  loop->Stop();
}

// Runs a hosted loop the way a link reader does, on a thread of its own, until destroyed. Its
// waits are long: what it does in time, it does because it was woken.
class Host {
 public:
  explicit Host(EventLoop* l) : l_(l), t_([this] { Run(); }) {}
  ~Host() {
    stop_ = true;
    (void)l_->Post([] {});
    t_.join();
  }
  std::thread::id id() const { return t_.get_id(); }

 private:
  void Run() {
    while (!stop_) {
      if (l_->PrepareToWait()) {
        pollfd p{l_->Fd(), POLLIN, 0};
        (void)poll(&p, 1, 10000);
      }
      l_->RunOnce(true);
    }
  }
  EventLoop* const l_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// Records the thread and loop of each call.
struct Probe : LoopItem {
  explicit Probe(int fd = -1) : fd(fd) {}
  void OnReady(uint32_t events) override {
    if (events & EPOLLIN) {
      char b[16];
      while (::read(fd, b, sizeof b) > 0) {
      }
      read_on.set_value(std::this_thread::get_id());
    } else if (events == 0 && !woken) {
      woken = true;
      woke_on.set_value(std::this_thread::get_id());
    }
  }
  void OnArrive() override { arrived.set_value({loop()->OnLoopTask(), id()}); }
  int fd;
  bool woken = false;
  std::promise<std::thread::id> read_on, woke_on;
  std::promise<std::pair<bool, uint64_t>> arrived;
};

template <typename T>
bool Within(std::future<T>& f, int ms = 5000) {
  return f.wait_for(Scaled(std::chrono::milliseconds(ms))) == std::future_status::ready;
}

// A hosted loop runs its jobs, descriptor events and wakes on its host's thread, and a post
// from another thread wakes a host that waits; without a host, the caller drives it.
TEST(EventLoopTest, HostedLoopRunsOnItsHostsTask) {
  {
    auto l = Loops::Create(1, base::Clock::Real(), /*hosted=*/true);
    ASSERT_TRUE(l.has_value());
    EventLoop* h = (*l)->Hosted();
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(h->hosted());
    Host host(h);
    std::promise<std::pair<std::thread::id, bool>> job;
    ASSERT_TRUE(h->Post([&] { job.set_value({std::this_thread::get_id(), h->OnLoopTask()}); }));
    auto jf = job.get_future();
    ASSERT_TRUE(Within(jf));
    const auto [job_thread, on_task] = jf.get();
    EXPECT_EQ(job_thread, host.id());
    EXPECT_TRUE(on_task);

    auto [mine, theirs] = Pair();
    ASSERT_EQ(fcntl(theirs.get(), F_SETFL, O_NONBLOCK), 0);
    Probe* probe = nullptr;
    uint64_t id = 0;
    ASSERT_TRUE(RunOnLoop(h, [&] {
      auto p = std::make_unique<Probe>(theirs.get());
      probe = p.get();
      id = h->Add(std::move(p));
      ASSERT_TRUE(h->Watch(theirs.get(), probe, EPOLLIN).has_value());
    }));
    auto rf = probe->read_on.get_future();
    auto wf = probe->woke_on.get_future();
    ASSERT_EQ(::write(mine.get(), "x", 1), 1);
    ASSERT_TRUE(Within(rf));
    EXPECT_EQ(rf.get(), host.id());
    h->Wake(id);
    ASSERT_TRUE(Within(wf));
    EXPECT_EQ(wf.get(), host.id());
    EXPECT_EQ(h->Load(), 1u);
  }
  // No host: work that waits keeps it from sleeping, and a post while it sleeps makes its
  // descriptor readable until it has run.
  auto h = EventLoop::CreateHosted(base::Clock::Real());
  ASSERT_TRUE(h.has_value());
  EventLoop* loop = h->get();
  int ran = 0;
  ASSERT_TRUE(loop->Post([&] { ran++; }));
  EXPECT_FALSE(loop->PrepareToWait());
  loop->RunOnce(false);
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(loop->PrepareToWait());
  pollfd p{loop->Fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  ASSERT_TRUE(loop->Post([&] { ran++; }));
  EXPECT_EQ(poll(&p, 1, 0), 1);
  loop->RunOnce(true);
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(poll(&p, 1, 0), 0) << "the wake-up was consumed";
  // Stopping runs what was posted and ends the items, here on the caller's thread.
  struct Gone : LoopItem {
    explicit Gone(std::thread::id* at) : at(at) {}
    ~Gone() override { *at = std::this_thread::get_id(); }
    void OnReady(uint32_t) override {}
    std::thread::id* at;
  };
  std::thread::id gone_at;
  loop->RunOnce(false);
  ASSERT_TRUE(loop->Post([&] { loop->Add(std::make_unique<Gone>(&gone_at)); }));
  loop->Stop();
  EXPECT_EQ(gone_at, std::this_thread::get_id());
  EXPECT_FALSE(loop->Post([] {}));
}

// An item that posts work or wakes itself while it handles an event of its descriptor finds the
// loop awake: the work runs in the same turn, and the loop's eventfd is not written for it (a
// write would make the loop's descriptor readable again, for a turn that finds nothing).
TEST(EventLoopTest, WorkFromAnItemsEventNeedsNoWakeUp) {
  auto h = EventLoop::CreateHosted(base::Clock::Real());
  ASSERT_TRUE(h.has_value());
  EventLoop* loop = h->get();
  struct Item : LoopItem {
    explicit Item(int fd) : fd(fd) {}
    void OnReady(uint32_t events) override {
      if (events == 0) {
        woken++;
        return;
      }
      char b[16];
      while (::read(fd, b, sizeof b) > 0) {
      }
      loop()->Wake(id());
      ASSERT_TRUE(loop()->Post([this] { posted++; }));
    }
    int fd;
    int woken = 0, posted = 0;
  };
  auto [mine, theirs] = Pair();
  ASSERT_EQ(fcntl(theirs.get(), F_SETFL, O_NONBLOCK), 0);
  auto owned = std::make_unique<Item>(theirs.get());
  Item* item = owned.get();
  loop->RunOnce(false);  // this thread is the loop's task from here on
  loop->Add(std::move(owned));
  ASSERT_TRUE(loop->Watch(theirs.get(), item, EPOLLIN).has_value());
  pollfd p{loop->Fd(), POLLIN, 0};
  for (int round = 1; round <= 3; round++) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(loop->PrepareToWait()) << "nothing waits: the loop may sleep";
    ASSERT_EQ(::write(mine.get(), "x", 1), 1);
    ASSERT_EQ(poll(&p, 1, static_cast<int>(5000 * tests::support::TimeScale())), 1);
    loop->RunOnce(true);
    EXPECT_EQ(item->woken, round);
    EXPECT_EQ(item->posted, round);
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the eventfd was written for work taken up in the same turn";
  }
  loop->Stop();
}

// A host that waits through its hosted loop for its own descriptors: the loop's jobs and item
// events run on the host's thread while it waits, and the wait ends with the host's data or
// stop descriptor; descriptors forgotten or replaced end no wait.
TEST(EventLoopTest, HostWaitsForItsDescriptorsThroughTheLoop) {
  auto h = EventLoop::CreateHosted(base::Clock::Real());
  ASSERT_TRUE(h.has_value());
  EventLoop* loop = h->get();
  auto [data_peer, data] = Pair();
  base::UniqueFd stop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ASSERT_TRUE(stop.valid());
  const uint64_t one = 1;

  // A job runs during the wait; what it does makes the host's data readable.
  std::thread::id job_on;
  ASSERT_TRUE(loop->Post([&, peer = data_peer.get()] {
    job_on = std::this_thread::get_id();
    ASSERT_EQ(::write(peer, "x", 1), 1);
  }));
  EventLoop::HostWake w = loop->WaitForHost(data.get(), stop.get());
  EXPECT_EQ(job_on, std::this_thread::get_id());
  EXPECT_NE(w.data_events & EPOLLIN, 0u);
  EXPECT_FALSE(w.stopped);
  EXPECT_EQ(w.err, 0);
  char c;
  ASSERT_EQ(::read(data.get(), &c, 1), 1);

  // An item's descriptor event runs during the wait; its handler fires the stop descriptor.
  auto [item_peer, item_fd] = Pair();
  ASSERT_EQ(fcntl(item_fd.get(), F_SETFL, O_NONBLOCK), 0);
  struct Stopper : LoopItem {
    Stopper(int fd, int stop) : fd(fd), stop(stop) {}
    void OnReady(uint32_t events) override {
      if ((events & EPOLLIN) == 0) return;
      char b[16];
      while (::read(fd, b, sizeof b) > 0) {
      }
      on = std::this_thread::get_id();
      const uint64_t v = 1;
      ASSERT_EQ(::write(stop, &v, sizeof v), 8);
    }
    int fd, stop;
    std::thread::id on;
  };
  auto item = std::make_unique<Stopper>(item_fd.get(), stop.get());
  Stopper* stopper = item.get();
  loop->Add(std::move(item));
  ASSERT_TRUE(loop->Watch(item_fd.get(), stopper, EPOLLIN).has_value());
  std::thread writer([peer = item_peer.get()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(::write(peer, "y", 1), 1);
  });
  w = loop->WaitForHost(data.get(), stop.get());
  writer.join();
  EXPECT_TRUE(w.stopped);
  EXPECT_EQ(w.data_events, 0u) << "nothing came on the data descriptor";
  EXPECT_EQ(stopper->on, std::this_thread::get_id());

  // Other descriptors replace the first: the old stop, still readable, ends no wait.
  auto [data2_peer, data2] = Pair();
  base::UniqueFd stop2(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ASSERT_EQ(::write(data2_peer.get(), "z", 1), 1);
  w = loop->WaitForHost(data2.get(), stop2.get());
  EXPECT_FALSE(w.stopped);
  EXPECT_NE(w.data_events & EPOLLIN, 0u);
  // Forgotten descriptors leave the epoll set: the loop's descriptor is quiet although both
  // are readable.
  loop->ForgetHost();
  ASSERT_EQ(::write(stop2.get(), &one, sizeof one), 8);
  EXPECT_TRUE(loop->PrepareToWait());
  pollfd p{loop->Fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  loop->Stop();
}

// An item handed to another loop arrives there under a new id, runs on that loop's task, and
// wakes reach it there; a wake for its old id reaches nothing. A loop that stopped takes
// nothing: the item stays where it was.
// Guest connections go to the hosted loop while at most one other is being set up there and it
// holds fewer than sixteen items; past either, to the loops of their own tasks. A set-up ends with
// the last copy of its mark.
TEST(EventLoopTest, GuestConnectionsStayOnTheHostedLoopWhileFewAreSetUpThere) {
  auto l = Loops::Create(2, base::Clock::Real(), /*hosted=*/true);
  ASSERT_TRUE(l.has_value());
  EventLoop* h = (*l)->Hosted();
  Host host(h);
  std::shared_ptr<void> first, second, third;
  EXPECT_EQ((*l)->PickForGuest(&first), h);
  EXPECT_EQ((*l)->PickForGuest(&second), h) << "the previous connection is still being set up";
  EventLoop* other = (*l)->PickForGuest(&third);
  EXPECT_NE(other, h) << "a third set-up at once";
  EXPECT_EQ(third.use_count(), 0) << "only the hosted loop's set-ups are marked";
  std::shared_ptr<void> copy = first;
  first.reset();
  EXPECT_NE((*l)->PickForGuest(&third), h) << "a copy of the mark still holds the set-up";
  copy.reset();
  EXPECT_EQ((*l)->PickForGuest(&third), h);
  second.reset();
  third.reset();
  // Sixteen items on the hosted loop: the next connection goes beside it.
  ASSERT_TRUE(RunOnLoop(h, [&] {
    for (int i = 0; i < 15; i++) h->Add(std::make_unique<Probe>());
  }));
  std::shared_ptr<void> fifteen;
  EXPECT_EQ((*l)->PickForGuest(&fifteen), h);
  fifteen.reset();
  ASSERT_TRUE(RunOnLoop(h, [&] { h->Add(std::make_unique<Probe>()); }));
  std::shared_ptr<void> busy;
  EXPECT_NE((*l)->PickForGuest(&busy), h);
  EXPECT_EQ(busy.use_count(), 0);
}

TEST(EventLoopTest, MoveToHandsAnItemToAnotherLoop) {
  auto l = Loops::Create(1, base::Clock::Real(), /*hosted=*/true);
  ASSERT_TRUE(l.has_value());
  EventLoop* h = (*l)->Hosted();
  EventLoop* to = (*l)->At(0);
  Host host(h);
  Probe* probe = nullptr;
  uint64_t old_id = 0;
  ASSERT_TRUE(RunOnLoop(h, [&] {
    auto p = std::make_unique<Probe>();
    probe = p.get();
    old_id = h->Add(std::move(p));
  }));
  auto af = probe->arrived.get_future();
  bool moved = false, found_after = true;
  ASSERT_TRUE(RunOnLoop(h, [&] {
    moved = h->MoveTo(old_id, to);
    found_after = h->Find(old_id) != nullptr;
  }));
  EXPECT_TRUE(moved);
  EXPECT_FALSE(found_after);
  ASSERT_TRUE(Within(af));
  const auto [on_task, new_id] = af.get();
  EXPECT_TRUE(on_task);
  EXPECT_NE(new_id, old_id);
  EXPECT_EQ(h->Load(), 0u);
  EXPECT_EQ(to->Load(), 1u);
  auto wf = probe->woke_on.get_future();
  to->Wake(old_id);
  ASSERT_TRUE(RunOnLoop(to, [] {}));
  EXPECT_FALSE(probe->woken);
  to->Wake(new_id);
  ASSERT_TRUE(Within(wf));

  auto stopped = EventLoop::Create("stopped", base::Clock::Real());
  ASSERT_TRUE(stopped.has_value());
  (*stopped)->Stop();
  bool refused = false;
  ASSERT_TRUE(RunOnLoop(
      to, [&] { refused = !to->MoveTo(new_id, stopped->get()) && to->Find(new_id) == probe; }));
  EXPECT_TRUE(refused);
}

// A relay on a hosted loop stays there while its traffic is small and moves to a loop of its
// own task once it carries bulk; the streams arrive whole across the move, in both directions.
TEST(EventLoopTest, HostedRelayMovesOffWithBulkAndLosesNothing) {
  auto l = Loops::Create(1, base::Clock::Real(), /*hosted=*/true);
  ASSERT_TRUE(l.has_value());
  EventLoop* h = (*l)->Hosted();
  EventLoop* other = (*l)->At(0);
  Host host(h);
  auto [a_peer, a] = TcpPair();
  auto [b, b_peer] = TcpPair();
  std::promise<PumpResult> done;
  std::atomic<bool> ended_on_other{false};
  ASSERT_TRUE(RunOnLoop(h, [&] {
    pump2(h, HostConn{std::move(a)}, HostConn{std::move(b)},
          {.on_done = [&, other](const PumpResult& r) {
            ended_on_other = other->OnLoopTask();
            done.set_value(r);
          }});
  }));
  const std::string hello = Pattern(1000, 3);
  ASSERT_TRUE(WriteAll(a_peer.get(), hello));
  std::string got;
  char buf[4096];
  while (got.size() < hello.size()) {
    pollfd p{b_peer.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, ScaledMs(5000)), 1);
    const ssize_t n = ::read(b_peer.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, hello);
  EXPECT_EQ(h->Load(), 1u) << "small traffic stays on the hosted loop";
  EXPECT_EQ(other->Load(), 0u);

  const std::string x = Pattern(4 << 20, 1), y = Pattern(3 << 20, 2);
  std::thread ta([&] {
    EXPECT_TRUE(WriteAll(a_peer.get(), x));
    ::shutdown(a_peer.get(), SHUT_WR);
  });
  std::thread tb([&] {
    EXPECT_TRUE(WriteAll(b_peer.get(), y));
    ::shutdown(b_peer.get(), SHUT_WR);
  });
  std::string at_a;
  bool a_ended = false;
  std::thread ra([&] { std::tie(at_a, a_ended) = ReadToEnd(a_peer.get(), 10000); });
  auto [at_b, b_ended] = ReadToEnd(b_peer.get(), 10000);
  ta.join();
  tb.join();
  ra.join();
  EXPECT_TRUE(a_ended);
  EXPECT_TRUE(b_ended);
  EXPECT_TRUE(at_b == x) << at_b.size();
  EXPECT_TRUE(at_a == y) << at_a.size();
  auto f = done.get_future();
  ASSERT_TRUE(Within(f));
  const PumpResult r = f.get();
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.a_to_b, hello.size() + x.size());
  EXPECT_EQ(r.b_to_a, y.size());
  EXPECT_TRUE(ended_on_other.load()) << "the relay ended on the loop it moved to";
  ASSERT_TRUE(RunOnLoop(other, [] {}));
  EXPECT_EQ(h->Load(), 0u);
  EXPECT_EQ(other->Load(), 0u);
}

// A connection between two stacks: `client` dialled from A's side, `guest` accepted on B's (the
// stack's end of a relay).
struct StackConnection {
  void Connect(stackconn::testing::TwoStacks& net) {
    const pkg::tcpip::FullAddress server{0, stackconn::testing::kAddrB, 80, {}};
    auto ln = stackconn::ListenTCP(net.b.get(), server, ::pkg::tcpip::header::IPv4ProtocolNumber);
    ASSERT_TRUE(ln) << ln.error().message();
    listener = std::move(*ln);
    std::thread acc([&] {
      auto g = listener->AcceptTCP();
      if (g) guest = std::move(*g);
    });
    auto c =
        stackconn::DialTCPWithBind(ctx, net.a.get(), {0, stackconn::testing::kAddrA, 40000, {}},
                                   server, ::pkg::tcpip::header::IPv4ProtocolNumber);
    acc.join();
    ASSERT_TRUE(c) << c.error().message();
    client = std::move(*c);
    ASSERT_NE(guest, nullptr);
  }

  stackconn::Context ctx;
  std::unique_ptr<stackconn::TCPListener> listener;
  std::unique_ptr<stackconn::TCPConn> client, guest;
};

// Items that only take a place on a loop (a crowded hosted loop in the tests below).
struct Idle : LoopItem {
  void OnReady(uint32_t) override {}
};

// Puts `n` idle items on `loop`; their ids, for `Unfill`.
std::vector<uint64_t> Fill(EventLoop* loop, int n) {
  std::vector<uint64_t> ids;
  EXPECT_TRUE(RunOnLoop(loop, [&] {
    for (int i = 0; i < n; i++) ids.push_back(loop->Add(std::make_unique<Idle>()));
  }));
  return ids;
}

void Unfill(EventLoop* loop, const std::vector<uint64_t>& ids) {
  EXPECT_TRUE(RunOnLoop(loop, [&] {
    for (uint64_t id : ids) loop->Remove(id);
  }));
}

// A relay on a hosted loop between a stack connection and a host socket: once the stack's side
// has ended its stream, the relay carries that end to the host, the host's answer and end back,
// and closes both, where it is while the hosted loop holds a few items, on a loop of its own
// task when the hosted loop is crowded; nothing is lost either way.
TEST(EventLoopTest, HostedRelayWhoseGuestEndsFirstClosesWhereItIsUnlessTheLoopIsCrowded) {
  struct Case {
    const char* name;
    int others;  // idle items beside the relay on the hosted loop
    bool moves;
  };
  const Case cases[] = {
      {"alone", 0, false},
      {"beside seven others", 7, false},
      {"beside eight others", 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stackconn::testing::TwoStacks net;
    StackConnection sc;
    ASSERT_NO_FATAL_FAILURE(sc.Connect(net));
    std::unique_ptr<stackconn::TCPConn>& guest = sc.guest;
    std::unique_ptr<stackconn::TCPConn>& client = sc.client;

    auto l = Loops::Create(1, base::Clock::Real(), /*hosted=*/true);
    ASSERT_TRUE(l.has_value());
    EventLoop* h = (*l)->Hosted();
    EventLoop* other = (*l)->At(0);
    Host host(h);
    const std::vector<uint64_t> idle = Fill(h, c.others);
    const size_t crowd = static_cast<size_t>(c.others);
    auto [a, a_peer] = TcpPair();
    std::promise<PumpResult> done;
    std::atomic<bool> ended_on_other{false};
    ASSERT_TRUE(RunOnLoop(h, [&] {
      pump2(h, HostConn{std::move(a)}, GuestConn{std::move(guest)},
            {.on_done = [&, other](const PumpResult& r) {
              ended_on_other = other->OnLoopTask();
              done.set_value(r);
            }});
    }));
    const std::string hello = Pattern(3000, 4);
    ASSERT_TRUE(client->Write(hello));
    std::string got;
    char buf[4096];
    while (got.size() < hello.size()) {
      pollfd p{a_peer.get(), POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, ScaledMs(5000)), 1);
      const ssize_t n = ::read(a_peer.get(), buf, sizeof buf);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, hello);
    EXPECT_EQ(h->Load(), crowd + 1) << "an open relay stays on the hosted loop";
    EXPECT_EQ(other->Load(), 0u);

    const std::string tail = Pattern(5000, 5);
    ASSERT_TRUE(client->Write(tail));
    ASSERT_TRUE(client->CloseWrite());
    auto [rest, ended] = ReadToEnd(a_peer.get(), 5000);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(rest == tail) << rest.size();
    // The host's end has not come: the relay waits for it, on the loop where its close runs.
    ASSERT_TRUE(RunOnLoop(h, [] {}));
    EXPECT_EQ(h->Load(), crowd + (c.moves ? 0 : 1));
    EXPECT_EQ(other->Load(), c.moves ? 1u : 0u);

    const std::string answer = Pattern(70000, 6);
    ASSERT_TRUE(WriteAll(a_peer.get(), answer));
    a_peer.reset();
    std::string back;
    for (;;) {
      auto r = client->Read(buf, sizeof buf);
      ASSERT_TRUE(r) << r.error().message();
      if (*r == 0) break;
      back.append(buf, *r);
    }
    EXPECT_TRUE(back == answer) << back.size();
    auto f = done.get_future();
    ASSERT_TRUE(Within(f));
    const PumpResult r = f.get();
    EXPECT_FALSE(r.error.has_value()) << r.error->message();
    EXPECT_EQ(r.a_to_b, answer.size());
    EXPECT_EQ(r.b_to_a, hello.size() + tail.size());
    EXPECT_EQ(ended_on_other.load(), c.moves) << "the relay ended where its close ran";
    ASSERT_TRUE(RunOnLoop(other, [] {}));
    ASSERT_TRUE(RunOnLoop(h, [] {}));
    EXPECT_EQ(other->Load(), 0u);
    EXPECT_EQ(h->Load(), crowd);
    Unfill(h, idle);
  }
}

// A relay whose stack side had already ended its stream when it started on a hosted loop (a
// client that connects and closes at once) leaves a crowded hosted loop for a loop of its own
// task at once, and there carries what the stack's side sent before its end to the host, the
// host's answer and end back, and closes both. On a hosted loop of few items, or without another
// loop, it does all of it where it started.
TEST(EventLoopTest, HostedRelayWhoseGuestEndedBeforeItStartedLeavesACrowdedLoopAtOnce) {
  struct Case {
    const char* name;
    size_t sent;    // by the stack's side before its end
    size_t answer;  // by the host afterwards
    int others;     // idle items beside the relay on the hosted loop
    bool other_loop;
  };
  const Case cases[] = {
      {"nothing sent, nothing answered", 0, 0, 8, true},
      {"a request and an answer", 3000, 70000, 8, true},
      {"a larger request, no answer", 60000, 0, 8, true},
      {"no other loop to go to", 3000, 70000, 8, false},
      {"a loop of few items", 3000, 70000, 7, true},
      {"alone on the loop", 0, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stackconn::testing::TwoStacks net;
    StackConnection sc;
    ASSERT_NO_FATAL_FAILURE(sc.Connect(net));
    std::unique_ptr<stackconn::TCPConn>& guest = sc.guest;
    std::unique_ptr<stackconn::TCPConn>& client = sc.client;
    const std::string sent = Pattern(c.sent, 7);
    if (!sent.empty()) {
      ASSERT_TRUE(client->Write(sent));
    }
    ASSERT_TRUE(client->CloseWrite());
    pkg::tcpip::Endpoint* gep = guest->Endpoint();
    ASSERT_TRUE(tests::support::Eventually([&] {
      return static_cast<pkg::tcpip::transport::tcp::EndpointState>(gep->State()) ==
             pkg::tcpip::transport::tcp::EndpointState::StateCloseWait;
    })) << "the stack's side has ended its stream";

    std::unique_ptr<Loops> group;
    std::unique_ptr<EventLoop> alone;
    EventLoop* h = nullptr;
    EventLoop* other = nullptr;
    if (c.other_loop) {
      auto l = Loops::Create(1, base::Clock::Real(), /*hosted=*/true);
      ASSERT_TRUE(l.has_value());
      group = std::move(*l);
      h = group->Hosted();
      other = group->At(0);
    } else {
      auto l = EventLoop::CreateHosted(base::Clock::Real());
      ASSERT_TRUE(l.has_value());
      alone = std::move(*l);
      h = alone.get();
    }
    Host host(h);
    const std::vector<uint64_t> idle = Fill(h, c.others);
    const bool leaves = c.other_loop && c.others >= 8;
    auto [a, a_peer] = TcpPair();
    std::promise<PumpResult> done;
    std::atomic<bool> ended_on_other{false};
    bool left_at_once = false;
    ASSERT_TRUE(RunOnLoop(h, [&] {
      const uint64_t id = pump2(h, HostConn{std::move(a)}, GuestConn{std::move(guest)},
                                {.on_done = [&, other](const PumpResult& r) {
                                  ended_on_other = other != nullptr && other->OnLoopTask();
                                  done.set_value(r);
                                }});
      left_at_once = h->Find(id) == nullptr;
    }));
    EXPECT_EQ(left_at_once, leaves);
    auto [got, ended] = ReadToEnd(a_peer.get(), 5000);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(got == sent) << got.size();

    const std::string answer = Pattern(c.answer, 8);
    if (!answer.empty()) {
      ASSERT_TRUE(WriteAll(a_peer.get(), answer));
    }
    a_peer.reset();
    std::string back;
    char buf[4096];
    for (;;) {
      // Bounded: a relay that never carries the answer fails the test rather than hang it.
      ASSERT_TRUE(tests::support::Eventually([&] {
        return client->Endpoint()->Readiness(pkg::waiter::ReadableMask) != 0;
      })) << "the answer stopped after "
          << back.size() << " bytes";
      auto r = client->Read(buf, sizeof buf);
      ASSERT_TRUE(r) << r.error().message();
      if (*r == 0) break;
      back.append(buf, *r);
    }
    EXPECT_TRUE(back == answer) << back.size();
    auto f = done.get_future();
    ASSERT_TRUE(Within(f, static_cast<int>(5000 * tests::support::TimeScale())));
    const PumpResult r = f.get();
    EXPECT_FALSE(r.error.has_value()) << r.error->message();
    EXPECT_EQ(r.a_to_b, answer.size());
    EXPECT_EQ(r.b_to_a, sent.size());
    EXPECT_EQ(ended_on_other.load(), leaves);
    if (other != nullptr) {
      ASSERT_TRUE(RunOnLoop(other, [] {}));
      EXPECT_EQ(other->Load(), 0u);
    }
    ASSERT_TRUE(RunOnLoop(h, [] {}));
    EXPECT_EQ(h->Load(), static_cast<size_t>(c.others));
    Unfill(h, idle);
  }
}

// Bulk from a host socket towards the stack is read straight into the stack's send buffer once a
// read has filled the direction's small first buffer; a short answer stays on the buffer path.
// (A first buffer that was never found full, because each read is written on before the next,
// kept a download on 16 KiB writes, and so on 16 KiB segments, at less than half its speed.)
TEST_F(PumpTest, BulkFromAHostSocketIsReadStraightIntoTheStack) {
  struct Case {
    const char* name;
    size_t size;
    bool direct;
  };
  const Case cases[] = {
      {"a short answer", 3000, false},
      {"bulk", 8 << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stackconn::testing::TwoStacks net;
    StackConnection sc;
    ASSERT_NO_FATAL_FAILURE(sc.Connect(net));
    auto [a, a_peer] = TcpPair();
    std::promise<PumpResult> done;
    EventLoop* loop = loops_->At(0);
    ASSERT_TRUE(RunOnLoop(loop, [&] {
      pump2(loop, HostConn{std::move(a)}, GuestConn{std::move(sc.guest)},
            {.on_done = [&done](const PumpResult& r) { done.set_value(r); }});
    }));
    const std::string data = Pattern(c.size, 9);
    std::thread writer([&] {
      EXPECT_TRUE(WriteAll(a_peer.get(), data));
      ::shutdown(a_peer.get(), SHUT_WR);
    });
    std::string got;
    std::vector<char> buf(1 << 16);
    for (;;) {
      auto r = sc.client->Read(buf.data(), buf.size());
      ASSERT_TRUE(r) << r.error().message();
      if (*r == 0) break;
      got.append(buf.data(), *r);
    }
    writer.join();
    EXPECT_TRUE(got == data) << got.size();
    ASSERT_TRUE(sc.client->CloseWrite());
    auto f = done.get_future();
    ASSERT_TRUE(Within(f));
    const PumpResult r = f.get();
    EXPECT_FALSE(r.error.has_value()) << r.error->message();
    EXPECT_EQ(r.a_to_b, data.size());
    if (c.direct) {
      EXPECT_GE(r.read_direct, data.size() / 2);
    } else {
      EXPECT_EQ(r.read_direct, 0u);
    }
  }
}

}  // namespace
}  // namespace vodu::vnet::relay
