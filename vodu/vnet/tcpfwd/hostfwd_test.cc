// Host forwards without a guest: the VM-socket forwards over a fake dialer whose connections are
// socket pairs served by an echo task, and the address rules of the TCP listener that need no
// privileged port. The privileged-port rules run in a namespace in kernel_test.cc.
#include "vodu/vnet/tcpfwd/hostfwd.h"

#include <gtest/gtest.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "vodu/vnet/pellitonaddr/pellitonaddr.h"
#include "vodu/vnet/proxy/manager.h"
#include "vodu/vnet/tcpfwd/tcpfwd_test_util.h"

namespace vodu::vnet::tcpfwd {
namespace {

using testing::ConnectTo;
using testing::Pattern;
using testing::ReadToEnd;
using testing::WriteAll;

// A fake VM-socket dialer: each dial is a socket pair whose far end an echo thread serves.
class EchoVm {
 public:
  // Blocks until every echo thread has seen its peer close or a read or write fail. The tests
  // declare the EchoVm ahead of the loops and forwards, so it is destroyed after them.
  ~EchoVm() {
    for (auto& t : threads_) t.join();
  }
  // The returned function captures `this`, so the EchoVm has to outlive each forward that holds
  // it.
  VsockDialFunc Dialer() {
    return [this]() -> base::Result<base::UniqueFd> {
      // Counted before the `fail_` check, so a dial that is made to fail still adds one to the
      // total the tests compare.
      dials_++;
      if (fail_) return base::Error(base::ErrorKind::kUnavailable, "no VM socket listener");
      int sp[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) {
        return base::Error::FromErrno(errno, "socketpair");
      }
      // The thread owns the far end through its capture, while the near end goes to the forward.
      // Once the forward's side stops sending, read returns 0, the loop ends and the shutdown
      // passes the end of stream back.
      threads_.emplace_back([fd = base::UniqueFd(sp[1])] {
        char buf[65536];
        for (;;) {
          const ssize_t n = ::read(fd.get(), buf, sizeof buf);
          if (n <= 0) break;
          if (!WriteAll(fd.get(), std::string(buf, static_cast<size_t>(n)))) break;
        }
        ::shutdown(fd.get(), SHUT_WR);
      });
      return base::UniqueFd(sp[0]);
    };
  }
  std::atomic<int> dials_{0};
  // Atomic because the test thread sets it while the dialer reads it on the loop.
  std::atomic<bool> fail_{false};

 private:
  // No lock guards the vector: the tests use a single loop, and dials append to it only there.
  std::vector<std::thread> threads_;  // joined after the loop stopped (the test's order)
};

// Returns an empty descriptor when the connect fails. The zeroed `sa` supplies the byte that
// terminates the path, since memcpy copies none.
base::UniqueFd ConnectUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  base::UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(c.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return {};
  return c;
}

// Sends `data`, ends the write side, returns what came back before the end of stream.
std::string RoundTrip(int fd, const std::string& data) {
  std::string got;
  // Reading has to run beside the writing. The echo returns data while the client still sends, so
  // with 3 MiB and nobody reading, the socket buffers would fill in both directions and WriteAll
  // would block for good.
  std::thread reader([&] { got = ReadToEnd(fd, 5000).first; });
  WriteAll(fd, data);
  ::shutdown(fd, SHUT_WR);
  // The join also makes `got` readable here, as the reader thread writes it without a lock.
  reader.join();
  return got;
}

TEST(VsockHostForwardTest, TcpAndUnixForwardsReachTheVmSocket) {
  EchoVm vm;
  auto loops = relay::Loops::Create(1, base::Clock::Real());
  ASSERT_TRUE(loops.has_value());
  relay::EventLoop* loop = (*loops)->At(0);
  auto tf = StartTcpVsockHostForward(loop, "127.0.0.1:0", vm.Dialer());
  ASSERT_TRUE(tf.has_value()) << tf.error().message();
  ASSERT_NE((*tf)->TcpPort(), 0);
  const std::string path = "/tmp/tams-vsockfwd-" + std::to_string(getpid()) + ".sock";
  // Binding a unix socket fails if the path already exists, and the forward leaves removing a
  // left-over file to its caller.
  std::remove(path.c_str());
  auto uf = StartUnixVsockHostForward(loop, path, vm.Dialer());
  ASSERT_TRUE(uf.has_value()) << uf.error().message();
  EXPECT_EQ((*uf)->TcpPort(), 0);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // 3 << 20 is 3145728 bytes, 48 times the echo thread's 65536-byte buffer, so the relay has to
  // carry many partial reads and writes in order.
  const std::string data = Pattern(3 << 20, 9);
  {
    SCOPED_TRACE("tcp");
    base::UniqueFd c = ConnectTo("127.0.0.1", (*tf)->TcpPort());
    ASSERT_TRUE(c.valid());
    const std::string got = RoundTrip(c.get(), data);
    EXPECT_EQ(got.size(), data.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data; the size
    // check above gives the useful detail.
    EXPECT_TRUE(got == data);
  }
  {
    SCOPED_TRACE("unix");
    base::UniqueFd c = ConnectUnix(path);
    ASSERT_TRUE(c.valid());
    const std::string got = RoundTrip(c.get(), data);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
  }
  {
    SCOPED_TRACE("the VM socket cannot be opened");
    // The client's connect still succeeds, because the listener takes the connection before any
    // dial is made. The failure reaches the client as an end of stream without data.
    vm.fail_ = true;
    base::UniqueFd c = ConnectTo("127.0.0.1", (*tf)->TcpPort());
    ASSERT_TRUE(c.valid());
    auto [got, ended] = ReadToEnd(c.get(), 5000);
    EXPECT_TRUE(ended);
    EXPECT_EQ(got, "");
  }
  // One dial for the TCP round trip, one for the unix one and one for the failed attempt.
  EXPECT_EQ(vm.dials_.load(), 3);
  const uint16_t port = (*tf)->TcpPort();
  EXPECT_TRUE((*tf)->Close().has_value());
  EXPECT_TRUE((*uf)->Close().has_value());
  EXPECT_FALSE(ConnectTo("127.0.0.1", port).valid()) << "the listener outlived Close";
  EXPECT_FALSE(std::filesystem::exists(path));
  (*loops)->Stop();
}

// The TCP VM-socket forward serves only this user's programs: a client of another uid on this
// host is closed without a dial.
TEST(VsockHostForwardTest, TcpForwardRefusesClientsOfAnotherUser) {
  // Only root may switch to another uid with setpriv.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  EchoVm vm;
  auto loops = relay::Loops::Create(1, base::Clock::Real());
  ASSERT_TRUE(loops.has_value());
  auto tf = StartTcpVsockHostForward((*loops)->At(0), "127.0.0.1:0", vm.Dialer());
  ASSERT_TRUE(tf.has_value()) << tf.error().message();
  const uint16_t port = (*tf)->TcpPort();
  if (std::system("command -v socat >/dev/null && command -v setpriv >/dev/null") != 0) {
    GTEST_SKIP() << "socat or setpriv is not installed";
  }
  struct Case {
    const char* name;
    // Put in front of socat in the shell command; an empty text runs socat as the test's own user.
    const char* as;    // how the client runs
    const char* want;  // what it reads back
  } cases[] = {{"another user", "setpriv --reuid=65534 --regid=65534 --clear-groups", ""},
               {"the service's user", "", "ping"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The option -t 5 lets socat wait up to five seconds for the echo after its input has ended;
    // without it the reply could be cut off.
    const std::string cmd = std::string("printf ping | ") + c.as +
                            " socat -t 5 - TCP:127.0.0.1:" + std::to_string(port) + " 2>/dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string got;
    char buf[64];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) got.append(buf, n);
    pclose(f);
    EXPECT_EQ(got, c.want);
  }
  // Only the second case reaches the dialer, which shows that the refused client was dropped
  // before a dial and not after one.
  EXPECT_EQ(vm.dials_.load(), 1);
  EXPECT_TRUE((*tf)->Close().has_value());
  (*loops)->Stop();
}

TEST(ListenTCPTest, AddressesThatAreRefused) {
  // The texts cover a missing port, an IPv6 address without brackets or with an unclosed one,
  // ports outside 0 to 65535 or not numeric, and a host name, which is not resolved.
  for (const char* bad : {"", "127.0.0.1", "[::1]", "::1:80", "127.0.0.1:70000", "127.0.0.1:x",
                          "localhost:80", "[::1:80", "127.0.0.1:-1"}) {
    SCOPED_TRACE(bad);
    auto l = ListenTCP(bad);
    ASSERT_FALSE(l.has_value());
    EXPECT_TRUE(l.error().Is(base::ErrorKind::kInvalidArgument)) << l.error().message();
  }
}

TEST(ParseGuestAddressTest, GuestTexts) {
  auto a = ParseGuestAddress(1, "198.19.248.2:2375");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->nic, 1);
  EXPECT_EQ(a->addr.String(), "198.19.248.2");
  EXPECT_EQ(a->port, 2375);
  auto b = ParseGuestAddress(1, "[fd07:b51a:cc66:f0::2]:22");
  ASSERT_TRUE(b.has_value());
  // 16 bytes, so the bracketed text was parsed as an IPv6 address.
  EXPECT_EQ(b->addr.Len(), 16);
  EXPECT_EQ(b->port, 22);
  EXPECT_FALSE(ParseGuestAddress(1, "198.19.248.2").has_value());
}

// The host NAT addresses go to this host's loopback, refused ones once more on the other family;
// the dial text names the address dialled last.
TEST(DialForwardTest, HostNatAddressesGoToLoopbackWithTheOtherFamilyAsFallback) {
  uint16_t port6 = 0, port4 = 0;
  base::UniqueFd l6 = testing::ListenOn("::1", 0, &port6);
  if (!l6.valid()) GTEST_SKIP() << "no IPv6 loopback here";
  base::UniqueFd l4 = testing::ListenOn("127.0.0.1", 0, &port4);
  // Listening and then closing yields a port number on which nothing listens, so a dial to it is
  // refused. `port4` holds this listener's port when it is copied below.
  base::UniqueFd closed = testing::ListenOn("127.0.0.1", 0, &port4);
  uint16_t free_port = port4;
  closed.reset();
  auto loops = relay::Loops::Create(1, base::Clock::Real());
  ASSERT_TRUE(loops.has_value());
  relay::EventLoop* loop = (*loops)->At(0);
  auto pm = proxy::newProxyManager(pellitonaddr::HostNatIP4(), pellitonaddr::HostNatIP6());
  // DialForward is started on the loop and its result comes back through the promise. get() blocks
  // the test thread until the callback has run, so the locals captured by reference are still
  // there when it does.
  auto dial = [&](const pkg::tcpip::Address& a, uint16_t port) {
    std::promise<proxy::DialResult> p;
    auto f = p.get_future();
    EXPECT_TRUE(relay::RunOnLoop(loop, [&] {
      pm->DialForward(loop, a, port, [&p](proxy::DialResult r) { p.set_value(std::move(r)); });
    }));
    return f.get();
  };
  struct Case {
    const char* name;
    pkg::tcpip::Address addr;
    uint16_t port;
    bool ok;
    std::string text;
    int err;
  };
  const pkg::tcpip::Address lo4 = pkg::tcpip::AddrFrom4({127, 0, 0, 1});
  const Case cases[] = {
      {"v4 NAT, listener on ::1 only", pellitonaddr::HostNatIP4(), port6, true,
       "[::1]:" + std::to_string(port6), 0},
      {"v6 NAT, listener on ::1", pellitonaddr::HostNatIP6(), port6, true,
       "[::1]:" + std::to_string(port6), 0},
      {"v6 NAT, nothing anywhere", pellitonaddr::HostNatIP6(), free_port, false,
       "127.0.0.1:" + std::to_string(free_port), ECONNREFUSED},
      {"plain loopback, no fallback", lo4, port6, false, "127.0.0.1:" + std::to_string(port6),
       ECONNREFUSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy::DialResult r = dial(c.addr, c.port);
    EXPECT_EQ(r.fd.valid(), c.ok);
    EXPECT_EQ(!r.error.has_value(), c.ok);
    EXPECT_EQ(r.DialText(), c.text);
    EXPECT_EQ(r.sys_errno, c.err);
    if (c.ok) {
      // Shows that the dial ended at the ::1 listener. It also empties the accept queue, so a
      // later case cannot pass on an earlier connection.
      base::UniqueFd acc = testing::AcceptWithin(l6.get(), 2000);
      EXPECT_TRUE(acc.valid());
    }
  }
  (*loops)->Stop();
}

}  // namespace
}  // namespace vodu::vnet::tcpfwd
