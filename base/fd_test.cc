/*
 * Checks with real pipe descriptors that UniqueFd closes what it owns exactly once, through moves,
 * resets, release and close_checked.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace base {
namespace {

// F_GETFD only queries the descriptor, so it fails for a closed number and changes nothing. A
// reused number would look open, so nothing may open a descriptor between the close and this
// check.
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
  // Resetting to the number already held must skip the close, or the owner would keep a dead
  // descriptor.
  a.reset(p[0]);
  EXPECT_TRUE(IsOpen(p[0]));
  int raw = a.release();
  EXPECT_EQ(raw, p[0]);
  // After release the owner holds -1, so this reset must leave raw open.
  a.reset();
  EXPECT_TRUE(IsOpen(raw));
  UniqueFd b(p[1]);
  b.reset();
  EXPECT_FALSE(IsOpen(p[1]));
  close(raw);
}

TEST(UniqueFdTest, CloseCheckedReportsTheErrorAndEmptiesTheOwner) {
  struct Case {
    const char* name;
    bool closed_behind;  // the number was already closed elsewhere: close(2) fails
    int want;
  };
  const Case cases[] = {
      {"open descriptor", false, 0},
      {"descriptor closed behind the owner", true, EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    UniqueFd keep(p[1]);
    UniqueFd a(p[0]);
    if (c.closed_behind) close(p[0]);
    EXPECT_EQ(a.close_checked(), c.want);
    EXPECT_FALSE(a.valid());
    EXPECT_FALSE(IsOpen(p[0]));
    EXPECT_EQ(a.close_checked(), EBADF);  // empty: nothing to close
  }
}

}  // namespace
}  // namespace base
