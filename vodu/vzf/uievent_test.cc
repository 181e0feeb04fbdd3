#include "vodu/vzf/uievent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "vodu/ids/ids.h"
#include "vodu/vzf/native/uievent.h"

namespace vodu::vzf {
namespace {

using namespace std::chrono_literals;

// Runs a program with its output in a pipe; returns pid and the read end.
pid_t Spawn(const std::vector<std::string>& argv, int* out) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  close(p[1]);
  *out = p[0];
  return pid;
}

std::string ReadFor(int fd, std::chrono::milliseconds d, const std::string& until) {
  std::string s;
  fcntl(fd, F_SETFL, O_NONBLOCK);
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end && s.find(until) == std::string::npos) {
    char buf[4096];
    ssize_t r = read(fd, buf, sizeof buf);
    if (r > 0) {
      s.append(buf, static_cast<size_t>(r));
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  return s;
}

TEST(UiEventTest, SignalReachesAMonitorOnAPrivateSessionBus) {
  if (access("/usr/bin/dbus-daemon", X_OK) != 0 || access("/usr/bin/dbus-monitor", X_OK) != 0) {
    GTEST_SKIP() << "dbus-daemon/dbus-monitor not installed (Debian package dbus)";
  }
  int addr_fd;
  pid_t daemon = Spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, &addr_fd);
  std::string addr = ReadFor(addr_fd, 5s, "\n");
  ASSERT_FALSE(addr.empty());
  addr.pop_back();
  setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);
  int mon_fd;
  pid_t monitor = Spawn({"dbus-monitor", "--session",
                         std::string("type='signal',interface='") + ids::kUiEventInterface + "'"},
                        &mon_fd);
  ReadFor(mon_fd, 1500ms, "NameAcquired");  // the monitor is listening
  uitypes::UIEvent e;
  e.Vodu = uitypes::VoduEvent{.NewDaemonPid = 4242};
  SwextIpcNotifyUIEvent(e);
  SwextIpcNotifyUIEventRaw(R"({"rada":{"machines":[]}})");
  std::string out = ReadFor(mon_fd, 5s, "machines");
  kill(monitor, SIGTERM);
  kill(daemon, SIGTERM);
  waitpid(monitor, nullptr, 0);
  waitpid(daemon, nullptr, 0);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_NE(out.find(std::string("path=") + ids::kUiEventPath +
                     "; interface=" + ids::kUiEventInterface + "; member=UIEvent"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("string \"" + native::UiEventName() + "\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"newDaemonPid\":4242"), std::string::npos) << out;
  EXPECT_NE(out.find("{\"rada\":{\"machines\":[]}}"), std::string::npos) << out;
  EXPECT_EQ(native::UiEventName(), std::to_string(getuid()) + ".dev.tamsider.vodu.private.UIEvent");
}

TEST(UiEventTest, PostingWithoutASessionBusIsSilent) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  SwextIpcNotifyUIEventRaw("{}");  // lost, no crash, no error
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(UserSettingsTest, MenuBarSettingFromTheApplicationsFile) {
  std::string dir = ::testing::TempDir() + "/xdg-" + std::to_string(getpid());
  std::filesystem::create_directories(dir + "/dev.tamsider.app");
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  struct Case {
    const char* file;  // nullptr: no file
    bool ok;
    bool want;
  };
  const Case cases[] = {{nullptr, true, true},
                        {R"({"global_showMenubarExtra": false})", true, false},
                        {R"({"global_showMenubarExtra": true})", true, true},
                        {R"({"other": 1})", true, true},
                        {"not json", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(none)");
    std::string f = dir + "/dev.tamsider.app/settings.json";
    if (c.file) {
      std::ofstream(f) << c.file;
    } else {
      std::filesystem::remove(f);
    }
    auto s = SwextDefaultsGetUserSettings();
    ASSERT_EQ(static_cast<bool>(s), c.ok);
    if (s) {
      EXPECT_EQ(s->ShowMenubarExtra, c.want);
    }
  }
  unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vodu::vzf
