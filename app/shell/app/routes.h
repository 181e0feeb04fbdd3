// File: app/shell/app/routes.h
//
// The application's own URLs (tamsider://<path>) and the links of clicked notifications.
// Every URL the application produces names one scene by the start of its path; RouteUrl tells
// which scene (or which action: the update check, the settings window) a URL reaches and with
// which key, and refuses a URL that names nothing or whose key is not valid.
//
//   Route r = RouteUrl("tamsider://docker/project-logs/YWI?base64=true");
//   // r.kind == RouteKind::kScene, r.scene == "docker-compose-logs", r.key == "ab"
//   bool ok = NotificationUrlAllowed("file:///etc/passwd");   // false
//
// Contract: pure functions, any thread.
#ifndef TAMS_APP_SHELL_APP_ROUTES_H_
#define TAMS_APP_SHELL_APP_ROUTES_H_

#include <optional>
#include <string>

namespace app::shell::app {

inline constexpr char kScheme[] = "tamsider";

// The scene identifiers (the main window and the settings window have none of their own; these
// names are used only inside the application).
inline constexpr char kSceneMain[] = "main";
inline constexpr char kSceneOnboarding[] = "onboarding";
inline constexpr char kSceneContainerLogs[] = "docker-container-logs";
inline constexpr char kSceneComposeLogs[] = "docker-compose-logs";
inline constexpr char kScenePodLogs[] = "k8s-pod-logs";
inline constexpr char kSceneMigration[] = "docker-migration";
inline constexpr char kSceneDiagReport[] = "diagreport";
inline constexpr char kSceneBugReport[] = "bugreport";
inline constexpr char kSceneFeedback[] = "feedback";
inline constexpr char kSceneSettings[] = "settings";

enum class RouteKind { kNone, kUpdate, kSettings, kScene };

struct Route {
  RouteKind kind = RouteKind::kNone;
  std::string scene;  // kScene: one of the identifiers above
  // The window's key: the container id, the compose project's name, "namespace/pod", or the
  // main window's own path ("docker/containers/<id>"); empty for the other scenes.
  std::string key;
  std::string why;  // kNone: why nothing is reached
};

// Scheme exactly "tamsider" and a host; the host "update" and "settings" are actions, the rest
// the scene whose path the URL starts with (exactly for the fixed paths, as a prefix for the
// paths that end in "/"). Log URLs need their key: a container id of letters, digits, '.', '_'
// and '-'; a compose project name (see ValidComposeProjectName) in base64 (URL-safe, without
// padding, as the application writes it) with the query base64=true; a pod's "namespace/name"
// in base64.
Route RouteUrl(const std::string& url);

// Lower-case letters, digits, '-' and '_', starting with a letter or digit, at most 255 bytes:
// the names the compose tool gives projects.
bool ValidComposeProjectName(const std::string& name);

// The URL of a compose project's log window: tamsider://docker/project-logs/<b64>?base64=true.
std::string ComposeLogsUrl(const std::string& project);

// What a click on a notification may open: an https: link with a host, or an application URL
// that RouteUrl routes. file:, http:, other schemes and unparsable text open nothing.
bool NotificationUrlAllowed(const std::string& url);

}  // namespace app::shell::app

#endif  // TAMS_APP_SHELL_APP_ROUTES_H_
