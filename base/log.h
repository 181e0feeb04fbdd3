// File: base/log.h
//
// The text logger of the service and the command-line tool. This file defines
//
//   base::Logger     formats entries as one text line each and writes them to a sink;
//   base::LogField   a key=value field of an entry;
//   base::LogSink    where lines go: FdLogSink (standard error, a log file), MemoryLogSink
//                    (tests), or your own;
//   DefaultLogger()  the process-wide logger, and LogInfo(), LogError(), ... that use it;
//   RedactUrl()      URL credentials masked, so that callers never log a password.
//
// A line is the prefix, a time stamp (local time: two-digit month, a dash, two-digit day, a
// blank, hours:minutes:seconds on the 24-hour clock), the level, the message and the fields:
//
//   🌲 vodu | 12-15 20:13:36 INFO  Received signal, requesting stop
//   🌲 vodu | 12-15 20:13:36 ERROR host forward failed error="listen tcp: address in use"
//   spec=tcp:2223
//
// Example:
//
//   base::LogInfo("using proxy: http", {{"host", host}, {"port", port}});
//   base::LogError("VM graceful stop failed", {{"error", err}});
//
// Contract:
// - Thread-safe: any task may log at any time, and the level, sink, prefix and colour may be
//   changed while others log. Each line reaches the sink in one Write call, so lines from
//   several tasks never interleave within a line.
// - Levels trace < debug < info < warn < error < fatal < panic; the default shows info and up.
//   No level ends the process or throws: refusals and faults are the caller's business.
// - Messages are written as given except that control characters (a newline from a peer's
//   text, say) are escaped, so one entry is always one line. A field value is quoted (with \"
//   and \\ escapes) when it is empty or contains a blank, '=', '"' or a control character.
// - Nothing here looks for secrets in messages: pass URLs through RedactUrl / RedactUrlsIn and
//   never put passwords or keys in fields.
#ifndef TAMS_BASE_LOG_H_
#define TAMS_BASE_LOG_H_

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace base {

enum class LogLevel : uint8_t { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kPanic };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "PANIC".
std::string_view LogLevelName(LogLevel level);
// Parses "trace" .. "panic" (any case; "warning" too). nullopt for anything else.
std::optional<LogLevel> ParseLogLevel(std::string_view text);

// Go-style duration text: "0s", "250ms", "1.5s", "2m30s", "1h0m0s".
std::string FormatDuration(Duration d);

// One key=value field. Values convert from text, numbers, booleans, durations and Errors.
struct LogField {
  LogField(std::string_view k, std::string_view v) : key(k), value(v) {}
  LogField(std::string_view k, const std::string& v) : key(k), value(v) {}
  LogField(std::string_view k, const char* v) : key(k), value(v == nullptr ? "" : v) {}
  LogField(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <class N>
    requires(std::is_integral_v<N> && !std::same_as<N, bool> && !std::same_as<N, char>)
  LogField(std::string_view k, N v) : key(k), value(std::to_string(v)) {}
  LogField(std::string_view k, double v);
  LogField(std::string_view k, char v) : key(k), value(1, v) {}
  LogField(std::string_view k, const Error& e) : key(k), value(e.message()) {}
  template <class Rep, class Period>
  LogField(std::string_view k, std::chrono::duration<Rep, Period> d)
      : key(k), value(FormatDuration(std::chrono::duration_cast<Duration>(d))) {}

  std::string key;
  std::string value;
};

using LogFields = std::vector<LogField>;

// Receives whole lines (ending in '\n'). Implementations must be thread-safe.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;
  // Whether the output is a terminal (for ColourMode::kAuto).
  virtual bool IsTerminal() const { return false; }
};

// Writes each line with write(2) to a file descriptor, retrying short writes and EINTR. Errors
// are counted, never raised (there is nowhere left to report them).
class FdLogSink final : public LogSink {
 public:
  // Borrows `fd`: it must stay open while the sink is in use.
  explicit FdLogSink(int fd);
  // Owns `fd` and closes it with the sink.
  explicit FdLogSink(UniqueFd fd);
  FdLogSink(const FdLogSink&) = delete;
  FdLogSink& operator=(const FdLogSink&) = delete;

  // Opens (creating with mode 0644) `path` for appending.
  static Result<std::shared_ptr<FdLogSink>> OpenFile(const std::string& path);

  void Write(std::string_view line) override;
  bool IsTerminal() const override;
  uint64_t errors() const { return errors_.load(std::memory_order_relaxed); }

 private:
  const UniqueFd owned_;
  const int fd_;
  std::atomic<uint64_t> errors_{0};
};

// Standard error, shared.
std::shared_ptr<LogSink> StderrLogSink();

// Keeps the lines in memory, for tests.
class MemoryLogSink final : public LogSink {
 public:
  void Write(std::string_view line) override TAMS_LOCKS_EXCLUDED(mu_);
  // The lines written so far, without their final '\n'.
  std::vector<std::string> lines() const TAMS_LOCKS_EXCLUDED(mu_);
  std::string text() const TAMS_LOCKS_EXCLUDED(mu_);
  void Clear() TAMS_LOCKS_EXCLUDED(mu_);

 private:
  mutable Mutex mu_;
  std::string text_ TAMS_GUARDED_BY(mu_);
};

enum class ColourMode { kAuto, kAlways, kNever };

struct LoggerOptions {
  // Put before every line. The service uses "🌲 vodu | "; a program may choose its own.
  std::string prefix = "🌲 vodu | ";
  LogLevel level = LogLevel::kInfo;
  // Where lines go; null means standard error.
  std::shared_ptr<LogSink> sink;
  // The prefix is coloured bold green when the sink is a terminal (kAuto) or always.
  ColourMode colour = ColourMode::kAuto;
  // Time stamps come from this clock's wall time. Must outlive the logger.
  Clock* clock = Clock::Real();
  // Time stamps in UTC instead of the local time zone (for tests and tools).
  bool utc = false;
};

class Logger {
 public:
  explicit Logger(LoggerOptions options = {});
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool Enabled(LogLevel level) const { return level >= level_.load(std::memory_order_relaxed); }
  void Log(LogLevel level, std::string_view message, std::initializer_list<LogField> fields = {});
  void Log(LogLevel level, std::string_view message, const LogFields& fields);

  void Trace(std::string_view m, std::initializer_list<LogField> f = {}) {
    Log(LogLevel::kTrace, m, f);
  }
  void Debug(std::string_view m, std::initializer_list<LogField> f = {}) {
    Log(LogLevel::kDebug, m, f);
  }
  void Info(std::string_view m, std::initializer_list<LogField> f = {}) {
    Log(LogLevel::kInfo, m, f);
  }
  void Warn(std::string_view m, std::initializer_list<LogField> f = {}) {
    Log(LogLevel::kWarn, m, f);
  }
  void Error(std::string_view m, std::initializer_list<LogField> f = {}) {
    Log(LogLevel::kError, m, f);
  }
  void Fatal(std::string_view m, std::initializer_list<LogField> f = {}) {
    Log(LogLevel::kFatal, m, f);
  }
  void Panic(std::string_view m, std::initializer_list<LogField> f = {}) {
    Log(LogLevel::kPanic, m, f);
  }

  // Writes `line` (a '\n' is added) to the sink as it is, without prefix or time stamp: for text
  // that carries its own prefix, such as copied console lines.
  void WriteRaw(std::string_view line);

  // The line Log would write at this moment, with its final '\n'.
  std::string FormatLine(LogLevel level, std::string_view message, const LogField* fields,
                         size_t n) const;

  void SetLevel(LogLevel level) { level_.store(level, std::memory_order_relaxed); }
  LogLevel level() const { return level_.load(std::memory_order_relaxed); }
  void SetSink(std::shared_ptr<LogSink> sink) TAMS_LOCKS_EXCLUDED(mu_);
  void SetPrefix(std::string prefix) TAMS_LOCKS_EXCLUDED(mu_);
  void SetColour(ColourMode mode) TAMS_LOCKS_EXCLUDED(mu_);

 private:
  struct Config {
    std::string prefix;  // with colour codes when coloured
    std::shared_ptr<LogSink> sink;
  };
  std::shared_ptr<const Config> Snapshot() const TAMS_LOCKS_EXCLUDED(mu_);
  void Rebuild() TAMS_REQUIRES(mu_);

  Clock* const clock_;
  const bool utc_;
  std::atomic<LogLevel> level_;
  mutable Mutex mu_;
  std::string prefix_ TAMS_GUARDED_BY(mu_);
  std::shared_ptr<LogSink> sink_ TAMS_GUARDED_BY(mu_);
  ColourMode colour_ TAMS_GUARDED_BY(mu_);
  std::shared_ptr<const Config> config_ TAMS_GUARDED_BY(mu_);
};

// The process-wide logger: prefix "🌲 vodu | ", info level, standard error. Never destroyed.
Logger& DefaultLogger();

inline void LogTrace(std::string_view m, std::initializer_list<LogField> f = {}) {
  DefaultLogger().Trace(m, f);
}
inline void LogDebug(std::string_view m, std::initializer_list<LogField> f = {}) {
  DefaultLogger().Debug(m, f);
}
inline void LogInfo(std::string_view m, std::initializer_list<LogField> f = {}) {
  DefaultLogger().Info(m, f);
}
inline void LogWarn(std::string_view m, std::initializer_list<LogField> f = {}) {
  DefaultLogger().Warn(m, f);
}
inline void LogError(std::string_view m, std::initializer_list<LogField> f = {}) {
  DefaultLogger().Error(m, f);
}
inline void LogFatal(std::string_view m, std::initializer_list<LogField> f = {}) {
  DefaultLogger().Fatal(m, f);
}
inline void LogPanic(std::string_view m, std::initializer_list<LogField> f = {}) {
  DefaultLogger().Panic(m, f);
}

// Masks the password of a URL's user information: "http://bob:s3cret@proxy:3128/" becomes
// "http://bob:xxxxx@proxy:3128/". A URL without a password, or text that is not a URL, comes
// back unchanged.
std::string RedactUrl(std::string_view url);
// RedactUrl applied to every "scheme://user:password@" inside free text (error messages that
// quote a URL).
std::string RedactUrlsIn(std::string_view text);

}  // namespace base

#endif  // TAMS_BASE_LOG_H_
