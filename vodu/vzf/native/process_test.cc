/*
 * Runs real programs through RunProcessSync and checks the text and status that come back. The
 * table covers exits, a signal, environment and volume; the other tests cover a program that
 * cannot start and output held open past the shell's exit.
 */
#include "vodu/vzf/native/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace vodu::vzf::native {
namespace {

TEST(RunProcessTest, Table) {
  // Set in this process: the child inherits the first unchanged, while the second is replaced by
  // the case's own value.
  setenv("TAMS_PROC_KEEP", "service", 1);
  setenv("TAMS_PROC_OVERRIDE", "service", 1);
  struct Case {
    const char* name;
    std::string script;
    std::map<std::string, std::string> env;
    std::string output;
    int status;
  };
  const Case cases[] = {
      {"silent", "true", {}, "", 0},
      {"both streams in order", "echo out; echo err >&2; echo out2", {}, "out\nerr\nout2\n", 0},
      {"status 3", "echo bye; exit 3", {}, "bye\n", 3},
      {"env overrides",
       "echo $TAMS_PROC_KEEP $TAMS_PROC_OVERRIDE $TAMS_PROC_NEW",
       {{"TAMS_PROC_OVERRIDE", "mine"}, {"TAMS_PROC_NEW", "new"}},
       "service mine new\n",
       0},
      {"killed", "kill -9 $$", {}, "", 137},
      {"large output", "head -c 1000000 /dev/zero | tr '\\0' x", {}, std::string(1000000, 'x'), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the killed case the shell dies of signal 9, which reads as 128 + 9 = 137.
    auto r = RunProcessSync("/bin/sh", {"-c", c.script}, c.env);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->output, c.output);
    EXPECT_EQ(r->status, c.status);
  }
}

TEST(RunProcessTest, MissingExecutableIsALaunchError) {
  auto r = RunProcessSync("/nonexistent/tool", {}, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("/nonexistent/tool"), std::string::npos);
}

TEST(RunProcessTest, WaitsForADescendantHoldingTheOutput) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = RunProcessSync("/bin/sh", {"-c", "(sleep 0.5; echo late) & echo early"}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "early\nlate\n");
  // The shell itself exits early, but its background part keeps the pipe open for about 500 ms;
  // 450 leaves slack for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(450));
}

}  // namespace
}  // namespace vodu::vzf::native
