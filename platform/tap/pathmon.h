// File: platform/tap/pathmon.h
//
// The host's network-path monitor on Linux: an rtnetlink subscription to link, address and route
// changes (IPv4 and IPv6). Every batch of change messages the kernel delivers calls `on_change`
// once, on the monitor's own task; what changed is not told (the receiver re-reads what it needs).
//
//   auto mon = platform::tap::PathMonitor::Start([] { swext_net_cb_path_changed(); });
//   ...
//   mon->Cancel();   // no call after it returns; also done by the destructor
//
// The subscription sees the network namespace of the thread that calls Start.
//
// Thread safety: Cancel may be called from any thread but `on_change` itself.
#ifndef TAMS_PLATFORM_TAP_PATHMON_H_
#define TAMS_PLATFORM_TAP_PATHMON_H_

#include <functional>
#include <memory>

#include "base/fd.h"
#include "base/task.h"

namespace platform::tap {

class PathMonitor {
 public:
  // Null (with errno set) when the netlink socket cannot be made.
  static std::unique_ptr<PathMonitor> Start(std::function<void()> on_change);
  ~PathMonitor();
  void Cancel();

 private:
  PathMonitor() = default;
  void Run();
  base::UniqueFd nl_;
  base::UniqueFd stop_;
  std::function<void()> on_change_;
  base::Task task_;
};

}  // namespace platform::tap

#endif  // TAMS_PLATFORM_TAP_PATHMON_H_
