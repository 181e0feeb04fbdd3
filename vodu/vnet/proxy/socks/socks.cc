/*
 * Opens TCP streams through a SOCKS version 5 proxy. The dial methods check network and command,
 * reach the proxy through ProxyDial or DialTcpContext unless the caller brings a stream, and pass
 * the stream to connect. There the greeting, the optional authentication and the request run
 * strictly in that order, each waiting for the answer to the one before. Errors from the lower
 * steps are bare and get their context once, from OpError, in the dial methods. A dial does not
 * change the Dialer; its state lives in locals and in the stream.
 */
#include "vodu/vnet/proxy/socks/socks.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

#include "base/http/socket.h"

namespace vodu::vnet::proxy::socks {

namespace {

constexpr uint8_t kVersion5 = 0x05;
constexpr uint8_t kAddrTypeIPv4 = 0x01;
constexpr uint8_t kAddrTypeFQDN = 0x03;
constexpr uint8_t kAddrTypeIPv6 = 0x04;
// The user-name/password sub-negotiation has its own version number, 1, so its messages do not
// start with the 5 of the greeting and the request.
constexpr uint8_t kAuthUsernamePasswordVersion = 0x01;
constexpr uint8_t kAuthStatusSucceeded = 0x00;

base::Error Fail(std::string text) {
  return base::Error(base::ErrorKind::kProtocol, std::move(text));
}

// Reads exactly `n` bytes; an early end of the stream is an error.
base::Status ReadFull(base::http::Stream& s, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    // Read may deliver less than asked, say 1 of 4 bytes, so each pass asks for the remaining n -
    // got and appends behind what is there.
    TAMS_ASSIGN_OR_RETURN(size_t r, s.Read(reinterpret_cast<char*>(buf) + got, n - got));
    if (r == 0) return base::Error(base::ErrorKind::kClosed, "unexpected EOF");
    got += r;
  }
  return base::Ok();
}

base::Status WriteBytes(base::http::Stream& s, const std::vector<uint8_t>& b) {
  return s.Write(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// An IP literal without a zone, as 4 bytes (IPv4 or IPv4-mapped) or 16.
bool ParseIP(const std::string& host, std::vector<uint8_t>* ip) {
  // inet_pton yields network byte order, so the bytes can go into a request as they stand. It
  // takes no zone: "fe80::1%eth0" fails both attempts and callers treat it as a name.
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    ip->assign(reinterpret_cast<uint8_t*>(&a4), reinterpret_cast<uint8_t*>(&a4) + 4);
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    const uint8_t* b = a6.s6_addr;
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, 12) == 0) {
      ip->assign(b + 12, b + 16);
    } else {
      ip->assign(b, b + 16);
    }
    return true;
  }
  return false;
}

// The size alone tells the family; with a size other than 4 or 16 the result is an empty string.
std::string IPString(const std::vector<uint8_t>& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.size() == 4) {
    inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
  } else if (ip.size() == 16) {
    inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  }
  return buf;
}

// The network is only checked here and quoted in errors; it is not sent to the proxy, and
// ProxyDial gets proxyNetwork instead.
base::Status validateTarget(const std::string& network, Command cmd) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return base::Error(base::ErrorKind::kUnimplemented, "network not implemented");
  }
  if (cmd != Command::kConnect && cmd != Command::kBind) {
    return base::Error(base::ErrorKind::kUnimplemented, "command not implemented");
  }
  return base::Ok();
}

// The proxy's and the destination's addresses for error reports; both none when either does
// not split.
struct PathAddrs {
  std::optional<Addr> proxy, dst;
};

PathAddrs pathAddrs(const std::string& proxy_address, const std::string& address) {
  PathAddrs out;
  std::string ph, dh;
  int pp = 0, dp = 0;
  if (!splitHostPort(proxy_address, &ph, &pp) || !splitHostPort(address, &dh, &dp)) return out;
  auto make = [](const std::string& h, int port) {
    Addr a;
    a.Port = port;
    if (!ParseIP(h, &a.IP)) a.Name = h;
    return a;
  };
  out.proxy = make(ph, pp);
  out.dst = make(dh, dp);
  return out;
}

base::Error OpError(Command cmd, const std::string& network, const PathAddrs& addrs,
                    const base::Error& cause) {
  std::string ctx = CommandString(cmd) + " " + network;
  if (addrs.proxy && addrs.dst) {
    ctx += " " + addrs.proxy->String() + "->" + addrs.dst->String();
  } else if (addrs.dst) {
    ctx += " " + addrs.dst->String();
  }
  return cause.Wrap(ctx);
}

}  // namespace

std::string CommandString(Command c) {
  switch (c) {
    case Command::kConnect:
      return "socks connect";
    case Command::kBind:
      return "socks bind";
  }
  return "socks " + std::to_string(static_cast<int>(c));
}

std::string ReplyString(Reply r) {
  switch (r) {
    case 0:
      return "succeeded";
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown code: " + std::to_string(r);
  }
}

// A stored IP wins over Name. A host with a colon gets brackets, so "[2001:db8::1]:80" can be
// split again by splitHostPort.
std::string Addr::String() const {
  std::string host = IP.empty() ? Name : IPString(IP);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(Port);
}

base::Status splitHostPort(std::string_view address, std::string* host, int* port) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Error(base::ErrorKind::kInvalidArgument,
                       "address " + std::string(address) + ": missing port in address");
  }
  std::string_view h = address.substr(0, colon);
  const std::string_view p = address.substr(colon + 1);
  // Only brackets let a host hold colons. "[2001:db8::1]:80" loses them here, while a bare
  // "2001:db8::1" would read as port 1 and is refused by the next branch.
  if (!h.empty() && h.front() == '[') {
    if (h.size() < 2 || h.back() != ']') {
      return base::Error(base::ErrorKind::kInvalidArgument,
                         "address " + std::string(address) + ": missing ']' in address");
    }
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return base::Error(base::ErrorKind::kInvalidArgument,
                       "address " + std::string(address) + ": too many colons in address");
  }
  long long v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  // All of p must be one number: "80x" stops early and is a syntax error. A number too large for
  // long long still has its digits consumed, so it goes on to the range check, as do "0" and "-1".
  if (p.empty() || ec == std::errc::invalid_argument || end != p.data() + p.size() ||
      (ec == std::errc() && p.front() == '+')) {
    return base::Error(base::ErrorKind::kInvalidArgument,
                       "strconv.Atoi: parsing \"" + std::string(p) + "\": invalid syntax");
  }
  if (ec == std::errc::result_out_of_range || v < 1 || v > 65535) {
    return base::Error(base::ErrorKind::kInvalidArgument,
                       "port number out of range " + std::string(p));
  }
  *host = std::string(h);
  *port = static_cast<int>(v);
  return base::Ok();
}

Dialer NewDialer(std::string network, std::string address) {
  Dialer d;
  d.cmd = Command::kConnect;
  d.proxyNetwork = std::move(network);
  d.proxyAddress = std::move(address);
  return d;
}

base::Status UsernamePassword::Authenticate(Context*, base::http::Stream& conn,
                                            AuthMethod method) const {
  switch (method) {
    case kAuthMethodNotRequired:
      return base::Ok();
    case kAuthMethodUsernamePassword: {
      // Each length travels in one byte, which caps both at 255. The check precedes the write, so
      // on failure nothing of the sub-negotiation has been sent.
      if (Username.empty() || Username.size() > 255 || Password.empty() || Password.size() > 255) {
        return base::Error(base::ErrorKind::kInvalidArgument, "invalid username/password");
      }
      std::vector<uint8_t> b;
      b.reserve(3 + Username.size() + Password.size());
      // For "u" and "p" the message is 1, 1, 'u', 1, 'p': the 3 fixed bytes reserved above plus
      // the two texts.
      b.push_back(kAuthUsernamePasswordVersion);
      b.push_back(static_cast<uint8_t>(Username.size()));
      b.insert(b.end(), Username.begin(), Username.end());
      b.push_back(static_cast<uint8_t>(Password.size()));
      b.insert(b.end(), Password.begin(), Password.end());
      TAMS_RETURN_IF_ERROR(WriteBytes(conn, b));
      uint8_t r[2];
      TAMS_RETURN_IF_ERROR(ReadFull(conn, r, 2));
      if (r[0] != kAuthUsernamePasswordVersion) return Fail("invalid username/password version");
      if (r[1] != kAuthStatusSucceeded) {
        return base::Error(base::ErrorKind::kPermissionDenied,
                           "username/password authentication failed");
      }
      return base::Ok();
    }
    default:
      return Fail("unsupported authentication method " + std::to_string(method));
  }
}

// Runs the exchange on an open stream and returns the address the proxy reported. The caller must
// have ruled out a null ctx, and closing conn after a failure is up to it. The address is split
// before anything is written, so a bad port sends no byte.
base::Result<Addr> Dialer::connect(Context* ctx, base::http::Stream& conn,
                                   const std::string& address) const {
  std::string host;
  int port = 0;
  TAMS_RETURN_IF_ERROR(splitHostPort(address, &host, &port));
  // The stream outlives the exchange, so the dial's deadline must not stay on it; the destructor
  // clears it on every return path. If ctx has no deadline, one the caller set on conn is left
  // alone.
  struct DeadlineReset {
    base::http::Stream* s;
    bool set;
    ~DeadlineReset() {
      if (set) s->SetDeadline(base::http::Deadline::None());
    }
  } reset{&conn, ctx->HasDeadline()};
  if (ctx->HasDeadline()) conn.SetDeadline(ctx->deadline());
  // Cancelling closes the connection, which ends a blocked read or write at once.
  CancelGuard guard(ctx, [&conn] { conn.Close(); });

  // Being a lambda, its many early returns all lead to the cancellation check below, with guard
  // still in place.
  auto exchange = [&]() -> base::Result<Addr> {
    std::vector<uint8_t> b;
    b.reserve(6 + host.size());
    b.push_back(kVersion5);
    // Unless both methods and a callback are set, only method 0 is offered and the greeting is 5,
    // 1, 0. Methods 0 and 2 give 5, 2, 0, 2. The count is one byte, hence the limit of 255.
    if (AuthMethods.empty() || !Authenticate) {
      b.push_back(1);
      b.push_back(kAuthMethodNotRequired);
    } else {
      if (AuthMethods.size() > 255) {
        return base::Error(base::ErrorKind::kInvalidArgument, "too many authentication methods");
      }
      b.push_back(static_cast<uint8_t>(AuthMethods.size()));
      b.insert(b.end(), AuthMethods.begin(), AuthMethods.end());
    }
    TAMS_RETURN_IF_ERROR(WriteBytes(conn, b));
    uint8_t hello[2];
    TAMS_RETURN_IF_ERROR(ReadFull(conn, hello, 2));
    if (hello[0] != kVersion5)
      return Fail("unexpected protocol version " + std::to_string(hello[0]));
    if (hello[1] == kAuthMethodNoAcceptableMethods) {
      return Fail("no acceptable authentication methods");
    }
    // The callback also runs when the proxy picked 0, so it must accept that method. It must read
    // its answer completely, as the bytes that follow are taken for the reply to the request.
    if (Authenticate) TAMS_RETURN_IF_ERROR(Authenticate(ctx, conn, hello[1]));

    b.clear();
    b.push_back(kVersion5);
    b.push_back(static_cast<uint8_t>(cmd));
    b.push_back(0);
    std::vector<uint8_t> ip;
    if (ParseIP(host, &ip)) {
      b.push_back(ip.size() == 4 ? kAddrTypeIPv4 : kAddrTypeIPv6);
      b.insert(b.end(), ip.begin(), ip.end());
    } else {
      // The length byte limits a name to 255. The greeting is already answered at this point, so
      // the error ends an exchange that has begun.
      if (host.size() > 255) return base::Error(base::ErrorKind::kInvalidArgument, "FQDN too long");
      b.push_back(kAddrTypeFQDN);
      b.push_back(static_cast<uint8_t>(host.size()));
      b.insert(b.end(), host.begin(), host.end());
    }
    // High byte first: 443 goes out as 0x01, 0xbb.
    b.push_back(static_cast<uint8_t>(port >> 8));
    b.push_back(static_cast<uint8_t>(port));
    TAMS_RETURN_IF_ERROR(WriteBytes(conn, b));

    uint8_t head[4];
    // The fourth byte, the address type, decides how long the reply is. Nothing beyond the reply
    // may be read, since later bytes belong to the destination's stream and could not be put back.
    TAMS_RETURN_IF_ERROR(ReadFull(conn, head, 4));
    if (head[0] != kVersion5) return Fail("unexpected protocol version " + std::to_string(head[0]));
    if (head[1] != 0) {
      base::Error e = Fail("unknown error " + ReplyString(head[1]));
      return e;
    }
    if (head[2] != 0) return Fail("non-zero reserved field");
    Addr bound;
    size_t l = 0;
    switch (head[3]) {
      case kAddrTypeIPv4:
        l = 4;
        break;
      case kAddrTypeIPv6:
        l = 16;
        break;
      case kAddrTypeFQDN: {
        // A name's length comes first and is read alone; 0 is accepted and leaves just the port.
        uint8_t n = 0;
        TAMS_RETURN_IF_ERROR(ReadFull(conn, &n, 1));
        l = n;
        break;
      }
      default:
        return Fail("unknown address type " + std::to_string(head[3]));
    }
    // Address and port together: 6 bytes for IPv4, 18 for IPv6, n + 2 for a name. The port starts
    // at l, where 0x12, 0x34 gives 4660.
    std::vector<uint8_t> rest(l + 2);
    TAMS_RETURN_IF_ERROR(ReadFull(conn, rest.data(), rest.size()));
    if (head[3] == kAddrTypeFQDN) {
      bound.Name.assign(rest.begin(), rest.begin() + static_cast<long>(l));
    } else {
      bound.IP.assign(rest.begin(), rest.begin() + static_cast<long>(l));
    }
    bound.Port = (rest[l] << 8) | rest[l + 1];
    return bound;
  };
  base::Result<Addr> r = exchange();
  // A context that ended while the exchange succeeded turns the success into its error.
  if (r && ctx->Cancellable()) {
    // The cancel may have closed conn after the last byte arrived, so the stream must not be
    // handed out as a success. A context error of another kind leaves the result as it is.
    if (std::optional<base::Error> e = ctx->Err(); e && e->Is(kErrContextCanceled)) return *e;
  }
  return r;
}

// Its errors are already wrapped, so callers pass them on unchanged. An error does not close conn
// here, but cancelling ctx during the exchange does.
base::Result<Addr> Dialer::DialWithConn(Context* ctx, base::http::Stream& conn,
                                        const std::string& network,
                                        const std::string& address) const {
  const PathAddrs addrs = pathAddrs(proxyAddress, address);
  if (base::Status st = validateTarget(network, cmd); !st) {
    return OpError(cmd, network, addrs, st.error());
  }
  if (ctx == nullptr) {
    return OpError(cmd, network, addrs,
                   base::Error(base::ErrorKind::kInvalidArgument, "nil context"));
  }
  base::Result<Addr> a = connect(ctx, conn, address);
  if (!a) return OpError(cmd, network, addrs, a.error());
  return a;
}

base::Result<std::unique_ptr<Conn>> Dialer::DialContext(Context* ctx, const std::string& network,
                                                        const std::string& address) const {
  const PathAddrs addrs = pathAddrs(proxyAddress, address);
  if (base::Status st = validateTarget(network, cmd); !st) {
    return OpError(cmd, network, addrs, st.error());
  }
  if (ctx == nullptr) {
    return OpError(cmd, network, addrs,
                   base::Error(base::ErrorKind::kInvalidArgument, "nil context"));
  }
  base::Result<std::unique_ptr<base::http::Stream>> c =
      ProxyDial ? ProxyDial(ctx, proxyNetwork, proxyAddress) : DialTcpContext(ctx, proxyAddress);
  if (!c) return OpError(cmd, network, addrs, c.error());
  std::unique_ptr<base::http::Stream> s = std::move(*c);
  base::Result<Addr> a = connect(ctx, *s, address);
  // The stream was opened by this call, so it is closed here on failure; on success Conn takes it
  // over together with the reported address.
  if (!a) {
    s->Close();
    return OpError(cmd, network, addrs, a.error());
  }
  return std::make_unique<Conn>(std::move(s), std::move(*a));
}

base::Result<std::unique_ptr<base::http::Stream>> Dialer::Dial(const std::string& network,
                                                               const std::string& address) const {
  Context* bg = Context::Background().get();
  const PathAddrs addrs = pathAddrs(proxyAddress, address);
  // DialWithConn repeats this check, but here it runs before the proxy is contacted.
  if (base::Status st = validateTarget(network, cmd); !st) {
    return OpError(cmd, network, addrs, st.error());
  }
  base::Result<std::unique_ptr<base::http::Stream>> c =
      ProxyDial ? ProxyDial(bg, proxyNetwork, proxyAddress) : DialTcpContext(bg, proxyAddress);
  if (!c) return OpError(cmd, network, addrs, c.error());
  std::unique_ptr<base::http::Stream> s = std::move(*c);
  if (base::Result<Addr> a = DialWithConn(bg, *s, network, address); !a) {
    s->Close();
    return a.error();
  }
  return s;
}

base::Result<std::unique_ptr<base::http::Stream>> DialTcpContext(Context* ctx,
                                                                 const std::string& address) {
  std::string host;
  int port = 0;
  TAMS_RETURN_IF_ERROR(splitHostPort(address, &host, &port));
  // A null ctx is allowed and means no time limit. The attempts below share this one deadline
  // instead of each getting a fresh one.
  const base::http::Deadline deadline =
      ctx != nullptr ? ctx->deadline() : base::http::Deadline::None();
  std::vector<uint8_t> ip;
  if (ParseIP(host, &ip) || host.empty()) {
    return base::http::DialTcp(address, deadline);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return base::Error(base::ErrorKind::kNotFound,
                       "dial tcp " + address + ": lookup " + host + ": " + gai_strerror(rc));
  }
  // The results are copied as "ip:port" text, IPv6 in brackets, so the list can be freed before
  // dialing starts and the returns in the loop have nothing to release.
  std::vector<std::string> candidates;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
      candidates.push_back(std::string(buf) + ":" + std::to_string(port));
    } else if (ai->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf,
                sizeof buf);
      candidates.push_back("[" + std::string(buf) + "]:" + std::to_string(port));
    }
  }
  freeaddrinfo(res);
  // Survives only if the lookup gave no IPv4 or IPv6 address; otherwise each failed attempt
  // replaces it.
  base::Error last(base::ErrorKind::kNotFound, "dial tcp " + address + ": no address");
  for (const std::string& c : candidates) {
    // Checked before each attempt, so a cancel during one keeps the next from starting.
    if (ctx != nullptr) {
      if (std::optional<base::Error> e = ctx->Err()) return *e;
    }
    base::Result<std::unique_ptr<base::http::Stream>> s = base::http::DialTcp(c, deadline);
    if (s) return s;
    last = s.error();
  }
  return last;
}

}  // namespace vodu::vnet::proxy::socks
