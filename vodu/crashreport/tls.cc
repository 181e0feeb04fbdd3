/*
 * Supplies dialers that turn a host name into a connected stream. Both go through DialResolved,
 * which tries the resolved addresses in order until one TCP dial succeeds. The TLS dialer then
 * runs a handshake over that stream, using a context built once up front and shared by its calls.
 */
#include "vodu/crashreport/tls.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "base/http/socket.h"
#include "base/tls/tls.h"

namespace vodu::crashreport {
namespace {

using base::ErrorKind;
using base::http::Deadline;
using base::http::Stream;

base::Result<std::unique_ptr<Stream>> DialResolved(const std::string& host, uint16_t port,
                                                   Deadline d) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) {
    return base::Error(ErrorKind::kUnavailable, "resolve " + host + ": " + gai_strerror(rc));
  }
  // Frees the whole list on each return below; res and a only point into it.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(res, freeaddrinfo);
  base::Error last(ErrorKind::kUnavailable, "resolve " + host + ": no address");
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char ip[NI_MAXHOST];
    if (getnameinfo(a->ai_addr, a->ai_addrlen, ip, sizeof ip, nullptr, 0, NI_NUMERICHOST) != 0) {
      continue;
    }
    // The port follows a colon, so an IPv6 literal needs brackets: ::1 with port 443 becomes
    // [::1]:443.
    std::string addr = a->ai_family == AF_INET6 ? "[" + std::string(ip) + "]" : std::string(ip);
    addr += ":" + std::to_string(port);
    base::Result<std::unique_ptr<Stream>> c = base::http::DialTcp(addr, d);
    if (c) return c;
    last = c.error();
    if (d.Passed()) break;
  }
  return last;
}

}  // namespace

base::http::Dialer TcpNameDialer(std::string host, uint16_t port) {
  return [host, port](Deadline d) { return DialResolved(host, port, d); };
}

base::http::Dialer TlsDialer(std::string host, uint16_t port, std::string ca_file) {
  // A failed context is captured as well: creating the dialer reports nothing, and each dial then
  // returns the failure as kUnavailable.
  base::Result<std::shared_ptr<const base::tls::ClientContext>> ctx =
      base::tls::ClientContext::Create({.ca_file = ca_file, .server_name = host});
  return [host, port, ctx](Deadline d) -> base::Result<std::unique_ptr<Stream>> {
    if (!ctx) return base::Error(ErrorKind::kUnavailable, ctx.error().message());
    TAMS_ASSIGN_OR_RETURN(std::unique_ptr<Stream> tcp, DialResolved(host, port, d));
    return (*ctx)->Handshake(std::move(tcp), d);
  };
}

}  // namespace vodu::crashreport
