/*
 * Tests the client against a scripted agent on a unix socket and, where a test guest is available,
 * against a real virtual machine. The fixture joins a FakeAgent, a small image file, a health
 * queue and an asleep flag, and Make wires them into a client. Tests queue replies, call the
 * client, then examine the raw request text the agent recorded. The guest test instead boots a
 * machine, waits for its console to announce readiness, and follows the shutdown through the
 * machine's states.
 */
#include "vodu/vclient/vclient.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/http/socket.h"
#include "tests/guest/guest.h"
#include "vodu/vzf/machine.h"
#include "vodu/vzf/native/machine.h"

namespace vodu::vclient {
namespace {

using namespace std::chrono_literals;

// A guest agent double on a unix socket: answers each request with the next canned reply and
// records the requests (one request per connection, as the test guest's stand-in does).
class FakeAgent {
 public:
  FakeAgent() {
    path_ = ::testing::TempDir() + "/agent-" + std::to_string(getpid()) + ".sock";
    // A socket file left under the same name would make bind fail.
    unlink(path_.c_str());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    // Started last, once the socket is listening, because Serve uses fd_ straight away.
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeAgent() {
    // Shutting the listening socket down makes the blocked accept4 return an error, which ends
    // Serve. Only then can the join finish.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    unlink(path_.c_str());
  }
  // Replies are used in the order queued, one per request, so a test queues them before the call
  // they answer.
  void Reply(std::string status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_.push_back({std::move(status), std::move(body)});
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  const std::string& path() const { return path_; }

 private:
  // Handles one connection at a time until accept4 fails. The lock covers only the shared lists,
  // not the socket reads and writes.
  void Serve() {
    while (true) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (true) {
        size_t he = req.find("\r\n\r\n");
        if (he != std::string::npos) {
          size_t cl = req.find("Content-Length: ");
          // 16 is the length of "Content-Length: ", so the number starts right behind it. For a
          // body of "null" the length is 4, and the request is complete 8 bytes past the start of
          // the blank-line marker. Without the header the body counts as empty.
          size_t len = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
          if (req.size() >= he + 4 + len) break;
        }
        ssize_t r = read(c, buf, sizeof buf);
        if (r <= 0) break;
        req.append(buf, static_cast<size_t>(r));
      }
      // Used when no reply is queued, so tests that only look at requests need not script
      // anything.
      std::pair<std::string, std::string> reply{"200 OK", "{}"};
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded before the answer is written, so a client call that has received its answer is
        // already visible in Requests.
        requests_.push_back(req);
        if (!replies_.empty()) {
          reply = replies_.front();
          replies_.erase(replies_.begin());
        }
      }
      // The exact Content-Length lets the client find the end of the body, and "Connection: close"
      // stops it from reusing a connection that is closed right after the reply.
      std::string out = "HTTP/1.1 " + reply.first +
                        "\r\nContent-Length: " + std::to_string(reply.second.size()) +
                        "\r\nConnection: close\r\n\r\n" + reply.second;
      (void)!write(c, out.data(), out.size());
      close(c);
    }
  }
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> replies_;
  std::vector<std::string> requests_;
};

class VClientTest : public ::testing::Test {
 protected:
  VClientTest() {
    // The process id keeps test processes running side by side from sharing an image.
    img_ = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/vclient-data-" +
           std::to_string(getpid()) + ".img";
    std::ofstream(img_) << "x";
  }
  ~VClientTest() override { unlink(img_.c_str()); }
  std::shared_ptr<VClient> Make() {
    Options o;
    o.dial = base::http::UnixDialer(agent_.path());
    o.data_img = img_;
    o.health = health_;
    // The callback reads the fixture's flag through this, so the client must not outlive the
    // fixture.
    o.asleep = [this] { return asleep_.load(); };
    auto vc = VClient::New(std::move(o));
    EXPECT_TRUE(vc);
    return *vc;
  }
  FakeAgent agent_;
  std::string img_;
  std::shared_ptr<base::Queue<bool>> health_ = std::make_shared<base::Queue<bool>>(1);
  std::atomic<bool> asleep_{false};
};

TEST_F(VClientTest, ShutdownPostsNullAsJson) {
  auto vc = Make();
  ASSERT_TRUE(vc->Shutdown());
  auto reqs = agent_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // rfind with position 0 can match only at the start, so this checks the prefix of the request.
  EXPECT_EQ(reqs[0].rfind("POST /sys/shutdown HTTP/1.1\r\n", 0), 0u) << reqs[0];
  EXPECT_NE(reqs[0].find("Host: vcontrol\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].find("Content-Type: application/json\r\n"), std::string::npos);
  // The last 8 bytes are the 4 that end the headers plus the 4 of "null", which proves that
  // nothing else is in the body.
  EXPECT_EQ(reqs[0].substr(reqs[0].size() - 8), "\r\n\r\nnull");
}

TEST_F(VClientTest, ErrorStatusCarriesBodyAndStatusLine) {
  auto vc = Make();
  agent_.Reply("503 Service Unavailable", "busy");
  auto st = vc->Post("sys/wake");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "[vc] busy (503 Service Unavailable)");
  // A good status with an unreadable body fails only because a result is asked for here; the same
  // reply with a null result would pass.
  agent_.Reply("200 OK", "not json");
  nlohmann::json out;
  st = vc->Post("x", nullptr, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("decode resp: ", 0), 0u);
  agent_.Reply("404 Not Found", "");
  auto g = vc->Get("nothing");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "HTTP 404");
}

TEST_F(VClientTest, CheckinReportsOnlyChangesAndRetriesAFailedReport) {
  auto vc = Make();
  agent_.Reply("500 Internal Server Error", "later");
  EXPECT_FALSE(vc->DoCheckin());  // failed: the next check-in reports again
  ASSERT_TRUE(vc->DoCheckin());
  ASSERT_TRUE(vc->DoCheckin());  // unchanged: nothing sent
  auto reqs = agent_.Requests();
  // Other programs may change the host's free space in between; a report goes out only then.
  ASSERT_GE(reqs.size(), 2u);
  // Three calls send at most one request each. At least two are certain, because the failed first
  // report leaves the second with something to send.
  ASSERT_LE(reqs.size(), 3u);
  auto body = [](const std::string& r) { return r.substr(r.find("\r\n\r\n") + 4); };
  for (const auto& r : reqs) {
    EXPECT_EQ(r.rfind("POST /disk/report_stats ", 0), 0u);
    EXPECT_NE(r.find("\"dataImgSize\":"), std::string::npos);
    EXPECT_NE(r.find("\"hostFsSize\":"), std::string::npos);
  }
  EXPECT_EQ(body(reqs[0]), body(reqs[1]));  // the failed report was repeated as it was
  if (reqs.size() == 3) {
    EXPECT_NE(body(reqs[1]), body(reqs[2]));
  }
  size_t before = reqs.size();
  asleep_ = true;
  // Appending 1 MiB changes the image's size, so an unchanged result cannot be the reason that
  // nothing is sent.
  std::ofstream(img_, std::ios::app) << std::string(1 << 20, 'y');
  ASSERT_TRUE(vc->DoCheckin());  // asleep: skipped
  EXPECT_EQ(agent_.Requests().size(), before);
}

TEST_F(VClientTest, HealthTokenRunsACheckinInTheBackground) {
  auto vc = Make();
  ASSERT_TRUE(vc->StartBackground());
  // The loop is already running, so a second start is refused.
  EXPECT_FALSE(vc->StartBackground());
  ASSERT_TRUE(health_->TrySend(true));
  // Polls for up to 2 s (100 times 20 ms). The default interval of 128 s is far longer, so the
  // request seen must come from the token.
  for (int i = 0; i < 100 && agent_.Requests().empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(agent_.Requests().size(), 1u);
  vc->Close();
  // The second call must return at once without joining again.
  vc->Close();
}

TEST(VClientGuestTest, GracefulStopThroughTheGuestAgent) {
  auto g = tests::guest::Find();
  if (!g) GTEST_SKIP() << g.error().message();
  vzf::native::SetGuestSocketPorts({tests::guest::kAgentPort});
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::string console;
  std::mutex mu;
  // Drains the console for the whole run, so that the guest does not block on a full pipe. The
  // text is shared with the waiting loop below, hence the lock.
  std::thread reader([&] {
    char buf[4096];
    ssize_t r;
    while ((r = read(p[0], buf, sizeof buf)) > 0) {
      std::lock_guard<std::mutex> lock(mu);
      console.append(buf, static_cast<size_t>(r));
    }
  });
  vzf::VzSpec s;
  s.Cpus = 1;
  s.Memory = 256ull << 20;
  s.Kernel = g->kernel;
  s.Cmdline = "console=hvc0 quiet";
  s.Console = vzf::ConsoleSpec{in, p[1]};
  s.Vsock = true;
  std::vector<base::UniqueFd> files;
  // Both descriptors now belong to the list that is handed to the machine. The test keeps only
  // p[0], and reader ends once the write end is closed.
  files.emplace_back(in);
  files.emplace_back(p[1]);
  auto created = vzf::Machine::NewMachine(std::move(files), s);
  ASSERT_TRUE(created) << created.error().message();
  auto m = created->machine;
  ASSERT_TRUE(m->Start());
  std::string img = ::testing::TempDir() + "/vclient-guest-" + std::to_string(getpid()) + ".img";
  std::ofstream(img) << "x";
  Options o;
  // The lambda holds its own reference to the machine, so it can connect for as long as the client
  // exists.
  o.dial = [m](base::http::Deadline) -> base::Result<std::unique_ptr<base::http::Stream>> {
    TAMS_ASSIGN_OR_RETURN(base::UniqueFd fd, m->ConnectVsock(tests::guest::kAgentPort));
    return base::http::StreamFromFd(std::move(fd), "vsock:103");
  };
  o.data_img = img;
  o.max_idle_conns = 0;  // the guest's end of a port connection is not seen on the host
  auto vc = VClient::New(std::move(o));
  ASSERT_TRUE(vc);
  // The guest's agent comes up a few seconds after the machine runs.
  base::Status st = base::Error(base::ErrorKind::kUnknown, "not tried");
  // Waits up to 30 s (60 times 500 ms). Running out is not checked here; the check-in below then
  // fails with the cause.
  for (int i = 0; i < 60; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (console.find("tams-guest: ready") != std::string::npos) break;
    }
    std::this_thread::sleep_for(500ms);
  }
  auto ci = (*vc)->DoCheckin();
  ASSERT_TRUE(ci) << ci.error().message();
  auto sd = (*vc)->Shutdown();
  ASSERT_TRUE(sd) << sd.error().message();
  std::vector<int> states;
  // Collects states until kStopped, or until 30 s pass without a new one, in which case the
  // comparison below fails instead of hanging.
  while (true) {
    auto r = m->StateChan().ReceiveFor(std::chrono::seconds(30));
    if (r.status != base::RecvStatus::kOk) break;
    states.push_back(static_cast<int>(*r.value));
    if (*r.value == vzf::MachineState::kStopped) break;
  }
  EXPECT_EQ(states, (std::vector<int>{4, 1, 7, 0}));  // the guest powered itself off
  (*vc)->Close();
  (void)m->Close();
  // Comes after the machine is closed, since read ends only when the write side is gone. After the
  // join the console text can be read without the lock.
  reader.join();
  close(p[0]);
  unlink(img.c_str());
  EXPECT_NE(console.find("tams-guest: agent report_stats {\"dataImgSize\":"), std::string::npos)
      << console;
  EXPECT_NE(console.find("tams-guest: agent shutdown body=null"), std::string::npos) << console;
}

}  // namespace
}  // namespace vodu::vclient
