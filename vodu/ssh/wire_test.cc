/*
 * Checks the SSH payload codec by feeding encoder output, whole or damaged, to the decoders and
 * comparing results. The inputs are built from EncodeUint32 and EncodeString, so one exact byte
 * comparison near the end ties the number encoding to network byte order. Cases run in tables
 * where std::nullopt stands for a refused payload, distinct from an empty but valid result.
 */
#include "vodu/ssh/wire.h"

#include <gtest/gtest.h>

namespace vodu::ssh {
namespace {

// Builds one 5-byte mode entry: Mode(53, 1) is 35 00 00 00 01 in hex.
std::string Mode(uint8_t op, uint32_t v) { return std::string(1, char(op)) + EncodeUint32(v); }

TEST(WireTest, TerminalModes) {
  struct Case {
    const char* name;
    std::string encoded;
    std::optional<TerminalModes> want;
  } cases[] = {
      {"empty", "", TerminalModes{}},
      {"only TTY_OP_END", std::string(1, '\0'), TerminalModes{}},
      {"two entries and the end", Mode(53, 1) + Mode(128, 38400) + std::string(1, '\0'),
       TerminalModes{{53, 1}, {128, 38400}}},
      {"ends at the text's end", Mode(1, 3), TerminalModes{{1, 3}}},
      {"repeated opcode keeps the last", Mode(53, 1) + Mode(53, 0), TerminalModes{{53, 0}}},
      {"truncated entry", Mode(1, 3) + std::string("\x35\x00\x00", 3), std::nullopt},
      {"reserved opcode stops decoding", Mode(1, 3) + std::string(1, char(200)) + "junk",
       TerminalModes{{1, 3}}},
      {"bytes after the end are ignored", std::string(1, '\0') + "xyz", TerminalModes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseTerminalModes(c.encoded), c.want);
  }
}

// With three modes the payload is 18 bytes of TERM, 16 of sizes and 20 of modes, so the loop tries
// lengths 0 to 53.
TEST(WireTest, PtyRequestRoundTripAndEveryPrefixFails) {
  Pty p{"xterm-256color", {80, 24}, {{1, 3}, {53, 1}, {91, 1}}};
  std::string enc = EncodePtyRequest(p);
  EXPECT_EQ(ParsePtyRequest(enc), p);
  for (size_t n = 0; n < enc.size(); ++n) {
    SCOPED_TRACE(n);
    // A prefix that ends inside the modes' string is short of its declared length.
    EXPECT_FALSE(ParsePtyRequest(enc.substr(0, n)));
  }
  // A modes string whose entry is cut refuses the whole request.
  std::string bad = EncodeString("vt100") + EncodeUint32(80) + EncodeUint32(24) + EncodeUint32(0) +
                    EncodeUint32(0) + EncodeString(std::string("\x35\x00\x00", 3));
  // The string's length of 3 is intact here, so the refusal has to come from decoding the modes
  // inside it.
  EXPECT_FALSE(ParsePtyRequest(bad));
  // A string length beyond the payload.
  EXPECT_FALSE(ParsePtyRequest(EncodeUint32(0xffffffff) + "x"));
}

TEST(WireTest, WindowChange) {
  struct Case {
    const char* name;
    std::string payload;
    std::optional<Window> want;
  } cases[] = {
      {"80x24 with pixels", EncodeUint32(80) + EncodeUint32(24) + EncodeUint32(0) + EncodeUint32(0),
       Window{80, 24}},
      {"no pixel sizes", EncodeUint32(80) + EncodeUint32(24), Window{80, 24}},
      {"zero rows", EncodeUint32(80) + EncodeUint32(0), std::nullopt},
      {"zero columns", EncodeUint32(0) + EncodeUint32(24), std::nullopt},
      {"rows cut", EncodeUint32(80) + "\x00\x00", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseWinchRequest(c.payload), c.want);
  }
}

TEST(WireTest, EnvAndStringRequests) {
  auto env = ParseEnvRequest(EncodeString("LANG") + EncodeString("C.UTF-8"));
  ASSERT_TRUE(env);
  EXPECT_EQ(env->name, "LANG");
  EXPECT_EQ(env->value, "C.UTF-8");
  EXPECT_FALSE(ParseEnvRequest(EncodeString("LANG")));
  EXPECT_EQ(ParseStringRequest(EncodeString("ls -l")), "ls -l");
  // An empty string is a valid value, not a failure.
  EXPECT_EQ(ParseStringRequest(EncodeString("")), "");
  EXPECT_FALSE(ParseStringRequest(EncodeUint32(5) + "ab"));
  EXPECT_EQ(EncodeUint32(0x01020304), std::string("\x01\x02\x03\x04", 4));
  // The literal lists 91 before 53; std::map iterates by key, so 53 is written first.
  EXPECT_EQ(EncodeTerminalModes({{91, 1}, {53, 0}}),
            Mode(53, 0) + Mode(91, 1) + std::string(1, '\0'));
}

}  // namespace
}  // namespace vodu::ssh
