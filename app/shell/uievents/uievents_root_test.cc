// Signals forged by another user. On a bus whose configuration admits every user the signal
// reaches the bus (dbus-monitor shows it) and the manager refuses it by the sender's uid; on a
// stock private session bus another user's signal never arrives at all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/shell/process/process.h"
#include "app/shell/uievents/uievents.h"
#include "vodu/ids/ids.h"
#include "vodu/testutil/testutil.h"

namespace app::shell::uievents {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kNobody[] = "65534";

struct Seen {
  std::mutex mu;
  size_t documents = 0;
  std::vector<std::string> log;
};

class OtherUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (setpriv to another uid)";
    for (const char* t :
         {"/usr/bin/setpriv", "/usr/bin/busctl", "/usr/bin/dbus-daemon", "/usr/bin/dbus-monitor"}) {
      if (access(t, X_OK) != 0) GTEST_SKIP() << t << " not installed";
    }
  }
  // A manager on `address` that takes TAMS_FORGER as the service.
  std::unique_ptr<DaemonManager> Manager(const std::string& address, Seen& seen) {
    auto dm = std::make_unique<DaemonManager>(DaemonManagerOptions{
        .voduExe = TAMS_FORGER,
        .exitFile = dir_.path() + "/vodu.exit",
        .busAddress = address,
        .log =
            [&seen](const std::string& l) {
              std::lock_guard<std::mutex> g(seen.mu);
              seen.log.push_back(l);
            },
    });
    subs_.push_back(dm->documents.subscribe([&seen](const UIDocument&) {
      std::lock_guard<std::mutex> g(seen.mu);
      seen.documents++;
    }));
    EXPECT_TRUE(dm->subscribeUIEvents());
    return dm;
  }
  static process::CheckedResult AsNobody(std::vector<std::string> argv) {
    std::vector<std::string> args = {std::string("--reuid=") + kNobody,
                                     std::string("--regid=") + kNobody, "--clear-groups"};
    args.insert(args.end(), argv.begin(), argv.end());
    return process::runProcessChecked("/usr/bin/setpriv", args, {}, {.timeout = 20s});
  }
  static void WaitSeen(DaemonManager& dm, uint64_t n) {
    for (int i = 0; i < 500 && dm.counts().seen < n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(dm.counts().seen, n);
  }
  std::vector<std::string> Emit(const std::string& address, const std::string& doc) {
    return {"/usr/bin/busctl",
            "--address=" + address,
            "emit",
            vodu::ids::kUiEventPath,
            vodu::ids::kUiEventInterface,
            vodu::ids::kUiEventMember,
            "ss",
            DaemonManager::EventName(),
            doc};
  }

  vodu::testutil::TempDir dir_;
  std::vector<Broadcast<UIDocument>::Subscription> subs_;
};

TEST_F(OtherUser, OnABusThatAdmitsEveryUserTheSignalArrivesAndIsRefused) {
  const std::string conf = dir_.path() + "/bus.conf";
  const std::string abstract = "tams-uievents-" + std::to_string(getpid());
  vodu::testutil::WriteFile(conf, R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:abstract=)" + abstract +
                                      R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
  vodu::testutil::SpawnedChild daemon(
      {"dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=1"});
  ASSERT_GT(daemon.pid(), 0);
  std::string addr = vodu::testutil::ReadFor(daemon.out(), 5s, "\n");
  ASSERT_FALSE(addr.empty());
  ASSERT_EQ(addr.back(), '\n');
  addr.pop_back();
  vodu::testutil::SpawnedChild monitor(
      {"dbus-monitor", "--address", addr,
       std::string("type='signal',interface='") + vodu::ids::kUiEventInterface + "'"});
  ASSERT_GT(monitor.pid(), 0);
  std::string mon = vodu::testutil::ReadFor(monitor.out(), 1500ms, "NameAcquired");

  Seen seen;
  auto dm = Manager(addr, seen);

  // busctl as another user: it reaches the bus, and is refused (its connection may be gone by
  // the time its credentials are asked for: refused as well).
  const std::string forged = R"({"vodu":{"newDaemonPid":1,"stateReady":true}})";
  auto r = AsNobody(Emit(addr, forged));
  ASSERT_TRUE(r) << r.error().text();
  mon += vodu::testutil::ReadFor(monitor.out(), 5s, "newDaemonPid");
  EXPECT_NE(mon.find("newDaemonPid"), std::string::npos) << mon;
  WaitSeen(*dm, 1);

  // The service's own program run as another user, still connected when asked about: refused
  // for its uid, and its undecodable document raises no error.
  r = AsNobody({TAMS_FORGER, addr, "ss", DaemonManager::EventName(), "not json", "2000"});
  ASSERT_TRUE(r) << r.error().text();
  mon += vodu::testutil::ReadFor(monitor.out(), 5s, "not json");
  EXPECT_NE(mon.find("not json"), std::string::npos) << mon;
  WaitSeen(*dm, 2);

  // The same program as this user is taken: the refusal above was the uid's.
  auto ok = process::runProcessChecked(
      TAMS_FORGER, {addr, "ss", DaemonManager::EventName(), "{}", "1000"}, {}, {.timeout = 20s});
  ASSERT_TRUE(ok) << ok.error().text();
  WaitSeen(*dm, 3);

  std::lock_guard<std::mutex> g(seen.mu);
  ASSERT_EQ(seen.log.size(), 2u);
  for (const std::string& l : seen.log) {
    EXPECT_EQ(l.rfind("Notification is missing data: ", 0), 0u) << l;
    EXPECT_NE(l.find(", refused: "), std::string::npos) << l;
  }
  EXPECT_NE(seen.log[1].find("uid=65534"), std::string::npos) << seen.log[1];
  EXPECT_NE(seen.log[1].find("refused: sender runs as another user"), std::string::npos)
      << seen.log[1];
  EXPECT_EQ(seen.documents, 1u);
  EXPECT_EQ(dm->counts().refused, 2u);
}

TEST_F(OtherUser, OnAStockPrivateBusAnotherUsersSignalNeverArrives) {
  vodu::testutil::SessionBusMonitor bus(std::string("type='signal',interface='") +
                                        vodu::ids::kUiEventInterface + "'");
  if (!bus.ok()) GTEST_SKIP() << bus.why();
  const std::string addr = getenv("DBUS_SESSION_BUS_ADDRESS");
  Seen seen;
  auto dm = Manager(addr, seen);
  // busctl may well exit 0 here: the bus drops what it sends.
  (void)AsNobody(Emit(addr, R"({"vodu":{"newDaemonPid":1,"stateReady":true}})"));
  (void)AsNobody({TAMS_FORGER, addr, "ss", DaemonManager::EventName(), "not json", "500"});
  // A signal of this user's afterwards: once it is seen, the earlier ones would have been.
  auto ok = process::runProcessChecked(
      TAMS_FORGER, {addr, "ss", DaemonManager::EventName(), "{}", "500"}, {}, {.timeout = 20s});
  ASSERT_TRUE(ok) << ok.error().text();
  WaitSeen(*dm, 1);
  std::string mon = bus.ReadUntil("\"{}\"", 2s);
  EXPECT_EQ(mon.find("newDaemonPid"), std::string::npos) << mon;
  EXPECT_EQ(mon.find("not json"), std::string::npos) << mon;
  std::lock_guard<std::mutex> g(seen.mu);
  EXPECT_EQ(seen.documents, 1u);
  EXPECT_TRUE(seen.log.empty());
}

}  // namespace
}  // namespace app::shell::uievents
