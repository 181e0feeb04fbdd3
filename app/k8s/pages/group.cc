// File: app/k8s/pages/group.cc
#include "app/k8s/pages/group.h"

namespace app::k8s {

// The flags act apart: anyRunning picks the opacity and the start or stop button, busy only sets
// the toggle's inProgress. A busy group with nothing running keeps "Start Kubernetes" at opacity
// 0.5.
K8sGroupRowSpec BuildK8sGroupRow(bool anyRunning, bool busy) {
  K8sGroupRowSpec r;
  r.title = kK8sGroupTitle;
  r.opacity = anyRunning ? 1.0 : 0.5;
  if (anyRunning) {
    r.toggle = {"stop.fill", "Stop Kubernetes", K8sGroupAction::kStop, busy};
  } else {
    r.toggle = {"play.fill", "Start Kubernetes", K8sGroupAction::kStart, busy};
  }
  r.gear = {"gear", "Go to Pods", K8sGroupAction::kGoToPods, false};
  return r;
}

std::vector<K8sGroupMenuLine> K8sGroupContextMenu(bool anyRunning, bool busy) {
  std::vector<K8sGroupMenuLine> m;
  if (anyRunning) {
    m.push_back({"Stop", K8sGroupAction::kStop, !busy});
  } else {
    m.push_back({"Start", K8sGroupAction::kStart, !busy});
  }
  // A default line has an empty title, which makes it the separator; busy does not touch it.
  m.push_back({});
  m.push_back({"Go to Pods", K8sGroupAction::kGoToPods, true});
  m.push_back({"Go to Services", K8sGroupAction::kGoToServices, true});
  return m;
}

std::optional<std::string> K8sGroupTab(K8sGroupAction a) {
  switch (a) {
    case K8sGroupAction::kGoToPods:
      return "k8s-pods";
    case K8sGroupAction::kGoToServices:
      return "k8s-services";
    default:
      return std::nullopt;
  }
}

// Callers must test for a value before reading the flag: false means stop, while an empty result
// means the action switches nothing.
std::optional<bool> K8sGroupEnable(K8sGroupAction a) {
  if (a == K8sGroupAction::kStart) return true;
  if (a == K8sGroupAction::kStop) return false;
  return std::nullopt;
}

bool K8sFilterShownOn(const std::string& tab) { return tab == "k8s-pods" || tab == "k8s-services"; }

}  // namespace app::k8s
