// The tray item on the real pieces: the view model wired to the service of a bundle (its
// control socket, the machine manager's socket, spawn-daemon, the pid watch and the UI events on
// the session bus) as the application wires it, with no window: for the GUI rig's tray tests and
// screenshots, and for trying the tray by hand. It does not start the service by itself; the
// menu's "Start" does.
//
//   app_ui_live_tray --bundle DIR [--background]
//
// Standard error: "state: <state>" per change and the tray's log lines. Standard output, one
// line per request of the menu to the shell: "open-main <tab or ->", "open-settings",
// "app-url <path>", "web-url <url>", "folder <path>", "quit stop=<0|1>". --background tells the
// tray once, when shown, that the application went into the background (the tip).
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/shell/actiontracker/actiontracker.h"
#include "app/shell/paths/paths.h"
#include "app/state/crash/crash.h"
#include "app/state/wiring/wiring.h"
#include "app/ui/qt/qtexec.h"
#include "app/ui/tray/qt/tray.h"

namespace {

void Out(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// Stop, then exit once the service's process has ended: its end is reported to the view model
// from the watch's thread, which must not find the model gone.
app::exec::Task<void> StopThenQuit(app::vm::VmViewModel& vm) {
  auto stop = vm.stop();
  co_await std::move(stop);
  auto ended = vm.waitForState(app::state::VmState::stopped);
  co_await std::move(ended);
  QApplication::quit();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  qapp.setApplicationName("Tamsider");
  qapp.setQuitOnLastWindowClosed(false);
  std::string bundle;
  bool background = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--bundle" && i + 1 < argc) bundle = argv[++i];
    if (a == "--background") background = true;
  }
  if (bundle.empty()) {
    std::fprintf(stderr, "usage: %s --bundle DIR [--background]\n", argv[0]);
    return 2;
  }
  const char* home = getenv("HOME");
  const char* vodu_override = getenv("TAMS_VODU_EXE");
  const app::shell::paths::Locations loc = app::shell::paths::ComputeLocations(
      bundle, home ? home : "", vodu_override ? vodu_override : "");

  app::ui::QtExecutor main;
  auto crash = app::crash::Sink::New(loc.logDir, "tray");
  if (!crash) {
    std::fprintf(stderr, "crash sink: %s\n", crash.error().message().c_str());
    return 1;
  }
  app::wiring::Services services(
      main, loc,
      {.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); },
       .declined = "no privileged helper in this tray"});

  app::vm::VmDeps deps = services.Deps();
  deps.log = crash->get();
  deps.adminDismissCount = [] { return int64_t{0}; };
  app::vm::VmViewModel vm(std::move(deps));
  auto states = vm.state.Subscribe([](const app::state::VmState& s) {
    std::fprintf(stderr, "state: %s\n", std::string(app::state::VmStateName(s)).c_str());
  });
  app::wiring::UIEventFeed feed(services.events(), vm);
  if (base::Status st = services.daemon().subscribeUIEvents(); !st) {
    std::fprintf(stderr, "session bus: %s\n", st.error().message().c_str());
    return 1;
  }
  auto store = app::prefs::Store::Open(
      main, (home ? std::string(home) : std::string()) + "/.config/dev.tamsider.app/settings.json");
  if (!store) {
    std::fprintf(stderr, "preferences: %s\n", store.error().message().c_str());
    return 1;
  }
  app::actiontracker::ActionTracker tracker(main);

  app::ui::tray::TrayEnv env;
  env.main = &main;
  env.vm = &vm;
  env.tracker = &tracker;
  env.prefs = store->get();
  env.dockerExe = loc.dockerExe;
  env.tamsExe = loc.cliShortExe;
  env.sharedFilesDir = loc.mountDir;
  env.openMainWindow = [](std::optional<std::string> tab) {
    Out("open-main " + tab.value_or("-"));
  };
  env.openSettings = [] { Out("open-settings"); };
  env.openAppUrl = [](const std::string& path) { Out("app-url " + path); };
  env.openUrl = [](const std::string& url) { Out("web-url " + url); };
  env.openFolder = [](const std::string& folder) { Out("folder " + folder); };
  env.checkForUpdates = [] { Out("check-updates"); };
  env.setRegularPolicy = [] { Out("policy regular"); };
  env.log = [](const std::string& l) { std::fprintf(stderr, "%s\n", l.c_str()); };
  env.quit = [&vm, &main](bool stopService) {
    Out(std::string("quit stop=") + (stopService ? "1" : "0"));
    if (!stopService) {
      QApplication::quit();
      return;
    }
    // The command-line tool's limit for the same Stop, then exit regardless.
    QTimer::singleShot(50000, [] { QApplication::quit(); });
    main.Post([&vm] { StopThenQuit(vm).Detach(); });
  };
  app::ui::tray::Tray tray(std::move(env));
  if (background) {
    QTimer::singleShot(500, [&tray] { tray.onTransitionToBackground(); });
  }
  int rc = qapp.exec();
  (*crash)->Flush(std::chrono::seconds(2));
  return rc;
}
