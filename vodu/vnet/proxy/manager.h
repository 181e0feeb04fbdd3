// File: vodu/vnet/proxy/manager.h
//
// Outbound dialling for the guest TCP NAT. `ProxyManager` is the outbound state of one network:
// it decides, per destination port, whether the host-side connection of a guest connection is
// dialled directly, through a SOCKS5 proxy, or through an HTTP(S) proxy's CONNECT tunnel, and
// whether guest port 80 is served by the port-80 reverse proxy (httpproxy.h). Its sources are
// the configuration key `network_proxy` ("auto": follow the host's proxy settings; "none"; or a
// proxy URL) and the host's proxy settings (vodu/vzf/proxy.h), re-read by `Refresh` at start,
// when `network_proxy` changes and 100 ms after the last of a burst of settings changes.
//
//   auto pm = newProxyManager(pellitonaddr::HostNatIP4(), pellitonaddr::HostNatIP6());
//   (void)pm->Refresh();   // the start-up job "proxy settings"
//   loop->Post([&] {
//     pm->DialForward(loop, dst, 443, [](DialResult r) {
//       if (r.error) Log(r.DialText(), *r.error);  // r.sys_errno: ECONNREFUSED, ...
//       else Use(std::move(r.fd));                  // connected, non-blocking
//     });
//   });
//
// What each mode does per destination port (destinations on the bypass list, the proxy's own
// host and the host NAT addresses are always dialled directly):
//   network_proxy            port 80                     port 443         other ports
//   "auto", SOCKS on         SOCKS                       SOCKS            SOCKS
//   "auto", HTTP(S) on       reverse proxy via HTTP(S)   CONNECT (HTTPS)  direct
//   "auto", HTTP only        reverse proxy via HTTP      direct           direct
//   "auto" none on, "none"   direct                      direct           direct
//   socks5:// socks5h://     SOCKS                       SOCKS            SOCKS
//   http:// https://         reverse proxy               CONNECT          direct
//
// Contract of `DialForward`:
// - Non-blocking: a direct connect runs on `loop` (epoll), so any number of dials may wait at
//   once without a thread each; a dial through a proxy runs its exchange on a task of its own
//   (at most kMaxProxyDials at once; more fail at once, and the guest's SYN is not answered).
//   `done` runs exactly once on the loop's task: with the connected socket (non-blocking,
//   close-on-exec, with the long keep-alive of vodu/netx), or with the error, its errno (0 when
//   there is none, e.g. a proxy's refusal of the tunnel) and the dial text of the last address
//   tried ("127.0.0.1:8080", "[::1]:8080"). When the loop stops first, `done` runs with
//   kCancelled as the loop destroys its items (a proxied dial is then cancelled).
// - Errors of a proxied dial read "via proxy: ..." and have `via_proxy` set; the errno of the
//   cause stays visible (a proxy port that refuses gives ECONNREFUSED).
// - One deadline of `timeout` covers every attempt (the loop's clock for a direct dial, real
//   time for a proxied one); when it passes, the error is ETIMEDOUT.
// - A refused (ECONNREFUSED) first attempt with an alternative is tried once more on the
//   alternative ("TCP forward [%v] dial retry host" at level debug).
//
// `Refresh` builds every dialer, the bypass filter and (when required) the reverse proxy aside
// and swaps them in together at its end: a refresh that fails changes nothing, so traffic never
// goes direct past a proxy that the previous settings required.
//
// Credentials are never logged ("got proxy settings" leaves the passwords out, URLs are logged
// in their redacted form).
//
// Thread safety: `DialForward` on `loop`'s task; the rest any thread.
#ifndef TAMS_VODU_VNET_PROXY_MANAGER_H_
#define TAMS_VODU_VNET_PROXY_MANAGER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "base/task.h"
#include "base/thread_annotations.h"
#include "pkg/tcpip/address.h"
#include "vodu/syncx/broadcaster.h"
#include "vodu/syncx/debounce.h"
#include "vodu/vmconfig/vmconfig.h"
#include "vodu/vnet/proxy/httpproxy.h"
#include "vodu/vnet/proxy/proxy.h"
#include "vodu/vnet/relay/loop.h"
#include "vodu/vzf/proxy.h"

namespace vodu::vnet::proxy {

inline constexpr std::chrono::seconds kDialTimeout{30};
// Dials through a proxy that may run at once (each holds a task while it negotiates).
inline constexpr size_t kMaxProxyDials = 512;
// The trailing debounce of the host's proxy-settings changes.
inline constexpr std::chrono::milliseconds kProxyChangeDebounce{100};

// What a dial dialled, for log lines ("127.0.0.1:8080", "[::1]:8080"): a direct dial keeps the
// address and port, and the text is made only when a line asks for it; a proxied dial keeps the
// text it gave the proxy.
struct DialTarget {
  pkg::tcpip::Address addr;
  uint16_t port = 0;
  std::string text;  // a proxied dial's
  std::string String() const;
};

struct DialResult {
  base::UniqueFd fd;
  DialTarget dialled;
  std::string DialText() const { return dialled.String(); }
  std::optional<base::Error> error;
  int sys_errno = 0;
  // The dial went through a proxy (its failure is the proxy path's).
  bool via_proxy = false;
  // `fd` is a TCP socket (false for the local end of a TLS tunnel to an "https" proxy, on which
  // no TCP option applies).
  bool host_tcp = true;
  // `fd` is non-blocking already (a direct dial's socket).
  bool nonblocking = false;
};

// Where the manager's inputs come from; each empty member means the service's own.
struct ProxyManagerOptions {
  // The host's proxy settings (vzf::SwextProxyGetSettings).
  std::function<base::Result<vzf::SwextProxySettings>(bool need_auth)> get_settings;
  // Tokens of host proxy-settings changes (vzf::bridge::SwextProxyChangesChan()).
  base::Queue<base::Token>* settings_changes = nullptr;
  // The configuration (vmconfig::Get) and its change broadcaster (vmconfig::Changes()).
  std::function<base::Result<std::shared_ptr<const vmconfig::VmConfig>>()> get_config;
  syncx::Broadcaster<vmconfig::VmConfigChange>* config_changes = nullptr;
  // The debounce's clock; the real one when null.
  base::Clock* clock = nullptr;
  // Opens the reverse proxy's upstream connections (tests); the host's when empty.
  decltype(ReverseProxyOptions::dial) reverse_proxy_dial;
};

// "198.19.248.2:80", "[fd07:b51a:cc66:f0::2]:80".
std::string JoinHostPort(const pkg::tcpip::Address& addr, uint16_t port);

class ProxyManager {
 public:
  // Subscribes to configuration changes and starts the monitor task; everything is direct
  // until the first `Refresh`.
  ProxyManager(pkg::tcpip::Address host_nat4, pkg::tcpip::Address host_nat6,
               ProxyManagerOptions opts = {});
  ~ProxyManager();  // Close()
  ProxyManager(const ProxyManager&) = delete;
  ProxyManager& operator=(const ProxyManager&) = delete;

  void DialForward(relay::EventLoop* loop, const pkg::tcpip::Address& addr, uint16_t port,
                   std::function<void(DialResult)> done,
                   std::chrono::nanoseconds timeout = kDialTimeout) const;

  // Reads the settings and rebuilds the dialers, the filter and the reverse proxy. Errors: "get
  // proxy settings: ...", "create SOCKS proxy: ...", "create HTTPS proxy: ...", the proxy URL's
  // parse error, "proxy: unknown scheme: ..."; nothing changes then.
  base::Status Refresh() TAMS_LOCKS_EXCLUDED(httpMu_, dialerMu_);
  // Ends the monitor task and the reverse proxy. Idempotent.
  base::Status Close() TAMS_LOCKS_EXCLUDED(httpMu_);

  // The DNS server's memory of names, for the bypass tests (none until set).
  void SetDnsServer(proxy::ReverseNameFunc reverse_name) TAMS_LOCKS_EXCLUDED(dnsMu_);

  // Whether guest port 80 goes through the reverse proxy, and the proxy (read together).
  struct HttpState {
    bool requiresHttpProxy = false;
    std::shared_ptr<httpReverseProxy> httpRevProxy;
  };
  HttpState HttpProxyState() const TAMS_LOCKS_EXCLUDED(httpMu_);
  bool RequiresHttpProxy() const { return HttpProxyState().requiresHttpProxy; }
  const pkg::tcpip::Address& HostNatIP4() const { return host_nat4_; }
  const pkg::tcpip::Address& HostNatIP6() const { return host_nat6_; }

  // Refreshes started by the monitor (tests).
  uint64_t MonitorRefreshesForTesting() const { return monitor_refreshes_.load(); }
  // Proxied dials running now.
  size_t ProxyDialsForTesting() const { return proxy_dials_->load(); }

  // The dialers of one refresh, swapped in whole.
  struct Dialers {
    std::shared_ptr<proxy::Dialer> all, http, https;
    std::shared_ptr<const proxy::PerHost> filter;
  };
  Dialers DialersForTesting() const TAMS_LOCKS_EXCLUDED(dialerMu_) {
    base::MutexLock l(&dialerMu_);
    return dialers_;
  }

 private:
  base::Result<std::optional<proxy::URL>> updateDialers(const vzf::SwextProxySettings& s,
                                                        Dialers* out) const;
  void monitorChanges();
  proxy::ReverseNameFunc dnsServer() const TAMS_LOCKS_EXCLUDED(dnsMu_);

  const pkg::tcpip::Address host_nat4_;
  const pkg::tcpip::Address host_nat6_;
  ProxyManagerOptions opts_;

  mutable base::Mutex dialerMu_;
  Dialers dialers_ TAMS_GUARDED_BY(dialerMu_);

  mutable base::Mutex httpMu_;
  bool requiresHttpProxy_ TAMS_GUARDED_BY(httpMu_) = false;
  std::shared_ptr<httpReverseProxy> httpRevProxy_ TAMS_GUARDED_BY(httpMu_);
  bool closed_ TAMS_GUARDED_BY(httpMu_) = false;

  mutable base::Mutex dnsMu_;
  proxy::ReverseNameFunc dns_ TAMS_GUARDED_BY(dnsMu_);

  std::shared_ptr<base::Queue<vmconfig::VmConfigChange>> vmconfigCh_;
  base::Queue<base::Token> stopCh_{0};
  std::unique_ptr<syncx::FuncDebounce> debounce_;
  base::Task monitor_;
  std::atomic<uint64_t> monitor_refreshes_{0};
  // Shared with the dial tasks, which may outlive the manager by the end of their exchange.
  std::shared_ptr<std::atomic<size_t>> proxy_dials_ = std::make_shared<std::atomic<size_t>>(0);
};

std::unique_ptr<ProxyManager> newProxyManager(pkg::tcpip::Address host_nat4,
                                              pkg::tcpip::Address host_nat6,
                                              ProxyManagerOptions opts = {});

}  // namespace vodu::vnet::proxy

#endif  // TAMS_VODU_VNET_PROXY_MANAGER_H_
