/*
 * Checks how the entry turns a command line into arguments for the command tree, and how errors
 * become printed text and an exit status. The table tests run each row through the function in a
 * loop, with a scoped trace that names the row that failed. The flag values behind the entry are
 * shared by the whole process, so the test of the argument rewriting clears them before each row.
 * The expected texts hold no colour codes, so the tests count on standard output not being a
 * terminal.
 */
#include <gtest/gtest.h>

#include "rada/cmd/rovu/cmd/cli.h"

namespace rovu::cmd {
namespace {

using Strings = std::vector<std::string>;

// Covers the ends of the rule too: slashes alone give "/", an empty name gives ".", and "./Tams"
// keeps its capital.
TEST(ProgramName, LastPathElement) {
  struct Case {
    std::string argv0, want;
  } cases[] = {
      {"tams", "tams"},
      {"/usr/local/bin/tams", "tams"},
      {"bin/tamsctl/", "tamsctl"},
      {"///", "/"},
      {"", "."},
      {"/opt/x/uname", "uname"},
      {"./Tams", "Tams"},
      {"a//b//", "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv0);
    EXPECT_EQ(ProgramName(c.argv0), c.want);
  }
}

// A row holds the arguments, the words expected to remain, the error text or "" for success, and
// the flags expected after the scan.
TEST(ParseRunFlags, Table) {
  struct Case {
    Strings args;
    Strings rest;
    std::string error;
    // Filled by position in the rows: machine, user, use_shell, use_path, want_help. {--path=true,
    // --shell=TRUE} therefore expects false, true in the third and fourth place.
    RunFlags want;
  } cases[] = {
      {{}, {}, "", {}},
      {{"ls", "-l"}, {"ls", "-l"}, "", {}},
      {{"-m", "ubuntu", "list"}, {"list"}, "", {"ubuntu", "", false, false, false}},
      {{"-machine=deb", "--user", "root", "id"}, {"id"}, "", {"deb", "root", false, false, false}},
      // A pending value takes the next argument whatever it looks like.
      {{"-m", "-u", "ls"}, {"ls"}, "", {"-u", "", false, false, false}},
      {{"--foo=bar", "ls"}, {"ls"}, "", {}},
      {{"-p", "-s", "cat", "/tmp/f"}, {"cat", "/tmp/f"}, "", {"", "", true, true, false}},
      {{"--path=true", "--shell=TRUE", "x"}, {"x"}, "", {"", "", false, true, false}},
      {{"-p", "--path=1", "x"}, {"x"}, "", {}},
      {{"-h"}, {}, "", {"", "", false, false, true}},
      {{"ls", "--help"}, {"ls", "--help"}, "", {}},
      {{"", "x"}, {"", "x"}, "", {}},
      {{"--", "-l"}, {"-l"}, "", {}},
      {{"-u", "root", "--", "--version"}, {"--version"}, "", {"", "root", false, false, false}},
      {{"--foo"}, {}, "unknown flag --foo", {}},
      {{"-x", "ls"}, {}, "unknown flag -x", {}},
      {{"-m"}, {}, "missing value for flag -m", {}},
      {{"-s", "--user"}, {}, "missing value for flag --user", {}},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    // Fresh for each row, as the parser sets what it meets and leaves the other fields alone.
    RunFlags f;
    base::Result<Strings> r = ParseRunFlags(c.args, f);
    // Only the text is compared on failure: {-s, --user} has already set use_shell when the
    // missing value is found.
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    // An ASSERT leaves the whole test, so *r is not read from a failed result.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.rest);
    EXPECT_EQ(f.machine, c.want.machine);
    EXPECT_EQ(f.user, c.want.user);
    EXPECT_EQ(f.use_shell, c.want.use_shell);
    EXPECT_EQ(f.use_path, c.want.use_path);
    EXPECT_EQ(f.want_help, c.want.want_help);
    // Parsing twice (the short form decides, then `run` reads) gives the same outcome.
    RunFlags again = f;
    base::Result<Strings> r2 = ParseRunFlags(c.args, again);
    ASSERT_TRUE(r2);
    EXPECT_EQ(*r2, *r);
    EXPECT_EQ(again.machine, f.machine);
  }
}

// What the short form hands to the command tree, for the edge cases of the entry.
TEST(RunCtlArgs, ShortFormTable) {
  struct Case {
    bool short_form;
    Strings args;
    Strings tree;  // the rewritten arguments
    // True when the short help is expected; `tree` is not looked at then.
    bool short_help = false;
  } cases[] = {
      {true, {}, {"run"}},
      {true, {"list"}, {"list"}},
      {true, {"shell"}, {"shell"}},
      {true, {"exec", "ls"}, {"exec", "ls"}},
      {true, {"i", "x"}, {"i", "x"}},
      {true, {"ls", "-l"}, {"run", "ls", "-l"}},
      {true, {"-m", "ubuntu", "list"}, {"run", "-m", "ubuntu", "list"}},
      {true, {"--foo"}, {"run", "--foo"}},
      {true, {"-m"}, {"run", "-m"}},
      {true, {"--foo=bar", "ls"}, {"run", "--foo=bar", "ls"}},
      {true, {"-m", "-u", "ls"}, {"run", "-m", "-u", "ls"}},
      {true, {"ls", "--help"}, {"run", "ls", "--help"}},
      {true, {"completion", "zsh"}, {"completion", "zsh"}},
      {true, {"__complete", "li"}, {"__complete", "li"}},
      {true, {"-u", "root", "completion"}, {"-u", "root", "completion"}},
      {true, {"--", "help"}, {}, true},
      {true, {"-h"}, {}, true},
      {true, {"--help"}, {}, true},
      {true, {"-help"}, {}, true},
      {true, {"help", "anything"}, {}, true},
      {true, {"-m", "deb", "help"}, {}, true},
      {false, {}, {}},
      {false, {"ls"}, {"ls"}},
      {false, {"help"}, {"help"}},
  };
  for (const Case& c : cases) {
    std::string trace = c.short_form ? "tams" : "tamsctl";
    for (const auto& a : c.args) trace += " [" + a + "]";
    SCOPED_TRACE(trace);
    // The parser sets want_help and nothing in it sets it back, so without this an -h row would
    // turn later parsed rows into help.
    RunFlagVars() = RunFlags{};
    // The real tree, so the rows also depend on the registered names and aliases: {i, x} stays as
    // it is because i is an alias of info.
    std::unique_ptr<Command> root = NewRootCommand();
    testing::internal::CaptureStdout();
    base::Result<Strings> got = RunCtlArgs(*root, c.short_form, c.args);
    // Taken before the checks, so a failed ASSERT does not leave the capture running.
    std::string out = testing::internal::GetCapturedStdout();
    if (c.short_help) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(kErrPrinted));
      EXPECT_EQ(ExitStatusOf(base::Status(got.error())), 0);
      EXPECT_EQ(out, ShortHelpText());
      EXPECT_NE(out.find("can be used in 3 ways"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.tree);
    // Even a flag error such as --foo is silent here; it is left for `run` to report.
    EXPECT_EQ(out, "");
  }
}

TEST(ShortHelp, ExactText) {
  // Standard output is not a terminal under the test runner, so the headings carry no codes.
  std::string t = ShortHelpText();
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(t.rfind("Tamsider's short \"tams\" command can be used in 3 ways:\n\n"
                    "1. Start a Linux shell.\n"
                    "   Just run \"tams\" with no arguments.\n"
                    "   Usage: tams\n\n"
                    "2. Run commands on Linux, like \"tamsctl run\".\n",
                    0),
            0u);
  EXPECT_NE(t.find("\n3. Control Linux machines, like \"tamsctl\".\n"), std::string::npos);
  EXPECT_NE(t.find("tams -m debian -u root uname -a\n"), std::string::npos);
  EXPECT_EQ(t.find('\033'), std::string::npos);
  const std::string tail =
      "For Docker containers, use the \"docker\" command. \"tams\" is for managing Tamsider and "
      "machines.\n";
  EXPECT_EQ(t.substr(t.size() - tail.size()), tail);
}

TEST(CheckCLI, PrintsTheTextOnceAndEndsWithStatusOne) {
  // One capture spans both of the first CheckCLI calls, so a second printing would show up in the
  // compared text.
  testing::internal::CaptureStderr();
  base::Status st = CheckCLI(base::Error(base::ErrorKind::kNotFound, "machine not found: x"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrPrinted));
  EXPECT_EQ(ExitStatusOf(st), 1);
  // An error printed already passes through unprinted and unchanged.
  base::Status again = CheckCLI(st);
  ASSERT_FALSE(again);
  EXPECT_EQ(ExitStatusOf(again), 1);
  // No colour: standard output is not a terminal here.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "machine not found: x\n");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(CheckCLI(base::Ok()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The status a command ends with reaches the caller of Execute, and Execute prints nothing for
// an error the body printed itself; any other error of a body is printed and gives status 1.
TEST(ExitStatus, BodyStatusesReachTheCaller) {
  struct Case {
    base::Status body;
    int want;
    bool printed_by_execute;
  } cases[] = {
      {base::Ok(), 0, false},
      {ExitWith(0), 0, false},
      {ExitWith(1), 1, false},
      {ExitWith(2), 2, false},
      {ExitWith(130), 130, false},
      {base::Error(base::ErrorKind::kNotFound, "no such thing"), 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ExitStatusOf(c.body));
    Command root("tams", "test");
    Command* cmd = root.Add(std::make_unique<Command>("x", "x"));
    // Captures `c` by reference, which holds because Execute runs the body within the same turn of
    // the loop.
    cmd->run = [&](Command&, const Args&) { return c.body; };
    std::string err;
    // These sinks stand in for Out and Err, so error text lands in `err` without a capture; what
    // goes to the first sink is dropped.
    base::Status st = root.Execute(
        {"x"}, [](const std::string&) {}, [&](const std::string& s) { err += s; });
    EXPECT_EQ(ExitStatusOf(st), c.want);
    EXPECT_EQ(!err.empty(), c.printed_by_execute) << err;
    if (c.printed_by_execute) {
      // Only the beginning is fixed; the test leaves open what follows the message.
      EXPECT_EQ(err.rfind("Error: no such thing\n", 0), 0u) << err;
    }
  }
}

}  // namespace
}  // namespace rovu::cmd
