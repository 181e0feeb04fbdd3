// The main window on the real pieces: the view model wired to the service of a bundle (its
// control socket, the machine manager's socket, spawn-daemon, the pid watch and the UI events on
// the session bus), for trying the window by hand and for the GUI rig's screenshots, until the
// application's own executable lands.
//
//   app_ui_live_window --bundle DIR      (HOME and the session bus as the service has them)
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/shell/crash/crash.h"
#include "app/shell/paths/paths.h"
#include "app/state/wiring/wiring.h"
#include "app/ui/qt/mainwindow.h"
#include "app/ui/qt/qtexec.h"

int main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  qapp.setApplicationName("Tamsider");
  std::string bundle;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--bundle") bundle = argv[i + 1];
  }
  if (bundle.empty()) {
    std::fprintf(stderr, "usage: %s --bundle DIR\n", argv[0]);
    return 2;
  }
  const char* home = getenv("HOME");
  const char* vodu_override = getenv("TAMS_VODU_EXE");
  const app::shell::paths::Locations loc = app::shell::paths::ComputeLocations(
      bundle, home ? home : "", vodu_override ? vodu_override : "");

  app::ui::QtExecutor main;
  auto crash = app::crash::Sink::New(loc.logDir, "window");
  if (!crash) {
    std::fprintf(stderr, "crash sink: %s\n", crash.error().message().c_str());
    return 1;
  }
  app::shell::rpc::JsonRPCClient control(loc.vmControlSocket);
  app::shell::rpc::JsonRPCClient guest(loc.divaDodSocket);
  app::services::VmService vodu(control);
  app::services::RadaService rada(guest);
  app::shell::uievents::DaemonManager dm(
      {.voduExe = loc.voduExe, .exitFile = loc.voduExitFile, .log = [](const std::string& line) {
         std::fprintf(stderr, "%s\n", line.c_str());
       }});
  app::wiring::VmServiceAdapter voduPort(main, vodu);
  app::wiring::RadaAdapter radaPort(main, rada);
  app::wiring::ProcessAdapter processPort(main, loc.voduExe);
  app::wiring::WatchAdapter watchPort(dm);
  app::wiring::LinuxPlatform platform;
  app::wiring::DeclinedPrivHelper helper("no privileged helper in this window");

  app::vm::VmDeps deps;
  deps.main = &main;
  deps.vodu = &voduPort;
  deps.rada = &radaPort;
  deps.process = &processPort;
  deps.daemon = &watchPort;
  deps.privHelper = &helper;
  deps.platform = &platform;
  deps.log = crash->get();
  deps.adminDismissCount = [] { return int64_t{0}; };
  deps.paths = {.voduExecutable = loc.voduExe,
                .voduLog = loc.voduLogFile,
                .dockerJson = loc.dockerConfigFile,
                .dockerSocket = loc.dockerSocket,
                .dockerCompose = loc.dockerComposeExe};
  app::vm::VmViewModel vm(std::move(deps));
  // Each state on standard error, for whoever drives the window (the rig's tests).
  auto states = vm.state.Subscribe([](const app::state::VmState& s) {
    std::fprintf(stderr, "state: %s\n", std::string(app::state::VmStateName(s)).c_str());
  });
  app::wiring::UIEventFeed feed(dm, vm);
  if (base::Status st = dm.subscribeUIEvents(); !st) {
    std::fprintf(stderr, "session bus: %s\n", st.error().message().c_str());
    return 1;
  }

  auto store = app::prefs::Store::Open(
      main, (home ? std::string(home) : std::string()) + "/.config/dev.tamsider.app/settings.json");
  if (!store) {
    std::fprintf(stderr, "preferences: %s\n", store.error().message().c_str());
    return 1;
  }
  int windows = 0;
  app::ui::MainWindowEnv env;
  env.main = &main;
  env.vm = &vm;
  env.prefs = store->get();
  env.openMainWindowCount = &windows;
  env.homeDir = home ? home : "";
  env.log = [](const std::string& l) { std::fprintf(stderr, "%s\n", l.c_str()); };
  env.openAppUrl = [](const std::string&) {};
  env.openWebUrl = [](const std::string&) {};
  env.openFolder = [](const std::string&) {};
  env.quitImmediately = [] { QApplication::quit(); };
  env.quitWhenReportCloses = [] { QApplication::quit(); };
  app::ui::MainWindow win(std::move(env));
  win.resize(1000, 640);
  win.show();
  int rc = qapp.exec();
  (*crash)->Flush(std::chrono::seconds(2));
  return rc;
}
