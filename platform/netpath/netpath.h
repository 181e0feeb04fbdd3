// File: platform/netpath/netpath.h
//
// `PathMonitor`: tells when the host's network path may have changed, from the kernel's
// rtnetlink notices of links, IPv4 and IPv6 routes and IPv4 and IPv6 addresses in the network
// namespace of the thread that starts it.
//
//   auto mon = platform::netpath::PathMonitor::Start([] { swext_net_cb_path_changed(); });
//   if (!mon) return mon.error();
//   ...
//   (*mon)->Close();   // no callback runs after Close returns
//
// Contract:
// - `on_change` runs on the monitor's own task, once per datagram of notices the kernel sends
//   (a burst of changes often arrives as several datagrams: callers collapse them, as a queue of
//   capacity 1 does). It must return quickly.
// - A receive-buffer overrun (ENOBUFS: notices were lost) counts as a change, never as an end.
// - Errors of Start: "netlink socket: ...", "netlink bind: ...".
// - `Close` is idempotent; the destructor closes.
//
// Thread safety: Close may be called from any thread but not from `on_change`.
#ifndef TAMS_PLATFORM_NETPATH_NETPATH_H_
#define TAMS_PLATFORM_NETPATH_NETPATH_H_

#include <functional>
#include <memory>

#include "base/error.h"
#include "base/fd.h"
#include "base/task.h"

namespace platform::netpath {

class PathMonitor {
 public:
  static base::Result<std::unique_ptr<PathMonitor>> Start(std::function<void()> on_change);
  ~PathMonitor();
  PathMonitor(const PathMonitor&) = delete;
  PathMonitor& operator=(const PathMonitor&) = delete;

  void Close();

 private:
  PathMonitor() = default;
  void Run();

  std::function<void()> on_change_;
  base::UniqueFd nl_;
  base::UniqueFd wake_;  // eventfd: Close ends the reader's poll
  base::Task task_;
};

}  // namespace platform::netpath

#endif  // TAMS_PLATFORM_NETPATH_NETPATH_H_
