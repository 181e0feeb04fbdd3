/*
 * Implements the IPv6 protocol object of a network stack and the endpoint it creates for each NIC,
 * with their life cycle, address and multicast group management and source address selection. The
 * protocol holds what endpoints share: options, fragment identifiers, ICMP limits and the map from
 * NIC to endpoint. A unicast address enters an endpoint as tentative, goes through duplicate
 * address detection once the endpoint is enabled, and has its solicited-node group joined. Removal
 * or a detected conflict undoes this, and a conflict on a generated address asks NDP for another.
 * Endpoint state is guarded by the endpoint's mu_; the Locked and RLocked variants expect the
 * caller to hold it.
 */
#include "pkg/tcpip/network/ipv6/ipv6.h"

#include <algorithm>
#include <string>

#include "pkg/fatal/fatal.h"
#include "pkg/rand/rand.h"
#include "pkg/tcpip/header/icmp.h"
#include "pkg/tcpip/header/ipv6.h"
#include "pkg/tcpip/header/ndp.h"
#include "pkg/tcpip/header/parse/parse.h"
#include "pkg/tcpip/network/ipv6/ndp.h"

namespace pkg::tcpip::network::ipv6 {

Address KAddrHost6;

namespace {

using namespace std::chrono_literals;
using stack::AddressEndpoint;
using stack::AddressEndpointRef;
using stack::AddressKind;
using stack::PrimaryEndpointBehavior;

// Bytes left out of the list stay zero, so V6({0xfc}) is fc00:: and V6({}) is ::. The list must
// hold at most 16 bytes, because std::copy does not check the end of the array.
Address V6(std::initializer_list<uint8_t> prefix) {
  std::array<uint8_t, 16> b{};
  std::copy(prefix.begin(), prefix.end(), b.begin());
  return AddrFrom16(b);
}

Subnet MakeSubnet(const Address& a, int prefix) { return AddressWithPrefix{a, prefix}.Subnet(); }

struct PolicyRow {
  Subnet subnet;
  uint8_t label;
};

// RFC 6724 section 2.1, reduced to the rows that tell this host's sources apart.
const std::vector<PolicyRow>& policyTable() {
  // Row order matters because getLabel takes the first match: ::/0 contains every IPv6 address, so
  // it has to stay last. The static is built on first use, and C++ guards that initialisation
  // against concurrent callers.
  static const std::vector<PolicyRow> table = {
      {MakeSubnet(V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 128), 0},
      {MakeSubnet(V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}), 96), 4},
      {MakeSubnet(V6({0x20, 0x01}), 32), 5},
      {MakeSubnet(V6({0x20, 0x02}), 16), 2},
      {MakeSubnet(V6({0xfc}), 7), 13},
      {MakeSubnet(V6({}), 0), 1},
  };
  return table;
}

}  // namespace

// A value outside the enumerators is printed as its number, for example
// "HandleRAsConfiguration(9)", so logging a bad setting does not stop the process. Enabled below
// ends in Fatal for the same value.
std::string String(HandleRAsConfiguration c) {
  switch (c) {
    case HandleRAsConfiguration::HandlingRAsDisabled:
      return "HandlingRAsDisabled";
    case HandleRAsConfiguration::HandlingRAsEnabledWhenForwardingDisabled:
      return "HandlingRAsEnabledWhenForwardingDisabled";
    case HandleRAsConfiguration::HandlingRAsAlwaysEnabled:
      return "HandlingRAsAlwaysEnabled";
  }
  return "HandleRAsConfiguration(" + std::to_string(static_cast<int>(c)) + ")";
}

bool Enabled(HandleRAsConfiguration c, bool forwarding) {
  switch (c) {
    case HandleRAsConfiguration::HandlingRAsDisabled:
      return false;
    case HandleRAsConfiguration::HandlingRAsEnabledWhenForwardingDisabled:
      return !forwarding;
    case HandleRAsConfiguration::HandlingRAsAlwaysEnabled:
      return true;
  }
  Fatal("unhandled HandleRAsConfiguration = %d", static_cast<int>(c));
}

// Corrects out-of-range fields in place instead of reporting an error, so callers store the result
// without a check. The order of the two lifetime steps matters.
void NDPConfigurations::validate() {
  if (RtrSolicitationInterval < 500ms) RtrSolicitationInterval = 4s;
  if (MaxRtrSolicitationDelay < Duration::zero()) MaxRtrSolicitationDelay = 1s;
  // Has to run before the preferred lifetime is tested, since that test compares with the
  // corrected limit. With a valid lifetime of 1h and a preferred one of 90min, valid becomes 2h
  // and the 90min is kept; in the reverse order it would be replaced by 4205s.
  if (MaxTempAddrValidLifetime < 2h) MaxTempAddrValidLifetime = 2h;
  // The replacement of 4205s is below the 7200s floor just applied to the valid lifetime, so
  // preferred ends up no longer than valid whichever half of the condition was true.
  if (MaxTempAddrPreferredLifetime < 4205s ||
      MaxTempAddrPreferredLifetime > MaxTempAddrValidLifetime) {
    MaxTempAddrPreferredLifetime = 4205s;
  }
  if (RegenAdvanceDuration < Duration::zero()) RegenAdvanceDuration = Duration::zero();
}

// Scans the policy rows in order. For example fd00::1 falls in fc00::/7 and gets 13, while
// 2001:db8::1 lies outside 2001::/32, whose second group is zero, and falls through to ::/0 with
// label 1. Fatal is reached only by an address that no row contains, which a 16-byte address
// cannot be.
uint8_t getLabel(const Address& a) {
  for (const auto& row : policyTable()) {
    if (row.subnet.Contains(a)) return row.label;
  }
  Fatal("should have a label for address = %s", a.String().c_str());
}

// 32-bit FNV-1a over the local address, the remote address and the key's four bytes, lowest byte
// first. The multiplication wraps modulo 2^32, which is defined for unsigned values. Equal inputs
// give equal results, so a route keeps its counter in nextFragmentID.
uint32_t hashRoute(const Address& local, const Address& remote, uint32_t key) {
  uint32_t h = 2166136261u;
  auto add = [&h](uint8_t b) {
    h ^= b;
    h *= 16777619u;
  };
  for (uint8_t b : local.AsSlice()) add(b);
  for (uint8_t b : remote.AsSlice()) add(b);
  for (int i = 0; i < 4; i++) add(static_cast<uint8_t>(key >> (8 * i)));
  return h;
}

// ICMPv6 errors are normally withheld for packets sent to a multicast destination. Packet Too Big
// is exempt because path MTU discovery for multicast relies on it, and a parameter problem carries
// its own flag since the answer depends on what was wrong.
bool icmpReason::respondsToMulticast() const {
  switch (kind) {
    case kParameterProblem:
      return respondToMulticast;
    case kPacketTooBig:
      return true;
    default:
      return false;
  }
}

// ---- protocol ---------------------------------------------------------------------------

std::shared_ptr<stack::NetworkProtocol> NewProtocol(stack::Stack* s) {
  return NewProtocolWithOptions(Options{})(s);
}

// Takes opts by value, so the caller's copy is not altered by validate. The corrected copy is
// captured by the returned factory and handed to each protocol it builds.
stack::NetworkProtocolFactory NewProtocolWithOptions(Options opts) {
  opts.NDPConfigs.validate();
  // The counter seeds and the hash key are drawn once per factory. Protocols built by the same
  // factory therefore start from the same values, but each copies the seeds into its own atomics
  // and advances them separately.
  auto ids = std::make_shared<std::vector<uint32_t>>(kNumIdentificationCounters);
  for (auto& v : *ids) v = static_cast<uint32_t>(rand::SecureUint64());
  const uint32_t iv = static_cast<uint32_t>(rand::SecureUint64());
  std::shared_ptr<const std::vector<uint32_t>> cids = ids;
  return [opts, cids, iv](stack::Stack* s) -> std::shared_ptr<stack::NetworkProtocol> {
    return std::make_shared<protocol>(s, opts, cids, iv);
  };
}

protocol::protocol(stack::Stack* s, const Options& opts,
                   std::shared_ptr<const std::vector<uint32_t>> ids, uint32_t hash_iv)
    : stack_(s),
      options_(opts),
      initial_ids_(std::move(ids)),
      hashIV_(hash_iv),
      stack_stats_(s->Stats()),
      ids_(new std::atomic<uint32_t>[kNumIdentificationCounters]),
      rand_(rand::ChaChaSource::NewSecure()) {
  for (int i = 0; i < kNumIdentificationCounters; i++) {
    ids_[i].store((*initial_ids_)[i], std::memory_order_relaxed);
  }
  fragmentation_ = std::make_unique<internal::fragmentation::Fragmentation>(
      8, 4 << 20, 3 << 20, std::chrono::seconds(60), s->GetClock(), this);
  icmpDestinationLimiter_ = std::make_unique<stack::ICMPDestinationRateLimiter>(s->GetClock());
  const internal::multicast::InitError err =
      multicastRouteTable_.Init({.MaxPendingQueueSize = 3, .Clock = s->GetClock()});
  // A constructor has no return value to carry the error, so a route table that cannot be
  // initialised ends the process here.
  if (err != internal::multicast::InitError::kNone) {
    Fatal("p.multicastRouteTable.Init(_): %s", internal::multicast::InitErrorText(err).data());
  }
  sync::MutexLock l(&mu_);
  // Marks types 0 to 127, the range ICMPv6 gives to error messages, as rate limited, with Packet
  // Too Big left out. allowICMPReply reads this table under the same lock.
  for (int t = 0; t < 128; t++) icmpRateLimitedTypes_[t] = t != header::ICMPv6PacketTooBig;
}

protocol::~protocol() { fragmentation_->Release(); }

// The endpoint holds a shared pointer to the protocol and eps_ holds one to the endpoint, so the
// two keep each other alive until endpoint::Close removes the map entry. shared_from_this needs
// the protocol itself to be owned by a shared_ptr, as the factory's make_shared ensures. A second
// endpoint for the same NIC ID replaces the first in the map.
std::shared_ptr<stack::NetworkEndpoint> protocol::NewEndpoint(stack::NetworkInterface* nic,
                                                              stack::TransportDispatcher* d) {
  auto ep = std::make_shared<endpoint>(shared_from_this(), nic, d);
  sync::MutexLock l(&mu_);
  eps_[nic->ID()] = ep;
  return ep;
}

stack::NetworkProtocol::ParsedNetwork protocol::Parse(stack::PacketBuffer* pkt) {
  const header::parse::IPv6Result r = header::parse::IPv6(pkt);
  if (!r.ok) return {};
  // The second value is true only for a packet that is whole. A first fragment, with offset 0 but
  // more to follow, yields false even though it carries the start of the payload.
  return {r.proto, r.fragOffset == 0 && !r.fragMore, true};
}

// In the fixed header the source address fills bytes 8 to 23 and the destination bytes 24 to 39. A
// shorter buffer gives two default addresses, so the subspan calls stay within bounds.
std::pair<Address, Address> protocol::ParseAddresses(std::span<const uint8_t> hdr) const {
  if (hdr.size() < header::IPv6MinimumSize) return {};
  return {AddrFrom16Slice(hdr.subspan(8, 16)), AddrFrom16Slice(hdr.subspan(24, 16))};
}

// The dynamic type of opt selects the action. DefaultTTLOption is the one kind handled; another
// type is left untouched and reported as unknown, and SetOption follows the same scheme.
Error protocol::Option(GettableNetworkProtocolOption& opt) {
  if (auto* o = dynamic_cast<DefaultTTLOption*>(&opt)) {
    o->value = DefaultTTL();
    return kNoError;
  }
  return ErrUnknownProtocolOption;
}

Error protocol::SetOption(SettableNetworkProtocolOption& opt) {
  if (auto* o = dynamic_cast<DefaultTTLOption*>(&opt)) {
    SetDefaultTTL(o->value);
    return kNoError;
  }
  return ErrUnknownProtocolOption;
}

void protocol::Close() {
  fragmentation_->Release();
  multicastRouteTable_.Close();
}

// The shared pointer is copied while the lock is held, so the endpoint stays alive for the caller
// even if forgetEndpoint erases the entry right afterwards.
std::shared_ptr<endpoint> protocol::getEndpointForNIC(NICID id) {
  sync::ReaderLock l(&mu_);
  auto it = eps_.find(id);
  return it == eps_.end() ? nullptr : it->second;
}

void protocol::forgetEndpoint(NICID id) {
  sync::MutexLock l(&mu_);
  eps_.erase(id);
}

// Tries the endpoints in map order and returns the first that has addr assigned, or null. It holds
// the protocol's mu_ while AcquireAssignedAddress takes the endpoint's mu_, which fixes the lock
// order: code holding an endpoint's lock must not go on to take the protocol's.
std::shared_ptr<endpoint> protocol::findEndpointWithAddress(const Address& addr) {
  sync::ReaderLock l(&mu_);
  for (auto& [id, ep] : eps_) {
    if (auto e = ep->AcquireAssignedAddress(addr, false,
                                            PrimaryEndpointBehavior::NeverPrimaryEndpoint)) {
      // The acquired reference served only as proof that the address is assigned. It is not
      // released by the pointer's destructor, so leaving this out would keep the address entry
      // counted as in use.
      e->DecRef();
      return ep;
    }
  }
  return nullptr;
}

// Returns a value from 0 to n - 1, and 0 when n is zero or negative, which also avoids a division
// by zero. The generator has its own mutex, so drawing a number does not wait for users of the
// endpoint map.
int64_t protocol::Int63n(int64_t n) {
  if (n <= 0) return 0;
  sync::MutexLock l(&rand_mu_);
  return static_cast<int64_t>(rand_.Uint64() % static_cast<uint64_t>(n));
}

// Hashes the address pair to one of a fixed set of counters and steps it, so different pairs can
// share a counter and see gaps in their sequence. fetch_add returns the old value, hence the + 1:
// a counter at 41 becomes 42 and 42 is returned. At the 32-bit maximum it wraps to 0.
uint32_t protocol::nextFragmentID(const Address& local, const Address& remote) {
  const uint32_t i = hashRoute(local, remote, hashIV_) % kNumIdentificationCounters;
  return ids_[i].fetch_add(1, std::memory_order_relaxed) + 1;
}

bool protocol::allowICMPReply(uint8_t icmp_type, const Address& dst) {
  if (icmp_type == header::ICMPv6EchoReply) return false;
  {
    // The lock covers just the table lookup and is released before the limiters are called.
    sync::ReaderLock l(&mu_);
    if (!icmpRateLimitedTypes_[icmp_type]) return true;
  }
  // The destination's limit is asked first, so a message refused here returns before it can use up
  // any of the stack-wide allowance.
  if (!icmpDestinationLimiter_->Allow(dst)) return false;
  return stack_->AllowICMPMessage();
}

// ---- endpoint: life cycle ------------------------------------------------------------------

endpoint::endpoint(std::shared_ptr<protocol> p, stack::NetworkInterface* nic,
                   stack::TransportDispatcher* d)
    : nic_(nic),
      dispatcher_(d),
      protocol_(std::move(p)),
      addressableEndpointState_([this] { return Enabled(); }, {.HiddenWhileDisabled = true}) {
  // The local counters are set up before stats_ takes their addresses together with those of the
  // stack-wide counters.
  InitStatCounters(&stats_.localStats.IP);
  InitStatCounters(&stats_.localStats.ICMP);
  stats_.ip.Init(&stats_.localStats.IP, &protocol_->stackStats().IP);
  stats_.icmp.Init(&stats_.localStats.ICMP, &protocol_->stackStats().ICMP.V6);
  sync::MutexLock l(&mu_);
  // These are the endpoint's own copies. SetNDPConfigurations and SetDADConfigurations later
  // change this endpoint alone and leave the protocol's options as the starting point for new
  // ones.
  ndpConfigs_ = protocol_->options().NDPConfigs;
  dadConfigs_ = protocol_->options().DADConfigs;
  const DADConfigurations& dc = protocol_->options().DADConfigs;
  // The detection state is given this endpoint's mutex instead of one of its own, which is why its
  // completion handler can assert that mu_ is held. The 6-byte nonce plus the two bytes of type
  // and length fills exactly one 8-byte NDP option unit.
  dad_.Init(&mu_, dc.Validated(),
            {.Clock = protocol_->Stack()->GetClock(),
             .SecureRNG = protocol_->Stack()->SecureRNG(),
             .NonceSize = 6,
             .ExtendDADTransmits = 3,
             .Protocol = this,
             .NICID = nic_->ID()});
  ndp_ = std::make_unique<ndpState>(this);
  mld_.init(this);
}

endpoint::~endpoint() {
  // Running checks hold timers that call back into this endpoint: end them first.
  sync::MutexLock l(&mu_);
  std::vector<Address> addrs;
  addressableEndpointState_.ForEachEndpoint([&](AddressEndpoint* e) {
    addrs.push_back(e->GetAddressWithPrefix().address);
    return true;
  });
  // Stopping a check can run its completion handler, which reads the address table and protocol_,
  // so this has to happen while those members still exist.
  for (const Address& a : addrs) dad_.StopLocked(a, internal::ip::DADResult::Aborted());
  ndp_.reset();
}

// The NIC enables its endpoints before it reports itself enabled and disables them before it
// reports itself disabled, so the endpoint's own flag is the whole answer.
bool endpoint::Enabled() const { return enabled_.load(std::memory_order_acquire) == 1; }

// Gives the room left for payload after the fixed header: a 1500-byte link leaves 1460. A link
// below the IPv6 minimum yields 0, and the result is capped at the largest payload size.
uint32_t endpoint::MTU() const {
  const uint32_t m = nic_->MTU();
  if (m < kMinimumMTU) return 0;
  return std::min<uint32_t>(m - header::IPv6MinimumSize, kMaximumPayloadSize);
}

uint16_t endpoint::MaxHeaderLength() const {
  return static_cast<uint16_t>(nic_->MaxHeaderLength() + header::IPv6MinimumSize);
}

// Brings the endpoint up in a fixed order: flag, duplicate address detection, notice to the
// address table, multicast groups, generated link-local address, router solicitation. A call on an
// endpoint that is already enabled changes nothing and succeeds.
Error endpoint::Enable() {
  sync::MutexLock l(&mu_);
  uint32_t was = 0;
  // The flag is set before the rest of the work because code reached from here asks for it; the
  // address table, for one, was given Enabled() as its test at construction.
  if (!enabled_.compare_exchange_strong(was, 1)) return kNoError;
  // Addresses that passed duplicate address detection before go through it again.
  Error dad_err;
  std::vector<std::pair<Address, AddressEndpointRef>> tentative;
  addressableEndpointState_.ForEachEndpoint([&](AddressEndpoint* e) {
    const Address a = e->GetAddressWithPrefix().address;
    if (!header::IsV6UnicastAddress(a)) return true;
    switch (e->GetKind()) {
      case AddressKind::Permanent:
        // startDuplicateAddressDetection ends in Fatal for an entry that is not tentative, so an
        // address assigned in an earlier enabled period is set back first.
        e->SetKind(AddressKind::PermanentTentative);
        [[fallthrough]];
      case AddressKind::PermanentTentative:
        tentative.push_back({a, nullptr});
        return true;
      case AddressKind::PermanentExpired:
      case AddressKind::Temporary:
        return true;
    }
    Fatal("address %s has unknown kind %d", e->GetAddressWithPrefix().String().c_str(),
          static_cast<int>(e->GetKind()));
  });
  // The table's read lock is held inside the visit; DAD completes (and may change kinds) after.
  for (auto& [a, ref] : tentative) {
    ref = addressableEndpointState_.GetAddress(a);
    if (!ref) continue;
    if (Error err = startDuplicateAddressDetection(a, ref.get())) {
      dad_err = err;
      break;
    }
  }
  // Comes after the checks have been started, so that with detection disabled the entries are
  // already Permanent when the table is told. It also runs when a check could not start, and that
  // error is returned just after.
  addressableEndpointState_.OnNetworkEndpointEnabledChanged();
  if (dad_err) return dad_err;
  // Groups can be joined while the endpoint is down, as happens when an address is added then.
  // They are initialised here, before the all-nodes group is joined.
  mld_.genericMulticastProtocol.InitializeGroupsLocked();
  if (Error err = joinGroupLocked(header::IPv6AllNodesMulticastAddress())) {
    Fatal("e.joinGroupLocked(%s): %s", header::IPv6AllNodesMulticastAddress().String().c_str(),
          std::string(err.String()).c_str());
  }
  // Treats fe80::/64 like an advertised prefix whose lifetimes do not run out, so the link-local
  // address comes from the same SLAAC path as other generated addresses. A loopback interface gets
  // none.
  if (protocol_->options().AutoGenLinkLocal && !nic_->IsLoopback()) {
    std::array<uint8_t, 16> ll{0xfe, 0x80};
    ndp_->doSLAAC(AddressWithPrefix{AddrFrom16(ll), 64}.Subnet(), Duration::max(), Duration::max());
  }
  ndp_->startSolicitingRouters();
  return kNoError;
}

void endpoint::Disable() {
  sync::MutexLock l(&mu_);
  disableLocked();
}

// Undoes Enable while the flag is still 1, clears the flag near the end and then tells the address
// table. An endpoint that is already down returns at once, so Close may follow Disable.
void endpoint::disableLocked() {
  if (!Enabled()) return;
  ndp_->stopSolicitingRouters();
  ndp_->cleanupState();
  // ErrBadLocalAddress means the group was not joined, which is possible when Enable returned
  // early because a check failed to start, so it is not an error here.
  Error err = leaveGroupLocked(header::IPv6AllNodesMulticastAddress());
  if (err && err != ErrBadLocalAddress) {
    Fatal("unexpected error when leaving group = %s: %s",
          header::IPv6AllNodesMulticastAddress().String().c_str(),
          std::string(err.String()).c_str());
  }
  mld_.genericMulticastProtocol.MakeAllNonMemberLocked();
  // Checks are stopped after the visit: their handlers read the table again, and a second read
  // hold behind a waiting writer would never be granted.
  std::vector<Address> checked;
  addressableEndpointState_.ForEachEndpoint([&](AddressEndpoint* e) {
    const Address a = e->GetAddressWithPrefix().address;
    if (!header::IsV6UnicastAddress(a)) return true;
    switch (e->GetKind()) {
      case AddressKind::PermanentTentative:
      case AddressKind::Permanent:
        checked.push_back(a);
        return true;
      case AddressKind::PermanentExpired:
      case AddressKind::Temporary:
        return true;
    }
    Fatal("address %s has unknown address kind %d", e->GetAddressWithPrefix().String().c_str(),
          static_cast<int>(e->GetKind()));
  });
  for (const Address& a : checked) dad_.StopLocked(a, internal::ip::DADResult::Aborted());
  uint32_t was = 1;
  // mu_ is held from the test at the top and Enable changes the flag under the same lock, so a
  // failed exchange means the locking rule was broken.
  if (!enabled_.compare_exchange_strong(was, 0)) {
    Fatal("should have only done work to disable the endpoint if it was enabled");
  }
  addressableEndpointState_.OnNetworkEndpointEnabledChanged();
}

void endpoint::Close() {
  {
    // This scope ends before forgetEndpoint takes the protocol's lock. findEndpointWithAddress
    // holds that lock while it takes this one, so nesting them the other way round here could
    // deadlock.
    sync::MutexLock l(&mu_);
    disableLocked();
    addressableEndpointState_.Cleanup();
  }
  protocol_->forgetEndpoint(nic_->ID());
}

// A default router is recorded as the off-link route ::/0 through rtr, so prefix and router
// address together name the entry to drop.
void endpoint::InvalidateDefaultRouter(const Address& rtr) {
  sync::MutexLock l(&mu_);
  ndp_->invalidateOffLinkRoute({AddressWithPrefix{header::IPv6Any(), 0}.Subnet(), rtr});
}

void endpoint::forwardingChangedLocked(bool forwarding) { ndp_->forwardingChanged(forwarding); }

// A tentative address counts as present even though it is not yet usable as a source, while
// expired and temporary entries do not count. The table lookup returns a plain pointer without a
// counted reference, so there is nothing to release.
bool endpoint::hasPermanentAddressRLocked(const Address& addr) {
  AddressEndpointRef e = addressableEndpointState_.GetAddress(addr);
  if (!e) return false;
  switch (e->GetKind()) {
    case AddressKind::PermanentTentative:
    case AddressKind::Permanent:
      return true;
    case AddressKind::PermanentExpired:
    case AddressKind::Temporary:
      return false;
  }
  Fatal("unrecognized address kind = %d", static_cast<int>(e->GetKind()));
}

stack::DADCheckAddressDisposition endpoint::CheckDuplicateAddress(const Address& addr,
                                                                  stack::DADCompletionHandler h) {
  sync::MutexLock l(&mu_);
  return dad_.CheckDuplicateAddressLocked(addr, std::move(h));
}

// The validated values go both to dadConfigs_, which serves reading them back, and to dad_, which
// works from its own copy; the two must be updated together.
void endpoint::SetDADConfigurations(DADConfigurations c) {
  c = c.Validated();
  sync::MutexLock l(&mu_);
  dadConfigs_ = c;
  dad_.SetConfigsLocked(c);
}

DADConfigurations endpoint::DADConfigurationsForTesting() {
  sync::ReaderLock l(&mu_);
  return dadConfigs_;
}

void endpoint::SetNDPConfigurations(NDPConfigurations c) {
  c.validate();
  sync::MutexLock l(&mu_);
  ndpConfigs_ = c;
}

NDPConfigurations endpoint::NDPConfigurationsForTesting() {
  sync::ReaderLock l(&mu_);
  return ndpConfigs_;
}

// ---- endpoint: addresses -------------------------------------------------------------------

ErrorOr<AddressEndpointRef> endpoint::AddAndAcquirePermanentAddress(
    AddressWithPrefix addr, stack::AddressProperties props) {
  sync::MutexLock l(&mu_);
  return addAndAcquirePermanentAddressLocked(addr, std::move(props));
}

// Enters the address as tentative, starts detection if the endpoint is up and joins the
// solicited-node group. On success the caller owns one counted reference. When the endpoint is
// down the entry stays tentative, and the next Enable finds it and starts the check.
ErrorOr<AddressEndpointRef> endpoint::addAndAcquirePermanentAddressLocked(
    AddressWithPrefix addr, stack::AddressProperties props) {
  // The dispatcher is held back and registered at the end. With detection disabled the address is
  // already Permanent by then, so the dispatcher is not attached during the brief tentative step.
  auto disp = std::move(props.Disp);
  props.Disp = nullptr;
  ErrorOr<AddressEndpointRef> added = addressableEndpointState_.AddAndAcquireAddress(
      addr, std::move(props), AddressKind::PermanentTentative);
  if (!added) return added;
  AddressEndpointRef e = std::move(*added);
  if (!header::IsV6UnicastAddress(addr.address)) return e;
  if (Enabled()) {
    if (Error derr = startDuplicateAddressDetection(addr.address, e.get())) {
      // The caller gets no entry with an error, so the reference taken for it goes here.
      e->DecRef();
      return derr;
    }
  }
  const Address snmc = header::SolicitedNodeAddr(addr.address);
  // joinGroupLocked refuses only a non-multicast address, and a solicited-node address is
  // multicast by construction, so an error here means a broken invariant.
  if (Error jerr = joinGroupLocked(snmc)) {
    Fatal("e.joinGroupLocked(%s): %s", snmc.String().c_str(), std::string(jerr.String()).c_str());
  }
  if (disp) e->RegisterDispatcher(std::move(disp));
  return e;
}

// Expired and temporary entries are in the table but are no longer, or never were, permanent
// addresses, so they give the same error as an unknown address.
Error endpoint::RemovePermanentAddress(const Address& addr) {
  sync::MutexLock l(&mu_);
  AddressEndpointRef e = addressableEndpointState_.GetAddress(addr);
  if (!e) return ErrBadLocalAddress;
  switch (e->GetKind()) {
    case AddressKind::PermanentTentative:
    case AddressKind::Permanent:
      break;
    case AddressKind::PermanentExpired:
    case AddressKind::Temporary:
      return ErrBadLocalAddress;
    default:
      Fatal("unrecognized address kind = %d", static_cast<int>(e->GetKind()));
  }
  return removePermanentEndpointLocked(e.get(), true, stack::AddressRemovalReason::ManualAction,
                                       internal::ip::DADResult::Aborted());
}

// Lets NDP drop its state for a generated address before the entry goes, then does the plain
// removal. RemovePermanentAddress passes true for allowSLAACInvalidation, while a detected
// duplicate passes false because its prefix is used again straight away to generate a new address.
Error endpoint::removePermanentEndpointLocked(AddressEndpoint* e, bool allowSLAACInvalidation,
                                              stack::AddressRemovalReason reason,
                                              const internal::ip::DADResult& dadResult) {
  if (e->ConfigType() == stack::AddressConfigType::SLAACAddressConfig) {
    if (e->Temporary()) {
      ndp_->cleanupTempSLAACAddrResourcesAndNotify(e->GetAddressWithPrefix());
    } else {
      ndp_->cleanupSLAACAddrResourcesAndNotify(e->GetAddressWithPrefix(), allowSLAACInvalidation);
    }
  }
  return removePermanentEndpointInnerLocked(e, reason, dadResult);
}

Error endpoint::removePermanentEndpointInnerLocked(AddressEndpoint* e,
                                                   stack::AddressRemovalReason reason,
                                                   const internal::ip::DADResult& dadResult) {
  const Address a = e->GetAddressWithPrefix().address;
  // Must come before the entry is removed: the completion handler looks the address up again and
  // ends in Fatal if it is missing or no longer tentative.
  dad_.StopLocked(a, dadResult);
  if (Error err = addressableEndpointState_.RemovePermanentEndpoint(e, reason)) return err;
  if (header::IsV6UnicastAddress(a)) {
    // The group may not be joined at this point, and that case is accepted so that the removal
    // still counts as successful.
    Error err = leaveGroupLocked(header::SolicitedNodeAddr(a));
    if (err && err != ErrBadLocalAddress) return err;
  }
  return kNoError;
}

Error endpoint::SetLifetimes(const Address& addr, stack::AddressLifetimes lt) {
  sync::ReaderLock l(&mu_);
  return addressableEndpointState_.SetLifetimes(addr, lt);
}

Error endpoint::SetDeprecated(const Address& addr, bool deprecated) {
  sync::ReaderLock l(&mu_);
  return addressableEndpointState_.SetDeprecated(addr, deprecated);
}

AddressWithPrefix endpoint::MainAddress() {
  sync::ReaderLock l(&mu_);
  return addressableEndpointState_.MainAddress();
}

std::vector<AddressWithPrefix> endpoint::PrimaryAddresses() {
  sync::ReaderLock l(&mu_);
  return addressableEndpointState_.PrimaryAddresses();
}

std::vector<AddressWithPrefix> endpoint::PermanentAddresses() {
  sync::ReaderLock l(&mu_);
  return addressableEndpointState_.PermanentAddresses();
}

AddressEndpointRef endpoint::AcquireAssignedAddress(const Address& local, bool allow_temp,
                                                    PrimaryEndpointBehavior peb) {
  sync::ReaderLock l(&mu_);
  return addressableEndpointState_.AcquireAssignedAddress(local, allow_temp, peb);
}

AddressEndpointRef endpoint::AcquireOutgoingPrimaryAddress(const Address& remote,
                                                           bool allow_expired) {
  sync::ReaderLock l(&mu_);
  return acquireOutgoingPrimaryAddressRLocked(remote, allow_expired);
}

// Picks a source address for remote in the manner of RFC 6724: collect the assigned primary
// addresses, sort them by the rules below, and return the first that can still be referenced. Null
// means no candidate was left. An empty remote skips the sorting and takes the table's own choice.
AddressEndpointRef endpoint::acquireOutgoingPrimaryAddressRLocked(const Address& remote,
                                                                  bool allow_expired) {
  if (remote.Len() == 0) {
    return addressableEndpointState_.AcquireOutgoingPrimaryAddress(remote, allow_expired);
  }
  // An address without a scope is fatal here, which is why the length of remote is checked before
  // this is called on it.
  auto scopeOf = [](const Address& a) {
    auto [scope, ok] = header::ScopeForIPv6Address(a);
    if (!ok) Fatal("header.ScopeForIPv6Address(%s): %s", a.String().c_str(), "invalid address");
    return scope;
  };
  // The remote address is outside input: an address of the wrong length has no candidate.
  if (remote.Len() != 16) return nullptr;
  std::vector<addrCandidate> cs;
  std::vector<AddressEndpointRef> refs;
  addressableEndpointState_.ForEachPrimaryEndpoint([&](AddressEndpoint* e) {
    if (!e->IsAssigned(allow_expired)) return true;
    const Address a = e->GetAddressWithPrefix().address;
    if (a.Len() != 16) return true;
    // The entry pointer is left null during the visit and looked up afterwards, since a second
    // table lookup inside the visit would take the read lock again.
    cs.push_back({nullptr, a, scopeOf(a), getLabel(a), remote.MatchingPrefix(a)});
    return true;
  });
  const int remoteScope = scopeOf(remote);
  const uint8_t remoteLabel = getLabel(remote);
  // Deprecation and temporariness are read from the table's entries.
  struct Flags {
    bool deprecated;
    bool temporary;
  };
  std::vector<Flags> flags;
  for (auto& c : cs) {
    c.addressEndpoint = addressableEndpointState_.GetAddress(c.addr);
    flags.push_back(c.addressEndpoint
                        ? Flags{c.addressEndpoint->Deprecated(), c.addressEndpoint->Temporary()}
                        : Flags{false, false});
  }
  // Indices are sorted instead of the candidates, so that cs and flags keep matching positions
  // while the comparison reads both.
  std::vector<size_t> order(cs.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t ia, size_t ib) {
    const addrCandidate& sa = cs[ia];
    const addrCandidate& sb = cs[ib];
    // Rule 1: prefer the same address.
    if (sa.addr == remote) return true;
    if (sb.addr == remote) return false;
    // Rule 2: prefer an appropriate scope.
    if (sa.scope < sb.scope) return sa.scope >= remoteScope;
    if (sb.scope < sa.scope) return sb.scope < remoteScope;
    // Rule 3: avoid deprecated addresses.
    if (flags[ia].deprecated != flags[ib].deprecated) return !flags[ia].deprecated;
    // Rule 6: prefer a matching label.
    const bool la = sa.label == remoteLabel, lb = sb.label == remoteLabel;
    // With remote fd00::1 (label 13), a source fd12::2 shares the label and goes ahead of
    // 2001:db8::2, which has label 1.
    if (la != lb) return la;
    // Rule 7: prefer temporary addresses.
    if (flags[ia].temporary != flags[ib].temporary) return flags[ia].temporary;
    // Rule 8: the longest matching prefix.
    if (sa.matchingPrefix != sb.matchingPrefix) return sa.matchingPrefix > sb.matchingPrefix;
    return false;  // stable: the earlier in the primary list
  });
  for (size_t i : order) {
    auto& e = cs[i].addressEndpoint;
    // IncRef can fail for an entry that is being released, and the entry is null if the address
    // left the table after the visit. In both cases the next best candidate is tried.
    if (e && e->IncRef()) return e;
  }
  return nullptr;
}

bool endpoint::hasTentativeAddr(const Address& addr) {
  sync::ReaderLock l(&mu_);
  auto e = addressableEndpointState_.GetAddress(addr);
  return e && e->GetKind() == AddressKind::PermanentTentative;
}

// Expects a tentative entry and mu_ held. The address becomes Permanent either at once, when
// detection is disabled, or later in the completion handler; a return of kNoError therefore does
// not tell the caller that it is assigned.
Error endpoint::startDuplicateAddressDetection(const Address& addr, AddressEndpoint* e) {
  if (!header::IsV6UnicastAddress(addr)) return ErrAddressFamilyNotSupported;
  if (e->GetKind() != AddressKind::PermanentTentative) {
    Fatal("ndpdad: addr %s is not tentative on NIC(%d)", addr.String().c_str(), nic_->ID());
  }
  // The handler captures the address and not the entry pointer, and looks the entry up when the
  // check ends. On failure or abort it only reports the result: removing the entry and choosing a
  // new address is left to the code that stopped the check.
  auto disp = dad_.CheckDuplicateAddressLocked(addr, [this,
                                                      addr](const internal::ip::DADResult& r) {
    assertLocked();  // runs with mu_ held
    AddressEndpointRef entry = addressableEndpointState_.GetAddress(addr);
    if (!entry || entry->GetKind() != AddressKind::PermanentTentative) {
      Fatal("ndpdad: addr %s is no longer tentative on NIC(%d)", addr.String().c_str(), nic_->ID());
    }
    const bool ok = r.kind == internal::ip::DADResult::Kind::kSucceeded;
    if (ok) entry->SetKind(AddressKind::Permanent);
    if (NDPDispatcher* nd = protocol_->options().NDPDisp.get()) {
      nd->OnDuplicateAddressDetectionResult(nic_->ID(), addr, r);
    }
    if (!ok) return;
    // An assigned stable generated address starts its prefix's temporary addresses.
    if (entry->ConfigType() == stack::AddressConfigType::SLAACAddressConfig &&
        !entry->Temporary()) {
      ndp_->regenerateTempSLAACAddr(entry->GetAddressWithPrefix().Subnet(), true);
    }
    onAddressAssignedLocked(addr);
  });
  switch (disp) {
    case internal::ip::DADCheckAddressDisposition::kDisabled:
      // Detection is disabled: the address is assigned at once.
      e->SetKind(AddressKind::Permanent);
      if (NDPDispatcher* nd = protocol_->options().NDPDisp.get()) {
        nd->OnDuplicateAddressDetectionResult(nic_->ID(), addr,
                                              internal::ip::DADResult::Succeeded());
      }
      onAddressAssignedLocked(addr);
      return kNoError;
    case internal::ip::DADCheckAddressDisposition::kStarting:
      return kNoError;
    case internal::ip::DADCheckAddressDisposition::kAlreadyRunning:
      break;
  }
  Fatal("ndpdad: already performing DAD for addr %s on NIC(%d)", addr.String().c_str(), nic_->ID());
}

void endpoint::onAddressAssignedLocked(const Address& addr) {
  // Reports that waited for a link-local source can go now.
  if (header::IsV6LinkLocalUnicastAddress(addr)) {
    mld_.genericMulticastProtocol.SendQueuedReportsLocked();
  }
}

// Returning false from the visitor ends the walk at the first match. Tentative addresses are
// skipped, and without a match the result is a default Address.
Address endpoint::getLinkLocalAddressRLocked() {
  Address out;
  addressableEndpointState_.ForEachPrimaryEndpoint([&](AddressEndpoint* e) {
    const Address a = e->GetAddressWithPrefix().address;
    if (e->IsAssigned(false) && header::IsV6LinkLocalUnicastAddress(a)) {
      out = a;
      return false;
    }
    return true;
  });
  return out;
}

// The solicitation goes out from the unspecified address, because a tentative address must not be
// used as a source before the check has passed. Its destination is a multicast group, so the link
// address is computed and needs no resolution.
Error endpoint::SendDADMessage(const Address& addr, std::span<const uint8_t> nonce) {
  const Address snmc = header::SolicitedNodeAddr(addr);
  std::vector<header::NDPSerializableOption> opts;
  if (!nonce.empty()) {
    opts.push_back({header::ndpNonceOptionType, std::vector<uint8_t>(nonce.begin(), nonce.end())});
  }
  std::vector<uint8_t> b(static_cast<size_t>(header::NDPOptionsLength(opts)));
  header::SerializeNDPOptions(opts, b);
  return sendNDPNS(header::IPv6Any(), snmc, addr, ResolveStaticAddress(snmc).first, b);
}

// Called when another node appears to hold addr. A message carrying the nonce of our own probe is
// ignored; otherwise the address is removed with the holder recorded in the result, and a
// generated one is replaced. mu_ is held throughout, so no other change comes between removal and
// replacement.
Error endpoint::dupTentativeAddrDetected(const Address& addr, const LinkAddress& holder,
                                         std::optional<std::vector<uint8_t>> nonce) {
  sync::MutexLock l(&mu_);
  AddressEndpointRef e = addressableEndpointState_.GetAddress(addr);
  if (!e) return ErrBadAddress;
  if (e->GetKind() != AddressKind::PermanentTentative) return ErrInvalidEndpointState;
  // A message without a nonce is passed on as an empty span.
  std::span<const uint8_t> n;
  if (nonce) n = *nonce;
  switch (dad_.ExtendIfNonceEqualLocked(addr, n)) {
    case internal::ip::ExtendIfNonceEqualLockedDisposition::NonceMatchedExtended:
    case internal::ip::ExtendIfNonceEqualLockedDisposition::ExtensionAlreadyRequested:
      // Our own probe, looped back.
      return kNoError;
    case internal::ip::ExtendIfNonceEqualLockedDisposition::NoDADState:
      Fatal("expected DAD state for tentative address %s", addr.String().c_str());
    case internal::ip::ExtendIfNonceEqualLockedDisposition::NoncesDisabled:
    case internal::ip::ExtendIfNonceEqualLockedDisposition::NonceMismatch:
      break;
  }
  // Prefix, origin and temporariness are copied now because the entry is removed next, and they
  // decide how a replacement is made.
  const AddressWithPrefix awp = e->GetAddressWithPrefix();
  const stack::AddressConfigType config = e->ConfigType();
  const bool temporary = e->Temporary();
  if (Error err =
          removePermanentEndpointLocked(e.get(), false, stack::AddressRemovalReason::DADFailed,
                                        internal::ip::DADResult::DupAddrDetected(holder))) {
    return err;
  }
  switch (config) {
    case stack::AddressConfigType::StaticAddressConfig:
      break;
    case stack::AddressConfigType::SLAACAddressConfig:
      // A conflict on a generated address makes the next candidate.
      if (temporary) {
        ndp_->regenerateTempSLAACAddr(awp.Subnet(), false);
      } else {
        ndp_->regenerateSLAACAddr(awp.Subnet());
      }
      break;
    default:
      Fatal("unrecognized address config type = %d", static_cast<int>(config));
  }
  return kNoError;
}

// ---- endpoint: groups ------------------------------------------------------------------------

Error endpoint::JoinGroup(const Address& group) {
  sync::MutexLock l(&mu_);
  return joinGroupLocked(group);
}

// Does not depend on the endpoint being enabled; Enable initialises groups that were recorded
// earlier.
Error endpoint::joinGroupLocked(const Address& group) {
  if (!header::IsV6MulticastAddress(group)) return ErrBadAddress;
  mld_.genericMulticastProtocol.JoinGroupLocked(group);
  return kNoError;
}

Error endpoint::LeaveGroup(const Address& group) {
  sync::MutexLock l(&mu_);
  return leaveGroupLocked(group);
}

// Leaving a group that was not joined gives ErrBadLocalAddress, which the disable and address
// removal paths deliberately tolerate.
Error endpoint::leaveGroupLocked(const Address& group) {
  if (!mld_.genericMulticastProtocol.LeaveGroupLocked(group)) return ErrBadLocalAddress;
  return kNoError;
}

bool endpoint::IsInGroup(const Address& group) {
  sync::ReaderLock l(&mu_);
  return mld_.genericMulticastProtocol.IsLocallyJoinedRLocked(group);
}

// Returns the version in force before the call, so a caller can restore it later. Only 1 and 2 are
// accepted; another value is fatal.
int endpoint::SetMLDVersion(int v) {
  sync::MutexLock l(&mu_);
  bool prev = false;
  switch (v) {
    case 1:
      prev = mld_.genericMulticastProtocol.SetV1ModeLocked(true);
      break;
    case 2:
      prev = mld_.genericMulticastProtocol.SetV1ModeLocked(false);
      break;
    default:
      Fatal("unrecognized version = %d", v);
  }
  return prev ? 1 : 2;
}

int endpoint::GetMLDVersion() {
  sync::ReaderLock l(&mu_);
  return mld_.genericMulticastProtocol.GetV1ModeLocked() ? 1 : 2;
}

// Maps a multicast address to Ethernet as 33:33 followed by its last four bytes, so ff02::1
// becomes 33:33:00:00:00:01. For other addresses false tells the caller that real neighbour
// resolution is needed.
std::pair<LinkAddress, bool> endpoint::ResolveStaticAddress(const Address& addr) {
  if (!header::IsV6MulticastAddress(addr)) return {LinkAddress(), false};
  auto s = addr.AsSlice();
  const uint8_t mac[6] = {0x33, 0x33, s[12], s[13], s[14], s[15]};
  return {LinkAddress(std::span<const uint8_t>(mac, 6)), true};
}

}  // namespace pkg::tcpip::network::ipv6
