/*
 * Decides, from facts the caller gathers, how the application shows itself and what a request to
 * quit does. No state is kept, so an answer is only as fresh as the facts passed in.
 */
#include "app/shell/app/policy.h"

namespace app::shell::app {

std::string_view PolicyName(Policy p) { return p == Policy::kRegular ? "regular" : "accessory"; }

Policy DesiredPolicy(const WindowFacts& f) {
  if (!f.trayShown) return Policy::kRegular;
  // A window about to show already counts: visibleTitled 0 with adding true gives 1, hence
  // regular.
  int n = f.visibleTitled + (f.adding ? 1 : 0);
  return n == 0 ? Policy::kAccessory : Policy::kRegular;
}

std::string_view QuitActionName(QuitAction a) {
  switch (a) {
    case QuitAction::kTerminateNow:
      return "terminate now";
    case QuitAction::kCloseWindows:
      return "close windows";
    case QuitAction::kStopThenTerminate:
      return "stop then terminate";
  }
  return "?";
}

QuitAction QuitDecide(const QuitFacts& f) {
  if (f.forceQuit) return QuitAction::kTerminateNow;
  // Tested after forceQuit, which must win even with windows open and the tray shown.
  if (f.policy != Policy::kAccessory && f.trayShown && !f.fromTrayQuit) {
    return QuitAction::kCloseWindows;
  }
  if (f.stayInBackground || f.altDown) return QuitAction::kTerminateNow;
  if (f.serviceStopped) return QuitAction::kTerminateNow;
  return QuitAction::kStopThenTerminate;
}

}  // namespace app::shell::app
