/*
 * Checks how host paths become the paths a Linux machine sees, using a temporary home and real
 * working directories. The fixture points HOME at that home, and its destructor returns to the old
 * working directory, so tests may change directory freely. Table tests feed single paths to
 * CleanPath and ToLinux; the list tests run TranslateArgs, once with ToLinux and once with a
 * translator that fails on purpose.
 */
#include "rada/cmd/rovu/shell/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vodu/coredir/coredir.h"
#include "vodu/testutil/testutil.h"

namespace rada::cmd::rovu::shell {
namespace {

// A home of the test's own (the NFS mount point lies in it) and a working directory in it.
class PathTest : public ::testing::Test {
 protected:
  PathTest() : home_env_("HOME", home_.path()) {
    vodu::coredir::ResetForTesting();
    char buf[4096];
    old_cwd_ = getcwd(buf, sizeof buf);
    mountpoint_ = home_.path() + "/Tamsider";
  }
  // This body runs before the members are destroyed, so the process has left the temporary home by
  // the time home_ goes. The old directory is an absolute path, so the return also works from a
  // directory that was removed.
  ~PathTest() override {
    EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
    vodu::coredir::ResetForTesting();
  }
  // Declared before home_env_, whose initializer reads its path; members are built in order of
  // declaration.
  vodu::testutil::TempDir home_;
  vodu::testutil::ScopedEnv home_env_;
  std::string old_cwd_;
  // Spelled out here instead of asked of coredir, so that the fixture does not create the folder
  // that ToLinuxTable expects ToLinux to make.
  std::string mountpoint_;
};

// A ".." removes the element before it. At the root it vanishes; in a relative path with nothing
// left to remove it stays, so "a/../.." gives ".." and "../../a" keeps both.
TEST_F(PathTest, CleanPathLikeGo) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},         {"/", "/"},           {"//a//b/", "/a/b"}, {"/a/./b/.", "/a/b"},
      {"/a/../b", "/b"}, {"/../..", "/"},      {"a/../..", ".."},   {"../../a", "../../a"},
      {"./", "."},       {"a/b/../../c", "c"}, {"/a/b/..", "/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST_F(PathTest, ToLinuxTable) {
  // Relative rows are joined to what getcwd reports, which has symbolic links resolved, so they
  // match only while home_.path() contains none.
  ASSERT_EQ(chdir(home_.path().c_str()), 0);
  // Prefixes count only up to a "/". The home with "2" appended is outside the home and goes below
  // /mnt/mac; ubuntu2 is not the machine's folder, but it lies in the home and so stays as it is.
  // The machine's folder is tried before the home that contains it, otherwise its "/etc" row would
  // come back unchanged.
  struct Case {
    std::string in;
    std::string machine;
    std::string want;
  } cases[] = {
      {home_.path() + "/code", "", home_.path() + "/code"},
      {home_.path(), "", home_.path()},
      {home_.path() + "//a/./b/../c", "", home_.path() + "/a/c"},
      {home_.path() + "2/x", "", "/mnt/mac" + home_.path() + "2/x"},
      {"/Users/u/code", "", "/mnt/mac/Users/u/code"},  // no folder of the other platform's
      {"/Users", "", "/mnt/mac/Users"},
      {"/private/var/x", "", "/mnt/mac/private/var/x"},
      {"/usr/local/bin", "", "/mnt/mac/usr/local/bin"},
      {"/", "", "/mnt/mac/"},
      {"/tmp", "", "/mnt/mac/tmp"},  // no symbolic link is followed
      {"/Volumes//disk/./a/../b", "", "/mnt/mac/Volumes/disk/b"},
      {"rel/../x", "", home_.path() + "/x"},
      {"..", "", "/mnt/mac" + CleanPath(home_.path() + "/..")},
      {mountpoint_ + "/ubuntu", "ubuntu", ""},
      {mountpoint_ + "/ubuntu/", "ubuntu", ""},
      {mountpoint_ + "/ubuntu/etc", "ubuntu", "/etc"},
      {mountpoint_ + "/ubuntu2/etc", "ubuntu", mountpoint_ + "/ubuntu2/etc"},
      {mountpoint_ + "/ubuntu/etc", "", mountpoint_ + "/ubuntu/etc"},
      {"Tamsider/ubuntu/etc", "ubuntu", "/etc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in + " @" + c.machine);
    base::Result<std::string> got = ToLinux(c.in, {c.machine});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // The mount point is made on first use.
  struct stat st;
  // The test never creates this folder itself; ToLinux asks for the mount point in the rows that
  // name a machine.
  EXPECT_EQ(stat(mountpoint_.c_str(), &st), 0);
  // ToLinux gives the empty text for this same path in the table above; as a command argument it
  // has to be "/".
  EXPECT_EQ(ToLinuxArg(mountpoint_ + "/ubuntu", {"ubuntu"}).value(), "/");
  EXPECT_EQ(ToLinuxArg(mountpoint_ + "/ubuntu/x", {"ubuntu"}).value(), "/x");
}

// The home is the linked path only where the machines see it at its own path.
TEST_F(PathTest, HomeIsLinkedWhereTheMachinesBindIt) {
  // HOME is cleaned before the comparison, so "/home//u/." links /home/u. Only its first element
  // is held against the system folders: "/var/lib/svc" is refused for "var", while "/srv/w" is
  // linked. A relative home, the root and a name with ":" are refused too, and their paths go
  // below /mnt/mac.
  struct Case {
    const char* home;
    const char* in;
    const char* want;
  } cases[] = {
      {"/home/u", "/home/u/src/a.c", "/home/u/src/a.c"},
      {"/home/u/", "/home/u", "/home/u"},
      {"/home//u/.", "/home/u/x", "/home/u/x"},
      {"/home/u", "/home/v/x", "/mnt/mac/home/v/x"},
      {"/home/u", "/home/uu", "/mnt/mac/home/uu"},
      {"/srv/w", "/srv/w/x", "/srv/w/x"},
      {"/var/lib/svc", "/var/lib/svc/x", "/mnt/mac/var/lib/svc/x"},
      {"/usr/local/h", "/usr/local/h/x", "/mnt/mac/usr/local/h/x"},
      {"/mnt/h", "/mnt/h/x", "/mnt/mac/mnt/h/x"},
      {"/", "/x", "/mnt/mac/x"},
      {"/home/a:b", "/home/a:b/x", "/mnt/mac/home/a:b/x"},
      {"relative", "/relative/x", "/mnt/mac/relative/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.home) + " " + c.in);
    vodu::testutil::ScopedEnv home("HOME", c.home);
    // HOME changes with each row, so coredir is reset before ToLinux asks it for the home.
    vodu::coredir::ResetForTesting();
    // With no machine named, ToLinux does not ask for the mount point, so no folder is needed
    // below these homes.
    base::Result<std::string> got = ToLinux(c.in, {});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// A working directory that was removed: relative paths fail with the reason, absolute ones and
// the argument lists without relative paths still translate.
TEST_F(PathTest, UnreadableCurrentDirectoryIsAnError) {
  const std::string gone = home_.path() + "/gone";
  ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
  ASSERT_EQ(chdir(gone.c_str()), 0);
  // Linux lets a process remove its own working directory; getcwd then fails with an error other
  // than ERANGE, and CurrentDir returns it at once instead of growing its buffer.
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  for (auto* f : {&ToLinux, &ToLinuxArg}) {
    base::Result<std::string> rel = (*f)("x", {});
    ASSERT_FALSE(rel);
    // rfind from position 0 is a prefix test; the system's own error text after it is left open.
    EXPECT_EQ(rel.error().message().rfind("get current directory: ", 0), 0u)
        << rel.error().message();
    // A path that begins with "/" never needs the current directory.
    EXPECT_EQ((*f)("/usr/x", {}).value(), "/mnt/mac/usr/x");
  }
}

// A translator that fails on the second path: the error comes back and the list is unchanged.
TEST_F(PathTest, TranslateArgsFailureLeavesTheList) {
  // "/a" is translated successfully before the failure, so finding it unchanged afterwards shows
  // that the results are collected in a copy.
  std::vector<std::string> args = {"/a", "--out=/b", "/c"};
  const std::vector<std::string> before = args;
  int calls = 0;
  base::Status st =
      TranslateArgs(args,
                    [&](std::string_view p, const ToLinuxOptions&) -> base::Result<std::string> {
                      // The second call receives "/b", the part of "--out=/b" after the "=".
                      if (++calls == 2)
                        return base::Error(base::ErrorKind::kNotFound, "no such path");
                      return "/t" + std::string(p);
                    },
                    {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no such path");
  EXPECT_EQ(calls, 2) << "the first failure ends the translation";
  EXPECT_EQ(args, before);
}

TEST_F(PathTest, TranslateArgsTable) {
  // The name before "=" may be empty but holds only letters, digits, "_" and "-", so "a.b=/usr/x"
  // stays. "/x=/usr/y" fails that test because of its slash, yet begins with "/", so it is
  // translated as one whole path. "name=/" lacks the character required after the slash.
  struct Case {
    std::string in;
    std::string want;
    bool path_arg;
  } cases[] = {
      {"--out=/usr/x", "--out=/mnt/mac/usr/x", true},
      {"=/usr/x", "=/mnt/mac/usr/x", true},
      {"name=/", "name=/", false},
      {"/usr/x", "/mnt/mac/usr/x", true},
      {"/Users/u", "/mnt/mac/Users/u", true},
      {home_.path() + "/f", home_.path() + "/f", true},
      {"--in=" + home_.path(), "--in=" + home_.path(), true},
      {"-la", "-la", false},
      {"rel/path", "rel/path", false},
      {"a.b=/usr/x", "a.b=/usr/x", false},
      {"/x=/usr/y", "/mnt/mac/x=/usr/y", true},
      {"k=/a\nb", "k=/a\nb", false},
      {"", "", false},
      {mountpoint_ + "/ubuntu", "/", true},
      {"--dir=" + mountpoint_ + "/ubuntu/etc", "--dir=/etc", true},
  };
  // All rows go through a single call, which also checks that order and length are kept.
  std::vector<std::string> args, want;
  for (const Case& c : cases) {
    args.push_back(c.in);
    want.push_back(c.want);
  }
  base::Status st = TranslateArgs(args, ToLinux, {"ubuntu"});
  ASSERT_TRUE(st) << st.error().message();
  const std::vector<std::string>& got = args;
  // Stops the test on a length mismatch, before the loop indexes both lists.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(cases[i].in);
    EXPECT_EQ(got[i], want[i]);
    // Asked of the original text, since the call has already rewritten args.
    EXPECT_EQ(isPathArg(cases[i].in), cases[i].path_arg);
  }
}

}  // namespace
}  // namespace rada::cmd::rovu::shell
