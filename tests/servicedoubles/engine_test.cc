// The service's Docker control methods against a real engine, reached the way the service
// reaches the guest's: a JSON-RPC call on vmcontrol.sock, the service's engine client on its own
// docker.sock, the forward of that socket to the guest's port 2375, and there Debian's dockerd
// (whose API version, 1.41, is older than the one the client starts with).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/fd.h"
#include "tests/dockerd/dockerd.h"
#include "tests/support/wait.h"
#include "vodu/dockerclient/client.h"

// Runs the service executable as a child process in a throwaway home directory and checks each
// control call by its effect on the engine. The fixture starts the engine first, then lays out the
// home whose guest directory leads to it. The test seeds an image and a container straight into
// the engine, spawns the service, and sends calls through curl. State is read back over a second,
// direct engine client, so a wrong answer from the service cannot hide itself. The process id and
// home path are shared by the helpers and by the clean-up.
extern char** environ;

namespace {

using tests::dockerd::FileReader;

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ServiceEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = tests::dockerd::Dockerd::Start();
    if (!d) GTEST_SKIP() << "the Docker engine cannot run here: " << d.error().message();
    engine_ = std::move(*d);
    // mkdtemp rewrites the X's in place, so this must be a writable array. A short base also keeps
    // socket paths within sun_path: the 14 characters here plus "/.tamsider/run/vmcontrol.sock"
    // make 43.
    char tmpl[] = "/tmp/tseXXXXXX";
    home_ = mkdtemp(tmpl);
    fs::create_directories(home_ + "/tmp");
    fs::create_directories(home_ + "/g");
    // The guest's port 2375 is the engine.
    fs::create_symlink(engine_->socket(), home_ + "/g/port-2375.sock");
  }
  // Also runs after a skipped set-up, when pid_ is still -1 and home_ is empty. The pid_ test
  // matters because kill(-1, ...) would signal every process this user may signal. The child is
  // reaped before its home is removed, so it no longer writes there.
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!home_.empty()) fs::remove_all(home_, ec);
  }

  std::string sock() const { return home_ + "/.tamsider/run/vmcontrol.sock"; }
  std::string Logs() const { return ReadFile(home_ + "/out") + ReadFile(home_ + "/err"); }

  void StartService() {
    std::vector<std::string> env;
    // What the test sets replaces what it inherited (the first of two entries would win).
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      bool ours = false;
      // TAMS_VODU_CONFIG is dropped here and not set again below, so the service never sees an
      // inherited value.
      for (const char* name : {"HOME=", "TMPDIR=", "TAMS_TEST_GUEST_DIR=",
                               "TAMS_TEST_NO_FIXED_TCP_FORWARDS=", "TAMS_VODU_CONFIG="}) {
        // A prefix test; the "=" in each name keeps "HOME=" from matching a longer name such as
        // "HOMEPAGE=x".
        ours = ours || v.rfind(name, 0) == 0;
      }
      if (!ours) env.push_back(v);
    }
    env.push_back("HOME=" + home_);
    env.push_back("TMPDIR=" + home_ + "/tmp");
    env.push_back("TAMS_TEST_GUEST_DIR=" + home_ + "/g");
    env.push_back("TAMS_TEST_NO_FIXED_TCP_FORWARDS=1");
    std::vector<char*> envp;
    // These pointers go into the strings of env, so env must not change from here until the spawn.
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (home_ + "/out").c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (home_ + "/err").c_str(), O_WRONLY | O_CREAT, 0644);
    std::string exe = TAMS_VODU_TESTD;
    char* argv[] = {exe.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The control socket appearing is the sign that calls can be made.
    ASSERT_TRUE(tests::support::Eventually([&] { return fs::exists(sock()); }, 10s, 20ms))
        << Logs();
  }

  // A JSON-RPC call with curl, as the application makes it; the error message, or "" when the
  // result is null.
  std::string Rpc(const std::string& method, const json& params) {
    json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    std::string out = home_ + "/curl.out";
    // The request sits inside single quotes in a shell command, so params must not contain a
    // single quote. Curl's own errors land in the same output file.
    std::string cmd = "curl -sS --max-time 60 --unix-socket '" + sock() +
                      "' -H 'Content-Type: application/json' -H 'Host: rpc' -d '" + req.dump() +
                      "' http://rpc/ >'" + out + "' 2>&1";
    int rc = system(cmd.c_str());
    // With exceptions off, bad JSON gives a discarded value, which fails the is_object test below.
    json j = json::parse(ReadFile(out), nullptr, false);
    if (rc != 0 || !j.is_object()) return "curl failed: " + ReadFile(out);
    if (j.contains("error")) return j["error"]["message"].get<std::string>();
    return j["result"].is_null() ? "" : "unexpected result " + j["result"].dump();
  }

  std::unique_ptr<tests::dockerd::Dockerd> engine_;
  std::string home_;
  pid_t pid_ = -1;
};

TEST_F(ServiceEngineTest, DockerMethodsAnswerThroughTheForward) {
  auto client = vodu::dockerclient::Client::NewWithUnixSocket(engine_->socket());
  auto tar = engine_->BusyboxRootfsTar();
  ASSERT_TRUE(tar) << tar.error().message();
  FileReader file(*tar);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(client->Call("POST", "/images/create?fromSrc=-&repo=tams-test/svc&tag=1",
                           vodu::dockerclient::Body::Stream(file, file.size())));
  // A shell running as process 1 would ignore TERM without the trap, and the stop would wait out
  // its grace period. The short sleep lets the trap run soon.
  vodu::dockerclient::ContainerCreateRequest req{
      .Image = "tams-test/svc:1",
      .Cmd = {"sh", "-c", "trap 'exit 0' TERM; while :; do sleep 0.1; done"},
      .HostConfig = vodu::dockerclient::ContainerHostConfig{.NetworkMode = "none"},
  };
  vodu::dockerclient::ContainerCreateResponse created;
  ASSERT_TRUE(client->Call("POST", "/containers/create?name=tams-svc-1",
                           vodu::dockerclient::Body::Json(req), &created));

  StartService();
  const json id{{"id", "tams-svc-1"}};
  EXPECT_EQ(Rpc("DockerContainerStart", id), "") << Logs();
  auto inspect = client->InspectContainer(created.Id);
  ASSERT_TRUE(inspect && inspect->State);
  EXPECT_TRUE(inspect->State->Running);
  EXPECT_EQ(Rpc("DockerContainerStop", id), "");
  inspect = client->InspectContainer(created.Id);
  ASSERT_TRUE(inspect && inspect->State);
  EXPECT_FALSE(inspect->State->Running);
  EXPECT_EQ(Rpc("DockerContainerDelete", id), "");
  EXPECT_EQ(Rpc("DockerContainerDelete", id), "[Docker] No such container: tams-svc-1");

  EXPECT_EQ(Rpc("DockerVolumeCreate", json{{"name", "tams-svc-v"}, {"labels", {{"t", "svc"}}}}),
            "");
  auto volumes = client->ListVolumes();
  ASSERT_TRUE(volumes) << volumes.error().message();
  auto v = std::find_if(volumes->begin(), volumes->end(),
                        [](const vodu::dockerclient::Volume& x) { return x.Name == "tams-svc-v"; });
  ASSERT_NE(v, volumes->end());
  EXPECT_EQ(v->Labels.at("t"), "svc");
  EXPECT_EQ(Rpc("DockerVolumeDelete", json{{"id", "tams-svc-v"}}), "");
  // The container must be gone by now, since the engine refuses to delete an image that one still
  // uses.
  EXPECT_EQ(Rpc("DockerImageDelete", json{{"id", "tams-test/svc:1"}}), "");
  EXPECT_EQ(Rpc("DockerImageDelete", json{{"id", "tams-test/svc:1"}}),
            "[Docker] No such image: tams-test/svc:1");

  kill(pid_, SIGTERM);
  int st = 0;
  ASSERT_EQ(waitpid(pid_, &st, 0), pid_);
  // Already reaped, so TearDown must not signal a number the system may have reused.
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << Logs();
}

}  // namespace
