/*
 * Checks the page and row builders on small hand-made records, without any view. A helper makes a
 * record from a name and a state, and another reduces a row's menu to a map from title to enabled
 * flag. The row test runs a table of states through one loop of checks, then looks at a single
 * row's exact menu layout and at the busy case.
 */
#include "app/machines/page/page.h"

#include <gtest/gtest.h>

#include <map>

namespace app::machines {
namespace {

// The id is "id-" plus the name, so the two never match and a lookup that mixed them up would fail
// the restarting case.
ContainerRecord M(const std::string& name, ContainerState s, bool builtin = false) {
  ContainerRecord r;
  r.id = "id-" + name;
  r.name = name;
  r.state = s;
  r.builtin = builtin;
  r.image = {"ubuntu", "lunar", "amd64", ""};
  return r;
}

std::map<std::string, bool> Enabled(const MachineRowSpec& r) {
  std::map<std::string, bool> out;
  for (const MachineMenuLine& l : r.menu) {
    // Dividers have no title and would all fall on the same key, so they are left out.
    if (!l.title.empty()) out[l.title] = l.enabled;
  }
  return out;
}

TEST(MachinesPage, LoadingListAndEmpty) {
  EXPECT_EQ(BuildMachinesPage(std::nullopt).show, MachinesPageShow::loading);
  std::optional<std::vector<ContainerRecord>> only_docker =
      std::vector<ContainerRecord>{M("docker", ContainerState::running, true)};
  // The only record is built in, so the filtered list is empty although the input is not.
  EXPECT_EQ(BuildMachinesPage(only_docker).show, MachinesPageShow::empty);
  EXPECT_EQ(BuildMachinesPage(std::vector<ContainerRecord>{}).show, MachinesPageShow::empty);
  // Kept in a named variable because the page's rows point into this vector; with a temporary they
  // would dangle by the time the names are read.
  std::optional<std::vector<ContainerRecord>> some = std::vector<ContainerRecord>{
      M("b", ContainerState::running), M("docker", ContainerState::running, true),
      M("a", ContainerState::stopped)};
  MachinesPageSpec p = BuildMachinesPage(some);
  EXPECT_EQ(p.show, MachinesPageShow::list);
  // Stops the test here on a wrong size, since the next lines index the rows.
  ASSERT_EQ(p.rows.size(), 2u);
  EXPECT_EQ(p.rows[0]->name, "b") << "the central state's order is kept";
  EXPECT_EQ(p.rows[1]->name, "a");
  EXPECT_EQ(SingleSelection({}), std::nullopt);
  EXPECT_EQ(SingleSelection({"id-b", "id-a"}), "id-a");
}

TEST(MachineRow, StatesButtonsAndMenu) {
  const std::set<std::string> none;
  wire::VmConfig bridge_off;
  bridge_off.networkBridge = false;
  wire::VmConfig bridge_on;
  bridge_on.networkBridge = true;
  // The first five fields are a name and the inputs; the last four are what the row must show.
  struct Case {
    const char* name;
    ContainerRecord record;
    // Holds machine ids, not names, as BuildMachineRow looks up record.id.
    std::set<std::string> restarting;
    bool busy;
    std::optional<wire::VmConfig> config;
    bool running, progress;
    MachineAction button;
    bool copy;
  } cases[] = {
      {"running", M("m1", ContainerState::running), none, false, std::nullopt, true, false,
       MachineAction::kStop, true},
      {"stopping counts as running", M("m1", ContainerState::stopping), none, false, bridge_on,
       true, false, MachineAction::kStop, true},
      {"restarting while reported stopped",
       M("m1", ContainerState::stopped),
       {"id-m1"},
       true,
       bridge_on,
       true,
       true,
       MachineAction::kStop,
       true},
      {"stopped", M("m1", ContainerState::stopped), none, false, bridge_on, false, false,
       MachineAction::kStart, false},
      {"creating: spinner, menu enabled", M("m1", ContainerState::creating), none, false, bridge_on,
       false, true, MachineAction::kStart, false},
      {"bridge off", M("m1", ContainerState::running), none, false, bridge_off, true, false,
       MachineAction::kStop, false},
  };
  for (const Case& c : cases) {
    // Adds the case's name to a failure message, which would otherwise not tell which pass of the
    // loop failed.
    SCOPED_TRACE(c.name);
    MachineRowSpec r = BuildMachineRow(c.record, c.restarting, c.busy, c.config);
    EXPECT_EQ(r.running, c.running);
    EXPECT_EQ(r.opacity, c.running ? 1.0 : 0.5);
    EXPECT_EQ(r.buttonProgress, c.progress);
    EXPECT_EQ(r.buttonAction, c.button);
    EXPECT_EQ(r.buttonSymbol, c.running ? "stop.fill" : "play.fill");
    EXPECT_EQ(r.buttonTooltip, std::string(c.running ? "Stop " : "Start ") + "m1");
    auto e = Enabled(r);
    // Presence is checked with count, because operator[] on a missing title would insert it and
    // read as false. Exactly one of Stop and Start must be in the menu.
    EXPECT_EQ(e.count("Stop"), c.running ? 1u : 0u);
    EXPECT_EQ(e.count("Start"), c.running ? 0u : 1u);
    EXPECT_EQ(e["Copy Address"], c.copy);
    EXPECT_EQ(e["Restart"], !c.busy);
    EXPECT_EQ(e["Delete"], !c.busy);
  }
  // The record is a temporary, which is fine here: the row spec copies its strings and keeps no
  // pointer to the record.
  MachineRowSpec r = BuildMachineRow(M("m1", ContainerState::running), none, false, bridge_on);
  EXPECT_EQ(r.icon, "distro_ubuntu");
  EXPECT_EQ(r.subtitle, "lunar, amd64");
  ASSERT_EQ(r.menu.size(), 11u);
  // Of the 11 lines, 0 and 1 change the machine's state, 3 and 4 open things, 6 to 8 manage it and
  // 10 copies the address; the dividers sit between these groups.
  EXPECT_TRUE(r.menu[2].title.empty() && r.menu[5].title.empty() && r.menu[9].title.empty());
  // Compares the whole line, so the destructive flag is covered too, which the title map drops.
  EXPECT_EQ(r.menu[8], (MachineMenuLine{"Delete", "trash", MachineAction::kDelete, true, true}));
  // Busy: the guarded entries and both buttons off; the rest on.
  r = BuildMachineRow(M("m1", ContainerState::running), none, true, bridge_on);
  auto e = Enabled(r);
  EXPECT_FALSE(r.openFilesEnabled);
  EXPECT_TRUE(r.buttonProgress);
  EXPECT_FALSE(e["Stop"] || e["Restart"] || e["Delete"]);
  EXPECT_TRUE(e["Open Terminal"] && e["Open Files"] && e["Make Default"] && e["Rename"] &&
              e["Copy Address"]);
}

TEST(MachineRow, DeleteDialogAndAddress) {
  const ContainerRecord m = M("m1", ContainerState::running);
  EXPECT_EQ(DeleteConfirmation(m),
            (MachineDeleteDialog{"Delete m1?", "Data will be permanently lost.", "Delete"}));
  // The suffix is spelled out instead of taken from the constant, so a change to the constant
  // shows up here.
  EXPECT_EQ(CopyAddressText(m), "m1.tamsider.internal");
}

}  // namespace
}  // namespace app::machines
