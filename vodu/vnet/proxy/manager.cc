#include "vodu/vnet/proxy/manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "vodu/netx/netx.h"
#include "vodu/vnet/proxy/socks/socks.h"
#include "vodu/vzf/bridge/callbacks.h"

namespace vodu::vnet::proxy {

namespace tcpip = pkg::tcpip;

namespace {

tcpip::Address Loopback4() { return tcpip::AddrFrom4({127, 0, 0, 1}); }
tcpip::Address Loopback6() {
  std::array<uint8_t, 16> b{};
  b[15] = 1;
  return tcpip::AddrFrom16(b);
}

socklen_t ToSockaddr(const tcpip::Address& a, uint16_t port, sockaddr_storage* ss) {
  *ss = {};
  if (a.Len() == 4) {
    auto* s = reinterpret_cast<sockaddr_in*>(ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    std::memcpy(&s->sin_addr, a.AsSlice().data(), 4);
    return sizeof *s;
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(port);
  std::memcpy(&s->sin6_addr, a.AsSlice().data(), 16);
  return sizeof *s;
}

bool IsLoopback(const tcpip::Address& a);

class Dial final : public relay::LoopItem {
 public:
  Dial(tcpip::Address addr, std::optional<tcpip::Address> alt, uint16_t port,
       std::function<void(DialResult)> done)
      : addr_(std::move(addr)), alt_(std::move(alt)), port_(port), done_(std::move(done)) {}

  ~Dial() override {
    if (done_) Report(base::Error(base::ErrorKind::kCancelled, "dial: loop stopped"), 0);
  }

  void Start(std::chrono::nanoseconds timeout) {
    deadline_ = loop()->clock()->DeadlineAfter(timeout);
    Attempt();
  }

  void OnReady(uint32_t events) override {
    if (!fd_.valid()) return;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    // Writable without an error is a completed connect; any other wake-up may come before it.
    if (err == 0 && (events & EPOLLOUT) == 0) {
      // A wake-up before the outcome: still connecting unless the socket has a peer.
      sockaddr_storage peer;
      socklen_t pl = sizeof peer;
      if (getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) {
        if (errno == ENOTCONN) return;
        err = errno;
      }
    }
    Outcome(err);
  }

  void OnTimer() override {
    Report(base::Error::FromErrno(ETIMEDOUT, "dial tcp " + Text()), ETIMEDOUT);
  }

 private:
  std::string Text() const { return JoinHostPort(addr_, port_); }

  void Attempt() {
    sockaddr_storage ss;
    const socklen_t sl = ToSockaddr(addr_, port_, &ss);
    fd_.reset(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd_.valid()) {
      const int e = errno;
      return Report(base::Error::FromErrno(e, "dial tcp " + Text()), e);
    }
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&ss), sl) == 0) return Outcome(0);
    if (errno != EINPROGRESS) return Outcome(errno);
    // A loopback handshake (or refusal) has mostly completed inside the call that started it:
    // then the outcome is known without a turn through epoll or a timer.
    // A peer means connected (one call for the usual case); without one, the socket's error
    // tells a refusal from a handshake still under way.
    sockaddr_storage peer;
    socklen_t pl = sizeof peer;
    if (getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &pl) == 0) return Outcome(0);
    if (errno != ENOTCONN) return Outcome(errno);
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Outcome(err);
    // Still connecting. Added edge-triggered now, the descriptor reports a connect that
    // completed since the look above at once.
    if (auto st = loop()->Watch(fd_.get(), this, EPOLLOUT | EPOLLERR | EPOLLHUP); !st) {
      return Report(st.error(), 0);
    }
    watched_ = true;
    // The deadline runs from the start of the dial, across a retry on the other loopback.
    if (!timer_set_) {
      loop()->SetTimer(this, deadline_);
      timer_set_ = true;
    }
  }

  // Takes the descriptor out of the epoll set when it is there.
  void StopWatching() {
    if (watched_ && fd_.valid() && loop() != nullptr) loop()->Unwatch(fd_.get());
    watched_ = false;
  }

  void Outcome(int err) {
    if (err == 0) {
      StopWatching();
      // The dial knows its peer: no look-ups of the socket's kind and peer. A loopback peer gets
      // no keep-alive, which the new socket already has.
      if (!IsLoopback(addr_)) netx::SetLongKeepaliveTcpFd(fd_.get(), false);
      DialResult r{.fd = std::move(fd_), .dialled = {addr_, port_}, .nonblocking = true};
      return Deliver(std::move(r));
    }
    if (err == ECONNREFUSED && alt_.has_value()) {
      base::LogDebug("TCP forward [" + Text() + "] dial retry host");
      StopWatching();
      fd_.reset();
      addr_ = *std::exchange(alt_, std::nullopt);
      return Attempt();
    }
    Report(base::Error::FromErrno(err, "dial tcp " + Text()), err);
  }

  void Report(base::Error e, int err) {
    StopWatching();
    fd_.reset();
    DialResult r{.dialled = {addr_, port_}, .error = std::move(e), .sys_errno = err};
    Deliver(std::move(r));
  }

  void Deliver(DialResult r) {
    auto done = std::move(done_);
    done_ = nullptr;
    if (loop() != nullptr && loop()->Find(id()) == this) loop()->Remove(id());
    if (done) done(std::move(r));
  }

  tcpip::Address addr_;
  std::optional<tcpip::Address> alt_;
  const uint16_t port_;
  std::function<void(DialResult)> done_;
  base::UniqueFd fd_;
  base::TimePoint deadline_{};
  bool watched_ = false;    // fd_ is in the loop's epoll set
  bool timer_set_ = false;  // the deadline is armed
};

// A dial through a proxy: the exchange runs on a task of its own, the result comes back to the
// loop, where this item delivers it. The item goes with the loop: a loop that stops first
// cancels the exchange and reports kCancelled.
// Where a dial task sends its result: the loop and the item, while the item lives. The item's
// end (on the loop's task, also when the loop stops) clears it, so that a task that finishes
// later never touches a loop that may be gone.
struct Mailbox {
  base::Mutex mu;
  relay::EventLoop* loop TAMS_GUARDED_BY(mu) = nullptr;
  uint64_t id TAMS_GUARDED_BY(mu) = 0;
};

class ProxyDial final : public relay::LoopItem {
 public:
  ProxyDial(std::string text, std::shared_ptr<proxy::Context> ctx, std::shared_ptr<Mailbox> mailbox,
            std::function<void(DialResult)> done)
      : text_(std::move(text)),
        ctx_(std::move(ctx)),
        mailbox_(std::move(mailbox)),
        done_(std::move(done)) {}
  ~ProxyDial() override {
    {
      base::MutexLock l(&mailbox_->mu);
      mailbox_->loop = nullptr;
    }
    ctx_->Cancel();
    if (done_) {
      DialResult r{.dialled = {.text = text_},
                   .error = base::Error(base::ErrorKind::kCancelled, "dial: loop stopped")};
      std::exchange(done_, nullptr)(std::move(r));
    }
  }
  void OnReady(uint32_t) override {}
  void Deliver(DialResult r) {
    auto done = std::exchange(done_, nullptr);
    loop()->Remove(id());
    if (done) done(std::move(r));
  }

 private:
  const std::string text_;
  const std::shared_ptr<proxy::Context> ctx_;
  const std::shared_ptr<Mailbox> mailbox_;
  std::function<void(DialResult)> done_;
};

// The descriptor of a proxied connection: the TCP socket under a SOCKS connection, or the
// socket behind any other stream (a plain tunnel's TCP socket, a TLS tunnel's local end).
base::Result<base::UniqueFd> TakeFd(proxy::StreamPtr s) {
  if (auto* sc = dynamic_cast<proxy::socks::Conn*>(s.get())) {
    proxy::StreamPtr inner = sc->Release();
    s = std::move(inner);
  }
  if (s == nullptr || s->NativeHandle() < 0) {
    return base::Error(base::ErrorKind::kInternal, "proxy connection without a descriptor");
  }
  // The stream closes its own descriptor; the duplicate keeps the connection.
  base::UniqueFd fd(::fcntl(s->NativeHandle(), F_DUPFD_CLOEXEC, 0));
  if (!fd.valid()) return base::Error::FromErrno(errno, "dup");
  return fd;
}

bool IsTcpSocket(int fd) {
  int domain = 0;
  socklen_t len = sizeof domain;
  return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 &&
         (domain == AF_INET || domain == AF_INET6);
}

bool IsLoopback(const tcpip::Address& a) { return a == Loopback4() || a == Loopback6(); }

}  // namespace

std::string DialTarget::String() const { return text.empty() ? JoinHostPort(addr, port) : text; }

std::string JoinHostPort(const tcpip::Address& addr, uint16_t port) {
  const std::string a = addr.String();
  if (a.find(':') != std::string::npos) return "[" + a + "]:" + std::to_string(port);
  return a + ":" + std::to_string(port);
}

void ProxyManager::DialForward(relay::EventLoop* loop, const tcpip::Address& addr, uint16_t port,
                               std::function<void(DialResult)> done,
                               std::chrono::nanoseconds timeout) const {
  tcpip::Address target = addr;
  std::optional<tcpip::Address> alt;
  if (addr == host_nat4_) {
    target = Loopback4();
    alt = Loopback6();
  } else if (addr == host_nat6_) {
    target = Loopback6();
    alt = Loopback4();
  }
  std::shared_ptr<proxy::Dialer> dialer;
  std::shared_ptr<const proxy::PerHost> filter;
  // Loopback destinations (the host NAT addresses) are never proxied.
  if (!IsLoopback(target)) {
    base::MutexLock l(&dialerMu_);
    dialer = port == 80 ? dialers_.http : port == 443 ? dialers_.https : dialers_.all;
    filter = dialers_.filter;
  }
  if (dialer != nullptr && filter != nullptr) {
    const proxy::ReverseNameFunc dns = dnsServer();
    if (filter->TestBypass(target.String(), dns ? &dns : nullptr)) {
      base::LogDebug("bypassing proxy for " + target.String() + " (dial)");
      dialer = nullptr;
    }
  }
  if (dialer == nullptr) {
    auto d = std::make_unique<Dial>(std::move(target), std::move(alt), port, std::move(done));
    Dial* raw = d.get();
    loop->Add(std::move(d));
    raw->Start(timeout);
    return;
  }
  const std::string text = JoinHostPort(target, port);
  if (proxy_dials_->fetch_add(1) >= kMaxProxyDials) {
    proxy_dials_->fetch_sub(1);
    done(DialResult{
        .dialled = {.text = text},
        .error =
            base::Error(base::ErrorKind::kUnavailable, "too many proxied dials").Wrap("via proxy"),
        .via_proxy = true});
    return;
  }
  auto ctx = proxy::Context::WithDeadline(base::http::Deadline::After(
      std::chrono::duration_cast<base::http::Deadline::Clock::duration>(timeout)));
  auto mailbox = std::make_shared<Mailbox>();
  auto item = std::make_unique<ProxyDial>(text, ctx, mailbox, std::move(done));
  const uint64_t id = loop->Add(std::move(item));
  {
    base::MutexLock l(&mailbox->mu);
    mailbox->loop = loop;
    mailbox->id = id;
  }
  base::StartTask("tcp proxy dial", "vodu/vnet/tcpfwd",
                  [mailbox, ctx, dialer, text, count = proxy_dials_] {
                    DialResult r{.dialled = {.text = text}, .via_proxy = true};
                    base::Result<proxy::StreamPtr> c = dialer->DialContext(ctx.get(), "tcp", text);
                    base::Result<base::UniqueFd> fd =
                        c ? TakeFd(std::move(*c)) : base::Result<base::UniqueFd>(c.error());
                    if (fd) {
                      r.host_tcp = IsTcpSocket(fd->get());
                      if (r.host_tcp) netx::SetLongKeepaliveFd(fd->get());
                      r.fd = std::move(*fd);
                    } else {
                      r.sys_errno = fd.error().sys_errno();
                      r.error = fd.error().Wrap("via proxy");
                    }
                    count->fetch_sub(1);
                    // A loop whose item is gone (it stopped, and the item reported the cancellation) gets
                    // nothing; the connection closes with the result here.
                    auto res = std::make_shared<DialResult>(std::move(r));
                    base::MutexLock l(&mailbox->mu);
                    if (relay::EventLoop* loop = mailbox->loop) {
                      loop->Post([loop, id = mailbox->id, res] {
                        if (auto* it = dynamic_cast<ProxyDial*>(loop->Find(id)))
                          it->Deliver(std::move(*res));
                      });
                    }
                  })
      .Detach();
}

namespace {

std::string PortText(int64_t p) { return std::to_string(p); }

nlohmann::json SettingsForLog(const vzf::SwextProxySettings& s) {
  return {{"HTTPEnable", s.HTTPEnable},
          {"HTTPProxy", s.HTTPProxy},
          {"HTTPPort", s.HTTPPort},
          {"HTTPUser", s.HTTPUser},
          {"HTTPSEnable", s.HTTPSEnable},
          {"HTTPSProxy", s.HTTPSProxy},
          {"HTTPSPort", s.HTTPSPort},
          {"HTTPSUser", s.HTTPSUser},
          {"SOCKSEnable", s.SOCKSEnable},
          {"SOCKSProxy", s.SOCKSProxy},
          {"SOCKSPort", s.SOCKSPort},
          {"SOCKSUser", s.SOCKSUser},
          {"ExceptionsList", s.ExceptionsList}};
}

// Adds the proxy's own host to the filter: connections to the proxy never go through it.
base::Status excludeProxyHost(proxy::PerHost* filter, const std::string& text) {
  if (filter == nullptr) return base::Ok();
  std::string host, port;
  if (base::Status st = proxy::SplitHostPort(text, &host, &port); !st) {
    if (!st.error().Is(proxy::kErrMissingPort)) return st;
    host = text;
  }
  base::LogDebug("adding host to proxy exclusion list", {{"host", host}});
  filter->AddFromString(host);
  return base::Ok();
}

proxy::URL SystemURL(const std::string& host, int64_t port, const std::string& user,
                     const std::string& password) {
  proxy::URL u;
  u.scheme = "http";
  u.host = proxy::JoinHostPort(host, PortText(port));
  if (!user.empty()) {
    u.has_user = true;
    u.user = user;
    u.has_password = true;
    u.password = password;
  }
  return u;
}

}  // namespace

ProxyManager::ProxyManager(tcpip::Address host_nat4, tcpip::Address host_nat6,
                           ProxyManagerOptions opts)
    : host_nat4_(std::move(host_nat4)), host_nat6_(std::move(host_nat6)), opts_(std::move(opts)) {
  RegisterHttpProxyDialers();
  if (!opts_.get_settings) opts_.get_settings = vzf::SwextProxyGetSettings;
  if (opts_.settings_changes == nullptr) {
    opts_.settings_changes = &vzf::bridge::SwextProxyChangesChan();
  }
  if (!opts_.get_config) opts_.get_config = vmconfig::Get;
  if (opts_.config_changes == nullptr) opts_.config_changes = &vmconfig::Changes();
  if (opts_.clock == nullptr) opts_.clock = base::Clock::Real();
  vmconfigCh_ = opts_.config_changes->Subscribe();
  debounce_ = std::make_unique<syncx::FuncDebounce>(
      kProxyChangeDebounce,
      [this] {
        monitor_refreshes_++;
        if (base::Status st = Refresh(); !st) {
          base::LogError("failed to refresh proxy settings (sys settings change)",
                         {{"error", st.error().message()}});
        }
      },
      opts_.clock, "proxy settings debounce");
  monitor_ = base::StartTask("proxy monitor", "vodu/vnet/tcpfwd", [this] { monitorChanges(); });
}

ProxyManager::~ProxyManager() {
  (void)Close();
  if (monitor_.joinable()) monitor_.Join();
  debounce_.reset();
}

void ProxyManager::monitorChanges() {
  for (bool run = true; run;) {
    base::Select()
        .Receive(stopCh_, [&](std::optional<base::Token>) { run = false; })
        .Receive(*vmconfigCh_,
                 [&](std::optional<vmconfig::VmConfigChange> c) {
                   if (!c) {
                     run = false;
                     return;
                   }
                   if (c->Old.NetworkProxy == c->New.NetworkProxy) return;
                   monitor_refreshes_++;
                   if (base::Status st = Refresh(); !st) {
                     base::LogError("failed to refresh proxy settings (config change)",
                                    {{"error", st.error().message()}});
                   }
                 })
        .Receive(*opts_.settings_changes,
                 [&](std::optional<base::Token> t) {
                   if (t) debounce_->Call();
                 })
        .Wait();
  }
}

base::Result<std::optional<proxy::URL>> ProxyManager::updateDialers(
    const vzf::SwextProxySettings& s, Dialers* out) const {
  auto filter = std::make_shared<proxy::PerHost>();
  for (const std::string& e : s.ExceptionsList) {
    base::LogDebug("adding host to proxy exclusion list", {{"host", e}});
    filter->AddFromString(e);
  }
  TAMS_ASSIGN_OR_RETURN(std::shared_ptr<const vmconfig::VmConfig> cfg, opts_.get_config());
  const std::string mode = cfg->NetworkProxy;
  std::optional<proxy::URL> url;
  auto exclude = [&](const std::string& hostport, bool warn) {
    if (base::Status st = excludeProxyHost(filter.get(), hostport); !st) {
      (warn ? base::LogWarn : base::LogError)("failed to exclude proxy host from filter",
                                              {{"error", st.error().message()}});
    }
  };
  if (mode == "auto") {
    if (s.SOCKSEnable) {
      base::LogInfo("using proxy: socks", {{"host", s.SOCKSProxy}, {"port", s.SOCKSPort}});
      const std::string addr = proxy::JoinHostPort(s.SOCKSProxy, PortText(s.SOCKSPort));
      proxy::Auth auth;
      if (!s.SOCKSUser.empty()) auth = {s.SOCKSUser, s.SOCKSPassword};
      std::shared_ptr<proxy::Dialer> d = proxy::SOCKS5("tcp", addr, &auth, nullptr);
      out->all = out->http = out->https = d;
      proxy::URL u;
      u.scheme = "socks5";
      u.host = addr;
      if (!s.SOCKSUser.empty()) {
        u.has_user = u.has_password = true;
        u.user = s.SOCKSUser;
        u.password = s.SOCKSPassword;
      }
      exclude(addr, false);
      out->filter = filter;
      return std::optional<proxy::URL>(u);
    }
    if (s.HTTPSEnable) {
      base::LogInfo("using proxy: https", {{"host", s.HTTPSProxy}, {"port", s.HTTPSPort}});
      proxy::URL u = SystemURL(s.HTTPSProxy, s.HTTPSPort, s.HTTPSUser, s.HTTPSPassword);
      base::Result<std::unique_ptr<proxy::Dialer>> d = proxy::FromURL(u, nullptr);
      if (!d) return d.error().Wrap("create HTTPS proxy");
      exclude(u.host, false);
      out->https = std::move(*d);
      url = u;
    }
    if (s.HTTPEnable) {
      base::LogInfo("using proxy: http", {{"host", s.HTTPProxy}, {"port", s.HTTPPort}});
      proxy::URL u = SystemURL(s.HTTPProxy, s.HTTPPort, s.HTTPUser, s.HTTPPassword);
      base::Result<std::unique_ptr<proxy::Dialer>> d = proxy::FromURL(u, nullptr);
      if (!d) return d.error();
      exclude(u.host, true);
      out->http = std::move(*d);
      url = u;
    }
    if (url) {
      out->filter = filter;
      return url;
    }
    base::LogInfo("using proxy: none");
    return std::optional<proxy::URL>();
  }
  if (mode == "none") {
    base::LogInfo("using proxy: none (override)");
    return std::optional<proxy::URL>();
  }
  TAMS_ASSIGN_OR_RETURN(proxy::URL u, proxy::ParseURL(mode));
  base::LogInfo("using proxy: override",
                {{"scheme", u.scheme}, {"host", u.Hostname()}, {"port", u.Port()}});
  TAMS_ASSIGN_OR_RETURN(std::unique_ptr<proxy::Dialer> made, proxy::FromURL(u, nullptr));
  std::shared_ptr<proxy::Dialer> d = std::move(made);
  if (u.scheme == "socks5h") u.scheme = "socks5";
  if (u.scheme == "socks5") {
    out->all = out->http = out->https = d;
  } else {
    out->http = out->https = d;
  }
  exclude(u.host, false);
  out->filter = filter;
  return std::optional<proxy::URL>(u);
}

base::Status ProxyManager::Refresh() {
  TAMS_ASSIGN_OR_RETURN(std::shared_ptr<const vmconfig::VmConfig> cfg, opts_.get_config());
  const bool need_auth = cfg->NetworkProxy == "auto";
  base::Result<vzf::SwextProxySettings> s = opts_.get_settings(need_auth);
  if (!s) return s.error().Wrap("get proxy settings");
  base::LogDebug("got proxy settings", {{"settings", SettingsForLog(*s).dump()}});
  // Everything is built aside first: a failure below leaves the running state untouched.
  Dialers next;
  TAMS_ASSIGN_OR_RETURN(std::optional<proxy::URL> url, updateDialers(*s, &next));
  const bool required = url && (url->scheme == "http" || url->scheme == "https");
  std::shared_ptr<httpReverseProxy> previous;
  {
    base::MutexLock hl(&httpMu_);
    if (closed_) return base::Ok();
    base::MutexLock dl(&dialerMu_);
    if (required) {
      previous = std::exchange(httpRevProxy_, std::shared_ptr<httpReverseProxy>(newHttpReverseProxy(
                                                  *url, next.filter,
                                                  {.reverse_name =
                                                       [this](const tcpip::Address& a) {
                                                         proxy::ReverseNameFunc dns = dnsServer();
                                                         return dns ? dns(a) : std::string();
                                                       },
                                                   .dial = opts_.reverse_proxy_dial})));
    }
    requiresHttpProxy_ = required;
    dialers_ = std::move(next);
  }
  // The replaced proxy cuts its connections (also requests in progress); the guest reconnects.
  if (previous) (void)previous->Close();
  return base::Ok();
}

base::Status ProxyManager::Close() {
  std::shared_ptr<httpReverseProxy> rp;
  {
    base::MutexLock l(&httpMu_);
    if (closed_) return base::Ok();
    closed_ = true;
    rp = std::move(httpRevProxy_);
    requiresHttpProxy_ = false;
  }
  if (rp) (void)rp->Close();
  stopCh_.Close();
  opts_.config_changes->Unsubscribe(vmconfigCh_);
  return base::Ok();
}

void ProxyManager::SetDnsServer(proxy::ReverseNameFunc reverse_name) {
  base::MutexLock l(&dnsMu_);
  dns_ = std::move(reverse_name);
}

proxy::ReverseNameFunc ProxyManager::dnsServer() const {
  base::MutexLock l(&dnsMu_);
  return dns_;
}

ProxyManager::HttpState ProxyManager::HttpProxyState() const {
  base::MutexLock l(&httpMu_);
  return {requiresHttpProxy_, httpRevProxy_};
}

std::unique_ptr<ProxyManager> newProxyManager(tcpip::Address host_nat4, tcpip::Address host_nat6,
                                              ProxyManagerOptions opts) {
  return std::make_unique<ProxyManager>(std::move(host_nat4), std::move(host_nat6),
                                        std::move(opts));
}

}  // namespace vodu::vnet::proxy
