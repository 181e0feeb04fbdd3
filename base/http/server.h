// File: base/http/server.h
//
// An HTTP/1.1 server over any `Listener` or `Stream`: one handler call per request, keep-alive,
// chunked request and response bodies, streaming responses, and limits on idle time, head size
// and body size.
//
//   Server server({.max_body_bytes = 1 << 20}, [](ServerRequest& req, ResponseWriter& w) {
//     Result<std::string> body = req.ReadBody();
//     if (!body) return;                // the server answers 400/413 or nothing (below)
//     w.header().Set("Content-Type", "text/plain");
//     w.Write("hello");                 // buffered: sent with Content-Length at the end
//   });
//   TAMS_ASSIGN_OR_RETURN(auto ln, ListenUnix(path));
//   server.Start(std::move(ln));        // accepts on its own thread
//   ...
//   server.Shutdown();                  // closes the listener and every connection, then waits
//
// Streaming: `ResponseWriter::Flush` sends the head and whatever was written so far; later
// writes go out as chunks (or raw bytes when the handler set Content-Length). A write that
// fails (the client went away) returns the error so that a streaming handler can stop.
//
// Requests the handler never sees:
// - malformed heads: 400 Bad Request and the connection closes; heads over the limit: 431;
// - a declared Content-Length over `max_body_bytes`: 413 and the connection closes.
// Bodies: reading past `max_body_bytes` (chunked) fails with kErrBodyTooLarge and the server
// answers 413 unless the handler already answered; malformed chunk framing answers 400. A
// request whose connection ends inside its body is answered with nothing at all: every write
// of the handler fails and the connection is released.
//
// Connections: a connection that waits costs no thread. Every connection with a descriptor
// behind it (unix and TCP sockets) is watched in one epoll set per server, in which a bounded
// set of worker threads (`max_workers`, started as they are needed, ended again after
// `idle_worker_timeout` without work) take turns waiting. The
// thread that sees a connection readable reads the request until its head is whole (and its
// body too, up to 256 KiB, unless the client waits for "100 Continue"); only then does it run
// the handler, one request at a time per connection. The handler may block, and reads the
// rest of a large body itself. Streams without a descriptor (the user-mode network stack's)
// are served on a task of their own each. At most `max_connections` are open at once: beyond
// that a new connection is answered 503 and closed, and the first refusal is logged (once,
// until the count has fallen again).
//
// Time limits, in real time: `idle_timeout` for the first byte of a request (after the
// connection opens and after each response), `read_header_timeout` for the rest of the head,
// `read_body_timeout` for the whole body after the head, and `read_timeout` and
// `write_timeout` for each read and write to make progress. A request that passes one is
// dropped unanswered with its connection. Connection-level failures are logged through
// base/log.h (refused peers as warnings, accept failures and handler exceptions as errors).
// `Close()` only stops accepting (requests in progress finish); `Shutdown()` also closes every
// connection, which makes blocked reads and writes fail, and waits for all threads to end.
//
// Thread safety: `Start`, `Serve`, `ServeConn`, `Close` and `Shutdown` may be called from any
// thread. The handler runs on many threads at once.
#ifndef TAMS_BASE_HTTP_SERVER_H_
#define TAMS_BASE_HTTP_SERVER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/message.h"
#include "base/http/stream.h"

namespace base::http {

class ServerConn;
struct ServerState;
class ResponseWriter;
class ServerRequest;

using Handler = std::function<void(ServerRequest&, ResponseWriter&)>;

struct ServerOptions {
  // Longest wait for the first byte of a request on an open connection; zero: no limit.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // Time allowed for the rest of a request head after its first byte; zero: no limit.
  std::chrono::milliseconds read_header_timeout{std::chrono::seconds(30)};
  // Longest wait for further request body bytes; zero: no limit.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
  // Time allowed for a whole request body once its head is in; zero: no limit.
  std::chrono::milliseconds read_body_timeout{std::chrono::seconds(30)};
  // Longest wait for one response write to make progress; zero: no limit.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  size_t max_header_bytes = 1 << 20;
  // Request bodies longer than this are refused with 413; zero: no limit.
  uint64_t max_body_bytes = 16 << 20;
  // Connections open at once; more are answered 503 and closed. At least 1.
  size_t max_connections = 4096;
  // Handlers running at once; further whole requests wait for a free worker. At least 1.
  size_t max_workers = 64;
  // A worker beyond the first that has waited this long without an event ends, so that a pool
  // grown by a burst shrinks back once the burst is over; once only the first is left, the
  // memory the burst freed goes back to the system. Zero: workers never end.
  std::chrono::milliseconds idle_worker_timeout{std::chrono::seconds(5)};
  // Called on every accepted connection before any byte is read; an error closes the
  // connection unanswered (for example a peer-credentials check). Runs on the accepting task
  // (or the calling thread of ServeConn), so it must not block.
  std::function<Status(Stream&)> on_accept;
  // Names the server's tasks ("<name> accept", "<name> worker", "<name> connection") and its
  // log entries.
  std::string name = "http";
  // The area of the server's tasks (base/task.h).
  std::string area = "base/http";
};

// A request as the handler sees it. Valid only during the handler call.
class ServerRequest {
 public:
  const std::string& method() const { return method_; }
  // The request target as sent ("/x?y=1"), its path ("/x") and its query ("y=1").
  const std::string& target() const { return target_; }
  std::string_view path() const;
  std::string_view query() const;
  const Header& header() const { return header_; }
  std::string_view host() const { return header_.Get("Host"); }
  int version_minor() const { return version_minor_; }
  // The declared body length, if any (absent for chunked bodies and bodiless requests).
  std::optional<uint64_t> content_length() const { return content_length_; }
  // The connection the request came on (peer credentials, remote address).
  const Stream& stream() const;

  // The body as a stream; 0 at its end. Errors: see the file comment.
  Reader& body();
  // Reads the whole body (at most the server's `max_body_bytes`).
  Result<std::string> ReadBody();

 private:
  friend class ServerConn;
  ServerConn* conn_ = nullptr;
  std::string method_;
  std::string target_;
  Header header_;
  int version_minor_ = 1;
  std::optional<uint64_t> content_length_;
};

// Builds and sends the response of one request.
class ResponseWriter {
 public:
  // Headers to send; changes after the head went out have no effect.
  Header& header() { return header_; }
  // Sets the status (200 unless called). Only the first call before the head is sent counts.
  void WriteHeader(int status);
  // Appends body bytes. Fails when the connection failed or the declared length is exceeded.
  Status Write(std::string_view data);
  // Sends the head and the body written so far.
  Status Flush();
  bool head_sent() const { return head_sent_; }
  int status() const { return status_; }

 private:
  friend class ServerConn;
  explicit ResponseWriter(ServerConn* c) : conn_(c) {}
  Status SendHead(bool final);
  Status Finish();
  Status Emit(std::string_view bytes, bool force);

  ServerConn* conn_;
  Header header_;
  int status_ = 200;
  bool status_set_ = false;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool no_body_ = false;      // HEAD request or a status without a body
  bool close_after_ = false;  // the connection must close after this response
  std::optional<uint64_t> declared_length_;
  uint64_t body_written_ = 0;
  std::string buf_;   // unsent bytes (head, then framed body)
  std::string body_;  // body bytes written before the head went out
};

class Server {
 public:
  Server(ServerOptions options, Handler handler);
  ~Server();  // Shutdown()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections on a thread of the server's until the listener closes.
  void Start(std::unique_ptr<Listener> listener);
  // The same on the calling thread; returns when the listener is closed.
  void Serve(std::unique_ptr<Listener> listener);
  // Serves one connection on the calling thread until it closes.
  void ServeConn(std::unique_ptr<Stream> stream);

  // Stops accepting; connections in progress go on.
  void Close();
  // Stops accepting, closes every connection and waits until every thread has ended.
  void Shutdown();

  // Connections currently open (for tests and diagnostics).
  size_t ConnectionCountForTesting() const;

 private:
  std::shared_ptr<ServerState> state_;
};

}  // namespace base::http

#endif  // TAMS_BASE_HTTP_SERVER_H_
