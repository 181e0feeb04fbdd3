/*
 * Turns change tokens into debounced passes that look for the monitored prefixes in the routing
 * table and run the renew function of slots that lack a route. The slot setters and the pass share
 * the slot array under one lock, while a second lock spans a whole pass. Each renewal runs in its
 * own task with a copy of its function, so a slot can be replaced or cleared meanwhile. The pass
 * counts these tasks in a local group and returns once all have finished.
 */
#include "vodu/vnet/bridge/routemon.h"

#include <string>
#include <utility>

#include "base/log.h"
#include "base/task.h"

namespace vodu::vnet::bridge {
namespace {

std::string PrefixText(const std::optional<IPPrefix>& p) {
  return p ? p->String() : "invalid Prefix";
}

}  // namespace

void RenewGroup::Add() {
  base::MutexLock lock(&mu_);
  ++n_;
}

void RenewGroup::Done() {
  base::MutexLock lock(&mu_);
  // Signalling under the lock keeps the waiter from returning, and destroying the group, before
  // the signal is sent.
  if (--n_ == 0) cv_.SignalAll();
}

void RenewGroup::Wait() {
  base::MutexLock lock(&mu_);
  while (n_ > 0) cv_.Wait(&mu_);
}

bool MonitoredSubnet::maybeRenewAsync(RenewGroup& group, const std::vector<RouteMessage>& messages,
                                      const std::function<bool()>& allow) const {
  if (!IsActive()) return false;
  // An unset prefix counts as routed, so a slot with only IPv4 is judged on IPv4 alone.
  bool has4 = true;
  if (prefix4) {
    base::Result<bool> r = HasValidRoute(messages, *prefix4);
    if (!r) {
      base::LogError("failed to check host bridge route",
                     {{"ip4", prefix4->String()}, {"error", r.error()}});
      // An unreadable route is no reason to renew; returning false lets the scan go on to the next
      // slot.
      return false;
    }
    has4 = *r;
  }
  bool has6 = true;
  if (prefix6) {
    base::Result<bool> r = HasValidRoute(messages, *prefix6);
    if (!r) {
      base::LogError("failed to check host bridge route",
                     {{"ip6", prefix6->String()}, {"error", r.error()}});
      return false;
    }
    has6 = *r;
  }
  if (has4 && has6) return false;
  // Asked only once a route is known to be missing, so a pass that finds all routes in place uses
  // up no limiter event.
  if (!allow()) return true;

  // Counted before the task starts; otherwise Wait could see zero and return while the renewal is
  // still to run.
  group.Add();
  // The group is captured by reference because the pass waits for it, whereas the function and
  // text are copied since the slot may change as soon as the scan ends.
  base::Go("host bridge renew", "vodu/vnet", [&group, renew = renewFn, ip4 = PrefixText(prefix4)] {
    base::Status st = renew();
    if (!st) base::LogError("failed to update host bridge", {{"ip4", ip4}, {"error", st.error()}});
    group.Done();
  });
  return false;
}

std::string MonitoredSubnet::Describe(int slot) const {
  return "slot " + std::to_string(slot) + ": " + PrefixText(prefix4) + " " + PrefixText(prefix6);
}

RouteMon::RouteMon(base::Clock* clock)
    : renew_limiter_(kRenewEvents, kRenewPeriod, clock),
      renew_debounce_(
          kRenewDebounce, [this] { renewPass(); }, clock, "host bridge renewal") {}

RouteMon::~RouteMon() = default;

base::Status RouteMon::SetSubnet(int slot, std::optional<IPPrefix> prefix4,
                                 std::optional<IPPrefix> prefix6,
                                 std::function<base::Status()> renew) {
  if (slot < 0 || slot >= kRouteMonSlots) {
    return base::Error(base::ErrorKind::kInvalidArgument,
                       "invalid route monitor slot " + std::to_string(slot));
  }
  base::MutexLock lock(&subnets_mu_);
  // The whole slot is replaced, so a prefix left out here removes the earlier one, and an empty
  // renew function leaves the slot inactive.
  subnets_[slot] = MonitoredSubnet{std::move(prefix4), std::move(prefix6), std::move(renew)};
  return base::Ok();
}

void RouteMon::ClearSubnet(int slot) {
  if (slot < 0 || slot >= kRouteMonSlots) return;
  base::MutexLock lock(&subnets_mu_);
  subnets_[slot].Clear();
}

void RouteMon::ClearVlanSubnets() {
  base::MutexLock lock(&subnets_mu_);
  for (int i = 0; i < kMachineBridgeSlot; ++i) subnets_[i].Clear();
}

base::Status RouteMon::Close() {
  ClearVlanSubnets();
  ClearSubnet(kMachineBridgeSlot);
  return base::Ok();
}

bool RouteMon::ContainsIP(const std::vector<uint8_t>& ip) const {
  base::MutexLock lock(&subnets_mu_);
  for (const MonitoredSubnet& s : subnets_) {
    if (!s.IsActive()) continue;
    if (s.prefix4 && s.prefix4->Contains(ip)) return true;
    if (s.prefix6 && s.prefix6->Contains(ip)) return true;
  }
  return false;
}

bool RouteMon::IsActive(int slot) const {
  if (slot < 0 || slot >= kRouteMonSlots) return false;
  base::MutexLock lock(&subnets_mu_);
  return subnets_[slot].IsActive();
}

base::Status RouteMon::Monitor(base::Queue<base::Token>& changes) {
  while (changes.Receive()) renew_debounce_.Call();
  return base::Ok();
}

void RouteMon::renewPass() {
  base::MutexLock pass(&renew_mu_);
  base::LogDebug("checking for renew");
  // Read before taking the subnet lock, so slot updates are not blocked by the system calls.
  base::Result<std::vector<RouteMessage>> table = getRoutingTable();
  if (!table) {
    base::LogError("failed to get routing table", {{"error", table.error()}});
    return;
  }
  // One limiter event per pass, however many bridges it renews.
  bool asked = false;
  // With three bridges to renew, the first question takes one event and the next two get true from
  // `asked`. This holds because a refusal ends the scan, so a second question implies the first
  // was granted.
  auto allow = [this, &asked] {
    if (asked) return true;
    asked = true;
    return renew_limiter_.Allow();
  };
  RenewGroup group;
  {
    base::MutexLock lock(&subnets_mu_);
    for (int i = 0; i < kRouteMonSlots; ++i) {
      if (subnets_[i].maybeRenewAsync(group, *table, allow)) {
        base::LogWarn("giving up on bridge: rate limit exceeded",
                      {{"subnet", subnets_[i].Describe(i)}});
        break;
      }
    }
  }
  // Renewals take the host-bridge lock and may set slots: wait only with the subnet lock free.
  group.Wait();
  base::LogDebug("renewal done");
}

}  // namespace vodu::vnet::bridge
