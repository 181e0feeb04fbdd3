/*
 * Checks MarkHidden at two levels: the text it leaves in libmount's table file, and the options
 * findmnt then reports for a directory that is really mounted. Both tests point LIBMOUNT_UTAB at a
 * file in a temporary directory, mark a target, look for the mark, remove it and look again. The
 * second one mounts in a forked child, which hands its results back through output files and its
 * exit code.
 */
#include "platform/mountmark/mountmark.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "vodu/testutil/testutil.h"

namespace platform::mountmark {
namespace {

TEST(MountMarkTest, LibmountsTableCarriesTheMarkWhileHidden) {
  vodu::testutil::TempDir tmp;
  const std::string utab = tmp.path() + "/utab";
  vodu::testutil::WriteFile(utab, "");
  ASSERT_EQ(::setenv("LIBMOUNT_UTAB", utab.c_str(), 1), 0);
  // Nothing is mounted here and the path is not even created: the test looks only at the record in
  // the table.
  const std::string target = tmp.path() + "/home/Tamsider";
  base::Status st = MarkHidden("Tamsider:/", target, "nfs4", true);
  ASSERT_TRUE(st) << st.error().message();
  const std::string text = vodu::testutil::ReadFile(utab).value_or("");
  EXPECT_NE(text.find("TARGET=" + target), std::string::npos) << text;
  EXPECT_NE(text.find("OPTS=x-gvfs-hide"), std::string::npos) << text;
  // Removal goes by target alone, so source and type may be empty.
  st = MarkHidden("", target, "", false);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(vodu::testutil::ReadFile(utab).value_or("?").find(target), std::string::npos);
  // Nothing recorded, nothing to remove.
  EXPECT_TRUE(MarkHidden("", target, "", false));
  ::unsetenv("LIBMOUNT_UTAB");
}

// mount(8)'s own reader of the table, findmnt, shows the mark among the mount's options while it
// is there: what file managers read through libmount.
TEST(MountMarkTest, FindmntShowsTheMarkOnARealMount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a mount namespace, mount(2))";
  if (::access("/usr/bin/findmnt", X_OK) != 0) GTEST_SKIP() << "findmnt is not installed";
  vodu::testutil::TempDir tmp;
  const std::string utab = tmp.path() + "/utab";
  const std::string target = tmp.path() + "/Tamsider";
  vodu::testutil::WriteFile(utab, "");
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  // The command ends in the redirect's path, so appending "-hidden" or "-shown" later picks the
  // output file.
  const std::string findmnt = "LIBMOUNT_UTAB=" + utab +
                              " /usr/bin/findmnt --mtab -n -o SOURCE,OPTIONS --mountpoint " +
                              target + " > " + tmp.path() + "/out";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which skips destructors and exit handlers, so `tmp` is
  // destroyed in the parent only, after the files are read.
  if (child == 0) {
    // The new namespace and the private propagation must both come before the mount, or it could
    // spread to the host. The tmpfs takes "Tamsider:/" as a mere label.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("Tamsider:/", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") != 0 ||
        ::setenv("LIBMOUNT_UTAB", utab.c_str(), 1) != 0) {
      ::_exit(2);
    }
    if (!MarkHidden("Tamsider:/", target, "tmpfs", true)) ::_exit(3);
    if (std::system((findmnt + "-hidden").c_str()) != 0) ::_exit(4);
    if (!MarkHidden("", target, "", false)) ::_exit(5);
    if (std::system((findmnt + "-shown").c_str()) != 0) ::_exit(6);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Each step of the child has its own exit code. The raw wait status is printed, so exit code 3
  // (marking failed) shows as 768, which is 3 * 256.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string hidden = vodu::testutil::ReadFile(tmp.path() + "/out-hidden").value_or("");
  const std::string shown = vodu::testutil::ReadFile(tmp.path() + "/out-shown").value_or("");
  EXPECT_NE(hidden.find("Tamsider:/"), std::string::npos) << hidden;
  EXPECT_NE(hidden.find("x-gvfs-hide"), std::string::npos) << hidden;
  // The source must still be listed, so that the missing option below means a removed mark and not
  // empty output.
  EXPECT_NE(shown.find("Tamsider:/"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("x-gvfs-hide"), std::string::npos) << shown;
}

}  // namespace
}  // namespace platform::mountmark
