/*
 * Runs a log command as a child process and turns its output into the text of a log view.
 * LogsViewModel::start launches the child on a terminal or a pipe and registers its output and its
 * exit with one epoll descriptor; dispatch reads from there, appends complete lines and notices
 * the end. Starting again ends the current stream first, and a child not yet reaped by then waits
 * in retired_. The time of the last line lets a later start resume from there. LogsViewBinding
 * calls start and end as the view is shown, hidden or given other arguments.
 */
#include "app/machines/logstream/logstream.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/log.h"

namespace app::logs {
namespace {

// The buffer of one read. Together with kFinalReads it limits the last drain to 64 times 64 KiB, 4
// MiB.
constexpr size_t kReadSize = 64 * 1024;
// Reads when the stream has ended: what the terminal still holds, bounded so that a
// descendant that keeps writing cannot hold the thread.
constexpr size_t kFinalReads = 64;

// The low bit of an epoll tag, below the stream's id: stream 3 is tagged 6 for its output and 7
// for its exit.
constexpr uint64_t kOutput = 0;
constexpr uint64_t kExit = 1;

// Quotes and backslashes are escaped, so the borders between arguments stay readable in the log.
std::string ListText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : v[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// Lets readSome loop until EAGAIN; on a blocking descriptor its next read would hold the thread
// until the child writes again.
void SetNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

class RealChild : public LogChild {
 public:
  explicit RealChild(shell::process::SpawnedProcess p) : p_(std::move(p)) {}
  ~RealChild() override {
    if (p_.pid > 0) {
      // Not reaped yet (the model reaps before it lets go): give the orphan reaper its turn.
      shell::process::killProcess(p_);
    }
  }
  int exitFd() const override { return p_.pidfd.get(); }
  std::optional<shell::process::SpawnedExit> reap() override {
    return shell::process::reapProcess(p_);
  }
  void kill() override { shell::process::killProcess(p_); }

 private:
  shell::process::SpawnedProcess p_;
};

}  // namespace

// Any failed step of the terminal setup falls through to a plain pipe, and the descriptors opened
// so far close with their scope. If the pipe fails too, reading stays invalid, which the caller
// has to test.
PtyPipe PtyPipe::Make(bool allowTerminal) {
  PtyPipe p;
  if (allowTerminal) {
    base::UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.valid()) {
      (void)grantpt(master.get());
      (void)unlockpt(master.get());
      char name[128];
      if (ptsname_r(master.get(), name, sizeof name) == 0) {
        // Close-on-exec keeps unrelated children from inheriting the slave side; a copy held there
        // would keep the output from ending.
        base::UniqueFd slave(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (slave.valid()) {
          SetNonBlocking(master.get());
          p.reading = std::move(master);
          p.writing = std::move(slave);
          p.isTerminal = true;
          return p;
        }
      }
    }
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) == 0) {
    p.reading.reset(fds[0]);
    p.writing.reset(fds[1]);
    // Just the reading end: the child expects ordinary blocking writes on its own end.
    SetNonBlocking(p.reading.get());
  }
  return p;
}

base::Result<std::unique_ptr<LogChild>> RealLauncher::launch(
    const std::string& exe, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& env, int outputFd) {
  auto p = shell::process::spawnProcess(exe, args, env, outputFd);
  if (!p) return std::unexpected(p.error());
  return std::unique_ptr<LogChild>(std::make_unique<RealChild>(std::move(*p)));
}

std::string FormatResumeTime(base::WallTime t) {
  // Up to the next millisecond: the tools show the entries at and after the time, and the last
  // line received was logged before it was read, often within the same millisecond; written
  // down to the millisecond, such a line came again after the separator.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Rounds down for times before 1970 too, so the fraction is not negative: -1 ms gives second -1
  // and fraction 999, written as 23:59:59.999.
  time_t secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int frac = static_cast<int>(ms - static_cast<int64_t>(secs) * 1000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

// One child with its output. The id tells late epoll events of an old stream from those of the
// current one, an invalid output means that reading has ended, and split keeps an unfinished line
// between reads.
struct LogsViewModel::Stream {
  uint64_t id = 0;
  std::unique_ptr<LogChild> child;
  base::UniqueFd output;
  bool isTerminal = false;
  LineSplitter split;
};

LogsViewModel::LogsViewModel(LogsConfig config)
    : config_(std::move(config)), epoll_(epoll_create1(EPOLL_CLOEXEC)) {}

LogsViewModel::~LogsViewModel() {
  if (current_) {
    current_->child->kill();
    retired_.push_back(std::move(current_));
  }
  // SIGKILL ends a child promptly; wait a little for each so that none is left a zombie.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // The deadline is shared, so all children together get at most about two seconds.
  for (auto& s : retired_) {
    s->child->kill();
    while (!s->child->reap()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Without an exit descriptor there is nothing to wait on, so such a child gets one attempt.
      if (left.count() <= 0 || s->child->exitFd() < 0) break;
      pollfd pfd{s->child->exitFd(), POLLIN, 0};
      poll(&pfd, 1, static_cast<int>(left.count()));
    }
  }
}

void LogsViewModel::log(const std::string& line) {
  if (config_.log) {
    config_.log(line);
  } else {
    base::LogInfo(line);
  }
}

void LogsViewModel::changed() {
  if (onUpdate) onUpdate();
}

void LogsViewModel::start(const std::string& cmdExe, const std::vector<std::string>& args,
                          bool clear) {
  log("Starting log stream: cmdExe=" + cmdExe + ", args=" + ListText(args));
  // Comes before the assignments below, because end clears lastCmdExe_ and lastArgs_.
  end();
  lastAnsiState_ = {};
  lastCmdExe_ = cmdExe;
  // Stored without the time option added below; otherwise each restart would add one more to the
  // last.
  lastArgs_ = args;
  std::vector<std::string> launchArgs = args;
  if (clear) {
    text_.clear();
    changed();
  } else {
    // A cleared view gets no start time, so it is filled from the command's own tail again;
    // otherwise the command resumes at the last line received.
    if (lastLineDate_) {
      // kubectl takes a timestamp in --since-time, its --since being a duration; docker accepts a
      // timestamp in --since.
      launchArgs.push_back((cmdExe == config_.kubectlExe ? "--since-time=" : "--since=") +
                           FormatResumeTime(*lastLineDate_));
    }
    if (!isFirstStart_) appendRestartedSeparator();
  }
  isFirstStart_ = false;

  std::map<std::string, std::string> env{{"TERM", "xterm"},
                                         {"DOCKER_HOST", "unix://" + config_.dockerSocket}};
  PtyPipe pipe = PtyPipe::Make(config_.useTerminal);
  if (!pipe.reading.valid()) {
    launchFailed_ = true;
    appendError("Failed to start log stream: " + base::Error::FromErrno(errno, "pipe").message());
    return;
  }
  auto child = config_.launcher
                   ? config_.launcher->launch(cmdExe, launchArgs, env, pipe.writing.get())
                   : base::Result<std::unique_ptr<LogChild>>(
                         base::MakeError(base::ErrorKind::kInternal, "no launcher"));
  pipe.writing.reset();  // the child holds the terminal's slave side now
  // The command stays in lastCmdExe_ and lastArgs_ after a failed launch, so restart can try it
  // again.
  if (!child) {
    launchFailed_ = true;
    appendError("Failed to start log stream: " + child.error().message());
    return;
  }
  auto s = std::make_unique<Stream>();
  s->id = nextId_++;
  s->child = std::move(*child);
  s->output = std::move(pipe.reading);
  s->isTerminal = pipe.isTerminal;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = (s->id << 1) | kOutput;
  epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, s->output.get(), &ev);
  // Without this descriptor dispatch takes the end of the output as the end of the child.
  if (s->child->exitFd() >= 0) {
    ev.data.u64 = (s->id << 1) | kExit;
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, s->child->exitFd(), &ev);
  }
  current_ = std::move(s);
}

// Kills the child and drops its output unread. It also forgets the command, so a restart after end
// does nothing.
void LogsViewModel::end() {
  log("Ending log stream: cmdExe=" + lastCmdExe_ + ", args=" + ListText(lastArgs_));
  if (current_) {
    current_->child->kill();
    if (current_->output.valid()) {
      epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, current_->output.get(), nullptr);
      current_->output.reset();  // what it still wrote is dropped with it
    }
    if (current_->child->reap()) {
      if (current_->child->exitFd() >= 0)
        epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, current_->child->exitFd(), nullptr);
    } else {
      // A killed child may need a moment to exit. Its exit descriptor stays registered, so
      // dispatch can reap it later through reapRetired.
      retired_.push_back(std::move(current_));
    }
    current_.reset();
  }
  launchFailed_ = false;
  lastCmdExe_.clear();
  lastArgs_.clear();
}

void LogsViewModel::restart() {
  if (lastCmdExe_.empty()) return;
  log("Restarting log stream: cmdExe=" + lastCmdExe_ + ", args=" + ListText(lastArgs_));
  // Copies are needed: start takes references, and the end it calls clears both members before
  // they are used.
  std::string exe = lastCmdExe_;
  std::vector<std::string> args = lastArgs_;
  start(exe, args, false);
}

// Does nothing while a process runs or the list is unknown. Otherwise it restarts at the first
// running match: the container's id, then the last known name, then, for a compose id, a container
// labelled with that project.
void LogsViewModel::restartIfContainerRunning(
    const std::optional<std::vector<docker::DKContainer>>& containers,
    const actiontracker::DockerContainerId& cid) {
  if (!containers || hasProcess()) return;
  using Kind = actiontracker::DockerContainerId::Kind;
  if (cid.kind == Kind::kContainer) {
    for (const auto& c : *containers) {
      if (c.id == cid.value && c.state == "running") {
        restart();
        return;
      }
    }
  }
  if (lastContainerName) {
    for (const auto& c : *containers) {
      if (c.state == "running" &&
          std::find(c.names.begin(), c.names.end(), *lastContainerName) != c.names.end()) {
        restart();
        return;
      }
    }
  }
  if (cid.kind == Kind::kCompose) {
    for (const auto& c : *containers) {
      if (c.state != "running" || !c.labels) continue;
      auto it = c.labels->find("com.docker.compose.project");
      if (it != c.labels->end() && it->second == cid.value) {
        restart();
        return;
      }
    }
  }
}

// Stops after max_reads reads, when nothing is waiting, or at the end of output, which it marks by
// closing s.output.
void LogsViewModel::readSome(Stream& s, size_t max_reads) {
  char buf[kReadSize];
  for (size_t i = 0; i < max_reads && s.output.valid(); ++i) {
    ssize_t n = read(s.output.get(), buf, sizeof buf);
    if (n > 0) {
      s.split.feed(std::string_view(buf, static_cast<size_t>(n)), [&](std::string_view line) {
        // The time of receipt, not one parsed from the line; the next start resumes from it.
        lastLineDate_ = config_.clock->WallNow();
        appendLine(line);
      });
      continue;
    }
    // An interrupted read is tried again but counts towards max_reads.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    // End of output: 0 from a pipe, EIO from a terminal whose slave side every holder closed.
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, s.output.get(), nullptr);
    s.output.reset();
  }
}

void LogsViewModel::finishCurrent() {
  // Taken out first, so a start called from onUpdate while the last lines are appended does not
  // destroy the stream in use here.
  std::unique_ptr<Stream> s = std::move(current_);
  readSome(*s, kFinalReads);
  // A last line without a line break is still in the splitter; it has to be appended before any
  // error message.
  s->split.flush([&](std::string_view line) {
    lastLineDate_ = config_.clock->WallNow();
    appendLine(line);
  });
  if (s->output.valid()) {
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, s->output.get(), nullptr);
    s->output.reset();
  }
  std::optional<shell::process::SpawnedExit> exit = s->child->reap();
  if (s->child->exitFd() >= 0) epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, s->child->exitFd(), nullptr);
  if (!exit) {
    // Only without a pidfd: the output ended first and the child is still there.
    s->child->kill();
    retired_.push_back(std::move(s));
    return;
  }
  // Death by a signal adds no message; a normal exit does so for a status other than 0.
  if (!exit->signaled && exit->status != 0) {
    appendError("Failed with status " + std::to_string(exit->status));
  }
}

// If the child cannot be reaped yet it stays in the list, and its descriptor remains registered
// for another try.
void LogsViewModel::reapRetired(uint64_t id) {
  for (auto it = retired_.begin(); it != retired_.end(); ++it) {
    if ((*it)->id != id) continue;
    if ((*it)->child->reap()) {
      if ((*it)->child->exitFd() >= 0)
        epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, (*it)->child->exitFd(), nullptr);
      retired_.erase(it);
    }
    return;
  }
}

void LogsViewModel::dispatch() {
  epoll_event evs[16];
  // A timeout of 0 takes what is ready, at most 16 events, without waiting; the rest is reported
  // by the next call.
  int n = epoll_wait(epoll_.get(), evs, 16, 0);
  for (int i = 0; i < n; ++i) {
    uint64_t id = evs[i].data.u64 >> 1;
    uint64_t kind = evs[i].data.u64 & 1;
    // Compared for each event, because an earlier one in the same batch may have finished or
    // replaced the stream. Output events of an old stream match neither branch and are dropped.
    if (current_ && current_->id == id) {
      if (kind == kOutput) {
        // One read per event keeps a busy stream from holding the thread; epoll is level-triggered
        // here and reports the remaining bytes again.
        readSome(*current_, 1);
        // Without a pidfd the end of the output is the sign that the child has gone.
        if (!current_->output.valid() && current_->child->exitFd() < 0) finishCurrent();
      } else {
        // The child may exit with output still unread, which finishCurrent drains first.
        finishCurrent();
      }
    } else if (kind == kExit) {
      reapRetired(id);
    }
  }
}

void LogsViewModel::runFor(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!(done && done())) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd pfd{epoll_.get(), POLLIN, 0};
    // Waits at most 50 ms at a time, so done is asked again even when no event comes.
    if (poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 50))) > 0) dispatch();
  }
}

bool LogsViewModel::outputIsTerminal() const { return current_ && current_->isTerminal; }

void LogsViewModel::appendLine(std::string_view bytes) {
  std::u16string line = logtext::Utf8ToUtf16(bytes);
  // The same lastAnsiState_ is passed with each line of a stream; start resets it, so a new stream
  // does not begin with the old one's state.
  text_.appendLine(line, lastAnsiState_);
  changed();
}

void LogsViewModel::appendError(const std::string& message) {
  text_.appendPlain(logtext::Utf8ToUtf16(message + "\n"), logtext::kErrorStyle);
  changed();
}

void LogsViewModel::appendRestartedSeparator() {
  std::u16string sep = u"\n";
  // 19 dashes, the 11 characters of the word with its spaces and 18 dashes make a line of 48.
  sep.append(19, u'\u2500');
  sep += u" restarted ";
  sep.append(18, u'\u2500');
  sep += u"\n\n";
  text_.appendPlain(sep, logtext::kSeparatorStyle);
  changed();
}

// Empties the text alone: the stream goes on, and lastLineDate_ stays, so a restart does not bring
// the cleared lines back.
void LogsViewModel::clearCommand() {
  text_.clear();
  changed();
}

// The model is held by plain pointer and not deleted here, so it has to outlive the binding.
LogsViewBinding::LogsViewBinding(LogsViewModel* model, std::string cmdExe,
                                 std::vector<std::string> args, std::vector<std::string> extraArgs)
    : model_(model),
      cmdExe_(std::move(cmdExe)),
      args_(std::move(args)),
      extraArgs_(std::move(extraArgs)) {}

void LogsViewBinding::launch(bool clear) {
  std::vector<std::string> all = args_;
  all.insert(all.end(), extraArgs_.begin(), extraArgs_.end());
  model_->start(cmdExe_, all, clear);
}

void LogsViewBinding::shown() {
  shown_ = true;
  launch(false);
}

// shown_ is cleared so that later argument changes are just stored; the next shown launches with
// them.
void LogsViewBinding::hidden() {
  shown_ = false;
  model_->end();
}

void LogsViewBinding::setArgs(std::vector<std::string> args) {
  // Equal arguments must not restart a running stream.
  if (args == args_) return;
  args_ = std::move(args);
  if (shown_) launch(false);
}

void LogsViewBinding::setExtraArgs(std::vector<std::string> extraArgs) {
  if (extraArgs == extraArgs_) return;
  extraArgs_ = std::move(extraArgs);
  // Clears, unlike setArgs: a different choice of services needs its whole tail, and lines of
  // services no longer chosen must go.
  if (shown_) launch(true);
}

}  // namespace app::logs
