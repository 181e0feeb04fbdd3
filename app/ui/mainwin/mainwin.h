// File: app/ui/mainwin/mainwin.h
//
// What the main window shows, decided without a display: the sidebar's tabs, which toolbar
// items show and are enabled on a tab in a state of the service, the error alert's title,
// message and buttons and what each button does, the setup alerts, what a page's state wrapper
// shows, and which application URLs the window routes. The Qt views (app/ui/qt) only render
// these values; the tests here need no display.
//
//   auto items = app::ui::BuildToolbar({.selection = "machines", .state = VmState::running});
//   auto alert = app::ui::BuildErrorAlert(*vm.error, *vm.state, vm.reachedRunning());
//   if (auto r = app::ui::RouteMainUrl("tamsider://docker/containers/abc")) ...
//
// Where this departs from the plain reading of its rules:
// - "Report" after a start that never reached running quits once the report window closes,
//   not at once (which would end the report it asked for).
// - The window always has the split layout (the toolbar has no sidebar button; a stored tab
//   that names no tab shows an empty detail column).
//
// Thread safety: pure functions and constant tables.
#ifndef TAMS_APP_UI_MAINWIN_MAINWIN_H_
#define TAMS_APP_UI_MAINWIN_MAINWIN_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/actiontracker/actiontracker.h"
#include "app/state/errors/errors.h"

namespace app::ui {

using state::VmError;
using state::VmState;

// ---- sidebar ----

struct NavTab {
  std::string_view section;  // the header above the tab's group
  std::string_view tag;      // the value of root_selectedTab
  std::string_view label;
  std::string_view symbol;
};
extern const std::array<NavTab, 7> kNavTabs;
extern const std::array<std::string_view, 4> kNavSections;
inline constexpr char kDefaultTab[] = "docker";

// The index in kNavTabs of the tab whose tag equals `tag` (exact), or -1.
int TabIndex(std::string_view tag);

// The freedesktop icon name (Adwaita) standing for a symbol name of the views ("plus" ->
// "list-add-symbolic"); "" for an unknown symbol.
std::string_view ThemeIconName(std::string_view symbol);

// ---- toolbar ----

enum class ToolbarItemId : uint8_t {
  newMachine,
  openImages,
  openVolumes,
  newVolume,
  dockerFilter,
  enableK8s,
  k8sFilter,
  goToDocs,
};

struct ToolbarItem {
  ToolbarItemId id;
  std::string label;
  std::string symbol;
  std::string tooltip;
  std::string shortcut;  // "Ctrl+N", "Ctrl+O" or ""
  bool enabled = true;   // a disabled item ignores clicks and its shortcut
  bool isSwitch = false;
  bool checked = false;  // a switch's value
  bool operator==(const ToolbarItem&) const = default;
};

struct ToolbarInput {
  std::string selection;
  VmState state = VmState::stopped;
  bool configPresent = false;  // the view model's config is known
  bool k8sEnable = true;       // its k8sEnable (read only when present)
};

// The present items, in toolbar order.
std::vector<ToolbarItem> BuildToolbar(const ToolbarInput& in);

// ---- alerts ----

enum class AlertButton : uint8_t { ok, quit, report, download };
std::string_view ButtonText(AlertButton b);

struct AlertSpec {
  std::string title;
  std::optional<std::string> message;
  std::vector<AlertButton> buttons;  // empty: the platform's one confirmation button
  bool operator==(const AlertSpec&) const = default;
};

// Texts longer than 2500 user-perceived characters (extended grapheme clusters) become their
// first 1250, "…" and their last 1250; shorter ones are returned unchanged.
std::string ShortenMessage(std::string_view text);
// The number of extended grapheme clusters of a UTF-8 text.
size_t GraphemeCount(std::string_view text);

// The service log as an alert quotes it: each line's source emoji ("🌲 vodu | ",
// "👾 kernel | ", "🐧 system | ") dropped, the rest of the line kept; other lines unchanged.
// (Without an emoji font the symbols would show as empty boxes.)
std::string StripLogEmoji(std::string_view log);

// The error alert. For an end of the service whose message quotes vodu.log, the log's lines
// lose their source emoji (StripLogEmoji) before the message is shortened.
AlertSpec BuildErrorAlert(const VmError& e, VmState state, bool reachedRunning);

// What pressing a button of the error alert does, in this order: clear the error, open the
// download page, open the report window (and quit when it closes), quit at once.
struct AlertAction {
  bool clearError = true;
  bool openDownload = false;
  bool openReport = false;
  bool quitWhenReportCloses = false;
  bool quitImmediately = false;
  bool operator==(const AlertAction&) const = default;
};
AlertAction ActionFor(AlertButton b, VmState state, bool reachedRunning);

inline constexpr char kProductName[] = "Tamsider";
AlertSpec ProfileChangedAlertSpec(std::string_view profileRelPath);
AlertSpec AddPathsAlertSpec(const std::vector<std::string>& paths);

// ---- state wrapper ----

enum class WrapperShow : uint8_t { progress, notRunning, content };
struct WrapperSpec {
  WrapperShow show;
  std::string label;  // the progress label ("Restarting", "Updating", ...)
  bool operator==(const WrapperSpec&) const = default;
};
WrapperSpec ChooseWrapper(bool isVmRestarting, VmState state);

inline constexpr char kNotRunningTitle[] = "Service Not Running";
inline constexpr char kNotRunningSymbol[] = "moon.zzz.fill";
inline constexpr char kStartLabel[] = "Start";

// ---- URLs ----

// The path components of a URL as the main window reads them: "/" first, then each non-empty
// segment of the path, percent-decoded. The host is not part of them.
std::vector<std::string> PathComponents(std::string_view url);

struct MainUrlRoute {
  std::string tab;  // always "docker"
  actiontracker::DockerContainerId selection;
  bool operator==(const MainUrlRoute&) const = default;
};
// tamsider://<host>/containers/<id> and /projects/<name>; anything else is ignored.
std::optional<MainUrlRoute> RouteMainUrl(std::string_view url);

// Application URLs the views open.
std::string AppUrl(std::string_view path);  // "tamsider://" + path
inline constexpr char kDownloadPage[] = "https://tamsider.dev/download";
inline constexpr char kCliDocsPage[] = "https://docs.tamsider.dev/cli";

}  // namespace app::ui

#endif  // TAMS_APP_UI_MAINWIN_MAINWIN_H_
