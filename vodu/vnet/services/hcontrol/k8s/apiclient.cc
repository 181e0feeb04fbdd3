/*
 * Lists, watches and deletes pods and services through a Kubernetes API server over HTTP, with TLS
 * placed inside the dialer where the server needs it. Create splits the server address and builds
 * one shared client, used by Delete and by a List without a Canceller. A Watch, or a List with a
 * Canceller, gets a client of its own whose dialer is wrapped, so that Cancel can close the
 * connection under a blocked read. Both sides share a reference-counted state with a cancelled
 * flag and the set of open streams, guarded by one mutex.
 */
#include "vodu/vnet/services/hcontrol/k8s/apiclient.h"

#include <set>
#include <utility>

#include "base/jsonfield/jsonfield.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/tls/tls.h"
#include "vodu/vnet/services/hcontrol/k8s/records.h"

namespace vodu::vnet::services::k8s {
namespace {

using base::ErrorKind;
using base::http::Deadline;
using base::http::Stream;
using nlohmann::json;

// Error bodies are only mined for a message, so 1 MiB is enough.
constexpr size_t kMaxErrorBodyBytes = 1 << 20;

// Escapes a path segment or query value: every byte but RFC 3986's unreserved ones.
std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because the shift below indexes the table; a negative char
  // would give a negative index.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // A slash, byte 0x2F, becomes "%2F": the high four bits pick '2' and the low four pick 'F'.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// "." and ".." consist of unreserved characters, so Escape would pass them through and they could
// be read as steps in the path. An empty name would turn the request for one object into one for
// the collection. 253 is the longest name Kubernetes accepts.
base::Status CheckName(std::string_view what, std::string_view s) {
  if (s.empty() || s == "." || s == ".." || s.size() > 253) {
    return base::Error(ErrorKind::kInvalidArgument,
                       "invalid " + std::string(what) + " \"" + std::string(s) + "\"");
  }
  return base::Ok();
}

// The error of a response that is not a success: the server's Status message when it sent one.
base::Error StatusError(base::http::Response& resp) {
  int code = resp.status_code();
  std::string message;
  // A body that cannot be read, or is not a Status, leaves the message empty, and the HTTP code is
  // reported instead.
  base::Result<std::string> body = resp.ReadAll(kMaxErrorBodyBytes);
  if (body) message = StatusMessage(*body);
  if (message.empty()) message = "the server responded with HTTP " + std::to_string(code);
  // Must come before the mapping below, which would file 410 under the general 4xx errors. To a
  // watcher, Gone means that its resource version is too old and it has to list again.
  if (code == 410) return base::Error(kErrGone, message);
  ErrorKind kind = code == 404                  ? ErrorKind::kNotFound
                   : code == 401 || code == 403 ? ErrorKind::kPermissionDenied
                   : code == 409                ? ErrorKind::kAlreadyExists
                   : code >= 400 && code < 500  ? ErrorKind::kInvalidArgument
                                                : ErrorKind::kUnavailable;
  return base::Error(kind, message);
}

class CancellableStream;

}  // namespace

// Held by shared pointer from the Canceller, its wrapped dialers and their streams, so it outlives
// whichever goes first. The set does not own its streams; each pointer stays valid because a
// stream removes itself, under the lock, before it is gone.
struct Canceller::State {
  mutable base::Mutex mu;
  bool cancelled TAMS_GUARDED_BY(mu) = false;
  std::set<Stream*> live TAMS_GUARDED_BY(mu);
};

namespace {

// A stream that its Canceller can close; it leaves the Canceller's set when destroyed.
class CancellableStream final : public Stream {
 public:
  CancellableStream(std::shared_ptr<Canceller::State> st, std::unique_ptr<Stream> inner)
      : st_(std::move(st)), inner_(std::move(inner)) {}
  // Runs before inner_ is destroyed, so Cancel, which closes streams under the same lock, never
  // meets one that is half gone. Erasing a stream that was never entered does nothing.
  ~CancellableStream() override {
    base::MutexLock lock(&st_->mu);
    st_->live.erase(this);
  }
  base::Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
  base::Status Write(std::string_view data) override { return inner_->Write(data); }
  // Must not take the state's lock: Cancel calls this while holding it.
  void Close() override { inner_->Close(); }
  base::Status CloseWrite() override { return inner_->CloseWrite(); }
  void SetReadDeadline(Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(Deadline d) override { inner_->SetWriteDeadline(d); }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }
  int NativeHandle() const override { return inner_->NativeHandle(); }

 private:
  std::shared_ptr<Canceller::State> st_;
  std::unique_ptr<Stream> inner_;
};

base::Error CancelledError() { return base::Error(ErrorKind::kCancelled, "watch stopped"); }

}  // namespace

Canceller::Canceller() : state_(std::make_shared<State>()) {}
Canceller::~Canceller() = default;

// The flag is set before the streams are closed, so whoever wakes from a failed read finds
// cancelled() true and can tell a stop from a network error. It is never reset: a Canceller serves
// for one stop.
void Canceller::Cancel() {
  base::MutexLock lock(&state_->mu);
  state_->cancelled = true;
  for (Stream* s : state_->live) s->Close();
}

bool Canceller::cancelled() const {
  base::MutexLock lock(&state_->mu);
  return state_->cancelled;
}

base::http::Dialer Canceller::Wrap(base::http::Dialer dial) const {
  // The dialer captures the shared state and not the Canceller itself, so it may be called after
  // the Canceller is gone.
  std::shared_ptr<State> st = state_;
  return [st, dial = std::move(dial)](Deadline d) -> base::Result<std::unique_ptr<Stream>> {
    {
      base::MutexLock lock(&st->mu);
      if (st->cancelled) return CancelledError();
    }
    TAMS_ASSIGN_OR_RETURN(std::unique_ptr<Stream> inner, dial(d));
    auto s = std::make_unique<CancellableStream>(st, std::move(inner));
    bool cancelled;
    {
      // Cancel may have run while the dial was under way. Testing the flag and entering the stream
      // under one lock leaves no gap: either this code sees the flag, or Cancel finds the stream
      // in the set.
      base::MutexLock lock(&st->mu);
      cancelled = st->cancelled;
      if (!cancelled) st->live.insert(s.get());
    }
    // A stream that came too late is dropped outside the lock (its destructor takes it).
    if (cancelled) return CancelledError();
    return std::unique_ptr<Stream>(std::move(s));
  };
}

std::string_view ResourceName(Resource r) { return r == Resource::kPods ? "pods" : "services"; }

struct ApiClient::Impl {
  std::string host;    // "127.0.0.1:6443", for the Host header
  std::string prefix;  // a path in front of the API's paths ("" or "/k8s")
  std::string token;
  std::shared_ptr<const base::tls::ClientContext> tls;  // null for http://
  // Kept without TLS, so that a Canceller can be wrapped around the plain connection and TLS put
  // on top of that.
  base::http::Dialer raw;
  Options options;
  std::unique_ptr<base::http::Client> client;

  // Connections over `raw_dial`, inside TLS when the server speaks it.
  base::http::Dialer Secure(base::http::Dialer raw_dial) const {
    // Copies the TLS context's pointer, so the dialer does not depend on this object. Connecting
    // and the handshake share the one deadline.
    return [tls = tls,
            raw_dial = std::move(raw_dial)](Deadline d) -> base::Result<std::unique_ptr<Stream>> {
      TAMS_ASSIGN_OR_RETURN(std::unique_ptr<Stream> s, raw_dial(d));
      if (!tls) return s;
      return tls->Handshake(std::move(s), d);
    };
  }

  base::http::Request NewRequest(std::string method, const std::string& path_and_query) const {
    base::http::Request req;
    req.method = std::move(method);
    req.url = "http://" + host + prefix + path_and_query;
    req.header.Set("Accept", "application/json");
    req.header.Set("User-Agent", "tamsider");
    if (!token.empty()) req.header.Set("Authorization", "Bearer " + token);
    return req;
  }
};

ApiClient::ApiClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ApiClient::~ApiClient() = default;

base::Result<std::shared_ptr<ApiClient>> ApiClient::Create(const ClusterAccess& access,
                                                           base::http::Dialer dial,
                                                           Options options) {
  auto impl = std::make_unique<Impl>();
  std::string_view url = access.server;
  bool https;
  if (url.starts_with("https://")) {
    https = true;
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    https = false;
    url.remove_prefix(7);
  } else {
    return base::Error(ErrorKind::kInvalidArgument, "unsupported server address " + access.server +
                                                        ": only https:// and http://");
  }
  size_t slash = url.find_first_of("/?#");
  std::string_view hostport = url.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : url.substr(slash);
  if (!path.empty() && path[0] != '/') path = "";  // a query or fragment alone: none
  while (path.ends_with('/')) path.remove_suffix(1);
  // An '@' would mean user information in the address, which is not supported. The check for an
  // empty host also allows host[0] to be read below.
  if (hostport.empty() || hostport.find('@') != std::string_view::npos) {
    return base::Error(ErrorKind::kInvalidArgument, "bad server address " + access.server);
  }
  // The host without its port and IPv6 brackets: the name the certificate must carry.
  std::string host(hostport);
  if (host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) {
      return base::Error(ErrorKind::kInvalidArgument, "bad server address " + access.server);
    }
    host = host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  impl->host = std::string(hostport);
  impl->prefix = std::string(path);
  impl->token = access.token;
  impl->options = options;
  // The TLS name is the address's host unless the access record names another, as it must when the
  // server is reached under an address its certificate does not list.
  if (https) {
    base::tls::ClientConfig cfg{
        .ca_pem = access.ca_pem,
        .cert_pem = access.cert_pem,
        .key_pem = access.key_pem,
        .server_name = access.tls_server_name.empty() ? host : access.tls_server_name,
        .insecure_skip_verify = access.insecure_skip_verify};
    TAMS_ASSIGN_OR_RETURN(impl->tls, base::tls::ClientContext::Create(cfg));
  } else if (!access.cert_pem.empty()) {
    return base::Error(ErrorKind::kInvalidArgument,
                       "a client certificate needs an https:// server");
  }
  impl->raw = std::move(dial);
  // At most two idle connections are kept for reuse by later calls.
  impl->client = std::make_unique<base::http::Client>(base::http::ClientOptions{
      .dial = impl->Secure(impl->raw),
      .max_idle_conns = 2,
      .timeout = options.timeout,
      .dial_timeout = options.timeout,
  });
  return std::shared_ptr<ApiClient>(new ApiClient(std::move(impl)));
}

base::Result<ApiClient::ListResult> ApiClient::List(Resource r, const Canceller* cancel) {
  std::string path = "/api/v1/" + std::string(ResourceName(r));
  std::unique_ptr<base::http::Client> own;
  base::http::Client* client = impl_->client.get();
  if (cancel != nullptr) {
    if (cancel->cancelled()) return CancelledError();
    // A client of its own, whose connection the Canceller can close.
    own = std::make_unique<base::http::Client>(base::http::ClientOptions{
        .dial = impl_->Secure(cancel->Wrap(impl_->raw)),
        .max_idle_conns = 0,
        .timeout = impl_->options.timeout,
        .dial_timeout = impl_->options.timeout,
    });
    client = own.get();
  }
  // Cancel shows up here as an ordinary connection error, so the flag decides which error the
  // caller gets.
  auto failed = [&](base::Error e) -> base::Error {
    return cancel != nullptr && cancel->cancelled() ? CancelledError() : std::move(e);
  };
  base::Result<std::unique_ptr<base::http::Response>> resp =
      client->Do(impl_->NewRequest("GET", path));
  if (!resp) return failed(resp.error());
  if ((*resp)->status_code() / 100 != 2) return StatusError(**resp);
  base::Result<std::string> read = (*resp)->ReadAll(kMaxListBytes);
  if (!read) return failed(read.error());
  return DecodeList(*read, ResourceName(r));
}

// Blocks until the server ends the watch, which is a success, or until an error or Cancel. Events
// are handed over on the calling thread, one at a time and in the order they arrive.
base::Status ApiClient::Watch(Resource r, const std::string& resource_version,
                              const Canceller& cancel,
                              const std::function<void(WatchEvent&&)>& on_event) {
  if (cancel.cancelled()) return CancelledError();
  // A client of its own, whose one connection the Canceller can close.
  base::http::Client c(base::http::ClientOptions{
      .dial = impl_->Secure(cancel.Wrap(impl_->raw)),
      .max_idle_conns = 0,
      .dial_timeout = impl_->options.timeout,
  });
  std::string path = "/api/v1/" + std::string(ResourceName(r)) +
                     "?watch=true&allowWatchBookmarks=true&timeoutSeconds=" +
                     std::to_string(impl_->options.watch_seconds);
  if (!resource_version.empty()) path += "&resourceVersion=" + Escape(resource_version);
  base::http::Request req = impl_->NewRequest("GET", path);
  // The server is asked to end the watch after watch_seconds; the ordinary timeout comes on top,
  // so the client gives up only if the server fails to. With 300 and 30 seconds that makes 330.
  req.timeout = impl_->options.timeout + std::chrono::seconds(impl_->options.watch_seconds);
  base::Result<std::unique_ptr<base::http::Response>> resp = c.Do(std::move(req));
  if (!resp) return cancel.cancelled() ? CancelledError() : resp.error();
  if ((*resp)->status_code() / 100 != 2) return StatusError(**resp);
  std::string line;
  char buf[16 * 1024];
  for (;;) {
    base::Result<size_t> n = (*resp)->Read(buf, sizeof buf);
    if (!n) return cancel.cancelled() ? CancelledError() : n.error();
    if (*n == 0) return base::Ok();
    size_t start = 0;
    // Events are separated by newlines, not by reads. If one read brings "{a}\n{b" and the next
    // "}\n", the first yields "{a}" and leaves "{b" in line, and the second completes "{b}".
    for (size_t i = 0; i < *n; ++i) {
      if (buf[i] != '\n') continue;
      line.append(buf + start, i - start);
      start = i + 1;
      if (line.find_first_not_of(" \t\r") == std::string::npos) {
        line.clear();
        continue;
      }
      base::Result<WatchEvent> e = DecodeWatchLine(line);
      line.clear();
      if (!e) return e.error();
      on_event(std::move(*e));
      // The callback itself may have cancelled, and lines still in the buffer must then not be
      // delivered.
      if (cancel.cancelled()) return CancelledError();
    }
    line.append(buf + start, *n - start);
    // Bounds what an event without a newline can pile up. The test runs once per read, so line
    // exceeds the limit by at most one buffer.
    if (line.size() > kMaxWatchLineBytes) {
      return base::Error(base::http::kErrBodyTooLarge, "watch: event larger than 8 MiB");
    }
  }
}

base::Status ApiClient::Delete(Resource r, const std::string& ns, const std::string& name) {
  // Both names are checked before anything is sent, since they become segments of the path.
  TAMS_RETURN_IF_ERROR(CheckName("namespace", ns));
  TAMS_RETURN_IF_ERROR(CheckName("name", name));
  std::string path =
      "/api/v1/namespaces/" + Escape(ns) + "/" + std::string(ResourceName(r)) + "/" + Escape(name);
  TAMS_ASSIGN_OR_RETURN(std::unique_ptr<base::http::Response> resp,
                        impl_->client->Do(impl_->NewRequest("DELETE", path)));
  if (resp->status_code() / 100 != 2) return StatusError(*resp);
  // The deleted object (or a Status) follows; read it so the connection can be reused.
  (void)resp->ReadAll(kMaxListBytes);
  return base::Ok();
}

}  // namespace vodu::vnet::services::k8s
