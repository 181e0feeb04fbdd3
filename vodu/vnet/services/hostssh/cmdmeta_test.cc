/*
 * Checks the metadata decoder and encoder, the raw command parser and the signal table against
 * literal inputs. Decoding is tested twice: once for values and the kind of error, once for the
 * exact error texts. The encoder's output is compared byte for byte and then fed back through the
 * parser, which ties the two directions together. Oversized and deeply nested inputs check that
 * the limits are reported as such and not as plain syntax errors.
 */
#include "vodu/vnet/services/hostssh/cmdmeta.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace vodu::vnet::services::hostssh {
namespace {

TEST(CmdMetaTest, Decoding) {
  struct Case {
    const char* name;
    const char* json;
    // nullopt and CmdMeta{} mean different things here: the first expects a refusal, the second a
    // success with every field at zero.
    std::optional<CmdMeta> want;  // nullopt: an error
  } cases[] = {
      {"empty object keeps zero values", "{}", CmdMeta{}},
      {"null is the zero record", "null", CmdMeta{}},
      {"keys without regard to case",
       R"({"RAWCOMMAND":true,"argv0":"x","PwD":"/tmp","ptystdin":true})",
       CmdMeta{"/tmp", "x", true, true, false, false}},
      {"null values keep zero", R"({"Argv0":null,"Pwd":null,"PtyStdout":null})", CmdMeta{}},
      {"unknown keys ignored", R"({"Other":[1,2],"PtyStderr":true})",
       CmdMeta{"", std::nullopt, false, false, false, true}},
      {"later spelling wins", R"({"pwd":"/a","PWD":"/b"})", CmdMeta{"/b"}},
      {"not JSON", "nojson", std::nullopt},
      {"not an object", "[1]", std::nullopt},
      {"wrong type of flag", R"({"RawCommand":"yes"})", std::nullopt},
      {"wrong type of Argv0", R"({"Argv0":5})", std::nullopt},
      {"truncated", R"({"Pwd":"/t)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseCmdMeta(c.json);
    if (!c.want) {
      ASSERT_FALSE(got);
      // Only the kind and prefix are compared here; the full wording is left to the ErrorTexts
      // test.
      EXPECT_TRUE(got.error().Is(base::ErrorKind::kInvalidArgument));
      EXPECT_TRUE(got.error().message().starts_with("parse command metadata: "));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, *c.want);
  }
  // The default differs from the zero record that "{}" decodes to: its pty flags are true.
  EXPECT_TRUE(kDefaultMeta.PtyStdin && kDefaultMeta.PtyStdout && kDefaultMeta.PtyStderr);
  EXPECT_FALSE(kDefaultMeta.RawCommand);
}

// The bracket row is 2,000 bytes, far below the size limit of 1,048,576, so its 1,000 levels can
// only trip the depth limit of 512.
TEST(CmdMetaTest, ErrorTexts) {
  struct Case {
    std::string json;
    const char* error;
  } cases[] = {
      {"nojson", "parse command metadata: not valid JSON"},
      {"[1]", "parse command metadata: not an object"},
      {R"({"RawCommand":"yes"})", "parse command metadata: RawCommand is not a boolean"},
      {R"({"ptystderr":1})", "parse command metadata: PtyStderr is not a boolean"},
      {R"({"Argv0":5})", "parse command metadata: Argv0 is not a string"},
      {R"({"pwd":false})", "parse command metadata: Pwd is not a string"},
      {std::string(1000, '[') + std::string(1000, ']'),
       "parse command metadata: json: arrays and objects nest deeper than 512 levels"},
  };
  for (const Case& c : cases) {
    // Cuts the trace to 40 characters, so that the long bracket row does not flood the output.
    SCOPED_TRACE(c.json.substr(0, 40));
    auto got = ParseCmdMeta(c.json);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(CmdMetaTest, EncodingIsCompactInFieldOrderAndRoundTrips) {
  CmdMeta m{"/etc", std::nullopt, true, false, true, true};
  auto got = EncodeCmdMeta(m);
  ASSERT_TRUE(got) << got.error().message();
  // An absent Argv0 is written as null, not left out, and reading null back yields an absent value
  // again, so the round trip below holds.
  EXPECT_EQ(*got, R"({"Pwd":"/etc","Argv0":null,"RawCommand":true,"PtyStdin":false,)"
                  R"("PtyStdout":true,"PtyStderr":true})");
  auto back = ParseCmdMeta(*got);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  m.Argv0 = "ls";
  m.Pwd = "a \"b\"";
  // The encoded string is a temporary that lives until the end of this full expression, so the
  // parser's string_view stays valid while it reads. The quotes in Pwd make the round trip depend
  // on escaping.
  back = ParseCmdMeta(*EncodeCmdMeta(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  // The value is set directly on the record, since the encoder has to refuse it without help from
  // the parser.
  m.Pwd = "\xff";  // not UTF-8
  auto bad = EncodeCmdMeta(m);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("encode command metadata: "));
}

TEST(CmdMetaTest, RawCommand) {
  auto ok = ParseRawCommand(R"(["/bin/echo","hi there"])");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"/bin/echo", "hi there"}));
  auto empty = ParseRawCommand("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // In turn: no JSON, an element that is not a string, an object, empty text, and an array within
  // the array.
  for (const char* bad : {"ls -l", R"(["a",1])", R"({"a":1})", "", R"([["a"]])"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRawCommand(bad));
  }
  // The guest sends this text: a deep nesting or a huge document is refused before it is built.
  auto deep = ParseRawCommand(std::string(100000, '[') + std::string(100000, ']'));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().message().find("nest deeper than"), std::string::npos)
      << deep.error().message();
  // 2 << 20 is 2,097,152 characters, twice the size limit, in an otherwise valid one-element
  // array.
  auto huge = ParseRawCommand("[\"" + std::string(2 << 20, 'a') + "\"]");
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().message().find("over the limit"), std::string::npos)
      << huge.error().message();
}

TEST(CmdMetaTest, SignalNamesAreThisSystemsNumbers) {
  struct Case {
    const char* name;
    int number;
  } known[] = {{"ABRT", SIGABRT}, {"ALRM", SIGALRM}, {"FPE", SIGFPE},   {"HUP", SIGHUP},
               {"ILL", SIGILL},   {"INT", SIGINT},   {"PIPE", SIGPIPE}, {"QUIT", SIGQUIT},
               {"SEGV", SIGSEGV}, {"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2}};
  for (const Case& c : known) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SignalNumber(c.name), c.number);
  }
  // The table above uses the same macros as the code; this literal pins an actual number and so
  // ties the test to that platform.
  EXPECT_EQ(SignalNumber("USR1"), 10);  // Linux x86-64
  // WINCH and KILL are real signals left out of the table; the others check the prefix, the case
  // and the empty name.
  for (const char* unknown : {"WINCH", "KILL", "SIGINT", "int", ""}) {
    SCOPED_TRACE(unknown);
    EXPECT_FALSE(SignalNumber(unknown));
  }
}

}  // namespace
}  // namespace vodu::vnet::services::hostssh
