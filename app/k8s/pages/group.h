// File: app/k8s/pages/group.h
//
// The Kubernetes group row of the Docker containers list and the Kubernetes filter popover, as
// plain data: what the row shows for its group (dimmed while none of its containers runs), its
// start or stop button and gear button, its context menu, and the tab each "Go to" item selects;
// the popover's one switch.
//
//   K8sGroupRowSpec row = BuildK8sGroupRow(group.anyRunning, busy);
//   for (const K8sGroupMenuLine& l : K8sGroupContextMenu(group.anyRunning, busy)) ...
//   store->Set(prefs::kRootSelectedTab, K8sGroupTab(K8sGroupAction::kGoToServices));
//
// Thread safety: pure functions.
#ifndef TAMS_APP_K8S_PAGES_GROUP_H_
#define TAMS_APP_K8S_PAGES_GROUP_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace app::k8s {

// The group value of the containers list: at least one of its containers runs.
struct DockerK8sGroup {
  bool anyRunning = false;
  bool operator==(const DockerK8sGroup&) const = default;
};

enum class K8sGroupAction : uint8_t { kNone, kStart, kStop, kGoToPods, kGoToServices };

struct K8sGroupButton {
  std::string symbol;
  std::string tooltip;
  K8sGroupAction action = K8sGroupAction::kNone;
  bool inProgress = false;  // a spinner in place of the symbol, and disabled
  bool operator==(const K8sGroupButton&) const = default;
};

struct K8sGroupRowSpec {
  std::string title;      // "Kubernetes"
  double opacity = 1.0;   // badge and title: 0.5 while nothing runs
  K8sGroupButton toggle;  // start or stop
  K8sGroupButton gear;
  bool operator==(const K8sGroupRowSpec&) const = default;
};
// `busy`: the group's mark in the action tracker has a value.
K8sGroupRowSpec BuildK8sGroupRow(bool anyRunning, bool busy);

struct K8sGroupMenuLine {
  std::string title;  // empty: a separator
  K8sGroupAction action = K8sGroupAction::kNone;
  bool enabled = true;
  bool operator==(const K8sGroupMenuLine&) const = default;
};
std::vector<K8sGroupMenuLine> K8sGroupContextMenu(bool anyRunning, bool busy);

// The value stored under root_selectedTab by a "Go to" action; none for start and stop.
std::optional<std::string> K8sGroupTab(K8sGroupAction a);
// The `enable` that setK8sEnabled gets from a start (true) or stop (false) task.
std::optional<bool> K8sGroupEnable(K8sGroupAction a);

inline constexpr char kK8sGroupTitle[] = "Kubernetes";
inline constexpr char kK8sGroupBadge[] = "helm";
// The filter popover's one switch, bound to k8s_filterShowSystemNs.
inline constexpr char kK8sFilterSwitch[] = "Show system namespace";
// The tabs that carry the Kubernetes "Filter" toolbar button.
bool K8sFilterShownOn(const std::string& tab);

}  // namespace app::k8s

#endif  // TAMS_APP_K8S_PAGES_GROUP_H_
