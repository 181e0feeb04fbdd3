// The real service (its entry, start-up, main loop, control server and stop logic, linked with
// the test doubles as vodu_testd) driven from outside as the application and the command-line
// tool drive it: spawn-daemon, signals, curl on the control socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http/server.h"
#include "base/http/socket.h"
#include "tests/support/wait.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using tests::support::Eventually;
using Clock = std::chrono::steady_clock;

struct Proc {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs argv to its end with the given stdin text, capturing stdout and stderr.
Proc RunCapture(const std::vector<std::string>& argv, const std::string& dir) {
  std::string out = dir + "/run.out", err = dir + "/run.err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid;
  Proc r;
  if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ) != 0) return r;
  posix_spawn_file_actions_destroy(&fa);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

bool Alive(pid_t pid) { return kill(pid, 0) == 0; }

// The status of a process that is not our child, read from its zombie-free end: we can only
// see that it is gone. Exit statuses are checked on processes we started ourselves.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    char tmpl[] = "/tmp/tsvcXXXXXX";
    home_ = mkdtemp(tmpl);
    fs::create_directories(home_ + "/tmp");
    fs::create_directories(guest_dir());
    Set("HOME", home_);
    Set("TMPDIR", home_ + "/tmp");
    Set("TAMS_TEST_GUEST_DIR", guest_dir());
    Set("TAMS_TEST_UI_EVENTS", home_ + "/ui-events");
    Set("TAMS_VODU_EXE", TAMS_VODU_TESTD);
    Set("TAMS_TEST_NO_FIXED_TCP_FORWARDS", "1");
  }
  ~ServiceTest() override {
    for (pid_t p : started_) {
      if (p > 0 && Alive(p)) kill(p, SIGKILL);
    }
    // Services spawned detached: end them through their lock's holder, found by pid files.
    for (const std::string& name : set_) unsetenv(name.c_str());
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  void Set(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
    set_.push_back(name);
  }
  std::string guest_dir() const { return home_ + "/g"; }
  // What the foreground service wrote (its log goes to standard error, a few lines to stdout).
  std::string FgLogs() const {
    return ReadFile(home_ + "/fg.log") + ReadFile(home_ + "/fg.log.err");
  }
  std::string run_dir() const { return home_ + "/.tamsider/run"; }
  std::string sock() const { return run_dir() + "/vmcontrol.sock"; }
  std::string log() const { return home_ + "/.tamsider/log/vodu.log"; }
  // The record the service writes as the last step of its exit.
  std::string ExitRecord() const { return ReadFile(home_ + "/.tamsider/log/vodu.exit"); }
  static std::string WantExit(pid_t pid, int status) {
    return "{\"pid\":" + std::to_string(pid) + ",\"status\":" + std::to_string(status) + "}";
  }

  // Starts the service in the foreground (as a child of the test), output to `out`.
  pid_t StartService(const std::vector<std::string>& extra_env = {}, std::string out = "") {
    if (out.empty()) out = home_ + "/fg.log";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (auto& e : extra_env) env.push_back(e);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::string exe = TAMS_VODU_TESTD;
    char* argv[] = {exe.data(), nullptr};
    pid_t pid = 0;
    posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    started_.push_back(pid);
    return pid;
  }

  bool WaitSocket(pid_t pid) {
    return Eventually([&] { return fs::exists(sock()) || (pid > 0 && !Alive(pid)); },
                      milliseconds(10000)) &&
           fs::exists(sock());
  }

  // Waits for our child to end; returns its exit status (or 128 + signal, -1 on time-out).
  int WaitExit(pid_t pid, milliseconds limit = milliseconds(20000)) {
    auto end = Clock::now() + limit;
    int st = 0;
    while (Clock::now() < end) {
      pid_t w = waitpid(pid, &st, WNOHANG);
      if (w == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      std::this_thread::sleep_for(milliseconds(10));
    }
    return -1;
  }

  // curl as a JSON-RPC client on the control socket.
  Proc Curl(const std::string& body) {
    return RunCapture({"curl", "-sS", "--max-time", "10", "--unix-socket", sock(), "-H",
                       "Content-Type: application/json", "-d", body, "http://vmrpc/"},
                      home_);
  }
  json Rpc(const std::string& method, const json& params = nullptr) {
    json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}};
    if (!params.is_null()) req["params"] = params;
    Proc r = Curl(req.dump());
    EXPECT_EQ(r.status, 0) << method << ": " << r.err;
    json j = json::parse(r.out, nullptr, false);
    EXPECT_TRUE(j.is_object()) << method << ": " << r.out;
    return j;
  }

  std::string home_;
  std::vector<std::string> set_;
  std::vector<pid_t> started_;
};

TEST_F(ServiceTest, SpawnDaemonIsIdempotentAndReplacesAnotherBuild) {
  Proc a = RunCapture({TAMS_VODU_TESTD, "spawn-daemon", "1001"}, home_);
  ASSERT_EQ(a.status, 0) << a.err;
  Proc b = RunCapture({TAMS_VODU_TESTD, "spawn-daemon", "1001"}, home_);
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(a.out, b.out);
  pid_t first = std::stoi(a.out);
  ASSERT_EQ(a.out, std::to_string(first) + "\n");
  EXPECT_TRUE(Alive(first));
  ASSERT_TRUE(WaitSocket(first)) << ReadFile(log());
  EXPECT_EQ(ReadFile(run_dir() + "/vodu.version"), "1001");
  EXPECT_FALSE(fs::exists(log() + ".1")) << "the same build must not rotate the log";

  Proc c = RunCapture({TAMS_VODU_TESTD, "spawn-daemon", "1002"}, home_);
  ASSERT_EQ(c.status, 0) << c.err;
  pid_t second = std::stoi(c.out);
  EXPECT_NE(second, first);
  EXPECT_TRUE(Eventually([&] { return !Alive(first); }, milliseconds(10000)));
  EXPECT_TRUE(fs::exists(log() + ".1"));
  EXPECT_NE(ReadFile(log() + ".1").find("[VM] stopped"), std::string::npos)
      << "the old service stopped gracefully: " << ReadFile(log() + ".1");
  ASSERT_TRUE(Eventually([&] { return ReadFile(run_dir() + "/vodu.version") == "1002"; },
                         milliseconds(10000)))
      << ReadFile(log()) << "\n---\n"
      << c.err;
  ASSERT_TRUE(WaitSocket(second)) << ReadFile(log());
  kill(second, SIGTERM);
  EXPECT_TRUE(Eventually([&] { return !Alive(second); }, milliseconds(10000)));
}

TEST_F(ServiceTest, SecondInstanceIsRefusedWithStatus1) {
  pid_t first = StartService();
  ASSERT_TRUE(WaitSocket(first)) << FgLogs();
  std::string version = ReadFile(run_dir() + "/vodu.version");
  Proc second = RunCapture({TAMS_VODU_TESTD}, home_);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE((second.out + second.err).find("vodu is already running (socket)"), std::string::npos)
      << second.out << second.err;
  EXPECT_EQ(ReadFile(run_dir() + "/vodu.version"), version);
  EXPECT_TRUE(fs::exists(sock())) << "the refused instance must leave the run directory alone";
  kill(first, SIGTERM);
  EXPECT_EQ(WaitExit(first), 0);
}

// Start-up refuses a system or a state it cannot run with: one line saying why, status 1, and
// the state file as it was.
TEST_F(ServiceTest, RefusesAnOldKernelAndAStateFromANewerVersion) {
  const std::string state = home_ + "/.tamsider/vmstate.json";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string state;  // the state file's text before; empty: none
    std::string message;
  } cases[] = {
      {"old kernel", {"TAMS_TEST_KERNEL=v4.19.0"}, "", "Linux kernel too old - min 5.10"},
      {"unreadable kernel version", {"TAMS_TEST_KERNEL="}, "", "Linux kernel too old - min 5.10"},
      {"newer state",
       {},
       "{\"version\": 3, \"arch\": \"amd64\"}",
       "last-used version 3 is newer than current version 2. Downgrades are not supported; "
       "please update Tamsider"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(state);
    if (!c.state.empty()) {
      fs::create_directories(home_ + "/.tamsider");
      std::ofstream(state) << c.state;
    }
    pid_t pid = StartService(c.env);
    EXPECT_EQ(WaitExit(pid), 1) << FgLogs();
    std::string logs = FgLogs();
    EXPECT_NE(logs.find("FATAL " + c.message), std::string::npos) << logs;
    EXPECT_EQ(logs.find("task 1"), std::string::npos) << "no stack dump: " << logs;
    if (!c.state.empty()) {
      EXPECT_EQ(ReadFile(state), c.state);
    }
    EXPECT_FALSE(fs::exists(sock()));
  }
}

// A file where a directory of the service belongs: the service refuses to start with the
// reason and status 1, spawn-daemon ends with the same line and status 1, and the tool prints
// the reason and ends with status 1; none of them dumps stacks or aborts.
TEST_F(ServiceTest, ADirectoryThatCannotBeMadeRefusesTheStart) {
  const std::string tamsctl = fs::path(TAMS_VODU_TESTD).parent_path() / "bin" / "tamsctl";
  struct Case {
    std::string in_the_way;  // under ~/.tamsider
    bool spawn;              // spawn-daemon needs it
    bool tool;               // the tool needs it at every start
  } cases[] = {
      {"run", true, true},
      {"log", true, false},
      {"data", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in_the_way);
    fs::remove_all(home_ + "/.tamsider");
    fs::create_directories(home_ + "/.tamsider");
    const std::string path = home_ + "/.tamsider/" + c.in_the_way;
    std::ofstream(path) << "a file";
    const std::string reason = "ensure directory: mkdir " + path + ": Not a directory";
    pid_t pid = StartService();
    EXPECT_EQ(WaitExit(pid), 1) << FgLogs();
    std::string logs = FgLogs();
    EXPECT_NE(logs.find("FATAL " + reason), std::string::npos) << logs;
    EXPECT_EQ(logs.find("task 1"), std::string::npos) << "no stack dump: " << logs;
    EXPECT_FALSE(fs::exists(sock()));
    if (c.spawn) {
      Proc spawn = RunCapture({TAMS_VODU_TESTD, "spawn-daemon", "1001"}, home_);
      EXPECT_EQ(spawn.status, 1) << spawn.out << spawn.err;
      EXPECT_NE(spawn.err.find("FATAL " + reason), std::string::npos) << spawn.err;
      EXPECT_EQ(spawn.err.find("task 1"), std::string::npos) << "no stack dump: " << spawn.err;
    }
    if (c.tool) {
      Proc tool = RunCapture({tamsctl, "status"}, home_);
      EXPECT_EQ(tool.status, 1) << tool.out << tool.err;
      EXPECT_EQ(tool.err, reason + "\n");
    }
    EXPECT_EQ(ReadFile(path), "a file") << "the user's file is left alone";
  }
}

// A state file of version 1 is migrated on start: version 2, and ~/Linux (an empty folder
// here) replaced by a link to the mount point of the guest's files.
TEST_F(ServiceTest, MigratesAVersionOneStateOnStart) {
  const std::string state = home_ + "/.tamsider/vmstate.json";
  fs::create_directories(home_ + "/.tamsider");
  std::ofstream(state) << R"({"version": 1, "arch": "amd64"})";
  fs::create_directories(home_ + "/Linux");
  pid_t pid = StartService();
  ASSERT_TRUE(WaitSocket(pid)) << FgLogs();
  EXPECT_EQ(json::parse(ReadFile(state), nullptr, false), json({{"version", 2}, {"arch", "amd64"}}))
      << ReadFile(state);
  EXPECT_TRUE(fs::is_symlink(home_ + "/Linux"));
  EXPECT_EQ(fs::read_symlink(home_ + "/Linux"), fs::path(home_ + "/Tamsider"));
  EXPECT_NE(FgLogs().find("migrating state from=1 to=2"), std::string::npos) << FgLogs();
  kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid), 0);
}

TEST_F(ServiceTest, SigtermStopsGracefullyAndLeavesACleanRunDir) {
  pid_t pid = StartService();
  ASSERT_TRUE(WaitSocket(pid));
  ASSERT_TRUE(Eventually([&] { return FgLogs().find("[VM] started") != std::string::npos; },
                         milliseconds(5000)));
  kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid), 0);
  EXPECT_EQ(ExitRecord(), WantExit(pid, 0));
  std::string out = FgLogs();
  EXPECT_NE(out.find("Received signal, requesting stop"), std::string::npos) << out;
  EXPECT_NE(out.find("[VM] stopping"), std::string::npos) << out;
  EXPECT_NE(out.find("[VM] stopped"), std::string::npos) << out;
  EXPECT_EQ(out.find("forcing"), std::string::npos) << out;
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(run_dir())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"status", "vodu.version"})) << out;
  EXPECT_FALSE(fs::exists(run_dir() + "/status/running"));
  EXPECT_EQ(fs::status(run_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  // The stop wrote the network's counters into the log directory; the double counts the
  // forwards the service opened.
  std::string stats = ReadFile(home_ + "/.tamsider/log/netstats.txt");
  EXPECT_EQ(stats.rfind("forwards ", 0), 0u) << stats;
  EXPECT_NE(stats, "forwards 0\n") << "the service's forwards were counted";
}

TEST_F(ServiceTest, TwoSigintsInARowForceTheStop) {
  // The guest agent never answers, so only the forced stop can end the machine.
  pid_t pid = StartService({"TAMS_TEST_AGENT_HANG=1"});
  ASSERT_TRUE(WaitSocket(pid));
  kill(pid, SIGINT);
  ASSERT_TRUE(Eventually([&] { return FgLogs().find("requesting stop") != std::string::npos; },
                         milliseconds(5000)));
  kill(pid, SIGINT);
  EXPECT_EQ(WaitExit(pid, milliseconds(10000)), 0);
  std::string out = FgLogs();
  EXPECT_NE(out.find("Received SIGINT twice, forcing stop"), std::string::npos) << out;
  EXPECT_NE(out.find("[VM] stopped"), std::string::npos) << out;
}

TEST_F(ServiceTest, HangingCleanupEndsWithStatus1AndTheStopDeadlockReport) {
  pid_t pid = StartService({"TAMS_TEST_HANG_NETWORK_CLOSE=1"});
  ASSERT_TRUE(WaitSocket(pid));
  auto t0 = Clock::now();
  kill(pid, SIGTERM);
  int status = WaitExit(pid, milliseconds(30000));
  auto took = Clock::now() - t0;
  EXPECT_EQ(status, 1);
  EXPECT_GE(took, std::chrono::seconds(14));
  EXPECT_EQ(ExitRecord(), WantExit(pid, 1));
  std::string err = ReadFile(home_ + "/fg.log.err");
  std::string out = FgLogs();
  EXPECT_NE(out.find("deferred cleanup timed out, exiting"), std::string::npos) << out;
  EXPECT_NE(out.find("cleanup=\"close network\""), std::string::npos) << out;
  size_t at = err.find("stop deadlock: ");
  ASSERT_NE(at, std::string::npos) << err;
  // Only the virtual network's tasks are named: the forwards, not the main task.
  EXPECT_NE(err.find("host forward", at), std::string::npos) << err;
  EXPECT_NE(err.find("[vodu/vnet/forward]", at), std::string::npos) << err;
  EXPECT_EQ(err.find("\"main\"", at), std::string::npos) << err;
}

// A fault in a task ends the service at once with status 2, leaving a crash report.
TEST_F(ServiceTest, AFaultInATaskEndsWithStatus2AndACrashReport) {
  pid_t pid = StartService({"TAMS_TEST_TASK_FAULT=1"});
  EXPECT_EQ(WaitExit(pid, milliseconds(15000)), 2) << FgLogs();
  EXPECT_NE(FgLogs().find("task \"data watcher\" ended by an unhandled fault: injected fault"),
            std::string::npos)
      << FgLogs();
  std::vector<std::string> spool;
  std::error_code ec;
  for (auto& d : fs::directory_iterator(home_ + "/.tamsider/log/crash", ec)) {
    spool.push_back(d.path().string());
  }
  ASSERT_EQ(spool.size(), 1u) << FgLogs();
  nlohmann::json r = nlohmann::json::parse(ReadFile(spool[0]));
  EXPECT_EQ(r["level"], "fatal");
  EXPECT_EQ(r["message"], "fault: injected fault");
  EXPECT_EQ(r["tags"]["kind"], "fault");
  EXPECT_EQ(r["tags"]["task"], "data watcher");
  // The stacks of the live tasks, the faulting one among them.
  EXPECT_NE(r["stack"].get<std::string>().find("\"data watcher\" [vodu]"), std::string::npos)
      << r["stack"];
}

TEST_F(ServiceTest, StopReasonsAboveFourGiveTheirExitStatus) {
  struct Case {
    int reason;
    int status;
  } cases[] = {{5, 101}, {8, 104}, {2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    std::string file = home_ + "/reason";
    fs::remove(file);
    pid_t pid = StartService({"TAMS_TEST_STOP_REASON_FILE=" + file});
    ASSERT_TRUE(WaitSocket(pid));
    std::ofstream(file) << c.reason;
    EXPECT_EQ(WaitExit(pid), c.status) << FgLogs();
    EXPECT_EQ(ExitRecord(), WantExit(pid, c.status));
  }
}

// A Docker engine stand-in on the guest's port 2375 (reached through the service's docker.sock
// forward): records the requests and answers as Debian 12's engine does, API version 1.41 (a
// request for a newer version is refused with the engine's message).
class FakeEngine {
 public:
  explicit FakeEngine(const std::string& path)
      : server_({}, [this](base::http::ServerRequest& req, base::http::ResponseWriter& w) {
          base::Result<std::string> body = req.ReadBody();
          std::string t = req.target();
          {
            std::lock_guard<std::mutex> lock(mu_);
            seen_.push_back(req.method() + " " + t +
                            " auth=" + std::string(req.header().Get("X-Registry-Auth")) +
                            (body && !body->empty() ? " " + *body : ""));
          }
          if (t == "/_ping") {
            w.header().Set("API-Version", "1.41");
            w.WriteHeader(200);
            (void)w.Write("OK");
          } else if (t.starts_with("/v1.43/")) {
            w.header().Set("Content-Type", "application/json");
            w.WriteHeader(400);
            (void)w.Write(
                R"({"message":"client version 1.43 is too new. Maximum supported API version is 1.41"})");
          } else if (t.find("/nope") != std::string::npos) {
            w.WriteHeader(404);
            w.header().Set("Content-Type", "application/json");
            (void)w.Write(R"({"message":"No such container: nope"})");
          } else if (t.find("/stop") != std::string::npos) {
            w.WriteHeader(304);
          } else {
            w.WriteHeader(204);
          }
        }) {
    auto ln = base::http::ListenUnix(path);
    EXPECT_TRUE(ln);
    if (ln) server_.Start(std::move(*ln));
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
  base::http::Server server_;
};

// Every one of the 25 control methods, its parameters spelled as the desktop application sends
// them (keys in snake case), on the real service.
TEST_F(ServiceTest, CurlCallsEveryControlMethod) {
  FakeEngine engine(guest_dir() + "/port-2375.sock");
  pid_t pid = StartService();
  ASSERT_TRUE(WaitSocket(pid)) << FgLogs();

  struct Case {
    std::string method;
    json params;
    json want_result;        // when no error is wanted
    std::string want_error;  // a substring of error.message
  } cases[] = {
      {"Ping", nullptr, nullptr, ""},
      {"ResetConfig", nullptr, nullptr, ""},
      {"SetConfig", json{{"memory_mib", 100}}, nullptr, "memory must be at least 500 MiB"},
      {"SetConfig", json{{"memory_mib", 4096}, {"cpu", 1}}, nullptr, ""},
      // The application's whole record.
      {"SetConfig",
       json{{"memory_mib", 4096},
            {"cpu", 1},
            {"rosetta", false},
            {"network_proxy", "none"},
            {"network_bridge", false},
            {"mount_hide_shared", true},
            {"docker.set_context", false},
            {"setup.use_admin", false},
            {"k8s.enable", false},
            {"k8s.expose_services", true}},
       nullptr, ""},
      // docker.set_context is off now: no docker tool runs, and that is success.
      {"SetDockerContext", nullptr, nullptr, ""},
      {"IsSshConfigWritable", nullptr, true, ""},
      {"InternalReportEnv", json{{"environ", {"A=1"}}}, nullptr, "no active env report request"},
      {"InternalSetDockerRemoteCtxAddr", json{{"addr", "tcp://127.0.0.1:2375"}}, nullptr, ""},
      {"DockerContainerStart", json{{"id", "c1"}}, nullptr, ""},
      {"DockerContainerStop", json{{"id", "c1"}}, nullptr, ""},
      {"DockerContainerKill", json{{"id", "c1"}}, nullptr, ""},
      {"DockerContainerRestart", json{{"id", "c1"}}, nullptr, ""},
      {"DockerContainerPause", json{{"id", "c1"}}, nullptr, ""},
      {"DockerContainerUnpause", json{{"id", "c1"}}, nullptr, ""},
      {"DockerContainerDelete", json{{"id", "nope"}}, nullptr, "[Docker] No such container: nope"},
      {"DockerContainerDelete", json{{"id", "c1?v=true&x="}}, nullptr, ""},
      {"DockerVolumeCreate", json{{"Name", "v1"}, {"Labels", json::object()}}, nullptr, ""},
      {"DockerVolumeCreate",
       json{{"name", "v2"}, {"labels", {{"tams.test", "yes"}}}, {"driver_opts", {{"o", "x"}}}},
       nullptr, ""},
      {"DockerVolumeDelete", json{{"id", "v1"}}, nullptr, ""},
      {"DockerImageDelete", json{{"id", "library/alpine:3"}}, nullptr, ""},
      {"K8sPodDelete", json{{"namespace", "default"}, {"name", "p"}}, nullptr,
       "kubernetes not running"},
      {"K8sServiceDelete", json{{"namespace", "default"}, {"name", "s"}}, nullptr,
       "kubernetes not running"},
      {"GuiReportStarted", nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params.dump());
    json r = Rpc(c.method, c.params);
    EXPECT_EQ(r["jsonrpc"], "2.0");
    EXPECT_EQ(r["id"], 1);
    if (c.want_error.empty()) {
      EXPECT_FALSE(r.contains("error")) << r.dump();
      EXPECT_EQ(r["result"], c.want_result) << r.dump();
    } else {
      ASSERT_TRUE(r.contains("error")) << r.dump();
      EXPECT_TRUE(r["error"]["code"].is_number_integer());
      EXPECT_NE(r["error"]["message"].get<std::string>().find(c.want_error), std::string::npos)
          << r.dump();
    }
  }
  // Host setup in the temporary home: the record, the tool links and the data README.
  json setup = Rpc("StartSetup");
  ASSERT_TRUE(setup.contains("result")) << setup.dump();
  EXPECT_TRUE(setup["result"].contains("admin_symlink_commands")) << setup.dump();
  EXPECT_TRUE(setup["result"].contains("alert_request_add_paths")) << setup.dump();
  EXPECT_TRUE(fs::is_symlink(home_ + "/.tamsider/bin/tamsctl"));
  EXPECT_TRUE(fs::is_symlink(home_ + "/.tamsider/bin/docker"));
  EXPECT_TRUE(fs::exists(home_ + "/.tamsider/shell/init.bash"));
  EXPECT_TRUE(fs::exists(home_ + "/.tamsider/data/README.txt"));
  // A second call finds setup done.
  EXPECT_EQ(Rpc("StartSetup")["result"], json::object());
  json cfg = Rpc("GetConfig");
  EXPECT_EQ(cfg["result"]["memory_mib"], 4096) << cfg.dump();
  EXPECT_EQ(cfg["result"]["cpu"], 1) << cfg.dump();
  EXPECT_EQ(cfg["result"]["mount_hide_shared"], true) << cfg.dump();
  EXPECT_EQ(cfg["result"]["k8s.expose_services"], true) << cfg.dump();
  EXPECT_EQ(cfg["result"]["network_proxy"], "none") << cfg.dump();

  std::vector<std::string> seen = engine.seen();
  std::vector<std::string> want = {
      // The engine is asked for its version first, and spoken to in it.
      "GET /_ping auth=",
      "POST /v1.41/containers/c1/start auth=",
      "POST /v1.41/containers/c1/stop auth=",
      "POST /v1.41/containers/c1/kill auth=",
      "POST /v1.41/containers/c1/restart auth=",
      "POST /v1.41/containers/c1/pause auth=",
      "POST /v1.41/containers/c1/unpause auth=",
      "DELETE /v1.41/containers/nope?force=true auth=",
      // The id cannot add options of its own.
      "DELETE /v1.41/containers/c1%3Fv%3Dtrue%26x%3D?force=true auth=",
      R"(POST /v1.41/volumes/create auth= {"Name":"v1"})",
      R"(POST /v1.41/volumes/create auth= {"DriverOpts":{"o":"x"},"Labels":{"tams.test":"yes"},)"
      R"("Name":"v2"})",
      "DELETE /v1.41/volumes/v1 auth=",
      "DELETE /v1.41/images/library/alpine:3?force=true auth=e30=",
  };
  EXPECT_EQ(seen, want);

  // The three stop methods answer only as the service exits: the reply is null or the
  // connection just ends. Each ends its own run of the service.
  const std::string data_dir = home_ + "/.tamsider/data";
  for (const char* method : {"Stop", "ForceStop", "ResetData"}) {
    SCOPED_TRACE(method);
    if (std::string(method) != "Stop") {
      fs::remove(sock());
      pid = StartService();
      ASSERT_TRUE(WaitSocket(pid)) << FgLogs();
    }
    fs::create_directories(data_dir);
    std::ofstream(data_dir + "/data.img") << "x";
    Proc stop = Curl(json{{"jsonrpc", "2.0"}, {"id", 9}, {"method", method}}.dump());
    EXPECT_TRUE(stop.out.empty() || json::parse(stop.out, nullptr, false)["result"].is_null())
        << stop.out;
    EXPECT_EQ(WaitExit(pid), 0) << FgLogs();
    EXPECT_EQ(fs::exists(data_dir + "/data.img"), std::string(method) != "ResetData")
        << "only ResetData removes the data";
  }
  EXPECT_NE(FgLogs().find("Deleting all data..."), std::string::npos);
}

TEST_F(ServiceTest, BadInputGetsClearErrorsAndLosesNothing) {
  pid_t pid = StartService();
  ASSERT_TRUE(WaitSocket(pid));
  json before = Rpc("GetConfig")["result"];

  struct Case {
    std::string body;
    int code;
  } cases[] = {
      {"{not json", -32700},
      {R"({"jsonrpc":"2.0","id":1,"method":"NoSuchMethod"})", -32601},
      {R"({"jsonrpc":"2.0","id":1,"method":"SetConfig","params":{"memory_mib":"lots"}})", 0},
      {R"({"jsonrpc":"2.0","id":1,"method":"DockerContainerStart","params":{"id":7}})", 0},
      {R"({"jsonrpc":"2.0","id":1,"method":"InternalReportEnv","params":{"environ":"A=1"}})", 0},
      {R"({"jsonrpc":"2.0","id":1,"method":"SetConfig","params":[1,2]})", 0},
      {R"({"jsonrpc":"2.0","id":1})", -32600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Proc r = Curl(c.body);
    ASSERT_EQ(r.status, 0) << r.err;
    json j = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out;
    ASSERT_TRUE(j.contains("error")) << r.out;
    if (c.code != 0) {
      EXPECT_EQ(j["error"]["code"], c.code) << r.out;
    }
    EXPECT_FALSE(j["error"]["message"].get<std::string>().empty());
  }
  // A client that sends half a request and disconnects.
  {
    auto conn = base::http::DialUnix(sock());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        (*conn)->Write("POST / HTTP/1.1\r\nHost: vmrpc\r\nContent-Length: 100\r\n\r\n{\"js"));
    (*conn)->Close();
  }
  EXPECT_EQ(Rpc("GetConfig")["result"], before);
  EXPECT_EQ(Rpc("Ping")["result"], nullptr);

  // Two clients stop at once: both get their answer (or the end of the connection) and the
  // service ends once, cleanly.
  Proc r1, r2;
  std::thread t1([&] { r1 = Curl(R"({"jsonrpc":"2.0","id":1,"method":"Stop"})"); });
  std::thread t2([&] { r2 = Curl(R"({"jsonrpc":"2.0","id":2,"method":"Stop"})"); });
  t1.join();
  t2.join();
  EXPECT_EQ(WaitExit(pid), 0);
  for (const Proc* r : {&r1, &r2}) {
    EXPECT_TRUE(r->out.empty() || json::parse(r->out, nullptr, false)["result"].is_null())
        << r->out;
  }
}

TEST_F(ServiceTest, AnotherUserGetsNothingFromTheControlSocket) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  pid_t pid = StartService();
  ASSERT_TRUE(WaitSocket(pid));
  EXPECT_EQ(fs::status(run_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(sock()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Open the path up, so that only the peer-credential check stands in the way.
  chmod(home_.c_str(), 0755);
  chmod((home_ + "/.tamsider").c_str(), 0755);
  chmod(run_dir().c_str(), 0755);
  chmod(sock().c_str(), 0666);
  std::string path = sock();
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    auto conn = base::http::DialUnix(path);
    if (!conn) _exit(11);
    const char req[] =
        "POST / HTTP/1.1\r\nHost: vmrpc\r\nContent-Length: 39\r\n\r\n"
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"Ping\"}";
    (void)(*conn)->Write(req);
    char buf[256];
    base::Result<size_t> n = (*conn)->Read(buf, sizeof buf);
    _exit(n && *n > 0 ? 12 : 0);  // 0: closed unanswered
  }
  int st = 0;
  waitpid(child, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  // 0: connected and closed unanswered by the peer check; 11: refused before that (the
  // file-system permissions still in the way). Either way nothing was answered.
  EXPECT_TRUE(WEXITSTATUS(st) == 0 || WEXITSTATUS(st) == 11) << WEXITSTATUS(st);
  EXPECT_NE(WEXITSTATUS(st), 12) << "another user's request was answered";
  EXPECT_EQ(Rpc("Ping")["result"], nullptr) << "the owner is still served";
  kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid), 0);
}

}  // namespace
