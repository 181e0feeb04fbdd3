/*
 * Checks both directions against fixed tables, then that decoding undoes encoding in either
 * alphabet.
 */
#include "app/shell/text/base64.h"

#include <gtest/gtest.h>

namespace app::text {
namespace {

// The bytes FB FF split into 111110, 111111 and 1111 filled up with 00, that is 62, 63 and 60,
// hence "+/8" or "-_8".
TEST(Base64, EncodeTable) {
  struct Case {
    std::string in;
    Base64Options o;
    std::string out;
  } cases[] = {
      {"", {}, ""},
      {"a", {}, "YQ=="},
      {"ab", {}, "YWI="},
      {"abc", {}, "YWJj"},
      {"ab", {.pad = false}, "YWI"},
      {"default/web", {.urlSafe = true, .pad = false}, "ZGVmYXVsdC93ZWI"},
      {"\xFB\xFF", {}, "+/8="},
      {"\xFB\xFF", {.urlSafe = true, .pad = false}, "-_8"},
  };
  for (const Case& c : cases) EXPECT_EQ(Base64Encode(c.in, c.o), c.out) << c.in;
}

// In "YR==" the R is 17, or 010001; its last four bits, 0001, belong to no byte and are not zero,
// so the text is refused, while Q, 16, leaves 0000.
TEST(Base64, DecodeTable) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"", ""},
      {"YWI", "ab"},
      {"YWI=", "ab"},
      {"YQ==", "a"},
      {"YQ", "a"},
      {"+/8=", "\xFB\xFF"},
      {"-_8", "\xFB\xFF"},
      {"Y", std::nullopt},    // no encoding has this length
      {"YQ=", std::nullopt},  // padding short
      {"Y===", std::nullopt},
      {"YW=I", std::nullopt},  // padding inside
      {"YR==", std::nullopt},  // bits left over
      {"YW I", std::nullopt},
      {"YWI\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Base64Decode(c.in), c.out) << c.in;
  for (std::string s : {"", "x", "xy", "xyz", "hello world", "\x00\x01\xFF"}) {
    EXPECT_EQ(Base64Decode(Base64Encode(s)), s);
    EXPECT_EQ(Base64Decode(Base64Encode(s, {.urlSafe = true, .pad = false})), s);
  }
}

}  // namespace
}  // namespace app::text
