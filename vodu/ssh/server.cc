/*
 * Serves SSH through libssh: Serve accepts streams and runs a Conn for each in its own task, and
 * Conn turns the client's requests into Sessions whose handlers run in further tasks. Libssh needs
 * a descriptor, so a Bridge copies between the stream and a socketpair. Session methods make no
 * libssh calls: they change buffers and flags under mu_ and wake the connection's loop through an
 * eventfd. After each poll the loop pumps the sessions, moving bytes and carrying out exits and
 * closes. Server::State is shared with the connection tasks, so it can outlive the Server.
 */
#include "vodu/ssh/server.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/fd.h"
#include "base/log.h"
#include "base/task.h"

namespace vodu::ssh {

constexpr char kArea[] = "vodu/ssh";
constexpr size_t kBridgeBuffer = 64 * 1024;
// Upper bound for one channel write, so that libssh's pending state is looked at again between
// chunks.
constexpr size_t kWriteChunk = 32 * 1024;

// ---------------------------------------------------------------------------------------------
// Bridge: a stream joined to one end of a socketpair, both directions, bounded buffers.

namespace {

class Bridge {
 public:
  // Returns libssh's end of the pair, or the error.
  base::Result<base::UniqueFd> Start(std::unique_ptr<base::http::Stream> stream) {
    int sp[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) {
      return base::Error::FromErrno(errno, "socketpair");
    }
    base::UniqueFd theirs(sp[1]);
    ours_.reset(sp[0]);
    // A set stream_ also marks the bridge as started, which Stop relies on. Both tasks capture
    // this, so the Bridge must stay in place until Stop has joined them.
    stream_ = std::shared_ptr<base::http::Stream>(std::move(stream));
    to_ssh_ = base::StartTask("ssh bridge in", kArea, [this] { CopyIn(); });
    from_ssh_ = base::StartTask("ssh bridge out", kArea, [this] { CopyOut(); });
    return theirs;
  }
  // Ends both copies (libssh's end must be closed first or at the same time).
  void Stop() {
    // Does nothing if Start was not called or failed. A second call is expected, since ~Conn calls
    // Stop and ~Bridge does so again; the joinable checks keep it from joining twice.
    if (!stream_) return;
    // Closing the stream and shutting down the socket come before the joins, because either task
    // may be blocked on either side.
    stream_->Close();
    shutdown(ours_.get(), SHUT_RDWR);
    if (to_ssh_.joinable()) to_ssh_.Join();
    if (from_ssh_.joinable()) from_ssh_.Join();
  }
  ~Bridge() { Stop(); }

 private:
  void CopyIn() {
    std::vector<char> buf(kBridgeBuffer);
    for (;;) {
      auto n = stream_->Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      size_t off = 0;
      while (off < *n) {
        // A send may take part of the data: if 40000 of 65536 bytes go out, the next round sends
        // the remaining 25536 from offset 40000. MSG_NOSIGNAL turns a closed peer into an error
        // instead of SIGPIPE.
        ssize_t w = send(ours_.get(), buf.data() + off, *n - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          shutdown(ours_.get(), SHUT_WR);
          return;
        }
        off += size_t(w);
      }
    }
    // Passes the end of the stream on: libssh reads what is still queued and then sees end of
    // file. The other direction keeps running.
    shutdown(ours_.get(), SHUT_WR);
  }
  void CopyOut() {
    std::vector<char> buf(kBridgeBuffer);
    for (;;) {
      ssize_t n = recv(ours_.get(), buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!stream_->Write(std::string_view(buf.data(), size_t(n)))) {
        // The stream takes no more output, so reading stops here too; libssh's writes then fail
        // instead of filling a socket that nobody drains.
        shutdown(ours_.get(), SHUT_RD);
        return;
      }
    }
    (void)stream_->CloseWrite();
  }

  base::UniqueFd ours_;
  std::shared_ptr<base::http::Stream> stream_;
  base::Task to_ssh_, from_ssh_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Session

Session::Session(std::shared_ptr<::vodu::ssh::Context> ctx, std::function<void()> wake)
    : ctx_(std::move(ctx)), wake_(std::move(wake)) {}

Session::~Session() = default;

base::Result<size_t> Session::Read(char* buf, size_t n) {
  base::MutexLock lock(&mu_);
  // The client's EOF may come while libssh still keeps input we had no room for: the input
  // ends only once that is read too.
  while (in_.empty() && !ended_ && !(in_eof_ && !in_held_ && !in_pumping_)) {
    // Libssh holds input that only the connection's task can fetch, so ask it to pump before
    // waiting.
    if (in_held_) wake_();
    cv_.Wait(&mu_);
  }
  // Bytes already buffered are still handed out after the session has ended; zero is returned once
  // the buffer is empty.
  if (in_.empty()) return size_t{0};
  size_t k = std::min(n, in_.size());
  in_.copy(buf, k);
  in_.erase(0, k);
  // Reading has made room, so the loop can fetch more of what libssh kept.
  if (in_held_) wake_();
  return k;
}

// Queues data for one stream, 0 for stdout and 1 for stderr, and blocks while that stream's buffer
// is full. With 10 bytes of room, a 25-byte write appends 10, wakes the loop and waits for Pump to
// remove some before going on. Success means queued, not sent, and an error may follow after part
// of the data was queued. Empty data succeeds whatever the session's state.
base::Status Session::write(int stream, std::string_view data) {
  while (!data.empty()) {
    {
      base::MutexLock lock(&mu_);
      while (out_[stream].size() >= kMaxSessionBuffer && !ended_ && !want_close_ && !exit_code_) {
        cv_.Wait(&mu_);
      }
      // Checked under the same lock as the append, so nothing joins the buffer once end of output,
      // exit or close has been asked for.
      if (ended_ || want_close_ || exit_code_ || want_eof_) {
        return base::Error(kErrSessionClosed);
      }
      size_t k = std::min(data.size(), kMaxSessionBuffer - out_[stream].size());
      out_[stream].append(data.substr(0, k));
      data.remove_prefix(k);
    }
    wake_();
  }
  return base::Ok();
}

base::Status Session::Write(std::string_view data) { return write(0, data); }
base::Status Session::WriteStderr(std::string_view data) { return write(1, data); }

// Only records the wish: Pump sends the EOF after both output buffers have drained. Reading goes
// on.
base::Status Session::CloseWrite() {
  {
    base::MutexLock lock(&mu_);
    if (ended_) return base::Error(kErrSessionClosed);
    want_eof_ = true;
  }
  wake_();
  return base::Ok();
}

base::Status Session::Close() {
  {
    base::MutexLock lock(&mu_);
    if (ended_ || want_close_) return base::Error(kErrSessionClosed);
    want_close_ = true;
    // Frees writers waiting for room, which then return the closed error.
    cv_.SignalAll();
  }
  wake_();
  return base::Ok();
}

// Hands the exit code to the connection's task and blocks until Pump has flushed the output and
// tried to send the status, or until the session ends. It must therefore not be called from a
// libssh callback, which runs on the very task it waits for.
base::Status Session::Exit(int code) {
  base::MutexLock lock(&mu_);
  if (exited_) return base::Error(kErrExitTwice);
  // Set before the closed check, so a second call reports kErrExitTwice even if the first one
  // failed.
  exited_ = true;
  if (ended_ || want_close_) return base::Error(kErrSessionClosed);
  exit_code_ = code;
  cv_.SignalAll();
  wake_();
  while (!exit_result_ && !ended_) cv_.Wait(&mu_);
  if (exit_result_) return *exit_result_;
  return base::Error(kErrSessionClosed);
}

std::vector<std::string> Session::Environ() const {
  base::MutexLock lock(&mu_);
  return env_;
}

std::string Session::RawCommand() const {
  base::MutexLock lock(&mu_);
  return raw_cmd_;
}

PtyResult Session::Pty() const {
  base::MutexLock lock(&mu_);
  return {pty_, winch_.get(), pty_accepted_};
}

// Sets the queue that receives the client's signals, or detaches it when q is null. Signals that
// arrived earlier wait in sig_buf_ and are delivered once a queue is set. At most one delivery
// task runs at a time, tracked by sig_task_.
void Session::Signals(base::Queue<std::string>* q) {
  base::MutexLock lock(&mu_);
  // A queue being replaced may be destroyed by the caller after this returns: wait until the
  // delivery task is no longer sending to it.
  while (sig_sending_ != nullptr && sig_sending_ != q) cv_.Wait(&mu_);
  sig_q_ = q;
  if (q != nullptr && !sig_task_) {
    sig_task_ = true;
    // The delivery task owns a reference: the session lives until it has ended.
    base::Go("ssh signals", kArea, [self = shared_from_this()] { self->deliverSignals(); });
  }
  cv_.SignalAll();
}

void Session::deliverSignals() {
  for (;;) {
    std::string name;
    base::Queue<std::string>* q = nullptr;
    {
      base::MutexLock lock(&mu_);
      while ((sig_buf_.empty() || sig_q_ == nullptr) && !ended_ && !exited_) cv_.Wait(&mu_);
      // Reached with nothing to deliver only when the session has ended or exited. Signals still
      // buffered are sent first if a queue is set.
      if (sig_buf_.empty() || sig_q_ == nullptr) {
        sig_task_ = false;
        cv_.SignalAll();
        return;
      }
      name = std::move(sig_buf_.front());
      sig_buf_.pop_front();
      q = sig_q_;
      // Marks the queue as in use while the lock is released, which is what Signals waits on
      // before replacing it.
      sig_sending_ = q;
    }
    // Sent without the lock, because a full queue may block and OnSignal needs the lock on the
    // connection's task.
    bool sent = static_cast<bool>(q->Send(std::move(name)));
    base::MutexLock lock(&mu_);
    sig_sending_ = nullptr;
    // A queue that refuses a signal is detached; later signals stay buffered until Signals sets a
    // queue again.
    if (!sent && sig_q_ == q) sig_q_ = nullptr;
    cv_.SignalAll();
  }
}

// Needs mu_ held. Wakes every waiter on the session: readers, writers, Exit and the signal task
// all test ended_.
void Session::endLocked() {
  ended_ = true;
  cv_.SignalAll();
}

// Lets the connection reach the session's state without widening the public interface.
struct SessionAccess {
  // Sessions must be owned by a shared_ptr from the start, because Signals calls shared_from_this.
  static std::shared_ptr<Session> Make(std::shared_ptr<Context> ctx, std::function<void()> wake) {
    return std::shared_ptr<Session>(new Session(std::move(ctx), std::move(wake)));
  }
};

// ---------------------------------------------------------------------------------------------
// Server state

class Conn;

// Held by shared_ptr from the Server and each connection task, so the mutex and condition variable
// stay valid for a task that finishes while the Server is being destroyed.
struct Server::State {
  base::Mutex mu;
  bool closed TAMS_GUARDED_BY(mu) = false;
  std::set<std::shared_ptr<base::http::Listener>> listeners TAMS_GUARDED_BY(mu);
  std::set<Conn*> conns TAMS_GUARDED_BY(mu);  // running, reachable by Close
  int active TAMS_GUARDED_BY(mu) = 0;         // running or being destroyed
  base::CondVar conns_cv;
  // Not guarded by mu, so it must be settled before connection tasks run; each Conn parses it in
  // Setup.
  std::string host_key_pem;
};

// ---------------------------------------------------------------------------------------------
// Conn: one network connection, run by its own task. Every libssh call happens there.

class Conn {
 public:
  Conn(Server* srv, std::shared_ptr<Server::State> st) : srv_(srv), st_(std::move(st)) {
    ctx_ = std::make_shared<Context>();
    // Shared with the wake function of each session: a handler may keep its Session after the Conn
    // is gone, and the descriptor must not be closed and reused under it. Non-blocking, so waking
    // cannot stall and draining can stop.
    wake_ = std::make_shared<base::UniqueFd>(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  }
  ~Conn() {
    // The order matters. The event goes before the session it polls, and ssh_free closes libssh's
    // end of the socketpair before the bridge is stopped and joined.
    sessions_.clear();
    if (event_ != nullptr) ssh_event_free(event_);
    if (session_ != nullptr) ssh_free(session_);  // closes libssh's end of the bridge
    if (bind_ != nullptr) ssh_bind_free(bind_);
    bridge_.Stop();
  }

  void Stop() {
    // Stored before the wake, so the loop sees it when the poll returns. A Stop that comes before
    // Loop is not lost either, since Loop tests the flag before its first poll.
    stop_.store(true);
    Wake(wake_);
  }

  // Runs the connection to its end on the calling task: bridge, libssh setup, key exchange, then
  // the event loop. Only a failed key exchange is reported to ConnectionFailedCallback; a failed
  // bridge or setup just returns.
  void Run(std::unique_ptr<base::http::Stream> stream) {
    ctx_->remote_addr_ = stream->RemoteAddress();
    auto fd = bridge_.Start(std::move(stream));
    if (!fd) return;
    if (!Setup(std::move(*fd))) return;
    if (ssh_handle_key_exchange(session_) != SSH_OK) {
      if (srv_->ConnectionFailedCallback) {
        srv_->ConnectionFailedCallback(
            ctx_->remote_addr_,
            base::MakeError(base::ErrorKind::kProtocol, "handshake: ", ssh_get_error(session_)));
      }
      return;
    }
    const char* cb = ssh_get_clientbanner(session_);
    const char* sb = ssh_get_serverbanner(session_);
    ctx_->client_version_ = cb ? cb : "";
    ctx_->server_version_ = sb ? sb : "";
    // The key exchange runs in blocking mode. From here one task serves all channels, so no libssh
    // call may wait for the client.
    ssh_set_blocking(session_, 0);
    Loop();
  }

 private:
  static void Wake(const std::shared_ptr<base::UniqueFd>& fd) {
    uint64_t one = 1;
    // A failed write can be ignored: if the counter is full, a wake is already pending.
    if (fd->valid()) (void)!write(fd->get(), &one, sizeof one);
  }

  bool Setup(base::UniqueFd fd) {
    bind_ = ssh_bind_new();
    session_ = ssh_new();
    if (bind_ == nullptr || session_ == nullptr) return false;
    bool no = false;
    // Keeps libssh from reading the system's SSH configuration files, so that only the options set
    // here count. The session gets the same setting below.
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no);
    ssh_key key = nullptr;
    if (ssh_pki_import_privkey_base64(st_->host_key_pem.c_str(), nullptr, nullptr, nullptr, &key) !=
        SSH_OK) {
      return false;
    }
    // The bind takes the key over.
    if (ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK) {
      ssh_key_free(key);
      return false;
    }
    if (!srv_->Version.empty()) {
      ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BANNER, srv_->Version.c_str());
    }
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
    long timeout = 30;
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);

    // Libssh keeps a pointer to this table, which is why it is a member. ssh_callbacks_init
    // records the table's size, by which libssh tells which entries exist.
    server_cb_ = {};
    server_cb_.userdata = this;
    server_cb_.auth_none_function = &Conn::OnAuthNone;
    server_cb_.auth_pubkey_function = &Conn::OnAuthPubkey;
    server_cb_.channel_open_request_session_function = &Conn::OnSessionOpen;
    ssh_callbacks_init(&server_cb_);
    ssh_set_server_callbacks(session_, &server_cb_);
    // Offers exactly one method: public key when a handler is set, otherwise none. OnAuthNone and
    // OnAuthPubkey make the same choice.
    ssh_set_auth_methods(session_,
                         srv_->PublicKeyHandler ? SSH_AUTH_METHOD_PUBLICKEY : SSH_AUTH_METHOD_NONE);
    // libssh owns the descriptor from here on and closes it in ssh_free.
    if (ssh_bind_accept_fd(bind_, session_, fd.release()) != SSH_OK) return false;
    return true;
  }

  void Loop() {
    event_ = ssh_event_new();
    if (event_ == nullptr) return;
    ssh_event_add_session(event_, session_);
    ssh_event_add_fd(event_, wake_->get(), POLLIN, &Conn::OnWakeFd, this);
    // The limit covers the time until authenticated_ is set, counted from the end of the key
    // exchange.
    const auto grace_end = std::chrono::steady_clock::now() + kLoginGraceTime;
    while (!stop_.load()) {
      // The one-second timeout lets the checks below run on an idle connection too, so the login
      // limit is noticed about a second late at most. Callbacks run inside this call, on this
      // task.
      int rc = ssh_event_dopoll(event_, 1000);
      if (rc == SSH_ERROR) break;
      if (!authenticated_ && std::chrono::steady_clock::now() > grace_end) break;
      PumpAll();
      if (ssh_is_connected(session_) == 0) break;
    }
    ssh_event_remove_fd(event_, wake_->get());
    // Sessions still open are ended so that blocked reads, writes and Exit calls return. Handlers
    // may hold their Session longer than the Conn exists.
    for (auto& [ch, s] : sessions_) {
      base::MutexLock lock(&s->mu_);
      s->endLocked();
    }
    for (auto& [ch, s] : sessions_) {
      if (s->winch_) s->winch_->Close();
      s->done_.Close();
    }
  }

  static int OnWakeFd(socket_t fd, int, void*) {
    uint64_t v;
    // One read resets the counter and the next fails because the descriptor is non-blocking. Left
    // undrained, it would stay readable and make each poll return at once. The work itself is done
    // by PumpAll after the poll.
    while (read(fd, &v, sizeof v) > 0) {
    }
    return 0;
  }

  // Moves output to libssh, held input to the session, and carries out exits and closes.
  void PumpAll() {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (Pump(it->first, *it->second)) {
        ssh_channel ch = it->first;
        {
          base::MutexLock lock(&it->second->mu_);
          it->second->endLocked();
        }
        if (it->second->winch_) it->second->winch_->Close();
        it->second->done_.Close();
        // The session leaves the map before its channel is freed, so a callback during the free
        // finds nothing. The callback table goes after the free, because libssh points to it until
        // then.
        it = sessions_.erase(it);
        ssh_channel_free(ch);
        peer_state_.erase(ch);
        channel_cb_.erase(ch);
      } else {
        ++it;
      }
    }
  }

  // Returns true when the channel is finished and can be freed.
  bool Pump(ssh_channel ch, Session& s) {
    auto& ps = peer_state_[ch];
    // Input libssh kept while the session's buffer was full.
    for (;;) {
      size_t room;
      {
        base::MutexLock lock(&s.mu_);
        // Stops when libssh holds nothing or the session is full. In the second case in_held_
        // stays set, and the next Read wakes the loop to continue.
        if (!s.in_held_ || s.in_.size() >= kMaxSessionBuffer) break;
        room = kMaxSessionBuffer - s.in_.size();
        s.in_held_ = false;  // the data callback sets it again if libssh keeps more meanwhile
        // The lock is released during the libssh read, which may run OnData. Meanwhile this flag
        // tells Read that bytes are on their way, so it does not take an empty buffer after EOF
        // for the end.
        s.in_pumping_ = true;
      }
      std::vector<char> buf(std::min<size_t>(room, 64 * 1024));
      int n = ssh_channel_read_nonblocking(ch, buf.data(), uint32_t(buf.size()), 0);
      base::MutexLock lock(&s.mu_);
      s.in_pumping_ = false;
      if (n > 0) {
        s.in_.append(buf.data(), size_t(n));
        s.in_held_ = true;  // there may be more
      }
      // A reader waiting at the client's EOF learns whether input is left.
      s.cv_.SignalAll();
      if (n <= 0) break;
    }
    // The client has closed, so unsent output is dropped and the close is answered if ours was not
    // sent yet.
    if (ps.remote_closed) {
      if (!ps.local_closed) ssh_channel_close(ch);
      return true;
    }
    // Our close is out; the channel stays until the client's close arrives through OnClose.
    if (ps.local_closed) return false;
    // Output, as far as the client's window and libssh's own buffer allow.
    for (int stream = 0; stream < 2; ++stream) {
      // Stops feeding libssh while it has unsent bytes for the socket, so output backs up in the
      // bounded session buffer and not in libssh.
      while (!(ssh_get_poll_flags(session_) & SSH_WRITE_PENDING)) {
        uint32_t window = ssh_channel_window_size(ch);
        std::string chunk;
        {
          base::MutexLock lock(&s.mu_);
          if (s.out_[stream].empty() || window == 0) break;
          // Takes the smallest of the three limits. With 50000 bytes queued, a window of 10000
          // gives a chunk of 10000; a large window gives 32768 and then 17232.
          chunk = s.out_[stream].substr(
              0, std::min<size_t>({window, kWriteChunk, s.out_[stream].size()}));
        }
        int n = stream == 0 ? ssh_channel_write(ch, chunk.data(), uint32_t(chunk.size()))
                            : ssh_channel_write_stderr(ch, chunk.data(), uint32_t(chunk.size()));
        if (n == SSH_ERROR) {
          // A failed write is treated like a close by the client, and PumpAll then frees the
          // channel.
          ps.remote_closed = true;
          return true;
        }
        base::MutexLock lock(&s.mu_);
        // Removes what libssh accepted, which may be less than the chunk. Writers only append and
        // only this task removes, so the front is still the copied bytes.
        s.out_[stream].erase(0, size_t(n));
        s.cv_.SignalAll();
        if (n == 0) break;
      }
    }
    bool flushed;
    bool eof, close;
    std::optional<int> code;
    {
      // The buffers and flags are read together: write refuses data once a flag is set, so a flag
      // seen with empty buffers means all output has been handed to libssh.
      base::MutexLock lock(&s.mu_);
      flushed = s.out_[0].empty() && s.out_[1].empty();
      eof = s.want_eof_;
      close = s.want_close_;
      code = s.exit_code_;
    }
    // EOF, exit status and close wait for both streams, so the client gets the output first.
    if (!flushed) return false;
    if (eof && !ps.eof_sent) {
      ssh_channel_send_eof(ch);
      ps.eof_sent = true;
    }
    if (code) {
      // Sent before EOF and close, because no request may follow on a channel that is closed.
      int rc = ssh_channel_request_send_exit_status(ch, *code);
      base::Status result = base::Ok();
      if (rc != SSH_OK) {
        result =
            base::MakeError(base::ErrorKind::kIo, "send exit-status: ", ssh_get_error(session_));
      } else {
        if (!ps.eof_sent) ssh_channel_send_eof(ch);
        ps.eof_sent = true;
        if (ssh_channel_close(ch) != SSH_OK) {
          result = base::MakeError(base::ErrorKind::kIo, "close: ", ssh_get_error(session_));
        }
        ps.local_closed = true;
      }
      base::MutexLock lock(&s.mu_);
      // Releases the caller blocked in Exit. If sending the status failed, local_closed is still
      // false and want_close_ makes a later pump close the channel.
      s.exit_result_ = result;
      s.exit_code_.reset();
      s.want_close_ = true;  // no more writes
      s.cv_.SignalAll();
      return false;
    }
    if (close) {
      if (!ps.eof_sent) ssh_channel_send_eof(ch);
      ps.eof_sent = true;
      ssh_channel_close(ch);
      ps.local_closed = true;
    }
    return false;
  }

  // --- libssh server callbacks ---

  static Conn* Self(void* ud) { return static_cast<Conn*>(ud); }

  static int OnAuthNone(ssh_session, const char* user, void* ud) {
    Conn* c = Self(ud);
    // A denial here makes the client go on to public key authentication.
    if (c->srv_->PublicKeyHandler) return SSH_AUTH_DENIED;
    c->ctx_->user_ = user ? user : "";
    c->authenticated_ = true;
    return SSH_AUTH_SUCCESS;
  }

  static int OnAuthPubkey(ssh_session, const char* user, struct ssh_key_struct* pubkey,
                          char signature_state, void* ud) {
    Conn* c = Self(ud);
    if (!c->srv_->PublicKeyHandler || pubkey == nullptr) return SSH_AUTH_DENIED;
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(pubkey, &b64) != SSH_OK || b64 == nullptr) {
      return SSH_AUTH_DENIED;
    }
    // Builds the type and the base64 text separated by a space, as in an authorized_keys entry,
    // for instance "ssh-ed25519 AAAA...".
    std::string key = std::string(ssh_key_type_to_char(ssh_key_type(pubkey))) + " " + b64;
    ssh_string_free_char(b64);
    c->ctx_->user_ = user ? user : "";
    // Called for the client's question whether a key would do and again for the signed attempt, so
    // the handler must expect the same key twice. Only a valid signature sets public_key_ and
    // authenticated_ below.
    if (!c->srv_->PublicKeyHandler(*c->ctx_, key)) return SSH_AUTH_DENIED;
    if (signature_state == SSH_PUBLICKEY_STATE_NONE) return SSH_AUTH_SUCCESS;  // key is acceptable
    if (signature_state != SSH_PUBLICKEY_STATE_VALID) return SSH_AUTH_DENIED;
    c->ctx_->public_key_ = key;
    c->authenticated_ = true;
    return SSH_AUTH_SUCCESS;
  }

  static ssh_channel OnSessionOpen(ssh_session session, void* ud) {
    Conn* c = Self(ud);
    // Returning null refuses the channel. Sessions count until PumpAll erases them, so a closed
    // one may still take a place for a moment.
    if (!c->authenticated_ || c->sessions_.size() >= kMaxSessionsPerConnection) return nullptr;
    ssh_channel ch = ssh_channel_new(session);
    if (ch == nullptr) return nullptr;
    auto wake = c->wake_;
    auto s = SessionAccess::Make(c->ctx_, [wake] { Wake(wake); });
    // Map nodes do not move when others are added, so the pointer given to libssh stays valid
    // until the entry is erased.
    auto& cbs = c->channel_cb_[ch];
    cbs = {};
    cbs.userdata = c;
    cbs.channel_data_function = &Conn::OnData;
    cbs.channel_eof_function = &Conn::OnEof;
    cbs.channel_close_function = &Conn::OnClose;
    cbs.channel_signal_function = &Conn::OnSignal;
    cbs.channel_pty_request_function = &Conn::OnPty;
    cbs.channel_shell_request_function = &Conn::OnShell;
    cbs.channel_auth_agent_req_function = &Conn::OnAgent;
    cbs.channel_pty_window_change_function = &Conn::OnWinch;
    cbs.channel_exec_request_function = &Conn::OnExec;
    cbs.channel_env_request_function = &Conn::OnEnv;
    cbs.channel_subsystem_request_function = &Conn::OnSubsystem;
    cbs.channel_write_wontblock_function = &Conn::OnWontBlock;
    ssh_callbacks_init(&cbs);
    ssh_set_channel_callbacks(ch, &cbs);
    c->sessions_[ch] = s;
    c->peer_state_[ch] = {};
    return ch;
  }

  // --- channel callbacks ---

  Session* Find(ssh_channel ch) {
    auto it = sessions_.find(ch);
    return it == sessions_.end() ? nullptr : it->second.get();
  }

  static int OnData(ssh_session, ssh_channel ch, void* data, uint32_t len, int is_stderr,
                    void* ud) {
    Session* s = Self(ud)->Find(ch);
    if (s == nullptr || is_stderr) return int(len);  // nobody reads the client's stderr
    base::MutexLock lock(&s->mu_);
    // Reports the data as taken, so that libssh does not hold input for a session that has ended.
    if (s->ended_) return int(len);
    // The min keeps the subtraction from wrapping below zero if the buffer is over its limit.
    size_t room = kMaxSessionBuffer - std::min(kMaxSessionBuffer, s->in_.size());
    size_t k = std::min<size_t>(room, len);
    s->in_.append(static_cast<const char*>(data), k);
    if (k < len) s->in_held_ = true;
    s->cv_.SignalAll();
    // Tells libssh how much was taken; it keeps the rest. With room for 100 of 300 bytes, 100 are
    // buffered, in_held_ is set and Pump later fetches the other 200.
    return int(k);
  }

  static void OnEof(ssh_session, ssh_channel ch, void* ud) {
    Session* s = Self(ud)->Find(ch);
    if (s == nullptr) return;
    base::MutexLock lock(&s->mu_);
    s->in_eof_ = true;
    s->cv_.SignalAll();
  }

  static void OnClose(ssh_session, ssh_channel ch, void* ud) {
    Conn* c = Self(ud);
    Session* s = c->Find(ch);
    if (s == nullptr) return;
    // Only marks the channel, as libssh is still using it during the callback. Pump sees the mark
    // and PumpAll frees it.
    c->peer_state_[ch].remote_closed = true;
    {
      base::MutexLock lock(&s->mu_);
      s->endLocked();
    }
    if (s->winch_) s->winch_->Close();
    s->done_.Close();
    Wake(c->wake_);
  }

  static void OnSignal(ssh_session, ssh_channel ch, const char* signal, void* ud) {
    Session* s = Self(ud)->Find(ch);
    if (s == nullptr || signal == nullptr) return;
    base::MutexLock lock(&s->mu_);
    // Signals beyond the limit are dropped, so a client cannot grow the buffer without bound.
    if (s->sig_buf_.size() >= kMaxBufferedSignals) return;
    s->sig_buf_.emplace_back(signal);
    s->cv_.SignalAll();
  }

  static int OnPty(ssh_session, ssh_channel ch, const char* term, int width, int height, int, int,
                   void* ud) {
    Conn* c = Self(ud);
    Session* s = c->Find(ch);
    if (s == nullptr) return -1;
    ::vodu::ssh::Pty pty{term ? term : "", {width, height}, {}};
    {
      base::MutexLock lock(&s->mu_);
      // One terminal per session, and only before the handler starts.
      if (s->handled_ || s->pty_accepted_) return -1;
    }
    if (c->srv_->PtyCallback && !c->srv_->PtyCallback(*c->ctx_, pty)) return -1;
    // Holds a single size, first the initial one. OnWinch replaces a size not yet taken, so a slow
    // reader gets the latest and the loop does not block.
    s->winch_ = std::make_unique<base::Queue<Window>>(1);
    (void)s->winch_->TrySend(pty.Window);
    base::MutexLock lock(&s->mu_);
    s->pty_ = std::move(pty);
    s->pty_accepted_ = true;
    return 0;
  }

  static int OnWinch(ssh_session, ssh_channel ch, int width, int height, int, int, void* ud) {
    Session* s = Self(ud)->Find(ch);
    if (s == nullptr || width <= 0 || height <= 0) return -1;
    {
      base::MutexLock lock(&s->mu_);
      // Also ensures that winch_ exists, since OnPty creates it before setting the flag.
      if (!s->pty_accepted_) return -1;
      s->pty_.Window = {width, height};
    }
    (void)s->winch_->TryReceive();  // an older size nobody took yet
    (void)s->winch_->TrySend(Window{width, height});
    return 0;
  }

  static int OnEnv(ssh_session, ssh_channel ch, const char* name, const char* value, void* ud) {
    Session* s = Self(ud)->Find(ch);
    if (s == nullptr) return -1;
    base::MutexLock lock(&s->mu_);
    if (s->handled_) return -1;
    std::string entry = std::string(name ? name : "") + "=" + (value ? value : "");
    // The limit is on the total of all entries with their equals signs, so LANG=C counts 6 bytes.
    // A refused entry leaves the total unchanged.
    if (s->env_bytes_ + entry.size() > kMaxEnvBytes) return -1;
    s->env_bytes_ += entry.size();
    s->env_.push_back(std::move(entry));
    return 0;
  }

  static int OnShell(ssh_session, ssh_channel ch, void* ud) {
    return Self(ud)->StartHandler(ch, "shell", "");
  }
  static int OnExec(ssh_session, ssh_channel ch, const char* command, void* ud) {
    return Self(ud)->StartHandler(ch, "exec", command ? command : "");
  }

  // Starts the session's single handler for a shell or exec request; 0 accepts the request and -1
  // refuses it.
  int StartHandler(ssh_channel ch, std::string_view request, std::string command) {
    auto it = sessions_.find(ch);
    if (it == sessions_.end()) return -1;
    std::shared_ptr<Session> s = it->second;
    {
      base::MutexLock lock(&s->mu_);
      if (s->handled_) return -1;
      // Set before SessionRequestCallback, which can read it through RawCommand; the lock is
      // released first because that method takes it. A refusal clears it, and the client may send
      // another request.
      s->raw_cmd_ = std::move(command);
    }
    if (srv_->SessionRequestCallback && !srv_->SessionRequestCallback(*s, request)) {
      base::MutexLock lock(&s->mu_);
      s->raw_cmd_.clear();
      return -1;
    }
    {
      base::MutexLock lock(&s->mu_);
      s->handled_ = true;
    }
    // Copied so that the task does not reach into the Server, whose destructor waits for
    // connections and not for handlers. The Exit after the handler sends status 0 unless the
    // handler has already called Exit.
    Handler h = srv_->Handler;
    base::Go("ssh session", kArea, [s, h] {
      if (h) h(s);
      (void)s->Exit(0);
    });
    return 0;
  }

  static void OnAgent(ssh_session, ssh_channel, void* ud) { Self(ud)->ctx_->agent_.store(true); }
  static int OnSubsystem(ssh_session, ssh_channel, const char*, void*) { return -1; }
  static int OnWontBlock(ssh_session, ssh_channel, uint32_t, void* ud) {
    // The client's window has opened again, so the loop should retry output that Pump left queued.
    Wake(Self(ud)->wake_);
    return 0;
  }

  // Progress of the closing steps for one channel. Used only on the connection's task, so it needs
  // no lock.
  struct PeerState {
    bool remote_closed = false;
    bool local_closed = false;
    bool eof_sent = false;
  };

  Server* const srv_;
  const std::shared_ptr<Server::State> st_;
  std::shared_ptr<Context> ctx_;
  std::shared_ptr<base::UniqueFd> wake_;
  std::atomic<bool> stop_{false};
  Bridge bridge_;
  ssh_bind bind_ = nullptr;
  ssh_session session_ = nullptr;
  ssh_event event_ = nullptr;
  bool authenticated_ = false;
  struct ssh_server_callbacks_struct server_cb_ {};
  std::map<ssh_channel, struct ssh_channel_callbacks_struct> channel_cb_;
  std::map<ssh_channel, std::shared_ptr<Session>> sessions_;
  std::map<ssh_channel, PeerState> peer_state_;
};

// ---------------------------------------------------------------------------------------------
// Server

namespace {

constexpr base::Duration kFirstAcceptDelay = std::chrono::milliseconds(5);
constexpr base::Duration kMaxAcceptDelay = std::chrono::seconds(1);

// Tells shortages of descriptors or memory and aborted connections, which may pass, from errors
// that end Serve.
bool TemporaryAcceptError(const base::Error& e) {
  switch (e.sys_errno()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
      return true;
    default:
      return e.Is(base::ErrorKind::kUnavailable);
  }
}

}  // namespace

Server::Server() : state_(std::make_shared<State>()) {}

// Connections hold a plain pointer to the Server, so it waits until each Conn has been destroyed.
// That is why active is lowered after the Conn is gone and not when it leaves conns.
Server::~Server() {
  (void)Close();
  base::MutexLock lock(&state_->mu);
  while (state_->active > 0) state_->conns_cv.Wait(&state_->mu);
}

base::Status Server::AddHostKeyPEM(const std::string& pem) {
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(pem.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
    return base::Error(base::ErrorKind::kInvalidArgument, "parse host key");
  }
  // The key is parsed here only to reject bad input early. The text is kept because each
  // connection's bind takes over a key of its own.
  ssh_key_free(key);
  state_->host_key_pem = pem;
  return base::Ok();
}

base::Status Server::Serve(std::shared_ptr<base::http::Listener> listener) {
  {
    base::MutexLock lock(&state_->mu);
    // Tested under the same lock as the insert: either Close finds the listener in the set, or
    // this call sees closed.
    if (state_->closed) {
      listener->Close();
      return base::Error(kErrServerClosed);
    }
    state_->listeners.insert(listener);
  }
  // Without a configured key a fresh one is generated and kept for this Server's lifetime, so
  // clients see a different host key from a new Server.
  if (state_->host_key_pem.empty()) {
    ssh_key key = nullptr;
    char* pem = nullptr;
    if (ssh_pki_generate(SSH_KEYTYPE_RSA, 2048, &key) != SSH_OK ||
        ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &pem) != SSH_OK) {
      ssh_key_free(key);
      listener->Close();
      return base::Error(base::ErrorKind::kInternal, "generate host key");
    }
    state_->host_key_pem = pem;
    ssh_string_free_char(pem);
    ssh_key_free(key);
  }
  base::Status result = base::Ok();
  base::Duration delay{0};
  for (;;) {
    auto stream = listener->Accept();
    if (!stream) {
      {
        base::MutexLock lock(&state_->mu);
        // Close makes Accept fail, so this is tested first and the caller gets kErrServerClosed
        // instead of the listener's error.
        if (state_->closed) {
          result = base::Error(kErrServerClosed);
          break;
        }
      }
      if (TemporaryAcceptError(stream.error())) {
        // Waits 5 ms at first, then 10, 20 and so on up to 640; twice that is over the cap, so 1 s
        // follows.
        delay = delay.count() == 0 ? kFirstAcceptDelay : std::min(2 * delay, kMaxAcceptDelay);
        Clock->Sleep(delay);
        continue;
      }
      result = stream.error();
      break;
    }
    auto conn = std::make_shared<Conn>(this, state_);
    {
      base::MutexLock lock(&state_->mu);
      // Counts connections still being destroyed as well, since they hold their resources until
      // then.
      if (state_->active >= int(kMaxConnections)) {
        base::LogWarn("ssh: too many connections", {{"addr", (*stream)->RemoteAddress()}});
        (*stream)->Close();
        continue;
      }
      state_->conns.insert(conn.get());
      ++state_->active;
    }
    auto st = state_;
    base::http::Stream* raw = stream->release();  // owned again inside the task
    base::Go("ssh connection", kArea, [conn, st, raw]() mutable {
      {
        base::MutexLock lock(&st->mu);
        // Covers a Close that ran before this Conn was in the set and so could not stop it.
        if (st->closed) conn->Stop();
      }
      conn->Run(std::unique_ptr<base::http::Stream>(raw));
      {
        // Out of Close's reach before it goes.
        base::MutexLock lock(&st->mu);
        st->conns.erase(conn.get());
      }
      conn.reset();  // ends the bridge and libssh's session outside the lock
      base::MutexLock lock(&st->mu);
      --st->active;
      st->conns_cv.SignalAll();
    });
  }
  listener->Close();
  base::MutexLock lock(&state_->mu);
  state_->listeners.erase(listener);
  return result;
}

// Asks everything to stop and returns without waiting; the destructor does the waiting. Stop only
// sets a flag and writes to the eventfd, so calling it under the lock does not block.
base::Status Server::Close() {
  base::MutexLock lock(&state_->mu);
  state_->closed = true;
  for (const auto& l : state_->listeners) l->Close();
  state_->listeners.clear();
  for (Conn* c : state_->conns) c->Stop();
  return base::Ok();
}

Option HostKeyPEM(std::string pem) {
  return [pem = std::move(pem)](Server& s) { return s.AddHostKeyPEM(pem); };
}

// Applies the options in order, returning the first error before any connection is accepted, then
// serves until the listener fails. On return the local Server's destructor stops the remaining
// connections and waits for them.
base::Status Serve(std::shared_ptr<base::http::Listener> listener, Handler handler,
                   const std::vector<Option>& options) {
  Server s;
  s.Handler = std::move(handler);
  for (const Option& o : options) TAMS_RETURN_IF_ERROR(o(s));
  return s.Serve(std::move(listener));
}

}  // namespace vodu::ssh
