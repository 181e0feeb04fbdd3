// The SYN forwarder with the Linux kernel as the guest: the kernel in a test namespace
// (198.19.248.2) connects to outside addresses through this stack (198.19.248.1, promiscuous and
// spoofing); a test handler dials the host's loopback instead of the address the guest asked for.
// Needs root; skips otherwise.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tcpip/network/ipv4/ipv4.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/transport/tcp/endpoint.h"
#include "pkg/tcpip/transport/tcp/forwarder.h"
#include "pkg/tcpip/transport/tcp/protocol.h"
#include "pkg/tcpip/transport/tcp/tcp_harness_test_util.h"
#include "tests/guestlink/guest_link.h"

namespace pkg::tcpip::transport::tcp {
namespace {

using tests::guestlink::GuestLink;
using tests::guestlink::GuestNamespace;
using tests::guestlink::StackIPv4;

// Carries curl's connections from the guest namespace to loopback sockets and checks what curl
// reports. SetUp builds a stack whose TCP handler passes each request to Handle, which refuses it
// or starts two threads that share a Relay: GuestToHost drains the endpoint into the socket
// through FdWriter, and HostToGuest writes what the socket yields back to the endpoint. A test
// must set loopbackPort_ before it runs curl through Output, because Handle reads it at dial time.
// TearDown ends the relay threads before it closes the stack.
class FdWriter : public io::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  io::IoResult Write(std::span<const uint8_t> d) override {
    size_t done = 0;
    while (done < d.size()) {
      // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error; otherwise SIGPIPE would
      // kill the test process.
      ssize_t n = ::send(fd_, d.data() + done, d.size() - done, MSG_NOSIGNAL);
      // Reports the bytes already sent along with the error, so that a partial write is not taken
      // for an empty one.
      if (n <= 0) return {done, io::IoError::kShortWrite, errno};
      done += static_cast<size_t>(n);
    }
    return {done};
  }

 private:
  int fd_;
};

using testing::SpanPayloader;

// A connection of the test handler: the guest's endpoint and the loopback socket, copied both
// ways by two test threads.
struct Relay {
  std::shared_ptr<endpoint> ep;
  std::unique_ptr<waiter::Queue> wq;
  int fd = -1;
  // `up` copies guest to host and `down` host to guest. Both use `ep` and `fd` until TearDown has
  // joined them.
  std::thread up, down;
};

class ForwarderKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = GuestNamespace::Create();
    if (!ns) GTEST_SKIP() << "cannot make the guest namespace: " << ns.error().message();
    gl_ = std::make_unique<GuestLink>(std::move(*ns));
    if (gl_->ns().Exec("sh -c 'command -v curl >/dev/null'") != 0) {
      GTEST_SKIP() << "curl is not installed";
    }
    stack::Options o;
    o.NetworkProtocols = {network::ipv4::NewProtocol};
    o.TransportProtocols = {NewProtocol({.processors = 2})};
    o.Clock = std::make_shared<FakeClock>();
    s_ = stack::Stack::New(std::move(o));
    ASSERT_FALSE(s_->CreateNIC(1, std::make_shared<tests::guestlink::GuestMACLink>(gl_->link())));
    ASSERT_FALSE(s_->AddProtocolAddress(1, {0x0800, {StackIPv4(), 24}}));
    ASSERT_FALSE(s_->SetPromiscuousMode(1, true));
    ASSERT_FALSE(s_->SetSpoofing(1, true));
    s_->SetRouteTable({{AddressWithPrefix{AddrFrom4({0, 0, 0, 0}), 0}.Subnet(), {}, 1}});
    fwd_ =
        NewForwarder(s_.get(), 0, 65535, [this](ForwarderRequestPtr r) { Handle(std::move(r)); });
    s_->SetTransportProtocolHandler(6, fwd_->HandlerFunc());
  }
  void TearDown() override {
    // TearDown also runs after SetUp has skipped, when there may be no stack yet. Unhooking the
    // handler first keeps new SYNs from reaching the forwarder about to be destroyed.
    if (s_) s_->SetTransportProtocolHandler(6, nullptr);
    fwd_.reset();
    std::vector<std::unique_ptr<Relay>> relays;
    {
      // Takes the list under the lock but joins the threads after releasing it.
      std::lock_guard l(mu_);
      relays = std::move(relays_);
    }
    for (auto& r : relays) {
      // Aborting the endpoint ends GuestToHost's read loop and the socket shutdown wakes
      // HostToGuest's blocking read. The descriptor is closed only after both joins, so neither
      // thread can touch a reused number.
      r->ep->Abort();
      ::shutdown(r->fd, SHUT_RDWR);
      if (r->up.joinable()) r->up.join();
      if (r->down.joinable()) r->down.join();
      ::close(r->fd);
    }
    if (s_) {
      s_->Close();
      s_->Wait();
    }
    s_.reset();
    if (server_ > 0) {
      kill(server_, SIGTERM);
      // Reaps the server so that no zombie stays behind.
      waitpid(server_, nullptr, 0);
    }
    gl_.reset();
  }

  // Dials 127.0.0.1:loopbackPort_ whatever the guest asked for.
  void Handle(ForwarderRequestPtr r) {
    dials_++;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(loopbackPort_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      // Saved before close(), which may overwrite errno. Only a refused dial completes with a
      // reset; another failure completes without one.
      const bool refused = errno == ECONNREFUSED;
      ::close(fd);
      r->Complete(refused);
      return;
    }
    auto rel = std::make_unique<Relay>();
    rel->wq = std::make_unique<waiter::Queue>();
    // The endpoint has to be created before Complete, since a completed request no longer yields
    // one.
    auto ep = r->CreateEndpoint(rel->wq.get());
    r->Complete(false);
    if (!ep) {
      ::close(fd);
      return;
    }
    rel->ep = *ep;
    rel->fd = fd;
    // The threads keep this raw pointer. It stays valid when relays_ grows, because the vector
    // moves the unique_ptr and not the Relay.
    Relay* p = rel.get();
    rel->up = std::thread([p] { GuestToHost(p); });
    rel->down = std::thread([this, p] { HostToGuest(p); });
    std::lock_guard l(mu_);
    relays_.push_back(std::move(rel));
  }

  static void GuestToHost(Relay* r) {
    waiter::ChannelEntry ce(waiter::ReadableMask | waiter::EventHUp | waiter::EventErr);
    // Registered before the first Read, so data arriving between a would-block result and the wait
    // still leaves a notification.
    r->wq->EventRegister(&ce.entry);
    FdWriter w(r->fd);
    for (;;) {
      auto res = r->ep->Read(w, {});
      if (res) continue;
      if (res.error() == ErrWouldBlock) {
        // The 100 ms cap makes the loop try Read again even when no event arrives.
        ce.notifier.WaitFor(std::chrono::milliseconds(100));
        continue;
      }
      ::shutdown(r->fd, SHUT_WR);  // end of the guest's stream, or the endpoint failed
      break;
    }
    // `ce` lives on this thread's stack, so it must leave the queue before the function returns.
    r->wq->EventUnregister(&ce.entry);
  }

  void HostToGuest(Relay* r) {
    std::vector<uint8_t> buf(16384);
    for (;;) {
      ssize_t n = ::read(r->fd, buf.data(), buf.size());
      // End of stream and a read error are treated alike: the guest sees its receiving side end,
      // while its own sending side stays open.
      if (n <= 0) {
        (void)r->ep->Shutdown(ShutdownWrite);
        return;
      }
      SpanPayloader p(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
      // Write may take only part of the chunk. If it takes 10000 of 16384 bytes, the payloader
      // still holds 6384 and the loop offers those next.
      while (p.Len() > 0) {
        auto w = r->ep->Write(p, {});
        if (w) continue;
        if (w.error() != ErrWouldBlock) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }

  // Starts `python3 -m http.server` on a free loopback port serving `dir`.
  bool StartHTTPServer(const std::string& dir) {
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 makes the kernel choose a free port, and getsockname reads back which one. The probe
    // is closed before the server starts so that the server can bind it.
    if (::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(probe);
      return false;
    }
    loopbackPort_ = ntohs(a.sin_port);
    ::close(probe);
    const std::string port = std::to_string(loopbackPort_);
    server_ = fork();
    if (server_ == 0) {
      execl("/usr/bin/python3", "python3", "-m", "http.server", "--bind", "127.0.0.1",
            "--directory", dir.c_str(), port.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit skips the exit handlers and stdio buffers inherited
      // from the test process.
      _exit(127);
    }
    // Polls until the server accepts a connection: 100 tries with 50 ms pauses, about 5 s in
    // total, then gives up.
    for (int i = 0; i < 100; i++) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      a.sin_port = htons(loopbackPort_);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Runs `cmd` in the namespace and returns what it printed.
  std::string Output(const std::string& cmd) {
    const std::string out = "/tmp/tams-fwd-" + std::to_string(getpid()) + ".out";
    // `cmd` sits inside single quotes, so it must contain none itself. Standard error is captured
    // too, because curl writes its trace and errors there.
    gl_->ns().Exec("sh -c '" + cmd + " > " + out + " 2>&1'");
    std::ifstream f(out);
    std::stringstream ss;
    ss << f.rdbuf();
    std::remove(out.c_str());
    return ss.str();
  }

  std::unique_ptr<GuestLink> gl_;
  std::unique_ptr<stack::Stack> s_;
  std::unique_ptr<Forwarder> fwd_;
  // Set by the test body, read on the forwarder's tasks (ordered only through the guest).
  std::atomic<uint16_t> loopbackPort_{0};
  pid_t server_ = -1;
  std::atomic<int> dials_{0};
  std::mutex mu_;
  std::vector<std::unique_ptr<Relay>> relays_;
};

TEST_F(ForwarderKernelTest, RefusedDialReachesCurlAsConnectionRefused) {
  // A loopback port nobody listens on.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // Once the probe is closed nothing listens on this port, so Handle's connect gets ECONNREFUSED.
  loopbackPort_ = ntohs(a.sin_port);
  ::close(probe);
  // curl 7.88 sums a refusal up as "Couldn't connect to server"; its verbose trace names the
  // cause the reset gave it.
  const std::string out = Output("curl -sSv -m 5 http://203.0.113.7:8000/");
  EXPECT_NE(out.find("Connection refused"), std::string::npos) << out;
  EXPECT_EQ(dials_.load(), 1);
  EXPECT_EQ(fwd_->InFlight(), 0u);
}

TEST_F(ForwarderKernelTest, CurlReachesAnHTTPServerOnTheHostsLoopback) {
  // mkdtemp replaces the XXXXXX in place, so this must be a writable array.
  char dir[] = "/tmp/tams-fwd-www-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string body = "forwarded through the stack\n";
  {
    std::ofstream f(std::string(dir) + "/hello.txt");
    f << body;
  }
  ASSERT_TRUE(StartHTTPServer(dir));
  const std::string out = Output("curl -sS -m 5 http://203.0.113.7:8000/hello.txt");
  // The file goes first, because rmdir removes only an empty directory.
  std::remove((std::string(dir) + "/hello.txt").c_str());
  rmdir(dir);
  EXPECT_EQ(dials_.load(), 1);
  // An exact match works because -s hides the progress meter, which would otherwise be captured
  // with the body.
  EXPECT_EQ(out, body);
}

}  // namespace
}  // namespace pkg::tcpip::transport::tcp
