// File: app/docker/qt/containersview.h
//
// The containers page of the main window: the Docker machine's wrapper ("Loading", "Docker
// Disabled" with "Turn On"), then a search field and the outline list of compose projects and
// containers (running, then "Stopped"), or the empty state. Each row paints its icon, name,
// image, one button per port and the row buttons (open in browser, info, start or stop,
// delete); the context menu holds the row's actions, ports, mounts and copies; "Get Info" opens
// the info popover. The Kubernetes group row paints its badge, its start or stop button and
// its gear button; its menu switches Kubernetes or selects a Kubernetes tab. Below the empty
// state sits the getting-started box, or the migration box for a recent Docker Desktop user;
// a lone "docker/getting-started" container gets the getting-started band over the list's
// bottom. Actions run through the view model with the row's busy mark set in the action
// tracker while they run.
//
// The rows are built on the page's own worker from the view model's shared container list
// (filter, sort, sections, each row's record pointing into that list, the comparison with the
// shown rows); the GUI thread only hands the inputs over and applies the finished page. A newer
// render supersedes a build that has not started, and a result older than the newest render is
// dropped. The first rows of a list not yet shown are built at once, so the page never shows an
// empty list before them.
//
//   auto* page = new app::docker::qt::ContainersView({.main = &main, .vm = &vm, ...});
//   page->render();   // after any change of the view model's Docker fields
//
// Contract: GUI thread only.
#ifndef TAMS_APP_DOCKER_QT_CONTAINERSVIEW_H_
#define TAMS_APP_DOCKER_QT_CONTAINERSVIEW_H_

#include <QPointer>
#include <QRect>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/docker/containers/containers.h"
#include "app/k8s/pages/group.h"
#include "app/shell/actiontracker/actiontracker.h"
#include "app/shell/exec/executor.h"
#include "app/shell/exec/latestworker.h"
#include "app/shell/prefs/prefs.h"
#include "app/shell/terminal/terminal.h"
#include "app/state/vm/vm.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QStackedWidget;

namespace app::ui {
class AKList;
class ContentUnavailableView;
}  // namespace app::ui

namespace app::docker::qt {

struct ContainersEnv {
  exec::Executor* main = nullptr;
  vm::VmViewModel* vm = nullptr;
  actiontracker::ActionTracker* tracker = nullptr;  // nullptr: the page keeps its own
  prefs::Store* prefs = nullptr;  // the stopped filter and the tip; nullptr: their defaults
  // The docker tool and the engine's socket of "Copy" > "Command" (empty: the installation's).
  std::string dockerExe;
  std::string dockerSocket;
  // "Open Terminal"; nullptr: the system's terminal.
  std::shared_ptr<shell::terminal::TerminalOpener> terminal;
  std::string homeDir;
  std::function<void(const std::string&)> log;
  std::function<void(const std::string& path)> openAppUrl;  // tamsider://<path>
  std::function<void(const std::string& url)> openWebUrl;
  std::function<void(const std::string& folder)> openFolder;
  // Whether Docker Desktop was used lately (the migration box); unset: the host's answer.
  std::function<bool()> dockerDesktopRecentlyUsed;
};

// Where a click on a row lands: a port, or one of the row buttons.
struct RowHit {
  enum class Kind { kNone, kPort, kLink, kInfo, kStartStop, kDelete, kGear };
  Kind kind = Kind::kNone;
  int index = 0;  // kPort: the port
};

// The content of the containers page's filter popover: one toggle, "Show stopped containers",
// bound both ways to the setting docker_filterShowStopped (the page follows the setting).
class DockerFilterView : public QWidget {
  Q_OBJECT
 public:
  DockerFilterView(prefs::Store* prefs, QWidget* parent = nullptr);
  QCheckBox* toggle() const { return toggle_; }

 private:
  prefs::Store* prefs_;
  QCheckBox* toggle_;
  exec::Subscription sub_;
};

class ContainersView : public QWidget {
  Q_OBJECT
 public:
  explicit ContainersView(ContainersEnv env, QWidget* parent = nullptr);
  ~ContainersView() override;

  void render();
  void setSelectionOnShow(std::set<std::string> keys);

  // For tests: the parts as the user sees them.
  ui::AKList* list() const { return list_; }
  QLineEdit* searchField() const { return search_; }
  QLabel* subtitleLabel() const { return subtitle_; }
  QPushButton* turnOnButton() const { return turnOn_; }
  QWidget* currentState() const;
  QWidget* popover() const { return popover_; }
  QWidget* tip() const { return tip_; }
  // The row's hit regions at a viewport position (what a click there does).
  RowHit hitAt(const QPoint& viewportPos) const;
  // A shown row's buttons and ports in viewport coordinates, with their busy marks.
  struct ButtonAt {
    RowHit hit;
    QRect rect;
    bool busy = false;
    bool enabled = true;
  };
  std::vector<ButtonAt> buttonsOf(const std::string& key) const;
  void runMenuAction(const std::string& key, containers::MenuAction a, int index);
  // The Kubernetes group row's buttons and menu items.
  void runK8sGroupAction(k8s::K8sGroupAction a);
  QWidget* hintBox() const { return hintBox_; }
  QWidget* band() const { return band_; }
  void setTerminal(std::shared_ptr<shell::terminal::TerminalOpener> t) {
    env_.terminal = std::move(t);
  }
  void setDockerTool(std::string exe, std::string socket) {
    env_.dockerExe = std::move(exe);
    env_.dockerSocket = std::move(socket);
  }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  struct Built;
  void renderWrapper();
  void renderList();
  void showPage(Built built);
  void renderTip(const std::string& firstKey);
  void renderBand(bool shown);
  QWidget* makeGettingStartedBox(QWidget* parent);
  QWidget* makeMigrationBox(QWidget* parent);
  void fillMenu(QMenu& menu, const ui::AKNode& node);
  void clickRow(const std::string& key, const RowHit& hit, bool alt);
  void startAction(const actiontracker::DockerContainerId& row, containers::MenuAction a);
  void showInfo(const std::string& key);
  const DKContainer* containerOf(const std::string& id) const;
  bool bridgeAllowed() const;
  void log(const std::string& line) const;

  ContainersEnv env_;
  std::unique_ptr<actiontracker::ActionTracker> ownTracker_;
  actiontracker::ActionTracker* tracker_;
  std::vector<exec::Subscription> subs_;
  bool stale_ = false;  // a change came while the page was not shown
  QStackedWidget* states_ = nullptr;
  QWidget* loading_ = nullptr;
  QLabel* loadingLabel_ = nullptr;
  QWidget* disabled_ = nullptr;
  QPushButton* turnOn_ = nullptr;
  QWidget* content_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QLineEdit* search_ = nullptr;
  QStackedWidget* body_ = nullptr;
  ui::AKList* list_ = nullptr;
  QWidget* emptyPage_ = nullptr;
  QWidget* emptyHolder_ = nullptr;
  QWidget* hintBox_ = nullptr;
  QWidget* band_ = nullptr;
  std::optional<EmptyState> shownEmpty_;
  containers::HintBox shownHint_ = containers::HintBox::kNone;
  // Builds the rows off the main thread from the view model's shared list; a newer render
  // drops a build's result by its generation.
  std::unique_ptr<exec::LatestWorker> builder_;
  uint64_t generation_ = 0;
  std::optional<machines::ContainerRecord> dockerMachine_;
  QPointer<QWidget> popover_;
  QWidget* tip_ = nullptr;
};

}  // namespace app::docker::qt

#endif  // TAMS_APP_DOCKER_QT_CONTAINERSVIEW_H_
