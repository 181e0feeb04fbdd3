// The delivery batch: deferral once per batch, nesting, work that defers more, a full batch.
#include "pkg/tcpip/stack/delivery_batch.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

namespace pkg::tcpip::stack {
namespace {

struct Count final : DeferredWork {
  int runs = 0;
  std::function<void()> also;
  void RunDeferred() override {
    runs++;
    if (auto f = std::exchange(also, nullptr)) f();
  }
};

TEST(DeliveryBatchTest, DefersEachWorkOnceRunsItAtTheCloseAndNests) {
  Count w1, w2, inner;
  EXPECT_EQ(DeliveryBatch::Current(), nullptr);
  {
    DeliveryBatch outer;
    EXPECT_EQ(DeliveryBatch::Current(), &outer);
    EXPECT_TRUE(outer.Defer(&w1));
    EXPECT_TRUE(outer.Defer(&w1));
    {
      DeliveryBatch nested;
      EXPECT_EQ(DeliveryBatch::Current(), &nested);
      EXPECT_TRUE(nested.Defer(&inner));
    }
    EXPECT_EQ(inner.runs, 1);  // the nested batch ran only its own work
    EXPECT_EQ(w1.runs, 0);
    EXPECT_EQ(DeliveryBatch::Current(), &outer);
    // Work that defers more work while it runs: the batch runs that in a later round.
    w1.also = [&] { EXPECT_TRUE(DeliveryBatch::Current()->Defer(&w2)); };
  }
  EXPECT_EQ(DeliveryBatch::Current(), nullptr);
  EXPECT_EQ(w1.runs, 1);
  EXPECT_EQ(w2.runs, 1);
  // A full batch refuses more work.
  std::vector<Count> many(DeliveryBatch::kMaxWork + 1);
  DeliveryBatch full;
  for (size_t i = 0; i < DeliveryBatch::kMaxWork; i++) EXPECT_TRUE(full.Defer(&many[i]));
  EXPECT_FALSE(full.Defer(&many.back()));
}

}  // namespace
}  // namespace pkg::tcpip::stack
