// File: base/http/client.h
//
// An HTTP/1.1 client whose every connection comes from one dialer, whatever the request URL
// names: the URL's host only fills the Host header ("http://vmrpc", "http://docker/v1.43").
// Connections are reused: after a response body has been read to its end the connection goes
// back to a pool of idle connections (at most `max_idle_conns`, each closed after
// `idle_conn_timeout`).
//
//   Client c({.dial = UnixDialer(run_dir + "/vmcontrol.sock"), .max_idle_conns = 2});
//   Request req{.method = "POST", .url = "http://vmrpc", .body = R"({"jsonrpc":"2.0",...})"};
//   req.header.Set("Content-Type", "application/json");
//   TAMS_ASSIGN_OR_RETURN(std::unique_ptr<Response> resp, c.Do(std::move(req)));
//   TAMS_ASSIGN_OR_RETURN(std::string body, resp->ReadAll(1 << 20));
//
// Errors of `Do` read as the method, the quoted URL and the cause, for example
// `Post "http://vmrpc": EOF` when the server closed the connection before answering (tag
// kErrEof), or `Get "http://docker/_ping": dial unix /x.sock: connect: no such file or
// directory`. A response body that ends early fails its read with kErrUnexpectedEof; it is
// never reported as the body's end. Time limits (kTimeout): `timeout` covers the whole
// exchange, from dialling to the last body byte.
//
// A request is never sent twice: a POST whose connection breaks fails, so a caller can tell
// "the server ended while answering" from "the request was not delivered". An idle connection
// that the server has closed is noticed before reuse and dropped.
//
// Thread safety: a Client may be used by many threads at once. A Response belongs to one thread
// and may outlive the Client (its connection is then closed instead of pooled).
#ifndef TAMS_BASE_HTTP_CLIENT_H_
#define TAMS_BASE_HTTP_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/http/message.h"
#include "base/http/stream.h"

namespace base::http {

// Opens a new connection; the deadline bounds the attempt.
using Dialer = std::function<Result<std::unique_ptr<Stream>>(Deadline)>;
Dialer UnixDialer(std::string path);
Dialer TcpDialer(std::string address);

struct ClientOptions {
  Dialer dial;  // required
  // Idle connections kept for reuse; 0 keeps none.
  int max_idle_conns = 2;
  // Idle connections are closed after this long; zero keeps them until the server closes them.
  std::chrono::milliseconds idle_conn_timeout{std::chrono::seconds(90)};
  // Limit on the whole exchange of one request; zero: none (a request may set its own).
  std::chrono::milliseconds timeout{0};
  // Limit on opening a connection (within `timeout`); zero: none.
  std::chrono::milliseconds dial_timeout{std::chrono::seconds(30)};
  // Connections open at once (busy and idle); further requests wait. Zero: no limit.
  int max_conns = 0;
  size_t max_response_header_bytes = 1 << 20;
  // The clock of the idle time-out (the other limits are socket deadlines in real time).
  // Null: the real clock.
  Clock* clock = nullptr;
};

struct Request {
  std::string method = "GET";
  // "http://host/path?query"; the path defaults to "/".
  std::string url;
  Header header;
  // The body, sent with a Content-Length (for POST, PUT and PATCH also when empty).
  std::string body;
  // A streamed body instead of `body`: sent chunked, or with `content_length` when that is set.
  // It is sent on a thread of its own while the answer is read, and must stay valid until the
  // Response is closed or destroyed (or `Do` failed).
  Reader* body_reader = nullptr;
  std::optional<uint64_t> content_length;
  // Overrides ClientOptions::timeout when not zero.
  std::chrono::milliseconds timeout{0};
};

class ClientPool;
class ClientConn;
struct BodySender;

class Response final : public Reader {
 public:
  ~Response() override;
  int status_code() const { return status_code_; }
  // The status line after the version: "200 OK", "503 Service Unavailable".
  const std::string& status() const { return status_; }
  const Header& header() const { return header_; }
  std::optional<uint64_t> content_length() const { return content_length_; }

  // Reads the body; 0 at its end. A cut body fails with kErrUnexpectedEof.
  Result<size_t> Read(char* buf, size_t n) override;
  // Reads the whole body; more than `limit` bytes fail with kErrBodyTooLarge.
  Result<std::string> ReadAll(size_t limit);
  // Ends the response: a fully read body returns the connection to the pool, else it closes.
  void Close();

 private:
  friend class Client;
  Response() = default;
  std::shared_ptr<ClientPool> pool_;
  std::unique_ptr<ClientConn> conn_;
  std::shared_ptr<BodySender> sender_;
  int status_code_ = 0;
  std::string status_;
  Header header_;
  std::optional<uint64_t> content_length_;
  bool reusable_ = false;
  Deadline deadline_;
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();  // closes the idle connections
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the response head; the body is read from the Response.
  Result<std::unique_ptr<Response>> Do(Request req);
  void CloseIdleConnections();
  size_t IdleCountForTesting() const;

 private:
  std::shared_ptr<ClientPool> pool_;
};

}  // namespace base::http

#endif  // TAMS_BASE_HTTP_CLIENT_H_
