/*
 * Checks version ordering, the major number and the reading of kernel release texts, partly on
 * fixed tables and partly against the uname of the machine running the tests. The overrides are
 * shared by the whole process, so each test that sets one clears it at its end.
 */
#include "vodu/osver/osver.h"

#include <sys/utsname.h>

#include "gtest/gtest.h"

namespace vodu::osver {
namespace {

TEST(OsverTest, IsAtLeast) {
  struct Case {
    std::string system, want;
    bool at_least;
  } cases[] = {
      {"v12.2.1", "v12.3", false}, {"v12.3", "v12.3", true}, {"v13.0.1", "v12.3", true},
      {"v12.3.0", "v12.3", true},  {"v12", "v12.3", false},  {"v13", "v13.0", true},
      {"vx", "v12.3", false},      {"", "v12.3", false},     {"v12.10", "v12.9", true},
      {"v12.3", "bad", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system + " >= " + c.want);
    SetForTesting(c.system);
    EXPECT_EQ(IsAtLeast(c.want), c.at_least);
  }
  SetForTesting(std::nullopt);
}

TEST(OsverTest, MajorAndPlatformLevel) {
  SetForTesting("v13.4.1");
  EXPECT_EQ(Major(), "13");
  SetForTesting("garbage");
  EXPECT_EQ(Major(), "");
  EXPECT_EQ(MajorNumber(), 0);
  SetForTesting("v6.1.0");
  EXPECT_EQ(MajorNumber(), 6);
  SetForTesting(std::nullopt);
  // The platform level is the running kernel's version, whatever the test overrides.
  SetKernelForTesting("v4.19.0");
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(Get(), KernelVersionOf(u.release));
  EXPECT_NE(Get(), "v13.0");
  // Cuts out the text between "v" and the first dot: in "v6.1.0" the dot is at 2, so one
  // character, "6", remains.
  EXPECT_EQ(Major(),
            KernelVersionOf(u.release).substr(1, KernelVersionOf(u.release).find('.') - 1));
  SetKernelForTesting(std::nullopt);
}

}  // namespace
}  // namespace vodu::osver

namespace vodu::osver {
namespace {

// Reading stops at the first character that is neither digit nor dot, which drops "-13-amd64" and
// "+". The leading zero in "5.04.1" makes the whole text invalid instead of being trimmed.
TEST(OsverTest, KernelVersionFromTheRelease) {
  struct Case {
    const char* release;
    const char* want;
  } cases[] = {
      {"6.1.0-13-amd64", "v6.1.0"},
      {"5.10.0", "v5.10.0"},
      {"6.5", "v6.5"},
      {"4.19.0+", "v4.19.0"},
      {"5.", "v5"},
      {"", ""},
      {"amd64", ""},
      {"5.04.1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    EXPECT_EQ(KernelVersionOf(c.release), c.want);
  }
  // This machine's kernel reads as a valid version at or above the minimum.
  std::string mine = KernelVersion();
  EXPECT_FALSE(mine.empty());
  EXPECT_GE(Compare(mine, kMinKernelVersion), 0) << mine;
  SetKernelForTesting("v4.19.0");
  EXPECT_EQ(KernelVersion(), "v4.19.0");
  SetKernelForTesting(std::nullopt);
  // Clearing the override brings back the value read before it was set.
  EXPECT_EQ(KernelVersion(), mine);
}

}  // namespace
}  // namespace vodu::osver
