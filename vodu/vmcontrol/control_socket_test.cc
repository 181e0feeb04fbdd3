// The control server on its real unix socket, against hostile clients: a body nested a million
// levels deep, and thousands of connections that send half a request and then nothing.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/http/socket.h"
#include "base/jsonrpc/client.h"
#include "tests/support/wait.h"
#include "vodu/vmcontrol/server.h"

namespace vodu::vmcontrol {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class NoDocker : public DockerCaller {
 public:
  base::Status Call(const std::string&, const std::string&, const json*) override {
    return base::Ok();
  }
};

// Counts the threads of this process: the kernel keeps one entry per thread in this directory, and
// the dot entries are skipped. The server runs inside the test process, so its threads are
// included. If the directory cannot be opened the result is 0.
size_t ThreadCount() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// A blocking unix-socket connection to `path`, or an invalid fd.
base::UniqueFd Connect(const std::string& path) {
  base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The copy adds no terminator; the zeroed struct and the one byte held back supply it.
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return base::UniqueFd();
  return fd;
}

// send may take only part of the data, so the loop drops what was taken and goes on. MSG_NOSIGNAL
// makes a closed peer a false return here instead of a SIGPIPE that would end the test process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes or a whole response with a Content-Length has arrived.
std::string ReadResponse(int fd) {
  const auto limit = tests::support::Scaled(std::chrono::seconds(10));
  // The count is read as milliseconds: 12500 would become 12 s and 500000 us. The limit bounds
  // each recv, not the whole response.
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[65536];
  for (;;) {
    size_t head_end = out.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      size_t cl = out.find("Content-Length: ");
      // The header counts only when it stands before the blank line, so the same text in a body is
      // ignored. Its name, colon and space take 16 characters.
      if (cl != std::string::npos && cl < head_end) {
        size_t len = std::stoul(out.substr(cl + 16));
        if (out.size() >= head_end + 4 + len) return out;
      }
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // A timeout or an error ends the read just as a close does; the caller then gets whatever
    // came, and its check of the status line fails on an empty text.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

class ControlSocketTest : public ::testing::Test {
 protected:
  ControlSocketTest() {
    char tmpl[] = "/tmp/tcsXXXXXX";
    dir_ = mkdtemp(tmpl);
    sock_ = dir_ + "/vmcontrol.sock";
    ServerDeps d;
    d.done = std::make_shared<base::Queue<base::Token>>(0);
    d.stop = std::make_shared<backend::StopQueue>(1);
    d.docker = std::make_shared<NoDocker>();
    d.setup = NewUnavailableHostSetup(dir_ + "/ssh");
    d.default_data_dir = dir_ + "/data";
    d.data_dir = [] { return std::string(); };
    d.allowed_uid = geteuid();
    done_ = d.done;
    server_ = std::make_unique<VmControlServer>(std::move(d));
  }
  // The order matters: first the server is closed, then closing done_ releases stop requests that
  // wait on it, and only then is the server object destroyed, because that waits for those
  // requests to end.
  ~ControlSocketTest() override {
    if (close_) close_();
    done_->Close();
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void Serve() {
    base::Result<std::function<void()>> c = server_->Serve(sock_);
    ASSERT_TRUE(c) << c.error().message();
    close_ = *c;
  }

  // A new client for each call dials a new connection, which queues behind the ones already made;
  // the idle-connection test relies on that.
  base::Status Ping() {
    base::jsonrpc::Client c({.dial = base::http::UnixDialer(sock_)}, "http://vmrpc");
    base::Result<base::jsonrpc::None> r =
        c.Call<base::jsonrpc::None>("Ping", base::jsonrpc::None{}, std::chrono::seconds(10));
    if (!r) return r.error();
    return base::Ok();
  }

  std::string dir_;
  std::string sock_;
  std::shared_ptr<base::Queue<base::Token>> done_;
  std::unique_ptr<VmControlServer> server_;
  std::function<void()> close_;
};

TEST_F(ControlSocketTest, DeeplyNestedBodiesAreRefusedAndTheServiceGoesOn) {
  Serve();
  struct Case {
    const char* name;
    std::string body;
  };
  const size_t kDeep = 1'000'000;
  const Case cases[] = {
      {"arrays a million deep", std::string(kDeep, '[') + std::string(kDeep, ']')},
      {"objects a million deep",
       [&] {
         // 250,000 levels of five bytes each, a 1, and as many closing braces: 1,500,001 bytes.
         std::string s;
         s.reserve(kDeep * 6);
         for (size_t i = 0; i < kDeep / 4; ++i) s += R"({"a":)";
         return s + "1" + std::string(kDeep / 4, '}');
       }()},
      {"params a million deep", R"({"jsonrpc":"2.0","id":1,"method":"Ping","params":)" +
                                    std::string(kDeep, '[') + std::string(kDeep, ']') + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::UniqueFd fd = Connect(sock_);
    ASSERT_TRUE(fd);
    std::string req =
        "POST / HTTP/1.1\r\nHost: vmrpc\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
    ASSERT_TRUE(SendAll(fd.get(), req));
    std::string resp = ReadResponse(fd.get());
    ASSERT_EQ(resp.rfind("HTTP/1.1 200", 0), 0u) << resp.substr(0, 200);
    // With exceptions off, malformed text gives a value that is not an object, so the next check
    // reports it instead of a throw.
    json answer = json::parse(resp.substr(resp.find("\r\n\r\n") + 4), nullptr, false);
    ASSERT_TRUE(answer.is_object()) << resp;
    EXPECT_EQ(answer["error"]["code"], -32700) << resp;
    EXPECT_NE(answer["error"]["message"].get<std::string>().find("deeper"), std::string::npos)
        << resp;
    ASSERT_TRUE(Ping()) << "the service must still answer";
  }
}

TEST_F(ControlSocketTest, IdleHalfSentRequestsCostNoThreadEach) {
  constexpr size_t kConns = 3000;
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  // Both ends of each connection live in this process: 2 * 3000 descriptors plus 200 for
  // everything else, 6200 in all.
  if (rl.rlim_cur < 2 * kConns + 200) {
    rlimit want = rl;
    want.rlim_cur = std::min<rlim_t>(rl.rlim_max, 2 * kConns + 200);
    if (want.rlim_cur < 2 * kConns + 200 || setrlimit(RLIMIT_NOFILE, &want) != 0) {
      GTEST_SKIP() << "cannot raise RLIMIT_NOFILE to " << 2 * kConns + 200;
    }
  }
  Serve();
  // A first request before the baseline lets any threads it starts count as before, not as a cost
  // of the idle connections.
  ASSERT_TRUE(Ping());
  const size_t before = ThreadCount();

  // Half a head, a whole head with half its body, and a head cut after its request line.
  const std::string partial[] = {
      "POST / HTTP/1.1\r\nHost: vmrpc\r\nContent-Le",
      "POST / HTTP/1.1\r\nHost: vmrpc\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\":\"2.0\",",
      "POST / HTTP/1.1\r\n",
  };
  std::vector<base::UniqueFd> conns;
  conns.reserve(kConns);
  for (size_t i = 0; i < kConns; ++i) {
    base::UniqueFd fd = Connect(sock_);
    ASSERT_TRUE(fd) << "connection " << i << ": " << strerror(errno);
    ASSERT_TRUE(SendAll(fd.get(), partial[i % 3]));
    conns.push_back(std::move(fd));
  }
  // The server takes connections in order: once a later one is answered, all were accepted.
  ASSERT_TRUE(Ping());
  const size_t during = ThreadCount();
  // One thread per connection would add 3000, so a margin of 64 still tells the two designs apart.
  EXPECT_LT(during, before + 64) << "threads before: " << before << ", with " << kConns
                                 << " idle connections: " << during;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Ping());

  // The half-sent requests are still held (not closed early) and answered once they are whole.
  ASSERT_TRUE(SendAll(conns[1].get(), std::string(100 - 17, ' ')));
  std::string resp = ReadResponse(conns[1].get());
  EXPECT_EQ(resp.rfind("HTTP/1.1 200", 0), 0u) << resp.substr(0, 200);
}

}  // namespace
}  // namespace vodu::vmcontrol
