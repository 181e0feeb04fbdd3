// File: vodu/vnet/tcpfwd/dial.h
//
// Outbound dialling for the guest TCP NAT. `ProxyManager` is the outbound state of one network;
// for now it dials every destination directly (no proxy is configured), and it sends the host NAT
// addresses to this host's loopback: 198.19.248.254 to 127.0.0.1 and fd07:b51a:cc66:f0::fe to
// ::1, each with the other loopback family as the alternative when the first is refused.
//
//   auto pm = newProxyManager(pellitonaddr::HostNatIP4(), pellitonaddr::HostNatIP6());
//   loop->Post([&] {
//     pm->DialForward(loop, dst, 443, [](DialResult r) {
//       if (r.error) Log(r.dial_text, *r.error);   // r.sys_errno: ECONNREFUSED, ...
//       else Use(std::move(r.fd));                  // connected, non-blocking
//     });
//   });
//
// Contract of `DialForward`:
// - Non-blocking: the connect runs on `loop` (epoll), so any number of dials may wait at once
//   without a thread each. `done` runs exactly once on the loop's task: with the connected socket
//   (non-blocking, close-on-exec, with the long keep-alive of vodu/netx), or with the error, its
//   errno (0 when there is none, e.g. no socket could be made) and the dial text of the last
//   address tried ("127.0.0.1:8080", "[::1]:8080"). When the loop stops first, `done` runs with
//   kCancelled as the loop destroys its items.
// - One deadline of `timeout` (on the loop's clock) covers every attempt; when it passes, the
//   error is ETIMEDOUT.
// - A refused (ECONNREFUSED) first attempt with an alternative is tried once more on the
//   alternative ("TCP forward [%v] dial retry host" at level debug).
//
// Thread safety: `DialForward` on `loop`'s task; the rest any thread.
#ifndef TAMS_VODU_VNET_TCPFWD_DIAL_H_
#define TAMS_VODU_VNET_TCPFWD_DIAL_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "pkg/tcpip/address.h"
#include "vodu/vnet/tcpfwd/loop.h"

namespace vodu::vnet::tcpfwd {

inline constexpr std::chrono::seconds kDialTimeout{30};

struct DialResult {
  base::UniqueFd fd;
  std::string dial_text;
  std::optional<base::Error> error;
  int sys_errno = 0;
};

// "198.19.248.2:80", "[fd07:b51a:cc66:f0::2]:80".
std::string JoinHostPort(const pkg::tcpip::Address& addr, uint16_t port);

class ProxyManager {
 public:
  ProxyManager(pkg::tcpip::Address host_nat4, pkg::tcpip::Address host_nat6)
      : host_nat4_(std::move(host_nat4)), host_nat6_(std::move(host_nat6)) {}

  void DialForward(EventLoop* loop, const pkg::tcpip::Address& addr, uint16_t port,
                   std::function<void(DialResult)> done,
                   std::chrono::nanoseconds timeout = kDialTimeout) const;

  // Whether guest port 80 goes through the reverse proxy: never while everything is direct.
  bool RequiresHttpProxy() const { return false; }
  const pkg::tcpip::Address& HostNatIP4() const { return host_nat4_; }
  const pkg::tcpip::Address& HostNatIP6() const { return host_nat6_; }

 private:
  const pkg::tcpip::Address host_nat4_;
  const pkg::tcpip::Address host_nat6_;
};

std::unique_ptr<ProxyManager> newProxyManager(pkg::tcpip::Address host_nat4,
                                              pkg::tcpip::Address host_nat6);

}  // namespace vodu::vnet::tcpfwd

#endif  // TAMS_VODU_VNET_TCPFWD_DIAL_H_
