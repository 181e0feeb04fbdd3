/*
 * Turns neighbour discovery callbacks into route table changes and keeps a snapshot of generated
 * addresses, DHCPv6 flags and DNS servers. Route callbacks only queue an add or a removal; a
 * zero-delay clock task then runs Flush, so they do not touch the route table themselves. Flush
 * applies changes in order, using installed_ to drop redundant ones, and calls the stack with mu_
 * released. SetStack flushes what is already queued; null drops the queue and refuses changes
 * until a stack is set again.
 */
#include "pkg/tcpip/network/ipv6/ndp_routes.h"

#include <algorithm>

namespace pkg::tcpip::network::ipv6 {

void RouteTableNDPDispatcher::SetStack(stack::Stack* s) {
  {
    std::lock_guard l(mu_);
    stack_ = s;
    detached_ = s == nullptr;
    if (!s) {
      pending_.clear();
      return;
    }
  }
  Flush();
}

void RouteTableNDPDispatcher::Flush() {
  // Held for the whole drain: mu_ is released before each stack call, so without this lock two
  // flushes could apply an add and its later removal in swapped order.
  std::lock_guard a(apply_mu_);
  for (;;) {
    Change c;
    stack::Stack* s;
    {
      std::lock_guard l(mu_);
      // Cleared under mu_ before the queue is checked, so a change queued during a stack call
      // schedules its own task and is not stranded.
      scheduled_ = false;
      if (!stack_ || pending_.empty()) return;
      s = stack_;
      c = pending_.front();
      pending_.pop_front();
      auto it = std::find(installed_.begin(), installed_.end(), c.route);
      if (c.add) {
        // An off-link route is announced again when only its preference changes; the table entry
        // is the same, so the repeat is dropped.
        if (it != installed_.end()) continue;
        installed_.push_back(c.route);
      } else {
        if (it == installed_.end()) continue;
        installed_.erase(it);
      }
    }
    if (c.add) {
      s->AddRoute(c.route);
    } else {
      const tcpip::Route r = c.route;
      s->RemoveRoutes([&r](const tcpip::Route& x) { return x == r; });
    }
  }
}

void RouteTableNDPDispatcher::enqueue(Change c) {
  std::lock_guard l(mu_);
  if (detached_) return;
  pending_.push_back(std::move(c));
  if (!stack_ || scheduled_) return;
  scheduled_ = true;
  // A weak reference keeps a waiting task from prolonging the dispatcher's life; if it is gone,
  // the task does nothing.
  std::weak_ptr<RouteTableNDPDispatcher> self = weak_from_this();
  stack_->GetClock()->AfterFunc(Duration::zero(), [self] {
    if (auto d = self.lock()) d->Flush();
  });
}

RouteTableNDPDispatcher::Snapshot RouteTableNDPDispatcher::Get() const {
  std::lock_guard l(mu_);
  return snap_;
}

std::shared_ptr<stack::AddressDispatcher> RouteTableNDPDispatcher::OnAutoGenAddress(
    NICID, AddressWithPrefix addr) {
  std::lock_guard l(mu_);
  snap_.autoGenAddresses.push_back(addr);
  return nullptr;
}

void RouteTableNDPDispatcher::OnAutoGenAddressInvalidated(NICID, AddressWithPrefix addr) {
  std::lock_guard l(mu_);
  auto& v = snap_.autoGenAddresses;
  v.erase(std::remove(v.begin(), v.end(), addr), v.end());
}

void RouteTableNDPDispatcher::OnDHCPv6Configuration(NICID, DHCPv6ConfigurationFromNDPRA c) {
  std::lock_guard l(mu_);
  snap_.dhcpv6 = c;
}

void RouteTableNDPDispatcher::OnRecursiveDNSServerOption(NICID, std::vector<Address> addrs,
                                                         Duration lifetime) {
  std::lock_guard l(mu_);
  if (lifetime == Duration::zero()) {
    snap_.dnsServers.clear();
  } else {
    snap_.dnsServers = std::move(addrs);
  }
}

void RouteTableNDPDispatcher::OnOffLinkRouteUpdated(NICID nic, const Subnet& dest,
                                                    const Address& router,
                                                    header::NDPRoutePreference) {
  enqueue({true, {dest, router, nic}});
}

void RouteTableNDPDispatcher::OnOffLinkRouteInvalidated(NICID nic, const Subnet& dest,
                                                        const Address& router) {
  enqueue({false, {dest, router, nic}});
}

void RouteTableNDPDispatcher::OnOnLinkPrefixDiscovered(NICID nic, const Subnet& prefix) {
  enqueue({true, {prefix, Address(), nic}});
}

void RouteTableNDPDispatcher::OnOnLinkPrefixInvalidated(NICID nic, const Subnet& prefix) {
  enqueue({false, {prefix, Address(), nic}});
}

}  // namespace pkg::tcpip::network::ipv6
