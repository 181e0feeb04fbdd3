/*
 * Turns stack addresses and stack errors into the host-style values that callers print and
 * compare, building an operation error's text as a prefix wrapped round the inner error.
 */
#include "vodu/vnet/stackconn/errors.h"

#include <arpa/inet.h>

#include <cstring>

#include "vodu/vnet/tcpiperr/tcpiperr.h"

namespace vodu::vnet::stackconn {

namespace tcpip = pkg::tcpip;

std::string SocketAddr::String() const {
  // INET6_ADDRSTRLEN holds the longest text of either family with its terminator.
  char text[INET6_ADDRSTRLEN] = {};
  if (ip.size() == 4) {
    inet_ntop(AF_INET, ip.data(), text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
  }
  if (ip.size() == 16) {
    inet_ntop(AF_INET6, ip.data(), text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(port);
  }
  // No address of a known family: only the port is meaningful (":80").
  return ":" + std::to_string(port);
}

TCPAddr fullToTCPAddr(const tcpip::FullAddress& a) {
  std::span<const uint8_t> b = a.addr.AsSlice();
  return TCPAddr{std::vector<uint8_t>(b.begin(), b.end()), a.port};
}

UDPAddr fullToUDPAddr(const tcpip::FullAddress& a) { return fullToTCPAddr(a); }

tcpip::FullAddress SocketAddrToFull(const SocketAddr& a) {
  tcpip::FullAddress f;
  // Any other length leaves the address at its default, yet the port is still carried over.
  if (a.ip.size() == 4 || a.ip.size() == 16) f.addr = tcpip::AddrFromSlice(a.ip);
  f.port = a.port;
  return f;
}

base::Error OpError(std::string_view op, std::string_view net,
                    const std::optional<SocketAddr>& source, const std::optional<SocketAddr>& addr,
                    const base::Error& inner) {
  std::string s(op);
  if (!net.empty()) {
    s += ' ';
    s += net;
  }
  if (source) s += " " + source->String();
  if (addr) {
    // Without a source there is nothing for the arrow to join, so a blank separates the
    // destination instead.
    s += source ? "->" : " ";
    s += addr->String();
  }
  // Wrap adds the ": " itself, so the prefix must end without a separator.
  return inner.Wrap(s);
}

base::Error StackError(tcpip::Error e) { return tcpiperr::ToError(e); }

}  // namespace vodu::vnet::stackconn
