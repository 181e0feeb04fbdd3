#include "vodu/userenv/shellquote.h"

#include <gtest/gtest.h>

namespace vodu::userenv {
namespace {

TEST(ShellQuote, Words) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "''"},         {"abcXYZ019", "abcXYZ019"}, {"_@%+=:,./-", "_@%+=:,./-"},
      {"a b", "'a b'"},   {"it's", "'it'\"'\"'s'"},   {"$HOME", "'$HOME'"},
      {"a\nb", "'a\nb'"}, {"'", "''\"'\"''"},         {"~", "'~'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ShellQuote(c.in), c.out);
  }
}

TEST(ShellQuote, CommandJoinsQuotedWords) {
  EXPECT_EQ(ShellQuoteCommand({"/opt/T H/vodu", "report-env"}), "'/opt/T H/vodu' report-env");
  EXPECT_EQ(ShellQuoteCommand({}), "");
  EXPECT_EQ(ShellQuoteCommand({"", "x"}), "'' x");
}

}  // namespace
}  // namespace vodu::userenv
