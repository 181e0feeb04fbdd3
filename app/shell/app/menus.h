// File: app/shell/app/menus.h
//
// The menu bar of the main window as data: menus in order, each a list of items (a label and
// an action) and separators. The Qt shell builds its QMenuBar from it; no menu has a New item.
//
//   for (const Menu& m : MainMenus()) { ... m.title ... for (const MenuItem& i : m.items) ... }
//
// Contract: pure data, any thread.
#ifndef TAMS_APP_SHELL_APP_MENUS_H_
#define TAMS_APP_SHELL_APP_MENUS_H_

#include <string>
#include <vector>

namespace app::shell::app {

// The product's web presence.
inline constexpr char kWebSite[] = "https://tamsider.dev";
inline constexpr char kDocsSite[] = "https://docs.tamsider.dev";
inline constexpr char kSupportEmail[] = "mailto:support@tamsider.dev";

enum class MenuAction {
  kSeparator,
  kWebLink,       // target: the link, opened in the user's browser or mail program
  kAppUrl,        // target: the path after tamsider://
  kCheckUpdates,  // a check the user started; disabled while the updater cannot check
  kQuit,          // Ctrl+Q: the quit policy
  kCloseWindow,   // Ctrl+W: closes the window in front
  kToggleSidebar,
  kToggleToolbar,
  kEdit,  // target: "undo", "redo", "cut", "copy", "paste", "selectAll"
};

struct MenuItem {
  std::string label;
  MenuAction action = MenuAction::kSeparator;
  std::string target;
};

struct Menu {
  std::string title;
  std::vector<MenuItem> items;
};

std::vector<Menu> MainMenus();

}  // namespace app::shell::app

#endif  // TAMS_APP_SHELL_APP_MENUS_H_
