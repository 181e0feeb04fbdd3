/*
 * Exercises the socket helpers against the running kernel. The pair test reads back flags, type
 * and buffer size, then sends frames through. The buffer test forces a failure with a pipe. The
 * uid test uses LoopbackConnection to build real TCP connections within this process, where the
 * expected owner is known.
 */
#include "vodu/vnet/sockets/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vodu::vnet::sockets {
namespace {

TEST(SocketsTest, PairCarriesOneFramePerDatagramNonBlockingWithBuffers) {
  base::Result<UnixgramPair> p = NewUnixgramPair();
  ASSERT_TRUE(p) << p.error().message();
  for (int fd : {p->vm.get(), p->service.get()}) {
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    int type = 0;
    socklen_t len = sizeof type;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_DGRAM);
    int snd = 0;
    len = sizeof snd;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, &len), 0);
    // At least what the system limit allows: more than the 212992-byte default send buffer
    // would be after doubling of a smaller request.
    EXPECT_GE(snd, 212992);
  }
  // Datagram boundaries hold, both ways; an empty read would block.
  const std::string a(1514, 'a'), b(60, 'b');
  // Both frames are queued before the first read. The read buffer could hold all 1574 bytes, so
  // getting 1514 and then 60 shows that the boundaries are kept.
  ASSERT_EQ(send(p->vm.get(), a.data(), a.size(), 0), static_cast<ssize_t>(a.size()));
  ASSERT_EQ(send(p->vm.get(), b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
  std::vector<char> buf(65536);
  EXPECT_EQ(recv(p->service.get(), buf.data(), buf.size(), 0), 1514);
  EXPECT_EQ(recv(p->service.get(), buf.data(), buf.size(), 0), 60);
  // Nothing is left; on a blocking socket this call would hang the test.
  EXPECT_EQ(recv(p->service.get(), buf.data(), buf.size(), 0), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(SocketsTest, LargeBuffersFailOnANonSocket) {
  int pfd[2];
  ASSERT_EQ(pipe(pfd), 0);
  base::UniqueFd r(pfd[0]), w(pfd[1]);
  base::Status st = SetLargeBuffers(r.get());
  ASSERT_FALSE(st);
  // rfind with position 0 tests for a prefix. Naming the send buffer shows that the first failing
  // option is the one reported.
  EXPECT_EQ(st.error().message().rfind("setsockopt SO_SNDBUF", 0), 0u) << st.error().message();
}

// Both ends of a TCP connection on a loopback address of `family`: {client, accepted}.
std::pair<base::UniqueFd, base::UniqueFd> LoopbackConnection(int family) {
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  // The port is still zero from the cleared address, so the kernel picks a free one. getsockname
  // writes it back into ss for the connect below.
  base::UniqueFd l(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (bind(l.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(l.get(), 1) != 0 ||
      getsockname(l.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return {};
  }
  base::UniqueFd c(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The kernel completes the handshake through the listen backlog, so one thread can connect first
  // and accept afterwards.
  if (connect(c.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return {};
  // The listener closes on return, which leaves the accepted connection intact.
  return {std::move(c), base::UniqueFd(accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC))};
}

TEST(SocketsTest, LoopbackPeerUidNamesTheOwnerOfTheOtherEnd) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    // The client stays open for the whole iteration, because the lookup needs the peer's socket to
    // exist.
    auto [client, server] = LoopbackConnection(family);
    ASSERT_TRUE(server.valid());
    base::Result<uid_t> uid = LoopbackPeerUid(server.get());
    ASSERT_TRUE(uid) << uid.error().message();
    EXPECT_EQ(*uid, geteuid());
  }
  int sp[2];
  // A connected unix stream pair has a peer and the stream type, so only the address family can
  // cause the refusal.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
  base::UniqueFd a(sp[0]), b(sp[1]);
  base::Result<uid_t> uid = LoopbackPeerUid(a.get());
  ASSERT_FALSE(uid);
  EXPECT_TRUE(uid.error().Is(base::ErrorKind::kInvalidArgument)) << uid.error().message();
}

}  // namespace
}  // namespace vodu::vnet::sockets
