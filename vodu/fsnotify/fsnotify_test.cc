// The file-change message format and the notifier over in-process stream pairs: exact bytes of
// the format's examples, the watched list, and delivery that survives a guest listener that goes
// away and comes back without ever holding the platform's queue for good.
#include "vodu/fsnotify/fsnotify.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

#include "base/http/socket.h"
#include "base/mutex.h"
#include "base/task.h"
#include "tests/support/wait.h"
#include "vodu/testutil/testutil.h"
#include "vodu/vzf/bridge/bridge.h"
#include "vodu/vzf/bridge/callbacks.h"

namespace vodu::fsnotify {
namespace {

using namespace std::chrono_literals;

std::string Hex(const std::string& s) { return vodu::testutil::HexBytes(s); }

TEST(FileChangeMessage, EncodingsOfTheFormat) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    size_t size;
    std::string hex;
  } cases[] = {
      {"one modified file",
       {{kModified, "/mnt/mac/Users/a/f"}},
       43,
       "23 00 00 00 01 00 00 00 01 00 00 00 00 00 00 00 02 00 00 00 12 00 00 00 2f 6d 6e 74 2f 6d "
       "61 63 2f 55 73 65 72 73 2f 61 2f 66 00"},
      {"no events", {}, 16, "08 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00"},
      {"two, directory monitor",
       {{kCreated | kDirChange, "/mnt/mac/a"}, {kRenamed | kModified | kDirChange, "/mnt/mac/"}},
       16 + 16 + 11 + 10,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string m = EncodeBatch(c.events);
    EXPECT_EQ(m.size(), c.size);
    if (!c.hex.empty()) {
      EXPECT_EQ(Hex(m), c.hex);
    }
    auto back = DecodeBatch(m);
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_EQ(back->size(), c.events.size());
    for (size_t i = 0; i < c.events.size(); i++) {
      EXPECT_EQ((*back)[i].flags, c.events[i].flags);
      EXPECT_EQ((*back)[i].path, c.events[i].path);
    }
    for (size_t n = 0; n < m.size(); n++) EXPECT_FALSE(DecodeBatch(m.substr(0, n))) << n;
  }
}

TEST(VmNotifierPaths, AddAndRemoveKeepTheListAndTellThePlatform) {
  std::vector<std::vector<std::string>> told;
  bool fail = false;
  VmNotifier::Options o;
  o.update_paths = [&](const std::vector<std::string>& p) -> base::Status {
    told.push_back(p);
    if (fail) return base::Error(base::ErrorKind::kUnavailable, "stream gone");
    return base::Ok();
  };
  VmNotifier n(std::move(o));
  ASSERT_TRUE(n.Add("/a"));
  ASSERT_TRUE(n.Add("/b"));
  ASSERT_TRUE(n.Add("/a"));
  ASSERT_TRUE(n.Remove("/a"));
  EXPECT_EQ(n.Paths(), (std::vector<std::string>{"/b", "/a"}));
  auto r = n.Remove("/never");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "path not tracked in notifier: /never");
  fail = true;
  auto f = n.Add("/c");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "update paths: stream gone");
  EXPECT_EQ(n.Paths(), (std::vector<std::string>{"/b", "/a", "/c"}));
  ASSERT_EQ(told.size(), 5u);
  EXPECT_EQ(told[3], (std::vector<std::string>{"/b", "/a"}));
}

// A guest side made of stream pairs: each dial hands out a new pair's far end to the test.
class FakeGuest {
 public:
  base::Result<std::unique_ptr<base::http::Stream>> Dial(const vnet::stackconn::Context&) {
    base::MutexLock l(&mu_);
    dials_++;
    if (!listening_) return base::Error(base::ErrorKind::kUnavailable, "connection refused");
    auto pair = base::http::StreamPair();
    if (!pair) return pair.error();
    peers_.push_back(std::move(pair->second));
    cv_.SignalAll();
    return std::move(pair->first);
  }
  void SetListening(bool on) {
    base::MutexLock l(&mu_);
    listening_ = on;
  }
  // The newest connection, waiting up to 5 s for one beyond `seen`.
  base::http::Stream* WaitConn(size_t seen) {
    base::MutexLock l(&mu_);
    auto until = std::chrono::steady_clock::now() + tests::support::Scaled(5s);
    while (peers_.size() <= seen && cv_.WaitUntil(&mu_, until)) {
    }
    return peers_.size() > seen ? peers_.back().get() : nullptr;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool listening_ TAMS_GUARDED_BY(mu_) = true;
  int dials_ TAMS_GUARDED_BY(mu_) = 0;
  std::deque<std::unique_ptr<base::http::Stream>> peers_ TAMS_GUARDED_BY(mu_);
};

std::string ReadN(base::http::Stream* s, size_t n) {
  std::string out(n, '\0');
  size_t at = 0;
  s->SetReadDeadline(base::http::Deadline::After(tests::support::Scaled(5s)));
  while (at < n) {
    auto r = s->Read(out.data() + at, n - at);
    if (!r || *r == 0) return out.substr(0, at);
    at += *r;
  }
  return out;
}

// Sends `m` until the notifier has written more batches than `before`: it installs a new
// connection a moment after the guest saw the dial, and drops a batch it takes before that.
bool SendUntilOneGoesOut(VmNotifier& n, base::Queue<std::string>& events, const std::string& m,
                         uint64_t before) {
  return tests::support::Eventually(
      [&] {
        if (n.SentForTesting() > before) return true;
        if (!events.SendFor(m, 5s)) return false;
        std::this_thread::sleep_for(20ms);
        return n.SentForTesting() > before;
      },
      5s, std::chrono::microseconds(0));
}

TEST(VmNotifierRun, DeliversAndRedialsAfterTheListenerGoes) {
  FakeGuest guest;
  base::Queue<std::string> events(0);
  VmNotifier::Options o;
  o.dial = [&](const vnet::stackconn::Context& ctx) { return guest.Dial(ctx); };
  o.events = &events;
  o.write_limit = 2000ms;
  o.redial_pause = 20ms;
  VmNotifier n(std::move(o));
  base::Task run = base::StartTask("fsnotify proxy", "test", [&] { EXPECT_TRUE(n.Run()); });

  base::http::Stream* first = guest.WaitConn(0);
  ASSERT_NE(first, nullptr);
  const std::string m1 = EncodeBatch({{kModified, "/mnt/mac/Users/a/f"}});
  ASSERT_TRUE(SendUntilOneGoesOut(n, events, m1, 0));
  EXPECT_EQ(ReadN(first, m1.size()), m1);

  // The listener goes away: the next batch fails to go out, then the notifier dials again
  // while the platform's batches keep being taken.
  guest.SetListening(false);
  first->Close();
  const std::string m2 = EncodeBatch({});
  for (int i = 0; i < 5; i++) ASSERT_TRUE(events.SendFor(m2, 5s)) << i;
  // Each hand-over waits for the notifier to take the batch, so the writes of the batches before
  // have ended: none of them counts after this.
  const uint64_t sent_before = n.SentForTesting();
  guest.SetListening(true);
  base::http::Stream* second = guest.WaitConn(1);
  ASSERT_NE(second, nullptr);
  const std::string m3 = EncodeBatch({{kRemoved, "/mnt/mac/x"}});
  ASSERT_TRUE(SendUntilOneGoesOut(n, events, m3, sent_before));
  EXPECT_EQ(ReadN(second, m3.size()), m3);
  EXPECT_GE(n.DroppedForTesting(), 1u);

  n.Close();
  run.Join();
  // After Close nobody takes batches any more: a hand-over finds no receiver.
  EXPECT_FALSE(events.TrySend(m1));
}

TEST(VmNotifierRun, CloseEndsRunWhileTheGuestNeverListens) {
  FakeGuest guest;
  guest.SetListening(false);
  base::Queue<std::string> events(0);
  VmNotifier::Options o;
  o.dial = [&](const vnet::stackconn::Context& ctx) { return guest.Dial(ctx); };
  o.events = &events;
  o.redial_pause = 10ms;
  VmNotifier n(std::move(o));
  base::Task run = base::StartTask("fsnotify proxy", "test", [&] { EXPECT_TRUE(n.Run()); });
  // Batches are taken (and dropped) although no guest is there.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(events.SendFor(EncodeBatch({}), 5s));
  // The hand-over ends before the batch is counted.
  for (int i = 0; i < 200 && n.DroppedForTesting() < 3; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(n.DroppedForTesting(), 3u);
  n.Close();
  run.Join();
}

// On the bridge's own queue: while Run runs the platform's callback hands its batches over at
// once; after Close the callback gives up after the short unattended wait, and Close has given
// the platform streams back, once.
TEST(VmNotifierRun, BridgeCallbackNeverWaitsForAnEndedForwarder) {
  FakeGuest guest;
  guest.SetListening(false);
  int closed = 0;
  VmNotifier::Options o;
  o.dial = [&](const vnet::stackconn::Context& ctx) { return guest.Dial(ctx); };
  o.redial_pause = 10ms;
  o.close_streams = [&] { closed++; };
  auto n = std::make_unique<VmNotifier>(std::move(o));
  base::Task run = base::StartTask("fsnotify proxy", "test", [&] { EXPECT_TRUE(n->Run()); });
  const std::string m = EncodeBatch({});
  const uint64_t bridge_dropped = vzf::bridge::FseventsDroppedBatches();
  swext_fsevents_cb_krpc_events(reinterpret_cast<const uint8_t*>(m.data()), m.size());
  for (int i = 0; i < 200 && n->DroppedForTesting() < 1; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(n->DroppedForTesting(), 1u);  // taken by the forwarder (no guest to send it to)
  n->Close();
  run.Join();
  EXPECT_EQ(closed, 1);
  const auto t0 = std::chrono::steady_clock::now();
  swext_fsevents_cb_krpc_events(reinterpret_cast<const uint8_t*>(m.data()), m.size());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, vzf::bridge::kFseventsUnattendedWait + 1s);
  EXPECT_EQ(vzf::bridge::FseventsDroppedBatches(), bridge_dropped + 1);
  n.reset();
  EXPECT_EQ(closed, 1);
}

}  // namespace
}  // namespace vodu::fsnotify
