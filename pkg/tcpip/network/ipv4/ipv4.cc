/*
 * Builds the IPv4 protocol object and one endpoint per NIC, and manages their lifetime, addresses
 * and group memberships. A factory draws the identification counters once, each protocol it makes
 * shares them, and NewEndpoint records every endpoint in a map keyed by NIC that address lookups
 * walk. An endpoint has to be enabled before it holds the broadcast address and the all-systems
 * group; Disable undoes both, and Close also empties the address table and leaves the map. Address
 * calls go to an internally locked table, group calls to the IGMP state guarded by the endpoint's
 * mu_. Lookups take the protocol's mu_ first and an endpoint's mu_ second, so no code may take
 * them the other way round.
 */
#include "pkg/tcpip/network/ipv4/ipv4.h"

#include <algorithm>

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/header/parse/parse.h"
#include "pkg/tcpip/network/hash/hash.h"

namespace pkg::tcpip::network::ipv4 {

using stack::AddressEndpointRef;
using stack::PacketBuffer;
using stack::PrimaryEndpointBehavior;

Address KAddrHost4;

namespace {

// Built on first use, so it does not depend on the initialisation order of globals in other files.
// The /32 prefix makes its subnet this single address.
const AddressWithPrefix& ipv4BroadcastAddr() {
  static const AddressWithPrefix a{header::IPv4Broadcast(), 32};
  return a;
}

}  // namespace

// Draws 2049 random words: the first 2048 seed the identification counters and the last becomes
// the hash key. The returned lambda holds the shared state by shared_ptr, so it lives as long as
// the factory or any protocol made from it. Relaxed stores are enough because no other thread can
// see the counters yet.
stack::NetworkProtocolFactory NewProtocolWithOptions(Options opts) {
  auto shared = std::make_shared<protocol::Shared>();
  std::vector<uint32_t> r = hash::RandN32(2048 + 1);
  for (size_t i = 0; i < 2048; i++) shared->ids[i].store(r[i], std::memory_order_relaxed);
  shared->hashIV = r[2048];
  return [shared, opts](stack::Stack* s) -> std::shared_ptr<stack::NetworkProtocol> {
    return std::make_shared<protocol>(s, shared, opts);
  };
}

// Makes a fresh factory on each call, so protocols created this way do not share identification
// counters with one another.
std::shared_ptr<stack::NetworkProtocol> NewProtocol(stack::Stack* s) {
  return NewProtocolWithOptions({})(s);
}

// protocol

protocol::protocol(stack::Stack* s, std::shared_ptr<Shared> ids, Options opts)
    : stack_(s),
      ids_(std::move(ids)),
      options_(opts),
      stack_stats_(s->Stats()),
      rand_(rand::ChaChaSource::NewSecure()) {
  fragmentation_ = std::make_unique<internal::fragmentation::Fragmentation>(
      kFragmentBlockSize, kReassembleHighLimit, kReassembleLowLimit, kReassembleTimeout,
      s->GetClock(), this);
  // These ICMP types are the ones marked for rate limiting; every other entry stays false. No lock
  // is needed while the object is still being constructed.
  for (uint8_t t : {3, 4, 11, 12}) icmpRateLimitedTypes_[t] = true;
  internal::multicast::InitError err =
      multicastRouteTable_.Init({.MaxPendingQueueSize = 3, .Clock = s->GetClock()});
  if (err != internal::multicast::InitError::kNone) {
    Fatal("p.multicastRouteTable.Init(_): %s", internal::multicast::InitErrorText(err).data());
  }
}

protocol::~protocol() { Close(); }

std::shared_ptr<stack::NetworkEndpoint> protocol::NewEndpoint(stack::NetworkInterface* nic,
                                                              stack::TransportDispatcher* d) {
  auto e = std::make_shared<endpoint>(nic, d, this);
  mu_.Lock();
  // The map shares ownership of the endpoint until forgetEndpoint erases it, while the endpoint
  // holds only a raw pointer back to this protocol. A second endpoint for the same NIC ID replaces
  // the first entry.
  eps_[nic->ID()] = e;
  mu_.Unlock();
  return e;
}

stack::NetworkProtocol::ParsedNetwork protocol::Parse(PacketBuffer* pkt) {
  if (!header::parse::IPv4(pkt)) return {};
  header::IPv4 h(pkt->NetworkHeader().Slice());
  // Both tests are needed: a first fragment has offset 0 but More set, and a last fragment has
  // More clear but a nonzero offset. Either one makes the second result field false.
  const bool fragment = h.More() || h.FragmentOffset() != 0;
  return {h.TransportProtocol(), !fragment, true};
}

std::pair<Address, Address> protocol::ParseAddresses(std::span<const uint8_t> hdr) const {
  // The source address sits at bytes 12 to 15 and the destination at 16 to 19. A header shorter
  // than the minimum yields two empty addresses instead of a read past its end.
  if (hdr.size() < header::IPv4MinimumSize) return {};
  return {AddrFrom4Slice(hdr.subspan(12, 4)), AddrFrom4Slice(hdr.subspan(16, 4))};
}

Error protocol::SetOption(SettableNetworkProtocolOption& opt) {
  if (auto* ttl = dynamic_cast<DefaultTTLOption*>(&opt)) {
    SetDefaultTTL(ttl->value);
    return {};
  }
  return ErrUnknownProtocolOption;
}

Error protocol::Option(GettableNetworkProtocolOption& opt) {
  if (auto* ttl = dynamic_cast<DefaultTTLOption*>(&opt)) {
    ttl->value = DefaultTTL();
    return {};
  }
  return ErrUnknownProtocolOption;
}

void protocol::Close() {
  fragmentation_->Release();
  multicastRouteTable_.Close();
}

// Returns a shared_ptr copied under the lock, so the endpoint stays alive for the caller even if
// it is forgotten right after. An unknown NIC gives null.
std::shared_ptr<endpoint> protocol::getEndpointForNIC(tcpip::NICID id) {
  mu_.RLock();
  auto it = eps_.find(id);
  std::shared_ptr<endpoint> e = it == eps_.end() ? nullptr : it->second;
  mu_.RUnlock();
  return e;
}

void protocol::forgetEndpoint(tcpip::NICID id) {
  mu_.Lock();
  eps_.erase(id);
  mu_.Unlock();
}

std::shared_ptr<endpoint> protocol::findEndpointWithAddress(const Address& a) {
  mu_.RLock();
  std::shared_ptr<endpoint> found;
  for (auto& [id, e] : eps_) {
    // Acquiring the address serves only as a test that the endpoint has it. The reference is
    // dropped at once, so the address may be gone by the time the caller uses the returned
    // endpoint.
    if (AddressEndpointRef ae =
            e->AcquireAssignedAddress(a, false, PrimaryEndpointBehavior::NeverPrimaryEndpoint)) {
      ae->DecRef();
      found = e;
      break;
    }
  }
  mu_.RUnlock();
  return found;
}

bool protocol::isSubnetLocalBroadcastAddress(const Address& a) {
  mu_.RLock();
  bool yes = false;
  for (auto& [id, e] : eps_) {
    if (AddressEndpointRef ae =
            e->AcquireAssignedAddress(a, false, PrimaryEndpointBehavior::NeverPrimaryEndpoint)) {
      const tcpip::Subnet sn = ae->Subnet();
      ae->DecRef();
      if (sn.IsBroadcast(a)) {
        yes = true;
        break;
      }
    }
  }
  mu_.RUnlock();
  return yes;
}

// The subnet test takes the protocol's mu_ for reading, so this must not be called with that lock
// held for writing.
bool protocol::isUnicastAddress(const Address& a) {
  if (a.Len() != 4) return false;
  if (a == header::IPv4Any()) return false;
  if (a == header::IPv4Broadcast()) return false;
  if (isSubnetLocalBroadcastAddress(a)) return false;
  return !header::IsV4MulticastAddress(a);
}

uint16_t protocol::nextID(uint32_t proto, const Address& src, const Address& dst) {
  auto toU32 = [](const Address& a) -> uint32_t {
    if (a.Len() != 4) Fatal("bad address length for address %s", a.String().c_str());
    auto b = a.As4();
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  };
  const uint32_t h = hash::Hash3Words(toU32(src), toU32(dst), proto, ids_->hashIV);
  // fetch_add returns the old value, so 1 is added to give the packet the new one. Flows whose
  // hashes fall in the same bucket share a counter and still draw successive values. The cast
  // keeps the low 16 bits: after 65535 comes 0.
  return static_cast<uint16_t>(ids_->ids[h % 2048].fetch_add(1, std::memory_order_relaxed) + 1);
}

int64_t protocol::Int63n(int64_t n) {
  // The guard also prevents a remainder by zero. For positive n the result lies between 0 and n -
  // 1, so the cast back to a signed type cannot overflow.
  if (n <= 0) return 0;
  rand_mu_.Lock();
  const uint64_t v = rand_.Uint64();
  rand_mu_.Unlock();
  return static_cast<int64_t>(v % static_cast<uint64_t>(n));
}

// endpoint

endpoint::endpoint(stack::NetworkInterface* nic, stack::TransportDispatcher* d, protocol* p)
    : nic_(nic),
      dispatcher_(d),
      protocol_(p),
      addressableEndpointState_([this] { return Enabled(); }, {.HiddenWhileDisabled = false}) {
  // The IGMP state is guarded by mu_, even during construction. The local counters are initialised
  // before they are paired with the stack-wide ones below.
  mu_.Lock();
  igmp_.init(this);
  mu_.Unlock();
  InitStatCounters(&stats_.localStats.IP);
  InitStatCounters(&stats_.localStats.IGMP);
  InitStatCounters(&stats_.localStats.ICMP);
  stats_.ip.Init(&stats_.localStats.IP, &p->stackStats().IP);
  stats_.icmp.Init(&stats_.localStats.ICMP, &p->stackStats().ICMP.V4);
  stats_.igmp.Init(&stats_.localStats.IGMP, &p->stackStats().IGMP);
}

endpoint::~endpoint() {
  // A pending IGMPv1 router-present job must not run on a destroyed endpoint.
  mu_.Lock();
  igmp_.resetV1Present();
  mu_.Unlock();
}

// True only while both the NIC and this endpoint are enabled. It takes no lock because the address
// table calls it back and is itself called with mu_ held; locking here could deadlock.
bool endpoint::Enabled() const {
  return nic_->Enabled() && enabled_.load(std::memory_order_acquire) == 1;
}

Error endpoint::Enable() {
  mu_.Lock();
  Error e = enableLocked();
  mu_.Unlock();
  return e;
}

Error endpoint::enableLocked() {
  if (!nic_->Enabled()) return ErrNotPermitted;
  // Enabling twice is a successful no-op. The flag is set before the address table is notified,
  // because the table's callback reads it.
  if (enabled_.exchange(1) == 1) return {};
  addressableEndpointState_.OnNetworkEndpointEnabledChanged();
  // NeverPrimaryEndpoint keeps the broadcast address from being offered as a primary address, and
  // so as a source for outgoing packets.
  ErrorOr<AddressEndpointRef> ae = addressableEndpointState_.AddAndAcquireAddress(
      ipv4BroadcastAddr(), {.PEB = PrimaryEndpointBehavior::NeverPrimaryEndpoint},
      stack::AddressKind::Permanent);
  if (!ae) {
    // Leave the endpoint as it was, so that a caller that retries starts from a clean state.
    enabled_.store(0);
    addressableEndpointState_.OnNetworkEndpointEnabledChanged();
    return ae.error();
  }
  (*ae)->DecRef();
  // JoinGroup does not check the enabled flag, so groups may already be recorded at this point.
  igmp_.genericMulticastProtocol.InitializeGroupsLocked();
  // The join fails only for an address that is not multicast, which the all-systems group is, so
  // an error here is a programming error.
  if (Error e = joinGroupLocked(header::IPv4AllSystems())) {
    Fatal("e.joinGroupLocked(%s): %s", header::IPv4AllSystems().String().c_str(),
          std::string(e.String()).c_str());
  }
  return {};
}

void endpoint::Disable() {
  mu_.Lock();
  disableLocked();
  mu_.Unlock();
}

// Undoes enableLocked and returns early when already disabled, which lets Close follow Disable.
// The flag stays 1 until the end, so the group and address steps run before the endpoint reports
// itself disabled.
void endpoint::disableLocked() {
  if (enabled_.load() != 1) return;
  (void)igmp_.genericMulticastProtocol.LeaveGroupLocked(header::IPv4AllSystems());
  igmp_.genericMulticastProtocol.MakeAllNonMemberLocked();
  Error err = addressableEndpointState_.RemovePermanentAddress(ipv4BroadcastAddr().address);
  // A missing broadcast address is tolerated, since RemovePermanentAddress accepts any address and
  // may have removed it earlier.
  if (err && err != ErrBadLocalAddress) {
    Fatal("unexpected error when removing address = %s: %s",
          ipv4BroadcastAddr().address.String().c_str(), std::string(err.String()).c_str());
  }
  igmp_.resetV1Present();
  // All changes to the flag happen under mu_, so it must still hold the 1 seen on entry.
  if (enabled_.exchange(0) != 1) {
    Fatal("should have only done work to disable the endpoint if it was enabled");
  }
  addressableEndpointState_.OnNetworkEndpointEnabledChanged();
}

// Disabling and cleanup share one hold of mu_, so no Enable can slip in between them.
void endpoint::Close() {
  mu_.Lock();
  disableLocked();
  addressableEndpointState_.Cleanup();
  mu_.Unlock();
  // Called after mu_ is released, because it takes the protocol's mu_, which comes first in the
  // lock order. It must stay the last statement: the map may own the last reference, and erasing
  // it would then destroy this endpoint.
  protocol_->forgetEndpoint(nic_->ID());
}

// Gives the room left after a 20-byte header. A link MTU of 1500 yields 1480, one of 70000 is
// capped at 65535 and yields 65515, and anything below 68 yields 0.
uint32_t endpoint::MTU() const {
  const uint32_t m = nic_->MTU();
  if (m < kMinIPv4MTU) return 0;
  return std::min<uint32_t>(m, kMaxTotalSize) - header::IPv4MinimumSize;
}

uint16_t endpoint::MaxHeaderLength() const {
  return static_cast<uint16_t>(nic_->MaxHeaderLength() + header::IPv4MaximumHeaderSize);
}

ErrorOr<AddressEndpointRef> endpoint::AddAndAcquirePermanentAddress(
    AddressWithPrefix addr, stack::AddressProperties props) {
  // Written under the lock for writing: the IGMP engine's queued reports go out under it.
  mu_.Lock();
  ErrorOr<AddressEndpointRef> r = addressableEndpointState_.AddAndAcquireAddress(
      addr, std::move(props), stack::AddressKind::Permanent);
  if (r) igmp_.genericMulticastProtocol.SendQueuedReportsLocked();
  mu_.Unlock();
  return r;
}

Error endpoint::RemovePermanentAddress(const Address& addr) {
  // A read lock suffices although an address is removed, because the table has its own lock and no
  // state guarded by mu_ is written. The two setters below rely on the same rule.
  mu_.RLock();
  Error e = addressableEndpointState_.RemovePermanentAddress(addr);
  mu_.RUnlock();
  return e;
}

Error endpoint::SetDeprecated(const Address& addr, bool d) {
  mu_.RLock();
  Error e = addressableEndpointState_.SetDeprecated(addr, d);
  mu_.RUnlock();
  return e;
}

Error endpoint::SetLifetimes(const Address& addr, stack::AddressLifetimes l) {
  mu_.RLock();
  Error e = addressableEndpointState_.SetLifetimes(addr, l);
  mu_.RUnlock();
  return e;
}

AddressWithPrefix endpoint::MainAddress() {
  mu_.RLock();
  AddressWithPrefix a = addressableEndpointState_.MainAddress();
  mu_.RUnlock();
  return a;
}

std::vector<AddressWithPrefix> endpoint::PrimaryAddresses() {
  mu_.RLock();
  auto v = addressableEndpointState_.PrimaryAddresses();
  mu_.RUnlock();
  return v;
}

std::vector<AddressWithPrefix> endpoint::PermanentAddresses() {
  mu_.RLock();
  auto v = addressableEndpointState_.PermanentAddresses();
  mu_.RUnlock();
  return v;
}

// Returns null when nothing matches; otherwise the caller owns a reference and has to release it
// with DecRef.
AddressEndpointRef endpoint::AcquireAssignedAddress(const Address& local, bool allow_temp,
                                                    PrimaryEndpointBehavior peb) {
  mu_.RLock();
  AddressEndpointRef r =
      addressableEndpointState_.AcquireAssignedAddressOrMatching(local, nullptr, allow_temp, peb);
  mu_.RUnlock();
  return r;
}

AddressEndpointRef endpoint::AcquireOutgoingPrimaryAddress(const Address& remote,
                                                           bool allow_expired) {
  mu_.RLock();
  AddressEndpointRef r = acquireOutgoingPrimaryAddressRLocked(remote, allow_expired);
  mu_.RUnlock();
  return r;
}

AddressEndpointRef endpoint::acquireOutgoingPrimaryAddressRLocked(const Address& remote,
                                                                  bool allow_expired) {
  if (remote.Len() == 0) {
    return addressableEndpointState_.AcquireOutgoingPrimaryAddress(remote, allow_expired);
  }
  // The longest common prefix with the remote wins, the earlier entry on a tie. An entry whose
  // reference can no longer be taken (it is being released) is passed over for the next best
  // rather than handed out without a reference.
  struct Candidate {
    stack::AddressEndpoint* e;
    Address addr;
    int len;
  };
  std::vector<Candidate> cands;
  addressableEndpointState_.ForEachPrimaryEndpoint([&](stack::AddressEndpoint* e) {
    const Address a = e->GetAddressWithPrefix().address;
    if (a.Len() == remote.Len()) cands.push_back({e, a, a.MatchingPrefix(remote)});
    return true;
  });
  std::stable_sort(cands.begin(), cands.end(),
                   [](const Candidate& x, const Candidate& y) { return x.len > y.len; });
  for (const Candidate& c : cands) {
    // The saved pointer carries no reference, so the entry may have been removed or replaced since
    // the walk. It is looked up again by address and only compared with the saved pointer, which
    // is never dereferenced. A failed IncRef moves on to the next candidate.
    AddressEndpointRef ref = addressableEndpointState_.GetAddress(c.addr);
    if (ref && ref.get() == c.e && ref->IncRef()) return ref;
  }
  return nullptr;
}

bool endpoint::IsInGroup(const Address& group) {
  mu_.RLock();
  const bool in = igmp_.genericMulticastProtocol.IsLocallyJoinedRLocked(group);
  mu_.RUnlock();
  return in;
}

Error endpoint::JoinGroup(const Address& group) {
  mu_.Lock();
  Error e = joinGroupLocked(group);
  mu_.Unlock();
  return e;
}

Error endpoint::joinGroupLocked(const Address& group) {
  if (!header::IsV4MulticastAddress(group)) return ErrBadAddress;
  igmp_.genericMulticastProtocol.JoinGroupLocked(group);
  return {};
}

Error endpoint::LeaveGroup(const Address& group) {
  mu_.Lock();
  const bool was = igmp_.genericMulticastProtocol.LeaveGroupLocked(group);
  mu_.Unlock();
  // Leaving a group that was not joined is reported as an error and is not fatal.
  return was ? Error() : ErrBadLocalAddress;
}

int endpoint::SetIGMPVersion(int v) {
  mu_.Lock();
  const int prev = igmp_.setVersion(v);
  mu_.Unlock();
  return prev;
}

int endpoint::GetIGMPVersion() {
  mu_.RLock();
  const int v = igmp_.getVersion();
  mu_.RUnlock();
  return v;
}

}  // namespace pkg::tcpip::network::ipv4
