/*
 * Connects to a host address without blocking and hands the socket, or the error, to a callback.
 * DialForward picks the target and an optional alternative, puts a Dial on the event loop and
 * starts it. Attempt opens and watches a socket; the connect's result comes at once or through
 * OnReady, and both go to Outcome, which delivers, retries on the alternative or reports. Every
 * ending passes through Deliver, which empties done_, so the callback runs once whether the dial
 * ends by connect, error, timer or loop shutdown.
 */
#include "vodu/vnet/tcpfwd/dial.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "vodu/netx/netx.h"

namespace vodu::vnet::tcpfwd {

namespace tcpip = pkg::tcpip;

namespace {

tcpip::Address Loopback4() { return tcpip::AddrFrom4({127, 0, 0, 1}); }
tcpip::Address Loopback6() {
  std::array<uint8_t, 16> b{};
  b[15] = 1;
  return tcpip::AddrFrom16(b);
}

// Fills `ss` and returns the length of the family's own struct, which connect expects; an address
// that is not 4 bytes long is read as 16 bytes.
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

class Dial final : public LoopItem {
 public:
  Dial(tcpip::Address addr, std::optional<tcpip::Address> alt, uint16_t port,
       std::function<void(DialResult)> done)
      : addr_(std::move(addr)), alt_(std::move(alt)), port_(port), done_(std::move(done)) {}

  ~Dial() override {
    // Deliver empties done_, so it is still set only when the loop destroys a dial without an
    // outcome.
    if (done_) Report(base::Error(base::ErrorKind::kCancelled, "dial: loop stopped"), 0);
  }

  void Start(std::chrono::nanoseconds timeout) {
    // Set once for the dial, so a retry gets only the time that the first attempt left.
    loop()->SetTimer(this, loop()->clock()->DeadlineAfter(timeout));
    Attempt();
  }

  void OnReady(uint32_t events) override {
    if (!fd_.valid()) return;
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR holds the connect's result; a failure of getsockopt itself counts as a failed
    // connect.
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
    Report(base::Error::FromErrno(ETIMEDOUT, "dial tcp " + text_), ETIMEDOUT);
  }

 private:
  void Attempt() {
    text_ = JoinHostPort(addr_, port_);
    sockaddr_storage ss;
    const socklen_t sl = ToSockaddr(addr_, port_, &ss);
    fd_.reset(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd_.valid()) {
      const int e = errno;
      return Report(base::Error::FromErrno(e, "dial tcp " + text_), e);
    }
    if (auto st = loop()->Watch(fd_.get(), this, EPOLLOUT | EPOLLERR | EPOLLHUP); !st) {
      return Report(st.error(), 0);
    }
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&ss), sl) == 0) return Outcome(0);
    if (errno != EINPROGRESS) return Outcome(errno);
  }

  void Outcome(int err) {
    if (err == 0) {
      // The caller gets the descriptor with no watch of this dial left on it, so it may watch it
      // itself.
      loop()->Unwatch(fd_.get());
      netx::SetLongKeepaliveFd(fd_.get());
      DialResult r{.fd = std::move(fd_), .dial_text = text_};
      return Deliver(std::move(r));
    }
    if (err == ECONNREFUSED && alt_.has_value()) {
      base::LogDebug("TCP forward [" + text_ + "] dial retry host");
      loop()->Unwatch(fd_.get());
      fd_.reset();
      addr_ = *std::exchange(alt_, std::nullopt);
      return Attempt();
    }
    Report(base::Error::FromErrno(err, "dial tcp " + text_), err);
  }

  void Report(base::Error e, int err) {
    if (fd_.valid() && loop() != nullptr) loop()->Unwatch(fd_.get());
    fd_.reset();
    DialResult r{.dial_text = text_, .error = std::move(e), .sys_errno = err};
    Deliver(std::move(r));
  }

  void Deliver(DialResult r) {
    // Taken out before Remove, which may destroy this object; from there on only the locals `done`
    // and `r` are used, and the destructor finds nothing to report.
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
  std::string text_;
};

}  // namespace

std::string JoinHostPort(const tcpip::Address& addr, uint16_t port) {
  const std::string a = addr.String();
  if (a.find(':') != std::string::npos) return "[" + a + "]:" + std::to_string(port);
  return a + ":" + std::to_string(port);
}

void ProxyManager::DialForward(EventLoop* loop, const tcpip::Address& addr, uint16_t port,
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
  auto d = std::make_unique<Dial>(std::move(target), std::move(alt), port, std::move(done));
  // Ownership goes to the loop, and Start needs the loop that Add sets.
  Dial* raw = d.get();
  loop->Add(std::move(d));
  raw->Start(timeout);
}

std::unique_ptr<ProxyManager> newProxyManager(tcpip::Address host_nat4, tcpip::Address host_nat6) {
  return std::make_unique<ProxyManager>(std::move(host_nat4), std::move(host_nat6));
}

}  // namespace vodu::vnet::tcpfwd
