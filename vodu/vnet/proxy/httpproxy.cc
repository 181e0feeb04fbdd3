/*
 * Opens byte streams through an HTTP proxy and forwards the guest's plain HTTP requests through
 * the same kind of proxy. Both paths can dial with DialProxyStream, which hides TLS behind a local
 * bridge so that callers read and write plaintext. DialContext then does a CONNECT exchange and
 * hands the bare stream back. The reverse proxy wraps a guest connection in a GuestStream, passes
 * it through loopListener to an HTTP server, and Serve and Forward handle its requests. The
 * upstream connection lives in the GuestStream between requests, and the set `live` lets Close
 * reach the connections from another thread.
 */
#include "vodu/vnet/proxy/httpproxy.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "base/http/message.h"
#include "base/http/message_reader.h"
#include "base/http/socket.h"
#include "base/log.h"
#include "base/mutex.h"
#include "vodu/appver/appver.h"
#include "vodu/vnet/proxy/socks/socks.h"
#include "vodu/vnet/proxy/tlsbridge.h"
#include "vodu/vnet/relay/pump.h"

namespace vodu::vnet::proxy {

namespace {

// A CONNECT answer's head is a few hundred bytes; anything far beyond is not a proxy.
constexpr size_t kMaxConnectHead = 64 * 1024;
// Longest wait for an upstream answer (head) and between upstream body bytes.
constexpr auto kUpstreamTimeout = std::chrono::minutes(5);
constexpr auto kUpstreamDialTimeout = std::chrono::seconds(30);

// Dials `hostport` over TCP, and for `tls` through the TLS bridge, as a stream.
base::Result<proxy::StreamPtr> DialProxyStream(proxy::Context* ctx, const std::string& hostport,
                                               bool tls) {
  TAMS_ASSIGN_OR_RETURN(proxy::StreamPtr tcp, proxy::socks::DialTcpContext(ctx, hostport));
  // Without TLS the caller gets the TCP stream itself, and its socket options are left to the
  // caller; DialContext sets them after the handshake.
  if (!tls) return tcp;
  std::string name, port;
  // The bridge is given the host name alone, so a `hostport` that does not split into host and
  // port fails here.
  TAMS_RETURN_IF_ERROR(proxy::SplitHostPort(hostport, &name, &port));
  // The socket's options are set on the TCP connection itself, under the bridge.
  if (auto st = relay::setExtNodelay(tcp->NativeHandle(), 0); !st) return st.error();
  // The bridge takes over a descriptor of its own. The duplicate refers to the same connection, so
  // releasing `tcp` afterwards does not take the descriptor away from the bridge.
  base::UniqueFd fd(::dup(tcp->NativeHandle()));
  if (!fd.valid()) return base::Error::FromErrno(errno, "dup");
  tcp.reset();
  // What comes back is the plaintext end of the bridge. The caller's NativeHandle is then this end
  // and not the TCP socket, which is why the option had to be set earlier.
  TAMS_ASSIGN_OR_RETURN(base::UniqueFd plain, StartTlsBridge(std::move(fd), name, ctx));
  return base::http::StreamFromFd(std::move(plain), hostport);
}

// Reads a message head byte by byte, so that not a byte after it is taken from the stream.
base::Result<std::string> ReadHeadExactly(base::http::Stream& s) {
  std::string head;
  char c;
  // The bound holds for an endless head too: after 65536 bytes without a blank line the loop ends
  // and the answer is refused.
  while (head.size() < kMaxConnectHead) {
    TAMS_ASSIGN_OR_RETURN(size_t n, s.Read(&c, 1));
    // A stream that ends before the blank line is an error even when some bytes came, so a caller
    // never parses a partial head.
    if (n == 0) return base::Error(base::ErrorKind::kClosed, "unexpected EOF");
    head.push_back(c);
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return head;
    // Bare line feeds are accepted as the end of the head as well; a reader that knew only CRLF
    // would wait on such an answer until the deadline.
    if (head.size() >= 2 && head.compare(head.size() - 2, 2, "\n\n") == 0) return head;
  }
  return base::Error(base::ErrorKind::kProtocol, "response head too large");
}

// Names the fields that CopyEndToEnd drops in both directions. Content-Length and
// Transfer-Encoding are among them because Forward states the framing of each message itself, and
// Proxy-Authorization because the guest's value must not reach the upstream.
bool IsHopByHop(std::string_view name) {
  static const char* const kNames[] = {"Connection",
                                       "Proxy-Connection",
                                       "Keep-Alive",
                                       "Proxy-Authenticate",
                                       "Proxy-Authorization",
                                       "Te",
                                       "Trailer",
                                       "Transfer-Encoding",
                                       "Upgrade",
                                       "Content-Length",
                                       "X-Forwarded-For",
                                       "X-Forwarded-Host",
                                       "X-Forwarded-Proto",
                                       "Forwarded"};
  for (const char* n : kNames) {
    if (base::http::EqualsIgnoreCase(name, n)) return true;
  }
  return false;
}

// Copies the end-to-end fields of `in` (those a Connection field names are hop-by-hop too).
void CopyEndToEnd(const base::http::Header& in, base::http::Header* out) {
  // Connection may occur several times, and each value may list several names. With "Connection:
  // close, X-Trace" a field X-Trace is dropped along with Connection itself.
  const std::vector<std::string_view> conn = in.Values("Connection");
  for (const auto& [k, v] : in.fields()) {
    if (IsHopByHop(k)) continue;
    bool listed = false;
    for (std::string_view c : conn) listed = listed || base::http::HasToken(c, k);
    if (!listed) out->Add(k, v);
  }
}

}  // namespace

// EVP_EncodeBlock writes four characters for every three input bytes, rounded up, plus a
// terminating NUL that its return value leaves out. An input of 19 bytes needs 4 * ((19 + 2) / 3)
// + 1 = 29 bytes of room, and the resize cuts the string to the 28 characters.
std::string basicAuth(const std::string& user, const std::string& password) {
  const std::string in = user + ":" + password;
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// The service refuses to start without a version, so the fallback is never seen there.
std::string ProxyUserAgent() {
  const base::Result<appver::Version>& v = appver::Get();
  return "Tamsider/" + (v ? v->Short : std::string("0.0.0"));
}

base::Result<std::unique_ptr<proxy::Dialer>> newHTTPProxy(const proxy::URL& url,
                                                          proxy::Dialer* forward) {
  // A forwarding dialer is refused instead of ignored, because DialContext opens its own TCP
  // connection and would bypass it.
  if (forward != nullptr) {
    return base::Error(base::ErrorKind::kInvalidArgument, "http proxy does not support chaining");
  }
  const bool tls = url.scheme == "https";
  std::string host = url.host;
  if (url.Port().empty()) host = proxy::JoinHostPort(url.Hostname(), tls ? "443" : "80");
  std::string auth;
  // Left empty when the URL has no user information; DialContext takes an empty value to mean that
  // no Proxy-Authorization field is sent.
  if (url.has_user) auth = "Basic " + basicAuth(url.user, url.password);
  return std::unique_ptr<proxy::Dialer>(new httpProxy(tls, std::move(host), std::move(auth)));
}

// The once flag makes repeated and concurrent calls harmless; a later caller returns only after
// the first registration is complete.
void RegisterHttpProxyDialers() {
  static std::once_flag once;
  std::call_once(once, [] {
    proxy::RegisterDialerType("http", newHTTPProxy);
    proxy::RegisterDialerType("https", newHTTPProxy);
  });
}

// Runs the whole handshake under the context's deadline and cancellation, then removes the
// deadline so that the tunnel can outlive the dial. Each failure after the connection is up closes
// it before returning.
base::Result<proxy::StreamPtr> httpProxy::DialContext(proxy::Context* ctx, const std::string&,
                                                      const std::string& target) {
  TAMS_ASSIGN_OR_RETURN(proxy::StreamPtr conn, DialProxyStream(ctx, host, isTls));
  // The target is parsed as a URL to check it and to take its host part; one that does not parse
  // fails before any byte is written to the proxy.
  TAMS_ASSIGN_OR_RETURN(proxy::URL u, proxy::ParseURL("http://" + target));
  const std::string& authority = u.host;
  std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!authHeader.empty()) req += "Proxy-Authorization: " + authHeader + "\r\n";
  req += "User-Agent: " + userAgent + "\r\n\r\n";

  // One deadline covers both the write and the byte-by-byte read of the answer, so a proxy that
  // trickles its head cannot prolong the dial.
  if (ctx != nullptr && ctx->HasDeadline()) conn->SetDeadline(ctx->deadline());
  base::http::Stream* raw = conn.get();
  // Cancellation closes the stream, which ends a blocked Write or Read. The callback holds a raw
  // pointer because `conn` is moved out on success; the guard is declared after `conn` and so goes
  // first on the error paths.
  proxy::CancelGuard guard(ctx, [raw] { raw->Close(); });
  if (auto st = conn->Write(req); !st) {
    conn->Close();
    return st.error().Wrap("write CONNECT");
  }
  base::Result<std::string> head = ReadHeadExactly(*conn);
  if (!head) {
    conn->Close();
    return head.error().Wrap("read CONNECT");
  }
  // "HTTP/1.1 200 Connection established"
  const std::string line = head->substr(0, head->find_first_of("\r\n"));
  const size_t sp = line.find(' ');
  // At least three characters must follow the first space, as the status check below needs them.
  // For "HTTP/1.1 200" the space is at 8 and the size is 12, which just passes.
  if (line.rfind("HTTP/", 0) != 0 || sp == std::string::npos || line.size() < sp + 4) {
    conn->Close();
    return base::Error(base::ErrorKind::kProtocol,
                       "read CONNECT: malformed HTTP response \"" + line.substr(0, 64) + "\"");
  }
  const std::string status = line.substr(sp + 1);
  // The code must be exactly 200, followed by a space or by the end of the line. "200" and "200
  // OK" pass, while "2000" and "204 No Content" are refused with the status text in the error.
  if (status.compare(0, 3, "200") != 0 || (status.size() > 3 && status[3] != ' ')) {
    conn->Close();
    return base::Error(base::ErrorKind::kUnavailable, "proxy CONNECT: " + status);
  }
  // Through TLS the option was already set on the TCP socket in DialProxyStream, and the handle
  // here would be the bridge's end.
  if (!isTls) {
    if (auto st = relay::setExtNodelay(conn->NativeHandle(), 0); !st) {
      conn->Close();
      return st.error();
    }
  }
  // The deadline was meant for the handshake; left in place, it would cut the tunnel when the
  // dial's time runs out.
  conn->SetDeadline(base::http::Deadline::None());
  return conn;
}

// --- The in-memory listener -------------------------------------------------------------------

base::Result<std::unique_ptr<base::http::Stream>> loopListener::Accept() {
  std::optional<std::unique_ptr<base::http::Stream>> c = ch_.Receive();
  // Receive yields nothing once the queue is closed, and the error tells the server's accept loop
  // that no more connections will come.
  if (!c) return base::Error(base::ErrorKind::kClosed, "use of closed network connection");
  return std::move(*c);
}

bool loopListener::Put(std::unique_ptr<base::http::Stream> conn) {
  // A send that fails (the queue is closed) drops the value, which closes the connection.
  return static_cast<bool>(ch_.Send(std::move(conn)));
}

// --- The reverse proxy -------------------------------------------------------------------------

namespace {

// The guest connection as the server sees it: the address the guest connected to, and the
// upstream connection its requests reuse while it stays open.
class GuestStream final : public base::http::Stream {
 public:
  GuestStream(std::unique_ptr<base::http::Stream> inner, std::string local,
              std::function<void(const GuestStream*)> on_end)
      : inner_(std::move(inner)), local_(std::move(local)), on_end_(std::move(on_end)) {}
  // Runs the callback before the members are destroyed, so the stream leaves `live` while it is
  // still whole. The callback needs the lock that Close holds during its walk, and so destruction
  // waits until Close is done with this stream.
  ~GuestStream() override {
    if (on_end_) on_end_(this);
  }
  base::Result<size_t> Read(char* b, size_t n) override { return inner_->Read(b, n); }
  base::Status Write(std::string_view d) override { return inner_->Write(d); }
  void Close() override { inner_->Close(); }
  base::Status CloseWrite() override { return inner_->CloseWrite(); }
  void SetReadDeadline(base::http::Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(base::http::Deadline d) override { inner_->SetWriteDeadline(d); }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }
  int NativeHandle() const override { return inner_->NativeHandle(); }

  const std::string& local() const { return local_; }
  // Closes the guest connection from the handler, which only sees a const stream.
  void CloseGuest() const { inner_->Close(); }

  // The connection together with its parser. The reader refers to `*stream` and may keep state
  // between answers, so both are replaced together; `key` tells which destination they belong to.
  struct Upstream {
    std::string key;
    proxy::StreamPtr stream;
    std::unique_ptr<base::http::MessageReader> reader;
  };
  // Only the request in progress on this connection uses it (one at a time).
  mutable Upstream upstream;
  // Closes the upstream connection from any thread (Close of the proxy).
  void CloseUpstream() const TAMS_LOCKS_EXCLUDED(mu_) {
    base::MutexLock l(&mu_);
    // The flag stays set, so an upstream whose dial is still under way now is refused later by
    // SetCurrent.
    closed_ = true;
    if (current_ != nullptr) current_->Close();
  }
  // Publishes the upstream stream in use; false when the proxy was closed meanwhile.
  bool SetCurrent(base::http::Stream* s) const TAMS_LOCKS_EXCLUDED(mu_) {
    base::MutexLock l(&mu_);
    // Storing the pointer and reading the flag under one lock leaves no gap: a CloseUpstream that
    // runs later finds the pointer, and one that ran earlier is seen in the flag. Callers pass
    // null before they destroy the stream, or CloseUpstream could use a dead pointer.
    current_ = s;
    return !closed_;
  }

 private:
  std::unique_ptr<base::http::Stream> inner_;
  const std::string local_;
  const std::function<void(const GuestStream*)> on_end_;
  mutable base::Mutex mu_;
  mutable base::http::Stream* current_ TAMS_GUARDED_BY(mu_) = nullptr;
  mutable bool closed_ TAMS_GUARDED_BY(mu_) = false;
};

}  // namespace

// Held by a shared pointer, because each guest stream's end callback needs `mu` and `live` and may
// run after the httpReverseProxy is gone.
struct httpReverseProxy::Impl {
  proxy::URL url;
  bool tls = false;
  std::string proxy_host;  // with its port
  std::string cred;        // "Basic ..." or empty
  std::shared_ptr<const proxy::PerHost> filter;
  ReverseProxyOptions opts;
  std::unique_ptr<base::http::Server> server;
  loopListener* listener = nullptr;  // owned by the server

  base::Mutex mu;
  // Pointers that are not owned: HandleConn adds one before it gives the stream away, and the
  // stream's destructor removes it.
  std::set<const GuestStream*> live TAMS_GUARDED_BY(mu);

  void Serve(base::http::ServerRequest& req, base::http::ResponseWriter& w);
  base::Status Forward(const GuestStream& g, base::http::ServerRequest& req,
                       base::http::ResponseWriter& w, const std::string& host, bool bypass);
};

namespace {

// The Host value without a port, for the bypass test.
std::string HostOnly(const std::string& host) {
  std::string h, p;
  if (proxy::SplitHostPort(host, &h, &p)) return h;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::string WithPort80(const std::string& host) {
  std::string h, p;
  if (proxy::SplitHostPort(host, &h, &p)) return host;
  // HostOnly takes off the brackets of an IPv6 literal first, so that JoinHostPort gets the bare
  // address. A host that already has a port was returned unchanged above.
  return proxy::JoinHostPort(HostOnly(host), "80");
}

// Copies a request body: exactly `length` bytes, or re-framed as chunks.
base::Status SendBody(base::http::Reader& body, base::http::Stream& to,
                      std::optional<uint64_t> length) {
  std::string buf(64 * 1024, '\0');
  for (;;) {
    TAMS_ASSIGN_OR_RETURN(size_t n, body.Read(buf.data(), buf.size()));
    // End of body. Leaving here also keeps an empty piece from being written as a chunk of size
    // zero, which would end a chunked body.
    if (n == 0) break;
    if (length) {
      TAMS_RETURN_IF_ERROR(to.Write(std::string_view(buf.data(), n)));
    } else {
      char size[32];
      // The chunk size is in hexadecimal: a piece of 4096 bytes is announced as "1000".
      snprintf(size, sizeof size, "%zx\r\n", n);
      TAMS_RETURN_IF_ERROR(to.Write(size));
      TAMS_RETURN_IF_ERROR(to.Write(std::string_view(buf.data(), n)));
      TAMS_RETURN_IF_ERROR(to.Write("\r\n"));
    }
  }
  // The zero chunk and an empty trailer mark the end; without them the upstream would keep waiting
  // for more of the request.
  if (!length) TAMS_RETURN_IF_ERROR(to.Write("0\r\n\r\n"));
  return base::Ok();
}

}  // namespace

void httpReverseProxy::Impl::Serve(base::http::ServerRequest& req, base::http::ResponseWriter& w) {
  const auto* g = dynamic_cast<const GuestStream*>(&req.stream());
  // HandleConn puts only GuestStream objects into the listener, and the code below needs the local
  // address and the upstream slot they carry.
  if (g == nullptr) return;
  std::string host(req.host());
  if (host.empty()) {
    // An HTTP/1.0 request without Host: the name the guest resolved for the address it
    // connected to, or the address itself.
    const std::string ip = HostOnly(g->local());
    if (opts.reverse_name) {
      if (std::optional<proxy::PerHost::IP> a = proxy::PerHost::ParseIP(ip)) {
        pkg::tcpip::Address addr = a->len == 4
                                       ? pkg::tcpip::AddrFrom4({a->b[0], a->b[1], a->b[2], a->b[3]})
                                       : pkg::tcpip::AddrFrom16(a->b);
        host = opts.reverse_name(addr);
      }
    }
    // With no name known, the address stands in, and an IPv6 one gets its brackets back because it
    // goes into a URL.
    if (host.empty()) host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  }
  const proxy::ReverseNameFunc* dns = opts.reverse_name ? &opts.reverse_name : nullptr;
  const bool bypass = filter != nullptr && filter->TestBypass(HostOnly(host), dns);
  if (bypass) base::LogDebug("bypassing proxy for " + host + " (http)");
  // An error can come after the head or part of the body has gone to the guest, when no error
  // answer could be sent any more. Both connections are therefore closed, and the slot is emptied
  // so that no later request finds a half-used upstream.
  if (base::Status st = Forward(*g, req, w, host, bypass); !st) {
    base::LogError("http proxy error", {{"error", st.error().message()}});
    if (g->upstream.stream) g->upstream.stream->Close();
    g->SetCurrent(nullptr);
    g->upstream = {};
    g->CloseGuest();
  }
}

base::Status httpReverseProxy::Impl::Forward(const GuestStream& g, base::http::ServerRequest& req,
                                             base::http::ResponseWriter& w, const std::string& host,
                                             bool bypass) {
  const std::string dest = bypass ? WithPort80(host) : proxy_host;
  const bool dest_tls = !bypass && tls;
  const std::string key = (dest_tls ? "tls:" : "tcp:") + dest;
  GuestStream::Upstream& up = g.upstream;
  if (up.stream && up.key != key) {
    // The pointer is withdrawn before the stream is destroyed, so that a concurrent CloseUpstream
    // cannot reach it.
    g.SetCurrent(nullptr);
    up.stream->Close();
    up = {};
  }
  if (!up.stream) {
    base::http::Deadline d = base::http::Deadline::After(kUpstreamDialTimeout);
    // Only a starting value; both branches below replace it.
    base::Result<proxy::StreamPtr> s = base::Error(base::ErrorKind::kUnknown, "");
    if (opts.dial) {
      s = opts.dial(dest, dest_tls, d);
    } else {
      auto ctx = proxy::Context::WithDeadline(d);
      s = DialProxyStream(ctx.get(), dest, dest_tls);
    }
    if (!s) return s.error();
    up.key = key;
    up.stream = std::move(*s);
    up.reader = std::make_unique<base::http::MessageReader>(
        *up.stream, base::http::MessageReader::Kind::kResponse,
        base::http::MessageReader::Options{.read_timeout = kUpstreamTimeout});
  }
  // Done for a reused stream as well as a new one. The proxy may have been closed during the dial,
  // and then nothing is sent.
  if (!g.SetCurrent(up.stream.get())) {
    return base::Error(base::ErrorKind::kClosed, "reverse proxy closed");
  }
  // The request target: absolute form for the proxy, origin form for the host itself.
  std::string target = req.target();
  if (target.empty() || target.front() != '/') target = "/" + target;
  if (!bypass) target = "http://" + host + target;
  std::string head = req.method() + " " + target + " HTTP/1.1\r\n";
  head += "Host: " + std::string(req.host()) + "\r\n";
  base::http::Header out;
  CopyEndToEnd(req.header(), &out);
  // The head already has its Host line, and a second one would make the request invalid.
  out.Del("Host");
  // The guest's own Proxy-Authorization was dropped by CopyEndToEnd, so the proxy sees just the
  // configured credentials and a bypassed host sees none.
  if (!bypass && !cred.empty()) out.Set("Proxy-Authorization", cred);
  for (const auto& [k, v] : out.fields()) {
    // A CR or LF inside a field would end its line early and make the rest a line of its own, so
    // such a field is left out and the request goes on without it.
    if (k.find_first_of("\r\n:") != std::string::npos ||
        v.find_first_of("\r\n") != std::string::npos) {
      continue;
    }
    head += k + ": " + v + "\r\n";
  }
  const std::optional<uint64_t> length = req.content_length();
  // A known length takes precedence over chunked framing. A request with neither is sent without a
  // body, and SendBody is not called.
  const bool chunked =
      !length && base::http::HasToken(req.header().Get("Transfer-Encoding"), "chunked");
  if (length) head += "Content-Length: " + std::to_string(*length) + "\r\n";
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";
  // Set once for the head and the body together; SendBody does not renew it.
  up.stream->SetWriteDeadline(base::http::Deadline::After(kUpstreamTimeout));
  TAMS_RETURN_IF_ERROR(up.stream->Write(head));
  if (length || chunked) TAMS_RETURN_IF_ERROR(SendBody(req.body(), *up.stream, length));

  // The answer to HEAD may state a length though no body follows. The reader has to know this, or
  // it would wait for bytes that never come.
  const bool no_body = req.method() == "HEAD";
  base::Result<base::http::MessageHead> rh =
      up.reader->ReadHead(base::http::Deadline::After(kUpstreamTimeout), no_body);
  // Interim answers such as 100 or 103 are skipped, each wait with a fresh timeout, until the
  // final one arrives. 101 leaves the loop because no further HTTP answer follows it.
  while (rh && rh->status >= 100 && rh->status < 200 && rh->status != 101) {
    rh = up.reader->ReadHead(base::http::Deadline::After(kUpstreamTimeout), no_body);
  }
  if (!rh) return rh.error();
  if (rh->status == 101 || rh->upgrade) {
    return base::Error(base::ErrorKind::kUnimplemented, "protocol upgrade through the proxy");
  }
  CopyEndToEnd(rh->header, &w.header());
  // CopyEndToEnd left the length out, so it is set again from the parsed value. For HEAD it stays
  // out.
  if (rh->content_length && !no_body) {
    w.header().Set("Content-Length", std::to_string(*rh->content_length));
  }
  w.WriteHeader(rh->status);
  std::string buf(64 * 1024, '\0');
  for (;;) {
    TAMS_ASSIGN_OR_RETURN(size_t n, up.reader->Read(buf.data(), buf.size()));
    if (n == 0) break;
    TAMS_RETURN_IF_ERROR(w.Write(std::string_view(buf.data(), n)));
    // Flushing after each piece lets the guest see a slow or endless answer as it arrives.
    TAMS_RETURN_IF_ERROR(w.Flush());
  }
  // Otherwise the connection stays in the slot for the next request with the same key. That works
  // because the loop above has read the body to its end, so the next bytes belong to the next
  // answer.
  if (!rh->keep_alive) {
    g.SetCurrent(nullptr);
    up.stream->Close();
    up = {};
  }
  return base::Ok();
}

std::unique_ptr<httpReverseProxy> newHttpReverseProxy(const proxy::URL& url,
                                                      std::shared_ptr<const proxy::PerHost> filter,
                                                      ReverseProxyOptions opts) {
  auto impl = std::make_shared<httpReverseProxy::Impl>();
  impl->url = url;
  impl->tls = url.scheme == "https";
  impl->proxy_host = url.host;
  if (url.Port().empty()) {
    impl->proxy_host = proxy::JoinHostPort(url.Hostname(), impl->tls ? "443" : "80");
  }
  if (url.has_user) impl->cred = "Basic " + basicAuth(url.user, url.password);
  impl->filter = std::move(filter);
  impl->opts = std::move(opts);
  std::weak_ptr<httpReverseProxy::Impl> weak = impl;
  impl->server = std::make_unique<base::http::Server>(
      base::http::ServerOptions{.name = "http reverse proxy", .area = "vodu/vnet/tcpfwd"},
      [weak](base::http::ServerRequest& req, base::http::ResponseWriter& w) {
        if (auto i = weak.lock()) i->Serve(req, w);
      });
  auto ln = std::make_unique<loopListener>();
  // The raw pointer is taken before the listener moves into the server, since HandleConn needs it
  // for Put.
  impl->listener = ln.get();
  impl->server->Start(std::move(ln));
  std::unique_ptr<httpReverseProxy> rp(new httpReverseProxy());
  rp->impl_ = std::move(impl);
  return rp;
}

// Close does nothing on a second call, so an owner may close the proxy first and destroy it
// afterwards.
httpReverseProxy::~httpReverseProxy() { (void)Close(); }

void httpReverseProxy::HandleConn(std::unique_ptr<base::http::Stream> conn,
                                  std::string local_addr) {
  if (closed_.load()) {
    conn->Close();
    return;
  }
  // The callback holds its own share of the state, so the lock and the set still exist when a
  // stream ends late.
  std::shared_ptr<Impl> impl = impl_;
  auto g = std::make_unique<GuestStream>(std::move(conn), std::move(local_addr),
                                         [impl](const GuestStream* gs) {
                                           base::MutexLock l(&impl->mu);
                                           impl->live.erase(gs);
                                         });
  {
    base::MutexLock l(&impl_->mu);
    // Must come before Put: after that the server owns the stream and may destroy it at once, and
    // an insert after the erase would leave a dead pointer in the set.
    impl_->live.insert(g.get());
  }
  // A closed listener drops the connection, which closes it.
  (void)impl_->listener->Put(std::move(g));
}

base::Status httpReverseProxy::Close() {
  // The exchange lets one caller do the work. A second caller returns at once, possibly while the
  // first is still closing connections.
  if (closed_.exchange(true)) return base::Ok();
  std::vector<const GuestStream*> live;
  {
    base::MutexLock l(&impl_->mu);
    live.assign(impl_->live.begin(), impl_->live.end());
    // Each connection's upstream is closed under the lock, so none of them can go meanwhile.
    for (const GuestStream* g : live) {
      // Closing both sides frees a request that is blocked on either of them, in the upstream's
      // answer or in a read from the guest.
      g->CloseUpstream();
      g->CloseGuest();
    }
  }
  // Called without the lock, because streams destroyed during the shutdown take it in their end
  // callback.
  impl_->server->Shutdown();
  return base::Ok();
}

}  // namespace vodu::vnet::proxy
