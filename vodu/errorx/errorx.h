// File: vodu/errorx/errorx.h
//
// The refusal path of the service: a start-up step that cannot go on says why, and the main task
// exits with status 1 after the clean-ups registered so far.
//
// Start-up steps return the refusal as an error value, tagged so that the main task tells it from
// a fault; the main task logs it at fatal level:
//
//   if (!ok) return vodu::errorx::Refuse("vodu is already running (lock): " + err.message());
//   ...
//   if (!st && vodu::errorx::IsRefusal(st.error())) vodu::errorx::LogRefusal(st.error());
//
// Getters that can fail (the configuration and state records, the version, the paths) return
// their errors; the service reads them once at start-up and turns an error into a refusal.
//
// Contract:
// - `Refuse` builds a `base::Error` tagged `kErrRefused` (kind kFailedPrecondition) whose message
//   is exactly the given text; wrapping it keeps the tag. It logs nothing.
// - `LogRefusal` logs the error's message at fatal level (without ending the process).
//
// Thread safety: all functions may be called from any thread.
#ifndef TAMS_VODU_ERRORX_ERRORX_H_
#define TAMS_VODU_ERRORX_ERRORX_H_

#include <string>

#include "base/error.h"

namespace vodu::errorx {

// The tag of a refusal to start (see `Refuse`).
inline constexpr base::ErrorTag kErrRefused{"refused to start",
                                            base::ErrorKind::kFailedPrecondition};

// A refusal to start with `message` as its whole text, for start-up steps that return errors.
base::Error Refuse(std::string message);

// True when `err` is (or wraps) a refusal built by `Refuse`.
bool IsRefusal(const base::Error& err);

// Logs a refusal's message at fatal level.
void LogRefusal(const base::Error& err);

// Replaces the fatal-level logger (default: base::LogFatal on the process-wide logger).
using FatalLogger = void (*)(const std::string& message);
void SetFatalLoggerForTesting(FatalLogger logger);

}  // namespace vodu::errorx

#endif  // TAMS_VODU_ERRORX_ERRORX_H_
