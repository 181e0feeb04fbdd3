/*
 * Reads the kernel's routing table over a netlink socket and decides whether a prefix still has a
 * usable route. getRoutingTable requests a dump and passes each route message to
 * ParseRouteMessage, which reduces it to flags and three addresses in fixed order: destination,
 * gateway, mask. HasValidRoute picks them by that index, so the two must change together. IPPrefix
 * supplies the masking and containment behind the comparison. Message headers are copied out of
 * the byte buffers with memcpy, and each stated length is checked against its enclosing block
 * before the contents are used.
 */
#include "vodu/vnet/bridge/routes.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/fd.h"

namespace vodu::vnet::bridge {
namespace {

// A routing table larger than this is refused rather than held in memory.
constexpr size_t kMaxRoutes = 1 << 18;

base::Error BadPrefix(std::string_view text) {
  return base::Error(base::ErrorKind::kInvalidArgument, "invalid prefix: " + std::string(text));
}

base::Error ParseError(const std::string& what) {
  return base::Error(base::ErrorKind::kInvalidArgument, what).Wrap("parse rib");
}

// Whether any next hop of an RTA_MULTIPATH list names a gateway.
base::Result<bool> MultipathHasGateway(const uint8_t* data, size_t len) {
  bool gateway = false;
  size_t off = 0;
  while (off + sizeof(rtnexthop) <= len) {
    rtnexthop nh;
    std::memcpy(&nh, data + off, sizeof nh);
    // The lower bound also guarantees progress: a length of zero would leave `off` where it is and
    // loop forever.
    if (nh.rtnh_len < sizeof(rtnexthop) || off + nh.rtnh_len > len) {
      return ParseError("next hop overruns its list");
    }
    size_t a_off = off + RTNH_LENGTH(0);
    while (a_off + sizeof(rtattr) <= off + nh.rtnh_len) {
      rtattr a;
      std::memcpy(&a, data + a_off, sizeof a);
      if (a.rta_len < sizeof(rtattr) || a_off + a.rta_len > off + nh.rtnh_len) {
        return ParseError("next hop attribute overruns its next hop");
      }
      // RTA_VIA names a next hop whose address may be of another family than the route, so it
      // counts as a gateway as well.
      if (a.rta_type == RTA_GATEWAY || a.rta_type == RTA_VIA) gateway = true;
      a_off += RTA_ALIGN(a.rta_len);
    }
    off += RTNH_ALIGN(nh.rtnh_len);
  }
  return gateway;
}

}  // namespace

base::Result<IPPrefix> IPPrefix::Parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return BadPrefix(text);
  // Copied because inet_pton needs a terminated string, which a view does not promise.
  std::string a(text.substr(0, slash));
  std::string_view l = text.substr(slash + 1);
  IPPrefix p;
  int family = a.find(':') == std::string::npos ? AF_INET : AF_INET6;
  p.addr.resize(family == AF_INET ? 4 : 16);
  if (inet_pton(family, a.c_str(), p.addr.data()) != 1) return BadPrefix(text);
  auto r = std::from_chars(l.data(), l.data() + l.size(), p.bits);
  // from_chars stops at the first character that is not a digit, so the end pointer check is what
  // refuses "24x". It does accept a minus sign, hence the test for negative values; "/33" fails
  // for IPv4 by the size limit.
  if (l.empty() || r.ec != std::errc() || r.ptr != l.data() + l.size() || p.bits < 0 ||
      p.bits > int(p.addr.size()) * 8) {
    return BadPrefix(text);
  }
  return p;
}

IPPrefix IPPrefix::Masked() const {
  IPPrefix m = *this;
  for (size_t i = 0; i < m.addr.size(); ++i) {
    // How many leading bits of this byte belong to the prefix. For /20 the bytes get 20, 12, 4 and
    // -4: the first two stay whole, the third is masked with 0xf0 (0xff shifted by 4, cut to a
    // byte), and the last becomes 0.
    int keep = bits - int(i) * 8;
    if (keep >= 8) continue;
    m.addr[i] &= keep <= 0 ? 0 : uint8_t(0xff << (8 - keep));
  }
  return m;
}

bool IPPrefix::Contains(const std::vector<uint8_t>& ip) const {
  // Different sizes mean different families, which do not match; an IPv4 address written in IPv6
  // form is not converted.
  if (ip.size() != addr.size()) return false;
  IPPrefix mine = Masked();
  IPPrefix theirs{ip, bits};
  return theirs.Masked().addr == mine.addr;
}

std::string IPPrefix::String() const { return FormatIP(addr) + "/" + std::to_string(bits); }

std::string FormatIP(const std::vector<uint8_t>& ip) {
  char buf[INET6_ADDRSTRLEN];
  // inet_ntop reads 4 or 16 bytes without knowing the vector's size, so other sizes must stop
  // here.
  if (ip.size() != 4 && ip.size() != 16) return "invalid IP";
  if (inet_ntop(ip.size() == 4 ? AF_INET : AF_INET6, ip.data(), buf, sizeof buf) == nullptr) {
    return "invalid IP";
  }
  return buf;
}

// Checks family and size together, so an address that was not filled in, such as the gateway of a
// directly connected route, comes back as nullopt.
std::optional<std::vector<uint8_t>> ipOfAddr(const RouteAddr& a) {
  if (a.family == AF_INET && a.bytes.size() == 4) return a.bytes;
  if (a.family == AF_INET6 && a.bytes.size() == 16) return a.bytes;
  return std::nullopt;
}

base::Result<std::optional<RouteMessage>> ParseRouteMessage(const uint8_t* data, size_t len) {
  if (len < sizeof(rtmsg)) return ParseError("short route message");
  rtmsg rtm;
  std::memcpy(&rtm, data, sizeof rtm);
  // Nullopt means a well-formed message that is of no interest and gets skipped; an error makes
  // the caller give up the whole table.
  if (rtm.rtm_family != AF_INET && rtm.rtm_family != AF_INET6) return std::nullopt;
  // Leaves out broadcast, multicast, blackhole and similar entries.
  if (rtm.rtm_type != RTN_UNICAST && rtm.rtm_type != RTN_LOCAL) return std::nullopt;
  if (rtm.rtm_flags & RTM_F_CLONED) return std::nullopt;  // a cache entry, not a route
  const size_t addr_len = rtm.rtm_family == AF_INET ? 4 : 16;
  if (rtm.rtm_dst_len > addr_len * 8) return ParseError("destination length out of range");

  RouteMessage m;
  // Starts as all zeros because a default route carries no RTA_DST attribute.
  RouteAddr dst{rtm.rtm_family, std::vector<uint8_t>(addr_len, 0)};
  RouteAddr gateway;
  size_t off = NLMSG_ALIGN(sizeof(rtmsg));
  while (off + sizeof(rtattr) <= len) {
    rtattr a;
    std::memcpy(&a, data + off, sizeof a);
    // As with next hops, a length below the header size has to be refused or the loop might not
    // advance.
    if (a.rta_len < sizeof(rtattr) || off + a.rta_len > len) {
      return ParseError("attribute overruns its message");
    }
    const uint8_t* payload = data + off + RTA_LENGTH(0);
    const size_t plen = a.rta_len - RTA_LENGTH(0);
    switch (a.rta_type) {
      case RTA_DST:
        if (plen != addr_len) return ParseError("destination of the wrong size");
        dst.bytes.assign(payload, payload + plen);
        break;
      case RTA_GATEWAY:
        m.flags |= kRtfGateway;
        gateway = RouteAddr{rtm.rtm_family, std::vector<uint8_t>(payload, payload + plen)};
        break;
      case RTA_VIA:
        // Only the flag is set; the gateway address stays empty, as its family may differ from the
        // route's.
        m.flags |= kRtfGateway;
        break;
      case RTA_MULTIPATH: {
        TAMS_ASSIGN_OR_RETURN(bool via, MultipathHasGateway(payload, plen));
        if (via) m.flags |= kRtfGateway;
        break;
      }
      default:
        break;
    }
    off += RTA_ALIGN(a.rta_len);
  }
  if (rtm.rtm_dst_len == addr_len * 8) m.flags |= kRtfHost;
  if (rtm.rtm_dst_len == 0) m.flags |= kRtfGlobal;
  // Routes the kernel adds itself for an interface address carry RTPROT_KERNEL and so stay without
  // this flag, which HasValidRoute relies on.
  if (rtm.rtm_protocol == RTPROT_BOOT || rtm.rtm_protocol == RTPROT_STATIC) m.flags |= kRtfStatic;

  RouteAddr mask{rtm.rtm_family, std::vector<uint8_t>(addr_len, 0)};
  // Masking an all-ones address gives the netmask: for /20 that is 255.255.240.0.
  IPPrefix ones{std::vector<uint8_t>(addr_len, 0xff), rtm.rtm_dst_len};
  mask.bytes = ones.Masked().addr;
  // The gateway keeps its place even when empty, so the mask stays at index 2.
  m.addrs = {std::move(dst), std::move(gateway), std::move(mask)};
  return m;
}

base::Result<std::vector<RouteMessage>> getRoutingTable() {
  auto fetch_error = [](int err, std::string_view what) {
    return base::Error::FromErrno(err, what).Wrap("fetch rib");
  };
  base::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.valid()) return fetch_error(errno, "socket");
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return fetch_error(errno, "bind");
  }
  // The socket was bound with port id 0, which lets the kernel choose one; the chosen id is needed
  // below to recognise replies.
  socklen_t local_len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
    return fetch_error(errno, "getsockname");
  }

  struct {
    nlmsghdr h;
    rtmsg r;
  } req{};
  const uint32_t seq = 1;
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.h.nlmsg_type = RTM_GETROUTE;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = seq;
  // Asks for all address families in one dump; ParseRouteMessage drops those other than IPv4 and
  // IPv6.
  req.r.rtm_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return fetch_error(errno, "send route dump request");
  }

  std::vector<RouteMessage> out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    sockaddr_nl from{};
    iovec iov{buf.data(), buf.size()};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd.get(), &mh, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fetch_error(errno, "receive route dump");
    }
    // The cut-off part of the datagram is lost, and a partial table could make an existing route
    // look missing, so the read fails instead.
    if (mh.msg_flags & MSG_TRUNC) return ParseError("truncated netlink datagram");
    if (from.nl_pid != 0) continue;  // not from the kernel
    size_t off = 0;
    // One datagram can hold several messages, and the dump may span many datagrams; only
    // NLMSG_DONE ends it successfully.
    while (off + sizeof(nlmsghdr) <= size_t(n)) {
      nlmsghdr h;
      std::memcpy(&h, buf.data() + off, sizeof h);
      if (h.nlmsg_len < sizeof(nlmsghdr) || off + h.nlmsg_len > size_t(n)) {
        return ParseError("netlink message overruns its datagram");
      }
      // Messages that answer a different request or port are stepped over.
      if (h.nlmsg_seq == seq && h.nlmsg_pid == local.nl_pid) {
        if (h.nlmsg_type == NLMSG_DONE) return out;
        if (h.nlmsg_type == NLMSG_ERROR) {
          nlmsgerr e{};
          if (h.nlmsg_len < NLMSG_LENGTH(sizeof e)) return ParseError("short netlink error");
          std::memcpy(&e, buf.data() + off + NLMSG_HDRLEN, sizeof e);
          // The kernel reports a negative errno, so -1 becomes 1, EPERM.
          return fetch_error(-e.error, "route dump");
        }
        if (h.nlmsg_type == RTM_NEWROUTE) {
          TAMS_ASSIGN_OR_RETURN(
              std::optional<RouteMessage> m,
              ParseRouteMessage(buf.data() + off + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN));
          if (m) {
            // Only routes that were kept count towards the limit of 262144.
            if (out.size() >= kMaxRoutes) {
              return base::Error(base::ErrorKind::kUnavailable,
                                 "more than " + std::to_string(kMaxRoutes) + " routes")
                  .Wrap("fetch rib");
            }
            out.push_back(std::move(*m));
          }
        }
      }
      // Messages start on aligned offsets, so a length of 45 moves on by 48.
      off += NLMSG_ALIGN(h.nlmsg_len);
    }
  }
}

base::Result<bool> HasValidRoute(const std::vector<RouteMessage>& messages,
                                 const IPPrefix& prefix) {
  const std::vector<uint8_t> base_addr = prefix.Masked().addr;
  for (const RouteMessage& m : messages) {
    // A default route contains every address of its family and would hide a missing bridge route;
    // single-host routes do not stand for a subnet either.
    if (m.flags & (kRtfGlobal | kRtfHost)) continue;
    std::optional<std::vector<uint8_t>> dst, mask;
    if (!m.addrs.empty()) dst = ipOfAddr(m.addrs[0]);
    if (m.addrs.size() >= 3) mask = ipOfAddr(m.addrs[2]);
    if (!dst || !mask) continue;
    int ones = 0;
    for (uint8_t b : *mask) ones += std::popcount(b);
    if (ones > int(dst->size()) * 8) {
      return base::Error(
                 base::ErrorKind::kInvalidArgument,
                 "prefix length " + std::to_string(ones) + " too large for " + FormatIP(*dst))
          .Wrap("prefix");
    }
    IPPrefix route{*dst, ones};
    if (route.Contains(base_addr) && ((m.flags & kRtfGateway) || !(m.flags & kRtfStatic))) {
      return true;
    }
  }
  return false;
}

base::Result<bool> HasAnyValidRoutes(const std::vector<RouteMessage>* messages,
                                     const std::optional<IPPrefix>& prefix4,
                                     const std::optional<IPPrefix>& prefix6) {
  // Declared outside the branch because `messages` points to it for the rest of the function.
  std::vector<RouteMessage> fresh;
  if (messages == nullptr) {
    base::Result<std::vector<RouteMessage>> t = getRoutingTable();
    if (!t) return t.error().Wrap("get routing table");
    fresh = std::move(*t);
    messages = &fresh;
  }
  if (prefix4) {
    base::Result<bool> r = HasValidRoute(*messages, *prefix4);
    if (!r) return r.error().Wrap("route4");
    // One routed family is enough here, unlike in the route monitor, which wants both. IPv6 is
    // then not looked at, so an error there does not surface.
    if (*r) return true;
  }
  if (prefix6) {
    base::Result<bool> r = HasValidRoute(*messages, *prefix6);
    if (!r) return r.error().Wrap("route6");
    if (*r) return true;
  }
  return false;
}

}  // namespace vodu::vnet::bridge
