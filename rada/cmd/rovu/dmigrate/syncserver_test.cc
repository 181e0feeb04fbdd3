// The machine manager's sync server (assets/guest/dockermigrate.py) on loopback: streams are
// unpacked only with this migration's token and only inside the destination's data root.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "rada/sclient/client.h"
#include "vodu/testutil/testutil.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sends one stream: the request line, then the bytes of `tar_path` (may be empty).
void Stream(int port, const std::string& line, const std::string& tar_path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The newline ends the request line, and the archive follows at once on the same connection.
  // With an empty `line` and no archive, the stream is a single newline byte.
  std::string data = line + "\n";
  if (!tar_path.empty()) {
    std::ifstream f(tar_path, std::ios::binary);
    data.append(std::istreambuf_iterator<char>(f), {});
  }
  // A failed ASSERT in a helper returns from the helper alone, so the calling test goes on after
  // it.
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
}

class SyncServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 missing";
    char tmpl[] = "/tmp/tdms-XXXXXX";
    dir_ = mkdtemp(tmpl);
    root_ = dir_ + "/root";
    fs::create_directories(root_ + "/vol");
    fs::create_directories(root_ + "/untouched");
    fs::create_directories(dir_ + "/outside");
    fs::create_directories(dir_ + "/src/sub");
    std::ofstream(dir_ + "/src/sub/file") << "payload\n";
    // Archiving "." from inside src keeps the entries relative ("./sub/file"), so unpacking into
    // root/vol yields root/vol/sub/file, the path the test reads back.
    ASSERT_EQ(system(("tar -C " + dir_ + "/src -cf " + dir_ + "/a.tar .").c_str()), 0);
    sock_ = dir_ + "/rada.sock";
    pid_ = fork();
    if (pid_ == 0) {
      setenv("TAMS_MIGRATION_DATA_ROOT", root_.c_str(), 1);
      execl("/usr/bin/python3", "python3", GUEST_DIR "/dockermigrate.py", "--rpc-socket",
            sock_.c_str(), static_cast<char*>(nullptr));
      // Reached when execl fails. _exit skips the exit handlers and buffered output that the child
      // inherited from the test process.
      _exit(127);
    }
    // Waits up to 200 * 25 ms = 5 s for the server to create its socket. After a timeout the
    // client is still built, and the asserts below decide.
    for (int i = 0; i < 200 && !fs::exists(sock_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    auto r = rada::sclient::RadaClient::New("unix", sock_);
    ASSERT_TRUE(r.has_value());
    rada_ = std::move(*r);
  }
  // gtest also calls this after a skip or a failed assert in SetUp, so each step must cope with a
  // fixture that is half built.
  void TearDown() override {
    rada_.reset();
    // pid_ is -1 before the fork or when it fails, and kill(-1, ...) would signal every process
    // this user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string dir_, root_, sock_;
  pid_t pid_ = -1;
  std::unique_ptr<rada::sclient::RadaClient> rada_;
};

TEST_F(SyncServerTest, TokenAndDestinationAreChecked) {
  const int port = vodu::testutil::FreeTcpPort();
  const std::string token = "0123456789abcdef0123456789abcdef";
  // A start without a token is refused.
  auto st = rada_->InternalDockerMigrationRunSyncServer(port);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("token"), std::string::npos);
  ASSERT_TRUE(rada_->InternalDockerMigrationRunSyncServer(port, token).has_value());
  auto req = [&](uint64_t job, const std::string& dest, const std::string& tok) {
    json j = {{"job_id", job}, {"dirs", {dest}}};
    // Leaving the key out, rather than sending an empty string, tests the request that has no
    // token at all.
    if (!tok.empty()) j["token"] = tok;
    return j.dump();
  };
  const std::string tar = dir_ + "/a.tar";
  // Without the token, or with a wrong one: nothing is written.
  Stream(port, req(1, root_ + "/untouched", ""), tar);
  Stream(port, req(2, root_ + "/untouched", "ffffffffffffffffffffffffffffffff"), tar);
  // An empty probe connection, and a destination outside the data root.
  Stream(port, "", "");
  Stream(port, req(3, dir_ + "/outside", token), tar);
  // As text this path begins with the data root, but it resolves to dir_/outside. A plain prefix
  // comparison would let it through.
  Stream(port, req(4, root_ + "/vol/../../outside", token), tar);
  // The real stream.
  Stream(port, req(5, root_ + "/vol", token), tar);
  // Waiting for job 5 first means its files are unpacked before they are read.
  ASSERT_TRUE(rada_->InternalDockerMigrationWaitSync(5).has_value());
  std::ifstream f(root_ + "/vol/sub/file");
  std::string got((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(got, "payload\n");
  // Both carried the right token, so their error must be about the destination.
  for (uint64_t job : {3, 4}) {
    auto w = rada_->InternalDockerMigrationWaitSync(job);
    ASSERT_FALSE(w.has_value()) << job;
    EXPECT_NE(w.error().message().find("not a directory of the engine"), std::string::npos)
        << w.error().message();
  }
  EXPECT_TRUE(fs::is_empty(dir_ + "/outside"));
  EXPECT_TRUE(fs::is_empty(root_ + "/untouched"));
  ASSERT_TRUE(rada_->InternalDockerMigrationStopSyncServer().has_value());
  // Job 1 came without a token, so waiting for it must give an error as well.
  auto w = rada_->InternalDockerMigrationWaitSync(1);
  EXPECT_FALSE(w.has_value());
}

}  // namespace
