#include "vodu/vclient/sleepwake.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace vodu::vclient {
namespace {

using namespace std::chrono_literals;

// logind's PrepareForSleep, sent by dbus-send on a private bus that stands for the system bus.
TEST(SleepWakeTest, PrepareForSleepDrivesTheQueues) {
  if (access("/usr/bin/dbus-daemon", X_OK) != 0 || access("/usr/bin/dbus-send", X_OK) != 0) {
    GTEST_SKIP() << "dbus-daemon/dbus-send not installed (Debian package dbus)";
  }
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  pid_t daemon = fork();
  if (daemon == 0) {
    dup2(p[1], 1);
    execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(p[1]);
  std::string addr;
  char c;
  while (read(p[0], &c, 1) == 1 && c != '\n') addr += c;
  close(p[0]);
  ASSERT_FALSE(addr.empty());
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);  // keep libs off real buses
  auto m = MonitorSleepWake(addr);
  ASSERT_TRUE(m) << m.error().message();
  auto again = MonitorSleepWake(addr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "already started");
  std::this_thread::sleep_for(200ms);
  auto send = [&](const char* b) {
    std::string cmd = "dbus-send --bus='" + addr +
                      "' --type=signal /org/freedesktop/login1 "
                      "org.freedesktop.login1.Manager.PrepareForSleep boolean:" +
                      b;
    return system(cmd.c_str());
  };
  ASSERT_EQ(send("true"), 0);
  auto s = m->SleepChan->ReceiveFor(std::chrono::seconds(5));
  EXPECT_EQ(s.status, base::RecvStatus::kOk);
  EXPECT_TRUE(Asleep());
  ASSERT_EQ(send("false"), 0);
  auto w = m->WakeChan->ReceiveFor(std::chrono::seconds(5));
  EXPECT_EQ(w.status, base::RecvStatus::kOk);
  EXPECT_FALSE(Asleep());
  kill(daemon, SIGTERM);
  waitpid(daemon, nullptr, 0);
}

}  // namespace
}  // namespace vodu::vclient
