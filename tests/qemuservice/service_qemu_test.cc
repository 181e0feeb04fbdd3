// The shipped service `vodu` booting the test guest under QEMU through the hypervisor bridge, and
// stopping it every way a user or the guest can: a signal (graceful, through the guest agent),
// ForceStop on the control socket, the deletion of the data image, and a kernel panic in the
// guest (plain and with damaged data).
//
// Each case runs its own service with its own home directory and a private copy of the service
// executable whose assets directory holds the test guest. The cases of one test run side by side
// so that the boots (several seconds each under software emulation) overlap.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/guest/guest.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The script that the test guest runs from the start of its data disk once it is ready.
std::string DataDiskWith(const std::string& script) {
  std::string img = "#!tams-guest-run\n" + script + "\n";
  img.resize(1 << 20, '\0');
  return img;
}

// One service in a tree of its own:
//   <root>/bin/vodu                          a copy of the service executable
//   <root>/Resources/assets/release/amd64/   the test guest (kernel, initrd, disk archives)
//   <root>/home                              HOME; vodu.log in home/.tamsider/log
class GuestService {
 public:
  GuestService(const tests::guest::Guest& guest, const std::string& script) {
    char tmpl[] = "/tmp/tqsXXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ + "/bin");
    fs::copy_file(TAMS_VODU_EXE, exe());
    fs::permissions(exe(), fs::perms::owner_all);
    std::string assets = root_ + "/Resources/assets/release/amd64";
    fs::create_directories(assets);
    for (const char* f : {"kernel", "kernel.initrd", "data.img.tar", "swap.img.tar"}) {
      fs::create_symlink(guest.dir + "/" + f, assets + "/" + f);
    }
    fs::create_directories(home() + "/.tamsider/log");
    fs::create_directories(home() + "/tmp");
    std::ofstream(root_ + "/vmconfig.json") << R"({"cpu": 1, "memory_mib": 512})";
    if (!script.empty()) {
      // An existing data image is kept at start: the guest finds the script on it.
      fs::create_directories(home() + "/.tamsider/data");
      std::ofstream(home() + "/.tamsider/data/data.img", std::ios::binary) << DataDiskWith(script);
    }
  }
  ~GuestService() {
    // A service left running is killed; its QEMU dies with it (parent-death signal).
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string exe() const { return root_ + "/bin/vodu"; }
  std::string home() const { return root_ + "/home"; }
  std::string log_path() const { return home() + "/.tamsider/log/vodu.log"; }
  std::string sock() const { return home() + "/.tamsider/run/vmcontrol.sock"; }
  std::string Log() const { return ReadFile(log_path()); }
  pid_t pid() const { return pid_; }

  // Starts the service in the foreground, its output going to vodu.log as spawn-daemon does.
  void Start(const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      for (const char* drop : {"HOME=", "TMPDIR=", "TAMS_VODU_CONFIG=", "DOCKER_CONFIG="}) {
        if (v.rfind(drop, 0) == 0) v.clear();
      }
      // An extra variable replaces the inherited one (the first of two entries would win).
      for (const std::string& e : extra_env) {
        if (v.rfind(e.substr(0, e.find('=') + 1), 0) == 0) v.clear();
      }
      if (!v.empty()) env.push_back(v);
    }
    env.push_back("HOME=" + home());
    env.push_back("TMPDIR=" + home() + "/tmp");
    env.push_back("TAMS_VODU_CONFIG=" + root_ + "/vmconfig.json");
    for (const std::string& e : extra_env) env.push_back(e);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_path().c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::string path = exe();
    char* argv[] = {path.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  // Waits until vodu.log holds `text`, or the service ended, or `limit` passed.
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (Log().find(text) != std::string::npos) return true;
      if (Exited()) return Log().find(text) != std::string::npos;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The exit status (or 128 + signal); -1 when the service did not end within `limit`.
  int WaitExit(std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (!Exited() && Clock::now() < end) std::this_thread::sleep_for(20ms);
    return status_;
  }

  // A JSON-RPC call on the control socket with curl; returns curl's output.
  std::string Call(const std::string& method) {
    nlohmann::json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}};
    std::string out = root_ + "/curl.out";
    std::string cmd = "curl -sS --max-time 30 --unix-socket '" + sock() +
                      "' -H 'Content-Type: application/json' -d '" + req.dump() +
                      "' http://vmrpc/ >'" + out + "' 2>&1";
    int rc = system(cmd.c_str());
    return "rc=" + std::to_string(rc) + " " + ReadFile(out);
  }

 private:
  bool Exited() {
    if (status_ >= 0) return true;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }

  std::string root_;
  pid_t pid_ = -1;
  int status_ = -1;
};

constexpr auto kBoot = 90s;  // from start to the guest's "ready" under software emulation
constexpr auto kStop = 30s;

class QemuServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto g = tests::guest::Find();
    if (!g) GTEST_SKIP() << g.error().message();
    guest_ = *g;
  }
  tests::guest::Guest guest_;
};

TEST_F(QemuServiceTest, BootsTheGuestAndStopsGracefullyOrByForce) {
  GuestService graceful(guest_, "");
  GuestService forced(guest_, "");
  GuestService deleted(guest_, "");
  graceful.Start();
  forced.Start();
  deleted.Start();
  for (GuestService* s : {&graceful, &forced, &deleted}) {
    ASSERT_TRUE(s->WaitLog("🐧 system | tams-guest: ready\n", kBoot)) << s->Log();
  }
  for (GuestService* s : {&graceful, &forced, &deleted}) {
    std::string log = s->Log();
    // The console is copied into the service's log line by line, with the system prefix, and
    // the guest sees the devices the service assembled.
    EXPECT_NE(log.find("🐧 system | tams-guest: CONSOLE-READY "), std::string::npos) << log;
    EXPECT_NE(log.find("🐧 system | tams-guest: nic eth0 mac=da:9b:d0:54:e0:01 mtu=1500\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("🐧 system | tams-guest: share mac\n"), std::string::npos) << log;
    EXPECT_NE(log.find("🌲 vodu | "), std::string::npos) << log;
    EXPECT_NE(log.find("INFO  [VM] started"), std::string::npos) << log;
    EXPECT_NE(s->Call("Ping").find("\"result\":null"), std::string::npos);
  }

  // SIGTERM: the guest agent is asked to shut down; the guest powers itself off.
  ASSERT_EQ(kill(graceful.pid(), SIGTERM), 0);
  // ForceStop: the machine is switched off; the call returns as the service is about to exit.
  // The answer races with the exit: the result, or the connection closed without one (which the
  // control client counts as success for the stop methods).
  std::string reply = forced.Call("ForceStop");
  EXPECT_TRUE(reply.find("\"result\":null") != std::string::npos ||
              reply.find("Empty reply from server") != std::string::npos)
      << reply;
  // The data image deleted under the running service: a forced stop, and a normal exit.
  ASSERT_TRUE(fs::remove(deleted.home() + "/.tamsider/data/data.img"));
  EXPECT_EQ(deleted.WaitExit(kStop), 0) << deleted.Log();
  EXPECT_NE(deleted.Log().find("INFO  Data image deleted, stopping VM"), std::string::npos)
      << deleted.Log();
  EXPECT_NE(deleted.Log().find("INFO  [VM] stopped"), std::string::npos) << deleted.Log();
  EXPECT_EQ(deleted.Log().find("tams-guest: agent shutdown"), std::string::npos) << deleted.Log();

  EXPECT_EQ(graceful.WaitExit(kStop), 0) << graceful.Log();
  EXPECT_EQ(forced.WaitExit(kStop), 0) << forced.Log();
  std::string g = graceful.Log(), f = forced.Log();
  EXPECT_NE(g.find("🐧 system | tams-guest: agent shutdown body=null\n"), std::string::npos) << g;
  EXPECT_EQ(f.find("tams-guest: agent shutdown"), std::string::npos) << f;
  for (const std::string* log : {&g, &f}) {
    size_t stopping = log->find("INFO  [VM] stopping");
    size_t stopped = log->find("INFO  [VM] stopped");
    EXPECT_NE(stopping, std::string::npos) << *log;
    EXPECT_NE(stopped, std::string::npos) << *log;
    EXPECT_LT(stopping, stopped) << *log;
    EXPECT_EQ(log->find("deferred cleanup timed out"), std::string::npos) << *log;
  }
  EXPECT_FALSE(fs::exists(graceful.sock()));
}

// What the installation or the session lacks ends the service with one line naming it and where
// it was looked for, status 1, and no fault report.
TEST_F(QemuServiceTest, MissingGuestFilesOrRuntimeDirectoryAreOneLine) {
  tests::guest::Guest none{.dir = "/nonexistent/guest", .kernel = "/nonexistent/guest/kernel"};
  GuestService no_guest(none, "");
  GuestService no_runtime(guest_, "");
  no_guest.Start();
  no_runtime.Start({"XDG_RUNTIME_DIR=" + no_runtime.home() + "/run-user"});
  struct Case {
    GuestService* s;
    std::string line;
  } cases[] = {
      {&no_guest, "FATAL guest asset kernel not found: looked for " +
                      fs::path(no_guest.exe()).parent_path().parent_path().string() +
                      "/Resources/assets/release/amd64/kernel; scripts/start builds the guest "
                      "there\n"},
      {&no_runtime, "FATAL cannot start the virtual machine: runtime directory " +
                        no_runtime.home() +
                        "/run-user (XDG_RUNTIME_DIR) is not there: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.s->WaitExit(kStop), 1) << c.s->Log();
    std::string log = c.s->Log();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(log.find("fault"), std::string::npos) << log;
    EXPECT_EQ(log.find("task 1 "), std::string::npos) << "no stack dump: " << log;
  }
}

TEST_F(QemuServiceTest, KernelPanicInTheGuestEndsTheService) {
  // A plain panic, and one after the kernel reported damaged data.
  GuestService panic(guest_, "echo c > /proc/sysrq-trigger");
  GuestService corrupt(guest_,
                       "echo '<2>test-fs: DATA IS LIKELY CORRUPTED' > /dev/kmsg\n"
                       "sleep 0.2\n"
                       "echo c > /proc/sysrq-trigger");
  panic.Start();
  corrupt.Start();
  EXPECT_EQ(panic.WaitExit(kBoot), 101) << panic.Log();
  EXPECT_EQ(corrupt.WaitExit(kBoot), 104) << corrupt.Log();
  for (GuestService* s : {&panic, &corrupt}) {
    std::string log = s->Log();
    EXPECT_NE(log.find("tams-guest: running the script on vda"), std::string::npos) << log;
    // Kernel lines carry the kernel prefix.
    EXPECT_NE(log.find("👾 kernel | ["), std::string::npos) << log;
    EXPECT_NE(log.find("] Kernel panic - not syncing: sysrq triggered crash"), std::string::npos)
        << log;
    EXPECT_NE(log.find("INFO  [VM] stopped"), std::string::npos) << log;
  }
  EXPECT_NE(corrupt.Log().find("👾 kernel | ["), std::string::npos);
  EXPECT_NE(corrupt.Log().find("] test-fs: DATA IS LIKELY CORRUPTED"), std::string::npos)
      << corrupt.Log();
}

}  // namespace
