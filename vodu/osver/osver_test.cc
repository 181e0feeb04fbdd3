#include "vodu/osver/osver.h"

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
  SetForTesting(std::nullopt);
  EXPECT_EQ(Get(), "v13.0");
  EXPECT_TRUE(IsAtLeast("v12.3"));
  EXPECT_TRUE(IsAtLeast("v13.0"));
}

}  // namespace
}  // namespace vodu::osver
