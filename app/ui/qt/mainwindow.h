// File: app/ui/qt/mainwindow.h
//
// The main window: a sidebar of seven tabs under four headers beside the page of the selected
// tab (a QSplitter; the sidebar is at least 165 px wide; a new window starts from the split of
// the main window hidden last, and a sidebar collapsed there is re-opened once, logged "open
// sidebar", when the window is first shown; a sidebar collapsed later stays so), one toolbar whose items come from BuildToolbar, the window-modal alerts of the
// view model's error and of the host setup, and a status line while the service's live updates
// are off (the view model's liveUpdatesOff). The selected tab is the preference
// root_selectedTab, shared by every main window and followed when another process writes it.
//
//   app::ui::MainWindowEnv env{.main = &main, .vm = &vm, .prefs = store.get(), ...};
//   app::docker::qt::AddPages(env.pages);     // and the other features' pages
//   app::ui::MainWindow w(env);
//   w.show();                      // counts the window, starts the service
//   w.handleUrl("tamsider://docker/containers/abc");
//
// The window renders at most once per turn of the Qt loop, from the view model's published
// fields; everything it asks of the view model is posted to the executor as its own turn.
// Alerts and sheets show on the active main window only (the last one activated).
// Docker and Kubernetes tabs stand in their state wrapper. The pages are those the features
// register in MainWindowEnv::pages (the containers list of the Docker page starts with the
// URL-routed selection); a tab no feature registered shows an empty page.
//
// Contract: GUI thread only.
#ifndef TAMS_APP_UI_QT_MAINWINDOW_H_
#define TAMS_APP_UI_QT_MAINWINDOW_H_

#include <QDialog>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/shell/actiontracker/actiontracker.h"
#include "app/shell/prefs/prefs.h"
#include "app/state/vm/vm.h"
#include "app/ui/mainwin/mainwin.h"
#include "app/ui/qt/qtexec.h"

class QAction;
class QCheckBox;
class QLabel;
class QListWidget;
class QSplitter;
class QStackedWidget;
class QToolBar;

namespace app::ui {

class AKList;
class StateWrapper;

// What a page is made with: the window's services and callbacks.
struct PageEnv {
  exec::Executor* main = nullptr;
  vm::VmViewModel* vm = nullptr;
  prefs::Store* prefs = nullptr;
  actiontracker::ActionTracker* tracker = nullptr;
  std::string homeDir;
  std::function<void(const std::string&)> log;
  std::function<void(const std::string& path)> openAppUrl;
  std::function<void(const std::string& url)> openWebUrl;
  std::function<void(const std::string& folder)> openFolder;
  std::function<void(const std::string& tag)> selectTab;  // selects a tab of this window
};

// One tab's page as its feature made it.
struct Page {
  QWidget* widget = nullptr;  // owned by the window from then on
  // The Docker containers list, whose selection URLs route to (null: the page has none).
  AKList* containers = nullptr;
  // Called on each render of the window (empty: the page renders on its own).
  std::function<void()> render;
};

// What the features register: the page of each tab (by the tab's tag, see kNavTabs), the view of
// each filter button, and the New Machine sheet. Whatever is not registered stays empty.
struct Pages {
  std::map<std::string, std::function<Page(const PageEnv&)>> page;
  std::map<ToolbarItemId, std::function<QWidget*(prefs::Store*, QWidget* parent)>> filter;
  std::function<QDialog*(exec::Executor*, vm::VmViewModel*, QWidget* parent)> newMachineSheet;
};

struct MainWindowEnv {
  exec::Executor* main = nullptr;
  vm::VmViewModel* vm = nullptr;
  prefs::Store* prefs = nullptr;
  int* openMainWindowCount = nullptr;  // the window tracker's count
  // The application's busy marks, shared by every page, the tray and the log windows; unset:
  // the window keeps one for its pages.
  actiontracker::ActionTracker* tracker = nullptr;
  std::string homeDir;  // the folders of Open Images / Open Volumes
  std::function<void(const std::string&)> log;
  std::function<void(const std::string& path)> openAppUrl;  // tamsider://<path>
  std::function<void(const std::string& url)> openWebUrl;
  std::function<void(const std::string& folder)> openFolder;
  std::function<void()> quitImmediately;
  std::function<void()> quitWhenReportCloses;
  Pages pages;
};

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit MainWindow(MainWindowEnv env, QWidget* parent = nullptr);
  ~MainWindow() override;

  void handleUrl(const std::string& url);

  // For tests and the demo: the widgets as the user sees them.
  QListWidget* sidebar() const { return sidebar_; }
  QSplitter* splitter() const { return splitter_; }
  // Whether the sidebar is collapsed now (read from the split, so it follows every change: the
  // state the window started from, the first show's re-opening, a collapse by hand).
  bool sidebarCollapsed() const;
  QToolBar* toolbar() const { return toolbar_; }
  QWidget* currentPage() const;
  StateWrapper* wrapperOf(const std::string& tag) const;
  AKList* containersList() const { return containers_; }
  QMessageBox* errorBox() const { return errorBox_; }
  QMessageBox* setupBox() const { return setupBox_; }
  QDialog* createMachineSheet() const { return createSheet_; }
  QAction* actionOf(ToolbarItemId id) const;
  QCheckBox* k8sSwitch() const { return k8sSwitch_; }
  // The status area's line while live updates are off (hidden otherwise).
  QLabel* liveUpdatesLine() const { return liveLine_; }
  const std::string& selection() const { return selection_; }
  const std::set<std::string>& initialDockerContainerSelection() const { return initialSel_; }
  uint64_t renders() const { return render_.renders(); }
  bool isPresenter() const;

 protected:
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  void buildSidebar();
  void buildPages();
  void buildToolbar();
  void render();
  void renderSidebar();
  void renderToolbar();
  void renderAlerts();
  void renderPages();
  void selectTab(const std::string& tag);
  void runToolbar(ToolbarItemId id);
  void showErrorBox();
  void closeErrorBox();
  void post(std::function<void()> fn);
  void log(const std::string& line) const;

  MainWindowEnv env_;
  std::unique_ptr<actiontracker::ActionTracker> ownTracker_;
  RenderOnce render_;
  std::vector<exec::Subscription> subs_;
  std::string selection_;
  std::set<std::string> initialSel_;
  bool shown_ = false;
  bool sidebarOpened_ = false;

  QSplitter* splitter_ = nullptr;
  QListWidget* sidebar_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  QWidget* emptyPage_ = nullptr;
  std::map<std::string, QWidget*> pageOf_;
  std::map<std::string, StateWrapper*> wrappers_;
  AKList* containers_ = nullptr;
  std::vector<std::function<void()>> renderPages_;
  QToolBar* toolbar_ = nullptr;
  std::map<ToolbarItemId, QAction*> actions_;
  QCheckBox* k8sSwitch_ = nullptr;
  QLabel* liveLine_ = nullptr;
  QPointer<QMessageBox> errorBox_;
  QPointer<QMessageBox> setupBox_;
  int setupBoxKind_ = 0;  // 1: profile changed, 2: add paths
  QPointer<QDialog> createSheet_;
  QPointer<QWidget> filterPopup_;
  bool closingBox_ = false;
};

}  // namespace app::ui

#endif  // TAMS_APP_UI_QT_MAINWINDOW_H_
