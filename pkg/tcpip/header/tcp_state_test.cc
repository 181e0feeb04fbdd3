/*
 * Saves TCP option structs to bytes, loads them into a second object and compares the fields.
 * Registration runs first.
 */
#include "pkg/tcpip/header/tcp_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace pkg::tcpip::header {
namespace {

TEST(TcpOptionsState, RoundTrip) {
  RegisterStateTypes();
  struct Case {
    const char* name;
    TCPOptions opts;
  } cases[] = {
      {"none", {}},
      {"timestamps", {true, 0xfffffffe, 17, {}}},
      {"sack blocks", {false, 0, 0, {{1, 100}, {0xfffffff0, 0x10}, {5, 6}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out;
    ASSERT_TRUE(state::Save(out, c.opts).has_value());
    // The target starts with other values and a stray block, so a field that Load left untouched
    // would show up, as would a block list that was appended to instead of replaced.
    TCPOptions back{true, 1, 2, {{9, 9}}};
    state::Arena arena;
    auto s = state::Load(out, &back, &arena);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(back.TS, c.opts.TS);
    EXPECT_EQ(back.TSVal, c.opts.TSVal);
    EXPECT_EQ(back.TSEcr, c.opts.TSEcr);
    EXPECT_EQ(back.SACKBlocks, c.opts.SACKBlocks);
  }
  // The values checked below differ from the struct's defaults, so a Load that did nothing would
  // fail.
  TCPSynOptions syn;
  syn.MSS = 1460;
  syn.WS = 7;
  syn.TS = true;
  syn.TSVal = 42;
  syn.TSEcr = 0;
  syn.SACKPermitted = true;
  std::vector<uint8_t> out;
  ASSERT_TRUE(state::Save(out, syn).has_value());
  TCPSynOptions back;  // MSS 536, WS -1 by default
  state::Arena arena;
  ASSERT_TRUE(state::Load(out, &back, &arena).has_value());
  EXPECT_EQ(back.MSS, 1460);
  EXPECT_EQ(back.WS, 7);
  EXPECT_TRUE(back.TS);
  EXPECT_EQ(back.TSVal, 42u);
  EXPECT_TRUE(back.SACKPermitted);
}

}  // namespace
}  // namespace pkg::tcpip::header
