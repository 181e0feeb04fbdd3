/*
 * Sends HTTP/1.1 requests over a pool of reusable connections. Client::Do builds the request head,
 * takes a connection with ClientPool::Get, writes to it, reads the answer's head and passes the
 * connection on to a Response. When the body ends or the Response is closed, the connection goes
 * back with Put if it is fit for another request, else Drop closes it. Each successful Get needs
 * one matching Put or Drop, because open_ counts busy connections too and a lost one would hold
 * its slot forever. A streamed request body is written by a second thread that shares the
 * connection's stream.
 */
#include "base/http/client.h"

#include <poll.h>

#include <atomic>
#include <cstdio>
#include <deque>

#include "base/clock.h"
#include "base/http/message_reader.h"
#include "base/http/socket.h"
#include "base/mutex.h"
#include "base/task.h"

namespace base::http {
namespace {

// A zero duration means no limit in the options and in a request, so it must not become a deadline
// that has already passed.
Deadline After(std::chrono::milliseconds d) {
  return d.count() ? Deadline::After(d) : Deadline::None();
}

// "POST" -> "Post", as error texts name the operation.
std::string OpName(std::string_view method) {
  std::string s(method);
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] >= 'A' && s[i] <= 'Z') s[i] = static_cast<char>(s[i] - 'A' + 'a');
  }
  return s;
}

// The match is case-sensitive and leaves out PUT and DELETE, so those fail on a stale connection
// instead of being sent again.
bool Replayable(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

struct Target {
  std::string host;
  std::string path;  // origin-form: "/x?y"
};

Result<Target> ParseUrl(const std::string& url) {
  std::string_view u = url;
  constexpr std::string_view kHttp = "http://";
  if (u.substr(0, kHttp.size()) != kHttp) {
    return MakeError(ErrorKind::kInvalidArgument, "unsupported URL ", url, ": only http://");
  }
  u.remove_prefix(kHttp.size());
  size_t end = u.find_first_of("/?#");
  Target t;
  t.host = std::string(u.substr(0, end));
  if (t.host.empty()) return MakeError(ErrorKind::kInvalidArgument, "URL ", url, ": no host");
  std::string_view rest = end == std::string_view::npos ? std::string_view() : u.substr(end);
  rest = rest.substr(0, rest.find('#'));
  // A query without a path ("http://x?y") asks for "/?y".
  t.path =
      (rest.empty() || rest.front() != '/') ? std::string("/").append(rest) : std::string(rest);
  // Both parts are copied into the request head as they are, so a space or line break would split
  // the request line or start a new header. The cast keeps bytes from 0x80 up from counting as
  // negative and being refused.
  for (char c : t.path) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return MakeError(ErrorKind::kInvalidArgument, "URL ", url, ": invalid character in path");
    }
  }
  for (char c : t.host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return MakeError(ErrorKind::kInvalidArgument, "URL ", url, ": invalid character in host");
    }
  }
  return t;
}

// A value may be empty or hold spaces and colons, but a line break would end the field early.
bool ValidField(std::string_view k, std::string_view v) {
  return !k.empty() && k.find_first_of("\r\n: ") == std::string_view::npos &&
         v.find_first_of("\r\n") == std::string_view::npos;
}

// Writes a streamed request body: chunked, or exactly `length` bytes.
Status SendBody(Stream& s, Reader& body, bool chunked, std::optional<uint64_t> length) {
  // When chunked is false, length must be set, since it is dereferenced at the end of the body.
  char buf[16384];
  uint64_t total = 0;
  for (;;) {
    Result<size_t> n = body.Read(buf, sizeof buf);
    if (!n) return n.error().Wrap("read request body");
    total += *n;
    // In chunked coding a zero-size chunk marks the end, so an empty read must never go out as an
    // ordinary frame.
    if (*n == 0) {
      if (chunked) return s.Write("0\r\n\r\n");
      if (total != *length) {
        return Error(ErrorKind::kInvalidArgument, "request body shorter than its Content-Length");
      }
      return Ok();
    }
    // Tested before the write, so the piece that crosses the limit is not sent: with length 10 and
    // a first read of 12 bytes, nothing goes out.
    if (length && total > *length) {
      return Error(ErrorKind::kInvalidArgument, "request body longer than its Content-Length");
    }
    if (chunked) {
      char hex[24];
      // The size is in hex: a full buffer of 16384 bytes is announced as "4000".
      snprintf(hex, sizeof hex, "%zx\r\n", *n);
      std::string frame(hex);
      frame.append(buf, *n).append("\r\n");
      TAMS_RETURN_IF_ERROR(s.Write(frame));
    } else {
      TAMS_RETURN_IF_ERROR(s.Write(std::string_view(buf, *n)));
    }
  }
}

}  // namespace

// The thread that sends a streamed request body, and how it ended.
struct BodySender {
  Task thread;
  // Set after status is stored. Other threads read status only after joining the thread.
  std::atomic<bool> done{false};
  Status status;
};

// One connection with its parser. The reader is built on *stream, so stream must stay declared
// before it.
class ClientConn {
 public:
  ClientConn(std::unique_ptr<Stream> s, size_t max_head)
      : stream(std::move(s)),
        reader(*stream, MessageReader::Kind::kResponse, {.max_head_bytes = max_head}) {}
  ~ClientConn() { stream->Close(); }

  // Whether the server has closed (or written to) the idle connection.
  bool LooksDead() const {
    int fd = stream->NativeHandle();
    // Nothing was asked of an idle connection, so bytes already buffered would be taken for the
    // next request's answer.
    if (reader.has_buffered_input()) return true;
    if (fd < 0) return false;
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    // A zero timeout makes this a check that does not block; any reported event, data or hang-up,
    // rules the connection out.
    return poll(&p, 1, 0) > 0;
  }

  std::unique_ptr<Stream> stream;
  MessageReader reader;
  TimePoint idle_since;
};

class ClientPool {
 public:
  explicit ClientPool(ClientOptions o)
      : opt(std::move(o)), clock_(opt.clock ? opt.clock : Clock::Real()) {}
  ~ClientPool() { Shutdown(); }

  // A connection to use: an idle one or a new one. `reused` tells which.
  Result<std::unique_ptr<ClientConn>> Get(Deadline deadline, bool* reused)
      TAMS_LOCKS_EXCLUDED(mu_) {
    {
      // The lock covers the search and the wait but not the dialling below, so a slow dial does
      // not hold up other threads.
      MutexLock l(&mu_);
      for (;;) {
        while (!idle_.empty()) {
          // Taking the most recently used connection lets the older ones at the front run out.
          std::unique_ptr<ClientConn> c = std::move(idle_.back());
          idle_.pop_back();
          if (ExpiredLocked(*c) || c->LooksDead()) {
            --open_;
            continue;
          }
          *reused = true;
          return c;
        }
        if (closed_) return Error(ErrorKind::kClosed, "http: client closed");
        // With max_conns 1 and that connection busy, a second caller waits. A Put leaves open_ at
        // 1 but fills idle_, and a Drop lowers open_ to 0; either way the loop must look at both
        // again after waking.
        if (opt.max_conns <= 0 || open_ < opt.max_conns) break;
        if (deadline.is_none()) {
          slot_cv_.Wait(&mu_);
        } else if (!slot_cv_.WaitUntil(&mu_, deadline.at())) {
          return Error(ErrorKind::kTimeout, "timeout waiting for a free connection");
        }
      }
      // The slot is claimed before dialling, so callers dialling at the same time cannot exceed
      // max_conns together. A failed dial gives it back through Release.
      ++open_;
    }
    *reused = false;
    Deadline d = Deadline::Min(deadline, After(opt.dial_timeout));
    Result<std::unique_ptr<Stream>> s = opt.dial(d);
    if (!s) {
      Release();
      return s.error();
    }
    return std::make_unique<ClientConn>(std::move(*s), opt.max_response_header_bytes);
  }

  // Takes back a connection whose response was read to its end.
  void Put(std::unique_ptr<ClientConn> c) TAMS_LOCKS_EXCLUDED(mu_) {
    // Declared before the lock, so it is destroyed after the unlock and the socket is closed
    // without holding mu_. CloseIdle orders its locals the same way.
    std::unique_ptr<ClientConn> evicted;
    MutexLock l(&mu_);
    if (closed_ || opt.max_idle_conns <= 0) {
      --open_;
      slot_cv_.Signal();
      evicted = std::move(c);
      return;
    }
    c->idle_since = clock_->Now();
    // Clears the finished request's deadline, which must not follow the connection into the pool.
    c->stream->SetDeadline(Deadline::None());
    idle_.push_back(std::move(c));
    // The front has been idle longest. With max_idle_conns 2, a third idle connection pushes it
    // out and open_ falls by one.
    if (idle_.size() > static_cast<size_t>(opt.max_idle_conns)) {
      evicted = std::move(idle_.front());
      idle_.pop_front();
      --open_;
    }
    slot_cv_.Signal();
    if (opt.idle_conn_timeout.count() > 0) {
      // The thread starts with the first connection that can expire. A Put after shutdown returns
      // above, so no reaper is started once the pool is closed.
      if (!reaper_.joinable()) {
        reaper_ = StartTask("http idle connections", "base/http", [this] { Reap(); });
      } else {
        reaper_cv_.SignalAll();
      }
    }
  }

  // Forgets a connection that is closed or unusable.
  void Drop(std::unique_ptr<ClientConn> c) {
    // Closes the socket before the slot is freed, so a waiter cannot dial while the old connection
    // still counts against the server.
    c.reset();
    Release();
  }

  void CloseIdle() TAMS_LOCKS_EXCLUDED(mu_) {
    std::deque<std::unique_ptr<ClientConn>> gone;
    MutexLock l(&mu_);
    // Must come before the swap, which empties idle_. Busy connections stay counted until their
    // own Put or Drop.
    open_ -= static_cast<int>(idle_.size());
    gone.swap(idle_);
    slot_cv_.SignalAll();
  }

  // Runs from the Client's destructor and again from the pool's; the second call finds no thread
  // to join.
  void Shutdown() TAMS_LOCKS_EXCLUDED(mu_) {
    Task t;
    {
      MutexLock l(&mu_);
      closed_ = true;
      // The task is moved out and joined without the lock, because Reap needs mu_ to see closed_
      // and return.
      t = std::move(reaper_);
      reaper_cv_.SignalAll();
    }
    if (t.joinable()) t.Join();
    CloseIdle();
  }

  size_t IdleCount() TAMS_LOCKS_EXCLUDED(mu_) {
    MutexLock l(&mu_);
    return idle_.size();
  }

  const ClientOptions opt;

 private:
  bool ExpiredLocked(const ClientConn& c) const TAMS_REQUIRES(mu_) {
    return opt.idle_conn_timeout.count() > 0 &&
           clock_->Now() - c.idle_since >= opt.idle_conn_timeout;
  }

  void Release() TAMS_LOCKS_EXCLUDED(mu_) {
    MutexLock l(&mu_);
    --open_;
    slot_cv_.Signal();
  }

  // Closes idle connections as their time runs out (on the pool's clock).
  void Reap() TAMS_LOCKS_EXCLUDED(mu_) {
    MutexLock l(&mu_);
    while (!closed_) {
      if (idle_.empty()) {
        reaper_cv_.Wait(&mu_);
        continue;
      }
      // Put appends in order of idle_since, so the front expires first and the scan can stop at
      // the first live one. With a 90 s limit and connections idle since 10 s and 40 s, the thread
      // wakes at 100 s and then at 130 s.
      while (!idle_.empty() && ExpiredLocked(*idle_.front())) {
        idle_.pop_front();
        --open_;
        slot_cv_.Signal();
      }
      if (idle_.empty()) continue;
      clock_->WaitUntil(&reaper_cv_, &mu_, idle_.front()->idle_since + opt.idle_conn_timeout);
    }
  }

  Clock* const clock_;
  Mutex mu_;
  CondVar slot_cv_;    // a connection slot was freed
  CondVar reaper_cv_;  // the idle list changed, or closing
  std::deque<std::unique_ptr<ClientConn>> idle_ TAMS_GUARDED_BY(mu_);  // back: most recent
  int open_ TAMS_GUARDED_BY(mu_) = 0;                                  // busy + idle connections
  bool closed_ TAMS_GUARDED_BY(mu_) = false;
  Task reaper_ TAMS_GUARDED_BY(mu_);
};

// The lambda owns its copy of the path because the pool calls it later, for each new connection.
Dialer UnixDialer(std::string path) {
  return [path = std::move(path)](Deadline d) { return DialUnix(path, d); };
}

Dialer TcpDialer(std::string address) {
  return [address = std::move(address)](Deadline d) { return DialTcp(address, d); };
}

Response::~Response() { Close(); }

Result<size_t> Response::Read(char* buf, size_t n) {
  // The connection is gone once the body has ended or Close was called, so further reads report
  // the end again.
  if (!conn_) return size_t{0};
  Result<size_t> r = conn_->reader.Read(buf, n);
  if (!r) {
    pool_->Drop(std::move(conn_));
    if (r.error().Is(ErrorKind::kTimeout)) {
      return Error(ErrorKind::kTimeout, "timeout exceeded while reading body");
    }
    return r.error();
  }
  if (*r == 0) Close();  // the body is complete: the connection can serve the next request
  return r;
}

Result<std::string> Response::ReadAll(size_t limit) {
  // A declared length over the limit fails before any byte is read; a chunked body has no such
  // length and is checked while reading.
  if (content_length_ && *content_length_ > limit) {
    Close();
    return Error(kErrBodyTooLarge);
  }
  return http::ReadAll(*this, limit);
}

// Does nothing the second time, so the destructor may follow an explicit Close.
void Response::Close() {
  if (!conn_) return;
  bool body_sent = true;
  if (sender_) {
    // Stop a body that is still being sent: the answer is all we wait for.
    if (!sender_->done) conn_->stream->Close();
    // The thread uses the stream and the caller's body_reader, so it has to end before either goes
    // away.
    sender_->thread.Join();
    body_sent = sender_->status.has_value();
    sender_.reset();
  }
  // Unread response bytes or a half-sent request would be mixed into the next exchange, so all
  // three conditions must hold before pooling.
  if (reusable_ && body_sent && conn_->reader.message_complete()) {
    pool_->Put(std::move(conn_));
  } else {
    pool_->Drop(std::move(conn_));
  }
}

Client::Client(ClientOptions options) : pool_(std::make_shared<ClientPool>(std::move(options))) {}

Client::~Client() { pool_->Shutdown(); }

void Client::CloseIdleConnections() { pool_->CloseIdle(); }
size_t Client::IdleCountForTesting() const { return pool_->IdleCount(); }

Result<std::unique_ptr<Response>> Client::Do(Request req) {
  const std::string op = OpName(req.method) + " \"" + req.url + "\"";
  auto fail = [&](Error e) { return std::move(e).Wrap(op); };
  Result<Target> target = ParseUrl(req.url);
  if (!target) return fail(target.error());
  if (req.method.empty() || req.method.find_first_of(" \r\n") != std::string::npos) {
    return fail(Error(ErrorKind::kInvalidArgument, "invalid method"));
  }
  const ClientOptions& opt = pool_->opt;
  // Fixed once before the loop, so waiting for a slot, dialling and a second attempt all draw on
  // the same time.
  Deadline deadline = After(req.timeout.count() ? req.timeout : opt.timeout);

  // The head, and the body when it is in memory, go out in one write.
  std::string head;
  head.reserve(256 + req.body.size());
  head.append(req.method).append(" ").append(target->path).append(" HTTP/1.1\r\n");
  std::string_view host = req.header.Get("Host");
  head.append("Host: ").append(host.empty() ? std::string_view(target->host) : host).append("\r\n");
  for (const auto& [k, v] : req.header.fields()) {
    // Host is written above, and the two framing fields are derived below from the actual body; a
    // caller's copy could contradict what is sent.
    if (EqualsIgnoreCase(k, "Host") || EqualsIgnoreCase(k, "Content-Length") ||
        EqualsIgnoreCase(k, "Transfer-Encoding")) {
      continue;
    }
    if (!ValidField(k, v)) {
      return fail(MakeError(ErrorKind::kInvalidArgument, "invalid header field ", k));
    }
    head.append(k).append(": ").append(v).append("\r\n");
  }
  bool chunked = false;
  if (req.body_reader) {
    if (req.content_length) {
      head.append("Content-Length: ").append(std::to_string(*req.content_length)).append("\r\n");
    } else {
      chunked = true;
      head.append("Transfer-Encoding: chunked\r\n");
    }
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT" ||
             req.method == "PATCH") {
    head.append("Content-Length: ").append(std::to_string(req.body.size())).append("\r\n");
  }
  head.append("\r\n");
  if (!req.body_reader) head.append(req.body);

  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    Result<std::unique_ptr<ClientConn>> got = pool_->Get(deadline, &reused);
    if (!got) return fail(got.error());
    std::unique_ptr<ClientConn> conn = std::move(*got);
    // A request may go again only when the server cannot have acted on it: the connection was
    // an old one that the server had closed, and the request is safe to repeat.
    bool may_retry = reused && attempt == 0 && !req.body_reader && Replayable(req.method);
    conn->stream->SetDeadline(deadline);

    Status sent = conn->stream->Write(head);
    // A streamed body goes out on its own thread while the answer is read, so a server that
    // answers as it reads (an echo, a progress stream) cannot block against us.
    std::shared_ptr<BodySender> sender;
    if (sent && req.body_reader) {
      sender = std::make_shared<BodySender>();
      // Raw pointers are enough for the thread, since the BodySender and the connection are kept
      // until it has been joined on the paths that end the exchange here.
      Stream* stream = conn->stream.get();
      sender->thread = StartTask("http request body", "base/http",
                                 [sender_raw = sender.get(), stream, body = req.body_reader,
                                  chunked, length = req.content_length] {
                                   sender_raw->status = SendBody(*stream, *body, chunked, length);
                                   sender_raw->done = true;
                                 });
    }
    if (!sent) {
      pool_->Drop(std::move(conn));
      // A timeout is not repeated, because the second attempt would have the same expired
      // deadline.
      if (may_retry && !sent.error().Is(ErrorKind::kTimeout)) continue;
      if (sent.error().Is(ErrorKind::kTimeout)) {
        return fail(Error(ErrorKind::kTimeout, "timeout exceeded while sending request"));
      }
      return fail(sent.error());
    }

    // An answer to HEAD may declare a length although no body follows, so the reader has to be
    // told.
    bool no_body = req.method == "HEAD";
    Result<MessageHead> h = conn->reader.ReadHead(deadline, no_body);
    // Interim answers (100 Continue) come before the real one.
    while (h && h->status >= 100 && h->status < 200 && h->status != 101) {
      h = conn->reader.ReadHead(deadline, no_body);
    }
    if (!h) {
      Error e = h.error();
      if (sender) {
        conn->stream->Close();
        // The thread must end before Drop destroys the stream it writes to. Its own failure, such
        // as a read error of the body, then replaces the head's error unless that was a timeout.
        sender->thread.Join();
        if (!sender->status && !e.Is(ErrorKind::kTimeout)) e = sender->status.error();
      }
      pool_->Drop(std::move(conn));
      if (e.Is(kErrEof) && may_retry) continue;
      if (e.Is(ErrorKind::kTimeout)) {
        return fail(Error(ErrorKind::kTimeout, "timeout exceeded while awaiting headers"));
      }
      return fail(e);
    }
    auto resp = std::unique_ptr<Response>(new Response());
    // Sharing the pool keeps it alive for a Response that outlives its Client; Put then finds it
    // closed and closes the connection.
    resp->pool_ = pool_;
    resp->status_code_ = h->status;
    resp->status_ = std::to_string(h->status);
    if (!h->reason.empty()) resp->status_ += " " + h->reason;
    resp->header_ = std::move(h->header);
    resp->content_length_ = h->content_length;
    // After an upgrade the connection no longer carries plain HTTP exchanges, so it is never
    // pooled.
    resp->reusable_ = h->keep_alive && !h->upgrade;
    resp->deadline_ = deadline;
    conn->reader.SetBodyDeadline(deadline);
    resp->conn_ = std::move(conn);
    resp->sender_ = std::move(sender);
    return resp;
  }
}

}  // namespace base::http
