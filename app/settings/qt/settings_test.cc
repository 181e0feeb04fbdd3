// The settings panes over the real view model with scripted ports (fixture.h), under the
// offscreen platform: what each control sends, when Apply and Ctrl+S act, and that resets and
// the admin switch confirm before anything is sent.
#include "app/settings/qt/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <fstream>
#include <sstream>

#include "app/settings/qt/loginitem.h"
#include "app/settings/qt/onboarding.h"
#include "app/shell/qt/testkit.h"
#include "app/ui/qt/fixture.h"
#include "app/ui/qt/mainwindow.h"
#include "app/ui/qt/qtexec.h"
#include "app/ui/qt/views.h"

namespace app::settings {
namespace {

using ::app::ui::testkit::Idle;
using ::app::ui::testkit::Shot;
using ::app::ui::testkit::Until;
using ::app::ui::testkit::WaitFor;

using machines::ContainerRecord;
using machines::ContainerState;
using state::VmState;
using wire::VmConfig;

// Drives the settings panes and the onboarding view through their own widgets, looked up by object
// name, and compares the calls and configurations that reach the scripted fixture. A settings test
// calls Open to show the view, then Run to deliver a configuration and a machine list, then Tab,
// because Find searches only the pane in front. The calls arrive some time after the click, so
// tests wait for a count before they read the last configuration sent. Tests that loop over cases
// call TearDown and SetUp themselves, so that each case counts from zero. BaseConfig is the common
// starting point, and the expected labels and sent values are derived from it.
VmConfig BaseConfig() {
  VmConfig c;
  c.memoryMib = 8192;
  c.cpu = 4;
  c.networkProxy = "auto";
  c.networkBridge = true;
  c.dockerSetContext = true;
  c.setupUseAdmin = true;
  return c;
}

// Builds the built-in Docker machine under the id the view model uses for it. The state is the
// part that matters to the tests: a change that restarts a running machine leaves a stopped one
// alone.
ContainerRecord DockerRecord(ContainerState s) {
  ContainerRecord r;
  r.id = vm::kDockerMachineId;
  r.name = "docker";
  r.builtin = true;
  r.state = s;
  return r;
}

class Settings : public ::testing::Test {
 protected:
  // The fixture comes first because its Deps feed the view model, and Attach needs the finished
  // model. The home directory is a member and is not renewed here, so the cases of a looping test
  // share one directory.
  void SetUp() override {
    ASSERT_TRUE(home.isValid());
    fx = std::make_unique<ui::Fixture>(main, home.path().toStdString());
    auto s = prefs::Store::Open(main, Home() + "/.config/dev.tamsider.app/settings.json");
    ASSERT_TRUE(s.has_value());
    store = std::move(*s);
    model = std::make_unique<vm::VmViewModel>(fx->Deps());
    fx->Attach(model.get());
  }
  // The view goes first because it holds pointers to the model and the store, and its callbacks
  // capture this object. Idle then runs while the model and the fixture still exist. Calling this
  // before Open is harmless, since resetting an empty pointer does nothing; the looping tests rely
  // on that in their first round.
  void TearDown() override {
    view.reset();
    Idle();
  }
  std::string Home() const { return home.path().toStdString(); }

  // Shows the view without any configuration; tests that need one call Run afterwards. A non-empty
  // argument is the reason shown below the disabled automatic-download toggle.
  void Open(std::string autoDownloadUnavailable = "") {
    SettingsEnv env;
    env.autoDownloadUnavailable = std::move(autoDownloadUnavailable);
    env.main = &main;
    env.vm = model.get();
    env.prefs = store.get();
    // The callbacks read and write plain members of the fixture, so a test sees the effect of a
    // click directly, and no real updater or login item is touched.
    env.autoDownload = [this] { return autoDownload; };
    env.setAutoDownload = [this](bool on) { autoDownload = on; };
    env.startsAtLogin = [this] { return login; };
    env.setStartsAtLogin = [this](bool on) { login = on; };
    env.isAdmin = true;
    // 16 GiB and 8 processors are fixed because zero would mean asking sysconf, and the expected
    // "13 GiB" label and slider maximum of 8 would then depend on the host.
    env.physicalBytes = 16ull << 30;
    env.cpus = 8;
    env.defaultDataDir = Home() + "/.tamsider/data";
    // Replaces the folder dialog, which would block the test. It records where the panel would
    // have started and answers with `folder`; an empty optional plays the cancelled panel.
    env.pickFolder = [this](QWidget*, const std::string& start) {
      pickedFrom.push_back(start);
      return folder;
    };
    view = std::make_unique<SettingsView>(env);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  }
  // Returns once the model is running and holds a configuration, then idles so the panes can adopt
  // it before a test takes its count of calls. A failed ASSERT in here leaves only this helper,
  // not the test that called it.
  void Run(VmConfig c, std::vector<ContainerRecord> machines = {}) {
    fx->SendReady(c);
    fx->SendMachines(std::move(machines));
    ASSERT_TRUE(WaitFor([&] { return *model->state == VmState::running && *model->config; }));
    Idle();
  }
  // Changing the index hides the old pane and shows the new one, which is what makes panes save
  // and reload. Choosing the tab already in front triggers neither event, and an unknown title
  // leaves the tab as it is.
  void Tab(const std::string& title) {
    for (int i = 0; i < view->tabs()->count(); ++i) {
      if (view->tabs()->tabText(i).toStdString() == title) view->tabs()->setCurrentIndex(i);
    }
    Idle();
  }
  // The search is limited to the current pane because names such as "Apply" occur in several
  // panes. A missing widget is reported with EXPECT, since ASSERT cannot be used in a function
  // that returns a value.
  template <class T>
  T* Find(const std::string& name) {  // in the pane shown
    T* w = view->tabs()->currentWidget()->findChild<T*>(QString::fromStdString(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  // Message boxes are windows of their own, so they are searched among the top-level widgets and
  // not below the view. The visibility test passes over a box that was closed earlier but still
  // exists, which matters when a test opens the same alert twice. Null means none appeared in
  // time.
  QMessageBox* Alert(const std::string& name) {
    QMessageBox* box = nullptr;
    WaitFor([&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* b = qobject_cast<QMessageBox*>(w);
            b && b->isVisible() && b->objectName().toStdString() == name) {
          box = b;
        }
      }
      return box != nullptr;
    });
    return box;
  }
  // Buttons are found by object name, not by caption. A null box, which Alert returns when its
  // wait runs out, is reported here as a failure, so callers may pass Alert's result straight in.
  void Press(QMessageBox* box, const std::string& button) {
    ASSERT_NE(box, nullptr);
    auto* b = box->findChild<QPushButton*>(QString::fromStdString(button));
    ASSERT_NE(b, nullptr) << button;
    b->click();
    Idle();
  }
  int Count(const std::string& call) const { return fx->Count(call); }
  // The calls after the first `from` ones.
  std::vector<std::string> CallsSince(size_t from) const {
    const auto& c = fx->calls();
    // The clamp keeps the start inside the list: with five calls, a start of 3 gives the last two,
    // and a start of 9 gives an empty list instead of an iterator past the end.
    return std::vector<std::string>(c.begin() + std::min(from, c.size()), c.end());
  }

  // Members are destroyed in reverse order, so this order is a rule: the view goes before the
  // model, the model before the store and the fixture, and the executor they all use goes last.
  ui::QtExecutor main;
  QTemporaryDir home;
  std::unique_ptr<ui::Fixture> fx;
  std::unique_ptr<prefs::Store> store;
  std::unique_ptr<vm::VmViewModel> model;
  std::unique_ptr<SettingsView> view;
  bool autoDownload = true;
  bool login = false;
  std::optional<std::string> folder;
  std::vector<std::string> pickedFrom;
};

// The order is more than looks: GeneralFollowsPrefsAndUpdater switches panes by the indexes 0 and
// 1. Run is not called, so the tabs must exist before any configuration has arrived.
TEST_F(Settings, SixTabsInOrder) {
  Open();
  std::vector<std::string> titles;
  for (int i = 0; i < view->tabs()->count(); ++i) {
    titles.push_back(view->tabs()->tabText(i).toStdString());
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"General", "System", "Docker", "Kubernetes",
                                              "Network", "Storage"}));
}

// A build whose updater downloads nothing: the toggle is off and disabled, its reason below,
// and a click changes nothing.
TEST_F(Settings, AutomaticDownloadTheBuildCannotHonourIsDisabledWithItsReason) {
  Open("Not available in this build: it finds new versions but downloads none.");
  auto* toggle = Find<QCheckBox>("autoDownload");
  auto* reason = Find<QLabel>("autoDownloadReason");
  EXPECT_FALSE(toggle->isEnabled());
  EXPECT_FALSE(toggle->isChecked());  // the updater's flag is on, but nothing acts on it
  EXPECT_TRUE(reason->isVisible());
  EXPECT_EQ(reason->text().toStdString(),
            "Not available in this build: it finds new versions but downloads none.");
  // QAbstractButton::click does nothing on a disabled button, so the flag keeps the true it
  // started with.
  toggle->click();
  EXPECT_TRUE(autoDownload);
}

TEST_F(Settings, GeneralFollowsPrefsAndUpdater) {
  Open();
  auto* menubar = Find<QCheckBox>("showInMenuBar");
  auto* keepMenubar = Find<QCheckBox>("keepRunningMenuBar");
  auto* keepApp = Find<QCheckBox>("keepRunningApp");
  EXPECT_TRUE(Find<QCheckBox>("autoDownload")->isChecked());  // the updater's flag
  EXPECT_TRUE(Find<QCheckBox>("autoDownload")->isEnabled());
  EXPECT_FALSE(Find<QLabel>("autoDownloadReason")->isVisible());
  EXPECT_TRUE(menubar->isChecked());
  EXPECT_TRUE(keepMenubar->isVisible());
  // The two keep-running boxes show one preference, and showInMenuBar decides which of them is
  // visible. Storing true here is what makes keepApp appear already checked after the next click.
  keepMenubar->click();
  EXPECT_TRUE(store->Get(prefs::kGlobalStayInBackground2));
  menubar->click();
  EXPECT_FALSE(store->Get(prefs::kGlobalShowMenubarExtra));
  EXPECT_TRUE(keepApp->isVisible());
  EXPECT_FALSE(keepMenubar->isVisible());
  EXPECT_TRUE(keepApp->isChecked());  // the same stored value
  Find<QCheckBox>("autoDownload")->click();
  EXPECT_FALSE(autoDownload);
  Find<QCheckBox>("startAtLogin")->click();
  EXPECT_TRUE(login);
  // A stored channel of neither kind selects no row; picking one stores it.
  ASSERT_TRUE(store->Set(prefs::kUpdatesOptinChannel, std::string("beta")));
  // The preference was changed behind the pane's back. The pane reads it again when it is shown,
  // so the test has to leave the tab and return.
  view->tabs()->setCurrentIndex(1);
  view->tabs()->setCurrentIndex(0);
  auto* channel = Find<QComboBox>("updateChannel");
  EXPECT_EQ(channel->currentIndex(), -1);
  // Emits the signal a user's pick would emit; setCurrentIndex would not raise activated. Row 1 is
  // the one stored as "canary".
  channel->activated(1);
  EXPECT_EQ(store->Get(prefs::kUpdatesOptinChannel), "canary");
}

TEST_F(Settings, SystemLimitsAndOnlyUserChangesSent) {
  Open();
  Run(BaseConfig());
  Tab("System");
  EXPECT_EQ(Find<QLabel>("Memory limit max")->text().toStdString(), "13 GiB");
  auto* cpu = Find<QSlider>("cpu");
  // The maximum is the processor count given in Open. The label counts 100% for each processor, so
  // the configured 4 reads "400%".
  EXPECT_EQ(cpu->maximum(), 8);
  EXPECT_EQ(Find<QLabel>("cpuValue")->text().toStdString(), "400%");
  EXPECT_EQ(Count("SetConfig"), 0);  // adopting the configuration sends nothing
  auto* apply = Find<QPushButton>("Apply");
  EXPECT_FALSE(apply->isEnabled());
  EXPECT_FALSE(view->applyShortcut());

  cpu->setValue(8);
  // The top of the slider means no limit: at 8 of 8 processors the label reads "None", not "800%",
  // while the number 8 itself is still what gets sent.
  EXPECT_EQ(Find<QLabel>("cpuValue")->text().toStdString(), "None");
  ASSERT_TRUE(WaitFor([&] { return Count("SetConfig") == 1; }));
  EXPECT_EQ(fx->sentConfigs().back().cpu, 8u);
  // An update carries the whole configuration, not just the changed field, so the memory limit
  // from BaseConfig must come through unchanged.
  EXPECT_EQ(fx->sentConfigs().back().memoryMib, 8192u);
  // Apply becomes enabled only some time after the change was sent. Without this wait the shortcut
  // could still find it disabled and return false, as it did above.
  ASSERT_TRUE(WaitFor([&] { return apply->isEnabled(); }));
  EXPECT_TRUE(view->applyShortcut());
  ASSERT_TRUE(WaitFor([&] { return Count("Stop") == 1; }));
}

TEST_F(Settings, DisableAdminConfirmsFirst) {
  Open();
  Run(BaseConfig());
  Tab("System");
  auto* admin = Find<QCheckBox>("setupUseAdmin");
  ASSERT_TRUE(admin->isChecked());
  admin->click();
  // Cancelling must undo the click on the control as well as send nothing; otherwise the box would
  // show a state that the configuration does not have.
  Press(Alert("disableAdminAlert"), "Cancel");
  EXPECT_EQ(Count("SetConfig"), 0);
  EXPECT_TRUE(admin->isChecked());
  admin->click();
  QMessageBox* box = Alert("disableAdminAlert");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text().toStdString(), "Disable privileged features?");
  EXPECT_EQ(Count("SetConfig"), 0);
  Press(box, "Disable");
  ASSERT_TRUE(WaitFor([&] { return Count("SetConfig") == 1; }));
  EXPECT_FALSE(fx->sentConfigs().back().setupUseAdmin);
  // The box has to be seen unchecked before the next click. If it were still checked, that click
  // would ask to disable again and open the alert instead of switching the feature on.
  ASSERT_TRUE(WaitFor([&] { return !admin->isChecked(); }));
  // On again: one step, and the dismissal count starts over.
  ASSERT_TRUE(store->Set(prefs::kAdminDismissCount, 3));
  admin->click();
  ASSERT_TRUE(WaitFor([&] { return Count("SetConfig") == 2; }));
  EXPECT_TRUE(fx->sentConfigs().back().setupUseAdmin);
  EXPECT_EQ(store->Get(prefs::kAdminDismissCount), 0);
}

// Each case names the Docker machine's state, whether SetConfig fails, and the restarts expected.
// Only a running machine together with a successful SetConfig gives one; either condition missing
// gives none.
TEST_F(Settings, BridgeRestartsDockerAfterItsSetConfig) {
  struct Case {
    ContainerState docker;
    bool failSet;
    int restarts;
  };
  for (const Case& c :
       {Case{ContainerState::running, false, 1}, Case{ContainerState::stopped, false, 0},
        Case{ContainerState::running, true, 0}}) {
    // Combines both inputs into one number for the failure message, so the two cases with a
    // running machine differ in their last digit, 0 against 1.
    SCOPED_TRACE(static_cast<int>(c.docker) * 10 + c.failSet);
    TearDown();
    SetUp();
    Open();
    Run(BaseConfig(), {DockerRecord(c.docker)});
    if (c.failSet) fx->failing.insert("SetConfig");
    Tab("Network");
    const size_t before = fx->calls().size();
    Find<QCheckBox>("networkBridge")->click();
    ASSERT_TRUE(WaitFor([&] { return Count("SetConfig") == 1; }));
    Idle();
    std::vector<std::string> want = {"SetConfig"};
    if (c.restarts) want.push_back("ContainerRestart");
    // Comparing the whole list checks the order and also that nothing else was sent. In the
    // failing case the refused SetConfig is still recorded, so the list holds that one call.
    EXPECT_EQ(CallsSince(before), want);
    EXPECT_FALSE(fx->sentConfigs().back().networkBridge);
  }
}

TEST_F(Settings, TypedProxySurvivesEchoAndIsSavedOnLeaving) {
  Open();
  Run(BaseConfig(), {DockerRecord(ContainerState::stopped)});
  Tab("Network");
  Find<QRadioButton>("proxy-custom")->click();
  auto* field = Find<QLineEdit>("proxyText");
  ASSERT_TRUE(field->isEnabled());
  // Only the first nine characters, the length of "Example: ", are compared, so the example itself
  // may change freely.
  EXPECT_EQ(Find<QLabel>("proxyHint")->text().left(9).toStdString(), "Example: ");
  // Real key events count as the user's typing. Nothing is sent for them yet: the first SetConfig
  // below comes from the bridge toggle alone.
  QTest::keyClicks(field, "socks5://u:p@h:1080");
  // A configuration echo meanwhile (the bridge toggled) keeps the typed text.
  Find<QCheckBox>("networkBridge")->click();
  ASSERT_TRUE(WaitFor([&] { return Count("SetConfig") == 1; }));
  (void)Until([&] { return field->text().toStdString() == "socks5://u:p@h:1080"; });
  EXPECT_EQ(field->text().toStdString(), "socks5://u:p@h:1080");
  // Leaving the pane is what saves the typed proxy, so the second SetConfig belongs to this
  // switch.
  Tab("Storage");
  ASSERT_TRUE(WaitFor([&] { return Count("SetConfig") == 2; }));
  EXPECT_EQ(fx->sentConfigs().back().networkProxy, "socks5://u:p@h:1080");
  EXPECT_FALSE(fx->sentConfigs().back().networkBridge);  // built on the earlier change
  (void)Until([&] { return Count("SetConfig") == 2; });
  EXPECT_EQ(Count("SetConfig"), 2);
}

TEST_F(Settings, ProxyModesSaved) {
  struct Case {
    std::string stored, pick, typed, sent;
  };
  // Choosing custom without typing falls back to "auto", and it is sent even though "auto" was
  // already stored. Choosing none over a stored address sends "none". Custom with typed text sends
  // that text exactly.
  for (const Case& c :
       {Case{"auto", "proxy-custom", "", "auto"}, Case{"http://x:3128", "proxy-none", "", "none"},
        Case{"none", "proxy-custom", "socks5h://h:1", "socks5h://h:1"}}) {
    SCOPED_TRACE(c.sent);
    TearDown();
    SetUp();
    Open();
    VmConfig cfg = BaseConfig();
    cfg.networkProxy = c.stored;
    Run(cfg);
    Tab("Network");
    auto* field = Find<QLineEdit>("proxyText");
    EXPECT_EQ(field->isEnabled(), c.stored != "auto" && c.stored != "none");
    Find<QRadioButton>(c.pick)->click();
    if (!c.typed.empty()) QTest::keyClicks(field, QString::fromStdString(c.typed));
    Tab("General");
    ASSERT_TRUE(WaitFor([&] { return Count("SetConfig") == 1; }));
    EXPECT_EQ(fx->sentConfigs().back().networkProxy, c.sent);
  }
}

TEST_F(Settings, DockerApplyRestartsOnlyAfterASave) {
  Open();
  Run(BaseConfig(), {DockerRecord(ContainerState::running)});
  Tab("Docker");
  auto* editor = Find<QPlainTextEdit>("configJson");
  auto* apply = Find<QPushButton>("Apply");
  // The pane shows Apply only after a while, so the test waits for it before using the editor.
  ASSERT_TRUE(WaitFor([&] { return apply->isVisible(); }));
  EXPECT_FALSE(apply->isEnabled());
  // This is unfinished JSON. Apply is enabled because the text differs, not because it is valid;
  // the error appears only when saving is tried.
  editor->setPlainText("{\"a\": ");
  ASSERT_TRUE(apply->isEnabled());
  // True means that Apply was triggered, not that it succeeded. The save fails here, and the
  // restart that would follow it must not happen.
  EXPECT_TRUE(view->applyShortcut());
  (void)Until([&] { return Count("ContainerRestart") == 0; });
  EXPECT_EQ(Count("ContainerRestart"), 0);  // the file could not be written
  ASSERT_TRUE(*model->error);
  model->clearError();
  editor->setPlainText("{\"url\": \"a/b\"}");
  Find<QCheckBox>("enableIPv6")->click();
  EXPECT_TRUE(view->applyShortcut());
  ASSERT_TRUE(WaitFor([&] { return Count("ContainerRestart") == 1; }));
  std::ifstream f(Home() + "/docker.json");
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_NE(text.str().find("\"ipv6\": true"), std::string::npos) << text.str();
  // The typed "a/b" is found in the file as a\/b, an escape that JSON permits. The editor's text
  // is therefore written out anew, with the IPv6 switch merged in, and not copied byte for byte.
  EXPECT_NE(text.str().find("a\\/b"), std::string::npos) << text.str();
  ASSERT_TRUE(WaitFor([&] { return !apply->isEnabled(); }))
      << editor->toPlainText().toStdString() << "|" << *model->dockerConfigJson << "|"
      << *model->dockerEnableIPv6;
}

TEST_F(Settings, KubernetesResetConfirmsThenDeletesAndStarts) {
  Open();
  Run(BaseConfig(), {DockerRecord(ContainerState::stopped)});
  Tab("Kubernetes");
  const size_t before = fx->calls().size();
  Find<QPushButton>("Reset Cluster")->click();
  QMessageBox* box = Alert("resetK8sAlert");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text().toStdString(), "Reset Kubernetes cluster?");
  // Nothing may be sent while the question is still open; the calls are expected only after
  // "Reset" is pressed.
  EXPECT_EQ(CallsSince(before).size(), 0u);
  Press(box, "Reset");
  ASSERT_TRUE(WaitFor([&] { return Count("ContainerStart") == 1; }));
  // The order matters: the cluster is deleted before the machine starts. The Docker machine was
  // stopped, so the second call is a start and not a restart.
  EXPECT_EQ(CallsSince(before), (std::vector<std::string>{"InternalDeleteK8s", "ContainerStart"}));
  // The toggle stores at once and enables Apply.
  Find<QCheckBox>("k8sEnable")->click();
  ASSERT_TRUE(WaitFor([&] { return Count("SetConfig") == 1; }));
  EXPECT_TRUE(fx->sentConfigs().back().k8sEnable);
  auto* apply = Find<QPushButton>("Apply");
  EXPECT_TRUE(WaitFor([&] { return apply->isEnabled(); }));
}

TEST_F(Settings, StorageResetsConfirmAndPickerStores) {
  Open();
  Run(BaseConfig(), {DockerRecord(ContainerState::running)});
  Tab("Storage");
  const size_t before = fx->calls().size();
  Find<QPushButton>("Reset All Data")->click();
  QMessageBox* box = Alert("resetAllAlert");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text().toStdString(), "Reset all data?");
  Press(box, "Cancel");
  EXPECT_EQ(CallsSince(before).size(), 0u);

  auto* picker = Find<QComboBox>("dataLocation");
  EXPECT_EQ(picker->currentText().toStdString(), "Default");
  // "Other…" and the panel: the default folder stores none; another folder stores it.
  folder = Home() + "/.tamsider/data";
  picker->activated(picker->findText("Other…"));
  Idle();
  ASSERT_TRUE(WaitFor([&] { return Count("SetConfig") == 1; }));
  EXPECT_FALSE(fx->sentConfigs().back().dataDir.has_value());
  // With no folder configured, the panel starts at the default data directory.
  EXPECT_EQ(pickedFrom.back(), Home() + "/.tamsider/data");
  folder = "/srv/vm/";
  picker->activated(picker->findText("Other…"));
  ASSERT_TRUE(WaitFor([&] { return Count("SetConfig") == 2; }));
  EXPECT_EQ(fx->sentConfigs().back().dataDir, std::optional<std::string>("/srv/vm/"));
  // The picker shows the last part of the path, so "/srv/vm/" reads "vm" despite its trailing
  // slash, while the path was sent exactly as picked.
  ASSERT_TRUE(WaitFor([&] { return picker->currentText() == "vm"; }));
  folder.reset();
  picker->activated(picker->findText("Other…"));
  (void)Until([&] { return Count("SetConfig") == 2; });
  EXPECT_EQ(Count("SetConfig"), 2);  // a cancelled panel sends nothing
  picker->activated(picker->findText("Default"));
  ASSERT_TRUE(WaitFor([&] { return Count("SetConfig") == 3; }));
  EXPECT_FALSE(fx->sentConfigs().back().dataDir.has_value());
}

// ---- On a display (the same binary under run_on_xvfb.sh): the tree, then the screenshot.

TEST_F(Settings, ShotsOfEveryPane) {
  Open();
  view->setWindowTitle("Settings");
  view->activateWindow();
  // The values are picked to show special states: 8 processors equal the maximum and read "None",
  // the proxy address selects the custom mode, and the data folder appears by its last part.
  VmConfig c = BaseConfig();
  c.cpu = 8;
  c.networkProxy = "socks5://proxy.example:1080";
  c.k8sEnable = true;
  c.dataDir = "/srv/tamsider/vm";
  Run(c, {DockerRecord(ContainerState::running)});

  EXPECT_TRUE(Find<QCheckBox>("autoDownload")->isChecked());  // the updater's flag
  EXPECT_TRUE(Find<QCheckBox>("showInMenuBar")->isChecked());
  Shot(view.get(), "settings-general.png");

  Tab("System");
  EXPECT_EQ(Find<QLabel>("Memory limit max")->text().toStdString(), "13 GiB");
  EXPECT_EQ(Find<QLabel>("cpuValue")->text().toStdString(), "None");
  EXPECT_EQ(Find<QSlider>("cpu")->value(), 8);
  Shot(view.get(), "settings-system.png");

  Tab("Network");
  EXPECT_TRUE(Find<QRadioButton>("proxy-custom")->isChecked());
  EXPECT_EQ(Find<QLineEdit>("proxyText")->text().toStdString(), "socks5://proxy.example:1080");
  Shot(view.get(), "settings-network.png");

  Tab("Docker");
  ASSERT_TRUE(WaitFor([&] { return Find<QPushButton>("Apply")->isVisible(); }));
  EXPECT_EQ(Find<QPlainTextEdit>("configJson")->toPlainText().toStdString(), "{\n}");
  Shot(view.get(), "settings-docker.png");

  Tab("Kubernetes");
  EXPECT_TRUE(Find<QCheckBox>("k8sEnable")->isChecked());
  Shot(view.get(), "settings-kubernetes.png");

  Tab("Storage");
  EXPECT_EQ(Find<QComboBox>("dataLocation")->currentText().toStdString(), "vm");
  Shot(view.get(), "settings-storage.png");

  // A refused change: the main window's alert.
  ui::MainWindowEnv m;
  m.main = &main;
  m.vm = model.get();
  m.prefs = store.get();
  // The window keeps a pointer to this counter, so the counter is declared before the window and
  // outlives it.
  int windows = 0;
  m.openMainWindowCount = &windows;
  m.homeDir = Home();
  auto mainWindow = std::make_unique<ui::MainWindow>(m);
  mainWindow->move(0, 0);
  mainWindow->resize(720, 520);
  mainWindow->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(mainWindow.get()));
  view->raise();
  view->activateWindow();
  fx->failing.insert("SetConfig");
  Tab("Network");
  Find<QCheckBox>("networkBridge")->click();
  // The pane does not report the refusal itself. The error passes through the shared view model,
  // and the main window, which must already be shown, raises the alert.
  ASSERT_TRUE(WaitFor([&] { return mainWindow->errorBox() != nullptr; }));
  EXPECT_EQ(mainWindow->errorBox()->text().toStdString(), "Can’t change settings");
  EXPECT_EQ(Count("ContainerRestart"), 0);
  view->raise();
  Shot(view.get(), "settings-error.png");
  mainWindow.reset();
}

TEST_F(Settings, OnboardingNextLinuxReturnCreatesOnceAfterStoppingDocker) {
  OnboardingEnv env;
  env.main = &main;
  env.vm = model.get();
  env.prefs = store.get();
  std::vector<std::string> opened;
  env.openAppUrl = [&](const std::string& p) { opened.push_back(p); };
  // The view is placed inside a plain window because finishing the flow hides the window around
  // it, and that is what the test waits for.
  auto window = std::make_unique<QWidget>();
  auto* v = new QVBoxLayout(window.get());
  auto* ob = new OnboardingView(env, window.get());
  v->addWidget(ob);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  // The next key press goes to the application's focus widget, which is null unless one of its
  // windows is active.
  window->activateWindow();
  (void)QTest::qWaitForWindowActive(window.get(), 3000);
  EXPECT_EQ(ob->size(), QSize(725, 550));
  EXPECT_EQ(ob->step(), onboarding::OnboardingStep::welcome);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);  // Next
  ASSERT_TRUE(WaitFor([&] { return ob->step() == onboarding::OnboardingStep::mode; }));
  ob->findChild<QPushButton*>("Linux")->click();
  ASSERT_EQ(ob->step(), onboarding::OnboardingStep::create);
  EXPECT_EQ(store->Get(prefs::kRootSelectedTab), "machines");
  auto* name = ob->findChild<QLineEdit*>("name");
  ASSERT_NE(name, nullptr);
  // The default is one the guest makes.
  EXPECT_EQ(name->text().toStdString(), "debian");
  EXPECT_EQ(ob->findChild<QComboBox*>("distro")->currentText().toStdString(), "Debian");
  EXPECT_EQ(ob->findChild<QComboBox*>("version")->currentText().toStdString(), "13 (Trixie)");
  EXPECT_FALSE(ob->findChild<QLabel*>("distroReason")->isVisible());
  name->setFocus();
  // Return reaches both the name field and the page's own key handling, so a careless change here
  // would create two machines. The count checked at the end guards against that.
  QTest::keyClick(name, Qt::Key_Return);  // the field and the page's key: one creation
  ASSERT_TRUE(WaitFor([&] { return window->isHidden(); }));
  EXPECT_EQ(opened, (std::vector<std::string>{"main"}));
  EXPECT_TRUE(store->Get(prefs::kOnboardingCompleted));
  EXPECT_TRUE(store->Get(prefs::kGlobalShowMenubarExtra));
  EXPECT_EQ(Count("Create"), 0);  // the service is not running yet
  // The creation was only remembered when the window closed. It is sent once the service runs, and
  // the running Docker machine is stopped once along the way.
  Run(BaseConfig(), {DockerRecord(ContainerState::running)});
  ASSERT_TRUE(WaitFor([&] { return Count("Create") == 1; }));
  (void)Until([&] { return Count("Create") == 1; });
  EXPECT_EQ(Count("Create"), 1);
  EXPECT_EQ(Count("ContainerStop"), 1);
  ASSERT_EQ(fx->creates.size(), 1u);
  EXPECT_EQ(fx->creates[0].image.distro, "debian");
  // The request carries the version's key, "trixie", and not the "13 (Trixie)" shown in the list.
  EXPECT_EQ(fx->creates[0].image.version, "trixie");
}

TEST_F(Settings, OnboardingNameChecksAndDistroChange) {
  OnboardingEnv env;
  env.main = &main;
  env.vm = model.get();
  env.prefs = store.get();
  auto ob = std::make_unique<OnboardingView>(env);
  ob->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(ob.get()));
  ob->findChild<QPushButton*>("Next")->click();
  ob->choose(onboarding::Mode::linux_);
  auto* name = ob->findChild<QLineEdit*>("name");
  auto* error = ob->findChild<QLabel*>("nameError");
  auto* create = ob->findChild<QPushButton*>("Create");
  struct Case {
    std::string typed, error;
  };
  // "a" is too short and "-ab" starts with a hyphen. "vm" is refused although its form is fine,
  // while "Vm" passes, so that comparison respects case. Dots and hyphens inside a name are
  // accepted. The last name stays in the field and is used again below.
  for (const Case& c : {Case{"a", "Invalid name"}, Case{"-ab", "Invalid name"},
                        Case{"vm", "Invalid name"}, Case{"Vm", ""}, Case{"dev.box-1", ""}}) {
    SCOPED_TRACE(c.typed);
    name->clear();
    QTest::keyClicks(name, QString::fromStdString(c.typed));
    EXPECT_EQ(error->text().toStdString(), c.error);
    EXPECT_EQ(create->isEnabled(), c.error.empty());
  }
  // A typed name stays when the distribution changes; the version follows it. A distribution
  // the guest does not make is greyed with its reason, says why, and creates nothing.
  auto* distro = ob->findChild<QComboBox*>("distro");
  auto* reason = ob->findChild<QLabel*>("distroReason");
  const int ubuntu = distro->findText("Ubuntu");
  EXPECT_EQ(distro->itemData(ubuntu, Qt::ToolTipRole).toString().toStdString(),
            "This build makes Debian machines only (12 Bookworm and 13 Trixie).");
  EXPECT_FALSE(distro->itemData(distro->findText("Debian"), Qt::ToolTipRole).isValid());
  distro->activated(ubuntu);
  EXPECT_EQ(name->text().toStdString(), "dev.box-1");
  EXPECT_TRUE(reason->isVisible());
  EXPECT_EQ(reason->text(), distro->itemData(ubuntu, Qt::ToolTipRole).toString());
  EXPECT_FALSE(create->isEnabled());
  // Return does not go through the disabled button, so the creation itself has to refuse the
  // distribution too.
  QTest::keyClick(name, Qt::Key_Return);
  EXPECT_EQ(ob->step(), onboarding::OnboardingStep::create);  // nothing was created
  distro->activated(distro->findText("Debian"));
  EXPECT_FALSE(reason->isVisible());
  EXPECT_TRUE(create->isEnabled());
  EXPECT_EQ(ob->findChild<QComboBox*>("version")->currentData().toString().toStdString(), "trixie");
  // Back and Linux again: the form starts over.
  ob->findChild<QWidget*>("page-create")->findChild<QPushButton*>("Back")->click();
  ob->choose(onboarding::Mode::linux_);
  EXPECT_EQ(name->text().toStdString(), "debian");
  // Kubernetes: the tab, the end of the flow, and the forced switch once configured.
  ob->findChild<QWidget*>("page-create")->findChild<QPushButton*>("Back")->click();
  ob->choose(onboarding::Mode::kubernetes);
  EXPECT_EQ(store->Get(prefs::kRootSelectedTab), "k8s-pods");
  // The choice was made before any configuration existed. Only now can it be applied: Kubernetes
  // is switched on in the configuration sent, and the running Docker machine is restarted.
  Run(BaseConfig(), {DockerRecord(ContainerState::running)});
  ASSERT_TRUE(WaitFor([&] { return Count("ContainerRestart") == 1; }));
  EXPECT_TRUE(fx->sentConfigs().back().k8sEnable);
}

TEST_F(Settings, OnboardingShots) {
  OnboardingEnv env;
  env.main = &main;
  env.vm = model.get();
  env.prefs = store.get();
  auto ob = std::make_unique<OnboardingView>(env);
  ob->setWindowTitle("Setup");
  ob->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(ob.get()));
  EXPECT_EQ(
      ob->findChild<QWidget*>("page-welcome")->findChild<QLabel*>("title")->text().toStdString(),
      "Welcome to Tamsider");
  Shot(ob.get(), "onboarding-welcome.png");
  ob->findChild<QPushButton*>("Next")->click();
  ASSERT_EQ(ob->step(), onboarding::OnboardingStep::mode);
  // findChild also finds hidden widgets, so existence alone would not show that the tile is on the
  // page in front.
  for (const char* tile : {"Docker", "Kubernetes", "Linux"}) {
    auto* b = ob->findChild<QPushButton*>(tile);
    ASSERT_NE(b, nullptr) << tile;
    EXPECT_TRUE(b->isVisible()) << tile;
  }
  Shot(ob.get(), "onboarding-mode.png");
  ob->findChild<QPushButton*>("Linux")->click();
  ASSERT_EQ(ob->step(), onboarding::OnboardingStep::create);
  EXPECT_EQ(ob->findChild<QLineEdit*>("name")->text().toStdString(), "debian");
  EXPECT_TRUE(ob->findChild<QPushButton*>("Create")->isEnabled());
  Shot(ob.get(), "onboarding-machine.png");
}

// The welcome page's icon is the application's own, and its colours turn: not in the first
// second, then away from the original; leaving the page stops it, coming back starts it over.
TEST_F(Settings, WelcomeIconIsTheAppIconAndTurns) {
  OnboardingEnv env;
  env.main = &main;
  env.vm = model.get();
  env.prefs = store.get();
  auto ob = std::make_unique<OnboardingView>(env);
  ob->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(ob.get()));
  auto* icon = ob->findChild<ui::AppIconView*>("appIcon");
  ASSERT_NE(icon, nullptr);
  // Both images are converted to the same format because QImage's comparison takes the format into
  // account as well as the pixels.
  const QImage app =
      ui::AppIcon().pixmap(150, 150).toImage().convertToFormat(QImage::Format_ARGB32);
  ASSERT_FALSE(app.isNull());
  auto shown = [&] { return icon->pixmap().toImage().convertToFormat(QImage::Format_ARGB32); };
  EXPECT_EQ(shown(), app);
  // The icon's colour (a pixel of its background) against the original.
  const QPoint at(15, 75);
  // Turning the hue does not alter a grey pixel. The chosen point must have some saturation, or
  // the wait for a changed colour below could never end.
  ASSERT_GT(QColor(app.pixel(at)).hsvSaturation(), 0);
  (void)Until([&] { return icon->hueRotation() == 0.0; });
  EXPECT_EQ(icon->hueRotation(), 0.0);
  EXPECT_FALSE(icon->running());
  // The angle runs downwards from zero and stays within one full turn, hence the negative bounds.
  // Waiting for three degrees shows that it really moves.
  ASSERT_TRUE(QTest::qWaitFor([&] { return icon->hueRotation() <= -3.0; }, 5000));
  EXPECT_TRUE(icon->running());
  EXPECT_GE(icon->hueRotation(), -360.0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown().pixel(at) != app.pixel(at); }, 3000));
  // Only the hue turns, so the pixel's brightness in HSV terms must stay that of the original.
  EXPECT_EQ(QColor(shown().pixel(at)).value(), QColor(app.pixel(at)).value());
  ob->findChild<QPushButton*>("Next")->click();
  EXPECT_FALSE(icon->running());
  EXPECT_EQ(icon->hueRotation(), 0.0);
  EXPECT_EQ(shown(), app);
  ob->findChild<QWidget*>("page-mode")->findChild<QPushButton*>("Back")->click();
  ASSERT_EQ(ob->step(), onboarding::OnboardingStep::welcome);
  EXPECT_FALSE(icon->running());  // a new pause of one second first
  // Three seconds leave ample room for the one-second pause that starts over on returning to the
  // page.
  ASSERT_TRUE(QTest::qWaitFor([&] { return icon->running(); }, 3000));
}

TEST(LoginItem, EntryQuotedAndWritten) {
  // The path holds a space, a dollar sign, a double quote and a percent sign. The space is covered
  // by the surrounding quotes, the dollar sign and the quote get a backslash, and the percent sign
  // is doubled because a single one starts a field code in an Exec line.
  EXPECT_EQ(AutostartEntry("/opt/a b/tam$\"x%"),
            "[Desktop Entry]\nType=Application\nName=Tamsider\n"
            "Exec=\"/opt/a b/tam\\$\\\"x%%\" --login-item\n"
            "X-GNOME-Autostart-enabled=true\nNoDisplay=true\n");
  QTemporaryDir dir;
  // The folders cfg and autostart do not exist yet, so switching on has to create them as well as
  // the file.
  const std::string path = dir.path().toStdString() + "/cfg/autostart/dev.tamsider.app.desktop";
  EXPECT_FALSE(StartsAtLogin(path));
  ASSERT_TRUE(SetStartAtLogin(path, "/opt/tamsider/bin/tamsider", true));
  EXPECT_TRUE(StartsAtLogin(path));
  ASSERT_TRUE(SetStartAtLogin(path, "/opt/tamsider/bin/tamsider", false));
  EXPECT_FALSE(StartsAtLogin(path));
  EXPECT_TRUE(SetStartAtLogin(path, "x", false));  // already off
}

}  // namespace
}  // namespace app::settings

// The tests need their own main because widgets require a QApplication that lives until the last
// test has ended. GoogleTest is initialised first so that it takes its own flags out of the
// arguments before Qt reads them.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  app.setApplicationName("Tamsider");
  return RUN_ALL_TESTS();
}
