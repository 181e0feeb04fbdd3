// File: app/k8s/pages/pages.h
//
// The Kubernetes pages as plain data: the cluster wrapper's choice (loading, "Creating
// cluster", "Kubernetes Disabled" with "Turn On", or the page), a pod's status class, and the
// pods and services lists: search, sections by namespace, the system filter, the running count
// and the empty states with their getting-started hints.
//
//   K8sWrapperSpec w = ChooseK8sWrapper(*vm.containers, *vm.appliedConfig,
//                                       vm.k8sPods->has_value(), *vm.k8sPods,
//                                       *vm.restartingMachines);
//   PodsList l = BuildPodsList(**vm.k8sPods, prefs.showSystemNs, query);
//
// The wrapper is evaluated inside the service-state wrapper, only while the service runs.
//
// Thread safety: pure functions. The lists point into the records they were built from.
#ifndef TAMS_APP_K8S_PAGES_PAGES_H_
#define TAMS_APP_K8S_PAGES_PAGES_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/state/k8s/records.h"
#include "app/state/machines/machines.h"
#include "app/state/wire/wire.h"
#include "app/ui/list/list.h"

namespace app::k8s {

enum class K8sWrapperShow : uint8_t { loading, disabled, content };
struct K8sWrapperSpec {
  K8sWrapperShow show = K8sWrapperShow::loading;
  std::string label;  // "Loading" or "Creating cluster" while loading
  std::optional<machines::ContainerRecord> dockerMachine;
  bool operator==(const K8sWrapperSpec&) const = default;
};

// `listPresent`: the page's own list (pods or services) is known; `pods`: the pods list, which
// says whether the cluster is still being made.
K8sWrapperSpec ChooseK8sWrapper(
    const std::optional<std::vector<machines::ContainerRecord>>& machines,
    const std::optional<wire::VmConfig>& appliedConfig, bool listPresent,
    const std::optional<std::vector<K8SPod>>& pods, const std::set<std::string>& restarting);
// Whether "Turn On" forces the switch: the saved configuration already asks for Kubernetes but
// the applied one does not (a save whose restart never happened), so a plain switch would find
// nothing to change and do nothing.
bool TurnOnForces(const std::optional<wire::VmConfig>& saved);
// A pods list with no pod in "kube-system" (an absent list is not).
bool ClusterBeingCreated(const std::optional<std::vector<K8SPod>>& pods);

inline constexpr char kK8sDisabledTitle[] = "Kubernetes Disabled";
inline constexpr char kK8sDisabledSymbol[] = "helm";

enum class K8SPodStatusClass : uint8_t { inProgress, running, error, other };
K8SPodStatusClass StatusClass(const K8SPod& pod);

template <class T>
struct Section {
  std::string title;  // the namespace
  std::vector<const T*> items;
};

struct EmptyState {
  std::string title;
  std::string systemImage;
  std::optional<std::string> description;
  bool showHint = false;  // the getting-started box below (never for a search)
  bool operator==(const EmptyState&) const = default;
};

struct PodsList {
  std::vector<Section<K8SPod>> sections;
  std::optional<EmptyState> empty;
  int64_t runningCount = 0;             // over every pod, shown or not
  std::optional<std::string> subtitle;  // "3 running", "None running"; not when empty
};
PodsList BuildPodsList(const std::vector<K8SPod>& pods, bool showSystemNs,
                       const std::string& query);

struct ServicesList {
  std::vector<Section<K8SService>> sections;
  std::optional<EmptyState> empty;  // no subtitle in any case
};
ServicesList BuildServicesList(const std::vector<K8SService>& services, bool showSystemNs,
                               const std::string& query);

// The records a page lists, shared by its rows across rebuilds.
using ui::SharedRecords;

inline constexpr char kHintTitle[] = "Get started with an example";
inline constexpr char kPodsHintCommand[] = "kubectl run nginx --image=nginx";
inline constexpr char kServicesHintCommand[] = "kubectl expose pod nginx --type=NodePort --port=80";

}  // namespace app::k8s

#endif  // TAMS_APP_K8S_PAGES_PAGES_H_
