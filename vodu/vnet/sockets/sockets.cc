/*
 * Prepares sockets for the virtual network and finds out who owns the far end of a local TCP
 * connection. NewUnixgramPair builds on SetLargeBuffers and SetNonblockCloexec, and any failing
 * step gives up the whole pair. LoopbackPeerUid is separate: it sends one netlink query to the
 * kernel and reads one reply. The only state shared between calls is the flag that limits the
 * buffer notice to one per process.
 */
#include "vodu/vnet/sockets/sockets.h"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/log.h"

namespace vodu::vnet::sockets {
namespace {

std::atomic<bool> g_capped_logged{false};

// The kernel doubles what it is asked for (for its own bookkeeping) and caps the request at the
// system limit; a value below the request means the limit applied.
void NoteCap(int fd, int opt, int want, const char* limit) {
  int got = 0;
  socklen_t len = sizeof got;
  // With a limit of 212992 a request for 524288 reads back as 425984, which is below it and is
  // reported. A failed read is ignored, since the notice is only informative.
  if (getsockopt(fd, SOL_SOCKET, opt, &got, &len) != 0 || got >= want) return;
  // The exchange lets one thread log when several arrive together. It comes after the comparison,
  // so a call that met no cap does not use up the notice.
  if (g_capped_logged.exchange(true)) return;
  base::LogInfo("socket buffers capped by the system limit",
                {{"limit", limit}, {"want", std::to_string(want)}, {"got", std::to_string(got)}});
}

base::Status SetNonblockCloexec(int fd) {
  (void)fcntl(fd, F_SETFD, FD_CLOEXEC);  // best effort, as the pair is made with SOCK_CLOEXEC
  // The current flags are read first so that O_NONBLOCK is added to them and does not replace
  // them.
  const int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
    return base::Error::FromErrno(errno, "set non-blocking");
  }
  return {};
}

}  // namespace

base::Status SetLargeBuffers(int fd) {
  int v = kSendBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof v) != 0) {
    return base::Error::FromErrno(errno, "setsockopt SO_SNDBUF");
  }
  v = kReceiveBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof v) != 0) {
    return base::Error::FromErrno(errno, "setsockopt SO_RCVBUF");
  }
  // The kernel accepts a request above its limit without an error, so the cap shows only when the
  // sizes are read back.
  NoteCap(fd, SO_SNDBUF, kSendBuffer, "net.core.wmem_max");
  NoteCap(fd, SO_RCVBUF, kReceiveBuffer, "net.core.rmem_max");
  return {};
}

base::Result<UnixgramPair> NewUnixgramPair() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return base::Error::FromErrno(errno, "socketpair");
  }
  // Both descriptors get an owner before anything else can fail, so an early return below closes
  // both ends.
  UnixgramPair p{base::UniqueFd(sv[0]), base::UniqueFd(sv[1])};
  TAMS_RETURN_IF_ERROR(SetLargeBuffers(p.vm.get()));
  TAMS_RETURN_IF_ERROR(SetLargeBuffers(p.service.get()));
  TAMS_RETURN_IF_ERROR(SetNonblockCloexec(p.vm.get()));
  TAMS_RETURN_IF_ERROR(SetNonblockCloexec(p.service.get()));
  return p;
}

base::Result<uid_t> LoopbackPeerUid(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t llen = sizeof local, plen = sizeof peer;
  int type = 0;
  socklen_t tlen = sizeof type;
  // An unconnected or listening socket has no peer, so getpeername fails and its errno is
  // returned.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0 ||
      getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0) {
    return base::Error::FromErrno(errno, "peer of socket");
  }
  const int family = local.ss_family;
  // The casts below rely on both addresses having the same, known layout.
  if ((family != AF_INET && family != AF_INET6) || peer.ss_family != family ||
      type != SOCK_STREAM) {
    return base::Error(base::ErrorKind::kInvalidArgument, "peer uid: not a TCP connection");
  }
  struct {
    nlmsghdr nh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nh.nlmsg_len = sizeof msg;
  msg.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without a dump flag the kernel looks up the one socket that matches the id instead of listing
  // many.
  msg.nh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = static_cast<uint8_t>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  inet_diag_sockid& id = msg.req.id;
  // The peer's socket: its source is our peer, its destination us. Ports and addresses in
  // network byte order, as in the sockaddrs.
  if (family == AF_INET) {
    const auto* l = reinterpret_cast<const sockaddr_in*>(&local);
    const auto* p = reinterpret_cast<const sockaddr_in*>(&peer);
    id.idiag_sport = p->sin_port;
    id.idiag_dport = l->sin_port;
    std::memcpy(id.idiag_src, &p->sin_addr, 4);
    std::memcpy(id.idiag_dst, &l->sin_addr, 4);
  } else {
    const auto* l = reinterpret_cast<const sockaddr_in6*>(&local);
    const auto* p = reinterpret_cast<const sockaddr_in6*>(&peer);
    id.idiag_sport = p->sin6_port;
    id.idiag_dport = l->sin6_port;
    std::memcpy(id.idiag_src, &p->sin6_addr, 16);
    std::memcpy(id.idiag_dst, &l->sin6_addr, 16);
  }
  // The no-cookie value in both words tells the kernel to match by address and port alone.
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // Each call opens its own netlink socket, so concurrent calls cannot read each other's replies.
  base::UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl.valid()) return base::Error::FromErrno(errno, "sock_diag socket");
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof msg)) {
    return base::Error::FromErrno(errno, "sock_diag send");
  }
  // The message headers are read in place, so the buffer needs their alignment.
  alignas(nlmsghdr) uint8_t buf[8192];
  ssize_t n;
  do {
    n = ::recv(nl.get(), buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Error::FromErrno(errno, "sock_diag receive");
  const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
  size_t left = static_cast<size_t>(n);
  for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    // The kernel reports a failure as a negative errno, hence the sign change below. ENOENT gets
    // its own kind so that callers can tell an absent peer from a failed query.
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof *e)) break;
      if (e->error == -ENOENT) {
        return base::Error(base::ErrorKind::kNotFound, "peer uid: no such socket on this host");
      }
      return base::Error::FromErrno(-e->error, "sock_diag");
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      return static_cast<uid_t>(d->idiag_uid);
    }
  }
  return base::Error(base::ErrorKind::kNotFound, "peer uid: no answer from sock_diag");
}

}  // namespace vodu::vnet::sockets
