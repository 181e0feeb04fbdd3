#include "vodu/coredir/coredir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "vodu/testutil/testutil.h"

namespace vodu::coredir {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

class CoredirTest : public testing::Test {
 protected:
  CoredirTest() : home_env_("HOME", home_.path()), cfg_env_("TAMS_VODU_CONFIG", std::nullopt) {
    ResetForTesting();
  }
  ~CoredirTest() override { ResetForTesting(); }

  TempDir home_;
  ScopedEnv home_env_;
  ScopedEnv cfg_env_;
};

mode_t ModeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(CoredirTest, AppDirIsCreatedUnderHome) {
  mode_t old = umask(022);
  EXPECT_EQ(AppDir().value_or(""), home_.path() + "/.tamsider");
  EXPECT_EQ(ModeOf(home_.path() + "/.tamsider"), 0755u);
  EXPECT_EQ(NfsMountpoint().value_or(""), home_.path() + "/Tamsider");
  EXPECT_EQ(ModeOf(home_.path() + "/Tamsider"), 0755u);
  umask(old);
}

TEST_F(CoredirTest, OverrideWinsOverHome) {
  TempDir other;
  SetHomeOverride(other.path());
  EXPECT_EQ(HomeDir().value_or(""), other.path());
  EXPECT_EQ(AppDir().value_or(""), other.path() + "/.tamsider");
}

TEST_F(CoredirTest, VmConfigFileFromEnvironmentIsUnchanged) {
  struct Case {
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {std::nullopt, home_.path() + "/.tamsider/vmconfig.json"},
      {"", home_.path() + "/.tamsider/vmconfig.json"},
      {"rel/dir/x.json", "rel/dir/x.json"},
      {"/nonexistent/dir/cfg.json", "/nonexistent/dir/cfg.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    ScopedEnv e("TAMS_VODU_CONFIG", c.env);
    EXPECT_EQ(VmConfigFile(), c.want);
  }
  struct stat st;
  EXPECT_NE(stat("rel", &st), 0) << "VmConfigFile must not create anything";
}

TEST_F(CoredirTest, EnsureDirCreatesParentsAndRemembers) {
  std::string p = home_.path() + "/a/b/c";
  auto r = EnsureDir(p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, p);
  int probes = EnsureDirProbesForTesting();
  ASSERT_TRUE(EnsureDir(p));
  EXPECT_EQ(EnsureDirProbesForTesting(), probes) << "second call must not touch the file system";
}

TEST_F(CoredirTest, EnsureDirNeverChangesAnExistingMode) {
  std::string p = home_.path() + "/loose";
  ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
  ASSERT_TRUE(EnsureDir(p));
  EXPECT_EQ(ModeOf(p), 0700u);
}

TEST_F(CoredirTest, FileInTheWayIsNotADirectoryAndIsRetried) {
  std::string p = home_.path() + "/f";
  testutil::WriteFile(p, "x");
  for (std::string target : {p, p + "/sub"}) {
    SCOPED_TRACE(target);
    auto r = EnsureDir(target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().sys_errno(), ENOTDIR) << r.error().message();
  }
  // Not remembered: once the file is gone the same call succeeds.
  ASSERT_EQ(unlink(p.c_str()), 0);
  EXPECT_TRUE(EnsureDir(p));
}

TEST_F(CoredirTest, ConcurrentEnsureCreatesOnce) {
  std::string p = home_.path() + "/x/y/z";
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      if (EnsureDir(p)) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(EnsureDirProbesForTesting(), 1);
}

TEST_F(CoredirTest, AppDirThatCannotBeCreatedIsAnError) {
  testutil::WriteFile(home_.path() + "/.tamsider", "not a dir");
  for (const base::Result<std::string>& r : {AppDir(), VmConfigFile()}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(
        r.error().message().starts_with("ensure directory: mkdir " + home_.path() + "/.tamsider: "))
        << r.error().message();
  }
}

// A user without $HOME and without a password entry has no home: HomeDir and the getters built
// on it say so.
TEST_F(CoredirTest, NoHomeIsAnErrorOfEveryGetter) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a user without a password entry";
  constexpr uid_t kNobodyKnown = 54321;
  if (getpwuid(kNobodyKnown) != nullptr) GTEST_SKIP() << "uid 54321 has a password entry";
  pid_t pid = fork();
  if (pid == 0) {
    unsetenv("HOME");
    if (setgid(kNobodyKnown) != 0 || setuid(kNobodyKnown) != 0) _exit(3);
    const std::string want = "get home dir: cannot determine the home directory of uid 54321";
    base::Result<std::string> home = HomeDir();
    if (home || home.error().message() != want || !home.error().Is(base::ErrorKind::kNotFound)) {
      _exit(4);
    }
    for (const base::Result<std::string>& r : {NfsMountpoint(), AppDir(), VmConfigFile()}) {
      if (r || r.error().message() != want) _exit(7);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vodu::coredir
