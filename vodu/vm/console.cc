/*
 * Reads the guest's console through a pipe, logs it line by line and reacts to what the kernel
 * says in it. NewConsoleLogPipe starts a task running Reader, which cuts the byte stream into
 * lines, picks a prefix for each and passes time-stamped ones to Watch. Watch starts a
 * KernelLogRecorder on a panic or warning, and the lines that follow are added to it until its
 * window ends. The recorder's own task then calls the handler, which reports and, for a panic,
 * asks for a stop. Slow work stays off the reading task, so the guest is not held up.
 */
#include "vodu/vm/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <regex>
#include <thread>

#include "base/log.h"
#include "base/task.h"
#include "vodu/guihelper/guihelper.h"

namespace vodu::vm {
namespace {

// These texts begin with the bracket that closes the time stamp, so they match where the message
// starts and not words quoted later in it.
constexpr std::string_view kPanicText = "] Kernel panic - not syncing:";
constexpr std::string_view kOomText = "] Out of memory: Killed process";
constexpr std::string_view kWarnPatterns[] = {"] ------------[ cut here ]------------",
                                              "] NETDEV WATCHDOG:", "] BUG: KFENCE"};
constexpr std::string_view kCorruptionTexts[] = {"DATA IS LIKELY CORRUPTED",
                                                 "MissingDataPartition"};

// Repeats after partial writes and interrupted calls. On any other failure the rest of the text is
// dropped, so a broken output does not end the reading of the console.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t w = write(fd, s.data(), s.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s.remove_prefix(static_cast<size_t>(w));
  }
}

bool HasCorruption(std::string_view text) {
  for (auto t : kCorruptionTexts) {
    if (text.find(t) != std::string_view::npos) return true;
  }
  return false;
}

// Only the kernel's own lines of a text (for classification).
std::string KernelLinesOf(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    // Lines in vodu.log carry the console prefix in front of the kernel's time stamp.
    size_t p = line.find("kernel | ");
    // 9 is the length of "kernel | ", so what follows the prefix is tested for a time stamp. A
    // line without the prefix is tested whole.
    std::string_view body = p == std::string_view::npos ? line : line.substr(p + 9);
    if (body.size() > 5 && body.substr(0, 5) == "\x1b[35m") body.remove_prefix(5);
    if (IsKernelLine(body)) {
      out.append(body);
      out.push_back('\n');
    }
    // Steps over the newline. For a last line without one this goes past the end of the text,
    // which ends the loop.
    start = end + 1;
  }
  return out;
}

// Used by a single task, so its line state needs no lock. The handlers it starts receive copies of
// the options and can therefore run after it is gone.
class Reader {
 public:
  Reader(ConsoleOptions o, base::UniqueFd fd) : opts_(std::move(o)), fd_(std::move(fd)) {}

  void Run() {
    // Carries an unfinished line from one read to the next and never grows beyond kMaxLine, so the
    // room computed below cannot wrap around.
    std::string pending;
    bool discarding = false;  // inside the rest of an overlong line
    char buf[16384];
    while (true) {
      ssize_t r = read(fd_.get(), buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      size_t i = 0;
      size_t n = static_cast<size_t>(r);
      while (i < n) {
        const char* nl = static_cast<const char*>(memchr(buf + i, '\n', n - i));
        size_t take = (nl ? static_cast<size_t>(nl - buf) : n) - i;
        if (!discarding) {
          size_t room = kMaxLine - pending.size();
          // With 65000 bytes pending and 1000 more without a newline, room is 536: those bytes
          // complete the cut line and the other 464 are thrown away, as is everything up to the
          // next newline. A line of exactly 65536 bytes is not cut.
          if (take > room) {
            pending.append(buf + i, room);
            HandleLine(pending, true);
            pending.clear();
            discarding = true;
          } else {
            pending.append(buf + i, take);
          }
        }
        i += take;
        if (nl) {
          ++i;
          // An overlong line was already handled when it was cut, so its newline only ends the
          // discarding.
          if (!discarding) HandleLine(pending, false);
          pending.clear();
          discarding = false;
        }
      }
    }
    // The stream may end without a newline, and the last words of a dying guest should still be
    // logged.
    if (!pending.empty() && !discarding) HandleLine(pending, false);
    fd_.reset();
  }

 private:
  void HandleLine(std::string line, bool cut) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string text = line + (cut ? " [cut]\n" : "\n");
    unsigned char first = line.empty() ? 0 : static_cast<unsigned char>(line[0]);
    // A line starting with a non-ASCII byte, as both emoji prefixes do, is passed on without a
    // prefix and is not watched.
    if (first >= 0x80) {
      WriteAll(opts_.out_fd, text);
      return;
    }
    // The bracket alone selects the kernel prefix, but only a real time stamp can trigger
    // anything: "[  OK  ] Started" is logged as kernel output and goes no further.
    if (first == '[') {
      // Must run before the writes below: it activates the recorder, so the triggering line
      // becomes the first one collected.
      if (IsKernelLine(line)) Watch(line);
      Emit("👾 kernel | ", "\x1b[35;1m", "\x1b[35m", text);
      if (IsKernelLine(line)) {
        panic_->Write(text);
        warning_->Write(text);
      }
      return;
    }
    Emit("🐧 system | ", "\x1b[33;1m", "\x1b[33m", text);
  }

  void Emit(std::string_view prefix, std::string_view prefix_color, std::string_view color,
            const std::string& text) {
    std::string out;
    if (opts_.color) {
      out.append(prefix_color).append(prefix).append("\x1b[0m").append(color);
      // The newline is taken off and put back behind the reset code, so the colour does not run
      // into the next line.
      out.append(text.substr(0, text.size() - 1)).append("\x1b[0m\n");
    } else {
      out.append(prefix).append(text);
    }
    WriteAll(opts_.out_fd, out);
  }

  void Watch(const std::string& line) {
    if (line.find(kPanicText) != std::string::npos) {
      panic_->Start(kPanicWindow, [o = opts_](std::string collected) { OnPanic(o, collected); });
      return;
    }
    for (auto p : kWarnPatterns) {
      if (line.find(p) != std::string::npos) {
        warning_->Start(kWarningWindow, [o = opts_](std::string collected) {
          Report(o, KernelReport{"kernel warning: ", std::move(collected)});
        });
        // The result is ignored, because a full queue already holds a token that asks for the same
        // check.
        if (opts_.health) (void)opts_.health->TrySend(true);
        return;
      }
    }
    if (line.find(kOomText) != std::string::npos) {
      static const std::regex oom(R"(Out of memory: Killed process \d+ \((.+)\))");
      std::smatch m;
      // The name is what stands in the parentheses: "Killed process 412 (node)" gives "node". A
      // line of another form sends no notification.
      if (!std::regex_search(line, m, oom)) return;
      std::string name = m[1].str();
      auto notify = opts_.notify;
      // The notification runs in a task of its own with copies of what it needs, so a slow helper
      // does not stop the console from being read.
      base::Go("oom notification", "vodu/vm", [notify, name] {
        base::Status st = notify("Out of memory: “" + name + "”",
                                 "Stopped task to save memory. Consider increasing memory limit "
                                 "in Settings.",
                                 "", true, "tamsider://settings");
        if (!st) base::LogError("failed to send OOM kill notification", {{"error", st.error()}});
      });
    }
  }

  static void Report(const ConsoleOptions& o, KernelReport r) {
    if (o.report) {
      o.report(r);
    } else {
      base::LogError(r.kind + r.text);
    }
  }

  static void OnPanic(const ConsoleOptions& o, const std::string& collected) {
    std::string evidence = collected;
    if (!o.history_path.empty()) {
      // The history, when readable, replaces the collected text as evidence, because signs of
      // damage may have been logged before the panic. If it cannot be read, the collected lines
      // decide alone.
      if (auto h = TryReadLogHistory(o.history_path, kHistoryLines)) evidence = *h;
    }
    // The class comes from the kernel's own lines only: guest user space cannot turn a panic
    // into "data corruption" by printing the words.
    bool corrupt = HasCorruption(collected) || HasCorruption(KernelLinesOf(evidence));
    types::StopRequest req{types::StopType::kForce, corrupt ? types::StopReason::kDataCorruption
                                                            : types::StopReason::kKernelPanic};
    // The report carries the panic's own kernel lines only: the log history around it holds
    // the service's and the guest's other lines, which are not the report's to send. It is
    // made before the stop is asked for, so that it exists however quickly the service ends.
    Report(o, KernelReport{corrupt ? "data corruption: " : "kernel panic: ", collected});
    if (o.stop) (void)o.stop->Send(req);
  }

  const ConsoleOptions opts_;
  base::UniqueFd fd_;
  const std::shared_ptr<KernelLogRecorder> panic_ = std::make_shared<KernelLogRecorder>();
  const std::shared_ptr<KernelLogRecorder> warning_ = std::make_shared<KernelLogRecorder>();
};

}  // namespace

// Follows the stamp with one index. For "[    3.25] x" it skips the blanks to 5, the digit to 6
// and the dot to 7, then stops at 9, where the bracket must be. Digits are required on both sides
// of the dot, so "[12]" and "[.5]" are refused.
bool IsKernelLine(std::string_view line) {
  size_t i = 0;
  if (line.empty() || line[i++] != '[') return false;
  while (i < line.size() && line[i] == ' ') ++i;
  size_t digits = i;
  while (i < line.size() && isdigit(static_cast<unsigned char>(line[i]))) ++i;
  if (i == digits || i >= line.size() || line[i++] != '.') return false;
  size_t frac = i;
  while (i < line.size() && isdigit(static_cast<unsigned char>(line[i]))) ++i;
  return i > frac && i < line.size() && line[i] == ']';
}

// Keeps a sliding window: for lines a, b, c and n = 2 the result is "b\nc", without a final
// newline. An empty file gives an empty string, not an error.
base::Result<std::string> TryReadLogHistory(const std::string& path, int n) {
  std::ifstream in(path);
  if (!in) return base::Error::FromErrno(errno, "open " + path);
  std::deque<std::string> last;
  std::string line;
  while (std::getline(in, line)) {
    last.push_back(std::move(line));
    if (static_cast<int>(last.size()) > n) last.pop_front();
  }
  if (in.bad()) return base::Error::FromErrno(errno, "read " + path);
  std::string out;
  for (size_t i = 0; i < last.size(); ++i) {
    if (i) out += '\n';
    out += last[i];
  }
  return out;
}

void KernelLogRecorder::Write(std::string_view s) {
  base::MutexLock lock(&mu_);
  if (active_) buf_.append(s);
}

void KernelLogRecorder::Start(std::chrono::milliseconds d,
                              std::function<void(std::string)> handler) {
  {
    base::MutexLock lock(&mu_);
    // A burst of triggers gives one record. The window is not extended, and the later handler is
    // dropped without being called.
    if (active_) return;
    active_ = true;
    buf_.clear();
  }
  // The captured self keeps the recorder alive through the sleep, even if the Reader that owned it
  // has ended.
  base::Go("kernel log recorder", "vodu/vm",
           [this, self = shared_from_this(), d, handler = std::move(handler)] {
             std::this_thread::sleep_for(d);
             std::string text;
             {
               base::MutexLock lock(&mu_);
               if (!active_) return;
               active_ = false;
               // Takes the text and leaves the buffer empty in one step. With active_ already
               // false, a new trigger can start the next record while this handler runs.
               text.swap(buf_);
             }
             handler(std::move(text));  // outside the lock: the reader never waits for it
           });
}

base::Result<base::UniqueFd> NewConsoleLogPipe(ConsoleOptions options) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return base::Error::FromErrno(errno, "console pipe");
  // Both ends get an owner at once, so every later way out of the function closes what was not
  // handed on.
  base::UniqueFd read_end(p[0]), write_end(p[1]);
  // Filled in here so that Watch can call notify without testing it.
  if (!options.notify) options.notify = vodu::guihelper::Notify;
  auto reader = std::make_shared<Reader>(std::move(options), std::move(read_end));
  // The task holds the reference that keeps the Reader alive, and it ends when read reports that
  // the write side is closed. The caller must therefore keep write_end open for as long as the
  // console is needed.
  base::Go("console log pipe", "vodu/vm", [reader] { reader->Run(); });
  return write_end;
}

}  // namespace vodu::vm
