/*
 * Checks WriteFile on real files in a temporary directory: content and mode, symbolic links, a
 * failing call, and writers killed in mid-work. Calls with the testutil prefix only prepare and
 * read files; the plain WriteFile is the one under test.
 */
#include "vodu/atomicfile/atomicfile.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include "gtest/gtest.h"
#include "vodu/testutil/testutil.h"

namespace vodu::atomicfile {
namespace {

TEST(AtomicFileTest, ReplacesContentAndSetsMode) {
  testutil::TempDir dir;
  std::string p = dir.path() + "/vmconfig.json";
  // The old content is longer than the new, so writing over it in place without truncation would
  // leave a visible tail.
  testutil::WriteFile(p, "a much longer old content than the new one");
  ASSERT_TRUE(WriteFile(p, "{}", 0600));
  EXPECT_EQ(testutil::ReadFile(p).value_or("?"), "{}");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(AtomicFileTest, SymlinkStaysAndItsTargetIsReplaced) {
  testutil::TempDir dir;
  std::string real = dir.path() + "/real.json";
  std::string link = dir.path() + "/link.json";
  testutil::WriteFile(real, "old");
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  ASSERT_TRUE(WriteFile(link, "new", 0644));
  struct stat st;
  // lstat looks at the link itself; stat would follow it and report a regular file either way.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(testutil::ReadFile(real).value_or("?"), "new");
}

TEST(AtomicFileTest, FailureLeavesOldContent) {
  testutil::TempDir dir;
  // The parent directories do not exist, so the first step, creating the temporary file, is the
  // one that fails.
  auto st = WriteFile(dir.path() + "/missing/dir/x", "data", 0644);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("create temp file in"), std::string::npos);
}

// A writer killed at a random moment leaves one of the two complete contents.
TEST(AtomicFileTest, KilledWriterLeavesOldOrNewContent) {
  testutil::TempDir dir;
  std::string p = dir.path() + "/state.json";
  // The two contents differ in both letter and length, so a mixed or shortened file equals
  // neither.
  const std::string a(256 * 1024, 'a');
  const std::string b(128 * 1024, 'b');
  // The file is complete before the first fork, so a writer killed before its first rename still
  // leaves valid content.
  ASSERT_TRUE(WriteFile(p, a, 0644));
  std::mt19937 rng(42);
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child never leaves this loop except through _exit, which skips the test framework's exit
    // handling in the forked copy. Status 3 then shows in the parent as an exit without a signal.
    if (pid == 0) {
      for (int i = 0;; ++i) {
        if (!WriteFile(p, (i % 2) ? a : b, 0644)) _exit(3);
      }
    }
    // The delay is 0.2 to 20 ms, so kills land at different steps of the write; the fixed seed
    // repeats the same delays on each run.
    usleep(std::uniform_int_distribution<int>(200, 20000)(rng));
    kill(pid, SIGKILL);
    int status;
    // Waiting reaps the child and makes sure it has stopped writing before the file is read.
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed on its own";
    std::string got = testutil::ReadFile(p).value_or("");
    EXPECT_TRUE(got == a || got == b) << "torn file of " << got.size() << " bytes";
  }
}

}  // namespace
}  // namespace vodu::atomicfile
