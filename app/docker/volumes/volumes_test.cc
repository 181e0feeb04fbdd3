/*
 * Checks the page, the delete texts and the name rules as plain values, without Qt or an engine.
 * Small builders make volume, usage and container records; the fixture holds the inputs as
 * members, which a test changes before calling Build again. Build reads those members afresh on
 * each call, so a page kept from an earlier call does not follow later changes.
 */
#include "app/docker/volumes/volumes.h"

#include <gtest/gtest.h>

#include "app/ui/palette/palette.h"

namespace app::docker::volumes {
namespace {

// Carries no usage and no creation time. The mountpoint is the engine's own path, so a row that
// showed it instead of the folder under the home directory would fail.
DKVolume Vol(const std::string& name) {
  DKVolume v;
  v.name = name;
  v.driver = "local";
  v.mountpoint = "/var/lib/docker/volumes/" + name + "/_data";
  return v;
}

// The braces take the reference count first and the size second, the reverse of this function's
// parameters.
DKVolume Usage(const std::string& name, int64_t size, int64_t refs = 0) {
  DKVolume v = Vol(name);
  v.usageData = DKVolumeUsageData{refs, size};
  return v;
}

// `type` is free text so that a bind mount can be made, and a nullopt `name` gives a mount without
// one.
DKContainer Mounting(const std::string& id, const std::string& type,
                     std::optional<std::string> name, const std::string& state = "running") {
  DKContainer c;
  c.id = id;
  c.state = state;
  DKMountPoint m;
  m.type = DKMountType{type};
  m.name = std::move(name);
  m.destination = "/data";
  c.mounts.push_back(m);
  return c;
}

// Keeps the rows' order, so comparing the result checks the order as well as the membership.
std::vector<std::string> Names(const std::vector<VolumeRow>& rows) {
  std::vector<std::string> out;
  for (const VolumeRow& r : rows) out.push_back(r.name);
  return out;
}

class VolumesPageTest : public ::testing::Test {
 protected:
  // The clock is fixed, so the creation ages in the expected texts do not depend on when the test
  // runs.
  VolumesPage Build(const std::string& query = "") {
    return BuildVolumesPage({.volumes = &volumes_,
                             .containers = &containers_,
                             .systemDf = &df_,
                             .searchQuery = query,
                             .busy = &busy_,
                             .home = "/home/u",
                             .nowSeconds = 1'700'000'000});
  }
  // Present but empty, which is a different input from an absent list; tests call reset() for
  // that.
  std::optional<std::vector<DKVolume>> volumes_ = std::vector<DKVolume>{};
  std::optional<std::vector<DKContainer>> containers_ = std::vector<DKContainer>{};
  // Absent until a test sets it, so by default there are no sizes and no subtitle.
  std::optional<DKSystemDf> df_;
  std::set<std::string> busy_;
};

TEST_F(VolumesPageTest, EmptyStates) {
  VolumesPage p = Build();
  EXPECT_EQ(p.empty, (EmptyState{"No Volumes", "externaldrive", std::nullopt}));
  EXPECT_FALSE(p.subtitle);
  EXPECT_FALSE(p.refreshSizes);
  // A search without a match, also over an empty list.
  const EmptyState none{"No Results", "magnifyingglass", "Check the spelling or try a new search."};
  // The list is still empty here: the query alone decides between "No Results" and "No Volumes".
  EXPECT_EQ(Build("x").empty, none);
  volumes_->push_back(Vol("data"));
  EXPECT_EQ(Build("zzz").empty, none);
  // There is no disk-usage record, so "data" would ask for a refresh if the search had not hidden
  // it.
  EXPECT_FALSE(Build("zzz").refreshSizes) << "no list shown: no refresh";
  // An absent list must look the same as an empty one.
  volumes_.reset();
  EXPECT_EQ(Build().empty, (EmptyState{"No Volumes", "externaldrive", std::nullopt}));
}

TEST_F(VolumesPageTest, SectionsFollowTheContainersMountsAlone) {
  // One volume per rule: mounted, mounted by a stopped container, named only by a bind mount,
  // referenced only in the usage record, and untouched.
  volumes_ = {Vol("a-used"), Vol("b-stopped"), Vol("c-bind"), Vol("d-refs"), Vol("e-free")};
  // The fourth container has a volume mount without a name, which must match nothing.
  containers_ = {Mounting("1", "volume", "a-used"), Mounting("2", "volume", "b-stopped", "exited"),
                 Mounting("3", "bind", "c-bind"), Mounting("4", "volume", std::nullopt)};
  df_ = DKSystemDf{};
  // The usage record claims two references, yet the row must land in the unused section, since
  // only the containers' mounts decide.
  df_->volumes = {Usage("d-refs", 10, /*refs=*/2)};
  VolumesPage p = Build();
  ASSERT_FALSE(p.empty);
  EXPECT_EQ(Names(p.inUse), (std::vector<std::string>{"a-used", "b-stopped"}));
  EXPECT_EQ(Names(p.unused), (std::vector<std::string>{"c-bind", "d-refs", "e-free"}))
      << "a bind mount of the same name, or an engine reference count, is not a use";
  EXPECT_FALSE(p.inUse[1].deleteEnabled) << "a stopped container still holds it";
  EXPECT_EQ(p.inUse[1].deleteHelp, "Volume in use");
  EXPECT_EQ(p.unused[0].deleteHelp, "Delete volume\n(Option to confirm)");
  // Without the container list every volume is unused.
  containers_.reset();
  p = Build();
  EXPECT_TRUE(p.inUse.empty());
  EXPECT_EQ(p.unused.size(), 5u);
}

TEST_F(VolumesPageTest, SearchByNameOnlyIgnoringCase) {
  DKVolume labelled = Vol("cache");
  // The label holds the searched word in key and value, so a search that looked at labels would
  // also return "cache".
  labelled.labels = StringMap{{"web", "web"}};
  volumes_ = {Vol("my-Web-data"), labelled, Vol("db")};
  EXPECT_EQ(Names(Build("wEB").unused), (std::vector<std::string>{"my-Web-data"}));
  EXPECT_EQ(Names(Build("").unused), (std::vector<std::string>{"my-Web-data", "cache", "db"}));
  // Vol gives every volume the driver "local", so searching drivers would have shown all three.
  EXPECT_TRUE(Build("local").empty) << "the driver is not searched";
}

TEST_F(VolumesPageTest, SizesSubtitleAndRefresh) {
  volumes_ = {Vol("a"), Vol("b"), Vol("c"), Vol("d")};
  // No record: "Created" forms, no subtitle, a refresh asked for.
  VolumesPage p = Build();
  EXPECT_EQ(p.unused[0].secondLine, "Created just now");
  EXPECT_FALSE(p.subtitle);
  EXPECT_TRUE(p.refreshSizes);
  // The record: a size, an entry without usage, a missing entry; the volume's own usage unused.
  df_ = DKSystemDf{};
  // "a" appears twice to show that the first entry wins, "b" has an entry without a size, and "c"
  // has none.
  df_->volumes = {Usage("a", 1'200'000), Vol("b"), Usage("d", 300'000), Usage("a", 5)};
  (*volumes_)[2].usageData = DKVolumeUsageData{1, 999'999'999};
  p = Build();
  EXPECT_EQ(p.unused[0].secondLine, "1.2 MB, created just now") << "the first entry counts";
  EXPECT_EQ(p.unused[1].secondLine, "Created just now");
  EXPECT_EQ(p.unused[2].secondLine, "Created just now") << "the list's own usage is not shown";
  // 1'200'000 for a plus 300'000 for d gives 1'500'000. Neither the second entry of a nor the
  // usage set on c in the volume list may count.
  EXPECT_EQ(p.subtitle, "1.5 MB total");
  EXPECT_TRUE(p.refreshSizes) << "c has no entry";
  // An entry without a size is enough to end the refresh request, though c's size stays unknown.
  df_->volumes.push_back(Vol("c"));
  EXPECT_FALSE(Build().refreshSizes);
  // The subtitle sums what the search shows; a record without sizes gives zero.
  EXPECT_EQ(Build("d").subtitle, "300.0 kB total");
  // b has an entry but no size: the record exists, so the total is zero and not absent.
  EXPECT_EQ(Build("b").subtitle, "0 bytes total");
  // Engine sizes that would overflow the sum stay at the range's end.
  df_->volumes = {Usage("a", INT64_MAX), Usage("b", INT64_MAX)};
  // INT64_MAX bytes is about 9.22 EB. A wrapped sum of the two sizes would be -2.
  EXPECT_EQ(Build().subtitle, "9.2 EB total");
}

// A volume name becomes a folder only when the engine would take it: the list's names come
// from the engine's answer, which this side does not trust to be well-formed.
TEST_F(VolumesPageTest, OnlyVolumeNamesTheEngineTakesBecomeFolders) {
  struct Case {
    const char* name;
    bool folder;
  };
  const Case cases[] = {
      {"web", true}, {"a.b_c-1", true},  {"..", false},  {"a/../../etc", false}, {"x", false},
      {"-x", false}, {".hidden", false}, {"a\n", false}, {"a b", false},         {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks the name rule itself first, so a failure shows whether the rule or the page's use of
    // it is wrong.
    EXPECT_EQ(IsVolumeName(c.name), c.folder);
    volumes_ = {Vol(c.name)};
    VolumesPage p = Build();
    // A name that cannot be a folder still gets its row; only the actions that need a path are
    // turned off. ASSERT stops before the index below could run past the end.
    ASSERT_EQ(p.unused.size(), 1u);
    const VolumeRow& r = p.unused[0];
    EXPECT_EQ(r.folderPath.empty(), !c.folder) << r.folderPath;
    EXPECT_EQ(r.openEnabled, c.folder);
    const std::vector<MenuItem<MenuAction>> menu = ContextMenu(r);
    // Items are picked by position with dividers counted, so adding or moving a menu item changes
    // these indexes.
    EXPECT_EQ(menu[0].enabled, c.folder) << "Open";
    EXPECT_EQ(menu[5].enabled, c.folder) << "Copy Path";
    if (c.folder) {
      EXPECT_EQ(r.folderPath, std::string("/home/u/Tamsider/docker/volumes/") + c.name);
    }
  }
}

TEST_F(VolumesPageTest, RowButtonsMenuAndPaths) {
  volumes_ = {Vol("web"), Vol("db")};
  containers_ = {Mounting("1", "volume", "db")};
  // Only "web" is busy and only "db" is mounted, so each reason for refusing a deletion is tested
  // on its own.
  busy_ = {"web"};
  VolumesPage p = Build();
  // Refers into `p`, which must therefore not be rebuilt while `web` is in use.
  const VolumeRow& web = p.unused[0];
  EXPECT_TRUE(web.busy);
  EXPECT_FALSE(web.openEnabled);
  EXPECT_FALSE(web.deleteEnabled);
  EXPECT_EQ(web.folderPath, "/home/u/Tamsider/docker/volumes/web") << "never the engine's path";
  EXPECT_EQ(web.paletteIndex, ui::PaletteIndex("web"));
  const std::vector<MenuItem<MenuAction>> menu = ContextMenu(web);
  ASSERT_EQ(menu.size(), 6u);
  // Enabled although web.openEnabled is false: the menu item looks at the folder path and not at a
  // running deletion.
  EXPECT_EQ(menu[0], (MenuItem<MenuAction>{"Open", "folder", MenuAction::kOpen, true}));
  EXPECT_TRUE(menu[1].divider());
  EXPECT_EQ(menu[2], (MenuItem<MenuAction>{"Delete", "trash.fill", MenuAction::kDelete, false}));
  EXPECT_EQ(menu[4],
            (MenuItem<MenuAction>{"Copy Name", "doc.on.doc", MenuAction::kCopyName, true}));
  EXPECT_EQ(menu[5],
            (MenuItem<MenuAction>{"Copy Path", "doc.on.doc", MenuAction::kCopyPath, true}));
  EXPECT_FALSE(ContextMenu(p.inUse[0])[2].enabled) << "in use";
  busy_.clear();
  // With the deletion over, "web" is again the first unused row and can be deleted, so busy was
  // the only thing that blocked it.
  EXPECT_TRUE(ContextMenu(Build().unused[0])[2].enabled);
}

TEST(VolumeDelete, TargetsAndConfirmation) {
  const std::set<std::string> three{"a", "b", "c"};
  // A row inside the selection stands for the whole selection; the next two lines show that a row
  // outside it, or with nothing selected, stands for itself alone.
  EXPECT_EQ(ActionTargets("b", three), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ActionTargets("z", three), (std::vector<std::string>{"z"}));
  EXPECT_EQ(ActionTargets("z", {}), (std::vector<std::string>{"z"}));
  EXPECT_EQ(DeleteConfirmation({"a", "b", "c"}),
            (ConfirmDialog{"Delete 3 volumes?", "Data will be permanently lost.", "Delete"}));
  // A single target is named in the title, while several are only counted.
  EXPECT_EQ(DeleteConfirmation({"z"}).title, "Delete z?");
  EXPECT_EQ(DeleteLogLine("z"), "remove volume z");
}

TEST(NewVolumeSheet, NameRules) {
  // The list holds just "data", so the duplicate cases below turn on that one name.
  std::optional<std::vector<DKVolume>> vols = std::vector<DKVolume>{Vol("data")};
  struct Case {
    std::string name;
    bool duplicate, invalid;
    std::optional<std::string> message;
    bool create;
  } cases[] = {
      {"", false, false, std::nullopt, false},
      {"a", false, true, "Invalid name", false},  // two characters at least
      {"ab", false, false, std::nullopt, true},
      {"a1-b_c.d", false, false, std::nullopt, true},
      {"_ab", false, true, "Invalid name", false},
      {".ab", false, true, "Invalid name", false},
      {"-ab", false, true, "Invalid name", false},
      {"a b", false, true, "Invalid name", false},
      {"caf\xC3\xA9", false, true, "Invalid name", false},
      {"ab\n", false, true, "Invalid name", false},
      {"data", true, false, "Already exists", false},
      {"Data", false, false, std::nullopt, true},  // case-sensitive
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NameCheck got = CheckVolumeName(c.name, vols);
    // The whole result is compared, so a wrong flag fails even when the message is right.
    EXPECT_EQ(got, (NameCheck{c.duplicate, c.invalid, c.message, c.create}));
    std::optional<DKVolumeCreateOptions> req = CreateVolumeRequest(c.name, vols);
    // The same name goes through the request, which must exist exactly when Create is enabled.
    ASSERT_EQ(req.has_value(), c.create);
    if (req) {
      EXPECT_EQ(req->name, c.name);
      // Driver, options and labels must stay unset, so the request carries nothing the user did
      // not type.
      EXPECT_FALSE(req->labels || req->driver || req->driverOpts) << "the name alone";
    }
  }
  // An invalid name that is also taken says "Invalid name"; no list means no duplicate.
  vols->push_back(Vol("x"));
  // "x" is too short and now also taken, so both flags are set and the order of the messages
  // decides.
  EXPECT_EQ(CheckVolumeName("x", vols).message, "Invalid name");
  EXPECT_FALSE(CheckVolumeName("data", std::nullopt).duplicate);
}

}  // namespace
}  // namespace app::docker::volumes
