/*
 * Splits a URL into its parts and maps them to a window, an action or a refusal with its reason.
 * Parse does the splitting for RouteUrl and NotificationUrlAllowed alike; the latter asks RouteUrl
 * about application URLs, so a new route is open to notifications as soon as it is added. Keys are
 * decoded and checked before they enter a Route. ComposeLogsUrl writes the form that RouteUrl
 * reads back, so the two have to change together.
 */
#include "app/shell/app/routes.h"

#include <array>
#include <cctype>
#include <cstdint>

#include "app/shell/text/base64.h"

namespace app::shell::app {
namespace {

struct Parsed {
  std::string scheme;
  std::string host;
  std::string path;  // after the host, without its leading '/'
  std::string query;
};

bool SchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Nothing is percent-decoded or lower-cased, so later comparisons see the bytes as they came.
std::optional<Parsed> Parse(const std::string& url) {
  if (url.size() > 8192) return std::nullopt;
  size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  Parsed p;
  p.scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(p.scheme[0]))) return std::nullopt;
  for (char c : p.scheme) {
    if (!SchemeChar(c)) return std::nullopt;
  }
  for (char c : url) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 text, from counting as negative and being
    // refused as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string rest = url.substr(colon + 1);
  // The fragment goes first, so that a '?' behind the '#' is not taken for the start of a query.
  if (size_t hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  if (size_t q = rest.find('?'); q != std::string::npos) {
    p.query = rest.substr(q + 1);
    rest.resize(q);
  }
  if (rest.rfind("//", 0) != 0) return p;  // no authority: no host
  rest = rest.substr(2);
  size_t slash = rest.find('/');
  // Without a slash the count is npos and the host is all that remains.
  p.host = rest.substr(0, slash);
  if (slash != std::string::npos) p.path = rest.substr(slash + 1);
  return p;
}

// Compares whole pairs between '&' signs: "a=1&base64=true" has the pair "base64=true",
// "xbase64=true" does not.
bool QueryHas(const std::string& query, const std::string& pair) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos) == pair) {
      return true;
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return false;
}

bool ValidContainerId(const std::string& id) {
  if (id.empty() || id.size() > 256) return false;
  for (char c : id) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

Route None(std::string why) { return Route{RouteKind::kNone, "", "", std::move(why)}; }
Route Scene(const char* scene, std::string key = "") {
  return Route{RouteKind::kScene, scene, std::move(key), ""};
}

}  // namespace

bool ValidComposeProjectName(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool lower_or_digit = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (i == 0 ? !lower_or_digit : !(lower_or_digit || c == '-' || c == '_')) return false;
  }
  return true;
}

std::string ComposeLogsUrl(const std::string& project) {
  return std::string(kScheme) + "://docker/project-logs/" +
         ::app::text::Base64Encode(project, {.urlSafe = true, .pad = false}) + "?base64=true";
}

Route RouteUrl(const std::string& url) {
  std::optional<Parsed> p = Parse(url);
  if (!p) return None("not a URL");
  if (p->scheme != kScheme) return None("not an application URL");
  if (p->host.empty()) return None("no host");
  if (p->host == "update" && p->path.empty()) return Route{RouteKind::kUpdate, "", "", ""};
  if (p->host == "settings" && p->path.empty()) return Route{RouteKind::kSettings, "", "", ""};
  // Undoes Parse's split, since the first word of an application path lands in the host:
  // "docker/migration" arrives as host "docker" and path "migration".
  const std::string path = p->path.empty() ? p->host : p->host + "/" + p->path;
  // Fixed paths, matched exactly.
  static constexpr std::array<std::pair<const char*, const char*>, 6> kExact{{
      {"main", kSceneMain},
      {"onboarding", kSceneOnboarding},
      {"docker/migration", kSceneMigration},
      {"diagreport", kSceneDiagReport},
      {"bugreport", kSceneBugReport},
      {"feedback", kSceneFeedback},
  }};
  for (const auto& [want, scene] : kExact) {
    if (path == want) return Scene(scene);
  }
  // Returns what follows the prefix, or nothing if the path does not start with it; the result may
  // be an empty string, which the log routes refuse through their key checks.
  auto tail = [&](const std::string& prefix) -> std::optional<std::string> {
    if (path.rfind(prefix, 0) != 0) return std::nullopt;
    return path.substr(prefix.size());
  };
  // The key is the whole path and not just the tail, because the main window takes its own path as
  // its key.
  if (auto t = tail("docker/containers/")) return Scene(kSceneMain, path);
  if (auto t = tail("docker/projects/")) return Scene(kSceneMain, path);
  if (auto id = tail("docker/container-logs/")) {
    if (!ValidContainerId(*id)) return None("no valid container id");
    return Scene(kSceneContainerLogs, *id);
  }
  if (auto enc = tail("docker/project-logs/")) {
    // Checked before decoding, so a plain name that happens to be readable as base64 is not turned
    // into another one.
    if (!QueryHas(p->query, "base64=true")) return None("project name not in base64");
    std::optional<std::string> name = ::app::text::Base64Decode(*enc);
    if (!name || !ValidComposeProjectName(*name)) return None("no valid compose project name");
    return Scene(kSceneComposeLogs, *name);
  }
  if (auto enc = tail("k8s/pod-logs/")) {
    std::optional<std::string> key = ::app::text::Base64Decode(*enc);
    // Stays npos when decoding failed, so key is not dereferenced without a value.
    size_t slash = key ? key->find('/') : std::string::npos;
    // Exactly one slash with text on both sides: "default/web" passes, while "web", "/web",
    // "default/" and "a/b/c" are refused.
    if (!key || slash == 0 || slash == std::string::npos || slash + 1 == key->size() ||
        key->find('/', slash + 1) != std::string::npos) {
      return None("no valid pod");
    }
    return Scene(kScenePodLogs, *key);
  }
  return None("no window for this path");
}

bool NotificationUrlAllowed(const std::string& url) {
  std::optional<Parsed> p = Parse(url);
  if (!p) return false;
  if (p->scheme == "https") return !p->host.empty();
  // Any kind but kNone will do, so the update check and the settings window can be opened from a
  // notification as well.
  if (p->scheme == kScheme) return RouteUrl(url).kind != RouteKind::kNone;
  return false;
}

}  // namespace app::shell::app
