/*
 * Carries connections made to a host TCP port or Unix socket into the guest. A Start function
 * opens the listener and gives it to Serve, which puts an Acceptor on the event loop. For each
 * client the Acceptor first takes a place in the descriptor account, then accepts and calls the
 * forward's handleConn, which checks the peer, dials the guest stack or a VM socket and starts a
 * relay pump. The place travels with the connection into the pump's on_done callback; once a place
 * is free again, Resumer posts to the loop and an Acceptor stopped at its share goes on.
 */
#include "vodu/vnet/tcpfwd/hostfwd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "base/log.h"
#include "base/mutex.h"
#include "pkg/tcpip/network/ipv4/ipv4.h"
#include "pkg/tcpip/network/ipv6/ipv6.h"
#include "vodu/netx/netx.h"
#include "vodu/vnet/fdaccount/fdaccount.h"
#include "vodu/vnet/netutil/netutil.h"
#include "vodu/vnet/relay/pump.h"
#include "vodu/vnet/sockets/sockets.h"
#include "vodu/vnet/tcpfwd/stackdial.h"

namespace vodu::vnet::tcpfwd {

namespace tcpip = pkg::tcpip;

namespace {

constexpr auto kGuestDialTimeout = std::chrono::seconds(30);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// With a retry every 100 ms, a shortage that lasts a minute means about 600 failed accepts but one
// warning.
constexpr auto kOutOfFdsWarnPeriod = std::chrono::seconds(60);

struct HostPort {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

base::Result<HostPort> ParseHostPort(const std::string& text) {
  auto bad = [&] {
    return base::Error(base::ErrorKind::kInvalidArgument, "invalid address " + text);
  };
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return bad();
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    // First and last colon must be the same one, which turns back an IPv6 address without
    // brackets.
    if (colon == std::string::npos || text.find(':') != colon) return bad();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Five digits at most keep stoul from overflowing; 99999 gets past this check and is refused by
  // the one on 65535.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return bad();
  }
  const unsigned long p = std::stoul(port);
  if (p > 65535) return bad();
  HostPort hp;
  if (host.empty()) host = "0.0.0.0";
  auto* s4 = reinterpret_cast<sockaddr_in*>(&hp.ss);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&hp.ss);
  if (inet_pton(AF_INET, host.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(p));
    hp.len = sizeof *s4;
  } else if (inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(p));
    hp.len = sizeof *s6;
  } else {
    return bad();
  }
  return hp;
}

bool IsLoopback(const sockaddr_storage& ss, bool mapped_too) {
  if (ss.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr) >> 24) == 127;
  }
  if (ss.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    return mapped_too && IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return false;
}

std::string SockaddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "unix";
}

std::string FullText(const tcpip::FullAddress& a) {
  const std::string s = a.addr.String();
  if (s.find(':') != std::string::npos) return "[" + s + "]:" + std::to_string(a.port);
  return s + ":" + std::to_string(a.port);
}

// Asks the socket rather than the address text, since a listener on port 0 has its port picked by
// the kernel. Gives 0 on failure or for a socket that is not IP.
uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

bool PeerIsOwnUid(int fd) {
  ucred uc{};
  socklen_t len = sizeof uc;
  // The kernel records the peer's credentials for a Unix socket at connect time; when they cannot
  // be read, the peer counts as another user.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0) return false;
  return uc.uid == geteuid();
}

}  // namespace

// Tells a paused acceptor on its loop that a connection ended somewhere, until the acceptor goes.
class Resumer {
 public:
  Resumer(relay::EventLoop* loop, uint64_t id) : loop_(loop), id_(id) {}
  void Fire() TAMS_LOCKS_EXCLUDED(mu_);
  void Forget() TAMS_LOCKS_EXCLUDED(mu_) {
    base::MutexLock l(&mu_);
    loop_ = nullptr;
  }

 private:
  base::Mutex mu_;
  relay::EventLoop* loop_ TAMS_GUARDED_BY(mu_);
  const uint64_t id_;
};

// The listener on its loop. Every accepted connection holds a place in the forward's share of
// the descriptor account until it ends; a forward without a place takes its listener out of
// the poll set (the kernel's backlog holds or refuses new clients meanwhile) and puts it back
// once a connection ends.
class Acceptor final : public relay::LoopItem {
 public:
  Acceptor(base::UniqueFd fd, std::string unix_path, std::shared_ptr<fdaccount::Inbound> inbound,
           size_t cost, StreamHostForward::Handler handle)
      : fd_(std::move(fd)),
        unix_path_(std::move(unix_path)),
        inbound_(std::move(inbound)),
        cost_(cost),
        handle_(std::move(handle)) {}
  ~Acceptor() override {
    // Cut off first, so that a connection ending later no longer reaches for the loop.
    if (resumer_) resumer_->Forget();
    if (loop() != nullptr && watched_) loop()->Unwatch(fd_.get());
    fd_.reset();
    if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
  }

  base::Status Start() {
    // Not done in the constructor: loop() and id() have meaning only after Serve has added the
    // item to the loop.
    resumer_ = std::make_shared<Resumer>(loop(), id());
    TAMS_RETURN_IF_ERROR(loop()->Watch(fd_.get(), this, EPOLLIN));
    watched_ = true;
    return base::Ok();
  }

  // Accepts until the backlog is empty, the share is used up or accept fails. paused_ and full_
  // each have their own way back, OnTimer and Resume, so a call in either state does nothing.
  void OnReady(uint32_t) override {
    if (paused_ || full_) return;
    for (;;) {
      // Taken before accept, so no client is accepted without a place; when accept fails, `place`
      // is dropped at the end of the pass. The weak pointer lets a connection outlive the acceptor
      // without keeping its Resumer.
      std::shared_ptr<void> place = inbound_->Admit(cost_, [r = std::weak_ptr<Resumer>(resumer_)] {
        if (auto p = r.lock()) p->Fire();
      });
      if (place == nullptr) {
        // At the share: out of the poll set until a connection ends (Resume).
        full_ = true;
        if (watched_) loop()->Unwatch(fd_.get());
        watched_ = false;
        return;
      }
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      base::UniqueFd c(::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (c.valid()) {
        // Socket and place go together: a handler that returns early drops both, which closes the
        // client.
        handle_(std::move(c), peer, std::move(place));
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: try again a little later rather than spin or give up.
        const int err = errno;
        const auto now = std::chrono::steady_clock::now();
        // warned_ is needed for the first warning: last_warn_ starts at the clock's epoch, and a
        // steady clock that counts from boot could be less than 60 seconds past it.
        if (!warned_ || now - last_warn_ >= kOutOfFdsWarnPeriod) {
          warned_ = true;
          last_warn_ = now;
          base::LogWarn(
              "host forward: accept failed, out of descriptors or memory: paused",
              {{"forward", inbound_->name()}, {"error", base::Error::FromErrno(err, "accept")}});
        }
        paused_ = true;
        loop()->SetTimer(this, loop()->clock()->DeadlineAfter(kAcceptPause));
        return;
      }
      base::LogError("host forward: accept failed",
                     {{"error", base::Error::FromErrno(errno, "accept")}});
      return;
    }
  }

  void OnTimer() override {
    // Cleared first, or OnReady would return at once.
    paused_ = false;
    OnReady(0);
  }

  // A connection ended somewhere: try again.
  void Resume() {
    // Several connections may end before the first posted task runs; the first Resume does the
    // work, and the others find full_ cleared unless OnReady has set it again.
    if (!full_) return;
    full_ = false;
    if (!watched_) {
      if (auto st = loop()->Watch(fd_.get(), this, EPOLLIN); !st) {
        base::LogError("host forward: cannot watch its listener again",
                       {{"forward", inbound_->name()}, {"error", st.error()}});
        return;
      }
      watched_ = true;
    }
    // Takes waiting clients at once; if the share is still used up, this sets full_ and drops the
    // watch again.
    OnReady(0);
  }

 private:
  base::UniqueFd fd_;
  const std::string unix_path_;
  const std::shared_ptr<fdaccount::Inbound> inbound_;
  const size_t cost_;
  StreamHostForward::Handler handle_;
  std::shared_ptr<Resumer> resumer_;
  bool watched_ = false;
  bool paused_ = false;  // out of descriptors: the timer resumes
  bool full_ = false;    // at the share: a connection's end resumes
  bool warned_ = false;
  std::chrono::steady_clock::time_point last_warn_{};
};

// Runs wherever a place is released, so it only posts; the acceptor's state is touched on the
// loop's task. The task carries the id, not a pointer, because the acceptor may be removed before
// it runs; the lookup then gives no Acceptor and nothing happens.
void Resumer::Fire() {
  base::MutexLock l(&mu_);
  if (loop_ == nullptr) return;
  relay::EventLoop* loop = loop_;
  const uint64_t id = id_;
  (void)loop->Post([loop, id] {
    if (auto* a = dynamic_cast<Acceptor*>(loop->Find(id))) a->Resume();
  });
}

base::Result<TcpListen> ListenTCP(const std::string& address) {
  TAMS_ASSIGN_OR_RETURN(HostPort hp, ParseHostPort(address));
  TcpListen out;
  const bool v6 = hp.ss.ss_family == AF_INET6;
  auto* s4 = reinterpret_cast<sockaddr_in*>(&hp.ss);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&hp.ss);
  const uint16_t port = ntohs(v6 ? s6->sin6_port : s4->sin_port);
  // An IPv6 listener takes IPv6 clients only, except on the wildcard (dual-stack) and on an
  // IPv4-mapped address (which only IPv4 clients can reach).
  bool v6only =
      v6 && !IN6_IS_ADDR_UNSPECIFIED(&s6->sin6_addr) && !IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr);
  if (IsLoopback(hp.ss, false) && port >= 1 && port <= 1023) {
    // Binding a privileged port on loopback alone is not always allowed where the wildcard is;
    // the wildcard listener then checks its clients itself.
    if (v6) {
      s6->sin6_addr = in6addr_any;
      // ::1 was asked for, so widening the address to :: must not let IPv4 clients in as well.
      v6only = true;
    } else {
      s4->sin_addr.s_addr = htonl(INADDR_ANY);
    }
    out.require_loopback = true;
  }
  base::UniqueFd fd(::socket(hp.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return base::Error::FromErrno(errno, "listen tcp " + address);
  const int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (v6) {
    // Set in both cases, because the default follows a system-wide setting.
    const int only = v6only ? 1 : 0;
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&hp.ss), hp.len) != 0 ||
      ::listen(fd.get(), 4096) != 0) {
    return base::Error::FromErrno(errno, "listen tcp " + address);
  }
  out.fd = std::move(fd);
  return out;
}

base::Result<tcpip::FullAddress> ParseGuestAddress(tcpip::NICID nic, const std::string& text) {
  TAMS_ASSIGN_OR_RETURN(HostPort hp, ParseHostPort(text));
  tcpip::FullAddress a;
  a.nic = nic;
  a.addr = netutil::AddrFromNetip(hp.ss);
  a.port = ntohs(hp.ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&hp.ss)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&hp.ss)->sin_port);
  return a;
}

base::Result<base::UniqueFd> ListenUnixPath(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sun_path needs room for a closing zero byte: with Linux's 108 bytes the longest path is 107. A
  // longer one is refused, not cut.
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    return base::Error(base::ErrorKind::kInvalidArgument, "listen unix " + path + ": bad path");
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return base::Error::FromErrno(errno, "listen unix " + path);
  // Fails when the path exists already. The file is then not this call's, so it is left in place,
  // unlike in the branch below.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return base::Error::FromErrno(errno, "listen unix " + path);
  }
  // Nobody can connect before listen, so the mode is the owner's alone before anyone can.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 4096) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return base::Error::FromErrno(e, "listen unix " + path);
  }
  return fd;
}

StreamHostForward::~StreamHostForward() { (void)Close(); }

// Sets the acceptor up on the loop's task and waits for it: the lambda works on locals of this
// call by reference. On success the loop owns the listener; the forward keeps just the acceptor's
// id, 0 meaning none.
base::Status StreamHostForward::Serve(relay::EventLoop* loop, base::UniqueFd fd,
                                      std::string unix_path, std::string name, size_t cost,
                                      Handler handle) {
  loop_ = loop;
  unix_path_ = unix_path;
  if (unix_path.empty()) port_ = LocalPort(fd.get());
  base::Status st = base::Ok();
  const bool ran = relay::RunOnLoop(loop, [&] {
    auto a = std::make_unique<Acceptor>(std::move(fd), std::move(unix_path),
                                        fdaccount::Account::Process().AddForward(std::move(name)),
                                        cost, std::move(handle));
    Acceptor* raw = a.get();
    acceptor_ = loop->Add(std::move(a));
    st = raw->Start();
    if (!st) {
      // Removal closes the listener again, and the 0 tells Close that nothing is left to remove.
      loop->Remove(acceptor_);
      acceptor_ = 0;
    }
  });
  if (!ran) return base::Error(base::ErrorKind::kClosed, "host forward: loop stopped");
  return st;
}

// Stops new clients by removing the acceptor, whose destructor closes the listener and unlinks a
// Unix path. Connections already accepted go on, since their dial and pump callbacks hold no
// pointer to the forward.
base::Status StreamHostForward::Close() {
  if (closed_) return base::Ok();
  closed_ = true;
  if (loop_ != nullptr && acceptor_ != 0) {
    const uint64_t id = acceptor_;
    relay::EventLoop* loop = loop_;
    // A stopped loop has destroyed the acceptor (and its listener) already.
    (void)relay::RunOnLoop(loop, [loop, id] { loop->Remove(id); });
  }
  return base::Ok();
}

base::Result<std::unique_ptr<TcpHostForward>> StartTcpHostForward(
    relay::EventLoop* loop, tcpip::stack::Stack* s, tcpip::NICID nic,
    const std::string& listen_addr, const std::string& guest4, const std::string& guest6) {
  // Both guest addresses are parsed before the listener opens, so a bad one never leaves a bound
  // port behind.
  TAMS_ASSIGN_OR_RETURN(tcpip::FullAddress a4, ParseGuestAddress(nic, guest4));
  TAMS_ASSIGN_OR_RETURN(tcpip::FullAddress a6, ParseGuestAddress(nic, guest6));
  TAMS_ASSIGN_OR_RETURN(TcpListen ln, ListenTCP(listen_addr));
  std::unique_ptr<TcpHostForward> f(new TcpHostForward());
  f->stack_ = s;
  f->require_loopback_ = ln.require_loopback;
  f->connect_addr4_ = a4;
  f->connect_addr6_ = a6;
  // The handler holds this bare pointer, so the forward has to outlive its acceptor; Close is what
  // ends that.
  TcpHostForward* raw = f.get();
  TAMS_RETURN_IF_ERROR(
      f->Serve(loop, std::move(ln.fd), "", "tcp:" + listen_addr, 1,
               [raw](base::UniqueFd c, const sockaddr_storage& peer, std::shared_ptr<void> place) {
                 raw->handleConn(std::move(c), peer, std::move(place));
               }));
  return f;
}

void TcpHostForward::handleConn(base::UniqueFd fd, const sockaddr_storage& peer,
                                std::shared_ptr<void> place) {
  netx::DisableKeepaliveFd(fd.get());
  // Needed when ListenTCP widened a loopback address to the wildcard: clients from other machines
  // can then reach the port.
  if (require_loopback_ && !IsLoopback(peer, true)) {
    base::LogDebug("rejecting connection from non-loopback address " + SockaddrText(peer));
    return;
  }
  // The guest address follows the family of the client's socket address, so an IPv4-mapped client
  // of a dual-stack listener goes to the IPv6 one.
  const bool v4 = peer.ss_family == AF_INET;
  const tcpip::FullAddress target = v4 ? connect_addr4_ : connect_addr6_;
  const tcpip::NetworkProtocolNumber proto =
      v4 ? tcpip::network::ipv4::ProtocolNumber : tcpip::network::ipv6::ProtocolNumber;
  base::LogTrace("dial", {{"src", ""},
                          {"dst", FullText(target)},
                          {"proto", static_cast<uint32_t>(proto)},
                          {"timeout", kGuestDialTimeout}});
  // Copied so that the callback needs no `this`; the forward may be closed while the dial is under
  // way.
  relay::EventLoop* loop = loop_;
  // UniqueFd is move-only, and a callback kept in a std::function must be copyable, hence the
  // shared holder. If the dial fails, its last copy closes the client.
  auto host = std::make_shared<base::UniqueFd>(std::move(fd));
  DialGuest(loop, stack_, target, proto, kGuestDialTimeout,
            [loop, host, target,
             place = std::move(place)](base::Result<std::unique_ptr<stackconn::TCPConn>> c) {
              if (!c) {
                base::LogError("host-tcp forward: dial failed",
                               {{"error", c.error()}, {"addr", FullText(target)}});
                return;
              }
              if (auto st = relay::setExtNodelay(host->get(), 0); !st) {
                base::LogError("set ext opts failed", {{"error", st.error()}});
                (void)relay::tryBestCleanup(**c);
                return;
              }
              // on_done has no work of its own: it holds `place` for as long as the pump keeps the
              // callback, so the share counts the connection until then.
              relay::pump2(loop, relay::HostConn{std::move(*host)},
                           relay::GuestConn{std::move(*c), nullptr, {}},
                           {.on_done = [place](const relay::PumpResult&) {}});
            });
}

base::Result<std::unique_ptr<UnixTcpHostForward>> StartUnixTcpHostForward(
    relay::EventLoop* loop, tcpip::stack::Stack* s, tcpip::NICID nic, const std::string& path,
    const std::string& guest) {
  TAMS_ASSIGN_OR_RETURN(tcpip::FullAddress a, ParseGuestAddress(nic, guest));
  TAMS_ASSIGN_OR_RETURN(base::UniqueFd fd, ListenUnixPath(path));
  std::unique_ptr<UnixTcpHostForward> f(new UnixTcpHostForward());
  f->stack_ = s;
  f->connect_addr_ = a;
  UnixTcpHostForward* raw = f.get();
  TAMS_RETURN_IF_ERROR(
      f->Serve(loop, std::move(fd), path, "unix:" + path, 1,
               [raw](base::UniqueFd c, const sockaddr_storage&, std::shared_ptr<void> place) {
                 raw->handleConn(std::move(c), std::move(place));
               }));
  return f;
}

void UnixTcpHostForward::handleConn(base::UniqueFd fd, std::shared_ptr<void> place) {
  // A second check beside the socket file's 0600 mode, made for each connection.
  if (!PeerIsOwnUid(fd.get())) {
    base::LogWarn("host-unix forward: peer of another user refused");
    return;
  }
  const tcpip::FullAddress target = connect_addr_;
  const tcpip::NetworkProtocolNumber proto = target.addr.Len() == 4
                                                 ? tcpip::network::ipv4::ProtocolNumber
                                                 : tcpip::network::ipv6::ProtocolNumber;
  relay::EventLoop* loop = loop_;
  auto host = std::make_shared<base::UniqueFd>(std::move(fd));
  DialGuest(loop, stack_, target, proto, kGuestDialTimeout,
            [loop, host, target,
             place = std::move(place)](base::Result<std::unique_ptr<stackconn::TCPConn>> c) {
              if (!c) {
                base::LogError("host-unix forward: dial failed",
                               {{"error", c.error()}, {"addr", FullText(target)}});
                return;
              }
              relay::pump2(loop, relay::HostConn{std::move(*host)},
                           relay::GuestConn{std::move(*c), nullptr, {}},
                           {.on_done = [place](const relay::PumpResult&) {}});
            });
}

base::Result<std::unique_ptr<StreamVsockHostForward>> StartTcpVsockHostForward(
    relay::EventLoop* loop, const std::string& listen_addr, VsockDialFunc dialer) {
  TAMS_ASSIGN_OR_RETURN(TcpListen ln, ListenTCP(listen_addr));
  std::unique_ptr<StreamVsockHostForward> f(new StreamVsockHostForward());
  f->dialer_ = std::move(dialer);
  f->require_loopback_ = ln.require_loopback;
  f->nfs_mode_ = true;
  StreamVsockHostForward* raw = f.get();
  // Two descriptors a connection: the client's and the VM socket's.
  TAMS_RETURN_IF_ERROR(
      f->Serve(loop, std::move(ln.fd), "", "tcp:" + listen_addr, 2,
               [raw](base::UniqueFd c, const sockaddr_storage& peer, std::shared_ptr<void> place) {
                 raw->handleConn(std::move(c), peer, std::move(place));
               }));
  return f;
}

// Shares handleConn with the TCP variant, which tells the two kinds of client apart by address
// family.
base::Result<std::unique_ptr<StreamVsockHostForward>> StartUnixVsockHostForward(
    relay::EventLoop* loop, const std::string& path, VsockDialFunc dialer) {
  TAMS_ASSIGN_OR_RETURN(base::UniqueFd fd, ListenUnixPath(path));
  std::unique_ptr<StreamVsockHostForward> f(new StreamVsockHostForward());
  f->dialer_ = std::move(dialer);
  StreamVsockHostForward* raw = f.get();
  TAMS_RETURN_IF_ERROR(
      f->Serve(loop, std::move(fd), path, "unix:" + path, 2,
               [raw](base::UniqueFd c, const sockaddr_storage& peer, std::shared_ptr<void> place) {
                 raw->handleConn(std::move(c), peer, std::move(place));
               }));
  return f;
}

void StreamVsockHostForward::handleConn(base::UniqueFd fd, const sockaddr_storage& peer,
                                        std::shared_ptr<void> place) {
  const bool tcp = peer.ss_family == AF_INET || peer.ss_family == AF_INET6;
  if (tcp) {
    netx::DisableKeepaliveFd(fd.get());
    if (require_loopback_ && !IsLoopback(peer, true)) {
      base::LogDebug("rejecting connection from non-loopback address " + SockaddrText(peer));
      return;
    }
    // The NFS export trusts whoever connects: only this user's own programs may.
    if (nfs_mode_) {
      // SO_PEERCRED serves Unix sockets, so for TCP the uid is looked up from the connection; a
      // failed lookup is refused like a foreign uid.
      base::Result<uid_t> uid = sockets::LoopbackPeerUid(fd.get());
      if (!uid || *uid != geteuid()) {
        base::LogWarn("host-vsock forward: peer of another user refused",
                      {{"peer", SockaddrText(peer)},
                       {"uid", uid ? std::to_string(*uid) : uid.error().message()}});
        return;
      }
    }
  } else if (!PeerIsOwnUid(fd.get())) {
    base::LogWarn("host-vsock forward: peer of another user refused");
    return;
  }
  // Calling an empty std::function throws, so a missing dialler becomes an error instead. The call
  // runs on the loop's task and holds up the loop's other items until it returns.
  base::Result<base::UniqueFd> vm =
      dialer_
          ? dialer_()
          : base::Result<base::UniqueFd>(base::Error(base::ErrorKind::kUnavailable, "no dialer"));
  if (!vm) {
    base::LogError("host-vsock forward: dial failed", {{"error", vm.error()}});
    return;
  }
  if (auto st = sockets::SetLargeBuffers(vm->get()); !st) {
    base::LogError("failed to set buffers " + st.error().message());
  }
  if (auto st = sockets::SetLargeBuffers(fd.get()); !st) {
    base::LogError("failed to set buffers " + st.error().message());
  }
  if (tcp) {
    if (auto st = relay::setExtNodelay(fd.get(), nfs_mode_ ? 2049 : 0); !st) {
      base::LogError("set ext opts failed", {{"error", st.error()}});
      return;
    }
  }
  // Both ends are plain descriptors here, unlike in the guest-stack forwards, which is why the
  // cost is 2.
  relay::pump2(loop_, relay::HostConn{std::move(fd)}, relay::HostConn{std::move(*vm)},
               {.on_done = [place = std::move(place)](const relay::PumpResult&) {}});
}

}  // namespace vodu::vnet::tcpfwd
