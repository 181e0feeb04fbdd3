/*
 * Checks Quote against a table of inputs and exact outputs, from the empty string to control bytes
 * and UTF-8.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(QuoteTest, EscapesWhatAReaderCouldNotSee) {
  struct Case {
    // std::string holds the null byte of the 4-byte control case; a C string would end there.
    std::string in, want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain name", "\"plain name\""},
      {"a\"b\\c\n", "\"a\\\"b\\\\c\\n\""},
      {"tab\there\r", "\"tab\\there\\r\""},
      {std::string("\x01\x00\x1f\x7f", 4), "\"\\x01\\x00\\x1f\\x7f\""},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},  // UTF-8 stays
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace base
