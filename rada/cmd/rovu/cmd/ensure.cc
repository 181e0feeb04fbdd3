// Starting the service and the machine manager on demand, replacing a service of an older build,
// the update notice, and the spinner with its signal watch.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "base/fd.h"
#include "base/mutex.h"
#include "base/task_core.h"
#include "base/thread_annotations.h"
#include "rada/cmd/rovu/cmd/cli.h"
#include "vodu/buildid/buildid.h"
#include "vodu/conf/conf.h"
#include "vodu/vmclient/vmclient.h"

namespace rovu::cmd {
namespace {

namespace vmclient = vodu::vmclient;

base::Result<bool> UpdateVodu() {
  TAMS_ASSIGN_OR_RETURN(UpdateCheck check, ShouldUpdateVodu());
  if (check.differs) {
    std::unique_ptr<Spinner> sp = Spinner::Start("blue", "Updating machine");
    base::Result<pid_t> pid = vmclient::SpawnDaemon(check.build_id);
    sp->Stop();
    if (!pid) return FatalPlain(pid.error()).error();
    return true;
  }
  TryPrintUpdateWarning();
  return false;
}

// True when the service was already running and current when first asked. The answer is kept
// once it is had; a failure (printed) is asked again by the next call.
base::Result<bool> EnsureOnce() {
  static std::optional<bool> value;
  if (value) return *value;
  bool current = vmclient::IsRunning();
  if (current) {
    TAMS_ASSIGN_OR_RETURN(bool updated, UpdateVodu());
    current = !updated;
  }
  value = current;
  return current;
}

}  // namespace

base::Result<UpdateCheck> ShouldUpdateVodu() {
  UpdateCheck out;
  base::Result<std::string> run = vodu::conf::RunDir();
  if (!run) return FatalPlain(run.error()).error();
  std::string path = *run + "/vodu.version";
  std::string recorded;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      int err = errno;
      if (err != ENOENT) return FatalPlain(base::Error::FromErrno(err, "open " + path)).error();
      out.differs = true;  // no record: spawn without an id
      return out;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    recorded = ss.str();
  }
  base::Result<std::string> exe = vmclient::FindVoduExe();
  if (!exe) return FatalPlain(exe.error()).error();
  base::Result<std::string> id = vodu::buildid::CalculatePath(*exe);
  if (!id) return FatalPlain(id.error()).error();
  out.build_id = *id;
  out.differs = recorded != *id;
  return out;
}

std::string UpdateBoxText() {
  constexpr size_t kWidth = 55;
  auto y = [](const std::string& s) { return Paint("33", s); };
  std::string line;
  for (size_t i = 0; i < kWidth; ++i) line += "─";
  auto row = [&](const std::string& content, size_t visible) {
    return "    " + y("│") + content + std::string(kWidth - visible, ' ') + y("│") + "\n";
  };
  const std::string title = "Tamsider update available!";
  const std::string notes = "  Updates include improvements, features, and fixes.";
  std::string s = "\n";
  s += "    " + y("╭" + line + "╮") + "\n";
  s += row("", 0);
  s += row(std::string(14, ' ') + Paint("1;94", title), 14 + title.size());
  s += row(std::string(14, ' ') + "Run \"" + Paint("35", "tams update") + "\" to update.",
           14 + 5 + 11 + 12);
  s += row("", 0);
  s += row(notes, notes.size());
  s += row("", 0);
  s += "    " + y("╰" + line + "╯") + "\n";
  s += "\n";
  return s;
}

void TryPrintUpdateWarning() {
  struct stat st;
  base::Result<std::string> run = vodu::conf::RunDir();
  if (!run) return;  // no run directory: no notice
  std::string marker = *run + "/.update-pending";
  if (stat(marker.c_str(), &st) != 0) return;  // absent, or the check failed: no notice
  if (!IsTerminal(2)) return;
  Err(UpdateBoxText());
}

base::Status EnsureVMWithSpinner() {
  TAMS_ASSIGN_OR_RETURN(bool current, EnsureOnce());
  if (current) return base::Ok();
  std::unique_ptr<Spinner> sp = Spinner::Start("green", "Starting machine");
  base::Status st = vmclient::EnsureVM();
  sp->Stop();
  return FatalPlain(st);
}

base::Status EnsureRadaVMWithSpinner() {
  TAMS_ASSIGN_OR_RETURN(bool current, EnsureOnce());
  if (current) return base::Ok();
  std::unique_ptr<Spinner> sp = Spinner::Start("green", "Starting machine");
  base::Status st = vmclient::EnsureRadaVM();
  sp->Stop();
  return FatalPlain(st);
}

base::Result<rada::sclient::RadaClient*> Client() {
  static std::unique_ptr<rada::sclient::RadaClient> client;
  if (client) return client.get();
  TAMS_RETURN_IF_ERROR(FatalPlain(vmclient::EnsureRadaVM()));
  base::Result<std::string> run = vodu::conf::RunDir();
  if (!run) return FatalPlain(run.error()).error();
  auto c = rada::sclient::RadaClient::New("unix", *run + "/divadod.sock");
  if (!c) return FatalPlain(c.error()).error();
  client = std::move(*c);
  return client.get();
}

// ---- Spinner.

struct Spinner::Impl {
  // Constant after Start.
  std::string color;
  std::string text;
  bool draw = false;
  sigset_t set{};
  sigset_t old{};
  base::UniqueFd sigfd;
  base::UniqueFd stopfd;
  base::Task anim;
  base::Task watch;

  base::Mutex mu;
  base::CondVar cv;
  bool stopped TAMS_GUARDED_BY(mu) = false;
  bool erased TAMS_GUARDED_BY(mu) = false;  // the line was cleared and the cursor shown

  void Erase() TAMS_LOCKS_EXCLUDED(mu) {
    base::MutexLock l(&mu);
    stopped = true;
    if (draw && !erased) {
      erased = true;
      Out("\r\033[K\033[?25h");
    }
    cv.SignalAll();
  }

  void Animate() TAMS_LOCKS_EXCLUDED(mu) {
    static const char* kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
    const char* sgr = color == "red" ? "31" : color == "blue" ? "34" : "32";
    if (!draw) return;
    base::MutexLock l(&mu);
    if (stopped) return;
    Out("\033[?25l");
    auto next = std::chrono::steady_clock::now();
    for (size_t i = 0; !stopped; ++i) {
      Out("\r" + Paint(sgr, kFrames[i % 10]) + " " + text + "\033[K");
      next += std::chrono::milliseconds(100);
      while (!stopped && cv.WaitUntil(&mu, next)) {
      }
    }
  }

  void Watch() {
    pollfd p[2] = {{sigfd.get(), POLLIN, 0}, {stopfd.get(), POLLIN, 0}};
    for (;;) {
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) {
        return;
      }
      if (p[0].revents != 0) {
        signalfd_siginfo si{};
        if (read(sigfd.get(), &si, sizeof si) != static_cast<ssize_t>(sizeof si)) continue;
        int sig = static_cast<int>(si.ssi_signo);
        Erase();
        if (IsTerminal(2)) Err(Paint("31", "Canceled") + "\n");
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        kill(getpid(), sig);
        // The default action ends the process; should it not, leave the same way.
        _exit(128 + sig);
      }
    }
  }
};

Spinner::Spinner(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Spinner> Spinner::Start(const std::string& color, const std::string& text) {
  auto impl = std::make_unique<Impl>();
  impl->color = color;
  impl->text = text;
  impl->draw = IsTerminal(1);
  sigemptyset(&impl->set);
  sigaddset(&impl->set, SIGINT);
  sigaddset(&impl->set, SIGTERM);
  sigaddset(&impl->set, SIGQUIT);
  // Blocked here and in the two tasks (which inherit the mask), the three signals queue on the
  // signal descriptor instead of acting on the process.
  pthread_sigmask(SIG_BLOCK, &impl->set, &impl->old);
  impl->sigfd = base::UniqueFd(signalfd(-1, &impl->set, SFD_CLOEXEC));
  impl->stopfd = base::UniqueFd(eventfd(0, EFD_CLOEXEC));
  Impl* raw = impl.get();
  impl->anim = base::StartTask("spinner", "rada/cmd/rovu", [raw] { raw->Animate(); });
  if (impl->sigfd.valid() && impl->stopfd.valid()) {
    impl->watch = base::StartTask("spinner signal watch", "rada/cmd/rovu", [raw] { raw->Watch(); });
  }
  return std::unique_ptr<Spinner>(new Spinner(std::move(impl)));
}

void Spinner::Stop() {
  if (!impl_ || !impl_->anim.joinable()) return;
  impl_->Erase();
  impl_->anim.Join();
  if (impl_->watch.joinable()) {
    uint64_t one = 1;
    ssize_t n = write(impl_->stopfd.get(), &one, sizeof one);
    (void)n;
    impl_->watch.Join();
  }
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGQUIT, SIG_DFL);
  pthread_sigmask(SIG_SETMASK, &impl_->old, nullptr);
}

Spinner::~Spinner() { Stop(); }

}  // namespace rovu::cmd
