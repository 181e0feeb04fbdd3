// File: vodu/dockerclient/client.h
//
// A small client of the Docker Engine API (HTTP/1.1 over a unix socket): generic calls that send
// a request and read the engine's answer (`Call`, `CallDiscard`, `StreamRead`), and the few
// operations the service and the command-line tool need (run, kill, list, inspect, exec).
//
//   auto docker = vodu::dockerclient::Client::NewWithUnixSocket(run_dir + "/docker.sock");
//   TAMS_ASSIGN_OR_RETURN(auto list, docker->ListContainers(/*all=*/true));
//   TAMS_ASSIGN_OR_RETURN(std::string id, PathSegment(request.id));
//   TAMS_RETURN_IF_ERROR(docker->Call("POST", "/containers/" + id + "/stop"));
//
// Paths: "path" always begins with "/" and includes any query; the request URL is the base URL
// followed by it. An identifier that goes into a path (a container id, a volume name, an image
// reference) must be passed through `PathSegment` first, so that a "?", "#", "%" or ".." inside
// it cannot change the endpoint or its options; the operations below do so themselves.
//
// API version: a versioned client speaks API 1.43 ("http://docker/v1.43"). Before its first
// request it asks the engine's "/_ping" for the engine's own version (header API-Version) and
// lowers its version to that one when it is older, as the docker command line does; it never
// raises it. An unversioned client ("http://docker") lets the engine use its current version.
//
// Errors: an engine answer outside 200-299 (except 304, which is success) becomes
// "[Docker] <engine message>", or "[Docker] <body> (<status line>)" when the body is not the
// engine's JSON error. Progress-stream errors read "(remote) <error>". A stream that breaks or
// ends inside a record or an output frame is an error, never a success. Transport failures read
// "do request: " and the HTTP client's text. Each operation adds its own short context.
//
// Thread safety: a Client may be used by several threads at once; connections are pooled up to
// the client's idle limit. A stream returned by StreamRead belongs to its caller.
#ifndef TAMS_VODU_DOCKERCLIENT_CLIENT_H_
#define TAMS_VODU_DOCKERCLIENT_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http/client.h"
#include "base/http/stream.h"
#include "base/jsonfield/jsonfield.h"
#include "base/mutex.h"
#include "vodu/dockerclient/records.h"

namespace vodu::dockerclient {

// The API version a versioned client starts with.
inline constexpr std::string_view kApiVersion = "1.43";

// Escapes `id` for use as one segment of a request path: every byte other than letters, digits,
// "-", ".", "_", "~", ":" and "@" is percent-encoded ("/" too). Fails (kInvalidArgument) for an
// empty identifier and for one whose "/"-separated parts include "." or "..", which an engine
// that decodes and cleans the path would turn into another endpoint.
base::Result<std::string> PathSegment(std::string_view id);

// Escapes `v` for a query value: space as "+", every byte other than letters, digits, "-", ".",
// "_" and "~" percent-encoded.
std::string QueryEscape(std::string_view v);

// Splits an image reference into repository and tag at its last ":"; "latest" without one.
// A ":" that belongs to a registry host's port ("localhost:5000/img") starts no tag, and a
// reference by digest ("img@sha256:...") keeps its whole text as repository with an empty tag.
std::pair<std::string, std::string> splitRepoTag(std::string_view image);

// Reads a Docker progress stream (one JSON `statusRecord` after another) to its end. A record
// with an `error` fails with "(remote) <error>"; a record that cannot be decoded, a stream that
// ends inside a record and a failing read are errors too. A clean end is success.
base::Status ReadStream(base::http::Reader& body);

// Reads Docker's multiplexed stream (frames of an 8-byte header, then the payload) and appends
// every payload, whatever its stream, to `out`. A clean end before a header is success; a
// stream that ends inside a header or a payload fails ("read header: ...", "read body: ...").
// More than `limit` bytes of output fail with kErrBodyTooLarge's kind.
base::Status Demultiplex(base::http::Reader& in, std::string& out, size_t limit = 64 << 20);

// What a request sends: nothing, JSON of a record, or a byte stream sent unchanged.
class Body {
 public:
  Body() = default;
  // The JSON encoding of a record (base/jsonfield).
  template <class T>
  static Body Json(const T& record) {
    Body b;
    b.kind_ = Kind::kJson;
    b.json_ = base::jsonfield::Encode(record);
    return b;
  }
  static Body RawJson(base::jsonfield::Json j) {
    Body b;
    b.kind_ = Kind::kJson;
    b.json_ = std::move(j);
    return b;
  }
  // A stream sent unchanged (chunked, or with `length` when known). Must outlive the call.
  static Body Stream(base::http::Reader& r, std::optional<uint64_t> length = std::nullopt) {
    Body b;
    b.kind_ = Kind::kStream;
    b.reader_ = &r;
    b.length_ = length;
    return b;
  }
  bool empty() const { return kind_ == Kind::kNone; }

 private:
  friend class Client;
  enum class Kind { kNone, kJson, kStream };
  Kind kind_ = Kind::kNone;
  base::jsonfield::Json json_;
  base::http::Reader* reader_ = nullptr;
  std::optional<uint64_t> length_;
};

struct ClientOptions {
  // Opens every connection, whatever the URL says.
  base::http::Dialer dial;
  // Speak a fixed API version (negotiated down) or the engine's own.
  bool versioned = true;
  int max_idle_conns = 3;
  std::chrono::milliseconds idle_conn_timeout{std::chrono::seconds(5)};
  // Largest JSON answer decoded into a record.
  size_t max_response_bytes = 64 << 20;
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The command-line tool's client of a socket path: 3 idle connections closed after 5 s.
  static std::unique_ptr<Client> NewWithUnixSocket(std::string path, bool versioned = true);
  // The service's client on its docker.sock forward: versioned, 1 idle connection for 1 s.
  static std::unique_ptr<Client> NewServiceClient(std::string path);

  // Closes the idle connections; nothing else.
  void Close();

  // Sends the request; decodes a successful answer into `*result`, or, with no result, reads
  // it as a progress stream. Errors: "encode body: ", "create request: ", "do request: ",
  // "decode resp: ", "read resp: " and the engine's "[Docker] ..." (see the file comment).
  base::Status Call(std::string_view method, std::string_view path, Body body = Body());
  template <class T>
  base::Status Call(std::string_view method, std::string_view path, Body body, T* result) {
    return CallDecode(method, path, std::move(body), [result](const base::jsonfield::Json& j) {
      return base::jsonfield::Unmarshal(j, *result);
    });
  }
  // As Call, but a successful answer's body is read to its end and dropped.
  base::Status CallDiscard(std::string_view method, std::string_view path, Body body = Body());
  // Sends the request and returns the open answer of a 2xx status; the caller reads and closes
  // it. Other statuses give the engine's error.
  base::Result<std::unique_ptr<base::http::Response>> StreamRead(std::string_view method,
                                                                 std::string_view path,
                                                                 Body body = Body());

  // Pulls the image, creates the container and starts it; returns its id.
  base::Result<std::string> RunContainer(const ContainerCreateRequest& req);
  base::Status KillContainer(std::string_view id);
  // All containers, or only the running ones.
  base::Result<std::vector<ContainerSummary>> ListContainers(bool all);
  base::Result<ContainerJSON> InspectContainer(std::string_view id);
  // Runs a command in a container and returns its output (standard output and standard error
  // interleaved in arrival order). A non-zero exit fails with
  // "exec exit code: <code>; output: <output>".
  base::Result<std::string> Exec(std::string_view id, const ContainerExecCreateRequest& req);
  base::Result<std::vector<ImageSummary>> ListImages();
  base::Result<std::vector<Network>> ListNetworks();
  base::Result<std::vector<Volume>> ListVolumes();

  // The base URL in use ("http://docker/v1.43", "http://docker/v1.41" after negotiation, or
  // "http://docker").
  std::string BaseURLForTesting();

 private:
  using Decoder = std::function<base::Status(const base::jsonfield::Json&)>;
  base::Status CallDecode(std::string_view method, std::string_view path, Body body,
                          const Decoder& decode);
  base::Result<std::unique_ptr<base::http::Response>> Send(std::string_view method,
                                                           std::string_view path, Body body);
  std::string BaseURL();

  const ClientOptions options_;
  base::http::Client http_;
  base::Mutex mu_;
  bool negotiated_ TAMS_GUARDED_BY(mu_) = false;  // /_ping has answered
  std::string version_ TAMS_GUARDED_BY(mu_);      // "1.43" or lower; empty when unversioned
};

// ReadError: the error of an engine answer outside 200-299; no error for 304. Reads the body.
base::Status ReadError(base::http::Response& resp);

}  // namespace vodu::dockerclient

#endif  // TAMS_VODU_DOCKERCLIENT_CLIENT_H_
