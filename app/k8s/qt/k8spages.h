// File: app/k8s/qt/k8spages.h
//
// The Kubernetes tabs of the main window: `K8sPage` shows the pods or the services of the
// cluster inside the cluster wrapper ("Loading", "Creating cluster", "Kubernetes Disabled" with
// "Turn On", or the list), with its title, subtitle and search field above it; `K8sFilterView`
// is the content of the toolbar's Kubernetes "Filter" popover; `K8sGroupRow` is the Kubernetes
// row of the Docker containers list.
//
//   app::k8s::qt::K8sPagesEnv env{.main = &main, .vm = &vm, .prefs = store, .tracker = &tracker};
//   auto* pods = new app::k8s::qt::K8sPage(env, app::k8s::qt::K8sTab::pods);
//   new app::k8s::qt::K8sFilterView(store, popupFrame);
//
// The pages follow the view model's published fields and the filter setting and redraw at most
// once per turn of the Qt loop; a list whose rows are unchanged is not reloaded. Rows are
// painted by the list's delegate; their info and trash buttons are hit-tested on the row. A
// delete runs one tracked task per target (the row's selection when the row is part of it),
// each marked busy in the action tracker until the view model's delete call returns.
//
// Contract: GUI thread only.
#ifndef TAMS_APP_K8S_QT_K8SPAGES_H_
#define TAMS_APP_K8S_QT_K8SPAGES_H_

#include <QFrame>
#include <QStackedWidget>
#include <QStyleOptionViewItem>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/k8s/pages/group.h"
#include "app/k8s/pages/pages.h"
#include "app/k8s/pages/rows.h"
#include "app/shell/actiontracker/actiontracker.h"
#include "app/shell/prefs/prefs.h"
#include "app/state/vm/vm.h"
#include "app/ui/list/list.h"
#include "app/ui/qt/qtexec.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace app::ui {
class AKList;
class ContentUnavailableView;
}  // namespace app::ui
class QMenu;

namespace app::k8s::qt {

struct K8sPagesEnv {
  exec::Executor* main = nullptr;
  vm::VmViewModel* vm = nullptr;
  prefs::Store* prefs = nullptr;
  // Shared by every Kubernetes row; unset: the page keeps its own.
  actiontracker::ActionTracker* tracker = nullptr;
  std::function<void(const std::string&)> log;
  std::function<void(const std::string& path)> openAppUrl;  // tamsider://<path>
  std::function<void(const std::string& url)> openWebUrl;
  // Runs kubectl with these arguments in the user's terminal; unset: xbin/kubectl through the
  // terminal opener, off the GUI thread.
  std::function<void(const std::vector<std::string>& args)> openKubectlTerminal;
  std::function<void(const std::string& text)> copyText;  // unset: the clipboard
};

enum class K8sTab : uint8_t { pods, services };

// One row of a Kubernetes list; rows compare by their record. The record is shared: a page
// keeps each listed record once and hands the same one to every rebuild while it is unchanged,
// so a rebuild copies no record and compares unchanged rows by address.
struct K8sPodItem {
  std::string id;  // "namespace/name"
  std::shared_ptr<const K8SPod> pod;
  bool operator==(const K8sPodItem& o) const {
    return pod == o.pod || (pod && o.pod && *pod == *o.pod);
  }
};
struct K8sServiceItem {
  std::string id;
  std::shared_ptr<const K8SService> service;
  bool operator==(const K8sServiceItem& o) const {
    return service == o.service || (service && o.service && *service == *o.service);
  }
};

// "Turn On" of a Kubernetes wrapper: setK8sEnabled(true), forced when the saved configuration
// already asks for Kubernetes, run under the group row's mark in `tracker`, so that only one
// switch of Kubernetes runs at a time; nothing when one already runs by the time it starts.
void TurnOnKubernetes(exec::Executor& main, vm::VmViewModel& vm,
                      actiontracker::ActionTracker& tracker);
// Whether a switch of Kubernetes (a "Turn On" or the group row's start or stop) runs.
bool KubernetesSwitchRuns(const actiontracker::ActionTracker& tracker);

// The cluster wrapper: loading (with its label), disabled (with "Turn On", which Return
// presses, and which is off while its task runs), or the page.
class K8sWrapper : public QStackedWidget {
  Q_OBJECT
 public:
  K8sWrapper(QWidget* content, std::function<void()> turnOn, QWidget* parent = nullptr);
  void update(const K8sWrapperSpec& spec);
  void setTurnOnBusy(bool busy);
  const K8sWrapperSpec& spec() const { return spec_; }
  QLabel* loadingLabel() const { return loadingLabel_; }
  QPushButton* turnOnButton() const { return turnOn_; }
  QWidget* content() const { return content_; }

 private:
  QWidget* content_;
  QWidget* loading_;
  QLabel* loadingLabel_;
  QWidget* disabled_;
  QPushButton* turnOn_;
  K8sWrapperSpec spec_;
};

class K8sPage : public QWidget {
  Q_OBJECT
 public:
  K8sPage(K8sPagesEnv env, K8sTab tab, QWidget* parent = nullptr);
  ~K8sPage() override;

  // For tests: the widgets as the user sees them.
  K8sWrapper* wrapper() const { return wrapper_; }
  ui::AKList* list() const { return list_; }
  QLineEdit* searchField() const { return search_; }
  QLabel* titleLabel() const { return title_; }
  QLabel* subtitleLabel() const { return subtitle_; }
  QWidget* emptyState() const { return empty_; }
  QWidget* hintBox() const { return hint_; }
  QString emptyTitle() const;
  QFrame* popover() const { return popover_; }
  // The row of `id` ("namespace/name") as the delegate paints it; nullptr when not listed.
  const K8SPod* podOf(const std::string& id) const;
  const K8SService* serviceOf(const std::string& id) const;
  // The rectangles of a row's info and trash buttons, in viewport coordinates; the browser
  // button's is empty where the row has none.
  QRect infoButtonRect(const std::string& id) const;
  QRect trashButtonRect(const std::string& id) const;
  QRect browserButtonRect(const std::string& id) const;
  // What the row's context menu does, as a click on its line would.
  void runMenu(const std::string& id, K8sMenuAction a);
  void openInfo(const std::string& id);
  uint64_t renders() const { return render_.renders(); }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;
  void timerEvent(QTimerEvent* e) override;

 private:
  void render();
  void renderList();
  void turnOn();
  // The browser button of a service row (the mouse or Ctrl+Return); nothing without one.
  void openServiceButton(const std::string& id);
  std::vector<K8SResourceId> actionTargets(const std::string& id) const;
  void deleteTargets(const std::string& id);
  bool busy(const K8SResourceId& id) const;
  bool bridge() const;
  void paintRow(QPainter* p, const QStyleOptionViewItem& o, const ui::AKNode& n, bool selected);
  void fillMenu(QMenu& m, const ui::AKNode& n);
  void copy(const std::string& text);

  std::unique_ptr<actiontracker::ActionTracker> ownTracker_;
  K8sPagesEnv env_;
  K8sTab tab_;
  ui::RenderOnce render_;
  std::vector<exec::Subscription> subs_;
  bool showSystemNs_ = false;
  K8sWrapper* wrapper_ = nullptr;
  QWidget* body_ = nullptr;
  ui::AKList* list_ = nullptr;
  QWidget* empty_ = nullptr;
  QWidget* emptySlot_ = nullptr;
  ui::ContentUnavailableView* emptyView_ = nullptr;
  QWidget* hint_ = nullptr;
  QLineEdit* search_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QFrame* popover_ = nullptr;
  SharedRecords<K8SPod> podRecords_;
  SharedRecords<K8SService> serviceRecords_;
  std::optional<EmptyState> shownEmpty_;
  int spinTimer_ = 0;
  int spinAngle_ = 0;
};

// The "Filter" popover's content: one switch bound both ways to k8s_filterShowSystemNs.
class K8sFilterView : public QWidget {
  Q_OBJECT
 public:
  K8sFilterView(prefs::Store* prefs, QWidget* parent = nullptr);
  QCheckBox* toggle() const { return toggle_; }

 private:
  prefs::Store* prefs_;
  QCheckBox* toggle_;
  exec::Subscription sub_;
};

// The Kubernetes row of the Docker containers list: badge, title, start or stop and gear
// buttons, and its context menu. Start and stop run setK8sEnabled, marked busy under the
// group key of the action tracker.
class K8sGroupRow : public QWidget {
  Q_OBJECT
 public:
  K8sGroupRow(K8sPagesEnv env, QWidget* parent = nullptr);
  void setGroup(DockerK8sGroup group);
  const K8sGroupRowSpec& spec() const { return spec_; }
  QWidget* toggleButton() const { return toggle_; }
  QWidget* gearButton() const { return gear_; }
  // The context menu as the user sees it.
  std::unique_ptr<QMenu> menu();
  void run(K8sGroupAction a);

 protected:
  void contextMenuEvent(QContextMenuEvent* e) override;

 private:
  void render();
  K8sPagesEnv env_;
  DockerK8sGroup group_;
  K8sGroupRowSpec spec_;
  exec::Subscription sub_;
  QWidget* title_ = nullptr;
  QToolButton* toggle_ = nullptr;
  QToolButton* gear_ = nullptr;
};

}  // namespace app::k8s::qt

#endif  // TAMS_APP_K8S_QT_K8SPAGES_H_
