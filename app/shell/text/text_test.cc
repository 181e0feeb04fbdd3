#include "app/shell/text/text.h"

#include <gtest/gtest.h>

namespace app::text {
namespace {

TEST(Text, CanonicalEquivalence) {
  const char* composed = "caf\xC3\xA9";     // é as one code point
  const char* decomposed = "cafe\xCC\x81";  // e + combining acute
  EXPECT_TRUE(Equal(composed, decomposed));
  EXPECT_EQ(Hash(composed), Hash(decomposed));
  EXPECT_EQ(Nfc(decomposed), composed);
  EXPECT_FALSE(Equal("cafe", composed));
  EXPECT_FALSE(Equal("abc", "abd"));
  EXPECT_TRUE(Equal("\xE2\x84\xAA", "K"));  // KELVIN SIGN is canonically K
  EXPECT_EQ(Nfc("\xFF\xFE"), "\xFF\xFE");   // not UTF-8: kept as it is
}

TEST(Text, CaseMappings) {
  EXPECT_EQ(Lower("NETWORK"), "network");
  EXPECT_EQ(Capitalize("pROXY"), "Proxy");
  EXPECT_EQ(Capitalize("\xC3\xA9T\xC3\x89"), "\xC3\x89t\xC3\xA9");  // éTÉ -> Été
  EXPECT_EQ(Capitalize(""), "");
}

TEST(Text, SameComparesRecordMembers) {
  std::map<std::string, std::string> a{{"k", "caf\xC3\xA9"}}, b{{"k", "cafe\xCC\x81"}};
  EXPECT_TRUE(Same(a, b));
  std::optional<std::string> none, empty = "";
  EXPECT_FALSE(Same(none, empty));
  std::vector<std::string> x{"a", "b"}, y{"b", "a"};
  EXPECT_FALSE(Same(x, y));
}

// Every length around the eight-byte steps, with a byte above 0x7f at every position.
TEST(Text, IsAsciiAtEveryPosition) {
  for (size_t len = 0; len <= 20; len++) {
    std::string s(len, 'a');
    EXPECT_TRUE(IsAscii(s)) << len;
    s.push_back('\x7f');
    EXPECT_TRUE(IsAscii(s)) << len;
    s.pop_back();
    for (size_t at = 0; at < len; at++) {
      std::string t = s;
      t[at] = '\x80';
      EXPECT_FALSE(IsAscii(t)) << len << " " << at;
      t[at] = '\xff';
      EXPECT_FALSE(IsAscii(t)) << len << " " << at;
    }
  }
  // A view into a longer text reads only its own bytes.
  const std::string text = "abc\xc3\xa9";
  EXPECT_TRUE(IsAscii(std::string_view(text).substr(0, 3)));
}

}  // namespace
}  // namespace app::text
