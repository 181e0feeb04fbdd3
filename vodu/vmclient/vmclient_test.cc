#include "vodu/vmclient/vmclient.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/http/server.h"
#include "base/http/socket.h"
#include "vodu/conf/conf.h"
#include "vodu/coredir/coredir.h"

namespace vodu::vmclient {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A temporary HOME (and TMPDIR, where the lock file lives) for one test, with a stand-in for
// the service executable.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    char tmpl[] = "/tmp/tvcXXXXXX";
    home_ = mkdtemp(tmpl);
    fs::create_directories(home_ + "/tmp");
    setenv("HOME", home_.c_str(), 1);
    setenv("TMPDIR", (home_ + "/tmp").c_str(), 1);
    coredir::ResetForTesting();
  }
  ~ClientTest() override {
    unsetenv("TAMS_VODU_EXE");
    coredir::ResetForTesting();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // Installs a shell script as the service executable.
  void StandIn(const std::string& body) {
    std::string path = home_ + "/vodu";
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
    setenv("TAMS_VODU_EXE", path.c_str(), 1);
  }
  std::string run_dir() const { return home_ + "/.tamsider/run"; }

  std::string home_;
};

TEST_F(ClientTest, EnsureVMNoticesTheSocketWithinAPollInterval) {
  // spawn-daemon starts a "service" that opens the control socket 500 ms later and notes the
  // moment (CLOCK_MONOTONIC, the clock of std::chrono::steady_clock).
  StandIn(
      "mkdir -p \"$HOME/.tamsider/run\"\n"
      "python3 -c '\n"
      "import socket, time, os, sys\n"
      "time.sleep(0.5)\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.bind(os.environ[\"HOME\"] + \"/.tamsider/run/vmcontrol.sock\")\n"
      "s.listen(8)\n"
      "p = os.environ[\"HOME\"] + \"/listening\"\n"
      "open(p + \".tmp\", \"w\").write(str(time.monotonic()))\n"
      "os.rename(p + \".tmp\", p)  # whole, never read empty\n"
      "time.sleep(5)\n"
      "' >/dev/null 2>&1 &\n"
      "echo $!\n");
  ASSERT_FALSE(IsRunning());
  ASSERT_TRUE(EnsureVM());
  double noticed =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  // The stand-in notes the moment just after it listens: wait for that note.
  double listening = 0;
  bool noted = false;
  for (int i = 0; i < 200 && !noted; ++i) {
    std::ifstream in(home_ + "/listening");
    noted = static_cast<bool>(in >> listening);
    if (!noted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(noted);
  double late_ms = (noticed - listening) * 1000;
  RecordProperty("noticed_after_ms", std::to_string(late_ms));
  EXPECT_GE(late_ms, 0);
  // One poll interval, plus scheduling slack on a loaded machine.
  EXPECT_LT(late_ms, 100 + 50) << "noticed " << late_ms << " ms after the socket opened";
  EXPECT_TRUE(IsRunning());
  // With the service running, EnsureVM starts nothing.
  StandIn("echo should-not-run >> \"$HOME/ran\"; echo 1\n");
  ASSERT_TRUE(EnsureVM());
  EXPECT_FALSE(fs::exists(home_ + "/ran"));
}

TEST_F(ClientTest, ServiceThatDiesWhileStartingIsReportedWithItsLog) {
  StandIn(
      "mkdir -p \"$HOME/.tamsider/log\"\n"
      "echo 'vodu is already running (lock): resource temporarily unavailable' "
      "> \"$HOME/.tamsider/log/vodu.log\"\n"
      "true & echo $!\n");
  base::Status st = EnsureVM();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "VM exited unexpectedly; logs:\n"
            "vodu is already running (lock): resource temporarily unavailable\n");
}

// A file where the application directory belongs: the default socket's callers get the error
// or a plain answer, and the process goes on.
TEST_F(ClientTest, NoRunDirectoryIsAnErrorOrNoService) {
  std::ofstream(home_ + "/.tamsider") << "a file";
  const std::string want = "ensure directory: mkdir " + home_ + "/.tamsider: ";
  EXPECT_FALSE(IsRunning());
  base::Result<std::unique_ptr<VmClient>> c = NewClient();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with(want)) << c.error().message();
  base::Result<bool> rada = IsRadaRunning();
  ASSERT_FALSE(rada);
  EXPECT_TRUE(rada.error().message().starts_with(want)) << rada.error().message();
  EXPECT_EQ(GuestStartLimit(), kStartLimit);
  // A given socket needs no run directory.
  EXPECT_TRUE(NewClient(home_ + "/elsewhere.sock"));
}

TEST_F(ClientTest, GuestStartLimitFollowsTheServicesAccelerator) {
  const std::string file = vodu::conf::RunDir().value_or("") + "/" + kAccelFile;
  EXPECT_EQ(GuestStartLimit(), kStartLimit);  // no file: no service told otherwise
  struct Case {
    const char* text;
    std::chrono::seconds want;
  };
  const Case cases[] = {
      {"tcg\n", kEmulatedStartLimit}, {"kvm\n", kStartLimit},
      {"tcg", kEmulatedStartLimit},   {"", kStartLimit},
      {"tcgx\n", kStartLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(file) << c.text;
    EXPECT_EQ(GuestStartLimit(), c.want);
  }
}

TEST_F(ClientTest, SpawnDaemonOutputMustBeOnlyThePid) {
  struct Case {
    std::string script;
    std::string want;  // error prefix, or "" for success
  } cases[] = {
      {"echo '  4242 '\n", ""},
      {"echo warning: something; echo 4242\n", "parse pid: "},
      {"echo\n", "parse pid: "},
      {"echo 4242; exit 2\n", "run command '["},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    StandIn(c.script);
    base::Result<pid_t> pid = SpawnDaemon("77");
    if (c.want.empty()) {
      ASSERT_TRUE(pid) << pid.error().message();
      EXPECT_EQ(*pid, 4242);
    } else {
      ASSERT_FALSE(pid);
      EXPECT_EQ(pid.error().message().rfind(c.want, 0), 0u) << pid.error().message();
    }
  }
}

TEST_F(ClientTest, SyntheticKillWithoutLockHolderSignalsNobody) {
  EXPECT_TRUE(SyntheticKill());
  EXPECT_TRUE(TerminateOrKill(milliseconds(10)));
}

// A control server stand-in that answers Ping and drops the connection on Stop without any
// reply, as the real service does when it exits.
TEST_F(ClientTest, StopCountsAConnectionLostBeforeTheReplyAsSuccess) {
  fs::create_directories(run_dir());
  std::string sock = run_dir() + "/vmcontrol.sock";
  base::http::Server server({}, [](base::http::ServerRequest& req, base::http::ResponseWriter& w) {
    base::Result<std::string> body = req.ReadBody();
    if (!body) return;
    if (body->find("\"Ping\"") != std::string::npos) {
      w.header().Set("Content-Type", "application/json");
      (void)w.Write(R"({"jsonrpc":"2.0","id":1,"result":null})");
      return;
    }
    if (body->find("\"SetConfig\"") != std::string::npos) {
      w.header().Set("Content-Type", "application/json");
      (void)w.Write(
          R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"memory must be at least 500 MiB"}})");
      return;
    }
    // Stop, ForceStop, ResetData: the process ends before it answers.
    const_cast<base::http::Stream&>(req.stream()).Close();
  });
  auto ln = base::http::ListenUnix(sock);
  ASSERT_TRUE(ln);
  server.Start(std::move(*ln));

  base::Result<std::unique_ptr<VmClient>> c = NewClient();
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->Ping());
  EXPECT_TRUE((*c)->Stop());
  EXPECT_TRUE((*c)->ForceStop());
  EXPECT_TRUE((*c)->ResetData()) << "a reset that ends the service is a success";
  base::Status bad = (*c)->SetConfig({{"memory_mib", 1}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "[-32000] memory must be at least 500 MiB");
  server.Shutdown();
}

}  // namespace
}  // namespace vodu::vmclient
