#include "pkg/tcpip/internal/tcp/tsoffset.h"

#include <gtest/gtest.h>

namespace pkg::tcpip::internal::tcp {
namespace {

using namespace std::chrono_literals;

MonotonicTime At(Duration d) { return MonotonicTime::FromNanoseconds(d.count()); }

TEST(TSOffsetTest, Values) {
  TSOffset zero;
  EXPECT_EQ(zero.TSVal(At(1999900ns)), 1u);  // 1.9999 ms truncates
  TSOffset off(0xfffffffe);
  EXPECT_EQ(off.TSVal(At(1ms)), 0xffffffffu);
  EXPECT_EQ(off.TSVal(At(3ms)), 1u);  // wraps silently
  // 2^32 ms after the zero reading wraps to the offset itself.
  EXPECT_EQ(TSOffset(7).TSVal(At(std::chrono::milliseconds(int64_t{1} << 32))), 7u);
  MonotonicTime now = At(5000ms);
  EXPECT_EQ(off.Elapsed(now, off.TSVal(now)), 0ms);
  EXPECT_EQ(off.Elapsed(now, off.TSVal(now) - 40), 40ms);
  EXPECT_EQ(off.Elapsed(now, off.TSVal(now) + 1), std::chrono::milliseconds(4294967295));
}

}  // namespace
}  // namespace pkg::tcpip::internal::tcp
