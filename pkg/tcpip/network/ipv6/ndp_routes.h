// File: pkg/tcpip/network/ipv6/ndp_routes.h
//
// An NDP dispatcher that keeps the stack's route table in step with router discovery: a
// default router or a more specific route becomes a route through that router, an on-link
// prefix a route without a gateway; invalidation removes them again.
//
//   auto disp = std::make_shared<ipv6::RouteTableNDPDispatcher>();
//   ipv6::Options o;
//   o.NDPDisp = disp;
//   o.NDPConfigs.HandleRAs =
//   ipv6::HandleRAsConfiguration::HandlingRAsEnabledWhenForwardingDisabled;
//   o.NDPConfigs.DiscoverDefaultRouters = o.NDPConfigs.DiscoverOnLinkPrefixes = true;
//   auto s = stack::Stack::New({.NetworkProtocols = {ipv6::NewProtocolWithOptions(o)}, ...});
//   disp->SetStack(s.get());
//   ...
//   disp->SetStack(nullptr);   // before the stack goes
//
// Contract:
// - NDP reports arrive with an endpoint's lock held, and the stack's route lookup takes endpoint
//   locks while it holds the route table's: so changes are queued and applied afterwards on a
//   clock task of the stack (or by `Flush`), in the order they were reported.
// - Changes reported before `SetStack` wait for it; after `SetStack(nullptr)` they are dropped.
// - Only routes this dispatcher added are removed by it.
// - Addresses, DHCPv6 flags and DNS options are remembered for `Snapshot`, nothing else.
// Thread safety: every member may be called from any thread.
#ifndef TAMS_PKG_TCPIP_NETWORK_IPV6_NDP_ROUTES_H_
#define TAMS_PKG_TCPIP_NETWORK_IPV6_NDP_ROUTES_H_

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/tcpip/network/ipv6/ipv6.h"

namespace pkg::tcpip::network::ipv6 {

class RouteTableNDPDispatcher final : public NDPDispatcher,
                                      public std::enable_shared_from_this<RouteTableNDPDispatcher> {
 public:
  struct Snapshot {
    std::vector<AddressWithPrefix> autoGenAddresses;  // formed and not yet invalidated
    std::vector<Address> dnsServers;                  // the last option's addresses
    DHCPv6ConfigurationFromNDPRA dhcpv6{0};
  };

  void SetStack(stack::Stack* s);
  // Applies every queued change now. Must not be called with an endpoint's lock held.
  void Flush();
  Snapshot Get() const;

  std::shared_ptr<stack::AddressDispatcher> OnAutoGenAddress(NICID nic,
                                                             AddressWithPrefix addr) override;
  void OnAutoGenAddressDeprecated(NICID, AddressWithPrefix) override {}
  void OnAutoGenAddressInvalidated(NICID nic, AddressWithPrefix addr) override;
  void OnDHCPv6Configuration(NICID nic, DHCPv6ConfigurationFromNDPRA c) override;
  void OnDNSSearchListOption(NICID, std::vector<std::string>, Duration) override {}
  void OnDuplicateAddressDetectionResult(NICID, const Address&,
                                         const internal::ip::DADResult&) override {}
  void OnOffLinkRouteInvalidated(NICID nic, const Subnet& dest, const Address& router) override;
  void OnOffLinkRouteUpdated(NICID nic, const Subnet& dest, const Address& router,
                             header::NDPRoutePreference prf) override;
  void OnOnLinkPrefixDiscovered(NICID nic, const Subnet& prefix) override;
  void OnOnLinkPrefixInvalidated(NICID nic, const Subnet& prefix) override;
  void OnRecursiveDNSServerOption(NICID nic, std::vector<Address> addrs,
                                  Duration lifetime) override;

 private:
  struct Change {
    bool add;
    tcpip::Route route;
  };
  void enqueue(Change c);

  mutable std::mutex mu_;
  stack::Stack* stack_ = nullptr;
  bool detached_ = false;  // SetStack(nullptr) was called: later changes are dropped
  std::deque<Change> pending_;
  bool scheduled_ = false;
  std::vector<tcpip::Route> installed_;
  Snapshot snap_;
  std::mutex apply_mu_;  // one applier at a time keeps the reported order
};

}  // namespace pkg::tcpip::network::ipv6

#endif  // TAMS_PKG_TCPIP_NETWORK_IPV6_NDP_ROUTES_H_
