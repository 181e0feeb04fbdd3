#include "base/http/server.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/alloc.h"
#include "base/fd.h"
#include "base/http/message_reader.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/task.h"

namespace base::http {
namespace {

// Body bytes held back before the head goes out: small responses get a Content-Length.
constexpr size_t kBufferedBody = 32 * 1024;
// Unread request body that is read and dropped to keep a connection; more closes it.
constexpr uint64_t kMaxDrain = 256 * 1024;

bool BodyForbidden(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

Deadline After(std::chrono::milliseconds d) {
  return d.count() ? Deadline::After(d) : Deadline::None();
}

}  // namespace

class Poller;

struct ServerState {
  ServerState(ServerOptions o, Handler h);
  ~ServerState();

  const ServerOptions opt;
  const Handler handler;

  Mutex mu;
  CondVar idle_cv;  // `running` dropped to 0
  std::vector<std::shared_ptr<Listener>> listeners TAMS_GUARDED_BY(mu);
  std::set<Stream*> conns TAMS_GUARDED_BY(mu);  // open connections
  int running TAMS_GUARDED_BY(mu) = 0;          // serving calls and tasks
  bool shutting_down TAMS_GUARDED_BY(mu) = false;
  // The same, read without the lock on every request.
  std::atomic<bool> stopping{false};
  // The connection limit was hit and logged; cleared once the count has fallen well below.
  bool over_limit_logged TAMS_GUARDED_BY(mu) = false;
  // Made with the first accepted connection that has a descriptor; null before, or when the
  // system refused it (connections then get a task each).
  std::unique_ptr<Poller> poller TAMS_GUARDED_BY(mu);
  bool poller_failed TAMS_GUARDED_BY(mu) = false;
};

// Serves the requests of one connection, one after another.
class ServerConn {
 public:
  ServerConn(ServerState& st, Stream& s)
      : st_(st),
        stream_(s),
        reader_(s, MessageReader::Kind::kRequest,
                {.max_head_bytes = st.opt.max_header_bytes,
                 .head_timeout = st.opt.read_header_timeout,
                 .read_timeout = st.opt.read_timeout}),
        body_reader_(this) {}

  // Serves requests until the connection ends (blocking reads, for streams without a
  // descriptor).
  void Run();
  // Serves the request whose head was read (or failed to be); returns whether the connection
  // may carry another request. The body must be read by `body_deadline`.
  bool ServeRequest(Result<MessageHead> head, Deadline body_deadline);
  MessageReader& reader() { return reader_; }
  // Leaves the short read after a closing answer to the caller: the connection is then only
  // half-closed, and `lingering()` says so.
  void DeferLinger() { defer_linger_ = true; }
  bool lingering() const { return lingering_; }

  // What ServerRequest and ResponseWriter use.
  Result<size_t> BodyRead(char* buf, size_t n);
  Status WriteRaw(std::string_view bytes);
  bool broken() const { return broken_; }
  Reader& body_reader() { return body_reader_; }
  Stream& stream() { return stream_; }
  const ServerOptions& opt() const { return st_.opt; }
  bool must_close() const { return close_after_; }
  bool http10() const { return version_minor_ == 0; }

 private:
  class BodyReader final : public Reader {
   public:
    explicit BodyReader(ServerConn* c) : c_(c) {}
    Result<size_t> Read(char* buf, size_t n) override { return c_->BodyRead(buf, n); }

   private:
    ServerConn* c_;
  };

  // Answers with a short text body and closes.
  void Refuse(int status);
  void LingerClose();
  bool ShuttingDown() { return st_.stopping.load(std::memory_order_acquire); }

  ServerState& st_;
  Stream& stream_;
  MessageReader reader_;
  bool defer_linger_ = false;
  bool lingering_ = false;
  BodyReader body_reader_;

  // The current request.
  int version_minor_ = 1;
  bool close_after_ = false;      // close after this response
  bool expect_continue_ = false;  // the client waits for "100 Continue" before the body
  bool continue_sent_ = false;
  bool broken_ = false;  // the connection failed while reading the body: answer nothing
  int body_error_ = 0;   // status to answer for a bad body (400, 413), if not yet answered
  ResponseWriter* writer_ = nullptr;
};

std::string_view ServerRequest::path() const {
  std::string_view t = target_;
  return t.substr(0, t.find('?'));
}

std::string_view ServerRequest::query() const {
  std::string_view t = target_;
  size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

const Stream& ServerRequest::stream() const { return conn_->stream(); }
Reader& ServerRequest::body() { return conn_->body_reader(); }

Result<std::string> ServerRequest::ReadBody() {
  uint64_t max = conn_->opt().max_body_bytes;
  return ReadAll(body(), max ? max : SIZE_MAX);
}

Result<size_t> ServerConn::BodyRead(char* buf, size_t n) {
  if (broken_) return Error(ErrorKind::kClosed, "http: connection broken");
  if (expect_continue_ && !continue_sent_ && !writer_->head_sent()) {
    continue_sent_ = true;
    if (Status s = WriteRaw("HTTP/1.1 100 Continue\r\n\r\n"); !s) {
      broken_ = true;
      return s.error();
    }
  }
  Result<size_t> r = reader_.Read(buf, n);
  if (!r) {
    if (r.error().Is(kErrMalformed)) {
      body_error_ = 400;
    } else {
      broken_ = true;
    }
    return r;
  }
  uint64_t max = st_.opt.max_body_bytes;
  if (max && reader_.body_read() > max) {
    body_error_ = 413;
    close_after_ = true;
    return Error(kErrBodyTooLarge);
  }
  return r;
}

Status ServerConn::WriteRaw(std::string_view bytes) {
  if (broken_) return Error(ErrorKind::kClosed, "http: connection broken");
  stream_.SetWriteDeadline(After(st_.opt.write_timeout));
  Status s = stream_.Write(bytes);
  if (!s) broken_ = true;
  return s;
}

void ServerConn::LingerClose() {
  // Half-close and read briefly, so the client gets our answer before a reset could drop it.
  if (defer_linger_) {
    // The poller reads and waits instead of this thread (see Poller::Drain).
    lingering_ = static_cast<bool>(stream_.CloseWrite());
    if (!lingering_) stream_.Close();
    return;
  }
  if (stream_.CloseWrite()) {
    stream_.SetReadDeadline(Deadline::After(std::chrono::milliseconds(500)));
    char buf[4096];
    for (int i = 0; i < 16; ++i) {
      Result<size_t> n = stream_.Read(buf, sizeof buf);
      if (!n || *n == 0) break;
    }
  }
  stream_.Close();
}

void ServerConn::Refuse(int status) {
  std::string text = std::to_string(status) + " " + std::string(StatusText(status));
  std::string resp = "HTTP/1.1 " + text +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                     "Content-Length: " +
                     std::to_string(text.size()) + "\r\n\r\n" + text;
  if (WriteRaw(resp)) LingerClose();
}

void ServerConn::Run() {
  for (;;) {
    Result<MessageHead> head = reader_.ReadHead(After(st_.opt.idle_timeout));
    if (!ServeRequest(std::move(head), After(st_.opt.read_body_timeout))) return;
  }
}

bool ServerConn::ServeRequest(Result<MessageHead> head, Deadline body_deadline) {
  if (!head) {
    const Error& e = head.error();
    if (e.Is(kErrHeadTooLarge)) {
      Refuse(431);
    } else if (e.Is(kErrMalformed)) {
      LogDebug("http: bad request", {{"peer", stream_.RemoteAddress()}, {"error", e}});
      Refuse(400);
    }
    // End of stream, idle time-out, a cut head or a closed connection: nothing to answer.
    return false;
  }
  reader_.SetBodyDeadline(body_deadline);
  ServerRequest req;
  req.conn_ = this;
  req.method_ = std::move(head->method);
  req.target_ = std::move(head->target);
  req.header_ = std::move(head->header);
  req.version_minor_ = head->version_minor;
  req.content_length_ = head->content_length;
  version_minor_ = head->version_minor;
  close_after_ = !head->keep_alive || head->upgrade || ShuttingDown();
  continue_sent_ = false;
  broken_ = false;
  body_error_ = 0;
  bool has_body = head->chunked || (head->content_length && *head->content_length > 0);
  expect_continue_ =
      has_body && head->version_minor >= 1 && HasToken(req.header_.Get("Expect"), "100-continue");

  if (head->upgrade && req.method_ == "CONNECT") {
    Refuse(405);
    return false;
  }
  uint64_t max = st_.opt.max_body_bytes;
  if (max && head->content_length && *head->content_length > max) {
    Refuse(413);
    return false;
  }

  ResponseWriter w(this);
  writer_ = &w;
  w.no_body_ = req.method_ == "HEAD";
  bool threw = false;
  try {
    st_.handler(req, w);
  } catch (const std::exception& ex) {
    threw = true;
    LogError("http: handler failed", {{"target", req.target_}, {"error", ex.what()}});
  } catch (...) {
    threw = true;
    LogError("http: handler failed", {{"target", req.target_}});
  }
  writer_ = nullptr;
  if (broken_) return false;  // the request was cut short: answer nothing
  if (!w.head_sent() && (body_error_ || threw)) {
    Refuse(body_error_ ? body_error_ : 500);
    return false;
  }
  if (threw) return false;  // a half-sent response cannot be completed
  if (expect_continue_ && !continue_sent_) close_after_ = true;  // the body may never come
  if (!w.Finish()) return false;
  if (close_after_ || w.close_after_) {
    LingerClose();
    return false;
  }
  // Drop what the handler left of the body, if that is little, to keep the connection.
  if (!reader_.message_complete()) {
    char buf[8192];
    while (!reader_.message_complete() && reader_.body_read() < kMaxDrain) {
      Result<size_t> n = reader_.Read(buf, sizeof buf);
      if (!n) return false;
    }
    if (!reader_.message_complete()) return false;
  }
  return true;
}

void ResponseWriter::WriteHeader(int status) {
  if (head_sent_ || status_set_) return;
  status_ = status;
  status_set_ = true;
}

Status ResponseWriter::Write(std::string_view data) {
  if (conn_->broken()) return Error(ErrorKind::kClosed, "http: connection broken");
  if (data.empty()) return Ok();
  if (BodyForbidden(status_)) {
    return MakeError(ErrorKind::kFailedPrecondition, "http: status ", status_,
                     " does not allow a body");
  }
  if (declared_length_ && body_written_ + data.size() > *declared_length_) {
    return Error(ErrorKind::kFailedPrecondition,
                 "http: wrote more than the declared Content-Length");
  }
  if (!head_sent_) {
    if (!declared_length_) {
      std::string_view cl = header_.Get("Content-Length");
      if (!cl.empty()) {
        uint64_t v = 0;
        if (sscanf(std::string(cl).c_str(), "%lu", &v) == 1) declared_length_ = v;
        if (declared_length_ && body_written_ + data.size() > *declared_length_) {
          return Error(ErrorKind::kFailedPrecondition,
                       "http: wrote more than the declared Content-Length");
        }
      }
    }
    body_written_ += data.size();
    body_.append(data);
    if (body_.size() >= kBufferedBody) return Flush();
    return Ok();
  }
  body_written_ += data.size();
  if (no_body_) return Ok();
  if (chunked_) {
    char hex[24];
    snprintf(hex, sizeof hex, "%zx\r\n", data.size());
    buf_.append(hex);
    buf_.append(data);
    buf_.append("\r\n");
  } else {
    buf_.append(data);
  }
  return Emit({}, buf_.size() >= kBufferedBody);
}

Status ResponseWriter::Flush() {
  if (conn_->broken()) return Error(ErrorKind::kClosed, "http: connection broken");
  if (!head_sent_) TAMS_RETURN_IF_ERROR(SendHead(false));
  return Emit({}, true);
}

Status ResponseWriter::SendHead(bool final) {
  head_sent_ = true;
  bool forbidden = BodyForbidden(status_);
  std::string_view cl = header_.Get("Content-Length");
  if (!cl.empty() && !declared_length_) {
    uint64_t v = 0;
    if (sscanf(std::string(cl).c_str(), "%lu", &v) == 1) declared_length_ = v;
  }
  if (forbidden) {
    if (status_ != 304) header_.Del("Content-Length");
    header_.Del("Transfer-Encoding");
  } else if (declared_length_) {
    header_.Del("Transfer-Encoding");
  } else if (final) {
    if (!(no_body_ && body_written_ == 0)) {
      header_.Set("Content-Length", std::to_string(body_written_));
    }
    header_.Del("Transfer-Encoding");
  } else if (!conn_->http10()) {
    chunked_ = true;
    header_.Set("Transfer-Encoding", "chunked");
  } else {
    close_after_ = true;  // HTTP/1.0 without a length: the body ends with the connection
  }
  if (!forbidden && !body_.empty() && !header_.Has("Content-Type")) {
    header_.Set("Content-Type", "text/plain; charset=utf-8");
  }
  if (conn_->must_close() || close_after_) header_.Set("Connection", "close");

  std::string_view text = StatusText(status_);
  buf_.append("HTTP/1.1 ");
  buf_.append(std::to_string(status_));
  buf_.push_back(' ');
  buf_.append(text.empty() ? "Status" : text);
  buf_.append("\r\n");
  for (const auto& [k, v] : header_.fields()) {
    // Header injection guard: a line break inside a name or value would start a new field.
    if (k.find_first_of("\r\n:") != std::string::npos ||
        v.find_first_of("\r\n") != std::string::npos) {
      continue;
    }
    buf_.append(k);
    buf_.append(": ");
    buf_.append(v);
    buf_.append("\r\n");
  }
  buf_.append("\r\n");
  if (!body_.empty() && !no_body_ && !forbidden) {
    if (chunked_) {
      char hex[24];
      snprintf(hex, sizeof hex, "%zx\r\n", body_.size());
      buf_.append(hex);
      buf_.append(body_);
      buf_.append("\r\n");
    } else {
      buf_.append(body_);
    }
  }
  body_.clear();
  return Ok();
}

Status ResponseWriter::Emit(std::string_view bytes, bool force) {
  buf_.append(bytes);
  if (!force || buf_.empty()) return Ok();
  Status s = conn_->WriteRaw(buf_);
  buf_.clear();
  return s;
}

Status ResponseWriter::Finish() {
  if (!head_sent_) {
    TAMS_RETURN_IF_ERROR(SendHead(true));
  } else if (chunked_) {
    buf_.append("0\r\n\r\n");
  }
  TAMS_RETURN_IF_ERROR(Emit({}, true));
  if (declared_length_ && body_written_ < *declared_length_ && !no_body_ &&
      !BodyForbidden(status_)) {
    // The client would wait for the missing bytes: end the connection so it sees the cut.
    close_after_ = true;
  }
  return Ok();
}

namespace {

using StatePtr = std::shared_ptr<ServerState>;
using Clock = Deadline::Clock;

// How long a worker waits on a connection it has just answered for the next request before it
// leaves the connection to the poll set.
constexpr std::chrono::nanoseconds kLinger = std::chrono::milliseconds(2);
// How long a connection that was answered and half-closed waits for the client to close.
constexpr std::chrono::milliseconds kLingerClose(500);
// Body bytes the poller reads ahead of the handler; a longer body is read by the handler.
constexpr size_t kBodyAhead = 256 * 1024;
// The answer to a connection over the limit.
constexpr std::string_view kBusyResponse =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\nContent-Length: 30\r\n\r\n503 too many open connections\n";

// Counts a serving call or thread; Shutdown waits until none is left.
void Enter(ServerState& st) {
  MutexLock l(&st.mu);
  ++st.running;
}
void Leave(ServerState& st) {
  MutexLock l(&st.mu);
  if (--st.running == 0) st.idle_cv.SignalAll();
}

// Forgets an open connection. REQUIRES: st.mu held.
void EraseConn(ServerState& st, Stream* s) TAMS_REQUIRES(st.mu) {
  st.conns.erase(s);
  size_t max = std::max<size_t>(st.opt.max_connections, 1);
  if (st.conns.size() < max - max / 8) st.over_limit_logged = false;
}

// Takes `s` into the set of open connections unless the limit is reached; refused streams are
// answered 503 and closed.
bool Admit(ServerState& st, Stream& s) {
  bool log = false;
  {
    MutexLock l(&st.mu);
    if (st.shutting_down) return false;
    if (st.conns.size() < std::max<size_t>(st.opt.max_connections, 1)) {
      st.conns.insert(&s);
      return true;
    }
    log = !st.over_limit_logged;
    st.over_limit_logged = true;
  }
  if (log) {
    LogWarn("http: connection limit reached, refusing new connections",
            {{"server", st.opt.name}, {"limit", st.opt.max_connections}});
  }
  // A fresh socket's send buffer is empty: the short answer goes out without waiting.
  s.SetWriteDeadline(Deadline::At(Clock::time_point::min()));
  (void)s.Write(kBusyResponse);
  (void)s.CloseWrite();
  s.Close();
  return false;
}

bool ShuttingDown(ServerState& st) { return st.stopping.load(std::memory_order_acquire); }

}  // namespace

// A connection the poller serves: the stream and the request state kept between requests (the
// reader's buffer may already hold the start of the next one).
struct PolledConn {
  PolledConn(ServerState& st, std::unique_ptr<Stream> s)
      : st(st), stream(std::move(s)), conn(st, *stream) {
    conn.DeferLinger();
  }
  ~PolledConn() {
    stream->Close();
    MutexLock l(&st.mu);
    EraseConn(st, stream.get());
  }

  ServerState& st;
  const std::unique_ptr<Stream> stream;
  ServerConn conn;
  // When the wait for bytes ends, in steady-clock nanoseconds; INT64_MAX while a thread serves
  // the connection or it waits without a limit. Read by the sweep.
  std::atomic<int64_t> deadline_ns{INT64_MAX};

  // Passes the connection from the thread that arms it to the thread that receives its event:
  // epoll orders the two, but only in the kernel, where race detectors cannot see it.
  std::atomic<uint64_t> handoff{0};

  // Owned by the one thread that has the connection (see Poller).
  bool registered = false;  // known to epoll
  Deadline wait_deadline;   // when the current wait for bytes ends
  bool begun = false;       // bytes of the next head have arrived
  bool head_ready = false;  // the head is whole; body bytes may still be read ahead
  bool expect_continue = false;
  bool draining = false;  // answered and half-closed: reading what the client still sends
  Deadline body_deadline;
};

// Serves the connections of one server that have a descriptor, with a bounded set of threads
// that take turns waiting in one epoll set. Each connection is armed for one event at a time
// (EPOLLONESHOT), so it belongs to at most one thread: the one that received its event (or
// added it). That thread reads what the connection holds; while the request is not whole it
// arms the connection again and goes back to waiting, so a waiting connection holds no thread.
// Once the request is whole the same thread runs the handler (no hand-over between threads
// delays a request), then serves the connection's next request if it is already there, or
// comes within kLinger while another thread waits for everyone else's events (a busy client so
// stays with one warm thread). When no thread is left waiting, another is started, up to
// `max_workers`. After a closing answer, the wait for the client to close is an armed
// connection with a deadline too.
//
// Deadlines: a timerfd in the same epoll set fires a sweep every `sweep_` that shuts down every
// waiting connection whose deadline has passed. The shutdown makes the connection readable, so
// its own event hands it to a thread, which finds it closed and frees it: only the thread that
// has a connection ever frees it.
//
// Thread safety: Add and Stop may be called from any thread; Stop not from a handler.
class Poller {
 public:
  static Result<std::unique_ptr<Poller>> Create(ServerState& st) {
    UniqueFd ep(epoll_create1(EPOLL_CLOEXEC));
    if (!ep) return Error::FromErrno(errno, "epoll_create1");
    UniqueFd stop(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!stop) return Error::FromErrno(errno, "eventfd");
    UniqueFd timer(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!timer) return Error::FromErrno(errno, "timerfd_create");
    epoll_event ev{};
    ev.events = EPOLLIN;  // level-triggered: once set, every waiting thread sees it
    ev.data.ptr = nullptr;
    if (epoll_ctl(ep.get(), EPOLL_CTL_ADD, stop.get(), &ev) != 0) {
      return Error::FromErrno(errno, "epoll_ctl");
    }
    auto p =
        std::unique_ptr<Poller>(new Poller(st, std::move(ep), std::move(stop), std::move(timer)));
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = &p->timer_tag_;
    if (epoll_ctl(p->ep_.get(), EPOLL_CTL_ADD, p->timer_fd_.get(), &ev) != 0) {
      return Error::FromErrno(errno, "epoll_ctl");
    }
    itimerspec period{};
    period.it_interval.tv_sec = p->sweep_.count() / 1000;
    period.it_interval.tv_nsec = (p->sweep_.count() % 1000) * 1'000'000;
    period.it_value = period.it_interval;
    if (timerfd_settime(p->timer_fd_.get(), 0, &period, nullptr) != 0) {
      return Error::FromErrno(errno, "timerfd_settime");
    }
    MutexLock l(&p->mu_);
    p->StartThreadLocked();
    return p;
  }

  ~Poller() { Stop(); }

  // Takes a new connection, admitted already, and waits for its first request.
  void Add(std::unique_ptr<Stream> s) TAMS_LOCKS_EXCLUDED(mu_) {
    auto c = std::make_shared<PolledConn>(st_, std::move(s));
    PolledConn* raw = c.get();
    {
      MutexLock l(&mu_);
      if (stop_) return;
      conns_.emplace(raw, std::move(c));
    }
    raw->wait_deadline = After(st_.opt.idle_timeout);
    Wait(*raw);
  }

  // Ends every thread; the connections still held are closed. Idempotent.
  void Stop() TAMS_LOCKS_EXCLUDED(mu_) {
    std::vector<Task> threads;
    std::unordered_map<PolledConn*, std::shared_ptr<PolledConn>> conns;
    {
      MutexLock l(&mu_);
      stop_ = true;
      stopping_.store(true, std::memory_order_release);
      threads.swap(threads_);
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(stop_fd_.get(), &one, sizeof one);
    for (Task& t : threads) t.Join();
    {
      MutexLock l(&mu_);
      conns.swap(conns_);
      threads.swap(retired_);
    }
    for (Task& t : threads) {
      if (t.joinable()) t.Join();
    }
    for (auto& [raw, c] : conns) c->stream->Close();
  }

 private:
  Poller(ServerState& st, UniqueFd ep, UniqueFd stop, UniqueFd timer)
      : st_(st),
        max_threads_(std::max<size_t>(st.opt.max_workers, 1)),
        sweep_(SweepInterval(st.opt)),
        ep_(std::move(ep)),
        stop_fd_(std::move(stop)),
        timer_fd_(std::move(timer)) {}

  // A quarter of the shortest waiting limit, between 10 ms and 1 s: deadlines are kept to
  // within that.
  static std::chrono::milliseconds SweepInterval(const ServerOptions& o) {
    std::chrono::milliseconds shortest(1000);
    for (auto d : {o.idle_timeout, o.read_header_timeout, o.read_body_timeout}) {
      if (d.count() > 0) shortest = std::min(shortest, d);
    }
    return std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  }

  void StartThreadLocked() TAMS_REQUIRES(mu_) {
    JoinRetiredLocked();
    ++started_;
    const uint64_t seq = next_seq_++;
    threads_.push_back(
        StartTask(st_.opt.name + " worker", st_.opt.area, [this, seq] { Run(seq); }));
    thread_seqs_.push_back(seq);
  }

  // Workers that ended on their own have returned from Run (or are about to, touching nothing
  // of the poller's): their tasks are joined here.
  void JoinRetiredLocked() TAMS_REQUIRES(mu_) {
    for (Task& t : retired_) {
      if (t.joinable()) t.Join();
    }
    retired_.clear();
  }

  // Whether worker `seq`, idle for idle_worker_timeout, ends: only while another worker waits
  // for events, and never the last one. It hands its task over to be joined.
  bool Retire(uint64_t seq) TAMS_LOCKS_EXCLUDED(mu_) {
    bool floor = false;
    {
      MutexLock l(&mu_);
      if (stop_ || started_ <= 1 || idle_.load(std::memory_order_relaxed) == 0) return false;
      for (size_t i = 0; i < thread_seqs_.size(); ++i) {
        if (thread_seqs_[i] != seq) continue;
        JoinRetiredLocked();
        retired_.push_back(std::move(threads_[i]));
        threads_.erase(threads_.begin() + static_cast<ptrdiff_t>(i));
        thread_seqs_.erase(thread_seqs_.begin() + static_cast<ptrdiff_t>(i));
        --started_;
        floor = started_ == 1;
        break;
      }
    }
    // Back to one worker: what the burst's threads and connections freed stays in the
    // allocator's arenas unless it is handed back.
    if (floor) TrimFreedMemory();
    return true;
  }

  void Run(uint64_t seq) TAMS_LOCKS_EXCLUDED(mu_) {
    const int idle_ms = static_cast<int>(st_.opt.idle_worker_timeout.count());
    while (!stopping_.load(std::memory_order_acquire)) {
      idle_.fetch_add(1, std::memory_order_relaxed);
      epoll_event ev{};
      int n = epoll_wait(ep_.get(), &ev, 1, idle_ms > 0 ? idle_ms : -1);
      int err = errno;
      size_t was_idle = idle_.fetch_sub(1, std::memory_order_relaxed);
      if (stopping_.load(std::memory_order_acquire)) break;
      if (n == 0 && Retire(seq)) return;
      if (n < 0) {
        if (err == EINTR) continue;
        LogError("http: epoll_wait failed",
                 {{"server", st_.opt.name}, {"error", Error::FromErrno(err, "epoll_wait")}});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      if (n == 0 || ev.data.ptr == nullptr) continue;
      if (ev.data.ptr == &timer_tag_) {
        Sweep();
        continue;
      }
      // Someone must wait for the next event while this thread works.
      if (was_idle == 1 && started_.load(std::memory_order_relaxed) < max_threads_) {
        MutexLock l(&mu_);
        if (!stop_ && started_ < max_threads_) StartThreadLocked();
      }
      auto* conn = static_cast<PolledConn*>(ev.data.ptr);
      (void)conn->handoff.load(std::memory_order_acquire);
      Handle(*conn);
    }
    // Pass the stop on, in case the kernel woke only this thread for it.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(stop_fd_.get(), &one, sizeof one);
  }

  // Reads what the connection holds and serves its requests while they are whole.
  void Handle(PolledConn& c) {
    c.deadline_ns.store(INT64_MAX, std::memory_order_relaxed);
    if (c.draining) {
      Drain(c);
      return;
    }
    MessageReader& r = c.conn.reader();
    bool may_linger = false;  // a response just went out
    for (;;) {
      if (!c.head_ready) {
        Result<bool> ready = r.PollHead();
        if (!ready) {
          // Malformed or oversized heads are answered; anything else (the client went away,
          // the sweep shut the connection, a broken connection) ends it quietly.
          const Error& e = ready.error();
          if (e.Is(kErrMalformed) || e.Is(kErrHeadTooLarge)) {
            (void)c.conn.ServeRequest(r.ReadHead(Deadline::None()), Deadline::None());
          }
          End(c);
          return;
        }
        if (!*ready) {
          // A client that goes on at once (request, answer, request ...) is served by the same
          // thread, warm, as long as another thread waits for everyone else's events.
          if (may_linger && !r.message_begun() && idle_.load(std::memory_order_relaxed) > 0) {
            may_linger = false;
            pollfd p{c.stream->NativeHandle(), POLLIN | POLLRDHUP, 0};
            timespec linger{0, kLinger.count()};
            if (ppoll(&p, 1, &linger, nullptr) > 0) continue;
          }
          if (!c.begun && r.message_begun()) {
            c.begun = true;
            c.wait_deadline = After(st_.opt.read_header_timeout);
          }
          Wait(c);
          return;
        }
        c.head_ready = true;
        c.body_deadline = After(st_.opt.read_body_timeout);
        c.wait_deadline = c.body_deadline;
        const MessageHead* head = r.polled_head();
        // A client that waits for "100 Continue" sends its body only once the handler reads it.
        c.expect_continue = head != nullptr && HasToken(head->header.Get("Expect"), "100-continue");
      }
      if (!c.expect_continue) {
        // The body (up to kBodyAhead) is read before the handler runs; a longer one, or one
        // cut by the end of the stream, is left to the handler's reads.
        Result<bool> whole = r.PollBody(kBodyAhead);
        if (whole && !*whole) {
          Wait(c);
          return;
        }
      }
      bool keep = c.conn.ServeRequest(r.ReadHead(Deadline::None()), c.body_deadline);
      if (!keep || ShuttingDown(st_)) {
        End(c);
        return;
      }
      c.begun = false;
      c.head_ready = false;
      c.wait_deadline = After(st_.opt.idle_timeout);
      may_linger = true;
    }
  }

  // Ends a connection after its last request: at once, or, after a closing answer, once the
  // client has closed too or kLingerClose has passed, whatever it still sends being read and
  // dropped (so that its unread bytes cannot make the kernel reset the connection before the
  // answer is read). The waiting is the poll set's, so no thread is held meanwhile.
  void End(PolledConn& c) {
    if (!c.conn.lingering() || ShuttingDown(st_)) {
      Close(c);
      return;
    }
    c.draining = true;
    c.wait_deadline = After(kLingerClose);
    Drain(c);
  }

  void Drain(PolledConn& c) {
    char buf[4096];
    for (int i = 0; i < 16; ++i) {
      c.stream->SetReadDeadline(Deadline::At(Clock::time_point::min()));
      Result<size_t> n = c.stream->Read(buf, sizeof buf);
      if (!n && n.error().kind() == ErrorKind::kTimeout) {
        Wait(c);
        return;
      }
      if (!n || *n == 0) break;
    }
    Close(c);
  }

  // Arms the connection for its next readable event. After this the calling thread no longer
  // has the connection and must not touch it.
  void Wait(PolledConn& c) {
    c.deadline_ns.store(c.wait_deadline.is_none()
                            ? INT64_MAX
                            : std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  c.wait_deadline.at().time_since_epoch())
                                  .count(),
                        std::memory_order_relaxed);
    int op = c.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    c.registered = true;
    int fd = c.stream->NativeHandle();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = &c;
    c.handoff.fetch_add(1, std::memory_order_release);
    if (epoll_ctl(ep_.get(), op, fd, &ev) != 0) {
      LogError("http: cannot watch a connection",
               {{"server", st_.opt.name}, {"error", Error::FromErrno(errno, "epoll_ctl")}});
      c.registered = op == EPOLL_CTL_MOD;
      Close(c);
    }
  }

  // Closes and frees the connection. REQUIRES: the calling thread has it.
  void Close(PolledConn& c) TAMS_LOCKS_EXCLUDED(mu_) {
    if (c.registered) epoll_ctl(ep_.get(), EPOLL_CTL_DEL, c.stream->NativeHandle(), nullptr);
    c.registered = false;
    c.stream->Close();
    std::shared_ptr<PolledConn> last;  // destroyed after the lock is released
    MutexLock l(&mu_);
    auto it = conns_.find(&c);
    if (it != conns_.end()) {
      last = std::move(it->second);
      conns_.erase(it);
    }
  }

  // Shuts the waiting connections whose deadline has passed; their own events then free them.
  void Sweep() TAMS_LOCKS_EXCLUDED(mu_) {
    uint64_t ticks;
    [[maybe_unused]] ssize_t r = ::read(timer_fd_.get(), &ticks, sizeof ticks);
    int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
    {
      MutexLock l(&mu_);
      for (auto& [raw, c] : conns_) {
        if (raw->deadline_ns.load(std::memory_order_relaxed) <= now) raw->stream->Close();
      }
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = &timer_tag_;
    epoll_ctl(ep_.get(), EPOLL_CTL_MOD, timer_fd_.get(), &ev);
  }

  ServerState& st_;
  const size_t max_threads_;
  const std::chrono::milliseconds sweep_;
  const UniqueFd ep_;
  const UniqueFd stop_fd_;
  const UniqueFd timer_fd_;
  char timer_tag_ = 0;  // its address marks the timer's events
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> idle_{0};     // threads waiting for an event
  std::atomic<size_t> started_{0};  // threads started; written under mu_

  Mutex mu_;
  bool stop_ TAMS_GUARDED_BY(mu_) = false;
  std::vector<Task> threads_ TAMS_GUARDED_BY(mu_);
  std::vector<uint64_t> thread_seqs_ TAMS_GUARDED_BY(mu_);  // the worker of each of threads_
  uint64_t next_seq_ TAMS_GUARDED_BY(mu_) = 0;
  std::vector<Task> retired_ TAMS_GUARDED_BY(mu_);  // workers that ended, to be joined
  // Every connection, for the sweep and for Stop; removed only by the thread that has it.
  std::unordered_map<PolledConn*, std::shared_ptr<PolledConn>> conns_ TAMS_GUARDED_BY(mu_);
};

ServerState::ServerState(ServerOptions o, Handler h) : opt(std::move(o)), handler(std::move(h)) {}
ServerState::~ServerState() = default;

namespace {

// Serves an admitted connection on the calling thread until it ends.
void ServeOne(const StatePtr& st, std::unique_ptr<Stream> s) {
  Status ok = st->opt.on_accept ? st->opt.on_accept(*s) : Ok();
  if (!ok) {
    LogWarn("http: connection refused",
            {{"server", st->opt.name}, {"peer", s->RemoteAddress()}, {"error", ok.error()}});
  } else {
    ServerConn(*st, *s).Run();
  }
  MutexLock l(&st->mu);
  EraseConn(*st, s.get());
  s->Close();
}

// The server's poller, made on first use; nullptr when none can be made.
Poller* GetPoller(ServerState& st) {
  MutexLock l(&st.mu);
  if (st.poller || st.poller_failed || st.shutting_down) return st.poller.get();
  Result<std::unique_ptr<Poller>> p = Poller::Create(st);
  if (!p) {
    st.poller_failed = true;
    LogError("http: no poller, serving each connection on a task of its own",
             {{"server", st.opt.name}, {"error", p.error()}});
    return nullptr;
  }
  st.poller = std::move(*p);
  return st.poller.get();
}

void AcceptLoop(const StatePtr& st, std::shared_ptr<Listener> ln) {
  {
    MutexLock l(&st->mu);
    if (st->shutting_down) {
      ln->Close();
      return;
    }
    st->listeners.push_back(ln);
  }
  for (;;) {
    Result<std::unique_ptr<Stream>> c = ln->Accept();
    if (!c) {
      if (c.error().Is(ErrorKind::kClosed)) return;
      if (ShuttingDown(*st)) return;
      LogError("http: accept failed", {{"server", st->opt.name}, {"error", c.error()}});
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    std::unique_ptr<Stream> s = std::move(*c);
    Poller* poller = s->NativeHandle() >= 0 ? GetPoller(*st) : nullptr;
    if (!Admit(*st, *s)) continue;
    if (poller == nullptr) {
      Enter(*st);
      // std::function needs a copyable callable: hand the stream over through a shared_ptr.
      auto conn = std::make_shared<std::unique_ptr<Stream>>(std::move(s));
      Go(st->opt.name + " connection", st->opt.area, [st, conn] {
        ServeOne(st, std::move(*conn));
        Leave(*st);
      });
      continue;
    }
    if (st->opt.on_accept) {
      if (Status ok = st->opt.on_accept(*s); !ok) {
        LogWarn("http: connection refused",
                {{"server", st->opt.name}, {"peer", s->RemoteAddress()}, {"error", ok.error()}});
        MutexLock l(&st->mu);
        EraseConn(*st, s.get());
        s->Close();
        continue;
      }
    }
    poller->Add(std::move(s));
  }
}

}  // namespace

Server::Server(ServerOptions options, Handler handler)
    : state_(std::make_shared<ServerState>(std::move(options), std::move(handler))) {}

Server::~Server() { Shutdown(); }

void Server::Start(std::unique_ptr<Listener> listener) {
  Enter(*state_);
  Go(state_->opt.name + " accept", state_->opt.area,
     [st = state_, ln = std::shared_ptr<Listener>(std::move(listener))] {
       AcceptLoop(st, ln);
       Leave(*st);
     });
}

void Server::Serve(std::unique_ptr<Listener> listener) {
  Enter(*state_);
  AcceptLoop(state_, std::shared_ptr<Listener>(std::move(listener)));
  Leave(*state_);
}

void Server::ServeConn(std::unique_ptr<Stream> stream) {
  Enter(*state_);
  if (Admit(*state_, *stream)) ServeOne(state_, std::move(stream));
  Leave(*state_);
}

void Server::Close() {
  std::vector<std::shared_ptr<Listener>> lns;
  {
    MutexLock l(&state_->mu);
    lns.swap(state_->listeners);
  }
  for (auto& ln : lns) ln->Close();
}

void Server::Shutdown() {
  {
    MutexLock l(&state_->mu);
    state_->shutting_down = true;
    state_->stopping.store(true, std::memory_order_release);
  }
  Close();
  Poller* poller = nullptr;
  {
    MutexLock l(&state_->mu);
    for (Stream* s : state_->conns) s->Close();
    poller = state_->poller.get();
  }
  // The poller is made only before shutting_down is set and destroyed only with the state.
  if (poller != nullptr) poller->Stop();
  MutexLock l(&state_->mu);
  while (state_->running > 0) state_->idle_cv.Wait(&state_->mu);
}

size_t Server::ConnectionCountForTesting() const {
  MutexLock l(&state_->mu);
  return state_->conns.size();
}

}  // namespace base::http
