// The real main window driven by the real view model, on Xvfb with openbox. The view model's
// ports are the scripted fixtures of fixture.h until the GUI rig drives the window with the
// real service. Each check asserts the widget tree first, then saves a screenshot.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>

#include "app/main/pages.h"
#include "app/shell/qt/testkit.h"
#include "app/ui/qt/aklist.h"
#include "app/ui/qt/fixture.h"
#include "app/ui/qt/mainwindow.h"
#include "app/ui/qt/views.h"

namespace app::ui {
namespace {

using ::app::ui::testkit::Has;
using ::app::ui::testkit::Idle;
using ::app::ui::testkit::Shot;
using ::app::ui::testkit::Until;
using ::app::ui::testkit::VisibleTexts;
using ::app::ui::testkit::WaitFor;

using state::VmState;

std::vector<std::string> Buttons(QMessageBox* b) {
  std::vector<std::string> out;
  for (QAbstractButton* x : b->buttons()) out.push_back(x->text().toStdString());
  return out;
}

docker::DKContainer Container(std::string id, std::string name) {
  docker::DKContainer c;
  c.id = std::move(id);
  c.names = {"/" + name};
  c.state = "running";
  return c;
}

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home.isValid());
    fx = std::make_unique<Fixture>(main, home.path().toStdString());
  }
  void TearDown() override {
    w.reset();
    Idle();
  }

  std::string Home() const { return home.path().toStdString(); }

  void OpenStore() {
    if (store) return;
    auto s = prefs::Store::Open(main, Home() + "/.config/dev.tamsider.app/settings.json");
    ASSERT_TRUE(s.has_value());
    store = std::move(*s);
  }

  std::unique_ptr<MainWindow> NewWindow() {
    MainWindowEnv env;
    env.main = &main;
    env.vm = vm.get();
    env.prefs = store.get();
    env.openMainWindowCount = &windows;
    env.homeDir = Home();
    env.log = [this](const std::string& l) { logLines.push_back(l); };
    env.openAppUrl = [this](const std::string& p) { appUrls.push_back(p); };
    env.openWebUrl = [this](const std::string& u) { webUrls.push_back(u); };
    env.openFolder = [this](const std::string& f) { folders.push_back(f); };
    env.quitImmediately = [this] { quits++; };
    env.quitWhenReportCloses = [this] { quitsAfterReport++; };
    env.pages = ApplicationPages();
    return std::make_unique<MainWindow>(env);
  }

  void Open() {
    OpenStore();
    vm = std::make_unique<vm::VmViewModel>(fx->Deps());
    fx->Attach(vm.get());
    w = NewWindow();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    w->activateWindow();
    (void)QTest::qWaitForWindowActive(w.get(), 3000);
  }

  bool WaitState(VmState s) {
    return WaitFor([&] { return *vm->state == s; });
  }

  void Run() {
    fx->SendReady();
    fx->SendMachines({DockerMachine()});
    ASSERT_TRUE(WaitState(VmState::running));
    Idle();
  }

  void ClickTab(const std::string& label) {
    QListWidget* s = w->sidebar();
    for (int i = 0; i < s->count(); ++i) {
      if (s->item(i)->text().toStdString() == label && (s->item(i)->flags() & Qt::ItemIsEnabled)) {
        QTest::mouseClick(s->viewport(), Qt::LeftButton, {},
                          s->visualItemRect(s->item(i)).center());
        Idle();
        return;
      }
    }
    ADD_FAILURE() << "no tab " << label;
  }

  std::string SelectedTab() {
    auto sel = w->sidebar()->selectedItems();
    return sel.isEmpty() ? "" : sel.front()->text().toStdString();
  }

  std::vector<std::string> VisibleToolbar() {
    std::vector<std::string> out;
    for (QAction* a : w->toolbar()->actions()) {
      if (a->isVisible() && !a->objectName().isEmpty())
        out.push_back(a->objectName().toStdString());
    }
    return out;
  }

  QMessageBox* WaitBox(bool setup = false) {
    WaitFor([&] {
      QMessageBox* b = setup ? w->setupBox() : w->errorBox();
      return b && b->isVisible();
    });
    Idle();
    return setup ? w->setupBox() : w->errorBox();
  }

  QTemporaryDir home;
  QtExecutor main;
  std::unique_ptr<Fixture> fx;
  std::unique_ptr<vm::VmViewModel> vm;
  std::unique_ptr<prefs::Store> store;
  std::unique_ptr<MainWindow> w;
  int windows = 0;
  std::vector<std::string> appUrls, webUrls, folders, logLines;
  int quits = 0, quitsAfterReport = 0;
};

TEST_F(Window, NotRunningShowsStartAndReturnPressesIt) {
  Open();
  ASSERT_TRUE(WaitState(VmState::starting));
  EXPECT_EQ(windows, 1);
  EXPECT_TRUE(Has(logLines, "notification request granted: true"));
  fx->Exit(ExitReason::Status(0));
  ASSERT_TRUE(WaitState(VmState::stopped));
  Idle();
  StateWrapper* wr = w->wrapperOf("docker");
  ASSERT_TRUE(wr->isVisible());
  auto texts = VisibleTexts(wr);
  EXPECT_TRUE(Has(texts, "Service Not Running"));
  EXPECT_TRUE(Has(texts, "Start"));
  EXPECT_TRUE(wr->startButton()->isVisible() && wr->startButton()->isEnabled());
  EXPECT_EQ(SelectedTab(), "Containers");
  EXPECT_EQ(VisibleToolbar(), std::vector<std::string>{"Filter"});
  EXPECT_FALSE(w->actionOf(ToolbarItemId::dockerFilter)->isEnabled());
  EXPECT_EQ(w->errorBox(), nullptr);  // a clean exit shows nothing
  EXPECT_GE(w->splitter()->sizes().at(0), 165);
  Shot(w.get(), "main-not-running.png");
  const int spawns = fx->Count("run " + Home() + "/vodu spawn-daemon");
  QTest::keyClick(w.get(), Qt::Key_Return);
  ASSERT_TRUE(WaitState(VmState::starting));
  EXPECT_EQ(fx->Count("run " + Home() + "/vodu spawn-daemon"), spawns + 1);
  EXPECT_EQ(wr->spec().label, "Starting");
}

TEST_F(Window, ProgressStates) {
  fx->holdSpawn = true;
  Open();
  ASSERT_TRUE(WaitState(VmState::spawning));
  (void)Until([&] { return Has(VisibleTexts(w->wrapperOf("docker")), "Updating"); });
  EXPECT_TRUE(Has(VisibleTexts(w->wrapperOf("docker")), "Updating"));
  EXPECT_FALSE(w->wrapperOf("docker")->startButton()->isVisible());
  Shot(w.get(), "main-updating.png");
  fx->FinishSpawn();
  ASSERT_TRUE(WaitState(VmState::starting));
  (void)Until([&] { return Has(VisibleTexts(w->wrapperOf("docker")), "Starting"); });
  EXPECT_TRUE(Has(VisibleTexts(w->wrapperOf("docker")), "Starting"));
  Shot(w.get(), "main-starting.png");
  fx->SendContainers({Container("c1", "web"), Container("c2", "db")});
  Run();
  StateWrapper* wr = w->wrapperOf("docker");
  EXPECT_EQ(wr->currentWidget(), wr->content());
  EXPECT_TRUE(w->containersList()->isVisible());
  EXPECT_EQ(w->containersList()->model().rowCount({}), 2);
  EXPECT_TRUE(w->actionOf(ToolbarItemId::dockerFilter)->isEnabled());
  EXPECT_EQ(fx->Count("StartSetup"), 1);
  EXPECT_EQ(w->errorBox(), nullptr);
  EXPECT_EQ(w->setupBox(), nullptr);  // an empty SetupInfo asks nothing
  Shot(w.get(), "main-running.png");
  fx->holdStop = true;
  main.Post([this] { vm->restart().Detach(); });
  ASSERT_TRUE(WaitState(VmState::stopping));
  (void)Until([&] { return Has(VisibleTexts(wr), "Restarting"); });
  EXPECT_TRUE(Has(VisibleTexts(wr), "Restarting"));
  Shot(w.get(), "main-restarting.png");
  fx->AnswerStop();
  fx->Exit(ExitReason::Status(0));
  ASSERT_TRUE(WaitState(VmState::spawning));  // the restart spawns again
  (void)Until([&] { return Has(VisibleTexts(wr), "Restarting"); });
  EXPECT_TRUE(Has(VisibleTexts(wr), "Restarting"));
  fx->FinishSpawn();
  ASSERT_TRUE(WaitFor([&] { return !*vm->isVmRestarting; })) << [&] {
    std::string all;
    for (const std::string& c : fx->calls()) all += c + "\n";
    for (const std::string& l : fx->logLines()) all += "log: " + l + "\n";
    return all;
  }();
  Run();
  main.Post([this] { vm->stop().Detach(); });
  ASSERT_TRUE(WaitState(VmState::stopping));
  (void)Until([&] { return Has(VisibleTexts(wr), "Stopping"); });
  EXPECT_TRUE(Has(VisibleTexts(wr), "Stopping"));
  EXPECT_FALSE(w->actionOf(ToolbarItemId::dockerFilter)->isEnabled());
  Shot(w.get(), "main-stopping.png");
}

TEST_F(Window, StoredTabThatNamesNoTab) {
  OpenStore();
  ASSERT_TRUE(store->Set(prefs::kRootSelectedTab, "foo").has_value());
  Open();
  EXPECT_TRUE(w->sidebar()->selectedItems().isEmpty());
  EXPECT_EQ(w->currentPage()->objectName(), "page-none");
  EXPECT_TRUE(VisibleToolbar().empty());
  Shot(w.get(), "main-no-tab.png");
  EXPECT_EQ(store->Get(prefs::kRootSelectedTab), "foo");  // left as it is
  ClickTab("Services");
  EXPECT_EQ(store->Get(prefs::kRootSelectedTab), "k8s-services");
}

TEST_F(Window, ErrorAlertAfterTheServiceWasKilled) {
  Open();
  Run();
  fx->WriteLog("vodu: started\nvodu: the virtual machine is running\n");
  fx->Exit(ExitReason::Signal(9));
  QMessageBox* box = WaitBox();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text().toStdString(), "Stopped unexpectedly: killed (SIGKILL)");
  EXPECT_EQ(box->informativeText().toStdString(),
            "vodu: started\nvodu: the virtual machine is running\n\n\nCheck logs for more "
            "details.");
  EXPECT_EQ(Buttons(box), (std::vector<std::string>{"OK", "Report"}));
  EXPECT_EQ(box->windowModality(), Qt::WindowModal);
  EXPECT_EQ(box->parentWidget(), w.get());
  Shot(w.get(), "main-error-alert.png");
  QTest::mouseClick(box->findChild<QPushButton*>("Report"), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return !vm->error->has_value(); }));
  (void)Until([&] { return appUrls == std::vector<std::string>{"bugreport"}; });
  EXPECT_EQ(appUrls, std::vector<std::string>{"bugreport"});
  EXPECT_EQ(quits + quitsAfterReport, 0);  // it ran before: the application keeps running
  EXPECT_EQ(w->errorBox(), nullptr);
}

TEST_F(Window, FailedFirstStartOffersQuit) {
  fx->spawnStatus = 1;
  Open();
  QMessageBox* box = WaitBox();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(Buttons(box).at(0), "Quit");
  QTest::mouseClick(box->buttons().at(0), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return quits == 1; }));
}

TEST_F(Window, LongMessagesAreShortened) {
  Open();
  Run();
  std::string log = "<" + std::string(2497, 'x') + ">";
  fx->WriteLog(log);
  fx->Exit(ExitReason::Signal(9));
  QMessageBox* box = WaitBox();
  ASSERT_NE(box, nullptr);
  const QString m = box->informativeText();
  // 2,529 characters (the log, two line breaks, the hint) show as 1,250, "…", 1,250.
  EXPECT_EQ(m.size(), 2501);
  EXPECT_EQ(m.left(2).toStdString(), "<x");
  EXPECT_EQ(m.mid(1250, 1).toStdString(), "…");
  EXPECT_TRUE(m.endsWith("\n\nCheck logs for more details."));
  EXPECT_EQ(m.count('x'), 1249 + 1250 - 30 - 1);
  QTest::mouseClick(box->buttons().at(0), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return !vm->error->has_value(); }));
}

TEST_F(Window, SetupAlerts) {
  fx->setup.alertProfileChanged = "~/.profile";
  Open();
  Run();
  QMessageBox* box = WaitBox(true);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text().toStdString(), "Shell profile changed");
  EXPECT_TRUE(box->informativeText().endsWith("\n\nsource ~/.profile"));
  Shot(w.get(), "main-profile-alert.png");
  QTest::mouseClick(box->buttons().at(0), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return !vm->presentProfileChanged->has_value(); }));
  EXPECT_TRUE(WaitFor([&] { return w->setupBox() == nullptr; }));
  main.Post([this] { vm->presentAddPaths.Set(vm::AddPathsAlert{{Home() + "/.tamsider/bin"}}); });
  box = WaitBox(true);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text().toStdString(), "Add tools to PATH");
  EXPECT_TRUE(box->informativeText().endsWith(QString::fromStdString(Home() + "/.tamsider/bin")));
  Shot(w.get(), "main-paths-alert.png");
  QTest::mouseClick(box->buttons().at(0), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return !vm->presentAddPaths->has_value(); }));
}

TEST_F(Window, EachTabShowsItsToolbarItems) {
  Open();
  Run();
  struct Case {
    std::string label;
    std::vector<std::string> want;
  } cases[] = {
      {"Volumes", {"Open Volumes", "New Volume"}},
      {"Images", {"Open Images"}},
      {"Pods", {"Enable Kubernetes", "Filter"}},
      {"Services", {"Filter"}},
      {"Machines", {"New Machine"}},
      {"Commands", {"Go to Docs"}},
      {"Containers", {"Filter"}},
  };
  for (const Case& c : cases) {
    ClickTab(c.label);
    (void)Until([&] { return VisibleToolbar() == c.want; });
    EXPECT_EQ(VisibleToolbar(), c.want) << c.label;
    EXPECT_EQ(SelectedTab(), c.label);
  }
}

TEST_F(Window, KeyboardReachesTheSidebarAndTheChoiceSurvivesARelaunch) {
  Open();
  // Tab moves the focus until it reaches the sidebar.
  for (int i = 0; i < 12 && !w->sidebar()->hasFocus(); ++i) {
    QWidget* f = QApplication::focusWidget();
    QTest::keyClick(f ? f : w.get(), Qt::Key_Tab);
  }
  ASSERT_TRUE(w->sidebar()->hasFocus());
  std::vector<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    QTest::keyClick(w->sidebar(), Qt::Key_Down);
    Idle();
    seen.push_back(SelectedTab());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Volumes", "Images", "Pods", "Services", "Machines",
                                            "Commands", "Commands", "Commands"}));
  EXPECT_EQ(store->Get(prefs::kRootSelectedTab), "cli");
  QTest::keyClick(w->sidebar(), Qt::Key_Up);
  QTest::keyClick(w->sidebar(), Qt::Key_Up);
  EXPECT_EQ(SelectedTab(), "Services");  // past the header "Linux"
  w.reset();
  auto again = NewWindow();
  again->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(again.get()));
  auto sel = again->sidebar()->selectedItems();
  ASSERT_EQ(sel.size(), 1);
  EXPECT_EQ(sel.front()->text().toStdString(), "Services");
  EXPECT_EQ(again->currentPage()->objectName(), "wrapper-k8s-services");
}

TEST_F(Window, ShortcutsOnlyWhileTheirItemIsEnabled) {
  fx->holdSpawn = true;
  Open();
  ClickTab("Machines");
  QTest::keyClick(w.get(), Qt::Key_N, Qt::ControlModifier);
  (void)Until([&] { return !(*vm->presentCreateMachine); });
  EXPECT_FALSE(*vm->presentCreateMachine);
  EXPECT_EQ(w->createMachineSheet(), nullptr);
  fx->FinishSpawn();
  Run();
  QTest::keyClick(w.get(), Qt::Key_N, Qt::ControlModifier);
  ASSERT_TRUE(
      WaitFor([&] { return w->createMachineSheet() && w->createMachineSheet()->isVisible(); }));
  EXPECT_TRUE(*vm->presentCreateMachine);
  w->createMachineSheet()->reject();
  ASSERT_TRUE(WaitFor([&] { return !*vm->presentCreateMachine; }));
  ClickTab("Images");
  QTest::keyClick(w.get(), Qt::Key_O, Qt::ControlModifier);
  ASSERT_TRUE(WaitFor([&] { return !folders.empty(); }));
  EXPECT_EQ(folders, std::vector<std::string>{Home() + "/Tamsider/docker/images"});
  ClickTab("Volumes");
  QTest::keyClick(w.get(), Qt::Key_N, Qt::ControlModifier);
  ASSERT_TRUE(WaitFor([&] { return *vm->presentCreateVolume; }));
  EXPECT_EQ(w->createMachineSheet(), nullptr);
}

// The split of the main window hidden last is where a new one starts: a sidebar collapsed
// there is opened once when the new window shows (logged), and one collapsed by hand later
// stays collapsed.
TEST_F(Window, ASidebarCollapsedInTheLastWindowIsOpenedOnceInTheNext) {
  auto opened = [&] { return std::count(logLines.begin(), logLines.end(), "open sidebar"); };
  Open();
  Run();
  EXPECT_FALSE(w->sidebarCollapsed());
  w->splitter()->setSizes({0, w->width()});
  EXPECT_TRUE(w->sidebarCollapsed());
  // Shown again: the collapse by hand stays.
  w->hide();
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  EXPECT_TRUE(w->sidebarCollapsed());
  EXPECT_EQ(opened(), 0);
  w->hide();
  // The next window starts from that split and opens its sidebar once.
  std::unique_ptr<MainWindow> next = NewWindow();
  next->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(next.get()));
  EXPECT_FALSE(next->sidebarCollapsed());
  EXPECT_GE(next->sidebar()->width(), 165);
  EXPECT_EQ(opened(), 1);
  Shot(next.get(), "window-sidebar-reopened.png");
  // A window after an open sidebar has nothing to open.
  next->hide();
  std::unique_ptr<MainWindow> third = NewWindow();
  third->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(third.get()));
  EXPECT_FALSE(third->sidebarCollapsed());
  EXPECT_EQ(opened(), 1);
}

// The status area says that live updates are off, and why, only while they are.
TEST_F(Window, TheStatusLineShowsOnlyWhileLiveUpdatesAreOff) {
  Open();
  Run();
  ASSERT_NE(w->liveUpdatesLine(), nullptr);
  EXPECT_FALSE(w->statusBar()->isVisible());
  const std::string line =
      "Live updates are off: the service runs without a session bus; checking the service "
      "every few seconds instead";
  main.Post([&] { vm->liveUpdatesOff.Set(line); });
  ASSERT_TRUE(WaitFor([&] { return w->statusBar()->isVisible(); }));
  EXPECT_TRUE(Has(VisibleTexts(w.get()), line));
  EXPECT_EQ(w->liveUpdatesLine()->accessibleName().toStdString(), line);
  EXPECT_GT(w->liveUpdatesLine()->width(), 300);
  Shot(w.get(), "window-live-updates-off.png");
  main.Post([&] { vm->liveUpdatesOff.Set(std::nullopt); });
  ASSERT_TRUE(WaitFor([&] { return !w->statusBar()->isVisible(); }));
  EXPECT_FALSE(Has(VisibleTexts(w.get()), line));
}

TEST_F(Window, UrlsRouteToTheContainersTab) {
  Open();
  ClickTab("Images");
  // Before the service runs: the selection survives the list's first rows.
  w->handleUrl("tamsider://docker/containers/abc");
  (void)Until([&] { return SelectedTab() == "Containers"; });
  EXPECT_EQ(SelectedTab(), "Containers");
  EXPECT_EQ(store->Get(prefs::kRootSelectedTab), "docker");
  fx->SendContainers({Container("def", "db"), Container("abc", "web")});
  Run();
  ASSERT_TRUE(WaitFor([&] { return w->containersList()->model().rowCount({}) == 2; }));
  EXPECT_EQ(w->containersList()->selection(), std::set<std::string>{"abc"});
  // While running, from another tab.
  ClickTab("Images");
  w->handleUrl("tamsider://docker/containers/def");
  (void)Until([&] { return SelectedTab() == "Containers"; });
  EXPECT_EQ(SelectedTab(), "Containers");
  EXPECT_EQ(w->containersList()->selection(), std::set<std::string>{"def"});
  // These change nothing.
  ClickTab("Images");
  for (const char* url :
       {"tamsider://docker/containers", "tamsider://main/volumes/x", "tamsider://main"}) {
    w->handleUrl(url);
    (void)Until([&] { return SelectedTab() == "Images"; });
    EXPECT_EQ(SelectedTab(), "Images") << url;
  }
  EXPECT_EQ(store->Get(prefs::kRootSelectedTab), "docker-images");
}

// A list of the kinds the pages will show: sections, a compose group, a selection.
struct DemoRow {
  std::string id, name, status;
  std::vector<DemoRow> kids;
  bool operator==(const DemoRow&) const = default;
};
std::string AKListId(const DemoRow& r) { return r.id; }
std::string AKListText(const DemoRow& r) { return r.name; }
const std::vector<DemoRow>* AKListChildren(const DemoRow& r) {
  return r.kids.empty() ? nullptr : &r.kids;
}

TEST(List, Demo) {
  QWidget win;
  win.setWindowTitle("AKList");
  win.resize(520, 420);
  auto* list = new AKList(AKList::Options{44, false, false}, &win);
  list->setGeometry(0, 0, 520, 420);
  list->setRowPainter([](QPainter* p, const QStyleOptionViewItem& o, const AKNode& n, bool sel) {
    const DemoRow* r = n.item<DemoRow>();
    const QRect rc = o.rect.adjusted(8, 6, -8, -6);
    QColor dot = PaletteQColor(PaletteColorOf(r->name));
    p->setRenderHint(QPainter::Antialiasing);
    p->setBrush(dot);
    p->setPen(Qt::NoPen);
    p->drawEllipse(QRect(rc.left(), rc.center().y() - 12, 24, 24));
    p->setPen(o.palette.color(sel ? QPalette::HighlightedText : QPalette::Text));
    p->drawText(rc.adjusted(34, 0, 0, -rc.height() / 2), Qt::AlignLeft | Qt::AlignBottom,
                QString::fromStdString(r->name));
    p->setPen(o.palette.color(sel ? QPalette::HighlightedText : QPalette::PlaceholderText));
    p->drawText(rc.adjusted(34, rc.height() / 2, 0, 0), Qt::AlignLeft | Qt::AlignTop,
                QString::fromStdString(r->status));
  });
  DemoRow compose{"compose:shop",
                  "shop",
                  "2 containers",
                  {{"c3", "shop-web-1", "Up 2 hours", {}}, {"c4", "shop-db-1", "Up 2 hours", {}}}};
  list->setSections(std::vector<AKSection<DemoRow>>{
      {"Running", {{"c1", "web", "Up 5 minutes", {}}, compose, {"c2", "cache", "Up 1 hour", {}}}},
      {"Stopped",
       {{"c5", "worker", "Exited (0) 1 day ago", {}},
        {"c6", "migrate", "Exited (1) 3 days ago", {}}}}});
  list->setExpanded(list->indexOfId("compose:shop"), true);
  list->selectIds({"c3"});
  win.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&win));
  EXPECT_EQ(list->selection(), std::set<std::string>{"c3"});
  EXPECT_EQ(list->model().rowCount({}), 7);
  EXPECT_EQ(list->visualRect(list->model().index(0, 0, {})).height(), 28);
  EXPECT_EQ(list->visualRect(list->indexOfId("c1")).height(), 44);
  Shot(&win, "list-demo.png");
}

}  // namespace
}  // namespace app::ui

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  app.setApplicationName("Tamsider");
  return RUN_ALL_TESTS();
}
