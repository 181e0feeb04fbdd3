// The machines page, the New Machine and Rename sheets and the commands page in the real main
// window on Xvfb with openbox (run_on_xvfb.sh), driven through the scripted view-model ports of
// app/ui/qt/fixture.h: the widget tree is asserted before each screenshot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/docker/qt/pages.h"
#include "app/k8s/qt/pages.h"
#include "app/machines/qt/commandspage.h"
#include "app/machines/qt/logwindows.h"
#include "app/machines/qt/machinespage.h"
#include "app/machines/qt/pages.h"
#include "app/shell/qt/testkit.h"
#include "app/state/k8s/records.h"
#include "app/ui/qt/fixture.h"
#include "app/ui/qt/mainwindow.h"
#include "app/ui/qt/qtexec.h"
#include "tests/dockerd/dockerd.h"

namespace app::machines::qt {
namespace {

using ::app::ui::testkit::Has;
using ::app::ui::testkit::Idle;
using ::app::ui::testkit::Shot;
using ::app::ui::testkit::Until;
using ::app::ui::testkit::VisibleTexts;
using ::app::ui::testkit::WaitFor;

using state::VmState;

ContainerRecord Machine(std::string id, std::string name, std::string distro, std::string version,
                        machines::ContainerState st) {
  ContainerRecord r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.image = {std::move(distro), std::move(version), "amd64", ""};
  r.state = st;
  return r;
}

ContainerRecord DockerMachine() {
  ContainerRecord r = Machine(vm::kDockerMachineId, "docker", "docker", "current",
                              machines::ContainerState::running);
  r.builtin = true;
  return r;
}

// The entries of a combo box as shown, a separator as "--".
std::vector<std::string> Items(QComboBox* c) {
  std::vector<std::string> out;
  for (int i = 0; i < c->count(); ++i) {
    const bool sep = c->itemData(i, Qt::AccessibleDescriptionRole).toString() == "separator";
    out.push_back(sep ? "--" : c->itemText(i).toStdString());
  }
  return out;
}

class MachinesWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home.isValid());
    fx = std::make_unique<ui::Fixture>(main, home.path().toStdString());
    auto s = prefs::Store::Open(main, home.path().toStdString() + "/settings.json");
    ASSERT_TRUE(s.has_value());
    store = std::move(*s);
    ASSERT_TRUE(store->Set(prefs::kRootSelectedTab, "machines").has_value());
    model = std::make_unique<vm::VmViewModel>(fx->Deps());
    fx->Attach(model.get());
  }
  void TearDown() override {
    w.reset();
    Idle();
  }

  void Open() {
    ui::MainWindowEnv env;
    env.main = &main;
    env.vm = model.get();
    env.prefs = store.get();
    env.openMainWindowCount = &windows;
    env.homeDir = home.path().toStdString();
    env.log = [this](const std::string& l) { logLines.push_back(l); };
    env.openAppUrl = [](const std::string&) {};
    env.openWebUrl = [](const std::string&) {};
    env.openFolder = [](const std::string&) {};
    env.quitImmediately = [] {};
    env.quitWhenReportCloses = [] {};
    AddPages(env.pages);
    docker::qt::AddPages(env.pages);
    k8s::qt::AddPages(env.pages);
    w = std::make_unique<ui::MainWindow>(env);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    w->activateWindow();
    (void)QTest::qWaitForWindowActive(w.get(), 3000);
  }

  void Run(std::vector<ContainerRecord> machines, wire::VmConfig config = {}) {
    fx->SendReady(config);
    fx->SendMachines(std::move(machines));
    ASSERT_TRUE(WaitFor([&] { return *model->state == VmState::running; }));
    Idle();
  }

  MachinesPage* Page() { return w->findChild<MachinesPage*>(); }
  NewMachineSheet* Sheet() {
    QDialog* d = w->createMachineSheet();
    return d && d->isVisible() ? qobject_cast<NewMachineSheet*>(d) : nullptr;
  }
  void Type(QLineEdit* field, const QString& text) {
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, text);
  }

  QTemporaryDir home;
  ui::QtExecutor main;
  std::unique_ptr<ui::Fixture> fx;
  std::unique_ptr<prefs::Store> store;
  std::unique_ptr<vm::VmViewModel> model;
  std::unique_ptr<ui::MainWindow> w;
  int windows = 0;
  std::vector<std::string> logLines;
};

TEST_F(MachinesWindow, EmptyPageAndReturnOpensNewMachine) {
  Open();
  Run({DockerMachine()});
  MachinesPage* page = Page();
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(WaitFor([&] { return page->currentWidget() == page->emptyView(); }));
  auto texts = VisibleTexts(page);
  EXPECT_TRUE(Has(texts, "No Linux machines"));
  EXPECT_TRUE(Has(texts, "New Machine"));
  EXPECT_TRUE(Has(texts, "Looking for Docker?"));
  EXPECT_TRUE(Has(texts, "You don\xE2\x80\x99t need a Linux machine."));
  EXPECT_FALSE(page->list()->isVisible());  // the built-in machine never shows
  Shot(w.get(), "machines-empty.png");

  QTest::keyClick(w.get(), Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return Sheet() != nullptr; }));
  EXPECT_TRUE(*model->presentCreateMachine);
  // Escape closes the sheet without a request.
  QTest::keyClick(Sheet()->nameField(), Qt::Key_Escape);
  ASSERT_TRUE(WaitFor([&] { return !*model->presentCreateMachine; }));
  EXPECT_EQ(fx->Count("Create"), 0);

  // "Go to Containers" stores the containers tab.
  QTest::mouseClick(page->goToContainersButton(), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return store->Get(prefs::kRootSelectedTab) == "docker"; }));
  EXPECT_TRUE(WaitFor([&] { return !page->isVisible(); }));
}

TEST_F(MachinesWindow, NewMachineSheetChecksAndCreatesOnce) {
  Open();
  Run({DockerMachine(),
       Machine("m1", "debian", "debian", "trixie", machines::ContainerState::running)});
  main.Post([this] { model->presentCreateMachine.Set(true); });
  ASSERT_TRUE(WaitFor([&] { return Sheet() != nullptr; }));
  NewMachineSheet* s = Sheet();
  // The default is a distribution the guest makes, at its newest release.
  EXPECT_EQ(s->nameField()->text(), "debian");
  EXPECT_EQ(s->distroPicker()->currentText(), "Debian");
  EXPECT_EQ(s->versionPicker()->currentText(), "13 (Trixie)");
  EXPECT_EQ(Items(s->versionPicker()),
            (std::vector<std::string>{"12 (Bookworm)", "--", "13 (Trixie)"}));
  EXPECT_FALSE(s->reasonLine()->isVisible());
  // A machine called "debian" exists: the line shows at once and Create is off.
  EXPECT_TRUE(s->errorLine()->isVisible());
  EXPECT_EQ(s->errorLine()->text(), "Already exists");
  EXPECT_FALSE(s->createButton()->isEnabled());
  Shot(w.get(), "new-machine.png");

  // Ubuntu without an edited name: the name and the default version follow; the guest does not
  // make it: the reason shows and Create stays off.
  s->distroPicker()->setCurrentIndex(s->distroPicker()->findText("Ubuntu"));
  EXPECT_EQ(s->nameField()->text(), "ubuntu");
  EXPECT_EQ(s->form().version(), "lunar");
  EXPECT_FALSE(s->errorLine()->isVisible());
  EXPECT_TRUE(s->reasonLine()->isVisible());
  EXPECT_EQ(s->reasonLine()->text().toStdString(),
            "This build makes Debian machines only (12 Bookworm and 13 Trixie).");
  EXPECT_FALSE(s->createButton()->isEnabled());
  Shot(w.get(), "new-machine-unavailable.png");
  // Arch has one version: no separator, the picker is off.
  s->distroPicker()->setCurrentIndex(s->distroPicker()->findText("Arch"));
  EXPECT_EQ(Items(s->versionPicker()), std::vector<std::string>{"Latest"});
  EXPECT_FALSE(s->versionPicker()->isEnabled());
  s->distroPicker()->setCurrentIndex(s->distroPicker()->findText("Debian"));
  EXPECT_EQ(s->nameField()->text(), "debian");
  EXPECT_FALSE(s->reasonLine()->isVisible());

  struct Case {
    const char* name;
    const char* line;  // "" for none
    bool create;
  } cases[] = {
      {"default", "Invalid name", false},
      {"Default", "", true},
      {"a", "Invalid name", false},
      {"-ab", "Invalid name", false},
      {".ab", "Invalid name", false},
      {"a_b", "Invalid name", false},
      {"a b", "Invalid name", false},
      {"my.box-2", "", true},
      {"Debian", "", true},
      {"debian", "Already exists", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    Type(s->nameField(), QString::fromUtf8(c.name));
    EXPECT_EQ(s->errorLine()->isVisible() ? s->errorLine()->text().toStdString() : "", c.line)
        << c.name;
    EXPECT_EQ(s->createButton()->isEnabled(), c.create) << c.name;
  }
  // A typed name stays when the distribution changes.
  Type(s->nameField(), "devbox");
  s->distroPicker()->setCurrentIndex(s->distroPicker()->findText("Fedora"));
  EXPECT_EQ(s->nameField()->text(), "devbox");
  EXPECT_EQ(s->form().version(), "38");
  EXPECT_FALSE(s->createButton()->isEnabled());
  s->distroPicker()->setCurrentIndex(s->distroPicker()->findText("Debian"));
  s->versionPicker()->setCurrentIndex(s->versionPicker()->findText("12 (Bookworm)"));
  EXPECT_EQ(s->nameField()->text(), "devbox");
  EXPECT_TRUE(s->createButton()->isEnabled());

  // Return in the field: one Create with the values shown, and the sheet closes at once.
  QTest::keyClick(s->nameField(), Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return !*model->presentCreateMachine && fx->Count("Create") >= 1; }));
  (void)Until([&] { return fx->creates.size() == 1u; });
  ASSERT_EQ(fx->creates.size(), 1u);
  EXPECT_EQ(fx->creates[0].name, "devbox");
  EXPECT_EQ(fx->creates[0].image.distro, "debian");
  EXPECT_EQ(fx->creates[0].image.version, "bookworm");
  EXPECT_EQ(fx->creates[0].image.arch, "amd64");
  EXPECT_EQ(fx->creates[0].image.variant, "");
  EXPECT_EQ(w->errorBox(), nullptr);
}

TEST_F(MachinesWindow, RefusedCreateShowsTheAlert) {
  fx->createRefusal = "machine already exists";
  Open();
  Run({DockerMachine()});
  main.Post([this] { model->presentCreateMachine.Set(true); });
  ASSERT_TRUE(WaitFor([&] { return Sheet() != nullptr; }));
  QTest::mouseClick(Sheet()->createButton(), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return w->errorBox() && w->errorBox()->isVisible(); }));
  EXPECT_EQ(w->errorBox()->text().toStdString(), "Can\xE2\x80\x99t create machine");
  EXPECT_EQ(fx->creates.size(), 1u);
  EXPECT_FALSE(*model->presentCreateMachine);
}

TEST_F(MachinesWindow, RowsMenusDeleteAndRename) {
  Open();
  wire::VmConfig bridged;
  bridged.networkBridge = true;
  Run({DockerMachine(),
       Machine("m1", "ubuntu", "ubuntu", "lunar", machines::ContainerState::running),
       Machine("m2", "debian", "debian", "bookworm", machines::ContainerState::stopped)},
      bridged);
  MachinesPage* page = Page();
  ASSERT_TRUE(WaitFor([&] { return page->list()->isVisible() && page->list()->count() == 2; }));
  MachineRow* u = page->rowOf("m1");
  MachineRow* d = page->rowOf("m2");
  ASSERT_TRUE(u && d);
  EXPECT_EQ(u->nameLabel()->text(), "ubuntu");
  EXPECT_EQ(u->subtitleLabel()->text(), "lunar, amd64");
  EXPECT_EQ(u->startStopButton()->toolTip(), "Stop ubuntu");
  EXPECT_EQ(d->startStopButton()->toolTip(), "Start debian");
  EXPECT_FALSE(d->nameLabel()->isEnabled());  // dimmed while stopped
  EXPECT_EQ(page->list()->visualItemRect(page->list()->item(0)).height(), 48);
  // Each family its own icon: Ubuntu's and Debian's badges differ.
  const QImage ui = u->iconLabel()->pixmap().toImage(), di = d->iconLabel()->pixmap().toImage();
  ASSERT_FALSE(ui.isNull() || di.isNull());
  EXPECT_NE(ui, di);
  Shot(w.get(), "machines.png");

  // The start button runs a tracked start.
  QTest::mouseClick(d->startStopButton(), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return fx->Count("ContainerStart") == 1; }));

  // The context menu of a running machine.
  std::unique_ptr<QMenu> menu = page->menuFor("m1");
  std::vector<std::string> entries;
  for (QAction* a : menu->actions()) {
    entries.push_back(a->isSeparator() ? "--" : a->text().toStdString());
  }
  EXPECT_EQ(entries,
            (std::vector<std::string>{"Stop", "Restart", "--", "Open Terminal", "Open Files", "--",
                                      "Make Default", "Rename", "Delete", "--", "Copy Address"}));
  // Copy Address copies the machine's name under the local domain.
  ASSERT_TRUE(menu->actions().back()->isEnabled());
  for (QAction* a : menu->actions()) {
    if (a->text() == "Copy Address") a->trigger();
  }
  EXPECT_TRUE(QGuiApplication::clipboard()->text().startsWith("ubuntu."));
  // And of a stopped one: Start, Copy Address off.
  menu = page->menuFor("m2");
  EXPECT_EQ(menu->actions().front()->text(), "Start");
  EXPECT_FALSE(menu->actions().back()->isEnabled());

  // Make Default asks the machine manager, untracked.
  menu = page->menuFor("m1");
  for (QAction* a : menu->actions()) {
    if (a->text() == "Make Default") a->trigger();
  }
  ASSERT_TRUE(WaitFor([&] { return fx->Count("SetDefaultContainer") == 1; }));
  EXPECT_TRUE(page->rowOf("m1")->filesButton()->isEnabled());
  EXPECT_EQ(w->errorBox(), nullptr);

  // Delete asks first.
  menu = page->menuFor("m1");
  for (QAction* a : menu->actions()) {
    if (a->text() == "Delete") a->trigger();
  }
  ASSERT_TRUE(WaitFor([&] { return page->deleteBox() && page->deleteBox()->isVisible(); }));
  QMessageBox* box = page->deleteBox();
  EXPECT_EQ(box->text(), "Delete ubuntu?");
  EXPECT_EQ(box->informativeText(), "Data will be permanently lost.");
  Shot(w.get(), "machine-delete.png");
  EXPECT_EQ(fx->Count("ContainerDelete"), 0);
  box->findChild<QPushButton*>("deleteButton")->click();
  ASSERT_TRUE(WaitFor([&] { return fx->Count("ContainerDelete") == 1; }));

  // Rename: the current name is filled in; an invalid one is refused, a good one sent once.
  menu = page->menuFor("m2");
  for (QAction* a : menu->actions()) {
    if (a->text() == "Rename") a->trigger();
  }
  ASSERT_TRUE(WaitFor([&] { return page->renameSheet() && page->renameSheet()->isVisible(); }));
  RenameSheet* r = page->renameSheet();
  EXPECT_EQ(r->titleLabel()->text(),
            "Rename \xE2\x80\x9C"
            "debian\xE2\x80\x9D");
  EXPECT_EQ(r->nameField()->text(), "debian");
  EXPECT_FALSE(r->errorLine()->isVisible());
  EXPECT_TRUE(r->renameButton()->isEnabled());
  Type(r->nameField(), "x");
  EXPECT_EQ(r->errorLine()->text(), "Invalid name");
  EXPECT_TRUE(r->errorLine()->isVisible());
  EXPECT_FALSE(r->renameButton()->isEnabled());
  Shot(w.get(), "rename-invalid.png");
  QTest::keyClick(r->nameField(), Qt::Key_Return);  // does nothing
  Type(r->nameField(), "ubuntu");
  EXPECT_EQ(r->errorLine()->text(), "Already exists");
  Type(r->nameField(), "deb.12");  // one name rule for both sheets: a dot is fine
  EXPECT_FALSE(r->errorLine()->isVisible());
  QTest::keyClick(r->nameField(), Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return fx->renames.size() == 1; }));
  (void)Until([&] { return fx->renames.size() == 1u; });
  ASSERT_EQ(fx->renames.size(), 1u);
  EXPECT_EQ(fx->renames[0].container.id, "m2");
  EXPECT_EQ(fx->renames[0].newName, "deb.12");

  // The last user machine goes: the empty state at once.
  fx->SendMachines({DockerMachine()});
  ASSERT_TRUE(WaitFor([&] { return page->currentWidget() == page->emptyView(); }));
}

// The page alone, with its own terminal and keyboard hooks: double click, Alt-delete.
TEST_F(MachinesWindow, DoubleClickOpensTerminalAndAltDeleteSkipsTheDialog) {
  std::vector<std::string> terminals;
  bool alt = true;
  MachinesEnv env;
  env.main = &main;
  env.vm = model.get();
  env.openTerminal = [&](const ContainerRecord& r) { terminals.push_back(r.name); };
  env.altDown = [&] { return alt; };
  MachinesPage page(env);
  page.resize(600, 300);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  EXPECT_EQ(page.currentWidget(), page.loadingView());  // no list yet
  fx->SendReady();
  fx->SendMachines({Machine("m1", "ubuntu", "ubuntu", "lunar", machines::ContainerState::stopped)});
  ASSERT_TRUE(WaitFor([&] { return page.list()->count() == 1; }));
  QListWidget* list = page.list();
  const QPoint at = list->visualItemRect(list->item(0)).topLeft() + QPoint(60, 10);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
  EXPECT_EQ(page.selection(), std::optional<std::string>("m1"));
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
  ASSERT_EQ(terminals, std::vector<std::string>{"ubuntu"});  // stopped: opened all the same
  page.run(page.rowOf("m1")->record(), MachineAction::kDelete);
  ASSERT_TRUE(WaitFor([&] { return fx->Count("ContainerDelete") == 1; }));
  EXPECT_EQ(page.deleteBox(), nullptr);
}

TEST_F(MachinesWindow, CommandsPageCopiesAndShowsTheSshHint) {
  fx->sshConfigWritable = false;
  ASSERT_TRUE(store->Set(prefs::kRootSelectedTab, "cli").has_value());
  Open();
  Run({DockerMachine()});
  CommandsPage* page = w->findChild<CommandsPage*>();
  ASSERT_TRUE(page && page->isVisible());
  ASSERT_TRUE(WaitFor([&] { return !*model->isSshConfigWritable; }));
  Idle();
  EXPECT_EQ(page->sshDescription()->text().toStdString(),
            "SSH is also supported. You can use this with apps like Visual Studio Code.\nSee "
            "\xE2\x80\x9Ctams ssh\xE2\x80\x9D for instructions to add Tamsider to your SSH "
            "config.");
  EXPECT_GE(fx->Count("IsSshConfigWritable"), 1);
  QPushButton* run = nullptr;
  for (QWidget* c : page->commands()) {
    auto* b = qobject_cast<QPushButton*>(c);
    if (b && b->text() == "docker run -it -p 80:80 docker/getting-started") run = b;
  }
  ASSERT_NE(run, nullptr);
  page->ensureWidgetVisible(run);
  QTest::mouseClick(run, Qt::LeftButton);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
            "docker run -it -p 80:80 docker/getting-started");
  page->verticalScrollBar()->setValue(0);
  Shot(w.get(), "commands.png");
  // A later answer of "writable" takes the hint away.
  main.Post([this] { model->isSshConfigWritable.Set(true); });
  ASSERT_TRUE(WaitFor([&] { return !page->sshDescription()->text().contains("tams ssh"); }));
}

docker::DKContainer Dk(std::string id, std::string name, std::string project = "",
                       std::string state = "running") {
  docker::DKContainer c;
  c.id = std::move(id);
  c.names = {"/" + name};
  c.state = std::move(state);
  if (!project.empty()) {
    c.labels = docker::StringMap{{"com.docker.compose.project", project},
                                 {"com.docker.compose.service", name}};
  }
  return c;
}

// A stand-in for the docker and compose tools: records its arguments (one line per start),
// prints styled lines and a link, then follows (sleeps) until it is killed.
std::string WriteTool(const QTemporaryDir& dir, const std::string& name, bool follow = true) {
  const std::string path = dir.path().toStdString() + "/" + name;
  const std::string args = dir.path().toStdString() + "/" + name + ".args";
  QFile f(QString::fromStdString(path));
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  const std::string text = "#!/bin/sh\necho \"$*\" >> '" + args +
                           "'\nprintf '\\033[31mred line\\033[0m \\033[1mbold\\033[0m see "
                           "https://example.com/docs\\r\\nplain\\n'\n" +
                           (follow ? "exec sleep 60\n" : "exit 0\n");
  f.write(text.c_str());
  f.close();
  f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return path;
}

std::vector<std::string> ReadArgs(const std::string& tool) {
  QFile f(QString::fromStdString(tool + ".args"));
  std::vector<std::string> out;
  if (!f.open(QIODevice::ReadOnly)) return out;
  for (const QByteArray& l : f.readAll().split('\n')) {
    if (!l.isEmpty()) out.push_back(l.toStdString());
  }
  return out;
}

TEST_F(MachinesWindow, ContainerLogWindowFollowsItsContainer) {
  QTemporaryDir tools;
  const std::string docker = WriteTool(tools, "docker");
  fx->SendReady();
  fx->SendMachines({DockerMachine()});
  fx->SendContainers({Dk("c1", "web")});
  ASSERT_TRUE(
      WaitFor([&] { return *model->state == VmState::running && *model->dockerContainers; }));
  QMainWindow win;
  logsqt::LogWindowEnv env{.main = &main, .vm = model.get(), .dockerExe = docker};
  logsqt::DockerLogsContent* c = logsqt::FillContainerLogsWindow(&win, "c1", env);
  win.resize(800, 600);
  win.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&win));
  ASSERT_TRUE(WaitFor([&] { return c->view()->toPlainText().contains("plain"); }));
  EXPECT_EQ(ReadArgs(docker), std::vector<std::string>{"logs -f -n 5000 c1"});
  EXPECT_EQ(win.windowTitle().toStdString(), "web \xE2\x80\x94 Logs");
  EXPECT_EQ(c->view()->toPlainText().toStdString().substr(0, 32),
            "red line bold see https://exampl");
  EXPECT_EQ(c->model()->lastContainerName, std::optional<std::string>("/web"));
  Idle();
  Shot(&win, "logs-container.png");

  // Ctrl+Shift+C copies all, Search opens the find bar, Ctrl+K clears.
  win.activateWindow();
  (void)QTest::qWaitForWindowActive(&win, 3000);
  QTest::keyClick(&win, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_TRUE(QGuiApplication::clipboard()->text().startsWith(
      "red line bold see https://example.com/docs\nplain"));
  for (QAction* a : win.findChild<QToolBar*>("logsToolbar")->actions()) {
    if (a->text() == "Search") a->trigger();
  }
  EXPECT_TRUE(c->findBar()->isVisible());
  QTest::keyClick(&win, Qt::Key_K, Qt::ControlModifier);
  ASSERT_TRUE(WaitFor([&] { return c->view()->toPlainText().isEmpty(); }));

  // Removed: the placeholder, the stream ends.
  fx->SendContainers({});
  ASSERT_TRUE(WaitFor([&] { return c->currentWidget() == c->removedView(); }));
  EXPECT_FALSE(c->model()->isStreaming());
  auto texts = VisibleTexts(&win);
  EXPECT_TRUE(Has(texts, "Container Removed"));
  EXPECT_TRUE(Has(texts, "No logs available."));
  EXPECT_EQ(win.windowTitle().toStdString(), "Logs");  // the scene's title, not the gone name
  Shot(&win, "logs-removed.png");

  // Re-created under its name: followed under the new id, as a continuation.
  fx->SendContainers({Dk("c2", "web")});
  ASSERT_TRUE(WaitFor([&] { return ReadArgs(docker).size() == 2; }));
  const std::string second = ReadArgs(docker)[1];
  EXPECT_TRUE(second.starts_with("logs -f -n 5000 c2 --since=")) << second;
  ASSERT_TRUE(WaitFor([&] { return c->view()->toPlainText().contains("plain"); }));
}

TEST_F(MachinesWindow, PodLogWindowResumesOnTheNextPodList) {
  QTemporaryDir tools;
  const std::string kubectl = WriteTool(tools, "kubectl", /*follow=*/false);
  wire::VmConfig k8sOn;
  k8sOn.k8sEnable = true;
  fx->SendReady(k8sOn);
  fx->SendMachines({DockerMachine()});
  ASSERT_TRUE(WaitFor([&] { return *model->state == VmState::running; }));
  k8s::K8SPod web;
  web.metadata.namespace_ = "default";
  web.metadata.name = "web";
  // The cluster is made: a pod of the system namespace is listed.
  k8s::K8SPod dns;
  dns.metadata.namespace_ = "kube-system";
  dns.metadata.name = "coredns";
  main.Post([&] { model->k8sPods.Set(std::vector<k8s::K8SPod>{web, dns}); });
  QMainWindow win;
  win.setWindowTitle("Pod Logs");
  logsqt::LogWindowEnv env{.main = &main, .vm = model.get(), .kubectlExe = kubectl};
  logsqt::PodLogsContent* c = logsqt::FillPodLogsWindow(&win, "default/web", env);
  win.resize(875, 625);
  win.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&win));
  ASSERT_TRUE(WaitFor([&] { return c->view()->toPlainText().contains("plain"); }));
  EXPECT_EQ(ReadArgs(kubectl),
            std::vector<std::string>{"logs --context tamsider -n default pod/web -f"});
  EXPECT_EQ(win.windowTitle().toStdString(), "web \xE2\x80\x94 Pod Logs");
  // The tool ended by itself: the next pod list resumes it from the last line's time.
  ASSERT_TRUE(WaitFor([&] { return !c->model()->isStreaming(); }));
  Shot(&win, "logs-pod.png");
  main.Post([&] { model->k8sPods.Set(std::vector<k8s::K8SPod>{web, dns}); });
  ASSERT_TRUE(WaitFor([&] { return ReadArgs(kubectl).size() == 2; }));
  EXPECT_TRUE(ReadArgs(kubectl)[1].starts_with(
      "logs --context tamsider -n default pod/web -f --since-time="))
      << ReadArgs(kubectl)[1];
  // The pod goes: "Pod Removed", and the title falls back to the scene's.
  main.Post([&] { model->k8sPods.Set(std::vector<k8s::K8SPod>{dns}); });
  ASSERT_TRUE(WaitFor([&] { return c->currentWidget() == c->removedView(); }));
  EXPECT_TRUE(Has(VisibleTexts(&win), "Pod Removed"));
  EXPECT_EQ(win.windowTitle().toStdString(), "Pod Logs");
  // An identity that does not parse: "Pod Removed", the scene's title.
  QMainWindow other;
  other.setWindowTitle("Pod Logs");
  logsqt::PodLogsContent* none = logsqt::FillPodLogsWindow(&other, "no-slash", env);
  main.Post([&] { model->k8sPods.Set(std::vector<k8s::K8SPod>{web, dns}); });
  ASSERT_TRUE(WaitFor([&] { return none->currentWidget() == none->removedView(); }));
  EXPECT_EQ(other.windowTitle(), "Pod Logs");
}

// A plain HTTP request to the fake API server's control port (curl, loopback only).
std::string Control(int port, const std::string& method, const std::string& path,
                    const std::string& body = "") {
  QProcess p;
  p.start("curl", {"-sf", "-X", QString::fromStdString(method), "--data-binary", "@-",
                   QString::fromStdString("http://127.0.0.1:" + std::to_string(port) + path)});
  p.write(body.data(), static_cast<qint64>(body.size()));
  p.closeWriteChannel();
  p.waitForFinished(15000);
  return p.readAllStandardOutput().toStdString();
}

// The pod log window with the real kubectl against the fake API server: the first stream
// follows the pod's log, the server ends it, and the next pod list resumes it with
// --since-time, which kubectl hands to the server as sinceTime: the lines before it do not
// come again, the new line follows the "restarted" separator.
TEST_F(MachinesWindow, PodLogWindowResumesRealKubectlWithSinceTime) {
  const QString kubectl = "/usr/bin/kubectl";
  if (!QFile::exists(kubectl) || QStandardPaths::findExecutable("curl").isEmpty()) {
    GTEST_SKIP() << "needs kubectl and curl";
  }
  const std::string kubeconfig = home.path().toStdString() + "/kubeconfig";
  QProcess server;
  server.start(FAKE_CLUSTER, {QString::fromStdString(kubeconfig)});
  ASSERT_TRUE(server.waitForStarted(10000));
  int control = 0;
  std::string skip;
  while (control == 0 || !QFile::exists(QString::fromStdString(kubeconfig))) {
    if (!server.canReadLine() && !server.waitForReadyRead(30000)) break;
    const std::string line = server.readLine().trimmed().toStdString();
    if (line.starts_with("control=")) control = std::stoi(line.substr(8));
    if (line.starts_with("SKIP=")) skip = line.substr(5);
    if (line.starts_with("kubeconfig=")) break;
  }
  auto stop = [&] {
    server.closeWriteChannel();
    if (!server.waitForFinished(20000)) server.kill();
  };
  if (!skip.empty()) {
    stop();
    GTEST_SKIP() << skip;
  }
  ASSERT_NE(control, 0);
  // The context the window names, in a configuration of the test's own.
  ASSERT_EQ(QProcess::execute(kubectl, {"--kubeconfig", QString::fromStdString(kubeconfig),
                                        "config", "rename-context", "default", "tamsider"}),
            0);
  qputenv("KUBECONFIG", QByteArray::fromStdString(kubeconfig));
  Control(control, "POST", "/objects/pods",
          R"({"metadata":{"namespace":"default","name":"web"},)"
          R"("spec":{"containers":[{"name":"main","image":"nginx"}]},)"
          R"("status":{"phase":"Running","podIP":"10.42.0.7"}})");
  // Lines the container wrote a while ago: before any time a resume can name.
  Control(control, "POST", "/logs/default/web",
          "2026-01-01T00:00:00Z first line\n2026-01-01T00:00:01Z second line\n");

  wire::VmConfig k8sOn;
  k8sOn.k8sEnable = true;
  fx->SendReady(k8sOn);
  fx->SendMachines({DockerMachine()});
  ASSERT_TRUE(WaitFor([&] { return *model->state == VmState::running; }));
  k8s::K8SPod web;
  web.metadata.namespace_ = "default";
  web.metadata.name = "web";
  k8s::K8SPod dns;
  dns.metadata.namespace_ = "kube-system";
  dns.metadata.name = "coredns";
  main.Post([&] { model->k8sPods.Set(std::vector<k8s::K8SPod>{web, dns}); });
  QMainWindow win;
  win.setWindowTitle("Pod Logs");
  logsqt::LogWindowEnv env{.main = &main, .vm = model.get(), .kubectlExe = kubectl.toStdString()};
  logsqt::PodLogsContent* c = logsqt::FillPodLogsWindow(&win, "default/web", env);
  win.resize(875, 625);
  win.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&win));
  auto text = [&] { return c->view()->toPlainText().toStdString(); };
  auto count = [](const std::string& in, const std::string& what) {
    size_t n = 0;
    for (size_t at = in.find(what); at != std::string::npos; at = in.find(what, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return text().find("second line") != std::string::npos; }, 30000))
      << text();
  EXPECT_EQ(win.windowTitle().toStdString(), "web \xE2\x80\x94 Pod Logs");
  // The server ends the stream; kubectl ends with it.
  Control(control, "POST", "/logs-end");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !c->model()->isStreaming(); }, 30000));
  Control(control, "POST", "/logs/default/web", "third line\n");
  main.Post([&] { model->k8sPods.Set(std::vector<k8s::K8SPod>{web, dns}); });
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return text().find("third line") != std::string::npos; }, 30000))
      << text();
  Shot(&win, "logs-pod-kubectl.png");
  const std::string all = text();
  EXPECT_EQ(count(all, "first line"), 1u) << all;
  EXPECT_EQ(count(all, "second line"), 1u) << all;
  EXPECT_LT(all.find("second line"), all.find("third line"));

  const nlohmann::json stats =
      nlohmann::json::parse(Control(control, "GET", "/stats"), nullptr, false);
  ASSERT_TRUE(stats.is_object() && stats["logs"].is_array());
  const nlohmann::json& logs = stats["logs"];
  ASSERT_EQ(logs.size(), 2u) << logs.dump();
  EXPECT_EQ(logs[0]["pod"], "default/web");
  EXPECT_EQ(logs[0]["query"].value("follow", ""), "true");
  EXPECT_FALSE(logs[0]["query"].contains("sinceTime"));
  EXPECT_EQ(logs[1]["query"].value("follow", ""), "true");
  // kubectl sends the resume time to the second: this run's, never the container's old times.
  const std::string since = logs[1]["query"].value("sinceTime", "");
  EXPECT_EQ(since.size(), 20u) << since;
  EXPECT_GT(since, "2026-01-01T00:00:01Z");
  // The pod goes: "Pod Removed" and the scene's title again.
  main.Post([&] { model->k8sPods.Set(std::vector<k8s::K8SPod>{dns}); });
  ASSERT_TRUE(WaitFor([&] { return c->currentWidget() == c->removedView(); }));
  EXPECT_EQ(win.windowTitle().toStdString(), "Pod Logs");
  qunsetenv("KUBECONFIG");
  stop();
}

// The log windows show the service's and the machine's state until their content can be
// shown: "Service Not Running" with "Start", the progress, "Docker Disabled" or "Kubernetes
// Disabled" with "Turn On"; the stream runs only while the content shows.
TEST_F(MachinesWindow, LogWindowsShowTheServiceAndMachineStates) {
  QTemporaryDir tools;
  const std::string docker = WriteTool(tools, "docker");
  const std::string kubectl = WriteTool(tools, "kubectl");
  ContainerRecord stopped = DockerMachine();
  stopped.state = machines::ContainerState::stopped;
  QMainWindow win;
  logsqt::LogWindowEnv env{
      .main = &main, .vm = model.get(), .dockerExe = docker, .kubectlExe = kubectl};
  logsqt::DockerLogsContent* c = logsqt::FillContainerLogsWindow(&win, "c1", env);
  win.resize(800, 600);
  win.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&win));
  ASSERT_TRUE(WaitFor([&] { return c->currentWidget() == c->states().notRunning; }));
  auto texts = VisibleTexts(&win);
  EXPECT_TRUE(Has(texts, "Service Not Running"));
  EXPECT_TRUE(Has(texts, "Start"));
  Shot(&win, "logs-not-running.png");
  // Return presses "Start": the service is spawned, the window shows its progress.
  auto spawns = [&] {
    return std::count_if(fx->calls().begin(), fx->calls().end(),
                         [](const std::string& l) { return l.ends_with("spawn-daemon"); });
  };
  win.activateWindow();
  (void)QTest::qWaitForWindowActive(&win, 3000);
  QTest::keyClick(&win, Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return spawns() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return *model->state == VmState::starting; }));
  ASSERT_TRUE(WaitFor([&] { return c->currentWidget() == c->states().progress; }));
  EXPECT_EQ(c->stateLabel()->text(), "Starting");

  // Running with the Docker machine stopped: "Docker Disabled"; "Turn On" starts the machine,
  // off while the start runs.
  fx->SendReady();
  fx->SendMachines({stopped});
  fx->SendContainers({Dk("c1", "web")});
  ASSERT_TRUE(WaitFor([&] { return c->currentWidget() == c->states().disabled; }));
  texts = VisibleTexts(&win);
  EXPECT_TRUE(Has(texts, "Docker Disabled"));
  EXPECT_TRUE(Has(texts, "Turn On"));
  EXPECT_TRUE(ReadArgs(docker).empty());
  Shot(&win, "logs-docker-disabled.png");
  QTest::mouseClick(c->states().turnOn, Qt::LeftButton);
  EXPECT_FALSE(c->states().turnOn->isEnabled());
  QTest::mouseClick(c->states().turnOn, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return fx->Count("ContainerStart") == 1; }));
  ASSERT_TRUE(WaitFor([&] { return c->states().turnOn->isEnabled(); }));
  EXPECT_EQ(fx->Count("ContainerStart"), 1);

  // The machine runs: the content and its stream; stopped again: the stream ends.
  fx->SendMachines({DockerMachine()});
  ASSERT_TRUE(WaitFor([&] { return c->view()->toPlainText().contains("plain"); }));
  EXPECT_EQ(ReadArgs(docker).size(), 1u);
  fx->SendMachines({stopped});
  ASSERT_TRUE(WaitFor([&] { return c->currentWidget() == c->states().disabled; }));
  EXPECT_FALSE(c->model()->isStreaming());

  // A pod's window with Kubernetes off: "Kubernetes Disabled"; "Turn On" saves the switch and
  // restarts the Docker machine; then "Creating cluster" until the system pods are listed.
  fx->SendMachines({DockerMachine()});
  QMainWindow podWin;
  podWin.setWindowTitle("Pod Logs");
  logsqt::PodLogsContent* p = logsqt::FillPodLogsWindow(&podWin, "default/web", env);
  podWin.resize(800, 600);
  podWin.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&podWin));
  ASSERT_TRUE(WaitFor([&] { return p->currentWidget() == p->states().disabled; }));
  EXPECT_TRUE(Has(VisibleTexts(&podWin), "Kubernetes Disabled"));
  Shot(&podWin, "logs-k8s-disabled.png");
  QTest::mouseClick(p->states().turnOn, Qt::LeftButton);
  QTest::mouseClick(p->states().turnOn, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return fx->Count("ContainerRestart") == 1; }));
  ASSERT_EQ(fx->sentConfigs().size(), 1u);
  EXPECT_TRUE(fx->sentConfigs()[0].k8sEnable);
  k8s::K8SPod web;
  web.metadata.namespace_ = "default";
  web.metadata.name = "web";
  k8s::K8SPod dns;
  dns.metadata.namespace_ = "kube-system";
  dns.metadata.name = "coredns";
  main.Post([&] { model->k8sPods.Set(std::vector<k8s::K8SPod>{web}); });
  ASSERT_TRUE(WaitFor([&] { return p->stateLabel()->text() == "Creating cluster"; }));
  EXPECT_EQ(p->currentWidget(), p->states().progress);
  EXPECT_TRUE(ReadArgs(kubectl).empty());
  main.Post([&] { model->k8sPods.Set(std::vector<k8s::K8SPod>{web, dns}); });
  ASSERT_TRUE(WaitFor([&] { return p->view()->toPlainText().contains("plain"); }));
  EXPECT_EQ(ReadArgs(kubectl).size(), 1u);
  EXPECT_EQ(fx->Count("ContainerRestart"), 1);
}

// The docker CLI against the private engine; its output (standard error too), trimmed.
std::string DockerCli(const std::string& sock, const std::string& args) {
  const std::string cmd = "DOCKER_HOST=unix://" + sock + " timeout 60 docker " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The real docker CLI following a real container of the private engine: the stop and start
// continue with the separator and "--since=", a container re-created under its name is followed
// under its new id.
TEST_F(MachinesWindow, RealDockerLogsFollowStopStartAndRecreation) {
  if (access("/usr/local/bin/docker", X_OK) != 0 && access("/usr/bin/docker", X_OK) != 0) {
    GTEST_SKIP() << "no docker CLI";
  }
  auto d = tests::dockerd::Dockerd::Start();
  if (!d) GTEST_SKIP() << d.error().message();
  auto tar = (*d)->BusyboxRootfsTar();
  if (!tar) GTEST_SKIP() << tar.error().message();
  const std::string sock = (*d)->socket();
  ASSERT_NE(DockerCli(sock, "import " + *tar + " bb:1").find("sha256:"), std::string::npos);
  const std::string loop =
      "sh -c 'i=0; while true; do i=$((i+1)); printf \"\\033[32mline %d\\033[0m\\n\" $i; sleep "
      "0.2; done'";
  std::string id = DockerCli(sock, "run -d --name web bb:1 " + loop);
  ASSERT_EQ(id.size(), 64u) << id;
  auto list = [&](const std::string& cid, const std::string& state) {
    docker::DKContainer c;
    c.id = cid;
    c.names = {"/web"};
    c.state = state;
    fx->SendContainers({c});
  };
  fx->SendReady();
  fx->SendMachines({DockerMachine()});
  list(id, "running");
  ASSERT_TRUE(
      WaitFor([&] { return *model->state == VmState::running && *model->dockerContainers; }));
  QMainWindow win;
  logsqt::LogWindowEnv env{.main = &main,
                           .vm = model.get(),
                           .dockerExe = access("/usr/local/bin/docker", X_OK) == 0
                                            ? "/usr/local/bin/docker"
                                            : "/usr/bin/docker",
                           .dockerSocket = sock};
  logsqt::DockerLogsContent* c = logsqt::FillContainerLogsWindow(&win, id, env);
  win.resize(800, 600);
  win.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&win));
  ASSERT_TRUE(QTest::qWaitFor([&] { return c->view()->toPlainText().contains("line 3"); }, 20000))
      << c->view()->toPlainText().toStdString();
  EXPECT_EQ(c->model()->lastArgs(), (std::vector<std::string>{"logs", "-f", "-n", "5000", id}));
  EXPECT_TRUE(c->model()->outputIsTerminal());
  EXPECT_FALSE(c->view()->toPlainText().contains("\x1b"));  // the colour is a style, not text

  // Stopped: the tool ends by itself; started again: a continuation from the last line's time.
  DockerCli(sock, "stop -t 0 web");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !c->model()->isStreaming(); }, 20000));
  list(id, "exited");
  (void)Until([&] { return !(c->model()->isStreaming()); });
  EXPECT_FALSE(c->model()->isStreaming());
  DockerCli(sock, "start web");
  list(id, "running");
  ASSERT_TRUE(QTest::qWaitFor([&] { return c->model()->isStreaming(); }, 10000));
  // The separator, then only what the container wrote since the last line shown: its second
  // run counts from 1 again, and the first run's lines are not repeated ("-n 5000" alone would
  // show them twice).
  auto after = [&] {
    const QString all = c->view()->toPlainText();
    const int at = all.indexOf(QString::fromUtf8(" restarted "));
    return at < 0 ? QString() : all.mid(at);
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return after().contains("line 3\n"); }, 20000))
      << c->view()->toPlainText().toStdString();
  EXPECT_EQ(after().count("line 2\n"), 1) << after().toStdString();

  // Re-created under its name: followed under the new id.
  DockerCli(sock, "rm -f web");
  fx->SendContainers({});
  ASSERT_TRUE(WaitFor([&] { return c->currentWidget() == c->removedView(); }));
  const std::string id2 = DockerCli(sock, "run -d --name web bb:1 " + loop);
  ASSERT_EQ(id2.size(), 64u) << id2;
  list(id2, "running");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return c->model()->isStreaming() && c->model()->lastArgs()[4] == id2; }, 10000));
  EXPECT_EQ(win.windowTitle().toStdString(), "web \xE2\x80\x94 Logs");
  DockerCli(sock, "rm -f web");
}

TEST_F(MachinesWindow, ComposeLogWindowServicesAndAll) {
  QTemporaryDir tools;
  const std::string compose = WriteTool(tools, "compose");
  const std::string docker = WriteTool(tools, "docker");
  fx->SendReady();
  fx->SendMachines({DockerMachine()});
  fx->SendContainers({Dk("w1", "web", "my_app"), Dk("d1", "db", "my_app", "exited"),
                      Dk("k1", "cache", "my_app"), Dk("o1", "other", "else")});
  ASSERT_TRUE(
      WaitFor([&] { return *model->state == VmState::running && *model->dockerContainers; }));
  QMainWindow win;
  logsqt::LogWindowEnv env{
      .main = &main, .vm = model.get(), .dockerExe = docker, .composeExe = compose};
  logsqt::ComposeLogsPage* page = logsqt::FillComposeLogsWindow(&win, "my_app", env);
  win.resize(875, 625);
  win.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&win));
  EXPECT_EQ(win.windowTitle().toStdString(), "my_app \xE2\x80\x94 Project Logs");
  std::vector<std::string> entries;
  for (int i = 0; i < page->sidebar()->count(); ++i) {
    QListWidgetItem* item = page->sidebar()->item(i);
    entries.push_back(item->text().isEmpty() ? item->data(Qt::UserRole).toString().toStdString()
                                             : item->text().toStdString());
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"All", "Services", "container:k1", "container:d1",
                                               "container:w1"}));
  ASSERT_TRUE(WaitFor([&] { return ReadArgs(compose).size() == 1; }));
  EXPECT_EQ(ReadArgs(compose)[0], "-p my_app logs -f -n 5000");
  ASSERT_TRUE(WaitFor([&] { return page->content()->view()->toPlainText().contains("plain"); }));
  Idle();
  Shot(&win, "logs-compose.png");

  // Unchecking db restarts "All" with the other services, cleared.
  win.findChild<QCheckBox*>("showInAll-db")->setChecked(false);
  ASSERT_TRUE(WaitFor([&] { return ReadArgs(compose).size() == 2; }));
  EXPECT_EQ(ReadArgs(compose)[1], "-p my_app logs -f -n 5000 cache web");
  // Every service unchecked: "Container Removed".
  win.findChild<QCheckBox*>("showInAll-web")->setChecked(false);
  win.findChild<QCheckBox*>("showInAll-cache")->setChecked(false);
  ASSERT_TRUE(
      WaitFor([&] { return page->content()->currentWidget() == page->content()->removedView(); }));
  EXPECT_FALSE(page->content()->model()->isStreaming());
  // A service entry runs the docker tool for its container.
  page->select("container:w1");
  ASSERT_TRUE(WaitFor([&] { return ReadArgs(docker).size() == 1; }));
  EXPECT_EQ(ReadArgs(docker)[0], "logs -f -n 5000 w1");
}

}  // namespace
}  // namespace app::machines::qt

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  app.setApplicationName("Tamsider");
  return RUN_ALL_TESTS();
}
