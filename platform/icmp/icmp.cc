/*
 * Opens a host ICMP socket of one of two kinds and sets it up before handing it over.
 * OpenIcmpSocket checks the family, then goes to OpenRaw or OpenPing, and for kAuto tries them in
 * that order. Each opener stops at the first failing step, so a returned socket has all its
 * options set. Failures to create or bind pass through SocketError, whose error kind steers the
 * fallback.
 */
#include "platform/icmp/icmp.h"

#include <linux/icmp.h>
#include <linux/icmpv6.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string>

namespace platform::icmp {
namespace {

// Errors that mean the host does not let this process have the socket kind.
bool NotPermitted(int e) {
  return e == EACCES || e == EPERM || e == EAFNOSUPPORT || e == EPROTONOSUPPORT;
}

// Folds all the codes of NotPermitted into kPermissionDenied and keeps the message. OpenIcmpSocket
// looks only at the kind, so a host without the address family counts as a refusal too.
base::Error SocketError(int e, std::string_view what) {
  base::Error err = base::Error::FromErrno(e, what);
  if (NotPermitted(e) && err.kind() != base::ErrorKind::kPermissionDenied) {
    return base::Error(base::ErrorKind::kPermissionDenied, err.message());
  }
  return err;
}

base::Status SetOpt(int fd, int level, int opt, const void* v, socklen_t len,
                    std::string_view what) {
  if (::setsockopt(fd, level, opt, v, len) != 0) return base::Error::FromErrno(errno, what);
  return base::Ok();
}

// ICMP types the forwarding passes on; the kernel drops the others before they are queued.
constexpr int kEchoReply4 = 0, kDstUnreachable4 = 3, kTimeExceeded4 = 11;
constexpr int kDstUnreachable6 = 1, kTimeExceeded6 = 3, kEchoReply6 = 129;

base::Result<IcmpSocket> OpenRaw(int family) {
  const bool v4 = family == AF_INET;
  base::UniqueFd fd(::socket(family, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK,
                             v4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6}));
  if (!fd.valid()) return SocketError(errno, v4 ? "icmp4 raw socket" : "icmp6 raw socket");
  const int on = 1;
  if (v4) {
    // ICMP_FILTER is a mask of the types to drop.
    icmp_filter f{.data =
                      ~((1u << kEchoReply4) | (1u << kDstUnreachable4) | (1u << kTimeExceeded4))};
    // Keeping types 0, 3 and 11 gives the bits 0x809, so the mask passed is 0xfffff7f6.
    TAMS_RETURN_IF_ERROR(SetOpt(fd.get(), SOL_RAW, ICMP_FILTER, &f, sizeof f, "ICMP_FILTER"));
  } else {
    // ICMP6_FILTER: a set bit blocks the type.
    icmp6_filter f;
    // Blocks everything first; the loop then opens single types.
    std::memset(&f, 0xff, sizeof f);
    for (int t : {kDstUnreachable6, kTimeExceeded6, kEchoReply6}) {
      // The upper bits of the type pick the 32-bit word, the lower five the bit: type 129 is bit 1
      // of word 4.
      f.data[t >> 5] &= ~(1u << (t & 31));
    }
    TAMS_RETURN_IF_ERROR(
        SetOpt(fd.get(), SOL_ICMPV6, ICMPV6_FILTER, &f, sizeof f, "ICMPV6_FILTER"));
    for (int opt : {IPV6_RECVHOPLIMIT, IPV6_RECVTCLASS, IPV6_RECVPKTINFO}) {
      TAMS_RETURN_IF_ERROR(SetOpt(fd.get(), SOL_IPV6, opt, &on, sizeof on, "icmp6 setsockopt"));
    }
  }
  return IcmpSocket{std::move(fd), IcmpSocketKind::kRaw};
}

base::Result<IcmpSocket> OpenPing(int family) {
  const bool v4 = family == AF_INET;
  const char* name = v4 ? "icmp4" : "icmp6";
  base::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                             v4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6}));
  if (!fd.valid()) return SocketError(errno, std::string(name) + " socket");
  // With only the family set, this is the unspecified address and port 0, which lets the kernel
  // choose the echo identifier.
  sockaddr_storage any{};
  any.ss_family = static_cast<sa_family_t>(family);
  const socklen_t len = v4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), len) != 0) {
    return SocketError(errno, std::string(name) + " bind");
  }
  const int on = 1;
  const int level = v4 ? SOL_IP : SOL_IPV6;
  const int opts4[] = {IP_RECVERR, IP_RECVTTL, IP_RECVTOS};
  const int opts6[] = {IPV6_RECVERR, IPV6_RECVHOPLIMIT, IPV6_RECVTCLASS};
  for (int opt : v4 ? std::span<const int>(opts4) : std::span<const int>(opts6)) {
    TAMS_RETURN_IF_ERROR(
        SetOpt(fd.get(), level, opt, &on, sizeof on, std::string(name) + " setsockopt"));
  }
  return IcmpSocket{std::move(fd), IcmpSocketKind::kPing};
}

}  // namespace

base::Result<IcmpSocket> OpenIcmpSocket(int family, IcmpSocketChoice choice) {
  if (family != AF_INET && family != AF_INET6) {
    return base::Error(base::ErrorKind::kInvalidArgument, "ICMP socket: not AF_INET or AF_INET6");
  }
  switch (choice) {
    case IcmpSocketChoice::kRaw:
      return OpenRaw(family);
    case IcmpSocketChoice::kPing:
      return OpenPing(family);
    case IcmpSocketChoice::kAuto:
      break;
  }
  // Only a refusal leads on to the ping socket; another failure is returned as it is. If both
  // kinds are refused, the caller gets the ping socket's error.
  base::Result<IcmpSocket> raw = OpenRaw(family);
  if (raw || raw.error().kind() != base::ErrorKind::kPermissionDenied) return raw;
  return OpenPing(family);
}

std::string_view KindName(IcmpSocketKind kind) {
  return kind == IcmpSocketKind::kRaw ? "raw" : "ping";
}

}  // namespace platform::icmp
