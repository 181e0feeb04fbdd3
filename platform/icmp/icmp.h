// File: platform/icmp/icmp.h
//
// Host ICMP sockets for the ICMP forwarding, in one of two kinds that Linux offers:
//
//   kRaw   socket(family, SOCK_RAW, IPPROTO_ICMP / IPPROTO_ICMPV6). Needs CAP_NET_RAW. What is
//          written goes out as it is: identifier, sequence number and (IPv4) checksum are the
//          caller's; the kernel fills the IP header (and, for ICMPv6, the checksum). Every
//          incoming ICMP message of the host's network namespace is delivered: IPv4 with its IP
//          header, ICMPv6 without one (hop limit, traffic class and the destination address come
//          as ancillary data). That includes every ICMP error, also those about UDP datagrams of
//          other sockets. The kernel filters the types to those the forwarding passes on (echo
//          reply, destination unreachable, time exceeded), so that neighbour discovery and
//          router messages never wake the reader.
//   kPing  the unprivileged ICMP datagram socket (SOCK_DGRAM), open to the groups in
//          net.ipv4.ping_group_range. The kernel puts its own identifier into every echo request
//          and delivers only the replies to it, without an IP header; errors about the requests
//          arrive only on the socket's error queue (IP_RECVERR / IPV6_RECVERR, set here), and
//          errors about UDP datagrams only on the error queue of the UDP socket that sent them.
//          Bound to the unspecified address; TTL and TOS of received replies come as ancillary
//          data.
//
// Example:
//
//   base::Result<platform::icmp::IcmpSocket> s =
//       platform::icmp::OpenIcmpSocket(AF_INET, platform::icmp::IcmpSocketChoice::kAuto);
//   if (!s) ...;                       // neither kind is allowed here (kPermissionDenied), or
//                                      // another failure
//   if (s->kind == IcmpSocketKind::kRaw) ...
//
// Both kinds are non-blocking and close-on-exec.
#ifndef TAMS_PLATFORM_ICMP_ICMP_H_
#define TAMS_PLATFORM_ICMP_ICMP_H_

#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace platform::icmp {

enum class IcmpSocketKind { kRaw, kPing };

// kAuto: a raw socket where the process may have one, else a ping socket.
enum class IcmpSocketChoice { kAuto, kRaw, kPing };

struct IcmpSocket {
  base::UniqueFd fd;
  IcmpSocketKind kind = IcmpSocketKind::kPing;
};

// Opens an ICMP socket of `family` (AF_INET or AF_INET6). When the host refuses the kind asked
// for (kAuto: both kinds), the error is of kind kPermissionDenied (EPERM, EACCES, or the family
// or protocol is not supported); other failures keep their errno's kind.
base::Result<IcmpSocket> OpenIcmpSocket(int family, IcmpSocketChoice choice);

// "raw" or "ping".
std::string_view KindName(IcmpSocketKind kind);

}  // namespace platform::icmp

#endif  // TAMS_PLATFORM_ICMP_ICMP_H_
