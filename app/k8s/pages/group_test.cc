// File: app/k8s/pages/group_test.cc
#include "app/k8s/pages/group.h"

#include <gtest/gtest.h>

namespace app::k8s {
namespace {

// All four pairs of the two flags are run. The two rows for each anyRunning value differ in busy
// alone and expect the same opacity, symbol, tooltip and action, which shows that busy reaches
// only inProgress.
TEST(K8sGroupRow, ShowsTheToggleForTheGroupState) {
  struct Case {
    bool anyRunning, busy;
    double opacity;
    const char* symbol;
    const char* tooltip;
    K8sGroupAction action;
  };
  const Case cases[] = {
      {true, false, 1.0, "stop.fill", "Stop Kubernetes", K8sGroupAction::kStop},
      {true, true, 1.0, "stop.fill", "Stop Kubernetes", K8sGroupAction::kStop},
      {false, false, 0.5, "play.fill", "Start Kubernetes", K8sGroupAction::kStart},
      {false, true, 0.5, "play.fill", "Start Kubernetes", K8sGroupAction::kStart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.anyRunning << c.busy);
    K8sGroupRowSpec r = BuildK8sGroupRow(c.anyRunning, c.busy);
    EXPECT_EQ(r.title, "Kubernetes");
    // The opacity is a constant passed on without arithmetic, so exact comparison of doubles holds
    // here.
    EXPECT_EQ(r.opacity, c.opacity);
    EXPECT_EQ(r.toggle.symbol, c.symbol);
    EXPECT_EQ(r.toggle.tooltip, c.tooltip);
    EXPECT_EQ(r.toggle.action, c.action);
    EXPECT_EQ(r.toggle.inProgress, c.busy);
    // The gear never spins and always goes to the pods tab.
    EXPECT_EQ(r.gear, (K8sGroupButton{"gear", "Go to Pods", K8sGroupAction::kGoToPods, false}));
  }
}

// Menus are compared as whole vectors, which fixes the order of the lines as well as their
// content. The bare {} is the separator, whose enabled flag stays true even while busy.
TEST(K8sGroupRow, MenuDisablesOnlyTheToggleWhileBusy) {
  using L = K8sGroupMenuLine;
  const L pods{"Go to Pods", K8sGroupAction::kGoToPods, true};
  const L services{"Go to Services", K8sGroupAction::kGoToServices, true};
  EXPECT_EQ(K8sGroupContextMenu(true, false),
            (std::vector<L>{{"Stop", K8sGroupAction::kStop, true}, {}, pods, services}));
  EXPECT_EQ(K8sGroupContextMenu(true, true),
            (std::vector<L>{{"Stop", K8sGroupAction::kStop, false}, {}, pods, services}));
  EXPECT_EQ(K8sGroupContextMenu(false, false),
            (std::vector<L>{{"Start", K8sGroupAction::kStart, true}, {}, pods, services}));
  EXPECT_EQ(K8sGroupContextMenu(false, true),
            (std::vector<L>{{"Start", K8sGroupAction::kStart, false}, {}, pods, services}));
}

TEST(K8sGroupRow, ActionsMapToTabsAndEnableFlags) {
  // An optional compares directly with a plain value, and an empty one is simply unequal, so a
  // missing tab fails the check without being dereferenced.
  EXPECT_EQ(K8sGroupTab(K8sGroupAction::kGoToPods), "k8s-pods");
  EXPECT_EQ(K8sGroupTab(K8sGroupAction::kGoToServices), "k8s-services");
  EXPECT_EQ(K8sGroupTab(K8sGroupAction::kStart), std::nullopt);
  EXPECT_EQ(K8sGroupTab(K8sGroupAction::kStop), std::nullopt);
  EXPECT_EQ(K8sGroupEnable(K8sGroupAction::kStart), true);
  EXPECT_EQ(K8sGroupEnable(K8sGroupAction::kStop), false);
  EXPECT_EQ(K8sGroupEnable(K8sGroupAction::kGoToPods), std::nullopt);
}

TEST(K8sGroupRow, GroupsCompareByAnyRunningOnly) {
  EXPECT_EQ(DockerK8sGroup{true}, DockerK8sGroup{true});
  EXPECT_NE(DockerK8sGroup{true}, DockerK8sGroup{false});
}

TEST(K8sFilter, ButtonOnlyOnTheKubernetesTabs) {
  EXPECT_TRUE(K8sFilterShownOn("k8s-pods"));
  EXPECT_TRUE(K8sFilterShownOn("k8s-services"));
  // "k8s" is a shorter prefix of the real tab names and "k8s-podsx" a longer string, so a prefix
  // match in either direction would fail.
  for (const char* t : {"docker", "machines", "k8s", "k8s-podsx", "", "cli"}) {
    EXPECT_FALSE(K8sFilterShownOn(t)) << t;
  }
}

}  // namespace
}  // namespace app::k8s
