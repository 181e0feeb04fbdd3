// The Kubernetes tabs under the relay's updates: the pods and services tabs shown in windows of
// the offscreen platform on the view model (with the fixture's ports), fed 5,000 pods and 1,000
// services in 200 namespaces with a search text in both fields. Each update (one pod's status
// changed, so the lists differ) is timed from the view model's write to the end of the Qt loop
// turn that applied the rows; then an event with equal lists is counted in rows reloaded.
// Prints the figures as key=value on the last line.
#include <QApplication>
#include <QLineEdit>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/k8s/qt/k8spages.h"
#include "app/ui/qt/aklist.h"
#include "app/ui/qt/fixture.h"

namespace {

using app::k8s::K8SPod;
using app::k8s::K8SService;

std::vector<K8SPod> Pods(int n, int round) {
  std::vector<K8SPod> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    K8SPod p;
    p.metadata.namespace_ = i % 200 == 0 ? "kube-system" : "ns-" + std::to_string(i % 200);
    p.metadata.name = (i % 3 ? "web-" : "api-") + std::to_string(i);
    p.status.phase = i == round % n ? "Pending" : "Running";
    p.status.podIP = "10.42." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<K8SService> Services(int n, int round) {
  std::vector<K8SService> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    K8SService s;
    s.metadata.namespace_ = "ns-" + std::to_string(i % 200);
    s.metadata.name = (i % 3 ? "web-" : "db-") + std::to_string(i);
    s.spec.type = app::k8s::K8SServiceType{i == round % n ? "NodePort" : "ClusterIP"};
    s.spec.clusterIP = "10.43.0." + std::to_string(i % 250);
    app::k8s::K8SServicePort port;
    port.port = 80;
    port.proto = "TCP";
    s.spec.ports = std::vector<app::k8s::K8SServicePort>{port};
    out.push_back(std::move(s));
  }
  return out;
}

double Percentile(std::vector<double> v, int pct) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * pct / 100)];
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QTemporaryDir home;
  app::ui::QtExecutor main;
  app::ui::Fixture fx(main, home.path().toStdString());
  app::vm::VmViewModel vm(fx.Deps());
  fx.Attach(&vm);
  app::actiontracker::ActionTracker tracker(main);
  auto turn = [&](std::function<void()> f) {
    bool done = false;
    main.Post([&] {
      f();
      done = true;
    });
    while (!done) QCoreApplication::processEvents();
  };
  turn([&] {
    app::wire::VmConfig c;
    c.k8sEnable = true;
    vm.config.Set(c);
    vm.appliedConfig.Set(c);
    app::machines::ContainerRecord docker;
    docker.id = app::vm::kDockerMachineId;
    docker.state = app::machines::ContainerState::running;
    vm.containers.Set(std::vector<app::machines::ContainerRecord>{docker});
    vm.k8sPods.Set(Pods(5000, 0));
    vm.k8sServices.Set(Services(1000, 0));
  });
  app::k8s::qt::K8sPagesEnv env{.main = &main, .vm = &vm, .prefs = nullptr, .tracker = &tracker};
  app::k8s::qt::K8sPage pods(env, app::k8s::qt::K8sTab::pods);
  app::k8s::qt::K8sPage services(env, app::k8s::qt::K8sTab::services);
  for (app::k8s::qt::K8sPage* p : {&pods, &services}) {
    p->resize(900, 700);
    p->show();
    p->searchField()->setText("web");
  }
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();

  // One update of one tab: the list written in a turn, then the turns until its rows applied.
  auto update = [&](app::k8s::qt::K8sPage& page, std::function<void()> write) {
    const uint64_t before = page.list()->applies();
    const auto t0 = std::chrono::steady_clock::now();
    turn(write);
    while (page.list()->applies() == before) QCoreApplication::processEvents();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  std::vector<double> podMs, serviceMs;
  for (int r = 1; r <= 30; ++r) {
    std::vector<K8SPod> p = Pods(5000, r);
    podMs.push_back(update(pods, [&] { vm.k8sPods.Set(std::move(p)); }));
    std::vector<K8SService> s = Services(1000, r);
    serviceMs.push_back(update(services, [&] { vm.k8sServices.Set(std::move(s)); }));
  }

  // An event whose lists equal the shown ones: the pages recompute, the lists reload nothing.
  // A reload redraws every row of its list.
  const uint64_t podReloads = pods.list()->model().reloads();
  const uint64_t serviceReloads = services.list()->model().reloads();
  const uint64_t renders = pods.renders() + services.renders();
  std::vector<K8SPod> samePods = *vm.k8sPods.get();
  std::vector<K8SService> sameServices = *vm.k8sServices.get();
  turn([&] {
    vm.k8sPods.Set(std::move(samePods));
    vm.k8sServices.Set(std::move(sameServices));
  });
  while (pods.renders() + services.renders() < renders + 2) QCoreApplication::processEvents();
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  const uint64_t changed = (pods.list()->model().reloads() - podReloads) *
                               static_cast<uint64_t>(pods.list()->model().rowCount({})) +
                           (services.list()->model().reloads() - serviceReloads) *
                               static_cast<uint64_t>(services.list()->model().rowCount({}));

  std::printf("pods=5000 services=1000 namespaces=200 search=web updates=30 pod_rows=%d\n",
              pods.list()->model().rowCount({}));
  std::printf("pods_rebuild_ms_p99=%.2f services_rebuild_ms_p99=%.2f\n", Percentile(podMs, 99),
              Percentile(serviceMs, 99));
  std::printf(
      "pods_rebuild_ms_c5000=%.2f services_rebuild_ms_c1000=%.2f "
      "rows_changed_on_equal_event=%llu\n",
      Percentile(podMs, 50), Percentile(serviceMs, 50), static_cast<unsigned long long>(changed));
  return 0;
}
