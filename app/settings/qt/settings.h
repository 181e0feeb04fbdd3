// File: app/settings/qt/settings.h
//
// The settings window's content: a tab view of six panes (General, System, Docker, Kubernetes,
// Network, Storage) over the view model and the preferences. The panes copy the configuration
// into their controls when they show and whenever it changes, and send the user's changes at
// once through the view model's configuration updates; Apply (Ctrl+S, only while enabled)
// restarts what must restart. A pane's appearing and disappearing are its show and hide events
// (switching tabs hides the previous pane).
//
//   app::settings::SettingsEnv env{.main = &main, .vm = vm, .prefs = store, ...};
//   window->setCentralWidget(new app::settings::SettingsView(env));
//
// Where the panes depart from a plain reading of their rules, and why:
// - Controls that merely adopt the configuration send nothing: only the user's changes are
//   sent (an echo would otherwise re-send, and could undo a newer change).
// - The network pane keeps proxy text the user typed, and its mode, across configuration
//   echoes until it is saved; the bridge's restart of the Docker machine waits for its
//   SetConfig and is skipped when that failed.
// - The Docker pane's Apply restarts the Docker machine only after the file was written.
//
// Contract: the view lives on the executor's (GUI) thread.
#ifndef TAMS_APP_SETTINGS_QT_SETTINGS_H_
#define TAMS_APP_SETTINGS_QT_SETTINGS_H_

#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/shell/exec/executor.h"
#include "app/shell/prefs/prefs.h"
#include "app/state/vm/vm.h"

class QAbstractButton;
class QPushButton;
class QTabWidget;

namespace app::settings {

// The address under which the documentation's short links live.
inline constexpr char kShortLinks[] = "https://go.tamsider.dev";

struct SettingsEnv {
  exec::Executor* main = nullptr;
  vm::VmViewModel* vm = nullptr;
  prefs::Store* prefs = nullptr;
  // The updater's automatic-download flag, and why the build cannot honour it (empty: it
  // can): the toggle is then shown off and disabled, with this reason below it.
  std::function<bool()> autoDownload;
  std::function<void(bool)> setAutoDownload;
  std::string autoDownloadUnavailable;
  // The login item (see loginitem.h); the default: the autostart entry of `appExe`.
  std::function<bool()> startsAtLogin;
  std::function<void(bool)> setStartsAtLogin;
  bool isAdmin = false;
  uint64_t physicalBytes = 0;  // 0: from sysconf
  int cpus = 0;                // 0: from sysconf
  std::string defaultDataDir;  // ~/.tamsider/data
  std::function<void(const std::string&)> openWebUrl;
  // Picks a folder starting at `start` (default: Qt's own QFileDialog); none when cancelled.
  std::function<std::optional<std::string>(QWidget* parent, const std::string& start)> pickFolder;
  std::function<void(const std::string&)> log;
};

// The physical memory and processor count from sysconf.
uint64_t PhysicalMemoryBytes();
int ProcessorCount();

// A pane: its Apply button (null when it has none) and a hook for the window's Ctrl+S.
class SettingsPane : public QWidget {
  Q_OBJECT
 public:
  using QWidget::QWidget;
  virtual QPushButton* applyButton() const { return nullptr; }
};

class SettingsView : public QWidget {
  Q_OBJECT
 public:
  explicit SettingsView(SettingsEnv env, QWidget* parent = nullptr);
  QTabWidget* tabs() const { return tabs_; }
  SettingsPane* pane(int index) const;
  // Ctrl+S: the shown pane's Apply, only while it is shown and enabled. True when it ran.
  bool applyShortcut();

 private:
  QTabWidget* tabs_;
};

}  // namespace app::settings

#endif  // TAMS_APP_SETTINGS_QT_SETTINGS_H_
