// File: vodu/vnet/proxy/httpproxy.h
//
// Two ways out through an HTTP proxy:
//
// - `httpProxy`, the CONNECT dialer of the proxy URL schemes "http" and "https": it connects to
//   the proxy (over TLS for "https", see tlsbridge.h), asks for a tunnel with
//   "CONNECT host:port HTTP/1.1" carrying Proxy-Authorization (Basic, when the URL has user
//   information) and User-Agent "Tamsider/<version>", and returns the connection once the proxy
//   answered 200. Not a byte of the tunnel is read with the answer: a server that speaks first
//   loses nothing.
// - `httpReverseProxy`, the port-80 reverse proxy: an HTTP server without a socket of its own
//   that the guest TCP NAT hands the guest's port-80 connections to. Each request goes to the
//   proxy in absolute form ("GET http://host/path HTTP/1.1", with Proxy-Authorization), or,
//   when the host is on the bypass list, straight to the host without any proxy credentials.
//
//   RegisterHttpProxyDialers();   // once; proxy::FromURL then knows "http" and "https"
//   TAMS_ASSIGN_OR_RETURN(auto d, proxy::FromURL(url, nullptr));
//   auto conn = d->DialContext(ctx.get(), "tcp", "203.0.113.7:443");
//
//   auto rp = newHttpReverseProxy(url, filter, {.reverse_name = dns});
//   rp->HandleConn(std::move(guest_conn));   // the proxy serves it from now on
//   rp->Close();                             // ends every connection it holds
//
// The credentials of an "http" proxy travel in the clear, as HTTP proxies expect; only an
// "https" proxy keeps them from the network. They are never logged.
//
// Errors of the dialer: the proxy's TCP or TLS dial errors unchanged, "write CONNECT: ...",
// "read CONNECT: ..." (also a closed connection, and a passed deadline), "proxy CONNECT: <status
// line>" ("proxy CONNECT: 407 Proxy Authentication Required"); the proxy connection is then
// closed.
//
// Thread safety: a dialer may serve any number of dials at once. The reverse proxy's members may
// be called from any thread; it serves connections on tasks of its own.
#ifndef TAMS_VODU_VNET_PROXY_HTTPPROXY_H_
#define TAMS_VODU_VNET_PROXY_HTTPPROXY_H_

#include <atomic>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/http/stream.h"
#include "base/queue.h"
#include "vodu/vnet/proxy/proxy.h"

namespace vodu::vnet::proxy {

// The Base64 of "user:password", as HTTP Basic authentication sends it.
std::string basicAuth(const std::string& user, const std::string& password);
// "Tamsider/<short version>".
std::string ProxyUserAgent();

class httpProxy final : public proxy::Dialer {
 public:
  httpProxy(bool is_tls, std::string host, std::string auth_header)
      : isTls(is_tls),
        host(std::move(host)),
        authHeader(std::move(auth_header)),
        userAgent(ProxyUserAgent()) {}
  base::Result<proxy::StreamPtr> DialContext(proxy::Context* ctx, const std::string& network,
                                             const std::string& target) override;

  const bool isTls;
  const std::string host;  // with its port (443 with TLS, 80 without, when the URL has none)
  const std::string authHeader;
  const std::string userAgent;
};

// The factory of "http" and "https". Fails with "http proxy does not support chaining" when a
// forwarding dialer is given.
base::Result<std::unique_ptr<proxy::Dialer>> newHTTPProxy(const proxy::URL& url,
                                                          proxy::Dialer* forward);
// Registers `newHTTPProxy` for "http" and "https" (idempotent).
void RegisterHttpProxyDialers();

// An in-memory listener: `Accept` takes the next connection handed over; after `Close` it fails
// with "use of closed network connection".
class loopListener final : public base::http::Listener {
 public:
  loopListener() : ch_(0) {}
  base::Result<std::unique_ptr<base::http::Stream>> Accept() override;
  void Close() override { ch_.Close(); }
  std::string Address() const override { return "0.0.0.0:0"; }
  // Hands `conn` over, waiting until it is accepted; false (and `conn` closed) once closed.
  bool Put(std::unique_ptr<base::http::Stream> conn);

 private:
  base::Queue<std::unique_ptr<base::http::Stream>> ch_;
};

struct ReverseProxyOptions {
  // The DNS server's memory of names (may be empty: no names).
  proxy::ReverseNameFunc reverse_name;
  // Opens connections to the proxy and, for bypassed requests, to the destinations; the host's
  // TCP dialer (and the TLS bridge for an "https" proxy) when empty. For tests.
  std::function<base::Result<proxy::StreamPtr>(const std::string& hostport, bool tls,
                                               base::http::Deadline)>
      dial;
};

class httpReverseProxy {
 public:
  ~httpReverseProxy();
  // Gives one accepted guest connection to the proxy's server. A closed proxy closes it.
  // `local_addr` is the address the guest connected to ("203.0.113.7:80").
  void HandleConn(std::unique_ptr<base::http::Stream> conn, std::string local_addr);
  // Closes the server and every connection it holds, including requests in progress.
  base::Status Close();
  bool closed() const { return closed_.load(); }

 private:
  friend std::unique_ptr<httpReverseProxy> newHttpReverseProxy(
      const proxy::URL& url, std::shared_ptr<const proxy::PerHost> filter,
      ReverseProxyOptions opts);
  struct Impl;
  httpReverseProxy() = default;
  std::shared_ptr<Impl> impl_;
  std::atomic<bool> closed_{false};
};

// A reverse proxy for the proxy at `url`, with the bypass filter `filter` (may be null).
std::unique_ptr<httpReverseProxy> newHttpReverseProxy(const proxy::URL& url,
                                                      std::shared_ptr<const proxy::PerHost> filter,
                                                      ReverseProxyOptions opts);

}  // namespace vodu::vnet::proxy

#endif  // TAMS_VODU_VNET_PROXY_HTTPPROXY_H_
