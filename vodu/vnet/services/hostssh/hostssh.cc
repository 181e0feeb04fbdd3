#include "vodu/vnet/services/hostssh/hostssh.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "pkg/tcpip/header/eth.h"
#include "platform/vz/spawn.h"
#include "vodu/conf/conf.h"
#include "vodu/coredir/coredir.h"
#include "vodu/envutil/envutil.h"
#include "vodu/userutil/userutil.h"
#include "vodu/vnet/services/hostssh/cmdmeta.h"
#include "vodu/vnet/services/hostssh/keys.h"
#include "vodu/vnet/services/hostssh/termios/termios.h"
#include "vodu/vnet/stackconn/tcp.h"

extern char** environ;

namespace vodu::vnet::services::hostssh {
namespace {

constexpr char kArea[] = "vodu/vnet/hostssh";

// The running process, for the tasks that signal it. The pid stays valid (a zombie at worst)
// until `reaped` is set, so a signal never reaches a recycled pid.
struct Proc {
  base::Mutex mu;
  pid_t pid = -1;
  bool reaped TAMS_GUARDED_BY(mu) = false;

  int Signal(int sig, bool group) {
    base::MutexLock lock(&mu);
    if (reaped) return ESRCH;
    return ::kill(group ? -pid : pid, sig) == 0 ? 0 : errno;
  }
};

// Set once a copy reaches end of stream, so the handler can wait for it a little while.
struct Finished {
  base::Mutex mu;
  base::CondVar cv;
  int open TAMS_GUARDED_BY(mu) = 0;

  void Done() {
    base::MutexLock lock(&mu);
    --open;
    cv.SignalAll();
  }
  void WaitFor(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    base::MutexLock lock(&mu);
    while (open > 0 && cv.WaitUntil(&mu, deadline)) {
    }
  }
};

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

base::Status WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return base::Error::FromErrno(errno, "write");
    p += w;
    n -= size_t(w);
  }
  return base::Ok();
}

// Copies the session's input to `fd` until either ends. A pipe's write end (`close_at_end`) is
// closed then, so that the process sees the client's EOF.
void CopyIn(std::shared_ptr<ssh::Session> s, std::shared_ptr<base::UniqueFd> fd,
            bool close_at_end) {
  base::Go("ssh input", kArea, [s, fd, close_at_end] {
    char buf[32 * 1024];
    for (;;) {
      auto n = s->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      if (!WriteAll(fd->get(), buf, *n)) break;
    }
    if (close_at_end) fd->reset();
  });
}

// Copies `fd` to the session's standard output (or error) until either ends.
void CopyOut(std::shared_ptr<ssh::Session> s, std::shared_ptr<base::UniqueFd> fd, bool to_stderr,
             std::shared_ptr<Finished> fin) {
  {
    base::MutexLock lock(&fin->mu);
    ++fin->open;
  }
  base::Go("ssh output", kArea, [s, fd, to_stderr, fin] {
    char buf[32 * 1024];
    for (;;) {
      ssize_t n = ::read(fd->get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // EIO on a master whose terminal side is closed everywhere
      std::string_view data(buf, size_t(n));
      if (!(to_stderr ? s->WriteStderr(data) : s->Write(data))) break;
    }
    fin->Done();
  });
}

struct Launch {
  std::string program;
  std::vector<std::string> argv, env;
  std::string cwd;
  // The child's standard streams, and the descriptor that becomes its controlling terminal (-1:
  // none; the child then gets a process group of its own).
  int fds[3] = {-1, -1, -1};
  int ctty = -1;
};

// fork and execve; only async-signal-safe calls in the child. Errors: the child's errno of its
// set-up or exec, reported through a close-on-exec pipe.
base::Result<pid_t> Start(Launch& l) {
  std::vector<char*> argv = CStrings(l.argv);
  std::vector<char*> envp = CStrings(l.env);
  int ep[2];
  if (pipe2(ep, O_CLOEXEC) != 0) return base::Error::FromErrno(errno, "pipe");
  base::UniqueFd err_r(ep[0]), err_w(ep[1]);
  const char* program = l.program.c_str();
  const char* cwd = l.cwd.c_str();
  int fds[3] = {l.fds[0], l.fds[1], l.fds[2]};
  int ctty = l.ctty;
  int errfd = err_w.get();
  pid_t pid = fork();
  if (pid < 0) return base::Error::FromErrno(errno, "fork");
  if (pid == 0) {
    int e = 0;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    if (ctty >= 0) {
      if (setsid() < 0 || ioctl(ctty, TIOCSCTTY, 0) < 0) e = errno;
    } else if (setpgid(0, 0) < 0) {
      e = errno;
    }
    // Move the sources above 2 first so that dup2 onto 0..2 never clobbers one still needed.
    for (int i = 0; i < 3 && e == 0; ++i) {
      int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
      if (moved < 0) e = errno;
      fds[i] = moved;
    }
    for (int i = 0; i < 3 && e == 0; ++i) {
      if (dup2(fds[i], i) < 0) e = errno;
    }
    // Nothing of the service beyond the three streams reaches the program (the error pipe
    // closes with the exec).
    if (e == 0 && close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) e = errno;
    if (e == 0 && chdir(cwd) != 0) e = errno;
    if (e == 0) {
      execve(program, argv.data(), envp.data());
      e = errno;
    }
    (void)!::write(errfd, &e, sizeof e);
    _exit(127);
  }
  err_w.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(err_r.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof child_errno) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return base::Error::FromErrno(child_errno, "start " + l.argv[0]);
  }
  return pid;
}

// The process's outcome: 0, its exit status, or -1 after a signal.
struct Outcome {
  int code;
};

base::Result<Outcome> WaitProcess(const std::shared_ptr<Proc>& proc) {
  siginfo_t info{};
  while (waitid(P_PID, proc->pid, &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return base::Error::FromErrno(errno, "wait");
  }
  {
    base::MutexLock lock(&proc->mu);
    proc->reaped = true;
    int status = 0;
    while (waitpid(proc->pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return Outcome{WEXITSTATUS(status)};
  }
  return Outcome{-1};
}

base::Status SetWindow(int master, const ssh::Window& w) {
  struct winsize ws {};
  ws.ws_row = static_cast<unsigned short>(w.Height);
  ws.ws_col = static_cast<unsigned short>(w.Width);
  if (ioctl(master, TIOCSWINSZ, &ws) != 0) return base::Error::FromErrno(errno, "set window size");
  return base::Ok();
}

// Steps 1 to 15: everything up to the process's outcome.
base::Result<Outcome> RunSession(const std::shared_ptr<ssh::Session>& s) {
  ssh::PtyResult pty = s->Pty();

  std::vector<std::string> own;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) own.emplace_back(*e);
  envutil::EnvMap env = envutil::ToMap(own);
  for (const auto& [k, v] : envutil::ToMap(s->Environ())) env[k] = v;

  CmdMeta meta = kDefaultMeta;
  if (auto it = env.find(kCmdMetaEnv); it != env.end()) {
    TAMS_ASSIGN_OR_RETURN(meta, ParseCmdMeta(it->second));
    env.erase(it);
  }
  const std::string raw = s->RawCommand();
  base::LogDebug("SSH connection", {{"pty", pty.accepted},
                                    {"user", s->User()},
                                    {"cmd", raw},
                                    {"argv0", meta.Argv0.value_or("")}});

  // Without a home directory (or a usable one) the command starts in "/".
  std::string cwd = meta.Pwd.empty() ? coredir::HomeDir().value_or("/") : meta.Pwd;
  struct stat st {};
  if (stat(cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(cwd.c_str(), X_OK) != 0) {
    cwd = "/";
  }
  if (pty.accepted) env["TERM"] = pty.pty.Term;
  env["PWD"] = cwd;
  env["SSH_CONNECTION"] = kSshConnection;

  std::vector<std::string> argv;
  if (meta.RawCommand) {
    TAMS_ASSIGN_OR_RETURN(argv, ParseRawCommand(raw));
    if (argv.empty() || argv[0].empty()) {
      return base::Error(base::ErrorKind::kInvalidArgument, "raw command names no program");
    }
  } else {
    TAMS_ASSIGN_OR_RETURN(std::string shell, userutil::GetShell());
    if (shell.empty()) {
      return base::Error(base::ErrorKind::kNotFound, "cannot determine the login shell");
    }
    argv = {shell};
    if (!raw.empty()) argv = {shell, "-c", raw};
    if (!meta.Argv0) meta.Argv0 = "-" + shell.substr(shell.rfind('/') + 1);
  }

  Launch l;
  base::Result<std::string> program = platform::vz::FindExecutable(argv[0]);
  if (!program) {
    return base::MakeError(base::ErrorKind::kNotFound, "exec: \"", argv[0],
                           "\": executable file not found in $PATH");
  }
  l.program = std::move(*program);
  if (meta.Argv0) argv[0] = *meta.Argv0;
  l.argv = std::move(argv);
  l.env = envutil::ToPairs(env);
  l.cwd = cwd;

  auto fin = std::make_shared<Finished>();
  std::shared_ptr<base::UniqueFd> master;
  base::UniqueFd term;  // the terminal side, closed after the start
  base::UniqueFd child_ends[3];
  base::Task winch_task;

  auto make_pipe = [](base::UniqueFd* r, base::UniqueFd* w) -> base::Status {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return base::Error::FromErrno(errno, "pipe");
    r->reset(p[0]);
    w->reset(p[1]);
    return base::Ok();
  };
  bool on_term[3] = {false, false, false};
  if (pty.accepted) {
    on_term[0] = meta.PtyStdin;
    on_term[1] = meta.PtyStdout;
    on_term[2] = meta.PtyStderr;
    int m = -1, t = -1;
    if (openpty(&m, &t, nullptr, nullptr, nullptr) != 0) {
      return base::Error::FromErrno(errno, "open pseudo-terminal");
    }
    master = std::make_shared<base::UniqueFd>(m);
    term.reset(t);
    fcntl(m, F_SETFD, FD_CLOEXEC);
    fcntl(t, F_SETFD, FD_CLOEXEC);
    TAMS_RETURN_IF_ERROR(SetWindow(m, pty.pty.Window));
    TAMS_ASSIGN_OR_RETURN(struct ::termios attrs, termios::GetTermios(m));
    termios::ApplySSHToTermios(pty.pty.TerminalModes, &attrs);
    if (tcsetattr(m, TCSANOW, &attrs) != 0) {
      return base::Error::FromErrno(errno, "set terminal attributes");
    }
    if (pty.winch != nullptr) {
      // The queue belongs to the session, which the task keeps alive.
      winch_task = base::StartTask("ssh window", kArea, [s, q = pty.winch, master] {
        while (auto w = q->Receive()) (void)SetWindow(master->get(), *w);
      });
      winch_task.Detach();
    }
    for (int i = 2; i >= 0; --i) {
      if (on_term[i]) {
        l.ctty = t;
        break;
      }
    }
    if (l.ctty < 0) {
      return base::Error(base::ErrorKind::kInvalidArgument,
                         "no standard stream on the pseudo-terminal for the controlling terminal");
    }
  }
  // Pipes for the streams that are not on the terminal.
  std::shared_ptr<base::UniqueFd> stdin_w, stdout_r, stderr_r;
  for (int i = 0; i < 3; ++i) {
    if (on_term[i]) {
      l.fds[i] = term.get();
      continue;
    }
    base::UniqueFd r, w;
    TAMS_RETURN_IF_ERROR(make_pipe(&r, &w));
    if (i == 0) {
      child_ends[0] = std::move(r);
      stdin_w = std::make_shared<base::UniqueFd>(std::move(w));
    } else {
      child_ends[i] = std::move(w);
      (i == 1 ? stdout_r : stderr_r) = std::make_shared<base::UniqueFd>(std::move(r));
    }
    l.fds[i] = child_ends[i].get();
  }

  TAMS_ASSIGN_OR_RETURN(pid_t pid, Start(l));
  auto proc = std::make_shared<Proc>();
  proc->pid = pid;
  // Only the child keeps its ends: EOF and EIO then mean the process side has closed them.
  for (auto& e : child_ends) e.reset();
  term.reset();

  if (on_term[0]) CopyIn(s, master, false);
  if (stdin_w) CopyIn(s, std::move(stdin_w), true);
  if (on_term[1] || on_term[2]) CopyOut(s, master, false, fin);
  if (stdout_r) CopyOut(s, stdout_r, false, fin);
  if (stderr_r) CopyOut(s, stderr_r, true, fin);

  // Signals, including those that came before the process ran.
  auto sigq = std::make_shared<base::Queue<std::string>>(1);
  s->Signals(sigq.get());
  base::Task sig_task = base::StartTask("ssh signal", kArea, [sigq, proc] {
    while (auto name = sigq->Receive()) {
      auto sig = SignalNumber(*name);
      int err = sig ? proc->Signal(*sig, false) : EINVAL;
      if (!sig) {
        base::LogError("SSH signal forward failed: unknown signal " + *name);
      } else if (err != 0) {
        base::LogError("SSH signal forward failed: " +
                       base::Error::FromErrno(err, "signal " + *name).message());
      }
    }
  });
  // A channel that closes while the process runs hangs the process's group up.
  base::Go("ssh hang-up", kArea, [s, proc] {
    while (s->Done().Receive()) {
    }
    (void)proc->Signal(SIGHUP, true);
  });

  base::Result<Outcome> out = WaitProcess(proc);
  fin->WaitFor(kOutputGrace);
  s->Signals(nullptr);
  sigq->Close();
  sig_task.Join();
  return out;
}

}  // namespace

void HandleSession(std::shared_ptr<ssh::Session> s) {
  base::Result<Outcome> r = RunSession(s);
  if (r) {
    (void)s->Exit(r->code);
  } else {
    base::LogError("SSH error: " + r.error().message());
    (void)s->WriteStderr(r.error().message() + "\r\n");
    (void)s->Exit(1);
  }
  (void)s->Close();
}

bool KeyAllowed(const std::string& ssh_dir, const std::string& key) {
  auto keys = ReadAuthorizedKeys(ssh_dir + "/" + kGuestAuthorizedKeysFile);
  if (!keys) {
    base::LogError("hostssh: authorized keys", {{"error", keys.error()}});
    return false;
  }
  return keys->contains(key);
}

HostSSHServer::~HostSSHServer() { Close(); }

void HostSSHServer::Close() {
  if (server_) (void)server_->Close();
  if (serving_.joinable()) serving_.Join();
}

base::Result<std::unique_ptr<HostSSHServer>> ListenHostSSH(pkg::tcpip::stack::Stack* stack,
                                                           const pkg::tcpip::Address& address) {
  TAMS_ASSIGN_OR_RETURN(const std::string dir, conf::ExtraSshDir());
  TAMS_ASSIGN_OR_RETURN(std::string host_key, EnsureHostKey(dir));
  TAMS_RETURN_IF_ERROR(EnsureGuestKey(dir));
  TAMS_ASSIGN_OR_RETURN(auto ln, stackconn::ListenTCP(stack, {0, address, kSshPort},
                                                      pkg::tcpip::header::IPv4ProtocolNumber));
  std::unique_ptr<HostSSHServer> srv(new HostSSHServer());
  srv->server_ = std::make_unique<ssh::Server>();
  ssh::Server* s = srv->server_.get();
  s->Handler = &HandleSession;
  s->PublicKeyHandler = [dir](const ssh::Context& ctx, const std::string& key) {
    bool ok = KeyAllowed(dir, key);
    if (!ok) base::LogInfo("hostssh: key refused", {{"user", ctx.User()}});
    return ok;
  };
  TAMS_RETURN_IF_ERROR(s->AddHostKeyPEM(host_key));
  std::shared_ptr<base::http::Listener> listener(std::move(ln));
  srv->serving_ = base::StartTask("host ssh server", kArea, [s, listener] {
    base::Status st = s->Serve(listener);
    if (!st && !st.error().Is(ssh::kErrServerClosed) && !st.error().Is(base::ErrorKind::kClosed)) {
      base::LogError("hostssh: Serve() =" + st.error().message());
    }
  });
  return srv;
}

}  // namespace vodu::vnet::services::hostssh
