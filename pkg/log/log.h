// File: pkg/log/log.h
//
// The network stack's own small logger: three levels, a process-wide logger, a fixed header line,
// a writer that survives non-blocking outputs and counts lost messages, and a rate-limited logger.
//
//   pkg::log::Infof("nic %d: address %s added", id, addr.c_str());
//   pkg::log::Debugf("ErrorTarget triggered.");
//
//   // Keep the stack's package-level messages in memory, within a bound:
//   auto ring = std::make_shared<pkg::log::BoundedBuffer>(64 * 1024);
//   pkg::log::SetTarget(std::make_shared<pkg::log::VarnickEmitter>(
//       std::make_shared<pkg::log::Writer>(ring)));
//
//   static auto* raw_refusal = pkg::log::BasicRateLimitedLogger(std::chrono::seconds(60));
//   raw_refusal->Infof("raw endpoints are not supported");    // at most one line a minute
//
// Line format (VarnickEmitter), one write per line, local time:
//   I0304 09:05:03.000123     123 conn.cc:42] message
//   (level letter W/I/D/?, month, day, time to the microsecond, pid right-aligned in 7 columns,
//    base name of the source file and the line of the logging statement)
//
// Contract:
// - A message below the logger's level costs one comparison and no formatting.
// - Formats are printf-style. Source positions are captured at the call site.
// - The current logger is replaced as a whole (`SetTarget`) and read atomically; the level is
//   read and replaced atomically. Loggers are never destroyed: a rate-limited logger keeps the
//   logger that was current when it was made, and keeps writing to its target.
// - Output errors are counted, not returned to the caller; the next message that is written
//   successfully is followed by "\n*** Dropped N log messages ***\n". A non-blocking output that
//   is momentarily full (EAGAIN) is retried until the line is written.
// - `BoundedBuffer` keeps only its last `capacity` bytes, so an in-memory target never grows
//   without bound.
//
// Thread safety: everything here may be used from any thread.
#ifndef TAMS_PKG_LOG_LOG_H_
#define TAMS_PKG_LOG_LOG_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pkg/io/io.h"
#include "pkg/sync/mutex.h"

namespace pkg::log {

// Higher values log more.
using Level = uint32_t;
inline constexpr Level kWarning = 0;
inline constexpr Level kInfo = 1;
inline constexpr Level kDebug = 2;

// "Warning", "Info", "Debug", else "Invalid level: N".
std::string LevelString(Level level);
// "\"warning\"", "\"info\"", "\"debug\""; any other level fails with "unknown level N".
base::Result<std::string> MarshalLevelJSON(Level level);
// Accepts exactly 0, 1, 2, "warning", "info", "debug" (with the quotes); anything else fails
// with "unknown level <input quoted>".
base::Result<Level> UnmarshalLevelJSON(std::string_view text);

// Where a message was logged.
struct SourcePos {
  const char* file = "???";
  int line = 0;
};

// A printf format that remembers the statement that passed it.
struct Format {
  Format(const char* text, std::source_location loc = std::source_location::current())
      : text(text), pos{loc.file_name(), static_cast<int>(loc.line())} {}
  const char* text;
  SourcePos pos;
};

using Clock = std::chrono::system_clock;

// Writes one message.
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void Emit(const SourcePos& pos, Level level, Clock::time_point time,
                    std::string_view message) = 0;
};

namespace internal {
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
template <class... Args>
std::string FormatMessage(const char* format, const Args&... args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  return Sprintf(format, args...);
#pragma GCC diagnostic pop
}
}  // namespace internal

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool IsLogging(Level level) const = 0;
  // Writes a formatted message at `level` (the level test has been made by the caller).
  virtual void Log(Level level, const SourcePos& pos, std::string_view message) = 0;

  template <class... Args>
  void Debugf(Format f, const Args&... args) {
    if (IsLogging(kDebug)) Log(kDebug, f.pos, internal::FormatMessage(f.text, args...));
  }
  template <class... Args>
  void Infof(Format f, const Args&... args) {
    if (IsLogging(kInfo)) Log(kInfo, f.pos, internal::FormatMessage(f.text, args...));
  }
  template <class... Args>
  void Warningf(Format f, const Args&... args) {
    Log(kWarning, f.pos, internal::FormatMessage(f.text, args...));
  }
};

// A logger built from a level and an emitter.
class BasicLogger : public Logger {
 public:
  BasicLogger(Level level, std::shared_ptr<Emitter> emitter)
      : level_(level), emitter_(std::move(emitter)) {}
  bool IsLogging(Level level) const override { return level_.load() >= level; }
  void Log(Level level, const SourcePos& pos, std::string_view message) override;
  Level level() const { return level_.load(); }
  void SetLevel(Level level) { level_.store(level); }
  const std::shared_ptr<Emitter>& emitter() const { return emitter_; }

 private:
  std::atomic<Level> level_;
  std::shared_ptr<Emitter> emitter_;
};

// An output wrapper that is both a byte sink and an emitter (message only, no header).
class Writer : public io::Writer, public Emitter {
 public:
  explicit Writer(std::shared_ptr<io::Writer> next) : next_(std::move(next)) {}
  // Writes all of `data`, then a line feed if it does not end with one, then any pending
  // lost-message note. A failure is counted and returned with the count written so far.
  io::IoResult Write(std::span<const uint8_t> data) override;
  void Emit(const SourcePos& pos, Level level, Clock::time_point time,
            std::string_view message) override;
  int32_t DroppedForTesting() const { return errors_.load(); }

 private:
  io::IoResult WriteAll(std::span<const uint8_t> data);
  std::shared_ptr<io::Writer> next_;
  sync::Mutex mu_;
  std::atomic<int32_t> errors_{0};  // messages lost since the last note
};

// Writes the header line and the message into a Writer.
class VarnickEmitter : public Emitter {
 public:
  explicit VarnickEmitter(std::shared_ptr<Writer> writer) : writer_(std::move(writer)) {}
  void Emit(const SourcePos& pos, Level level, Clock::time_point time,
            std::string_view message) override;
  io::IoResult Write(std::span<const uint8_t> data) { return writer_->Write(data); }

 private:
  std::shared_ptr<Writer> writer_;
};

// A byte sink over a file descriptor (standard error by default).
class FdSink : public io::Writer {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  io::IoResult Write(std::span<const uint8_t> data) override;

 private:
  int fd_;
};

// An in-memory byte sink that keeps only the last `capacity` bytes written.
class BoundedBuffer : public io::Writer {
 public:
  explicit BoundedBuffer(size_t capacity);
  io::IoResult Write(std::span<const uint8_t> data) override;
  // The bytes kept, oldest first.
  std::string Contents() const;
  size_t capacity() const { return buf_.size(); }

 private:
  mutable sync::Mutex mu_;
  std::string buf_;
  size_t start_ = 0;  // index of the oldest byte
  size_t size_ = 0;
};

// The current process-wide logger.
BasicLogger& Current();
// Makes a new current logger with the current level and `emitter`.
void SetTarget(std::shared_ptr<Emitter> emitter);
// A logger that passes at most one message per `every` (unlimited when every <= 0) to the logger
// that is current now. `now` is the monotonic clock (injectable for tests). Never freed.
Logger* BasicRateLimitedLogger(std::chrono::nanoseconds every,
                               std::function<std::chrono::nanoseconds()> now = nullptr);

template <class... Args>
void Debugf(Format f, const Args&... args) {
  Current().Debugf(f, args...);
}
template <class... Args>
void Infof(Format f, const Args&... args) {
  Current().Infof(f, args...);
}
template <class... Args>
void Warningf(Format f, const Args&... args) {
  Current().Warningf(f, args...);
}

}  // namespace pkg::log

#endif  // TAMS_PKG_LOG_LOG_H_
