#include "pkg/tcpip/stack/icmp_rate_limit.h"

#include <gtest/gtest.h>

#include "pkg/tcpip/stack/stack.h"

namespace pkg::tcpip::stack {
namespace {

int AllowedInARow(ICMPRateLimiter& l) {
  int n = 0;
  while (n < 1000 && l.Allow()) n++;
  return n;
}

TEST(ICMPRateLimiter, BurstThenRate) {
  FakeClock clock;
  ICMPRateLimiter l(&clock);
  EXPECT_EQ(l.Limit(), 1000);
  EXPECT_EQ(l.Burst(), 50);
  EXPECT_EQ(AllowedInARow(l), 50);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(AllowedInARow(l), 1);
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(AllowedInARow(l), 50) << "the bucket never holds more than the burst";
}

TEST(ICMPRateLimiter, StackDefaultsOnItsClock) {
  auto clock = std::make_shared<FakeClock>();
  auto s = Stack::New({.Clock = clock});
  int n = 0;
  while (n < 100 && s->AllowICMPMessage()) n++;
  EXPECT_EQ(n, 50);
  clock->Advance(std::chrono::milliseconds(2));
  EXPECT_TRUE(s->AllowICMPMessage());
  EXPECT_TRUE(s->AllowICMPMessage());
  EXPECT_FALSE(s->AllowICMPMessage());
}

TEST(ICMPRateLimiter, ZeroLimitOrBurst) {
  struct Case {
    const char* name;
    double limit;
    int burst;
    int first, after_a_second;
  };
  const Case cases[] = {
      {"limit 0", 0, 50, 50, 0},
      {"burst 0", 1000, 0, 0, 0},
      {"limit 10 burst 5", 10, 5, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ICMPRateLimiter l(&clock);
    l.SetLimit(c.limit);
    l.SetBurst(c.burst);
    EXPECT_EQ(AllowedInARow(l), c.first);
    clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(AllowedInARow(l), c.after_a_second);
  }
}

TEST(ICMPRateLimiter, RateChangeKeepsAccruedTokens) {
  FakeClock clock;
  ICMPRateLimiter l(&clock);
  EXPECT_EQ(AllowedInARow(l), 50);
  clock.Advance(std::chrono::milliseconds(10));  // 10 tokens at 1000/s
  l.SetLimit(0);
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(AllowedInARow(l), 10);
}

}  // namespace
}  // namespace pkg::tcpip::stack
