// The main window on the real pieces: the view model wired to the service of a bundle (its
// control socket, the machine manager's socket, spawn-daemon, the pid watch and the UI events on
// the session bus), for trying the window by hand and for the GUI rig's screenshots, until the
// application's own executable lands.
//
//   app_ui_live_window --bundle DIR [--open-web]
//                                        (HOME and the session bus as the service has them)
//
// For the tests that drive it, it reads commands on standard input, one a line:
//   dump       one line "dump: " and a JSON object of the widgets as the user sees them (the
//              tab, the sidebar's selected row, the page and its wrapper, the toolbar's shown
//              items, the alerts with their texts and buttons, the create sheet, the focus;
//              a Docker page's rows and buttons, the open context menu's items)
//   url URL    hands an application URL to the window, as the application's router would
//   stop       the view model's stop
// and writes what it would open outside ("open url: ", "open app url: "), "quit" and the end of
// each control call ("call: StartSetup ok") on standard error. TAMS_TEST_RUNS_TRANSLATED=1 makes the platform report a translated run.
// Folders open for real (the file manager's D-Bus interface, else xdg-open); with --open-web,
// web pages open for real too (the desktop's browser, as the application opens them).
#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSocketNotifier>
#include <QToolBar>
#include <QToolTip>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "app/docker/qt/containersview.h"
#include "app/docker/qt/imagesview.h"
#include "app/docker/qt/pagedump.h"
#include "app/docker/qt/volumesview.h"
#include "app/k8s/qt/k8spages.h"
#include "app/main/pages.h"
#include "app/shell/paths/paths.h"
#include "app/state/crash/crash.h"
#include "app/state/wiring/wiring.h"
#include "app/ui/qt/aklist.h"
#include "app/ui/qt/mainwindow.h"
#include "app/ui/qt/qtexec.h"
#include "app/ui/qt/views.h"

namespace {

// The platform, or one that runs translated (TAMS_TEST_RUNS_TRANSLATED=1).
class TestPlatform : public app::wiring::LinuxPlatform {
 public:
  explicit TestPlatform(bool translated) : translated_(translated) {}
  bool RunsTranslated() const override { return translated_; }

 private:
  bool translated_;
};

// The service's control calls, each one's end written as "call: METHOD ok" or "call: METHOD
// failed" on standard error: tests wait for the setup's answer before they act as a user.
class TracedVmService : public app::vm::VmServicePort {
 public:
  explicit TracedVmService(app::vm::VmServicePort& inner) : in_(inner) {}
  app::exec::Task<app::vm::RpcResult<app::wire::SetupInfo>> StartSetup() override {
    return Traced("StartSetup", in_.StartSetup());
  }
  app::exec::Task<app::vm::RpcStatus> Stop() override { return Traced("Stop", in_.Stop()); }
  app::exec::Task<app::vm::RpcResult<app::wire::ServiceStatus>> GetStatus() override {
    return Traced("GetStatus", in_.GetStatus());
  }
  app::exec::Task<app::vm::RpcResult<app::UIEvent>> GetLists() override {
    return Traced("GetLists", in_.GetLists());
  }
  app::exec::Task<app::vm::RpcStatus> GuiReportStarted() override {
    return Traced("GuiReportStarted", in_.GuiReportStarted());
  }
  app::exec::Task<app::vm::RpcStatus> SetConfig(app::wire::VmConfig c) override {
    return Traced("SetConfig", in_.SetConfig(std::move(c)));
  }
  app::exec::Task<app::vm::RpcStatus> ResetData() override {
    return Traced("ResetData", in_.ResetData());
  }
  app::exec::Task<app::vm::RpcResult<bool>> IsSshConfigWritable() override {
    return Traced("IsSshConfigWritable", in_.IsSshConfigWritable());
  }
  app::exec::Task<app::vm::RpcStatus> DockerById(std::string method, std::string id) override {
    std::string m = method;
    return Traced(m, in_.DockerById(std::move(method), std::move(id)));
  }
  app::exec::Task<app::vm::RpcStatus> DockerVolumeCreate(
      app::docker::DKVolumeCreateOptions o) override {
    return Traced("DockerVolumeCreate", in_.DockerVolumeCreate(std::move(o)));
  }
  app::exec::Task<app::vm::RpcStatus> K8sDelete(std::string method,
                                                app::wire::K8sNameRequest req) override {
    std::string m = method;
    return Traced(m, in_.K8sDelete(std::move(method), std::move(req)));
  }

 private:
  template <class T>
  static app::exec::Task<T> Traced(std::string method, app::exec::Task<T> t) {
    T r = co_await std::move(t);
    std::fprintf(stderr, "call: %s %s\n", method.c_str(), r.has_value() ? "ok" : "failed");
    co_return r;
  }
  app::vm::VmServicePort& in_;
};

QJsonArray Ids(const std::set<std::string>& ids) {
  QJsonArray a;
  for (const std::string& id : ids) a.append(QString::fromStdString(id));
  return a;
}

QJsonValue Box(QMessageBox* box) {
  if (!box) return QJsonValue::Null;
  QJsonArray buttons;
  bool onScreen = true;  // every shown button wholly on the screen
  const QRect screen = box->screen() ? box->screen()->geometry() : QRect();
  for (QAbstractButton* b : box->buttons()) {
    buttons.append(QJsonObject{{"text", b->text()},
                               {"enabled", b->isEnabled()},
                               {"visible", b->isVisible()},
                               {"default", box->defaultButton() == b}});
    const QRect r(b->mapToGlobal(QPoint(0, 0)), b->size());
    if (b->isVisible() && !screen.contains(r)) onScreen = false;
  }
  return QJsonObject{{"name", box->objectName()},
                     {"visible", box->isVisible()},
                     {"title", box->windowTitle()},
                     {"text", box->text()},
                     {"informative", box->informativeText()},
                     {"buttons", buttons},
                     {"modal", box->windowModality() == Qt::WindowModal},
                     {"buttonsOnScreen", onScreen},
                     {"onScreen", screen.contains(box->frameGeometry())},
                     {"scrolls", box->findChild<QScrollArea*>("messageScroll") != nullptr}};
}

std::string_view ShowName(app::ui::WrapperShow s) {
  switch (s) {
    case app::ui::WrapperShow::progress:
      return "progress";
    case app::ui::WrapperShow::notRunning:
      return "notRunning";
    case app::ui::WrapperShow::content:
      return "content";
  }
  return "";
}

// A Kubernetes tab: the cluster wrapper's choice, the list's rows (sections as "#title"), the
// subtitle, the empty state and the open popover.
QJsonObject K8sDump(app::k8s::qt::K8sPage& k) {
  using app::k8s::K8sWrapperShow;
  const auto& spec = k.wrapper()->spec();
  QJsonObject o;
  o["show"] = spec.show == K8sWrapperShow::loading    ? "loading"
              : spec.show == K8sWrapperShow::disabled ? "disabled"
                                                      : "content";
  o["label"] = k.wrapper()->loadingLabel()->text();
  o["turnOnVisible"] = k.wrapper()->turnOnButton()->isVisible();
  o["subtitle"] = k.subtitleLabel()->text();
  o["empty"] = k.emptyTitle();
  o["hint"] = k.hintBox()->isVisible();
  QJsonArray rows;
  for (const app::ui::AKNode* n : k.list()->model().tree().roots()) {
    rows.append(
        QString::fromStdString(n->type == app::ui::AKNodeType::item ? n->id : "#" + n->text));
  }
  o["rows"] = rows;
  // Where a pointer finds each row and its trash button, in screen coordinates.
  QJsonObject at, trash;
  for (const app::ui::AKNode* n : k.list()->model().tree().roots()) {
    if (n->type != app::ui::AKNodeType::item) continue;
    QWidget* vp = k.list()->viewport();
    const QRect r = k.list()->visualRect(k.list()->indexOfId(n->id));
    const QPoint c = vp->mapToGlobal(QPoint(r.left() + 200, r.center().y()));
    const QPoint t = vp->mapToGlobal(k.trashButtonRect(n->id).center());
    at[QString::fromStdString(n->id)] = QJsonArray{c.x(), c.y()};
    trash[QString::fromStdString(n->id)] = QJsonArray{t.x(), t.y()};
  }
  o["rowAt"] = at;
  o["trashAt"] = trash;
  o["selection"] = Ids(k.list()->selection());
  o["popover"] = k.popover() && k.popover()->isVisible() ? k.popover()->objectName() : QString();
  return o;
}

QJsonObject Dump(app::ui::MainWindow& w) {
  QJsonObject o;
  o["selection"] = QString::fromStdString(w.selection());
  o["title"] = w.windowTitle();
  QJsonArray selected;
  for (QListWidgetItem* i : w.sidebar()->selectedItems()) selected.append(i->text());
  o["sidebarSelected"] = selected;
  o["sidebarFocus"] = w.sidebar()->hasFocus();
  o["page"] = w.currentPage() ? w.currentPage()->objectName() : QString();
  if (auto* wrapper = qobject_cast<app::ui::StateWrapper*>(w.currentPage())) {
    o["wrapper"] = QJsonObject{{"show", QString::fromUtf8(ShowName(wrapper->spec().show).data())},
                               {"label", QString::fromStdString(wrapper->spec().label)},
                               {"startVisible", wrapper->startButton()->isVisible()},
                               {"startEnabled", wrapper->startButton()->isEnabled()}};
  }
  if (auto* wrapper = qobject_cast<app::ui::StateWrapper*>(w.currentPage())) {
    if (auto* k = qobject_cast<app::k8s::qt::K8sPage*>(wrapper->content())) o["k8s"] = K8sDump(*k);
    namespace dq = app::docker::qt;
    if (auto* c = qobject_cast<dq::ContainersView*>(wrapper->content())) {
      o["docker"] = dq::DumpContainers(*c);
    } else if (auto* i = qobject_cast<dq::ImagesView*>(wrapper->content())) {
      o["docker"] = dq::DumpImages(*i);
    } else if (auto* v = qobject_cast<dq::VolumesView*>(wrapper->content())) {
      o["docker"] = dq::DumpVolumes(*v);
    }
  }
  QJsonArray tools;
  for (QAction* a : w.toolbar()->actions()) {
    if (a->objectName().isEmpty() || !a->isVisible()) continue;
    QJsonObject t{{"text", a->objectName()}, {"enabled", a->isEnabled()}};
    if (QWidget* b = w.toolbar()->widgetForAction(a)) {
      const QPoint c = b->mapToGlobal(b->rect().center());
      t["at"] = QJsonArray{c.x(), c.y()};
    }
    tools.append(t);
  }
  o["toolbar"] = tools;
  // The filter popover (its toggles, and whether it lies inside the window) and the help tag
  // on screen.
  o["filterPopup"] = QJsonValue::Null;
  for (QWidget* t : QApplication::topLevelWidgets()) {
    if (!t->isVisible() || (t->objectName() != "dockerFilter" && t->objectName() != "k8sFilter"))
      continue;
    QJsonObject toggles;
    for (QCheckBox* c : t->findChildren<QCheckBox*>()) toggles[c->text()] = c->isChecked();
    const QRect frame(w.mapToGlobal(QPoint(0, 0)), w.size());
    o["filterPopup"] = QJsonObject{{"name", t->objectName()},
                                   {"toggles", toggles},
                                   {"insideWindow", frame.contains(t->geometry())}};
  }
  o["toolTip"] = QToolTip::isVisible() ? QToolTip::text() : QString();
  o["errorAlert"] = Box(w.errorBox());
  o["setupAlert"] = Box(w.setupBox());
  o["createSheet"] = w.createMachineSheet() && w.createMachineSheet()->isVisible();
  o["containersInitial"] = Ids(w.initialDockerContainerSelection());
  o["containersSelection"] = Ids(w.containersList()->selection());
  o["containersRows"] = w.containersList()->model().rowCount({});
  // The open context menu's items and where a pointer finds them.
  if (auto* m = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
    QJsonObject items;
    for (QAction* a : m->actions()) {
      if (a->isSeparator() || !a->isVisible()) continue;
      const QPoint c = m->mapToGlobal(m->actionGeometry(a).center());
      items[a->text()] = QJsonObject{{"at", QJsonArray{c.x(), c.y()}}, {"enabled", a->isEnabled()}};
    }
    o["menu"] = items;
  }
  QWidget* f = QApplication::focusWidget();
  o["focus"] = f ? f->objectName() : QString();
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  qapp.setApplicationName("Tamsider");
  std::string bundle;
  bool open_web = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--bundle" && i + 1 < argc) {
      bundle = argv[++i];
    } else if (arg == "--open-web") {
      open_web = true;
    }
  }
  if (bundle.empty()) {
    std::fprintf(stderr, "usage: %s --bundle DIR [--open-web]\n", argv[0]);
    return 2;
  }
  const char* home = getenv("HOME");
  const char* vodu_override = getenv("TAMS_VODU_EXE");
  const app::shell::paths::Locations loc = app::shell::paths::ComputeLocations(
      bundle, home ? home : "", vodu_override ? vodu_override : "");

  app::ui::QtExecutor main;
  auto crash = app::crash::Sink::New(loc.logDir, "window");
  if (!crash) {
    std::fprintf(stderr, "crash sink: %s\n", crash.error().message().c_str());
    return 1;
  }
  app::wiring::Services services(
      main, loc,
      {.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); },
       .declined = "no privileged helper in this window"});
  TracedVmService voduPort(services.serviceAdapter());
  const char* translated = getenv("TAMS_TEST_RUNS_TRANSLATED");
  TestPlatform platform(translated && std::string(translated) == "1");

  app::vm::VmDeps deps = services.Deps({.vodu = &voduPort, .platform = &platform});
  deps.log = crash->get();
  deps.adminDismissCount = [] { return int64_t{0}; };
  app::vm::VmViewModel vm(std::move(deps));
  // Each state on standard error, for whoever drives the window (the rig's tests).
  auto states = vm.state.Subscribe([](const app::state::VmState& s) {
    std::fprintf(stderr, "state: %s\n", std::string(app::state::VmStateName(s)).c_str());
  });
  app::wiring::UIEventFeed feed(services.events(), vm);
  if (base::Status st = services.daemon().subscribeUIEvents(); !st) {
    std::fprintf(stderr, "session bus: %s\n", st.error().message().c_str());
    return 1;
  }

  auto store = app::prefs::Store::Open(
      main, (home ? std::string(home) : std::string()) + "/.config/dev.tamsider.app/settings.json");
  if (!store) {
    std::fprintf(stderr, "preferences: %s\n", store.error().message().c_str());
    return 1;
  }
  int windows = 0;
  app::ui::MainWindowEnv env;
  env.pages = app::ApplicationPages();
  env.main = &main;
  env.vm = &vm;
  env.prefs = store->get();
  env.openMainWindowCount = &windows;
  env.homeDir = home ? home : "";
  env.log = [](const std::string& l) { std::fprintf(stderr, "%s\n", l.c_str()); };
  env.openAppUrl = [](const std::string& path) {
    std::fprintf(stderr, "open app url: %s\n", path.c_str());
  };
  env.openWebUrl = [open_web](const std::string& url) {
    std::fprintf(stderr, "open url: %s\n", url.c_str());
    if (open_web) app::ui::OpenWebUrl(url);
  };
  env.openFolder = [](const std::string& folder) {
    app::ui::OpenFolder(folder,
                        [](const std::string& l) { std::fprintf(stderr, "%s\n", l.c_str()); });
  };
  env.quitImmediately = [] {
    std::fprintf(stderr, "quit\n");
    QApplication::quit();
  };
  // This program has no report window to wait for: it says so and keeps running.
  env.quitWhenReportCloses = [] { std::fprintf(stderr, "quit when the report closes\n"); };
  app::ui::MainWindow win(std::move(env));
  win.resize(1000, 640);
  win.show();

  // Commands on standard input (see the top of this file).
  std::string pending;
  QSocketNotifier commands(0, QSocketNotifier::Read);
  QObject::connect(&commands, &QSocketNotifier::activated, &commands, [&] {
    char buf[4096];
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) {
      commands.setEnabled(false);  // no more commands; the window stays
      return;
    }
    pending.append(buf, static_cast<size_t>(n));
    if (pending.size() > (1u << 16)) pending.clear();  // no command is this long
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line == "dump") {
        const QByteArray j = QJsonDocument(Dump(win)).toJson(QJsonDocument::Compact);
        std::fprintf(stdout, "dump: %s\n", j.constData());
        std::fflush(stdout);
      } else if (line.starts_with("url ")) {
        win.handleUrl(line.substr(4));
      } else if (line == "stop") {
        main.Post([&vm] { vm.stop().Detach(); });
      } else {
        std::fprintf(stderr, "unknown command: %s\n", line.c_str());
      }
    }
  });
  int rc = qapp.exec();
  (*crash)->Flush(std::chrono::seconds(2));
  return rc;
}
