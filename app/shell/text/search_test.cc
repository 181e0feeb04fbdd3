/*
 * Checks case-insensitive substring search and byte-count formatting, each through a table of
 * literal inputs and expected results.
 */
#include "app/shell/text/search.h"

#include <gtest/gtest.h>

#include <limits>

namespace app::text {
namespace {

TEST(ContainsIgnoringCase, Table) {
  struct Case {
    const char* text;
    const char* query;
    bool found;
  } cases[] = {
      {"my-web-data", "", true},
      {"", "", true},
      {"", "a", false},
      {"my-web-data", "WEB", true},
      {"my-web-data", "web-d", true},
      {"my-web-data", "webs", false},
      {"ab", "abc", false},
      {"Straße", "STRASSE", true},            // full case folding
      {"CAFÉ", "café", true},                 // outside ASCII
      {"cafe\xCC\x81", "CAF\xC3\x89", true},  // e + combining acute against É
      {"data", "dat\xC3\xA4", false},
      {"\xFF\xFE", "\xFE", true},  // not UTF-8: byte for byte
  };
  for (const Case& c : cases) {
    // The streamed text tells which row failed, since the rows share this one assertion.
    EXPECT_EQ(ContainsIgnoringCase(c.text, c.query), c.found) << c.text << " / " << c.query;
  }
}

// Units step by 1000 and show one decimal: 999'949 is 999.949 kB and stays at 999.9 kB, while
// 999'950 would round to 1000.0 and so moves up a unit. The int64_t minimum has its own row
// because its magnitude does not fit in int64_t.
TEST(FormatByteCount, Table) {
  struct Case {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {999, "999 bytes"},
      {1000, "1.0 kB"},
      {1234, "1.2 kB"},
      {999'949, "999.9 kB"},
      {999'950, "1.0 MB"},  // never "1000.0 kB"
      {1'234'567, "1.2 MB"},
      {5'000'000'000, "5.0 GB"},
      {-2048, "-2.0 kB"},
      {std::numeric_limits<int64_t>::max(), "9.2 EB"},
      {std::numeric_limits<int64_t>::min(), "-9.2 EB"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatByteCount(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace app::text
