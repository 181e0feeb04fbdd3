/*
 * Checks the Kubernetes pages' functions on hand-built records, with tables for the wrapper choice
 * and the status class and whole-list checks for the rest. Pod and Svc fill in just a few fields,
 * and Shape flattens sections to one string per namespace, so grouping and order are compared at
 * once. The lists point into their source vectors, so the vectors whose rows are read are named
 * locals. The last test follows SharedRecords through several rebuilds, where each step depends on
 * what the one before it kept.
 */
#include "app/k8s/pages/pages.h"

#include <gtest/gtest.h>

namespace app::k8s {
namespace {

using machines::ContainerRecord;
using machines::ContainerState;

// Has to equal shell::paths::dockerMachineId, because the choice finds the machine by that id;
// with another value the content rows would end in "Loading".
constexpr char kDocker[] = "01GQQVF6C60000000000DOCKER";

// A waiting reason gives the pod one container status, and that reason then takes over from the
// phase: "Running" with "CrashLoopBackOff" is classed as error in the StatusClass table.
K8SPod Pod(const std::string& ns, const std::string& name, const std::string& phase = "Running",
           std::optional<std::string> waiting = std::nullopt) {
  K8SPod p;
  p.metadata.namespace_ = ns;
  p.metadata.name = name;
  p.status.phase = phase;
  if (waiting) {
    K8SContainerStatus c;
    // State and waiting are each given a value before the line that reaches through them.
    c.state = K8SContainerState{};
    c.state->waiting = K8SContainerStateDetails{};
    c.state->waiting->reason = *waiting;
    p.status.containerStatuses = std::vector<K8SContainerStatus>{c};
  }
  return p;
}

K8SService Svc(const std::string& ns, const std::string& name) {
  K8SService s;
  s.metadata.namespace_ = ns;
  s.metadata.name = name;
  return s;
}

// A section "default" holding web-10 and web-2 becomes "default: web-10 web-2", so a wrong title,
// order or row shows up as a plain string difference.
template <class T>
std::vector<std::string> Shape(const std::vector<Section<T>>& sections) {
  std::vector<std::string> out;
  for (const Section<T>& s : sections) {
    std::string line = s.title + ":";
    for (const T* r : s.items) line += " " + r->metadata.name;
    out.push_back(line);
  }
  return out;
}

TEST(ChooseK8sWrapper, Table) {
  // Another machine comes first in the list, so the choice has to search past it by id.
  auto machines = [](ContainerState s) {
    return std::optional<std::vector<ContainerRecord>>(
        std::vector<ContainerRecord>{{.id = "other"}, {.id = kDocker, .state = s}});
  };
  wire::VmConfig on;
  on.k8sEnable = true;
  // Left at its defaults, which have Kubernetes off.
  wire::VmConfig off;
  // One pod in "kube-system" is enough for the cluster to count as made, whatever else is listed.
  const std::optional<std::vector<K8SPod>> system_pods =
      std::vector<K8SPod>{Pod("default", "web"), Pod("kube-system", "dns")};
  // The namespace differs from the system one in case alone, so the cluster still counts as being
  // created.
  const std::optional<std::vector<K8SPod>> no_system = std::vector<K8SPod>{Pod("Kube-System", "x")};
  const std::optional<std::vector<K8SPod>> empty_pods = std::vector<K8SPod>{};
  const std::set<std::string> none, restarting{kDocker};
  using S = K8sWrapperShow;
  // Some rows are best read in pairs. With Kubernetes off, a known list still gives content while
  // an absent one gives disabled. A stopped machine gives disabled, but "Loading" once its id is
  // in the restarting set.
  struct Case {
    const char* name;
    std::optional<std::vector<ContainerRecord>> machines;
    std::optional<wire::VmConfig> applied;
    bool list;
    std::optional<std::vector<K8SPod>> pods;
    std::set<std::string> restarting;
    S show;
    std::string label;
  } cases[] = {
      {"no machines", std::nullopt, on, true, system_pods, none, S::loading, "Loading"},
      {"empty machines", std::vector<ContainerRecord>{}, on, true, system_pods, none, S::loading,
       "Loading"},
      {"no Docker machine", std::vector<ContainerRecord>{{.id = "other"}}, on, true, system_pods,
       none, S::loading, "Loading"},
      {"no applied config", machines(ContainerState::running), std::nullopt, true, system_pods,
       none, S::loading, "Loading"},
      {"services page, pods absent", machines(ContainerState::running), on, true, std::nullopt,
       none, S::content, ""},
      {"empty pods: creating", machines(ContainerState::running), on, true, empty_pods, none,
       S::loading, "Creating cluster"},
      {"system namespace in another case", machines(ContainerState::running), on, true, no_system,
       none, S::loading, "Creating cluster"},
      {"stopped and restarting", machines(ContainerState::stopped), on, false, std::nullopt,
       restarting, S::loading, "Loading"},
      {"stopped, enabled", machines(ContainerState::stopped), on, true, system_pods, none,
       S::disabled, ""},
      {"listed though disabled", machines(ContainerState::running), off, true, system_pods, none,
       S::content, ""},
      {"disabled, no list", machines(ContainerState::running), off, false, std::nullopt, none,
       S::disabled, ""},
      {"enabled, coming up", machines(ContainerState::starting), on, false, std::nullopt, none,
       S::loading, "Loading"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K8sWrapperSpec w = ChooseK8sWrapper(c.machines, c.applied, c.list, c.pods, c.restarting);
    EXPECT_EQ(w.show, c.show);
    EXPECT_EQ(w.label, c.label);
    // A disabled result carries the record too, but it is checked here for content alone.
    if (c.show == S::content) {
      ASSERT_TRUE(w.dockerMachine);
      EXPECT_EQ(w.dockerMachine->id, kDocker);
    }
  }
}

// A saved configuration with Kubernetes off and no saved configuration at all give the same
// answer, false.
TEST(TurnOnForces, OnlyWhenTheSavedConfigurationIsAlreadyOn) {
  wire::VmConfig on;
  on.k8sEnable = true;
  EXPECT_TRUE(TurnOnForces(on));
  EXPECT_FALSE(TurnOnForces(wire::VmConfig{}));
  EXPECT_FALSE(TurnOnForces(std::nullopt));
}

// "Succeeded" and "Failed" are phases that StatusClass does not name, so they fall through to
// other; the error class is reached by texts such as "CrashLoopBackOff".
TEST(StatusClass, Table) {
  struct Case {
    K8SPod pod;
    K8SPodStatusClass want;
  } cases[] = {
      {Pod("d", "a", "Running"), K8SPodStatusClass::running},
      {Pod("d", "a", "Pending"), K8SPodStatusClass::inProgress},
      {Pod("d", "a", "Running", "ContainerCreating"), K8SPodStatusClass::inProgress},
      {Pod("d", "a", "Running", "CrashLoopBackOff"), K8SPodStatusClass::error},
      {Pod("d", "a", "Running", "InvalidImageName"), K8SPodStatusClass::error},
      {Pod("d", "a", "Succeeded"), K8SPodStatusClass::other},
      {Pod("d", "a", "Failed"), K8SPodStatusClass::other},
      {Pod("d", "a", "running"), K8SPodStatusClass::other},  // case-sensitive
      {Pod("d", "a", "Running", "Completed"), K8SPodStatusClass::other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusClass(c.pod), c.want) << c.pod.statusText();
  }
}

TEST(PodsList, SectionsFilterSearchAndCount) {
  const std::vector<K8SPod> pods = {Pod("kube-system", "coredns"),
                                    Pod("kube-system", "metrics", "Running", "Completed"),
                                    Pod("default", "web-2"),
                                    Pod("default", "web-10"),
                                    Pod("apps", "nginx-7d9", "Pending"),
                                    Pod("apps", "kubelet-probe"),
                                    Pod("default", "Zeta")};
  // Upper case sorts before lower case in code-unit order, which puts "Zeta" ahead of "web-10",
  // and "web-10" precedes "web-2" because '1' is less than '2'.
  PodsList l = BuildPodsList(pods, /*showSystemNs=*/false, "");
  EXPECT_EQ(Shape(l.sections), (std::vector<std::string>{"apps: kubelet-probe nginx-7d9",
                                                         "default: Zeta web-10 web-2"}));
  // Of the seven pods, metrics reads Completed and nginx-7d9 Pending; the other five run, among
  // them the hidden coredns.
  EXPECT_EQ(l.runningCount, 5) << "hidden pods count too; Completed and Pending do not";
  EXPECT_EQ(l.subtitle, "5 running");
  l = BuildPodsList(pods, true, "");
  EXPECT_EQ(Shape(l.sections).back(), "kube-system: coredns metrics");
  // Name or namespace, ignoring case.
  EXPECT_EQ(Shape(BuildPodsList(pods, true, "NGINX").sections),
            (std::vector<std::string>{"apps: nginx-7d9"}));
  // "kube" finds kubelet-probe by its name, but metrics only by its namespace.
  EXPECT_EQ(Shape(BuildPodsList(pods, true, "kube").sections),
            (std::vector<std::string>{"apps: kubelet-probe", "kube-system: coredns metrics"}));
  // A search that finds only hidden system pods: "No Results" without the hint.
  l = BuildPodsList(pods, false, "coredns");
  ASSERT_TRUE(l.empty);
  EXPECT_EQ(l.empty->title, "No Results");
  EXPECT_FALSE(l.empty->showHint);
  // Five pods still count as running, since the count ignores the search, yet an empty list leaves
  // the subtitle unset.
  EXPECT_FALSE(l.subtitle);
}

TEST(PodsList, EmptyStates) {
  const std::vector<K8SPod> system = {Pod("kube-system", "coredns")};
  // The one pod runs but is hidden, so the page reads as having no pods and offers the hint.
  PodsList l = BuildPodsList(system, false, "");
  EXPECT_EQ(l.empty, (EmptyState{"No Pods", "helm", std::nullopt, true}));
  EXPECT_FALSE(l.subtitle);
  // The vector passed here is gone once the statement ends, so the section pointers must not be
  // followed afterwards; the subtitle owns its text.
  l = BuildPodsList({Pod("d", "job", "Succeeded")}, false, "");
  EXPECT_EQ(l.subtitle, "None running");
  EXPECT_EQ(BuildPodsList({}, false, "").empty->title, "No Pods");
}

TEST(ServicesList, SystemServicesHiddenAndEmptyStates) {
  const std::vector<K8SService> fresh = {Svc("default", "kubernetes"),
                                         Svc("kube-system", "kube-dns")};
  // The two services are hidden by different rules: kube-dns with its whole namespace,
  // default/kubernetes by the API service filter.
  ServicesList l = BuildServicesList(fresh, false, "");
  EXPECT_EQ(l.empty, (EmptyState{"No Services", "network", std::nullopt, true}));
  EXPECT_EQ(Shape(BuildServicesList(fresh, true, "").sections),
            (std::vector<std::string>{"default: kubernetes", "kube-system: kube-dns"}));
  // Only the first entry is the API service. The others named like it differ in namespace ("apps")
  // or in case ("Kubernetes"), so both stay listed.
  const std::vector<K8SService> mixed = {Svc("default", "kubernetes"), Svc("default", "web"),
                                         Svc("apps", "kubernetes"),    Svc("default", "Kubernetes"),
                                         Svc("apps", "alpha"),         Svc("apps", "Zeta")};
  EXPECT_EQ(Shape(BuildServicesList(mixed, false, "").sections),
            (std::vector<std::string>{"apps: Zeta alpha kubernetes", "default: Kubernetes web"}));
  // The query matches both services, but both are hidden, so the search comes up empty.
  l = BuildServicesList(fresh, false, "KUBE");
  ASSERT_TRUE(l.empty);
  EXPECT_EQ(l.empty->title, "No Results");
  EXPECT_FALSE(l.empty->showHint);
  EXPECT_EQ(Shape(BuildServicesList(fresh, true, "KUBE").sections),
            (std::vector<std::string>{"default: kubernetes", "kube-system: kube-dns"}));
}

// One rebuild is a run of Share calls closed by EndRebuild. Pointers are compared to tell a kept
// record from a copy, and the earlier pointers stay in scope, so a new copy cannot land at an old
// address and pass for the same one.
TEST(SharedRecords, KeepsEqualRecordsAndCopiesChangedOnes) {
  SharedRecords<K8SPod> kept;
  const K8SPod web = Pod("default", "web"), db = Pod("default", "db");
  std::shared_ptr<const K8SPod> web1 = kept.Share("default/web", web);
  std::shared_ptr<const K8SPod> db1 = kept.Share("default/db", db);
  kept.EndRebuild();
  ASSERT_NE(web1, nullptr);
  EXPECT_EQ(*web1, web);
  EXPECT_EQ(kept.size(), 2u);

  // An equal record gets the kept one; a changed record gets a copy of the new one.
  K8SPod dbPending = Pod("default", "db", "Pending");
  std::shared_ptr<const K8SPod> web2 = kept.Share("default/web", Pod("default", "web"));
  std::shared_ptr<const K8SPod> db2 = kept.Share("default/db", dbPending);
  kept.EndRebuild();
  EXPECT_EQ(web2, web1);
  EXPECT_NE(db2, db1);
  EXPECT_EQ(db2->status.phase, "Pending");
  EXPECT_EQ(db1->status.phase, "Running");  // the rows still holding the old record keep it

  // A record the rebuild did not list is forgotten: it comes back as a new copy.
  kept.Share("default/web", web);
  kept.EndRebuild();
  EXPECT_EQ(kept.size(), 1u);
  std::shared_ptr<const K8SPod> db3 = kept.Share("default/db", dbPending);
  EXPECT_NE(db3, db2);
  EXPECT_EQ(*db3, *db2);
  kept.EndRebuild();

  // An id listed twice in one rebuild: the first listing is kept, a different second one gets
  // a copy of its own record, an equal second one the kept record.
  std::shared_ptr<const K8SPod> first = kept.Share("default/db", db);
  std::shared_ptr<const K8SPod> other = kept.Share("default/db", dbPending);
  std::shared_ptr<const K8SPod> again = kept.Share("default/db", db);
  kept.EndRebuild();
  EXPECT_NE(first, db3);
  EXPECT_EQ(first->status.phase, "Running");
  EXPECT_NE(other, first);
  EXPECT_EQ(other->status.phase, "Pending");
  EXPECT_EQ(again, first);
  // The first listing survived EndRebuild, not the differing second one. The size is 1 because web
  // went unlisted in the rebuild that made db3, and the repeated id counts once.
  EXPECT_EQ(kept.Share("default/db", db), first);
  EXPECT_EQ(kept.size(), 1u);
}

}  // namespace
}  // namespace app::k8s
