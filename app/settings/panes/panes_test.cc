/*
 * Checks the settings panes' decisions with hand-built configurations and machine lists, so no
 * window or running service takes part. The tables give inputs and expected results side by side;
 * the other tests start from one case and change a condition at a time, which shows which
 * condition decides. Pane states are filled by their sync call first and read afterwards, as a
 * pane does. The storage test also fixes exact texts and row order, so a wording change in those
 * must be made here too.
 */
#include "app/settings/panes/panes.h"

#include <gtest/gtest.h>

namespace app::settings {
namespace {

using machines::ContainerRecord;
using machines::ContainerState;
using state::VmState;

// The records below set just this id and a state, so the id is what marks one as the built-in
// Docker machine.
constexpr char kDocker[] = "01GQQVF6C60000000000DOCKER";

TEST(SystemPane, LimitsAndLabels) {
  struct Case {
    uint64_t gib;
    double max_mib;
    std::string label;
  } cases[] = {
      {8, 6553.6, "6 GiB"},
      {16, 13107.2, "13 GiB"},
      {32, 28672, "28 GiB"},
  };
  // The two memory rules cross at 20 GiB. For 16 GiB, 80 % is 13107.2 MiB and all but 4 GiB is
  // 12288, so the share wins; for 32 GiB they are 26214.4 and 28672, so the subtraction wins.
  // Labels round to the nearest GiB: 6553.6 / 1024 = 6.4 gives "6 GiB", 12.8 gives "13 GiB".
  for (const Case& c : cases) {
    SystemLimits l = SystemLimitsFor(c.gib << 30, 8);
    EXPECT_DOUBLE_EQ(l.maxMemoryMib, c.max_mib) << c.gib;
    EXPECT_EQ(GibText(l.maxMemoryMib), c.label);
  }
  // hardware_concurrency() may return 0 when the count is unknown; the slider still needs one
  // processor.
  EXPECT_EQ(SystemLimitsFor(1ull << 30, 0).cpus, 1);
  EXPECT_EQ(GibText(1024), "1 GiB");
  EXPECT_EQ(CpuLimitText(8, 8), "None");
  EXPECT_EQ(CpuLimitText(3, 8), "300%");
  EXPECT_EQ(CpuLimitText(1, 8), "100%");
  // A fractional slider value is rounded to whole processors before it becomes a percentage: 2.6
  // gives 300%, not 260%.
  EXPECT_EQ(CpuLimitText(2.6, 8), "300%");
}

TEST(SystemPane, SyncTakesMemoryOnceAndAdminNeedsAnAdministrator) {
  wire::VmConfig c;
  c.memoryMib = 4096;
  c.cpu = 2;
  c.dockerSetContext = false;
  c.setupUseAdmin = false;
  SystemPaneState s;
  s.SyncFromConfig(c);
  EXPECT_EQ(s.memoryMib, 4096);
  EXPECT_EQ(s.cpu, 2);
  EXPECT_FALSE(s.dockerSetContext);
  EXPECT_FALSE(s.setupUseAdmin);
  // The second sync changes three fields, so it tells those that follow (cpu, dockerSetContext)
  // from the one that keeps its first value.
  c.memoryMib = 8192;
  c.cpu = 4;
  c.dockerSetContext = true;
  s.SyncFromConfig(c);
  EXPECT_EQ(s.memoryMib, 4096) << "the slider is never moved by a later configuration";
  EXPECT_EQ(s.cpu, 4);
  EXPECT_TRUE(s.dockerSetContext);
  EXPECT_FALSE(AdminToggleShown(false, true));
  EXPECT_TRUE(AdminToggleShown(true, true));
  EXPECT_FALSE(AdminToggleShown(true, false));
}

TEST(ApplyEnabled, ComparesWholeConfigurations) {
  wire::VmConfig a;
  wire::VmConfig b = a;
  EXPECT_FALSE(ApplyEnabled(std::nullopt, std::nullopt));
  EXPECT_TRUE(ApplyEnabled(a, std::nullopt));
  EXPECT_FALSE(ApplyEnabled(a, b));
  b.networkProxy = "none";  // any field
  EXPECT_TRUE(ApplyEnabled(a, b));
}

TEST(NetworkPane, FromConfigAndSaving) {
  struct Case {
    std::string stored;
    std::string mode, text;
  } cases[] = {
      {"auto", "auto", ""},
      {"none", "none", ""},
      {"socks5h://u:p@h:1080", "custom", "socks5h://u:p@h:1080"},
      {"Auto", "custom", "Auto"},  // compared whole, no case folding
  };
  // A round trip: UpdateFromConfig() splits the stored string into mode and text, and
  // ProxyToSave() must give the same string back, or saving an untouched pane would change the
  // configuration.
  for (const Case& c : cases) {
    wire::VmConfig cfg;
    cfg.networkProxy = c.stored;
    // The state starts with the bridge on, so false proves that the value was copied.
    cfg.networkBridge = false;
    NetworkPaneState s;
    s.UpdateFromConfig(cfg);
    EXPECT_EQ(s.proxyMode, c.mode) << c.stored;
    EXPECT_EQ(s.proxyText, c.text);
    EXPECT_FALSE(s.networkBridge);
    EXPECT_EQ(s.ProxyToSave(), c.stored);
  }
  NetworkPaneState s;
  s.proxyMode = "custom";
  EXPECT_EQ(s.ProxyToSave(), "auto") << "custom with an empty field";
  EXPECT_TRUE(s.ProxyFieldEnabled());
  // rfind() with position 0 is a prefix test: it returns 0 if the hint starts with the text, else
  // npos.
  EXPECT_EQ(s.Hint().rfind("Example: socks5://", 0), 0u);
  s.proxyMode = "none";
  // Text left over from custom mode must not reach the configuration once another mode is chosen.
  s.proxyText = "http://x:1";
  EXPECT_EQ(s.ProxyToSave(), "none");
  EXPECT_EQ(s.Hint(), "");
  EXPECT_FALSE(s.ProxyFieldEnabled());
}

TEST(NetworkPane, BridgeChangeRestartsTheRunningDockerMachineOnly) {
  wire::VmConfig off;
  off.networkBridge = false;
  auto machines = [](ContainerState s) {
    return std::optional<std::vector<ContainerRecord>>(
        std::vector<ContainerRecord>{{.id = kDocker, .state = s}});
  };
  EXPECT_FALSE(
      BridgeChangeRestarts(false, off, VmState::running, machines(ContainerState::running)))
      << "the value the configuration has";
  // The case that restarts; the refusals around it each change one of its conditions.
  EXPECT_TRUE(BridgeChangeRestarts(true, off, VmState::running, machines(ContainerState::running)));
  EXPECT_TRUE(
      BridgeChangeRestarts(true, off, VmState::running, machines(ContainerState::starting)));
  EXPECT_FALSE(
      BridgeChangeRestarts(true, off, VmState::running, machines(ContainerState::stopped)));
  EXPECT_FALSE(
      BridgeChangeRestarts(true, off, VmState::starting, machines(ContainerState::running)));
  EXPECT_FALSE(BridgeChangeRestarts(true, off, VmState::running, std::nullopt));
  EXPECT_TRUE(
      BridgeChangeRestarts(true, std::nullopt, VmState::running, machines(ContainerState::running)))
      << "no configuration yet: the value counts as new";
}

TEST(DockerPane, ChangesAndApply) {
  EXPECT_FALSE(DockerConfigHasChanges(kEmptyDockerConfig, false, "{\n}", false));
  EXPECT_TRUE(DockerConfigHasChanges("{\n }", false, "{\n}", false)) << "white space counts";
  EXPECT_TRUE(DockerConfigHasChanges("{\n}", true, "{\n}", false));
  const std::optional<std::vector<ContainerRecord>> stopped_docker =
      std::vector<ContainerRecord>{{.id = kDocker, .state = ContainerState::stopped}};
  EXPECT_TRUE(DockerApplyShown(VmState::running, stopped_docker)) << "whatever its own state";
  EXPECT_FALSE(DockerApplyShown(VmState::stopped, stopped_docker));
  EXPECT_FALSE(DockerApplyShown(VmState::running, std::vector<ContainerRecord>{}));
}

TEST(StoragePane, PickerRowsAndStoredFolder) {
  using K = DirItem::Kind;
  EXPECT_EQ(
      DataLocationRows(std::nullopt),
      (std::vector<DirRow>{
          {"Default", DirItem{K::def, ""}}, {}, {}, {"Other\xE2\x80\xA6", DirItem{K::other, ""}}}));
  std::vector<DirRow> rows = DataLocationRows("/srv/tams/vm/");
  // One row more than without a folder. An assertion, because the next line would read past the
  // end of a shorter list.
  ASSERT_EQ(rows.size(), 5u);
  // The title skips the empty piece after the trailing slash, while the tag keeps the path exactly
  // as stored.
  EXPECT_EQ(rows[2], (DirRow{"vm", DirItem{K::custom, "/srv/tams/vm/"}}));
  EXPECT_EQ(DirTitle("/"), "Custom");
  EXPECT_EQ(DirTitle("/srv/vm"), "vm");
  EXPECT_EQ(DirTitle("vm"), "vm");
  EXPECT_EQ(SelectedDirItem(std::nullopt), (DirItem{K::def, ""}));
  EXPECT_EQ(SelectedDirItem("/x"), (DirItem{K::custom, "/x"}));
  // Picking the default folder stores nothing, so the picker shows "Default" again and not a
  // custom row with the same path.
  EXPECT_EQ(DataDirToStore("/home/u/.tamsider/data", "/home/u/.tamsider/data"), std::nullopt);
  EXPECT_EQ(DataDirToStore("/srv/vm", "/home/u/.tamsider/data"), "/srv/vm");
  EXPECT_EQ(ResetAlertFor(ResetKind::dockerData).message,
            "All Docker containers, images, volumes, and other data will be permanently lost."
            "\n\nKubernetes data will also be deleted.");
  EXPECT_EQ(ResetAlertFor(ResetKind::k8sCluster).title, "Reset Kubernetes cluster?");
  EXPECT_EQ(ResetAlertFor(ResetKind::allData).title, "Reset all data?");
}

}  // namespace
}  // namespace app::settings
