/*
 * Turns a finished tool's output, the user's feedback and a migration's output lines into strings,
 * flags and small structs, with no I/O of its own. Text limits rest on CharStarts, so CharCount,
 * FirstChars and LastChars agree on where a character begins. A bug report's output passes through
 * CutDiag and then PercentEncode on its way into the page address. MigrationRun gathers error
 * entries from its events, and Finish sets done_ once the end of output and the exit have both
 * been seen.
 */
#include "app/settings/reports/reports.h"

#include <nlohmann/json.hpp>

namespace app::reports {
namespace {

// The byte length of the UTF-8 sequence that starts with `c` (1 for a stray byte).
size_t SeqLen(unsigned char c) {
  // 80..C1 and F5..FF cannot start a valid sequence, so they fall through to 1.
  if (c >= 0xF0 && c <= 0xF4) return 4;
  if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
  if (c >= 0xC2) return 2;
  return 1;
}

// The byte offsets at which characters start.
std::vector<size_t> CharStarts(const std::string& s) {
  std::vector<size_t> out;
  for (size_t i = 0; i < s.size();) {
    out.push_back(i);
    size_t n = SeqLen(static_cast<unsigned char>(s[i]));
    // A sequence cut short by the end of the string, or by a byte outside 80..BF, counts its first
    // byte as one character and resumes at the next byte, so the loop still advances.
    bool ok = i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    i += ok ? n : 1;
  }
  return out;
}

std::string PercentEncode(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are read as unsigned, since a negative c would make c >> 4 a bad index. "é" is C3 A9 and
  // becomes %C3%A9.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool HasFailedLine(const std::string& output) {
  size_t at = 0;
  // After a final line feed `at` equals size(), which compare accepts; a larger position would
  // throw. Only line starts are tested, so the same words inside a line do not match.
  while (at <= output.size()) {
    if (output.compare(at, sizeof kReportFailedLine - 1, kReportFailedLine) == 0) return true;
    if (output.compare(at, sizeof kCopyFailedLine - 1, kCopyFailedLine) == 0) return true;
    size_t nl = output.find('\n', at);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return false;
}

}  // namespace

size_t CharCount(const std::string& utf8) { return CharStarts(utf8).size(); }

std::string FirstChars(const std::string& utf8, size_t n) {
  std::vector<size_t> st = CharStarts(utf8);
  // The early return also keeps st[n] inside the vector.
  if (n >= st.size()) return utf8;
  return utf8.substr(0, st[n]);
}

std::string LastChars(const std::string& utf8, size_t n) {
  std::vector<size_t> st = CharStarts(utf8);
  if (n >= st.size()) return utf8;
  return utf8.substr(st[st.size() - n]);
}

// ---- the diagnostic report

std::vector<std::string> ReportArgs(bool isBugReport) {
  if (isBugReport) return {"report", "-q"};
  return {"report"};
}

DiagOutcome DiagReportOutcome(bool isBugReport, const ToolRun& run) {
  DiagOutcome o;
  if (!run.launched) {
    o.state = DiagState::error;
    o.message = run.launchError;
    return o;
  }
  if (run.status != 0) {
    o.state = DiagState::error;
    o.message = "(status " + std::to_string(run.status) + ")\n" + run.output;
    return o;
  }
  // Comes after the launch and status checks, so a bug report whose tool failed still shows an
  // error. The state stays loading here, and a filled pageUrl marks success.
  if (isBugReport) {
    // The page gets the output as it is, the failure line included: the user still reports
    // the bug.
    o.pageUrl = BugPageUrl(kBugReportPageUrl, run.output);
    return o;
  }
  if (HasFailedLine(run.output)) {
    o.state = DiagState::error;
    o.message = run.output;
    return o;
  }
  o.state = DiagState::done;
  return o;
}

std::string CutDiag(const std::string& output) {
  if (CharCount(output) <= kMaxDiagChars) return output;
  static const std::string kCut = "\n…\n";
  // The marker is 3 characters, which leaves 1997: at most 998 for the tail, the rest for the
  // head.
  const size_t budget = kMaxDiagChars - CharCount(kCut);
  // Whole lines from the end (the link is on the last lines) up to half the room, then the
  // start of the output in the rest.
  std::string tail;
  size_t end = output.size();
  while (end > 0) {
    // A line's own line feed sits at end - 1, so the search starts at end - 2 to find the one
    // before it.
    size_t from = output.rfind('\n', end - 1 > 0 ? end - 2 : 0);
    from = (from == std::string::npos || end < 2) ? 0 : from + 1;
    std::string line = output.substr(from, end - from);
    if (CharCount(line) + CharCount(tail) > budget / 2) break;
    tail = line + tail;
    end = from;
  }
  // Reached when the last line alone is over 998 characters. For 5000 letters on one line, the
  // tail takes 998 and the head 999, making 2000 with the marker.
  if (tail.empty()) tail = LastChars(output, budget / 2);
  std::string head = FirstChars(output, budget - CharCount(tail));
  while (!head.empty() && head.back() == '\n') head.pop_back();
  return head + kCut + tail;
}

std::string BugPageUrl(const std::string& page, const std::string& output) {
  std::string base = page.substr(0, page.find_first_of("?#"));
  // Cutting before encoding means no %XX escape can be split.
  return base + "?diag=" + PercentEncode(CutDiag(output));
}

// ---- feedback

bool FeedbackSendEnabled(const std::string& text, bool inProgress) {
  if (inProgress) return false;
  size_t n = CharCount(text);
  return n >= kFeedbackMinChars && n <= kFeedbackMaxChars;
}

std::string FeedbackBody(const std::string& text, const std::string& email) {
  // The ordered type keeps insertion order; plain nlohmann::json would sort "email" before "text".
  nlohmann::ordered_json j;
  j["text"] = text;
  j["email"] = email;
  // With `replace`, invalid UTF-8 becomes U+FFFD; the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string FeedbackUrl(const std::string& apiBase) {
  size_t scheme = apiBase.find("://");
  size_t hostEnd =
      scheme == std::string::npos ? std::string::npos : apiBase.find_first_of("/?#", scheme + 3);
  return apiBase.substr(0, hostEnd) + kFeedbackPath;
}

std::string FeedbackHttpError(int status) {
  if (status < 0) return "The server’s reply was not an HTTP response.";
  return "The server answered with HTTP status " + std::to_string(status) + ".";
}

std::string FeedbackErrorLine(const std::string& description) {
  return "Failed to send: " + description;
}

// ---- the Docker migration

std::vector<std::string> MigrationArgs() {
  return {"migrate", "docker", "--format", "json", "--force"};
}

bool MigrationNeedsConfirm(const DockerCounts& c) {
  for (const std::optional<size_t>& n : {c.containers, c.images, c.volumes}) {
    if (!n || *n > 0) return true;
  }
  return false;
}

void MigrationRun::LaunchFailed(const std::string& description) {
  errors_.push_back("Failed to run migration: " + description);
  // Neither event will follow a failed launch, so both are marked as seen. exitStatus_ keeps its
  // initial -1.
  outputEnded_ = exited_ = true;
  Finish();
}

void MigrationRun::Line(const std::string& line) {
  // Passing false turns parse exceptions off; text that is not JSON comes back as discarded and is
  // kept verbatim as an error.
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    errors_.push_back(line);
    return;
  }
  auto str = [&](const char* key) -> std::string {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : "";
  };
  const std::string level = str("level");
  // Percent becomes a fraction, 42.5 to 0.425. Returning here leaves the status line as it was.
  if (auto p = j.find("progress"); p != j.end() && p->is_number()) {
    progress_ = p->get<double>() / 100.0;
    return;
  }
  // Only true counts; "started":false goes on to the level checks below.
  if (auto s = j.find("started"); s != j.end() && s->is_boolean() && s->get<bool>()) {
    started_ = true;
    return;
  }
  if (level == "error") {
    errors_.push_back(str("msg"));
  } else if (level == "info") {
    statusLine_ = str("msg");
  }
}

void MigrationRun::OutputEnded(const std::optional<std::string>& readError) {
  if (outputEnded_) return;
  if (readError) errors_.push_back("Failed to run migration: " + *readError);
  outputEnded_ = true;
  Finish();
}

void MigrationRun::Exited(int32_t status) {
  if (exited_) return;
  // Statuses 0 and 1 add no entry, so after them failed() depends on the other entries. The
  // leading line feed leaves a blank line before this text in ErrorsText.
  if (status >= 2) errors_.push_back("\nFailed with status " + std::to_string(status));
  exitStatus_ = status;
  exited_ = true;
  Finish();
}

void MigrationRun::Finish() {
  if (outputEnded_ && exited_) done_ = true;
}

std::string MigrationRun::ErrorsText() const {
  std::string out;
  for (size_t i = 0; i < errors_.size(); ++i) {
    if (i) out += '\n';
    out += errors_[i];
  }
  return out;
}

std::string MigrationRun::AlertTitle() const {
  return started_ ? "Some data couldn’t be migrated" : "Failed to start migration";
}

std::string MigrationRun::AlertMessage() const {
  std::string text = ErrorsText();
  // Cutting by characters keeps UTF-8 sequences whole. A cut message has 1250 + 1 + 1250 = 2501
  // characters.
  if (CharCount(text) <= kMigrationAlertMaxChars) return text;
  return FirstChars(text, kMigrationAlertKeepChars) + "…" +
         LastChars(text, kMigrationAlertKeepChars);
}

state::VmError MigrationRun::Report() const {
  // Takes the full error text, not the shortened alert message.
  return state::VmError::dockerMigrationError(exitStatus_, ErrorsText());
}

}  // namespace app::reports
