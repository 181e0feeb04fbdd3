#include "vodu/netx/netx.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/http/socket.h"
#include "gtest/gtest.h"
#include "vodu/testutil/testutil.h"

namespace vodu::netx {
namespace {

int Opt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, level, name, &v, &len);
  return v;
}

// Keep-alive switched on first, so that the test sees our code switch it off.
void ForceKeepalive(int fd) {
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

TEST(NetxTest, TcpDialAndAcceptHaveKeepaliveOff) {
  auto ln = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().message();
  std::unique_ptr<base::http::Stream> accepted;
  std::thread t([&] {
    auto c = (*ln)->Accept();
    if (c) accepted = std::move(*c);
  });
  auto conn = Dial("tcp", (*ln)->Address());
  ASSERT_TRUE(conn) << conn.error().message();
  t.join();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(Opt((*conn)->NativeHandle(), SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(Opt(accepted->NativeHandle(), SOL_SOCKET, SO_KEEPALIVE), 0);

  // Loopback peer: keep-alive ends up off, even where it was on, and no probe period is set.
  ForceKeepalive((*conn)->NativeHandle());
  const int idle = Opt((*conn)->NativeHandle(), IPPROTO_TCP, TCP_KEEPIDLE);
  SetLongKeepalive(**conn);
  EXPECT_EQ(Opt((*conn)->NativeHandle(), SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(Opt((*conn)->NativeHandle(), IPPROTO_TCP, TCP_KEEPIDLE), idle);
}

TEST(NetxTest, UnixAndUnknownNetworks) {
  testutil::TempDir dir;
  auto ln = Listen("unix", dir.path() + "/s.sock");
  ASSERT_TRUE(ln) << ln.error().message();
  auto conn = Dial("unix", dir.path() + "/s.sock");
  ASSERT_TRUE(conn) << conn.error().message();
  SetLongKeepalive(**conn);  // not TCP: left alone
  EXPECT_FALSE(SetLongKeepaliveFd((*conn)->NativeHandle()));
  auto bad = Dial("udp", "127.0.0.1:1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown network udp");
}

// A peer on a non-loopback address keeps the long keep-alive. The address lives in a network
// namespace this test makes, so no traffic leaves the machine.
TEST(NetxNetnsTest, NonLoopbackPeerKeepsKeepalive) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    if (std::system("ip link set lo up && ip addr add 192.0.2.1/32 dev lo") != 0) _exit(78);
    auto ln = Listen("tcp", "192.0.2.1:0");
    if (!ln) _exit(3);
    auto conn = Dial("tcp", (*ln)->Address());
    if (!conn) _exit(4);
    int fd = (*conn)->NativeHandle();
    if (!SetLongKeepaliveFd(fd)) _exit(5);
    if (Opt(fd, SOL_SOCKET, SO_KEEPALIVE) != 1) _exit(6);
    if (Opt(fd, IPPROTO_TCP, TCP_KEEPIDLE) != 180) _exit(7);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 78) {
    GTEST_SKIP() << "cannot set up a network namespace here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vodu::netx
