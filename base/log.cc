/*
 * Formats log entries as single text lines for a sink, formats durations, and masks passwords in
 * URLs. Log drops entries whose level is not enabled, has FormatLine build the line from prefix,
 * time, level, message and fields, and writes it to the sink of the current Config. mu_ guards the
 * settings; each setter calls Rebuild, which publishes a fresh Config, and Log fetches it through
 * Snapshot, so mu_ is not held during a write. The redaction functions stand apart: Log does not
 * call them, so a caller must redact a text before logging it.
 */
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace base {

namespace {

constexpr std::string_view kGreenBold = "\x1b[32;1m";
constexpr std::string_view kReset = "\x1b[0m";

bool NeedsQuoting(std::string_view v) {
  if (v.empty()) return true;
  // Unsigned, so that bytes of 0x80 and up, as in UTF-8 text, do not compare as negative and pass
  // for control characters.
  for (unsigned char c : v) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
  }
  return false;
}

void AppendEscaped(std::string* out, unsigned char c) {
  switch (c) {
    case '\n':
      *out += "\\n";
      return;
    case '\r':
      *out += "\\r";
      return;
    case '\t':
      *out += "\\t";
      return;
    default: {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\x%02x", c);
      *out += buf;
    }
  }
}

// Message text: as given, but control characters escaped so that an entry stays one line.
void AppendMessage(std::string* out, std::string_view m) {
  for (unsigned char c : m) {
    if (c < ' ' || c == 0x7f) {
      AppendEscaped(out, c);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
}

// Writes v bare unless NeedsQuoting asks for quotes: a b"c becomes "a b\"c", and an empty value
// becomes "" so that it stays visible after the '='.
void AppendValue(std::string* out, std::string_view v) {
  if (!NeedsQuoting(v)) {
    out->append(v);
    return;
  }
  out->push_back('"');
  for (unsigned char c : v) {
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else if (c < ' ' || c == 0x7f) {
      AppendEscaped(out, c);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
  out->push_back('"');
}

// Keys are ours, but keep them from breaking the line layout all the same.
void AppendKey(std::string* out, std::string_view k) {
  if (k.empty()) {
    *out += "_";
    return;
  }
  for (unsigned char c : k) {
    // Replaced rather than escaped: a b=c becomes a_b_c, so the first '=' after the start of a key
    // ends it.
    out->push_back(c <= ' ' || c == '=' || c == '"' || c == 0x7f ? '_' : static_cast<char>(c));
  }
}

// "%g"-style number without trailing zeros ("1.5", "0.25", "100").
std::string FormatNumber(double v) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.6g", v);
  return buf;
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace:
      return "TRACE";
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kFatal:
      return "FATAL";
    case LogLevel::kPanic:
      return "PANIC";
  }
  return "?";
}

std::optional<LogLevel> ParseLogLevel(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  struct Name {
    std::string_view text;
    LogLevel level;
  };
  static constexpr Name kNames[] = {
      {"trace", LogLevel::kTrace}, {"debug", LogLevel::kDebug},  {"info", LogLevel::kInfo},
      {"warn", LogLevel::kWarn},   {"warning", LogLevel::kWarn}, {"error", LogLevel::kError},
      {"fatal", LogLevel::kFatal}, {"panic", LogLevel::kPanic},
  };
  for (const Name& n : kNames) {
    if (lower == n.text) return n.level;
  }
  return std::nullopt;
}

std::string FormatDuration(Duration d) {
  using std::chrono::nanoseconds;
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign;
  uint64_t u;
  if (ns < 0) {
    sign = "-";
    // Negating the smallest int64_t would overflow, so the value is raised by one before the
    // negation and the one is added back unsigned.
    u = static_cast<uint64_t>(-(ns + 1)) + 1;
  } else {
    u = static_cast<uint64_t>(ns);
  }
  // Below one second: the largest unit that keeps the number >= 1, with up to 3 decimals.
  auto fraction = [](uint64_t v, uint64_t unit, const char* suffix) {
    std::string s = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest != 0) {
      // Adding unit keeps the leading zeros: for 1050000 ns in ms, rest is 50000, the sum 1050000
      // loses its first digit to give 050000, and trimming leaves 05, so the result is 1.05ms.
      std::string digits = std::to_string(rest + unit).substr(1);  // zero-padded
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      s += "." + digits;
    }
    return s + suffix;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fraction(u, 1000, "µs");
  if (u < 1000000000) return sign + fraction(u, 1000000, "ms");
  uint64_t secs = u / 1000000000, sub = u % 1000000000;
  // Takes only the seconds within the minute, plus the part below a second: 90.5 s gives 30.5s
  // here and 1m30.5s in the end. Smaller units stay even when zero, so 3600 s is 1h0m0s.
  std::string sec_text = fraction(secs % 60 * 1000000000 + sub, 1000000000, "s");
  if (secs < 60) return sign + sec_text;
  uint64_t mins = secs / 60;
  if (mins < 60) return sign + std::to_string(mins) + "m" + sec_text;
  return sign + std::to_string(mins / 60) + "h" + std::to_string(mins % 60) + "m" + sec_text;
}

LogField::LogField(std::string_view k, double v) : key(k), value(FormatNumber(v)) {}

// ---------------------------------------------------------------------------------------------
// Sinks

FdLogSink::FdLogSink(int fd) : fd_(fd) {}

// Owns the descriptor. fd_ is read from owned_, so the class must declare owned_ first: members
// are initialised in declaration order.
FdLogSink::FdLogSink(UniqueFd fd) : owned_(std::move(fd)), fd_(owned_.get()) {}

Result<std::shared_ptr<FdLogSink>> FdLogSink::OpenFile(const std::string& path) {
  // O_APPEND puts each write at the current end of the file, so several writers do not overwrite
  // each other's lines.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd.valid()) return Error::FromErrno(errno, "open log file " + path);
  return std::make_shared<FdLogSink>(std::move(fd));
}

// Loops because write may take only part of the line. An interrupted call is repeated; any other
// error is counted in errors_ and drops the rest of the line, as the caller gets no error back.
void FdLogSink::Write(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      errors_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

bool FdLogSink::IsTerminal() const { return ::isatty(fd_) == 1; }

std::shared_ptr<LogSink> StderrLogSink() {
  static const std::shared_ptr<LogSink> sink = std::make_shared<FdLogSink>(STDERR_FILENO);
  return sink;
}

void MemoryLogSink::Write(std::string_view line) {
  MutexLock lock(&mu_);
  text_.append(line);
}

std::vector<std::string> MemoryLogSink::lines() const {
  MutexLock lock(&mu_);
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text_.size()) {
    size_t nl = text_.find('\n', pos);
    // A last line without a newline still counts; pos then passes the end and the loop stops.
    if (nl == std::string::npos) nl = text_.size();
    out.push_back(text_.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

std::string MemoryLogSink::text() const {
  MutexLock lock(&mu_);
  return text_;
}

void MemoryLogSink::Clear() {
  MutexLock lock(&mu_);
  text_.clear();
}

// ---------------------------------------------------------------------------------------------
// Logger

Logger::Logger(LoggerOptions options)
    : clock_(options.clock), utc_(options.utc), level_(options.level) {
  MutexLock lock(&mu_);
  prefix_ = std::move(options.prefix);
  sink_ = options.sink ? std::move(options.sink) : StderrLogSink();
  colour_ = options.colour;
  Rebuild();
}

// Call with mu_ held. Builds a new Config instead of changing the current one, which a running Log
// may still be reading. The terminal test runs only here, so with kAuto the colour is settled
// until the next setter call.
void Logger::Rebuild() {
  auto c = std::make_shared<Config>();
  bool coloured =
      colour_ == ColourMode::kAlways || (colour_ == ColourMode::kAuto && sink_->IsTerminal());
  if (coloured && !prefix_.empty()) {
    c->prefix = std::string(kGreenBold) + prefix_ + std::string(kReset);
  } else {
    c->prefix = prefix_;
  }
  c->sink = sink_;
  config_ = std::move(c);
}

std::shared_ptr<const Logger::Config> Logger::Snapshot() const {
  MutexLock lock(&mu_);
  return config_;
}

void Logger::SetSink(std::shared_ptr<LogSink> sink) {
  MutexLock lock(&mu_);
  sink_ = sink ? std::move(sink) : StderrLogSink();
  Rebuild();
}

void Logger::SetPrefix(std::string prefix) {
  MutexLock lock(&mu_);
  prefix_ = std::move(prefix);
  Rebuild();
}

void Logger::SetColour(ColourMode mode) {
  MutexLock lock(&mu_);
  colour_ = mode;
  Rebuild();
}

std::string Logger::FormatLine(LogLevel level, std::string_view message, const LogField* fields,
                               size_t n) const {
  std::shared_ptr<const Config> c = Snapshot();
  std::string line = c->prefix;

  std::time_t t = std::chrono::system_clock::to_time_t(clock_->WallNow());
  std::tm tm{};
  if (utc_) {
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  char stamp[32];
  // Months count from 0 in tm, hence the + 1. The year is left out: 7 March, 14:05:09 gives "03-07
  // 14:05:09 ".
  std::snprintf(stamp, sizeof(stamp), "%02d-%02d %02d:%02d:%02d ", tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  line += stamp;

  std::string_view name = LogLevelName(level);
  line += name;
  line.append(name.size() < 5 ? 5 - name.size() : 0, ' ');  // align the messages
  line += ' ';
  AppendMessage(&line, message);
  for (size_t i = 0; i < n; ++i) {
    line += ' ';
    AppendKey(&line, fields[i].key);
    line += '=';
    AppendValue(&line, fields[i].value);
  }
  line += '\n';
  return line;
}

void Logger::Log(LogLevel level, std::string_view message, std::initializer_list<LogField> fields) {
  if (!Enabled(level)) return;
  std::string line = FormatLine(level, message, fields.begin(), fields.size());
  // The temporary from Snapshot keeps the Config and its sink alive until Write returns, even if
  // SetSink replaces them meanwhile.
  Snapshot()->sink->Write(line);
}

void Logger::Log(LogLevel level, std::string_view message, const LogFields& fields) {
  if (!Enabled(level)) return;
  std::string line = FormatLine(level, message, fields.data(), fields.size());
  Snapshot()->sink->Write(line);
}

// Skips the level check, prefix, time and escaping: the text goes out as given, plus a newline.
void Logger::WriteRaw(std::string_view line) {
  std::string l(line);
  l += '\n';
  Snapshot()->sink->Write(l);
}

Logger& DefaultLogger() {
  // Never deleted, so destructors of static objects can still log during exit.
  static Logger* const logger = new Logger();
  return *logger;
}

// ---------------------------------------------------------------------------------------------
// Redaction

namespace {

constexpr std::string_view kMask = "xxxxx";

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Redacts the user information of the URL whose authority starts at text[start] (just after
// "://"); appends to `out` and returns the index just past what it consumed. The URL runs to the
// next blank or quote; its user information is what precedes the last '@' in it. Searching the
// whole URL rather than stopping at the first '/' also masks a password that holds an unescaped
// '/', '?' or '#', at the cost of masking a little too much in the rare URL with a port and an
// '@' in its path.
size_t RedactAuthority(std::string_view text, size_t start, std::string* out) {
  size_t end = start;
  while (end < text.size()) {
    char c = text[end];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '>' ||
        c == '<') {
      break;
    }
    ++end;
  }
  std::string_view url = text.substr(start, end - start);
  size_t at = url.rfind('@');
  // Without an '@', or without a ':' before it, there is no password part and the URL is copied
  // whole.
  size_t colon = at == std::string_view::npos ? at : url.substr(0, at).find(':');
  if (colon == std::string_view::npos) {
    out->append(url);
    return end;
  }
  // Cuts at the first ':' and the last '@', so a password may hold both characters: bob:p@s:1@db
  // becomes bob:xxxxx@db. The mask has a fixed length and does not show that of the password.
  out->append(url.substr(0, colon + 1));
  out->append(kMask);
  out->append(url.substr(at));
  return end;
}

}  // namespace

// Expects text that starts with a URL: unless everything before "://" is scheme characters, it is
// returned unchanged. Whatever follows the URL is copied without a further search.
std::string RedactUrl(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::string(url);
  for (size_t i = 0; i < sep; ++i) {
    if (!IsSchemeChar(url[i])) return std::string(url);
  }
  std::string out(url.substr(0, sep + 3));
  size_t end = RedactAuthority(url, sep + 3, &out);
  out.append(url.substr(end));
  return out;
}

std::string RedactUrlsIn(std::string_view text) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    out.append(text.substr(pos, sep + 3 - pos));
    if (sep == 0 || !IsSchemeChar(text[sep - 1])) {
      pos = sep + 3;
      continue;
    }
    pos = RedactAuthority(text, sep + 3, &out);
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace base
