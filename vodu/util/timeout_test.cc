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
  auto e = WithTimeout(std::chrono::seconds(5), [] {
    return base::Status(base::Error(base::ErrorKind::kUnavailable, "lock: busy"));
  });
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "lock: busy");
}

TEST(WithTimeoutTest, TimeOverLeavesTheWorkRunning) {
  base::FakeClock clock;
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
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(std::chrono::seconds(9));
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

}  // namespace
}  // namespace vodu::util
