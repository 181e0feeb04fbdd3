/*
 * Checks the path from command-line words to the Notify arguments, and the command lines that must
 * fail before a process is forked or the session bus is contacted. Both tests run tables of cases
 * against exact expected values, and neither needs a desktop session.
 */
#include "notifier/notifier.h"

#include <gtest/gtest.h>

namespace notifier {
namespace {

TEST(NotifierTest, ContentFromTheCommandLine) {
  struct Case {
    std::vector<std::string> values;
    std::string body;
    std::vector<std::string> actions;
    bool sound;
  };
  // The last row has two values too many, which are ignored; "--Sound" and "sound" both count as
  // no sound.
  const Case cases[] = {
      {{"T", "B", "", "--no-sound", ""}, "B", {}, false},
      {{"T", "B", "Sub", "--sound", "tamsider://logs?a=1&b=2"},
       "Sub\nB",
       {"default", "Open"},
       true},
      {{"T", "B", "", "--Sound", ""}, "B", {}, false},
      {{"T", "B", "", "sound", "", "extra", "values"}, "B", {}, false},
  };
  for (const Case& c : cases) {
    // The fourth value differs in every row, so it names the failing one.
    SCOPED_TRACE(c.values[3]);
    std::optional<Content> content = ParseNotifyArgs(c.values);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->url, c.values[4]);
    NotifyCall call = BuildNotifyCall(*content);
    EXPECT_EQ(call.summary, "T");
    EXPECT_EQ(call.body, c.body);
    EXPECT_EQ(call.actions, c.actions);
    EXPECT_EQ(call.string_hints.at("desktop-entry"), "dev.tamsider.app");
    EXPECT_EQ(call.string_hints.count("sound-name"), c.sound ? 1u : 0u);
    EXPECT_EQ(call.bool_hints.count("suppress-sound"), c.sound ? 0u : 1u);
    EXPECT_EQ(call.expire_timeout, -1);
  }
  // Four values: the URL may be empty but not left out.
  EXPECT_FALSE(ParseNotifyArgs({"T", "B", "", "--sound"}));
}

TEST(NotifierTest, BadCommandLinesPostNothing) {
  struct Case {
    std::vector<const char*> argv;
    const char* out;
  };
  const Case cases[] = {
      {{"helper"}, "Unknown command\n"},
      {{"helper", "post", "T", "B", "", "--sound", ""}, "Unknown command\n"},
      {{"helper", "notify", "T", "B", "", "--sound"},
       "Usage: notify <title> <body> <subtitle> --sound|--no-sound <url>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.size());
    std::vector<char*> argv;
    // RunNotifier only copies the arguments into strings, so the literals behind the cast are not
    // written.
    for (const char* a : c.argv) argv.push_back(const_cast<char*>(a));
    testing::internal::CaptureStdout();
    int status = RunNotifier(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(status, 1);
  }
}

}  // namespace
}  // namespace notifier
