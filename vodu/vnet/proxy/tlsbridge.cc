#include "vodu/vnet/proxy/tlsbridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include "base/log.h"
#include "base/task.h"

namespace vodu::vnet::proxy {

namespace {

std::atomic<size_t> g_bridges{0};

constexpr size_t kRelayBuffer = 64 * 1024;

SSL_CTX* ClientCtx() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c == nullptr) return c;
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(c);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return c;
  }();
  return ctx;
}

std::string SslReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "connection closed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool SetNonBlocking(int fd) {
  const int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Waits until `fd` is ready for `events` or the deadline passes; false on time-out.
bool WaitReady(int fd, short events, base::http::Deadline deadline) {
  for (;;) {
    int ms = -1;
    if (!deadline.is_none()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline.at() - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000));
    }
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, ms);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the next call reports the error
  }
}

// One TLS session relayed to one end of a socket pair, on a task of its own.
class Relay {
 public:
  Relay(SslPtr ssl, base::UniqueFd tcp, base::UniqueFd pair)
      : ssl_(std::move(ssl)), tcp_(std::move(tcp)), pair_(std::move(pair)) {
    to_tls_.resize(kRelayBuffer);
    to_pair_.resize(kRelayBuffer);
  }
  ~Relay() { g_bridges--; }

  void Run() {
    for (;;) {
      bool progress = false;
      if (!Step(&progress)) return Abort();
      if (Done()) return Finish();
      if (progress) continue;
      pollfd p[2] = {{pair_.get(), 0, 0}, {tcp_.get(), 0, 0}};
      if (!pair_eof_ && tls_len_ == 0) p[0].events |= POLLIN;
      if (pair_len_ > 0) p[0].events |= POLLOUT;
      if (want_read_ || (!tls_eof_ && pair_len_ == 0)) p[1].events |= POLLIN;
      if (want_write_) p[1].events |= POLLOUT;
      if (poll(p, 2, -1) < 0 && errno != EINTR) return Abort();
    }
  }

 private:
  // One pass over both directions; false on an error that ends the relay.
  bool Step(bool* progress) {
    want_read_ = want_write_ = false;
    // The local side towards TLS.
    if (!pair_eof_ && tls_len_ == 0) {
      const ssize_t n = ::read(pair_.get(), to_tls_.data(), to_tls_.size());
      if (n > 0) {
        tls_off_ = 0;
        tls_len_ = static_cast<size_t>(n);
        *progress = true;
      } else if (n == 0) {
        pair_eof_ = true;
        *progress = true;
      } else if (errno != EAGAIN && errno != EINTR) {
        return false;
      }
    }
    if (tls_len_ > 0) {
      const int r = SSL_write(ssl_.get(), to_tls_.data() + tls_off_, static_cast<int>(tls_len_));
      if (r > 0) {
        tls_off_ += static_cast<size_t>(r);
        tls_len_ -= static_cast<size_t>(r);
        *progress = true;
      } else if (!Want(r)) {
        return false;
      }
    }
    // The local side's end of writing is not passed on: proxies end the whole tunnel at a
    // close-notify (stunnel in front of squid does), which would lose the answer of a server
    // that replies after the client's half-close. The write side stays open until the proxy
    // ends the session; then both directions are done.
    // TLS towards the local side.
    if (!tls_eof_ && pair_len_ == 0) {
      const int r = SSL_read(ssl_.get(), to_pair_.data(), static_cast<int>(to_pair_.size()));
      if (r > 0) {
        pair_off_ = 0;
        pair_len_ = static_cast<size_t>(r);
        *progress = true;
      } else {
        const int e = SSL_get_error(ssl_.get(), r);
        if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
          // The proxy's close-notify, or its TCP end without one.
          ERR_clear_error();
          tls_eof_ = true;
          *progress = true;
        } else if (!Want(r)) {
          return false;
        }
      }
    }
    if (pair_len_ > 0) {
      const ssize_t n = ::send(pair_.get(), to_pair_.data() + pair_off_, pair_len_, MSG_NOSIGNAL);
      if (n > 0) {
        pair_off_ += static_cast<size_t>(n);
        pair_len_ -= static_cast<size_t>(n);
        *progress = true;
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return false;
      }
    }
    if (tls_eof_ && pair_len_ == 0 && !pair_shut_) {
      pair_shut_ = true;
      ::shutdown(pair_.get(), SHUT_WR);
      *progress = true;
    }
    return true;
  }

  // Records what an SSL call that returned `r` waits for; false for a real error.
  bool Want(int r) {
    switch (SSL_get_error(ssl_.get(), r)) {
      case SSL_ERROR_WANT_READ:
        want_read_ = true;
        return true;
      case SSL_ERROR_WANT_WRITE:
        want_write_ = true;
        return true;
      default:
        base::LogDebug("tls proxy relay error", {{"error", SslReason()}});
        return false;
    }
  }

  // The proxy's end finishes the relay: a local end of writing was never passed on (above), so
  // nothing more can come from that side that the proxy would read.
  bool Done() const { return tls_eof_ && pair_shut_; }

  void Finish() {
    pair_.reset();
    tcp_.reset();
  }
  void Abort() {
    // Zero linger: the proxy sees a reset, not a clean end of a cut stream.
    linger l{1, 0};
    setsockopt(tcp_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Finish();
  }

  SslPtr ssl_;
  base::UniqueFd tcp_;
  base::UniqueFd pair_;
  std::vector<char> to_tls_, to_pair_;
  size_t tls_off_ = 0, tls_len_ = 0, pair_off_ = 0, pair_len_ = 0;
  bool pair_eof_ = false, tls_eof_ = false, pair_shut_ = false;
  bool want_read_ = false, want_write_ = false;
};

bool IsIpLiteral(const std::string& s) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

}  // namespace

size_t TlsBridgeCount() { return g_bridges.load(); }

base::Result<base::UniqueFd> StartTlsBridge(base::UniqueFd tcp, const std::string& server_name,
                                            proxy::Context* ctx) {
  const std::string what = "tls handshake with " + server_name + ": ";
  if (g_bridges.fetch_add(1) >= kMaxTlsBridges) {
    g_bridges--;
    return base::Error(base::ErrorKind::kUnavailable, what + "too many TLS proxy connections");
  }
  struct Slot {
    bool kept = false;
    ~Slot() {
      if (!kept) g_bridges--;
    }
  } slot;
  SSL_CTX* sctx = ClientCtx();
  if (sctx == nullptr) return base::Error(base::ErrorKind::kUnavailable, what + SslReason());
  if (!SetNonBlocking(tcp.get())) return base::Error::FromErrno(errno, what + "fcntl");
  SslPtr ssl(SSL_new(sctx));
  if (!ssl) return base::Error(base::ErrorKind::kUnavailable, what + SslReason());
  SSL_set_fd(ssl.get(), tcp.get());
  if (IsIpLiteral(server_name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), server_name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), server_name.c_str());
    SSL_set1_host(ssl.get(), server_name.c_str());
  }
  const base::http::Deadline deadline =
      ctx != nullptr ? ctx->deadline() : base::http::Deadline::None();
  const int fd = tcp.get();
  // A cancelled context shuts the socket down, which ends the wait below at once.
  proxy::CancelGuard guard(ctx, [fd] { ::shutdown(fd, SHUT_RDWR); });
  for (;;) {
    const int r = SSL_connect(ssl.get());
    if (r == 1) break;
    const int e = SSL_get_error(ssl.get(), r);
    short events = 0;
    if (e == SSL_ERROR_WANT_READ) events = POLLIN;
    if (e == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) {
      const long v = SSL_get_verify_result(ssl.get());
      std::string reason = v != X509_V_OK ? X509_verify_cert_error_string(v) : SslReason();
      if (ctx != nullptr) {
        if (std::optional<base::Error> ce = ctx->Err()) reason = ce->message();
      }
      ERR_clear_error();
      return base::Error(base::ErrorKind::kUnavailable, what + reason);
    }
    if (!WaitReady(fd, events, deadline)) {
      return base::Error(base::ErrorKind::kTimeout, what + "i/o timeout");
    }
  }
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) {
    return base::Error::FromErrno(errno, what + "socketpair");
  }
  base::UniqueFd mine(sv[0]), theirs(sv[1]);
  // The returned end blocks like a freshly dialled socket; the pumps make it non-blocking.
  const int fl = fcntl(theirs.get(), F_GETFL);
  if (fl >= 0) fcntl(theirs.get(), F_SETFL, fl & ~O_NONBLOCK);
  auto relay = std::make_shared<Relay>(std::move(ssl), std::move(tcp), std::move(mine));
  slot.kept = true;
  base::StartTask("tls proxy relay", "vodu/vnet/tcpfwd", [relay] { relay->Run(); }).Detach();
  return theirs;
}

}  // namespace vodu::vnet::proxy
