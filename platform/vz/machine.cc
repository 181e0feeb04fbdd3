#include "platform/vz/machine.h"

#include <fcntl.h>
#include <linux/vm_sockets.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/jsonfield/jsonfield.h"
#include "base/mutex.h"
#include "base/task.h"
#include "platform/vz/spawn.h"
#include "platform/vz/syslog.h"
#include "platform/vz/virtiofs.h"

namespace platform::vz {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The longest QMP message parsed; QEMU's own answers are a few kilobytes.
constexpr size_t kMaxQmpLine = 4 << 20;

// Descriptor numbers in the QEMU child.
constexpr int kChildStdin = 0;
constexpr int kChildStdout = 1;
constexpr int kChildStderr = 2;
constexpr int kChildQmp = 3;
constexpr int kChildFirstNic = 4;

// Where the accelerator's value stands on the command line ("-cpu"'s value two further on).
constexpr size_t kAccelArg = 10;

// How long QEMU may take to exit after "quit" before it is killed.
constexpr auto kQuitGrace = std::chrono::seconds(5);
constexpr size_t kStderrTailLines = 8;
// The console is passed on in pieces of at most this size: a write of up to PIPE_BUF bytes to a
// pipe that polls writable never blocks.
constexpr size_t kConsoleChunk = 4096;
// How long the console's last output may wait for its reader once QEMU has ended.
constexpr int kConsoleDrainMs = 1000;
// How long a virtiofsd may take to end after QEMU before it is killed.
constexpr int kVirtiofsdGraceMs = 2000;

base::Error Invalid(std::string msg) {
  return base::Error(base::ErrorKind::kFailedPrecondition, std::move(msg));
}

bool ValidMac(const std::string& mac) {
  if (mac.size() != 17) return false;
  for (size_t i = 0; i < mac.size(); ++i) {
    if (i % 3 == 2) {
      if (mac[i] != ':') return false;
    } else if (!isxdigit(static_cast<unsigned char>(mac[i]))) {
      return false;
    }
  }
  return true;
}

bool FdValid(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) >= 0; }

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

const char* StateName(State s) {
  switch (s) {
    case State::kStopped:
      return "stopped";
    case State::kRunning:
      return "running";
    case State::kPaused:
      return "paused";
    case State::kError:
      return "error";
    case State::kStarting:
      return "starting";
    case State::kPausing:
      return "pausing";
    case State::kResuming:
      return "resuming";
    case State::kStopping:
      return "stopping";
  }
  return "unknown";
}

std::string QemuOptValue(const std::string& v) {
  std::string out;
  for (char c : v) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

std::string BootCommandLine(const std::string& cmdline, bool kvm, int cpus) {
  if (kvm || cpus <= 1) return cmdline;
  if (cmdline.find("maxcpus=") != std::string::npos) return cmdline;  // the caller's own choice
  return cmdline.empty() ? "maxcpus=1" : cmdline + " maxcpus=1";
}

std::string VirtiofsUnavailable(const std::string& path) {
  auto choice = ChooseShareTransport(ShareTransport::kVirtiofs, false, ReadShareHost(path));
  return choice ? "" : choice.error().message();
}

Limits HostLimits() {
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  long pages = sysconf(_SC_PHYS_PAGES);
  long page = sysconf(_SC_PAGESIZE);
  Limits l;
  l.min_cpus = 1;
  l.max_cpus = cpus > 0 ? static_cast<int>(cpus) : 1;
  l.min_memory = 128ull << 20;
  l.max_memory = (pages > 0 && page > 0) ? static_cast<uint64_t>(pages) * page : 1ull << 30;
  if (l.max_memory < l.min_memory) l.max_memory = l.min_memory;
  return l;
}

class Machine::Impl {
 public:
  Impl(MachineConfig config, StateCallback on_state, std::vector<std::string> argv_kvm,
       std::vector<std::string> argv_tcg, bool kvm, std::map<uint32_t, std::string> port_paths,
       bool vhost, std::string dir, bool own_dir, base::UniqueFd event_fd,
       std::vector<std::string> fs_sockets, ShareChoice share_choice)
      : config_(std::move(config)),
        on_state_(std::move(on_state)),
        argv_kvm_(std::move(argv_kvm)),
        argv_tcg_(std::move(argv_tcg)),
        kvm_(kvm),
        port_paths_(std::move(port_paths)),
        vhost_(vhost),
        dir_(std::move(dir)),
        own_dir_(own_dir),
        event_fd_(std::move(event_fd)),
        fs_sockets_(std::move(fs_sockets)),
        share_choice_(std::move(share_choice)) {
    thread_ = base::StartTask("machine loop", "platform/vz", [this] {
      loop_thread_.store(std::this_thread::get_id());
      // A write to the console's reader after it went away must fail with EPIPE here, not end
      // the process: SIGPIPE of a write is sent to the writing thread, which blocks it.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      Loop();
      if (delete_at_end_) {
        // The owner let go of the machine from one of its callbacks (Destroy): nothing else
        // holds it, and nothing of it is touched after this. The task's registration ends when
        // this function returns, which touches nothing of the object either.
        thread_.Detach();
        delete this;
      }
    });
  }

  // Ends a machine whose owner lets go of it. From any thread but the loop's own, the loop is
  // stopped and joined here. From the loop thread (the owner destroys the machine inside one of
  // its callbacks) the loop cannot be joined and the object must outlive the callback, which
  // returns into the loop: the loop is told to end, and deletes the object once it has.
  static void Destroy(std::unique_ptr<Impl> impl) {
    if (impl->loop_thread_.load() == std::this_thread::get_id()) {
      impl->quit_ = true;
      impl->delete_at_end_ = true;
      impl.release();  // deleted by the loop thread when the loop ends
      return;
    }
    impl.reset();
  }

  ~Impl() {
    if (thread_.joinable()) {
      Post([this] { quit_ = true; });
      thread_.Join();
    }
    if (own_dir_ && !dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  void Post(std::function<void()> fn) {
    // The wake-up is written under the lock: once the loop has taken the function, Post no
    // longer touches the object, which a callback may have destroyed by then.
    base::MutexLock lock(&mu_);
    posted_.push_back(std::move(fn));
    uint64_t one = 1;
    (void)!write(event_fd_.get(), &one, sizeof one);
  }

  State state() const { return state_.load(); }
  const std::vector<std::string>& argv() const { return kvm_.load() ? argv_kvm_ : argv_tcg_; }
  bool kvm() const { return kvm_.load(); }
  ShareTransport shares() const {
    return fs_sockets_.empty() ? ShareTransport::k9p : ShareTransport::kVirtiofs;
  }

  // All below run on the loop thread.
  void DoStart(Done done) {
    State s = state_.load();
    if (s != State::kStopped && s != State::kError) {
      done(Invalid(std::string("invalid state transition: cannot start in state ") + StateName(s)));
      return;
    }
    SetState(State::kStarting);
    if (!Reporting()) return;  // destroyed by the state callback: nothing to start
    restarting_ = false;
    if (base::Status st = SpawnQemu(); !st) {
      Fail(std::move(done), st.error());
      return;
    }
    start_done_ = std::move(done);
  }

  void DoStop(Done done) {
    State s = state_.load();
    if (s == State::kStopped || s == State::kError) {
      done(Invalid(std::string("invalid state transition: cannot stop in state ") + StateName(s)));
      return;
    }
    stop_dones_.push_back(std::move(done));
    if (s == State::kStopping && expect_exit_ && kill_at_) return;  // already on its way out
    expect_exit_ = true;
    SetState(State::kStopping);
    if (qmp_ready_) {
      Command("quit", json::object(), [](base::Result<json>) {});
      kill_at_ = Clock::now() + kQuitGrace;
    } else {
      KillChild();
    }
  }

  void DoRequestStop(Done done) {
    State s = state_.load();
    if (s != State::kRunning || !qmp_ready_) {
      done(Invalid(std::string("invalid state transition: cannot request stop in state ") +
                   StateName(s)));
      return;
    }
    Command("system_powerdown", json::object(), [done = std::move(done)](base::Result<json> r) {
      if (!r) {
        done(r.error());
      } else {
        done(base::Ok());
      }
    });
  }

  void DoPause(Done done) {
    State s = state_.load();
    if (s != State::kRunning || !qmp_ready_) {
      done(Invalid(std::string("invalid state transition: cannot pause in state ") + StateName(s)));
      return;
    }
    SetState(State::kPausing);
    probe_deadline_.reset();  // a paused guest prints nothing: its silence does not count
    pause_done_ = std::move(done);
    Command("stop", json::object(), [this](base::Result<json> r) {
      if (!r && pause_done_) {
        SetState(State::kRunning);
        Complete(pause_done_, r.error());
      }
    });
  }

  void DoResume(Done done) {
    State s = state_.load();
    if (s != State::kPaused || !qmp_ready_) {
      done(
          Invalid(std::string("invalid state transition: cannot resume in state ") + StateName(s)));
      return;
    }
    SetState(State::kResuming);
    resume_done_ = std::move(done);
    Command("cont", json::object(), [this](base::Result<json> r) {
      if (!r && resume_done_) {
        SetState(State::kPaused);
        Complete(resume_done_, r.error());
      }
    });
  }

  void DoConnectVsock(uint32_t port, FdDone done) {
    State s = state_.load();
    if (s != State::kRunning && s != State::kPaused) {
      done(Invalid(std::string("connect vsock: machine not running (state ") + StateName(s) + ")"));
      return;
    }
    if (vhost_) {
      base::UniqueFd fd(socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!fd.valid()) {
        done(base::Error::FromErrno(errno, "connect vsock: socket"));
        return;
      }
      sockaddr_vm addr{};
      addr.svm_family = AF_VSOCK;
      addr.svm_cid = config_.guest_cid;
      addr.svm_port = port;
      if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        done(base::Error::FromErrno(errno, "connect vsock port " + std::to_string(port)));
        return;
      }
      done(std::move(fd));
      return;
    }
    auto it = port_paths_.find(port);
    if (it == port_paths_.end()) {
      done(base::Error(base::ErrorKind::kUnavailable, "connect vsock port " + std::to_string(port) +
                                                          ": connection refused (no such port)"));
      return;
    }
    base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      done(base::Error::FromErrno(errno, "connect vsock: socket"));
      return;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", it->second.c_str());
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      done(base::Error::FromErrno(errno, "connect vsock port " + std::to_string(port)));
      return;
    }
    done(std::move(fd));
  }

 private:
  void Loop() {
    while (true) {
      pollfd fds[6];
      int n = 0;
      fds[n++] = {event_fd_.get(), POLLIN, 0};
      int qmp_i = -1, err_i = -1, pid_i = -1, con_i = -1, out_i = -1;
      if (qmp_fd_.valid()) {
        qmp_i = n;
        fds[n++] = {qmp_fd_.get(), POLLIN, 0};
      }
      if (err_fd_.valid()) {
        err_i = n;
        fds[n++] = {err_fd_.get(), POLLIN, 0};
      }
      if (child_.pidfd.valid()) {
        pid_i = n;
        fds[n++] = {child_.pidfd.get(), POLLIN, 0};
      }
      if (con_fd_.valid()) {
        // The console is read only once what was read of it has been passed on, so that a slow
        // reader holds the guest back as it would on the descriptor itself.
        if (con_pending_.empty()) {
          con_i = n;
          fds[n++] = {con_fd_.get(), POLLIN, 0};
        } else {
          out_i = n;
          fds[n++] = {config_.console_out, POLLOUT, 0};
        }
      }
      int timeout = -1;
      for (const auto& at : {kill_at_, probe_deadline_}) {
        if (!at) continue;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*at - Clock::now());
        int ms = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
        if (timeout < 0 || ms < timeout) timeout = ms;
      }
      int r = poll(fds, n, timeout);
      if (r < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        (void)!read(event_fd_.get(), &v, sizeof v);
        std::deque<std::function<void()>> batch;
        {
          base::MutexLock lock(&mu_);
          batch.swap(posted_);
        }
        for (auto& fn : batch) {
          if (quit_) break;  // the machine is being destroyed: what was asked after is dropped
          fn();
        }
      }
      if (qmp_i >= 0 && qmp_fd_.valid() && (fds[qmp_i].revents & (POLLIN | POLLHUP | POLLERR))) {
        ReadQmp();
      }
      if (err_i >= 0 && err_fd_.valid() && (fds[err_i].revents & (POLLIN | POLLHUP | POLLERR))) {
        ReadStderr();
      }
      if (con_i >= 0 && con_fd_.valid() && (fds[con_i].revents & (POLLIN | POLLHUP | POLLERR))) {
        ReadConsole();
      }
      if (out_i >= 0 && (fds[out_i].revents & (POLLOUT | POLLHUP | POLLERR | POLLNVAL))) {
        WriteConsole();
      }
      if (pid_i >= 0 && child_.pidfd.valid() && (fds[pid_i].revents & POLLIN)) {
        HandleExit();
      }
      if (kill_at_ && Clock::now() >= *kill_at_) {
        kill_at_.reset();
        SystemLog("[VZF] qemu did not quit in time, killing it");
        KillChild();
      }
      if (probe_deadline_ && Clock::now() >= *probe_deadline_) {
        probe_deadline_.reset();
        FallBackToSoftware();
      }
      if (quit_) {
        if (child_.pid > 0) {
          KillChild();
          for (Child& c : fsd_) kill(c.pid, SIGKILL);
          while (err_fd_.valid()) ReadStderrBlocking();
          Reap(child_);
        }
        EndVirtiofsd();
        CloseFds();
        break;
      }
    }
  }

  // Callbacks of the owner run only while this holds: once the machine is being destroyed
  // (possibly by the callback that just returned), none runs any more.
  bool Reporting() const { return !quit_; }

  void SetState(State s) {
    if (state_.load() == s) return;
    state_.store(s);
    if (on_state_ && Reporting()) on_state_(s);
  }

  void Fail(Done done, base::Error e) {
    SetState(State::kError);
    if (Reporting()) done(std::move(e));
  }

  void Complete(Done& d, base::Status st) {
    if (!d) return;
    Done fn = std::move(d);
    d = nullptr;
    if (Reporting()) fn(std::move(st));
  }

  void KillChild() {
    if (child_.pid > 0) kill(child_.pid, SIGKILL);
  }

  void CloseFds() {
    qmp_fd_.reset();
    err_fd_.reset();
    con_fd_.reset();
  }

  // Starts QEMU with the command line of the current accelerator, paused (-S) until the control
  // connection is up. Under KVM with a console, QEMU's console output comes to this thread, which
  // passes it on and watches for the guest's first byte.
  base::Status SpawnQemu() {
    int qmp[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, qmp) != 0) {
      return base::Error::FromErrno(errno, "qmp socketpair");
    }
    base::UniqueFd qmp_ours(qmp[0]), qmp_child(qmp[1]);
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return base::Error::FromErrno(errno, "stderr pipe");
    base::UniqueFd err_ours(err[0]), err_child(err[1]);
    base::UniqueFd devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
    const bool console = config_.console_in >= 0;
    const bool watch = console && kvm_.load();
    base::UniqueFd con_ours, con_child;
    if (watch) {
      int con[2];
      if (pipe2(con, O_CLOEXEC) != 0) return base::Error::FromErrno(errno, "console pipe");
      con_ours = base::UniqueFd(con[0]);
      con_child = base::UniqueFd(con[1]);
    }
    if (base::Status st = SpawnVirtiofsd(err_child.get()); !st) return st;
    SpawnSpec spec;
    spec.path = argv()[0];
    spec.argv = argv();
    spec.fds = {console ? config_.console_in : devnull.get(),
                watch ? con_child.get() : (console ? config_.console_out : devnull.get()),
                err_child.get(), qmp_child.get()};
    for (const Nic& n : config_.nics) {
      if (n.fd >= 0) spec.fds.push_back(n.fd);
    }
    auto child = Spawn(spec);
    // The child has its own copies now; ours of its ends go at the end of this scope.
    if (!child) {
      EndVirtiofsd();
      return child.error().Wrap("start qemu");
    }
    child_ = std::move(*child);
    qmp_fd_ = std::move(qmp_ours);
    err_fd_ = std::move(err_ours);
    con_fd_ = std::move(con_ours);
    SetNonBlocking(qmp_fd_.get());
    SetNonBlocking(err_fd_.get());
    if (con_fd_.valid()) SetNonBlocking(con_fd_.get());
    qmp_ready_ = false;
    expect_exit_ = false;
    guest_shutdown_ = false;
    err_tail_.clear();
    con_pending_.clear();
    probing_ = watch;
    probe_deadline_.reset();
    return base::Ok();
  }

  // One virtiofsd per share, each on a listening socket made here, so that QEMU finds it at
  // once. A virtiofsd ends when QEMU's connection to it does; EndVirtiofsd reaps them.
  base::Status SpawnVirtiofsd(int err_fd) {
    EndVirtiofsd();
    for (size_t i = 0; i < fs_sockets_.size(); ++i) {
      const std::string& path = fs_sockets_[i];
      base::UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!listener.valid()) return base::Error::FromErrno(errno, "virtiofs socket");
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
      unlink(path.c_str());
      if (bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          listen(listener.get(), 1) != 0) {
        const int err = errno;
        EndVirtiofsd();
        return base::Error::FromErrno(err, "virtiofs socket " + path);
      }
      chmod(path.c_str(), 0600);
      base::UniqueFd devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
      SpawnSpec spec;
      spec.path = config_.virtiofsd;
      spec.argv = VirtiofsdArgv(config_.virtiofsd, config_.shares[i].path, share_choice_);
      spec.nofile = share_choice_.nofile;
      if (share_choice_.mode == VirtiofsdMode::kUserNamespace) {
        spec.userns = VirtiofsdUserNamespace();
      }
      spec.fds = {devnull.get(), devnull.get(), err_fd, listener.get()};
      auto child = Spawn(spec);
      if (!child) {
        EndVirtiofsd();
        return child.error().Wrap("start virtiofsd");
      }
      fsd_.push_back(std::move(*child));
    }
    return base::Ok();
  }

  // Ends the virtiofsd processes (they end on their own once QEMU has gone; a grace for that,
  // then SIGKILL) and reaps them.
  void EndVirtiofsd() {
    for (Child& c : fsd_) {
      pollfd p{c.pidfd.get(), POLLIN, 0};
      if (poll(&p, 1, kVirtiofsdGraceMs) <= 0) kill(c.pid, SIGKILL);
      Reap(c);
    }
    fsd_.clear();
  }

  // The guest runs (again): under a watch, its silence counts from now.
  void ArmProbe() {
    if (probing_) probe_deadline_ = Clock::now() + config_.kvm_silence_limit;
  }

  // The guest has said nothing under KVM for the silence limit: KVM cannot run it. This QEMU is
  // ended, and HandleExit boots the guest again under software emulation.
  void FallBackToSoftware() {
    if (!probing_ || expect_exit_ || state_.load() != State::kRunning) return;
    probing_ = false;
    const auto ms = config_.kvm_silence_limit.count();
    std::string why =
        "the guest's console stayed silent for " +
        (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms") +
        " under KVM (" + config_.kvm_device + ")";
    SystemLog("[VZF] KVM cannot run the guest: " + why +
              "; starting it again under software emulation");
    kvm_.store(false);
    restarting_ = true;
    ReportKvmFallback(why);
    KillChild();
  }

  void ReadConsole() {
    char buf[kConsoleChunk];
    while (con_fd_.valid() && con_pending_.empty()) {
      ssize_t r = read(con_fd_.get(), buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == EAGAIN) return;
      if (r <= 0) {
        con_fd_.reset();  // QEMU closed its output: it is on its way out
        return;
      }
      if (probing_) {
        probing_ = false;  // the guest prints: KVM runs it
        probe_deadline_.reset();
      }
      con_pending_.assign(buf, static_cast<size_t>(r));
      WriteConsole();
    }
  }

  // Passes on what was read of the console, as far as its reader takes it without waiting.
  void WriteConsole() {
    while (!con_pending_.empty()) {
      pollfd p{config_.console_out, POLLOUT, 0};
      if (poll(&p, 1, 0) <= 0) return;
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
        con_pending_.clear();  // the reader is gone: the output goes nowhere, as it would
        return;
      }
      ssize_t w = write(config_.console_out, con_pending_.data(), con_pending_.size());
      if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (w <= 0) {
        con_pending_.clear();
        return;
      }
      con_pending_.erase(0, static_cast<size_t>(w));
    }
  }

  // Once QEMU has ended: what is left of its console output, passed on with bounded waits.
  void DrainConsole() {
    while (con_fd_.valid() || !con_pending_.empty()) {
      if (!con_pending_.empty()) {
        pollfd p{config_.console_out, POLLOUT, 0};
        if (poll(&p, 1, kConsoleDrainMs) <= 0) break;
        WriteConsole();
        if (!con_pending_.empty()) break;
      }
      if (!con_fd_.valid()) break;
      ReadConsole();
      if (con_fd_.valid() && con_pending_.empty()) break;  // nothing more without waiting
    }
    con_fd_.reset();
    con_pending_.clear();
  }

  void Command(const std::string& name, json args, std::function<void(base::Result<json>)> cb) {
    int id = ++next_id_;
    json msg = {{"execute", name}, {"id", id}};
    if (!args.empty()) msg["arguments"] = std::move(args);
    std::string line = msg.dump() + "\n";
    pending_[id] = std::move(cb);
    // QMP messages are small; the socket buffer takes them whole.
    size_t off = 0;
    while (off < line.size()) {
      ssize_t w = send(qmp_fd_.get(), line.data() + off, line.size() - off, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) {
        pollfd p{qmp_fd_.get(), POLLOUT, 0};
        poll(&p, 1, 1000);
        continue;
      }
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
  }

  void ReadQmp() {
    char buf[16384];
    while (true) {
      ssize_t r = read(qmp_fd_.get(), buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == EAGAIN) break;
      if (r <= 0) {
        DropQmp("qmp connection closed");
        return;
      }
      qmp_buf_.append(buf, static_cast<size_t>(r));
      size_t nl;
      while ((nl = qmp_buf_.find('\n')) != std::string::npos) {
        std::string line = qmp_buf_.substr(0, nl);
        qmp_buf_.erase(0, nl + 1);
        HandleQmp(line);
      }
      if (qmp_buf_.size() > kMaxQmpLine) {
        // QEMU's messages are lines of a few kilobytes; a line without end is no QMP.
        SystemLog("[VZF] qmp message over " + std::to_string(kMaxQmpLine) +
                  " bytes without a line end, closing the control connection");
        DropQmp("qmp message too long");
        return;
      }
    }
  }

  // Ends the control connection and what was read of it; commands in flight fail with `why`.
  void DropQmp(const std::string& why) {
    qmp_fd_.reset();
    qmp_ready_ = false;
    std::string().swap(qmp_buf_);
    FailPending(why);
  }

  void FailPending(const std::string& why) {
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, cb] : pending) {
      if (Reporting()) cb(base::Error(base::ErrorKind::kUnavailable, why));
    }
  }

  void HandleQmp(const std::string& line) {
    base::Result<json> parsed = base::jsonfield::ParseText(line, kMaxQmpLine);
    if (!parsed || !parsed->is_object()) return;
    json msg = std::move(*parsed);
    if (msg.contains("QMP")) {
      Command("qmp_capabilities", json::object(), [this](base::Result<json> r) {
        if (!r) return;
        qmp_ready_ = true;
        if (state_.load() == State::kStarting || restarting_) {
          Command("cont", json::object(), [](auto) {});
        }
      });
      return;
    }
    if (msg.contains("event")) {
      HandleEvent(msg.value("event", ""), msg.value("data", json::object()));
      return;
    }
    if (msg.contains("id") && msg["id"].is_number_integer()) {
      int id = msg["id"].get<int>();
      auto it = pending_.find(id);
      if (it == pending_.end()) return;
      auto cb = std::move(it->second);
      pending_.erase(it);
      if (!Reporting()) return;
      if (msg.contains("error")) {
        const json& e = msg["error"];
        std::string desc = e.is_object() ? e.value("desc", "qmp error") : "qmp error";
        cb(base::Error(base::ErrorKind::kUnavailable, desc));
      } else {
        cb(msg.value("return", json::object()));
      }
    }
  }

  void HandleEvent(const std::string& name, const json& data) {
    if (name == "SHUTDOWN") {
      bool guest = data.is_object() && data.value("guest", false);
      expect_exit_ = true;
      if (guest) guest_shutdown_ = true;
      SetState(State::kStopping);
    } else if (name == "STOP") {
      probe_deadline_.reset();
      State s = state_.load();
      if (s == State::kPausing) {
        SetState(State::kPaused);
        Complete(pause_done_, base::Ok());
      } else if (s == State::kRunning) {
        SetState(State::kPaused);
      }
    } else if (name == "RESUME") {
      ArmProbe();
      State s = state_.load();
      if (restarting_) {
        restarting_ = false;  // the second boot runs: the owner saw "running" all along
        SystemLog("[VZF] Guest started under software emulation");
      } else if (s == State::kStarting) {
        SetState(State::kRunning);
        Complete(start_done_, base::Ok());
      } else if (s == State::kResuming) {
        SetState(State::kRunning);
        Complete(resume_done_, base::Ok());
      } else if (s == State::kPaused) {
        SetState(State::kRunning);
      }
    } else if (name == "GUEST_PANICKED") {
      SystemLog("[VZF] Guest reported a panic");
    }
  }

  void ReadStderr() {
    char buf[4096];
    while (err_fd_.valid()) {
      ssize_t r = read(err_fd_.get(), buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == EAGAIN) break;
      if (r <= 0) {
        FlushStderr(true);
        err_fd_.reset();
        break;
      }
      err_buf_.append(buf, static_cast<size_t>(r));
      FlushStderr(false);
    }
  }

  void ReadStderrBlocking() {
    pollfd p{err_fd_.get(), POLLIN, 0};
    poll(&p, 1, 2000);
    size_t before = err_buf_.size();
    ReadStderr();
    if (err_fd_.valid() && err_buf_.size() == before) {  // nothing came: give up on it
      err_fd_.reset();
    }
  }

  void FlushStderr(bool all) {
    size_t nl;
    while ((nl = err_buf_.find('\n')) != std::string::npos) {
      StderrLine(err_buf_.substr(0, nl));
      err_buf_.erase(0, nl + 1);
    }
    if (all && !err_buf_.empty()) {
      StderrLine(err_buf_);
      err_buf_.clear();
    }
  }

  void StderrLine(std::string line) {
    line = Trim(std::move(line));
    if (line.empty()) return;
    SystemLog("[VZF] qemu: " + line);
    err_tail_.push_back(line);
    if (err_tail_.size() > kStderrTailLines) err_tail_.pop_front();
  }

  void HandleExit() {
    // Collect what QEMU said before it ended.
    while (err_fd_.valid()) ReadStderrBlocking();
    DrainConsole();
    int status = Reap(child_);
    EndVirtiofsd();
    kill_at_.reset();
    probe_deadline_.reset();
    DropQmp("machine stopped");
    if (restarting_ && !expect_exit_) {
      base::Status st = SpawnQemu();
      if (st) return;  // the second boot is under way; the owner sees no change
      SystemLog("[VZF] Guest stopped with error: " + st.error().message());
      restarting_ = false;
      SetState(State::kError);
      Complete(start_done_, st.error());
      Complete(pause_done_, st.error());
      Complete(resume_done_, st.error());
      return;
    }
    restarting_ = false;
    std::string how;
    if (WIFEXITED(status)) {
      how = "qemu exited with status " + std::to_string(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      how = std::string("qemu killed by signal ") + strsignal(WTERMSIG(status));
    }
    std::string tail;
    for (const std::string& l : err_tail_) tail += (tail.empty() ? "" : "; ") + l;
    bool clean = expect_exit_;
    if (clean) {
      if (guest_shutdown_) SystemLog("[VZF] Guest stopped");
      SetState(State::kStopped);
    } else {
      SystemLog("[VZF] Guest stopped with error: " + how + (tail.empty() ? "" : ": " + tail));
      SetState(State::kError);
    }
    base::Error err(base::ErrorKind::kUnavailable, how + (tail.empty() ? "" : ": " + tail));
    Complete(start_done_, err);
    Complete(pause_done_, err);
    Complete(resume_done_, err);
    auto stops = std::move(stop_dones_);
    stop_dones_.clear();
    for (auto& d : stops) {
      if (Reporting()) d(base::Ok());
    }
  }

  // Constant after construction.
  const MachineConfig config_;
  const StateCallback on_state_;
  const std::vector<std::string> argv_kvm_;
  const std::vector<std::string> argv_tcg_;
  std::atomic<bool> kvm_;  // the accelerator of the current (or next) boot; written on the loop
  const std::map<uint32_t, std::string> port_paths_;
  const bool vhost_;
  const std::string dir_;
  const bool own_dir_;
  base::UniqueFd event_fd_;
  const std::vector<std::string> fs_sockets_;  // one per share under virtiofs; empty under 9p
  const ShareChoice share_choice_;             // how virtiofsd runs, under virtiofs

  std::atomic<State> state_{State::kStopped};  // written on the loop thread only

  base::Mutex mu_;
  std::deque<std::function<void()>> posted_ TAMS_GUARDED_BY(mu_);

  // Owned by the loop thread.
  bool quit_ = false;           // the loop ends after this round; no callback runs any more
  bool delete_at_end_ = false;  // destroyed from a callback: the loop thread deletes the object
  Child child_;
  std::vector<Child> fsd_;  // the virtiofsd of each share, while QEMU runs
  base::UniqueFd qmp_fd_;
  base::UniqueFd err_fd_;
  base::UniqueFd con_fd_;    // QEMU's console output, while this thread passes it on
  std::string con_pending_;  // read from con_fd_, not yet taken by the console's reader
  bool probing_ = false;     // under KVM, no console byte yet
  std::optional<Clock::time_point> probe_deadline_;  // while the watched guest runs
  bool restarting_ = false;  // KVM was given up: the guest boots again under software emulation
  std::string qmp_buf_;
  std::string err_buf_;
  std::deque<std::string> err_tail_;
  bool qmp_ready_ = false;
  bool expect_exit_ = false;
  bool guest_shutdown_ = false;
  int next_id_ = 0;
  std::map<int, std::function<void(base::Result<json>)>> pending_;
  Done start_done_;
  Done pause_done_;
  Done resume_done_;
  std::vector<Done> stop_dones_;
  std::optional<Clock::time_point> kill_at_;

  // The loop task's thread, set first thing on it: a Destroy from any other thread never sees
  // its own id here.
  std::atomic<std::thread::id> loop_thread_{};
  base::Task thread_;  // last: starts after every member is ready
};

base::Result<std::unique_ptr<Machine>> Machine::Create(MachineConfig config,
                                                       StateCallback on_state) {
  TAMS_ASSIGN_OR_RETURN(std::string qemu, FindExecutable(config.qemu));
  if (config.kernel.empty()) return Invalid("kernel: no path");
  if (access(config.kernel.c_str(), R_OK) != 0) {
    return base::Error::FromErrno(errno, "kernel " + config.kernel);
  }
  std::string initrd = config.initrd;
  if (initrd.empty() && access((config.kernel + ".initrd").c_str(), R_OK) == 0) {
    initrd = config.kernel + ".initrd";
  }
  if (!initrd.empty() && access(initrd.c_str(), R_OK) != 0) {
    return base::Error::FromErrno(errno, "initrd " + initrd);
  }
  bool console = config.console_in >= 0 || config.console_out >= 0;
  if (console && (!FdValid(config.console_in) || !FdValid(config.console_out))) {
    return Invalid("console: invalid descriptor");
  }
  if (config.nics.size() > 255) return Invalid("network: more than 255 devices");
  for (const Nic& n : config.nics) {
    if (!ValidMac(n.mac)) return Invalid("network: invalid MAC address \"" + n.mac + "\"");
    if (n.fd >= 0 && !FdValid(n.fd)) return Invalid("network: invalid descriptor");
    if (n.mtu != 0 && (n.mtu < 68 || n.mtu > 65535)) {
      return Invalid("network: MTU out of range: " + std::to_string(n.mtu));
    }
  }
  for (const Disk& d : config.disks) {
    base::UniqueFd fd(open(d.path.c_str(), (d.read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC));
    if (!fd.valid()) return base::Error::FromErrno(errno, "disk image " + d.path);
  }
  for (const Share& s : config.shares) {
    struct stat st;
    if (stat(s.path.c_str(), &st) != 0) return base::Error::FromErrno(errno, "share " + s.path);
    if (!S_ISDIR(st.st_mode)) return Invalid("share " + s.path + ": not a directory");
    if (s.tag.empty() || s.tag.size() > 31) return Invalid("share: invalid tag");
  }
  // Directory shares: virtiofs where its daemon can run and no share is read-only, 9p otherwise.
  ShareChoice share_choice;
  if (!config.shares.empty()) {
    bool read_only = std::any_of(config.shares.begin(), config.shares.end(),
                                 [](const Share& s) { return s.read_only; });
    base::Result<ShareChoice> chosen = config.share_transport == ShareTransport::k9p
                                           ? ShareChoice{}
                                           : ChooseShareTransport(config.share_transport, read_only,
                                                                  ReadShareHost(config.virtiofsd));
    if (!chosen) return Invalid(chosen.error().message());
    share_choice = std::move(*chosen);
    if (share_choice.transport == ShareTransport::kVirtiofs) {
      SystemLog("[VZF] directory shares over " + DescribeShareChoice(share_choice));
    } else if (!share_choice.why.empty()) {
      SystemLog("[VZF] directory shares over 9p: " + share_choice.why);
    }
  }
  const bool virtiofs = share_choice.transport == ShareTransport::kVirtiofs;
  bool vhost = false;
  if (config.vsock == VsockMode::kAuto) {
    vhost = base::UniqueFd(open("/dev/vhost-vsock", O_RDWR | O_CLOEXEC)).valid();
  }
  bool serial_ports =
      config.vsock != VsockMode::kNone && !vhost && !config.serial_vsock_ports.empty();
  std::string dir = config.runtime_dir;
  bool own_dir = false;
  if ((serial_ports || virtiofs) && dir.empty()) {
    const char* base_dir = getenv("XDG_RUNTIME_DIR");
    std::string tmpl = std::string(base_dir && *base_dir ? base_dir : "/tmp") + "/tams-vz-XXXXXX";
    if (tmpl.size() > 60) tmpl = "/tmp/tams-vz-XXXXXX";  // keep socket paths under 108 bytes
    if (!mkdtemp(tmpl.data())) return base::Error::FromErrno(errno, "runtime dir");
    dir = tmpl;
    own_dir = true;
  }

  const AccelChoice accel = ChooseAccel(config.kvm_device);
  const bool kvm = accel.kvm;
  Limits lim = HostLimits();
  int cpus = std::clamp(config.cpus, lim.min_cpus, lim.max_cpus);
  uint64_t mem = std::clamp(config.memory_bytes, lim.min_memory, lim.max_memory);

  std::vector<std::string> a = {qemu, "-nodefaults", "-no-user-config", "-display", "none",
                                "-no-reboot", "-S", "-machine",
                                // virtiofs maps the guest's memory into its daemon: it must be
                                // a shared memory file
                                virtiofs ? "q35,memory-backend=mem0" : "q35", "-accel",
                                kvm ? "kvm" : "tcg",  // at kAccelArg
                                "-cpu", kvm ? "host" : "max", "-smp", std::to_string(cpus), "-m",
                                std::to_string(mem >> 20) + "M", "-kernel", config.kernel};
  if (!initrd.empty()) {
    a.push_back("-initrd");
    a.push_back(initrd);
  }
  a.push_back("-append");
  const size_t append_arg = a.size();
  a.push_back(BootCommandLine(config.cmdline, kvm, cpus));
  a.push_back("-chardev");
  a.push_back("socket,id=qmp,fd=" + std::to_string(kChildQmp));
  a.push_back("-mon");
  a.push_back("chardev=qmp,mode=control");
  std::map<uint32_t, std::string> port_paths;
  if (console || serial_ports) {
    a.push_back("-device");
    a.push_back("virtio-serial-pci,max_ports=" +
                std::to_string(std::max<size_t>(2, 1 + config.serial_vsock_ports.size())));
  }
  if (console) {
    a.push_back("-chardev");
    a.push_back("stdio,id=con0,signal=off");
    a.push_back("-device");
    a.push_back("virtconsole,chardev=con0");
  }
  int next_fd = kChildFirstNic;
  for (size_t i = 0; i < config.nics.size(); ++i) {
    const Nic& n = config.nics[i];
    std::string id = "net" + std::to_string(i);
    a.push_back("-netdev");
    if (n.fd >= 0) {
      a.push_back("dgram,id=" + id + ",local.type=fd,local.str=" + std::to_string(next_fd++));
    } else {
      a.push_back("user,id=" + id + ",restrict=on");
    }
    std::string dev = "virtio-net-pci,netdev=" + id + ",mac=" + n.mac;
    if (n.mtu > 0) dev += ",host_mtu=" + std::to_string(n.mtu);
    a.push_back("-device");
    a.push_back(dev);
  }
  if (config.rng) {
    a.push_back("-object");
    a.push_back("rng-random,id=rng0,filename=/dev/urandom");
    a.push_back("-device");
    a.push_back("virtio-rng-pci,rng=rng0");
  }
  for (size_t i = 0; i < config.disks.size(); ++i) {
    const Disk& d = config.disks[i];
    std::string id = "disk" + std::to_string(i);
    std::string drive =
        "file=" + QemuOptValue(d.path) + ",format=raw,if=none,id=" + id +
        ",aio=threads,discard=unmap,cache=" + (d.sync == SyncMode::kNone ? "unsafe" : "writeback");
    if (d.read_only) drive += ",readonly=on";
    a.push_back("-drive");
    a.push_back(drive);
    a.push_back("-device");
    a.push_back("virtio-blk-pci,drive=" + id);
  }
  if (config.balloon) {
    a.push_back("-device");
    a.push_back("virtio-balloon-pci");
  }
  if (config.vsock != VsockMode::kNone) {
    if (vhost) {
      a.push_back("-device");
      a.push_back("vhost-vsock-pci,guest-cid=" + std::to_string(config.guest_cid));
    } else {
      for (uint32_t port : config.serial_vsock_ports) {
        std::string id = "vs" + std::to_string(port);
        std::string path = dir + "/vsock." + std::to_string(port) + ".sock";
        if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return Invalid("runtime dir too long");
        port_paths[port] = path;
        a.push_back("-chardev");
        a.push_back("socket,id=" + id + ",path=" + QemuOptValue(path) + ",server=on,wait=off");
        a.push_back("-device");
        a.push_back("virtserialport,chardev=" + id + ",name=vsock." + std::to_string(port));
      }
    }
  }
  std::vector<std::string> fs_sockets;
  if (virtiofs) {
    a.push_back("-object");
    a.push_back("memory-backend-memfd,id=mem0,share=on,size=" + std::to_string(mem >> 20) + "M");
    for (size_t i = 0; i < config.shares.size(); ++i) {
      std::string id = "fs" + std::to_string(i);
      std::string path = dir + "/virtiofs." + std::to_string(i) + ".sock";
      if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return Invalid("runtime dir too long");
      fs_sockets.push_back(path);
      a.push_back("-chardev");
      a.push_back("socket,id=" + id + ",path=" + QemuOptValue(path));
      a.push_back("-device");
      a.push_back("vhost-user-fs-pci,queue-size=1024,chardev=" + id +
                  ",tag=" + QemuOptValue(config.shares[i].tag));
    }
  }
  for (size_t i = 0; i < config.shares.size() && !virtiofs; ++i) {
    const Share& s = config.shares[i];
    std::string id = "fs" + std::to_string(i);
    std::string fsdev = "local,id=" + id + ",path=" + QemuOptValue(s.path) + ",security_model=none";
    if (s.read_only) fsdev += ",readonly=on";
    a.push_back("-fsdev");
    a.push_back(fsdev);
    a.push_back("-device");
    a.push_back("virtio-9p-pci,fsdev=" + id + ",mount_tag=" + QemuOptValue(s.tag));
  }
  // The loop's wake-up: without it nothing posted to the loop would ever run.
  base::UniqueFd event_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!event_fd.valid()) {
    const int err = errno;
    if (own_dir) rmdir(dir.c_str());
    return base::Error::FromErrno(err, "machine loop: eventfd");
  }
  // The command line of a second boot under software emulation, should KVM fail to run the guest.
  std::vector<std::string> tcg = a;
  tcg[kAccelArg] = "tcg";
  tcg[kAccelArg + 2] = "max";
  tcg[append_arg] = BootCommandLine(config.cmdline, false, cpus);
  config.runtime_dir = dir;
  auto impl =
      std::make_unique<Impl>(std::move(config), std::move(on_state), std::move(a), std::move(tcg),
                             kvm, std::move(port_paths), vhost, dir, own_dir, std::move(event_fd),
                             std::move(fs_sockets), std::move(share_choice));
  return std::unique_ptr<Machine>(new Machine(std::move(impl)));
}

Machine::Machine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Machine::~Machine() { Impl::Destroy(std::move(impl_)); }

void Machine::Start(Done done) {
  Impl* i = impl_.get();
  i->Post([i, done = std::move(done)]() mutable { i->DoStart(std::move(done)); });
}
void Machine::Stop(Done done) {
  Impl* i = impl_.get();
  i->Post([i, done = std::move(done)]() mutable { i->DoStop(std::move(done)); });
}
void Machine::RequestStop(Done done) {
  Impl* i = impl_.get();
  i->Post([i, done = std::move(done)]() mutable { i->DoRequestStop(std::move(done)); });
}
void Machine::Pause(Done done) {
  Impl* i = impl_.get();
  i->Post([i, done = std::move(done)]() mutable { i->DoPause(std::move(done)); });
}
void Machine::Resume(Done done) {
  Impl* i = impl_.get();
  i->Post([i, done = std::move(done)]() mutable { i->DoResume(std::move(done)); });
}
void Machine::ConnectVsock(uint32_t port, FdDone done) {
  Impl* i = impl_.get();
  i->Post(
      [i, port, done = std::move(done)]() mutable { i->DoConnectVsock(port, std::move(done)); });
}
State Machine::state() const { return impl_->state(); }
const std::vector<std::string>& Machine::argv() const { return impl_->argv(); }
bool Machine::kvm() const { return impl_->kvm(); }
ShareTransport Machine::shares() const { return impl_->shares(); }

}  // namespace platform::vz
