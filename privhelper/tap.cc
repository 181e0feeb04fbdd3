// The tap route: a persistent TAP of the caller's, made and configured so that the caller's
// service can open it without privilege.
#include "platform/tap/tap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <netlink/addr.h>
#include <netlink/attr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/route.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/mutex.h"
#include "privhelper/routes.h"
#include "privhelper/tracker.h"

namespace privhelper {
namespace {

// A request this user may not make.
base::Error Refused(const std::string& why) {
  return base::Error(base::ErrorKind::kPermissionDenied, why);
}

// A request that does not say what it wants.
base::Error Invalid(const std::string& why) {
  return base::Error(base::ErrorKind::kInvalidArgument, why);
}

// The text with anything but printable ASCII replaced, at most 32 characters: names from the
// request go into replies and log lines.
std::string Printable(const std::string& text) {
  std::string out = text.substr(0, 32);
  for (char& c : out) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return out;
}

base::Error NetlinkError(const std::string& what, int nle) {
  return base::Error(base::ErrorKind::kIo, what + ": " + nl_geterror(nle));
}

struct NlSock {
  nl_sock* sk = nl_socket_alloc();
  ~NlSock() {
    if (sk != nullptr) nl_socket_free(sk);
  }
};

// One interface of the namespace, with what a tun device tells about itself.
struct LinkEntry {
  int index = 0;
  std::string name;
  bool tun = false;      // of kind "tun" (TUN or TAP)
  uint8_t tun_type = 0;  // IFF_TUN or IFF_TAP
  std::optional<uid_t> owner;
};

std::string AttrString(const nlattr* a) {
  const char* p = static_cast<const char*>(nla_data(a));
  return std::string(p, strnlen(p, static_cast<size_t>(nla_len(a))));
}

int OnLink(nl_msg* msg, void* arg) {
  auto* out = static_cast<std::vector<LinkEntry>*>(arg);
  nlmsghdr* h = nlmsg_hdr(msg);
  if (h->nlmsg_type != RTM_NEWLINK || !nlmsg_valid_hdr(h, sizeof(ifinfomsg))) return NL_SKIP;
  nlattr* tb[IFLA_MAX + 1];
  if (nlmsg_parse(h, sizeof(ifinfomsg), tb, IFLA_MAX, nullptr) < 0) return NL_SKIP;
  LinkEntry e;
  e.index = static_cast<const ifinfomsg*>(nlmsg_data(h))->ifi_index;
  if (tb[IFLA_IFNAME] != nullptr) e.name = AttrString(tb[IFLA_IFNAME]);
  nlattr* info[IFLA_INFO_MAX + 1];
  if (tb[IFLA_LINKINFO] != nullptr &&
      nla_parse_nested(info, IFLA_INFO_MAX, tb[IFLA_LINKINFO], nullptr) == 0 &&
      info[IFLA_INFO_KIND] != nullptr && AttrString(info[IFLA_INFO_KIND]) == "tun") {
    e.tun = true;
    nlattr* td[IFLA_TUN_MAX + 1];
    if (info[IFLA_INFO_DATA] != nullptr &&
        nla_parse_nested(td, IFLA_TUN_MAX, info[IFLA_INFO_DATA], nullptr) == 0) {
      if (td[IFLA_TUN_TYPE] != nullptr && nla_len(td[IFLA_TUN_TYPE]) >= 1) {
        e.tun_type = nla_get_u8(td[IFLA_TUN_TYPE]);
      }
      if (td[IFLA_TUN_OWNER] != nullptr && nla_len(td[IFLA_TUN_OWNER]) >= 4) {
        e.owner = nla_get_u32(td[IFLA_TUN_OWNER]);
      }
    }
  }
  out->push_back(std::move(e));
  return NL_OK;
}

// Every interface of the calling thread's network namespace.
base::Result<std::vector<LinkEntry>> DumpLinks(nl_sock* sk) {
  std::vector<LinkEntry> links;
  nl_socket_enable_msg_peek(sk);
  nl_socket_modify_cb(sk, NL_CB_VALID, NL_CB_CUSTOM, OnLink, &links);
  int rc = nl_rtgen_request(sk, RTM_GETLINK, AF_UNSPEC, NLM_F_DUMP);
  if (rc >= 0) rc = nl_recvmsgs_default(sk);
  if (rc < 0) return NetlinkError("read interfaces", rc);
  return links;
}

// An address and the length of its subnet.
struct Subnet {
  int family = AF_INET;
  uint8_t addr[16] = {};
  int bits = 0;

  size_t size() const { return family == AF_INET ? 4 : 16; }
  std::string String() const {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, addr, text, sizeof text);
    return std::string(text) + "/" + std::to_string(bits);
  }
};

// Whether the first `bits` bits of the two addresses agree.
bool SamePrefix(const uint8_t* a, const uint8_t* b, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] ^ b[i]) & mask) return false;
  }
  return true;
}

base::Result<std::vector<Subnet>> ParseSubnets(const wire::TapRequest& req) {
  std::vector<Subnet> out;
  if (!req.ip4.empty()) {
    Subnet s;
    in_addr mask{};
    if (::inet_pton(AF_INET, req.ip4.c_str(), s.addr) != 1) {
      return Invalid("invalid IPv4 address \"" + Printable(req.ip4) + "\"");
    }
    if (::inet_pton(AF_INET, req.ip4_mask.c_str(), &mask) != 1) {
      return Invalid("invalid IPv4 mask \"" + Printable(req.ip4_mask) + "\"");
    }
    const uint32_t m = ntohl(mask.s_addr);
    s.bits = std::popcount(m);
    if (s.bits != 0 && m != ~uint32_t{0} << (32 - s.bits)) {
      return Invalid("invalid IPv4 mask \"" + Printable(req.ip4_mask) + "\"");
    }
    out.push_back(s);
  } else if (!req.ip4_mask.empty()) {
    return Invalid("an IPv4 mask without an IPv4 address");
  }
  if (!req.ip6.empty()) {
    Subnet s;
    s.family = AF_INET6;
    s.bits = 64;  // the host's address on the bridge is always in a /64
    if (::inet_pton(AF_INET6, req.ip6.c_str(), s.addr) != 1) {
      return Invalid("invalid IPv6 address \"" + Printable(req.ip6) + "\"");
    }
    out.push_back(s);
  }
  return out;
}

std::string NameOf(const std::vector<LinkEntry>& links, int index) {
  for (const LinkEntry& l : links) {
    if (l.index == index) return l.name;
  }
  return "interface " + std::to_string(index);
}

// Refuses a subnet that overlaps a unicast route of the main table on an interface other than
// `own_index` (0: the TAP does not exist yet). A more specific route on the TAP would take that
// traffic over. The default route leads everywhere and so says nothing about one subnet; a
// subnet of length 0 would be one itself and overlaps it.
base::Status CheckRoutes(nl_sock* sk, const std::vector<Subnet>& subnets, int own_index,
                         const std::vector<LinkEntry>& links) {
  if (subnets.empty()) return base::Ok();
  nl_cache* cache = nullptr;
  int rc = rtnl_route_alloc_cache(sk, AF_UNSPEC, 0, &cache);
  if (rc < 0) return NetlinkError("read routes", rc);
  base::Status st = base::Ok();
  for (nl_object* o = nl_cache_get_first(cache); o != nullptr && st; o = nl_cache_get_next(o)) {
    auto* r = reinterpret_cast<rtnl_route*>(o);
    if (rtnl_route_get_table(r) != RT_TABLE_MAIN || rtnl_route_get_type(r) != RTN_UNICAST) {
      continue;
    }
    const int family = rtnl_route_get_family(r);
    nl_addr* dst = rtnl_route_get_dst(r);
    const int bits = dst != nullptr ? static_cast<int>(nl_addr_get_prefixlen(dst)) : 0;
    const size_t dst_len = dst != nullptr ? nl_addr_get_len(dst) : 0;
    const auto* dst_bytes =
        dst != nullptr ? static_cast<const uint8_t*>(nl_addr_get_binary_addr(dst)) : nullptr;
    // Where the route leads: a route with no interface named counts as another's.
    const int hops = rtnl_route_get_nnexthops(r);
    bool elsewhere = hops == 0;
    int other = 0;
    for (int i = 0; i < hops; ++i) {
      const int idx = rtnl_route_nh_get_ifindex(rtnl_route_nexthop_n(r, i));
      if (own_index == 0 || idx != own_index) {
        elsewhere = true;
        other = idx;
      }
    }
    if (!elsewhere) continue;  // on the TAP itself
    for (const Subnet& s : subnets) {
      if (s.family != family) continue;
      if (bits == 0 && s.bits > 0) continue;
      if (bits > 0 && (dst_bytes == nullptr || dst_len < s.size())) continue;
      const int common = std::min(bits, s.bits);
      if (common > 0 && !SamePrefix(s.addr, dst_bytes, common)) continue;
      Subnet route;
      route.family = family;
      route.bits = bits;
      if (bits > 0) std::memcpy(route.addr, dst_bytes, s.size());
      st = Refused("address " + s.String() + " overlaps the route " + route.String() + " on " +
                   (other > 0 ? NameOf(links, other) : std::string("no interface")));
      break;
    }
  }
  nl_cache_free(cache);
  return st;
}

// Makes `name` a persistent TAP owned by `uid`. The descriptor stays attached so that the
// caller can take the TAP away again (TUNSETPERSIST 0 before the close) when its configuration
// fails.
base::Result<base::UniqueFd> MakePersistentTap(const std::string& name, uid_t uid) {
  base::UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd) return base::Error::FromErrno(errno, "open /dev/net/tun");
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), size_t{IFNAMSIZ - 1}));
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) {
    return base::Error::FromErrno(errno, "make TAP " + name);
  }
  // With the privilege TUNSETIFF also attaches to a TAP of that name that appeared since the
  // look-up; a persistent one is somebody else's and is left alone.
  ifreq got{};
  if (::ioctl(fd.get(), TUNGETIFF, &got) < 0) {
    return base::Error::FromErrno(errno, "make TAP " + name);
  }
  if ((got.ifr_flags & IFF_PERSIST) != 0) {
    return Refused(name + " appeared while it was being made");
  }
  if (::ioctl(fd.get(), TUNSETOWNER, static_cast<unsigned long>(uid)) < 0 ||
      ::ioctl(fd.get(), TUNSETPERSIST, 1) < 0) {
    return base::Error::FromErrno(errno, "make TAP " + name);
  }
  return fd;
}

base::Mutex g_tap_mu;  // one request at a time: the count and the look-ups stay true

base::Status MakeTap(const wire::TapRequest& req, const Caller& caller, const TapPolicy& policy) {
  if (!platform::tap::IsTapName(req.name)) {
    return Invalid("not a name of ours: \"" + Printable(req.name) + "\"");
  }
  TAMS_ASSIGN_OR_RETURN(std::vector<Subnet> subnets, ParseSubnets(req));
  NlSock nl;
  if (nl.sk == nullptr) return base::Error(base::ErrorKind::kUnavailable, "out of memory");
  int rc = nl_connect(nl.sk, NETLINK_ROUTE);
  if (rc < 0) return NetlinkError("netlink connect", rc);
  TAMS_ASSIGN_OR_RETURN(std::vector<LinkEntry> links, DumpLinks(nl.sk));

  const LinkEntry* existing = nullptr;
  int owned = 0;
  for (const LinkEntry& l : links) {
    if (l.name == req.name) existing = &l;
    if (l.tun && l.tun_type == IFF_TAP && l.owner == caller.uid &&
        platform::tap::IsTapName(l.name)) {
      ++owned;
    }
  }
  if (existing != nullptr) {
    if (!existing->tun || existing->tun_type != IFF_TAP) {
      return Refused(req.name + " exists and is not a TAP");
    }
    if (existing->owner != caller.uid) return Refused(req.name + " belongs to another user");
  } else if (owned >= policy.max_taps) {
    return Refused("this user has " + std::to_string(owned) + " TAPs already, the most allowed");
  }
  TAMS_RETURN_IF_ERROR(
      CheckRoutes(nl.sk, subnets, existing != nullptr ? existing->index : 0, links));

  base::UniqueFd made;
  if (existing == nullptr) {
    TAMS_ASSIGN_OR_RETURN(made, MakePersistentTap(req.name, caller.uid));
  }
  platform::tap::TapOptions opts;
  opts.name = req.name;
  opts.mtu = req.mtu;
  opts.ip4 = req.ip4;
  opts.ip4_mask = req.ip4_mask;
  opts.ip6 = req.ip6;
  std::optional<platform::tap::TapFailure> f = platform::tap::ConfigureTap(opts, nullptr);
  if (f) {
    // A TAP made for this request goes again with its descriptor: nothing half-made is left.
    if (made) (void)::ioctl(made.get(), TUNSETPERSIST, 0);
    return base::Error(f->error == platform::tap::TapError::kInvalidArgument
                           ? base::ErrorKind::kInvalidArgument
                           : base::ErrorKind::kIo,
                       req.name + ": " + f->what + ": " + f->cause);
  }
  return base::Ok();
}

}  // namespace

base::Status HandleTap(const wire::TapRequest& req, const Caller& caller, const TapPolicy& policy) {
  HelperLog("tap: " + Printable(req.name) + " for uid " + std::to_string(caller.uid));
  base::MutexLock lock(&g_tap_mu);
  return MakeTap(req, caller, policy);
}

}  // namespace privhelper
