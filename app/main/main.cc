// The desktop application `tamsider`: one instance per user, its windows, its menus and the
// update check, over the view model wired to the service of its installation (the directory of
// this executable).
//
//   tamsider [--internal-cli-background] [--check-updates] [tamsider://PATH ...]
//
// TAMS_TEST_UPDATE_HOST replaces the update host (tests serve a feed on 127.0.0.1).
// TAMS_GUI_BENCH=1 prints "first paint <ms>" on standard output when the main window first
// painted, counted from the start of the process.
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "app/machines/qt/logwindows.h"
#include "app/main/pages.h"
#include "app/settings/qt/loginitem.h"
#include "app/settings/qt/onboarding.h"
#include "app/settings/qt/reports.h"
#include "app/settings/qt/settings.h"
#include "app/shell/actiontracker/actiontracker.h"
#include "app/shell/app/routes.h"
#include "app/shell/app/update.h"
#include "app/shell/paths/paths.h"
#include "app/shell/qt/shell.h"
#include "app/state/crash/crash.h"
#include "app/state/helper/helper.h"
#include "app/state/wiring/wiring.h"
#include "app/ui/qt/mainwindow.h"
#include "app/ui/qt/qtexec.h"
#include "app/ui/qt/views.h"
#include "app/ui/tray/qt/tray.h"
#include "vodu/appver/appver.h"
#include "vodu/ids/ids.h"
#include "vodu/vmclient/vmclient.h"

namespace {

using app::state::VmState;

app::exec::Task<void> StopThen(app::vm::VmViewModel* vm, std::function<void(std::string)> done) {
  app::vm::RpcStatus st = co_await vm->stop();
  done(st ? std::string() : st.error().text);
}

app::exec::Task<void> WaitStoppedThen(app::vm::VmViewModel* vm, std::function<void()> done) {
  co_await vm->waitForState(VmState::stopped);
  done();
}

void Log(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// The tray item of the shell: the tray's menu asks the delegate for windows, the update check
// and the quit, whose policy (Alt, the tray's own Quit) the delegate decides.
class TrayAdapter : public app::shell::qt::AppTray {
 public:
  TrayAdapter(const app::shell::qt::AppTrayDeps& d, app::ui::tray::TrayEnv env) {
    env.prefs = d.prefs;
    env.openMainWindow = [d](std::optional<std::string>) {
      d.windows->setPolicy(app::shell::app::Policy::kRegular);
      d.delegate->showMainWindow();
    };
    env.openSettings = [d] { d.delegate->openAppUrl("settings"); };
    env.quit = [this, d](bool) {
      quit_ = true;
      d.delegate->requestQuit();
    };
    env.checkForUpdates = [d] { d.updater->checkForUpdates(); };
    env.setRegularPolicy = [d] { d.windows->setPolicy(app::shell::app::Policy::kRegular); };
    env.openAppUrl = [d](const std::string& path) { d.delegate->openAppUrl(path); };
    env.log = Log;
    tray_ = std::make_unique<app::ui::tray::Tray>(std::move(env));
  }
  // Shown means a panel can show it: without a system tray the item is wanted but absent, and
  // closing the last window (or Ctrl+Q) has to end the application rather than hide it.
  bool isShown() const override {
    return tray_->IsShown() && QSystemTrayIcon::isSystemTrayAvailable();
  }
  void setShown(bool shown) override { shown ? tray_->Show() : tray_->Hide(); }
  bool quitInitiated() const override { return quit_ || tray_->quitInitiated(); }
  void onTransitionToBackground() override { tray_->onTransitionToBackground(); }
  void remove() override { tray_->Hide(); }

 private:
  std::unique_ptr<app::ui::tray::Tray> tray_;
  bool quit_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  qapp.setApplicationName("Tamsider");
  qapp.setDesktopFileName(vodu::ids::kAppDesktopEntry);
  // Every window's icon, the welcome page's and the tray's: packaging's own.
  qapp.setWindowIcon(app::ui::AppIcon());
  qapp.setQuitOnLastWindowClosed(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> urls;
  for (const std::string& a : args) {
    if (a.rfind("--", 0) != 0) urls.push_back(a);
  }

  const base::Result<vodu::appver::Version>& version = vodu::appver::Get();
  if (!version) {
    std::fprintf(stderr, "%s\n", version.error().message().c_str());
    return 1;
  }
  const app::shell::paths::Locations& loc = app::shell::paths::locations();
  app::ui::QtExecutor main;
  auto store = app::prefs::Store::Open(main, app::prefs::DefaultPath());
  if (!store) {
    Log("preferences: " + store.error().message());
    return 1;
  }

  std::unique_ptr<app::vm::VmViewModel> vm;
  // The busy marks of container and machine actions, shared by the windows and the tray.
  app::actiontracker::ActionTracker actions(main);
  app::vm::ErrorSinkPort* errorSink = nullptr;  // the crash sink, once made
  app::shell::qt::ShellEnv env;
  env.prefs = store->get();
  env.log = Log;
  env.service.stopped = [&vm] { return !vm || vm->state.get() == VmState::stopped; };
  env.service.stop = [&vm](std::function<void(std::string)> done) {
    StopThen(vm.get(), std::move(done)).Detach();
  };
  env.service.waitStopped = [&vm](std::function<void()> done) {
    WaitStoppedThen(vm.get(), std::move(done)).Detach();
  };
  env.service.reportStopError = [&vm](const std::string& text) {
    vm->setError(app::state::VmError::stopError(app::state::Cause::Other(text)));
  };
  env.openWebUrl = [](const std::string& url) {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
  };
  env.altDown = [] { return (QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier) != 0; };
  env.stopLimit = std::chrono::duration_cast<std::chrono::milliseconds>(vodu::vmclient::kStopLimit);
  const char* host = getenv("TAMS_TEST_UPDATE_HOST");
  env.updater = {
      .host = host && *host ? std::string(host) : std::string(app::shell::app::kUpdateHost),
      .installIdFile = loc.installIdFile,
      .channel = [s = store->get()] { return s->Get(app::prefs::kUpdatesOptinChannel); },
      .currentVersion = version->Short,
      .log = Log,
      .autoDownloadFile = loc.appDir + "/.autodownload"};
  // The windows of the scenes that have views of their own.
  app::shell::qt::AppDelegate* scenes = nullptr;
  env.sceneContent = [&](const std::string& scene, const std::string&,
                         bool fromOutside) -> QWidget* {
    if (!vm || scenes == nullptr) return nullptr;
    if (scene == app::shell::app::kSceneOnboarding) {
      app::settings::OnboardingEnv o;
      o.main = &main;
      o.vm = vm.get();
      o.prefs = store->get();
      o.openAppUrl = [scenes](const std::string& path) { scenes->openAppUrl(path); };
      o.openWebUrl = [](const std::string& url) {
        QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
      };
      o.log = Log;
      return new app::settings::OnboardingView(std::move(o));
    }
    if (scene == app::shell::app::kSceneDiagReport || scene == app::shell::app::kSceneBugReport) {
      return new app::settings::DiagReportView(
          {.tamsctl = loc.cliExe,
           .bugReport = scene == app::shell::app::kSceneBugReport,
           .fromOutside = fromOutside,
           .openWebUrl = [](const std::string& url) {
             QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
           }});
    }
    if (scene == app::shell::app::kSceneFeedback) {
      const char* base = getenv("TAMS_API_BASE");
      return new app::settings::FeedbackView(
          {.apiBase = base && *base ? std::string(base) : std::string(app::reports::kApiBase),
           .log = Log});
    }
    if (scene == app::shell::app::kSceneMigration) {
      app::settings::MigrationEnv m;
      m.tamsctl = loc.cliExe;
      m.vm = vm.get();
      m.prefs = store->get();
      m.fromOutside = fromOutside;
      m.capture = [&errorSink](const app::state::VmError& e) {
        if (errorSink) errorSink->Capture(e);
      };
      m.log = Log;
      return new app::settings::MigrationView(std::move(m));
    }
    if (scene != app::shell::app::kSceneSettings) return nullptr;
    app::settings::SettingsEnv s;
    s.main = &main;
    s.vm = vm.get();
    s.prefs = store->get();
    app::shell::qt::Updater* updater = &scenes->updater();
    s.autoDownload = [updater] { return updater->automaticallyDownloadsUpdates(); };
    s.setAutoDownload = [updater](bool on) { updater->setAutomaticallyDownloadsUpdates(on); };
    s.autoDownloadUnavailable = app::shell::qt::Updater::kAutoDownloadUnavailable;
    const std::string entry = app::settings::AutostartEntryPath();
    const std::string exe = QCoreApplication::applicationFilePath().toStdString();
    s.startsAtLogin = [entry] { return app::settings::StartsAtLogin(entry); };
    s.setStartsAtLogin = [entry, exe](bool on) {
      if (base::Status st = app::settings::SetStartAtLogin(entry, exe, on); !st) {
        Log("start at login: " + st.error().message());
      }
    };
    s.isAdmin = app::shell::paths::isAdmin();
    s.defaultDataDir = loc.dataDir;
    s.openWebUrl = [](const std::string& url) {
      QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
    };
    s.log = Log;
    return new app::settings::SettingsView(std::move(s));
  };
  // The tray item, made once the view model exists (finishLaunching).
  env.makeTray =
      [&](const app::shell::qt::AppTrayDeps& d) -> std::unique_ptr<app::shell::qt::AppTray> {
    if (!vm) return nullptr;
    app::ui::tray::TrayEnv t;
    t.main = &main;
    t.vm = vm.get();
    t.tracker = &actions;
    t.dockerExe = loc.dockerExe;
    t.tamsExe = loc.cliShortExe;
    t.sharedFilesDir = loc.mountDir;
    return std::make_unique<TrayAdapter>(d, std::move(t));
  };

  env.logWindowsFile = loc.appDir + "/gui-log-windows";
  // The log windows' content, made once the view model exists.
  env.fillScene = [&](QMainWindow* w, const std::string& scene, const std::string& key) {
    if (!vm) return;
    app::logsqt::LogWindowEnv le{.main = &main,
                                 .vm = vm.get(),
                                 .dockerExe = loc.dockerExe,
                                 .composeExe = loc.dockerComposeExe,
                                 .kubectlExe = loc.kubectlExe,
                                 .dockerSocket = loc.dockerSocket,
                                 .log = Log,
                                 .tracker = &actions};
    if (scene == app::shell::app::kSceneContainerLogs) {
      app::logsqt::FillContainerLogsWindow(w, key, le);
    } else if (scene == app::shell::app::kSceneComposeLogs) {
      app::logsqt::FillComposeLogsWindow(w, key, le);
    } else if (scene == app::shell::app::kScenePodLogs) {
      app::logsqt::FillPodLogsWindow(w, key, le);
    }
  };

  app::shell::qt::AppDelegate delegate(std::move(env));
  scenes = &delegate;
  // Before the log is reopened: a second launch leaves the running instance's log alone.
  switch (delegate.claimInstance(urls)) {
    case app::shell::qt::AppDelegate::Claim::kClaimed:
      break;
    case app::shell::qt::AppDelegate::Claim::kOtherInstance:
      return 0;
    case app::shell::qt::AppDelegate::Claim::kFailed:
      return 1;
  }
  // Each launch starts gui.log afresh, in a log folder made when the first launch finds none
  // (the service makes it too, later). Standard error stays where it was when the file cannot
  // be opened: a failed freopen would leave it closed, and the launch's log lost.
  {
    std::error_code ec;
    std::filesystem::create_directories(loc.logDir, ec);
    if (FILE* f = std::fopen(loc.guiLogFile.c_str(), "w")) {
      std::fflush(stderr);
      (void)dup2(fileno(f), STDERR_FILENO);
      std::fclose(f);
    }
  }

  auto crash = app::crash::Sink::New(loc.logDir, version->Short);
  if (!crash) {
    Log("crash sink: " + crash.error().message());
    return 1;
  }
  app::wiring::Services services(main, loc, {.log = Log});
  app::helper::HelperClient helper(main, *store->get(), app::helper::AppPHClientDeps(Log));

  app::vm::VmDeps deps = services.Deps({.privHelper = &helper});
  deps.log = crash->get();
  errorSink = crash->get();
  deps.adminDismissCount = [s = store->get()] { return s->Get(app::prefs::kAdminDismissCount); };
  // The service is asked for its state itself when its UI events do not arrive.
  deps.after = [&main](std::chrono::milliseconds delay, std::function<void()> fn) {
    QTimer::singleShot(delay, qApp, [&main, fn = std::move(fn)] { main.Post(fn); });
  };
  if (const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS")) deps.sessionBus = bus;
  vm = std::make_unique<app::vm::VmViewModel>(std::move(deps));
  auto states = vm->state.Subscribe(
      [](const VmState& s) { Log("state: " + std::string(app::state::VmStateName(s))); });
  app::wiring::UIEventFeed feed(services.events(), *vm);
  if (base::Status st = services.daemon().subscribeUIEvents(); !st)
    Log("session bus: " + st.error().message());

  app::shell::qt::AppDelegate* d = &delegate;
  const bool bench =
      getenv("TAMS_GUI_BENCH") != nullptr && std::string(getenv("TAMS_GUI_BENCH")) == "1";
  bool painted = false;
  delegate.setMainWindowMaker(
      [&]() -> QMainWindow* {
        app::ui::MainWindowEnv w;
        w.main = &main;
        w.vm = vm.get();
        w.prefs = store->get();
        w.openMainWindowCount = &d->windows().openMainWindowCount;
        w.tracker = &actions;
        w.homeDir = loc.homeDir;
        w.pages = app::ApplicationPages();
        w.log = Log;
        w.openAppUrl = [d](const std::string& path) { d->openAppUrl(path); };
        w.openWebUrl = [](const std::string& url) {
          QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
        };
        w.openFolder = [](const std::string& folder) {
          QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder)));
        };
        w.quitImmediately = [d] {
          d->setForceQuit();
          d->requestQuit();
        };
        w.quitWhenReportCloses = [d] { d->quitWhenSceneCloses(app::shell::app::kSceneBugReport); };
        auto* mw = new app::ui::MainWindow(std::move(w));
        mw->setWindowTitle("Tamsider");
        mw->resize(725, 600);
        mw->setMinimumSize(550, 300);
        if (bench && !painted) {
          painted = true;
          app::shell::qt::PrintFirstPaint(mw);
        }
        return mw;
      },
      [](QMainWindow* m, const std::string& url) {
        static_cast<app::ui::MainWindow*>(m)->handleUrl(url);
      });
  delegate.finishLaunching(args);
  int rc = qapp.exec();
  (*crash)->Flush(std::chrono::seconds(2));
  return rc;
}
