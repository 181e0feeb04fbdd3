// File: vodu/vnet/bridge/routemon.h
//
// `RouteMon`: watches the subnets of the host bridges in the host's routing table and renews a
// bridge whose routes went missing.
//
//   bridge::RouteMon mon;
//   (void)mon.SetSubnet(8, p4, p6, [&] { return net.CreateRadaMachineHostBridge(); });
//   base::Task t = base::StartTask("route monitor", "vodu/vnet", [&] {
//     (void)mon.Monitor(path_changes);   // one token per network-path change; ends when closed
//   });
//
// Nine slots: 0 to 7 hold the VLAN bridges at their router index, 8 the machine host bridge. A
// slot is active while it has a renew function. Every token on the path-change queue (re)arms a
// 100 ms debounce; when it fires, one renewal pass reads the routing table once and, for each
// active slot in order, renews the slot whose IPv4 or IPv6 prefix has no valid route (routes.h),
// each renewal in a task of its own. Renewals are rate-limited: a pass that needs any renewal
// asks a limiter of 10 events per sliding 8 s once; a refusal logs "giving up on bridge: rate
// limit exceeded" and ends the scan. Passes never overlap. A renewal that fails is logged ("failed
// to update host bridge") and retried only after the next change.
//
// Contract:
// - `SetSubnet` on a slot outside 0..8: "invalid route monitor slot N"; nothing changes.
// - `Close` empties every slot; the change loop and a pending pass go on and find nothing to do.
// - The pass holds the subnet lock only while it scans (it starts tasks and waits for none), so a
//   renew function may take the host-bridge lock and set slots. Lock order: the renewal lock
//   before the subnet lock; callers' locks (the host-bridge lock) before the subnet lock.
// - The destructor waits for a pass in progress and its renewals.
//
// Thread safety: every member may be called from any thread.
#ifndef TAMS_VODU_VNET_BRIDGE_ROUTEMON_H_
#define TAMS_VODU_VNET_BRIDGE_ROUTEMON_H_

#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "base/thread_annotations.h"
#include "vodu/simplerate/limiter.h"
#include "vodu/syncx/debounce.h"
#include "vodu/vnet/bridge/routes.h"

namespace vodu::vnet::bridge {

inline constexpr int kRouteMonSlots = 9;
inline constexpr int kMachineBridgeSlot = 8;
inline constexpr int kRenewEvents = 10;
inline constexpr base::Duration kRenewPeriod = std::chrono::seconds(8);
inline constexpr base::Duration kRenewDebounce = std::chrono::milliseconds(100);

// Counts running renew tasks; Wait returns when none is left.
class RenewGroup {
 public:
  void Add() TAMS_LOCKS_EXCLUDED(mu_);
  void Done() TAMS_LOCKS_EXCLUDED(mu_);
  void Wait() TAMS_LOCKS_EXCLUDED(mu_);

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  int n_ TAMS_GUARDED_BY(mu_) = 0;
};

struct MonitoredSubnet {
  std::optional<IPPrefix> prefix4;
  std::optional<IPPrefix> prefix6;
  std::function<base::Status()> renewFn;

  bool IsActive() const { return static_cast<bool>(renewFn); }
  void Clear() { *this = MonitoredSubnet{}; }
  // Starts the renewal (counted in `group`) when a prefix lacks a valid route in `messages` and
  // `allow` agrees. True when `allow` refused.
  bool maybeRenewAsync(RenewGroup& group, const std::vector<RouteMessage>& messages,
                       const std::function<bool()>& allow) const;
  // "slot 8: 198.19.249.0/24 fd07:b51a:cc66::/64" for logs.
  std::string Describe(int slot) const;
};

class RouteMon {
 public:
  explicit RouteMon(base::Clock* clock = base::Clock::Real());
  ~RouteMon();
  RouteMon(const RouteMon&) = delete;
  RouteMon& operator=(const RouteMon&) = delete;

  base::Status SetSubnet(int slot, std::optional<IPPrefix> prefix4, std::optional<IPPrefix> prefix6,
                         std::function<base::Status()> renew) TAMS_LOCKS_EXCLUDED(subnets_mu_);
  void ClearSubnet(int slot) TAMS_LOCKS_EXCLUDED(subnets_mu_);
  void ClearVlanSubnets() TAMS_LOCKS_EXCLUDED(subnets_mu_);
  base::Status Close() TAMS_LOCKS_EXCLUDED(subnets_mu_);
  bool ContainsIP(const std::vector<uint8_t>& ip) const TAMS_LOCKS_EXCLUDED(subnets_mu_);
  // Whether the slot has a renew function (tests and diagnostics).
  bool IsActive(int slot) const TAMS_LOCKS_EXCLUDED(subnets_mu_);

  // Arms the debounce once per token; returns no error when the queue is closed.
  base::Status Monitor(base::Queue<base::Token>& changes);

 private:
  void renewPass() TAMS_LOCKS_EXCLUDED(renew_mu_, subnets_mu_);

  mutable base::Mutex subnets_mu_;
  std::array<MonitoredSubnet, kRouteMonSlots> subnets_ TAMS_GUARDED_BY(subnets_mu_);
  base::Mutex renew_mu_;  // held for a whole pass
  simplerate::Limiter renew_limiter_;
  syncx::FuncDebounce renew_debounce_;  // last: destroyed first, waiting for a running pass
};

}  // namespace vodu::vnet::bridge

#endif  // TAMS_VODU_VNET_BRIDGE_ROUTEMON_H_
