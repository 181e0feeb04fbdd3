// File: app/ui/tray/menu.h
//
// The tray menu as data: every line, its title, key, image, enabled flag, submenu and the
// callback it runs, built afresh from the view model's state each time the menu is about to
// open. The Qt tray (app/ui/tray/qt) renders the lines into a QMenu; the tests here read them.
//
//   app::ui::tray::MenuState st{.synthetic = icon.lastSyntheticVmState(),
//                              .dockerContainers = &*vm.dockerContainers, ...};
//   app::ui::tray::Menu menu = app::ui::tray::BuildMenu(st, actions);
//
// The menu: "Open Tamsider"; the service's status line and "Start" unless it runs; the
// "Containers" section (running containers and compose projects, then under "More" those past
// the fifth and the stopped ones); the "Machines" section (running machines that are not
// built in); "Help"; "Settings…"; "Quit". Each container, project and machine has a submenu of
// actions and facts; an object with a busy mark in the action tracker shows "circle.dotted"
// and its start, stop, restart and delete lines are disabled.
//
// Callbacks capture the records they act on when the menu is built: a later change of the view
// model does not change a menu already built. They run on the main thread and never wait.
//
// Thread safety: BuildMenu is a pure function of its inputs (main thread: it reads the tracker).
#ifndef TAMS_APP_UI_TRAY_MENU_H_
#define TAMS_APP_UI_TRAY_MENU_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/actiontracker/actiontracker.h"
#include "app/state/docker/items.h"
#include "app/state/docker/records.h"
#include "app/state/errors/errors.h"
#include "app/state/machines/machines.h"
#include "app/state/wire/wire.h"

namespace app::ui::tray {

using actiontracker::DKContainerAction;
using actiontracker::MachineAction;
using state::VmState;

// Entries shown per list level before the rest moves under "More".
inline constexpr size_t kListLimit = 5;

// The endpoints of the Help submenu.
inline constexpr char kDocsUrl[] = "https://docs.tamsider.dev";
inline constexpr char kWebsiteUrl[] = "https://tamsider.dev";
inline constexpr char kSupportEmail[] = "support@tamsider.dev";

struct Image {
  enum class Kind : uint8_t { none, symbol, statusDot, combined };
  Kind kind = Kind::none;
  std::string symbol;  // symbol; the first of combined
  std::string second;  // the second of combined
  docker::StatusDotColor dot = docker::StatusDotColor::green;

  static Image None() { return {}; }
  static Image Symbol(std::string s) { return {Kind::symbol, std::move(s), {}, {}}; }
  static Image Dot(docker::StatusDotColor c) { return {Kind::statusDot, {}, {}, c}; }
  static Image Combined(std::string a, std::string b) {
    return {Kind::combined, std::move(a), std::move(b), {}};
  }
  bool operator==(const Image&) const = default;
};

struct MenuItem {
  enum class Kind : uint8_t { action, separator, header };
  Kind kind = Kind::action;
  std::string title;
  std::string key;  // the letter of Ctrl+<key>, or ""
  Image image;
  std::string accessibleName;  // "More" for the overflow entry's empty title
  bool enabled = true;
  std::function<void()> action;  // empty: no action of its own
  bool hasSubmenu = false;
  std::vector<MenuItem> submenu;
};
using Menu = std::vector<MenuItem>;

// What the menu's lines do. The tray implements it over the view model, the action tracker,
// the terminal opener and the platform.
class MenuActions {
 public:
  virtual ~MenuActions() = default;
  virtual void openMainWindow(std::optional<std::string> tab) = 0;
  virtual void startService() = 0;    // reportGuiStarted with ensureStarted
  virtual void restartService() = 0;  // the view model's restart
  // Tracked: the busy mark stays while the view model's call runs.
  virtual void containerAction(DKContainerAction a, const docker::DKContainer& c) = 0;
  virtual void composeAction(DKContainerAction a, const std::string& project) = 0;
  virtual void machineAction(MachineAction a, const machines::ContainerRecord& m) = 0;
  virtual void openContainerLogs(const docker::DKContainer& c) = 0;
  virtual void openComposeLogs(const std::string& project) = 0;  // regular policy first
  virtual void openContainerTerminal(const docker::DKContainer& c) = 0;
  virtual void openMachineTerminal(const machines::ContainerRecord& m) = 0;
  virtual void openMachineFiles(const machines::ContainerRecord& m) = 0;
  virtual void openPort(const docker::DKPort& p) = 0;
  virtual void openMount(const docker::DKMountPoint& m) = 0;
  virtual void openUrl(const std::string& url) = 0;      // the web browser (or mail client)
  virtual void openAppUrl(const std::string& path) = 0;  // tamsider://<path>
  virtual void copy(const std::string& text) = 0;        // the clipboard, replaced
  virtual void checkForUpdates() = 0;
  virtual void openSettings() = 0;
  virtual void quit() = 0;
};

struct MenuState {
  VmState synthetic = VmState::stopped;
  const std::optional<std::vector<docker::DKContainer>>* dockerContainers = nullptr;
  const std::optional<std::vector<machines::ContainerRecord>>* machines = nullptr;
  const std::optional<wire::VmConfig>* config = nullptr;
  const actiontracker::ActionTracker* tracker = nullptr;
};

Menu BuildMenu(const MenuState& st, MenuActions& actions);

// The entry of one Docker container (with its submenu of actions and facts), of one compose
// project and of one Linux machine.
MenuItem ContainerItem(const docker::DKContainer& c, bool showDot, bool startIfStopped,
                       const MenuState& st, MenuActions& actions);
MenuItem ComposeItem(const docker::DockerListItem& compose, const MenuState& st,
                     MenuActions& actions);
MenuItem MachineItem(const machines::ContainerRecord& m, const MenuState& st, MenuActions& actions);

// The first `n` characters (code points) of a UTF-8 text.
std::string Prefix(const std::string& s, size_t n);

}  // namespace app::ui::tray

#endif  // TAMS_APP_UI_TRAY_MENU_H_
