// File: app/shell/app/policy.h
//
// The application's two policies as pure decisions. Activation: regular (titled windows may
// show) or accessory (the tray only); the tray being shown asks for accessory once no titled
// window is left. Quit: the first matching rule of QuitDecide says what a request to quit does.
//
//   Policy p = DesiredPolicy({.trayShown = true, .visibleTitled = 1, .adding = false});
//   QuitAction a = QuitDecide(facts);    // e.g. QuitAction::kCloseWindows
//
// Contract: pure functions, any thread.
#ifndef TAMS_APP_SHELL_APP_POLICY_H_
#define TAMS_APP_SHELL_APP_POLICY_H_

#include <string_view>

namespace app::shell::app {

enum class Policy { kRegular, kAccessory };
std::string_view PolicyName(Policy p);  // "regular", "accessory"

struct WindowFacts {
  bool trayShown = false;  // the tray item is wanted and present
  int visibleTitled = 0;   // visible or minimised titled windows, the excluded one not counted
  bool adding = false;     // one more window is about to show
};

// Regular while the tray is not shown; otherwise accessory exactly when no titled window is
// left.
Policy DesiredPolicy(const WindowFacts& f);

struct QuitFacts {
  bool forceQuit = false;
  Policy policy = Policy::kRegular;
  bool trayShown = false;
  bool fromTrayQuit = false;  // the tray's Quit item asked
  bool stayInBackground = false;
  bool altDown = false;
  bool serviceStopped = false;
};

enum class QuitAction {
  kTerminateNow,      // end the process; the service is left as it is
  kCloseWindows,      // close the titled windows and keep running in the tray
  kStopThenTerminate  // stop the service (bounded wait), then end
};
std::string_view QuitActionName(QuitAction a);

QuitAction QuitDecide(const QuitFacts& f);

}  // namespace app::shell::app

#endif  // TAMS_APP_SHELL_APP_POLICY_H_
