// File: app/settings/reports/reports.h
//
// What the diagnostic report, feedback and Docker migration windows decide, as plain data: the
// windows (app/settings/qt) run the tool or the request and show these results.
//
//   DiagOutcome o = DiagReportOutcome(false, finished);     // "Copied", or the error's text
//   bool on = FeedbackSendEnabled(text, inProgress);        // 5..30,000 characters
//   MigrationRun run;                                       // fed line by line
//   run.Line(line); run.OutputEnded(std::nullopt); run.Exited(status);
//   if (run.done() && run.failed()) alert(run.AlertTitle(), run.AlertMessage());
//
// Report: a tool that ran and exited 0 made its report, unless it printed the line
// "Diagnostic report failed: …" or "Failed to copy to clipboard: …" (it exits 0 then too):
// that run is shown as an error with the tool's output, never as "Copied". A bug report opens the bug page with the output, cut to
// kMaxDiagChars keeping its last lines (the report's link), as the query item "diag".
//
// Migration: a run is done only when both the end of the tool's output and its exit status
// are in, in either order; only then is it judged, with every line read.
//
// Characters are Unicode code points of the UTF-8 text; invalid bytes count one each.
//
// Thread safety: plain values; a MigrationRun belongs to one thread.
#ifndef TAMS_APP_SETTINGS_REPORTS_REPORTS_H_
#define TAMS_APP_SETTINGS_REPORTS_REPORTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/state/errors/errors.h"

namespace app::reports {

// The maker's web API (the report's upload, the feedback endpoint); $TAMS_API_BASE replaces it.
inline constexpr char kApiBase[] = "https://api.tamsider.dev/api/v1";

// ---- the diagnostic report

inline constexpr char kReportFailedLine[] = "Diagnostic report failed:";
inline constexpr char kCopyFailedLine[] = "Failed to copy to clipboard:";
inline constexpr char kBugReportPageUrl[] = "https://tamsider.dev/issues/bug";
inline constexpr int64_t kCopiedCloseMs = 2000;
// The longest "diag" value sent to the bug page: web servers refuse long request lines.
inline constexpr size_t kMaxDiagChars = 2000;

enum class DiagState { loading, done, error };

// A finished tool: its merged output and exit status, or the launch error's text.
struct ToolRun {
  bool launched = true;
  std::string launchError;
  int32_t status = 0;
  std::string output;
};

struct DiagOutcome {
  DiagState state = DiagState::loading;
  std::string message;  // error: shown verbatim
  std::string pageUrl;  // a bug report that ran: the page to open, then the window closes
};

// The arguments of the tool: "report", plus "-q" for a bug report.
std::vector<std::string> ReportArgs(bool isBugReport);
DiagOutcome DiagReportOutcome(bool isBugReport, const ToolRun& run);
// The bug page with "diag" = `output` (cut to kMaxDiagChars), percent-encoded.
std::string BugPageUrl(const std::string& page, const std::string& output);
// `output` cut to at most kMaxDiagChars characters: its start, "…", and its last lines whole.
std::string CutDiag(const std::string& output);

// ---- feedback

inline constexpr size_t kFeedbackMinChars = 5;
inline constexpr size_t kFeedbackMaxChars = 30000;
inline constexpr int64_t kFeedbackTimeoutMs = 60000;
inline constexpr int64_t kFeedbackDelayMs = 1000;
inline constexpr char kFeedbackPath[] = "/api/v1/app/feedbacks";

size_t CharCount(const std::string& utf8);
// The first `n` characters.
std::string FirstChars(const std::string& utf8, size_t n);
std::string LastChars(const std::string& utf8, size_t n);
bool FeedbackSendEnabled(const std::string& text, bool inProgress);
// {"text":…,"email":…}, compact.
std::string FeedbackBody(const std::string& text, const std::string& email);
// The endpoint on the web API whose base address is `apiBase` (scheme, host and port used).
std::string FeedbackUrl(const std::string& apiBase);
// The error line: "Failed to send: " and the description (an HTTP status other than 200, -1
// for a reply that is not HTTP, or the transport's own text).
std::string FeedbackHttpError(int status);
std::string FeedbackErrorLine(const std::string& description);

// ---- the Docker migration

inline constexpr char kMigrationPreparing[] = "Preparing";
inline constexpr int64_t kMigrationCloseMs = 500;
inline constexpr int64_t kMigrationAlertCloseMs = 100;
inline constexpr size_t kMigrationAlertMaxChars = 2500;
inline constexpr size_t kMigrationAlertKeepChars = 1250;

std::vector<std::string> MigrationArgs();

// Whether the window asks "Replace existing data?" before it runs: when any of the three
// Docker lists holds an entry, or any is unknown (absent: the engine is not running).
struct DockerCounts {
  std::optional<size_t> containers, images, volumes;
};
bool MigrationNeedsConfirm(const DockerCounts& c);

class MigrationRun {
 public:
  // The tool could not be started: the run is done with that error.
  void LaunchFailed(const std::string& description);
  // One line of the merged output, without its line end.
  void Line(const std::string& line);
  // The output ended (a read error's text, or none).
  void OutputEnded(const std::optional<std::string>& readError);
  // The tool's exit status, or the number of the signal that ended it.
  void Exited(int32_t status);

  const std::string& statusLine() const { return statusLine_; }
  double progress() const { return progress_; }
  const std::vector<std::string>& errors() const { return errors_; }
  bool entityMigrationStarted() const { return started_; }
  bool done() const { return done_; }
  int32_t exitStatus() const { return exitStatus_; }
  bool failed() const { return done_ && !errors_.empty(); }
  // The entries joined with line feeds; what reportIfFailed hands the crash client.
  std::string ErrorsText() const;
  std::string AlertTitle() const;
  std::string AlertMessage() const;
  // The captured error of a failed run.
  state::VmError Report() const;

 private:
  void Finish();
  std::string statusLine_ = kMigrationPreparing;
  double progress_ = 0;
  std::vector<std::string> errors_;
  bool started_ = false;
  bool done_ = false;
  bool outputEnded_ = false;
  bool exited_ = false;
  int32_t exitStatus_ = -1;
};

}  // namespace app::reports

#endif  // TAMS_APP_SETTINGS_REPORTS_REPORTS_H_
