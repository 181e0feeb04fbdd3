#include "rada/cmd/rovu/shell/session.h"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "rada/cmd/rovu/shell/path.h"
#include "vodu/conf/conf.h"
#include "vodu/ids/ids.h"
#include "vodu/vmclient/vmclient.h"
#include "vodu/vnet/services/hostssh/cmdmeta.h"
#if LIBSSH_VERSION_INT >= SSH_VERSION_INT(0, 11, 0)
#include "vodu/ssh/wire.h"
#endif

extern char** environ;

namespace rada::cmd::rovu::shell {

const SshSignal sshSigMap[12] = {
    {SIGABRT, "ABRT"}, {SIGALRM, "ALRM"}, {SIGFPE, "FPE"},   {SIGHUP, "HUP"},
    {SIGILL, "ILL"},   {SIGINT, "INT"},   {SIGPIPE, "PIPE"}, {SIGQUIT, "QUIT"},
    {SIGSEGV, "SEGV"}, {SIGTERM, "TERM"}, {SIGUSR1, "USR1"}, {SIGUSR2, "USR2"},
};

namespace {

using vodu::vnet::services::hostssh::CmdMeta;

constexpr int kStatusBrokenPipe = 128 + SIGPIPE;
constexpr size_t kCopyBuffer = 256 * 1024;
constexpr const char* kPreferredCiphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
    "aes128-ctr,aes256-ctr";

base::Error SessionError(std::string_view step, std::string_view why) {
  return base::MakeError(base::ErrorKind::kUnavailable, step, ": ", why);
}

// --- Signals and the terminal, as the signal handler sees them ------------------------------

// The self-pipe that carries forwarded signals (one byte, the number) to the session loop. Made
// once and kept for the life of the process, like the handlers that write to it.
base::UniqueFd g_signal_read;
base::UniqueFd g_signal_write;
// The terminal in raw mode, for a handler that must restore it before the process dies.
volatile sig_atomic_t g_raw_active = 0;
// Whether signals go to the session (after the subscription) or act on the tool.
volatile sig_atomic_t g_forwarding = 0;
int g_raw_fd = -1;
struct termios g_raw_saved;

void RestoreTerminalFromHandler() {
  if (g_raw_active) tcsetattr(g_raw_fd, TCSANOW, &g_raw_saved);
}

void OnSignal(int signo, siginfo_t* info, void*) {
  const int saved_errno = errno;
  if (!g_forwarding) {
    // Raw mode is on but the session does not forward yet: the signal acts on the tool as
    // always (SIGWINCH, ignored by default, is dropped), once the terminal is back.
    if (signo != SIGWINCH) {
      RestoreTerminalFromHandler();
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigaction(signo, &dfl, nullptr);
      raise(signo);
    }
    errno = saved_errno;
    return;
  }
  // Raised by this process itself (raise, abort, kill of its own pid, a write to a closed pipe).
  const bool own = info->si_code <= 0 && info->si_pid == getpid();
  // A fault of this process's own code: the instruction would only fault again.
  const bool fault = (signo == SIGSEGV || signo == SIGFPE || signo == SIGILL) &&
                     info->si_code > 0 && info->si_code != SI_KERNEL;
  if (signo == SIGPIPE && own) {
    errno = saved_errno;  // the write that raised it fails with EPIPE, which ends the output
    return;
  }
  if (own || fault || (signo == SIGSEGV && info->si_code == SI_KERNEL)) {
    RestoreTerminalFromHandler();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(signo, &dfl, nullptr);
    if (own) raise(signo);  // pending until this handler returns, then the default action
    errno = saved_errno;
    return;
  }
  unsigned char b = static_cast<unsigned char>(signo);
  // A full pipe drops the signal, as a full queue would.
  ssize_t ignored = write(g_signal_write.get(), &b, 1);
  (void)ignored;
  errno = saved_errno;
}

// Installs the handler for the forwarded signals and SIGWINCH (once raw mode is on, so that a
// signal that ends the tool restores the terminal first).
base::Status InstallHandlers() {
  if (!g_signal_read.valid()) {
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return base::Error::FromErrno(errno, "signal pipe");
    g_signal_read.reset(p[0]);
    g_signal_write.reset(p[1]);
  }
  struct sigaction sa {};
  sa.sa_sigaction = OnSignal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (const SshSignal& s : sshSigMap) {
    if (sigaction(s.Signal, &sa, nullptr) != 0) return base::Error::FromErrno(errno, "sigaction");
  }
  if (sigaction(SIGWINCH, &sa, nullptr) != 0) return base::Error::FromErrno(errno, "sigaction");
  return base::Ok();
}

base::Status SubscribeSignals() {
  TAMS_RETURN_IF_ERROR(InstallHandlers());
  g_forwarding = 1;
  return base::Ok();
}

const char* SignalName(int signo) {
  for (const SshSignal& s : sshSigMap) {
    if (s.Signal == signo) return s.Name;
  }
  return nullptr;
}

// Raw mode of the terminal descriptor, restored when this goes.
class RawMode {
 public:
  RawMode() = default;
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode() {
    if (fd_ < 0) return;
    g_raw_active = 0;
    tcsetattr(fd_, TCSADRAIN, &saved_);
  }

  base::Status Enter(int fd, const struct termios& current) {
    TAMS_RETURN_IF_ERROR(InstallHandlers());
    struct termios raw = current;
    cfmakeraw(&raw);
    saved_ = current;
    g_raw_saved = current;
    g_raw_fd = fd;
    g_raw_active = 1;
    if (tcsetattr(fd, TCSADRAIN, &raw) != 0) {
      g_raw_active = 0;
      return base::Error::FromErrno(errno, "raw mode");
    }
    fd_ = fd;
    return base::Ok();
  }

 private:
  int fd_ = -1;
  struct termios saved_ {};
};

base::Result<struct winsize> WindowSize(int fd) {
  struct winsize ws {};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return base::Error::FromErrno(errno, "window size");
  return ws;
}

// --- libssh objects ----------------------------------------------------------------------------

struct SessionCloser {
  void operator()(ssh_session s) const {
    ssh_disconnect(s);
    ssh_free(s);
  }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionCloser>;

struct ChannelCloser {
  void operator()(ssh_channel c) const {
    if (ssh_channel_is_open(c)) ssh_channel_close(c);
    ssh_channel_free(c);
  }
};
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelCloser>;

// The event loop that holds the session's socket while the output is copied; freeing it hands
// the socket back to the session.
struct EventFreer {
  ssh_session session;
  void operator()(ssh_event ev) const {
    ssh_event_remove_session(ev, session);
    ssh_event_free(ev);
  }
};
using EventPtr = std::unique_ptr<ssh_event_struct, EventFreer>;

base::Result<base::UniqueFd> DialUnix(const std::string& path) {
  struct sockaddr_un addr {};
  if (path.size() >= sizeof addr.sun_path) {
    return SessionError("connect to machine", "socket path too long: " + path);
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Error::FromErrno(errno, "connect to machine: socket");
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Error::FromErrno(errno, "connect to machine: dial unix " + path);
  }
  return fd;
}

base::Result<SessionPtr> Connect(const std::string& socket_path, const std::string& login) {
  TAMS_ASSIGN_OR_RETURN(base::UniqueFd fd, DialUnix(socket_path));
  SessionPtr s(ssh_new());
  if (!s) return SessionError("ssh handshake", "out of memory");
  int no = 0;
  socket_t raw = fd.get();
  if (ssh_options_set(s.get(), SSH_OPTIONS_HOST, "localhost") != 0 ||
      ssh_options_set(s.get(), SSH_OPTIONS_USER, login.c_str()) != 0 ||
      ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &no) != 0 ||
      ssh_options_set(s.get(), SSH_OPTIONS_CIPHERS_C_S, kPreferredCiphers) != 0 ||
      ssh_options_set(s.get(), SSH_OPTIONS_CIPHERS_S_C, kPreferredCiphers) != 0 ||
      ssh_options_set(s.get(), SSH_OPTIONS_FD, &raw) != 0) {
    return SessionError("ssh handshake", ssh_get_error(s.get()));
  }
  static_cast<void>(fd.release());  // the session closes it from here on
  if (ssh_connect(s.get()) != SSH_OK) return SessionError("ssh handshake", ssh_get_error(s.get()));
  // The server's host key is not checked: the socket, reachable only by this user, is the trust
  // boundary, and the key of a machine's server is made in the guest.
  int rc = ssh_userauth_none(s.get(), nullptr);
  if (rc != SSH_AUTH_SUCCESS) {
    return SessionError("ssh authentication",
                        rc == SSH_AUTH_ERROR ? ssh_get_error(s.get()) : "login refused");
  }
  return s;
}

base::Status RequestPty(ssh_channel ch, const std::string& term, const struct winsize& ws,
                        const vodu::vnet::services::hostssh::termios::TerminalModes& modes) {
#if LIBSSH_VERSION_INT >= SSH_VERSION_INT(0, 11, 0)
  std::string encoded = vodu::ssh::EncodeTerminalModes(modes);
  int rc = ssh_channel_request_pty_size_modes(
      ch, term.c_str(), ws.ws_col, ws.ws_row,
      reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size());
#else
  // libssh 0.10 has no way to send terminal modes (nor pixel sizes): its pty request carries
  // an empty mode list, and the machine's pty keeps its defaults.
  (void)modes;
  int rc = ssh_channel_request_pty_size(ch, term.c_str(), ws.ws_col, ws.ws_row);
#endif
  if (rc != SSH_OK) return SessionError("pty request", ssh_get_error(ssh_channel_get_session(ch)));
  return base::Ok();
}

// Writes all of `data` to `fd`, waiting while a non-blocking descriptor is full.
int WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        struct pollfd p {
          fd, POLLOUT, 0
        };
        poll(&p, 1, -1);
        continue;
      }
      return errno;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

struct LoopState {
  SessionEnd end;
  bool eof = false;          // the server's EOF (or its close) has been taken in
  bool closed = false;       // the server closed the channel
  bool broken_pipe = false;  // an output's reader went away (EPIPE)
};

// The channel's data, as libssh takes each packet in: written out at once, so that the output
// keeps the order of the wire and everything that came before the server's EOF, exit status and
// close has been written when the loop sees them. A slow reader blocks the write, and with it the
// reading of the socket, so the server's window closes instead of the client's memory growing.
int OnData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* userdata) {
  auto* st = static_cast<LoopState*>(userdata);
  if (st->broken_pipe || st->end.CopyError) return static_cast<int>(len);  // taken and dropped
  int err =
      WriteAll(is_stderr ? STDERR_FILENO : STDOUT_FILENO, static_cast<const char*>(data), len);
  if (err == EPIPE) {
    st->broken_pipe = true;
  } else if (err != 0) {
    st->end.CopyError = base::Error::FromErrno(err, is_stderr ? "copy stderr" : "copy stdout");
  }
  return static_cast<int>(len);
}
void OnEof(ssh_session, ssh_channel, void* userdata) {
  static_cast<LoopState*>(userdata)->eof = true;
}
void OnExitStatus(ssh_session, ssh_channel, int status, void* userdata) {
  static_cast<LoopState*>(userdata)->end.ExitStatus = status;
}
void OnExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                  void* userdata) {
  static_cast<LoopState*>(userdata)->end.ExitSignal = signal ? signal : "";
}
void OnClose(ssh_session, ssh_channel, void* userdata) {
  auto* st = static_cast<LoopState*>(userdata);
  st->closed = true;
  st->eof = true;
}

void ForwardWindowChange(ssh_channel ch, int term_fd) {
  if (term_fd < 0) return;
  auto ws = WindowSize(term_fd);
  if (!ws) return;
  if (ssh_channel_change_pty_size(ch, ws->ws_col, ws->ws_row) != SSH_OK) {
    base::LogWarn("failed to forward window change",
                  {{"error", ssh_get_error(ssh_channel_get_session(ch))}});
  }
}

void ForwardSignal(ssh_channel ch, int signo) {
  const char* name = SignalName(signo);
  if (name == nullptr) return;
  if (ssh_channel_request_send_signal(ch, name) != SSH_OK) {
    base::LogWarn("failed to forward signal",
                  {{"error", ssh_get_error(ssh_channel_get_session(ch))}});
  }
}

// How long the loop waits on its descriptors before it lets libssh look at the socket again
// (a bound, not a timer: a wake from the socket, a signal or input comes first).
constexpr int kWaitMs = 100;

// Whether the transport broke: libssh's fatal errors (a packet it refuses, a broken socket, a
// failed decryption) leave the session in its error state.
bool TransportBroken(ssh_session s) {
  return (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || !ssh_is_connected(s);
}

// Runs the session until it ends; returns how it ended, or the EPIPE status. `ev` holds the
// session: each turn hands libssh what the socket has, and its callbacks (OnData and the end
// markers) run in the order of the packets. The session has ended once the server's close has
// been taken in, or its EOF together with an exit status or signal: all the output came before
// either. A transport that breaks before that is a lost connection, whatever status arrived.
std::optional<int> Pump(ssh_session s, ssh_channel ch, ssh_event ev, int term_fd, LoopState& st) {
  std::vector<char> buf(kCopyBuffer);
  bool stdin_open = true;
  for (;;) {
    const int rc = ssh_event_dopoll(ev, 0);
    if (st.broken_pipe) return kStatusBrokenPipe;
    if (st.closed || (st.eof && (st.end.ExitStatus || st.end.ExitSignal))) return std::nullopt;
    if (rc == SSH_ERROR || TransportBroken(s)) {
      st.end.ConnectionLost = true;
      st.end.TransportError = ssh_get_error(s);
      return std::nullopt;
    }

    short ssh_events = POLLIN;
    if (ssh_get_status(s) & SSH_WRITE_PENDING) ssh_events |= POLLOUT;
    struct pollfd fds[3] = {
        {ssh_get_fd(s), ssh_events, 0},
        {g_signal_read.get(), POLLIN, 0},
        {stdin_open ? STDIN_FILENO : -1, POLLIN, 0},
    };
    if (poll(fds, 3, kWaitMs) < 0) {
      if (errno == EINTR) continue;
      st.end.ConnectionLost = true;
      st.end.TransportError = std::string("poll: ") + strerror(errno);
      return std::nullopt;
    }
    if (fds[1].revents & POLLIN) {
      unsigned char sigs[64];
      ssize_t n = read(g_signal_read.get(), sigs, sizeof sigs);
      bool winch = false;
      for (ssize_t i = 0; i < n; ++i) {
        if (sigs[i] == SIGWINCH) {
          winch = true;
        } else {
          ForwardSignal(ch, sigs[i]);
        }
      }
      if (winch) ForwardWindowChange(ch, term_fd);
    }
    if (stdin_open && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = read(STDIN_FILENO, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        stdin_open = false;
        ssh_channel_send_eof(ch);
      } else if (ssh_channel_write(ch, buf.data(), static_cast<uint32_t>(n)) == SSH_ERROR) {
        // A server that closed the channel takes no more input; the next turn ends the session.
        if (st.closed) {
          stdin_open = false;
          continue;
        }
        st.end.ConnectionLost = true;
        st.end.TransportError = ssh_get_error(s);
        return std::nullopt;
      }
    }
  }
}

}  // namespace

SessionDeps DefaultSessionDeps() { return {vodu::vmclient::EnsureRadaVM, ""}; }

std::optional<int> LinuxSignalNumber(std::string_view name) {
  for (int sig = 1; sig < SIGRTMIN; ++sig) {
    const char* abbrev = sigabbrev_np(sig);
    if (abbrev != nullptr && name == abbrev) return sig;
  }
  return std::nullopt;
}

base::Result<int> ExitStatusOf(const SessionEnd& end) {
  if (end.ExitStatus) {
    if (*end.ExitStatus != 0) return *end.ExitStatus;
    // Status 0 says the program succeeded, not that its output arrived.
    if (end.ConnectionLost) {
      return SessionError("ssh session",
                          "connection lost before the end of the output" +
                              (end.TransportError.empty() ? "" : " (" + end.TransportError + ")"));
    }
    if (end.CopyError) return *end.CopyError;
    return 0;
  }
  if (end.ExitSignal) return 128 + LinuxSignalNumber(*end.ExitSignal).value_or(0);
  if (end.ConnectionLost) {
    return SessionError("ssh session",
                        "connection lost before the exit status" +
                            (end.TransportError.empty() ? "" : " (" + end.TransportError + ")"));
  }
  return 1;
}

base::Result<std::optional<std::string>> ExecCommand(const std::vector<std::string>& args,
                                                     bool use_shell) {
  if (args.empty()) return std::optional<std::string>();
  if (use_shell) {
    std::string line;
    for (const std::string& a : args) {
      if (!line.empty()) line += ' ';
      line += a;
    }
    return std::optional<std::string>(std::move(line));
  }
  try {
    return std::optional<std::string>(nlohmann::json(args).dump());
  } catch (const nlohmann::json::exception& e) {
    return base::MakeError(base::ErrorKind::kInvalidArgument, "encode command: ", e.what());
  }
}

base::Result<int> RunSSH(const CommandOpts& opts) { return RunSSH(opts, DefaultSessionDeps()); }

base::Result<int> RunSSH(const CommandOpts& in, const SessionDeps& deps) {
  CommandOpts opts = in;
  if (opts.User.empty()) opts.User = kDefaultUser;
  if (opts.ContainerName.empty()) opts.ContainerName = kDefaultMachine;
  if (deps.EnsureMachineManager) TAMS_RETURN_IF_ERROR(deps.EnsureMachineManager());

  std::string socket_path = deps.SocketPath;
  if (socket_path.empty()) {
    TAMS_ASSIGN_OR_RETURN(std::string run, vodu::conf::RunDir());
    socket_path = run + "/" + vodu::ids::kSshSocket;
  }
  TAMS_ASSIGN_OR_RETURN(SessionPtr session,
                        Connect(socket_path, opts.User + "@" + opts.ContainerName));
  LoopState state;
  struct ssh_channel_callbacks_struct callbacks {};
  callbacks.userdata = &state;
  callbacks.channel_data_function = OnData;
  callbacks.channel_eof_function = OnEof;
  callbacks.channel_exit_status_function = OnExitStatus;
  callbacks.channel_exit_signal_function = OnExitSignal;
  callbacks.channel_close_function = OnClose;
  ssh_callbacks_init(&callbacks);
  ChannelPtr channel(ssh_channel_new(session.get()));
  if (!channel || ssh_channel_open_session(channel.get()) != SSH_OK) {
    return SessionError("open session", ssh_get_error(session.get()));
  }
  ssh_set_channel_callbacks(channel.get(), &callbacks);
  RawMode raw;  // declared after the channel: the terminal is restored before it closes

  CmdMeta meta;
  meta.RawCommand = !opts.UseShell && !opts.CombinedArgs.empty();
  meta.PtyStdin = isatty(STDIN_FILENO);
  meta.PtyStdout = isatty(STDOUT_FILENO);
  meta.PtyStderr = isatty(STDERR_FILENO);
  const int term_fd = meta.PtyStderr   ? STDERR_FILENO
                      : meta.PtyStdout ? STDOUT_FILENO
                      : meta.PtyStdin  ? STDIN_FILENO
                                       : -1;
  if (term_fd >= 0) {
    const char* term = getenv("TERM");
    TAMS_ASSIGN_OR_RETURN(struct winsize ws, WindowSize(term_fd));
    TAMS_ASSIGN_OR_RETURN(struct termios attrs,
                          vodu::vnet::services::hostssh::termios::GetTermios(term_fd));
    auto modes = TermiosToSSH(attrs);
    if (meta.PtyStdout && meta.PtyStderr) TAMS_RETURN_IF_ERROR(raw.Enter(term_fd, attrs));
    TAMS_RETURN_IF_ERROR(RequestPty(channel.get(), term ? term : "", ws, modes));
  }

  if (opts.Dir) {
    meta.Pwd = *opts.Dir;
  } else if (char* cwd = getcwd(nullptr, 0)) {
    base::Result<std::string> pwd = ToLinux(cwd, {opts.ContainerName});
    free(cwd);
    if (pwd) meta.Pwd = std::move(*pwd);
  }  // an unreadable current directory leaves the server to choose
  TAMS_RETURN_IF_ERROR(SubscribeSignals());

  std::vector<std::string> environ_list;
  for (char** e = environ; *e != nullptr; ++e) environ_list.emplace_back(*e);
  TAMS_ASSIGN_OR_RETURN(EnvMap env,
                        OSToClientEnv(vodu::envutil::ToMap(environ_list), ProxyToLinux));
  if (opts.ExtraEnv) {
    for (const auto& [k, v] : *opts.ExtraEnv) env[k] = v;
  }
  TAMS_ASSIGN_OR_RETURN(env[vodu::vnet::services::hostssh::kCmdMetaEnv],
                        vodu::vnet::services::hostssh::EncodeCmdMeta(meta));
  for (const auto& [k, v] : env) {
    if (ssh_channel_request_env(channel.get(), k.c_str(), v.c_str()) != SSH_OK) {
      return SessionError("set environment variable " + k, ssh_get_error(session.get()));
    }
  }

  TAMS_ASSIGN_OR_RETURN(std::optional<std::string> command,
                        ExecCommand(opts.CombinedArgs, opts.UseShell));
  int rc = command ? ssh_channel_request_exec(channel.get(), command->c_str())
                   : ssh_channel_request_shell(channel.get());
  if (rc != SSH_OK) return SessionError("start command", ssh_get_error(session.get()));

  EventPtr event(ssh_event_new(), EventFreer{session.get()});
  if (!event || ssh_event_add_session(event.get(), session.get()) != SSH_OK) {
    return SessionError("ssh session", "cannot watch the connection");
  }
  if (std::optional<int> broken = Pump(session.get(), channel.get(), event.get(), term_fd, state)) {
    return *broken;
  }
  return ExitStatusOf(state.end);
}

int RunInMachine(const RunRequest& req) { return RunInMachine(req, DefaultSessionDeps()); }

int RunInMachine(const RunRequest& req, const SessionDeps& deps) {
  CommandOpts opts;
  opts.CombinedArgs = req.Args;
  opts.UseShell = req.UseShell;
  opts.User = req.User;
  opts.ContainerName = req.Machine;
  base::Result<int> st = [&]() -> base::Result<int> {
    if (req.UsePath) TAMS_RETURN_IF_ERROR(TranslateArgs(opts.CombinedArgs, ToLinux, {req.Machine}));
    return RunSSH(opts, deps);
  }();
  if (!st) {
    std::string text = "\n" + st.error().message() + "\n";
    WriteAll(STDERR_FILENO, text.data(), text.size());
    return 1;
  }
  return *st;
}

base::Result<int> CopyFiles(const std::string& machine, const std::vector<std::string>& sources,
                            const std::string& dest) {
  return CopyFiles(machine, sources, dest, DefaultSessionDeps());
}

base::Result<int> CopyFiles(const std::string& machine, const std::vector<std::string>& sources,
                            const std::string& dest, const SessionDeps& deps) {
  CommandOpts opts;
  opts.CombinedArgs = {"cp", "-rf"};
  opts.CombinedArgs.insert(opts.CombinedArgs.end(), sources.begin(), sources.end());
  opts.CombinedArgs.push_back(dest);
  opts.User = kDefaultUser;
  opts.Dir = "";
  opts.ContainerName = machine;
  return RunSSH(opts, deps);
}

}  // namespace rada::cmd::rovu::shell
