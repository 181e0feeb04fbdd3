#include "vodu/vzf/uievent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "vodu/ids/ids.h"
#include "vodu/testutil/testutil.h"
#include "vodu/vzf/bridge/bridge.h"
#include "vodu/vzf/native/uievent.h"

namespace vodu::vzf {
namespace {

using namespace std::chrono_literals;

TEST(UiEventTest, SignalReachesAMonitorOnAPrivateSessionBus) {
  testutil::SessionBusMonitor bus(std::string("type='signal',interface='") +
                                  ids::kUiEventInterface + "'");
  if (!bus.ok()) GTEST_SKIP() << bus.why();
  uitypes::UIEvent e;
  e.Vodu = uitypes::VoduEvent{.NewDaemonPid = 4242};
  SwextIpcNotifyUIEvent(e);
  SwextIpcNotifyUIEventRaw(R"({"rada":{"machines":[]}})");
  std::string out = bus.ReadUntil("machines", 5s);
  EXPECT_NE(out.find(std::string("path=") + ids::kUiEventPath +
                     "; interface=" + ids::kUiEventInterface + "; member=UIEvent"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("string \"" + native::UiEventName() + "\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"newDaemonPid\":4242"), std::string::npos) << out;
  EXPECT_NE(out.find("{\"rada\":{\"machines\":[]}}"), std::string::npos) << out;
  EXPECT_EQ(native::UiEventName(), std::to_string(getuid()) + ".dev.tamsider.vodu.private.UIEvent");
}

TEST(UiEventTest, PostingWithoutASessionBusIsSilent) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  SwextIpcNotifyUIEventRaw("{}");  // lost, no crash, no error
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// An event lost for want of a bus is still in the snapshot the control socket answers from.
TEST(UiEventTest, EventsWithoutABusReachTheSnapshot) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  SwextIpcNotifyUIEventRaw(R"({"docker":{"currentVolumes":[{"Name":"kept"}]}})");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(UiEventSnapshot().Lists()["docker"]["currentVolumes"][0]["Name"], "kept");
}

// The file a real application wrote, in the configuration folder a GUI test names: the
// service's own read must succeed on it.
TEST(UserSettingsTest, ReadsTheFileAnApplicationWrote) {
  const char* dir = getenv("TAMS_TEST_APP_CONFIG_HOME");
  if (dir == nullptr || *dir == 0) GTEST_SKIP() << "run by the GUI tests on their rig";
  ASSERT_TRUE(std::filesystem::exists(std::string(dir) + "/dev.tamsider.app/settings.json"));
  setenv("XDG_CONFIG_HOME", dir, 1);
  base::Result<SwextUserSettings> s = SwextDefaultsGetUserSettings();
  unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(s) << s.error().message();
  std::printf("service read: showMenubarExtra=%s\n", s->ShowMenubarExtra ? "true" : "false");
}

TEST(UserSettingsTest, MenuBarSettingFromTheApplicationsFile) {
  std::string dir = ::testing::TempDir() + "/xdg-" + std::to_string(getpid());
  std::filesystem::create_directories(dir + "/dev.tamsider.app");
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  struct Case {
    const char* file;  // nullptr: no file
    bool ok;
    bool want;
  };
  const Case cases[] = {{nullptr, true, true},
                        {R"({"global_showMenubarExtra": false})", true, false},
                        {R"({"global_showMenubarExtra": true})", true, true},
                        {R"({"other": 1})", true, true},
                        // A value of another type, or another spelling, keeps the default.
                        {R"({"global_showMenubarExtra": 0})", true, true},
                        {R"({"global_showMenubarExtra": "false"})", true, true},
                        {R"({"global_showMenubarExtra": null})", true, true},
                        {R"({"GLOBAL_showMenubarExtra": false})", true, true},
                        {"not json", false, false},
                        {"", false, false},
                        {"[false]", false, false},
                        {"false", false, false},
                        {"null", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(none)");
    std::string f = dir + "/dev.tamsider.app/settings.json";
    if (c.file) {
      std::ofstream(f) << c.file;
    } else {
      std::filesystem::remove(f);
    }
    // A running application hides the menu-bar extra, and other tests of this machine may run
    // it: the answer is compared with what holds while it runs or while it does not.
    for (int tries = 0;; tries++) {
      const bool app = native::AppRunning();
      auto s = SwextDefaultsGetUserSettings();
      // The native half's text, exactly.
      char* raw = swext_defaults_get_user_settings();
      std::string text = raw;
      free(raw);
      if (native::AppRunning() != app && tries < 50) continue;
      ASSERT_EQ(static_cast<bool>(s), c.ok);
      if (s) {
        EXPECT_EQ(s->ShowMenubarExtra, c.want && !app) << "application running: " << app;
        EXPECT_EQ(text, c.want && !app ? R"({"showMenubarExtra":true})"
                                       : R"({"showMenubarExtra":false})");
      } else {
        EXPECT_EQ(text, "Einvalid application settings file");
        EXPECT_NE(s.error().message().find("invalid application settings file"), std::string::npos)
            << s.error().message();
      }
      break;
    }
  }
  unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vodu::vzf
