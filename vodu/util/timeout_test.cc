/*
 * Takes WithTimeout through work that finishes in time, work that outlives its limit, and a late
 * result handed to on_late. A FakeClock lets ten seconds pass without waiting. The slow work
 * blocks on a queue until the test releases it, which fixes the order: the caller waits, the clock
 * advances, the caller returns, and only then does the work end.
 */
#include "vodu/util/timeout.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "base/clock.h"
#include "base/queue.h"
#include "gtest/gtest.h"

namespace vodu::util {
namespace {

TEST(WithTimeoutTest, FinishedWorkGivesItsResult) {
  auto r = WithTimeout<int>(std::chrono::seconds(5), [] { return base::Result<int>(42); });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
  // Without <int> the call picks the overload for work without a value, and the work's own error
  // must come through unchanged.
  auto e = WithTimeout(std::chrono::seconds(5), [] {
    return base::Status(base::Error(base::ErrorKind::kUnavailable, "lock: busy"));
  });
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "lock: busy");
}

TEST(WithTimeoutTest, TimeOverLeavesTheWorkRunning) {
  base::FakeClock clock;
  // Shared and captured by value, because the work goes on after WithTimeout has returned.
  auto release = std::make_shared<base::Queue<base::Token>>(1);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::optional<base::Result<int>> got;
  std::thread caller([&] {
    got = WithTimeout<int>(
        std::chrono::seconds(10),
        [release, finished]() -> base::Result<int> {
          release->Receive();
          *finished = true;
          return 1;
        },
        &clock);
  });
  // The caller must have computed its deadline first: advancing earlier would shift the deadline
  // too and leave the caller waiting.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(std::chrono::seconds(9));
  // 9 s + 1 s reaches the 10 s deadline exactly.
  clock.Advance(std::chrono::seconds(1));
  caller.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().Is(kErrDeadlineExceeded));
  EXPECT_EQ(got->error().message(), "context deadline exceeded");
  EXPECT_FALSE(finished->load());
  (void)release->Send(base::Token{});
  for (int i = 0; i < 500 && !finished->load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(finished->load()) << "the work goes on after the time-out";
}

TEST(WithTimeoutTest, LateResultGoesToOnLateAndTimelyOneNever) {
  base::FakeClock clock;
  auto late = std::make_shared<base::Queue<int>>(1);
  auto on_late = [late](base::Result<int> r) { (void)late->Send(r ? *r : -1); };

  // The clock stands still here, so the deadline cannot pass before the work is done.
  auto timely = WithTimeout<int>(
      std::chrono::seconds(10), [] { return base::Result<int>(7); }, &clock, "timely", on_late);
  ASSERT_TRUE(timely);
  EXPECT_EQ(*timely, 7);

  auto release = std::make_shared<base::Queue<base::Token>>(1);
  std::optional<base::Result<int>> got;
  std::thread caller([&] {
    got = WithTimeout<int>(
        std::chrono::seconds(10),
        [release]() -> base::Result<int> {
          release->Receive();
          return 9;
        },
        &clock, "slow", on_late);
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(std::chrono::seconds(10));
  caller.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->error().Is(kErrDeadlineExceeded));
  (void)release->Send(base::Token{});
  auto r = late->ReceiveFor(std::chrono::seconds(5));
  ASSERT_EQ(r.status, base::RecvStatus::kOk);
  EXPECT_EQ(*r.value, 9) << "the slow work's result, not the timely one's";
  // Had the timely 7 also gone to on_late, it would have been received before the 9; an empty
  // queue shows that the 9 came just once.
  EXPECT_EQ(late->TryReceive().status, base::RecvStatus::kEmpty);
}

}  // namespace
}  // namespace vodu::util
