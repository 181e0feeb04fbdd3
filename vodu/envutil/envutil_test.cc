/*
 * Checks both conversions on small literal lists, including entries with an empty name or value.
 */
#include "vodu/envutil/envutil.h"

#include "gtest/gtest.h"

namespace vodu::envutil {
namespace {

TEST(EnvutilTest, ToMapSplitsAtFirstEqualsAndLaterWins) {
  EnvMap m = ToMap({"A=1", "B=x=y", "NOEQ", "A=2", "E=", "=v"});
  EXPECT_EQ(m, (EnvMap{{"A", "2"}, {"B", "x=y"}, {"E", ""}, {"", "v"}}));
}

TEST(EnvutilTest, ToPairsSortedByBytes) {
  EXPECT_EQ(ToPairs({{"B", "1"}, {"A", "2"}}), (std::vector<std::string>{"A=2", "B=1"}));
  // In ASCII 'Z' is 90, '_' 95 and 'a' 97, so a case-insensitive order would fail here.
  EXPECT_EQ(ToPairs({{"a", "1"}, {"Z", "2"}, {"_", "3"}}),
            (std::vector<std::string>{"Z=2", "_=3", "a=1"}));
}

}  // namespace
}  // namespace vodu::envutil
