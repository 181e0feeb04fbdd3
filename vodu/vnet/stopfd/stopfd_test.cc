#include "vodu/vnet/stopfd/stopfd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace vodu::vnet::stopfd {
namespace {

bool Readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

TEST(StopFDTest, BecomesReadableOnStopAndStaysSo) {
  auto s = StopFD::New();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_FALSE(Readable(s->EFD(), 0));
  s->Stop();
  // Never drained: every later wait sees it, as the reader's loop relies on.
  for (int i = 0; i < 3; i++) EXPECT_TRUE(Readable(s->EFD(), 0));
  s->Stop();  // a second stop is harmless
  EXPECT_TRUE(Readable(s->EFD(), 0));
  const int flags = fcntl(s->EFD(), F_GETFL);
  EXPECT_NE(flags & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(s->EFD(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(StopFDTest, StopFromAnotherThreadWakesABlockedPoll) {
  auto s = StopFD::New();
  ASSERT_TRUE(s.has_value());
  std::thread t([&] { s->Stop(); });
  EXPECT_TRUE(Readable(s->EFD(), 5000));
  t.join();
}

TEST(StopFDTest, MovedObjectKeepsTheDescriptorAndClosesItOnce) {
  auto s = StopFD::New();
  ASSERT_TRUE(s.has_value());
  const int fd = s->EFD();
  {
    StopFD moved = std::move(*s);
    EXPECT_EQ(moved.EFD(), fd);
    moved.Stop();
    EXPECT_TRUE(Readable(fd, 0));
  }
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed with the object that held it
}

}  // namespace
}  // namespace vodu::vnet::stopfd
