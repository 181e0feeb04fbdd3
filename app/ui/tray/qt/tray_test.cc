// The tray's QMenu on the offscreen platform: built again on every opening from the view model,
// submenus filled only when they open and never showing the lines of an earlier opening.
#include "app/ui/tray/qt/tray.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/ui/qt/fixture.h"
#include "app/ui/qt/qtexec.h"

namespace app::ui::tray {
namespace {

std::vector<std::string> Titles(QMenu* m) {
  std::vector<std::string> out;
  for (QAction* a : m->actions()) {
    out.push_back(a->isSeparator() ? "---" : a->text().toStdString());
  }
  return out;
}

QMenu* Submenu(QMenu* m, const std::string& title) {
  for (QAction* a : m->actions()) {
    if (a->text().toStdString() == title) return a->menu();
  }
  return nullptr;
}

docker::DKContainer C(std::string id, std::string name, std::string state) {
  docker::DKContainer c;
  c.id = std::move(id);
  c.names = {"/" + name};
  c.state = std::move(state);
  c.image = "busybox";
  return c;
}

class TrayTest : public ::testing::Test {
 protected:
  TrayTest() : fx(main, "/tmp"), vm(fx.Deps()), tracker(main) {
    fx.Attach(&vm);
    TrayEnv env;
    env.main = &main;
    env.vm = &vm;
    env.tracker = &tracker;
    env.openMainWindow = [this](std::optional<std::string> tab) {
      opened.push_back(tab.value_or("-"));
    };
    tray = std::make_unique<Tray>(std::move(env));
  }
  void Settle() {
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  }
  void Open() { emit tray->menu()->aboutToShow(); }

  QtExecutor main;
  Fixture fx;
  vm::VmViewModel vm;
  actiontracker::ActionTracker tracker;
  std::unique_ptr<Tray> tray;
  std::vector<std::string> opened;
};

TEST_F(TrayTest, RebuildsFromTheModelAndFillsSubmenusWhenTheyOpen) {
  Open();
  EXPECT_EQ(Titles(tray->menu()),
            (std::vector<std::string>{"Open Tamsider", "---", "Status: Not Running", "Start", "---",
                                      "Help", "Settings\u2026", "Quit"}));
  fx.SendReady();
  fx.SendMachines({});
  fx.SendContainers({C("a1", "alpha", "running"), C("b2", "beta", "running")});
  Settle();
  EXPECT_EQ(tray->statusIcon().lastSyntheticVmState(), VmState::running);
  Open();
  std::vector<std::string> top = Titles(tray->menu());
  ASSERT_GE(top.size(), 5u);
  EXPECT_EQ(
      std::vector<std::string>(top.begin(), top.begin() + 6),
      (std::vector<std::string>{"Open Tamsider", "---", "---", "Containers", "alpha", "beta"}));
  QMenu* alpha = Submenu(tray->menu(), "alpha");
  ASSERT_NE(alpha, nullptr);
  EXPECT_TRUE(alpha->actions().isEmpty()) << "filled before it opened";
  emit alpha->aboutToShow();
  std::vector<std::string> sub = Titles(alpha);
  ASSERT_FALSE(sub.empty());
  EXPECT_EQ(sub.front(), "Stop");
  EXPECT_NE(std::find(sub.begin(), sub.end(), "ID: a1"), sub.end());

  // Next opening: the first container's submenu (the same widget, kept) holds the new first
  // container's lines, not the old ones.
  fx.SendContainers({C("c3", "gamma", "exited"), C("a0", "aardvark", "running")});
  Settle();
  Open();
  QMenu* aard = Submenu(tray->menu(), "aardvark");
  ASSERT_NE(aard, nullptr);
  EXPECT_TRUE(aard->actions().isEmpty());
  emit aard->aboutToShow();
  sub = Titles(aard);
  EXPECT_NE(std::find(sub.begin(), sub.end(), "ID: a0"), sub.end());
  EXPECT_EQ(std::find(sub.begin(), sub.end(), "ID: a1"), sub.end());
  EXPECT_EQ(Submenu(tray->menu(), "alpha"), nullptr);

  // The entry's own action opens the main window on the Docker tab.
  for (QAction* a : tray->menu()->actions()) {
    if (a->text() == "aardvark") a->trigger();
  }
  EXPECT_EQ(opened, std::vector<std::string>{"docker"});
}

TEST_F(TrayTest, IconIsDimWhenStoppedAndFollowsTheSyntheticState) {
  EXPECT_DOUBLE_EQ(tray->opacity(), kDimOpacity);
  EXPECT_EQ(tray->statusIcon().lastSyntheticVmState(), VmState::stopped);
  // The Docker machine runs but its container list has not come: still starting, pulsing.
  machines::ContainerRecord docker;
  docker.id = vm::kDockerMachineId;
  docker.name = "docker";
  docker.builtin = true;
  docker.state = machines::ContainerState::running;
  fx.SendReady();
  fx.SendMachines({docker});
  Settle();
  EXPECT_EQ(*vm.state, VmState::running);
  EXPECT_EQ(tray->statusIcon().lastSyntheticVmState(), VmState::starting);
  EXPECT_TRUE(tray->statusIcon().isAnimating());
  fx.SendContainers({});
  Settle();
  EXPECT_EQ(tray->statusIcon().lastSyntheticVmState(), VmState::running);
  EXPECT_TRUE(tray->statusIcon().lastTargetIsActive());
}

// The item starts as global_showMenubarExtra says and follows what another process (the
// settings pane of another instance, the service's own reader aside) writes to it.
TEST(TrayVisibility, FollowsTheSetting) {
  char dir[] = "/tmp/tams-tray-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/settings.json";
  {
    std::ofstream f(path);
    f << "{\"global_showMenubarExtra\": false}";
  }
  QtExecutor main;
  Fixture fx(main, dir);
  vm::VmViewModel vm(fx.Deps());
  actiontracker::ActionTracker tracker(main);
  auto store = prefs::Store::Open(main, path);
  ASSERT_TRUE(store);
  TrayEnv env;
  env.main = &main;
  env.vm = &vm;
  env.tracker = &tracker;
  env.prefs = store->get();
  Tray tray(std::move(env));
  EXPECT_FALSE(tray.IsShown());
  // Another writer: a whole new file renamed over the old one, as the store itself writes.
  {
    std::ofstream f(path + ".new");
    f << "{\"global_showMenubarExtra\": true}";
  }
  ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
  for (int i = 0; i < 200 && !tray.IsShown(); ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(10);
  }
  EXPECT_TRUE(tray.IsShown());
  tray.Hide();
  EXPECT_FALSE(tray.IsShown());
  (*store)->Close();
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

}  // namespace
}  // namespace app::ui::tray

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
