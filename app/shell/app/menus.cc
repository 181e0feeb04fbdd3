/*
 * Builds the menu bar's contents afresh on each call and returns them by value, so a caller may
 * change its copy. Three small helpers fill in the action, and entries whose action needs no
 * target carry an empty one. Documentation, Report Bug, Request Feature and Send Feedback stand
 * under two menus and are written out twice, so a change to one has to be made in both places.
 */
#include "app/shell/app/menus.h"

namespace app::shell::app {
namespace {

MenuItem Sep() { return {"", MenuAction::kSeparator, ""}; }
MenuItem Web(const char* label, std::string link) {
  return {label, MenuAction::kWebLink, std::move(link)};
}
// RouteUrl matches these paths exactly ("bugreport", "feedback", "diagreport",
// "docker/migration"), so a path changed here must change in its table too.
MenuItem App(const char* label, const char* path) { return {label, MenuAction::kAppUrl, path}; }

}  // namespace

std::vector<Menu> MainMenus() {
  // A std::string rather than the bare array, so that site + "/chat" can be joined with +.
  const std::string site = kWebSite;
  return {
      {"Tamsider",
       {
           {"Check for Updates…", MenuAction::kCheckUpdates, ""},
           Sep(),
           Web("Invite a Friend", site),
           Web("Documentation", kDocsSite),
           Sep(),
           App("Report Bug", "bugreport"),
           Web("Request Feature", site + "/issues/feature"),
           App("Send Feedback", "feedback"),
           Sep(),
           {"Quit Tamsider", MenuAction::kQuit, ""},
       }},
      {"File",
       {
           App("Migrate Docker Data…", "docker/migration"),
           Sep(),
           {"Close Window", MenuAction::kCloseWindow, ""},
       }},
      {"Edit",
       {
           {"Undo", MenuAction::kEdit, "undo"},
           {"Redo", MenuAction::kEdit, "redo"},
           Sep(),
           {"Cut", MenuAction::kEdit, "cut"},
           {"Copy", MenuAction::kEdit, "copy"},
           {"Paste", MenuAction::kEdit, "paste"},
           {"Select All", MenuAction::kEdit, "selectAll"},
       }},
      {"View",
       {
           {"Toggle Sidebar", MenuAction::kToggleSidebar, ""},
           {"Toggle Toolbar", MenuAction::kToggleToolbar, ""},
       }},
      {"Help",
       {
           Web("Website", site),
           Web("Documentation", kDocsSite),
           Web("Community", site + "/chat"),
           Web("Email", kSupportEmail),
           Sep(),
           App("Report Bug", "bugreport"),
           Web("Request Feature", site + "/issues/feature"),
           App("Send Feedback", "feedback"),
           Sep(),
           App("Upload Diagnostics", "diagreport"),
       }},
  };
}

}  // namespace app::shell::app
