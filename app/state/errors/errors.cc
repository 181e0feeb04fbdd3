/*
 * Builds the error values for failed actions and turns them into a title, a message and a debug
 * string. Factories fill the payload fields that a case uses, and most cases also wrap an
 * underlying Cause. For the message, recoverySuggestion asks Detail for the payload or for the
 * cause's Text, then appends a hint that depends on the case. Text and DebugDescription can
 * recurse, because a Cause may hold another VmError that has its own Cause. Equality compares the
 * titles, so a change to title wording or to what is spliced into it also changes which errors
 * count as equal.
 */
#include "app/state/errors/errors.h"

#include "app/shell/text/text.h"

namespace app::state {

// Detail returns this in place of the captured log when the exit reason is data corruption, and
// the log hint is still appended after it.
const char kDataCorruptionText[] =
    "Tamsider data is corrupted and cannot be recovered.\n\nTo fix this, run \"tams reset\" in "
    "Terminal to delete your old data and start fresh.\n\nIn the future, avoid unclean shutdowns "
    "to prevent this from happening again. This can also happen when Migration Assistant "
    "corrupts the data while it's being copied.";

// The range check runs before the cast, since a cast to the uint8_t enum would wrap large values:
// 256 would become 0, stopped. The upper bound 4 is the value of stopping and has to move if a
// state is added.
std::optional<VmState> VmStateFromInt(int64_t v) {
  if (v < 0 || v > 4) return std::nullopt;
  return static_cast<VmState>(v);
}

// With no default label, compilers can warn when a new state is not handled. A value outside the
// enumerators, made by a cast, falls through to the empty string.
std::string_view VmStateName(VmState s) {
  switch (s) {
    case VmState::stopped:
      return "stopped";
    case VmState::spawning:
      return "spawning";
    case VmState::starting:
      return "starting";
    case VmState::running:
      return "running";
    case VmState::stopping:
      return "stopping";
  }
  return "";
}

// --- Cause -----------------------------------------------------------------------------------

Cause Cause::Process(int64_t status, std::string output) {
  Cause c;
  c.kind_ = Kind::kProcess;
  c.status_ = status;
  c.output_ = std::move(output);
  return c;
}

Cause Cause::Rpc(std::string text) {
  Cause c;
  c.kind_ = Kind::kRpc;
  c.output_ = std::move(text);
  return c;
}

// The parameter is unnamed because its enum has a single value, so the text can be fixed here.
Cause Cause::Compose(DockerComposeError) {
  Cause c;
  c.kind_ = Kind::kCompose;
  c.output_ = "composeCidExpected";
  return c;
}

Cause Cause::Cancelled(std::string text) {
  Cause c;
  c.kind_ = Kind::kCancelled;
  c.output_ = std::move(text);
  return c;
}

// Copies the error onto the heap. VmError holds a Cause by value, so a Cause can contain a VmError
// only through a pointer; copies of this Cause share the one const object.
Cause Cause::Nested(const VmError& e) {
  Cause c;
  c.kind_ = Kind::kVmError;
  c.nested_ = std::make_shared<const VmError>(e);
  return c;
}

Cause Cause::Other(std::string text) {
  Cause c;
  c.kind_ = Kind::kOther;
  c.output_ = std::move(text);
  return c;
}

// The cancelled kind must survive the conversion because IsCancellation tests the kind and not the
// text.
Cause Cause::FromError(const base::Error& e) {
  if (e.Is(base::ErrorKind::kCancelled)) return Cancelled(e.message());
  return Other(e.message());
}

std::string Cause::Text() const {
  switch (kind_) {
    case Kind::kProcess:
      return "Exited with status " + std::to_string(status_) + ":\n" + output_;
    case Kind::kVmError: {
      // The inner cause, not the wrapper's title: a spawn failure inside a spawn failure
      // shows what went wrong ("Invalid pid: ...").
      std::optional<std::string> s = nested_->recoverySuggestion();
      // Returning here leaves out the inner error's hint, so an outer error that adds the same
      // hint shows it once. The call recurses until it reaches a cause that is not a nested error.
      if (nested_->cause()) return nested_->cause()->Text();
      // Reached by inner errors without a Cause. A nested spawnExit(3, "boom") gives "boom", while
      // a nested dockerMigrationError has neither detail nor hint and falls back to its title.
      return s ? *s : nested_->errorDescription().value_or("");
    }
    case Kind::kRpc:
    case Kind::kCompose:
    case Kind::kCancelled:
    case Kind::kOther:
      break;
  }
  return output_;
}

// Unlike Text, this keeps the kind visible: an RPC failure "x" prints as RPCError("x"), and a
// plain error as just the quoted text. Quotes and line breaks inside the output are not escaped.
std::string Cause::DebugDescription() const {
  switch (kind_) {
    case Kind::kProcess:
      return "ProcessError(status: " + std::to_string(status_) + ", output: \"" + output_ + "\")";
    case Kind::kRpc:
      return "RPCError(\"" + output_ + "\")";
    case Kind::kCompose:
      return "DockerComposeError.composeCidExpected";
    case Kind::kCancelled:
      return "CancellationError(\"" + output_ + "\")";
    case Kind::kVmError:
      return nested_->DebugDescription();
    case Kind::kOther:
      break;
  }
  return "\"" + output_ + "\"";
}

// --- VmError ---------------------------------------------------------------------------------

VmError VmError::WithCause(Case c, Cause cause) {
  // Starts from the bare case, so every payload other than the cause keeps its default; callers
  // fill in the extra fields afterwards.
  VmError e(c);
  e.cause_ = std::move(cause);
  return e;
}

// Leaves the cause empty; Detail reads the output directly for this case.
VmError VmError::spawnExit(int32_t status, std::string output) {
  VmError e(Case::spawnExit);
  e.status_ = status;
  e.output_ = std::move(output);
  return e;
}

VmError VmError::voduExit(ExitReason reason, std::string logOutput) {
  VmError e(Case::voduExit);
  e.reason_ = reason;
  e.output_ = std::move(logOutput);
  return e;
}

// The action is a verb spliced into the title, as in "Can’t kill container", so it also takes part
// in equality. The same holds for the volume, image and compose factories below.
VmError VmError::dockerContainerActionError(std::string action, Cause c) {
  VmError e = WithCause(Case::dockerContainerActionError, std::move(c));
  e.action_ = std::move(action);
  return e;
}
VmError VmError::dockerVolumeActionError(std::string action, Cause c) {
  VmError e = WithCause(Case::dockerVolumeActionError, std::move(c));
  e.action_ = std::move(action);
  return e;
}
VmError VmError::dockerImageActionError(std::string action, Cause c) {
  VmError e = WithCause(Case::dockerImageActionError, std::move(c));
  e.action_ = std::move(action);
  return e;
}
VmError VmError::dockerComposeActionError(std::string action, Cause c) {
  VmError e = WithCause(Case::dockerComposeActionError, std::move(c));
  e.action_ = std::move(action);
  return e;
}

// No message and an empty message stay distinct: the first yields no alert message, the second an
// empty one.
VmError VmError::dockerExitError(int64_t status, std::optional<std::string> message) {
  VmError e(Case::dockerExitError);
  e.status_ = status;
  e.message_ = std::move(message);
  return e;
}

// Neither the status nor the output reaches the title or the message; they show up in
// DebugDescription and through the accessors.
VmError VmError::dockerMigrationError(int64_t status, std::string output) {
  VmError e(Case::dockerMigrationError);
  e.status_ = status;
  e.output_ = std::move(output);
  return e;
}

VmError VmError::k8sResourceActionError(k8s::K8SResourceId kid, k8s::K8SResourceAction action,
                                        Cause c) {
  VmError e = WithCause(Case::k8sResourceActionError, std::move(c));
  e.kid_ = std::move(kid);
  e.k8s_action_ = action;
  return e;
}

// The table is indexed by the enumerator's numeric value, so its order must match Case exactly:
// wrongArch is 25 and picks the 26th entry. A missing entry would still compile and leave an empty
// name at the end.
std::string_view VmError::CaseName() const {
  static constexpr std::string_view kNames[kCaseCount] = {
      "spawnError",
      "spawnExit",
      "voduExit",
      "stopError",
      "setupError",
      "configUpdateError",
      "resetDataError",
      "eventDecodeError",
      "reportStartError",
      "dockerContainerActionError",
      "dockerVolumeActionError",
      "dockerImageActionError",
      "dockerComposeActionError",
      "dockerConfigSaveError",
      "dockerExitError",
      "dockerDfError",
      "dockerMigrationError",
      "k8sResourceActionError",
      "defaultError",
      "containerStopError",
      "containerStartError",
      "containerRestartError",
      "containerDeleteError",
      "containerCreateError",
      "containerRenameError",
      "wrongArch",
      "virtUnsupported",
  };
  return kNames[static_cast<int>(case_)];
}

// Each title doubles as the error's identity in operator==. Numbers and reasons put into it
// therefore separate errors: spawnExit with status 3 differs from status 4, while two
// containerStopError values match whatever their causes. None is returned just for a value outside
// the enumerators.
std::optional<std::string> VmError::errorDescription() const {
  switch (case_) {
    case Case::spawnError:
      return "Can’t start helper";
    case Case::spawnExit:
      return "Start failed with error " + std::to_string(status_);
    case Case::voduExit:
      return "Stopped unexpectedly: " + reason_.Text();
    case Case::stopError:
      return "Can’t stop";
    case Case::setupError:
      return "Failed to do setup";
    case Case::configUpdateError:
      return "Can’t change settings";
    case Case::resetDataError:
      return "Can’t reset data";
    case Case::eventDecodeError:
      return "Can’t get info";
    case Case::reportStartError:
      return "Can’t connect to service";
    case Case::dockerContainerActionError:
      return "Can’t " + action_ + " container";
    case Case::dockerVolumeActionError:
      return "Can’t " + action_ + " volume";
    case Case::dockerImageActionError:
      return "Can’t " + action_ + " image";
    case Case::dockerComposeActionError:
      return "Can’t " + action_ + " project";
    case Case::dockerConfigSaveError:
      return "Can’t apply Docker config";
    case Case::dockerExitError:
      return "Docker stopped with error " + std::to_string(status_);
    case Case::dockerDfError:
      return "Can’t get volume sizes";
    case Case::dockerMigrationError:
      return "Can’t migrate Docker data";
    case Case::k8sResourceActionError:
      return "Can’t delete " + std::string(k8s::KindWord(kid_.kind));
    case Case::defaultError:
      return "Can’t set default machine";
    case Case::containerStopError:
      return "Can’t stop machine";
    case Case::containerStartError:
      return "Can’t start machine";
    case Case::containerRestartError:
      return "Can’t restart machine";
    case Case::containerDeleteError:
      return "Can’t delete machine";
    case Case::containerCreateError:
      return "Can’t create machine";
    case Case::containerRenameError:
      return "Can’t rename machine";
    case Case::wrongArch:
      return "Wrong CPU type";
    case Case::virtUnsupported:
      return "Virtualization not supported";
  }
  return std::nullopt;
}

// Picks the specific part of the message. Cases that carry their own payload are handled first,
// and the rest fall through to the text of their cause. An empty output still counts as a detail,
// so spawnExit(3, "") yields an empty string, not none.
std::optional<std::string> VmError::Detail() const {
  switch (case_) {
    case Case::spawnExit:
      return output_;
    case Case::voduExit:
      if (reason_.kind == ExitReason::Kind::kDataCorruption) return kDataCorruptionText;
      return output_;
    case Case::dockerExitError:
      return message_;
    case Case::dockerMigrationError:
    // These have no detail to show: the last two rely on their hint alone, and a migration failure
    // shows just its title.
    case Case::wrongArch:
    case Case::virtUnsupported:
      return std::nullopt;
    default:
      break;
  }
  if (!cause_) return std::nullopt;
  return cause_->Text();
}

// For stopError with the RPC text "busy", the detail is "busy" and the result is "busy", a blank
// line, then the log hint. wrongArch has no detail and returns its hint alone.
std::optional<std::string> VmError::recoverySuggestion() const {
  std::optional<std::string> hint;
  switch (case_) {
    case Case::spawnError:
    case Case::voduExit:
    case Case::stopError:
      hint = kCheckLogsHint;
      break;
    case Case::wrongArch:
      hint = "Please download the version of Tamsider built for this computer's processor.";
      break;
    case Case::virtUnsupported:
      hint = "Tamsider cannot run because your computer does not support virtualization.";
      break;
    default:
      break;
  }
  std::optional<std::string> detail = Detail();
  if (detail && hint) return *detail + "\n\n" + *hint;
  if (detail) return detail;
  return hint;
}

// The in-use checks compare the whole cause text, so "image in use" matches but "image is in use"
// does not, and the action must be exactly "delete". Testing cause_ first guards the dereference.
bool VmError::skipsCrashReport() const {
  switch (case_) {
    case Case::dockerVolumeActionError:
      return action_ == "delete" && cause_ && cause_->Text() == "volume in use";
    case Case::dockerImageActionError:
      return action_ == "delete" && cause_ && cause_->Text() == "image in use";
    case Case::wrongArch:
    case Case::virtUnsupported:
      return true;
    default:
      return false;
  }
}

// Prints the case name, then the payloads in parentheses. spawnExit(3, "boom") becomes
// VmError.spawnExit(status: 3, output: "boom"); wrongArch has no arguments and gets no
// parentheses.
std::string VmError::DebugDescription() const {
  std::string s = "VmError." + std::string(CaseName());
  std::string args;
  // Captures args by reference and uses its emptiness to decide on the comma, so the first
  // argument gets no separator.
  auto add = [&args](std::string_view label, const std::string& v) {
    if (!args.empty()) args += ", ";
    args += std::string(label) + ": " + v;
  };
  switch (case_) {
    case Case::spawnExit:
      add("status", std::to_string(status_));
      add("output", "\"" + output_ + "\"");
      break;
    case Case::voduExit:
      add("reason", reason_.Text());
      add("logOutput", "\"" + output_ + "\"");
      break;
    case Case::dockerExitError:
      add("status", std::to_string(status_));
      add("message", message_ ? "\"" + *message_ + "\"" : "nil");
      break;
    case Case::dockerMigrationError:
      add("status", std::to_string(status_));
      add("output", "\"" + output_ + "\"");
      break;
    case Case::k8sResourceActionError:
      add("kid", std::string(k8s::KindWord(kid_.kind)) + "(" + kid_.id() + ")");
      add("action", "delete");
      break;
    default:
      break;
  }
  if (!action_.empty()) add("action", "\"" + action_ + "\"");
  if (cause_) add("cause", cause_->DebugDescription());
  if (!args.empty()) s += "(" + args + ")";
  return s;
}

// Looks at the direct cause alone: a cancellation inside a nested error has kind kVmError here and
// gives false.
bool VmError::IsCancellation() const { return cause_ && cause_->kind() == Cause::Kind::kCancelled; }

bool VmError::operator==(const VmError& o) const {
  std::optional<std::string> a = errorDescription(), b = o.errorDescription();
  // Ensures that both titles are present or both absent before the dereferences below; two absent
  // titles compare equal.
  if (a.has_value() != b.has_value()) return false;
  return !a || text::Equal(*a, *b);
}

}  // namespace app::state
