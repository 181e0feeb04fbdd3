/*
 * Runs real programs, mostly /bin/sh scripts, and checks what the runner gives back for them:
 * status, output, launch errors, the time limit and the registration of children. The blocking
 * calls are checked by their result, and the spawned ones go through spawnProcess, a wait on the
 * pidfd and reapProcess, in that order. The machine needs /bin/sh, /bin/echo, /bin/sleep and a
 * kernel with pidfds.
 */
#include "app/shell/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>

namespace app::shell::process {
namespace {

using namespace std::chrono_literals;

TEST(Process, StatusAndInterleavedOutput) {
  // The doubled backslash leaves the octal escape to the shell's printf, which writes the single
  // byte 0xFF; the runner returns it as the three bytes of U+FFFD.
  const struct {
    const char* script;
    int32_t status;
    const char* output;
  } cases[] = {
      {"printf a; printf b >&2", 0, "ab"},
      {"printf a >&2; printf b; printf c >&2", 0, "abc"},
      {"exit 3", 3, ""},
      {"kill -9 $$", 9, ""},
      {"kill -15 $$", 15, ""},
      {"printf '\\377ok'", 0, "\xEF\xBF\xBDok"},  // not UTF-8: replaced, not fatal
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    base::Result<ProcessResult> r = runProcess("/bin/sh", {"-c", c.script}, {});
    ASSERT_TRUE(r) << r.error().message();
    // For the scripts that signal themselves this is the bare signal number, 9 or 15, not the 137
    // or 143 a shell would report.
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->output, c.output);
  }
}

TEST(Process, CheckedTurnsAStatusIntoProcessError) {
  CheckedResult ok = runProcessChecked("/bin/echo", {"hi"}, {});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "hi\n");
  CheckedResult bad = runProcessChecked("/bin/sh", {"-c", "exit 3"}, {});
  ASSERT_FALSE(bad);
  ASSERT_TRUE(bad.error().process);
  EXPECT_EQ(bad.error().process->status, 3);
  EXPECT_EQ(bad.error().process->output, "");
  CheckedResult missing = runProcessChecked("/nonexistent/tool", {}, {});
  ASSERT_FALSE(missing);
  // A program that never started has no status, so `process` stays empty and the errno comes in
  // `error`; exit 3 above fills `process` instead.
  EXPECT_FALSE(missing.error().process);
  ASSERT_TRUE(missing.error().error);
  EXPECT_EQ(missing.error().error->sys_errno(), ENOENT);
}

TEST(Process, EnvironmentAddsAndReplaces) {
  // Set in the test's own environment, which the child inherits, and removed at the end so that
  // later tests do not see it.
  setenv("TAMS_RUNNER_KEEP", "kept", 1);
  setenv("TAMS_RUNNER_SET", "old", 1);
  base::Result<ProcessResult> r =
      runProcess("/bin/sh",
                 {"-c",
                  "printf '%s %s %s' \"$TAMS_RUNNER_KEEP\" \"$TAMS_RUNNER_SET\" "
                  "\"$TAMS_RUNNER_NEW\""},
                 {{"TAMS_RUNNER_SET", "new"}, {"TAMS_RUNNER_NEW", "added"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "kept new added");
  unsetenv("TAMS_RUNNER_KEEP");
  unsetenv("TAMS_RUNNER_SET");
}

TEST(Process, WaitsForABackgroundChildThatKeepsTheOutput) {
  // The subshell outlives sh and still holds the pipe, so returning at the exit of sh would lose
  // "late".
  base::Result<ProcessResult> r =
      runProcess("/bin/sh", {"-c", "(sleep 0.5; printf late) & printf early"}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->output, "earlylate");
}

TEST(Process, ATimeLimitKillsTheProgramAndItsGroup) {
  auto start = std::chrono::steady_clock::now();
  base::Result<ProcessResult> r =
      runProcess("/bin/sh", {"-c", "printf started; sleep 30 & sleep 30"}, {}, {.timeout = 500ms});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kTimeout));
  EXPECT_NE(r.error().message().find("started"), std::string::npos) << r.error().message();
  // The background sleep was in the group: nothing kept the call waiting for 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(Process, UnUtf8BytesAreReplaced) {
  EXPECT_EQ(ToValidUtf8("a\xC3\xA4z"), "a\xC3\xA4z");
  EXPECT_EQ(ToValidUtf8("\xC3"), "\xEF\xBF\xBD");
  // One replacement for each bad byte, not one for the whole sequence: three bytes in, three
  // U+FFFD out.
  EXPECT_EQ(ToValidUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(ToValidUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");                  // overlong
  EXPECT_EQ(ToValidUtf8("\xF0\x9F\x8C\xB2"), "\xF0\x9F\x8C\xB2");
}

// Waits for the spawned program's end through its pidfd and reaps it.
SpawnedExit AwaitExit(SpawnedProcess& p) {
  // The wait is bounded at 20 s, so a program that does not end fails the test instead of hanging
  // it.
  pollfd pfd{p.pidfd.get(), POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 20'000), 1);
  std::optional<SpawnedExit> e = reapProcess(p);
  EXPECT_TRUE(e.has_value());
  return e.value_or(SpawnedExit{-1, false});
}

TEST(Process, SpawnedProgramsWriteToTheGivenDescriptorAndAreReapedOnce) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  base::UniqueFd rd(fds[0]), wr(fds[1]);
  auto p = spawnProcess("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, {}, wr.get());
  ASSERT_TRUE(p.has_value()) << p.error().message();
  // The child now holds the last write end, so the read below cannot block once it has ended.
  wr.reset();
  ASSERT_TRUE(p->pidfd.valid());
  EXPECT_TRUE(IsRunnerChild(p->pid));
  pid_t pid = p->pid;
  SpawnedExit e = AwaitExit(*p);
  EXPECT_EQ(e.status, 3);
  EXPECT_FALSE(e.signaled);
  EXPECT_FALSE(IsRunnerChild(pid));
  EXPECT_FALSE(reapProcess(*p).has_value());
  killProcess(*p);  // reaped: nothing is signalled
  char buf[64];
  // One read is enough: both lines were in the pipe before the program exited.
  ssize_t n = read(rd.get(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "out\nerr\n");

  auto s = spawnProcess("/bin/sleep", {"30"}, {}, STDERR_FILENO);
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(reapProcess(*s).has_value());  // still running
  killProcess(*s);
  e = AwaitExit(*s);
  EXPECT_TRUE(e.signaled);
  EXPECT_EQ(e.status, 9);

  auto missing = spawnProcess("/nonexistent/tool", {}, {}, STDERR_FILENO);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("/nonexistent/tool"), std::string::npos);
}

}  // namespace
}  // namespace app::shell::process
