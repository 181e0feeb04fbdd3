#include "base/http/server.h"

#include <cstdio>
#include <exception>
#include <set>
#include <thread>
#include <vector>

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

struct ServerState {
  ServerState(ServerOptions o, Handler h) : opt(std::move(o)), handler(std::move(h)) {}

  const ServerOptions opt;
  const Handler handler;

  Mutex mu;
  CondVar idle_cv;  // `running` dropped to 0
  std::vector<std::shared_ptr<Listener>> listeners TAMS_GUARDED_BY(mu);
  std::set<Stream*> conns TAMS_GUARDED_BY(mu);  // open connections
  int running TAMS_GUARDED_BY(mu) = 0;          // serving calls and tasks
  bool shutting_down TAMS_GUARDED_BY(mu) = false;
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

  void Run();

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
  bool ShuttingDown() {
    MutexLock l(&st_.mu);
    return st_.shutting_down;
  }

  ServerState& st_;
  Stream& stream_;
  MessageReader reader_;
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
    if (!head) {
      const Error& e = head.error();
      if (e.Is(kErrHeadTooLarge)) {
        Refuse(431);
      } else if (e.Is(kErrMalformed)) {
        LogDebug("http: bad request", {{"peer", stream_.RemoteAddress()}, {"error", e}});
        Refuse(400);
      }
      // End of stream, idle time-out, a cut head or a closed connection: nothing to answer.
      return;
    }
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
      return;
    }
    uint64_t max = st_.opt.max_body_bytes;
    if (max && head->content_length && *head->content_length > max) {
      Refuse(413);
      return;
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
    if (broken_) return;  // the request was cut short: answer nothing
    if (!w.head_sent() && (body_error_ || threw)) {
      Refuse(body_error_ ? body_error_ : 500);
      return;
    }
    if (threw) return;  // a half-sent response cannot be completed
    if (expect_continue_ && !continue_sent_) close_after_ = true;  // the body may never come
    if (!w.Finish()) return;
    if (close_after_ || w.close_after_) {
      LingerClose();
      return;
    }
    // Drop what the handler left of the body, if that is little, to keep the connection.
    if (!reader_.message_complete()) {
      char buf[8192];
      while (!reader_.message_complete() && reader_.body_read() < kMaxDrain) {
        Result<size_t> n = reader_.Read(buf, sizeof buf);
        if (!n) return;
      }
      if (!reader_.message_complete()) return;
    }
  }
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

// Counts a serving call or thread; Shutdown waits until none is left.
void Enter(ServerState& st) {
  MutexLock l(&st.mu);
  ++st.running;
}
void Leave(ServerState& st) {
  MutexLock l(&st.mu);
  if (--st.running == 0) st.idle_cv.SignalAll();
}

void ServeOne(const StatePtr& st, std::unique_ptr<Stream> s) {
  {
    MutexLock l(&st->mu);
    if (st->shutting_down) return;
    st->conns.insert(s.get());
  }
  Status ok = st->opt.on_accept ? st->opt.on_accept(*s) : Ok();
  if (!ok) {
    LogWarn("http: connection refused",
            {{"server", st->opt.name}, {"peer", s->RemoteAddress()}, {"error", ok.error()}});
  } else {
    ServerConn(*st, *s).Run();
  }
  MutexLock l(&st->mu);
  st->conns.erase(s.get());
  s->Close();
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
      {
        MutexLock l(&st->mu);
        if (st->shutting_down) return;
      }
      LogError("http: accept failed", {{"server", st->opt.name}, {"error", c.error()}});
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    Enter(*st);
    // std::function needs a copyable callable: hand the stream over through a shared_ptr.
    auto conn = std::make_shared<std::unique_ptr<Stream>>(std::move(*c));
    Go(st->opt.name + " connection", st->opt.area, [st, conn] {
      ServeOne(st, std::move(*conn));
      Leave(*st);
    });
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
  ServeOne(state_, std::move(stream));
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
  }
  Close();
  MutexLock l(&state_->mu);
  for (Stream* s : state_->conns) s->Close();
  while (state_->running > 0) state_->idle_cv.Wait(&state_->mu);
}

size_t Server::ConnectionCountForTesting() const {
  MutexLock l(&state_->mu);
  return state_->conns.size();
}

}  // namespace base::http
