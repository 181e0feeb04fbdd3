/*
 * Checks the texts and rules of VmError and the integer conversion of VmState. One table test runs
 * an example of each error case through the title, the message and the crash-report decision, and
 * confirms that no case was left out. Smaller tests then cover what the table does not show: the
 * exact apostrophe bytes, nested causes, equality by title, cancellation and state order. The
 * expected strings are written out in full, so a wording change has to be made here too.
 */
#include "app/state/errors/errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace app::state {
namespace {

using K = k8s::K8SResourceId;

// One error with its expected results. A message of nullopt means no message at all, which differs
// from an empty one; skips defaults to false so that most rows can omit it.
struct Row {
  VmError error;
  const char* title;
  std::optional<std::string> message;
  bool skips = false;
};

// Some cases have several rows to pin down their edges: an empty output against none, "volume in
// use" for delete against create, and an in-use text that differs by one word.
TEST(VmError, EveryTitleAndMessage) {
  const Cause rpc = Cause::Rpc("server says no");
  // Copied into a std::string because the row below appends the hint with +, which does not work
  // on two character arrays.
  const std::string kCorrupt = kDataCorruptionText;
  const Row rows[] = {
      {VmError::spawnError(Cause::Other("exec failed")), "Can’t start helper",
       "exec failed\n\nCheck logs for more details."},
      {VmError::spawnExit(3, "boom"), "Start failed with error 3", "boom"},
      {VmError::spawnExit(3, ""), "Start failed with error 3", ""},
      {VmError::voduExit(ExitReason::Status(104), "log"), "Stopped unexpectedly: data is corrupted",
       kCorrupt + "\n\nCheck logs for more details."},
      {VmError::voduExit(ExitReason::Signal(9), "the log"),
       "Stopped unexpectedly: killed (SIGKILL)", "the log\n\nCheck logs for more details."},
      {VmError::stopError(rpc), "Can’t stop", "server says no\n\nCheck logs for more details."},
      {VmError::setupError(rpc), "Failed to do setup", "server says no"},
      {VmError::configUpdateError(rpc), "Can’t change settings", "server says no"},
      {VmError::resetDataError(rpc), "Can’t reset data", "server says no"},
      {VmError::eventDecodeError(Cause::Other("json: x: missing")), "Can’t get info",
       "json: x: missing"},
      {VmError::reportStartError(rpc), "Can’t connect to service", "server says no"},
      {VmError::dockerContainerActionError("kill", rpc), "Can’t kill container", "server says no"},
      {VmError::dockerVolumeActionError("delete", Cause::Rpc("volume in use")),
       "Can’t delete volume", "volume in use", true},
      {VmError::dockerVolumeActionError("create", Cause::Rpc("volume in use")),
       "Can’t create volume", "volume in use", false},
      {VmError::dockerImageActionError("delete", Cause::Rpc("image in use")), "Can’t delete image",
       "image in use", true},
      {VmError::dockerImageActionError("delete", Cause::Rpc("image is in use")),
       "Can’t delete image", "image is in use", false},
      {VmError::dockerComposeActionError("restart",
                                         Cause::Compose(DockerComposeError::composeCidExpected)),
       "Can’t restart project", "composeCidExpected"},
      {VmError::dockerConfigSaveError(Cause::Other("disk full")), "Can’t apply Docker config",
       "disk full"},
      {VmError::dockerExitError(137, std::nullopt), "Docker stopped with error 137", std::nullopt},
      {VmError::dockerExitError(1, "oops"), "Docker stopped with error 1", "oops"},
      {VmError::dockerDfError(rpc), "Can’t get volume sizes", "server says no"},
      {VmError::dockerMigrationError(2, "line1\nline2"), "Can’t migrate Docker data", std::nullopt},
      {VmError::k8sResourceActionError({K::Kind::statefulSet, "ns", "db"},
                                       k8s::K8SResourceAction::delete_, rpc),
       "Can’t delete statefulSet", "server says no"},
      {VmError::k8sResourceActionError(K::Pod("ns", "p"), k8s::K8SResourceAction::delete_, rpc),
       "Can’t delete pod", "server says no"},
      {VmError::defaultError(rpc), "Can’t set default machine", "server says no"},
      {VmError::containerStopError(rpc), "Can’t stop machine", "server says no"},
      {VmError::containerStopError(Cause::Rpc("No result")), "Can’t stop machine", "No result"},
      {VmError::containerStartError(rpc), "Can’t start machine", "server says no"},
      {VmError::containerRestartError(rpc), "Can’t restart machine", "server says no"},
      {VmError::containerDeleteError(rpc), "Can’t delete machine", "server says no"},
      {VmError::containerCreateError(Cause::Process(2, "out")), "Can’t create machine",
       "Exited with status 2:\nout"},
      {VmError::containerRenameError(rpc), "Can’t rename machine", "server says no"},
      {VmError::wrongArch(), "Wrong CPU type",
       "Please download the version of Tamsider built for this computer's processor.", true},
      {VmError::virtUnsupported(), "Virtualization not supported",
       "Tamsider cannot run because your computer does not support virtualization.", true},
  };
  // A set, since several rows share a case and must count once.
  std::set<VmError::Case> seen;
  for (const Row& r : rows) {
    // Names the case in any failure message, as the expectations in the loop share the same lines
    // for every row.
    SCOPED_TRACE(std::string(r.error.CaseName()));
    seen.insert(r.error.kind());
    EXPECT_EQ(r.error.errorDescription(), r.title);
    EXPECT_EQ(r.error.recoverySuggestion(), r.message);
    EXPECT_EQ(r.error.skipsCrashReport(), r.skips);
    EXPECT_EQ(r.error.failureReason(), std::nullopt);
    EXPECT_NE(r.error.DebugDescription().find(r.error.CaseName()), std::string::npos);
  }
  // Ties the table to kCaseCount: raising the count without adding a row fails, and so does a row
  // for a new case while the count stays at 27.
  EXPECT_EQ(seen.size(), static_cast<size_t>(VmError::kCaseCount)) << "every case has a row";
}

// The bytes E2 80 99 are the UTF-8 form of U+2019. Writing them as escapes makes a plain ASCII
// apostrophe in the title fail visibly.
TEST(VmError, TheApostropheIsTheTypographicOne) {
  EXPECT_EQ(*VmError::containerStopError(Cause::Rpc("x")).errorDescription(),
            "Can\xE2\x80\x99t stop machine");
}

// The outer error asks its nested cause for text, which skips the inner title and hint and returns
// the inner process text. The outer hint then follows once, not twice.
TEST(VmError, ANestedSpawnErrorShowsItsInnerCause) {
  VmError inner = VmError::spawnError(Cause::Process(0, "Invalid pid: hello"));
  VmError outer = VmError::spawnError(Cause::Nested(inner));
  EXPECT_EQ(*outer.recoverySuggestion(),
            "Exited with status 0:\nInvalid pid: hello\n\nCheck logs for more details.");
}

// Causes and logs may differ between equal errors. In the accented pair, each literal is split
// after the escape because the following "e" is a hex digit and would otherwise be read as part of
// it.
TEST(VmError, EqualityIsByTitle) {
  EXPECT_EQ(VmError::containerStartError(Cause::Rpc("a")),
            VmError::containerStartError(Cause::Rpc("b")));
  // The same cause under a different case gives a different title, so the values differ.
  EXPECT_NE(VmError::containerStartError(Cause::Rpc("a")),
            VmError::containerStopError(Cause::Rpc("a")));
  EXPECT_EQ(VmError::voduExit(ExitReason::Signal(9), "one log"),
            VmError::voduExit(ExitReason::Signal(9), "another log"));
  // The exit reason is part of the title, so signals 9 and 15 separate two errors whose logs are
  // both empty.
  EXPECT_NE(VmError::voduExit(ExitReason::Signal(9), ""),
            VmError::voduExit(ExitReason::Signal(15), ""));
  // Canonically equivalent titles: "é" precomposed and decomposed.
  EXPECT_EQ(VmError::dockerContainerActionError("cr\xC3\xA9"
                                                "er",
                                                Cause::Rpc("")),
            VmError::dockerContainerActionError("cre\xCC\x81"
                                                "er",
                                                Cause::Rpc("")));
}

// Covers both ways to a cancelled cause: the direct factory with its default text, and conversion
// from a base::Error, where the kind decides and the message "stop" plays no part.
TEST(VmError, CancellationsAreToldApart) {
  EXPECT_TRUE(VmError::stopError(Cause::Cancelled()).IsCancellation());
  EXPECT_TRUE(VmError::stopError(Cause::FromError(base::Error(base::ErrorKind::kCancelled, "stop")))
                  .IsCancellation());
  EXPECT_FALSE(VmError::stopError(Cause::Rpc("x")).IsCancellation());
}

// Tries the values just outside the range, -1 and 5, then round-trips 0 to 4. The comparisons rely
// on the enumerators' numeric order, so renumbering the states would break them.
TEST(VmState, ValuesAndOrder) {
  EXPECT_EQ(VmStateFromInt(5), std::nullopt);
  EXPECT_EQ(VmStateFromInt(-1), std::nullopt);
  for (int i = 0; i <= 4; ++i) EXPECT_EQ(static_cast<int>(*VmStateFromInt(i)), i);
  EXPECT_LT(VmState::running, VmState::stopping);
  EXPECT_LT(VmState::stopped, VmState::spawning);
  EXPECT_GT(VmState::starting, VmState::spawning);
}

}  // namespace
}  // namespace app::state
