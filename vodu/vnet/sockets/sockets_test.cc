#include "vodu/vnet/sockets/sockets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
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
  ASSERT_EQ(send(p->vm.get(), a.data(), a.size(), 0), static_cast<ssize_t>(a.size()));
  ASSERT_EQ(send(p->vm.get(), b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
  std::vector<char> buf(65536);
  EXPECT_EQ(recv(p->service.get(), buf.data(), buf.size(), 0), 1514);
  EXPECT_EQ(recv(p->service.get(), buf.data(), buf.size(), 0), 60);
  EXPECT_EQ(recv(p->service.get(), buf.data(), buf.size(), 0), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(SocketsTest, LargeBuffersFailOnANonSocket) {
  int pfd[2];
  ASSERT_EQ(pipe(pfd), 0);
  base::UniqueFd r(pfd[0]), w(pfd[1]);
  base::Status st = SetLargeBuffers(r.get());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("setsockopt SO_SNDBUF", 0), 0u) << st.error().message();
}

}  // namespace
}  // namespace vodu::vnet::sockets
