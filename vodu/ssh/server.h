// File: vodu/ssh/server.h
//
// A small SSH server framework over libssh: a `Server` with callbacks, a `Context` per network
// connection and a `Session` per session channel, which a handler reads, writes, asks for its
// pseudo-terminal, environment and command, and ends with an exit status.
//
//   ssh::Server srv;
//   srv.Handler = [](std::shared_ptr<ssh::Session> s) {
//     (void)s->Write("hello " + s->User() + "\n");
//     (void)s->Exit(0);
//   };
//   srv.PublicKeyHandler = [&](const ssh::Context&, const std::string& key) {
//     return allowed.contains(key);                   // "ssh-ed25519 AAAA..."
//   };
//   TAMS_RETURN_IF_ERROR(srv.AddHostKeyPEM(pem));
//   base::Status st = srv.Serve(listener);             // until the listener ends or Close
//
// Connections come from any base::http::Listener (the user-mode stack's TCP listener in this
// system). libssh runs only on kernel descriptors, so each accepted stream is joined to one end
// of a socketpair(AF_UNIX, SOCK_STREAM) by two copy tasks with fixed buffers; libssh owns the
// other end.
//
// What a session accepts (replies carry no payload):
// - `env`, `exec`, `shell` and `pty-req`: refused after an accepted `exec` or `shell`; a second
//   `pty-req` is refused, and so is one that `PtyCallback` refuses. `exec` and `shell` are
//   refused when `SessionRequestCallback` says no; once accepted, `Handler` runs in a task of its
//   own and `Exit(0)` follows its return (a no-op when the handler already exited).
// - `window-change`: refused without a pty or with 0 columns or rows; the newest size waits in
//   the pty's window queue (capacity 1: an older size not yet taken is replaced).
// - `signal`: never answered; names wait (at most kMaxBufferedSignals; later ones are dropped)
//   until the handler registers a queue with `Signals`, and go there in arrival order.
// - agent forwarding: accepted, noted in the context. `subsystem` and `break`: refused (no
//   subsystem handler, no break queue). Channels other than "session" and global requests are
//   refused by libssh's defaults.
// - Authentication: with `PublicKeyHandler` set, public keys only, each asked of the handler;
//   without it, none ("none" succeeds).
//
// libssh decodes the requests itself and drops the terminal modes of a pty request: `Pty()`
// gives the terminal type and window and an empty mode map.
//
// Contract:
// - `Serve` returns kErrServerClosed after `Close`, else the listener's error; the listener is
//   closed when it returns. A temporary accept failure (kUnavailable, or the errno of a
//   descriptor or memory shortage) is retried after 5 ms, doubled at each further one up to 1 s;
//   the delay belongs to the `Serve` call and is not reset by a successful accept. Errors of a
//   connection (handshake, authentication) end only it; `ConnectionFailedCallback` hears of a
//   failed handshake.
// - Bounds: at most kMaxConnections connections at once (later ones are closed at once); a
//   connection that has not authenticated after kLoginGraceTime is closed; it opens at most
//   kMaxSessionsPerConnection session channels at once; a session buffers at most
//   kMaxSessionBuffer bytes of input and of each output stream (writers wait for room), and
//   `env` requests beyond kMaxEnvBytes in all are refused.
// - `Session::Exit` sends everything written before it, then `exit-status` (a negative code as
//   its 32-bit two's complement), EOF and the channel close; a second call returns
//   kErrExitTwice and sends nothing. After the channel or the connection closed, reads give end
//   of stream and writes fail with kClosed; `Done()` is closed then.
//
// Thread safety: `Server`'s settings are set before `Serve` and not changed while it runs;
// `Close` from any thread. `Session` methods from any thread (one reader at a time). libssh
// objects are touched only by the connection's own task.
#ifndef TAMS_VODU_SSH_SERVER_H_
#define TAMS_VODU_SSH_SERVER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/http/stream.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "base/thread_annotations.h"
#include "vodu/ssh/wire.h"

namespace vodu::ssh {

inline constexpr base::ErrorTag kErrServerClosed{"ssh: Server closed", base::ErrorKind::kClosed};
inline constexpr base::ErrorTag kErrExitTwice{"Session.Exit called multiple times",
                                              base::ErrorKind::kFailedPrecondition};
inline constexpr base::ErrorTag kErrSessionClosed{"ssh: session closed", base::ErrorKind::kClosed};

inline constexpr size_t kMaxConnections = 64;
inline constexpr size_t kMaxBufferedSignals = 128;
inline constexpr size_t kMaxSessionBuffer = 256 * 1024;
inline constexpr std::chrono::seconds kLoginGraceTime{60};
inline constexpr size_t kMaxSessionsPerConnection = 10;
inline constexpr size_t kMaxEnvBytes = 256 * 1024;  // of all `env` requests of a session

// What is known of one network connection. Set before any handler of it runs, except the agent
// flag.
class Context {
 public:
  std::string User() const { return user_; }
  std::string ClientVersion() const { return client_version_; }
  std::string ServerVersion() const { return server_version_; }
  std::string RemoteAddr() const { return remote_addr_; }
  // The accepted public key ("ssh-ed25519 AAAA..."), empty without public-key authentication.
  std::string PublicKey() const { return public_key_; }
  bool AgentForwardingRequested() const { return agent_.load(); }

 private:
  friend class Conn;
  std::string user_, client_version_, server_version_, remote_addr_, public_key_;
  std::atomic<bool> agent_{false};
};

class Session;
using Handler = std::function<void(std::shared_ptr<Session>)>;

struct PtyResult {
  ::vodu::ssh::Pty pty;                  // empty when none was accepted
  base::Queue<Window>* winch = nullptr;  // closed when the channel closes
  bool accepted = false;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The client's input; 0 at its EOF or after the channel closed.
  base::Result<size_t> Read(char* buf, size_t n);
  // To the client's standard output / standard-error stream; waits for room.
  base::Status Write(std::string_view data);
  base::Status WriteStderr(std::string_view data);
  // EOF to the client after what was written.
  base::Status CloseWrite();
  // Closes the channel after what was written; a second close is kErrSessionClosed.
  base::Status Close();
  base::Status Exit(int code);

  std::vector<std::string> Environ() const;
  std::string RawCommand() const;
  PtyResult Pty() const;
  // Registers the queue that receives signal names ("INT"), or none to buffer them again. Once
  // a later call has returned, nothing is sent to the earlier queue any more; that call waits
  // for a send to it in progress, so the earlier queue must be drained or closed meanwhile.
  void Signals(base::Queue<std::string>* q);
  std::string User() const { return ctx_->User(); }
  std::string RemoteAddr() const { return ctx_->RemoteAddr(); }
  const ::vodu::ssh::Context& Context() const { return *ctx_; }
  // Closed when the channel or the connection has closed.
  base::Queue<base::Token>& Done() { return done_; }

 private:
  friend class Conn;
  friend struct SessionAccess;
  explicit Session(std::shared_ptr<::vodu::ssh::Context> ctx, std::function<void()> wake);
  base::Status write(int stream, std::string_view data);
  void deliverSignals();
  void endLocked() TAMS_REQUIRES(mu_);

  const std::shared_ptr<::vodu::ssh::Context> ctx_;
  const std::function<void()> wake_;  // wakes the connection's task
  base::Queue<base::Token> done_{1};

  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::string in_ TAMS_GUARDED_BY(mu_);
  bool in_eof_ TAMS_GUARDED_BY(mu_) = false;
  bool in_held_ TAMS_GUARDED_BY(mu_) = false;     // libssh keeps input we had no room for
  bool in_pumping_ TAMS_GUARDED_BY(mu_) = false;  // held input is being moved into in_
  std::string out_[2] TAMS_GUARDED_BY(mu_);       // standard output, standard error
  bool want_eof_ TAMS_GUARDED_BY(mu_) = false;
  bool want_close_ TAMS_GUARDED_BY(mu_) = false;
  std::optional<int> exit_code_ TAMS_GUARDED_BY(mu_);
  std::optional<base::Status> exit_result_ TAMS_GUARDED_BY(mu_);
  bool ended_ TAMS_GUARDED_BY(mu_) = false;  // channel or connection closed
  bool handled_ TAMS_GUARDED_BY(mu_) = false;
  bool exited_ TAMS_GUARDED_BY(mu_) = false;
  bool pty_accepted_ TAMS_GUARDED_BY(mu_) = false;
  ::vodu::ssh::Pty pty_ TAMS_GUARDED_BY(mu_);
  std::unique_ptr<base::Queue<Window>> winch_;  // made with the pty, before the handler runs
  std::vector<std::string> env_ TAMS_GUARDED_BY(mu_);
  size_t env_bytes_ TAMS_GUARDED_BY(mu_) = 0;
  std::string raw_cmd_ TAMS_GUARDED_BY(mu_);
  std::deque<std::string> sig_buf_ TAMS_GUARDED_BY(mu_);
  base::Queue<std::string>* sig_q_ TAMS_GUARDED_BY(mu_) = nullptr;
  base::Queue<std::string>* sig_sending_ TAMS_GUARDED_BY(mu_) = nullptr;  // in a Send now
  bool sig_task_ TAMS_GUARDED_BY(mu_) = false;
};

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Settings.
  ::vodu::ssh::Handler Handler;
  std::string Version;  // "SSH-2.0-" + Version when not empty; else libssh's own
  std::function<bool(const Context&, const std::string& key)> PublicKeyHandler;
  std::function<bool(const Context&, const ::vodu::ssh::Pty&)> PtyCallback;
  std::function<bool(Session&, std::string_view request)> SessionRequestCallback;
  std::function<void(const std::string& remote, const base::Error&)> ConnectionFailedCallback;
  // Times the back-off after temporary accept failures.
  base::Clock* Clock = base::Clock::Real();

  // Parses an unencrypted private key (OpenSSH or PEM form) as the host key. Errors: "parse host
  // key" of kind kInvalidArgument.
  base::Status AddHostKeyPEM(const std::string& pem);

  base::Status Serve(std::shared_ptr<base::http::Listener> listener);
  // Stops serving: closes the listeners and every connection. Idempotent.
  base::Status Close();

 private:
  friend class Conn;
  struct State;
  std::shared_ptr<State> state_;
};

using Option = std::function<base::Status(Server&)>;
Option HostKeyPEM(std::string pem);
// A server with `handler` and the options applied in order (the first failing one is returned
// and nothing is served), serving `listener`.
base::Status Serve(std::shared_ptr<base::http::Listener> listener, Handler handler,
                   const std::vector<Option>& options);

}  // namespace vodu::ssh

#endif  // TAMS_VODU_SSH_SERVER_H_
