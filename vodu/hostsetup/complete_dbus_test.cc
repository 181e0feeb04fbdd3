// Setup without the application, as the service does it ten seconds after the guest's first
// start: the profile notice goes through the real notification helper to a notification server
// on a private session bus, where dbus-monitor sees the call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vodu/guihelper/guihelper.h"
#include "vodu/hostsetup/hostsetup.h"
#include "vodu/testutil/testutil.h"

namespace vodu::hostsetup {
namespace {

TEST(CompleteSetupDbus, ProfileNoticeReachesTheNotificationServer) {
  testutil::SessionBusMonitor bus(
      "type='method_call',interface='org.freedesktop.Notifications',member='Notify'");
  if (!bus.ok()) GTEST_SKIP() << bus.why();
  if (system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-dbusmock is not installed";
  }
  testutil::SpawnedChild server(
      {"/usr/bin/python3", "-m", "dbusmock", "--session", "--template", "notification_daemon"});
  ASSERT_GT(server.pid(), 0);
  // The server is there once its name has an owner on the bus.
  bool owned = false;
  for (int i = 0; i < 200 && !owned; ++i) {
    owned = system(
                "dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "
                "string:org.freedesktop.Notifications 2>/dev/null | grep -q 'boolean true'") == 0;
    if (!owned) usleep(50 * 1000);
  }
  ASSERT_TRUE(owned) << "the notification server did not start";

  HostSetupDeps d;
  d.notify = [](const std::string& title, const std::string& message) {
    return guihelper::NotifyWith(TAMS_NOTIFIER_EXE, title, message, "", /*silent=*/false, "");
  };
  std::vector<std::string> links;
  d.privhelper_symlink = [&](const std::string& src, const std::string& dest) {
    links.push_back(src + " -> " + dest);
    return base::Status(base::Error(base::ErrorKind::kCancelled, "canceled"));
  };
  nlohmann::json info = {{"alert_profile_changed", "~/.zprofile"},
                         {"admin_symlink_commands",
                          {{{"src", "/a"}, {"dest", "/x/a"}}, {{"src", "/b"}, {"dest", "/x/b"}}}},
                         {"admin_message", "why\n\n"}};
  base::Status st = NewHostSetup(d)->CompleteSetupCli(info);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  std::string seen = bus.ReadUntil("source ~/.zprofile", std::chrono::seconds(10));
  EXPECT_THAT(seen, ::testing::HasSubstr("string \"Shell Profile Changed\""));
  EXPECT_THAT(seen, ::testing::HasSubstr(
                        "Command-line tools added to PATH. To use them, run: source ~/.zprofile"));
  // A dismissed prompt ends the links without an error.
  EXPECT_EQ(links, std::vector<std::string>{"/a -> /x/a"});
}

}  // namespace
}  // namespace vodu::hostsetup
