/*
 * Decides as plain values what the main window shows, from the service's state, the selected tab,
 * a VmError or a URL, and leaves the drawing to the caller. The functions keep no state between
 * calls and need no call order; they share only the constant tables. A tab's tag links the sidebar
 * table to the toolbar rules. An error passes through log clean-up and grapheme-aware shortening
 * into an AlertSpec, and ActionFor then turns the pressed button into an AlertAction under the
 * same "never ran" test that chose the buttons. URLs are split into decoded components before they
 * are routed.
 */
#include "app/ui/mainwin/mainwin.h"

#include <unicode/ubrk.h>
#include <unicode/ustring.h>

#include <memory>

namespace app::ui {

// The order matters: TabIndex returns positions in this table, and the tabs of a section stand
// together in the order of kNavSections. BuildToolbar compares the tags as literal strings, so a
// tag renamed only here loses its toolbar items.
const std::array<NavTab, 7> kNavTabs = {{
    {"Docker", "docker", "Containers", "shippingbox"},
    {"Docker", "docker-volumes", "Volumes", "externaldrive"},
    {"Docker", "docker-images", "Images", "doc.zipper"},
    {"Kubernetes", "k8s-pods", "Pods", "helm"},
    {"Kubernetes", "k8s-services", "Services", "network"},
    {"Linux", "machines", "Machines", "desktopcomputer"},
    {"Help", "cli", "Commands", "terminal"},
}};
const std::array<std::string_view, 4> kNavSections = {"Docker", "Kubernetes", "Linux", "Help"};

int TabIndex(std::string_view tag) {
  for (size_t i = 0; i < kNavTabs.size(); ++i) {
    if (kNavTabs[i].tag == tag) return static_cast<int>(i);
  }
  return -1;
}

// Matches the whole name, which is why "shippingbox" and "shippingbox.fill" each need a row. A
// symbol newly used in kNavTabs or BuildToolbar needs a row too, or it gets no icon name. The
// returned view points at a literal and stays valid after the call.
std::string_view ThemeIconName(std::string_view symbol) {
  static constexpr std::pair<std::string_view, std::string_view> kMap[] = {
      {"shippingbox", "package-x-generic-symbolic"},
      {"shippingbox.fill", "package-x-generic-symbolic"},
      {"externaldrive", "drive-harddisk-symbolic"},
      {"doc.zipper", "media-optical-symbolic"},
      {"helm", "system-run-symbolic"},
      {"network", "network-workgroup-symbolic"},
      {"desktopcomputer", "computer-symbolic"},
      {"terminal", "utilities-terminal-symbolic"},
      {"plus", "list-add-symbolic"},
      {"folder", "folder-symbolic"},
      {"line.3.horizontal.decrease.circle", "tams-filter-symbolic"},
      {"questionmark.circle", "help-browser-symbolic"},
      {"questionmark.app.fill", "dialog-question-symbolic"},
      {"moon.zzz.fill", "weather-clear-night-symbolic"},
      {"sidebar.leading", "sidebar-show-symbolic"},
      {"doc.on.doc", "edit-copy-symbolic"},
      {"checkmark.circle.fill", "object-select-symbolic"},
      {"circle.dotted", "content-loading-symbolic"},
  };
  for (const auto& [from, to] : kMap) {
    if (from == symbol) return to;
  }
  return "";
}

// ---- toolbar ----

std::vector<ToolbarItem> BuildToolbar(const ToolbarInput& in) {
  // Items that need the service still appear while it is not running, but disabled, so the toolbar
  // keeps its layout across state changes.
  const bool running = in.state == VmState::running;
  const std::string& tab = in.selection;
  std::vector<ToolbarItem> out;
  auto add = [&](ToolbarItemId id, std::string label, std::string symbol, std::string tooltip,
                 std::string shortcut, bool enabled) {
    out.push_back({id, std::move(label), std::move(symbol), std::move(tooltip), std::move(shortcut),
                   enabled, false, false});
  };
  // The selection equals at most one tag, so Ctrl+N and Ctrl+O can be reused between tabs without
  // two present items sharing a shortcut.
  if (tab == "machines") {
    add(ToolbarItemId::newMachine, "New Machine", "plus", "New Machine", "Ctrl+N", running);
  }
  if (tab == "docker-images") {
    add(ToolbarItemId::openImages, "Open Images", "folder", "Open Images", "Ctrl+O", running);
  }
  if (tab == "docker-volumes") {
    add(ToolbarItemId::openVolumes, "Open Volumes", "folder", "Open Volumes", "Ctrl+O", running);
    add(ToolbarItemId::newVolume, "New Volume", "plus", "New Volume", "Ctrl+N", running);
  }
  if (tab == "docker") {
    add(ToolbarItemId::dockerFilter, "Filter", "line.3.horizontal.decrease.circle",
        "Filter Containers", "", running);
  }
  // The switch is left out until the config is known, because k8sEnable has no meaning before
  // that. It is enabled in every service state, unlike the filter beside it.
  if (tab == "k8s-pods" && in.configPresent) {
    ToolbarItem sw{ToolbarItemId::enableK8s,
                   "Enable Kubernetes",
                   "",
                   "Enable Kubernetes",
                   "",
                   true,
                   true,
                   in.k8sEnable};
    out.push_back(std::move(sw));
  }
  if (tab == "k8s-pods" || tab == "k8s-services") {
    add(ToolbarItemId::k8sFilter, "Filter", "line.3.horizontal.decrease.circle", "Filter", "",
        running);
  }
  if (tab == "cli") {
    add(ToolbarItemId::goToDocs, "Go to Docs", "questionmark.circle", "Go to Docs", "", true);
  }
  return out;
}

// ---- alerts ----

std::string_view ButtonText(AlertButton b) {
  switch (b) {
    case AlertButton::ok:
      return "OK";
    case AlertButton::quit:
      return "Quit";
    case AlertButton::report:
      return "Report";
    case AlertButton::download:
      return "Download";
  }
  // Reached only by a value outside the enumerators. Without a default case, compilers can warn
  // when a new button has no text.
  return "";
}

namespace {

// Lets the unique_ptr in GraphemeBoundaries close the ICU iterator on every return path.
struct BreakCloser {
  void operator()(UBreakIterator* b) const { ubrk_close(b); }
};

// The UTF-16 form of a UTF-8 text (invalid sequences become U+FFFD).
std::u16string ToUtf16(std::string_view s) {
  // One UTF-16 unit per input byte is always enough: a 1-byte character takes 1 unit, a 3-byte one
  // 1, and a 4-byte one 2. The string is cut to the real length afterwards.
  std::u16string out(s.size(), u'\0');
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &len,
                       s.data(), static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return u"";
  out.resize(len);
  return out;
}

std::string ToUtf8(std::u16string_view s) {
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  // This first call has no buffer and only measures the length. ICU reports that as a buffer
  // overflow error, so the status must be reset before the second call, since ICU functions do
  // nothing when handed a failed status.
  u_strToUTF8WithSub(nullptr, 0, &len, reinterpret_cast<const UChar*>(s.data()),
                     static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
  std::string out(len, '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), len, &len, reinterpret_cast<const UChar*>(s.data()),
                     static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return "";
  return out;
}

// The UTF-16 offsets of the grapheme cluster boundaries of `s`, 0 and s.size() included.
std::vector<int32_t> GraphemeBoundaries(const std::u16string& s) {
  std::vector<int32_t> out;
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UBreakIterator, BreakCloser> it(
      ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(s.data()),
                static_cast<int32_t>(s.size()), &err));
  if (U_FAILURE(err) || !it) {
    // Without ICU's break rules, count code units (never happens with a working ICU).
    for (int32_t i = 0; i <= static_cast<int32_t>(s.size()); ++i) out.push_back(i);
    return out;
  }
  for (int32_t b = ubrk_first(it.get()); b != UBRK_DONE; b = ubrk_next(it.get())) {
    out.push_back(b);
  }
  return out;
}

}  // namespace

// n clusters have n + 1 boundaries, hence the minus one. The boundary list always holds at least
// offset 0, so the subtraction cannot wrap.
size_t GraphemeCount(std::string_view text) {
  if (text.empty()) return 0;
  return GraphemeBoundaries(ToUtf16(text)).size() - 1;
}

std::string ShortenMessage(std::string_view text) {
  constexpr size_t kMax = 2500, kKeep = 1250;
  // Every grapheme has at least one byte: a short text in bytes is short in graphemes.
  if (text.size() <= kMax) return std::string(text);
  const std::u16string u = ToUtf16(text);
  const std::vector<int32_t> b = GraphemeBoundaries(u);
  const size_t count = b.size() - 1;
  if (count <= kMax) return std::string(text);
  const std::u16string_view all(u);
  // b[kKeep] is the offset just after the first 1250 clusters, and b[count - kKeep] is where the
  // last 1250 begin. With 3000 clusters the cuts are at b[1250] and b[1750], dropping 500. Since
  // count exceeds twice kKeep here, the two parts never overlap, and cutting at boundaries keeps a
  // combined character whole.
  std::string out = ToUtf8(all.substr(0, b[kKeep]));
  out += "…";
  out += ToUtf8(all.substr(b[count - kKeep]));
  return out;
}

namespace {

// True when the service is stopped and never reached running. BuildErrorAlert and ActionFor both
// use it, so the Quit button and quitting after a report follow one rule.
bool NeverRan(VmState state, bool reachedRunning) {
  return state == VmState::stopped && !reachedRunning;
}

bool HasReport(VmError::Case c) {
  switch (c) {
    case VmError::Case::spawnError:
    case VmError::Case::voduExit:
    case VmError::Case::stopError:
      return true;
    default:
      // startTimeout and startError are raised by nothing in this application.
      return false;
  }
}

}  // namespace

// Works line by line and copies everything except a matched emoji and its blank: "🌲 vodu | up"
// becomes "vodu | up", while "🌲 up" stays as it is because no source name follows.
std::string StripLogEmoji(std::string_view log) {
  // The service's line prefixes: the emoji, a blank, then the source's name and " | ".
  static constexpr std::string_view kPrefixes[][2] = {
      {"🌲 ", "vodu | "}, {"👾 ", "kernel | "}, {"🐧 ", "system | "}};
  std::string out;
  out.reserve(log.size());
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    // The line keeps its newline, so joining the pieces restores the line breaks exactly,
    // including a last line that has none.
    end = end == std::string_view::npos ? log.size() : end + 1;
    std::string_view line = log.substr(at, end - at);
    for (const auto& p : kPrefixes) {
      if (line.starts_with(p[0]) && line.substr(p[0].size()).starts_with(p[1])) {
        line.remove_prefix(p[0].size());
        // At most one prefix is removed per line; an emoji further along belongs to the logged
        // text.
        break;
      }
    }
    out += line;
    at = end;
  }
  return out;
}

namespace {

// Whether the error's message quotes the service log: an unexpected end (other than the
// corrupted-data text) or a stop the service gave up on, whose cause is the log.
bool QuotesLog(const VmError& e) {
  if (e.kind() == VmError::Case::voduExit) {
    return e.reason().kind != ExitReason::Kind::kDataCorruption;
  }
  return e.kind() == VmError::Case::stopError;
}

}  // namespace

// A missing description gives an empty title, while a missing suggestion leaves the message unset
// rather than empty.
AlertSpec BuildErrorAlert(const VmError& e, VmState state, bool reachedRunning) {
  AlertSpec a;
  a.title = e.errorDescription().value_or("");
  if (auto m = e.recoverySuggestion()) {
    // Stripping comes first so that the emoji don't count towards the length limit and the cut
    // can't split a prefix before it is recognised.
    a.message = ShortenMessage(QuotesLog(e) ? StripLogEmoji(*m) : *m);
  }
  // A wrong architecture offers neither OK nor Report, whatever the state, so it returns before
  // the general button rules.
  if (e.kind() == VmError::Case::wrongArch) {
    a.buttons = {AlertButton::download, AlertButton::quit};
    return a;
  }
  a.buttons.push_back(NeverRan(state, reachedRunning) ? AlertButton::quit : AlertButton::ok);
  if (HasReport(e.kind())) a.buttons.push_back(AlertButton::report);
  return a;
}

// clearError keeps its default of true for each button, so OK needs nothing more. Pass the same
// state and reachedRunning as for BuildErrorAlert, or the action may not fit the buttons shown.
AlertAction ActionFor(AlertButton b, VmState state, bool reachedRunning) {
  AlertAction a;
  switch (b) {
    case AlertButton::ok:
      break;
    case AlertButton::quit:
      a.quitImmediately = true;
      break;
    case AlertButton::download:
      a.openDownload = true;
      break;
    case AlertButton::report:
      a.openReport = true;
      a.quitWhenReportCloses = NeverRan(state, reachedRunning);
      break;
  }
  return a;
}

AlertSpec ProfileChangedAlertSpec(std::string_view profileRelPath) {
  AlertSpec a;
  a.title = "Shell profile changed";
  a.message = std::string(kProductName) +
              "’s command-line tools have been added to your PATH.\nTo use them in existing "
              "shells, run the following command:\n\nsource " +
              std::string(profileRelPath);
  return a;
}

// The directories are listed one per line in the given order, with no newline after the last.
AlertSpec AddPathsAlertSpec(const std::vector<std::string>& paths) {
  AlertSpec a;
  a.title = "Add tools to PATH";
  std::string m = std::string("To use ") + kProductName +
                  "’s command-line tools, add the following directories to your PATH:\n\n";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) m += "\n";
    m += paths[i];
  }
  a.message = std::move(m);
  return a;
}

// ---- state wrapper ----

WrapperSpec ChooseWrapper(bool isVmRestarting, VmState state) {
  // Tested before the state, since a restart can pass through stopped, which would otherwise show
  // the "not running" page in the middle of it.
  if (isVmRestarting) return {WrapperShow::progress, "Restarting"};
  switch (state) {
    case VmState::stopped:
      return {WrapperShow::notRunning, ""};
    case VmState::spawning:
      return {WrapperShow::progress, "Updating"};
    case VmState::starting:
      return {WrapperShow::progress, "Starting"};
    case VmState::running:
      return {WrapperShow::content, ""};
    case VmState::stopping:
      return {WrapperShow::progress, "Stopping"};
  }
  return {WrapperShow::notRunning, ""};
}

// ---- URLs ----

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces "%" and two hex digits with one byte: "%41" gives 4 * 16 + 1 = 65, "A". A malformed or
// cut-off escape such as "%zz" or a final "%4" is kept literally. The result is raw bytes, not
// checked as UTF-8.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own increment passes the "%".
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> PathComponents(std::string_view url) {
  std::vector<std::string> out;
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return out;
  std::string_view rest = url.substr(scheme + 3);
  // The query and fragment go first, so a slash inside them is not taken for part of the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return out;  // a host alone has no path
  std::string_view path = rest.substr(slash);
  out.push_back("/");
  size_t i = 1;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    // Decoding after the split keeps an escaped slash inside its component: "a%2Fb" is one
    // component, "a/b". Empty segments from doubled or trailing slashes are skipped.
    if (j > i) out.push_back(PercentDecode(path.substr(i, j - i)));
    i = j + 1;
  }
  return out;
}

// Component 0 is "/", 1 names the kind and 2 is the id or project name, so "/containers/abc"
// selects container "abc". A kind without an id gives no route, and components after the third are
// ignored.
std::optional<MainUrlRoute> RouteMainUrl(std::string_view url) {
  std::vector<std::string> c = PathComponents(url);
  if (c.size() < 2) return std::nullopt;
  const bool containers = c[1] == "containers";
  if (!containers && c[1] != "projects") return std::nullopt;
  if (c.size() < 3) return std::nullopt;
  MainUrlRoute r;
  r.tab = kDefaultTab;
  r.selection = containers ? actiontracker::DockerContainerId::Container(c[2])
                           : actiontracker::DockerContainerId::Compose(c[2]);
  return r;
}

// Adds only the scheme: `path` starts with the host, and the caller does any percent-encoding.
std::string AppUrl(std::string_view path) { return "tamsider://" + std::string(path); }

}  // namespace app::ui
