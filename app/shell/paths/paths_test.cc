/*
 * Checks how the application's file locations are derived, who counts as an administrator and what
 * counts as recent use. Most cases pass plain inputs to pure functions such as ComputeLocations,
 * IsAdminOf and UsedRecently and compare the results. The cases for locations() and
 * SupplementaryGroups depend on real process state, so they change HOME, or fork a child that
 * changes its own groups.
 */
#include "app/shell/paths/paths.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "vodu/testutil/testutil.h"

namespace app::shell::paths {
namespace {

TEST(Paths, LayoutUnderTheInstallationAndTheHome) {
  // The table below holds references into this object, so it must stay alive for the whole loop.
  Locations l = ComputeLocations("/opt/t", "/home/u", "");
  const struct {
    const std::string& got;
    const char* want;
  } cases[] = {
      {l.voduExe, "/opt/t/vodu"},
      {l.cliShortExe, "/opt/t/bin/tams"},
      {l.cliExe, "/opt/t/bin/tamsctl"},
      {l.dockerExe, "/opt/t/xbin/docker"},
      {l.dockerComposeExe, "/opt/t/xbin/docker-compose"},
      {l.kubectlExe, "/opt/t/xbin/kubectl"},
      {l.mountDir, "/home/u/Tamsider"},
      {l.mountDockerDir, "/home/u/Tamsider/docker"},
      {l.mountVolumesDir, "/home/u/Tamsider/docker/volumes"},
      {l.mountImagesDir, "/home/u/Tamsider/docker/images"},
      {l.appDir, "/home/u/.tamsider"},
      {l.configDir, "/home/u/.tamsider/config"},
      {l.runDir, "/home/u/.tamsider/run"},
      {l.logDir, "/home/u/.tamsider/log"},
      {l.dataDir, "/home/u/.tamsider/data"},
      {l.dockerConfigFile, "/home/u/.tamsider/config/docker.json"},
      {l.dockerSocket, "/home/u/.tamsider/run/docker.sock"},
      {l.vmControlSocket, "/home/u/.tamsider/run/vmcontrol.sock"},
      {l.divaDodSocket, "/home/u/.tamsider/run/divadod.sock"},
      {l.voduLogFile, "/home/u/.tamsider/log/vodu.log"},
      {l.guiLogFile, "/home/u/.tamsider/log/gui.log"},
      {l.installIdFile, "/home/u/.tamsider/.installid"},
      {l.voduExitFile, "/home/u/.tamsider/log/vodu.exit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
  // A non-empty third argument replaces the path of vodu, while the empty one above leaves it
  // under the installation.
  EXPECT_EQ(ComputeLocations("/opt/t", "/home/u", "/x/vodu_testd").voduExe, "/x/vodu_testd");
  EXPECT_STREQ(dockerMachineId, "01GQQVF6C60000000000DOCKER");
}

TEST(Paths, ComputedOnceAndNothingCreated) {
  vodu::testutil::TempDir home;
  std::string first_home;
  {
    // The expected home has no slash at its end, so this checks that the one added here is
    // stripped. It also needs the first call of locations() in the process to be the one below,
    // because later calls return the same object.
    vodu::testutil::ScopedEnv h("HOME", home.path() + "/");
    const Locations& l = locations();
    first_home = l.homeDir;
    EXPECT_EQ(l.homeDir, home.path());  // no trailing slash
    // The installation is this test's directory, links resolved.
    char exe[4096];
    // readlink adds no terminating null, so the string is built from the returned length n.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(l.bundle, std::filesystem::path(std::string(exe, n)).parent_path().string());
  }
  // HOME now differs, yet the home from the first call must still come back.
  vodu::testutil::ScopedEnv h("HOME", "/elsewhere");
  EXPECT_EQ(locations().homeDir, first_home);
  EXPECT_EQ(&locations(), &locations());
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/.tamsider"));
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/Tamsider"));
}

TEST(Paths, AdministratorsAreMembersOfTheSudoGroup) {
  EXPECT_TRUE(IsAdminOf({100, 27, 1000}, 27));
  EXPECT_FALSE(IsAdminOf({100, 80, 1000}, 27));  // gid 80 means nothing here
  EXPECT_FALSE(IsAdminOf({}, 27));
  EXPECT_FALSE(IsAdminOf({27}, std::nullopt));  // no sudo group on this system
  // The kernel's own list, however long, matches what the process reports.
  std::optional<std::vector<gid_t>> g = SupplementaryGroups();
  ASSERT_TRUE(g.has_value());
  // With a size of 0, getgroups returns the number of groups and fills nothing.
  EXPECT_EQ(static_cast<int>(g->size()), getgroups(0, nullptr));
}

TEST(Paths, ManyGroupsAreReadWhole) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set 300 supplementary groups";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it never runs the rest of the test program. Its codes tell
  // the failures apart: 3 for setting the groups, 4 for the count, 5 for the lookup.
  if (pid == 0) {
    std::vector<gid_t> many;
    for (gid_t i = 0; i < 300; ++i) many.push_back(20000 + i);
    if (setgroups(many.size(), many.data()) != 0) _exit(3);
    std::optional<std::vector<gid_t>> g = SupplementaryGroups();
    if (!g || g->size() != 300) _exit(4);
    // 20299 is the last of the 300 ids, so a list cut short would not contain it.
    _exit(IsAdminOf(*g, 20299) ? 0 : 5);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST(Paths, RecentUseIsWithinThirtyDaysEitherWay) {
  using std::chrono::hours;
  // One reading of the clock serves both sides, which makes the 30 day case exact: 2592000 seconds
  // is 30 * 86400, and a distance equal to the limit is no longer recent.
  auto now = std::chrono::system_clock::now();
  const struct {
    const char* name;
    std::optional<std::chrono::system_clock::time_point> last;
    bool want;
  } cases[] = {
      {"never", std::nullopt, false},
      {"29 days ago", now - hours(24 * 29), true},
      {"31 days ago", now - hours(24 * 31), false},
      {"29 days ahead", now + hours(24 * 29), true},
      {"31 days ahead", now + hours(24 * 31), false},
      {"exactly 30 days", now - std::chrono::seconds(2592000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UsedRecently(c.last, now), c.want);
  }
}

}  // namespace
}  // namespace app::shell::paths
