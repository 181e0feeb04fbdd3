// File: vodu/netx/netx.h
//
// Dialling and listening with the service's TCP keep-alive rules: keep-alive off on ordinary
// connections (a dead peer is noticed by the protocols above), and a long keep-alive for the
// outbound connections the forwarder makes for the guest, except towards loopback.
//
//   TAMS_ASSIGN_OR_RETURN(auto conn, vodu::netx::Dial("tcp", "127.0.0.1:2375"));
//   TAMS_ASSIGN_OR_RETURN(auto ln, vodu::netx::Listen("tcp", "127.0.0.1:0"));
//   vodu::netx::SetLongKeepalive(*outbound);     // 180 s, off again for loopback peers
//
// Contract:
// - Networks: "tcp", "tcp4", "tcp6" (address "host:port", numeric host) and "unix" (a path).
//   Errors are those of base/http/socket.h; an unknown network is kInvalidArgument.
// - TCP connections from `Dial`, and every connection `Accept`ed from a TCP listener of
//   `Listen`, have keep-alive switched off; other listeners are returned as they are.
// - `SetLongKeepalive` on a TCP connection sets the keep-alive period (idle time and probe
//   interval) to 180 s and switches keep-alive on, then off again when the remote address is a
//   loopback address; other connections are left alone.
//
// Thread safety: any thread; the returned objects follow base/http/stream.h.
#ifndef TAMS_VODU_NETX_NETX_H_
#define TAMS_VODU_NETX_NETX_H_

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/http/stream.h"

namespace vodu::netx {

inline constexpr std::chrono::seconds kLongKeepalive{180};

base::Result<std::unique_ptr<base::http::Stream>> Dial(const std::string& network,
                                                       const std::string& address);
base::Result<std::unique_ptr<base::http::Listener>> Listen(const std::string& network,
                                                           const std::string& address);

void SetLongKeepalive(base::http::Stream& conn);
// The same on a connected socket descriptor; returns false when it is not a TCP socket.
bool SetLongKeepaliveFd(int fd);
// The same on a TCP socket whose peer the caller knows (a dial's own socket): no look-ups.
void SetLongKeepaliveTcpFd(int fd, bool peer_is_loopback);

// Switches keep-alive off on a TCP socket; false when it is not one.
bool DisableKeepaliveFd(int fd);

}  // namespace vodu::netx

#endif  // TAMS_VODU_NETX_NETX_H_
