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
// Getters without an error result (the configuration and state records, the version) refuse by
// unwinding instead; the path getters return their errors:
//
//   if (!c) vodu::errorx::Fatalf(c.error().message());
//
//   // in main, outermost:
//   try { RunService(); } catch (...) { vodu::errorx::RecoverCLI(std::current_exception()); }
//
// Contract:
// - `Refuse` builds a `base::Error` tagged `kErrRefused` (kind kFailedPrecondition) whose message
//   is exactly the given text; wrapping it keeps the tag. It logs nothing.
// - `LogRefusal` logs the error's message at fatal level, as `Fatalf` does.
// - `Fatalf` never returns: it logs the message at fatal level and throws `Refusal`.
// - `RecoverCLI` ends the process with status 1 when the exception is a `Refusal` and rethrows
//   anything else (a fault, which the caller's fault handler reports with status 2).
// - A refusal raised on a task other than the main one is not caught by `RecoverCLI`; the task
//   wrapper treats it as a fault.
// - Getters that have no error result (the configuration and state records) use `Fatalf` for the
//   failures that leave the process without a usable value.
//
// Thread safety: all functions may be called from any thread.
#ifndef TAMS_VODU_ERRORX_ERRORX_H_
#define TAMS_VODU_ERRORX_ERRORX_H_

#include <exception>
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

// Logs a refusal's message at fatal level, through the same logger as `Fatalf`.
void LogRefusal(const base::Error& err);

// The unwinding failure raised by `Fatalf`.
class Refusal : public std::exception {
 public:
  explicit Refusal(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Logs `message` at fatal level (without ending the process), then throws `Refusal`.
[[noreturn]] void Fatalf(std::string message);

// True when `ep` holds a `Refusal`.
bool IsRefusal(std::exception_ptr ep);

// Status 1 for a refusal (standard streams flushed, no further clean-up); rethrows otherwise.
[[noreturn]] void RecoverCLI(std::exception_ptr ep);

// Replaces the fatal-level logger (default: base::LogFatal on the process-wide logger).
using FatalLogger = void (*)(const std::string& message);
void SetFatalLoggerForTesting(FatalLogger logger);

}  // namespace vodu::errorx

#endif  // TAMS_VODU_ERRORX_ERRORX_H_
