// File: app/shell/exitreason/exitreason.h
//
// Why the service process ended, as the application tells the user ("Stopped unexpectedly: "
// followed by the text) and writes in its log.
//
//   ExitReason r = ExitReason::FromWaitStatus(status);   // from waitid/waitpid
//   r.Text();                                            // "killed (SIGKILL)"
//
// The exit statuses are the service's own: 1 a refused start (also the end of a stop that
// deadlocked), 2 an unhandled fault, 96 plus the stop reason for the machine's own ends.
//
// Thread safety: a plain value.
#ifndef TAMS_APP_SHELL_EXITREASON_EXITREASON_H_
#define TAMS_APP_SHELL_EXITREASON_EXITREASON_H_

#include <cstdint>
#include <string>

namespace app {

struct ExitReason {
  enum class Kind : uint8_t {
    kStatus,          // a normal exit with a status not listed below (0 included)
    kSignal,          // ended by a signal other than SIGKILL
    kLogFatal,        // exit status 1
    kRuntimeFault,    // exit status 2
    kKernelPanic,     // exit status 101
    kHealthCheck,     // exit status 103
    kDataCorruption,  // exit status 104
    kKilled,          // SIGKILL
    kUnknown,         // the process was gone before it could be watched
  };
  Kind kind = Kind::kUnknown;
  int64_t value = 0;  // the status of kStatus, the signal of kSignal; 0 otherwise

  static ExitReason Status(int64_t status);  // maps 1, 2, 101, 103, 104 to their cases
  static ExitReason Signal(int64_t signal);  // maps 9 to kKilled
  static ExitReason Unknown() { return {}; }
  // From a wait status as waitpid gives it.
  static ExitReason FromWaitStatus(int wait_status);

  // "status 0", "signal 15", "failed to start", "fatal error", "kernel panic",
  // "VM not responding", "data is corrupted", "killed (SIGKILL)", "unknown status".
  std::string Text() const;

  bool operator==(const ExitReason&) const = default;
};

}  // namespace app

#endif  // TAMS_APP_SHELL_EXITREASON_EXITREASON_H_
