/*
 * Wraps the base HTTP sockets so that TCP connections leave here with keep-alive off. Dial treats
 * its own connection, while Listen wraps the listener in TCPListener, which does the same to each
 * one it accepts; Unix sockets are returned untouched. The long keep-alive is applied afterwards
 * on request, and the peer's address decides whether it is switched on or off.
 */
#include "vodu/netx/netx.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

#include "base/http/socket.h"

namespace vodu::netx {
namespace {

// One call: only TCP sockets report IPPROTO_TCP (a descriptor that is no socket fails).
bool IsTcp(int fd) {
  if (fd < 0) return false;
  int proto = 0;
  socklen_t len = sizeof proto;
  return getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &proto, &len) == 0 && proto == IPPROTO_TCP;
}

bool RemoteIsLoopback(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // With no peer address the answer is false, so the caller goes on to the long keep-alive.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a->sin6_addr) && a->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

bool IsTcpNetwork(const std::string& network) {
  return network == "tcp" || network == "tcp4" || network == "tcp6";
}

// Accepted TCP connections get keep-alive switched off; everything else passes through.
class TCPListener final : public base::http::Listener {
 public:
  explicit TCPListener(std::unique_ptr<base::http::Listener> inner) : inner_(std::move(inner)) {}
  base::Result<std::unique_ptr<base::http::Stream>> Accept() override {
    TAMS_ASSIGN_OR_RETURN(auto conn, inner_->Accept());
    // The result is dropped on purpose of the flow: a connection is handed out even if the option
    // could not be set.
    DisableKeepaliveFd(conn->NativeHandle());
    return conn;
  }
  void Close() override { inner_->Close(); }
  std::string Address() const override { return inner_->Address(); }

 private:
  std::unique_ptr<base::http::Listener> inner_;
};

base::Error UnknownNetwork(const std::string& network) {
  return base::Error(base::ErrorKind::kInvalidArgument, "unknown network " + network);
}

}  // namespace

namespace {
bool SetKeepalive(int fd, bool on) {
  const int v = on ? 1 : 0;
  return setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v) == 0;
}
}  // namespace

bool DisableKeepaliveFd(int fd) { return IsTcp(fd) && SetKeepalive(fd, false); }

bool SetLongKeepaliveFd(int fd) {
  if (!IsTcp(fd)) return false;
  SetLongKeepaliveTcpFd(fd, RemoteIsLoopback(fd));
  return true;
}

void SetLongKeepaliveTcpFd(int fd, bool peer_is_loopback) {
  // Loopback peers cannot vanish without the kernel knowing; probes would only cost wake-ups.
  if (peer_is_loopback) {
    SetKeepalive(fd, false);
    return;
  }
  const int secs = int(kLongKeepalive.count());
  // Both times are set before the switch, so probing starts with 180 s and not with the system's
  // defaults.
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  SetKeepalive(fd, true);
}

void SetLongKeepalive(base::http::Stream& conn) { SetLongKeepaliveFd(conn.NativeHandle()); }

base::Result<std::unique_ptr<base::http::Stream>> Dial(const std::string& network,
                                                       const std::string& address) {
  if (network == "unix") return base::http::DialUnix(address);
  if (!IsTcpNetwork(network)) return UnknownNetwork(network);
  // The three TCP names share this path; only the address is passed on.
  TAMS_ASSIGN_OR_RETURN(auto conn, base::http::DialTcp(address));
  DisableKeepaliveFd(conn->NativeHandle());
  return conn;
}

base::Result<std::unique_ptr<base::http::Listener>> Listen(const std::string& network,
                                                           const std::string& address) {
  if (network == "unix") return base::http::ListenUnix(address);
  if (!IsTcpNetwork(network)) return UnknownNetwork(network);
  TAMS_ASSIGN_OR_RETURN(auto ln, base::http::ListenTcp(address));
  return std::unique_ptr<base::http::Listener>(std::make_unique<TCPListener>(std::move(ln)));
}

}  // namespace vodu::netx
