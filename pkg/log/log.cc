/*
 * Formats log messages and carries them to a byte sink. Log stamps the time and hands the text to
 * an emitter; the emitter with a header builds a whole line for a Writer, which pushes it into the
 * sink, ends the line and counts failures. The process-wide logger sits behind an atomic pointer
 * in a registry that also owns the loggers made by SetTarget and the rate limiter. Readers load
 * that pointer without the registry's lock, which works because replaced loggers stay in the
 * registry.
 */
#include "pkg/log/log.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/quote.h"

namespace pkg::log {

namespace internal {
// Tries a 512-byte stack buffer first: a text of 511 characters still fits with its terminator,
// while 512 takes the second pass into a string of the exact size.
std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char small[512];
  va_list copy;
  // A va_list cannot be reused once vsnprintf has walked it, so the first pass uses a copy and
  // leaves `args` for the second.
  va_copy(copy, args);
  int n = vsnprintf(small, sizeof(small), format, copy);
  va_end(copy);
  std::string s;
  if (n < 0) {
    // On a formatting error the raw format is kept, so that some text still reaches the log.
    s = format;
  } else if (static_cast<size_t>(n) < sizeof(small)) {
    s.assign(small, n);
  } else {
    s.resize(n);
    vsnprintf(s.data(), n + 1, format, args);
  }
  va_end(args);
  return s;
}
}  // namespace internal

std::string LevelString(Level level) {
  switch (level) {
    case kWarning:
      return "Warning";
    case kInfo:
      return "Info";
    case kDebug:
      return "Debug";
  }
  return "Invalid level: " + std::to_string(level);
}

base::Result<std::string> MarshalLevelJSON(Level level) {
  switch (level) {
    case kWarning:
      return std::string("\"warning\"");
    case kInfo:
      return std::string("\"info\"");
    case kDebug:
      return std::string("\"debug\"");
  }
  return base::MakeError(base::ErrorKind::kInvalidArgument, "unknown level ", level);
}

// Compares the raw text without trimming or case folding. Numbers are accepted here, although
// MarshalLevelJSON writes names.
base::Result<Level> UnmarshalLevelJSON(std::string_view text) {
  if (text == "0" || text == "\"warning\"") return kWarning;
  if (text == "1" || text == "\"info\"") return kInfo;
  if (text == "2" || text == "\"debug\"") return kDebug;
  return base::MakeError(base::ErrorKind::kInvalidArgument, "unknown level ", base::Quote(text));
}

void BasicLogger::Log(Level level, const SourcePos& pos, std::string_view message) {
  emitter_->Emit(pos, level, Clock::now(), message);
}

// Repeats until the sink has taken all of `data`: if it accepts 4 of 10 bytes, the next call
// starts at offset 4. Empty data returns success without a write.
io::IoResult Writer::WriteAll(std::span<const uint8_t> data) {
  size_t n = 0;
  while (n < data.size()) {
    io::IoResult r = next_->Write(data.subspan(n));
    // Counted before the error is examined, so bytes taken by a failing write are not sent twice.
    n += r.n;
    if (r.err == io::IoError::kNone) continue;
    if (r.err == io::IoError::kOther && (r.sys_errno == EAGAIN || r.sys_errno == EWOULDBLOCK)) {
      // A non-blocking output that is momentarily full: let it drain.
      std::this_thread::yield();
      continue;
    }
    {
      // The lock keeps this increment from falling between the load and the reset in Write, which
      // would erase it unreported.
      std::lock_guard l(mu_);
      errors_.fetch_add(1);
    }
    r.n = n;
    return r;
  }
  return io::IoResult{n};
}

io::IoResult Writer::Write(std::span<const uint8_t> data) {
  io::IoResult r = WriteAll(data);
  if (r.err != io::IoError::kNone) return r;
  // Empty data also gets a line feed. Its result is left out of the return value, which speaks for
  // the caller's bytes, but a failure still raises `errors_`.
  if (data.empty() || data.back() != '\n') {
    static const uint8_t kNewline[] = {'\n'};
    (void)WriteAll(kNewline);
  }
  // The unlocked test spares the usual case the mutex. The count is read again under the lock
  // because another thread may have reported it meanwhile.
  if (errors_.load() > 0) {
    std::lock_guard l(mu_);
    int32_t e = errors_.load();
    if (e > 0) {
      std::string note = "\n*** Dropped " + std::to_string(e) + " log messages ***\n";
      // Goes straight to the sink, since WriteAll takes `mu_` on failure and this thread already
      // holds it.
      io::IoResult nr = next_->Write(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(note.data()), note.size()));
      if (nr.err == io::IoError::kNone && nr.n == note.size()) errors_.store(0);
    }
  }
  return r;
}

void Writer::Emit(const SourcePos&, Level, Clock::time_point, std::string_view message) {
  (void)Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
}

namespace {

int Pid() {
  static const int pid = getpid();
  return pid;
}

const char* BaseName(const char* file) {
  const char* slash = std::strrchr(file, '/');
  return slash ? slash + 1 : file;
}

}  // namespace

void VarnickEmitter::Emit(const SourcePos& pos, Level level, Clock::time_point time,
                          std::string_view message) {
  char letter = '?';
  switch (level) {
    case kWarning:
      letter = 'W';
      break;
    case kInfo:
      letter = 'I';
      break;
    case kDebug:
      letter = 'D';
      break;
  }
  auto since = time.time_since_epoch();
  // Rounds down rather than toward zero, which keeps the microseconds in 0..999999 before the
  // epoch too: -0.25 s becomes second -1 and 750000 us.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  long usec = static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count());
  time_t t = static_cast<time_t>(secs.count());
  struct tm tm;
  localtime_r(&t, &tm);
  const char* file = pos.file ? BaseName(pos.file) : "???";
  // The line is assembled whole, with its line feed, so the Writer need not add one in a separate
  // write.
  std::string line =
      internal::Sprintf("%c%02d%02d %02d:%02d:%02d.%06ld % 7d %s:%d] ", letter, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, usec, Pid(), file, pos.line);
  line.append(message);
  line += '\n';
  (void)writer_->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
}

io::IoResult FdSink::Write(std::span<const uint8_t> data) {
  ssize_t n = ::write(fd_, data.data(), data.size());
  if (n < 0) return io::IoResult{0, io::IoError::kOther, errno};
  if (static_cast<size_t>(n) < data.size()) {
    return io::IoResult{static_cast<size_t>(n), io::IoError::kNone};  // the caller writes the rest
  }
  return io::IoResult{static_cast<size_t>(n)};
}

// A capacity of 0 becomes 1, because the ring index is taken modulo the size.
BoundedBuffer::BoundedBuffer(size_t capacity) : buf_(capacity == 0 ? 1 : capacity, '\0') {}

io::IoResult BoundedBuffer::Write(std::span<const uint8_t> data) {
  std::lock_guard l(mu_);
  const size_t cap = buf_.size();
  if (data.size() >= cap) {
    // Everything older than the last `cap` bytes is gone.
    std::memcpy(buf_.data(), data.data() + data.size() - cap, cap);
    start_ = 0;
    size_ = cap;
    return io::IoResult{data.size()};
  }
  // With a capacity of 4 holding "abc", writing "de" puts d at index 3 and e over a at index 0;
  // `start_` moves to 1 and the contents read "bcde".
  for (uint8_t c : data) {
    buf_[(start_ + size_) % cap] = static_cast<char>(c);
    if (size_ < cap) {
      size_++;
    } else {
      start_ = (start_ + 1) % cap;
    }
  }
  return io::IoResult{data.size()};
}

std::string BoundedBuffer::Contents() const {
  std::lock_guard l(mu_);
  std::string s;
  s.reserve(size_);
  for (size_t i = 0; i < size_; i++) s += buf_[(start_ + i) % buf_.size()];
  return s;
}

namespace {

struct Registry {
  sync::Mutex mu;  // serialises replacements
  std::atomic<BasicLogger*> current{nullptr};
  std::vector<std::unique_ptr<Logger>> all;  // loggers live for the whole process
};

// Built once, on first use, and never deleted, so code that logs during static destruction still
// finds it.
Registry& Reg() {
  static Registry* r = [] {
    auto* reg = new Registry;
    auto stderr_writer = std::make_shared<Writer>(std::make_shared<FdSink>(STDERR_FILENO));
    auto logger =
        std::make_unique<BasicLogger>(kInfo, std::make_shared<VarnickEmitter>(stderr_writer));
    reg->current.store(logger.get());
    reg->all.push_back(std::move(logger));
    return reg;
  }();
  return *r;
}

class RateLimitedLogger : public Logger {
 public:
  RateLimitedLogger(Logger* logger, std::chrono::nanoseconds every,
                    std::function<std::chrono::nanoseconds()> now)
      : logger_(logger), every_(every), now_(std::move(now)) {}

  bool IsLogging(Level level) const override { return logger_->IsLogging(level); }
  // Infof and Debugf test the level before calling this, so a message they filter out uses up no
  // token.
  void Log(Level level, const SourcePos& pos, std::string_view message) override {
    if (TakeToken()) logger_->Log(level, pos, message);
  }

 private:
  // A bucket of at most one token that starts full and refills at one token per `every_`.
  bool TakeToken() {
    if (every_.count() <= 0) return true;
    std::lock_guard l(mu_);
    std::chrono::nanoseconds now = now_();
    // `started_` lets the first message through whatever the clock reads. `last_` moves on passed
    // messages alone, so refused ones do not lengthen the wait.
    if (!started_ || now - last_ >= every_) {
      started_ = true;
      last_ = now;
      return true;
    }
    return false;
  }

  Logger* const logger_;
  const std::chrono::nanoseconds every_;
  const std::function<std::chrono::nanoseconds()> now_;
  sync::Mutex mu_;
  bool started_ = false;
  std::chrono::nanoseconds last_{0};
};

}  // namespace

// The acquire pairs with the release in SetTarget, so a reader that sees a new pointer also sees a
// fully built logger.
BasicLogger& Current() { return *Reg().current.load(std::memory_order_acquire); }

void SetTarget(std::shared_ptr<Emitter> emitter) {
  Registry& r = Reg();
  std::lock_guard l(r.mu);
  auto logger = std::make_unique<BasicLogger>(r.current.load()->level(), std::move(emitter));
  r.current.store(logger.get(), std::memory_order_release);
  r.all.push_back(std::move(logger));
}

// Wraps the raw pointer that is current now. The registry keeps that logger alive, so a later
// SetTarget does not invalidate it.
Logger* BasicRateLimitedLogger(std::chrono::nanoseconds every,
                               std::function<std::chrono::nanoseconds()> now) {
  if (!now) {
    now = [] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now().time_since_epoch());
    };
  }
  Registry& r = Reg();
  std::lock_guard l(r.mu);
  auto logger = std::make_unique<RateLimitedLogger>(r.current.load(), every, std::move(now));
  Logger* p = logger.get();
  r.all.push_back(std::move(logger));
  return p;
}

}  // namespace pkg::log
