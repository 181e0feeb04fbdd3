/*
 * Maps an action to its lower-case word through one overload per enum; the returned views refer to
 * string literals, so they stay valid for the whole run.
 */
#include "app/shell/actiontracker/actiontracker.h"

namespace app::actiontracker {

std::string_view ActionName(DKContainerAction a) {
  switch (a) {
    case DKContainerAction::kStart:
      return "start";
    case DKContainerAction::kStop:
      return "stop";
    case DKContainerAction::kKill:
      return "kill";
    case DKContainerAction::kPause:
      return "pause";
    case DKContainerAction::kUnpause:
      return "unpause";
    case DKContainerAction::kRestart:
      return "restart";
    case DKContainerAction::kDelete:
      return "delete";
  }
  // Reached only with a value outside the enumerators, such as a cast integer; the result is then
  // empty.
  return "";
}

std::string_view ActionName(MachineAction a) {
  switch (a) {
    case MachineAction::kStart:
      return "start";
    case MachineAction::kStop:
      return "stop";
    case MachineAction::kRestart:
      return "restart";
    case MachineAction::kDelete:
      return "delete";
  }
  return "";
}

}  // namespace app::actiontracker
