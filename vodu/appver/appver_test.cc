/*
 * Checks Parse against a table of well-formed version lines and a list of broken texts, then
 * checks through Get the version built into the test binary itself.
 */
#include "vodu/appver/appver.h"

#include "gtest/gtest.h"

namespace vodu::appver {
namespace {

TEST(AppverTest, ParseVersionLines) {
  // The "-5-gabc1234" tail is missing from the expected Short and Code, while GitDescribe must
  // still hold the full line.
  struct Case {
    std::string line, short_version;
    int64_t code;
  } cases[] = {
      {"v1.2.3-rc4", "1.2.3-rc4", 1020254},
      {"v1.2.3", "1.2.3", 1020300},
      {"v1.2.3-5-gabc1234", "1.2.3", 1020300},
      {"v1.2.3-rc4-2-gdeadbee", "1.2.3-rc4", 1020254},
      {"v0.9.12", "0.9.12", 91200},
      {"v2.0.0-rc1", "2.0.0-rc1", 1999951},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto v = Parse(c.line + "\n0123456789abcdef\n");
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->Short, c.short_version);
    EXPECT_EQ(v->Code, c.code);
    EXPECT_EQ(v->GitDescribe, c.line);
    EXPECT_EQ(v->GitCommit, "0123456789abcdef");
  }
  // A release candidate sorts below its release.
  EXPECT_LT(Parse("v1.2.3-rc4\nx\n")->Code, Parse("v1.2.3\nx\n")->Code);
}

TEST(AppverTest, BadTextsFail) {
  // In order: two numbers instead of three, a part that is no number, no newline and so no commit
  // line, no digits after "rc", and an empty version line.
  for (std::string text : {"v1.2\nx\n", "v1.x.3\nx\n", "v1.2.3", "v1.2.3-rcX\nx\n", "\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Parse(text));
  }
}

TEST(AppverTest, EmbeddedVersionParses) {
  const base::Result<Version>& v = Get();
  ASSERT_TRUE(v) << v.error().message();
  // The fallback "v0.0.0" has Code 0, so this needs a build that sets a real version.
  EXPECT_GT(v->Code, 0);
  EXPECT_FALSE(v->GitCommit.empty());
  EXPECT_EQ(&Get(), &v) << "parsed once per process";
}

}  // namespace
}  // namespace vodu::appver
