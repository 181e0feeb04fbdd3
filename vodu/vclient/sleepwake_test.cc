// The sleep/wake monitor on a private bus that stands for the system bus, with a logind stand-in
// that owns org.freedesktop.login1, driving the guest-agent client's check-ins.
#include "vodu/vclient/sleepwake.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/http/server.h"
#include "base/http/socket.h"
#include "tests/support/wait.h"
#include "vodu/vclient/vclient.h"

namespace vodu::vclient {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tests::support::Eventually;

// A child process with its standard input and output on pipes.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;

  Child() = default;
  Child(Child&& o) noexcept
      : pid(std::exchange(o.pid, -1)), in(std::exchange(o.in, -1)), out(std::exchange(o.out, -1)) {}
  Child& operator=(Child&&) = delete;
  // A failed assertion returns early: the child goes with the test, not after it.
  ~Child() { Stop(); }

  static Child Start(std::vector<std::string> argv) {
    int to[2], from[2];
    Child c;
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return c;
    c.pid = fork();
    if (c.pid == 0) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(to[0]);
    close(from[1]);
    c.in = to[1];
    c.out = from[0];
    return c;
  }
  std::string ReadLine() {
    std::string line;
    char ch;
    while (read(out, &ch, 1) == 1 && ch != '\n') line += ch;
    return line;
  }
  void WriteLine(const std::string& s) {
    std::string l = s + "\n";
    ASSERT_EQ(write(in, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  void Stop() {
    if (pid <= 0) return;
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    in = out = -1;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// The guest agent: records each request's method and path.
class Agent {
 public:
  Agent()
      : server_({}, [this](base::http::ServerRequest& req, base::http::ResponseWriter& w) {
          (void)req.ReadBody();
          {
            std::lock_guard<std::mutex> lock(mu_);
            seen_.push_back(req.method() + " " + std::string(req.path()));
          }
          (void)w.Write("{}");
        }) {
    path_ = ::testing::TempDir() + "/swa-" + std::to_string(getpid()) + ".sock";
    unlink(path_.c_str());
    auto ln = base::http::ListenUnix(path_);
    EXPECT_TRUE(ln);
    server_.Start(std::move(*ln));
  }
  ~Agent() { server_.Shutdown(); }
  const std::string& path() const { return path_; }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  bool WaitCount(size_t n, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Seen().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return Seen().size() >= n;
  }

 private:
  std::string path_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  base::http::Server server_;
};

TEST(SleepWakeTest, LogindsSignalPausesAndResumesTheCheckins) {
  if (access("/usr/bin/dbus-daemon", X_OK) != 0 || access("/usr/bin/dbus-send", X_OK) != 0) {
    GTEST_SKIP() << "dbus-daemon/dbus-send not installed (Debian package dbus)";
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);  // keep off real buses
  Child bus = Child::Start({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
  std::string addr = bus.ReadLine();
  ASSERT_FALSE(addr.empty());
  Child logind = Child::Start({TAMS_LOGIND_STANDIN, addr});
  ASSERT_EQ(logind.ReadLine(), "ready");

  auto m = MonitorSleepWake(addr);
  ASSERT_TRUE(m) << m.error().message();
  auto again = MonitorSleepWake(addr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "already started");

  Agent agent;
  std::string img = ::testing::TempDir() + "/swa-data-" + std::to_string(getpid()) + ".img";
  std::ofstream(img) << std::string(4096, 'x');
  auto health = std::make_shared<base::Queue<bool>>(1);
  Options o;
  o.dial = base::http::UnixDialer(agent.path());
  o.data_img = img;
  o.health = health;
  o.sleep_events = m->SleepChan;
  o.wake_events = m->WakeChan;
  o.asleep = Asleep;
  auto vc = VClient::New(std::move(o));
  ASSERT_TRUE(vc);
  ASSERT_TRUE((*vc)->StartBackground());

  // Awake: a health token makes a check-in, which reports.
  ASSERT_TRUE(health->TrySend(true));
  ASSERT_TRUE(agent.WaitCount(1, 5s));
  EXPECT_EQ(agent.Seen()[0], "POST /disk/report_stats");

  // Another bus client sending the same signal is not logind: nothing changes.
  std::string forged = "dbus-send --bus='" + addr +
                       "' --type=signal /org/freedesktop/login1 "
                       "org.freedesktop.login1.Manager.PrepareForSleep boolean:true";
  ASSERT_EQ(system(forged.c_str()), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(Asleep());

  // logind says the host goes to sleep: check-ins do nothing, even with changed disk usage.
  logind.WriteLine("true");
  ASSERT_EQ(logind.ReadLine(), "sent true");
  ASSERT_TRUE(Eventually([] { return Asleep(); }));
  std::ofstream(img, std::ios::app) << std::string(1 << 20, 'y');
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Eventually([&] { return health->TrySend(true); }));
  }
  // Every token taken while asleep (one left in the queue would make a check-in after the wake).
  ASSERT_TRUE(Eventually([&] { return health->size() == 0; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent.Seen().size(), 1u);

  // Awake again: the wake is reported to the guest at once, and check-ins report again.
  logind.WriteLine("false");
  ASSERT_EQ(logind.ReadLine(), "sent false");
  ASSERT_TRUE(agent.WaitCount(2, 5s));
  EXPECT_EQ(agent.Seen()[1], "POST /sys/wake");
  EXPECT_FALSE(Asleep());
  ASSERT_TRUE(Eventually([&] { return health->TrySend(true); }));
  ASSERT_TRUE(agent.WaitCount(3, 5s));
  EXPECT_EQ(agent.Seen()[2], "POST /disk/report_stats");
  std::this_thread::sleep_for(200ms);
  std::string seen;
  for (const std::string& r : agent.Seen()) seen += r + "; ";
  // The last token taken while asleep may be handled only after the wake on a loaded machine
  // (the check-in task runs late): then it reports too, after the wake. Nothing else does.
  EXPECT_GE(agent.Seen().size(), 3u) << seen;
  EXPECT_LE(agent.Seen().size(), 4u) << seen;
  for (size_t i = 2; i < agent.Seen().size(); ++i) {
    EXPECT_EQ(agent.Seen()[i], "POST /disk/report_stats") << seen;
  }

  (*vc)->Close();
  logind.Stop();
  bus.Stop();
  fs::remove(img);
}

}  // namespace
}  // namespace vodu::vclient
