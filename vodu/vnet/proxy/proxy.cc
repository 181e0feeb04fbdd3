/*
 * Turns a proxy URL into a dialer and decides which destinations skip the proxy. `ParseURL` feeds
 * `FromURL`, which builds a SOCKS5 dialer itself and hands other schemes to a constructor from a
 * process-wide table guarded by a mutex, so a scheme has to be registered before a URL that uses
 * it is resolved. Separately, `PerHost` sorts exclusion entries into networks, addresses, zones
 * and host names, which `TestBypass` then searches. Those lists are filled and read here without a
 * lock, so finish adding entries before sharing the filter between threads.
 */
#include "vodu/vnet/proxy/proxy.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <map>

#include "base/log.h"
#include "base/mutex.h"
#include "vodu/vmconfig/proxyurl.h"
#include "vodu/vnet/proxy/socks/socks.h"

namespace vodu::vnet::proxy {

namespace {

// Returns -1 for a non-hex character, which `Unescape` uses to tell a real escape from a bare '%'.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of user information; the URL parser has already checked its escapes.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An incomplete or non-hex escape is copied as it stands: "%4" stays "%4", while "%40" becomes
    // "@" (4 * 16 + 0 = 64).
    if (s[i] == '%' && i + 2 < s.size() && Unhex(s[i + 1]) >= 0 && Unhex(s[i + 2]) >= 0) {
      out += static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2]));
      i += 2;
      continue;
    }
    out += s[i];
  }
  return out;
}

struct Registry {
  base::Mutex mu;
  std::map<std::string, DialerConstructor> schemes TAMS_GUARDED_BY(mu);
};

Registry& proxySchemes() {
  // Allocated once and never destroyed, so the table stays usable by code that runs during static
  // destruction.
  static Registry* r = new Registry;
  return *r;
}

class SocksDialer final : public Dialer {
 public:
  explicit SocksDialer(socks::Dialer d) : d_(std::move(d)) {}
  base::Result<StreamPtr> DialContext(Context* ctx, const std::string& network,
                                      const std::string& address) override {
    TAMS_ASSIGN_OR_RETURN(std::unique_ptr<socks::Conn> c, d_.DialContext(ctx, network, address));
    return StreamPtr(std::move(c));
  }

 private:
  const socks::Dialer d_;
};

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::strchr(" \t\r\n\v\f", s.front()) != nullptr) s.remove_prefix(1);
  while (!s.empty() && std::strchr(" \t\r\n\v\f", s.back()) != nullptr) s.remove_suffix(1);
  return s;
}

// Makes the fully qualified "example.com." compare equal to "example.com"; only one dot is
// removed.
std::string DropTrailingDot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

std::string URL::Hostname() const {
  std::string h, p;
  // Splitting fails when there is no port, so a bare "[::1]" falls through to the bracket
  // stripping below, and both it and "[::1]:8080" give "::1".
  if (SplitHostPort(host, &h, &p)) return h;
  std::string_view v = host;
  if (v.size() >= 2 && v.front() == '[' && v.back() == ']') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

std::string URL::Port() const {
  std::string h, p;
  if (SplitHostPort(host, &h, &p)) return p;
  return "";
}

// User and password appear decoded and in clear text; log lines want `Redacted`.
std::string URL::String() const {
  std::string s = scheme + "://";
  if (has_user) {
    s += user;
    if (has_password) s += ":" + password;
    s += "@";
  }
  return s + host;
}

std::string URL::Redacted() const { return scheme + "://" + (has_user ? "xxxxx@" : "") + host; }

base::Result<URL> ParseURL(std::string_view raw) {
  TAMS_ASSIGN_OR_RETURN(vmconfig::ParsedURL p, vmconfig::ParseURL(raw));
  URL u;
  u.scheme = p.scheme;
  u.host = p.host;
  if (p.has_userinfo) {
    // The credentials are cut from the raw text, between "//" and the last '@' of the authority.
    // The authority ends at the first '/', '?' or '#', so an '@' in the path is not taken for the
    // separator.
    const size_t begin = raw.find("//") + 2;
    size_t end = raw.find_first_of("/?#", begin);
    if (end == std::string_view::npos) end = raw.size();
    const std::string_view authority = raw.substr(begin, end - begin);
    const std::string_view info = authority.substr(0, authority.rfind('@'));
    u.has_user = true;
    // Split at the first colon before decoding, so an escaped colon stays in the user name and
    // later colons belong to the password: "a%3Ab:p:q" gives user "a:b" and password "p:q".
    const size_t colon = info.find(':');
    u.user = Unescape(info.substr(0, colon));
    if (colon != std::string_view::npos) {
      // Keeps "user:@" (empty password) distinct from "user@" (none), which `String` writes
      // differently.
      u.has_password = true;
      u.password = Unescape(info.substr(colon + 1));
    }
  }
  return u;
}

// A colon in the host marks an IPv6 literal, which needs brackets to keep its colons apart from
// the port's. The host must come without brackets, as `Hostname` returns it.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

// Splits at the last colon and writes the outputs only on success. The port may be empty ("host:")
// and is not checked to be a number.
base::Status SplitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  auto err = [&](const char* why) {
    return base::Error(base::ErrorKind::kInvalidArgument,
                       "address " + std::string(hostport) + ": " + why);
  };
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Error(kErrMissingPort,
                       "address " + std::string(hostport) + ": " + kErrMissingPort.text);
  }
  std::string_view h = hostport.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return err("missing ']' in address");
    // The bracket has to close right before the last colon. In "[::1]" the last colon lies inside
    // the brackets and ']' ends the text, so the port is missing; in "[::1]x:80" something stands
    // between them, which is a syntax error.
    if (close + 1 != colon) {
      if (close + 1 == hostport.size()) {
        return base::Error(kErrMissingPort,
                           "address " + std::string(hostport) + ": " + kErrMissingPort.text);
      }
      return err("unexpected ']' in address");
    }
    h = hostport.substr(1, close - 1);
  } else if (h.find(':') != std::string_view::npos) {
    return err("too many colons in address");
  }
  *host = std::string(h);
  *port = std::string(hostport.substr(colon + 1));
  return base::Ok();
}

// Registering a scheme again replaces its constructor. "socks5" and "socks5h" are matched by
// `FromURL` before the table is consulted, so an entry for them has no effect.
void RegisterDialerType(const std::string& scheme, DialerConstructor ctor) {
  Registry& r = proxySchemes();
  base::MutexLock l(&r.mu);
  r.schemes[scheme] = std::move(ctor);
}

base::Result<std::unique_ptr<Dialer>> FromURL(const URL& url, Dialer* forward) {
  std::optional<Auth> auth;
  if (url.has_user) auth = Auth{url.user, url.has_password ? url.password : ""};
  if (url.scheme == "socks5" || url.scheme == "socks5h") {
    std::string port = url.Port();
    if (port.empty()) port = "1080";
    // `auth` is a local, and passing its address is fine because `SOCKS5` copies the credentials
    // before it returns.
    return SOCKS5("tcp", JoinHostPort(url.Hostname(), port), auth ? &*auth : nullptr, forward);
  }
  // The constructor is copied out and called after the lock is released, so it may itself call
  // `RegisterDialerType` or `FromURL` without deadlocking.
  DialerConstructor ctor;
  {
    Registry& r = proxySchemes();
    base::MutexLock l(&r.mu);
    if (auto it = r.schemes.find(url.scheme); it != r.schemes.end()) ctor = it->second;
  }
  if (ctor) return ctor(url, forward);
  return base::Error(base::ErrorKind::kInvalidArgument, "proxy: unknown scheme: " + url.scheme);
}

std::unique_ptr<Dialer> SOCKS5(const std::string& network, const std::string& address,
                               const Auth* auth, Dialer* forward) {
  socks::Dialer d = socks::NewDialer(network, address);
  if (forward != nullptr) {
    // Only the raw pointer is captured, so `forward` must outlive the returned dialer.
    d.ProxyDial = [forward](Context* ctx, const std::string& net, const std::string& addr) {
      return forward->DialContext(ctx, net, addr);
    };
  }
  if (auth != nullptr) {
    // The credentials are shared because the callback outlives this call and copies of a
    // `std::function` copy its captures.
    auto up = std::make_shared<const socks::UsernamePassword>(
        socks::UsernamePassword{auth->User, auth->Password});
    // Both methods are offered, so a proxy that asks for no login still works when the URL carries
    // credentials.
    d.AuthMethods = {socks::kAuthMethodNotRequired, socks::kAuthMethodUsernamePassword};
    d.Authenticate = [up](Context* ctx, base::http::Stream& c, socks::AuthMethod m) {
      return up->Authenticate(ctx, c, m);
    };
  }
  return std::make_unique<SocksDialer>(std::move(d));
}

std::string convertLazyCidr(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::string(text);
  const std::string_view addr = text.substr(0, slash);
  if (addr.find_first_of(":abcdef") != std::string_view::npos) return std::string(text);
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    const size_t dot = addr.find('.', at);
    parts.push_back(addr.substr(at, dot == std::string_view::npos ? addr.npos : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  std::string out;
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += i < parts.size() ? std::string(parts[i]) : "0";
  }
  return out + std::string(text.substr(slash));
}

// Gives the address in network byte order with `len` 4 or 16. A zone ("fe80::1%eth0") is accepted
// only on IPv6 and may not be empty. An IPv4-mapped IPv6 address keeps its 16 bytes and so does
// not match IPv4 networks.
std::optional<PerHost::IP> PerHost::ParseIP(std::string_view text) {
  IP ip;
  std::string s(text);
  if (const size_t pct = s.find('%'); pct != std::string::npos) {
    ip.zone = s.substr(pct + 1);
    s.resize(pct);
    if (ip.zone.empty()) return std::nullopt;
    in6_addr a6{};
    if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
    std::memcpy(ip.b.data(), a6.s6_addr, 16);
    ip.len = 16;
    return ip;
  }
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    std::memcpy(ip.b.data(), &a4, 4);
    ip.len = 4;
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(ip.b.data(), a6.s6_addr, 16);
    ip.len = 16;
    return ip;
  }
  return std::nullopt;
}

std::optional<PerHost::Prefix> PerHost::ParsePrefix(std::string_view text) {
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<IP> ip = ParseIP(text.substr(0, slash));
  if (!ip || !ip->zone.empty()) return std::nullopt;
  const std::string_view b = text.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
  // `from_chars` stops at the first non-digit without an error, so the end check is what rejects
  // "8x".
  if (b.empty() || ec != std::errc() || end != b.data() + b.size()) return std::nullopt;
  if (b.size() > 1 && b.front() == '0') return std::nullopt;
  // `from_chars` accepts a minus sign, hence the lower bound; the upper one is 32 or 128 by
  // family. Host bits of the address are kept, as `Contains` masks both sides.
  if (bits < 0 || bits > ip->len * 8) return std::nullopt;
  return Prefix{*ip, bits};
}

bool PerHost::Prefix::Contains(const IP& ip) const {
  if (ip.len != addr.len || !ip.zone.empty()) return false;
  int left = bits;
  for (size_t i = 0; i < addr.len && left > 0; ++i, left -= 8) {
    const uint8_t mask = left >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - left));
    if ((ip.b[i] & mask) != (addr.b[i] & mask)) return false;
  }
  return true;
}

// The order of tests decides the kind: a slash means a network, then an address, then a "*." zone,
// and the rest is a host name. A blank entry is ignored, and a network that does not parse is
// logged and dropped, leaving the other entries in force.
void PerHost::AddFromString(std::string_view entry) {
  std::string_view e = TrimSpace(entry);
  if (e.empty()) return;
  // One trailing slash goes first, so "example.com/" counts as a host and not as a malformed
  // network.
  if (e.back() == '/') e.remove_suffix(1);
  if (e.find('/') != std::string_view::npos) {
    const std::string full = convertLazyCidr(e);
    if (std::optional<Prefix> p = ParsePrefix(full)) {
      AddNetwork(*p);
    } else {
      base::LogWarn(
          "failed to parse proxy exclusion CIDR",
          {{"error", "netip.ParsePrefix(\"" + full + "\"): invalid prefix"}, {"host", full}});
    }
    return;
  }
  if (std::optional<IP> ip = ParseIP(e)) {
    AddIP(*ip);
    return;
  }
  if (e.substr(0, 2) == "*.") {
    // Drops the '*' but keeps the dot: "*.example.com" is stored as ".example.com".
    AddZone(std::string(e.substr(1)));
    return;
  }
  AddHost(std::string(e));
}

void PerHost::AddZone(std::string zone) {
  zone = DropTrailingDot(std::move(zone));
  // The leading dot makes the suffix test in `TestBypass` stop at a label boundary: ".example.com"
  // matches "a.example.com" but not "badexample.com".
  if (zone.empty() || zone.front() != '.') zone.insert(zone.begin(), '.');
  bypassZones.push_back(std::move(zone));
}

void PerHost::AddHost(std::string host) { bypassHosts.push_back(DropTrailingDot(std::move(host))); }

bool PerHost::TestBypass(std::string_view host, const ReverseNameFunc* dns) const {
  std::string name(host);
  if (std::optional<IP> ip = ParseIP(host)) {
    for (const Prefix& p : bypassNetworks) {
      if (p.Contains(*ip)) return true;
    }
    for (const IP& a : bypassIPs) {
      if (a == *ip) return true;
    }
    // From here an address is judged by the name the DNS memory has for it, so its literal text
    // must not be compared with zones and hosts. The lookup is skipped for a zoned address,
    // because the `Address` built here carries only the bytes.
    name.clear();
    if (dns != nullptr && *dns && ip->zone.empty()) {
      pkg::tcpip::Address addr =
          ip->len == 4 ? pkg::tcpip::AddrFrom4({ip->b[0], ip->b[1], ip->b[2], ip->b[3]})
                       : pkg::tcpip::AddrFrom16(ip->b);
      name = (*dns)(addr);
    }
    if (name.empty()) return false;
  }
  for (const std::string& z : bypassZones) {
    if (name.size() >= z.size() && name.compare(name.size() - z.size(), z.size(), z) == 0) {
      return true;
    }
    // A zone covers its bare domain as well: ".example.com" also matches "example.com".
    if (name == std::string_view(z).substr(1)) return true;
  }
  for (const std::string& h : bypassHosts) {
    if (h == name) return true;
  }
  return false;
}

}  // namespace vodu::vnet::proxy
