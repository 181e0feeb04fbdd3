// The tray menu's rebuild when it is about to open, with 500 containers in 50 compose projects
// (ten services each, every other one running, two ports and a mount apiece) and 20 machines:
// BuildMenu (the lines as data) and the whole rebuild (the QMenu emptied and filled; each
// submenu is filled when it opens), timed over 50 openings on the offscreen platform, and the
// opening of the "More" submenu (the 45 projects past the fifth) on its own. The last line holds the
// key=value figures; the goal is a rebuild under 16 ms (one frame).
#include <QApplication>
#include <QMenu>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/ui/qt/fixture.h"
#include "app/ui/qt/qtexec.h"
#include "app/ui/tray/menu.h"
#include "app/ui/tray/qt/tray.h"

namespace {

// BuildMenu takes a MenuActions by reference, so the bench hands it one whose handlers do nothing.
// A new pure virtual in the base needs an empty override here as well, or the class can no longer
// be instantiated.
class NoActions : public app::ui::tray::MenuActions {
 public:
  void openMainWindow(std::optional<std::string>) override {}
  void startService() override {}
  void restartService() override {}
  void containerAction(app::ui::tray::DKContainerAction, const app::docker::DKContainer&) override {
  }
  void composeAction(app::ui::tray::DKContainerAction, const std::string&) override {}
  void machineAction(app::ui::tray::MachineAction, const app::machines::ContainerRecord&) override {
  }
  void openContainerLogs(const app::docker::DKContainer&) override {}
  void openComposeLogs(const std::string&) override {}
  void openContainerTerminal(const app::docker::DKContainer&) override {}
  void openMachineTerminal(const app::machines::ContainerRecord&) override {}
  void openMachineFiles(const app::machines::ContainerRecord&) override {}
  void openPort(const app::docker::DKPort&) override {}
  void openMount(const app::docker::DKMountPoint&) override {}
  void openUrl(const std::string&) override {}
  void openAppUrl(const std::string&) override {}
  void copy(const std::string&) override {}
  void checkForUpdates() override {}
  void openSettings() override {}
  void quit() override {}
};

// Builds the same list on each call, ordered by project and then by service, with p * 10 + s as
// the running index from 0 to 499.
std::vector<app::docker::DKContainer> Containers() {
  std::vector<app::docker::DKContainer> out;
  for (int p = 0; p < 50; ++p) {
    for (int s = 0; s < 10; ++s) {
      app::docker::DKContainer c;
      const std::string project = "project" + std::to_string(p);
      const std::string service = "service" + std::to_string(s);
      // The index at the end keeps the ids distinct: p=3, s=4 gives 52 letters followed by 34.
      c.id = std::string(52, 'a') + std::to_string(p * 10 + s);
      c.names = {"/" + project + "-" + service + "-1"};
      c.image = "registry.example/" + project + "/" + service + ":latest";
      // Ten services per project make the parity that of s alone, so each project has five running
      // and five exited containers.
      c.state = (p * 10 + s) % 2 ? "exited" : "running";
      c.status = "Up 2 hours";
      c.labels = app::docker::StringMap{{"com.docker.compose.project", project},
                                        {"com.docker.compose.service", service}};
      for (uint16_t port : {80, 443}) {
        app::docker::DKPort dp;
        dp.privatePort = port;
        // Each container takes two neighbouring host ports and none repeats: p=3, s=4 gives 10068
        // for 80 and 10069 for 443. The highest is 10999, well within uint16_t.
        dp.publicPort = static_cast<uint16_t>(10000 + p * 20 + s * 2 + (port == 443));
        dp.type = "tcp";
        c.ports.push_back(dp);
      }
      app::docker::DKMountPoint m;
      m.type = app::docker::DKMountType{"volume"};
      // The ten containers of a project name the same volume.
      m.name = project + "-data";
      m.destination = "/data";
      c.mounts.push_back(m);
      // The settings have to be created before the next line reaches into them; indexing by
      // "bridge" then adds the network entry.
      c.networkSettings.emplace();
      c.networkSettings->networks["bridge"].ipAddress = "192.0.2." + std::to_string(s + 1);
      out.push_back(std::move(c));
    }
  }
  return out;
}

// Sorts its own copy, so the caller's samples keep their order. The index is q * size cut to an
// integer and capped at the last element: with 50 samples, 0.5 reads index 25 and 1.0 reads 49,
// the maximum. v must not be empty.
double Percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// Counts an entry that has a submenu as one plus whatever the submenu holds at that moment.
// Separators count too, being actions in Qt.
int CountActions(QMenu* m) {
  int n = 0;
  for (QAction* a : m->actions()) {
    ++n;
    if (a->menu()) n += CountActions(a->menu());
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  app::ui::QtExecutor main;
  app::ui::Fixture fx(main, "/tmp");
  app::vm::VmViewModel vm(fx.Deps());
  fx.Attach(&vm);
  app::actiontracker::ActionTracker tracker(main);
  std::vector<app::machines::ContainerRecord> machines;
  for (int i = 0; i < 20; ++i) {
    app::machines::ContainerRecord m;
    m.id = "m" + std::to_string(i);
    m.name = "machine" + std::to_string(i);
    m.state = app::machines::ContainerState::running;
    machines.push_back(m);
  }
  fx.SendReady();
  fx.SendMachines(machines);
  fx.SendContainers(Containers());
  // The list reaches the view model through the event loop, so it is turned until the value is
  // there, for at most 50 passes of up to 20 ms each.
  for (int i = 0; i < 50 && !vm.dockerContainers->has_value(); ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  if (!vm.dockerContainers->has_value()) {
    std::fprintf(stderr, "the containers never arrived\n");
    return 1;
  }

  app::ui::tray::TrayEnv env;
  env.main = &main;
  env.vm = &vm;
  env.tracker = &tracker;
  // The tray works on main, vm and tracker through pointers; they are declared before it and so
  // are destroyed after it.
  app::ui::tray::Tray tray(std::move(env));

  NoActions none;
  // Points into the view model's current values. The loop that uses it never turns the event loop,
  // so its 50 builds read the same state.
  app::ui::tray::MenuState st{.synthetic = app::state::VmState::running,
                              .dockerContainers = &vm.dockerContainers->get(),
                              .machines = &vm.containers.get(),
                              .config = &vm.config.get(),
                              .tracker = &tracker};
  std::vector<double> core, full;
  size_t lines = 0;
  for (int i = 0; i < 50; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    // The menu lives until the end of the pass, after t1, so freeing it is not part of the sample.
    app::ui::tray::Menu m = app::ui::tray::BuildMenu(st, none);
    auto t1 = std::chrono::steady_clock::now();
    lines = m.size();
    core.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  for (int i = 0; i < 50; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    tray.rebuildMenu();
    auto t1 = std::chrono::steady_clock::now();
    full.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    // Events left by the rebuild run after t1, outside the sample, and do not pile up over the
    // passes.
    QCoreApplication::processEvents();
  }
  // Opening "More" (the projects past the fifth) fills its submenu.
  std::vector<double> more;
  for (int i = 0; i < 20; ++i) {
    // Rebuilding first, untimed, gives each sample a freshly built submenu instead of one already
    // opened in the previous pass.
    tray.rebuildMenu();
    QMenu* sub = nullptr;
    // The submenu is looked up again after each rebuild, as a pointer from the previous pass may
    // no longer be valid.
    for (QAction* a : tray.menu()->actions()) {
      if (a->toolTip() == "More") sub = a->menu();
    }
    if (sub == nullptr) {
      std::fprintf(stderr, "no More submenu\n");
      return 1;
    }
    auto t0 = std::chrono::steady_clock::now();
    // Emitting the signal runs directly connected slots before it returns, so the sample covers
    // the filling without showing, laying out or painting a popup.
    emit sub->aboutToShow();
    auto t1 = std::chrono::steady_clock::now();
    more.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  // Taken after the last pass with no rebuild in between, so the lines filled into "More" are
  // included.
  const int actions = CountActions(tray.menu());
  std::printf("containers=500 projects=50 machines=20 top_lines=%zu qactions=%d\n", lines, actions);
  std::printf("build_ms_p50=%.2f build_ms_max=%.2f rebuild_ms_p50=%.2f rebuild_ms_max=%.2f\n",
              Percentile(core, 0.5), Percentile(core, 1.0), Percentile(full, 0.5),
              Percentile(full, 1.0));
  std::printf(
      "menu_build_ms=%.2f menu_rebuild_ms=%.2f menu_rebuild_ms_max=%.2f "
      "more_fill_ms=%.2f qactions_after_more=%d\n",
      Percentile(core, 0.5), Percentile(full, 0.5), Percentile(full, 1.0), Percentile(more, 0.5),
      actions);
  return 0;
}
