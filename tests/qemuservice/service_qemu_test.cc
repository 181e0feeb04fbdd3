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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http/client.h"
#include "base/http/server.h"
#include "base/http/socket.h"
#include "tests/guest/guest.h"
#include "vodu/uitypes/uitypes.h"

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
    // No host bridges: the service runs in this machine's own network namespace, where it must
    // not make interfaces.
    std::ofstream(root_ + "/vmconfig.json")
        << R"({"cpu": 1, "memory_mib": 512, "network_bridge": false})";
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
  // Extra environment of the service ("NAME=value"), for Start.
  void AddEnv(std::string kv) { extra_env_.push_back(std::move(kv)); }
  // The crash reports in the spool, oldest first.
  std::vector<nlohmann::json> CrashReports() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& d : fs::directory_iterator(home() + "/.tamsider/log/crash", ec)) {
      names.push_back(d.path().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<nlohmann::json> out;
    for (auto& n : names) out.push_back(nlohmann::json::parse(ReadFile(n), nullptr, false));
    return out;
  }

  // Starts the service in the foreground, its output going to vodu.log as spawn-daemon does.
  void Start(const std::vector<std::string>& more_env = {}) {
    std::vector<std::string> extra_env = extra_env_;
    extra_env.insert(extra_env.end(), more_env.begin(), more_env.end());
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
    std::vector<std::string> args = {path};
    if (::geteuid() == 0) {
      // The service writes the SSH alias's Include into ~/.ssh/config of the account's home
      // (where OpenSSH reads it), whatever HOME says: as root, that would be the machine's own.
      // It runs with a folder of the test's over that ~/.ssh (the wrapper execs it: same pid).
      args = {"/bin/sh", TAMS_PRIVATE_SSH, root_ + "/account-ssh", path};
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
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
  std::string Call(const std::string& method, const nlohmann::json& params = nullptr) {
    nlohmann::json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}};
    if (!params.is_null()) req["params"] = params;
    static std::atomic<int> calls{0};
    std::string out = root_ + "/curl" + std::to_string(calls++) + ".out";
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
  std::vector<std::string> extra_env_;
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

// A crash-report endpoint on loopback: records the key header and the body of each report.
class ReportReceiver {
 public:
  ReportReceiver()
      : server_({}, [this](base::http::ServerRequest& req, base::http::ResponseWriter& w) {
          base::Result<std::string> body = req.ReadBody();
          {
            std::lock_guard<std::mutex> lock(mu_);
            got_.push_back({std::string(req.header().Get("X-Tamsider-Key")),
                            nlohmann::json::parse(body ? *body : "", nullptr, false)});
          }
          (void)w.Write("{}");
        }) {
    auto ln = base::http::ListenTcp("127.0.0.1:0");
    EXPECT_TRUE(ln);
    address_ = (*ln)->Address();
    server_.Start(std::move(*ln));
  }
  ~ReportReceiver() { server_.Shutdown(); }
  const std::string& address() const { return address_; }
  std::vector<std::pair<std::string, nlohmann::json>> Got() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::json>> got_;
  std::string address_;
  base::http::Server server_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Starts a program with its standard output (and error) appended to `out`.
pid_t Spawn(std::vector<std::string> argv, const std::string& out, int in_fd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void EndProcess(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// A private bus made by dbus-daemon (its configuration: "--session" or "--system").
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& kind) {
    char tmpl[] = "/tmp/tqbXXXXXX";
    dir_ = mkdtemp(tmpl);
    pid_ = Spawn({"dbus-daemon", kind, "--nofork", "--print-address=1"}, dir_ + "/addr");
    for (int i = 0; i < 200 && address_.empty(); ++i) {
      std::this_thread::sleep_for(10ms);
      std::string a = ReadFile(dir_ + "/addr");
      size_t nl = a.find('\n');
      size_t start = a.find("unix:");
      if (nl != std::string::npos && start != std::string::npos && start < nl) {
        address_ = a.substr(start, nl - start);
      }
    }
  }
  ~PrivateBus() {
    EndProcess(pid_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& address() const { return address_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string address_;
  pid_t pid_ = -1;
};

bool HaveDbus() {
  return access("/usr/bin/dbus-daemon", X_OK) == 0 && access("/usr/bin/dbus-monitor", X_OK) == 0;
}

// The string arguments of the UI-event signals in dbus-monitor's output, in order.
std::vector<std::string> UiEventsIn(const std::string& monitor) {
  std::vector<std::string> out;
  std::istringstream in(monitor);
  std::string line;
  bool in_signal = false;
  int arg = 0;
  while (std::getline(in, line)) {
    if (line.rfind("signal ", 0) == 0) {
      in_signal = line.find("member=UIEvent") != std::string::npos;
      arg = 0;
      continue;
    }
    if (!in_signal || line.rfind("   string \"", 0) != 0) continue;
    if (arg++ == 1) out.push_back(line.substr(11, line.size() - 12));
  }
  return out;
}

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
    EXPECT_NE(log.find("🐧 system | tams-guest: nic eth0 mac=da:9b:d0:54:e0:01 mtu=65520\n"),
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
  ReportReceiver reports;
  panic.AddEnv("TAMS_CRASH_REPORT_ENDPOINT=http://panickey@" + reports.address() + "/reports");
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

  // One crash report each, in the spool: the panic's own kernel lines, nothing of the guest's
  // user space.
  struct Want {
    GuestService* s;
    const char* message;
    const char* kind;
  };
  for (const Want& w : {Want{&panic, "kernel panic: [", "kernel_panic"},
                        Want{&corrupt, "data corruption: [", "data_corruption"}}) {
    SCOPED_TRACE(w.kind);
    std::vector<nlohmann::json> spool = w.s->CrashReports();
    ASSERT_EQ(spool.size(), 1u) << w.s->Log();
    const nlohmann::json& r = spool[0];
    EXPECT_EQ(r["level"], "fatal");
    EXPECT_EQ(r["tags"]["kind"], w.kind);
    EXPECT_FALSE(r["release"].get<std::string>().empty());
    std::string message = r["message"], stack = r["stack"];
    EXPECT_EQ(message.rfind(w.message, 0), 0u) << message;
    EXPECT_NE(message.find("] Kernel panic - not syncing: sysrq triggered crash"),
              std::string::npos)
        << message;
    EXPECT_EQ(stack.rfind("[", 0), 0u) << stack;
    EXPECT_NE(stack.find("Kernel panic - not syncing: sysrq triggered crash"), std::string::npos);
    EXPECT_EQ(stack.find("tams-guest"), std::string::npos) << stack;
  }
  // The endpoint received the panic's report, the same document, with its key.
  auto got = reports.Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "panickey");
  EXPECT_EQ(got[0].second, panic.CrashReports()[0]);
}

// A guest agent that accepts a check-in and never answers holds the clean-up that closes the
// guest-agent client: the stop deadline ends the service with status 1, the virtual network's
// task stacks on standard error and in a crash report. The report reaches an endpoint that
// answers; one that never answers delays the exit by the flush limit at most.
TEST_F(QemuServiceTest, StopDeadlockLeavesTheNetworksStacksInACrashReport) {
  const std::string script =
      "for p in /proc/[0-9]*; do [ \"$(cat $p/comm 2>/dev/null)\" = nc ] && kill ${p#/proc/}; "
      "done\n"
      "nc -ll -p 103 -e sleep 600 &\n"
      "sleep 1\n"
      "echo 'tams-guest: agent hangs'\n"
      "echo '<2>------------[ cut here ]------------' > /dev/kmsg";
  ReportReceiver reports;
  auto never = base::http::ListenTcp("127.0.0.1:0");  // connections wait in its backlog
  ASSERT_TRUE(never);
  GuestService answered(guest_, script);
  GuestService silent(guest_, script);
  answered.AddEnv("TAMS_CRASH_REPORT_ENDPOINT=http://dlkey@" + reports.address() + "/r");
  silent.AddEnv("TAMS_CRASH_REPORT_ENDPOINT=http://dlkey@" + (*never)->Address() + "/r");
  answered.Start();
  silent.Start();
  for (GuestService* s : {&answered, &silent}) {
    ASSERT_TRUE(s->WaitLog("tams-guest: agent hangs", kBoot)) << s->Log();
    ASSERT_TRUE(s->WaitLog("] ------------[ cut here ]------------", 10s)) << s->Log();
  }
  // The warning's health check-in is now waiting on the agent.
  std::this_thread::sleep_for(2s);
  std::vector<std::thread> calls;
  for (GuestService* s : {&answered, &silent}) {
    calls.emplace_back([s] { (void)s->Call("ForceStop"); });
  }
  // The deadline fires 15 s after the clean-ups began.
  ASSERT_TRUE(silent.WaitLog("deferred cleanup timed out", 40s)) << silent.Log();
  Clock::time_point fired = Clock::now();
  EXPECT_EQ(silent.WaitExit(10s), 1) << silent.Log();
  // The report and its flush are bounded by 2 s together (plus the log poll and the exit).
  EXPECT_LT(Clock::now() - fired, 3500ms);
  EXPECT_EQ(answered.WaitExit(40s), 1) << answered.Log();
  for (auto& t : calls) t.join();

  for (GuestService* s : {&answered, &silent}) {
    SCOPED_TRACE(s == &answered ? "answered" : "silent");
    std::string log = s->Log();
    size_t line = log.find("\nstop deadlock: task ");
    ASSERT_NE(line, std::string::npos) << log;
    std::vector<nlohmann::json> spool = s->CrashReports();
    std::vector<nlohmann::json> deadlocks, warnings;
    for (auto& r : spool) {
      if (r["tags"]["kind"] == "stop_deadlock") deadlocks.push_back(r);
      if (r["tags"]["kind"] == "kernel_warning") warnings.push_back(r);
    }
    ASSERT_EQ(deadlocks.size(), 1u) << log;
    ASSERT_EQ(warnings.size(), 1u) << log;
    EXPECT_EQ(warnings[0]["level"], "warning");
    EXPECT_EQ(warnings[0]["message"].get<std::string>().rfind("kernel warning: [", 0), 0u);
    const nlohmann::json& d = deadlocks[0];
    EXPECT_EQ(d["level"], "fatal");
    EXPECT_EQ(d["tags"]["cleanup"], "close guest agent client");
    std::string message = d["message"], stack = d["stack"];
    EXPECT_EQ(message.rfind("stop deadlock: task ", 0), 0u) << message;
    // The network's relays, without the stack's own tasks and the link reader.
    EXPECT_NE(stack.find("\"tcp relay 0\" [vodu/vnet/tcpfwd]"), std::string::npos) << stack;
    EXPECT_NE(stack.find("\"udp relay\" [vodu/vnet/udpfwd]"), std::string::npos) << stack;
    EXPECT_EQ(stack.find("pelliton"), std::string::npos);
    EXPECT_EQ(stack.find("dglink"), std::string::npos);
    // The same text went to standard error.
    EXPECT_EQ(log.compare(line + 1, 16 + stack.size(), "stop deadlock: " + stack + "\n"), 0);
  }
  auto got = reports.Got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "dlkey");
  EXPECT_EQ(got[1].second["tags"]["kind"], "stop_deadlock");
}

}  // namespace

namespace {

// The service's UI events on a private session bus: the new process, readiness with the
// configuration, and one leading and one trailing event for three quick configuration changes.
// Each is a whole document and decodes back to the record it was made from.
TEST_F(QemuServiceTest, UiEventsAreWholeDocumentsOnTheSessionBus) {
  if (!HaveDbus()) GTEST_SKIP() << "dbus-daemon/dbus-monitor not installed (Debian package dbus)";
  PrivateBus bus("--session");
  ASSERT_FALSE(bus.address().empty());
  std::string monitor_out = bus.dir() + "/monitor";
  pid_t monitor = Spawn({"dbus-monitor", "--address", bus.address(),
                         "type='signal',interface='dev.tamsider.vodu.private'"},
                        monitor_out);
  ASSERT_GT(monitor, 0);
  std::this_thread::sleep_for(300ms);  // the monitor's match is in place

  GuestService s(guest_, "");
  s.AddEnv("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
  s.Start();
  ASSERT_TRUE(s.WaitLog("🐧 system | tams-guest: ready\n", kBoot)) << s.Log();
  // Three changes within the debounce window, on one connection.
  {
    base::http::Client c({.dial = base::http::UnixDialer(s.sock())});
    for (int mib : {600, 700, 800}) {
      nlohmann::json req = {{"jsonrpc", "2.0"},
                            {"id", mib},
                            {"method", "SetConfig"},
                            {"params", {{"cpu", 1}, {"memory_mib", mib}}}};
      base::http::Request r{.method = "POST", .url = "http://vmrpc", .body = req.dump()};
      r.header.Set("Content-Type", "application/json");
      auto resp = c.Do(std::move(r));
      ASSERT_TRUE(resp) << resp.error().message();
      auto body = (*resp)->ReadAll(1 << 20);
      ASSERT_TRUE(body);
      EXPECT_NE(body->find("\"result\":null"), std::string::npos) << *body;
    }
  }
  std::this_thread::sleep_for(1500ms);  // the trailing event
  ASSERT_EQ(kill(s.pid(), SIGTERM), 0);
  EXPECT_EQ(s.WaitExit(kStop), 0) << s.Log();
  std::this_thread::sleep_for(200ms);
  EndProcess(monitor);

  std::vector<std::string> events = UiEventsIn(ReadFile(monitor_out));
  ASSERT_EQ(events.size(), 4u) << ReadFile(monitor_out);
  struct Want {
    std::optional<int64_t> pid;
    bool ready;
    std::vector<int> memory_mib;  // the values it may carry; none: vmConfig null
  };
  // The leading event carries the configuration current when it is posted: the first change,
  // or a later one that was saved meanwhile. The trailing one carries the last.
  const Want want[] = {{s.pid(), false, {}},
                       {std::nullopt, true, {512}},
                       {std::nullopt, false, {600, 700, 800}},
                       {std::nullopt, false, {800}}};
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(events[i]);
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(events[i], nullptr, false);
    ASSERT_TRUE(j.is_object());
    std::vector<std::string> keys, vodu_keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"vodu", "rada", "docker", "k8s"}));
    EXPECT_TRUE(j["rada"].is_null() && j["docker"].is_null() && j["k8s"].is_null());
    for (auto& [k, v] : j["vodu"].items()) vodu_keys.push_back(k);
    EXPECT_EQ(vodu_keys, (std::vector<std::string>{"newDaemonPid", "stateReady", "vmConfig"}));
    EXPECT_EQ(j["vodu"]["stateReady"], want[i].ready);
    if (want[i].pid) {
      EXPECT_EQ(j["vodu"]["newDaemonPid"], *want[i].pid);
    } else {
      EXPECT_TRUE(j["vodu"]["newDaemonPid"].is_null());
    }
    if (!want[i].memory_mib.empty()) {
      int mib = j["vodu"]["vmConfig"]["memory_mib"];
      EXPECT_NE(std::find(want[i].memory_mib.begin(), want[i].memory_mib.end(), mib),
                want[i].memory_mib.end())
          << mib;
    } else {
      EXPECT_TRUE(j["vodu"]["vmConfig"].is_null());
    }
    // Decoded into the record and encoded again: the very same document.
    base::Result<vodu::uitypes::UIEvent> e = vodu::uitypes::Decode(events[i]);
    ASSERT_TRUE(e) << e.error().message();
    ASSERT_TRUE(e->Vodu.has_value());
    EXPECT_EQ(e->Vodu->StateReady, want[i].ready);
    EXPECT_EQ(e->Vodu->NewDaemonPid, want[i].pid);
    EXPECT_EQ(e->Vodu->VmConfig.has_value(), !want[i].memory_mib.empty());
    if (e->Vodu->VmConfig) {
      EXPECT_EQ(e->Vodu->VmConfig->MemoryMiB, j["vodu"]["vmConfig"]["memory_mib"]);
      EXPECT_EQ(e->Vodu->VmConfig->CPU, 1);
    }
    EXPECT_FALSE(e->Rada || e->Docker || e->K8s);
    EXPECT_EQ(vodu::uitypes::Encode(*e), events[i]);
  }
}

// logind's PrepareForSleep, from a stand-in that owns its name on a private bus standing for
// the system bus, pauses the guest-agent check-ins of the running service; waking resumes them
// and is reported to the guest.
TEST_F(QemuServiceTest, HostSleepPausesTheGuestAgentCheckins) {
  if (!HaveDbus()) GTEST_SKIP() << "dbus-daemon not installed (Debian package dbus)";
  PrivateBus bus("--session");  // a bus of the test's own, standing for the system bus
  ASSERT_FALSE(bus.address().empty());
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  std::string logind_out = bus.dir() + "/logind";
  pid_t logind = Spawn({TAMS_LOGIND_STANDIN, bus.address()}, logind_out, p[0]);
  close(p[0]);
  ASSERT_GT(logind, 0);
  auto logind_says = [&](const std::string& what) {
    for (int i = 0; i < 300; ++i) {
      if (ReadFile(logind_out).find(what) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_TRUE(logind_says("ready\n"));

  // The guest changes its disk and logs a kernel warning every 1.5 s: each warning asks the
  // service for a check-in, which reports the changed disk usage.
  GuestService s(guest_,
                 "i=0\n"
                 "while [ $i -lt 200 ]; do\n"
                 "  dd if=/dev/urandom of=/dev/vda bs=4096 count=1 seek=$((1024 + i * 16)) "
                 "conv=fsync 2>/dev/null\n"
                 "  echo '<2>------------[ cut here ]------------' > /dev/kmsg\n"
                 "  i=$((i + 1)); sleep 1.5\n"
                 "done");
  fs::resize_file(s.home() + "/.tamsider/data/data.img", 64 << 20);  // the rest stays sparse
  s.AddEnv("DBUS_SYSTEM_BUS_ADDRESS=" + bus.address());
  s.Start();
  const std::string report = "tams-guest: agent report_stats {";
  ASSERT_TRUE(s.WaitLog(report, kBoot)) << s.Log();
  ASSERT_EQ(s.Log().find("sleep/wake monitor unavailable"), std::string::npos) << s.Log();

  auto say = [&](const char* line) {
    std::string l = std::string(line) + "\n";
    ASSERT_EQ(write(p[1], l.data(), l.size()), static_cast<ssize_t>(l.size()));
  };
  say("true");
  ASSERT_TRUE(logind_says("sent true"));
  ASSERT_TRUE(s.WaitLog("INFO  sleep", 10s)) << s.Log();
  std::this_thread::sleep_for(1s);  // a check-in already under way may still finish
  size_t asleep_reports = Count(s.Log(), report);
  size_t warnings_before = Count(s.Log(), "] ------------[ cut here ]------------");
  std::this_thread::sleep_for(6s);
  std::string log = s.Log();
  // The guest kept asking (new warnings), and no check-in went out.
  EXPECT_GE(Count(log, "] ------------[ cut here ]------------"), warnings_before + 2) << log;
  EXPECT_EQ(Count(log, report), asleep_reports) << log;

  say("false");
  ASSERT_TRUE(logind_says("sent false"));
  ASSERT_TRUE(s.WaitLog("tams-guest: agent wake body=null", 10s)) << s.Log();
  auto end = Clock::now() + 10s;
  while (Count(s.Log(), report) == asleep_reports && Clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(Count(s.Log(), report), asleep_reports) << s.Log();
  EXPECT_EQ(Count(s.Log(), "tams-guest: agent wake"), 1u);

  close(p[1]);
  EndProcess(logind);
  ASSERT_EQ(kill(s.pid(), SIGTERM), 0);
  s.WaitExit(kStop);
}

}  // namespace
