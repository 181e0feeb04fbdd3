// File: app/k8s/qt/k8spages_test.cc
//
// The Kubernetes tabs on the offscreen platform, with the view model on the fixture's ports: the
// cluster wrapper's walk, the lists with the filter setting and the search, deletes of a
// selection, the row menus' enabled items and actions, and the group row.
#include "app/k8s/qt/k8spages.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>

#include "app/shell/qt/testkit.h"
#include "app/ui/qt/aklist.h"
#include "app/ui/qt/fixture.h"
#include "app/ui/qt/views.h"

namespace app::k8s::qt {
namespace {

using ::app::ui::testkit::Until;
using ::app::ui::testkit::WaitFor;

using machines::ContainerRecord;
using machines::ContainerState;

K8SPod Pod(const std::string& ns, const std::string& name, std::optional<std::string> waiting = {},
           std::optional<std::string> ip = std::string("10.42.0.9")) {
  K8SPod p;
  p.metadata.namespace_ = ns;
  p.metadata.name = name;
  p.status.phase = "Running";
  p.status.podIP = ip;
  if (waiting) {
    K8SContainerStatus c;
    // Each level is given an empty value before `->` reaches into it. Without a waiting reason the
    // whole container list stays unset.
    c.state = K8SContainerState{};
    c.state->waiting = K8SContainerStateDetails{};
    c.state->waiting->reason = *waiting;
    p.status.containerStatuses = std::vector<K8SContainerStatus>{c};
  }
  return p;
}

K8SService Svc(const std::string& ns, const std::string& name, const std::string& type,
               int64_t port, std::optional<int64_t> nodePort = {}) {
  K8SService s;
  s.metadata.namespace_ = ns;
  s.metadata.name = name;
  s.spec.type = K8SServiceType{type};
  s.spec.clusterIP = "10.43.0.10";
  K8SServicePort p;
  p.port = port;
  p.proto = "TCP";
  p.nodePort = nodePort;
  s.spec.ports = std::vector<K8SServicePort>{p};
  return s;
}

// Pages and rows get raw pointers to these members through Env(). Each test makes its widgets as
// locals, so they are gone before the fixture's members are destroyed.
class K8sPages : public ::testing::Test {
 protected:
  // The order matters: the fixture and the settings file live in the temporary directory, the view
  // model is built from the fixture's ports, and only then can the fixture be attached to it. A
  // failed assertion here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(home.isValid());
    fx = std::make_unique<ui::Fixture>(main, home.path().toStdString());
    auto s = prefs::Store::Open(main, home.path().toStdString() + "/settings.json");
    ASSERT_TRUE(s.has_value());
    store = std::move(*s);
    vm = std::make_unique<vm::VmViewModel>(fx->Deps());
    fx->Attach(vm.get());
    tracker = std::make_unique<actiontracker::ActionTracker>(main);
  }

  // Stands in for the shell: each callback appends its argument to a vector, so a test can check
  // both what was asked for and how often. The lambdas capture `this`, so the environment must not
  // outlive the fixture.
  K8sPagesEnv Env() {
    K8sPagesEnv e;
    e.main = &main;
    e.vm = vm.get();
    e.prefs = store.get();
    e.tracker = tracker.get();
    e.openAppUrl = [this](const std::string& p) { appUrls.push_back(p); };
    e.openWebUrl = [this](const std::string& u) { webUrls.push_back(u); };
    e.openKubectlTerminal = [this](const std::vector<std::string>& a) { terminals.push_back(a); };
    e.copyText = [this](const std::string& t) { copied.push_back(t); };
    return e;
  }

  // A running service with the Docker machine in `state` and Kubernetes applied as `k8s`.
  void Cluster(ContainerState state, bool k8s) {
    // Saved and applied configuration get the same value, so no change is pending between them.
    // Tests that need the two to differ set one of them afterwards or write both themselves.
    OnMain([&] {
      wire::VmConfig c;
      c.k8sEnable = k8s;
      c.networkBridge = true;
      vm->config.Set(c);
      vm->appliedConfig.Set(c);
      // Replaces the whole container list, leaving the Docker machine as its one entry.
      vm->containers.Set(std::vector<ContainerRecord>{ui::DockerMachine(state)});
    });
  }
  // Replaces the whole list and does not add to it, so a second call must name the earlier pods
  // again if they are to stay.
  void Pods(std::vector<K8SPod> pods) {
    OnMain([&] { vm->k8sPods.Set(std::move(pods)); });
  }

  // A picture of the widget as drawn, into TAMS_SCREENSHOT_DIR when it is set.
  void Shot(QWidget* w, const char* name) { ::app::ui::testkit::ShotOf(w, name); }
  // Writes of the view model's fields, in one turn of the executor as the service's events are
  // applied (their notices go out at the turn's end).
  void OnMain(std::function<void()> f) {
    bool done = false;
    // Capturing `f` and `done` by reference works because the caller waits below until the posted
    // task has run. `done` is set after `f` returns, so the writes are complete when the wait
    // ends.
    main.Post([&] {
      f();
      done = true;
    });
    ASSERT_TRUE(WaitFor([&] { return done; }));
  }

  // Flattens the list to one string per root row, in display order: a group heading becomes "#"
  // and its text, an item its id. Headings count towards the size, so one visible pod in one
  // namespace gives 2.
  std::vector<std::string> Shown(K8sPage& page) {
    std::vector<std::string> out;
    for (const ui::AKNode* n : page.list()->model().tree().roots()) {
      out.push_back(n->type == ui::AKNodeType::item ? n->id : "#" + n->text);
    }
    return out;
  }

  // Builds the row's menu without opening it and lists its entries in order. An entry inside a
  // submenu carries the submenu's title, as in "Copy>Name", and a disabled one ends in " (off)".
  std::vector<std::string> MenuOf(K8sPage& page, const std::string& id) {
    // Scrolling comes first so that the row's rectangle, and with it the point handed to menuAt(),
    // lies inside the viewport.
    page.list()->scrollTo(page.list()->indexOfId(id));
    const QRect r = page.list()->visualRect(page.list()->indexOfId(id));
    std::unique_ptr<QMenu> m = page.list()->menuAt(r.center());
    std::vector<std::string> out;
    // A row without a menu gives an empty vector, so callers that take front() or back() need a
    // row that has one.
    if (!m) return out;
    // A std::function and not `auto`, because the lambda calls itself for submenus.
    std::function<void(QMenu*, std::string)> walk = [&](QMenu* menu, std::string prefix) {
      for (QAction* a : menu->actions()) {
        if (a->isSeparator()) continue;
        // The entry that opens a submenu is not listed itself, only what is inside it.
        if (a->menu()) {
          walk(a->menu(), prefix + a->text().toStdString() + ">");
          continue;
        }
        out.push_back(prefix + a->text().toStdString() + (a->isEnabled() ? "" : " (off)"));
      }
    };
    walk(m.get(), "");
    return out;
  }

  // Members are destroyed in reverse order: the tracker, view model, store and fixture go before
  // the executor they were built with, and the temporary directory goes last.
  QTemporaryDir home;
  ui::QtExecutor main;
  std::unique_ptr<ui::Fixture> fx;
  std::unique_ptr<prefs::Store> store;
  std::unique_ptr<vm::VmViewModel> vm;
  std::unique_ptr<actiontracker::ActionTracker> tracker;
  std::vector<std::string> appUrls, webUrls, copied;
  std::vector<std::vector<std::string>> terminals;
};

// Follows one page through its states as the data arrives: loading before anything is known,
// disabled once the configuration says so, loading again while the cluster comes up, then the
// list.
TEST_F(K8sPages, WrapperWalksFromDisabledToThePods) {
  K8sPage page(Env(), K8sTab::pods);
  page.resize(800, 500);
  page.show();
  EXPECT_EQ(page.wrapper()->spec().show, K8sWrapperShow::loading);
  EXPECT_EQ(page.wrapper()->loadingLabel()->text(), "Loading");
  Shot(&page, "k8s-loading.png");

  Cluster(ContainerState::stopped, false);
  ASSERT_TRUE(WaitFor([&] { return page.wrapper()->spec().show == K8sWrapperShow::disabled; }));
  ASSERT_TRUE(page.wrapper()->turnOnButton()->isVisible());
  EXPECT_EQ(page.wrapper()->turnOnButton()->text(), "Turn On");
  EXPECT_TRUE(page.subtitleLabel()->text().isEmpty());
  Shot(&page, "k8s-disabled.png");

  // Return presses "Turn On": the configuration is saved, then the Docker machine restarts.
  page.activateWindow();
  QTest::keyClick(page.wrapper()->turnOnButton(), Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return fx->Count("ContainerRestart") == 1; }));
  const auto& calls = fx->calls();
  // The fixture logs calls in order, so comparing the two iterators compares times: the
  // configuration has to be sent before the restart that applies it.
  auto set = std::find(calls.begin(), calls.end(), "SetConfig");
  auto restart = std::find(calls.begin(), calls.end(), "ContainerRestart");
  ASSERT_NE(set, calls.end());
  EXPECT_LT(set, restart);

  Cluster(ContainerState::running, true);
  // Kubernetes is on and a pod exists, but none in kube-system, so the page still says the cluster
  // is being created. Adding the system pods below is what brings up the content.
  Pods({Pod("default", "web")});
  ASSERT_TRUE(
      WaitFor([&] { return page.wrapper()->loadingLabel()->text() == "Creating cluster"; }));
  EXPECT_EQ(page.wrapper()->spec().show, K8sWrapperShow::loading);
  Shot(&page, "k8s-creating.png");

  Pods({Pod("default", "web"), Pod("kube-system", "coredns"), Pod("kube-system", "metrics"),
        Pod("apps", "api")});
  ASSERT_TRUE(WaitFor([&] { return page.wrapper()->spec().show == K8sWrapperShow::content; }));
  // The 4 rows are two headings and two pods. The groups come out sorted by namespace, "apps"
  // before "default", although the pods were given in another order.
  ASSERT_TRUE(WaitFor([&] { return Shown(page).size() == 4; }));
  // The system namespace is hidden, but its running pods count.
  EXPECT_EQ(Shown(page),
            (std::vector<std::string>{"#apps", "apps/api", "#default", "default/web"}));
  // This 4 counts pods, not rows: two visible ones and the two hidden in kube-system.
  EXPECT_EQ(page.subtitleLabel()->text(), "4 running");
  EXPECT_EQ(page.titleLabel()->text(), "Pods");
  Shot(&page, "pods-offscreen.png");
}

TEST_F(K8sPages, TurnOnIsOffWhileItsTaskRunsSoQuickPressesRestartOnce) {
  Cluster(ContainerState::running, false);
  K8sPage page(Env(), K8sTab::pods);
  page.resize(800, 500);
  page.show();
  ASSERT_TRUE(WaitFor([&] { return page.wrapper()->spec().show == K8sWrapperShow::disabled; }));
  QPushButton* on = page.wrapper()->turnOnButton();
  ASSERT_TRUE(on->isEnabled());
  // Two clicks before anything is saved: the second finds the button off.
  QTest::mouseClick(on, Qt::LeftButton);
  // Checked straight after the click with no waiting: the button has to go off within the click
  // handler itself, or a second press would get through.
  EXPECT_FALSE(on->isEnabled());
  QTest::mouseClick(on, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return fx->Count("ContainerRestart") == 1; }));
  ASSERT_TRUE(WaitFor([&] { return on->isEnabled(); }));  // on again once the task ended
  (void)Until([&] { return fx->Count("SetConfig") == 1; });
  EXPECT_EQ(fx->Count("SetConfig"), 1);
  EXPECT_EQ(fx->Count("ContainerRestart"), 1);
  // The mark taken for the restart has to be gone, or the button would stay off for good.
  EXPECT_EQ(tracker->ongoingDockerContainerActions.size(), 0u);

  // The group row's start runs under the same mark: "Turn On" waits for it.
  OnMain([&] {
    // Begin and End are called by hand to hold the mark as long as the test needs, without a real
    // start running.
    tracker->ongoingDockerContainerActions.Begin(actiontracker::DockerContainerId::K8sGroup(),
                                                 actiontracker::DKContainerAction::kStart);
  });
  ASSERT_TRUE(WaitFor([&] { return !on->isEnabled(); }));
  QTest::mouseClick(on, Qt::LeftButton);
  (void)Until([&] { return fx->Count("SetConfig") == 1; });
  // Still the one call from the first part, so the click on the disabled button sent nothing.
  EXPECT_EQ(fx->Count("SetConfig"), 1);
  OnMain([&] {
    tracker->ongoingDockerContainerActions.End(actiontracker::DockerContainerId::K8sGroup());
  });
  ASSERT_TRUE(WaitFor([&] { return on->isEnabled(); }));
}

TEST_F(K8sPages, TurnOnForcesTheSwitchWhenTheSavedConfigurationIsAlreadyOn) {
  // Saved with Kubernetes on, applied without it: the page is disabled and a plain switch
  // would have nothing to change.
  OnMain([&] {
    // Only `saved` turns Kubernetes on. The page goes by the applied configuration, which is why
    // it shows "Turn On" although the saved value is already true.
    wire::VmConfig saved;
    saved.k8sEnable = true;
    wire::VmConfig applied;
    vm->config.Set(saved);
    vm->appliedConfig.Set(applied);
    vm->containers.Set(std::vector<ContainerRecord>{ui::DockerMachine(ContainerState::running)});
  });
  K8sPage page(Env(), K8sTab::services);
  page.resize(800, 500);
  page.show();
  ASSERT_TRUE(WaitFor([&] { return page.wrapper()->spec().show == K8sWrapperShow::disabled; }));
  QTest::mouseClick(page.wrapper()->turnOnButton(), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return fx->Count("ContainerRestart") == 1; }));
  // One configuration is sent even though it equals the saved one; skipping it as unchanged would
  // leave the cluster off.
  ASSERT_EQ(fx->sentConfigs().size(), 1u);
  EXPECT_TRUE(fx->sentConfigs()[0].k8sEnable);
  // The test never sets the applied value itself after the click, so this shows that the switch
  // and restart reached it.
  EXPECT_TRUE((*vm->appliedConfig)->k8sEnable);
}

TEST_F(K8sPages, RowButtonsAreReachedFromTheKeyboard) {
  Cluster(ContainerState::running, true);
  // The coredns pod makes the page count the cluster as up but stays hidden, so the wait below
  // expects 3 rows: one heading and two pods.
  Pods({Pod("default", "web"), Pod("default", "api"), Pod("kube-system", "coredns")});
  K8sPage page(Env(), K8sTab::pods);
  page.resize(800, 400);
  page.show();
  ASSERT_TRUE(WaitFor([&] { return Shown(page).size() == 3; }));
  page.list()->setFocus();
  // Typing a name makes that pod the current row; Return is its info button.
  QTest::keyClicks(page.list(), "web");
  ASSERT_EQ(page.list()->selection(), (std::set<std::string>{"default/web"}));
  QTest::keyClick(page.list(), Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return page.popover() && page.popover()->isVisible(); }));
  EXPECT_EQ(page.popover()->objectName(), "podPopover");
  QTest::keyClick(page.popover(), Qt::Key_Escape);
  // Closing is waited for, since the pointer is not promised to be null as soon as Escape returns.
  ASSERT_TRUE(WaitFor([&] { return page.popover() == nullptr; }));

  // The menu key opens the current row's menu, the one a right click on it shows.
  auto texts = [](QMenu* m) {
    std::vector<std::string> out;
    for (QAction* a : m->actions()) {
      if (!a->isSeparator()) out.push_back(a->text().toStdString());
    }
    return out;
  };
  // Taken before the key event, to have something to compare the opened menu with.
  std::unique_ptr<QMenu> byMouse =
      page.list()->menuAt(page.list()->visualRect(page.list()->indexOfId("default/web")).center());
  ASSERT_NE(byMouse, nullptr);
  std::vector<std::string> byKey;
  // Must be armed before the event is sent: sendEvent() below does not return until the menu
  // closes, so the timer has to read the entries and close it from inside that wait.
  QTimer::singleShot(200, [&] {
    if (auto* m = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
      byKey = texts(m);
      m->close();
    }
  });
  // The position 0,0 says nothing about the row. With the Keyboard reason the menu has to come
  // from the current row, "default/web".
  QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(0, 0), QPoint(0, 0));
  QApplication::sendEvent(page.list(), &key);
  EXPECT_FALSE(byKey.empty());
  EXPECT_EQ(byKey, texts(byMouse.get()));

  // Delete is the trash button: the current row alone when it is not selected with others.
  QTest::keyClick(page.list(), Qt::Key_Delete);
  ASSERT_TRUE(WaitFor([&] { return fx->Count("K8sPodDelete") == 1; }));
  // The next delete includes "default/web" again, and a pod that is still marked is not deleted a
  // second time, so its mark must be gone first.
  ASSERT_TRUE(WaitFor([&] { return tracker->ongoingK8sActions.size() == 0u; }));
  page.list()->selectIds({"default/web", "default/api"});
  QTest::keyClick(page.list(), Qt::Key_Backspace);
  // One delete from before plus two for the selection. The fixture leaves the pod list as it was,
  // so "default/web" can be deleted twice.
  ASSERT_TRUE(WaitFor([&] { return fx->Count("K8sPodDelete") == 3; }));
  (void)Until([&] { return fx->Count("K8sPodDelete") == 3; });
  EXPECT_EQ(fx->Count("K8sPodDelete"), 3);
}

TEST_F(K8sPages, FilterSwitchChangesBothTabsAndSearchFindsNothing) {
  Cluster(ContainerState::running, true);
  Pods({Pod("default", "web"), Pod("kube-system", "coredns")});
  vm->k8sServices.Set(std::vector<K8SService>{Svc("default", "kubernetes", "ClusterIP", 443),
                                              Svc("kube-system", "kube-dns", "ClusterIP", 53),
                                              Svc("default", "web", "NodePort", 80, 30080)});
  K8sPage pods(Env(), K8sTab::pods);
  K8sPage services(Env(), K8sTab::services);
  // Both pages fill their lists before they are shown. With the filter on, one heading and one row
  // remain in each.
  ASSERT_TRUE(WaitFor([&] { return Shown(pods).size() == 2 && Shown(services).size() == 2; }));
  // The filter hides "default/kubernetes" as well as the kube-system service, though its namespace
  // is an ordinary one.
  EXPECT_EQ(Shown(services), (std::vector<std::string>{"#default", "default/web"}));

  K8sFilterView filter(store.get());
  EXPECT_EQ(filter.toggle()->text(), "Show system namespace");
  EXPECT_FALSE(filter.toggle()->isChecked());
  filter.toggle()->click();
  // The store is written within the click, while the lists follow later and need a wait.
  EXPECT_TRUE(store->Get(prefs::kK8sFilterShowSystemNs));
  // Pods now have two headings and two rows, services two headings and three rows.
  ASSERT_TRUE(WaitFor([&] { return Shown(pods).size() == 4 && Shown(services).size() == 5; }));
  EXPECT_EQ(Shown(pods), (std::vector<std::string>{"#default", "default/web", "#kube-system",
                                                   "kube-system/coredns"}));
  EXPECT_EQ(Shown(services),
            (std::vector<std::string>{"#default", "default/kubernetes", "default/web",
                                      "#kube-system", "kube-system/kube-dns"}));
  // A view opened later starts with the stored value.
  K8sFilterView again(store.get());
  EXPECT_TRUE(again.toggle()->isChecked());

  // Needed for the hint checks below: isVisible() is false for any child of a window that has not
  // been shown.
  pods.show();
  pods.searchField()->setText("zzz");
  ASSERT_TRUE(WaitFor([&] { return pods.emptyTitle() == "No Results"; }));
  EXPECT_FALSE(pods.hintBox()->isVisible());
  EXPECT_TRUE(pods.subtitleLabel()->text().isEmpty());
  pods.resize(800, 500);
  Shot(&pods, "pods-no-results.png");
  // Only system pods, with the switch off again: "No Pods" and the hint.
  filter.toggle()->click();
  EXPECT_FALSE(again.toggle()->isChecked() && store->Get(prefs::kK8sFilterShowSystemNs));
  // The one pod is a system pod, so the cluster counts as up while the filtered list is empty.
  Pods({Pod("kube-system", "coredns")});
  // With search text left in the field the title would be "No Results" again, not "No Pods".
  pods.searchField()->clear();
  ASSERT_TRUE(WaitFor([&] { return pods.emptyTitle() == "No Pods"; }));
  EXPECT_TRUE(pods.hintBox()->isVisible());
  Shot(&pods, "pods-empty.png");
  filter.resize(filter.sizeHint());
  Shot(&filter, "k8s-filter.png");
}

// Whether an action takes the whole selection depends on the row it starts from: a selected row
// stands for all selected rows, any other row for itself.
TEST_F(K8sPages, DeleteActsOnTheSelectionOrOnTheRowAlone) {
  Cluster(ContainerState::running, true);
  Pods({Pod("default", "a"), Pod("default", "b"), Pod("default", "c"), Pod("default", "d"),
        Pod("kube-system", "coredns")});
  K8sPage page(Env(), K8sTab::pods);
  page.resize(800, 500);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  ASSERT_TRUE(WaitFor([&] { return Shown(page).size() == 5; }));
  page.list()->selectIds({"default/a", "default/b", "default/c"});
  ASSERT_EQ(page.list()->selection().size(), 3u);

  // The trash button of a selected row deletes the three selected pods.
  QTest::mouseClick(page.list()->viewport(), Qt::LeftButton, {},
                    page.trashButtonRect("default/b").center());
  ASSERT_TRUE(WaitFor([&] { return fx->Count("K8sPodDelete") == 3; }));
  // An unselected row deletes only itself, through its menu.
  page.runMenu("default/d", K8sMenuAction::kDelete);
  // Three from the selection plus one. Had the menu acted on the selection too, the count would
  // have passed 4.
  ASSERT_TRUE(WaitFor([&] { return fx->Count("K8sPodDelete") == 4; }));
  (void)Until([&] { return fx->Count("K8sPodDelete") == 4; });
  EXPECT_EQ(fx->Count("K8sPodDelete"), 4);
  EXPECT_EQ(tracker->ongoingK8sActions.size(), 0u);  // every mark taken back
  // Neither the click on the trash button nor the menu action changed the selection.
  EXPECT_EQ(page.list()->selection().size(), 3u);
}

TEST_F(K8sPages, BusyRowDisablesDeleteAndSpinsItsTrash) {
  Cluster(ContainerState::running, true);
  Pods({Pod("default", "web"), Pod("kube-system", "coredns")});
  K8sPage page(Env(), K8sTab::pods);
  page.resize(800, 400);
  page.show();
  ASSERT_TRUE(WaitFor([&] { return Shown(page).size() == 2; }));
  // Marks the pod busy without a delete running. The menu is built anew on each MenuOf() call, so
  // it reads the mark as it is at that moment.
  tracker->ongoingK8sActions.Begin(K8SResourceId::Pod("default", "web"),
                                   K8SResourceAction::delete_);
  EXPECT_EQ(MenuOf(page, "default/web").front(), "Delete (off)");
  // runMenu() calls the action directly and does not go through the disabled entry, so the page
  // has to check the mark itself.
  page.runMenu("default/web", K8sMenuAction::kDelete);  // a busy pod is not deleted again
  (void)Until([&] { return fx->Count("K8sPodDelete") == 0; });
  EXPECT_EQ(fx->Count("K8sPodDelete"), 0);
  tracker->ongoingK8sActions.End(K8SResourceId::Pod("default", "web"));
  EXPECT_EQ(MenuOf(page, "default/web").front(), "Delete");
}

TEST_F(K8sPages, PodMenuFollowsTheStatusAndRunsItsActions) {
  Cluster(ContainerState::running, true);
  // Three cases: a healthy pod, one that waits in a crash loop but has an IP, and one that runs
  // without an IP.
  Pods({Pod("default", "web"), Pod("default", "crash", "CrashLoopBackOff"),
        Pod("default", "noip", std::nullopt, std::nullopt), Pod("kube-system", "coredns")});
  K8sPage page(Env(), K8sTab::pods);
  page.resize(800, 500);
  page.show();
  ASSERT_TRUE(WaitFor([&] { return Shown(page).size() == 4; }));
  // The crashing pod loses the terminal and the browser, which need a running container, but keeps
  // "Copy>IP" because its address is known.
  EXPECT_EQ(
      MenuOf(page, "default/crash"),
      (std::vector<std::string>{"Delete", "Get Info", "Show Logs", "Open Terminal (off)",
                                "Open in Browser (off)", "Copy>Name", "Copy>Domain", "Copy>IP"}));
  EXPECT_EQ(MenuOf(page, "default/noip").back(), "Copy>IP (off)");

  page.runMenu("default/web", K8sMenuAction::kOpenTerminal);
  ASSERT_EQ(terminals.size(), 1u);
  // The arguments name the context and the namespace outright, so the command does not depend on
  // what kubectl has set as current.
  EXPECT_EQ(terminals[0], (std::vector<std::string>{"exec", "--context", "tamsider", "-it", "-n",
                                                    "default", "pod/web", "--", "sh"}));
  page.runMenu("default/crash", K8sMenuAction::kOpenTerminal);  // not running: nothing
  EXPECT_EQ(terminals.size(), 1u);
  page.runMenu("default/web", K8sMenuAction::kShowLogs);
  EXPECT_EQ(appUrls, (std::vector<std::string>{"k8s/pod-logs/ZGVmYXVsdC93ZWI"}));
  page.runMenu("default/web", K8sMenuAction::kOpenInBrowser);
  EXPECT_EQ(webUrls, (std::vector<std::string>{"http://10.42.0.9"}));
  // The action checks for the address itself, since runMenu() does not look at whether the entry
  // is enabled.
  page.runMenu("default/noip", K8sMenuAction::kOpenInBrowser);  // no IP: opens nothing
  EXPECT_EQ(webUrls.size(), 1u);
  page.runMenu("default/web", K8sMenuAction::kCopyName);
  page.runMenu("default/web", K8sMenuAction::kCopyIp);
  EXPECT_EQ(copied, (std::vector<std::string>{"web", "10.42.0.9"}));

  page.openInfo("default/web");
  ASSERT_TRUE(WaitFor([&] { return page.popover() && page.popover()->isVisible(); }));
  EXPECT_EQ(page.popover()->objectName(), "podPopover");
  Shot(page.popover(), "pod-popover.png");
  QTest::keyClick(page.popover(), Qt::Key_Escape);
  ASSERT_TRUE(WaitFor([&] { return page.popover() == nullptr; }));
}

// The browser button: present for a web service, absent for an ExternalName one (a name for
// another host, served nowhere here); its tooltip, its glyph, and Ctrl+Return on the current row.
TEST_F(K8sPages, ServiceBrowserButtonByMouseTooltipAndKeyboard) {
  Cluster(ContainerState::running, true);
  Pods({Pod("kube-system", "coredns")});
  vm->k8sServices.Set(std::vector<K8SService>{Svc("default", "ext", "ExternalName", 80),
                                              Svc("default", "np", "NodePort", 80, 30080)});
  K8sPage page(Env(), K8sTab::services);
  page.resize(800, 500);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  ASSERT_TRUE(WaitFor([&] { return Shown(page).size() == 3; }));
  // A null rectangle is how the page reports that a row has no browser button.
  EXPECT_TRUE(page.browserButtonRect("default/ext").isNull());
  const QRect button = page.browserButtonRect("default/np");
  ASSERT_TRUE(button.isValid());

  // Where the ExternalName row's button would be, a click opens nothing.
  const QRect none = page.infoButtonRect("default/ext").translated(-button.width() - 6, 0);
  QTest::mouseClick(page.list()->viewport(), Qt::LeftButton, {}, none.center());
  (void)Until([&] { return webUrls.empty(); });
  EXPECT_TRUE(webUrls.empty());
  QTest::mouseClick(page.list()->viewport(), Qt::LeftButton, {}, button.center());
  // The address uses the node port 30080 on localhost, not the service port 80 or the cluster IP.
  EXPECT_EQ(webUrls, (std::vector<std::string>{"http://localhost:30080"}));

  QHelpEvent tip(QEvent::ToolTip, button.center(),
                 page.list()->viewport()->mapToGlobal(button.center()));
  // The tooltip belongs to a painted button, so the event goes to the viewport, and the text is
  // read back from there.
  QApplication::sendEvent(page.list()->viewport(), &tip);
  EXPECT_EQ(page.list()->viewport()->toolTip(), "Open in Browser");

  // Ctrl+Return on the current row is the button; on the ExternalName row it does nothing.
  page.list()->setCurrentIndex(page.list()->indexOfId("default/np"));
  QTest::keyClick(page.list(), Qt::Key_Return, Qt::ControlModifier);
  // One from the mouse click and one from the key. The ExternalName row below must leave it at 2.
  EXPECT_EQ(webUrls.size(), 2u);
  EXPECT_EQ(page.popover(), nullptr);  // not the info button
  page.list()->setCurrentIndex(page.list()->indexOfId("default/ext"));
  QTest::keyClick(page.list(), Qt::Key_Return, Qt::ControlModifier);
  EXPECT_EQ(webUrls.size(), 2u);
  Shot(&page, "services-browser-button.png");
}

TEST_F(K8sPages, ServiceBrowserNeedsTheBridgeUnlessExposed) {
  Cluster(ContainerState::running, true);
  // Starts from a copy so that Kubernetes stays on. Only the saved configuration loses the bridge;
  // the applied one still has it, so the results below follow the saved value.
  wire::VmConfig off = **vm->config;
  off.networkBridge = false;
  vm->config.Set(off);
  Pods({Pod("kube-system", "coredns")});
  vm->k8sServices.Set(std::vector<K8SService>{Svc("default", "cip", "ClusterIP", 80),
                                              Svc("default", "np", "NodePort", 80, 30080)});
  K8sPage page(Env(), K8sTab::services);
  page.resize(800, 500);
  page.show();
  ASSERT_TRUE(WaitFor([&] { return Shown(page).size() == 3; }));
  // Without the bridge a ClusterIP service has no reachable address, so opening and copying the
  // address are off, while the bare cluster IP can still be copied.
  EXPECT_EQ(MenuOf(page, "default/cip"),
            (std::vector<std::string>{"Delete", "Get Info", "Open in Browser (off)", "Copy>Name",
                                      "Copy>Address (off)", "Copy>Cluster IP"}));
  page.runMenu("default/cip", K8sMenuAction::kOpenInBrowser);
  EXPECT_TRUE(webUrls.empty());
  page.runMenu("default/np", K8sMenuAction::kOpenInBrowser);
  // The NodePort service is reached through localhost and so works without the bridge.
  EXPECT_EQ(webUrls, (std::vector<std::string>{"http://localhost:30080"}));
  page.runMenu("default/np", K8sMenuAction::kDelete);
  ASSERT_TRUE(WaitFor([&] { return fx->Count("K8sServiceDelete") == 1; }));
  page.openInfo("default/np");
  ASSERT_TRUE(WaitFor([&] { return page.popover() && page.popover()->isVisible(); }));
  EXPECT_EQ(page.popover()->objectName(), "servicePopover");
  Shot(page.popover(), "service-popover.png");
  Shot(&page, "services-offscreen.png");
}

TEST_F(K8sPages, GroupRowTogglesKubernetesAndGoesToTheTabs) {
  Cluster(ContainerState::running, false);
  K8sGroupRow row(Env());
  row.setGroup({false});
  EXPECT_EQ(row.toggleButton()->toolTip(), "Start Kubernetes");
  auto texts = [&] {
    std::vector<std::string> out;
    // A new menu for each call, so the texts follow the row's present state; a disabled entry ends
    // in "-".
    std::unique_ptr<QMenu> m = row.menu();
    for (QAction* a : m->actions()) {
      if (!a->isSeparator()) out.push_back(a->text().toStdString() + (a->isEnabled() ? "" : "-"));
    }
    return out;
  };
  EXPECT_EQ(texts(), (std::vector<std::string>{"Start", "Go to Pods", "Go to Services"}));
  row.run(K8sGroupAction::kGoToServices);
  // The row changes tabs by writing the selected tab's name to the settings, using the same names
  // under which the pages are registered.
  EXPECT_EQ(store->Get(prefs::kRootSelectedTab), "k8s-services");
  row.run(K8sGroupAction::kGoToPods);
  EXPECT_EQ(store->Get(prefs::kRootSelectedTab), "k8s-pods");

  row.run(K8sGroupAction::kStart);
  ASSERT_TRUE(WaitFor([&] { return fx->Count("ContainerRestart") == 1; }));
  // The mark must be gone before the group is shown as running, or the "Stop" entry read below
  // would be disabled and end in "-".
  ASSERT_TRUE(WaitFor([&] { return !row.spec().toggle.inProgress; }));
  row.setGroup({true});
  EXPECT_EQ(row.toggleButton()->toolTip(), "Stop Kubernetes");
  EXPECT_EQ(texts().front(), "Stop");
  row.resize(600, 48);
  Shot(&row, "k8s-group-row.png");

  // While the group is busy the toggle and its menu item are off; the gear stays usable.
  OnMain([&] {
    tracker->ongoingDockerContainerActions.Begin(actiontracker::DockerContainerId::K8sGroup(),
                                                 actiontracker::DKContainerAction::kStop);
  });
  ASSERT_TRUE(WaitFor([&] { return row.spec().toggle.inProgress; }));
  EXPECT_FALSE(row.toggleButton()->isEnabled());
  EXPECT_TRUE(row.gearButton()->isEnabled());
  EXPECT_EQ(texts(), (std::vector<std::string>{"Stop-", "Go to Pods", "Go to Services"}));
}

}  // namespace
}  // namespace app::k8s::qt

// Has its own main because widgets need a QApplication, which must exist before any test creates
// one and outlive them all.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The local variable `app` does not get in the way here: a name in front of `::` is looked up
  // among namespaces and types only.
  app::ui::EnsureIconTheme();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
