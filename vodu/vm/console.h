// File: vodu/vm/console.h
//
// The console log pipe: the guest console writes into a pipe; one task reads it line by line,
// copies each line to the service's output with a prefix ("👾 kernel | " for kernel lines,
// "🐧 system | " for the rest), and watches kernel lines for a panic (a forced stop with reason
// 5, or 8 when the panic comes from damaged data), kernel warnings (a report and a health-check
// token) and the out-of-memory killer (a user notification).
//
//   vodu::vm::ConsoleOptions opts;
//   opts.stop = stop_queue;            // shared_ptr<base::Queue<types::StopRequest>>
//   opts.health = health_queue;        // shared_ptr<base::Queue<bool>>, capacity 1
//   opts.history_path = log_dir + "/vodu.log";
//   TAMS_ASSIGN_OR_RETURN(int write_fd, vodu::vm::NewConsoleLogPipe(std::move(opts)));
//   spec.Console = {devnull_fd, write_fd};   // the machine keeps write_fd open
//
// Contract:
// - Only kernel lines (a line that starts with the kernel's time stamp, "[" digits "." digits
//   "]") trigger anything; guest user space printing the same words only gets logged.
// - The stop request is sent from the recorder's timer task, never from the reader, and never
//   while a lock is held: the console keeps being drained while the stop queue is full.
// - A line longer than kMaxLine is cut there (the cut part is logged with " [cut]") and reading
//   goes on with the next line.
// - When the pipe's other side closes (the machine closed its descriptor) the task closes the
//   read end and ends. The write end returned belongs to the caller (the machine).
#ifndef TAMS_VODU_VM_CONSOLE_H_
#define TAMS_VODU_VM_CONSOLE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "vodu/types/types.h"

namespace vodu::vm {

inline constexpr size_t kMaxLine = 64 * 1024;
inline constexpr auto kPanicWindow = std::chrono::milliseconds(250);
inline constexpr auto kWarningWindow = std::chrono::milliseconds(500);
inline constexpr int kHistoryLines = 75;

// A kernel report: KernelPanicError ("kernel panic: "), DataCorruptionError ("data
// corruption: ") or KernelWarning ("kernel warning: ").
struct KernelReport {
  std::string kind;  // the text prefix
  std::string text;  // the kernel lines collected after the trigger
};

struct ConsoleOptions {
  std::shared_ptr<base::Queue<types::StopRequest>> stop;
  std::shared_ptr<base::Queue<bool>> health;
  std::string history_path;  // vodu.log; empty: classify from the collected lines only
  int out_fd = 1;            // where prefixed lines go (the service's output)
  bool color = false;        // colour codes (the service's output is a terminal)
  // Out-of-memory notification; default: the notification helper.
  std::function<base::Status(const std::string& title, const std::string& message,
                             const std::string& subtitle, bool silent, const std::string& url)>
      notify;
  // Crash reporting of panics and warnings; default: an error line on the service's log.
  std::function<void(const KernelReport&)> report;
};

// Creates the pipe and starts the reader; returns the write end.
base::Result<base::UniqueFd> NewConsoleLogPipe(ConsoleOptions options);

// True for a line that starts with the kernel's time stamp: "[", blanks, digits, ".", digits, "]".
bool IsKernelLine(std::string_view line);

// The last `n` lines of the file joined with "\n" (only n lines kept in memory while reading).
base::Result<std::string> TryReadLogHistory(const std::string& path, int n);

// Collects kernel output for a while after a trigger (see Start).
class KernelLogRecorder : public std::enable_shared_from_this<KernelLogRecorder> {
 public:
  // Create with std::make_shared: a pending timer keeps the recorder alive.
  // Appends when active, drops otherwise.
  void Write(std::string_view s) TAMS_LOCKS_EXCLUDED(mu_);
  // When idle: becomes active, empties the buffer, and after `d` calls `handler` with the text
  // (in a timer task, without the lock held). When already active: does nothing.
  void Start(std::chrono::milliseconds d, std::function<void(std::string)> handler)
      TAMS_LOCKS_EXCLUDED(mu_);

 private:
  base::Mutex mu_;
  std::string buf_ TAMS_GUARDED_BY(mu_);
  bool active_ TAMS_GUARDED_BY(mu_) = false;
};

}  // namespace vodu::vm

#endif  // TAMS_VODU_VM_CONSOLE_H_
