/*
 * Turns machine, configuration, pod and service records into what the Kubernetes pages show.
 * ChooseK8sWrapper decides between loading, disabled and content, asking ClusterBeingCreated about
 * the pods list. BuildPodsList and BuildServicesList both go through Group, which searches,
 * filters and sorts the records into sections of pointers, so the vectors passed in must stay
 * alive and unresized while a list is in use.
 */
#include "app/k8s/pages/pages.h"

#include <algorithm>
#include <map>

#include "app/shell/paths/paths.h"
#include "app/shell/text/search.h"

namespace app::k8s {
namespace {

// Compared exactly, so "Kube-System" is an ordinary namespace both for hiding rows and for telling
// whether the cluster is made.
constexpr char kSystemNs[] = "kube-system";

// Name first, then namespace: the lists' search.
template <class T>
bool Matches(const T& r, const std::string& query) {
  return query.empty() || text::ContainsIgnoringCase(r.metadata.name, query) ||
         text::ContainsIgnoringCase(r.metadata.namespace_, query);
}

// Sections by namespace, each sorted by name, sorted by title; plain code-unit order, as
// std::string compares.
template <class T, class Keep>
std::vector<Section<T>> Group(const std::vector<T>& list, const std::string& query,
                              bool showSystemNs, Keep keep) {
  // A key appears only with its first matching record, so no section is ever empty, and the map's
  // order gives the sorted titles.
  std::map<std::string, std::vector<const T*>> groups;
  for (const T& r : list) {
    if (Matches(r, query) && keep(r)) groups[r.metadata.namespace_].push_back(&r);
  }
  std::vector<Section<T>> out;
  for (auto& [ns, items] : groups) {
    if (!showSystemNs && ns == kSystemNs) continue;
    // Names compare as text, so "web-10" comes before "web-2"; records with equal names keep their
    // input order.
    std::stable_sort(items.begin(), items.end(),
                     [](const T* a, const T* b) { return a->metadata.name < b->metadata.name; });
    out.push_back({ns, std::move(items)});
  }
  return out;
}

EmptyState NoResults() {
  return {"No Results", "magnifyingglass", "Check the spelling or try a new search.", false};
}

}  // namespace

bool TurnOnForces(const std::optional<wire::VmConfig>& saved) { return saved && saved->k8sEnable; }

bool ClusterBeingCreated(const std::optional<std::vector<K8SPod>>& pods) {
  // Unknown pods must not count as a cluster in the making, or a services page whose list is ready
  // would stay on loading. A known but empty list does count.
  if (!pods) return false;
  for (const K8SPod& p : *pods) {
    if (p.metadata.namespace_ == kSystemNs) return false;
  }
  return true;
}

K8sWrapperSpec ChooseK8sWrapper(
    const std::optional<std::vector<machines::ContainerRecord>>& machines,
    const std::optional<wire::VmConfig>& appliedConfig, bool listPresent,
    const std::optional<std::vector<K8SPod>>& pods, const std::set<std::string>& restarting) {
  K8sWrapperSpec out;
  if (machines) {
    for (const machines::ContainerRecord& r : *machines) {
      if (r.id == shell::paths::dockerMachineId) {
        out.dockerMachine = r;
        break;
      }
    }
  }
  if (!out.dockerMachine || !appliedConfig) {
    // Drops a record found while the configuration is still absent, so this result equals the one
    // for a missing machine.
    out.dockerMachine.reset();
    out.label = "Loading";
    return out;
  }
  const bool stopped = out.dockerMachine->state == machines::ContainerState::stopped;
  const bool creating = ClusterBeingCreated(pods);
  // Tested before k8sEnable, so a list that is already known stays on screen even when the applied
  // configuration has Kubernetes off.
  if (listPresent && !stopped && !creating) {
    out.show = K8sWrapperShow::content;
    return out;
  }
  // A machine marked as restarting may be stopped for a moment; the mark keeps the page on loading
  // instead of flashing the disabled view.
  if ((stopped || !appliedConfig->k8sEnable) &&
      restarting.count(shell::paths::dockerMachineId) == 0) {
    out.show = K8sWrapperShow::disabled;
    return out;
  }
  out.label = creating ? "Creating cluster" : "Loading";
  return out;
}

K8SPodStatusClass StatusClass(const K8SPod& pod) {
  const std::string s = pod.statusText();
  if (s == "Running") return K8SPodStatusClass::running;
  if (s == "PodInitializing" || s == "ContainerCreating" || s == "Pending" || s == "Terminating") {
    return K8SPodStatusClass::inProgress;
  }
  if (s == "Completed") return K8SPodStatusClass::other;
  if (s == "Error" || s == "ImagePullBackOff" || s == "CrashLoopBackOff" ||
      s == "CreateContainerConfigError" || s == "InvalidImageName") {
    return K8SPodStatusClass::error;
  }
  return K8SPodStatusClass::other;
}

PodsList BuildPodsList(const std::vector<K8SPod>& pods, bool showSystemNs,
                       const std::string& query) {
  PodsList out;
  for (const K8SPod& p : pods) {
    if (StatusClass(p) == K8SPodStatusClass::running) ++out.runningCount;
  }
  out.sections = Group(pods, query, showSystemNs, [](const K8SPod&) { return true; });
  // Judged after filtering, so a cluster with only hidden system pods also gets "No Pods" and the
  // hint.
  if (out.sections.empty()) {
    out.empty = query.empty() ? EmptyState{"No Pods", "helm", std::nullopt, true} : NoResults();
    return out;
  }
  out.subtitle =
      out.runningCount == 0 ? "None running" : std::to_string(out.runningCount) + " running";
  return out;
}

ServicesList BuildServicesList(const std::vector<K8SService>& services, bool showSystemNs,
                               const std::string& query) {
  ServicesList out;
  // Namespace and name must both match for the API service to be hidden; a service of the same
  // name elsewhere stays listed.
  out.sections = Group(services, query, showSystemNs, [showSystemNs](const K8SService& s) {
    return showSystemNs || !(s.metadata.namespace_ == shell::paths::k8sApiServiceNamespace &&
                             s.metadata.name == shell::paths::k8sApiServiceName);
  });
  if (out.sections.empty()) {
    out.empty =
        query.empty() ? EmptyState{"No Services", "network", std::nullopt, true} : NoResults();
  }
  return out;
}

}  // namespace app::k8s
