/*
 * Runs real child programs through Run, RunLoginShell and RunWithLimit and checks what comes back:
 * the captured text, the exact error wording, the session and argument zero a child sees, and the
 * kill at a limit. The children report on themselves through their output, or through a file in a
 * temporary directory. Both limit tests have the shell record the process id of a background
 * sleep, which Gone then looks up in /proc.
 */
#include "vodu/util/run.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "gtest/gtest.h"
#include "vodu/testutil/testutil.h"

namespace vodu::util {
namespace {

TEST(RunTest, CollectsCombinedOutput) {
  // The middle letter goes to standard error, so "abc" needs both streams in one capture in order
  // of writing; two captures joined afterwards would give "acb" or "bac".
  auto out = util::Run({"sh", "-c", "printf a; printf b >&2; printf c"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "abc");
}

TEST(RunTest, FailuresCarryCommandCauseAndOutput) {
  // $$ is the shell that Run started, so it dies by signal and the cause is no exit status. A
  // child that printed nothing still gets the "; output: " tail.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"sh", "-c", "printf x; exit 2"},
       "run command '[sh -c printf x; exit 2]': exit status 2; output: x"},
      {{"sh", "-c", "kill -9 $$"}, "run command '[sh -c kill -9 $$]': signal: killed; output: "},
      {{"tams-no-such-program", "a"},
       "run command '[tams-no-such-program a]': exec: \"tams-no-such-program\": executable file "
       "not found in $PATH; output: "},
      {{"/nonexistent/prog"},
       "run command '[/nonexistent/prog]': fork/exec /nonexistent/prog: No such file or "
       "directory; output: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto out = util::Run(c.args);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.want);
  }
  EXPECT_FALSE(util::Run({}));
}

TEST(RunTest, ChildLeadsANewSessionWithTermDumb) {
  // Field 6 of /proc/<pid>/stat is the session id, and it equals the process id only in a session
  // leader. Inside $(...) $$ still names the outer shell.
  auto out = util::Run(
      {"sh", "-c",
       "echo \"$TERM\"; test \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" && echo leader"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "dumb\nleader\n");
}

TEST(RunLoginShellTest, ArgumentZeroMarksALoginShell) {
  testutil::TempDir dir;
  std::string file = dir.path() + "/cmdline";
  // Standard output is /dev/null here, so the child writes to a file. The kernel separates the
  // arguments with NUL bytes, which tr turns into blanks for the prefix check.
  auto st = RunLoginShell({"/bin/sh", "-c", "tr '\\0' ' ' < /proc/$$/cmdline > " + file},
                          std::chrono::seconds(10));
  ASSERT_TRUE(st) << st.error().message();
  std::string cmdline = testutil::ReadFile(file).value_or("");
  EXPECT_EQ(cmdline.rfind("-sh -c ", 0), 0u) << cmdline;
}

TEST(RunLoginShellTest, NonZeroExitIsAnError) {
  auto st = RunLoginShell({"sh", "-c", "exit 3"}, std::chrono::seconds(10));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "run command '[sh -c exit 3]': exit status 3");
}

// A killed process stays listed in state Z until its parent reaps it, so that counts as gone too.
// Reading by words works while the program name has no blank, as in "(sleep)".
bool Gone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string pidtext, comm, state;
  if (!(f >> pidtext >> comm >> state)) return true;
  return state == "Z";
}

TEST(RunLoginShellTest, LimitKillsTheWholeProcessGroup) {
  testutil::TempDir dir;
  std::string file = dir.path() + "/bgpid";
  auto start = std::chrono::steady_clock::now();
  auto st = RunLoginShell({"sh", "-c", "sleep 30 & echo $! > " + file + "; sleep 30"},
                          std::chrono::milliseconds(300));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kTimeout));
  // The cause here is the bare signal, not RunWithLimit's "killed after" text; only the error kind
  // tells that the limit struck.
  EXPECT_EQ(st.error().message(),
            "run command '[sh -c sleep 30 & echo $! > " + file + "; sleep 30]': signal: killed");
  // Far below the 30 s sleep, so passing means that the child was killed and did not end by
  // itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  pid_t bg = std::stoi(testutil::ReadFile(file).value_or("0"));
  ASSERT_GT(bg, 0);
  // Polls for up to 200 x 10 ms = 2 s, as the process may vanish a little after the kill.
  for (int i = 0; i < 200 && !Gone(bg); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(Gone(bg)) << "the shell's background child survived";
}

TEST(RunWithLimitTest, FinishedInTimeIsRunsResult) {
  auto out = RunWithLimit({"sh", "-c", "printf a; printf b >&2"}, std::chrono::seconds(20));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "ab");
  auto bad = RunWithLimit({"sh", "-c", "printf x; exit 4"}, std::chrono::seconds(20));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "run command '[sh -c printf x; exit 4]': exit status 4; output: x");
}

TEST(RunWithLimitTest, LimitKillsTheGroupAndKeepsTheOutput) {
  testutil::TempDir dir;
  std::string file = dir.path() + "/bgpid";
  // The shell's wait keeps it alive past 300 ms, and "early" is printed first so that there is
  // output to keep. The background sleep inherits the shell's output.
  auto out = RunWithLimit({"sh", "-c", "printf early; sleep 30 & echo $! > " + file + "; wait"},
                          std::chrono::milliseconds(300));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(base::ErrorKind::kTimeout));
  EXPECT_NE(out.error().message().find("killed after"), std::string::npos) << out.error().message();
  EXPECT_NE(out.error().message().find("; output: early"), std::string::npos)
      << out.error().message();
  pid_t bg = std::stoi(testutil::ReadFile(file).value_or("0"));
  ASSERT_GT(bg, 0);
  for (int i = 0; i < 200 && !Gone(bg); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(Gone(bg)) << "the background child survived";
}

}  // namespace
}  // namespace vodu::util
