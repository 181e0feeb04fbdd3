// File: app/machines/logstream/logstream.h
//
// One log stream of a log window: a tool (docker, docker-compose or kubectl of xbin) run as a
// child whose standard output and standard error share one pseudo-terminal, its output split
// into lines and rendered into the window's text, its failures written there in red, and its
// stop, restart and resume.
//
//   app::logs::RealLauncher launcher;
//   app::logs::LogsViewModel model({.launcher = &launcher, .kubectlExe = loc.kubectlExe,
//                                   .dockerSocket = loc.dockerSocket});
//   model.onUpdate = [&] { view.scheduleRedraw(); };
//   QSocketNotifier n(model.eventFd(), QSocketNotifier::Read);      // one descriptor for all
//   connect(&n, &QSocketNotifier::activated, [&] { model.dispatch(); });
//   model.start(loc.dockerExe, {"logs", "-f", "-n", "5000", id}, false);
//
// Everything runs on one thread, the one that calls the operations and dispatch(): the output
// of the child and its end are events on eventFd() (an epoll descriptor holding the terminal's
// master side and the child's pidfd), so no other thread touches the line buffer or the text.
//
// Lines: bytes other than CR and LF collect; a CR or LF not preceded by CR ends a line (given
// to the text with one LF); a CR or LF after a CR is dropped. So CR LF, CR and LF each end one
// line, LF LF gives an empty line and CR CR one line end. Each invalid UTF-8 byte becomes
// U+FFFD. When the stream ends by itself, what is still unread is read, and a last fragment
// without a line end is shown as a line of its own.
//
// Starting (`start(cmdExe, args, clear)`): any running stream is ended first; the style state
// is reset; a clearing start empties the text; otherwise, once a line has been received, the
// launch gets "--since=" ("--since-time=" for kubectl) with the time of the last line
// (UTC, milliseconds, "Z"), and every start but the first writes the grey "restarted"
// separator. The child gets TERM=xterm and DOCKER_HOST=unix://<docker.sock>. A launch error
// writes "Failed to start log stream: <error>"; an exit status other than 0 writes "Failed
// with status N" after the stream's last lines; an end by a signal writes nothing.
//
// Ending (`end()`): SIGKILL to the child, and the command is forgotten. Nothing of the ended
// stream reaches the text any more: its unread output is discarded and its end writes nothing
// (the child is still reaped when it has gone).
//
// Thread safety: none; one thread owns a model (the application's main thread).
#ifndef TAMS_APP_MACHINES_LOGSTREAM_LOGSTREAM_H_
#define TAMS_APP_MACHINES_LOGSTREAM_LOGSTREAM_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/machines/logtext/logtext.h"
#include "app/shell/actiontracker/actiontracker.h"
#include "app/shell/process/process.h"
#include "app/state/docker/records.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"

namespace app::logs {

// The two sides of one pseudo-terminal, or of an ordinary pipe when none can be had.
struct PtyPipe {
  base::UniqueFd reading;  // master side (or the pipe's read end), non-blocking, close-on-exec
  base::UniqueFd writing;  // slave side (or the pipe's write end), close-on-exec
  bool isTerminal = false;
  // Never fails: a pipe stands in when no terminal can be opened (`allowTerminal` false forces
  // it). Only when both fail are the descriptors invalid.
  static PtyPipe Make(bool allowTerminal = true);
};

// Splits bytes into lines as described above; keeps the unfinished line between calls. An
// unfinished line longer than kMaxPending bytes keeps only its last kKeepPending bytes: the
// text shows at most the last 750,000 units of a line (at most 3 MiB), so nothing visible is
// lost, and output without line ends cannot grow the buffer without bound.
class LineSplitter {
 public:
  static constexpr size_t kMaxPending = 4 << 20;
  static constexpr size_t kKeepPending = 3 << 20;

  LineSplitter() { buf_.reserve(1024); }
  // Calls `emit` with each completed line (ending in one LF, bytes as read).
  template <typename F>
  void feed(std::string_view bytes, F&& emit) {
    for (char ch : bytes) {
      unsigned char c = static_cast<unsigned char>(ch);
      if (c != '\r' && c != '\n') {
        buf_.push_back(ch);
        if (buf_.size() > kMaxPending) buf_.erase(0, buf_.size() - kKeepPending);
      } else if (last_ != '\r') {
        buf_.push_back('\n');
        emit(std::string_view(buf_));
        buf_.clear();
      }
      last_ = c;
    }
  }
  // The unfinished line with an LF added, when there is one; it is then forgotten.
  template <typename F>
  void flush(F&& emit) {
    if (buf_.empty()) return;
    buf_.push_back('\n');
    emit(std::string_view(buf_));
    buf_.clear();
  }
  size_t pending() const { return buf_.size(); }

 private:
  std::string buf_;
  unsigned char last_ = 0;
};

// A started tool as the model sees it.
class LogChild {
 public:
  virtual ~LogChild() = default;
  // Readable once the child has ended.
  virtual int exitFd() const = 0;
  // The exit, once; none while it runs.
  virtual std::optional<shell::process::SpawnedExit> reap() = 0;
  virtual void kill() = 0;
};

class LogLauncher {
 public:
  virtual ~LogLauncher() = default;
  // Starts `exe` with `args` and the application's environment plus `env`, standard output and
  // standard error on `outputFd` (the caller closes its own copy afterwards).
  virtual base::Result<std::unique_ptr<LogChild>> launch(
      const std::string& exe, const std::vector<std::string>& args,
      const std::map<std::string, std::string>& env, int outputFd) = 0;
};

// Starts tools through the application's process runner and watches them with pidfds.
class RealLauncher : public LogLauncher {
 public:
  base::Result<std::unique_ptr<LogChild>> launch(const std::string& exe,
                                                 const std::vector<std::string>& args,
                                                 const std::map<std::string, std::string>& env,
                                                 int outputFd) override;
};

struct LogsConfig {
  LogLauncher* launcher = nullptr;
  base::Clock* clock = base::Clock::Real();
  std::string kubectlExe;                       // the kubectl of xbin: resumes with "--since-time="
  std::string dockerSocket;                     // path of docker.sock in the run directory
  std::function<void(const std::string&)> log;  // the application's log; null: base::LogInfo
  bool useTerminal = true;                      // false: always an ordinary pipe
};

// "2023-09-22T10:11:12.345Z": UTC, rounded up to the millisecond, so that a resume from the
// time a line was received never shows that line again.
std::string FormatResumeTime(base::WallTime t);

class LogsViewModel {
 public:
  explicit LogsViewModel(LogsConfig config);
  ~LogsViewModel();  // kills a running child and reaps what it can
  LogsViewModel(const LogsViewModel&) = delete;
  LogsViewModel& operator=(const LogsViewModel&) = delete;

  void start(const std::string& cmdExe, const std::vector<std::string>& args, bool clear);
  void end();
  void restart();
  // Restarts a stream that ended by itself once its container (by id, by the name it was
  // last found under, or for a compose project any container of it) runs again.
  void restartIfContainerRunning(const std::optional<std::vector<docker::DKContainer>>& containers,
                                 const actiontracker::DockerContainerId& cid);

  // Readable while output or an end waits; dispatch() handles what is there without blocking.
  int eventFd() const { return epoll_.get(); }
  void dispatch();
  // Waits up to `timeout` for events and dispatches them (tests, benchmarks and headless use).
  void runFor(std::chrono::milliseconds timeout, const std::function<bool()>& done);

  // The text and its appenders (each ends with onUpdate).
  const logtext::LogText& contents() const { return text_; }
  void appendLine(std::string_view bytes);
  void appendError(const std::string& message);
  void appendRestartedSeparator();
  // The window's clear command: an empty text; the style state, the last line's time and the
  // stream stay.
  void clearCommand();
  // The window's copy-all command: the plain text of the log.
  std::string copyAllText() const { return text_.plainUtf8(); }

  // Called after every change of the text (the view throttles its redraws). It runs inside
  // dispatch() and the appenders, so it must not start or end a stream itself.
  std::function<void()> onUpdate;
  // Set by the container window: the name its container was last found under.
  std::optional<std::string> lastContainerName;

  // State, for the windows and tests.
  bool hasProcess() const { return current_ != nullptr || launchFailed_; }
  bool isStreaming() const { return current_ != nullptr; }
  const std::string& lastCmdExe() const { return lastCmdExe_; }
  const std::vector<std::string>& lastArgs() const { return lastArgs_; }
  std::optional<base::WallTime> lastLineDate() const { return lastLineDate_; }
  bool isFirstStart() const { return isFirstStart_; }
  const logtext::AnsiState& lastAnsiState() const { return lastAnsiState_; }
  bool outputIsTerminal() const;

 private:
  struct Stream;
  void log(const std::string& line);
  void readSome(Stream& s, size_t max_reads);
  void finishCurrent();
  void reapRetired(uint64_t id);
  void changed();

  LogsConfig config_;
  base::UniqueFd epoll_;
  logtext::LogText text_;
  logtext::AnsiState lastAnsiState_;
  bool isFirstStart_ = true;
  bool launchFailed_ = false;
  std::string lastCmdExe_;
  std::vector<std::string> lastArgs_;
  std::optional<base::WallTime> lastLineDate_;
  uint64_t nextId_ = 1;
  std::unique_ptr<Stream> current_;
  std::vector<std::unique_ptr<Stream>> retired_;  // ended by end(): waiting to be reaped
};

// Ties a stream to the time its view is shown: shown starts (a continuation), hidden ends; a
// change of the arguments while shown starts again as a continuation, a change of the extra
// arguments (the compose window's service selection) starts a fresh text.
class LogsViewBinding {
 public:
  LogsViewBinding(LogsViewModel* model, std::string cmdExe, std::vector<std::string> args,
                  std::vector<std::string> extraArgs);
  void shown();
  void hidden();
  void setArgs(std::vector<std::string> args);
  void setExtraArgs(std::vector<std::string> extraArgs);
  bool isShown() const { return shown_; }

 private:
  void launch(bool clear);

  LogsViewModel* model_;
  std::string cmdExe_;
  std::vector<std::string> args_, extraArgs_;
  bool shown_ = false;
};

}  // namespace app::logs

#endif  // TAMS_APP_MACHINES_LOGSTREAM_LOGSTREAM_H_
