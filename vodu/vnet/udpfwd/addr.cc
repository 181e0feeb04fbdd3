// Address helpers of the UDP forwarding: literal address and port parsing, address forms,
// socket address conversion, the host forward's target choice, and `ListenUDP`.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "vodu/vnet/udpfwd/udpfwd.h"
#include "vodu/vnet/udpfwd/udpfwd_internal.h"

namespace vodu::vnet::udpfwd {

namespace internal {
namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

base::Error BadAddress(std::string_view text, std::string_view why) {
  return base::MakeError(base::ErrorKind::kInvalidArgument, "invalid address \"", text,
                         "\": ", why);
}

}  // namespace

// Splits "host:port" or "[host]:port", then parses both parts. In "[::1]:53" the ']' is at index
// 4, which gives host "::1" and port "53". Host names are not looked up, and an empty host such as
// ":53" is refused.
base::Result<UDPAddr> ParseAddrPort(std::string_view text, bool services) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return BadAddress(text, "missing ']'");
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return BadAddress(text, "missing port");
    port = rest.substr(1);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return BadAddress(text, "missing port");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // The split is at the last colon, so "::1:53" leaves the host "::1" and is refused: IPv6 needs
    // brackets.
    if (host.find(':') != std::string_view::npos) return BadAddress(text, "too many colons");
  }
  UDPAddr a;
  const std::string h(host);
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1 && text.front() != '[') {
    const auto* b = reinterpret_cast<const uint8_t*>(&a4);
    a.ip.assign(b, b + 4);
  } else if (h.find('%') == std::string::npos && inet_pton(AF_INET6, h.c_str(), &a6) == 1 &&
             text.front() == '[') {
    const auto* b = reinterpret_cast<const uint8_t*>(&a6);
    a.ip.assign(b, b + 16);
  } else {
    return BadAddress(text, "not a literal IP address");
  }
  if (port.empty()) return BadAddress(text, "missing port");
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // "65536" parses and is out of range. "53x" stops early and a number too large for unsigned sets
  // ec; both go on to the service name branch.
  if (ec == std::errc() && end == port.data() + port.size()) {
    if (value > 65535) return BadAddress(text, "port out of range");
    a.port = static_cast<uint16_t>(value);
    return a;
  }
  if (!services) return BadAddress(text, "port is not a number");
  // A service name; Debian's netbase lists them in /etc/services.
  servent se{};
  servent* found = nullptr;
  char buf[1024];
  const std::string name(port);
  if (getservbyname_r(name.c_str(), "udp", &se, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return BadAddress(text, "unknown port");
  }
  // The service entry holds its port in network byte order.
  a.port = ntohs(static_cast<uint16_t>(found->s_port));
  return a;
}

bool IsMapped(const UDPAddr& a) {
  return a.ip.size() == 16 && std::memcmp(a.ip.data(), kMappedPrefix, sizeof kMappedPrefix) == 0;
}

bool HasIPv4Form(const UDPAddr& a) { return a.ip.size() == 4 || IsMapped(a); }

UDPAddr Unmapped(const UDPAddr& a) {
  if (!IsMapped(a)) return a;
  return UDPAddr{std::vector<uint8_t>(a.ip.begin() + 12, a.ip.end()), a.port};
}

bool IsLoopback(const UDPAddr& a) {
  const UDPAddr u = Unmapped(a);
  if (u.ip.size() == 4) return u.ip[0] == 127;
  if (u.ip.size() != 16) return false;
  for (size_t i = 0; i < 15; i++) {
    if (u.ip[i] != 0) return false;
  }
  return u.ip[15] == 1;
}

const UDPAddr& ChooseTarget(const UDPAddr& client, const UDPAddr& target4, const UDPAddr& target6) {
  if (IsMapped(client)) return target6;
  if (client.ip.size() == 4) return target4;
  return target6;
}

// Returns the length of the family's own struct, for use with bind. An address of neither 4 nor 16
// bytes comes out as "::", because the storage is zeroed first.
socklen_t ToSockaddr(const UDPAddr& a, sockaddr_storage* ss) {
  std::memset(ss, 0, sizeof *ss);
  if (a.ip.size() == 4) {
    auto* s = reinterpret_cast<sockaddr_in*>(ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(a.port);
    std::memcpy(&s->sin_addr, a.ip.data(), 4);
    return sizeof *s;
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(a.port);
  if (a.ip.size() == 16) std::memcpy(&s->sin6_addr, a.ip.data(), 16);
  return sizeof *s;
}

// A family other than these two gives an address with no bytes.
UDPAddr FromSockaddr(const sockaddr_storage& ss) {
  UDPAddr a;
  if (ss.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    const auto* b = reinterpret_cast<const uint8_t*>(&s->sin_addr);
    a.ip.assign(b, b + 4);
    a.port = ntohs(s->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    const auto* b = reinterpret_cast<const uint8_t*>(&s->sin6_addr);
    a.ip.assign(b, b + 16);
    a.port = ntohs(s->sin6_port);
  }
  return a;
}

}  // namespace internal

base::Result<Listener> ListenUDP(std::string_view address) {
  TAMS_ASSIGN_OR_RETURN(UDPAddr want, internal::ParseAddrPort(address));
  // An IPv4-mapped address is the IPv4 address: an IPv4 socket listens for it.
  want = internal::Unmapped(want);
  Listener l;
  UDPAddr bind_to = want;
  const bool v6 = want.ip.size() == 16;
  int v6only = 1;
  if (internal::IsLoopback(want) && want.port >= 1 && want.port <= 1023) {
    // A privileged port on the loopback: the wildcard of the family, for loopback clients only.
    bind_to.ip.assign(v6 ? 16 : 4, 0);
    l.loopback_only = true;
  } else if (v6 && bind_to.ip == std::vector<uint8_t>(16, 0)) {
    v6only = 0;  // "::" takes both families
  }
  l.fd.reset(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!l.fd.valid()) return base::Error::FromErrno(errno, "listen udp " + want.String());
  // Set explicitly because the system default is configurable, and before bind because Linux
  // refuses the change afterwards.
  if (v6 && ::setsockopt(l.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
    return base::Error::FromErrno(errno, "listen udp " + want.String());
  }
  sockaddr_storage ss;
  const socklen_t len = internal::ToSockaddr(bind_to, &ss);
  if (::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Names the address asked for, not the wildcard that may have replaced it.
    return base::Error::FromErrno(errno, "listen udp " + want.String() + ": bind");
  }
  return l;
}

}  // namespace vodu::vnet::udpfwd
