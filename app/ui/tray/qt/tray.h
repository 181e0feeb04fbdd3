// File: app/ui/tray/qt/tray.h
//
// The tray item: a QSystemTrayIcon (exported by Qt as a StatusNotifierItem with its menu over
// com.canonical.dbusmenu where the session bus has a StatusNotifierWatcher with a host), whose
// QMenu is emptied and built again from the view model each time it is about to open. The icon
// is dim while the service is stopped, full while it runs and pulses while it starts or stops,
// by pre-rendered pixmaps of the icon at eight opacities (a handful of icon changes per pulse
// half, not one per frame).
//
//   app::ui::tray::TrayEnv env;
//   env.main = &main; env.vm = &vm; env.tracker = &tracker; env.prefs = store.get();
//   env.dockerExe = loc.dockerExe; env.tamsExe = loc.cliShortExe; env.sharedFilesDir = loc.mountDir;
//   env.openMainWindow = [&](std::optional<std::string> tab) { shell.OpenMain(tab); };
//   env.openSettings = [&] { shell.OpenSettings(); };
//   env.quit = [&](bool stopService) { shell.Quit(stopService); };
//   app::ui::tray::Tray tray(std::move(env));   // shown when global_showMenubarExtra is on
//   tray.onTransitionToBackground();              // when the last window closed: the tip, once
//
// Visibility: the item starts as the preference global_showMenubarExtra says and follows its
// later changes; Show and Hide set it directly. A tray of a desktop has no way for the user to
// remove the item, so the item never writes that preference.
//
// The tip "You can always find Tamsider here" is a desktop notification (showMessage: a
// StatusNotifierItem has no place on screen to hang a popup from), posted the first time the
// application goes into the background after onboarding; tips_menubarBgShown2 is stored at once,
// so it is posted once.
//
// "Quit" calls env.quit(true) (stop the service, then exit); with Alt held, env.quit(false)
// (exit at once, the service runs on). Either sets quitInitiated().
//
// Contract: GUI thread only. The view model, tracker, preferences and terminal opener outlive
// the tray. Terminals are opened off the GUI thread; their failures are logged only
// ("Open terminal failed: ...").
#ifndef TAMS_APP_UI_TRAY_QT_TRAY_H_
#define TAMS_APP_UI_TRAY_QT_TRAY_H_

#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/shell/actiontracker/actiontracker.h"
#include "app/shell/prefs/prefs.h"
#include "app/shell/terminal/terminal.h"
#include "app/state/vm/vm.h"
#include "app/ui/tray/icon.h"
#include "app/ui/tray/menu.h"

class QMenu;
class QSystemTrayIcon;
class QTimer;

namespace app::ui::tray {

struct TrayEnv {
  exec::Executor* main = nullptr;
  vm::VmViewModel* vm = nullptr;
  actiontracker::ActionTracker* tracker = nullptr;
  prefs::Store* prefs = nullptr;
  // Null: the tray makes its own over the system (shell::terminal::SystemEnv).
  shell::terminal::TerminalOpener* terminal = nullptr;
  std::string dockerExe;       // xbin/docker of the installation
  std::string tamsExe;         // bin/tams of the installation
  std::string sharedFilesDir;  // ~/Tamsider

  // What the application shell does for the menu.
  std::function<void(std::optional<std::string> tab)> openMainWindow;  // tab already stored
  std::function<void()> openSettings;
  std::function<void(bool stopService)> quit;
  std::function<void()> checkForUpdates;                    // may be empty
  std::function<void()> setRegularPolicy;                   // before a project's log window
  std::function<void(const std::string& path)> openAppUrl;  // tamsider://<path>
  // The platform's (QDesktopServices) when empty.
  std::function<void(const std::string& url)> openUrl;
  std::function<void(const std::string& folder)> openFolder;
  std::function<void(const std::string& line)> log;
};

class PixmapAnimator;

class Tray : public QObject, private MenuActions {
  Q_OBJECT
 public:
  explicit Tray(TrayEnv env, QObject* parent = nullptr);
  ~Tray() override;

  void Show();
  void Hide();
  bool IsShown() const;

  // Called by the shell when the application turns to the background (no titled window left).
  void onTransitionToBackground();
  bool quitInitiated() const { return quitInitiated_; }

  // For tests and the shell's benchmarks.
  QSystemTrayIcon* trayIcon() const { return icon_; }
  QMenu* menu() const { return menu_; }
  const StatusIcon& statusIcon() const { return *status_; }
  double opacity() const;
  void rebuildMenu();

 private:
  // MenuActions.
  void openMainWindow(std::optional<std::string> tab) override;
  void startService() override;
  void restartService() override;
  void containerAction(DKContainerAction a, const docker::DKContainer& c) override;
  void composeAction(DKContainerAction a, const std::string& project) override;
  void machineAction(MachineAction a, const machines::ContainerRecord& m) override;
  void openContainerLogs(const docker::DKContainer& c) override;
  void openComposeLogs(const std::string& project) override;
  void openContainerTerminal(const docker::DKContainer& c) override;
  void openMachineTerminal(const machines::ContainerRecord& m) override;
  void openMachineFiles(const machines::ContainerRecord& m) override;
  void openPort(const docker::DKPort& p) override;
  void openMount(const docker::DKMountPoint& m) override;
  void openUrl(const std::string& url) override;
  void openAppUrl(const std::string& path) override;
  void copy(const std::string& text) override;
  void checkForUpdates() override;
  void openSettings() override;
  void quit() override;

  void updateSyntheticState();
  void render(const Menu& items, QMenu* into);
  void fillSubmenu(QMenu* sub);
  void openLogs(const std::string& title, const std::string& url);
  void openTerminal(docker::TerminalCommand cmd);
  void log(const std::string& line) const;
  void post(std::function<void()> fn);

  TrayEnv env_;
  std::unique_ptr<shell::terminal::TerminalOpener> ownTerminal_;
  QSystemTrayIcon* icon_ = nullptr;
  QMenu* menu_ = nullptr;
  std::vector<QPointer<QMenu>> submenus_;  // kept across openings, filled again
  size_t nextSubmenu_ = 0;
  std::shared_ptr<const Menu> current_;              // the lines of the last build
  std::unordered_map<QMenu*, const Menu*> pending_;  // submenus not filled yet
  std::unique_ptr<PixmapAnimator> animator_;
  std::unique_ptr<StatusIcon> status_;
  std::vector<exec::Subscription> subs_;
  bool quitInitiated_ = false;
  bool tipPosted_ = false;
};

// The freedesktop icon name (Adwaita) of a symbol of the menu, or "".
std::string_view TrayIconName(std::string_view symbol);

}  // namespace app::ui::tray

#endif  // TAMS_APP_UI_TRAY_QT_TRAY_H_
