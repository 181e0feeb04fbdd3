/*
 * Checks the main window's decisions as plain values: which toolbar items a tab gets, which tabs
 * and icons the sidebar has, what an alert says and what its buttons do, which view stands for a
 * VM state, and where an app URL leads. No window is created: a test hands a tab name, state,
 * error or URL to a free function and compares what comes back, mostly from a table of cases. The
 * alert tests also fix an order between functions: the message of BuildErrorAlert has to equal the
 * error's text after StripLogEmoji and then ShortenMessage.
 */
#include "app/ui/mainwin/mainwin.h"

#include <gtest/gtest.h>

#include <set>

namespace app::ui {
namespace {

using Id = ToolbarItemId;
using state::Cause;

// Reduces the items to their ids in toolbar order. The vectors are compared element by element, so
// a wrong order fails just as a missing or extra item does.
std::vector<Id> Ids(const std::vector<ToolbarItem>& items) {
  std::vector<Id> out;
  for (const ToolbarItem& i : items) out.push_back(i.id);
  return out;
}

// With the state loop below, 11 cases times 5 states give 55 toolbars. The VM state must not
// change which items a tab has, and an unknown tab gives an empty toolbar, not an error.
TEST(Toolbar, EachTabShowsExactlyItsItems) {
  struct Case {
    std::string tab;
    bool config;
    std::vector<Id> want;
  } cases[] = {
      {"docker", true, {Id::dockerFilter}},
      {"docker-volumes", true, {Id::openVolumes, Id::newVolume}},
      {"docker-images", true, {Id::openImages}},
      {"k8s-pods", true, {Id::enableK8s, Id::k8sFilter}},
      {"k8s-pods", false, {Id::k8sFilter}},  // no switch before the first configuration
      {"k8s-services", true, {Id::k8sFilter}},
      {"machines", true, {Id::newMachine}},
      {"cli", true, {Id::goToDocs}},
      {"foo", true, {}},
      {"Docker", true, {}},  // exact, case-sensitive
      {"", true, {}},
  };
  for (const Case& c : cases) {
    for (VmState s : {VmState::stopped, VmState::spawning, VmState::starting, VmState::running,
                      VmState::stopping}) {
      auto items = BuildToolbar({c.tab, s, c.config, true});
      EXPECT_EQ(Ids(items), c.want) << c.tab << " " << state::VmStateName(s);
    }
  }
}

TEST(Toolbar, EnabledOnlyWhileRunningExceptSwitchAndDocs) {
  for (VmState s : {VmState::stopped, VmState::spawning, VmState::starting, VmState::running,
                    VmState::stopping}) {
    const bool running = s == VmState::running;
    for (const NavTab& t : kNavTabs) {
      // The third value, the configuration flag, is true so that k8s-pods includes its switch;
      // with false the enableK8s exception below would never be exercised.
      for (const ToolbarItem& i : BuildToolbar({std::string(t.tag), s, true, false})) {
        // These two stay enabled in all five states. For the other items spawning, starting and
        // stopping count as not running, the same as stopped.
        const bool alwaysOn = i.id == Id::enableK8s || i.id == Id::goToDocs;
        EXPECT_EQ(i.enabled, alwaysOn || running)
            << i.label << " on " << t.tag << " " << state::VmStateName(s);
      }
    }
  }
}

TEST(Toolbar, ItemTexts) {
  auto vol = BuildToolbar({"docker-volumes", VmState::running, false, true});
  // ASSERT ends the test here if an item is missing; vol[0] and vol[1] below would otherwise read
  // past the end of the vector.
  ASSERT_EQ(vol.size(), 2u);
  EXPECT_EQ(vol[0], (ToolbarItem{Id::openVolumes, "Open Volumes", "folder", "Open Volumes",
                                 "Ctrl+O", true, false, false}));
  EXPECT_EQ(vol[1], (ToolbarItem{Id::newVolume, "New Volume", "plus", "New Volume", "Ctrl+N", true,
                                 false, false}));
  auto m = BuildToolbar({"machines", VmState::running, false, true});
  EXPECT_EQ(m[0].label, "New Machine");
  EXPECT_EQ(m[0].shortcut, "Ctrl+N");
  auto d = BuildToolbar({"docker", VmState::running, false, true});
  EXPECT_EQ(d[0].tooltip, "Filter Containers");
  EXPECT_EQ(d[0].symbol, "line.3.horizontal.decrease.circle");
  EXPECT_EQ(d[0].shortcut, "");
  // The fourth input drives the switch's mark: false gives an unchecked switch here, true gives a
  // checked one a few lines down. With a configuration present the switch is k[0] and the filter
  // k[1].
  auto k = BuildToolbar({"k8s-pods", VmState::starting, true, false});
  EXPECT_TRUE(k[0].isSwitch);
  EXPECT_FALSE(k[0].checked);
  EXPECT_EQ(k[0].label, "Enable Kubernetes");
  EXPECT_EQ(k[1].tooltip, "Filter");
  EXPECT_TRUE(BuildToolbar({"k8s-pods", VmState::running, true, true})[0].checked);
  auto cli = BuildToolbar({"cli", VmState::stopped, false, true});
  EXPECT_EQ(cli[0].label, "Go to Docs");
  EXPECT_EQ(cli[0].symbol, "questionmark.circle");
  // The two Ctrl+N and the two Ctrl+O items never share a tab.
  for (const NavTab& t : kNavTabs) {
    // A multiset keeps duplicates, so a shortcut used twice on one tab counts 2 and fails below; a
    // plain set would hide the clash.
    std::multiset<std::string> keys;
    for (const ToolbarItem& i : BuildToolbar({std::string(t.tag), VmState::running, true, true}))
      if (!i.shortcut.empty()) keys.insert(i.shortcut);
    for (const std::string& key : keys) EXPECT_EQ(keys.count(key), 1u) << t.tag;
  }
}

TEST(Sidebar, TabsAndIcons) {
  ASSERT_EQ(kNavTabs.size(), 7u);
  EXPECT_EQ(TabIndex("docker"), 0);
  EXPECT_EQ(TabIndex("cli"), 6);
  EXPECT_EQ(TabIndex("k8s-services"), 4);
  // -1 means no such tab. The match is case-sensitive, so a capital letter is enough to miss.
  EXPECT_EQ(TabIndex("foo"), -1);
  EXPECT_EQ(TabIndex("Machines"), -1);
  std::set<std::string_view> sections;
  for (const NavTab& t : kNavTabs) {
    sections.insert(t.section);
    // ThemeIconName answers an unmapped symbol with an empty string, so this fails for a tab whose
    // symbol was added without a theme icon.
    EXPECT_NE(ThemeIconName(t.symbol), "") << t.symbol;
  }
  // The set folds tabs of the same section into one entry, so the sizes agree when as many
  // sections are in use as kNavSections declares.
  EXPECT_EQ(sections.size(), kNavSections.size());
  EXPECT_EQ(ThemeIconName("plus"), "list-add-symbolic");
  EXPECT_EQ(ThemeIconName("no.such.symbol"), "");
}

// Appends the whole byte sequence n times, so a unit of several bytes stays intact; the
// std::string fill constructor can repeat only a single byte.
std::string Repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(Alert, ShortensByGraphemeClusters) {
  // The units range from one byte to eleven, yet each has to count as one character. Repeated
  // flags are the hard case: they form one long run of regional indicators, and a cut between the
  // two halves of a pair would change the flags after it.
  struct Case {
    std::string unit;  // one user-perceived character
  } cases[] = {
      {"a"},
      {"e\xcc\x81"},                                     // e + combining acute
      {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9"},  // man ZWJ woman
      {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa"},              // a flag (two regional indicators)
      {"\xe2\x80\x99"},                                  // ’
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GraphemeCount(c.unit), 1u);
    // The limit is inclusive: exactly 2,500 characters come back untouched.
    std::string exact = Repeat(c.unit, 2500);
    EXPECT_EQ(ShortenMessage(exact), exact);
    // 2,501 characters, the first and last ones marked so the kept ends are visible.
    std::string marked = "<" + Repeat(c.unit, 2499) + ">";
    std::string got = ShortenMessage(marked);
    // The ends keep 1,250 characters each, the marker and 1,249 units. With the ellipsis between
    // them the result has 1250 + 1 + 1250 = 2501 characters, so a shortened message is one longer
    // than the limit.
    std::string want = "<" + Repeat(c.unit, 1249) + "…" + Repeat(c.unit, 1249) + ">";
    EXPECT_EQ(got, want) << c.unit;
    EXPECT_EQ(GraphemeCount(got), 2501u);
  }
  // Long in bytes but short in characters: unchanged.
  std::string wide = Repeat("\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9", 2000);
  // The unit takes 4 + 3 + 4 = 11 bytes, so this is 22,000 bytes but only 2,000 characters. A
  // limit counted in bytes would cut it.
  EXPECT_GT(wide.size(), 2500u);
  EXPECT_EQ(ShortenMessage(wide), wide);
  EXPECT_EQ(ShortenMessage(""), "");
}

TEST(Alert, Buttons) {
  using B = AlertButton;
  const VmError exitErr = VmError::voduExit(ExitReason::Signal(9), "log text");
  const VmError spawn = VmError::spawnError(Cause::Other("no such file"));
  const VmError stopErr = VmError::stopError(Cause::Other("deadline"));
  const VmError machine = VmError::containerStopError(Cause::Rpc("busy"));
  // `reached` tells whether the VM has been running before the error. It matters together with the
  // state: stopped and never reached offers Quit in place of OK, while wrongArch offers the same
  // two buttons either way.
  struct Case {
    VmError e;
    VmState state;
    bool reached;
    std::vector<B> want;
  } cases[] = {
      {VmError::wrongArch(), VmState::stopped, false, {B::download, B::quit}},
      {VmError::wrongArch(), VmState::running, true, {B::download, B::quit}},
      {VmError::virtUnsupported(), VmState::stopped, false, {B::quit}},
      {VmError::virtUnsupported(), VmState::stopped, true, {B::ok}},
      {exitErr, VmState::stopped, true, {B::ok, B::report}},
      {exitErr, VmState::stopped, false, {B::quit, B::report}},
      {spawn, VmState::stopped, false, {B::quit, B::report}},
      {stopErr, VmState::stopping, true, {B::ok, B::report}},
      {machine, VmState::running, true, {B::ok}},
      {machine, VmState::spawning, false, {B::ok}},  // not stopped: OK even before running
  };
  for (const Case& c : cases) {
    AlertSpec a = BuildErrorAlert(c.e, c.state, c.reached);
    // The vectors compare in order, so the position of the buttons is checked too.
    EXPECT_EQ(a.buttons, c.want) << c.e.CaseName();
    EXPECT_EQ(a.title, *c.e.errorDescription());
  }
  AlertSpec a = BuildErrorAlert(exitErr, VmState::stopped, true);
  EXPECT_EQ(a.title, "Stopped unexpectedly: killed (SIGKILL)");
  // The message is the log, a blank line and the hint. This log has no line break of its own, so
  // there are exactly two here.
  EXPECT_EQ(a.message, "log text\n\nCheck logs for more details.");
  EXPECT_EQ(ButtonText(B::ok), "OK");
  EXPECT_EQ(ButtonText(B::report), "Report");
  EXPECT_EQ(ButtonText(B::download), "Download");
  EXPECT_EQ(ButtonText(B::quit), "Quit");
}

TEST(Alert, LongLogIsShortened) {
  // The log has 1 + 2480 + 1 = 2482 characters. Two line breaks and the 28 characters of the hint
  // bring the text to 2512, just enough to be shortened; the brackets mark both ends of the log.
  std::string log = "[" + std::string(2480, 'x') + "]";
  VmError e = VmError::voduExit(ExitReason::Signal(9), log);
  // The recovery text is the log, two line breaks and the hint: longer than 2500.
  std::string full = *e.recoverySuggestion();
  ASSERT_GT(full.size(), 2500u);
  AlertSpec a = BuildErrorAlert(e, VmState::stopped, true);
  EXPECT_EQ(GraphemeCount(*a.message), 2501u);
  // The kept ends are plain ASCII, so byte offsets equal character counts: the head fills bytes 0
  // to 1249, the ellipsis takes three bytes in UTF-8, and the tail starts at 1253.
  EXPECT_EQ(a.message->substr(0, 1250), full.substr(0, 1250));
  EXPECT_EQ(a.message->substr(1250, 3), "…");
  EXPECT_EQ(a.message->substr(1253), full.substr(full.size() - 1250));
  // No message at all for a case without a recovery text.
  EXPECT_EQ(BuildErrorAlert(VmError::virtUnsupported(), VmState::stopped, false).message,
            VmError::virtUnsupported().recoverySuggestion());
}

// An emoji goes only when it opens a line and is followed by one space and a source's name. Two
// spaces, another word or a place further along the line leave the text alone, so a log that
// merely contains such an emoji is not altered.
TEST(Alert, QuotedLogLosesItsSourceEmoji) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"each source",
       "🌲 vodu | 12-18 04:00:00 info start\n👾 kernel | [0.1] boot\n🐧 system | up\n",
       "vodu | 12-18 04:00:00 info start\nkernel | [0.1] boot\nsystem | up\n"},
      {"last line without a break", "a\n🌲 vodu | end", "a\nvodu | end"},
      {"only at a line's start", "x 🌲 vodu | y\n", "x 🌲 vodu | y\n"},
      {"an emoji before another word", "🌲 other | y\n🐧  system | z",
       "🌲 other | y\n🐧  system | z"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(StripLogEmoji(c.in), c.want) << c.name;

  const std::string log = "🌲 vodu | 12-18 04:00:00 fatal: boom\n";
  // Three line breaks in a row: the log ends with its own, and the recovery text adds two before
  // the hint.
  const std::string stripped =
      "vodu | 12-18 04:00:00 fatal: boom\n\n\nCheck logs for more details.";
  EXPECT_EQ(BuildErrorAlert(VmError::voduExit(ExitReason::Signal(9), log), VmState::stopped, true)
                .message,
            stripped);
  EXPECT_EQ(BuildErrorAlert(VmError::stopError(Cause::Other(log)), VmState::stopped, true).message,
            stripped);
  // Messages that do not quote the log keep their text as it is.
  const VmError machine = VmError::containerStopError(Cause::Rpc(log));
  EXPECT_EQ(BuildErrorAlert(machine, VmState::running, true).message, machine.recoverySuggestion());
  // The emoji go before the shortening: the alert counts what it shows.
  std::string longLog;
  // Numbers from 1000 to 1199 keep the lines equally long. Stripped, a line has 17 characters, so
  // 200 lines and the 30 characters after them make 3,430, well over the limit.
  for (int i = 0; i < 200; ++i) longLog += "🌲 vodu | line " + std::to_string(1000 + i) + "\n";
  AlertSpec a =
      BuildErrorAlert(VmError::voduExit(ExitReason::Signal(9), longLog), VmState::stopped, true);
  const std::string full = StripLogEmoji(longLog) + "\n\nCheck logs for more details.";
  // Without this the next check could pass on a text that is never shortened, and would then say
  // nothing about the order of the two steps.
  ASSERT_GT(GraphemeCount(full), 2500u);
  EXPECT_EQ(*a.message, ShortenMessage(full));
  EXPECT_EQ(a.message->find("🌲"), std::string::npos);
}

TEST(Alert, ButtonActions) {
  using B = AlertButton;
  // OK after the VM has run changes nothing: the action equals a default one.
  EXPECT_EQ(ActionFor(B::ok, VmState::running, true), (AlertAction{}));
  EXPECT_EQ(ActionFor(B::quit, VmState::stopped, false),
            (AlertAction{true, false, false, false, true}));
  // Download sets the second flag and leaves the last one clear, so unlike Quit it does not end
  // the app by itself.
  EXPECT_EQ(ActionFor(B::download, VmState::stopped, false),
            (AlertAction{true, true, false, false, false}));
  // Report after a start that never ran: the report window first, the quit when it closes.
  EXPECT_EQ(ActionFor(B::report, VmState::stopped, false),
            (AlertAction{true, false, true, true, false}));
  // Once the VM has been running, the fourth flag is clear: closing the report window no longer
  // quits the app.
  EXPECT_EQ(ActionFor(B::report, VmState::stopped, true),
            (AlertAction{true, false, true, false, false}));
}

TEST(Alert, SetupAlerts) {
  // The path goes into the command as given; the tilde is not expanded, which leaves that to the
  // user's shell.
  AlertSpec p = ProfileChangedAlertSpec("~/.profile");
  EXPECT_EQ(p.title, "Shell profile changed");
  EXPECT_EQ(*p.message,
            "Tamsider’s command-line tools have been added to your PATH.\nTo use them in existing "
            "shells, run the following command:\n\nsource ~/.profile");
  EXPECT_TRUE(p.buttons.empty());
  // Directories are listed one per line with no break after the last. The empty list further down
  // still gives the introduction and its blank line.
  AlertSpec a = AddPathsAlertSpec({"/home/u/.tamsider/bin", "/x"});
  EXPECT_EQ(a.title, "Add tools to PATH");
  EXPECT_EQ(*a.message,
            "To use Tamsider’s command-line tools, add the following directories to your "
            "PATH:\n\n/home/u/.tamsider/bin\n/x");
  EXPECT_EQ(*AddPathsAlertSpec({}).message,
            "To use Tamsider’s command-line tools, add the following directories to your "
            "PATH:\n\n");
}

TEST(Wrapper, Choice) {
  using W = WrapperShow;
  struct Case {
    bool restarting;
    VmState s;
    WrapperSpec want;
  } cases[] = {
      {false, VmState::stopped, {W::notRunning, ""}},
      {false, VmState::spawning, {W::progress, "Updating"}},
      {false, VmState::starting, {W::progress, "Starting"}},
      {false, VmState::running, {W::content, ""}},
      {false, VmState::stopping, {W::progress, "Stopping"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseWrapper(c.restarting, c.s), c.want) << state::VmStateName(c.s);
    // A restart outranks the state: all five states, even stopped and running, show the same
    // progress text, so the view does not flicker through them.
    EXPECT_EQ(ChooseWrapper(true, c.s), (WrapperSpec{W::progress, "Restarting"}));
  }
}

TEST(Url, Routing) {
  using D = actiontracker::DockerContainerId;
  // Both hosts, docker and main, lead to a container on the docker tab. The id is the component
  // after the kind: it is percent-decoded, and further components, the query and the fragment are
  // ignored. Without an id, or with a kind in other case, there is no route.
  struct Case {
    std::string url;
    std::optional<MainUrlRoute> want;
  } cases[] = {
      {"tamsider://docker/containers/abc", MainUrlRoute{"docker", D::Container("abc")}},
      {"tamsider://docker/containers/abc/logs/x", MainUrlRoute{"docker", D::Container("abc")}},
      {"tamsider://docker/projects/web", MainUrlRoute{"docker", D::Compose("web")}},
      {"tamsider://docker/containers/a%20b?x=1#f", MainUrlRoute{"docker", D::Container("a b")}},
      {"tamsider://main/containers/abc", MainUrlRoute{"docker", D::Container("abc")}},
      {"tamsider://docker/containers", std::nullopt},
      {"tamsider://docker/containers/", std::nullopt},
      {"tamsider://main/volumes/x", std::nullopt},
      {"tamsider://docker/Containers/abc", std::nullopt},
      {"tamsider://main", std::nullopt},
      {"tamsider://main/", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(RouteMainUrl(c.url), c.want) << c.url;
  // The leading slash is a component of its own and the host is not one, so the kind sits at
  // position 1 and the id at position 2.
  EXPECT_EQ(PathComponents("tamsider://docker/containers/abc"),
            (std::vector<std::string>{"/", "containers", "abc"}));
  EXPECT_TRUE(PathComponents("tamsider://main").empty());
  EXPECT_EQ(AppUrl("bugreport"), "tamsider://bugreport");
}

}  // namespace
}  // namespace app::ui
