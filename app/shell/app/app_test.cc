/*
 * Checks the decisions of the application shell that need no window: how app URLs are routed,
 * which links a notification may open, which window policy and quit action follow from a set of
 * facts, and what the menus hold. These are tables of inputs and wanted results, run row by row.
 * The install ID and post-update hook tests work on real files instead, in a temporary directory
 * made afresh for each test. Several checks lean on RouteUrl, since menu targets and compose log
 * links must lead to a route it accepts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/shell/app/menus.h"
#include "app/shell/app/policy.h"
#include "app/shell/app/routes.h"
#include "app/shell/app/update.h"

namespace app::shell::app {
namespace {

TEST(RouteUrl, Table) {
  struct Case {
    const char* url;
    RouteKind kind;
    const char* scene;
    const char* key;
  };
  // The project-logs keys are unpadded base64. "YWI" carries 18 bits: 16 make up "ab" and the last
  // two must be zero. "YWJ" differs only in those two bits, so it is refused rather than read as a
  // second spelling of "ab". A lone "Y" has 6 bits, too few for one byte. Main-window routes keep
  // their whole path as the key, while log routes keep only the decoded or plain name.
  const Case cases[] = {
      {"tamsider://update", RouteKind::kUpdate, "", ""},
      {"tamsider://settings", RouteKind::kSettings, "", ""},
      {"tamsider://main", RouteKind::kScene, kSceneMain, ""},
      {"tamsider://onboarding", RouteKind::kScene, kSceneOnboarding, ""},
      {"tamsider://diagreport", RouteKind::kScene, kSceneDiagReport, ""},
      {"tamsider://bugreport", RouteKind::kScene, kSceneBugReport, ""},
      {"tamsider://feedback", RouteKind::kScene, kSceneFeedback, ""},
      {"tamsider://docker/migration", RouteKind::kScene, kSceneMigration, ""},
      {"tamsider://docker/containers/abc", RouteKind::kScene, kSceneMain, "docker/containers/abc"},
      {"tamsider://docker/projects/web", RouteKind::kScene, kSceneMain, "docker/projects/web"},
      {"tamsider://docker/container-logs/0123abcd", RouteKind::kScene, kSceneContainerLogs,
       "0123abcd"},
      {"tamsider://docker/project-logs/YWI?base64=true", RouteKind::kScene, kSceneComposeLogs,
       "ab"},
      // "kube-system/coredns-1"
      {"tamsider://k8s/pod-logs/a3ViZS1zeXN0ZW0vY29yZWRucy0x", RouteKind::kScene, kScenePodLogs,
       "kube-system/coredns-1"},
      // Refused: other schemes (case-sensitive), no host, unknown paths, bad keys.
      {"TAMSIDER://update", RouteKind::kNone, "", ""},
      {"https://settings", RouteKind::kNone, "", ""},
      {"tamsider:settings", RouteKind::kNone, "", ""},
      {"tamsider://", RouteKind::kNone, "", ""},
      {"tamsider://nowhere", RouteKind::kNone, "", ""},
      {"tamsider://diagreportx", RouteKind::kNone, "", ""},
      {"tamsider://update/extra", RouteKind::kNone, "", ""},
      {"tamsider://docker/container-logs/", RouteKind::kNone, "", ""},
      {"tamsider://docker/container-logs/a;rm", RouteKind::kNone, "", ""},
      {"tamsider://docker/project-logs/YWI", RouteKind::kNone, "", ""},  // no base64=true
      // "../x" and "AB" are not compose project names; "!!" is not base64.
      {"tamsider://docker/project-logs/Li4veA?base64=true", RouteKind::kNone, "", ""},
      {"tamsider://docker/project-logs/QUI?base64=true", RouteKind::kNone, "", ""},
      {"tamsider://docker/project-logs/!!?base64=true", RouteKind::kNone, "", ""},
      {"tamsider://docker/project-logs/Y?base64=true", RouteKind::kNone, "", ""},
      {"tamsider://docker/project-logs/YWJ?base64=true", RouteKind::kNone, "",
       ""},                                                              // left-over bits
      {"tamsider://k8s/pod-logs/bm9zbGFzaA", RouteKind::kNone, "", ""},  // "noslash"
      {"tamsider://main\n", RouteKind::kNone, "", ""},
  };
  for (const Case& c : cases) {
    Route r = RouteUrl(c.url);
    EXPECT_EQ(r.kind, c.kind) << c.url << ": " << r.why;
    EXPECT_EQ(r.scene, c.scene) << c.url;
    EXPECT_EQ(r.key, c.key) << c.url;
    // A refusal must carry a reason, so that the caller has something to report.
    if (c.kind == RouteKind::kNone) {
      EXPECT_FALSE(r.why.empty()) << c.url;
    }
  }
}

TEST(RouteUrl, ComposeLogsUrlRoundTrips) {
  EXPECT_EQ(ComposeLogsUrl("ab"), "tamsider://docker/project-logs/YWI?base64=true");
  // The names cover the shortest and the longest length that routes back, 1 and 255 characters.
  for (const std::string& name :
       std::vector<std::string>{"a", "web_1", "my-project-2", std::string(255, 'z')}) {
    Route r = RouteUrl(ComposeLogsUrl(name));
    EXPECT_EQ(r.kind, RouteKind::kScene) << name << r.why;
    EXPECT_EQ(r.key, name);
  }
  // One character over the limit. ComposeLogsUrl is called with the bad name all the same, and the
  // refusal is checked on the routing side.
  EXPECT_EQ(RouteUrl(ComposeLogsUrl(std::string(256, 'z'))).kind, RouteKind::kNone);
}

TEST(ValidComposeProjectName, Table) {
  // A lower-case letter or a digit must come first; "-" and "_" are accepted only after it.
  for (const char* ok : {"a", "0", "ab", "a-b_c9"}) EXPECT_TRUE(ValidComposeProjectName(ok)) << ok;
  for (const char* bad : {"", "-a", "_a", "A", "a.b", "a/b", "a b", "ä"}) {
    EXPECT_FALSE(ValidComposeProjectName(bad)) << bad;
  }
}

TEST(NotificationUrlAllowed, OnlyHttpsAndRoutedAppUrls) {
  for (const char* ok : {"https://example.test/x?y=1", "tamsider://diagreport",
                         "tamsider://docker/project-logs/YWI?base64=true", "tamsider://update"}) {
    EXPECT_TRUE(NotificationUrlAllowed(ok)) << ok;
  }
  // The https scheme is matched case-sensitively, and a host without spaces must follow it.
  for (const char* bad :
       {"http://example.test/", "file:///etc/passwd", "https:///nohost", "tamsider://nowhere",
        "tamsider://docker/project-logs/Li4veA?base64=true", "javascript:alert(1)", "", "not a url",
        "smb://host/share", "HTTPS://example.test/", "https://a b/"}) {
    EXPECT_FALSE(NotificationUrlAllowed(bad)) << bad;
  }
}

TEST(DesiredPolicy, Table) {
  struct Case {
    WindowFacts f;
    Policy want;
  };
  // Accessory needs all three at once: tray shown, no visible titled window, and nothing being
  // added. Each later row changes one of these facts from the first row, and that alone is enough
  // to give kRegular.
  const Case cases[] = {
      {{.trayShown = true, .visibleTitled = 0, .adding = false}, Policy::kAccessory},
      {{.trayShown = true, .visibleTitled = 0, .adding = true}, Policy::kRegular},
      {{.trayShown = true, .visibleTitled = 1, .adding = false}, Policy::kRegular},
      {{.trayShown = false, .visibleTitled = 0, .adding = false}, Policy::kRegular},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DesiredPolicy(c.f), c.want)
        << c.f.trayShown << " " << c.f.visibleTitled << " " << c.f.adding;
  }
}

TEST(QuitDecide, FirstMatchingRuleWins) {
  using A = QuitAction;
  struct Case {
    QuitFacts f;
    A want;
  };
  const Policy reg = Policy::kRegular, acc = Policy::kAccessory;
  // Fields a row leaves out keep the defaults declared in QuitFacts, so each row names only the
  // facts it is about. Order matters where rules overlap: the tray's Quit under the regular policy
  // would also fit the close-windows rule, but must give kStopThenTerminate.
  const Case cases[] = {
      // Forced: at once, whatever else holds.
      {{.forceQuit = true, .policy = reg, .trayShown = true}, A::kTerminateNow},
      // Ctrl+Q with the tray shown: windows close, the application stays.
      {{.policy = reg, .trayShown = true}, A::kCloseWindows},
      {{.policy = reg, .trayShown = true, .stayInBackground = true}, A::kCloseWindows},
      // The tray's Quit: stop first, unless Alt or stay-in-background, or already stopped.
      {{.policy = reg, .trayShown = true, .fromTrayQuit = true}, A::kStopThenTerminate},
      {{.policy = acc, .trayShown = true, .fromTrayQuit = true, .altDown = true}, A::kTerminateNow},
      {{.policy = acc, .trayShown = true, .fromTrayQuit = true, .stayInBackground = true},
       A::kTerminateNow},
      {{.policy = acc, .trayShown = true, .fromTrayQuit = true, .serviceStopped = true},
       A::kTerminateNow},
      // Accessory without the tray's Quit (a session end): stop first.
      {{.policy = acc, .trayShown = true}, A::kStopThenTerminate},
      // No tray: Ctrl+Q stops the service and quits.
      {{.policy = reg, .trayShown = false}, A::kStopThenTerminate},
      {{.policy = reg, .trayShown = false, .serviceStopped = true}, A::kTerminateNow},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuitDecide(c.f), c.want) << QuitActionName(QuitDecide(c.f));
  }
}

TEST(MainMenus, LayoutAndNoNewItem) {
  std::vector<Menu> menus = MainMenus();
  std::vector<std::string> titles;
  // A multiset, because some labels appear in two menus and the copies are counted below.
  std::multiset<std::string> labels;
  for (const Menu& m : menus) {
    titles.push_back(m.title);
    for (const MenuItem& i : m.items) {
      EXPECT_EQ(i.label.find("New"), std::string::npos) << m.title << ": " << i.label;
      if (i.action != MenuAction::kSeparator) labels.insert(i.label);
      // Targets are stored without the scheme, as in "docker/migration". Each is completed and
      // routed here, so a menu item cannot point at a URL that RouteUrl refuses.
      if (i.action == MenuAction::kAppUrl) {
        EXPECT_NE(RouteUrl(std::string("tamsider://") + i.target).kind, RouteKind::kNone)
            << i.target;
      }
    }
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Tamsider", "File", "Edit", "View", "Help"}));
  for (const char* twice : {"Documentation", "Report Bug", "Request Feature", "Send Feedback"}) {
    EXPECT_EQ(labels.count(twice), 2u) << twice;
  }
  EXPECT_EQ(menus[0].items[0].label, "Check for Updates…");
  EXPECT_EQ(menus[0].items[0].action, MenuAction::kCheckUpdates);
  EXPECT_EQ(menus[1].items[0].label, "Migrate Docker Data…");
  EXPECT_EQ(menus[1].items[0].target, "docker/migration");
  EXPECT_EQ(menus.back().items.back().label, "Upload Diagnostics");
  EXPECT_EQ(menus.back().items.back().target, "diagreport");
  // The Help menu's order.
  std::vector<std::string> help;
  // Separators have no label and show up as "-", which lets the comparison check their places too.
  for (const MenuItem& i : menus.back().items) help.push_back(i.label.empty() ? "-" : i.label);
  EXPECT_EQ(help, (std::vector<std::string>{"Website", "Documentation", "Community", "Email", "-",
                                            "Report Bug", "Request Feature", "Send Feedback", "-",
                                            "Upload Diagnostics"}));
}

class InstallIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/installid-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/.installid";
  }
  void TearDown() override { (void)system(("rm -rf '" + dir_ + "'").c_str()); }
  // Returns the file byte for byte, line end included; a missing file reads as an empty string,
  // the same as an empty one.
  std::string Read() {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_, path_;
  std::vector<std::string> logged_;
  // Collects log lines instead of printing them, so a test can demand silence or check the
  // wording.
  std::function<void(const std::string&)> log_ = [this](const std::string& l) {
    logged_.push_back(l);
  };
};

// The bucket is the first four bytes, read high byte first, modulo 100: 0x64 is 100 and gives 0,
// and 0xFFFFFFFF is 4294967295 and gives 95. The third ID pins the byte order: read low byte
// first, it would be 117440512 and land in bucket 12 instead of 7.
TEST_F(InstallIdTest, BucketOfTheFirstFourBytes) {
  EXPECT_EQ(Bucket(*ParseUuid("00000064-0000-4000-8000-000000000000")), 0);
  EXPECT_EQ(Bucket(*ParseUuid("FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF")), 95);
  EXPECT_EQ(Bucket(*ParseUuid("00000007-aaaa-4aaa-8aaa-aaaaaaaaaaaa")), 7);
  EXPECT_EQ(FeedUrl("http://127.0.0.1:1", 7), "http://127.0.0.1:1/amd64/appcast.xml?bucket=7");
}

// An ID that parses must not be rewritten, even if its case or line end differs from what
// FormatUuid produces; only the returned value is normalised.
TEST_F(InstallIdTest, UpperCaseWithLineEndIsKeptUnchanged) {
  const std::string text = "ABCDEF01-2345-4789-ABCD-EF0123456789\n";
  std::ofstream(path_) << text;
  Uuid id = GetInstallId(path_, log_);
  EXPECT_EQ(FormatUuid(id), "abcdef01-2345-4789-abcd-ef0123456789");
  EXPECT_EQ(Read(), text);
  EXPECT_TRUE(logged_.empty());
}

TEST_F(InstallIdTest, MissingOrDamagedIsReplacedInLowerCase) {
  for (const char* damaged : {"", "garbage", "abcdef01-2345-4789-abcd-ef012345678"}) {
    // The empty entry writes nothing, so that round tests a missing file. The last entry is one
    // digit short, 35 characters instead of 36.
    if (*damaged) std::ofstream(path_) << damaged;
    Uuid id = GetInstallId(path_, log_);
    std::string text = Read();
    EXPECT_EQ(text, FormatUuid(id)) << damaged;
    EXPECT_EQ(text.size(), 36u);
    EXPECT_EQ(FormatUuid(GetInstallId(path_, log_)), text);  // stable from now on
    // The high half of byte 6 holds the UUID version, 4 for a random one.
    EXPECT_EQ((id[6] >> 4), 4);
    // The next round must start without a file; this also proves that one was written.
    ASSERT_EQ(unlink(path_.c_str()), 0);
  }
  EXPECT_TRUE(logged_.empty());
}

TEST_F(InstallIdTest, UnwritableLogsAndStillAnswers) {
  const std::string missing = dir_ + "/no-such-dir/.installid";
  Uuid a = GetInstallId(missing, log_);
  Uuid b = GetInstallId(missing, log_);
  // With nowhere to store it, an ID lasts for one call only: each call makes a new one and logs
  // its own failure.
  EXPECT_NE(a, b);
  ASSERT_EQ(logged_.size(), 2u);
  EXPECT_EQ(logged_[0].rfind("failed to write install ID: ", 0), 0u) << logged_[0];
}

// The hook before a relaunch: a real script records its arguments; a missing one is no error;
// one that cannot start says so on standard output.
TEST_F(InstallIdTest, PostUpdateHookRunsWithTheInstallPathAndIsWaitedFor) {
  const std::string exeDir = dir_ + "/bin";
  ASSERT_EQ(system(("mkdir -p '" + exeDir + "/hooks'").c_str()), 0);
  testing::internal::CaptureStdout();
  // False means that no hook was started. Here that is normal, so nothing may be printed.
  EXPECT_FALSE(RunPostUpdateHook(exeDir, "/opt/tamsider")) << "no hook";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const std::string hook = exeDir + "/hooks/_postupdate";
  // The script writes its argument count and then each argument, with "|" after every item. It
  // sleeps first, so a caller that did not wait would find no file yet. The temporary stream
  // closes at the end of this statement; a script still open for writing could fail to start.
  std::ofstream(hook) << "#!/bin/sh\nsleep 0.2\nprintf '%s|' \"$#\" \"$@\" > \"$0.args\"\n"
                         "env > \"$0.env\"\nexit 3\n";
  ASSERT_EQ(chmod(hook.c_str(), 0755), 0);
  // True means that the hook was started and has ended, not that it succeeded.
  EXPECT_TRUE(RunPostUpdateHook(exeDir, "/opt/tamsider"));
  // Waited for: its files are there when it returns; its status 3 is ignored.
  std::ifstream args(hook + ".args");
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string got((std::istreambuf_iterator<char>(args)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "1|/opt/tamsider|");
  // A hook that cannot be started.
  ASSERT_EQ(chmod(hook.c_str(), 0644), 0);
  // Reading the captured text ended the first capture, so a new one is needed. Without any execute
  // bit the start is refused even for root, which makes the message predictable.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(RunPostUpdateHook(exeDir, "/opt/tamsider"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Failed to run post-update script: Permission denied\n");
}

TEST(AllowedChannels, Table) {
  // "stable" is in every result, and the named channel is added to it; naming "stable" itself
  // leaves one entry.
  EXPECT_EQ(AllowedChannels("stable"), (std::set<std::string>{"stable"}));
  EXPECT_EQ(AllowedChannels("canary"), (std::set<std::string>{"stable", "canary"}));
  EXPECT_EQ(AllowedChannels("beta"), (std::set<std::string>{"stable", "beta"}));
}

}  // namespace
}  // namespace app::shell::app
