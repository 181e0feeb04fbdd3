/*
 * Runs the state migration against a temporary home directory and checks both the rewritten state
 * file and what became of the Linux folder. The fixture points the directory lookup at that home
 * and resets the process-wide state, so a test starts from the file it writes. The last test calls
 * the version step directly in a child process with fewer rights; the others go through
 * MigrateState.
 */
#include "vodu/app/migrate.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "vodu/coredir/coredir.h"
#include "vodu/testutil/testutil.h"
#include "vodu/vmconfig/vmstate.h"

namespace vodu::app {
namespace {

namespace fs = std::filesystem;

class MigrateTest : public ::testing::Test {
 protected:
  MigrateTest() {
    coredir::ResetForTesting();
    coredir::SetHomeOverride(home_.path());
    vmconfig::ResetStateForTesting();
  }
  ~MigrateTest() override {
    vmconfig::ResetStateForTesting();
    coredir::ResetForTesting();
  }
  std::string linux_dir() const { return home_.path() + "/Linux"; }
  std::string mountpoint() const { return home_.path() + "/Tamsider"; }
  std::string state_file() const { return home_.path() + "/.tamsider/vmstate.json"; }
  void WriteState(int version) {
    fs::create_directories(home_.path() + "/.tamsider");
    testutil::WriteFile(state_file(),
                        "{\"version\": " + std::to_string(version) + ", \"arch\": \"amd64\"}");
  }
  // With the error code given, a missing path counts as no link instead of throwing.
  bool IsLinkToMountpoint() {
    std::error_code ec;
    return fs::is_symlink(linux_dir(), ec) && fs::read_symlink(linux_dir(), ec) == mountpoint();
  }

  testutil::TempDir home_;
};

TEST_F(MigrateTest, VersionOneBecomesTwoAndLinuxPointsAtTheMountpoint) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;  // what ~/Linux is before
    // False for "absent" as well: the step returns on ENOENT before it makes a link.
    bool replaced;                                 // a link to the mount point afterwards
  } cases[] = {
      {"absent", [](const std::string&) {}, false},
      {"empty folder", [](const std::string& p) { fs::create_directory(p); }, true},
      {"old link", [](const std::string& p) { fs::create_symlink("/nonexistent", p); }, true},
      {"file", [](const std::string& p) { testutil::WriteFile(p, "x"); }, true},
      {"folder with the user's files",
       [](const std::string& p) {
         fs::create_directory(p);
         testutil::WriteFile(p + "/notes.txt", "mine");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // remove_all deletes a link itself, not its target, so the previous case's link goes without
    // touching the mount point.
    fs::remove_all(linux_dir(), ec);
    // The state is held in memory once read; without the reset this case would see the previous
    // one's version 2 and skip the step.
    vmconfig::ResetStateForTesting();
    WriteState(1);
    c.make(linux_dir());
    base::Status st = MigrateState();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(testutil::ReadFile(state_file()), vmconfig::EncodeState({2, "amd64"}));
    EXPECT_EQ(IsLinkToMountpoint(), c.replaced);
    if (std::string(c.name) == "folder with the user's files") {
      EXPECT_EQ(testutil::ReadFile(linux_dir() + "/notes.txt"), "mine");
    }
  }
}

TEST_F(MigrateTest, CurrentVersionAndNoFileLeaveLinuxAlone) {
  fs::create_directory(linux_dir());
  // The step runs for version 1 alone, so 0 is raised to 2 with the folder left in place.
  for (int version : {0, 2}) {
    SCOPED_TRACE(version);
    vmconfig::ResetStateForTesting();
    WriteState(version);
    ASSERT_TRUE(MigrateState());
    EXPECT_TRUE(fs::is_directory(linux_dir()) && !fs::is_symlink(linux_dir()));
    EXPECT_EQ(testutil::ReadFile(state_file()), vmconfig::EncodeState({2, "amd64"}));
  }
  // Without a state file the current one is written.
  fs::remove(state_file());
  vmconfig::ResetStateForTesting();
  ASSERT_TRUE(MigrateState());
  EXPECT_EQ(testutil::ReadFile(state_file()), vmconfig::EncodeState({2, "amd64"}));
  EXPECT_FALSE(fs::is_symlink(linux_dir()));
}

TEST_F(MigrateTest, AMountOnLinuxIsUnmountedFirst) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
  fs::create_directory(linux_dir());
  ASSERT_EQ(mount("tmpfs", linux_dir().c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
  WriteState(1);
  base::Status st = MigrateState();
  // After a failure the tmpfs may still be mounted; the lazy detach lets go of the folder even
  // when it is busy.
  if (!st) umount2(linux_dir().c_str(), MNT_DETACH);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(IsLinkToMountpoint());
}

TEST_F(MigrateTest, AFolderThisUserMayNotRemoveIsKept) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The home belongs to root and is not writable for the user that runs the step.
  chmod(home_.path().c_str(), 0755);
  fs::create_directory(linux_dir());
  pid_t pid = fork();
  if (pid == 0) {
    // Group first: once the user id is dropped the process may no longer change its group. Exit 3
    // marks this set-up failing, 1 the step itself.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    // rmdir needs write permission on the parent directory; here it fails with EACCES, which the
    // step turns into a log line and success.
    base::Status st = MigrateStateV1ToV2(linux_dir(), mountpoint());
    _exit(st ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "start-up goes on";
  EXPECT_TRUE(fs::is_directory(linux_dir()) && !fs::is_symlink(linux_dir()));
}

}  // namespace
}  // namespace vodu::app
