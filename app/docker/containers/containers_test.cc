/*
 * Checks the containers page logic with hand-made records and no engine or user interface. C and
 * Compose build records, Sample gives the shared five-container list, and Describe flattens a page
 * into one string so that grouping, order and keys are compared together. Most tests are tables of
 * cases, with the query or case name printed on failure. The menu tests look lines up by title
 * through Find, so they don't depend on a line's position.
 */
#include "app/docker/containers/containers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app::docker::containers {
namespace {

// Builds a record with just the fields these tests read. Ports, mounts and network settings keep
// their defaults, so a test that needs them fills them in afterwards.
DKContainer C(std::string id, std::string name, std::string state, std::string image = "img",
              StringMap labels = {}) {
  DKContainer c;
  c.id = std::move(id);
  // The engine reports names with a leading slash. Keeping it here lets the "/web" search case
  // work on the raw name.
  c.names = {"/" + name};
  c.state = std::move(state);
  c.image = std::move(image);
  // The same image id for each record, so the query "sha256:ABC" matches the whole sample and also
  // shows that case is ignored.
  c.imageId = "sha256:abc";
  c.labels = std::move(labels);
  return c;
}

// Without the service label the map carries the project label alone; the sample uses the default,
// which sets both.
StringMap Compose(const std::string& project, bool service = true) {
  StringMap m{{"com.docker.compose.project", project}};
  if (service) m["com.docker.compose.service"] = "svc";
  return m;
}

// The page as text: sections "title:[keys]" with children in braces.
std::string Describe(const ContainersPage& p) {
  std::string s;
  for (const auto& sec : p.sections) {
    // A section without a title prints as "-". The separating space is added only once there is
    // text before it, so the first section starts the string.
    s += (s.empty() ? "" : " ") + sec.title.value_or("-") + ":";
    for (const DockerListItem& it : sec.items) {
      s += " " + AKListId(it);
      if (!it.children.empty()) {
        s += "{";
        // Each child is followed by a comma, the last one too, which is why the expected strings
        // read "{c3,d4,}".
        for (const auto& ch : it.children) s += AKListId(ch) + ",";
        s += "}";
      }
    }
  }
  return s;
}

// Three running and two exited. c3 and d4 share the project "shop", one running and one exited, so
// the sample covers a mixed project next to plain containers in both states.
std::vector<DKContainer> Sample() {
  return {C("a1", "web", "running"), C("b2", "db", "running", "postgres"),
          C("c3", "api", "running", "img", Compose("shop")),
          C("d4", "worker", "exited", "img", Compose("shop")), C("e5", "old", "exited")};
}

// Runs one list through different queries and filter settings. In the first case the exited d4
// still appears in the running section, because its project has c3 running; e5 alone goes under
// "Stopped".
TEST(ContainersPage, SectionsSubtitleAndSearch) {
  const std::vector<DKContainer> all = Sample();
  struct Case {
    std::string query;
    bool showStopped;
    std::string sections;
    std::optional<std::string> subtitle;
    std::optional<std::string> emptyTitle;
    bool hint;
  } cases[] = {
      {"", true, "-: compose:shop{c3,d4,} b2 a1 Stopped: e5", "3 running", {}, false},
      {"", false, "-: compose:shop{c3,d4,} b2 a1", "3 running", {}, false},
      // The raw name carries "/": "/web" and "WEB" both find it.
      {"/web", true, "-: a1", "3 running", {}, false},
      {"WEB", true, "-: a1", "3 running", {}, false},
      // A project is grouped after the search: only its stopped child is kept, so it is stopped.
      {"d4", true, "Stopped: compose:shop{d4,}", "3 running", {}, false},
      {"d4", false, "", {}, "No Results", false},
      {"postgres", true, "-: b2", "3 running", {}, false},
      // The project name is not searched (only the id, image, image id and names).
      {"shop", true, "", {}, "No Results", false},
      {"sha256:ABC", true, "-: compose:shop{c3,d4,} b2 a1 Stopped: e5", "3 running", {}, false},
  };
  for (const Case& c : cases) {
    ContainersPage p = BuildContainersPage(
        {.containers = &all, .searchQuery = c.query, .showStopped = c.showStopped});
    EXPECT_EQ(Describe(p), c.sections) << c.query;
    EXPECT_EQ(p.subtitle, c.subtitle) << c.query;
    // Reduces the empty state to its title, so a page with rows compares equal to a case that
    // expects no title.
    EXPECT_EQ(p.empty ? std::optional(p.empty->title) : std::nullopt, c.emptyTitle) << c.query;
    // The list is never empty in this table, so no case expects a hint box, not even those where
    // the search finds nothing.
    EXPECT_EQ(p.hintBox, c.hint ? HintBox::kGettingStarted : HintBox::kNone) << c.query;
    // Stays at 3 for each query, since running containers are counted before the search is
    // applied.
    EXPECT_EQ(p.runningCount, 3);
  }
}

TEST(ContainersPage, EmptyStatesHintAndOverlay) {
  std::vector<DKContainer> none;
  // Images and volumes are left null here, which does not count as a bare engine, so the
  // getting-started box is expected and not the migration one.
  ContainersPage p = BuildContainersPage({.containers = &none});
  ASSERT_TRUE(p.empty);
  EXPECT_EQ(p.empty->title, "No Containers");
  EXPECT_EQ(p.empty->systemImage, "shippingbox");
  EXPECT_EQ(p.hintBox, HintBox::kGettingStarted);
  EXPECT_FALSE(p.subtitle);

  p = BuildContainersPage({.containers = &none, .searchQuery = "x"});
  EXPECT_EQ(p.empty->title, "No Results");
  EXPECT_EQ(p.empty->description, "Check the spelling or try a new search.");
  EXPECT_EQ(p.hintBox,
            HintBox::kGettingStarted);  // no containers at all: the getting-started box stays

  std::vector<DKContainer> stopped = {C("a", "x", "exited")};
  // The engine has a container but the filter hides it: the page is empty, yet there is no hint
  // box, because that depends on the full list.
  p = BuildContainersPage({.containers = &stopped, .showStopped = false});
  EXPECT_EQ(p.empty->title, "No Containers");
  EXPECT_EQ(p.hintBox, HintBox::kNone);

  std::vector<DKContainer> gs = {C("g", "gs", "running", "docker/getting-started")};
  p = BuildContainersPage({.containers = &gs});
  EXPECT_TRUE(p.gettingStartedOverlay);
  EXPECT_EQ(p.subtitle, "1 running");
  EXPECT_EQ(p.firstKey, "g");
  // The tag makes the image name differ from the exact string the overlay test compares with.
  gs[0].image = "docker/getting-started:latest";
  EXPECT_FALSE(BuildContainersPage({.containers = &gs}).gettingStartedOverlay);
  // A second top-level row turns the overlay off. Hiding stopped containers removes h, leaves g as
  // the only row, and the overlay returns.
  gs = {C("g", "gs", "running", "docker/getting-started"), C("h", "h", "exited")};
  EXPECT_FALSE(BuildContainersPage({.containers = &gs}).gettingStartedOverlay);
  EXPECT_TRUE(BuildContainersPage({.containers = &gs, .showStopped = false}).gettingStartedOverlay);

  // With stopped rows shown, the page has a section and so a subtitle, even though nothing runs;
  // the first key then comes from the "Stopped" section.
  std::vector<DKContainer> allStopped = {C("z", "z", "exited")};
  p = BuildContainersPage({.containers = &allStopped});
  EXPECT_EQ(p.subtitle, "None running");
  EXPECT_EQ(p.firstKey, "z");
}

// The first case meets all the conditions for the migration box. The others mostly change one
// thing each, so a failure names the condition that broke.
TEST(ContainersPage, MigrationHintOnlyForABareEngineOfARecentDockerDesktopUser) {
  using Images = std::optional<std::vector<DKImage>>;
  using Volumes = std::optional<std::vector<DKVolume>>;
  const std::vector<DKContainer> none;
  const std::vector<DKContainer> one = {C("a", "web", "exited")};
  const Images noImages = std::vector<DKImage>{}, oneImage = std::vector<DKImage>{DKImage{}};
  const Volumes noVolumes = std::vector<DKVolume>{}, oneVolume = std::vector<DKVolume>{DKVolume{}};
  // An empty optional means the list was not reported yet, which must not be taken for a reported
  // list with no entries.
  const Images unknownImages;
  const Volumes unknownVolumes;
  struct Case {
    const char* what;
    const std::vector<DKContainer>* containers;
    const Images* images;
    const Volumes* volumes;
    std::string search;
    bool dismissed;
    bool recent;
    HintBox want;
  } cases[] = {
      {"bare engine", &none, &noImages, &noVolumes, "", false, true, HintBox::kMigration},
      {"dismissed", &none, &noImages, &noVolumes, "", true, true, HintBox::kGettingStarted},
      {"not used lately", &none, &noImages, &noVolumes, "", false, false, HintBox::kGettingStarted},
      {"an image", &none, &oneImage, &noVolumes, "", false, true, HintBox::kGettingStarted},
      {"a volume", &none, &noImages, &oneVolume, "", false, true, HintBox::kGettingStarted},
      {"images not reported", &none, &unknownImages, &noVolumes, "", false, true,
       HintBox::kGettingStarted},
      {"volumes not reported", &none, &noImages, &unknownVolumes, "", false, true,
       HintBox::kGettingStarted},
      {"a search", &none, &noImages, &noVolumes, "x", false, true, HintBox::kGettingStarted},
      // A container hidden by the stopped filter: no box at all.
      {"a container", &one, &noImages, &noVolumes, "", false, true, HintBox::kNone},
  };
  // Stopped containers are hidden so that the "a container" case, whose one record is exited, also
  // gives an empty page. With them shown it would have a section and fail the check for an empty
  // state.
  for (const Case& c : cases) {
    ContainersPage p = BuildContainersPage({.containers = c.containers,
                                            .images = c.images,
                                            .volumes = c.volumes,
                                            .searchQuery = c.search,
                                            .showStopped = false,
                                            .migrationDismissed = c.dismissed,
                                            .dockerDesktopRecentlyUsed = c.recent});
    EXPECT_EQ(p.hintBox, c.want) << c.what;
    ASSERT_TRUE(p.empty) << c.what;
  }
}

TEST(ContainersPage, ActionTargets) {
  // Wrapped in an optional because ActionTargets takes the list that way and treats an absent one
  // as nothing known.
  const std::optional<std::vector<DKContainer>> list = Sample();
  using Id = DockerContainerId;
  // Joins the keys in result order, so the expected strings check the order as well as the
  // members. That order is the set's sorted one, whatever order the braces list.
  auto keys = [](const std::vector<Id>& ids) {
    std::string s;
    for (const Id& i : ids) s += RowKey(i) + " ";
    return s;
  };
  // An unselected row acts alone.
  EXPECT_EQ(keys(ActionTargets(Id::Container("e5"), {"a1", "b2"}, list)), "e5 ");
  // A selected row acts on the whole selection.
  EXPECT_EQ(keys(ActionTargets(Id::Container("a1"), {"a1", "b2", "e5"}, list)), "a1 b2 e5 ");
  // A container selected with its own project acts through the project only.
  EXPECT_EQ(keys(ActionTargets(Id::Compose("shop"), {"a1", "c3", "compose:shop"}, list)),
            "a1 compose:shop ");
  // Without a list, or for an unknown container, nothing is dropped.
  EXPECT_EQ(keys(ActionTargets(Id::Compose("shop"), {"c3", "compose:shop"}, std::nullopt)),
            "c3 compose:shop ");
  // "zz" is in no record, so it has no label to link it to the project and both stay.
  // "compose:shop" comes first because it sorts before "zz".
  EXPECT_EQ(keys(ActionTargets(Id::Container("zz"), {"zz", "compose:shop"}, list)),
            "compose:shop zz ");
}

// One id of each kind. The project "p:x" holds a colon itself, which shows that just the leading
// prefix is removed when the key is read back.
TEST(ContainersPage, RowKeysRoundTrip) {
  for (const DockerContainerId& id :
       {DockerContainerId::Container("abc"), DockerContainerId::Compose("p:x"),
        DockerContainerId::K8sGroup(), DockerContainerId::SectionLabel("Stopped")}) {
    EXPECT_EQ(RowId(RowKey(id)), id);
  }
}

// Finds a line by title, submenus included.
const MenuLine* Find(const std::vector<MenuLine>& m, const std::string& title) {
  // Goes depth first and returns the first match, or null when the title is absent, which the
  // tests use to check that a line is missing. The pointer leads into the given menu, so that menu
  // must outlive it.
  for (const MenuLine& l : m) {
    if (l.item.title == title) return &l;
    if (const MenuLine* s = Find(l.submenu, title)) return s;
  }
  return nullptr;
}

// First a running container with an address and a port, under several busy actions, then an exited
// one with neither.
TEST(ContainerRow, ButtonsAndMenu) {
  DKContainer c = C("a1", "web", "running");
  DKNetworkEndpointSettings ep;
  ep.ipAddress = "172.17.0.2";
  c.networkSettings = DKSummaryNetworkSettings{{{"bridge", ep}}};
  DKPort port;
  port.privatePort = 80;
  port.publicPort = 8080;
  port.type = "tcp";
  c.ports = {port};
  using A = DKContainerAction;
  // Columns: the action under way, the start/stop spinner, the delete spinner, whether the row is
  // disabled, and whether Stop and Kill are enabled. While stopping, Stop is off but Kill stays
  // on; while killing, both are off and nothing spins.
  struct Case {
    std::optional<A> busy;
    bool spin, delSpin, disabled, stopOn, killOn;
  } cases[] = {{{}, false, false, false, true, true},
               {A::kStop, true, false, true, false, true},
               {A::kKill, false, false, true, false, false},
               {A::kDelete, false, true, true, false, false}};
  for (const Case& k : cases) {
    ContainerButtons b = ContainerRowButtons(c, k.busy);
    EXPECT_TRUE(b.running);
    EXPECT_TRUE(b.link);
    EXPECT_EQ(b.startStopBusy, k.spin);
    EXPECT_EQ(b.deleteBusy, k.delSpin);
    EXPECT_EQ(b.disabled, k.disabled);
    auto m = ContainerMenu(c, k.busy, true);
    EXPECT_EQ(Find(m, "Stop")->item.enabled, k.stopOn);
    EXPECT_EQ(Find(m, "Kill")->item.enabled, k.killOn);
  }
  // Idle, but with the bridge not allowed: the browser and domain entries go off, while the IP
  // entry needs just an address in the network settings and stays on.
  auto m = ContainerMenu(c, std::nullopt, false);
  EXPECT_FALSE(Find(m, "Open in Browser")->item.enabled);
  EXPECT_FALSE(Find(m, "Domain")->item.enabled);
  EXPECT_TRUE(Find(m, "IP")->item.enabled);
  ASSERT_TRUE(Find(m, "Ports"));
  EXPECT_EQ(Find(m, "Ports")->submenu.at(0).item.title, "80 → 8080");
  EXPECT_FALSE(Find(m, "Mounts"));
  EXPECT_FALSE(Find(m, "No Ports or Mounts"));

  // Exited, with no ports, mounts or networks, so Start replaces Stop and the disabled placeholder
  // line takes the place of the two submenus.
  DKContainer s = C("b", "", "exited");
  m = ContainerMenu(s, std::nullopt, true);
  EXPECT_TRUE(Find(m, "Start")->item.enabled);
  EXPECT_FALSE(Find(m, "Stop"));
  EXPECT_FALSE(Find(m, "Restart")->item.enabled);
  EXPECT_FALSE(Find(m, "Kill")->item.enabled);
  EXPECT_FALSE(Find(m, "Open Terminal")->item.enabled);
  EXPECT_FALSE(Find(m, "IP")->item.enabled);
  EXPECT_FALSE(Find(m, "No Ports or Mounts")->item.enabled);
  EXPECT_FALSE(ContainerRowButtons(s, std::nullopt).link);
}

TEST(ProjectRow, MenuFollowsStateAndLabels) {
  using A = DKContainerAction;
  // Both flags are set: something in the project runs and it is full compose.
  ComposeGroup g{"shop", true, true};
  auto m = ProjectMenu(g, std::nullopt);
  EXPECT_FALSE(Find(m, "Start")->item.enabled);
  EXPECT_TRUE(Find(m, "Stop")->item.enabled);
  EXPECT_TRUE(Find(m, "Restart")->item.enabled);
  EXPECT_TRUE(Find(m, "Kill")->item.enabled);
  // A stop under way disables Stop but leaves Kill on, as for a single container. Logs don't
  // depend on the busy action.
  m = ProjectMenu(g, A::kStop);
  EXPECT_FALSE(Find(m, "Stop")->item.enabled);
  EXPECT_TRUE(Find(m, "Kill")->item.enabled);
  EXPECT_TRUE(Find(m, "Show Logs")->item.enabled);
  EXPECT_TRUE(ProjectRowButtons(g, A::kStop).startStopBusy);
  EXPECT_FALSE(ProjectRowButtons(g, A::kKill).startStopBusy);
  // With the flag off, all five actions that change the project are disabled although nothing is
  // busy; copying the name still works.
  g.isFullCompose = false;
  m = ProjectMenu(g, std::nullopt);
  for (const char* t : {"Start", "Stop", "Restart", "Delete", "Kill"}) {
    EXPECT_FALSE(Find(m, t)->item.enabled) << t;
  }
  EXPECT_TRUE(Find(m, "Copy Name")->item.enabled);
  EXPECT_TRUE(ProjectRowButtons(g, std::nullopt).disabled);
}

}  // namespace
}  // namespace app::docker::containers
