/*
 * Runs PidWatcher against a real service program and checks both sources of an exit reason: the
 * wait status of a service re-parented to this process, and the exit record of one started by
 * tamsctl. The fixture redirects the service's paths into a temporary directory through the
 * environment. The handler stores the reason on the watch's thread and WaitReason polls for it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/shell/process/process.h"
#include "app/shell/watch/watch.h"
#include "tests/support/wait.h"
#include "vodu/testutil/testutil.h"

namespace app::shell::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// vodu_testd copied as `vodu` into a temporary installation, with a home of its own.
class ServiceWatch : public ::testing::Test {
 protected:
  // dir_ is declared first because the environment values are built from its path; the variables
  // are set before the body runs, so programs started later inherit them.
  ServiceWatch()
      : home_("HOME", dir_.path()),
        tmp_("TMPDIR", dir_.path() + "/tmp"),
        guest_("TAMS_TEST_GUEST_DIR", dir_.path() + "/g"),
        exe_("TAMS_VODU_EXE", dir_.path() + "/bundle/vodu"),
        fixed_("TAMS_TEST_NO_FIXED_TCP_FORWARDS", "1") {
    fs::create_directories(dir_.path() + "/tmp");
    fs::create_directories(dir_.path() + "/g");
    fs::create_directories(dir_.path() + "/bundle");
    fs::copy_file(TAMS_VODU_TESTD, vodu());
  }
  std::string vodu() const { return dir_.path() + "/bundle/vodu"; }
  std::string exit_file() const { return dir_.path() + "/.tamsider/log/vodu.exit"; }
  // Takes the id that spawn-daemon prints; a failed run is recorded and gives -1, which the tests
  // stop on.
  pid_t SpawnDaemon() {
    auto out = process::runProcessChecked(vodu(), {"spawn-daemon"}, {});
    EXPECT_TRUE(out) << (out ? "" : out.error().text());
    return out ? static_cast<pid_t>(std::stol(*out)) : -1;
  }
  ExitReason WaitReason() {
    // Up to 3000 sleeps of 10 ms, about 30 s. The inner scope drops the lock before each sleep so
    // the handler can get in.
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard<std::mutex> l(mu_);
        if (reason_) return *reason_;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no exit seen";
    return ExitReason::Unknown();
  }
  // Captures the fixture; each test's watcher is local to its body, so no handler runs once the
  // fixture is torn down.
  std::function<void(ExitReason)> Handler() {
    return [this](ExitReason r) {
      std::lock_guard<std::mutex> l(mu_);
      reason_ = r;
    };
  }

  vodu::testutil::TempDir dir_;
  vodu::testutil::ScopedEnv home_, tmp_, guest_, exe_, fixed_;
  std::mutex mu_;
  std::optional<ExitReason> reason_;
};

TEST_F(ServiceWatch, AServiceSpawnedHereThatIsKilledReadsAsKilled) {
  PidWatcher w(exit_file());
  pid_t pid;
  {
    // Has to cover the whole spawn-daemon run: the service is re-parented at the moment its parent
    // ends.
    SubreaperScope reaper;
    pid = SpawnDaemon();
  }
  ASSERT_GT(pid, 0);
  w.watchPid(pid, Handler());
  // watchPid has claimed the id by the time it returns, so no orphan is left to count.
  EXPECT_EQ(ReapOrphans([&](pid_t p) { return w.owns(p); }), 0);
  // Killed once it serves its control socket (in the middle of its life, not of its start).
  const std::string sock = dir_.path() + "/.tamsider/run/vmcontrol.sock";
  ASSERT_TRUE(tests::support::Eventually([&] { return fs::exists(sock); }, 10s, 10ms));
  kill(pid, SIGKILL);
  // Only a wait status can name a signal; the exit record yields a status or unknown.
  EXPECT_EQ(WaitReason().Text(), "killed (SIGKILL)");
}

TEST_F(ServiceWatch, AServiceTamsctlStartedStopsWithTheStatusOfItsExitRecord) {
  // The guest's machine manager stand-in on the double guest's port 8000, as tamsctl waits for
  // it.
  fs::create_directories(dir_.path() + "/state");
  vodu::testutil::SpawnedChild mm({"/usr/bin/python3", TAMS_MACHINEMGR_PY, "--rpc-socket",
                                   dir_.path() + "/g/port-8000.sock", "--ssh-port", "0", "--state",
                                   dir_.path() + "/state", "--simulated-engine"});
  ASSERT_GT(mm.pid(), 0);
  auto started = process::runProcessChecked(TAMS_TAMSCTL, {"start"}, {}, {.timeout = 60s});
  ASSERT_TRUE(started) << started.error().text();
  // spawn-daemon prints the running service's id; that service is not our child.
  pid_t pid = SpawnDaemon();
  ASSERT_GT(pid, 0);
  PidWatcher w(exit_file());
  // Started ahead of the stop: a process already gone when the watch opens it reads as unknown,
  // whatever its record says.
  w.watchPid(pid, Handler());
  auto stopped = process::runProcessChecked(TAMS_TAMSCTL, {"stop"}, {}, {.timeout = 60s});
  ASSERT_TRUE(stopped) << stopped.error().text();
  // The service is not a child here, so waitid fails with ECHILD and the status comes from the
  // record checked next.
  EXPECT_EQ(WaitReason().Text(), "status 0");
  EXPECT_EQ(vodu::testutil::ReadFile(exit_file()),
            "{\"pid\":" + std::to_string(pid) + ",\"status\":0}");
}

}  // namespace
}  // namespace app::shell::watch
