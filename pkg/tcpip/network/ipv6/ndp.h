// File: pkg/tcpip/network/ipv6/ndp.h
//
// The neighbour discovery state of one IPv6 endpoint beyond per-message handling: router
// advertisements (DHCPv6 flags, default routers and more specific routes, on-link prefixes,
// DNS options), router solicitation, and stateless address autoconfiguration with stable
// (modified EUI-64 or opaque) and temporary addresses, their lifetimes and their regeneration
// after duplicate address conflicts.
//
//   // inside the endpoint, with its lock held:
//   ndp_->handleRA(src, ra_body);      // learns routers/prefixes, forms addresses
//   ndp_->cleanupState();              // on disable: everything learned is invalidated
//
// Contract:
// - Internal to the IPv6 endpoint: every operation runs with the endpoint's `mu_` held
//   exclusively, and every timed job runs under that lock too.
// - What is learned is reported to the protocol's `NDPDispatcher`; nothing is installed in the
//   stack's route table here. Without a dispatcher, off-link routes and on-link prefixes are not
//   remembered at all.
// - Bounded: at most 10 off-link routes, 10 on-link prefixes and 10 autoconfigured prefixes are
//   kept; at most 10 candidates are tried per generated address. Further advertised entries are
//   ignored until some expire, so a flood of advertisements cannot grow memory.
// - Lifetimes are kept on the stack clock's monotonic scale. A prefix lifetime of 0xffffffff
//   seconds is infinite. An advertised valid lifetime below 2 h cannot cut a prefix's remaining
//   valid lifetime below 2 h (RFC 4862 section 5.5.3 e).
// - Broken internal invariants stop the process with a fixed message; received input never does.
#ifndef TAMS_PKG_TCPIP_NETWORK_IPV6_NDP_H_
#define TAMS_PKG_TCPIP_NETWORK_IPV6_NDP_H_

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pkg/tcpip/network/ipv6/ipv6.h"

namespace pkg::tcpip::network::ipv6 {

inline constexpr int kMaxDiscoveredOffLinkRoutes = 10;
inline constexpr int kMaxDiscoveredOnLinkPrefixes = 10;
inline constexpr int kMaxAutoGenAddrPrefixes = 10;
inline constexpr int kMaxSLAACAddrLocalRegenAttempts = 10;
inline constexpr uint32_t kInfiniteLifetimeSeconds = 0xffffffffu;
inline constexpr Duration kMinPrefixInformationValidLifetimeForUpdate = std::chrono::hours(2);
inline constexpr Duration kMaxDesyncFactor = std::chrono::minutes(10);

// Orders for the state maps (byte order of the addresses, then prefix length).
struct addrLess {
  bool operator()(const Address& a, const Address& b) const {
    auto x = a.AsSlice(), y = b.AsSlice();
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
  }
};
struct subnetLess {
  bool operator()(const Subnet& a, const Subnet& b) const {
    if (a.ID() != b.ID()) return addrLess{}(a.ID(), b.ID());
    return a.Prefix() < b.Prefix();
  }
};

class ndpState {
 public:
  struct offLinkRoute {
    Subnet dest;
    Address router;
    friend bool operator==(const offLinkRoute&, const offLinkRoute&) = default;
  };
  struct offLinkRouteLess {
    bool operator()(const offLinkRoute& a, const offLinkRoute& b) const {
      if (a.dest != b.dest) return subnetLess{}(a.dest, b.dest);
      return addrLess{}(a.router, b.router);
    }
  };

  // Takes the endpoint's configuration and options; draws the temporary identifier history
  // (from the seed option, or from the secure random source) and the desync factor.
  explicit ndpState(endpoint* ep);
  ~ndpState();
  ndpState(const ndpState&) = delete;
  ndpState& operator=(const ndpState&) = delete;

  // A validated router advertisement body (after the ICMPv6 header) from `src`.
  void handleRA(const Address& src, std::span<uint8_t> ra);
  void invalidateOffLinkRoute(const offLinkRoute& r);

  void startSolicitingRouters();
  void stopSolicitingRouters();
  void forwardingChanged(bool forwarding);

  // Invalidates every autoconfigured prefix, on-link prefix and off-link route.
  void cleanupState();

  // Autoconfiguration (slaac.cc). Lifetimes of Duration::max() are infinite.
  void doSLAAC(const Subnet& prefix, Duration pl, Duration vl);
  void regenerateSLAACAddr(const Subnet& prefix);
  void regenerateTempSLAACAddr(const Subnet& prefix, bool resetGenAttempts);
  // The endpoint removes a generated address: release what refers to it.
  void cleanupSLAACAddrResourcesAndNotify(AddressWithPrefix addr, bool invalidatePrefix);
  void cleanupTempSLAACAddrResourcesAndNotify(AddressWithPrefix addr);

  // Observers for tests.
  size_t offLinkRouteCountForTesting() const { return offLinkRoutes_.size(); }
  size_t onLinkPrefixCountForTesting() const { return onLinkPrefixes_.size(); }
  size_t slaacPrefixCountForTesting() const { return slaacPrefixes_.size(); }
  Duration desyncFactorForTesting() const { return temporaryAddressDesyncFactor_; }
  void setDesyncFactorForTesting(Duration d) { temporaryAddressDesyncFactor_ = d; }

 private:
  struct offLinkRouteState {
    header::NDPRoutePreference prf;
    std::unique_ptr<Job> invalidationJob;
  };
  struct onLinkPrefixState {
    std::unique_ptr<Job> invalidationJob;  // none for an infinite lifetime
  };
  struct tempSLAACAddrState {
    std::unique_ptr<Job> deprecationJob, invalidationJob, regenJob;
    MonotonicTime createdAt;
    stack::AddressEndpointRef addressEndpoint;
    bool regenerated = false;
  };
  struct slaacPrefixState {
    std::unique_ptr<Job> deprecationJob, invalidationJob;
    std::optional<MonotonicTime> validUntil, preferredUntil;  // absent: infinite
    stack::AddressEndpointRef stableAddr;
    uint8_t localGenerationFailures = 0;
    std::map<Address, std::unique_ptr<tempSLAACAddrState>, addrLess> tempAddrs;
    uint8_t generationAttempts = 0;
    uint8_t maxGenerationAttempts = 0;
  };
  using slaacPrefixMap = std::map<Subnet, std::unique_ptr<slaacPrefixState>, subnetLess>;

  // Router side (ndp_router.cc).
  void handleOffLinkRouteDiscovery(const offLinkRoute& r, Duration lifetime,
                                   header::NDPRoutePreference prf);
  void handleOnLinkPrefixInformation(const header::NDPOption& pi);
  void rememberOnLinkPrefix(const Subnet& prefix, Duration lifetime, bool infinite);
  void invalidateOnLinkPrefix(const Subnet& prefix);
  void sendRouterSolicitation(const std::shared_ptr<bool>& done);

  // Autoconfiguration (slaac.cc).
  void handleAutonomousPrefixInformation(const header::NDPOption& pi);
  bool generateSLAACAddr(const Subnet& prefix, slaacPrefixState* state);
  bool generateTempSLAACAddr(const Subnet& prefix, slaacPrefixState* state, bool reset);
  stack::AddressEndpointRef addAndAcquireSLAACAddr(AddressWithPrefix addr, bool temporary,
                                                   stack::AddressLifetimes lifetimes);
  // Lifetimes of Duration::max() are infinite.
  void refreshSLAACPrefixLifetimes(const Subnet& prefix, slaacPrefixState* state, Duration pl,
                                   Duration vl);
  void deprecateSLAACAddress(stack::AddressEndpoint* e);
  void invalidateSLAACPrefix(const Subnet& prefix);
  void cleanupSLAACPrefixResources(const Subnet& prefix);
  void invalidateTempSLAACAddr(slaacPrefixState* state, const Address& addr);
  void cleanupTempSLAACAddrResourcesAndNotifyInner(slaacPrefixState* state, const Address& addr);
  slaacPrefixState* prefixState(const Subnet& prefix);

  // Job owners removed from the maps wait here until the next entry point: a job's own state
  // may be removed while its action runs.
  void retire(std::unique_ptr<Job> j);
  void reap();
  std::unique_ptr<Job> newJob(std::function<void()> fn);

  NICID nicID() const;
  MonotonicTime now() const;
  NDPDispatcher* disp() const;
  const NDPConfigurations& configs() const;

  endpoint* const ep_;
  std::map<offLinkRoute, offLinkRouteState, offLinkRouteLess> offLinkRoutes_;
  struct {
    std::shared_ptr<bool> done;
    std::shared_ptr<Timer> timer;
    uint8_t remaining = 0;
  } rtrSolicit_;
  std::map<Subnet, onLinkPrefixState, subnetLess> onLinkPrefixes_;
  slaacPrefixMap slaacPrefixes_;
  DHCPv6ConfigurationFromNDPRA dhcpv6Configuration_{0};
  std::array<uint8_t, 8> temporaryIIDHistory_{};
  Duration temporaryAddressDesyncFactor_{};
  std::vector<std::unique_ptr<Job>> retired_;
};

}  // namespace pkg::tcpip::network::ipv6

#endif  // TAMS_PKG_TCPIP_NETWORK_IPV6_NDP_H_
