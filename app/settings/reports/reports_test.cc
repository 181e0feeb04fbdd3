/*
 * Checks the report, feedback and migration decisions through their public functions, with no
 * tool, window or network involved. Most tests walk a table of cases or feed one MigrationRun step
 * by step, comparing exact texts. Multi-byte characters appear throughout so that counting bytes
 * instead of characters would show up as a failure.
 */
#include "app/settings/reports/reports.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace app::reports {
namespace {

// Reverses PercentEncode for the round-trip check. A '+' stays a '+', unlike in form decoding, so
// the comparison covers the exact bytes.
std::string Decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound makes sure two digits follow the '%'; stoi would throw if they were not
    // hexadecimal.
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

TEST(DiagReport, Outcomes) {
  const std::string ok =
      "Tamsider info:\n  Version: 1.0\n\nFull report: https://x/r.zip\n<!-- (To review) -->\n";
  // The failure line sits in the middle of the output, so finding it takes a scan of the line
  // starts and not just a look at the beginning.
  const std::string failed =
      "Tamsider info:\n\nDiagnostic report failed: upload: HTTP 403\n<!-- (To review) -->\n";
  struct Case {
    const char* name;
    bool bug;
    ToolRun run;
    DiagState state;
    std::string message;
    bool page;
  };
  // Fields left out of a ToolRun keep their defaults, launched = true and status 0, so each row
  // names only what differs from a clean run.
  const Case cases[] = {
      {"copied", false, {.output = ok}, DiagState::done, "", false},
      {"upload failed, exit 0", false, {.output = failed}, DiagState::error, failed, false},
      {"copy failed, exit 0",
       false,
       {.output = "x\nFailed to copy to clipboard: exec: xclip\n"},
       DiagState::error,
       "x\nFailed to copy to clipboard: exec: xclip\n",
       false},
      {"the words inside a line",
       false,
       {.output = "note: Diagnostic report failed: no\n"},
       DiagState::done,
       "",
       false},
      {"status 1, no output", false, {.status = 1}, DiagState::error, "(status 1)\n", false},
      {"status 3",
       false,
       {.status = 3, .output = "boom\n"},
       DiagState::error,
       "(status 3)\nboom\n",
       false},
      {"not started",
       false,
       {.launched = false, .launchError = "No such file or directory"},
       DiagState::error,
       "No such file or directory",
       false},
      {"bug report", true, {.output = ok}, DiagState::loading, "", true},
      {"bug report, status 2",
       true,
       {.status = 2, .output = "x"},
       DiagState::error,
       "(status 2)\nx",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagOutcome o = DiagReportOutcome(c.bug, c.run);
    EXPECT_EQ(o.state, c.state);
    EXPECT_EQ(o.message, c.message);
    // Only whether a page address exists is compared here; its content is checked in the next
    // test.
    EXPECT_EQ(!o.pageUrl.empty(), c.page);
  }
  EXPECT_EQ(ReportArgs(false), std::vector<std::string>{"report"});
  EXPECT_EQ(ReportArgs(true), (std::vector<std::string>{"report", "-q"}));
}

TEST(DiagReport, BugPageKeepsTheTextAndTheLink) {
  const std::string out = "a b & c # d\nline 2\n100% = ?x+y\n";
  // The page already has a query, which must be replaced: a second '?' would put the old item in
  // front of "diag".
  std::string url = BugPageUrl("https://tamsider.dev/issues/bug?old=1", out);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(url.rfind("https://tamsider.dev/issues/bug?diag=", 0), 0u) << url;
  std::string value = url.substr(url.find("diag=") + 5);
  // Any of these characters left raw could end the value, split it or be read as a space.
  EXPECT_EQ(value.find_first_of(" &#\n?+"), std::string::npos) << value;
  EXPECT_EQ(Decode(value), out);
  // A long output is cut, keeping its start and its last lines (the link).
  std::string big = "Tamsider info:\n";
  // The 500 entries come to 6890 characters, well over the limit, and "✓" takes three bytes, so a
  // cut made by bytes would give a different length.
  for (int i = 0; i < 500; ++i) big += "  entry " + std::to_string(i) + " ✓\n";
  big += "Full report: https://x/r.zip\n<!-- (To review the report) -->\n";
  std::string cut = CutDiag(big);
  EXPECT_LE(CharCount(cut), kMaxDiagChars);
  EXPECT_EQ(cut.rfind("Tamsider info:\n", 0), 0u);
  EXPECT_NE(cut.find("\n…\n"), std::string::npos);
  // Both closing lines must survive whole, since the tail is built from complete lines.
  EXPECT_NE(cut.find("Full report: https://x/r.zip\n<!-- (To review the report) -->\n"),
            std::string::npos);
  // Output within the limit comes back unchanged, without the marker.
  EXPECT_EQ(CutDiag(out), out);
  // One long line without line ends is still cut to the limit.
  std::string one(5000, 'z');
  // No whole line fits in half the room here, so CutDiag falls back to LastChars.
  EXPECT_LE(CharCount(CutDiag(one)), kMaxDiagChars);
}

TEST(Feedback, LimitsBodyAndAddress) {
  struct Case {
    std::string text;
    bool inProgress;
    bool enabled;
  };
  // Both limits are inclusive, so the rows sit on each side of them: 4 and 5 characters, 30000 and
  // 30001. "éééé" is 8 bytes but 4 characters and must stay disabled.
  const Case cases[] = {
      {"abcd", false, false},
      {"abcde", false, true},
      {"ééééé", false, true},  // characters, not bytes
      {"éééé", false, false},
      {"abcde", true, false},
      {std::string(30000, 'x'), false, true},
      {std::string(30001, 'x'), false, false},
  };
  for (const Case& c : cases) {
    // A failure prints the size in bytes, not the text, which can be 30000 letters long.
    EXPECT_EQ(FeedbackSendEnabled(c.text, c.inProgress), c.enabled) << c.text.size();
  }
  // In the raw string, \" and \n are the two-character JSON escapes expected in the body, not a
  // quote and a line feed.
  EXPECT_EQ(FeedbackBody("hi \"there\"\n", ""), R"({"text":"hi \"there\"\n","email":""})");
  EXPECT_EQ(FeedbackBody("hello", "not an address"),
            R"({"text":"hello","email":"not an address"})");
  EXPECT_EQ(FeedbackUrl("https://api.tamsider.dev/api/v1"),
            "https://api.tamsider.dev/api/v1/app/feedbacks");
  // A base without a path gets the same endpoint path as one with it.
  EXPECT_EQ(FeedbackUrl("https://127.0.0.1:8443"), "https://127.0.0.1:8443/api/v1/app/feedbacks");
  EXPECT_EQ(FeedbackErrorLine(FeedbackHttpError(201)),
            "Failed to send: The server answered with HTTP status 201.");
  EXPECT_EQ(FirstChars("aéb", 2), "aé");
  EXPECT_EQ(LastChars("aéb", 2), "éb");
}

TEST(Migration, ConfirmWhenDataExistsOrIsUnknown) {
  EXPECT_FALSE(MigrationNeedsConfirm({0, 0, 0}));
  EXPECT_TRUE(MigrationNeedsConfirm({1, 0, 0}));
  EXPECT_TRUE(MigrationNeedsConfirm({0, 0, 2}));
  EXPECT_TRUE(MigrationNeedsConfirm({std::nullopt, 0, 0}));
  // Empty braces leave all three counts unknown, which asks for confirmation just as existing data
  // does.
  EXPECT_TRUE(MigrationNeedsConfirm({}));
  EXPECT_EQ(MigrationArgs(),
            (std::vector<std::string>{"migrate", "docker", "--format", "json", "--force"}));
}

// One run receives all the lines, so each check also depends on the state left by the lines before
// it.
TEST(Migration, Lines) {
  MigrationRun r;
  EXPECT_EQ(r.statusLine(), "Preparing");
  r.Line(R"({"level":"info","msg":"Checking Docker Desktop"})");
  EXPECT_EQ(r.statusLine(), "Checking Docker Desktop");
  r.Line(R"({"level":"info","msg":"ignored","progress":42.5})");
  EXPECT_DOUBLE_EQ(r.progress(), 0.425);
  // A progress line returns before its level is looked at, so its msg never reaches the status
  // line.
  EXPECT_EQ(r.statusLine(), "Checking Docker Desktop");
  r.Line(R"({"level":"info","msg":"started false","started":false})");
  EXPECT_FALSE(r.entityMigrationStarted());
  // With started false the line is treated as an ordinary info message.
  EXPECT_EQ(r.statusLine(), "started false");
  r.Line(R"({"level":"info","msg":"Migration started","started":true})");
  EXPECT_TRUE(r.entityMigrationStarted());
  // A line with started true sets the flag and returns, so the earlier status text stays.
  EXPECT_EQ(r.statusLine(), "started false");
  r.Line(R"({"level":"warning","msg":"slow"})");
  r.Line(R"({"level":"debug","msg":"x"})");
  // A level that is not a string reads as empty and matches neither "error" nor "info".
  r.Line(R"({"level":7,"msg":"x"})");
  EXPECT_TRUE(r.errors().empty());
  r.Line(R"({"level":"error","msg":"image foo: no space"})");
  r.Line("plain text, not JSON");
  // Valid JSON that is not an object is kept as an error, like plain text.
  r.Line("[1,2]");
  // An error without a msg still adds an empty entry, which is enough to make a finished run count
  // as failed.
  r.Line(R"({"level":"error"})");
  EXPECT_EQ(r.errors(),
            (std::vector<std::string>{"image foo: no space", "plain text, not JSON", "[1,2]", ""}));
  EXPECT_FALSE(r.done());
}

TEST(Migration, DoneNeedsBothEndOfOutputAndExit) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool exitFirst;
    int status;
    bool failed;
    std::string title;
    std::string message;
  };
  // Title and message are compared only for failed runs, so the clean row leaves them empty.
  // Status 1 adds no text of its own, while 9 adds an entry that begins with a line feed.
  const Case cases[] = {
      {"clean",
       {R"({"level":"info","msg":"Migration started","started":true})"},
       false,
       0,
       false,
       "",
       ""},
      {"exit before the last line",
       {R"({"level":"error","msg":"late"})"},
       true,
       0,
       true,
       "Failed to start migration",
       "late"},
      {"plain line, status 1",
       {"Docker Desktop is not running"},
       false,
       1,
       true,
       "Failed to start migration",
       "Docker Desktop is not running"},
      {"killed",
       {R"({"level":"info","msg":"x","started":true})"},
       true,
       9,
       true,
       "Some data couldn’t be migrated",
       "\nFailed with status 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MigrationRun r;
    if (c.exitFirst) {
      r.Exited(c.status);
      // Lines can still arrive after the exit. In the second row the only error comes then, and it
      // must count.
      EXPECT_FALSE(r.done()) << "the exit alone does not end the run";
    }
    for (const std::string& l : c.lines) r.Line(l);
    r.OutputEnded(std::nullopt);
    if (!c.exitFirst) {
      EXPECT_FALSE(r.done()) << "the end of output alone does not end the run";
      r.Exited(c.status);
    }
    EXPECT_TRUE(r.done());
    EXPECT_EQ(r.failed(), c.failed);
    EXPECT_EQ(r.exitStatus(), c.status);
    if (c.failed) {
      EXPECT_EQ(r.AlertTitle(), c.title);
      EXPECT_EQ(r.AlertMessage(), c.message);
      state::VmError e = r.Report();
      EXPECT_EQ(e.kind(), state::VmError::Case::dockerMigrationError);
    }
  }
  MigrationRun bad;
  // No other event is sent: LaunchFailed alone must finish the run.
  bad.LaunchFailed("No such file or directory");
  EXPECT_TRUE(bad.done());
  EXPECT_EQ(bad.AlertTitle(), "Failed to start migration");
  EXPECT_EQ(bad.AlertMessage(), "Failed to run migration: No such file or directory");
}

TEST(Migration, LongErrorsAreCutInTheMiddle) {
  // 2500 is the longest text shown whole, 2501 the shortest that is cut, and 4000 loses a long
  // middle.
  for (size_t n : {2500u, 2501u, 4000u}) {
    SCOPED_TRACE(n);
    MigrationRun r;
    std::string text;
    // The "é" fill only the part to be removed: none at 2500, one at 2501 and 1500 at 4000. One
    // left in the result would mean the cut was misplaced.
    for (size_t i = 0; i < n; ++i) text += i < 1250 ? "a" : (i >= n - 1250 ? "z" : "é");
    // The text is not JSON, so it becomes a single error entry, unchanged.
    r.Line(text);
    r.OutputEnded(std::nullopt);
    r.Exited(0);
    std::string m = r.AlertMessage();
    if (n <= 2500) {
      EXPECT_EQ(m, text);
    } else {
      EXPECT_EQ(m, std::string(1250, 'a') + "…" + std::string(1250, 'z'));
      // At 2501 a single character gives way to "…", so the message is as long as the text it came
      // from.
      EXPECT_EQ(CharCount(m), 2501u);
    }
  }
}

}  // namespace
}  // namespace app::reports
