#include "vodu/simplerate/limiter.h"

#include <chrono>

#include "base/clock.h"
#include "gtest/gtest.h"

namespace vodu::simplerate {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(LimiterTest, TenPerEightSecondsSlides) {
  base::FakeClock clock;
  Limiter l(10, seconds(8), &clock);
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(l.Allow()) << i;
    clock.Advance(milliseconds(100));
  }
  EXPECT_FALSE(l.Allow()) << "eleventh inside the period";
  // Now 1 s after the first event. A slot exactly one period old still counts.
  clock.Advance(seconds(7));
  EXPECT_FALSE(l.Allow()) << "first event exactly 8 s old";
  clock.Advance(milliseconds(1));
  EXPECT_TRUE(l.Allow()) << "first event more than 8 s old";
  EXPECT_FALSE(l.Allow()) << "only the first slot was freed";
}

TEST(LimiterTest, RefusedCallsAreNotRecorded) {
  base::FakeClock clock;
  Limiter l(1, seconds(1), &clock);
  EXPECT_TRUE(l.Allow());
  clock.Advance(milliseconds(900));
  EXPECT_FALSE(l.Allow());
  // Had the refusal at 900 ms been recorded, this call would still be inside its period.
  clock.Advance(milliseconds(101));
  EXPECT_TRUE(l.Allow());
}

}  // namespace
}  // namespace vodu::simplerate
