/*
 * Drives an AppDelegate through launches, URLs, closed windows and quits, with recording callbacks
 * in place of the service, the browser, the exit call and the tray. A fixture fills a ShellEnv
 * with lambdas that write into its own fields, and the tests read those fields back. No test
 * enters QApplication::exec(), so queued calls and timers get their turn while a test waits
 * through Idle, Until, WaitFor or qWaitFor. A check straight after a call thus shows what happened
 * inside that call, and one after a wait shows what was posted or timed.
 */
#include "app/shell/qt/shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QMenuBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/exec/executor.h"
#include "app/shell/qt/testkit.h"

namespace app::shell::qt {
namespace {

using ::app::ui::testkit::Idle;
using ::app::ui::testkit::Until;
using ::app::ui::testkit::WaitFor;

using app::Policy;

// The tray as the shell sees it: shown or not, and what the shell asked of it.
class TrayDouble : public AppTray {
 public:
  bool isShown() const override { return shown; }
  void setShown(bool s) override { shown = s; }
  bool quitInitiated() const override { return quit; }
  void onTransitionToBackground() override { ++backgrounds; }
  void remove() override { ++removes; }
  // Starts as shown; a test that needs a hidden or quitting tray changes these fields by hand
  // after finishLaunching.
  bool shown = true;
  bool quit = false;
  int backgrounds = 0;
  int removes = 0;
};

// Queues work on the event loop of the QApplication object, so a posted function runs on that
// object's thread in a later pass and not inside Post. The queued lambda keeps this for RunTurn,
// so the executor must outlive what it has queued.
class QtExec : public exec::Executor {
 public:
  void Post(std::function<void()> fn) override {
    QMetaObject::invokeMethod(
        qApp, [this, fn = std::move(fn)]() mutable { RunTurn(fn); }, Qt::QueuedConnection);
  }
};

// Deletes what a test left open. Widgets with a parent are skipped because the parent deletes
// them. QPointer covers a window that goes away while an earlier one is deleted: its pointer turns
// null and delete does nothing.
void DeleteWindows() {
  std::vector<QPointer<QWidget>> ws;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->parentWidget() == nullptr) ws.emplace_back(w);
  }
  for (QPointer<QWidget>& w : ws) delete w.data();
}

// Gives a test its own temporary folder and store, and a delegate once it calls Make. A test with
// several cases has to reset d_, clear tray_ and call DeleteWindows between them, since Make
// builds the new delegate before it drops an old one and leaves old windows alone.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/shelltest-XXXXXX";
    // mkdtemp writes the final name into its argument, so tmpl has to be a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto s = prefs::Store::Open(exec_, dir_ + "/settings.json");
    ASSERT_TRUE(static_cast<bool>(s));
    store_ = std::move(*s);
    // Marks onboarding as done, because a launch before that opens the Setup window instead of the
    // main one.
    ASSERT_TRUE(static_cast<bool>(store_->Set(prefs::kOnboardingCompleted, true)));
  }
  void TearDown() override {
    // The delegate was given a bare pointer to the store, so it goes first and the store goes
    // after the windows.
    d_.reset();
    DeleteWindows();
    store_.reset();
    (void)system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Builds the delegate without launching it. host_, logWindowsFile_ and dir_ are copied here, so
  // a later change to them reaches only the next delegate, while stopped_ and alt_ are read
  // through lambdas and may change at any time.
  void Make(bool withTray) {
    ShellEnv env;
    env.prefs = store_.get();
    env.log = [this](const std::string& l) { logs_.push_back(l); };
    env.service.stopped = [this] { return stopped_; };
    // Counts the request and keeps the answer callback; the test decides when, or whether, the
    // service has stopped by calling stopDone_.
    env.service.stop = [this](std::function<void(std::string)> done) {
      ++stops_;
      stopDone_ = std::move(done);
    };
    env.service.waitStopped = [](std::function<void()>) {};
    env.openWebUrl = [this](const std::string& u) { web_.push_back(u); };
    env.altDown = [this] { return alt_; };
    env.exit = [this](int rc) { exits_.push_back(rc); };
    env.stopLimit = std::chrono::milliseconds(300);
    env.logWindowsFile = logWindowsFile_;
    // The updater gets a copy of env.log, so log has to be assigned before this point.
    env.updater = {.host = host_,
                   .installIdFile = dir_ + "/.installid",
                   .channel = [] { return std::string("stable"); },
                   .currentVersion = "1.0.0",
                   .log = env.log,
                   .autoDownloadFile = dir_ + "/.autodownload"};
    // Only settings gets a view, with a fixed size that a test compares with its window. The null
    // for other scenes leaves them with their empty page.
    env.sceneContent = [this](const std::string& scene, const std::string& key, bool) {
      contentMade_.push_back(scene + "|" + key);
      QWidget* content = nullptr;
      if (scene == "settings") {
        content = new QWidget;
        content->setObjectName("settingsContent");
        content->setFixedSize(540, 420);
      }
      return content;
    };
    if (withTray) {
      env.makeTray = [this](const AppTrayDeps&) {
        auto t = std::make_unique<TrayDouble>();
        // Ownership goes to the caller with the return. tray_ is a bare pointer that must not be
        // used once the delegate is gone.
        tray_ = t.get();
        return t;
      };
    }
    d_ = std::make_unique<AppDelegate>(std::move(env));
    // The main window is a plain QMainWindow and not a SceneWindow, which is how the tests tell
    // the two apart.
    d_->setMainWindowMaker([] { return new QMainWindow; }, nullptr);
  }

  std::vector<std::string> contentMade_;
  // Each comparison adds 0 or 1. Counting the log lines also finds a switch that was made and then
  // undone, which the current policy would not show.
  int Changes(const std::string& to) {
    int n = 0;
    for (const std::string& l : logs_) n += l == "changing policy from regular to " + to;
    return n;
  }

  // One for the whole program: turns posted by a finished test's store may still be queued.
  static inline QtExec& exec_ = *new QtExec;
  std::string dir_, host_ = "http://127.0.0.1:1";
  std::string logWindowsFile_;
  std::unique_ptr<prefs::Store> store_;
  std::unique_ptr<AppDelegate> d_;
  TrayDouble* tray_ = nullptr;
  std::vector<std::string> logs_, web_;
  std::vector<int> exits_;
  bool stopped_ = false, alt_ = false;
  int stops_ = 0;
  std::function<void(std::string)> stopDone_;
};

// The condition given to Until already holds, so that call only runs what was posted. The policy
// still being regular afterwards shows that the switch waits for a timer.
TEST_F(ShellTest, ClosingTheLastWindowLeavesTheTrayAfterTheDebounce) {
  Make(true);
  d_->finishLaunching({});
  ASSERT_EQ(VisibleTitledWindows(nullptr).size(), 1u);
  Idle();
  QElapsedTimer t;
  t.start();
  VisibleTitledWindows(nullptr).front()->close();
  (void)Until([&] { return d_->windows().lastPolicy() == Policy::kRegular; });
  EXPECT_EQ(d_->windows().lastPolicy(), Policy::kRegular) << "switched before the debounce";
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return d_->windows().lastPolicy() == Policy::kAccessory; }, 2000));
  // The clock started before the close, so this is a lower bound on the debounce that a slow
  // machine cannot break.
  EXPECT_GE(t.elapsed(), 100);
  EXPECT_EQ(tray_->backgrounds, 1);
  EXPECT_EQ(Changes("accessory"), 1);
  EXPECT_TRUE(exits_.empty());
  // A window opened from outside while in the tray switches back to regular, debounced.
  d_->openUrls({"tamsider://feedback"}, true);
  // Read before the event loop has run again: the switch back has to wait too.
  EXPECT_EQ(d_->windows().lastPolicy(), Policy::kAccessory);
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return d_->windows().lastPolicy() == Policy::kRegular; }, 2000));
  d_->openWindows().back()->close();
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return d_->windows().lastPolicy() == Policy::kAccessory; }, 2000));
  EXPECT_EQ(tray_->backgrounds, 2);
  // Reopen (a second launch) brings a main window back and the regular policy at once.
  d_->reopen();
  // There is no wait before this check on purpose, as one would hide a debounced switch.
  EXPECT_EQ(d_->windows().lastPolicy(), Policy::kRegular);
  EXPECT_EQ(VisibleTitledWindows(nullptr).size(), 1u);
}

// Each row has a reason to stay regular after the main window closes: no visible tray to fall back
// to in the first two, and a window still or again open in the last two.
TEST_F(ShellTest, PolicyStaysRegularWithoutTrayWithAnotherWindowOrAQuickReopen) {
  struct Case {
    const char* name;
    bool tray;
    bool trayShown;
    bool second;  // another window stays open
    bool reopen;  // a window opens within the debounce period
  };
  const Case cases[] = {
      {"no tray", false, false, false, false},
      {"tray hidden", true, false, false, false},
      {"two windows", true, true, true, false},
      {"quick reopen", true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    Make(c.tray);
    d_->finishLaunching({});
    if (tray_ != nullptr) tray_->shown = c.trayShown;
    if (c.second) d_->openAppUrl("feedback");
    Idle();
    QWidget* main = nullptr;
    for (QWidget* w : VisibleTitledWindows(nullptr)) {
      // Scene windows are QMainWindows too, so both casts are needed to pick the main window when
      // the feedback window is open beside it.
      if (qobject_cast<QMainWindow*>(w) && !qobject_cast<SceneWindow*>(w)) main = w;
    }
    ASSERT_NE(main, nullptr);
    main->close();
    // Opened before the event loop runs again, so the debounce started by the close has had no
    // chance to fire.
    if (c.reopen) d_->openAppUrl("diagreport");
    // Past the debounce: the reopened window kept the policy.
    (void)Until([&] { return !d_->windows().setPolicyDebounce().pending(); });
    EXPECT_EQ(d_->windows().lastPolicy(), Policy::kRegular);
    EXPECT_EQ(Changes("accessory"), 0);
    d_.reset();
    // The double died with the delegate, and a null tray_ is what marks a case without a tray.
    tray_ = nullptr;
    DeleteWindows();
  }
}

// Triggers the action directly, so the result does not depend on how the platform delivers keys;
// the shortcut is checked separately at the end.
TEST_F(ShellTest, CtrlQWithTheTrayClosesWindowsAndKeepsRunning) {
  Make(true);
  d_->finishLaunching({});
  d_->openAppUrl("feedback");
  ASSERT_EQ(VisibleTitledWindows(nullptr).size(), 2u);
  QWidget* w = VisibleTitledWindows(nullptr).front();
  w->activateWindow();
  d_->quitAction()->trigger();
  (void)Until([&] { return VisibleTitledWindows(nullptr).empty(); });
  EXPECT_TRUE(VisibleTitledWindows(nullptr).empty());
  EXPECT_TRUE(exits_.empty());
  EXPECT_EQ(stops_, 0);
  EXPECT_EQ(d_->quitAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
}

// No event loop runs after requestQuit, so the checks see what happened inside the call. With
// wantStop, stops_ becomes 1 and exits_ stays empty until stopDone_ is called; otherwise exits_
// holds a single 0 at once.
TEST_F(ShellTest, QuitStopsTheServiceFirstUnlessAltOrStopped) {
  struct Case {
    const char* name;
    bool tray;
    bool fromTray;
    bool alt;
    bool stopped;
    bool wantStop;
  };
  const Case cases[] = {
      {"no tray: Ctrl+Q stops, then exits", false, false, false, false, true},
      {"tray Quit stops, then exits", true, true, false, false, true},
      {"tray Quit with Alt exits at once", true, true, true, false, false},
      {"service stopped: exits at once", false, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exits_.clear();
    stops_ = 0;
    // Drops the callback of the previous row, which belongs to a destroyed delegate and would
    // satisfy the check for a new one.
    stopDone_ = nullptr;
    Make(c.tray);
    d_->finishLaunching({});
    // Marks the quit as the tray's own. Without this, a quit while the tray shows closes the
    // windows and keeps the application running.
    if (tray_ != nullptr) tray_->quit = c.fromTray;
    alt_ = c.alt;
    stopped_ = c.stopped;
    d_->requestQuit();
    EXPECT_EQ(stops_, c.wantStop ? 1 : 0);
    if (c.wantStop) {
      EXPECT_TRUE(exits_.empty());
      ASSERT_TRUE(stopDone_);
      stopDone_("");
    }
    EXPECT_EQ(exits_, std::vector<int>{0});
    if (tray_ != nullptr) {
      EXPECT_EQ(tray_->removes, 1);
    }
    d_.reset();
    tray_ = nullptr;
    DeleteWindows();
  }
}

// The stop is never answered in time, so only the 300 ms limit set in Make can bring the exit. The
// first check shows that the quit does wait; the second allows up to 2000 ms.
TEST_F(ShellTest, AStopThatNeverEndsStillQuitsAfterTheLimit) {
  Make(false);
  d_->finishLaunching({});
  d_->requestQuit();
  EXPECT_EQ(stops_, 1);
  (void)Until([&] { return exits_.empty(); });
  EXPECT_TRUE(exits_.empty());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !exits_.empty(); }, 2000));
  EXPECT_EQ(exits_.front(), 0);
  // The late answer changes nothing.
  stopDone_("late");
  EXPECT_EQ(exits_.front(), 0);
}

// The background launch leaves no window, so the counts come from the URLs alone. Eight rows give
// 8 windows, settings opened again stays at 8, and a second feedback makes 9.
TEST_F(ShellTest, UrlsOpenTheirScenesMarkedWhenFromOutside) {
  Make(false);
  d_->finishLaunching({"--internal-cli-background"});
  EXPECT_TRUE(VisibleTitledWindows(nullptr).empty()) << "background launch showed a window";
  struct Case {
    const char* url;
    const char* title;
  };
  const Case cases[] = {
      {"tamsider://diagreport", "Diagnostic Report"},
      {"tamsider://bugreport", "Report Bug"},
      {"tamsider://feedback", "Send Feedback"},
      {"tamsider://docker/migration", "Migrate from Docker Desktop"},
      {"tamsider://settings", "Settings"},
      {"tamsider://onboarding", "Setup"},
      {"tamsider://docker/container-logs/abc", "Logs"},
      {"tamsider://docker/project-logs/YWI?base64=true", "Project Logs"},
  };
  for (const Case& c : cases) {
    size_t before = d_->openWindows().size();
    d_->openUrls({c.url}, true);
    ASSERT_EQ(d_->openWindows().size(), before + 1) << c.url;
    // A new window is expected at the end of openWindows, so back() is the one just opened.
    QWidget* w = d_->openWindows().back();
    EXPECT_EQ(w->windowTitle().toStdString(), c.title);
    EXPECT_TRUE(w->property("openedFromOutside").toBool());
    EXPECT_TRUE(w->isVisible());
  }
  // The settings window is one window; a menu's URL is not marked.
  d_->openUrls({"tamsider://settings"}, true);
  EXPECT_EQ(d_->openWindows().size(), 8u);
  d_->openAppUrl("feedback");
  EXPECT_FALSE(d_->openWindows().back()->property("openedFromOutside").toBool());
  // Nothing for unknown paths or a project name that is not one.
  d_->openUrls({"tamsider://nowhere", "tamsider://docker/project-logs/Li4veA?base64=true"}, true);
  EXPECT_EQ(d_->openWindows().size(), 9u);
  // A URL of a megabyte from outside opens nothing and its log line stays short.
  logs_.clear();
  // 1 << 20 is 1048576 letters. One log line under 400 characters means that the URL was not
  // logged whole.
  d_->openUrls({"tamsider://diagreport/" + std::string(1 << 20, 'a')}, true);
  EXPECT_EQ(d_->openWindows().size(), 9u);
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_LT(logs_[0].size(), 400u);
}

// Nothing is launched here, so openWindows holds just what the URLs made: settings at index 0 and
// feedback at index 1.
TEST_F(ShellTest, SceneViewsFillTheirWindowsAndSettingsIsMadeOnce) {
  Make(true);
  d_->openAppUrl("settings");
  d_->openAppUrl("settings");
  d_->openAppUrl("feedback");
  EXPECT_EQ(contentMade_, (std::vector<std::string>{"settings|", "feedback|"}));
  ASSERT_EQ(d_->openWindows().size(), 2u);
  auto* settings = qobject_cast<QMainWindow*>(d_->openWindows()[0]);
  ASSERT_NE(settings, nullptr);
  ASSERT_NE(settings->centralWidget(), nullptr);
  EXPECT_EQ(settings->centralWidget()->objectName().toStdString(), "settingsContent");
  // A window that fits its content takes the content's size.
  EXPECT_EQ(settings->size(), QSize(540, 420));
  // Without a view of its own the scene keeps its empty page.
  auto* feedback = qobject_cast<QMainWindow*>(d_->openWindows()[1]);
  ASSERT_NE(feedback, nullptr);
  EXPECT_EQ(feedback->centralWidget()->objectName().toStdString(), "page");
}

// Each Make builds a new updater over the same .autodownload path, so a value seen after a reset
// was not merely kept in memory. Turning the flag off again is tried as well, since storing only
// true would pass the first half.
TEST_F(ShellTest, TheAutomaticDownloadFlagIsKeptByTheUpdater) {
  Make(true);
  EXPECT_FALSE(d_->updater().automaticallyDownloadsUpdates());
  d_->updater().setAutomaticallyDownloadsUpdates(true);
  d_.reset();
  Make(true);  // a later launch reads it back
  EXPECT_TRUE(d_->updater().automaticallyDownloadsUpdates());
  d_->updater().setAutomaticallyDownloadsUpdates(false);
  d_.reset();
  Make(true);
  EXPECT_FALSE(d_->updater().automaticallyDownloadsUpdates());
}

TEST_F(ShellTest, LaunchArgumentsDecideTheFirstWindows) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool onboarded;
    bool showTray;
    std::vector<std::string> titles;  // the windows on screen after launch
  };
  const Case cases[] = {
      {"ordinary", {}, true, true, {"main"}},
      {"background", {"--internal-cli-background"}, true, true, {}},
      {"background before onboarding", {"--internal-cli-background"}, false, true, {"Setup"}},
      {"login with the tray", {"--login-item"}, true, true, {}},
      {"login without the tray", {"--login-item"}, true, false, {"main"}},
      {"before onboarding", {}, false, true, {"Setup"}},
      {"with a URL", {"tamsider://feedback"}, true, true, {"Send Feedback", "main"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store outlives the delegates, so both preferences are written for each row; otherwise
    // the values of the row before would carry over.
    ASSERT_TRUE(static_cast<bool>(store_->Set(prefs::kOnboardingCompleted, c.onboarded)));
    ASSERT_TRUE(static_cast<bool>(store_->Set(prefs::kGlobalShowMenubarExtra, c.showTray)));
    Make(true);
    d_->finishLaunching(c.args);
    std::vector<std::string> titles;
    for (QWidget* w : VisibleTitledWindows(nullptr)) {
      // The main window is listed as "main" whatever its real title is.
      titles.push_back(qobject_cast<SceneWindow*>(w) ? w->windowTitle().toStdString() : "main");
    }
    // Makes the order of opening irrelevant. Capitals sort before small letters, so the URL row
    // reads "Send Feedback", then "main".
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles, c.titles);
    // Onboarding hides the tray item until it is done, and stores that it is hidden.
    EXPECT_EQ(tray_->shown, c.onboarded);
    // With onboarded false and showTray true this expects false, so the launch has overwritten the
    // stored true. With onboarded true and showTray false the stored value stays false, while the
    // double keeps its initial shown.
    EXPECT_EQ(store_->Get(prefs::kGlobalShowMenubarExtra), c.onboarded && c.showTray);
    d_.reset();
    tray_ = nullptr;
    DeleteWindows();
  }
}

// The refused addresses must open neither a web page nor a window. Comparing the whole of web_
// also catches an address that is passed on twice.
TEST_F(ShellTest, NotificationClicksOpenOnlyHttpsAndRoutedAppUrls) {
  Make(false);
  d_->finishLaunching({"--internal-cli-background"});
  for (const char* u : {"file:///etc/passwd", "http://example.test/", "tamsider://nowhere",
                        "smb://x/y", "https://example.test/a"}) {
    d_->openNotificationUrl(u);
  }
  EXPECT_EQ(web_, std::vector<std::string>{"https://example.test/a"});
  EXPECT_TRUE(d_->openWindows().empty());
  d_->openNotificationUrl("tamsider://diagreport");
  ASSERT_EQ(d_->openWindows().size(), 1u);
  EXPECT_TRUE(d_->openWindows().front()->property("openedFromOutside").toBool());
}

// Follows the menu item through one check against a local server: enabled at first, disabled
// inside trigger, still disabled while the answer is held back, and enabled again once the result
// has come.
TEST_F(ShellTest, MenusHaveNoNewItemAndCheckForUpdatesFollowsTheUpdater) {
  // A feed on 127.0.0.1 that answers after 500 ms.
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  std::string requested;
  QObject::connect(&server, &QTcpServer::newConnection, [&] {
    QTcpSocket* s = server.nextPendingConnection();
    QObject::connect(s, &QTcpSocket::readyRead, s, [s, &requested] {
      // A request can arrive in pieces, so the bytes are gathered until the blank line that ends
      // the HTTP headers.
      requested += s->readAll().toStdString();
      if (requested.find("\r\n\r\n") == std::string::npos) return;
      // The delay keeps the check running long enough to see the disabled item. With the socket as
      // context, the answer is dropped if the socket is gone by then.
      QTimer::singleShot(500, s, [s] {
        const QByteArray body =
            "<?xml version=\"1.0\"?><rss xmlns:sparkle=\"http://www.andymatuschak.org/"
            "xml-namespaces/sparkle\"><channel><item><sparkle:version>2.0.0</sparkle:version>"
            "<sparkle:channel>canary</sparkle:channel></item><item><sparkle:version>1.5.0"
            "</sparkle:version></item></channel></rss>";
        s->write(
            "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nConnection: close\r\n"
            "Content-Length: " +
            QByteArray::number(body.size()) + "\r\n\r\n" + body);
        s->disconnectFromHost();
      });
    });
  });
  // The system picks the port in listen, so the address is known only now, and it has to be set
  // before Make copies it.
  host_ = "http://127.0.0.1:" + std::to_string(server.serverPort());
  // With a fixed id the bucket in the request is a known number, 95 in the check below.
  std::ofstream(dir_ + "/.installid") << "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF\n";
  Make(false);
  d_->finishLaunching({});
  QMainWindow* main = nullptr;
  for (QWidget* w : VisibleTitledWindows(nullptr)) {
    if (!qobject_cast<SceneWindow*>(w)) main = qobject_cast<QMainWindow*>(w);
  }
  ASSERT_NE(main, nullptr);
  QAction* check = nullptr;
  std::vector<std::string> menus;
  for (QAction* m : main->menuBar()->actions()) {
    menus.push_back(m->text().toStdString());
    for (QAction* a : m->menu()->actions()) {
      EXPECT_FALSE(a->text().startsWith("New")) << a->text().toStdString();
      if (a->text() == "Check for Updates…") check = a;
    }
  }
  EXPECT_EQ(menus, (std::vector<std::string>{"Tamsider", "File", "Edit", "View", "Help"}));
  ASSERT_NE(check, nullptr);
  EXPECT_TRUE(check->isEnabled());
  Updater::Result got;
  bool done = false;
  // Connected before the trigger so that the result cannot be missed.
  QObject::connect(&d_->updater(), &Updater::checked, [&](const Updater::Result& r) {
    got = r;
    done = true;
  });
  check->trigger();
  EXPECT_FALSE(check->isEnabled()) << "enabled while a check runs";
  (void)Until([&] { return !(check->isEnabled()); });
  EXPECT_FALSE(check->isEnabled());
  ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 5000));
  EXPECT_TRUE(check->isEnabled());
  EXPECT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.newest, "1.5.0");  // 2.0.0 is canary only
  // The space after 95 ends the match, so a bucket such as 950 would fail.
  EXPECT_NE(requested.find("GET /amd64/appcast.xml?bucket=95 "), std::string::npos) << requested;
  // The report shows without blocking the other windows.
  ASSERT_NE(d_->updateReport(), nullptr);
  EXPECT_EQ(d_->updateReport()->windowModality(), Qt::NonModal);
  EXPECT_TRUE(d_->updateReport()->isVisible());
}

// One item carries its version in an enclosure attribute, the other in an element, and both must
// be read. Versions compare by their numbers: 1.10.0 beats 1.2.0 because 10 is above 2, although
// as text it would sort lower.
TEST(ParseAppcast, ChannelsVersionsAndBadFeeds) {
  const QByteArray feed =
      "<rss><channel>"
      "<item><enclosure url=\"x\" sparkle:shortVersionString=\"1.2.0\" "
      "xmlns:sparkle=\"s\"/></item>"
      "<item><sparkle:version xmlns:sparkle=\"s\">1.10.0</sparkle:version>"
      "<sparkle:channel xmlns:sparkle=\"s\">canary</sparkle:channel></item>"
      "</channel></rss>";
  EXPECT_EQ(Updater::ParseAppcast(feed, {"stable"}, "1.1.9").newest, "1.2.0");
  EXPECT_EQ(Updater::ParseAppcast(feed, {"stable", "canary"}, "1.1.9").newest, "1.10.0");
  // 1.2.0 is not newer than itself and 1.10.0 is canary only, so nothing is left to offer. The
  // feed itself is still good, as the next check says.
  EXPECT_EQ(Updater::ParseAppcast(feed, {"stable"}, "1.2.0").newest, "");
  EXPECT_TRUE(Updater::ParseAppcast(feed, {"stable"}, "1.2.0").ok);
  // An unfinished document, and below it a complete one with another root, count as bad feeds and
  // not as feeds without news.
  EXPECT_FALSE(Updater::ParseAppcast("<rss><channel>", {"stable"}, "1").ok);
  EXPECT_FALSE(Updater::ParseAppcast("<html></html>", {"stable"}, "1").ok);
  QByteArray deep;
  for (int i = 0; i < 100; ++i) deep += "<rss>";
  EXPECT_FALSE(Updater::ParseAppcast(deep, {"stable"}, "1").ok);
}

// "Report" after a start that never ran: the report window stays until the user closes it, and
// only then does the application end (at once, the service not stopped first).
TEST_F(ShellTest, QuitWhenTheReportClosesWaitsForTheReportWindow) {
  Make(true);
  d_->finishLaunching({});
  d_->openAppUrl("bugreport");
  std::vector<QWidget*> reports;
  for (QWidget* w : VisibleTitledWindows(nullptr)) {
    if (w->windowTitle() == "Report Bug") reports.push_back(w);
  }
  ASSERT_EQ(reports.size(), 1u);
  // The condition of the Until that follows is already true, so it only runs what was posted and
  // gives a premature exit the chance to show.
  d_->quitWhenSceneCloses("bugreport");
  (void)Until([&] { return exits_.empty(); });
  EXPECT_TRUE(exits_.empty());
  EXPECT_TRUE(reports[0]->isVisible());
  // Closing another window does not count.
  d_->openAppUrl("feedback");
  for (QWidget* w : VisibleTitledWindows(nullptr)) {
    if (w->windowTitle() == "Send Feedback") w->close();
  }
  (void)Until([&] { return exits_.empty(); });
  EXPECT_TRUE(exits_.empty());
  reports[0]->close();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !exits_.empty(); }, 2000));
  EXPECT_EQ(exits_.front(), 0);
  // stopped_ is false in this test, so the service counts as running and the zero means that this
  // way out skips the stop.
  EXPECT_EQ(stops_, 0);
  // With no report window open it ends at once.
  d_.reset();
  DeleteWindows();
  exits_.clear();
  Make(true);
  d_->finishLaunching({});
  d_->quitWhenSceneCloses("bugreport");
  // Nothing runs the event loop in between, so the exit has to come from inside the call.
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_EQ(stops_, 0);
}

// Before the updater's relaunch the hook runs and the quit that follows ends the application
// at once: the service is not stopped, the tray does not keep it.
TEST_F(ShellTest, RelaunchForUpdateRunsTheHookThenQuitsAtOnce) {
  Make(true);
  d_->finishLaunching({});
  const std::string exeDir = dir_ + "/bin";
  ASSERT_EQ(system(("mkdir -p '" + exeDir + "/hooks'").c_str()), 0);
  const std::string hook = exeDir + "/hooks/_postupdate";
  // The script writes its first argument to a file named after itself plus .ran. The stream is a
  // temporary that closes at the end of this statement, so the script is complete before it is
  // run.
  std::ofstream(hook) << "#!/bin/sh\necho \"$1\" > \"$0.ran\"\n";
  ASSERT_EQ(chmod(hook.c_str(), 0755), 0);
  d_->willRelaunchForUpdate(exeDir, dir_);
  // Read straight after the call, so the hook must have finished before willRelaunchForUpdate
  // returns.
  std::ifstream ran(hook + ".ran");
  std::string line;
  std::getline(ran, line);
  EXPECT_EQ(line, dir_);
  d_->requestQuit();
  // The tray is shown and its quit flag is false, so it is the call to willRelaunchForUpdate that
  // makes this quit final.
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_EQ(stops_, 0);
}

// A private dbus-daemon whose policy may refuse the application's name: the claim's answer is
// then an error, which is neither "claimed" nor "another instance runs".
class StandInBus {
 public:
  // Returns once the daemon's socket file exists or 10 seconds have passed. A daemon that did not
  // start is not reported here; the test's isConnected check finds it.
  StandInBus(const std::string& dir, bool refuseName) {
    const std::string conf = dir + "/bus.conf";
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                           "Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type>"
                        << "<listen>unix:path=" << dir << "/bus</listen><auth>EXTERNAL</auth>"
                        << "<policy context=\"default\"><allow send_destination=\"*\"/>"
                           "<allow receive_sender=\"*\"/><allow own=\"*\"/>"
                        << (refuseName ? "<deny own=\"dev.tamsider.app\"/>" : "")
                        << "</policy></busconfig>\n";
    // The stream above closed with its statement, so the daemon finds a complete configuration.
    // The deny rule comes after the general allow there because dbus-daemon lets the last matching
    // rule win.
    pid_ = fork();
    if (pid_ == 0) {
      // The daemon ends with the test, and keeps none of its output streams.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int log = open((dir + "/bus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (log >= 0) {
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
      }
      // With --nofork the daemon stays in this child process, so pid_ is the process that the
      // destructor has to stop.
      execlp("dbus-daemon", "dbus-daemon", "--nofork", ("--config-file=" + conf).c_str(),
             static_cast<char*>(nullptr));
      // Reached only when the exec fails. _exit skips the exit handlers and stream buffers copied
      // from the test process.
      _exit(127);
    }
    address_ = "unix:path=" + dir + "/bus";
    (void)WaitFor([&] { return access((dir + "/bus").c_str(), F_OK) == 0; }, 10000);
  }
  ~StandInBus() {
    // A failed fork leaves -1, and kill with -1 would signal every process this user may signal.
    // The waitpid reaps the child so that no zombie is left.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

TEST_F(ShellTest, AClaimTheBusRefusesSaysWhyAndFails) {
  struct Case {
    const char* name;
    bool refuse;
    AppDelegate::Claim want;
    const char* stderrHas;
  };
  const Case cases[] = {
      {"a bus that lets us own the name", false, AppDelegate::Claim::kClaimed, ""},
      {"a bus whose policy refuses the name", true, AppDelegate::Claim::kFailed,
       "cannot claim the name dev.tamsider.app on the session bus: "
       "org.freedesktop.DBus.Error.AccessDenied"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each row keeps the sockets apart. n moves on only when conn is built, so bus0
    // goes with standin0 and bus1 with standin1.
    const std::string dir = dir_ + "/bus" + std::to_string(n);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    StandInBus standIn(dir, c.refuse);
    const QString conn = QString("standin%1").arg(n++);
    {
      // This handle and the delegate are gone by the end of the inner block, before
      // disconnectFromBus. The daemon is stopped last, when standIn leaves the loop body.
      QDBusConnection bus =
          QDBusConnection::connectToBus(QString::fromStdString(standIn.address()), conn);
      ASSERT_TRUE(bus.isConnected()) << bus.lastError().message().toStdString();
      Make(false);
      // Capturing only around the claim keeps output from connecting or from Make out of the text
      // that is searched.
      testing::internal::CaptureStderr();
      const AppDelegate::Claim got = d_->claimInstanceOn(bus, {});
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(got, c.want);
      EXPECT_NE(err.find(c.stderrHas), std::string::npos) << err;
      if (c.want == AppDelegate::Claim::kClaimed) {
        // Asks the bus itself: the owner must be this connection's unique name, so the claim does
        // not rest on the return value alone.
        EXPECT_EQ(bus.interface()->serviceOwner("dev.tamsider.app").value(), bus.baseService());
      }
      d_.reset();
    }
    QDBusConnection::disconnectFromBus(conn);
  }
}

// The service opens the application in the background; a window opened later (the tray's item,
// a reopen) decides the policy again, so Ctrl+Q there closes the windows while the tray shows.
TEST_F(ShellTest, AfterABackgroundLaunchCtrlQInALaterWindowClosesWindows) {
  Make(true);
  d_->finishLaunching({"--internal-cli-background"});
  EXPECT_EQ(d_->windows().policy(), Policy::kAccessory);
  EXPECT_TRUE(VisibleTitledWindows(nullptr).empty());
  d_->reopen();
  ASSERT_EQ(VisibleTitledWindows(nullptr).size(), 1u);
  (void)Until([&] { return !d_->windows().setPolicyDebounce().pending(); });  // past the debounce
  EXPECT_EQ(d_->windows().policy(), Policy::kRegular);
  d_->quitAction()->trigger();
  (void)Until([&] { return VisibleTitledWindows(nullptr).empty(); });
  EXPECT_TRUE(VisibleTitledWindows(nullptr).empty());
  EXPECT_TRUE(exits_.empty());
  EXPECT_EQ(stops_, 0);
  // With no window left the application goes back to the tray alone; a Ctrl+Q from the tray's
  // own window-less state (its Quit item) is the one that stops the service.
  (void)Until([&] { return !d_->windows().setPolicyDebounce().pending(); });
  // The closed window started the debounce, so the policy is read only after it is no longer
  // pending.
  EXPECT_EQ(d_->windows().policy(), Policy::kAccessory);
}

}  // namespace
}  // namespace app::shell::qt

namespace app::shell::qt {
namespace {

// Takes scene windows of every kind but settings, not just logs, so a test that counts with it
// must open no other scene.
std::vector<SceneWindow*> LogWindows(AppDelegate& d) {
  std::vector<SceneWindow*> out;
  for (QWidget* w : d.openWindows()) {
    auto* sw = qobject_cast<SceneWindow*>(w);
    if (sw && sw->scene() != app::kSceneSettings) out.push_back(sw);
  }
  return out;
}

TEST_F(ShellTest, LogWindowsAreFoundByWhatTheyShowAndReopenedAtLaunch) {
  logWindowsFile_ = dir_ + "/log-windows";
  Make(false);
  d_->finishLaunching({});
  d_->openUrls({"tamsider://docker/container-logs/abc"}, true);
  d_->openUrls({app::ComposeLogsUrl("my_app")}, true);
  ASSERT_EQ(LogWindows(*d_).size(), 2u);
  // A second open of the same logs raises the window it has; another title changes nothing.
  LogWindows(*d_)[0]->setWindowTitle("web \xE2\x80\x94 Logs");
  d_->openUrls({"tamsider://docker/container-logs/abc"}, true);
  d_->openUrls({app::ComposeLogsUrl("my_app")}, true);
  ASSERT_EQ(LogWindows(*d_).size(), 2u);
  // Differs from abc in one letter and must get a window of its own, so the whole id is compared.
  d_->openUrls({"tamsider://docker/container-logs/abd"}, true);
  ASSERT_EQ(LogWindows(*d_).size(), 3u);
  LogWindows(*d_)[2]->close();
  (void)Until([&] { return LogWindows(*d_).size() == 2u; });
  ASSERT_EQ(LogWindows(*d_).size(), 2u);
  SceneWindow* compose = LogWindows(*d_)[1];
  EXPECT_EQ(compose->property(kStoredComposeProject).toString(), "my_app");
  EXPECT_EQ(compose->property(kStoredComposeSelection).toString(), "all");
  // Moves the selection away from its first value, all, so that the file shows the current value
  // being written and not the one the window opened with.
  compose->setProperty(kStoredComposeSelection, "container:w1");

  // Quit: the open windows' values are written.
  d_->requestQuit();
  ASSERT_TRUE(stopDone_);
  stopDone_("");
  ASSERT_EQ(exits_, std::vector<int>{0});
  FILE* f = fopen(logWindowsFile_.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[512] = {};
  const size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  // One line for each window in the order of opening: the scene, then tab-separated name=value
  // fields. The window for abd was closed before the quit and is not in the file.
  EXPECT_EQ(std::string(buf, n),
            "docker-container-logs\tDockerLogs_containerId=abc\n"
            "docker-compose-logs\tDockerComposeLogs_composeProject=my_app"
            "\tDockerComposeLogs_selection=container:w1\n");
  // Clears the first run's windows, so those found after the next launch come from the file.
  d_.reset();
  DeleteWindows();

  // The next launch reopens them with their values; a bad line is skipped.
  f = fopen(logWindowsFile_.c_str(), "a");
  ASSERT_NE(f, nullptr);
  // An id with path parts, and below it a project name with capitals and a space, must open
  // nothing, so the two good lines before them still give 2 windows.
  fputs("docker-container-logs\tDockerLogs_containerId=../../etc\n", f);
  fputs("docker-compose-logs\tDockerComposeLogs_composeProject=UPPER case\n", f);
  fclose(f);
  exits_.clear();
  Make(false);
  d_->finishLaunching({});
  std::vector<SceneWindow*> ws = LogWindows(*d_);
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws[0]->scene(), app::kSceneContainerLogs);
  EXPECT_EQ(ws[0]->key(), "abc");
  // These windows were first opened from outside; the mark is not carried over to the next launch.
  EXPECT_FALSE(ws[0]->openedFromOutside());
  EXPECT_EQ(ws[1]->scene(), app::kSceneComposeLogs);
  EXPECT_EQ(ws[1]->key(), "my_app");
  EXPECT_EQ(ws[1]->property(kStoredComposeSelection).toString(), "container:w1");
}

}  // namespace
}  // namespace app::shell::qt

int main(int argc, char** argv) {
  // Widgets and the qApp in QtExec need this object before a test runs. Qt takes its own options
  // out of argv first, and googletest reads what is left.
  QApplication app(argc, argv);
  // Tests keep closing their last window, which Qt would otherwise take as a reason to quit.
  app.setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
