/*
 * Exercises the preference store against real files in a temporary directory, with a shell command
 * playing the other process. The executor is driven by hand, so a test decides when posted reloads
 * and follower calls run and can check the state before and after. Covered are the default path,
 * defaults for absent or mistyped values, merging on write, notification of outside changes, and
 * agreement with the service's own reader of the file.
 */
#include "app/shell/prefs/prefs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "app/shell/exec/executor.h"
#include "vodu/vzf/native/uievent.h"
#include "vodu/vzf/uievent.h"

namespace app::prefs {
namespace {

// Gives a test its own directory, named after the process id and the test, so that runs side by
// side do not meet. It is removed beforehand too, in case an earlier run left one behind. The
// settings directory is not created here: Store::Open does that, or a test that needs a file
// first.
class PrefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/prefs-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir_);
    path_ = dir_ + "/dev.tamsider.app/settings.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string ReadFile() {
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Another process writes the file the way `mv` replaces it, or in place.
  void WriteFromAnotherProcess(const std::string& text, bool by_rename) {
    // The text is put between single quotes for the shell, so it must not contain one itself.
    std::string cmd;
    if (by_rename) {
      cmd = "printf '%s' '" + text + "' > '" + path_ + ".new' && mv '" + path_ + ".new' '" + path_ +
            "'";
    } else {
      cmd = "printf '%s' '" + text + "' > '" + path_ + "'";
    }
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  std::string dir_;
  std::string path_;
  // Being a fixture member, it outlives the stores that the test bodies create on it.
  exec::ManualExecutor main_;
};

TEST_F(PrefsTest, DefaultPathFollowsXdgConfigHome) {
  setenv("XDG_CONFIG_HOME", "/x/conf", 1);
  EXPECT_EQ(DefaultPath(), "/x/conf/dev.tamsider.app/settings.json");
  // Without the variable the path falls back to HOME, which is set to a known value next.
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(DefaultPath(), "/home/u/.config/dev.tamsider.app/settings.json");
}

TEST_F(PrefsTest, AFreshStoreReadsEveryDefault) {
  auto store = Store::Open(main_, path_);
  ASSERT_TRUE(store) << store.error().message();
  // Neither directory nor file exists before Open, so each value below comes from its key's
  // definition.
  Store& s = **store;
  EXPECT_EQ(s.Get(kRootSelectedTab), "docker");
  EXPECT_TRUE(s.Get(kDockerFilterShowStopped));
  EXPECT_FALSE(s.Get(kDockerMigrationDismissed));
  EXPECT_FALSE(s.Get(kK8sFilterShowSystemNs));
  EXPECT_FALSE(s.Get(kOnboardingCompleted));
  EXPECT_FALSE(s.Get(kTipsMenubarBgShown2));
  EXPECT_TRUE(s.Get(kTipsContainerDomainsShow));
  EXPECT_TRUE(s.Get(kTipsImageMountsShow));
  EXPECT_TRUE(s.Get(kGlobalShowMenubarExtra));
  EXPECT_FALSE(s.Get(kGlobalStayInBackground2));
  EXPECT_EQ(s.Get(kAdminDismissCount), 0);
  EXPECT_EQ(s.Get(kUpdatesOptinChannel), "stable");
  EXPECT_FALSE(std::filesystem::exists(path_)) << "reading writes nothing";
}

TEST_F(PrefsTest, StoredValuesOfTheWrongTypeReadAsDefaults) {
  std::filesystem::create_directories(dir_ + "/dev.tamsider.app");
  struct Case {
    const char* file;
    std::string tab;
    bool menubar;
    int64_t count;
  };
  // The second row stores a number for a string, a string for a boolean and a fraction for an
  // integer, so all three typed reads must fall back.
  const Case cases[] = {
      {R"({"root_selectedTab":"machines","global_showMenubarExtra":false,"admin_dismissCount":3})",
       "machines", false, 3},
      {R"({"root_selectedTab":7,"global_showMenubarExtra":"no","admin_dismissCount":1.5})",
       "docker", true, 0},
      {R"([1,2])", "docker", true, 0},  // not an object
      {"not json", "docker", true, 0},  // not JSON
      {"", "docker", true, 0},          // empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The temporary stream closes at the end of the statement, so the text is on disk before Open
    // reads it. Opening it also truncates what the previous row left.
    std::ofstream(path_) << c.file;
    auto store = Store::Open(main_, path_);
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->Get(kRootSelectedTab), c.tab);
    EXPECT_EQ((*store)->Get(kGlobalShowMenubarExtra), c.menubar);
    EXPECT_EQ((*store)->Get(kAdminDismissCount), c.count);
  }
}

TEST_F(PrefsTest, WriteKeepsWhatOthersWroteAndTellsFollowers) {
  std::filesystem::create_directories(dir_ + "/dev.tamsider.app");
  std::ofstream(path_) << R"({"someone_elses":"kept"})";
  auto store = Store::Open(main_, path_);
  ASSERT_TRUE(store);
  std::vector<std::string> seen;
  // The subscription is kept in a variable because dropping it would end the following.
  auto sub = (*store)->Follow(kRootSelectedTab, [&](const std::string& v) { seen.push_back(v); });
  // A key written after opening by another process is kept too.
  WriteFromAnotherProcess(R"({"someone_elses":"kept","other":1})", true);
  // No turn of the executor has run since the outside write, so "other" can survive only if Set
  // reads the file again.
  ASSERT_TRUE((*store)->Set(kRootSelectedTab, "k8s-pods"));
  // The new value is readable at once, while the follower waits for the executor to run below.
  EXPECT_EQ((*store)->Get(kRootSelectedTab), "k8s-pods");
  main_.RunUntilIdle();
  EXPECT_EQ(seen, (std::vector<std::string>{"k8s-pods"}));
  nlohmann::json j = nlohmann::json::parse(ReadFile());
  EXPECT_EQ(j["someone_elses"], "kept");
  EXPECT_EQ(j["other"], 1);
  EXPECT_EQ(j["root_selectedTab"], "k8s-pods");
  // Writing the same value again notifies nobody.
  ASSERT_TRUE((*store)->Set(kRootSelectedTab, "k8s-pods"));
  // The condition never holds, so this runs turns for the full 200 ms. That gives the watcher time
  // to report the store's own write, which must not produce a second call.
  main_.RunUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(PrefsTest, AChangeAnotherProcessWritesIsSeen) {
  // The two ways raise different directory events: a rename ends in a move into the directory, a
  // write in place in a close after writing.
  for (bool by_rename : {true, false}) {
    SCOPED_TRACE(by_rename ? "replaced by rename" : "written in place");
    // The second round must start without the file, or the value left by the first would already
    // be loaded.
    std::filesystem::remove_all(dir_);
    auto store = Store::Open(main_, path_);
    ASSERT_TRUE(store);
    std::vector<bool> seen;
    auto sub = (*store)->Follow(kGlobalShowMenubarExtra, [&](const bool& v) { seen.push_back(v); });
    int other = 0;
    auto sub2 = (*store)->Follow(kOnboardingCompleted, [&](const bool&) { other++; });
    WriteFromAnotherProcess(R"({"global_showMenubarExtra":false})", by_rename);
    // The change arrives through the watcher's thread, so the wait ends as soon as the follower is
    // called; ten seconds is just the upper limit.
    ASSERT_TRUE(main_.RunUntil([&] { return !seen.empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(seen, (std::vector<bool>{false}));
    EXPECT_FALSE((*store)->Get(kGlobalShowMenubarExtra));
    EXPECT_EQ(other, 0) << "keys that did not change are not announced";
    // And back: the key removed reads as its default again.
    WriteFromAnotherProcess("{}", by_rename);
    // The follower is called for a removed key as well, and the next check expects the default,
    // true.
    ASSERT_TRUE(main_.RunUntil([&] { return seen.size() == 2; }, std::chrono::seconds(10)));
    EXPECT_TRUE(seen[1]);
  }
}

TEST_F(PrefsTest, TheServicesReaderSeesWhatTheStoreWrote) {
  // DefaultPath and the service's reader both take their path from the environment, so this points
  // them at one file in the test directory.
  setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  auto store = Store::Open(main_, DefaultPath());
  ASSERT_TRUE(store);
  // It begins with false because the default is true: a reader that missed the file would
  // otherwise pass the first step. The later steps show that both directions of change are seen.
  for (bool show : {false, true, false}) {
    SCOPED_TRACE(show);
    ASSERT_TRUE((*store)->Set(kGlobalShowMenubarExtra, show));
    // The service hides the extra while the application runs; other tests of this machine may
    // run one, so compare with what holds for the state seen around the read.
    for (int tries = 0;; tries++) {
      // The state is sampled before and after the read, and the read is repeated if it changed in
      // between, so the expectation uses the state that held around it. After 50 repeats the
      // result is compared anyway.
      const bool app = vodu::vzf::native::AppRunning();
      auto s = vodu::vzf::SwextDefaultsGetUserSettings();
      if (vodu::vzf::native::AppRunning() != app && tries < 50) continue;
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(s->ShowMenubarExtra, show && !app);
      break;
    }
  }
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace app::prefs
