/*
 * Checks the adapters against real processes and against a client whose socket does not exist, so
 * no service has to run. The first tests cover the translation of errors and the refusal of
 * unknown method names. The ProcessTest fixture writes small shell scripts that play the tool or
 * the service, runs them through ProcessAdapter and turns a ManualExecutor by hand until the
 * answer arrives. The last two tests are a pair: one expects a left-behind process to become a
 * child of the test, the other expects that it does not.
 */
#include "app/state/wiring/wiring.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/shell/exec/executor.h"
#include "app/shell/exec/task.h"

namespace app::wiring {
namespace {

using std::chrono::seconds;
using vm::RpcFailure;
using Kind = vm::RpcFailure::Kind;
namespace rpc = shell::rpc;

// One row for each case in ToFailure's switch. The App row shows that its text has no prefix and
// leaves out the code -32000.
TEST(WiringTest, FailuresKeepTheClientsKindAndText) {
  const base::Error cause(base::ErrorKind::kUnavailable, "no socket");
  const struct {
    rpc::RPCError in;
    Kind kind;
    std::string text;
  } cases[] = {
      {rpc::RPCError::HttpStatus(204), Kind::httpStatus, "HTTP status 204"},
      {rpc::RPCError::Decode(cause), Kind::decode, "Decode error: no socket"},
      {rpc::RPCError::Encode(cause), Kind::encode, "Encode error: no socket"},
      {rpc::RPCError::Request(cause), Kind::request, "Request error: no socket"},
      {rpc::RPCError::ReadResponse(cause), Kind::readResponse, "Read response error: no socket"},
      {rpc::RPCError::App(-32000, "machine not found"), Kind::app, "machine not found"},
      {rpc::RPCError::NoResult(), Kind::noResult, "No result"},
      {rpc::RPCError::Eof(), Kind::eof, "Connection lost"},
  };
  for (const auto& c : cases) {
    RpcFailure f = ToFailure(c.in);
    EXPECT_EQ(f.kind, c.kind) << c.text;
    EXPECT_EQ(f.text, c.text);
    // Ties the text to the client's own description as well, so the literals above cannot drift
    // away from it unnoticed.
    EXPECT_EQ(f.text, c.in.description());
  }
}

// Only the methods the view model names go out; anything else fails here, sending nothing.
TEST(WiringTest, UnknownMethodsAreRefusedWithoutACall) {
  exec::ManualExecutor main;
  rpc::JsonRPCClient client("/nonexistent/vmcontrol.sock");
  services::VmService vodu(client);
  services::RadaService rada(client);
  VmServiceAdapter v(main, vodu);
  RadaAdapter r(main, rada);
  exec::Task<vm::RpcStatus> a = v.DockerById("DockerSystemPrune", "x");
  exec::Task<vm::RpcStatus> b = v.K8sDelete("K8sNamespaceDelete", {"default", "x"});
  exec::Task<vm::RpcStatus> c = r.ContainerAction("ContainerWipe", {});
  for (exec::Task<vm::RpcStatus>* t : {&a, &b, &c}) {
    // The main loop has not run yet, so being done here means that the task was complete when the
    // adapter returned it.
    ASSERT_TRUE(t->done());
    ASSERT_FALSE(t->value());
    EXPECT_EQ(t->value().error().kind, Kind::encode);
  }
  EXPECT_EQ(a.value().error().text, "Unknown method DockerSystemPrune");
  // Zero callbacks run: the refusals posted nothing to the main executor.
  EXPECT_EQ(main.RunUntilIdle(), 0u);
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test's name keep tests that run at the same time out of each other's
    // directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("wiring-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Script(const std::string& name, const std::string& body) {
    std::string path = (dir_ / name).string();
    // The stream is a temporary, so the file is closed at the end of this statement. Were it still
    // open for writing, Linux would refuse to execute it.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  // Runs `path args` through the adapter; its answer once the main loop delivered it.
  base::Result<vm::ProcessOutput> Run(ProcessAdapter& a, std::string path,
                                      std::vector<std::string> args,
                                      std::map<std::string, std::string> env = {}) {
    exec::Task<base::Result<vm::ProcessOutput>> t =
        a.Run(std::move(path), std::move(args), std::move(env));
    // The task completes on main_, so that loop has to be turned here. ASSERT_TRUE cannot be used
    // in a function that returns a value.
    EXPECT_TRUE(main_.RunUntil([&] { return t.done(); }, seconds(30)));
    return t.value();
  }

  static std::optional<pid_t> ParentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in parentheses may itself contain spaces and parentheses, so parsing starts after
    // the last one. For "42 (a) b) S 7 ..." the rest is " S 7 ...", which gives state S and parent
    // 7.
    size_t close = all.rfind(')');
    // A process that is gone has no stat file; the text is then empty and there is no parent to
    // report.
    if (close == std::string::npos) return std::nullopt;
    char state = 0;
    int ppid = 0;
    if (sscanf(all.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return std::nullopt;
    return ppid;
  }

  std::filesystem::path dir_;
  exec::ManualExecutor main_;
};

TEST_F(ProcessTest, OutputStatusEnvironmentAndLaunchFailure) {
  ProcessAdapter a(main_, "/nonexistent/vodu");
  // Writes to both streams and exits with 3, to show that they end up in one output and that a
  // nonzero exit still counts as a result.
  std::string tool = Script("tool", "echo out-$WHO; echo err >&2; exit 3\n");
  base::Result<vm::ProcessOutput> r = Run(a, tool, {}, {{"WHO", "compose"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 3);
  EXPECT_EQ(r->output, "out-compose\nerr\n");
  // A program that cannot be started gives an error instead, with no status at all.
  base::Result<vm::ProcessOutput> missing = Run(a, (dir_ / "absent").string(), {});
  EXPECT_FALSE(missing);
}

// The service that spawn-daemon leaves behind becomes this process's child, so its watch
// learns the real wait status ("killed (SIGKILL)"), not the exit record's guess.
TEST_F(ProcessTest, SpawnDaemonLeavesAChildWhoseKillIsSeen) {
  // Sleep's streams are redirected so that it does not hold the script's output open for 60
  // seconds. The script prints the pid and ends, which orphans the sleep.
  std::string vodu = Script("vodu", "sleep 60 >/dev/null 2>&1 &\necho $!\n");
  ProcessAdapter a(main_, vodu);
  base::Result<vm::ProcessOutput> r = Run(a, vodu, {"spawn-daemon"});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->status, 0);
  // stoi stops at the newline that echo added.
  const pid_t pid = std::stoi(r->output);
  // The shell that printed the pid ended: the detached process is ours now.
  ASSERT_TRUE(main_.RunUntil([&] { return ParentOf(pid) == getpid(); }, seconds(10)))
      << "parent " << ParentOf(pid).value_or(-1);

  // Created only after the process has been re-parented, so that the watch starts on a child of
  // this process.
  shell::uievents::DaemonManager dm({.voduExe = vodu, .exitFile = (dir_ / "vodu.exit").string()});
  WatchAdapter w(dm);
  std::optional<ExitReason> seen;  // main thread: the handler posts, as the view model does
  w.WatchPid(pid, [&](ExitReason e) { main_.Post([&seen, e] { seen = e; }); });
  EXPECT_EQ(w.LastPid(), pid);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(main_.RunUntil([&] { return seen.has_value(); }, seconds(10)));
  EXPECT_EQ(seen->kind, ExitReason::Kind::kKilled) << seen->Text();
}

// Another program that leaves a process behind does not make this process its reaper.
TEST_F(ProcessTest, OtherProgramsRunWithoutTheSubreaper) {
  std::string tool = Script("tool", "sleep 30 >/dev/null 2>&1 &\necho $!\n");
  ProcessAdapter a(main_, "/nonexistent/vodu");
  // The argument alone must not switch the subreaper on: the path differs from the adapter's
  // executable, so this is an ordinary run.
  base::Result<vm::ProcessOutput> r = Run(a, tool, {"spawn-daemon"});
  ASSERT_TRUE(r) << r.error().message();
  const pid_t pid = std::stoi(r->output);
  // Read before the kill, since afterwards the entry in /proc may be gone. The shell has already
  // ended by now, so the sleep has its new parent.
  std::optional<pid_t> parent = ParentOf(pid);
  kill(pid, SIGKILL);
  ASSERT_TRUE(parent.has_value());
  EXPECT_NE(*parent, getpid());
}

}  // namespace
}  // namespace app::wiring
