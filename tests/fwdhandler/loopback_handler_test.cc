// The loopback handler behind the SYN forwarder, with the Linux kernel in a test namespace as the
// guest (198.19.248.2, default route through the stack at 198.19.248.1) and real programs on both
// ends: curl and nc in the namespace, listeners on this host's 127.0.0.1. Needs root; skips
// otherwise.
#include "tests/fwdhandler/loopback_handler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tcpip/network/ipv4/ipv4.h"
#include "pkg/tcpip/network/ipv6/ipv6.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/transport/tcp/protocol.h"
#include "tests/guestlink/guest_link.h"

namespace tests::fwdhandler {
namespace {

namespace tcpip = pkg::tcpip;
namespace tcp = pkg::tcpip::transport::tcp;
using guestlink::GuestLink;
using guestlink::GuestNamespace;

// A listening socket on 127.0.0.1 with a free port.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  // The next connection, or -1 after `ms` without one.
  int Accept(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  // Closes the socket: the port is then one nobody listens on.
  void Close() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Reads until end of stream or `ms` without data; returns what came and whether the stream ended.
std::pair<std::string, bool> ReadToEnd(int fd, int ms) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return {out, false};
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return {out, true};
    if (n < 0) return {out, false};
    out.append(buf, static_cast<size_t>(n));
  }
}

bool WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class LoopbackHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = GuestNamespace::Create();
    if (!ns) GTEST_SKIP() << "cannot make the guest namespace: " << ns.error().message();
    gl_ = std::make_unique<GuestLink>(std::move(*ns));
    for (const char* tool : {"curl", "nc"}) {
      if (gl_->ns().Exec(std::string("sh -c 'command -v ") + tool + " >/dev/null'") != 0) {
        GTEST_SKIP() << tool << " is not installed";
      }
    }
    tcpip::stack::Options o;
    o.NetworkProtocols = {tcpip::network::ipv4::NewProtocol, tcpip::network::ipv6::NewProtocol};
    o.TransportProtocols = {tcp::NewProtocol({.processors = 2})};
    s_ = tcpip::stack::Stack::New(std::move(o));
    ASSERT_FALSE(s_->CreateNIC(1, std::make_shared<guestlink::GuestMACLink>(gl_->link())));
    ASSERT_FALSE(s_->AddProtocolAddress(1, {0x0800, {guestlink::StackIPv4(), 24}}));
    ASSERT_FALSE(s_->SetPromiscuousMode(1, true));
    ASSERT_FALSE(s_->SetSpoofing(1, true));
    ASSERT_FALSE(s_->AddProtocolAddress(1, {0x86dd, {guestlink::StackIPv6(), 64}}));
    s_->SetRouteTable(
        {{tcpip::AddressWithPrefix{tcpip::AddrFrom4({0, 0, 0, 0}), 0}.Subnet(), {}, 1},
         {tcpip::AddressWithPrefix{tcpip::AddrFrom16({}), 0}.Subnet(), {}, 1}});
  }

  // Installs the forwarder with a handler that sends every port to `port`.
  void StartForwarder(uint16_t port, size_t buffer = 0) {
    auto h = LoopbackHandler::Create(
        {.port_map = [port](uint16_t) { return port; }, .buffer_size = buffer});
    ASSERT_TRUE(h.has_value()) << h.error().message();
    h_ = std::move(*h);
    fwd_ = tcp::NewForwarder(s_.get(), 0, 65535, h_->Handler());
    s_->SetTransportProtocolHandler(6, fwd_->HandlerFunc());
  }

  void TearDown() override {
    if (s_) s_->SetTransportProtocolHandler(6, nullptr);
    fwd_.reset();
    if (s_) {
      s_->Close();
      s_->Wait();
    }
    h_.reset();
    s_.reset();
    gl_.reset();
  }

  // Runs `cmd` in the namespace; returns its exit status and what it printed.
  std::pair<int, std::string> Run(const std::string& cmd) {
    const std::string out = "/tmp/tams-fwdh-" + std::to_string(getpid()) + ".out";
    const int rc = gl_->ns().Exec("sh -c '{ " + cmd + "; } > " + out + " 2>&1'");
    std::string text = ReadFile(out);
    std::remove(out.c_str());
    return {rc, text};
  }

  // Waits until the handler has no connection open.
  bool AwaitIdle() {
    for (int i = 0; i < 200; i++) {
      if (h_->GetStats().open == 0 && fwd_->InFlight() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::unique_ptr<GuestLink> gl_;
  std::unique_ptr<tcpip::stack::Stack> s_;
  std::unique_ptr<LoopbackHandler> h_;
  std::unique_ptr<tcp::Forwarder> fwd_;
};

TEST_F(LoopbackHandlerTest, RefusedDialResetsTheGuest) {
  LoopbackListener l;
  ASSERT_TRUE(l.ok());
  const uint16_t port = l.port();
  l.Close();
  StartForwarder(port);
  // curl 7.88 sums a refusal up as "Couldn't connect to server"; its verbose trace names the
  // cause the reset gave it.
  auto [rc, out] = Run("curl -sSv -m 5 http://203.0.113.7:8000/");
  EXPECT_NE(rc, 0);
  EXPECT_NE(out.find("Connection refused"), std::string::npos) << out;
  const LoopbackStats st = h_->GetStats();
  EXPECT_EQ(st.requests, 1u);
  EXPECT_EQ(st.refused, 1u);
  EXPECT_EQ(st.connections, 0u);
  EXPECT_EQ(fwd_->InFlight(), 0u);
}

TEST_F(LoopbackHandlerTest, HandshakeAndCloseAreCarriedBothWays) {
  LoopbackListener l;
  ASSERT_TRUE(l.ok());
  StartForwarder(l.port());
  // The guest connects and, with nothing to send, ends its side at once (-N: shut down the
  // socket at the end of stdin) and waits for the host's end.
  std::thread guest([&] { Run("nc -N -w 5 203.0.113.7 9 < /dev/null"); });
  const int fd = l.Accept(5000);
  ASSERT_GE(fd, 0) << "the handler never dialled the host's loopback";
  // The guest's FIN arrives as the end of the host socket's stream.
  auto [got, ended] = ReadToEnd(fd, 5000);
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, "");
  // The host's end goes back as the endpoint's FIN: nc then exits by itself.
  ::shutdown(fd, SHUT_WR);
  guest.join();
  ::close(fd);
  EXPECT_TRUE(AwaitIdle());
  const LoopbackStats st = h_->GetStats();
  EXPECT_EQ(st.connections, 1u);
  EXPECT_EQ(st.resets, 0u);
  EXPECT_EQ(st.refused, 0u);
}

TEST_F(LoopbackHandlerTest, GuestResetReachesTheHostSocket) {
  LoopbackListener l;
  ASSERT_TRUE(l.ok());
  StartForwarder(l.port());
  // curl gives up after a second and closes with a reset (its connection is still waiting for
  // a response it never gets).
  std::thread guest([&] { Run("curl -s -m 1 http://203.0.113.7:8000/"); });
  const int fd = l.Accept(5000);
  ASSERT_GE(fd, 0);
  guest.join();
  // Whatever curl's close was, the host socket ends: by reset or end of stream.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  ::close(fd);
  EXPECT_TRUE(AwaitIdle());
}

TEST_F(LoopbackHandlerTest, HostResetReachesTheGuest) {
  LoopbackListener l;
  ASSERT_TRUE(l.ok());
  StartForwarder(l.port());
  std::pair<int, std::string> guest_result;
  std::thread guest([&] { guest_result = Run("curl -sS -m 5 http://203.0.113.7:8000/"); });
  const int fd = l.Accept(5000);
  ASSERT_GE(fd, 0);
  // Wait for the request, then reset the connection (close with a zero linger).
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_GT(::read(fd, buf, sizeof buf), 0);
  const linger lg{.l_onoff = 1, .l_linger = 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
  guest.join();
  EXPECT_NE(guest_result.first, 0);
  EXPECT_NE(guest_result.second.find("Connection reset by peer"), std::string::npos)
      << guest_result.second;
  EXPECT_TRUE(AwaitIdle());
  EXPECT_EQ(h_->GetStats().resets, 1u);
}

TEST_F(LoopbackHandlerTest, BytesAndHalfClosesCrossBothWays) {
  LoopbackListener l;
  ASSERT_TRUE(l.ok());
  // A small buffer, so that the host-to-guest copy has to wait for the endpoint many times.
  StartForwarder(l.port(), 4096);
  std::string request;
  for (int i = 0; i < 5000; i++) request += "line " + std::to_string(i) + "\n";
  char dir[] = "/tmp/tams-fwdh-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out";
  {
    std::ofstream f(in);
    f << request;
  }
  // The guest sends the request, ends its side and keeps reading the host's answer.
  std::thread guest([&] { Run("nc -N -w 10 203.0.113.7 7 < " + in + " > " + out); });
  const int fd = l.Accept(5000);
  ASSERT_GE(fd, 0);
  auto [got, ended] = ReadToEnd(fd, 5000);
  EXPECT_TRUE(ended) << "the guest's end of stream did not arrive";
  EXPECT_EQ(got.size(), request.size());
  EXPECT_EQ(got, request);
  // The answer is written after the guest's side has ended (half-open connection), 1 MiB of it.
  std::string answer;
  while (answer.size() < (1u << 20)) answer += got;
  answer.resize(1u << 20);
  EXPECT_TRUE(WriteAll(fd, answer));
  ::shutdown(fd, SHUT_WR);
  guest.join();
  ::close(fd);
  const std::string received = ReadFile(out);
  std::remove(in.c_str());
  std::remove(out.c_str());
  rmdir(dir);
  EXPECT_EQ(received.size(), answer.size());
  EXPECT_TRUE(received == answer);
  EXPECT_TRUE(AwaitIdle());
  const LoopbackStats st = h_->GetStats();
  EXPECT_EQ(st.bytes_to_host, request.size());
  EXPECT_EQ(st.bytes_to_guest, answer.size());
  EXPECT_EQ(st.resets, 0u);
}

// `python3 -m http.server` on this host's loopback (127.0.0.1 or ::1), serving one text file.
class HTTPServer {
 public:
  explicit HTTPServer(bool v6) : v6_(v6) {
    LoopbackListener probe;
    if (!probe.ok()) return;
    port_ = probe.port();
    probe.Close();
    char dir[] = "/tmp/tams-fwdh-www-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    for (int i = 0; i < 20000; i++)
      body_ += "forwarded through the stack " + std::to_string(i) + "\n";
    {
      std::ofstream f(dir_ + "/file.txt");
      f << body_;
    }
    const std::string p = std::to_string(port_);
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/bin/python3", "python3", "-m", "http.server", "--bind", v6 ? "::1" : "127.0.0.1",
            "--directory", dir_.c_str(), p.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100 && !up_; i++) {
      int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
      sockaddr_storage ss{};
      socklen_t len;
      if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port_);
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
      } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port_);
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
      }
      up_ = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
      ::close(fd);
      if (!up_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~HTTPServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
      std::remove((dir_ + "/file.txt").c_str());
      rmdir(dir_.c_str());
    }
  }
  bool up() const { return up_; }
  uint16_t port() const { return port_; }
  const std::string& body() const { return body_; }

 private:
  bool v6_;
  bool up_ = false;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string dir_;
  std::string body_;
};

TEST_F(LoopbackHandlerTest, CurlFetchesFromAnHTTPServerOnLoopback) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  HTTPServer server(false);
  ASSERT_TRUE(server.up());
  const std::string& body = server.body();
  const uint16_t port = server.port();
  StartForwarder(port);
  // Several fetches at once, all on the one loop task.
  auto [rc, out] =
      Run("for i in 1 2 3 4; do curl -sS -m 10 -o /tmp/tams-fwdh-$i.got "
          "http://203.0.113.7:8000/file.txt & done; wait");
  std::vector<std::string> got;
  for (int i = 1; i <= 4; i++) {
    const std::string f = "/tmp/tams-fwdh-" + std::to_string(i) + ".got";
    got.push_back(ReadFile(f));
    std::remove(f.c_str());
  }
  EXPECT_EQ(rc, 0) << out;
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].size(), body.size());
    EXPECT_TRUE(got[i] == body);
  }
  EXPECT_TRUE(AwaitIdle());
  const LoopbackStats st = h_->GetStats();
  EXPECT_EQ(st.connections, 4u);
  EXPECT_EQ(st.resets, 0u);
  // The bodies and four response headers.
  EXPECT_GT(st.bytes_to_guest, 4 * body.size());
  EXPECT_LT(st.bytes_to_guest, 4 * (body.size() + 1024));
}

// IPv6 from the guest: `curl -6` to an outside address reaches the server on the host's ::1.
TEST_F(LoopbackHandlerTest, CurlOverIPv6FetchesFromAnHTTPServerOnLoopback) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  HTTPServer server(true);
  if (!server.up()) GTEST_SKIP() << "no IPv6 loopback on this host";
  StartForwarder(server.port());
  const std::string got = "/tmp/tams-fwdh-" + std::to_string(getpid()) + ".got6";
  auto [rc, out] = Run("curl -6 -sS -m 10 -o " + got + " 'http://[2001:db8::7]:8000/file.txt'");
  const std::string body = ReadFile(got);
  std::remove(got.c_str());
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(body.size(), server.body().size());
  EXPECT_TRUE(body == server.body());
  EXPECT_TRUE(AwaitIdle());
  const LoopbackStats st = h_->GetStats();
  EXPECT_EQ(st.connections, 1u);
  EXPECT_EQ(st.resets, 0u);
}

}  // namespace
}  // namespace tests::fwdhandler
