/*
 * Tests the menu as data: a fixture supplies the lists, the configuration and the tracker,
 * BuildMenu or one of the item functions builds the items, and the checks read them. Render turns
 * a menu into lines of text, so a whole submenu is compared at once with its order, images, keys
 * and disabled marks. Callbacks are run by calling an item's action, found by title or position,
 * and Recorder notes each resulting call as a short text. The fixture's state is read when a menu
 * is built, so a test that changes it builds again before checking.
 */
#include "app/ui/tray/menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/shell/exec/executor.h"

namespace app::ui::tray {
namespace {

using docker::DKContainer;
using docker::StringMap;
using machines::ContainerRecord;

// Stands in for the tray's actions: each call adds one line to `calls`, so a test checks both
// which action a menu line runs and with what argument, in order.
class Recorder : public MenuActions {
 public:
  void openMainWindow(std::optional<std::string> tab) override {
    // A missing tab is written as "-", which tells opening the window as it is from opening a
    // named tab.
    calls.push_back("main " + tab.value_or("-"));
  }
  void startService() override { calls.push_back("start service"); }
  void restartService() override { calls.push_back("restart service"); }
  void containerAction(DKContainerAction a, const DKContainer& c) override {
    calls.push_back(std::string(actiontracker::ActionName(a)) + " " + c.id);
  }
  void composeAction(DKContainerAction a, const std::string& p) override {
    calls.push_back("compose " + std::string(actiontracker::ActionName(a)) + " " + p);
  }
  void machineAction(MachineAction a, const ContainerRecord& m) override {
    // Machines are noted by name and containers by id, so the expected texts of the two differ in
    // what they quote.
    calls.push_back("machine " + std::string(actiontracker::ActionName(a)) + " " + m.name);
  }
  void openContainerLogs(const DKContainer& c) override { calls.push_back("logs " + c.id); }
  void openComposeLogs(const std::string& p) override { calls.push_back("compose logs " + p); }
  void openContainerTerminal(const DKContainer& c) override { calls.push_back("term " + c.id); }
  void openMachineTerminal(const ContainerRecord& m) override {
    calls.push_back("machine term " + m.name);
  }
  void openMachineFiles(const ContainerRecord& m) override {
    calls.push_back("machine files " + m.name);
  }
  void openPort(const docker::DKPort& p) override {
    // Only the private port is noted; it is enough to tell which port's line was chosen.
    calls.push_back("port " + std::to_string(p.privatePort));
  }
  void openMount(const docker::DKMountPoint& m) override {
    calls.push_back("mount " + m.destination);
  }
  void openUrl(const std::string& u) override { calls.push_back("url " + u); }
  void openAppUrl(const std::string& p) override { calls.push_back("app " + p); }
  void copy(const std::string& t) override { calls.push_back("copy " + t); }
  void checkForUpdates() override { calls.push_back("updates"); }
  void openSettings() override { calls.push_back("settings"); }
  void quit() override { calls.push_back("quit"); }
  std::vector<std::string> calls;
};

// One line per item: two spaces per submenu level; "#" a header, "---" a separator, "-" before a
// disabled title, "(symbol)" or "(dot:N)" the image, "^k" the key, ">" a submenu.
void Render(const Menu& m, int depth, std::vector<std::string>& out) {
  for (const MenuItem& it : m) {
    std::string s(depth * 2, ' ');
    // Handled first because a separator is also disabled and has no title; further down it would
    // come out as "-[]".
    if (it.kind == MenuItem::Kind::separator) {
      out.push_back(s + "---");
      continue;
    }
    if (it.kind == MenuItem::Kind::header) s += "# ";
    // Headers are built disabled as well, so they are left out here and carry only their "# ".
    if (!it.enabled && it.kind != MenuItem::Kind::header) s += "-";
    // An empty title falls back to the accessible name in brackets, which is how the overflow
    // entry becomes "[More]".
    s += it.title.empty() ? "[" + it.accessibleName + "]" : it.title;
    switch (it.image.kind) {
      case Image::Kind::symbol:
        s += " (" + it.image.symbol + ")";
        break;
      case Image::Kind::statusDot:
        s += " (dot:" + std::to_string(static_cast<int>(it.image.dot)) + ")";
        break;
      case Image::Kind::combined:
        s += " (" + it.image.symbol + "+" + it.image.second + ")";
        break;
      case Image::Kind::none:
        break;
    }
    if (!it.key.empty()) s += " ^" + it.key;
    if (it.hasSubmenu) s += " >";
    out.push_back(s);
    if (it.hasSubmenu) Render(it.submenu, depth + 1, out);
  }
}
std::vector<std::string> Lines(const Menu& m) {
  std::vector<std::string> out;
  Render(m, 0, out);
  return out;
}

// The top-level titles only (no submenus), a compact view of a whole menu.
std::vector<std::string> Top(const Menu& m) {
  std::vector<std::string> out;
  for (const std::string& l : Lines(m)) {
    // Submenu lines start with two spaces per level, so a line without a leading space belongs to
    // the top level.
    if (!l.starts_with(" ")) out.push_back(l);
  }
  return out;
}

// Searches depth first: an item's submenu is gone through before the next item, so with equal
// titles the first in reading order wins. The result points into the menu passed in and is valid
// only as long as that menu lives; null means not found.
const MenuItem* Find(const Menu& m, const std::string& title) {
  for (const MenuItem& it : m) {
    if (it.title == title) return &it;
    if (const MenuItem* f = Find(it.submenu, title)) return f;
  }
  return nullptr;
}

DKContainer C(std::string id, std::string name, std::string state, StringMap labels = {}) {
  DKContainer c;
  c.id = std::move(id);
  // The name is stored with a leading slash, and the expected titles, such as "web" for "/web",
  // show that displayName drops it.
  c.names = {"/" + name};
  c.state = std::move(state);
  c.image = "busybox:latest";
  c.labels = std::move(labels);
  return c;
}

ContainerRecord M(std::string id, std::string name, machines::ContainerState s,
                  bool builtin = false) {
  ContainerRecord m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.state = s;
  m.builtin = builtin;
  return m;
}

class MenuTest : public ::testing::Test {
 protected:
  MenuTest() : tracker(main) {}
  // Points at the fixture's members, so what a test changes in them shows in the next menu built.
  // The lists start empty, which leaves out their sections until a test fills them.
  MenuState State(VmState s = VmState::running) {
    return {s, &docker, &machines, &config, &tracker};
  }
  // Declared before the tracker because members are constructed in this order and the tracker is
  // given this executor.
  exec::ManualExecutor main;
  actiontracker::ActionTracker tracker;
  std::optional<std::vector<DKContainer>> docker;
  std::optional<std::vector<ContainerRecord>> machines;
  std::optional<wire::VmConfig> config;
  Recorder rec;
};

// Each row holds only the start of the top level, from "Open Tamsider" to the separator after the
// status block. While running that block is empty, so two separators meet.
TEST_F(MenuTest, StatusLineByState) {
  struct Case {
    VmState s;
    std::vector<std::string> head;
  } cases[] = {
      {VmState::running, {"Open Tamsider (sidebar.leading) ^n", "---", "---"}},
      {VmState::spawning,
       {"Open Tamsider (sidebar.leading) ^n", "---", "# Status: Starting", "---"}},
      {VmState::starting,
       {"Open Tamsider (sidebar.leading) ^n", "---", "# Status: Starting", "---"}},
      {VmState::stopping,
       {"Open Tamsider (sidebar.leading) ^n", "---", "# Status: Stopping", "---"}},
      {VmState::stopped,
       {"Open Tamsider (sidebar.leading) ^n", "---", "# Status: Not Running",
        "Start (play.fill) ^s", "---"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(state::VmStateName(c.s));
    std::vector<std::string> top = Top(BuildMenu(State(c.s), rec));
    // Cuts the menu to the part the row describes; a menu that came out too short would be padded
    // with empty strings and fail the comparison.
    top.resize(c.head.size());
    EXPECT_EQ(top, c.head);
  }
  // Without lists: no Containers and no Machines section; Help, Settings and Quit close it.
  Menu m = BuildMenu(State(VmState::stopped), rec);
  std::vector<std::string> top = Top(m);
  EXPECT_EQ(std::vector<std::string>(top.end() - 3, top.end()),
            (std::vector<std::string>{"Help >", "Settings\u2026 ^,", "Quit ^q"}));
  // Five lines up to the separator after "Start" and the three closing ones make eight, so no
  // section slipped in between.
  EXPECT_EQ(top.size(), 8u);
  // The titles are unique here, since no container or machine adds a "Start" of its own.
  Find(m, "Start")->action();
  Find(m, "Open Tamsider")->action();
  Find(m, "Quit")->action();
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"start service", "main -", "quit"}));
}

TEST_F(MenuTest, HelpSubmenu) {
  Menu m = BuildMenu(State(), rec);
  const MenuItem* help = Find(m, "Help");
  ASSERT_NE(help, nullptr);
  // An empty std::function converts to false: the entry only opens its submenu.
  EXPECT_FALSE(help->action);
  for (const MenuItem& it : help->submenu) {
    // Separators have an empty action, and calling an empty std::function throws, so only action
    // lines are run. The calls below therefore follow the order of the submenu.
    if (it.kind == MenuItem::Kind::action) {
      EXPECT_TRUE(it.enabled) << it.title;
      it.action();
    }
  }
  EXPECT_EQ(rec.calls, (std::vector<std::string>{
                           "url https://docs.tamsider.dev", "url https://tamsider.dev/chat",
                           "url mailto:support@tamsider.dev", "app bugreport",
                           "url https://tamsider.dev/issues/feature", "app feedback",
                           "restart service", "app diagreport", "updates"}));
}

TEST_F(MenuTest, SevenRunningFiveShownMoreHoldsTheRestAndStopped) {
  docker.emplace();
  // Seven containers, two more than the limit, plus one stopped, so More has something on both
  // sides of its separator.
  for (char ch = 'a'; ch <= 'g'; ++ch)
    docker->push_back(C(std::string(1, ch), std::string(1, ch), "running"));
  docker->push_back(C("s", "s", "exited"));
  std::vector<std::string> top = Top(BuildMenu(State(), rec));
  std::vector<std::string> want = {"Open Tamsider (sidebar.leading) ^n",
                                   "---",
                                   "---",
                                   "# Containers",
                                   "a >",
                                   "b >",
                                   "c >",
                                   "d >",
                                   "e >",
                                   "[More] (ellipsis) >",
                                   "---"};
  top.resize(want.size());
  EXPECT_EQ(top, want);
  Menu m = BuildMenu(State(), rec);
  // Index 9: "Open Tamsider", two separators and the header take 0 to 3, and the containers a to e
  // take 4 to 8.
  const MenuItem& more = m[9];
  std::vector<std::string> sub;
  for (const MenuItem& it : more.submenu) {
    sub.push_back(it.kind == MenuItem::Kind::separator ? "---" : it.title);
  }
  EXPECT_EQ(sub, (std::vector<std::string>{"f", "g", "---", "Stopped", "s"}));
  // A stopped container is one entry that starts it.
  EXPECT_FALSE(more.submenu.back().hasSubmenu);
  // The play symbol marks the short form, in which the entry itself starts the container.
  EXPECT_EQ(more.submenu.back().image, Image::Symbol("play.fill"));
  more.submenu.back().action();
  EXPECT_EQ(rec.calls, std::vector<std::string>{"start s"});
}

// Walks the edges of the limit: five entries fit without More, a sixth moves under it as r5, and a
// single stopped container brings it up even with none running.
TEST_F(MenuTest, OverflowBoundaries) {
  struct Case {
    const char* name;
    int running, stopped;
    bool more;
    std::vector<std::string> moreSub;
  } cases[] = {
      {"five, none stopped", 5, 0, false, {}},
      {"five and one stopped", 5, 1, true, {"---", "Stopped", "s0"}},
      {"six: the header stands even over no stopped entry", 6, 0, true, {"r5", "---", "Stopped"}},
      {"none running, one stopped", 0, 1, true, {"---", "Stopped", "s0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the list of the previous row with an empty one, so the rows do not add up.
    docker.emplace();
    for (int i = 0; i < c.running; ++i) {
      docker->push_back(C("r" + std::to_string(i), "r" + std::to_string(i), "running"));
    }
    for (int i = 0; i < c.stopped; ++i) {
      docker->push_back(C("s" + std::to_string(i), "s" + std::to_string(i), "exited"));
    }
    Menu m = BuildMenu(State(), rec);
    const MenuItem* more = nullptr;
    for (const MenuItem& it : m) {
      // Looked up by accessible name because the entry's title is empty, and only at the top
      // level, where the Containers section puts it.
      if (it.accessibleName == "More") more = &it;
    }
    ASSERT_EQ(more != nullptr, c.more);
    // Rows without More end here; the pointer is null and there is no submenu to compare.
    if (!more) continue;
    std::vector<std::string> sub;
    for (const MenuItem& it : more->submenu) {
      sub.push_back(it.kind == MenuItem::Kind::separator ? "---" : it.title);
    }
    EXPECT_EQ(sub, c.moreSub);
  }
}

TEST_F(MenuTest, EmptyAndKubernetesOnlyListsShowNoneRunning) {
  docker.emplace();
  std::vector<std::string> top = Top(BuildMenu(State(), rec));
  // Skips "Open Tamsider" and the two separators of a running service; the next three lines are
  // the whole section.
  EXPECT_EQ(std::vector<std::string>(top.begin() + 3, top.begin() + 6),
            (std::vector<std::string>{"# Containers", "-None running", "---"}));
  // The label puts the container in a Kubernetes group, which the menu does not list, so the
  // section reads the same as with no container at all.
  docker->push_back(C("k", "k", "running", {{"io.kubernetes.docker.type", "container"}}));
  top = Top(BuildMenu(State(), rec));
  EXPECT_EQ(std::vector<std::string>(top.begin() + 3, top.begin() + 6),
            (std::vector<std::string>{"# Containers", "-None running", "---"}));
}

TEST_F(MenuTest, RunningContainerSubmenu) {
  DKContainer c = C("0123456789abcdef0123", "web", "running");
  // One character over the 32 that are shown, so the title must be cut and end in the ellipsis.
  c.image = std::string(33, 'i');
  c.networkSettings.emplace();
  // The network that sorts last is filled first, so insertion order and name order would give
  // different addresses.
  c.networkSettings->networks["zeta"].ipAddress = "198.51.100.9";
  c.networkSettings->networks["alpha"].ipAddress = "192.0.2.5";
  docker::DKPort p;
  p.privatePort = 80;
  p.publicPort = 8080;
  p.type = "tcp";
  c.ports = {p};
  docker = {{c}};
  config.emplace();
  // With the bridge off the submenu has an IP line in place of the domain, and no "Open in
  // Browser".
  config->networkBridge = false;
  MenuItem it = ContainerItem(c, false, true, State(), rec);
  EXPECT_EQ(Lines({it}), (std::vector<std::string>{
                             "web >", "  Stop (stop.fill)", "  Restart (arrow.clockwise)",
                             "  Delete (trash.fill)", "  ---", "  Logs (doc.text.magnifyingglass)",
                             "  Terminal (terminal)", "  ---", "  ID: 0123456789ab",
                             "  Image: " + std::string(32, 'i') + "\u2026", "  IP: 192.0.2.5",
                             "  ---", "  # Ports", "  80 \u2192 8080", "  ---"}));
  // The whole id is copied; the address shown is the first in network-name order.
  Find(it.submenu, "ID: 0123456789ab")->action();
  Find(it.submenu, "IP: 192.0.2.5")->action();
  Find(it.submenu, "80 \u2192 8080")->action();
  // Choosing the container's own line opens the main window on its docker tab.
  it.action();
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"copy 0123456789abcdef0123", "copy 192.0.2.5",
                                                 "port 80", "main docker"}));
}

TEST_F(MenuTest, BridgeOnShowsBrowserAndAddress) {
  DKContainer c = C("id1", "web", "exited");
  // Exactly 32 characters, the longest image name that is shown whole and without an ellipsis.
  c.image = std::string(32, 'i');
  c.networkSettings.emplace();
  c.networkSettings->networks["bridge"].ipAddress = "192.0.2.5";
  // No configuration known yet counts as the bridge being on.
  MenuItem it = ContainerItem(c, true, false, State(), rec);
  EXPECT_EQ(Lines({it}), (std::vector<std::string>{
                             "web (dot:2) >", "  Start (play.fill)", "  Delete (trash.fill)",
                             "  ---", "  Logs (doc.text.magnifyingglass)", "  -Terminal (terminal)",
                             "  -Open in Browser (link)", "  ---", "  ID: id1",
                             "  Image: " + std::string(32, 'i'), "  Address: web.tamsider.internal",
                             "  ---", "  -No Ports or Mounts"}));
  c.state = "running";
  // Built again from the changed record: the callbacks hold the copy made at build time, so the
  // earlier item would not see the new state.
  it = ContainerItem(c, false, false, State(), rec);
  Find(it.submenu, "Open in Browser")->action();
  EXPECT_TRUE(Find(it.submenu, "Open in Browser")->enabled);
  EXPECT_EQ(rec.calls, std::vector<std::string>{"url http://web.tamsider.internal"});
  // No address at all: no address line, the separator follows the image line.
  c.networkSettings.reset();
  it = ContainerItem(c, false, false, State(), rec);
  std::vector<std::string> lines = Lines({it});
  // Counted from the end: "No Ports or Mounts" is last, the separator comes before it and the
  // image line before that.
  EXPECT_EQ(lines[lines.size() - 3], "  Image: " + std::string(32, 'i'));
  EXPECT_EQ(lines[lines.size() - 2], "  ---");
}

TEST_F(MenuTest, BusyContainerShowsDottedCircleAndDisablesActions) {
  DKContainer c = C("busy1", "web", "running");
  docker = {{c}};
  // The mark is kept under the same container id that ContainerItem asks the tracker for; a mark
  // for another id would leave this entry as it is.
  tracker.ongoingDockerContainerActions.Begin(actiontracker::DockerContainerId::Container("busy1"),
                                              DKContainerAction::kStop);
  MenuItem it = ContainerItem(c, true, true, State(), rec);
  EXPECT_EQ(it.image, Image::Symbol("circle.dotted"));
  for (const char* t : {"Stop", "Restart", "Delete"})
    EXPECT_FALSE(Find(it.submenu, t)->enabled) << t;
  // Lines that only show or copy something do not depend on the busy mark.
  for (const char* t : {"Logs", "ID: busy1"}) EXPECT_TRUE(Find(it.submenu, t)->enabled) << t;
  // Ending the action and building again brings back the dot and the enabled lines, so the mark
  // leaves nothing behind.
  tracker.ongoingDockerContainerActions.End(actiontracker::DockerContainerId::Container("busy1"));
  it = ContainerItem(c, true, true, State(), rec);
  EXPECT_EQ(it.image, Image::Dot(docker::StatusDotColor::green));
  EXPECT_TRUE(Find(it.submenu, "Stop")->enabled);
}

TEST_F(MenuTest, SevenPortsOverflow) {
  DKContainer c = C("p", "web", "running");
  // Seven ports, 80 to 86, published as 8000 to 8006: the first five stay in the submenu, and 85
  // and 86 go under More.
  for (uint16_t i = 0; i < 7; ++i) {
    docker::DKPort p;
    p.privatePort = static_cast<uint16_t>(80 + i);
    p.publicPort = static_cast<uint16_t>(8000 + i);
    p.type = "tcp";
    c.ports.push_back(p);
  }
  docker::DKMountPoint m;
  m.destination = "/data";
  c.mounts = {m};
  MenuItem it = ContainerItem(c, false, false, State(), rec);
  std::vector<std::string> lines = Lines({it});
  // The last 14 lines: the header, five ports, More with its three lines, a separator, then the
  // header, one mount and the closing separator.
  std::vector<std::string> tail(lines.end() - 14, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"  # Ports", "  80 \u2192 8000", "  81 \u2192 8001",
                                            "  82 \u2192 8002", "  83 \u2192 8003",
                                            "  84 \u2192 8004", "  [More] (ellipsis) >",
                                            "    85 \u2192 8005", "    86 \u2192 8006", "    ---",
                                            "  ---", "  # Mounts", "  /data", "  ---"}));
}

TEST_F(MenuTest, OnlyPublishedPortsGetEntries) {
  DKContainer c = C("p", "web", "running");
  docker::DKPort published;
  published.privatePort = 80;
  published.publicPort = 8080;
  published.type = "tcp";
  docker::DKPort unpublished;
  unpublished.privatePort = 5432;
  unpublished.type = "tcp";
  // The unpublished port comes first, so the test also shows that skipping it does not end the
  // listing.
  c.ports = {unpublished, published};
  MenuItem it = ContainerItem(c, false, false, State(), rec);
  std::vector<std::string> lines = Lines({it});
  // Three lines from the end are the whole ports block: with no mounts, nothing follows its
  // separator.
  std::vector<std::string> tail(lines.end() - 3, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"  # Ports", "  80 \u2192 8080", "  ---"}));
  EXPECT_EQ(Find(it.submenu, "5432"), nullptr);
  // Nothing published and no mounts: the disabled line.
  c.ports = {unpublished};
  lines = Lines({ContainerItem(c, false, false, State(), rec)});
  EXPECT_EQ(lines.back(), "  -No Ports or Mounts");
}

TEST_F(MenuTest, ComposeProjects) {
  // Only the first set names a service. The container that carries it is titled "api" after the
  // service, not "a" after its own name.
  StringMap full{{"com.docker.compose.project", "shop"}, {"com.docker.compose.service", "api"}};
  StringMap partial{{"com.docker.compose.project", "shop"}};
  // One member running makes the project a running entry, and the member without a service label
  // keeps it from counting as a full compose project, so its three actions are disabled.
  docker = {{C("a", "a", "running", full), C("b", "b", "exited", partial)}};
  Menu m = BuildMenu(State(), rec);
  const MenuItem* shop = Find(m, "shop");
  ASSERT_NE(shop, nullptr);
  std::vector<std::string> lines = Lines({*shop});
  // Nine lines reach just to the first service; the lines of its own submenu come after that.
  std::vector<std::string> head(lines.begin(), lines.begin() + 9);
  EXPECT_EQ(head,
            (std::vector<std::string>{"shop (square.stack.3d.up.fill) >", "  -Stop (stop.fill)",
                                      "  -Restart (arrow.clockwise)", "  -Delete (trash.fill)",
                                      "  ---", "  Logs (doc.text.magnifyingglass)", "  ---",
                                      "  # Services", "  api (dot:0) >"}));
  // The stopped service has its full submenu (Start, Delete, ...), with a status dot.
  const MenuItem* b = nullptr;
  // Looks at the project's direct children only, whereas Find would also go down into the submenu
  // of each service on the way.
  for (const MenuItem& it : shop->submenu) {
    if (it.title == "b") b = &it;
  }
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->image, Image::Dot(docker::StatusDotColor::red));
  EXPECT_EQ(b->submenu[0].title, "Start");
  Find(shop->submenu, "Logs")->action();
  EXPECT_EQ(rec.calls, std::vector<std::string>{"compose logs shop"});

  // A full project: its actions enabled; busy: the dotted circle and disabled again.
  docker = {{C("a", "a", "running", full)}};
  // Assigning to m destroys the items that `shop` and `b` point to, so the checks from here on
  // look the project up afresh.
  m = BuildMenu(State(), rec);
  EXPECT_TRUE(Find(m, "shop")->submenu[0].enabled);
  Find(m, "shop")->submenu[0].action();
  EXPECT_EQ(rec.calls.back(), "compose stop shop");
  // The mark is set under the project name as a compose id, which is the key ComposeItem looks up.
  tracker.ongoingDockerContainerActions.Begin(actiontracker::DockerContainerId::Compose("shop"),
                                              DKContainerAction::kStop);
  m = BuildMenu(State(), rec);
  EXPECT_EQ(Find(m, "shop")->image, Image::Symbol("circle.dotted"));
  EXPECT_FALSE(Find(m, "shop")->submenu[0].enabled);

  // No member running: one entry that starts the project.
  docker = {{C("a", "a", "exited", full)}};
  // With its only member exited the project moves to the stopped list, so it is found under More
  // although nothing is running.
  m = BuildMenu(State(), rec);
  const MenuItem* more = nullptr;
  for (const MenuItem& it : m) {
    if (it.accessibleName == "More") more = &it;
  }
  ASSERT_NE(more, nullptr);
  const MenuItem* start = Find(more->submenu, "shop");
  ASSERT_NE(start, nullptr);
  EXPECT_FALSE(start->hasSubmenu);
  EXPECT_EQ(start->image, Image::Combined("play.fill", "square.stack.3d.up.fill"));
  start->action();
  EXPECT_EQ(rec.calls.back(), "compose start shop");
}

TEST_F(MenuTest, Machines) {
  using S = machines::ContainerState;
  // Only built-in machines: no section.
  machines = {{M("d", "docker", S::running, true)}};
  // The pointer refers into a temporary menu that is gone after this statement, so it is only
  // compared with null.
  EXPECT_EQ(Find(BuildMenu(State(), rec), "Machines"), nullptr);
  // Only stopped ones: the section with "None running".
  machines = {{M("d", "docker", S::running, true), M("1", "dev", S::stopped)}};
  std::vector<std::string> top = Top(BuildMenu(State(), rec));
  EXPECT_EQ(std::vector<std::string>(top.begin() + 3, top.begin() + 6),
            (std::vector<std::string>{"# Machines", "-None running", "---"}));
  // A machine whose stop is tracked is still listed, its actions disabled.
  machines = {{M("1", "dev", S::stopping)}};
  // Marks the machine as busy by its id. Its state is stopping, yet it is listed with Stop and
  // Restart, so isRunning holds for that state too.
  tracker.ongoingMachineActions.Begin("1", MachineAction::kStop);
  config.emplace();
  // Turning the bridge off disables the address line, which is still listed with its full name.
  config->networkBridge = false;
  Menu m = BuildMenu(State(), rec);
  const MenuItem* dev = Find(m, "dev");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(Lines({*dev}), (std::vector<std::string>{"dev (circle.dotted) >", "  -Stop (stop.fill)",
                                                     "  -Restart (arrow.clockwise)", "  ---",
                                                     "  -Address: dev.tamsider.internal", "  ---",
                                                     "  Open Terminal", "  Open Files"}));
  // The machine's own line and "Open Terminal" do the same, so the terminal call is expected
  // twice.
  dev->action();
  Find(dev->submenu, "Open Terminal")->action();
  Find(dev->submenu, "Open Files")->action();
  // The enabled flag does not stop a direct call, so the copy is noted although the line is
  // disabled.
  Find(dev->submenu, "Address: dev.tamsider.internal")->action();
  EXPECT_EQ(rec.calls,
            (std::vector<std::string>{"machine term dev", "machine term dev", "machine files dev",
                                      "copy dev.tamsider.internal"}));
}

TEST(Prefix, CountsCharacters) {
  EXPECT_EQ(Prefix("abc", 2), "ab");
  EXPECT_EQ(Prefix("abc", 5), "abc");
  // Two characters of two bytes each: four bytes are kept and the x is dropped. Counting bytes
  // would have kept only the first character.
  EXPECT_EQ(Prefix("\xc3\xa9\xc3\xa9x", 2), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(Prefix("", 3), "");
}

}  // namespace
}  // namespace app::ui::tray
