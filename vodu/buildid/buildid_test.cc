/*
 * Checks the rounding of FromMtime on fixed times, then the two functions that read real files.
 * The file test sets a known modification time so that the expected id is exact.
 */
#include "vodu/buildid/buildid.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "gtest/gtest.h"
#include "vodu/testutil/testutil.h"

namespace vodu::buildid {
namespace {

TEST(BuildIdTest, FromModificationTime) {
  // The ids change halfway between multiples of five seconds: 1700000002.4 gives 340000000.48 and
  // rounds down, while 1700000002.6 gives 340000000.52 and rounds up.
  struct Case {
    int64_t sec, nsec;
    std::string want;
  } cases[] = {
      {1700000000, 400000000, "340000000"},
      {1700000002, 600000000, "340000001"},
      {2, 500000000, "1"},  // exactly half (0.5): away from zero
      {7, 500000000, "2"},  // 1.5
      {1700000002, 400000000, "340000000"},
      {0, 0, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sec) + "." + std::to_string(c.nsec));
    EXPECT_EQ(FromMtime(c.sec, c.nsec), c.want);
  }
}

TEST(BuildIdTest, FileAndRunningExecutable) {
  testutil::TempDir dir;
  std::string f = dir.path() + "/exe";
  testutil::WriteFile(f, "x");
  // utimensat takes the access time first and the modification time second; only the second
  // affects the id.
  struct timespec times[2] = {{1700000002, 600000000}, {1700000002, 600000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  auto id = CalculatePath(f);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "340000001");
  auto missing = CalculatePath(dir.path() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "stat " + dir.path() + "/none: No such file or directory");
  // The test binary's own time is not known here, so the id is only required to exist.
  auto cur = CalculateCurrent();
  ASSERT_TRUE(cur) << cur.error().message();
  EXPECT_FALSE(cur->empty());
}

}  // namespace
}  // namespace vodu::buildid
