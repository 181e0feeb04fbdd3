// The Docker pages under the reporter's events: the containers page shown in a window of the
// offscreen platform on the view model (with the fixture's ports), fed 5,000 containers in 500
// compose projects with a search text; the volumes page fed 5,000 volumes against 5,000
// containers with 5 mounts each. Each update (one container's state changed, so the lists
// differ) is posted as the event reader posts a decoded event, from a thread of its own, and
// timed from the post to the end of the Qt loop turn that applied the rows: end to end, and in
// the main thread's own CPU time over that span (the loop sleeps while it waits, so the main
// thread's share is what it spent; the page's build may run on a worker meanwhile). Then an
// event with equal lists is counted in rows reloaded. Prints the figures as key=value on the
// last line (the run script adds the resident memory).
#include <time.h>

#include <QApplication>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/docker/qt/containersview.h"
#include "app/docker/qt/volumesview.h"
#include "app/ui/qt/aklist.h"
#include "app/ui/qt/fixture.h"
#include "app/ui/qt/qtexec.h"

namespace {

using app::docker::DKContainer;
using app::docker::DKMountPoint;
using app::docker::DKMountType;
using app::docker::DKVolume;

constexpr int kContainers = 5000;
constexpr int kProjects = 500;

std::vector<DKContainer> Containers(int n, int round, int mounts) {
  std::vector<DKContainer> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    DKContainer c;
    c.id = "c" + std::to_string(100000 + i);
    const std::string project = "proj-" + std::to_string(i % kProjects);
    const std::string service = (i % 3 ? "web-" : "db-") + std::to_string(i / kProjects);
    c.names = {"/" + project + "-" + service + "-1"};
    c.image = "img-" + std::to_string(i % 50);
    c.imageId = "sha256:" + std::to_string(i % 50);
    c.state = i == round % n ? "exited" : "running";
    c.status = c.state == "running" ? "Up 2 minutes" : "Exited (0) 1 second ago";
    c.labels = app::docker::StringMap{{"com.docker.compose.project", project},
                                      {"com.docker.compose.service", service}};
    for (int k = 0; k < mounts; ++k) {
      DKMountPoint m;
      m.type = DKMountType{std::string(DKMountType::volume)};
      m.name = "vol-" + std::to_string((i * mounts + k) % kContainers);
      m.destination = "/data" + std::to_string(k);
      c.mounts.push_back(std::move(m));
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<DKVolume> Volumes(int n) {
  std::vector<DKVolume> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    DKVolume v;
    v.name = "vol-" + std::to_string(i);
    v.driver = "local";
    v.createdAt = "2026-01-01T00:00:00Z";
    out.push_back(std::move(v));
  }
  return out;
}

// The calling thread's CPU time.
double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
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
  const char* stage = "the start";
  // Waits in the loop, asleep between events (a slow tick bounds the wait).
  QTimer tick;
  tick.start(100);
  auto settle = [&stage](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) {
        std::fprintf(stderr, "gui-docker-pages: no update at %s\n", stage);
        std::exit(1);
      }
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
  };
  fx.SendReady();
  app::machines::ContainerRecord docker;
  docker.id = app::vm::kDockerMachineId;
  docker.name = "docker";
  docker.builtin = true;
  docker.state = app::machines::ContainerState::running;
  fx.SendMachines({docker});
  settle([&] { return *vm.state == app::state::VmState::running; });

  app::docker::qt::ContainersEnv env{
      .main = &main, .vm = &vm, .tracker = &tracker, .homeDir = home.path().toStdString()};
  auto owned = std::make_unique<app::docker::qt::ContainersView>(env);
  app::docker::qt::ContainersView& containers = *owned;
  containers.resize(900, 700);
  containers.show();
  containers.searchField()->setText("web");

  // The decoded event posted from a thread of its own, as the event reader posts it (it orders
  // the lists there).
  auto post = [&](std::vector<DKContainer> list, std::optional<std::vector<DKVolume>> vols) {
    app::UIEvent e;
    e.docker.emplace();
    e.docker->currentContainers = std::move(list);
    if (vols) e.docker->currentVolumes = std::move(vols);
    std::thread reader([&vm, e = std::move(e)]() mutable { vm.postUIEvent(std::move(e)); });
    reader.join();
  };
  // One update: the event posted, then the turns until the list of `page` applied its rows;
  // the span's wall time and the main thread's CPU time in it.
  struct Span {
    double wallMs = 0;
    double mainMs = 0;
  };
  auto update = [&](app::ui::AKList* list, std::function<void()> write) {
    const uint64_t before = list->applies();
    const double cpu0 = ThreadCpuMs();
    const auto t0 = std::chrono::steady_clock::now();
    write();
    settle([&] { return list->applies() != before; });
    const auto t1 = std::chrono::steady_clock::now();
    return Span{std::chrono::duration<double, std::milli>(t1 - t0).count(), ThreadCpuMs() - cpu0};
  };
  stage = "the first containers";
  update(containers.list(), [&] { post(Containers(kContainers, 0, 0), std::nullopt); });
  stage = "the containers updates";
  std::vector<double> containerMs, containerMainMs;
  for (int r = 1; r <= 30; ++r) {
    std::vector<DKContainer> list = Containers(kContainers, r, 0);
    const Span s = update(containers.list(), [&] { post(std::move(list), std::nullopt); });
    containerMs.push_back(s.wallMs);
    containerMainMs.push_back(s.mainMs);
  }
  const int containerRows = containers.list()->model().rowCount({});

  // An event whose lists equal the shown ones: the page recomputes, the list reloads nothing.
  auto equalRows = [&](app::ui::AKList* list, std::function<void()> write) {
    const uint64_t reloads = list->model().reloads();
    write();
    for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
    return (list->model().reloads() - reloads) * static_cast<uint64_t>(list->model().rowCount({}));
  };
  uint64_t changed =
      equalRows(containers.list(), [&] { post(Containers(kContainers, 30, 0), std::nullopt); });
  owned.reset();  // the volumes page's figures are its own

  // The volumes page: every container mounts 5 of the 5,000 volumes.
  app::docker::qt::VolumesView volumes(env);
  volumes.resize(900, 700);
  volumes.show();
  stage = "the first volumes";
  update(volumes.list(), [&] { post(Containers(kContainers, 0, 5), Volumes(kContainers)); });
  stage = "the volumes updates";
  std::vector<double> volumeMs;
  for (int r = 1; r <= 30; ++r) {
    std::vector<DKContainer> list = Containers(kContainers, r, 5);
    std::vector<DKVolume> vols = Volumes(kContainers);
    vols[r].createdAt = "2025-06-01T00:00:00Z";  // its row's age differs
    volumeMs.push_back(
        update(volumes.list(), [&] { post(std::move(list), std::move(vols)); }).wallMs);
  }
  changed += equalRows(volumes.list(), [&] {
    std::vector<DKVolume> vols = Volumes(kContainers);
    vols[30].createdAt = "2025-06-01T00:00:00Z";
    post(Containers(kContainers, 30, 5), std::move(vols));
  });

  std::printf("containers=%d projects=%d search=web updates=30 container_rows=%d volumes=%d\n",
              kContainers, kProjects, containerRows, kContainers);
  std::printf("event_to_rows_ms_p99=%.2f main_thread_ms_p99=%.2f volumes_rebuild_ms_p99=%.2f\n",
              Percentile(containerMs, 99), Percentile(containerMainMs, 99),
              Percentile(volumeMs, 99));
  std::printf(
      "event_to_rows_ms_c5000=%.2f main_thread_ms_c5000=%.2f volumes_rebuild_ms_c5000=%.2f "
      "rows_changed_on_equal_event=%llu\n",
      Percentile(containerMs, 50), Percentile(containerMainMs, 50), Percentile(volumeMs, 50),
      static_cast<unsigned long long>(changed));
  return 0;
}
