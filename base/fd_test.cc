#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace base {
namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesOnceWhenDestroyedResetOrMovedOver) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  {
    UniqueFd a(p[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), p[0]);
    UniqueFd c(p[1]);
    c = std::move(b);  // closes p[1], takes p[0]
    EXPECT_FALSE(IsOpen(p[1]));
    EXPECT_TRUE(IsOpen(p[0]));
    c = std::move(c);  // self-move keeps the descriptor
    EXPECT_TRUE(IsOpen(p[0]));
  }
  EXPECT_FALSE(IsOpen(p[0]));
}

TEST(UniqueFdTest, ReleaseHandsOwnershipOverAndResetToSameKeepsIt) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  UniqueFd a(p[0]);
  a.reset(p[0]);
  EXPECT_TRUE(IsOpen(p[0]));
  int raw = a.release();
  EXPECT_EQ(raw, p[0]);
  a.reset();
  EXPECT_TRUE(IsOpen(raw));
  UniqueFd b(p[1]);
  b.reset();
  EXPECT_FALSE(IsOpen(p[1]));
  close(raw);
}

}  // namespace
}  // namespace base
