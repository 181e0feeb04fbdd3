/*
 * Checks the path getters against a temporary home by running each one and then looking at the
 * result on disk: the path returned, the mode of the directory, or the exact start of the error.
 * The fixture points HOME at a fresh directory and resets the process-wide state of coredir and
 * vmconfig around each test, because that state would otherwise outlive the environment it was
 * derived from. Tests that change the disk behind coredir's back reset it again before calling a
 * getter. Cases needing another user fork a child and read its exit status. The path rules at the
 * end need no fixture.
 */
#include "vodu/conf/conf.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gtest/gtest.h"
#include "vodu/coredir/coredir.h"
#include "vodu/testutil/testutil.h"
#include "vodu/vmconfig/vmconfig.h"

namespace vodu::conf {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

// Gives each test its own home directory. Both environment overrides are cleared, so a developer's
// DOCKER_CONFIG or TAMS_VODU_CONFIG cannot redirect a getter away from the temporary home.
class ConfTest : public testing::Test {
 protected:
  // The members are initialised before the body runs, so the resets happen with HOME already
  // pointing at the temporary directory. The clone probe answers Ok for every path, which keeps
  // the data_dir tests independent of the file system under that directory.
  ConfTest()
      : home_env_("HOME", home_.path()),
        cfg_env_("TAMS_VODU_CONFIG", std::nullopt),
        docker_env_("DOCKER_CONFIG", std::nullopt) {
    coredir::ResetForTesting();
    vmconfig::ResetForTesting();
    vmconfig::SetCloneProbeForTesting([](const std::string&) { return base::Ok(); });
  }
  // Runs before the members are destroyed, so the shared state is dropped while the temporary home
  // still exists and HOME still names it.
  ~ConfTest() override {
    vmconfig::ResetForTesting();
    coredir::ResetForTesting();
  }
  // Built from the temporary home alone, without asking coredir, so an expectation cannot inherit
  // an error of the code under test.
  std::string App() const { return home_.path() + "/.tamsider"; }

  // Must stay declared before the environment members: home_env_ reads its path during
  // construction, and reverse destruction restores HOME before the directory goes away.
  TempDir home_;
  ScopedEnv home_env_, cfg_env_, docker_env_;
};

// Returns 0 when the path cannot be examined, so the tests read 0 as "does not exist". The mask
// keeps the permission, set-id and sticky bits and drops the file type, which makes the result
// comparable with plain octal modes.
mode_t ModeOf(const std::string& p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(ConfTest, DirectoryGettersCreateTheirDirectories) {
  // The kernel clears the umask's bits from the mode given to mkdir, so 0755 is only predictable
  // with a known mask; under 077 the same call would leave 0700. Only non-fatal expectations
  // follow, so the restoring call at the end is reached even when one fails.
  mode_t old = umask(022);
  struct Case {
    base::Result<std::string> (*get)();
    std::string want;
    mode_t mode;
  } cases[] = {
      {&RunDir, App() + "/run", 0700},
      {&LogDir, App() + "/log", 0755},
      {&DataDir, App() + "/data", 0755},
      {&StatusDir, App() + "/run/status", 0755},
      {&DiagDir, App() + "/diag", 0755},
      {&UserAppBinDir, App() + "/bin", 0755},
      {&ShellInitDir, App() + "/shell", 0755},
      {&ConfigDir, App() + "/config", 0755},
      {&ExtraSshDir, App() + "/ssh", 0755},
      {&KubeDir, home_.path() + "/.kube", 0755},
      {&UserDockerDir, home_.path() + "/.docker", 0755},
      {&DockerCliPluginsDir, home_.path() + "/.docker/cli-plugins", 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The getter has to come first, since it is what creates the directory whose mode is checked
    // next.
    EXPECT_EQ(c.get().value_or(""), c.want);
    EXPECT_EQ(ModeOf(c.want), c.mode);
  }
  EXPECT_EQ(DockerSocket().value_or(""), App() + "/run/docker.sock");
  EXPECT_EQ(ModeOf(App() + "/run/docker.sock"), 0u) << "a socket path is not created";
  umask(old);
}

// A file where a directory of the service belongs is the error of every getter that needs it,
// with the path in its text, never the end of the process; once the file is gone the same
// getter succeeds.
TEST_F(ConfTest, AppDirectoriesInTheWayAreErrors) {
  struct Case {
    base::Result<std::string> (*get)();
    std::string in_the_way;
  } cases[] = {
      {&RunDir, "/run"},           {&DockerSocket, "/run"},  {&StatusDir, "/run"},
      {&StatusDir, "/run/status"}, {&LogDir, "/log"},        {&DataDir, "/data"},
      {&DiagDir, "/diag"},         {&UserAppBinDir, "/bin"}, {&ShellInitDir, "/shell"},
      {&ConfigDir, "/config"},     {&ExtraSshDir, "/ssh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in_the_way);
    coredir::ResetForTesting();
    ASSERT_EQ(system(("rm -rf '" + App() + "'").c_str()), 0);
    // Each case starts from an application directory holding only an empty run directory. That
    // gives the blocking file a parent, including the "/run/status" case, which needs run to be a
    // real directory.
    ASSERT_TRUE(coredir::MkdirAll(App() + "/run"));
    std::string path = App() + c.in_the_way;
    if (c.in_the_way == "/run") {
      // The empty directory must give up its name before a file can take it.
      ASSERT_EQ(rmdir(path.c_str()), 0);
    }
    testutil::WriteFile(path, "a file");
    base::Result<std::string> got = c.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("ensure directory: mkdir " + path + ": "))
        << got.error().message();
    ASSERT_EQ(unlink(path.c_str()), 0);
    // No reset comes before this second call, so it also shows that the failure was not
    // remembered.
    EXPECT_TRUE(c.get()) << "a failed path is tried again";
  }
  // The application directory itself.
  ASSERT_EQ(system(("rm -rf '" + App() + "'").c_str()), 0);
  // With the parent itself blocked, the error names the application directory and not the
  // subdirectory asked for: LogDir reports "mkdir .../.tamsider: ", not ".../.tamsider/log".
  testutil::WriteFile(App(), "a file");
  coredir::ResetForTesting();
  for (base::Result<std::string> (*get)() : {&RunDir, &DockerSocket, &LogDir, &DataDir}) {
    base::Result<std::string> got = get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("ensure directory: mkdir " + App() + ": "))
        << got.error().message();
  }
  // DiskSize needs DataDir first and passes its error on without a prefix of its own.
  base::Result<uint64_t> size = DiskSize();
  ASSERT_FALSE(size);
  EXPECT_TRUE(size.error().message().starts_with("ensure directory: mkdir " + App() + ": "))
      << size.error().message();
}

// A configured data directory that became a file: DataDir and DiskSize say so.
TEST_F(ConfTest, ConfiguredDataDirInTheWayIsAnError) {
  std::string dir = home_.path() + "/ext/vm";
  // The directory is configured while its path is still usable and replaced by a file afterwards,
  // so the error comes from DataDir and not from the update.
  ASSERT_TRUE(vmconfig::Update([&](vmconfig::VmConfig& c) { c.DataDir = dir; }));
  ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
  testutil::WriteFile(dir, "a file");
  coredir::ResetForTesting();
  base::Result<std::string> got = DataDir();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("ensure directory: mkdir " + dir + ": "))
      << got.error().message();
  base::Result<uint64_t> size = DiskSize();
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().message(), got.error().message());
}

// A configuration file that cannot be decoded is DataDir's error, not the end of the task.
TEST_F(ConfTest, UnreadableConfigurationIsDataDirsError) {
  ASSERT_TRUE(coredir::MkdirAll(App()));
  // With TAMS_VODU_CONFIG unset the configuration is read from this place. The file is written
  // before the first DataDir call of the test, so nothing has been loaded yet.
  testutil::WriteFile(App() + "/vmconfig.json", "{not json");
  base::Result<std::string> got = DataDir();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("decode config: ")) << got.error().message();
}

// A file of the user's where a directory under the home belongs is an error of that getter,
// never the end of the process.
TEST_F(ConfTest, HomeDirectoriesInTheWayAreErrors) {
  struct Case {
    base::Result<std::string> (*get)();
    std::string in_the_way;
  } cases[] = {
      {&KubeDir, "/.kube"},
      {&UserDockerDir, "/.docker"},
      {&DockerCliPluginsDir, "/.docker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in_the_way);
    std::string path = home_.path() + c.in_the_way;
    testutil::WriteFile(path, "a file");
    coredir::ResetForTesting();
    base::Result<std::string> got = c.get();
    ASSERT_FALSE(got);
    // The prefix has no closing ": " because the plugins getter may fail on ".docker" or on
    // "cli-plugins" below it; both texts match.
    EXPECT_TRUE(got.error().message().starts_with("ensure directory: mkdir " + path))
        << got.error().message();
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
}

// The SSH directory is where OpenSSH reads its configuration: the password database's home (or
// the process's override), never $HOME.
TEST_F(ConfTest, UserSshDirFollowsThePasswordDatabaseNotHome) {
  passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  // If the two homes were the same, the checks below could not tell which of them was used.
  ASSERT_NE(std::string(pw->pw_dir), home_.path());
  EXPECT_EQ(coredir::PasswdHomeDir().value_or(""), pw->pw_dir);
  EXPECT_EQ(coredir::HomeDir().value_or(""), home_.path());

  TempDir other;
  // The override stands in for the password database's home, so the test never creates anything in
  // the real user's .ssh.
  coredir::SetHomeOverride(other.path());
  EXPECT_EQ(UserSshDir().value_or(""), other.path() + "/.ssh");
  EXPECT_EQ(ModeOf(other.path() + "/.ssh"), 0700u);
  struct stat st;
  EXPECT_NE(stat((home_.path() + "/.ssh").c_str(), &st), 0) << "nothing is made under $HOME";

  coredir::ResetForTesting();
  TempDir blocked;
  coredir::SetHomeOverride(blocked.path());
  testutil::WriteFile(blocked.path() + "/.ssh", "a file");
  base::Result<std::string> got = UserSshDir();
  ASSERT_FALSE(got);
  EXPECT_TRUE(
      got.error().message().starts_with("ensure directory: mkdir " + blocked.path() + "/.ssh"))
      << got.error().message();
}

// A user without $HOME and without a password entry: every getter under the home says so.
TEST_F(ConfTest, NoHomeIsEveryDirectoryGettersError) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a user without a password entry";
  constexpr uid_t kNobodyKnown = 54321;
  if (getpwuid(kNobodyKnown) != nullptr) GTEST_SKIP() << "uid 54321 has a password entry";
  // The child gives up root for good and loses HOME, neither of which may happen to the test
  // process. It leaves through _exit, so no destructor or exit handler inherited from the parent
  // runs twice.
  pid_t pid = fork();
  if (pid == 0) {
    unsetenv("HOME");
    coredir::ResetForTesting();
    // The group goes first: once the user ID is no longer root, the process may not change its
    // group.
    if (setgid(kNobodyKnown) != 0 || setuid(kNobodyKnown) != 0) _exit(3);
    const std::string want = "get home dir: cannot determine the home directory of uid 54321";
    // Each getter gets its own exit status, counted from 10 in list order, so 13 means DataDir and
    // 21 UserSshDir. Status 3 means the IDs could not be changed and 4 that DiskSize failed the
    // check.
    int i = 10;
    for (base::Result<std::string> (*get)() :
         {&RunDir, &DockerSocket, &LogDir, &DataDir, &StatusDir, &DiagDir, &UserAppBinDir,
          &ShellInitDir, &ConfigDir, &ExtraSshDir, &KubeDir, &UserSshDir, &UserDockerDir,
          &DockerCliPluginsDir}) {
      base::Result<std::string> r = get();
      if (r || r.error().message() != want) _exit(i);
      ++i;
    }
    base::Result<uint64_t> size = DiskSize();
    _exit(!size && size.error().message() == want ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 and up: the getter at that place in the list";
}

TEST_F(ConfTest, RunDirLosesGroupAndOtherAccess) {
  ASSERT_EQ(mkdir(App().c_str(), 0755), 0);
  ASSERT_EQ(mkdir((App() + "/run").c_str(), 0777), 0);
  // The umask has already reduced the mode given to mkdir, so chmod is needed to really start from
  // 0777.
  chmod((App() + "/run").c_str(), 0777);
  ASSERT_TRUE(RunDir());
  EXPECT_EQ(ModeOf(App() + "/run"), 0700u);
}

TEST_F(ConfTest, DockerConfigFromEnvironment) {
  std::string dc = home_.path() + "/dockercfg";
  ScopedEnv e("DOCKER_CONFIG", dc);
  EXPECT_EQ(UserDockerDir().value_or(""), dc);
  EXPECT_EQ(DockerCliPluginsDir().value_or(""), dc + "/cli-plugins");
  EXPECT_NE(ModeOf(dc + "/cli-plugins"), 0u);
}

TEST_F(ConfTest, ConfiguredDataDirIsUsedExactly) {
  std::string dir = home_.path() + "/ext drive/vm";
  ASSERT_TRUE(vmconfig::Update([&](vmconfig::VmConfig& c) { c.DataDir = dir; }));
  // Succeeds only if the update left an empty directory there. Removing it makes DataDir create
  // the path again, space included.
  ASSERT_EQ(rmdir(dir.c_str()), 0);
  coredir::ResetForTesting();
  EXPECT_EQ(DataDir().value_or(""), dir);
  EXPECT_NE(ModeOf(dir), 0u);
}

TEST_F(ConfTest, LockFileLocation) {
  {
    ScopedEnv t("TMPDIR", "/var/folders/x/T/");
    EXPECT_EQ(VoduLockFile().value_or(""), "/var/folders/x/T//tamsider-vodu.lock");
  }
  for (std::optional<std::string> v :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv t("TMPDIR", v);
    std::string dir = "/tmp/tamsider-" + std::to_string(geteuid());
    EXPECT_EQ(VoduLockFile().value_or(""), dir + "/tamsider-vodu.lock");
    struct stat st;
    // lstat does not follow links, so a symbolic link to a proper directory would fail the S_ISDIR
    // check.
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(st.st_uid, geteuid());
  }
}

// A directory planted in the shared /tmp under our name must not be used.
TEST_F(ConfTest, PlantedLockDirectoryIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::string dir = "/tmp/tamsider-65534";
  TempDir target;
  // Clears what an earlier run may have left: unlink handles a link or file, rmdir an empty
  // directory. Their results are ignored because usually there is nothing to remove.
  unlink(dir.c_str());
  rmdir(dir.c_str());
  ASSERT_EQ(symlink(target.path().c_str(), dir.c_str()), 0);
  ScopedEnv t("TMPDIR", std::nullopt);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    base::Result<std::string> lock = VoduLockFile();
    _exit(!lock && lock.error().message().starts_with("lock file directory: ") ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Removed before the assertions, so a failing test does not leave the link in the shared /tmp.
  unlink(dir.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a symbolic link planted as the lock directory was used";
}

TEST(ConfPathTest, ExecutableDirRules) {
  TempDir root;
  std::string app = root.path() + "/X.app/Contents";
  std::string helper = app + "/Frameworks/Tamsider Helper.app/Contents/MacOS";
  ASSERT_TRUE(coredir::MkdirAll(helper));
  ASSERT_TRUE(coredir::MkdirAll(app + "/MacOS"));
  // Empty files are enough, because only their paths are resolved and nothing is executed.
  testutil::WriteFile(helper + "/Tamsider Helper", "");
  testutil::WriteFile(app + "/MacOS/tamsctl", "");
  std::string bin = root.path() + "/bin";
  ASSERT_TRUE(coredir::MkdirAll(bin));
  ASSERT_EQ(symlink((app + "/MacOS/tamsctl").c_str(), (bin + "/tamsctl").c_str()), 0);

  auto d = ExecutableDirOf(helper + "/Tamsider Helper");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d, app + "/MacOS");
  d = ExecutableDirOf(bin + "/tamsctl");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, app + "/MacOS") << "links lead back into the bundle";
  d = ExecutableDirOf(root.path() + "/nope");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message().rfind("resolve symlinks: ", 0), 0u);
  // An empty path has its own error and does not reach the link resolution.
  d = ExecutableDirOf("");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "get exe path: cannot find executable path");
}

TEST(ConfPathTest, RunningExecutable) {
  auto d = ExecutableDir();
  ASSERT_TRUE(d) << d.error().message();
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  // readlink adds no terminating zero, so the string is built from the returned length.
  std::string exe(buf, size_t(n));
  EXPECT_EQ(*d, exe.substr(0, exe.rfind('/')));
  auto aux = FindAuxiliaryExe("Tamsider Helper (UI)");
  ASSERT_TRUE(aux);
  EXPECT_EQ(*aux, *d + "/Tamsider Helper (UI)");
  EXPECT_EQ(FindXbin("docker").value_or(""), *d + "/xbin/docker");
  // Unlike the auxiliary path, this one keeps its ".." part uncleaned.
  EXPECT_EQ(AssetsDir().value_or(""), *d + "/../Resources/assets/release/amd64");
}

// Partial MiB are dropped: 10^12 bytes are 953674.3 MiB and give 953674, and one block less than 8
// TiB gives 8388607. The all-ones case has a product beyond 64 bits; a wrapped multiplication
// would yield 1 byte and so 0 MiB instead of the cap.
TEST(ConfPathTest, DiskSizeIsMiBCappedAt8TiB) {
  struct Case {
    uint64_t blocks, block_size, want;
  } cases[] = {
      {1000000000000ull / 4096, 4096, 953674},
      {16ull << 30, 1024, 8388608},
      {(8ull << 40) / 4096, 4096, 8388608},
      {(8ull << 40) / 4096 - 1, 4096, 8388607},
      {~0ull, ~0ull, 8388608},
      {0, 4096, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocks);
    EXPECT_EQ(DiskSizeFor(c.blocks, c.block_size), c.want);
  }
}

// In "a/../.." the first ".." cancels "a" and the second has nothing left to remove, so it stays;
// in "/.." it is dropped at the root.
TEST(ConfPathTest, CleanPath) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/a/b/../c", "/a/c"},
      {"/a//b/./c/", "/a/b/c"},
      {"/..", "/"},
      {"a/../..", ".."},
      {"", "."},
      {"/x/MacOS/Tamsider Helper (UI)", "/x/MacOS/Tamsider Helper (UI)"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vodu::conf
