/*
 * Turns the raw end of a process into a kind plus a number, and that pair into words for the user.
 * FromWaitStatus picks out the signal or the exit byte and passes it to Signal or Status, which
 * store 0 for the kinds that need no number.
 */
#include "app/shell/exitreason/exitreason.h"

#include <sys/wait.h>

#include <csignal>

namespace app {

ExitReason ExitReason::Status(int64_t status) {
  switch (status) {
    case 1:
      return {Kind::kLogFatal, 0};
    case 2:
      return {Kind::kRuntimeFault, 0};
    case 101:
      return {Kind::kKernelPanic, 0};
    case 103:
      return {Kind::kHealthCheck, 0};
    case 104:
      return {Kind::kDataCorruption, 0};
    default:
      return {Kind::kStatus, status};
  }
}

ExitReason ExitReason::Signal(int64_t signal) {
  if (signal == SIGKILL) return {Kind::kKilled, 0};
  return {Kind::kSignal, signal};
}

ExitReason ExitReason::FromWaitStatus(int wait_status) {
  // The low seven bits hold the ending signal; 0x80 marks a core dump and is masked off, so 139
  // (0x8b) gives signal 11. When they are zero the next byte is the exit status: 0x6700 gives 103,
  // kHealthCheck.
  if ((wait_status & 0x7f) != 0) return Signal(wait_status & 0x7f);
  return Status((wait_status >> 8) & 0xff);
}

std::string ExitReason::Text() const {
  switch (kind) {
    case Kind::kStatus:
      return "status " + std::to_string(value);
    case Kind::kSignal:
      return "signal " + std::to_string(value);
    case Kind::kLogFatal:
      return "failed to start";
    case Kind::kRuntimeFault:
      return "fatal error";
    case Kind::kKernelPanic:
      return "kernel panic";
    case Kind::kHealthCheck:
      return "VM not responding";
    case Kind::kDataCorruption:
      return "data is corrupted";
    case Kind::kKilled:
      return "killed (SIGKILL)";
    case Kind::kUnknown:
      break;
  }
  return "unknown status";
}

}  // namespace app
