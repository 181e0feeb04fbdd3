// The UI-event reader on a private session bus: signals posted by this process (which the
// manager is told is the service) and forged ones posted by busctl.
#include "app/shell/uievents/uievents.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/shell/process/process.h"
#include "vodu/ids/ids.h"
#include "vodu/testutil/testutil.h"

namespace app::shell::uievents {
namespace {

using namespace std::chrono_literals;

// Resolves the /proc/self/exe link to the path of the running test program. The fixture passes it
// as voduExe, which is what makes signals posted by this process count as the service's. readlink
// writes no terminating NUL, so the string is built from the returned length.
std::string SelfExe() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// What a manager published and logged.
struct Seen {
  // Guards both vectors, which the manager's callbacks fill while a test reads them. Lock it for
  // direct access, or use the two methods, which lock for themselves: calling them with it held
  // would lock twice.
  std::mutex mu;
  std::vector<UIDocument> documents;
  std::vector<std::string> log;
  size_t Documents() {
    std::lock_guard<std::mutex> l(mu);
    return documents.size();
  }
  // Returns a copy, so a test can index and walk the lines without holding the lock.
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> l(mu);
    return log;
  }
};

// Joins three parties on one private bus: a monitor, a manager that takes this program as the
// service, and a plain sd-bus connection that posts. Tests emit through poster_, wait on the
// manager's count of signals looked at, and only then check what seen_ collected.
class UiEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bus comes first: neither the manager nor sd_bus_open_user below is given an address, so
    // both depend on the session bus already being there.
    bus_.emplace(std::string("type='signal',interface='") + vodu::ids::kUiEventInterface + "'");
    if (!bus_->ok()) GTEST_SKIP() << bus_->why();
    dm_ = std::make_unique<DaemonManager>(DaemonManagerOptions{
        .voduExe = SelfExe(),
        .exitFile = dir_.path() + "/vodu.exit",
        .log =
            [this](const std::string& l) {
              std::lock_guard<std::mutex> g(seen_.mu);
              seen_.log.push_back(l);
            },
    });
    // The subscription has to be kept, as its end stops the delivery.
    subs_.push_back(dm_->documents.subscribe([this](const UIDocument& d) {
      std::lock_guard<std::mutex> g(seen_.mu);
      seen_.documents.push_back(d);
    }));
    // The manager listens before poster_ exists: D-Bus does not store signals for listeners that
    // come later.
    ASSERT_TRUE(dm_->subscribeUIEvents());
    ASSERT_EQ(sd_bus_open_user(&poster_), 0);
  }
  void TearDown() override {
    // gtest runs TearDown after a skipped SetUp too, when poster_ is still null; the lost-bus test
    // also leaves it null.
    if (poster_) sd_bus_flush_close_unref(poster_);
  }

  // Waits until the manager has looked at `n` signals in all.
  void WaitSeen(uint64_t n) {
    // Gives up after 500 sleeps of 10 ms, about 5 s. The equality then fails on too many signals
    // as well as on too few.
    for (int i = 0; i < 500 && dm_->counts().seen < n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(dm_->counts().seen, n);
  }
  void EmitSS(const std::string& name, const std::string& event) {
    ASSERT_GE(sd_bus_emit_signal(poster_, vodu::ids::kUiEventPath, vodu::ids::kUiEventInterface,
                                 vodu::ids::kUiEventMember, "ss", name.c_str(), event.c_str()),
              0);
    // Emitting may only queue the message, so it is flushed out before a test starts to wait for
    // it.
    ASSERT_GE(sd_bus_flush(poster_), 0);
  }

  vodu::testutil::TempDir dir_;
  std::optional<vodu::testutil::SessionBusMonitor> bus_;
  // Declared before dm_ and subs_ and so destroyed after them: their callbacks write here up to
  // the end.
  Seen seen_;
  std::unique_ptr<DaemonManager> dm_;
  std::vector<Broadcast<UIDocument>::Subscription> subs_;
  sd_bus* poster_ = nullptr;
};

// Both conditions must hold on the same line. rfind with position 0 looks for the prefix at the
// start only, not further along the line.
bool Has(const std::vector<std::string>& lines, const std::string& prefix,
         const std::string& also = "") {
  for (const std::string& l : lines) {
    if (l.rfind(prefix, 0) == 0 && l.find(also) != std::string::npos) return true;
  }
  return false;
}

TEST_F(UiEvents, DocumentsFromTheServiceArePublishedAsSentInOrder) {
  const std::string ours = DaemonManager::EventName();
  EXPECT_EQ(ours, std::to_string(getuid()) + ".dev.tamsider.vodu.private.UIEvent");
  // Whatever the service sends goes on as it is: reading it is the decoder's.
  const std::string docs[] = {
      "{}",
      R"({"vodu":{"new_daemon_pid":77,"state_ready":true}})",
      "this is not json",
      "",
      std::string(1 << 20, 'x'),
  };
  uint64_t n = 0;
  for (const std::string& doc : docs) {
    // Cut to 40 characters because the last document is 1 MiB long.
    SCOPED_TRACE(doc.substr(0, 40));
    EmitSS(ours, doc);
    // Waiting after each signal ties a failure to the document named in the trace.
    WaitSeen(++n);
  }
  EXPECT_TRUE(seen_.Log().empty());
  EXPECT_EQ(dm_->counts().documents, n);
  std::lock_guard<std::mutex> l(seen_.mu);
  ASSERT_EQ(seen_.documents.size(), std::size(docs));
  for (size_t i = 0; i < std::size(docs); ++i) {
    SCOPED_TRACE(i);
    const UIDocument& d = seen_.documents[i];
    EXPECT_EQ(d.document, docs[i]);
    EXPECT_EQ(d.notification.rfind("UIEvent{sender=", 0), 0u) << d.notification;
    EXPECT_NE(d.notification.find("pid=" + std::to_string(getpid())), std::string::npos)
        << d.notification;
    EXPECT_NE(d.notification.find("signature=ss, name=\"" + ours + "\""), std::string::npos)
        << d.notification;
    // The size stands in for the content: "{}" gives "event=2 bytes}", the 1 MiB document
    // "event=1048576 bytes}".
    EXPECT_NE(d.notification.find("event=" + std::to_string(docs[i].size()) + " bytes}"),
              std::string::npos)
        << d.notification;
    // The text that names the notification never holds the document.
    if (!docs[i].empty()) {
      EXPECT_EQ(d.notification.find(docs[i]), std::string::npos) << d.notification;
    }
  }
}

// Tells two outcomes apart: a signal of the wrong shape is logged and counted as missing data,
// while a well-formed one with a foreign name leaves no log line and no document.
TEST_F(UiEvents, AnotherSignatureIsMissingDataAndAnotherNameIsNotOurs) {
  const std::string ours = DaemonManager::EventName();
  // The right name with an integer where the document string belongs; the next signal lacks the
  // name altogether.
  ASSERT_GE(sd_bus_emit_signal(poster_, vodu::ids::kUiEventPath, vodu::ids::kUiEventInterface,
                               vodu::ids::kUiEventMember, "si", ours.c_str(), 5),
            0);
  ASSERT_GE(sd_bus_emit_signal(poster_, vodu::ids::kUiEventPath, vodu::ids::kUiEventInterface,
                               vodu::ids::kUiEventMember, "i", 5),
            0);
  ASSERT_GE(sd_bus_flush(poster_), 0);
  WaitSeen(2);
  // Another user's event name: not received at all.
  EmitSS(std::to_string(getuid() + 1) + ".dev.tamsider.vodu.private.UIEvent", "{}");
  // The foreign name still raises the count of signals looked at, so this wait makes sure it was
  // dealt with before the log is checked for exactly two lines.
  WaitSeen(3);
  std::vector<std::string> log = seen_.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(Has({log[0]}, "Notification is missing data: ", "signature=si")) << log[0];
  EXPECT_TRUE(Has({log[1]}, "Notification is missing data: ", "signature=i")) << log[1];
  // The "refused" text belongs to the sender check; a wrong signature must not be reported that
  // way.
  EXPECT_EQ(log[0].find("refused"), std::string::npos) << log[0];
  EXPECT_EQ(seen_.Documents(), 0u);
  EXPECT_EQ(dm_->counts().missingData, 2u);
}

TEST_F(UiEvents, BusctlAsTheSameUserIsNotTheServiceAndIsRefused) {
  if (access("/usr/bin/busctl", X_OK) != 0) GTEST_SKIP() << "busctl not installed (systemd)";
  const std::string ours = DaemonManager::EventName();
  const char* addr = getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(addr, nullptr);
  uint64_t n = 0;
  for (const std::string& doc :
       {std::string(R"({"vodu":{"newDaemonPid":1,"stateReady":true}})"), std::string("not json")}) {
    SCOPED_TRACE(doc);
    auto r = process::runProcessChecked(
        "/usr/bin/busctl",
        {std::string("--address=") + addr, "emit", vodu::ids::kUiEventPath,
         vodu::ids::kUiEventInterface, vodu::ids::kUiEventMember, "ss", ours, doc},
        {}, {.timeout = 20s});
    ASSERT_TRUE(r) << r.error().text();
    // Refused signals count as seen too, so the wait works although no document is published.
    WaitSeen(++n);
  }
  // The signal did cross the bus: the monitor saw both.
  std::string mon = bus_->ReadUntil("not json", 5s);
  EXPECT_NE(mon.find("not json"), std::string::npos) << mon;
  std::vector<std::string> log = seen_.Log();
  ASSERT_EQ(log.size(), 2u);
  // busctl has left the bus by the time its credentials are asked for ("no such name"), or is
  // seen as /usr/bin/busctl: refused either way.
  for (const std::string& l : log) {
    EXPECT_TRUE(Has({l}, "Notification is missing data: ", ", refused: ")) << l;
  }
  EXPECT_EQ(seen_.Documents(), 0u);  // a forger cannot raise the decode error alert either
  EXPECT_EQ(dm_->counts().refused, 2u);
}

TEST_F(UiEvents, ASenderOfTheRightUserRunningAnotherProgramIsRefused) {
  // A second manager that expects the service elsewhere: this process is not it.
  Seen other;
  // `other` is declared before the manager and the subscription, whose callbacks hold it by
  // reference, so it outlives both.
  DaemonManager dm({.voduExe = "/usr/bin/true",
                    .exitFile = dir_.path() + "/vodu.exit",
                    .log = [&](const std::string& l) {
                      std::lock_guard<std::mutex> g(other.mu);
                      other.log.push_back(l);
                    }});
  auto s = dm.documents.subscribe([&](const UIDocument& d) {
    std::lock_guard<std::mutex> g(other.mu);
    other.documents.push_back(d);
  });
  ASSERT_TRUE(dm.subscribeUIEvents());
  const std::string ours = DaemonManager::EventName();
  EmitSS(ours, "{}");
  EmitSS(ours, "not json");
  // WaitSeen polls only the fixture's manager, so the second one gets its own loop with the same
  // limit.
  for (int i = 0; i < 500 && dm.counts().seen < 2; ++i) std::this_thread::sleep_for(10ms);
  WaitSeen(2);  // the first manager takes both
  ASSERT_EQ(dm.counts().seen, 2u);
  std::vector<std::string> log = other.Log();
  ASSERT_EQ(log.size(), 2u);
  for (const std::string& l : log) {
    EXPECT_TRUE(Has({l}, "Notification is missing data: ", ", refused: sender is not the service"))
        << l;
    EXPECT_NE(l.find("uid=" + std::to_string(getuid())), std::string::npos) << l;
    EXPECT_NE(l.find("exe=" + SelfExe()), std::string::npos) << l;
  }
  EXPECT_EQ(other.Documents(), 0u);
  // The same two signals pass at the manager that expects this program, so the refusal comes from
  // voduExe and not from their content.
  EXPECT_EQ(seen_.Documents(), 2u);
}

TEST_F(UiEvents, ALostBusEndsTheReaderAndSaysSo) {
  EXPECT_TRUE(dm_->subscribed());
  sd_bus_flush_close_unref(poster_);
  // Cleared so that TearDown does not release the connection a second time.
  poster_ = nullptr;
  bus_.reset();  // the bus daemon ends
  // The reader notices the loss on its own time, hence the polling for up to about 5 s.
  for (int i = 0; i < 500 && dm_->subscribed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(dm_->subscribed());
  EXPECT_TRUE(Has(seen_.Log(), "UI event bus connection lost")) << seen_.Log().size();
}

// The first subscriber lives through sends 2 to 4 and the second only through 3. Leaving the scope
// unsubscribes s2 just as reset() does s1.
TEST(BroadcastTest, ValuesReachTheCurrentSubscribersOnly) {
  Broadcast<int> b;
  std::vector<int> first, second;
  b.send(1);  // nobody listens: lost
  auto s1 = b.subscribe([&](const int& v) { first.push_back(v); });
  b.send(2);
  {
    auto s2 = b.subscribe([&](const int& v) { second.push_back(v); });
    b.send(3);
    EXPECT_EQ(b.subscriberCount(), 2u);
  }
  b.send(4);
  s1.reset();
  b.send(5);
  EXPECT_EQ(first, (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(second, (std::vector<int>{3}));
  EXPECT_EQ(b.subscriberCount(), 0u);
}

TEST(BroadcastTest, ResetWaitsForACallInProgressAndAHandlerMayResetItself) {
  Broadcast<int> b;
  // Atomic because the handler runs on the sender thread while this thread reads them.
  std::atomic<bool> inside{false}, finished{false};
  std::atomic<int> calls{0};
  auto s = b.subscribe([&](const int&) {
    calls++;
    inside = true;
    // Long enough that reset() below falls inside the call; if it did not wait, `finished` would
    // still be false when checked.
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  std::thread sender([&] { b.send(1); });
  while (!inside) std::this_thread::sleep_for(1ms);
  s.reset();  // the handler's objects may go once this returns
  EXPECT_TRUE(finished);
  sender.join();
  b.send(2);
  EXPECT_EQ(calls, 1);

  // Declared ahead of subscribe so that the handler can capture it by reference and reset it from
  // within.
  Broadcast<int>::Subscription self;
  int self_calls = 0;
  self = b.subscribe([&](const int&) {
    self_calls++;
    // Here reset() runs inside the very call it would otherwise wait for, so it must return at
    // once instead of blocking. Send 4 then finds no subscriber and the count stays 1.
    self.reset();
  });
  b.send(3);
  b.send(4);
  EXPECT_EQ(self_calls, 1);
  EXPECT_EQ(b.subscriberCount(), 0u);
}

}  // namespace
}  // namespace app::shell::uievents
