// File: vodu/vnet/proxy/proxy.h
//
// Proxy dialers and the bypass filter. `FromURL` turns a proxy URL into a dialer (SOCKS5 built
// in, other schemes through the registry that the TCP forwarding fills with its HTTP CONNECT
// dialer); `SOCKS5` makes a SOCKS dialer from the host's own settings; `PerHost` decides, per
// destination, whether a connection goes around the proxy.
//
//   TAMS_ASSIGN_OR_RETURN(URL u, ParseURL("socks5://u:p@10.0.0.5"));
//   TAMS_ASSIGN_OR_RETURN(std::unique_ptr<Dialer> d, FromURL(u, nullptr));   // port 1080
//   auto conn = d->DialContext(ctx.get(), "tcp", "203.0.113.7:443");
//
//   PerHost filter;
//   filter.AddFromString("10/8");            // 10.0.0.0/8
//   filter.AddFromString("*.example.test");  // example.test and every name below it
//   filter.TestBypass("10.1.2.3", nullptr);  // true
//
// Bypass rules: entries with "/" are networks (abbreviated IPv4 networks completed: 192.168/16),
// IP literals are addresses (an IPv6 zone allowed), "*.x" is the zone x (x itself and every
// name ending in ".x"), anything else one host name; a trailing dot is dropped. Comparisons are
// exact, byte for byte (no case folding). An IP destination that matches no address rule is
// turned back into the name the guest resolved for it (the DNS server's memory), and that name
// is tested against the zone and host rules.
//
// Thread safety: the registry is filled at start-up and read afterwards (under a lock). A
// filter is filled by its owner before anyone tests against it and is then read-only, so
// `TestBypass` may run on any number of threads at once.
#ifndef TAMS_VODU_VNET_PROXY_PROXY_H_
#define TAMS_VODU_VNET_PROXY_PROXY_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/stream.h"
#include "pkg/tcpip/address.h"
#include "vodu/vnet/proxy/context.h"

namespace vodu::vnet::proxy {

using StreamPtr = std::unique_ptr<base::http::Stream>;

// Anything that opens stream connections: `Dial` is `DialContext` with the background context.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual base::Result<StreamPtr> DialContext(Context* ctx, const std::string& network,
                                              const std::string& address) = 0;
  base::Result<StreamPtr> Dial(const std::string& network, const std::string& address) {
    return DialContext(Context::Background().get(), network, address);
  }
};

// A proxy URL: scheme, optional user information, host and port.
struct URL {
  std::string scheme;  // lower-cased
  bool has_user = false;
  std::string user;  // unescaped
  bool has_password = false;
  std::string password;  // unescaped
  std::string host;      // host and port as written ("[::1]:8080", "proxy:3128", "proxy")

  // The host without brackets and port; the port text, empty when absent.
  std::string Hostname() const;
  std::string Port() const;
  // "scheme://[user[:password]@]host". Holds the password: never log it.
  std::string String() const;
  // The same with the user information replaced by "xxxxx" (for logs).
  std::string Redacted() const;
};

// Parses a proxy URL ("http://u:p@proxy:3128"). Errors: the URL parser's.
base::Result<URL> ParseURL(std::string_view raw);

// "host:port", brackets around an IPv6 host.
std::string JoinHostPort(std::string_view host, std::string_view port);
// Splits "host:port" (brackets removed). "missing port in address" when there is no port.
inline constexpr base::ErrorTag kErrMissingPort{"missing port in address",
                                                base::ErrorKind::kInvalidArgument};
base::Status SplitHostPort(std::string_view hostport, std::string* host, std::string* port);

struct Auth {
  std::string User;
  std::string Password;
};

using DialerConstructor =
    std::function<base::Result<std::unique_ptr<Dialer>>(const URL& url, Dialer* forward)>;

// Adds or replaces the constructor of `scheme` (exact text).
void RegisterDialerType(const std::string& scheme, DialerConstructor ctor);
// Errors: "proxy: unknown scheme: <scheme>", or the registered constructor's.
base::Result<std::unique_ptr<Dialer>> FromURL(const URL& url, Dialer* forward);
// A SOCKS5 dialer for the proxy at `address` ("host:port"); with `auth` it offers no
// authentication and user name and password, in this order. Always succeeds.
std::unique_ptr<Dialer> SOCKS5(const std::string& network, const std::string& address,
                               const Auth* auth, Dialer* forward);

// The DNS server's memory of names: the name whose answer last carried an address, or "".
using ReverseNameFunc = std::function<std::string(const pkg::tcpip::Address&)>;

// Completes abbreviated IPv4 networks: "10/8" -> "10.0.0.0/8", "192.168/16" ->
// "192.168.0.0/16"; other texts unchanged.
std::string convertLazyCidr(std::string_view text);

class PerHost {
 public:
  struct IP {
    std::array<uint8_t, 16> b{};
    uint8_t len = 0;  // 4 or 16
    std::string zone;
    bool operator==(const IP&) const = default;
  };
  struct Prefix {
    IP addr;
    int bits = 0;
    bool Contains(const IP& ip) const;
  };

  PerHost() = default;

  void AddFromString(std::string_view entry);
  void AddIP(const IP& ip) { bypassIPs.push_back(ip); }
  void AddNetwork(const Prefix& p) { bypassNetworks.push_back(p); }
  void AddZone(std::string zone);
  void AddHost(std::string host);

  // True when `host` (a name or an IP literal, no port) must not use the proxy. `dns` may be
  // null (no DNS server): then no name is found for an address.
  bool TestBypass(std::string_view host, const ReverseNameFunc* dns) const;

  static std::optional<IP> ParseIP(std::string_view text);
  static std::optional<Prefix> ParsePrefix(std::string_view text);

  std::vector<Prefix> bypassNetworks;
  std::vector<IP> bypassIPs;
  std::vector<std::string> bypassZones;
  std::vector<std::string> bypassHosts;
};

inline std::unique_ptr<PerHost> NewPerHost() { return std::make_unique<PerHost>(); }

}  // namespace vodu::vnet::proxy

#endif  // TAMS_VODU_VNET_PROXY_PROXY_H_
