// The containers page in the real main window and view model, on Xvfb with openbox, with the
// scripted service of app/ui/qt/fixture.h: the Docker machine's states, the list, the search,
// the row buttons and menus and the calls they send. Each check asserts the widget tree first,
// then saves a screenshot.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <QToolTip>
#include <fstream>
#include <map>

#include "app/docker/qt/containersview.h"
#include "app/docker/qt/imagesview.h"
#include "app/docker/qt/pages.h"
#include "app/docker/qt/volumesview.h"
#include "app/docker/qt/widgets.h"
#include "app/k8s/qt/pages.h"
#include "app/shell/qt/testkit.h"
#include "app/state/uievent/uievent.h"
#include "app/ui/qt/aklist.h"
#include "app/ui/qt/fixture.h"
#include "app/ui/qt/mainwindow.h"
#include "app/ui/qt/qtexec.h"
#include "app/ui/qt/views.h"

namespace app::docker::qt {
namespace {

using ::app::ui::DockerMachine;
using ::app::ui::testkit::Has;
using ::app::ui::testkit::Idle;
using ::app::ui::testkit::ScreenshotDir;
using ::app::ui::testkit::Shot;
using ::app::ui::testkit::Until;
using ::app::ui::testkit::VisibleTexts;
using ::app::ui::testkit::WaitFor;

using state::VmState;

// Builds a container whose status and image follow from its state and name: "db" runs postgres,
// the others nginx. The name gets the leading slash that the Docker engine puts before names,
// which the "/web" search relies on. Tests that need another image overwrite the field afterwards.
DKContainer C(std::string id, std::string name, std::string state, StringMap labels = {}) {
  DKContainer c;
  c.id = std::move(id);
  c.names = {"/" + name};
  c.state = std::move(state);
  // Reads c.state because the parameter has been moved from by now.
  c.status = c.state == "running" ? "Up 2 minutes" : "Exited (0) 1 hour ago";
  c.image = name == "db" ? "postgres:16" : "nginx:latest";
  c.imageId = "sha256:0123";
  c.labels = std::move(labels);
  return c;
}

// The two labels Docker Compose puts on its containers. Containers sharing a project label end up
// under one row, keyed "compose:" and the project, such as "compose:shop".
StringMap Compose(const std::string& project, const std::string& service) {
  return {{"com.docker.compose.project", project}, {"com.docker.compose.service", service}};
}

// Five containers that tests also pick by position: 0 is web, 1 is db, 4 is old. Row counts and
// the "3 running" subtitle depend on this set, so a change here reaches many tests.
std::vector<DKContainer> Sample() {
  DKContainer web = C("aa11", "web", "running");
  DKPort p;
  p.privatePort = 80;
  p.publicPort = 8080;
  p.type = "tcp";
  DKPort q;
  q.privatePort = 53;
  q.publicPort = 5353;
  q.type = "udp";
  // Listed as 8080 then 5353, the reverse of their host port order, so that the list's own
  // ordering becomes visible.
  web.ports = {p, q};
  DKNetworkEndpointSettings ep;
  ep.ipAddress = "172.17.0.2";
  // Web is the one sample container with an address. The domain tip, the link button and the IP
  // copy need it.
  web.networkSettings = DKSummaryNetworkSettings{{{"bridge", ep}}};
  DKMountPoint m;
  m.type = DKMountType{"volume"};
  m.name = "webdata";
  m.destination = "/usr/share/nginx/html";
  // A named volume, which gives the Mount action a folder to open.
  web.mounts = {m};
  return {
      web, C("bb22", "db", "running"), C("cc33", "shop-api-1", "running", Compose("shop", "api")),
      C("dd44", "shop-worker-1", "exited", Compose("shop", "worker")), C("ee55", "old", "exited")};
}

// Runs the real main window and view model over a scripted service, in a fresh temporary home for
// each test. SetUp wires the parts and finds the containers page; a test then calls Run to bring
// the machine up and Show to deliver containers. What the window would open or log is recorded in
// vectors instead.
class ContainersWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home.isValid());
    fx = std::make_unique<ui::Fixture>(main, home.path().toStdString());
    // The settings file lies in the temporary home, so tests start from defaults and leave the
    // user's own settings alone.
    auto s = prefs::Store::Open(main, home.path().toStdString() + "/.config/settings.json");
    ASSERT_TRUE(s.has_value());
    store = std::move(*s);
    // Stored before the window is built, so that the window opens on the containers page.
    ASSERT_TRUE(store->Set(prefs::kRootSelectedTab, "docker"));
    vm = std::make_unique<vm::VmViewModel>(fx->Deps());
    // The view model is built from the fixture's dependencies, so the fixture can be tied to it
    // only now.
    fx->Attach(vm.get());
    ui::MainWindowEnv env;
    env.main = &main;
    env.vm = vm.get();
    env.prefs = store.get();
    env.openMainWindowCount = &windows;
    env.tracker = &tracker;
    env.homeDir = home.path().toStdString();
    // These callbacks record what would otherwise leave the application, so tests can compare
    // exact routes, addresses and folders. They capture this, so the window must go before the
    // vectors do.
    env.openAppUrl = [this](const std::string& p) { appUrls.push_back(p); };
    env.openWebUrl = [this](const std::string& u) { webUrls.push_back(u); };
    env.openFolder = [this](const std::string& f) { folders.push_back(f); };
    env.log = [this](const std::string& l) { logLines.push_back(l); };
    // The pages are registered before the window is constructed from env.
    AddPages(env.pages);
    k8s::qt::AddPages(env.pages);
    w = std::make_unique<ui::MainWindow>(env);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    // Key presses and default buttons need an active window. The result of the wait is dropped, so
    // a slow window manager does not fail the test here.
    w->activateWindow();
    (void)QTest::qWaitForWindowActive(w.get(), 3000);
    page = w->findChild<ContainersView*>();
    // Tests use page without checking it; a fatal failure in SetUp makes googletest skip the test
    // body.
    ASSERT_NE(page, nullptr);
  }
  // The window goes first, by hand. The counter and vectors it writes to are declared after it, so
  // plain member destruction would free them while the window still exists.
  void TearDown() override {
    w.reset();
    Idle();
  }
  // Brings the view model to running: the service reports ready with the given configuration, then
  // the Docker machine in the given state. A failed ASSERT ends this helper, not the test that
  // called it.
  void Run(machines::ContainerState docker = machines::ContainerState::running,
           wire::VmConfig config = {}) {
    fx->SendReady(std::move(config));
    fx->SendMachines({DockerMachine(docker)});
    ASSERT_TRUE(WaitFor([&] { return *vm->state == VmState::running; }));
    Idle();
  }
  // Delivers a container list and waits for the page to show content. On a page that already shows
  // content the wait is over at once, so tests that call this again wait for the rows they expect.
  void Show(std::vector<DKContainer> list) {
    fx->SendContainers(std::move(list));
    ASSERT_TRUE(WaitFor([&] { return page->currentState()->objectName() == "dockerContent"; }));
    Idle();
  }
  // The centre of the first region of `kind` on the row of `key`.
  std::optional<QPoint> RegionOf(const std::string& key, RowHit::Kind kind, int index = 0) {
    ui::AKList* l = page->list();
    const QRect r = l->visualRect(l->indexOfId(key));
    // Probes the row's middle line from the right edge leftwards, 2 px at a time, and returns the
    // first point that hits. That point lies close to the region's right edge. An empty rect has
    // its right before its left, so the loop does not run.
    for (int x = r.right(); x > r.left(); x -= 2) {
      const QPoint at(x, r.center().y());
      RowHit h = page->hitAt(at);
      // The index tells apart regions of one kind, such as the port buttons of a row.
      if (h.kind == kind && h.index == index) return at;
    }
    return std::nullopt;
  }
  // Counts recorded calls by their beginning, for calls whose text goes on with arguments.
  int Calls(const std::string& prefix) const {
    int n = 0;
    for (const std::string& c : fx->calls()) n += c.starts_with(prefix);
    return n;
  }

  // Declared first, so the temporary folder is removed last, after everything that keeps files in
  // it.
  QTemporaryDir home;
  // The store, the fixture and the tracker are given this executor, so it has to be declared
  // before them and outlive them.
  ui::QtExecutor main;
  std::unique_ptr<ui::Fixture> fx;
  std::unique_ptr<vm::VmViewModel> vm;
  std::unique_ptr<prefs::Store> store;
  actiontracker::ActionTracker tracker{main};
  std::unique_ptr<ui::MainWindow> w;
  // Owned by the window; it dangles once the window has been reset.
  ContainersView* page = nullptr;
  // The window environment holds a pointer to this counter.
  int windows = 0;
  std::vector<std::string> appUrls, webUrls, folders, logLines;
};

TEST_F(ContainersWindow, LoadingThenDockerDisabledAndReturnTurnsItOn) {
  fx->SendReady();
  // The virtual machine runs but no machine is listed yet, so the page cannot know Docker's state
  // and shows loading.
  fx->SendMachines({});
  ASSERT_TRUE(WaitFor([&] { return *vm->state == VmState::running; }));
  ASSERT_TRUE(WaitFor([&] { return page->currentState()->objectName() == "dockerLoading"; }));
  EXPECT_TRUE(WaitFor([&] { return Has(VisibleTexts(page), "Loading"); }));
  Shot(w.get(), "docker-loading.png");

  // The Docker machine is now known and stopped, which is a different page from loading.
  fx->SendMachines({DockerMachine(machines::ContainerState::stopped)});
  ASSERT_TRUE(WaitFor([&] { return page->currentState()->objectName() == "dockerDisabled"; }));
  const auto texts = VisibleTexts(page);
  EXPECT_TRUE(Has(texts, "Docker Disabled"));
  EXPECT_TRUE(Has(texts, "Turn On"));
  // The view's symbol is drawn (the theme's package icon).
  const auto* symbol = page->currentState()->findChild<QLabel*>("symbol");
  ASSERT_NE(symbol, nullptr);
  EXPECT_FALSE(symbol->pixmap().isNull());
  Shot(w.get(), "docker-disabled.png");
  // Nothing has started Docker so far, so the call counted below comes from the key press.
  EXPECT_EQ(fx->Count("ContainerStart"), 0);
  // Sent to the window and not to the button: Return has to reach "Turn On" as the default action.
  QTest::keyClick(w.get(), Qt::Key_Return);
  EXPECT_TRUE(WaitFor([&] { return fx->Count("ContainerStart") == 1; }));
}

TEST_F(ContainersWindow, ListSubtitleSectionsAndTypeSelect) {
  Run();
  Show(Sample());
  ui::AKList* l = page->list();
  ASSERT_TRUE(l->isVisible());
  // web, db and shop-api-1 run; shop-worker-1 and old have exited.
  EXPECT_EQ(page->subtitleLabel()->text(), "3 running");
  // The project, db and web run; the "Stopped" header and old follow.
  ASSERT_EQ(l->model().rowCount({}), 5);
  EXPECT_EQ(l->model().data(l->model().index(3, 0, {}), Qt::DisplayRole).toString(), "Stopped");
  const QModelIndex project = l->indexOfId("compose:shop");
  ASSERT_TRUE(project.isValid());
  l->expand(project);
  // Both services are children of the project, the exited worker too: a running project stays
  // whole instead of losing children to "Stopped".
  EXPECT_EQ(l->model().rowCount(project), 2);
  l->setFocus();
  // Typed into the list and not the search field, so this selects a row by name and filters
  // nothing.
  QTest::keyClicks(l, "db");
  EXPECT_TRUE(WaitFor([&] { return l->selection() == std::set<std::string>{"bb22"}; }));
  Shot(w.get(), "containers.png");
}

TEST_F(ContainersWindow, NoResultsAndEmpty) {
  Run();
  Show(Sample());
  // No sample container matches, and the page must then offer advice on the search rather than the
  // example meant for a list without containers.
  QTest::keyClicks(page->searchField(), "zzz");
  ASSERT_TRUE(WaitFor([&] { return Has(VisibleTexts(page), "No Results"); }));
  EXPECT_TRUE(Has(VisibleTexts(page), "Check the spelling or try a new search."));
  EXPECT_FALSE(Has(VisibleTexts(page), "Get started with an example"));
  EXPECT_FALSE(page->subtitleLabel()->isVisible());
  Shot(w.get(), "containers-no-results.png");
  // "/web" finds the container by its raw name.
  page->searchField()->setText("/web");
  ASSERT_TRUE(WaitFor([&] { return page->list()->isVisible(); }));
  EXPECT_TRUE(WaitFor([&] { return page->list()->model().rowCount({}) == 1; }));
  // Cleared first, so the next page results from the empty list and not from a search.
  page->searchField()->clear();
  fx->SendContainers({});
  ASSERT_TRUE(WaitFor([&] { return Has(VisibleTexts(page), "No Containers"); }));
  EXPECT_TRUE(Has(VisibleTexts(page), "Get started with an example"));
  Shot(w.get(), "containers-empty.png");
}

TEST_F(ContainersWindow, RowButtonsAndSelectionActions) {
  Run();
  Show(Sample());
  ui::AKList* l = page->list();
  // A port button opens its public port (the list orders ports by host port); the button's
  // click keeps the selection.
  l->selectIds({"bb22"});
  // Index 0 is 5353, the lower of the two host ports, although the sample lists 8080 first.
  auto port = RegionOf("aa11", RowHit::Kind::kPort, 0);
  ASSERT_TRUE(port);
  QTest::mouseClick(l->viewport(), Qt::LeftButton, {}, *port);
  EXPECT_TRUE(
      WaitFor([&] { return webUrls == std::vector<std::string>{"http://localhost:5353"}; }));
  EXPECT_EQ(l->selection(), std::set<std::string>{"bb22"});
  // Index 1 is the tcp port 8080; the udp port 5353 came first.
  auto udp = RegionOf("aa11", RowHit::Kind::kPort, 1);
  ASSERT_TRUE(udp);
  QTest::mouseClick(l->viewport(), Qt::LeftButton, {}, *udp);
  EXPECT_TRUE(WaitFor([&] { return webUrls.size() == 2; }));
  EXPECT_EQ(webUrls.back(), "http://localhost:8080");

  // Stop on a row of a three-row selection: three calls.
  l->selectIds({"aa11", "bb22", "ee55"});
  auto stop = RegionOf("aa11", RowHit::Kind::kStartStop);
  ASSERT_TRUE(stop);
  QTest::mouseClick(l->viewport(), Qt::LeftButton, {}, *stop);
  EXPECT_TRUE(WaitFor([&] { return fx->Count("DockerContainerStop") == 3; }));
  EXPECT_EQ(l->selection().size(), 3u);
  // An unselected row acts alone.
  page->runMenuAction("cc33", containers::MenuAction::kRestart, 0);
  EXPECT_TRUE(WaitFor([&] { return fx->Count("DockerContainerRestart") == 1; }));
  page->runMenuAction("aa11", containers::MenuAction::kRestart, 0);
  // aa11 belongs to the three selected rows: 1 + 3 = 4.
  EXPECT_TRUE(WaitFor([&] { return fx->Count("DockerContainerRestart") == 4; }));

  // A container selected with its own project gets no call of its own: the project stops.
  l->expand(l->indexOfId("compose:shop"));
  l->selectIds({"compose:shop", "cc33"});
  // Three stops were counted above, so the check compares with this number and not with zero.
  const int stopsBefore = fx->Count("DockerContainerStop");
  page->runMenuAction("compose:shop", containers::MenuAction::kStop, 0);
  // Stopping the project is recorded as one call that begins with "run ", whatever number of
  // containers it has.
  EXPECT_TRUE(WaitFor([&] { return Calls("run ") == 1; }));
  (void)Until([&] { return fx->Count("DockerContainerStop") == stopsBefore; });
  // cc33 was selected too, but its project's stop already covers it. A call of its own would stop
  // it twice.
  EXPECT_EQ(fx->Count("DockerContainerStop"), stopsBefore);

  // The menu's copies.
  page->runMenuAction("aa11", containers::MenuAction::kCopyId, 0);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "aa11");
  page->runMenuAction("aa11", containers::MenuAction::kCopyIp, 0);
  // The address of the sample's bridge endpoint.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "172.17.0.2");
  page->runMenuAction("compose:shop", containers::MenuAction::kCopyName, 0);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "shop");
  page->runMenuAction("aa11", containers::MenuAction::kShowLogs, 0);
  EXPECT_EQ(appUrls.back(), "docker/container-logs/aa11");
  page->runMenuAction("aa11", containers::MenuAction::kMount, 0);
  ASSERT_EQ(folders.size(), 1u);
  // The folder is named after the volume, not after the path at which the container mounts it.
  EXPECT_TRUE(folders[0].ends_with("/Tamsider/docker/volumes/webdata")) << folders[0];
}

TEST_F(ContainersWindow, QuickUpdatesKeepTheSearchAndTheSelectionWithoutFlicker) {
  // 300 containers, of which the search "svc-1" finds 111; events come faster than the rows'
  // builds, each stopping another of the found ones.
  auto list = [](int stopped) {
    std::vector<DKContainer> out = Sample();
    for (int i = 0; i < 300; ++i) {
      // Ids run from f1000 to f1299 beside the names svc-0 to svc-299, so svc-15 is f1015. At most
      // one of them is stopped, the one whose number was passed in.
      out.push_back(C("f" + std::to_string(1000 + i), "svc-" + std::to_string(i),
                      i == stopped ? "exited" : "running"));
    }
    return out;
  };
  Run();
  // No index equals -1, so all 300 run.
  Show(list(-1));
  ui::AKList* l = page->list();
  page->searchField()->setText("svc-1");
  // svc-1, the ten from svc-10 to svc-19 and the hundred from svc-100 to svc-199 make 111.
  ASSERT_TRUE(WaitFor([&] { return l->model().rowCount({}) == 111; }));
  l->selectIds({"f1015"});  // svc-15
  ASSERT_EQ(l->selection(), std::set<std::string>{"f1015"});
  // Every reload while the events come shows the found rows (with a "Stopped" header once one
  // of them stopped): never the whole list, never an empty one.
  std::vector<int> shown;
  // Notes the row count at each model reset, so that a passing wrong state is caught even if the
  // rows are right in the end.
  QObject::connect(&l->model(), &QAbstractItemModel::modelReset, l,
                   [&] { shown.push_back(l->model().rowCount({})); });
  // The baseline for counting how often the rows are applied during the events.
  const uint64_t applies = l->applies();
  // Twenty lists sent without waiting. Each stops one container and lets the one before run again,
  // so a build from an outdated list can be told from the last.
  for (int k = 100; k < 120; ++k) fx->SendContainers(list(k));
  // The last event stopped svc-119 alone: the rows end under its state.
  ASSERT_TRUE(WaitFor([&] {
    // Looked up on each try, because a reload can replace the tree's nodes.
    const ui::AKNode* n = l->model().tree().FindItem("f1119");
    const DockerListItem* it = n ? n->item<DockerListItem>() : nullptr;
    // 110 running rows, the "Stopped" header and svc-119 make 112.
    return it && it->container().state == "exited" && l->model().rowCount({}) == 112;
  }));
  Idle();
  // Despite the variable's name this container must be running: the list before the last had
  // stopped it, and the last one set it going again.
  const ui::AKNode* stillStopped = l->model().tree().FindItem("f1118");
  ASSERT_NE(stillStopped, nullptr);
  EXPECT_EQ(stillStopped->item<DockerListItem>()->container().state, "running");
  ASSERT_FALSE(shown.empty());
  // 111 is the found set with none stopped, 112 the same set with the header. The whole list or an
  // empty one would give another number.
  for (int rows : shown) EXPECT_TRUE(rows == 111 || rows == 112) << rows;
  // Twenty events may cause at most twenty applies; fewer means that some were merged.
  EXPECT_LE(l->applies() - applies, 20u);
  EXPECT_EQ(l->selection(), std::set<std::string>{"f1015"});
  EXPECT_EQ(page->searchField()->text(), "svc-1");
  // The subtitle counts the whole list and not just the found rows: 3 from the sample plus 300,
  // less the stopped one.
  EXPECT_EQ(page->subtitleLabel()->text(), "302 running");
}

TEST_F(ContainersWindow, InfoPopover) {
  Run();
  Show(Sample());
  auto info = RegionOf("aa11", RowHit::Kind::kInfo);
  ASSERT_TRUE(info);
  QTest::mouseClick(page->list()->viewport(), Qt::LeftButton, {}, *info);
  ASSERT_TRUE(WaitFor([&] { return page->popover() && page->popover()->isVisible(); }));
  const auto texts = VisibleTexts(page->popover());
  // The texts cover each part of the popover. The udp port is expected with its protocol behind
  // it, the tcp port as plain numbers.
  for (const char* t :
       {"Info", "Status", "Up 2 minutes", "aa11", "nginx:latest", "Ports", "53 → 5353  (UDP)",
        "80 → 8080", "Mounts", "/usr/share/nginx/html", "Logs"}) {
    EXPECT_TRUE(Has(texts, t)) << t;
  }
  // Web runs nginx, not the tutorial image.
  EXPECT_FALSE(Has(texts, "Open Tutorial"));
  Shot(w.get(), "container-popover.png");
}

TEST_F(ContainersWindow, OpenTutorialOnlyForTheRunningExample) {
  Run();
  // The three differ in one condition each: running with the exact image, stopped with the exact
  // image, and running with a tag added to it.
  DKContainer running = C("ee55", "tutorial", "running");
  running.image = "docker/getting-started";
  DKContainer stopped = C("ff66", "tutorial-old", "exited");
  stopped.image = "docker/getting-started";
  DKContainer tagged = C("ab77", "tutorial-tagged", "running");
  tagged.image = "docker/getting-started:latest";  // not the exact name
  Show({running, stopped, tagged});
  struct Case {
    const char* id;
    bool shown;
  };
  for (const Case& k : {Case{"ee55", true}, Case{"ff66", false}, Case{"ab77", false}}) {
    SCOPED_TRACE(k.id);
    page->runMenuAction(k.id, containers::MenuAction::kGetInfo, 0);
    ASSERT_TRUE(WaitFor([&] { return page->popover() && page->popover()->isVisible(); }));
    auto* button = page->popover()->findChild<QPushButton*>("openTutorial");
    // Compares presence with the expectation in both directions, so a button too many fails as
    // well as a missing one.
    ASSERT_EQ(button != nullptr, k.shown);
    if (!button) continue;
    EXPECT_EQ(button->text(), "Open Tutorial");
    button->click();
    ASSERT_FALSE(webUrls.empty());
    // The container publishes no port, yet the button opens plain localhost.
    EXPECT_EQ(webUrls.back(), "http://localhost");
  }
}

TEST_F(ContainersWindow, DomainTipOnTheFirstRowUntilClosed) {
  Run();
  // Without the compose project web is the first row, and the tip hangs on the first row.
  Show({Sample()[0], Sample()[4]});  // web runs with an address; old is stopped
  ASSERT_TRUE(WaitFor([&] { return page->tip() && page->tip()->isVisible(); }));
  const auto texts = VisibleTexts(page->tip());
  EXPECT_TRUE(Has(texts, "New: Domain names for services"));
  Shot(w.get(), "container-tip.png");
  auto* close = page->tip()->findChild<QPushButton*>("tipClose");
  ASSERT_NE(close, nullptr);
  QTest::mouseClick(close, Qt::LeftButton);
  EXPECT_TRUE(WaitFor([&] { return !page->tip()->isVisible(); }));
  // Closing is stored as a setting, which is what keeps the tip away later.
  EXPECT_FALSE(store->Get(prefs::kTipsContainerDomainsShow));
  // Once closed it stays closed.
  fx->SendContainers({Sample()[0]});
  (void)Until([&] { return !(page->tip()->isVisible()); });
  // A new container list has been sent since, with web still on the first row, and the tip must
  // not return.
  EXPECT_FALSE(page->tip()->isVisible());
}

TEST_F(ContainersWindow, AProjectOnTheFirstRowCarriesTheTipAndItsColour) {
  Run();
  Show(Sample());  // the compose project comes first
  ASSERT_TRUE(WaitFor([&] { return page->tip() && page->tip()->isVisible(); }));
  EXPECT_TRUE(Has(VisibleTexts(page->tip()), "New: Domain names for services"));
  ui::AKList* l = page->list();
  const QRect row = l->visualRect(l->indexOfId("compose:shop"));
  // The bound of 48 px puts the tip's left edge at the icon and not out at the row's buttons.
  EXPECT_LE(page->tip()->geometry().left(), row.left() + 48) << "beside the project's icon";
  Shot(w.get(), "compose-tip.png");
  // The project's icon is drawn in the palette colour of its name.
  auto* close = page->tip()->findChild<QPushButton*>("tipClose");
  ASSERT_NE(close, nullptr);
  // The tip is closed, and the selection cleared below, so that neither is in the picture whose
  // colours are counted.
  QTest::mouseClick(close, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return !page->tip()->isVisible(); }));
  l->clearSelection();
  Idle();
  const QImage img = l->viewport()->grab().toImage();
  const QColor want = ui::PaletteQColor(ui::PaletteColorOf("shop"));
  // A square of 32 px, 8 px in from the row's left edge and centred on its height.
  const QRect icon(row.left() + 8, row.center().y() - 16, 32, 32);
  int tinted = 0;
  for (int y = icon.top(); y <= icon.bottom(); ++y) {
    for (int x = icon.left(); x <= icon.right(); ++x) {
      // Widget coordinates are logical, while the grabbed image is in device pixels, so both are
      // scaled by the ratio.
      const QColor c = img.pixelColor(x * img.devicePixelRatio(), y * img.devicePixelRatio());
      // The saturation limit drops white, grey and faint pixels, whose hue says nothing; the rest
      // must lie within 20 degrees of the wanted hue.
      if (c.hsvSaturation() > 60 && std::abs(c.hsvHue() - want.hsvHue()) < 20) ++tinted;
    }
  }
  // More than 50 of the 32 * 32 = 1024 pixels: enough to prove the colour while leaving room for
  // the icon's shape and blended edges.
  EXPECT_GT(tinted, 50) << "the icon is not in " << want.name().toStdString();
}

// "Filter" opens the filter view below its button, inside the window; its toggle is the
// stopped filter, and the list follows it at once.
TEST_F(ContainersWindow, FilterPopoverTogglesTheStoppedSection) {
  // Turned off before the list appears, so the domain tip is not on screen beside the filter
  // popover.
  ASSERT_TRUE(store->Set(prefs::kTipsContainerDomainsShow, false));
  Run();
  Show(Sample());
  ui::AKList* l = page->list();
  ASSERT_TRUE(WaitFor([&] { return l->model().rowCount({}) == 5; }));
  QAction* filter = w->actionOf(ui::ToolbarItemId::dockerFilter);
  ASSERT_TRUE(filter->isEnabled());
  filter->trigger();
  QWidget* pop = nullptr;
  // The popover is a window of its own and not a child of the main window, so it is searched among
  // the top-level widgets.
  ASSERT_TRUE(WaitFor([&] {
    for (QWidget* t : QApplication::topLevelWidgets()) {
      if (t->objectName() == "dockerFilter" && t->isVisible()) pop = t;
    }
    return pop != nullptr;
  }));
  auto* view = pop->findChild<DockerFilterView*>();
  ASSERT_NE(view, nullptr);
  QCheckBox* toggle = view->toggle();
  ASSERT_TRUE(toggle->isVisible());
  EXPECT_EQ(toggle->text(), "Show stopped containers");
  EXPECT_TRUE(toggle->isChecked());
  // Inside the window's frame, below the button.
  const QRect frame(w->mapToGlobal(QPoint(0, 0)), w->size());
  EXPECT_TRUE(frame.contains(pop->geometry())) << "popover hangs over the window's edge";
  QWidget* button = w->findChild<QToolBar*>()->widgetForAction(filter);
  ASSERT_NE(button, nullptr);
  // The popover may overlap the button's lower edge by one pixel.
  EXPECT_GE(pop->geometry().top(), button->mapToGlobal(QPoint(0, button->height())).y() - 1);
  Shot(w.get(), "containers-filter.png");
  // Off: the "Stopped" section goes, and the setting is stored.
  QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(8, toggle->height() / 2));
  EXPECT_TRUE(WaitFor([&] { return !store->Get(prefs::kDockerFilterShowStopped); }));
  // The project, db and web remain: the header and old are gone, two rows fewer.
  EXPECT_TRUE(WaitFor([&] { return l->model().rowCount({}) == 3; }));
  // The setting changed elsewhere moves the toggle.
  ASSERT_TRUE(store->Set(prefs::kDockerFilterShowStopped, true));
  EXPECT_TRUE(WaitFor([&] { return toggle->isChecked(); }));
  EXPECT_TRUE(WaitFor([&] { return l->model().rowCount({}) == 5; }));
}

TEST_F(ContainersWindow, NoTipWithoutALinkOnTheFirstRow) {
  Run();
  // db is the first row and runs, but it has no address and so no link that a tip could point at.
  Show({Sample()[1], Sample()[4]});  // db runs without an address
  (void)Until([&] { return !(page->tip() && page->tip()->isVisible()); });
  EXPECT_FALSE(page->tip() && page->tip()->isVisible());
  Show(Sample());
  // The stopped filter hides "Stopped".
  ASSERT_TRUE(store->Set(prefs::kDockerFilterShowStopped, false));
  // The project, db and web; "Stopped" and old are left out.
  EXPECT_TRUE(WaitFor([&] { return page->list()->model().rowCount({}) == 3; }));
}

// "Copy" > "Command" runs the docker tool against the engine's socket and copies its standard
// output alone; a failing tool leaves the clipboard as it was and logs why.
TEST_F(ContainersWindow, CopyCommandCopiesTheToolsOutputOnly) {
  Run();
  Show(Sample());
  const std::string dir = home.path().toStdString();
  const std::string shim = dir + "/docker";
  {
    // The enclosing block closes the stream before the script is used. That flushes its text, and
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream f(shim);
    f << "#!/bin/sh\n"
         "printf '%s\\n' \"$DOCKER_HOST\" \"$@\" > \"$0.args\"\n"
         "echo 'a warning' >&2\n"
         "if [ \"$4\" = bad ]; then echo 'No such object: bad' >&2; exit 3; fi\n"
         "printf 'docker run \\\\\\n  --name \"/web\" \\\\\\n  \"nginx:latest\"'\n";
  }
  ASSERT_EQ(::chmod(shim.c_str(), 0755), 0);
  page->setDockerTool(shim, "/run/x/docker.sock");
  QGuiApplication::clipboard()->setText("before");
  page->runMenuAction("aa11", containers::MenuAction::kCopyCommand, 0);
  // The tool runs beside the window, so the copy is awaited through the changed clipboard.
  ASSERT_TRUE(WaitFor([&] { return QGuiApplication::clipboard()->text() != "before"; }));
  // The warning from standard error must not be in the text.
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
            "docker run \\\n  --name \"/web\" \\\n  \"nginx:latest\"");
  std::ifstream args(shim + ".args");
  std::vector<std::string> lines;
  for (std::string l; std::getline(args, l);) lines.push_back(l);
  // At least five and not exactly five: the format argument may span several lines. The id is
  // therefore read from the back.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "unix:///run/x/docker.sock");
  EXPECT_EQ(lines[1], "inspect");
  EXPECT_EQ(lines[2], "--format");
  EXPECT_EQ(lines.back(), "aa11");

  // A failure: nothing copied, the reason logged.
  DKContainer bad = C("bad", "broken", "running");
  fx->SendContainers({bad});
  Idle();
  // A fresh marker, so that an unwanted copy, even of an empty text, would show.
  QGuiApplication::clipboard()->setText("kept");
  page->runMenuAction("bad", containers::MenuAction::kCopyCommand, 0);
  // Waits for the log line, because an unchanged clipboard alone cannot tell when the tool has
  // finished.
  ASSERT_TRUE(WaitFor([&] {
    return std::any_of(logLines.begin(), logLines.end(), [](const std::string& l) {
      return l.starts_with("Failed to get run command: ");
    });
  }));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "kept");
  for (const std::string& l : logLines) {
    if (l.starts_with("Failed to get run command: ")) {
      // The tool's own words from standard error must reach the log, not just the fact that it
      // failed.
      EXPECT_NE(l.find("No such object: bad"), std::string::npos) << l;
    }
  }
  // and shown: the window's alert names the action and says why.
  ASSERT_TRUE(WaitFor([&] { return vm->error->has_value(); }));
  const state::VmError& e = **vm->error;
  EXPECT_EQ(e.kind(), state::VmError::Case::dockerContainerActionError);
  EXPECT_EQ(e.errorDescription(), "Can’t copy the run command of container");
  ASSERT_TRUE(e.recoverySuggestion().has_value());
  EXPECT_TRUE(e.recoverySuggestion()->starts_with("Failed to get run command: "))
      << *e.recoverySuggestion();
  EXPECT_NE(e.recoverySuggestion()->find("No such object: bad"), std::string::npos);
  auto* box = w->findChild<QMessageBox*>("errorAlert");
  ASSERT_TRUE(WaitFor([&] {
    // Looked up again on each try, as the alert may not exist yet at the first one.
    box = w->findChild<QMessageBox*>("errorAlert");
    return box && box->isVisible();
  }));
  EXPECT_EQ(box->text(), "Can’t copy the run command of container");
}

// The help tag of the button under the pointer, as a hover shows it.
std::string HelpAt(QWidget* viewport, const QPoint& at) {
  // Clears an earlier tip, so that its text cannot be taken for this button's.
  QToolTip::hideText();
  QHelpEvent he(QEvent::ToolTip, at, viewport->mapToGlobal(at));
  // sendEvent returns after the event has been handled, so the tip can be read right away. Where
  // no tip appears the result is an empty string.
  QApplication::sendEvent(viewport, &he);
  return QToolTip::isVisible() ? QToolTip::text().toStdString() : std::string();
}

TEST_F(ContainersWindow, EveryRowButtonHasItsHelpTagAndDoubleClickOpensInfo) {
  Run();
  Show(Sample());
  ui::AKList* l = page->list();
  struct Case {
    std::string key;
    RowHit::Kind kind;
    std::string help;
  };
  // The start/stop button appears three times because its help depends on the row: a running
  // container, a stopped one and a project.
  const Case cases[] = {
      {"aa11", RowHit::Kind::kLink, "Open in Browser"},
      {"aa11", RowHit::Kind::kInfo, "Get info"},
      {"aa11", RowHit::Kind::kStartStop, "Stop container"},
      {"aa11", RowHit::Kind::kDelete, "Delete container"},
      {"ee55", RowHit::Kind::kStartStop, "Start container"},
      {"compose:shop", RowHit::Kind::kStartStop, "Stop project"},
      {"compose:shop", RowHit::Kind::kDelete, "Delete project"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.help);
    auto at = RegionOf(c.key, c.kind);
    ASSERT_TRUE(at);
    EXPECT_EQ(HelpAt(l->viewport(), *at), c.help);
  }
  auto info = RegionOf("aa11", RowHit::Kind::kInfo);
  ASSERT_TRUE(info);
  QTest::mouseMove(l->viewport(), *info);
  // Called for its effect: it brings the tip up again for the screenshot.
  HelpAt(l->viewport(), *info);
  Shot(w.get(), "containers-help-tag.png");
  QToolTip::hideText();

  // A double click on a container row (off its buttons) opens its info popover; one on a
  // project row opens none.
  auto doubleClick = [&](const std::string& key) {
    const QRect r = l->visualRect(l->indexOfId(key));
    // 60 px in from the left is past the icon and still clear of the buttons at the right, which
    // would take the click themselves.
    const QPoint at(r.left() + 60, r.center().y());
    QTest::mouseDClick(l->viewport(), Qt::LeftButton, {}, at);
  };
  doubleClick("compose:shop");
  (void)Until([&] { return !(page->popover() && page->popover()->isVisible()); });
  EXPECT_FALSE(page->popover() && page->popover()->isVisible());
  // The project was tried first, so a popover seen now can only stem from this double click.
  doubleClick("bb22");
  ASSERT_TRUE(WaitFor([&] { return page->popover() && page->popover()->isVisible(); }));
  EXPECT_EQ(page->popover()->objectName(), "containerPopover");
  // The image shows that the popover belongs to db and not to another row.
  EXPECT_TRUE(Has(VisibleTexts(page->popover()), "postgres:16"));
}

// A row's buttons spin and its actions are disabled while its call runs; a failure shows the
// alert and the row returns to idle.
TEST_F(ContainersWindow, BusyRowSpinsUntilItsCallEnds) {
  Run();
  Show(Sample());
  // The service now leaves Docker calls unanswered until AnswerDocker, which keeps the row busy
  // for as long as the checks need.
  fx->holdDocker = true;
  ui::AKList* l = page->list();
  auto stop = RegionOf("aa11", RowHit::Kind::kStartStop);
  ASSERT_TRUE(stop);
  QTest::mouseClick(l->viewport(), Qt::LeftButton, {}, *stop);
  ASSERT_TRUE(WaitFor([&] { return fx->Count("DockerContainerStop") == 1; }));
  // Busy: the button is a spinner that takes no click, the menu's actions but Kill are off.
  EXPECT_TRUE(WaitFor([&] { return page->hitAt(*stop).kind == RowHit::Kind::kNone; }));
  // The same point as before: while the spinner is there, a second click must not send a second
  // stop.
  QTest::mouseClick(l->viewport(), Qt::LeftButton, {}, *stop);
  (void)Until([&] { return fx->Count("DockerContainerStop") == 1; });
  EXPECT_EQ(fx->Count("DockerContainerStop"), 1);
  std::unique_ptr<QMenu> menu = l->menuAt(*stop);
  ASSERT_TRUE(menu);
  std::map<std::string, bool> enabled;
  // Collected by title, so the checks do not depend on the order of the menu.
  for (QAction* a : menu->actions()) enabled[a->text().toStdString()] = a->isEnabled();
  EXPECT_FALSE(enabled["Stop"]);
  EXPECT_FALSE(enabled["Restart"]);
  EXPECT_FALSE(enabled["Delete"]);
  // Kill stays available as the way out when a stop hangs.
  EXPECT_TRUE(enabled["Kill"]);
  // A text given here ends the held call as a failure. The button must come back even so, or the
  // row would stay locked.
  fx->AnswerDocker("container is paused");
  EXPECT_TRUE(WaitFor([&] { return page->hitAt(*stop).kind == RowHit::Kind::kStartStop; }));
  EXPECT_TRUE(WaitFor([&] { return vm->error->has_value(); }));
}

TEST_F(ContainersWindow, OpenTerminalRunsAShellInTheContainer) {
  Run();
  Show(Sample());
  // Shared with the spawn callback, which is copied into the opener and so cannot point at a local
  // vector's copy.
  auto spawned = std::make_shared<std::vector<std::vector<std::string>>>();
  shell::terminal::Env te;
  // With no terminal running and xterm the one program found, the choice of terminal is the same
  // on any machine.
  te.processes = [] { return std::vector<shell::terminal::RunningProcess>{}; };
  te.findProgram = [](const std::string& name) -> std::optional<std::string> {
    if (name == "xterm") return "/usr/bin/xterm";
    return std::nullopt;
  };
  te.run = [](const std::vector<std::string>&) -> base::Result<int> { return 0; };
  // Records the command line and reports success; no terminal is started.
  te.spawn = [spawned](const std::vector<std::string>& argv) -> base::Status {
    spawned->push_back(argv);
    return base::Ok();
  };
  // The script lands in the temporary home, where the test finds it and from where it is removed
  // at the end.
  te.scriptDir = home.path().toStdString();
  page->setTerminal(std::make_shared<shell::terminal::TerminalOpener>(te));
  page->setDockerTool("/opt/t/xbin/docker", "/run/x/docker.sock");
  page->runMenuAction("aa11", containers::MenuAction::kOpenTerminal, 0);
  ASSERT_TRUE(WaitFor([&] { return !spawned->empty(); }));
  EXPECT_EQ(spawned->front().front(), "/usr/bin/xterm");
  // The script the terminal runs execs a shell in the container.
  std::string script;
  // The script's position among the arguments depends on the terminal, so it is recognised by its
  // folder.
  for (const std::string& a : spawned->front()) {
    if (a.starts_with(te.scriptDir)) script = a;
  }
  ASSERT_FALSE(script.empty());
  std::ifstream f(script);
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Checks the parts that matter, the exec and the container's id, and leaves the rest of the
  // script free to change.
  EXPECT_NE(text.find("exec"), std::string::npos) << text;
  EXPECT_NE(text.find("aa11"), std::string::npos) << text;
}

// Builds an image created three days ago by the real clock, at 86400 seconds a day, so its age
// does not grow with the date of the test run.
DKImage I(std::string id, std::optional<std::vector<std::string>> tags, int64_t size) {
  DKImage i;
  i.id = "sha256:" + id;
  i.repoTags = std::move(tags);
  i.size = size;
  i.created = QDateTime::currentSecsSinceEpoch() - 3 * 86400;
  return i;
}

TEST_F(ContainersWindow, ImagesTaggedUntaggedAndDelete) {
  // The tab is switched through its setting, which the open window follows.
  ASSERT_TRUE(store->Set(prefs::kRootSelectedTab, "docker-images"));
  auto* images = w->findChild<ImagesView*>();
  ASSERT_NE(images, nullptr);
  Run();
  DKContainer web = C("aa11", "web", "running");
  // Ties the running container to the nginx image, which makes that image undeletable.
  web.imageId = "sha256:1111";
  UIEvent e;
  // The Docker part of an event is optional and has to be created before its lists can be filled.
  e.docker.emplace();
  e.docker->currentContainers = std::vector<DKContainer>{web};
  e.docker->currentImages = std::vector<DKImage>{I("1111", {{"nginx:latest"}}, 190000000),
                                                 I("2222", {{"postgres:16"}}, 440000000),
                                                 I("3333", {{"<none>:<none>"}}, 12000000)};
  // Posted to the view model directly, because this event carries images beside the containers.
  vm->postUIEvent(std::move(e));
  ASSERT_TRUE(WaitFor([&] {
    return images->isVisible() && images->currentState()->objectName() == "dockerContent";
  }));
  ui::AKList* l = images->list();
  // Two tagged rows, then "Untagged" and its row.
  ASSERT_TRUE(WaitFor([&] { return l->model().rowCount({}) == 4; }));
  EXPECT_EQ(l->model().data(l->model().index(2, 0, {}), Qt::DisplayRole).toString(), "Untagged");
  EXPECT_FALSE(images->subtitleLabel()->text().isEmpty());
  Shot(w.get(), "images.png");
  // The image a running container uses is not deleted; another one is, with no question.
  auto button = [&](const std::string& id) {
    const QRect r = l->visualRect(l->indexOfId(id));
    // 20 px in from the right edge lies on the rightmost button of an image row, which deletes.
    return QPoint(r.right() - 8 - 12, r.center().y());
  };
  QTest::mouseClick(l->viewport(), Qt::LeftButton, {}, button("sha256:1111"));
  (void)Until([&] { return fx->Count("DockerImageDelete") == 0; });
  // The button under the click is disabled, since a running container holds the image.
  EXPECT_EQ(fx->Count("DockerImageDelete"), 0);
  QTest::mouseClick(l->viewport(), Qt::LeftButton, {}, button("sha256:2222"));
  // One call right after the click, with no dialog in between.
  EXPECT_TRUE(WaitFor([&] { return fx->Count("DockerImageDelete") == 1; }));
}

// A local volume that differs from the others in its name alone.
DKVolume V(std::string name) {
  DKVolume v;
  v.name = std::move(name);
  v.driver = "local";
  v.scope = "local";
  v.createdAt = "2026-12-01T10:00:00Z";
  return v;
}

// The Kubernetes containers as the engine lists them: the cluster's label on each.
StringMap K8sLabel() { return {{"io.kubernetes.docker.type", "container"}}; }

TEST_F(ContainersWindow, KubernetesGroupRowSwitchesAndGoesToTheTabs) {
  // The service must report Kubernetes as switched on, so that Stop has something to turn off.
  wire::VmConfig k8sOn;
  k8sOn.k8sEnable = true;
  Run(machines::ContainerState::running, k8sOn);
  Show({C("aa11", "web", "running"), C("k1", "k8s_coredns", "running", K8sLabel()),
        C("k2", "k8s_POD_coredns", "exited", K8sLabel())});
  ui::AKList* l = page->list();
  const QModelIndex group = l->indexOfId("k8sGroup:");
  // The group has a fixed key of its own and is no container, so it is looked up by that key.
  ASSERT_TRUE(group.isValid());
  // Among the running rows (one of its containers runs), with both containers as children.
  EXPECT_EQ(group.parent(), QModelIndex());
  EXPECT_EQ(l->model().rowCount(group), 2);
  // web and k8s_coredns run; the third container has exited.
  EXPECT_EQ(page->subtitleLabel()->text(), "2 running");
  // Its buttons: stop (one runs) and the gear, both enabled, with their tooltips.
  auto buttons = page->buttonsOf("k8sGroup:");
  // Indexed by kind for the checks below. The size of the list is checked as well, since a map
  // would hide a button that came twice.
  std::map<RowHit::Kind, ContainersView::ButtonAt> by;
  for (const auto& b : buttons) by[b.hit.kind] = b;
  ASSERT_EQ(buttons.size(), 2u);
  ASSERT_TRUE(by.count(RowHit::Kind::kStartStop) && by.count(RowHit::Kind::kGear));
  // Stop stands to the left of the gear.
  EXPECT_LT(by[RowHit::Kind::kStartStop].rect.right(), by[RowHit::Kind::kGear].rect.left());
  auto tooltipAt = [&](const QRect& r) {
    QHelpEvent e(QEvent::ToolTip, r.center(), l->viewport()->mapToGlobal(r.center()));
    QApplication::sendEvent(l->viewport(), &e);
    return QToolTip::text().toStdString();
  };
  EXPECT_EQ(tooltipAt(by[RowHit::Kind::kStartStop].rect), "Stop Kubernetes");
  EXPECT_EQ(tooltipAt(by[RowHit::Kind::kGear].rect), "Go to Pods");
  QToolTip::hideText();
  // Writes the group's menu as strings: "|" for a separator and a trailing "-" for a disabled
  // item. The menu is fetched anew on each call, so it reflects the state of that moment.
  auto menu = [&] {
    std::vector<std::string> out;
    std::unique_ptr<QMenu> m = l->menuAt(l->visualRect(l->indexOfId("k8sGroup:")).center());
    if (!m) return out;
    for (QAction* a : m->actions()) {
      out.push_back(a->isSeparator() ? "|" : a->text().toStdString() + (a->isEnabled() ? "" : "-"));
    }
    return out;
  };
  EXPECT_EQ(menu(), (std::vector<std::string>{"Stop", "|", "Go to Pods", "Go to Services"}));
  l->expand(group);
  l->setCurrentIndex(group);
  Shot(w.get(), "containers-k8s-group.png");

  // Stop saves the configuration with Kubernetes off, then restarts the Docker machine.
  QTest::mouseClick(l->viewport(), Qt::LeftButton, {}, by[RowHit::Kind::kStartStop].rect.center());
  // The restart is the last step, so once it is counted the configuration call must be on record
  // as well.
  ASSERT_TRUE(WaitFor([&] { return fx->Count("ContainerRestart") == 1; }));
  const auto& calls = fx->calls();
  auto set = std::find(calls.begin(), calls.end(), "SetConfig");
  ASSERT_NE(set, calls.end());
  // The order matters: a machine restarted before the configuration is saved would come up with
  // Kubernetes still on.
  EXPECT_LT(set, std::find(calls.begin(), calls.end(), "ContainerRestart"));
  ASSERT_FALSE(fx->sentConfigs().empty());
  EXPECT_FALSE(fx->sentConfigs().back().k8sEnable);

  // While a switch runs: the spinner, no second switch, the menu's first item off; the gear
  // and the "Go to" items stay.
  tracker.ongoingDockerContainerActions.Begin(actiontracker::DockerContainerId::K8sGroup(),
                                              actiontracker::DKContainerAction::kStop);
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& b : page->buttonsOf("k8sGroup:")) {
      if (b.hit.kind == RowHit::Kind::kStartStop) return b.busy && !b.enabled;
    }
    return false;
  }));
  EXPECT_EQ(page->hitAt(by[RowHit::Kind::kStartStop].rect.center()).kind, RowHit::Kind::kNone);
  // The gear only navigates, so a running switch does not block it.
  EXPECT_EQ(page->hitAt(by[RowHit::Kind::kGear].rect.center()).kind, RowHit::Kind::kGear);
  EXPECT_EQ(menu(), (std::vector<std::string>{"Stop-", "|", "Go to Pods", "Go to Services"}));
  // Goes past the disabled button and calls the action itself, which has to refuse as well while a
  // switch runs.
  page->runK8sGroupAction(k8s::K8sGroupAction::kStop);
  (void)Until([&] { return fx->Count("SetConfig") == 1; });
  // The one call is from the first stop.
  EXPECT_EQ(fx->Count("SetConfig"), 1);
  // Ends the entry made above; otherwise the row would stay busy for the rest of the test.
  tracker.ongoingDockerContainerActions.End(actiontracker::DockerContainerId::K8sGroup());

  // None of its containers running: Start, and the row in "Stopped".
  Show({C("aa11", "web", "running"), C("k1", "k8s_coredns", "exited", K8sLabel())});
  ASSERT_TRUE(WaitFor([&] {
    const auto m = menu();
    return !m.empty() && m.front() == "Start";
  }));
  // Both start at -1, so a row that is not found cannot pass for one. The header must exist and
  // the group must come after it.
  int stoppedRow = -1, groupRow = -1;
  for (int r = 0; r < l->model().rowCount({}); r++) {
    const QModelIndex i = l->model().index(r, 0, {});
    if (l->model().data(i, Qt::DisplayRole).toString() == "Stopped") stoppedRow = r;
    if (i == l->indexOfId("k8sGroup:")) groupRow = r;
  }
  EXPECT_GT(groupRow, stoppedRow);
  EXPECT_GE(stoppedRow, 0);
  for (const auto& b : page->buttonsOf("k8sGroup:")) {
    if (b.hit.kind == RowHit::Kind::kStartStop) {
      EXPECT_EQ(tooltipAt(b.rect), "Start Kubernetes");
    }
  }
  QToolTip::hideText();

  // The gear and "Go to Services" switch the open window's tab and store it.
  QTest::mouseClick(l->viewport(), Qt::LeftButton, {}, [&] {
    for (const auto& b : page->buttonsOf("k8sGroup:")) {
      if (b.hit.kind == RowHit::Kind::kGear) return b.rect.center();
    }
    return QPoint();
  }());
  EXPECT_TRUE(WaitFor([&] { return w->selection() == "k8s-pods"; }));
  EXPECT_EQ(store->Get(prefs::kRootSelectedTab), "k8s-pods");
  // Back to the containers page, whose menu is needed for the second route.
  ASSERT_TRUE(store->Set(prefs::kRootSelectedTab, "docker"));
  ASSERT_TRUE(WaitFor([&] { return w->selection() == "docker" && page->isVisible(); }));
  // Held in a variable because the actions belong to the menu and are triggered from it.
  std::unique_ptr<QMenu> m = l->menuAt(l->visualRect(l->indexOfId("k8sGroup:")).center());
  ASSERT_NE(m, nullptr);
  for (QAction* a : m->actions()) {
    if (a->text() == "Go to Services") a->trigger();
  }
  EXPECT_TRUE(WaitFor([&] { return w->selection() == "k8s-services"; }));
  EXPECT_EQ(store->Get(prefs::kRootSelectedTab), "k8s-services");
}

TEST_F(ContainersWindow, MigrationHintForARecentDockerDesktopUserUntilClosed) {
  // The host's answer is replaced by the page's own seam: a Docker Desktop used lately.
  auto* fresh =
      new ContainersView({.main = &main,
                          .vm = vm.get(),
                          .tracker = &tracker,
                          .prefs = store.get(),
                          .openAppUrl = [this](const std::string& p) { appUrls.push_back(p); },
                          .dockerDesktopRecentlyUsed = [] { return true; }});
  // A window of its own beside the main window, so both kinds of hint can be compared on the same
  // data.
  fresh->resize(700, 500);
  fresh->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(fresh));
  Run();
  UIEvent e;
  e.docker.emplace();
  // All three lists are present and empty, matching what the hint offers to copy: containers,
  // volumes and images.
  e.docker->currentContainers = std::vector<DKContainer>{};
  e.docker->currentImages = std::vector<DKImage>{};
  e.docker->currentVolumes = std::vector<DKVolume>{};
  vm->postUIEvent(std::move(e));
  ASSERT_TRUE(WaitFor([&] { return fresh->hintBox() && fresh->hintBox()->isVisible(); }));
  EXPECT_EQ(fresh->hintBox()->objectName(), "migrationHint");
  auto texts = VisibleTexts(fresh->hintBox());
  EXPECT_TRUE(Has(texts, "Migrate from Docker Desktop"));
  EXPECT_TRUE(Has(texts, "Copy your existing containers, volumes, and images to Tamsider."));
  // The main window's page asks the host, which has no Docker Desktop: the getting-started box.
  ASSERT_TRUE(WaitFor([&] { return page->hintBox() && page->hintBox()->isVisible(); }));
  EXPECT_EQ(page->hintBox()->objectName(), "gettingStartedHint");
  // Return goes to the default button of the active window, so this window has to take over from
  // the main one.
  fresh->activateWindow();
  (void)QTest::qWaitForWindowActive(fresh, 3000);
  // Grabs this view itself; Shot is used for the main window elsewhere.
  fresh->grab().save(QString::fromStdString(ScreenshotDir() + "/containers-migration.png"));
  // Return presses "Migrate": the migration window's route.
  QTest::keyClick(fresh, Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return !appUrls.empty(); }));
  EXPECT_EQ(appUrls.back(), "docker/migration");
  // Closing it stores the choice; the getting-started box takes its place, for good.
  auto* close = fresh->hintBox()->findChild<QPushButton*>("migrationClose");
  ASSERT_NE(close, nullptr);
  QTest::mouseClick(close, Qt::LeftButton);
  // The box is replaced, so hintBox is asked again and its name compared; the old pointer must not
  // be used any more.
  ASSERT_TRUE(WaitFor(
      [&] { return fresh->hintBox() && fresh->hintBox()->objectName() == "gettingStartedHint"; }));
  EXPECT_TRUE(store->Get(prefs::kDockerMigrationDismissed));
  // The view has no parent that would delete it, and it uses the view model, tracker and store, so
  // it goes before the fixture does.
  delete fresh;
}

TEST_F(ContainersWindow, GettingStartedBandOnlyUnderTheLoneExample) {
  Run();
  DKContainer example = C("ee55", "tutorial", "running");
  // Set to the exact image name, which is what marks the example; the default for this name would
  // be nginx.
  example.image = "docker/getting-started";
  Show({example});
  ASSERT_TRUE(WaitFor([&] { return page->band() && page->band()->isVisible(); }));
  ui::AKList* l = page->list();
  // Over the list's bottom, the full width, below the example's row.
  const QRect band = page->band()->geometry();
  EXPECT_EQ(band.bottom(), l->rect().bottom());
  EXPECT_EQ(band.width(), l->width());
  // The row's rectangle is in viewport coordinates and the band's in those of the list, so the
  // row's corner is mapped before they are compared.
  EXPECT_GT(band.top(),
            l->viewport()->mapTo(l, l->visualRect(l->indexOfId("ee55")).bottomLeft()).y());
  EXPECT_TRUE(Has(VisibleTexts(page->band()), "Get started with an example"));
  Shot(w.get(), "containers-band.png");
  // A second listed row, or the image with a tag, takes it away.
  DKContainer other = C("aa11", "web", "running");
  Show({example, other});
  // The page already shows content, so Show does not wait for the change; this does.
  EXPECT_TRUE(WaitFor([&] { return !page->band()->isVisible(); }));
  example.image = "docker/getting-started:latest";
  Show({example});
  (void)Until([&] { return !(page->band()->isVisible()); });
  // Alone again, but with a tag on the image it no longer counts as the example.
  EXPECT_FALSE(page->band()->isVisible());
}

TEST_F(ContainersWindow, ImagesTipOnTheFirstTaggedRowUntilClosed) {
  ASSERT_TRUE(store->Set(prefs::kRootSelectedTab, "docker-images"));
  auto* images = w->findChild<ImagesView*>();
  ASSERT_NE(images, nullptr);
  Run();
  UIEvent e;
  e.docker.emplace();
  e.docker->currentContainers = std::vector<DKContainer>{};
  // The untagged image leads the list, which shows that the tip looks for the first tagged row and
  // not for the first image.
  e.docker->currentImages = std::vector<DKImage>{I("3333", {{"<none>:<none>"}}, 12000000),
                                                 I("1111", {{"nginx:latest"}}, 190000000),
                                                 I("2222", {{"postgres:16"}}, 440000000)};
  vm->postUIEvent(std::move(e));
  ASSERT_TRUE(WaitFor([&] { return images->tip() && images->tip()->isVisible(); }));
  const auto texts = VisibleTexts(images->tip());
  EXPECT_TRUE(Has(texts, "New: Direct image access"));
  EXPECT_TRUE(Has(texts, "Explore image files in the file manager and other tools"));
  // Beside the open button of nginx, the first tagged row.
  ui::AKList* l = images->list();
  const QRect first = l->visualRect(l->indexOfId("sha256:1111"));
  const QRect tip = images->tip()->geometry();
  // The tip reaches from above the row's middle to below it, so it stands beside the row and not
  // over or under it.
  EXPECT_LE(tip.top(), first.center().y());
  EXPECT_GE(tip.bottom(), first.center().y());
  // The tip ends well before the right edge and leaves the row's buttons uncovered.
  EXPECT_LT(tip.right(), first.right() - 40);
  Shot(w.get(), "images-tip.png");
  auto* close = images->tip()->findChild<QPushButton*>("tipClose");
  ASSERT_NE(close, nullptr);
  QTest::mouseClick(close, Qt::LeftButton);
  EXPECT_TRUE(WaitFor([&] { return !images->tip()->isVisible(); }));
  EXPECT_FALSE(store->Get(prefs::kTipsImageMountsShow));
  // The search makes postgres the first tagged row. An open tip would move there, a closed one
  // must not come back.
  images->searchField()->setText("postgres");
  (void)Until([&] { return !(images->tip()->isVisible()); });
  EXPECT_FALSE(images->tip()->isVisible());
}

TEST_F(ContainersWindow, ImageRowButtonsHaveTheirHelpTags) {
  ASSERT_TRUE(store->Set(prefs::kRootSelectedTab, "docker-images"));
  // Without this the tip could stand over the buttons that are about to be hovered.
  ASSERT_TRUE(store->Set(prefs::kTipsImageMountsShow, false));
  auto* images = w->findChild<ImagesView*>();
  ASSERT_NE(images, nullptr);
  Run();
  DKContainer web = C("aa11", "web", "running");
  web.imageId = "sha256:1111";
  UIEvent e;
  e.docker.emplace();
  e.docker->currentContainers = std::vector<DKContainer>{web};
  e.docker->currentImages = std::vector<DKImage>{I("1111", {{"nginx:latest"}}, 190000000),
                                                 I("2222", {{"postgres:16"}}, 440000000)};
  vm->postUIEvent(std::move(e));
  ui::AKList* l = images->list();
  ASSERT_TRUE(WaitFor([&] { return images->isVisible() && l->model().rowCount({}) == 2; }));
  auto at = [&](const std::string& id, int fromRight) {
    const QRect r = l->visualRect(l->indexOfId(id));
    // Counts buttons from the right in steps of 28 px: 0 is delete, 1 is open.
    return QPoint(r.right() - 8 - 12 - fromRight * 28, r.center().y());
  };
  // The disabled delete button still has a tip, and it gives the reason instead of the action.
  EXPECT_EQ(HelpAt(l->viewport(), at("sha256:1111", 0)), "Image in use");
  EXPECT_EQ(HelpAt(l->viewport(), at("sha256:2222", 0)), "Delete image");
  EXPECT_EQ(HelpAt(l->viewport(), at("sha256:2222", 1)), "Open image");
  QTest::mouseMove(l->viewport(), at("sha256:1111", 0));
  HelpAt(l->viewport(), at("sha256:1111", 0));
  Shot(w.get(), "images-help-tag.png");
  QToolTip::hideText();
}

// Adds the volumes page to the same window and service. The tests start on its tab, so the
// containers page is hidden unless a test switches back.
class VolumesWindow : public ContainersWindow {
 protected:
  void SetUp() override {
    // The base builds the window and the store, which the lines below use.
    ContainersWindow::SetUp();
    ASSERT_TRUE(store->Set(prefs::kRootSelectedTab, "docker-volumes"));
    volumes = w->findChild<VolumesView*>();
    ASSERT_NE(volumes, nullptr);
  }
  // The engine's lists: web mounts webdata; cache, logs and tmp are unused.
  void ShowVolumes(std::vector<DKVolume> list) {
    DKContainer web = C("aa11", "web", "running");
    DKMountPoint m;
    // The type says that the name means a volume, which puts webdata among the volumes in use.
    m.type = DKMountType{"volume"};
    m.name = "webdata";
    m.destination = "/data";
    web.mounts = {m};
    UIEvent e;
    e.docker.emplace();
    e.docker->currentContainers = std::vector<DKContainer>{web};
    e.docker->currentVolumes = std::move(list);
    vm->postUIEvent(std::move(e));
    // Waits for the tab as well as for the content, since the tab was switched through a setting.
    ASSERT_TRUE(WaitFor([&] {
      return volumes->isVisible() && volumes->currentState()->objectName() == "dockerContent";
    }));
    Idle();
  }
  std::optional<QPoint> DeleteButton(const std::string& name) {
    ui::AKList* l = volumes->list();
    const QRect r = l->visualRect(l->indexOfId(name));
    // A volume that is not listed has no rectangle, and a click computed from one would hit
    // something else.
    if (!r.isValid()) return std::nullopt;
    return QPoint(r.right() - 8 - 12, r.center().y());
  }
  VolumesView* volumes = nullptr;
};

TEST_F(VolumesWindow, SectionsConfirmAndAltDelete) {
  Run();
  ShowVolumes({V("cache"), V("logs"), V("tmp"), V("webdata")});
  ui::AKList* l = volumes->list();
  ASSERT_TRUE(l->isVisible());
  // "In Use" with webdata, "Unused" with the other three.
  ASSERT_EQ(l->model().rowCount({}), 6);
  EXPECT_EQ(l->model().data(l->model().index(0, 0, {}), Qt::DisplayRole).toString(), "In Use");
  EXPECT_EQ(l->model().data(l->model().index(2, 0, {}), Qt::DisplayRole).toString(), "Unused");
  l->selectIds({"cache", "logs", "tmp"});
  auto del = DeleteButton("logs");
  ASSERT_TRUE(del);
  QTest::mouseClick(l->viewport(), Qt::LeftButton, {}, *del);
  ASSERT_TRUE(WaitFor([&] { return volumes->confirmBox() && volumes->confirmBox()->isVisible(); }));
  // The question counts the whole selection, since the clicked row belongs to it.
  EXPECT_EQ(volumes->confirmBox()->text(), "Delete 3 volumes?");
  EXPECT_EQ(volumes->confirmBox()->informativeText(), "Data will be permanently lost.");
  EXPECT_EQ(l->selection().size(), 3u) << "the button's click keeps the selection";
  Shot(w.get(), "volumes-confirm.png");
  // Nothing may be sent while the question is still open.
  EXPECT_EQ(fx->Count("DockerVolumeDelete"), 0);
  volumes->confirmBox()->reject();
  (void)Until([&] { return fx->Count("DockerVolumeDelete") == 0; });
  EXPECT_EQ(fx->Count("DockerVolumeDelete"), 0) << "cancel deletes nothing";
  // The in-use volume's delete button is disabled.
  auto inUse = DeleteButton("webdata");
  ASSERT_TRUE(inUse);
  QTest::mouseClick(l->viewport(), Qt::LeftButton, {}, *inUse);
  (void)Until([&] { return !(volumes->confirmBox() && volumes->confirmBox()->isVisible()); });
  EXPECT_FALSE(volumes->confirmBox() && volumes->confirmBox()->isVisible());
  // Alt at the click deletes the selection without the dialog.
  QTest::mouseClick(l->viewport(), Qt::LeftButton, Qt::AltModifier, *del);
  // The three volumes are still selected after the cancelled attempt, so the one click on logs
  // deletes all three.
  EXPECT_TRUE(WaitFor([&] { return fx->Count("DockerVolumeDelete") == 3; }));
  EXPECT_FALSE(volumes->confirmBox() && volumes->confirmBox()->isVisible());
}

TEST_F(VolumesWindow, RowButtonsHaveTheirHelpTags) {
  Run();
  ShowVolumes({V("cache"), V("webdata")});
  ui::AKList* l = volumes->list();
  // Two headers and one volume under each.
  ASSERT_TRUE(WaitFor([&] { return l->model().rowCount({}) == 4; }));
  auto del = DeleteButton("webdata");
  ASSERT_TRUE(del);
  EXPECT_EQ(HelpAt(l->viewport(), *del), "Volume in use");
  del = DeleteButton("cache");
  ASSERT_TRUE(del);
  EXPECT_EQ(HelpAt(l->viewport(), *del), "Delete volume\n(Option to confirm)");
  // 28 px to the left of delete is the open button.
  EXPECT_EQ(HelpAt(l->viewport(), *del - QPoint(28, 0)), "Open volume");
}

// The view model's one New Volume flag opens one sheet, in the active window, however many
// main windows show the volumes page.
TEST_F(VolumesWindow, OneNewVolumeSheetForAllWindows) {
  Run();
  ShowVolumes({V("cache")});
  ui::MainWindowEnv env;
  env.main = &main;
  env.vm = vm.get();
  env.prefs = store.get();
  env.openMainWindowCount = &windows;
  env.tracker = &tracker;
  env.homeDir = home.path().toStdString();
  AddPages(env.pages);
  k8s::qt::AddPages(env.pages);
  // Local to the test, so this window is gone before TearDown and before the view model, store and
  // tracker it shares with the first one.
  auto second = std::make_unique<ui::MainWindow>(env);
  second->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(second.get()));
  auto* other = second->findChild<VolumesView*>();
  ASSERT_NE(other, nullptr);
  // The second window reads the same stored tab and therefore opens on the volumes page too.
  ASSERT_TRUE(WaitFor([&] { return other->isVisible(); }));
  second->activateWindow();
  (void)QTest::qWaitForWindowActive(second.get(), 3000);
  // The flag is set from the main executor, the way the application's own code would run, and both
  // windows see the change.
  main.Post([&] { vm->presentCreateVolume.Set(true); });
  ASSERT_TRUE(WaitFor([&] { return volumes->sheet() || other->sheet(); }));
  Idle();
  // Counted over all top-level widgets, so a second sheet is noticed whichever window opened it.
  int sheets = 0;
  for (QWidget* t : QApplication::topLevelWidgets()) {
    sheets += t->objectName() == "newVolumeSheet" && t->isVisible();
  }
  EXPECT_EQ(sheets, 1);
  // The window manager decides which window is active. The owner is checked unless the first
  // window is the one clearly active.
  if (second->isActiveWindow() || !w->isActiveWindow()) {
    EXPECT_NE(other->sheet(), nullptr) << "the sheet belongs in the active window";
  }
  main.Post([&] { vm->presentCreateVolume.Set(false); });
  // Clearing the flag closes the sheet, wherever it was opened.
  EXPECT_TRUE(WaitFor([&] { return !volumes->sheet() && !other->sheet(); }));
}

TEST_F(VolumesWindow, NewVolumeSheetChecksEscapesAndCreates) {
  Run();
  ShowVolumes({V("cache"), V("webdata")});
  // The shortcut goes to the window and not to the page, so it has to work without a particular
  // focus.
  QTest::keyClick(w.get(), Qt::Key_N, Qt::ControlModifier);
  ASSERT_TRUE(WaitFor([&] { return volumes->sheet() && volumes->sheet()->isVisible(); }));
  QDialog* d = volumes->sheet();
  auto* field = d->findChild<QLineEdit*>("volumeName");
  auto* message = d->findChild<QLabel*>("volumeNameMessage");
  auto* create = d->findChild<QPushButton*>("createButton");
  ASSERT_TRUE(field && message && create);
  EXPECT_FALSE(create->isEnabled()) << "an empty name";
  // One character is too short: Docker wants at least two in a volume name.
  QTest::keyClicks(field, "a");
  EXPECT_TRUE(message->isVisible());
  EXPECT_EQ(message->text(), "Invalid name");
  EXPECT_FALSE(create->isEnabled());
  Shot(w.get(), "new-volume-invalid.png");
  field->clear();
  QTest::keyClicks(field, "cache");
  // "cache" is well formed, so the message names the other obstacle, a volume that is already
  // listed.
  EXPECT_EQ(message->text(), "Already exists");
  EXPECT_FALSE(create->isEnabled());
  Shot(w.get(), "new-volume-exists.png");
  QTest::keyClick(field, Qt::Key_Return);
  (void)Until([&] { return d->isVisible(); });
  EXPECT_TRUE(d->isVisible()) << "Return on a taken name does nothing";
  // Escape closes without a request.
  QTest::keyClick(field, Qt::Key_Escape);
  // The flag has to fall together with the sheet, since it is what opens the sheet.
  ASSERT_TRUE(WaitFor([&] { return !volumes->sheet() && !*vm->presentCreateVolume; }));
  EXPECT_EQ(Calls("DockerVolumeCreate"), 0);
  // Return on a valid name sends the request and closes at once.
  w->activateWindow();
  (void)QTest::qWaitForWindowActive(w.get(), 3000);
  QTest::keyClick(w.get(), Qt::Key_N, Qt::ControlModifier);
  ASSERT_TRUE(WaitFor([&] { return volumes->sheet() && volumes->sheet()->isVisible(); }));
  // The first sheet is closed, so its field, message and button must not be used again and the
  // field is looked up anew.
  field = volumes->sheet()->findChild<QLineEdit*>("volumeName");
  EXPECT_TRUE(field->text().isEmpty()) << "each opening starts afresh";
  // Holds a dash, a digit and a dot, all of which Docker allows after the first character.
  QTest::keyClicks(field, "fresh-1.data");
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_TRUE(WaitFor([&] { return !volumes->sheet(); }));
  // The name is part of the recorded call, so this also proves that it arrived unchanged.
  EXPECT_TRUE(WaitFor([&] { return fx->Count("DockerVolumeCreate fresh-1.data") == 1; }));
  EXPECT_FALSE(*vm->presentCreateVolume);
}

TEST_F(VolumesWindow, HiddenPagesCatchUpWhenShown) {
  Run();
  // Taken while the volumes tab is in front, before the event that should leave the hidden pages
  // alone.
  const uint64_t containerApplies = page->list()->applies();
  auto* images = w->findChild<ImagesView*>();
  ASSERT_NE(images, nullptr);
  const uint64_t imageApplies = images->list()->applies();
  ShowVolumes({V("cache"), V("webdata")});
  ASSERT_TRUE(WaitFor([&] { return volumes->list()->model().rowCount({}) == 4; }));
  // The containers and images pages are not shown: the event rebuilt neither.
  (void)Until([&] { return !(page->isVisible()); });
  EXPECT_FALSE(page->isVisible());
  // Equal counters mean that no rows were applied, which the hidden list's contents alone would
  // not show.
  EXPECT_EQ(page->list()->applies(), containerApplies);
  EXPECT_EQ(images->list()->applies(), imageApplies);
  // Shown, the containers page has the engine's rows at once.
  ASSERT_TRUE(store->Set(prefs::kRootSelectedTab, "docker"));
  ASSERT_TRUE(WaitFor([&] { return page->isVisible(); }));
  // Checked without waiting: a page that has just been shown must not start with a loading screen.
  EXPECT_EQ(page->currentState()->objectName(), "dockerContent");
  EXPECT_TRUE(WaitFor([&] { return page->list()->indexOfId("aa11").isValid(); }));
  EXPECT_GT(page->list()->applies(), containerApplies);
  // A change made while the volumes page is hidden shows when it is shown again.
  const uint64_t shownVolumeApplies = volumes->list()->applies();
  UIEvent e;
  e.docker.emplace();
  e.docker->currentVolumes = std::vector<DKVolume>{V("cache"), V("logs"), V("webdata")};
  vm->postUIEvent(std::move(e));
  // Waits until the view model has the new list. Before that, an unchanged counter would prove
  // nothing.
  ASSERT_TRUE(
      WaitFor([&] { return vm->dockerVolumes->has_value() && (*vm->dockerVolumes)->size() == 3; }));
  (void)Until([&] { return volumes->list()->applies() == shownVolumeApplies; });
  EXPECT_EQ(volumes->list()->applies(), shownVolumeApplies);
  ASSERT_TRUE(store->Set(prefs::kRootSelectedTab, "docker-volumes"));
  // Two headers, webdata, cache and logs. Webdata still counts as in use although this event
  // brought no containers, so the earlier container list is kept.
  ASSERT_TRUE(WaitFor([&] { return volumes->list()->model().rowCount({}) == 5; }));
  EXPECT_GT(volumes->list()->applies(), shownVolumeApplies);
}

}  // namespace
}  // namespace app::docker::qt

// The tests need a main of their own, because a QApplication must exist before a widget is
// created. InitGoogleTest comes first and takes its own flags out of argv.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Qt keeps references to argc and argv, so both have to live as long as the application object,
  // as they do here.
  QApplication app(argc, argv);
  app.setApplicationName("Tamsider");
  return RUN_ALL_TESTS();
}
