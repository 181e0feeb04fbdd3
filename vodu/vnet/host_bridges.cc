// The host bridges of the network: the machine host bridge on the VM's second link, the VLAN
// router on its third with one VLAN bridge per container network, the setting monitor and the
// route-monitor slots that renew them.
#include "vodu/vnet/host_bridges.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/log.h"
#include "vodu/crashreport/crashreport.h"
#include "vodu/util/timeout.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"
#include "vodu/vzf/bridge/callbacks.h"

namespace vodu::vnet {
namespace {

namespace addr = pellitonaddr;
using bridge::IPPrefix;

base::Error Failed(std::string text) {
  return base::Error(base::ErrorKind::kFailedPrecondition, std::move(text));
}

// Returned where `swext_` is null. That pointer is set only by the constructor, so trying again on
// the same object gives the same answer.
base::Error NotAvailable() {
  return base::Error(base::ErrorKind::kUnavailable, "host bridges not available");
}

// For built-in constants only: a text that does not parse ends the process, so user or guest input
// must go through IPPrefix::Parse or OptionalPrefix instead.
IPPrefix MustParsePrefix(const char* text) {
  base::Result<IPPrefix> p = IPPrefix::Parse(text);
  if (!p) {
    std::fprintf(stderr, "bad prefix constant %s\n", text);
    std::abort();
  }
  return *p;
}

struct Constants {
  std::vector<uint16_t> brMacRadaHost = mustParseUint16Mac(addr::kBrMacRadaHost);
  std::vector<uint16_t> brMacRadaGuest = mustParseUint16Mac(addr::kBrMacRadaGuest);
  std::vector<uint16_t> brMacVlanRouterTemplate =
      mustParseUint16Mac(addr::kBrMacVlanRouterTemplate);
  IPPrefix bridgeSubnet4 = MustParsePrefix(addr::kBridgeSubnet4);
  IPPrefix bridgeSubnet6 = MustParsePrefix(addr::kBridgeSubnet6);
  IPPrefix nat64Subnet = MustParsePrefix(addr::kNat64Subnet);
  IPPrefix zeroNetIPv4 = MustParsePrefix("0.0.0.0/8");
};

// Built on first use and not deleted, so the reference stays valid even for threads still running
// while the process exits. The language makes this first construction thread-safe.
const Constants& K() {
  static const Constants* k = new Constants();
  return *k;
}

// A prefix of the guest's record: empty text is none; other text must parse.
base::Result<std::optional<IPPrefix>> OptionalPrefix(const std::string& text) {
  if (text.empty()) return std::optional<IPPrefix>();
  TAMS_ASSIGN_OR_RETURN(IPPrefix p, IPPrefix::Parse(text));
  return std::optional<IPPrefix>(std::move(p));
}

// Does not fail: text that cannot be parsed becomes "invalid Prefix", because the result goes into
// error messages and the hashed text rather than into a bridge.
std::string CanonicalPrefix(const std::string& text) {
  base::Result<IPPrefix> p = IPPrefix::Parse(text);
  return p ? p->String() : "invalid Prefix";
}

std::string CanonicalIP(const std::string& text) {
  base::Result<IPPrefix> p =
      IPPrefix::Parse(text + (text.find(':') == std::string::npos ? "/32" : "/128"));
  return p && !text.empty() ? bridge::FormatIP(p->addr) : "invalid IP";
}

// Also true for an empty vector.
bool AllZero(const std::vector<uint8_t>& b) {
  for (uint8_t x : b) {
    if (x != 0) return false;
  }
  return true;
}

}  // namespace

// Where a machine bridge created after its time limit goes: the bridges while they are open.
struct HostBridges::LateBridgeSink {
  // Held for the whole of an adoption, so `Close` cannot go on while a late bridge is being handed
  // over. The creation's callback shares ownership of the sink, which may therefore outlive the
  // HostBridges; `net` is null from `Close` on.
  base::Mutex mu;
  HostBridges* net TAMS_GUARDED_BY(mu) = nullptr;
};

std::vector<uint16_t> mustParseUint16Mac(std::string_view mac) {
  std::vector<uint16_t> out;
  std::string s(mac);
  unsigned b[6];
  char tail;
  // Exactly six conversions must succeed: a seventh means that text follows the address. The
  // length check refuses short groups, since "2:0:0:0:0:1" also converts six times but has 11
  // characters instead of 17.
  if (std::sscanf(s.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
                  &tail) != 6 ||
      s.size() != 17) {
    std::fprintf(stderr, "bad MAC constant %s\n", s.c_str());
    std::abort();
  }
  for (unsigned x : b) out.push_back(uint16_t(x));
  return out;
}

base::Result<std::vector<uint16_t>> slicePrefix6(const IPPrefix& prefix) {
  if (prefix.bits % 8 != 0) {
    return base::Error(base::ErrorKind::kInvalidArgument, "invalid prefix: " + prefix.String());
  }
  std::vector<uint16_t> out;
  // One element holds one byte, not a 16-bit group: a /64 gives 8 elements and a /96 gives 12,
  // while a /60 was refused above. A /0 gives an empty vector.
  for (int i = 0; i < prefix.bits / 8; ++i) out.push_back(prefix.addr[size_t(i)]);
  return out;
}

// deriveBridgeConfigUuid hashes this text, so a change to its wording, spacing or field order
// gives every container network a different bridge UUID.
std::string BridgeConfigText(const sgtypes::DockerBridgeConfig& c) {
  return "{IP4Subnet:" + (c.IP4Subnet.empty() ? "invalid Prefix" : CanonicalPrefix(c.IP4Subnet)) +
         " IP4Gateway:" + CanonicalIP(c.IP4Gateway) +
         " IP6Subnet:" + (c.IP6Subnet.empty() ? "invalid Prefix" : CanonicalPrefix(c.IP6Subnet)) +
         " GuestInterfaceName:" + c.GuestInterfaceName + "}";
}

std::string deriveBridgeConfigUuid(sgtypes::DockerBridgeConfig config) {
  // The interface name must not affect the identity: two configurations that differ only in it get
  // the same UUID. AddVlanBridge and RemoveVlanBridge empty it for their map key too.
  config.GuestInterfaceName.clear();
  const std::string text = BridgeConfigText(config);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Each byte gives two digits, so dashes before bytes 4, 6, 8 and 10 split the 16 bytes into 4,
    // 2, 2, 2 and 6, which is 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

HostBridges::HostBridges(uint32_t link_mtu, HostBridgeOptions opts)
    : link_mtu_(link_mtu),
      swext_(std::move(opts.swext)),
      bridge_setting_(std::move(opts.bridge_setting)),
      config_changes_(opts.config_changes ? opts.config_changes : &vmconfig::Changes()),
      path_changes_(opts.path_changes ? opts.path_changes
                                      : &vzf::bridge::SwextNetPathChangesChan()),
      bridge_clock_(opts.bridge_clock ? opts.bridge_clock : base::Clock::Real()),
      routing_table_(opts.routing_table ? std::move(opts.routing_table) : bridge::getRoutingTable),
      late_sink_(std::make_shared<LateBridgeSink>()),
      route_mon_(std::make_unique<bridge::RouteMon>(bridge_clock_)) {
  // A configuration that cannot be read makes no bridges.
  if (!bridge_setting_) {
    // Asks vmconfig at each call instead of keeping the first answer, so a later check can see a
    // changed setting.
    bridge_setting_ = [] {
      base::Result<std::shared_ptr<const vmconfig::VmConfig>> cfg = vmconfig::Get();
      if (!cfg) base::LogError("bridge setting", {{"error", cfg.error().message()}});
      return cfg && (*cfg)->NetworkBridge;
    };
  }
  // Last step of the constructor: late creations can reach this object from here until `Close`
  // sets the pointer back to null.
  base::MutexLock l(&late_sink_->mu);
  late_sink_->net = this;
}

HostBridges::~HostBridges() { Close(); }

// Takes only the lock of the subnet list, so a lookup does not wait for a native bridge call that
// runs under `host_bridge_mu_`.
bool HostBridges::InVlanSubnet(const std::vector<uint8_t>& ip) const {
  base::MutexLock l(&vlan_sources_mu_);
  for (const IPPrefix& p : vlan_sources_) {
    if (p.Contains(ip)) return true;
  }
  return false;
}

// The callers already hold `host_bridge_mu_`, so the order is that lock first, then
// `vlan_sources_mu_`. Code that holds the second must not ask for the first.
void HostBridges::clearVlanSources() {
  base::MutexLock l(&vlan_sources_mu_);
  vlan_sources_.clear();
}

base::Result<bool> HostBridges::anyValidRoutes(const std::optional<IPPrefix>& p4,
                                               const std::optional<IPPrefix>& p6) const {
  // The table is read anew for each call, so two checks in a row may see different routes.
  base::Result<std::vector<bridge::RouteMessage>> table = routing_table_();
  if (!table) return table.error().Wrap("get routing table");
  return bridge::HasAnyValidRoutes(&*table, p4, p6);
}

base::Status HostBridges::AddHostBridgeFd(base::UniqueFd fd) {
  base::MutexLock l(&host_bridge_mu_);
  if (bridges_closed_) return Failed("network closed");  // closes fd
  host_bridge_fds_.push_back(std::move(fd));
  // Adds an empty slot beside each descriptor. The two vectors grow together, which is why a
  // non-empty `host_bridge_fds_` is enough for other methods to index `host_bridges_[0]`.
  host_bridges_.emplace_back();
  // Only the second link makes the router: the first is left for the machine bridge, and a third
  // would be recorded without replacing the router.
  if (host_bridge_fds_.size() != 2) return base::Ok();
  if (!swext_) {
    base::LogDebug("no native bridge: VLAN router not created");
    return base::Ok();
  }
  // The router gets the first five of the template's six bytes as its MAC prefix.
  std::vector<uint16_t> prefix(K().brMacVlanRouterTemplate.begin(),
                               K().brMacVlanRouterTemplate.begin() + 5);
  TAMS_ASSIGN_OR_RETURN(vlan_router_, swext_->SwextNewVlanRouter(host_bridge_fds_[1].get(), prefix,
                                                                 kMaxVlanInterfaces));
  vlan_indices_.clear();
  clearVlanSources();
  return base::Ok();
}

base::Status HostBridges::EnsureRadaMachineHostBridge() {
  // The setting is asked before the lock is taken, so reading the configuration does not hold up
  // other bridge operations.
  if (!bridge_setting_()) return base::Ok();
  base::MutexLock l(&host_bridge_mu_);
  // The test for an empty descriptor list must come before `host_bridges_[0]`, which does not
  // exist until a link is recorded.
  if (bridges_closed_ || !swext_ || host_bridge_fds_.empty() || host_bridges_[0]) {
    return base::Ok();
  }
  return createRadaMachineHostBridgeLocked();
}

// Also the renewal callback of slot 8 and the setting monitor's way to switch bridges on. It takes
// the lock itself, so code already holding it must call the Locked form.
base::Status HostBridges::CreateRadaMachineHostBridge() {
  base::MutexLock l(&host_bridge_mu_);
  return createRadaMachineHostBridgeLocked();
}

base::Status HostBridges::createRadaMachineHostBridgeLocked() {
  if (bridges_closed_) return Failed("network closed");
  if (!swext_) return NotAvailable();
  if (host_bridge_fds_.empty()) return Failed("machine host bridge link not recorded");

  // A first creation leaves slot 8 watching on every way out, failures included, so that the
  // route monitor tries again after the next network change.
  struct WatchSlot8 {
    HostBridges* n;
    bool armed = false;
    // Runs as the function returns, while the caller still holds `host_bridge_mu_`, which keeps
    // the order of that lock before the route monitor's. The registered callback takes the lock
    // anew when a network change triggers it.
    ~WatchSlot8() {
      if (!armed) return;
      (void)n->route_mon_->SetSubnet(bridge::kMachineBridgeSlot, K().bridgeSubnet4,
                                     K().bridgeSubnet6,
                                     [n = n] { return n->CreateRadaMachineHostBridge(); });
    }
  } watch{this};

  // A renewal skips the route checks and keeps the IPv4 decision of the first creation. It does
  // not arm the watch, which the first creation already registered.
  if (host_bridges_[0]) {
    base::LogDebug("renewing rada machine host bridge");
    (void)host_bridges_[0]->Close();  // kept in the slot until a new one replaces it
  } else {
    base::LogDebug("creating rada machine host bridge");
    watch.armed = true;
    base::Result<bool> any = anyValidRoutes(K().bridgeSubnet4, K().bridgeSubnet6);
    if (!any) return any.error().Wrap("check routes");
    if (*any) {
      base::Result<bool> v6 = anyValidRoutes(std::nullopt, K().bridgeSubnet6);
      if (!v6) return v6.error().Wrap("check routes (v6)");
      if (*v6) return Failed("conflict with existing route");
      disable_machine_bridge_v4_ = true;
    }
  }

  bridge::BridgeNetworkConfig c;
  c.GuestFd = host_bridge_fds_[0].get();
  c.ShouldReadGuest = true;
  c.UUID = addr::kBridgeUUID;
  if (!disable_machine_bridge_v4_) {
    c.Ip4Address = addr::kBridgeHostIP4;
    c.Ip4Mask = addr::kBridgeHostMask4;
  }
  c.Ip6Address = addr::kBridgeHostIP6;
  c.HostOverrideMAC = K().brMacRadaHost;
  c.GuestMAC = K().brMacRadaGuest;
  // Dereferenced without a check, which relies on the constant's length being a multiple of 8. A
  // constant such as a /100 would leave no value here.
  c.NDPReplyPrefix = *slicePrefix6(K().nat64Subnet);
  c.AllowMulticast = true;
  c.MaxLinkMTU = int(link_mtu_);

  // The creation runs in a task of its own; past the limit it goes on, and its bridge is kept
  // only if slot 0 did not change meanwhile and the network is still open (else closed).
  const uint64_t gen = machine_bridge_gen_;
  // The task and its callback may outlive this call and even this object, so they capture shared
  // pointers and a copy of `c`, never `this`.
  std::shared_ptr<bridge::Swext> sw = swext_;
  std::shared_ptr<LateBridgeSink> sink = late_sink_;
  base::Result<std::unique_ptr<bridge::BridgeNetwork>> made =
      util::WithTimeout<std::unique_ptr<bridge::BridgeNetwork>>(
          kMachineBridgeTimeout, [sw, c] { return sw->SwextNewBrnet(c); }, bridge_clock_,
          "rada machine host bridge",
          [sink, gen](base::Result<std::unique_ptr<bridge::BridgeNetwork>> late) {
            if (!late) {
              base::LogError("late rada machine host bridge failed", {{"error", late.error()}});
              return;
            }
            // Kept until the adoption is done, so the HostBridges cannot finish closing under it.
            // The order here is the sink's lock, then `host_bridge_mu_` inside
            // adoptLateMachineBridge.
            base::MutexLock sl(&sink->mu);
            if (sink->net != nullptr) {
              sink->net->adoptLateMachineBridge(std::move(*late), gen);
            } else {
              (void)(*late)->Close();
            }
          });
  if (!made) {
    // Only a timeout goes to the crash reports; a native error is just returned to the caller.
    if (made.error().Is(util::kErrDeadlineExceeded)) {
      crashreport::Capture({"error", "create bridge: " + made.error().message(), "", {}});
    }
    return made.error();
  }
  host_bridges_[0] = std::move(*made);
  // Makes earlier creations that are still running stale. If one started at generation 3 and timed
  // out, and a second try then succeeds, the counter is 4 and the late bridge with 3 is closed.
  ++machine_bridge_gen_;
  return base::Ok();
}

void HostBridges::adoptLateMachineBridge(std::unique_ptr<bridge::BridgeNetwork> b,
                                         uint64_t generation) {
  base::MutexLock l(&host_bridge_mu_);
  // When two timed-out creations share a generation, the first to finish takes the slot and raises
  // the counter, so the second no longer matches and is closed.
  if (!bridges_closed_ && machine_bridge_gen_ == generation && !host_bridges_.empty()) {
    base::LogDebug("late rada machine host bridge stored");
    host_bridges_[0] = std::move(b);
    ++machine_bridge_gen_;
    return;
  }
  base::LogDebug("late rada machine host bridge closed");
  (void)b->Close();
}

base::Status HostBridges::closeRadaMachineHostBridgeLocked() {
  if (host_bridges_.empty() || !host_bridges_[0]) return base::Ok();
  // The watch goes first, so that the route monitor is not left with a renewal for a bridge that
  // is being taken down on purpose.
  route_mon_->ClearSubnet(bridge::kMachineBridgeSlot);
  base::LogDebug("closing rada machine host bridge");
  // A failed close returns here, with the bridge still in its slot and the generation unchanged.
  TAMS_RETURN_IF_ERROR(host_bridges_[0]->Close());
  host_bridges_[0].reset();
  ++machine_bridge_gen_;
  return base::Ok();
}

base::Status HostBridges::ClearVlanBridges(bool with_machine_bridge) {
  base::MutexLock l(&host_bridge_mu_);
  base::LogDebug("clearing vlan bridges");
  // Watches are dropped before the bridges they would renew. The router itself is kept, so
  // AddVlanBridge can fill it again later.
  route_mon_->ClearVlanSubnets();
  if (vlan_router_) TAMS_RETURN_IF_ERROR(vlan_router_->ClearBridges());
  if (with_machine_bridge) TAMS_RETURN_IF_ERROR(closeRadaMachineHostBridgeLocked());
  vlan_indices_.clear();
  clearVlanSources();
  return base::Ok();
}

base::Result<int> HostBridges::AddVlanBridge(sgtypes::DockerBridgeConfig config) {
  base::MutexLock l(&host_bridge_mu_);
  // The emptied name makes the map key independent of the interface, so the same network reported
  // under another interface name counts as a duplicate.
  config.GuestInterfaceName.clear();
  if (vlan_indices_.count(config)) {
    return base::Error(base::ErrorKind::kAlreadyExists,
                       "bridge already exists for config " + BridgeConfigText(config));
  }
  if (!bridge_setting_()) return Failed("bridges disabled");
  if (bridges_closed_) return Failed("network closed");
  if (!swext_) return NotAvailable();
  if (!vlan_router_) return Failed("vlan router not created");

  TAMS_ASSIGN_OR_RETURN(std::optional<IPPrefix> p4, OptionalPrefix(config.IP4Subnet));
  TAMS_ASSIGN_OR_RETURN(std::optional<IPPrefix> p6, OptionalPrefix(config.IP6Subnet));
  bridge::BridgeNetworkConfig c;
  c.GuestFd = host_bridge_fds_[1].get();
  // The descriptor is the one the router was created on and is common to its bridges; the machine
  // bridge, with a link of its own, sets this to true.
  c.ShouldReadGuest = false;
  c.UUID = deriveBridgeConfigUuid(config);
  if (p4) {
    TAMS_ASSIGN_OR_RETURN(sgtypes::IPNet h4, config.HostIP4());
    c.Ip4Address = h4.IPString();
    c.Ip4Mask = h4.MaskString();
  }
  if (p6) {
    TAMS_ASSIGN_OR_RETURN(sgtypes::IPNet h6, config.HostIP6());
    c.Ip6Address = h6.IPString();
    // The reply prefix is the network's own IPv6 subnet, so its length must be whole bytes: a /64
    // gives 8 elements, while a /60 ends the call with "invalid prefix".
    TAMS_ASSIGN_OR_RETURN(c.NDPReplyPrefix, slicePrefix6(*p6));
  }
  c.HostOverrideMAC = K().brMacVlanRouterTemplate;
  c.GuestMAC = K().brMacVlanRouterTemplate;
  c.AllowMulticast = false;
  c.MaxLinkMTU = int(link_mtu_);

  if (p4 && p4->Is4() && K().zeroNetIPv4.Contains(p4->Masked().addr)) {
    return base::Error(base::ErrorKind::kInvalidArgument,
                       "0.0.0.0/8 not allowed for a host bridge: " + p4->String());
  }
  // Masking decides here too: ::/0 and ::1/64 both become all zeros and are refused, while ::1/128
  // keeps its last bit and passes this test.
  if (p6 && AllZero(p6->Masked().addr)) {
    return base::Error(base::ErrorKind::kInvalidArgument,
                       "'::' route not allowed for a host bridge: " + p6->String());
  }
  base::LogDebug("adding vlan bridge", {{"uuid", c.UUID},
                                        {"ip4", c.Ip4Address},
                                        {"ip4mask", c.Ip4Mask},
                                        {"ip6", c.Ip6Address},
                                        {"mac", addr::kBrMacVlanRouterTemplate}});
  base::Result<bool> any = anyValidRoutes(p4, p6);
  if (!any) return any.error().Wrap("check routes");
  // Stricter than the machine bridge: a collision of IPv4 alone also fails, with no fallback to
  // IPv6.
  if (*any) return Failed("conflict with existing route");

  TAMS_ASSIGN_OR_RETURN(int index, vlan_router_->AddBridge(c));
  // Index 8 would be the machine bridge's slot in the route monitor, so a bridge outside the range
  // is taken out of the router again before anything is recorded for it.
  if (index < 0 || index >= kMaxVlanInterfaces) {
    // The route monitor has a slot only for indices 0 to 7.
    (void)vlan_router_->RemoveBridge(index);
    return base::Error(base::ErrorKind::kInternal,
                       "vlan router index " + std::to_string(index) + " out of range");
  }
  const std::string text = BridgeConfigText(config);
  (void)route_mon_->SetSubnet(index, p4, p6, [this, index, text]() -> base::Status {
    // Runs later from the route monitor, without the lock held by AddVlanBridge, so it locks for
    // itself and checks the router again, which `Close` may have reset by then.
    base::MutexLock rl(&host_bridge_mu_);
    base::LogDebug("renewing vlan bridge", {{"config", text}});
    if (!vlan_router_) return Failed("vlan router closed");
    return vlan_router_->RenewBridge(index);
  });
  vlan_indices_[config] = index;
  {
    base::MutexLock sl(&vlan_sources_mu_);
    if (p4) vlan_sources_.push_back(p4->Masked());
    if (p6) vlan_sources_.push_back(p6->Masked());
  }
  return index;
}

base::Result<int> HostBridges::RemoveVlanBridge(sgtypes::DockerBridgeConfig config) {
  base::MutexLock l(&host_bridge_mu_);
  // Must match the key made by AddVlanBridge, which empties the name as well.
  config.GuestInterfaceName.clear();
  auto it = vlan_indices_.find(config);
  if (it == vlan_indices_.end()) {
    return base::Error(base::ErrorKind::kNotFound,
                       "bridge does not exist for config " + BridgeConfigText(config));
  }
  const int index = it->second;
  route_mon_->ClearSubnet(index);
  base::LogDebug("removing vlan bridge", {{"config", BridgeConfigText(config)}});
  if (!vlan_router_) return Failed("vlan router closed");
  TAMS_RETURN_IF_ERROR(vlan_router_->RemoveBridge(index));
  {
    // The subnets are parsed again from the configuration, as the map keeps only the index.
    // AddVlanBridge accepted the same text before, so a parse failure is not expected and is
    // merely skipped below.
    base::Result<std::optional<IPPrefix>> p4 = OptionalPrefix(config.IP4Subnet);
    base::Result<std::optional<IPPrefix>> p6 = OptionalPrefix(config.IP6Subnet);
    base::MutexLock sl(&vlan_sources_mu_);
    for (const auto* p : {&p4, &p6}) {
      // The first test skips a failed parse, the second an absent subnet.
      if (!*p || !**p) continue;
      const IPPrefix m = (**p)->Masked();
      if (auto f = std::find(vlan_sources_.begin(), vlan_sources_.end(), m);
          f != vlan_sources_.end()) {
        // Erases one entry only, so an equal subnet recorded for another configuration stays in
        // the list.
        vlan_sources_.erase(f);
      }
    }
  }
  vlan_indices_.erase(it);
  return index;
}

void HostBridges::MonitorHostBridgeSetting() {
  std::shared_ptr<base::Queue<vmconfig::VmConfigChange>> q = config_changes_->Subscribe();
  {
    base::MutexLock l(&subs_mu_);
    // Checked under the same lock under which `Close` collects the queues: either `Close` finds
    // this queue in `setting_subs_` and ends it, or this call sees `closed_` and ends it itself.
    // Without the check a late caller would wait forever.
    if (closed_) {
      config_changes_->Unsubscribe(q);
      return;
    }
    setting_subs_.push_back(q);
  }
  // Blocks between changes; an empty result means that the subscription has ended, and the method
  // returns.
  while (std::optional<vmconfig::VmConfigChange> change = q->Receive()) {
    // Every configuration change arrives here, so those that leave `NetworkBridge` as it was are
    // passed over.
    if (change->Old.NetworkBridge == change->New.NetworkBridge) continue;
    base::LogDebug("network bridge setting changed",
                   {{"old", change->Old.NetworkBridge}, {"new", change->New.NetworkBridge}});
    if (change->New.NetworkBridge) {
      base::Status st = CreateRadaMachineHostBridge();
      // A failure is logged and the loop goes on, so the next change of the setting is still
      // followed.
      if (!st) base::LogError("failed to enable host bridges", {{"error", st.error()}});
    } else {
      base::Status st = ClearVlanBridges(true);
      if (!st) base::LogError("failed to disable host bridges", {{"error", st.error()}});
    }
  }
}

base::Status HostBridges::MonitorHostBridgeRoutes() { return route_mon_->Monitor(*path_changes_); }

bool HostBridges::HasMachineBridgeForTesting() const {
  base::MutexLock l(&host_bridge_mu_);
  return !host_bridges_.empty() && host_bridges_[0] != nullptr;
}

void HostBridges::Close() {
  std::vector<std::shared_ptr<base::Queue<vmconfig::VmConfigChange>>> subs;
  {
    base::MutexLock l(&subs_mu_);
    // A second caller returns at once, possibly while the first is still closing the bridges.
    if (closed_) return;
    closed_ = true;
    subs.swap(setting_subs_);
  }
  // Done after `subs_mu_` is released. Ending the subscriptions lets each running
  // MonitorHostBridgeSetting leave its loop.
  for (const auto& q : subs) config_changes_->Unsubscribe(q);
  {
    // Released before `host_bridge_mu_` is taken: a late creation holds the sink's lock while it
    // asks for that one, so nesting them the other way round here could deadlock.
    base::MutexLock sl(&late_sink_->mu);
    late_sink_->net = nullptr;
  }
  // May wait for an operation in progress, such as a machine bridge creation that is using up its
  // 10 s limit.
  base::MutexLock l(&host_bridge_mu_);
  // Operations that were waiting for the lock find this set and do not create bridges after the
  // cleanup below.
  bridges_closed_ = true;
  (void)route_mon_->Close();
  for (size_t i = 0; i < host_bridges_.size(); ++i) {
    if (!host_bridges_[i]) continue;
    const std::string name = i == 0 ? "rada machine host bridge" : "bridge " + std::to_string(i);
    base::LogDebug("closing bridge", {{"bridge", name}});
    base::Status st = host_bridges_[i]->Close();
    // A bridge that fails to close does not stop the others, the router or the links from being
    // closed.
    if (!st) base::LogWarn("failed to close bridge", {{"error", st.error()}, {"bridge", name}});
  }
  host_bridges_.clear();
  if (vlan_router_) {
    (void)vlan_router_->Close();
    vlan_router_.reset();
  }
  vlan_indices_.clear();
  clearVlanSources();
  // The native side no longer uses the links: close the service's ends.
  host_bridge_fds_.clear();
}

}  // namespace vodu::vnet
