// Router discovery of an IPv6 endpoint: router advertisements (DHCPv6 flags, default routers,
// more specific routes, on-link prefixes, DNS options), router solicitation and clean-up.
#include <algorithm>
#include <string>

#include "pkg/fatal/fatal.h"
#include "pkg/rand/rand.h"
#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/header/icmp.h"
#include "pkg/tcpip/header/ipv6.h"
#include "pkg/tcpip/network/ipv6/ndp.h"
#include "pkg/tcpip/stack/packet_buffer.h"

namespace pkg::tcpip::network::ipv6 {

namespace {

// RFC 4861 has receivers drop neighbour discovery messages whose hop limit is not 255: a forwarded
// packet arrives with less, so 255 proves the sender is on the link.
constexpr uint8_t kNDPHopLimit = 255;
constexpr size_t kRouterSolicitMinimumSize = 8;  // ICMPv6 header and 4 reserved bytes

Duration Seconds(uint32_t s) { return std::chrono::seconds(s); }

// Keeps the low two bits, the width of the preference field, so the cast sees 0 to 3 whatever else
// is set; 7, for instance, becomes 3. The reserved value passes through, and callers deal with it.
header::NDPRoutePreference Preference(uint8_t bits) {
  return static_cast<header::NDPRoutePreference>(bits & 3);
}

}  // namespace

// The switch has no default label, so compilers can warn when an enumerator is added without a
// name here. A value outside the named ones prints as its number.
std::string String(DHCPv6ConfigurationFromNDPRA c) {
  switch (c) {
    case DHCPv6ConfigurationFromNDPRA::DHCPv6NoConfiguration:
      return "DHCPv6NoConfiguration";
    case DHCPv6ConfigurationFromNDPRA::DHCPv6ManagedAddress:
      return "DHCPv6ManagedAddress";
    case DHCPv6ConfigurationFromNDPRA::DHCPv6OtherConfigurations:
      return "DHCPv6OtherConfigurations";
  }
  return "DHCPv6ConfigurationFromNDPRA(" + std::to_string(static_cast<int>(c)) + ")";
}

// ---- set-up ------------------------------------------------------------------------------

ndpState::ndpState(endpoint* ep) : ep_(ep) {
  std::vector<uint8_t> seed = ep_->protocol_->options().TempIIDSeed;
  if (seed.empty()) {
    // Without a configured seed the identifier history starts from secret random bytes, so the
    // sequence of temporary addresses cannot be derived from the NIC id.
    seed.resize(32);
    // A short read counts as failure too: a partly filled seed would leave zero bytes in the
    // history's starting point.
    if (rand::Reader().Read(seed) != static_cast<long>(seed.size())) {
      Fatal("ndp: cannot read the secure random source for the temporary address history");
    }
  }
  header::InitialTempIID(temporaryIIDHistory_, seed, nicID());
  // The bound is passed in Duration ticks, since kMaxDesyncFactor is itself a Duration; the result
  // converts back without scaling.
  temporaryAddressDesyncFactor_ = Duration(ep_->protocol_->Int63n(kMaxDesyncFactor.count()));
}

ndpState::~ndpState() {
  // The owner holds the endpoint's lock: end every timer before the state goes.
  stopSolicitingRouters();
  for (auto& [r, s] : offLinkRoutes_) s.invalidationJob->Cancel();
  // The null check matters only here: a prefix with an infinite lifetime has no job, while an
  // off-link route is stored with one.
  for (auto& [p, s] : onLinkPrefixes_) {
    if (s.invalidationJob) s.invalidationJob->Cancel();
  }
  for (auto& [p, s] : slaacPrefixes_) {
    s->deprecationJob->Cancel();
    s->invalidationJob->Cancel();
    // Temporary addresses hang off their prefix, each with three jobs and possibly an endpoint
    // reference. The jobs are cancelled before the reference they may work with is given back.
    // Unlike cleanupState, this teardown tells the dispatcher nothing.
    for (auto& [a, t] : s->tempAddrs) {
      t->deprecationJob->Cancel();
      t->invalidationJob->Cancel();
      t->regenJob->Cancel();
      if (t->addressEndpoint) t->addressEndpoint->DecRef();
    }
    if (s->stableAddr) s->stableAddr->DecRef();
  }
}

NICID ndpState::nicID() const { return ep_->nic_->ID(); }
MonotonicTime ndpState::now() const { return ep_->protocol_->Stack()->GetClock()->NowMonotonic(); }
NDPDispatcher* ndpState::disp() const { return ep_->protocol_->options().NDPDisp.get(); }
const NDPConfigurations& ndpState::configs() const { return ep_->ndpConfigs_; }

// Binds the action to the endpoint's lock and clears earlier retired jobs before running it. The
// running job is not among those, because retire cancels what it stores; fn may then retire its
// own job, which stays alive until a later reap.
std::unique_ptr<Job> ndpState::newJob(std::function<void()> fn) {
  return std::make_unique<Job>(ep_->protocol_->Stack()->GetClock(), &ep_->mu_,
                               [this, fn = std::move(fn)] {
                                 reap();
                                 fn();
                               });
}

// Accepts null, which is what prefixes with infinite lifetimes hand over. Cancelling first keeps
// the action from firing while the job waits in retired_.
void ndpState::retire(std::unique_ptr<Job> j) {
  if (!j) return;
  j->Cancel();
  retired_.push_back(std::move(j));
}

// Destroys the waiting jobs together with their closures, so call it only at an entry point,
// before anything is retired, and not from the middle of an action.
void ndpState::reap() { retired_.clear(); }

// ---- router advertisements -----------------------------------------------------------------

void ndpState::handleRA(const Address& src, std::span<uint8_t> body) {
  // The verdict depends on the configured mode and on whether the endpoint forwards. A refusal
  // drops the whole advertisement, options included.
  if (!Enabled(configs().HandleRAs, ep_->forwarding_.load(std::memory_order_relaxed) == 1)) {
    return;
  }
  reap();
  header::NDPRouterAdvert ra(body);
  if (NDPDispatcher* d = disp()) {
    auto conf = DHCPv6ConfigurationFromNDPRA::DHCPv6NoConfiguration;
    // The managed flag wins: with both flags set, only DHCPv6ManagedAddress is reported.
    if (ra.ManagedAddrConfFlag()) {
      conf = DHCPv6ConfigurationFromNDPRA::DHCPv6ManagedAddress;
    } else if (ra.OtherConfFlag()) {
      conf = DHCPv6ConfigurationFromNDPRA::DHCPv6OtherConfigurations;
    }
    // Routers repeat their advertisements, so the dispatcher hears only of changes from the last
    // reported value.
    if (conf != dhcpv6Configuration_) {
      dhcpv6Configuration_ = conf;
      d->OnDHCPv6Configuration(nicID(), conf);
    }
  }
  if (configs().DiscoverDefaultRouters) {
    auto prf = Preference(ra.DefaultRouterPreference());
    // RFC 4191 treats a reserved preference in the advertisement header as medium; the route
    // information option below is skipped in the same case.
    if (prf == header::NDPRoutePreference::ReservedRoutePreference) {
      prf = header::NDPRoutePreference::MediumRoutePreference;
    }
    // A default router is stored as an off-link route to ::/0. The router is part of the key, so
    // two routers give two entries, and a router lifetime of 0 withdraws just the sender's.
    handleOffLinkRouteDiscovery({AddressWithPrefix{header::IPv6Any(), 0}.Subnet(), src},
                                Seconds(ra.RouterLifetimeSeconds()), prf);
  }
  // The options take effect one by one; the walk ends quietly at the first malformed one.
  header::NDPOptionIterator it(ra.Options());
  for (;;) {
    header::NDPOptionNext n = it.Next();
    if (n.error || n.done) return;
    const header::NDPOption& opt = n.option;
    switch (opt.kind) {
      case header::ndpRecursiveDNSServerOptionType: {
        header::NDPError err;
        auto addrs = opt.Addresses(&err);
        if (err) return;
        if (NDPDispatcher* d = disp()) {
          d->OnRecursiveDNSServerOption(nicID(), std::move(addrs), Seconds(opt.LifetimeSeconds()));
        }
        break;
      }
      case header::ndpDNSSearchListOptionType: {
        header::NDPError err;
        auto names = opt.DomainNames(&err);
        if (err) return;
        if (NDPDispatcher* d = disp()) {
          d->OnDNSSearchListOption(nicID(), std::move(names), Seconds(opt.LifetimeSeconds()));
        }
        break;
      }
      case header::ndpPrefixInformationType: {
        const Address prefix = opt.Prefix();
        // An impossible prefix counts as malformed and ends the walk, whereas the unsuitable but
        // well-formed ones on the next line only skip this option. What earlier options did stays
        // in force.
        if (prefix.Len() != 16 || opt.PrefixLength() > 128) return;
        if (header::IsV6LinkLocalUnicastAddress(prefix) || opt.PrefixLength() == 0) break;
        // The two flags are independent: one option can add an on-link prefix, form addresses, do
        // both or do neither.
        if (opt.OnLinkFlag()) handleOnLinkPrefixInformation(opt);
        if (opt.AutonomousAddressConfigurationFlag()) handleAutonomousPrefixInformation(opt);
        break;
      }
      case header::ndpRouteInformationType: {
        if (!configs().DiscoverMoreSpecificRoutes) break;
        const auto prf = Preference(opt.RoutePreference());
        if (prf == header::NDPRoutePreference::ReservedRoutePreference) break;
        // Must come before the subnet is built, since an IPv6 prefix has at most 128 bits.
        if (opt.PrefixLength() > 128) return;
        const Subnet dest = AddressWithPrefix{opt.RoutePrefix(), opt.PrefixLength()}.Subnet();
        handleOffLinkRouteDiscovery({dest, src}, Seconds(opt.RouteLifetimeSeconds()), prf);
        break;
      }
      default:
        break;
    }
  }
}

// Creates, refreshes or withdraws one route. Lifetime 0 withdraws a known route and is ignored for
// an unknown one.
void ndpState::handleOffLinkRouteDiscovery(const offLinkRoute& r, Duration lifetime,
                                           header::NDPRoutePreference prf) {
  NDPDispatcher* d = disp();
  if (!d) return;
  auto it = offLinkRoutes_.find(r);
  if (it == offLinkRoutes_.end()) {
    if (lifetime == Duration::zero()) return;
    // The cap applies to new routes only; with 10 stored, those 10 can still be refreshed or
    // withdrawn.
    if (offLinkRoutes_.size() >= static_cast<size_t>(kMaxDiscoveredOffLinkRoutes)) return;
    d->OnOffLinkRouteUpdated(nicID(), r.dest, r.router, prf);
    auto job = newJob([this, r] { invalidateOffLinkRoute(r); });
    job->Schedule(lifetime);
    offLinkRoutes_.emplace(r, offLinkRouteState{prf, std::move(job)});
    return;
  }
  if (lifetime == Duration::zero()) {
    invalidateOffLinkRoute(r);
    return;
  }
  offLinkRouteState& s = it->second;
  // The new lifetime replaces the rest of the old one: a route learned for 1800 s and refreshed
  // with 1800 s after 600 s expires 2400 s after it was learned.
  s.invalidationJob->Cancel();
  s.invalidationJob->Schedule(lifetime);
  // A refresh with an unchanged preference stays silent; the dispatcher is called only when the
  // preference differs.
  if (s.prf != prf) d->OnOffLinkRouteUpdated(nicID(), r.dest, r.router, prf);
  s.prf = prf;
}

// Reached from the route's own job, from a zero lifetime and from cleanupState. An unknown route
// is a no-op.
void ndpState::invalidateOffLinkRoute(const offLinkRoute& r) {
  auto it = offLinkRoutes_.find(r);
  if (it == offLinkRoutes_.end()) return;
  // Copied because the erase destroys the node, and the dispatcher call afterwards still needs
  // both addresses.
  const offLinkRoute key = it->first;
  // The job may be the one now running this function, so it is parked rather than destroyed with
  // the map entry.
  retire(std::move(it->second.invalidationJob));
  offLinkRoutes_.erase(it);
  if (NDPDispatcher* d = disp()) d->OnOffLinkRouteInvalidated(nicID(), key.dest, key.router);
}

void ndpState::handleOnLinkPrefixInformation(const header::NDPOption& pi) {
  const Subnet prefix = AddressWithPrefix{pi.Prefix(), pi.PrefixLength()}.Subnet();
  const uint32_t vl = pi.ValidLifetimeSeconds();
  const bool infinite = vl == kInfiniteLifetimeSeconds;
  auto it = onLinkPrefixes_.find(prefix);
  if (it == onLinkPrefixes_.end()) {
    if (vl == 0) return;
    // The setting and the cap guard new prefixes only; a known prefix is refreshed or withdrawn
    // below regardless of them.
    if (configs().DiscoverOnLinkPrefixes &&
        onLinkPrefixes_.size() < static_cast<size_t>(kMaxDiscoveredOnLinkPrefixes)) {
      rememberOnLinkPrefix(prefix, Seconds(vl), infinite);
    }
    return;
  }
  if (vl == 0) {
    invalidateOnLinkPrefix(prefix);
    return;
  }
  onLinkPrefixState& s = it->second;
  // A missing job is how an infinite lifetime is stored, so the pending expiry is retired and none
  // replaces it.
  if (infinite) {
    retire(std::move(s.invalidationJob));
    return;
  }
  // The prefix was infinite until now and needs a job for its first finite lifetime.
  if (!s.invalidationJob) {
    s.invalidationJob = newJob([this, prefix] { invalidateOnLinkPrefix(prefix); });
  }
  s.invalidationJob->Cancel();
  s.invalidationJob->Schedule(Seconds(vl));
}

// The lifetime is ignored when infinite is set; otherwise 0xffffffff would be scheduled as a real
// delay of 4294967295 s.
void ndpState::rememberOnLinkPrefix(const Subnet& prefix, Duration lifetime, bool infinite) {
  NDPDispatcher* d = disp();
  if (!d) return;
  d->OnOnLinkPrefixDiscovered(nicID(), prefix);
  onLinkPrefixState s;
  if (!infinite) {
    s.invalidationJob = newJob([this, prefix] { invalidateOnLinkPrefix(prefix); });
    s.invalidationJob->Schedule(lifetime);
  }
  onLinkPrefixes_.emplace(prefix, std::move(s));
}

void ndpState::invalidateOnLinkPrefix(const Subnet& prefix) {
  auto it = onLinkPrefixes_.find(prefix);
  if (it == onLinkPrefixes_.end()) return;
  const Subnet key = it->first;
  retire(std::move(it->second.invalidationJob));
  onLinkPrefixes_.erase(it);
  if (NDPDispatcher* d = disp()) d->OnOnLinkPrefixInvalidated(nicID(), key);
}

// ---- router solicitation -------------------------------------------------------------------

void ndpState::startSolicitingRouters() {
  // A set timer marks a series in progress, so repeated calls neither restart it nor reset its
  // count.
  if (rtrSolicit_.timer) return;
  const NDPConfigurations& c = configs();
  if (c.MaxRtrSolicitations == 0) return;
  if (!Enabled(c.HandleRAs, ep_->forwarding_.load(std::memory_order_relaxed) == 1)) return;
  Duration delay{};
  if (c.MaxRtrSolicitationDelay > Duration::zero()) {
    delay = Duration(ep_->protocol_->Int63n(c.MaxRtrSolicitationDelay.count()));
  }
  // Each series gets its own flag, shared with its callback. A late callback of a stopped series
  // therefore sees true even if a new series has begun.
  auto done = std::make_shared<bool>(false);
  rtrSolicit_.done = done;
  rtrSolicit_.remaining = c.MaxRtrSolicitations;
  rtrSolicit_.timer = ep_->protocol_->Stack()->GetClock()->AfterFunc(
      delay, [this, done] { sendRouterSolicitation(done); });
}

// Stopping the timer cannot recall a callback that is already under way, so the flag tells it to
// give up once it gets the lock. Clearing the timer lets a new series start.
void ndpState::stopSolicitingRouters() {
  if (!rtrSolicit_.timer) return;
  (void)rtrSolicit_.timer->Stop();
  *rtrSolicit_.done = true;
  rtrSolicit_.timer = nullptr;
  rtrSolicit_.done = nullptr;
}

// Runs on a clock task without the endpoint's lock; takes it only to decide what comes next.
void ndpState::sendRouterSolicitation(const std::shared_ptr<bool>& done) {
  const Address allRouters = header::IPv6AllRoutersLinkLocalMulticastAddress();
  Address src = header::IPv6Any();
  // Without a usable address the solicitation goes out from the unspecified address, which RFC
  // 4861 allows.
  if (auto e = ep_->AcquireOutgoingPrimaryAddress(allRouters, false)) {
    src = e->GetAddressWithPrefix().address;
    e->DecRef();
  }
  std::vector<uint8_t> opts;
  const LinkAddress mac = ep_->nic_->LinkAddress();
  // RFC 4861 forbids the source link-layer option when the source is unspecified. With a 6-byte
  // MAC the option takes 8 bytes with its type and length, making the message 16 bytes.
  if (src != header::IPv6Any() && header::IsValidUnicastEthernetAddress(mac)) {
    std::vector<header::NDPSerializableOption> o(1);
    o[0].kind = header::ndpSourceLinkLayerAddressOptionType;
    o[0].body.assign(mac.AsSlice().begin(), mac.AsSlice().end());
    opts.resize(static_cast<size_t>(header::NDPOptionsLength(o)));
    header::SerializeNDPOptions(o, opts);
  }
  const int size = static_cast<int>(kRouterSolicitMinimumSize + opts.size());
  // Headers are prepended in place, so room is reserved for the link header, the 40-byte IPv6
  // header and the message.
  const stack::PacketRef pkt = stack::PacketRef::Adopt(
      stack::NewPacketBuffer({.ReserveHeaderBytes = ep_->nic_->MaxHeaderLength() + 40 + size}));
  auto m = pkt->TransportHeader().Push(size);
  std::fill(m.begin(), m.end(), 0);
  m[0] = header::ICMPv6RouterSolicit;
  std::copy(opts.begin(), opts.end(), m.begin() + kRouterSolicitMinimumSize);
  header::ICMPv6 icmp(m);
  icmp.SetChecksum(0);
  auto rest = m.subspan(header::ICMPv6MinimumSize);
  icmp.SetChecksum(static_cast<uint16_t>(~header::ICMPv6Checksum(
      icmp, src, allRouters, checksum::Checksum(rest, 0), static_cast<uint16_t>(rest.size()))));
  pkt->TransportProtocolNumber = header::ICMPv6ProtocolNumber;
  if (Error err = ep_->addIPHeader(src, allRouters, pkt.get(),
                                   {header::ICMPv6ProtocolNumber, kNDPHopLimit, 0}, {})) {
    Fatal("failed to add IP header: %s", std::string(err.String()).c_str());
  }
  const Error err =
      ep_->nic_->WritePacketToRemote(ep_->ResolveStaticAddress(allRouters).first, pkt.get());

  sync::MutexLock l(&ep_->mu_);
  if (*done) return;  // stopped meanwhile
  // Only this function changes the count while a series runs.
  rtrSolicit_.remaining = err ? 0 : static_cast<uint8_t>(rtrSolicit_.remaining - 1);
  // A failed write sets the count to 0 and ends the series at once. Otherwise a count of 3 goes 2,
  // 1, 0, which makes three transmissions.
  if (rtrSolicit_.remaining == 0) {
    stopSolicitingRouters();
    return;
  }
  // The same timer fires again with the same flag, so stopSolicitingRouters still reaches the rest
  // of the series.
  rtrSolicit_.timer->Reset(configs().RtrSolicitationInterval);
}

// Turning forwarding on ends a series only if advertisements would then be ignored. Turning it off
// starts one if the NIC and endpoint are enabled, and changes nothing if one is running.
void ndpState::forwardingChanged(bool forwarding) {
  if (forwarding) {
    if (!Enabled(configs().HandleRAs, true)) stopSolicitingRouters();
    return;
  }
  if (ep_->nic_->Enabled() && ep_->Enabled()) startSolicitingRouters();
}

// ---- clean-up ------------------------------------------------------------------------------

void ndpState::cleanupState() {
  reap();
  // Each key is copied: invalidation erases the map node it came from.
  while (!slaacPrefixes_.empty()) {
    // The loop ends only if each call removes its prefix from the map.
    const Subnet p = slaacPrefixes_.begin()->first;
    invalidateSLAACPrefix(p);
  }
  // Keys are collected first because each invalidation erases from the map that would otherwise be
  // iterated.
  std::vector<Subnet> prefixes;
  for (auto& [p, s] : onLinkPrefixes_) prefixes.push_back(p);
  for (const Subnet& p : prefixes) invalidateOnLinkPrefix(p);
  std::vector<offLinkRoute> routes;
  for (auto& [r, s] : offLinkRoutes_) routes.push_back(r);
  for (const offLinkRoute& r : routes) invalidateOffLinkRoute(r);
  if (!onLinkPrefixes_.empty()) {
    Fatal("ndp: still have discovered on-link prefixes after cleaning up; found = %d",
          static_cast<int>(onLinkPrefixes_.size()));
  }
  if (!offLinkRoutes_.empty()) {
    Fatal("ndp: still have discovered off-link routes after cleaning up; found = %d",
          static_cast<int>(offLinkRoutes_.size()));
  }
  // Forgets the last reported flags, so the next advertisement is not compared with those from
  // before the clean-up.
  dhcpv6Configuration_ = DHCPv6ConfigurationFromNDPRA{0};
}

}  // namespace pkg::tcpip::network::ipv6
