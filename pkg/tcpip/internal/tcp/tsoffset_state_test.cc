/*
 * Checks that a saved and reloaded offset yields the same timestamps, for zero, one and values up
 * to the 32-bit maximum.
 */
#include "pkg/tcpip/internal/tcp/tsoffset_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace pkg::tcpip::internal::tcp {
namespace {

TEST(TSOffsetState, RoundTripKeepsTheTimestamps) {
  RegisterStateTypes();
  for (uint32_t ms : {0u, 1u, 0x80000000u, 0xffffffffu}) {
    SCOPED_TRACE(ms);
    TSOffset off(ms);
    std::vector<uint8_t> out;
    ASSERT_TRUE(state::Save(out, off).has_value());
    // Starts at 7, a value not in the list, so a load that stores nothing fails the comparison.
    TSOffset back(7);
    state::Arena arena;
    ASSERT_TRUE(state::Load(out, &back, &arena).has_value());
    auto now = MonotonicTime::FromNanoseconds(123456789000);
    EXPECT_EQ(back.TSVal(now), off.TSVal(now));
  }
}

}  // namespace
}  // namespace pkg::tcpip::internal::tcp
