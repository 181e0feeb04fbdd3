#include "vodu/syssetup/syssetup.h"

#include <sys/stat.h>
#include <unistd.h>

#include "gtest/gtest.h"
#include "vodu/coredir/coredir.h"
#include "vodu/testutil/testutil.h"

namespace vodu::syssetup {
namespace {

class SyssetupTest : public testing::Test {
 protected:
  // The SSH folder is the account's (where OpenSSH reads), which HOME does not move: the home
  // override stands for that account here.
  SyssetupTest() : home_env_("HOME", home_.path()) {
    coredir::ResetForTesting();
    coredir::SetHomeOverride(home_.path());
  }
  ~SyssetupTest() override { coredir::ResetForTesting(); }
  testutil::TempDir home_;
  testutil::ScopedEnv home_env_;
};

TEST_F(SyssetupTest, SshConfigWritable) {
  std::string ssh = home_.path() + "/.ssh";
  EXPECT_TRUE(IsSshConfigWritable()) << "missing file in a writable, freshly made directory";
  struct stat st;
  ASSERT_EQ(stat(ssh.c_str(), &st), 0);
  EXPECT_FALSE(testutil::ReadFile(ssh + "/config").has_value()) << "the file must not be created";

  chmod(ssh.c_str(), 0500);
  EXPECT_FALSE(IsSshConfigWritable()) << "missing file, directory without write bits";
  chmod(ssh.c_str(), 0700);

  testutil::WriteFile(ssh + "/config", "Host x\n");
  EXPECT_TRUE(IsSshConfigWritable());

  if (geteuid() != 0) {  // root may write anything: the permission case needs a normal user
    chmod((ssh + "/config").c_str(), 0400);
    EXPECT_FALSE(IsSshConfigWritable());
  }
  ASSERT_EQ(unlink((ssh + "/config").c_str()), 0);
  ASSERT_EQ(mkdir((ssh + "/config").c_str(), 0755), 0);
  EXPECT_FALSE(IsSshConfigWritable()) << "a directory named config";
}

TEST_F(SyssetupTest, MakeHomeRelative) {
  EXPECT_EQ(MakeHomeRelative(home_.path() + "/.tamsider/bin"), "~/.tamsider/bin");
  EXPECT_EQ(MakeHomeRelative("/opt/x"), "/opt/x");
  EXPECT_EQ(MakeHomeRelative("x" + home_.path() + home_.path()), "x~" + home_.path());
}

}  // namespace
}  // namespace vodu::syssetup
