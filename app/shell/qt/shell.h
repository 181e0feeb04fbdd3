// File: app/shell/qt/shell.h
//
// The application shell on Qt: one instance per user on the session bus, the activation policy
// and the bookkeeping of open windows (WindowTracker), the windows opened by the application's
// own URLs (scenes), the menu bar of the main window, the quit policy, and the update check.
//
//   ShellEnv env{...};                        // preferences, the service, the main window maker
//   AppDelegate d(std::move(env));
//   switch (d.claimInstance(urls)) {          // kOtherInstance: it was woken up, exit 0;
//     ...                                     // kFailed: the bus said no, exit 1
//   }
//   d.finishLaunching(args);                  // windows, background launch, tray, onboarding
//   return qapp.exec();
//
// The tray: AppDelegate holds one AppTray, made at the end of launching (after the main window,
// before the onboarding check) by the factory in ShellEnv::makeTray; without a factory the
// application runs without a tray item. The tray counts as shown when global_showMenubarExtra is
// true and AppTray::isShown() says so; the activation policy (accessory once no titled window is
// left) and the quit policy (Ctrl+Q only closes the windows) ask that. The factory is given the
// shell's objects (AppTrayDeps); the view model, the action tracker and the executor of main.cc
// it captures itself:
//
//   env.makeTray = [&](const AppTrayDeps& d) -> std::unique_ptr<AppTray> {
//     return std::make_unique<TrayAdapter>(d, *vm, actions, main);   // called once vm exists
//   };
//
// and the tray calls back: its Quit item sets what quitInitiated() returns, then
// d.delegate->requestQuit() (the policy itself reads Alt); its open-main-window item
// d.windows->setPolicy(Policy::kRegular) and d.delegate->showMainWindow(); items that open a
// window d.delegate->openAppUrl(path); "Check for Updates…" d.updater->checkForUpdates(),
// enabled after Updater::canCheckForUpdatesChanged. onTransitionToBackground() is where the tip
// is posted; remove() hides the item just before the process ends.
//
// Contract: GUI thread only.
#ifndef TAMS_APP_SHELL_QT_SHELL_H_
#define TAMS_APP_SHELL_QT_SHELL_H_

#include <QAction>
#include <QDBusConnection>
#include <QMainWindow>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/shell/app/policy.h"
#include "app/shell/app/routes.h"
#include "app/shell/prefs/prefs.h"

class QNetworkReply;

namespace app::shell::qt {

class AppDelegate;
class Updater;
class WindowTracker;

// The tray item as the shell sees it.
class AppTray {
 public:
  virtual ~AppTray() = default;
  // The item is on the panel now.
  virtual bool isShown() const = 0;
  // Shows or hides the item (onboarding hides it until it is done).
  virtual void setShown(bool shown) = 0;
  // Its Quit item asked for the quit that is under way.
  virtual bool quitInitiated() const = 0;
  // The last titled window went away: the application lives in the tray only.
  virtual void onTransitionToBackground() = 0;
  // The process is about to end: take the item off the panel.
  virtual void remove() = 0;
};

// What a tray is made with; it lives as long as the delegate.
struct AppTrayDeps {
  AppDelegate* delegate = nullptr;
  Updater* updater = nullptr;
  WindowTracker* windows = nullptr;
  prefs::Store* prefs = nullptr;
};
using AppTrayFactory = std::function<std::unique_ptr<AppTray>(const AppTrayDeps&)>;

// Runs the last submitted action once `period` has passed without a further submission.
class FuncDebounce {
 public:
  explicit FuncDebounce(std::chrono::milliseconds period);
  void call(std::function<void()> action);
  bool pending() const { return timer_.isActive(); }

 private:
  QTimer timer_;
  std::function<void()> lastAction_;
};

// Titled windows: top-level Qt::Window widgets with a frame (dialogs, popups, tool windows and
// frameless windows do not count), visible or minimised, in the application's window order.
bool IsTitledWindow(const QWidget* w);
std::vector<QWidget*> VisibleTitledWindows(const QWidget* excluded);

// Closes every visible or minimised titled window.
void CloseTitledWindows();

class WindowTracker : public QObject {
  Q_OBJECT
 public:
  WindowTracker(std::function<bool()> trayShown, std::function<void(const std::string&)> log,
                QObject* parent = nullptr);

  app::Policy desiredPolicy(const QWidget* excluded, bool adding) const;
  // Switches the policy (and logs "changing policy from X to Y") unless it is the one in force.
  void setPolicy(app::Policy p);
  app::Policy lastPolicy() const { return lastPolicy_; }
  // The policy in force, also when set without setPolicy (the background launch).
  app::Policy policy() const { return policy_; }
  void setPolicyDirectly(app::Policy p) { policy_ = p; }
  void setTray(AppTray* tray) { tray_ = tray; }
  FuncDebounce& setPolicyDebounce() { return debounce_; }

  int openMainWindowCount = 0;
  std::set<std::string> openDockerLogWindowIds;
  std::set<std::string> openK8sLogWindowIds;

 signals:
  void policyChanged(app::Policy p);

 protected:
  // Titled windows coming on screen ask for regular; one about to close asks for what the
  // others call for; both through the debounce.
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  std::function<bool()> trayShown_;
  std::function<void(const std::string&)> log_;
  AppTray* tray_ = nullptr;
  app::Policy lastPolicy_ = app::Policy::kRegular;
  app::Policy policy_ = app::Policy::kRegular;
  FuncDebounce debounce_{std::chrono::milliseconds(100)};
};

// A window whose content comes later: its title and an empty page (a main-window frame, so that
// it shows as a frame to accessibility tools).
// The names of a log window's stored values (dynamic properties of its SceneWindow).
inline constexpr char kStoredContainerId[] = "DockerLogs_containerId";
inline constexpr char kStoredComposeProject[] = "DockerComposeLogs_composeProject";
inline constexpr char kStoredComposeSelection[] = "DockerComposeLogs_selection";
inline constexpr char kStoredPodName[] = "K8SLogs_namespaceAndName";

class SceneWindow : public QMainWindow {
  Q_OBJECT
 public:
  SceneWindow(std::string scene, std::string title, std::string key, bool fromOutside);
  const std::string& scene() const { return scene_; }
  const std::string& key() const { return key_; }
  bool openedFromOutside() const { return fromOutside_; }
  // Puts the scene's own view in place of the empty page; a window that fits its content
  // takes the view's size.
  void setContent(QWidget* content);

 private:
  std::string scene_, key_;
  bool fromOutside_;
};

// Prints "first paint <ms>" on standard output, the time from the start of the process to the
// window's first paint, once.
void PrintFirstPaint(QWidget* w);

// The title of a scene's window ("Setup", "Logs", ...).
std::string SceneTitle(const std::string& scene);

// The appcast check: fetches the feed of the installation's bucket and reports what it found.
// Nothing is downloaded or installed.
class Updater : public QObject {
  Q_OBJECT
 public:
  // Why its automatic-download flag acts on nothing (the settings show it with the toggle).
  static constexpr char kAutoDownloadUnavailable[] =
      "Not available in this build: it finds new versions but downloads none. Install them "
      "with your system's package manager.";
  struct Options {
    std::string host;           // the update host (scheme://host[:port])
    std::string installIdFile;  // ~/.tamsider/.installid
    std::function<std::string()> channel;
    std::string currentVersion;
    std::function<void(const std::string&)> log;
    // Where the automatic-download flag is kept ("1" or "0"); empty: in memory only.
    std::string autoDownloadFile;
  };
  explicit Updater(Options o, QObject* parent = nullptr);
  // Whether updates are to be downloaded without asking: the updater's own setting, kept in
  // its file (off when the file is missing or unreadable).
  bool automaticallyDownloadsUpdates() const { return autoDownload_; }
  void setAutomaticallyDownloadsUpdates(bool on);
  bool canCheckForUpdates() const { return canCheck_; }
  // A check the user started; ignored while one runs.
  void checkForUpdates();
  std::string feedUrl() const;

  struct Result {
    bool ok = false;
    std::string error;
    std::string newest;  // the newest version in an allowed channel, newer than ours; or empty
  };
  // The feed's newest allowed version above `current` (dotted numbers compared as numbers).
  static Result ParseAppcast(const QByteArray& xml, const std::set<std::string>& channels,
                             const std::string& current);

 signals:
  void canCheckForUpdatesChanged(bool can);
  void checked(const Updater::Result& r);

 private:
  void setCanCheck(bool v);
  void finished(QNetworkReply* reply);

  Options o_;
  bool canCheck_ = true;
  bool autoDownload_ = false;
  QNetworkAccessManager nam_;
};

// What the shell needs of the central state.
struct ShellService {
  std::function<bool()> stopped;  // the state is stopped
  // Stop; the callback gets the failure's text, or empty.
  std::function<void(std::function<void(std::string)>)> stop;
  std::function<void(std::function<void()>)> waitStopped;
  std::function<void(const std::string&)> reportStopError;
};

struct ShellEnv {
  prefs::Store* prefs = nullptr;
  ShellService service;
  std::function<QMainWindow*()> newMainWindow;  // made, not shown
  std::function<void(QMainWindow*, const std::string& url)> routeInMain;
  // Fills a new window of a scene (the log windows) with its content; null: an empty page.
  std::function<void(QMainWindow*, const std::string& scene, const std::string& key)> fillScene;
  // Where the open log windows' stored values are kept from one run to the next; empty: none.
  std::string logWindowsFile;
  std::function<void(const std::string&)> log;
  std::function<void(const std::string& url)> openWebUrl;
  std::function<bool()> altDown;
  std::function<void(int)> exit;
  AppTrayFactory makeTray;
  // The view of a scene's window ("settings", "onboarding", ...); null leaves the page empty.
  std::function<QWidget*(const std::string& scene, const std::string& key, bool fromOutside)>
      sceneContent;
  Updater::Options updater;
  std::chrono::milliseconds stopLimit{50000};
};

class AppDelegate : public QObject {
  Q_OBJECT
 public:
  explicit AppDelegate(ShellEnv env, QObject* parent = nullptr);
  ~AppDelegate() override;

  // Claims the application's name on the session bus. When another instance holds it, prints
  // "App is already running", asks it to reopen and to open each URL, and returns
  // kOtherInstance: the caller exits with status 0. When the bus answers the claim with an error
  // (a policy that refuses the name, a broken bus), prints why on standard error and returns
  // kFailed: the caller exits with status 1. Without a session bus this instance runs alone.
  enum class Claim { kClaimed, kOtherInstance, kFailed };
  Claim claimInstance(const std::vector<std::string>& urls);
  Claim claimInstanceOn(QDBusConnection bus, const std::vector<std::string>& urls);
  // The launch: the main window (unless a background launch after onboarding), the tray, a
  // login launch's closing of the titled windows, the onboarding check, then the URLs given on
  // the command line.
  void finishLaunching(const std::vector<std::string>& args);

  // Callbacks of the bus object, the menus and the tray.
  void reopen();
  void openUrls(const std::vector<std::string>& urls, bool fromOutside);
  void openAppUrl(const std::string& path) { openUrls({"tamsider://" + path}, false); }
  void openNotificationUrl(const std::string& url);
  void showMainWindow();
  // Ctrl+Q and every other request to end; fromTray: the tray's Quit item.
  void requestQuit();
  void setForceQuit() { forceQuit_ = true; }
  // Ends the application at once (the quit policy skipped) when the last open window of
  // `scene` closes; at once when none is open. The report window that "Report" opened after a
  // start that never ran stays until the user closes it.
  void quitWhenSceneCloses(const std::string& scene);
  // The updater is about to relaunch the application: force the quit that follows, then run
  // the installation's post-update hook (exeDir/hooks/_postupdate) and wait for it.
  void willRelaunchForUpdate(const std::string& exeDir, const std::string& installPath);
  void showOnboardingIfNeeded();
  bool trayShown() const;

  WindowTracker& windows() { return *windows_; }
  Updater& updater() { return *updater_; }
  AppTray* tray() const { return tray_.get(); }
  QAction* quitAction() const { return quit_; }
  // The report of the last update check, while it shows.
  QWidget* updateReport() const { return updateBox_; }
  // The windows opened so far that are still open.
  std::vector<QWidget*> openWindows() const;
  // How main windows are made (made, not shown) and handed a URL of their own.
  void setMainWindowMaker(std::function<QMainWindow*()> make,
                          std::function<void(QMainWindow*, const std::string&)> route) {
    env_.newMainWindow = std::move(make);
    env_.routeInMain = std::move(route);
  }
  // The menu bar the main window carries (built on each new main window).
  void buildMenus(QMainWindow* w);

 private:
  QWidget* openScene(const app::Route& r, const std::string& url, bool fromOutside);
  void finishTermination();
  // The log windows open now, written to logWindowsFile; reopened from it at launch.
  void saveLogWindows();
  void restoreLogWindows();
  void addShortcuts(QWidget* w);

  ShellEnv env_;
  std::unique_ptr<WindowTracker> windows_;
  std::unique_ptr<Updater> updater_;
  std::unique_ptr<AppTray> tray_;
  QAction* quit_ = nullptr;
  std::vector<QPointer<QWidget>> opened_;
  QPointer<QWidget> settings_;
  QPointer<QWidget> updateBox_;
  bool forceQuit_ = false;
  bool terminating_ = false;
  std::string pendingSelection_;  // the stored selection of the compose window being restored
  bool finished_ = false;
  QObject* busObject_ = nullptr;
};

}  // namespace app::shell::qt

#endif  // TAMS_APP_SHELL_QT_SHELL_H_
