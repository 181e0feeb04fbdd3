// File: app/state/errors/errors.h
//
// The application's view of the service (`VmState`) and the one error type it shows the user
// (`VmError`): every failure of an action, of the service process or of a UI event becomes one
// case, and the case decides the alert's title (`errorDescription`), its message
// (`recoverySuggestion`: the detail, two line breaks, the hint) and whether the failure goes to
// crash reporting (`skipsCrashReport`).
//
//   VmError e = VmError::containerStopError(Cause::Rpc("machine is busy"));
//   e.errorDescription();    // "Can’t stop machine"
//   e.recoverySuggestion();  // "machine is busy"
//
// The underlying error of a case is a `Cause`: a process that failed (status and output), a
// JSON-RPC failure (its text), the compose error `composeCidExpected`, a cancellation, another
// `VmError` (whose own cause is then shown, not its title), or any other error's text.
// Two `VmError` values are equal when their titles are (canonically equivalent texts are equal).
//
// Thread safety: plain values.
#ifndef TAMS_APP_STATE_ERRORS_ERRORS_H_
#define TAMS_APP_STATE_ERRORS_ERRORS_H_

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/exitreason/exitreason.h"
#include "app/state/k8s/records.h"
#include "base/error.h"

namespace app::state {

// The service process and its machine as the application sees them; ordered by value.
enum class VmState : uint8_t { stopped = 0, spawning = 1, starting = 2, running = 3, stopping = 4 };

// The state of value 0..4, or none.
std::optional<VmState> VmStateFromInt(int64_t v);
std::string_view VmStateName(VmState s);

// The error the application raises itself for a compose action on a row that is no project.
enum class DockerComposeError : uint8_t { composeCidExpected };

class VmError;

// The underlying error of a VmError case.
class Cause {
 public:
  enum class Kind : uint8_t { kProcess, kRpc, kCompose, kCancelled, kVmError, kOther };

  // A process that ended with a non-zero status (or did not print what was expected).
  static Cause Process(int64_t status, std::string output);
  // A JSON-RPC call's failure, by its text ("No result", the server's message, ...).
  static Cause Rpc(std::string text);
  static Cause Compose(DockerComposeError e);
  // A cancelled task; `setError` only logs these.
  static Cause Cancelled(std::string text = "cancelled");
  static Cause Nested(const VmError& e);
  // Any other error, by its printed form.
  static Cause Other(std::string text);
  // A base::Error: a cancellation when its kind is kCancelled, else Other with its text.
  static Cause FromError(const base::Error& e);

  Kind kind() const { return kind_; }
  int64_t status() const { return status_; }
  const std::string& output() const { return output_; }
  const VmError* nested() const { return nested_.get(); }

  // The cause text: "Exited with status N:\n" + output for a process, the text of an RPC
  // failure, "composeCidExpected", the inner cause of a nested error, else the printed form.
  std::string Text() const;
  // The printed form for logs and crash reports.
  std::string DebugDescription() const;

 private:
  Kind kind_ = Kind::kOther;
  int64_t status_ = 0;
  std::string output_;  // process output, or the text of the other kinds
  std::shared_ptr<const VmError> nested_;
};

class VmError {
 public:
  enum class Case : uint8_t {
    spawnError,
    spawnExit,
    voduExit,
    stopError,
    setupError,
    configUpdateError,
    resetDataError,
    eventDecodeError,
    reportStartError,
    dockerContainerActionError,
    dockerVolumeActionError,
    dockerImageActionError,
    dockerComposeActionError,
    dockerConfigSaveError,
    dockerExitError,
    dockerDfError,
    dockerMigrationError,
    k8sResourceActionError,
    defaultError,
    containerStopError,
    containerStartError,
    containerRestartError,
    containerDeleteError,
    containerCreateError,
    containerRenameError,
    wrongArch,
    virtUnsupported,
  };
  static constexpr int kCaseCount = 27;

  static VmError spawnError(Cause c) { return WithCause(Case::spawnError, std::move(c)); }
  static VmError spawnExit(int32_t status, std::string output);
  static VmError voduExit(ExitReason reason, std::string logOutput);
  static VmError stopError(Cause c) { return WithCause(Case::stopError, std::move(c)); }
  static VmError setupError(Cause c) { return WithCause(Case::setupError, std::move(c)); }
  static VmError configUpdateError(Cause c) {
    return WithCause(Case::configUpdateError, std::move(c));
  }
  static VmError resetDataError(Cause c) { return WithCause(Case::resetDataError, std::move(c)); }
  static VmError eventDecodeError(Cause c) {
    return WithCause(Case::eventDecodeError, std::move(c));
  }
  static VmError reportStartError(Cause c) {
    return WithCause(Case::reportStartError, std::move(c));
  }
  static VmError dockerContainerActionError(std::string action, Cause c);
  static VmError dockerVolumeActionError(std::string action, Cause c);
  static VmError dockerImageActionError(std::string action, Cause c);
  static VmError dockerComposeActionError(std::string action, Cause c);
  static VmError dockerConfigSaveError(Cause c) {
    return WithCause(Case::dockerConfigSaveError, std::move(c));
  }
  static VmError dockerExitError(int64_t status, std::optional<std::string> message);
  static VmError dockerDfError(Cause c) { return WithCause(Case::dockerDfError, std::move(c)); }
  static VmError dockerMigrationError(int64_t status, std::string output);
  static VmError k8sResourceActionError(k8s::K8SResourceId kid, k8s::K8SResourceAction action,
                                        Cause c);
  static VmError defaultError(Cause c) { return WithCause(Case::defaultError, std::move(c)); }
  static VmError containerStopError(Cause c) {
    return WithCause(Case::containerStopError, std::move(c));
  }
  static VmError containerStartError(Cause c) {
    return WithCause(Case::containerStartError, std::move(c));
  }
  static VmError containerRestartError(Cause c) {
    return WithCause(Case::containerRestartError, std::move(c));
  }
  static VmError containerDeleteError(Cause c) {
    return WithCause(Case::containerDeleteError, std::move(c));
  }
  static VmError containerCreateError(Cause c) {
    return WithCause(Case::containerCreateError, std::move(c));
  }
  static VmError containerRenameError(Cause c) {
    return WithCause(Case::containerRenameError, std::move(c));
  }
  static VmError wrongArch() { return VmError(Case::wrongArch); }
  static VmError virtUnsupported() { return VmError(Case::virtUnsupported); }

  Case kind() const { return case_; }
  // The case's name as written above ("containerStopError").
  std::string_view CaseName() const;

  // The alert's title (present for every case).
  std::optional<std::string> errorDescription() const;
  // Always none.
  std::optional<std::string> failureReason() const { return std::nullopt; }
  // The detail and the hint, joined by two line breaks when both exist.
  std::optional<std::string> recoverySuggestion() const;
  bool skipsCrashReport() const;
  // The printed form of the whole value (case and payloads): what crash reports carry.
  std::string DebugDescription() const;
  // Whether the cause is a task cancellation (the error sink only logs those).
  bool IsCancellation() const;

  // Payloads (meaningful for the cases that carry them).
  const std::optional<Cause>& cause() const { return cause_; }
  int64_t status() const { return status_; }
  const std::string& output() const { return output_; }
  const ExitReason& reason() const { return reason_; }
  const std::string& action() const { return action_; }
  const std::optional<std::string>& message() const { return message_; }
  const k8s::K8SResourceId& kid() const { return kid_; }

  // Equal titles.
  bool operator==(const VmError& o) const;

 private:
  explicit VmError(Case c) : case_(c) {}
  static VmError WithCause(Case c, Cause cause);
  std::optional<std::string> Detail() const;

  Case case_;
  std::optional<Cause> cause_;
  int64_t status_ = 0;
  std::string output_;  // spawnExit, dockerMigrationError; voduExit's log text
  ExitReason reason_;
  std::string action_;
  std::optional<std::string> message_;
  k8s::K8SResourceId kid_;
  k8s::K8SResourceAction k8s_action_ = k8s::K8SResourceAction::delete_;
};

// The fixed text shown when the service found its data corrupted.
extern const char kDataCorruptionText[];
// The hint of the service-process cases.
inline constexpr char kCheckLogsHint[] = "Check logs for more details.";

}  // namespace app::state

#endif  // TAMS_APP_STATE_ERRORS_ERRORS_H_
