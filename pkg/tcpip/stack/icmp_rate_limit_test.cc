/*
 * Tests both limiters on a fake clock, so that refills depend on explicit advances and the
 * expected counts are exact. Most cases drain a bucket with a helper that counts consecutive
 * grants, advance the clock, and drain again to see what was earned. One case goes through a Stack
 * to check that it applies the same defaults on the clock it was given.
 */
#include "pkg/tcpip/stack/icmp_rate_limit.h"

#include <gtest/gtest.h>

#include "pkg/tcpip/stack/stack.h"

namespace pkg::tcpip::stack {
namespace {

// Stops at 1000 so that a limiter that never refuses fails the test instead of hanging it.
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
  // 2 ms at 1000 per second earn two tokens, hence two grants and then a refusal.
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
  // A zero limit still spends the initial 50 tokens but earns none; a zero burst clamps the bucket
  // to empty. At 10 per second, one second earns 10 tokens, of which the burst keeps 5.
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
  // The change settles the 10 tokens first; without that, the later refill would apply the zero
  // rate to the whole time and leave none.
  l.SetLimit(0);
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(AllowedInARow(l), 10);
}

Address V6(uint8_t last) {
  return AddrFrom16({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last});
}

int AllowedInARow(ICMPDestinationRateLimiter& l, const Address& dst) {
  int n = 0;
  while (n < 1000 && l.Allow(dst)) n++;
  return n;
}

TEST(ICMPDestinationRateLimiter, EachDestinationHasItsOwnBucket) {
  FakeClock clock;
  ICMPDestinationRateLimiter l(&clock);
  EXPECT_EQ(l.Burst(), 6);
  EXPECT_EQ(l.Interval(), std::chrono::milliseconds(250));
  EXPECT_EQ(AllowedInARow(l, V6(1)), 6);
  EXPECT_EQ(AllowedInARow(l, V6(2)), 6) << "another destination is not limited by the first";
  // 249/250 of a token is below 1, so the call is refused, but the fraction is kept and the next
  // millisecond completes it.
  clock.Advance(std::chrono::milliseconds(249));
  EXPECT_FALSE(l.Allow(V6(1)));
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(AllowedInARow(l, V6(1)), 1);
  clock.Advance(std::chrono::milliseconds(750));
  EXPECT_EQ(AllowedInARow(l, V6(1)), 3);
  clock.Advance(std::chrono::seconds(60));
  EXPECT_EQ(AllowedInARow(l, V6(1)), 6) << "the bucket never holds more than the burst";
}

TEST(ICMPDestinationRateLimiter, ABurstOfAThousandDrawsTheBurstThenOnePerInterval) {
  FakeClock clock;
  ICMPDestinationRateLimiter l(&clock);
  int allowed = 0;
  // The calls fall at 0, 2, ... 1998 ms, so the 250 ms marks from 250 to 1750 are passed, which
  // makes 7.
  for (int i = 0; i < 1000; i++) {
    if (l.Allow(V6(7))) allowed++;
    clock.Advance(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(allowed, 6 + 7);  // the burst, then one at each 250 ms mark within the 2 s
}

TEST(ICMPDestinationRateLimiter, TableIsBoundedAndDropsTheLeastRecentlyUsed) {
  FakeClock clock;
  ICMPDestinationRateLimiter l(&clock, 4);
  for (uint8_t i = 1; i <= 4; i++) EXPECT_EQ(AllowedInARow(l, V6(i)), 6);
  // A refused call still moves the address to the front of the list.
  EXPECT_FALSE(l.Allow(V6(1)));  // 1 is now the most recently used
  // These 196 new addresses push out all four earlier ones, and each takes one token, which leaves
  // 5 of 6 for address 200.
  for (uint8_t i = 5; i <= 200; i++) (void)l.Allow(V6(i));
  EXPECT_EQ(l.Size(), 4u);
  // 200 is still limited; 1 was dropped long ago and starts again with a full bucket.
  EXPECT_EQ(AllowedInARow(l, V6(200)), 5);
  EXPECT_EQ(AllowedInARow(l, V6(1)), 6);
  EXPECT_EQ(l.Size(), 4u);
}

}  // namespace
}  // namespace pkg::tcpip::stack
