/*
 * Saves and loads all eight combinations of the port-sharing flags and checks that each comes back
 * unchanged.
 */
#include "pkg/tcpip/ports/ports_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace pkg::tcpip::ports {
namespace {

TEST(PortsState, FlagsRoundTrip) {
  RegisterStateTypes();
  for (int bits = 0; bits < 8; bits++) {
    SCOPED_TRACE(bits);
    Flags f{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
    std::vector<uint8_t> out;
    ASSERT_TRUE(state::Save(out, f).has_value());
    // Starts with every flag set, so a false that the load failed to write would show.
    Flags back{true, true, true};
    state::Arena arena;
    ASSERT_TRUE(state::Load(out, &back, &arena).has_value());
    EXPECT_EQ(back.Bits(), f.Bits());
  }
}

}  // namespace
}  // namespace pkg::tcpip::ports
