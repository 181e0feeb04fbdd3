/*
 * Ties the parts of a network stack together: it owns the NICs, the protocol instances, the route
 * table, the demuxer and the tunable options, and passes most work on to them. New builds
 * everything in a fixed order, and the protocol maps it fills are read afterwards without a lock.
 * Most per-NIC calls look the NIC up under mu_, keep a shared pointer and work on it after the
 * lock is dropped. FindRoute combines NIC state, addresses and the route table into a route, and
 * FindRouteCached keeps recent answers tagged with a generation number. Setters such as
 * SetRouteTable and AddProtocolAddress therefore call invalidateRouteCache after their change.
 * Where locks nest, mu_ is taken before route_mu_ or route_cache_mu_; shutdown is Close followed
 * by Wait.
 */
#include "pkg/tcpip/stack/stack.h"

#include <algorithm>
#include <optional>

#include "pkg/fatal/fatal.h"
#include "pkg/log/log.h"
#include "pkg/rand/rand.h"
#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/header/ipv6.h"

namespace pkg::tcpip::stack {

namespace {

constexpr NetworkProtocolNumber kIPv4 = 0x0800;

bool IsMulticast(const Address& a) {
  // The length picks the address family before the family's own test runs, so an empty address is
  // not multicast and FindRoute treats an empty remote as one that needs a route.
  return (a.Len() == 4 && header::IsV4MulticastAddress(a)) ||
         (a.Len() == 16 && header::IsV6MulticastAddress(a));
}

// The stack's own generator: ChaCha20 seeded with 8 secure bytes, draws serialised.
class LockedRandomSource {
 public:
  explicit LockedRandomSource(int64_t seed) : src_(seed) {}
  int64_t Int63() {
    sync::MutexLock l(&mu_);
    return src_.Int63();
  }

 private:
  sync::Mutex mu_;
  rand::ChaChaSource src_;
};

// Accepts a range with 4096 <= min <= def <= max; equal values are allowed. For example 4096,
// 217088, 4194304 passes, while 4096, 2048, 8192 fails because the default lies below the minimum.
bool ValidBufferRange(int64_t min, int64_t def, int64_t max) {
  return min >= 4096 && def >= min && max >= def;
}

}  // namespace

// ---- Stack -------------------------------------------------------------------------------

std::unique_ptr<Stack> Stack::New(Options opts) {
  // The order of the steps below matters: clock and random source come first because the tables
  // are built from them, and the protocols come late because their factories receive the stack
  // itself.
  std::unique_ptr<Stack> s(new Stack());
  s->clock_ = opts.Clock ? opts.Clock : std::shared_ptr<Clock>(NewStdClock());
  s->unique_ids_ = std::move(opts.UniqueID);
  // Has to be set before the seeding below, which calls it when the caller gave no random source.
  s->secure_rng_ = opts.SecureRNG ? std::move(opts.SecureRNG)
                                  : [](std::span<uint8_t> b) { return rand::Reader().Read(b); };
  // A caller's own source is used as it is, with no seeding and no lock added here, so it must
  // cope with calls from several threads by itself.
  if (opts.RandomSource) {
    s->rand_ = std::move(opts.RandomSource);
  } else {
    uint8_t b[8];
    // A short read counts as failure too: fewer than 8 bytes would leave part of b uninitialised
    // and feed it into the seed.
    if (s->secure_rng_(b) != static_cast<long>(sizeof(b))) {
      Fatal("reading the stack's random seed: errno %d", errno);
    }
    int64_t seed = 0;
    // Starts at the last byte so that b[0] ends in the lowest bits: bytes 01 02 followed by six
    // zeros give 0x0201, which is 513.
    for (int i = 7; i >= 0; i--) seed = seed << 8 | b[i];  // little-endian
    // The source holds a mutex and so cannot be copied. The lambda captures a shared pointer
    // instead, so copies of rand_, such as the one offered to TablesFactory, draw from one common
    // sequence.
    auto src = std::make_shared<LockedRandomSource>(seed);
    s->rand_ = [src] { return src->Int63(); };
  }
  // The default tables take one value of the generator, before the stack's seed.
  if (opts.IPTables) {
    s->iptables_ = std::move(opts.IPTables);
  } else if (opts.TablesFactory) {
    // The factory gets the same clock and generator as the stack. Any value it draws here shifts
    // the sequence that seed_ is taken from later.
    s->iptables_ = opts.TablesFactory(s->clock_, s->rand_);
  } else {
    s->iptables_ =
        std::make_unique<stack::IPTables>(s->clock_, static_cast<uint32_t>(s->rand_() >> 31));
  }
  // Only the factory branch can get here with null: the first branch has tested its pointer and
  // the last has just allocated one.
  if (s->iptables_ == nullptr) Fatal("the stack's tables factory made no tables");
  s->nud_configs_ = opts.NUDConfigs;
  // Runs on the stack's own copy, so the values in the caller's options are not altered.
  s->nud_configs_.resetInvalidFields();
  s->stats_ = opts.Stats.FillIn();
  s->icmp_limiter_ = std::make_unique<ICMPRateLimiter>(s->clock_.get());
  // Int63 gives 63 random bits; dropping the low 31 leaves the upper 32, which exactly fill the
  // uint32_t. The demuxer below is built with this seed, so it has to be drawn first.
  s->seed_ = static_cast<uint32_t>(s->rand_() >> 31);
  s->handle_local_ = opts.HandleLocal;
  s->nud_disp_ = std::move(opts.NUDDisp);
  {
    sync::MutexLock l(&s->mu_);  // not yet shared: the lock only satisfies the annotations
    s->send_buffer_size_ = {};
    // These defaults satisfy the same rule that SetOption enforces through ValidBufferRange: 4096
    // <= 217088 <= 4194304. Keep that true when changing them, since nothing checks them here.
    s->send_buffer_size_.min = 4096;
    s->send_buffer_size_.default_size = 217088;
    s->send_buffer_size_.max = 4194304;
    s->receive_buffer_size_.min = 4096;
    s->receive_buffer_size_.default_size = 217088;
    s->receive_buffer_size_.max = 4194304;
    s->tcp_invalid_rate_limit_ = std::chrono::milliseconds(500);
  }
  s->raw_factory_ = std::move(opts.RawFactory);
  s->packet_endpoint_write_supported_ = opts.PacketEndpointWriteSupported;
  // Each factory receives a raw pointer to a stack whose clock, tables, seed and options are set
  // but whose demuxer is still null, so a factory must not register endpoints. Two protocols with
  // one number leave the later one in the map.
  for (auto& f : opts.NetworkProtocols) {
    auto p = f(s.get());
    s->net_protos_[p->Number()] = p;
  }
  for (auto& f : opts.TransportProtocols) {
    auto p = f(s.get());
    // The entry is built in place and then given its protocol, because it also holds the handler's
    // mutex, which cannot be copied or moved.
    s->trans_protos_[p->Number()].proto = p;
  }
  // The demuxer is built last because it is given the complete set of network and transport
  // protocols; a protocol added to the maps afterwards would be unknown to it.
  std::vector<NetworkProtocolNumber> nets;
  for (auto& [n, np] : s->net_protos_) nets.push_back(n);
  std::map<TransportProtocolNumber, std::shared_ptr<TransportProtocol>> trans;
  for (auto& [t, tp] : s->trans_protos_) trans[t] = tp.proto;
  s->demux_ = std::make_unique<TransportDemuxer>(s->seed_, nets, trans);
  return s;
}

// The NICs are moved out under the lock and removed after it, so mu_ is not held while Remove
// runs. After Wait the map is already empty and the loop does nothing.
Stack::~Stack() {
  std::map<NICID, std::shared_ptr<NIC>> nics;
  {
    sync::MutexLock l(&mu_);
    nics.swap(nics_);
  }
  for (auto& [id, n] : nics) n->Remove();
}

// Takes no lock, here and in the transport look-up below, which relies on the maps staying
// unchanged once New has returned. An unregistered number gives null.
std::shared_ptr<NetworkProtocol> Stack::NetworkProtocolInstance(NetworkProtocolNumber n) const {
  auto it = net_protos_.find(n);
  return it == net_protos_.end() ? nullptr : it->second;
}

std::shared_ptr<TransportProtocol> Stack::TransportProtocolInstance(
    TransportProtocolNumber n) const {
  auto it = trans_protos_.find(n);
  return it == trans_protos_.end() ? nullptr : it->second.proto;
}

// An unregistered protocol is ignored silently. The handler is stored as an immutable shared
// object and replaced as a whole, so a pointer copied earlier stays usable after the change; an
// empty handler clears the entry.
void Stack::SetTransportProtocolHandler(TransportProtocolNumber n, TransportHandler h) {
  auto it = trans_protos_.find(n);
  if (it == trans_protos_.end()) return;
  sync::MutexLock l(&it->second.handler_mu);
  it->second.default_handler = h ? std::make_shared<const TransportHandler>(std::move(h)) : nullptr;
}

Error Stack::CreateNIC(NICID id, std::shared_ptr<LinkEndpoint> link) {
  return CreateNICWithOptions(id, std::move(link), {});
}

// Checks, construction and insertion happen under one hold of mu_, so two callers cannot both
// claim an id or a name. A taken name gives the same error as a taken id.
Error Stack::CreateNICWithOptions(NICID id, std::shared_ptr<LinkEndpoint> link, NICOptions o) {
  std::shared_ptr<NIC> n;
  {
    sync::MutexLock l(&mu_);
    if (nics_.contains(id)) return ErrDuplicateNICID;
    // Unnamed NICs skip this test, so any number of them may exist side by side.
    if (!o.Name.empty()) {
      for (auto& [nid, other] : nics_) {
        if (other->Name() == o.Name) return ErrDuplicateNICID;
      }
    }
    n = std::make_shared<NIC>(this, id, std::move(o), std::move(link));
    n->CreateEndpoints();
    // Protocols switched on by SetForwardingDefaultAndAllNICs apply to later NICs as well. That
    // method holds the same lock, so a new NIC is either in its loop or sees the updated list
    // here.
    for (NetworkProtocolNumber p : default_forwarding_) {
      if (ErrorOr<bool> r = n->SetForwarding(p, true); !r) {
        Fatal("newNIC(%d, ...).setForwarding(%d, true): %s", static_cast<int>(id),
              static_cast<int>(p), std::string(r.error().String()).c_str());
      }
    }
    // Published after its endpoints and forwarding are set up, so a look-up through nics_ cannot
    // meet a half-built NIC.
    nics_[id] = n;
  }
  invalidateRouteCache();
  if (!o.Disabled) return n->Enable();
  return kNoError;
}

// The NIC and its route entries go under both locks, so FindRoute, which holds mu_ throughout,
// sees either both or neither. NIC::Remove runs after the locks are released.
Error Stack::RemoveNIC(NICID id) {
  std::shared_ptr<NIC> n;
  {
    sync::MutexLock l(&mu_);
    auto it = nics_.find(id);
    if (it == nics_.end()) return ErrUnknownNICID;
    n = std::move(it->second);
    nics_.erase(it);
    // Nested inside mu_, the same order that FindRoute and Wait use; taking the two the other way
    // round could deadlock.
    sync::MutexLock rl(&route_mu_);
    std::erase_if(route_table_, [id](const tcpip::Route& r) { return r.nic == id; });
  }
  invalidateRouteCache();
  // Holders of the NIC (routes, a running receive path) keep it alive; it takes no more packets.
  n->Remove();
  return kNoError;
}

// The returned pointer keeps the NIC alive after the lock is dropped, but not registered:
// RemoveNIC may run in between. Null means that the id is unknown.
std::shared_ptr<NIC> Stack::GetNIC(NICID id) const {
  sync::ReaderLock l(&mu_);
  auto it = nics_.find(id);
  return it == nics_.end() ? nullptr : it->second;
}

Error Stack::EnableNIC(NICID id) {
  auto n = GetNIC(id);
  if (!n) return ErrUnknownNICID;
  // The cache is dropped even when Enable fails, which costs a fresh look-up and spares reasoning
  // about how far it got.
  Error err = n->Enable();
  invalidateRouteCache();
  return err;
}

Error Stack::DisableNIC(NICID id) {
  auto n = GetNIC(id);
  if (!n) return ErrUnknownNICID;
  n->Disable();
  invalidateRouteCache();
  return kNoError;
}

// True when the NIC exists and is enabled; an unknown id and a disabled NIC look the same to the
// caller. HasNIC tells existence alone.
bool Stack::CheckNIC(NICID id) const {
  auto n = GetNIC(id);
  return n && n->Enabled();
}

bool Stack::IsNICEnabled(NICID id) const { return CheckNIC(id); }

// Builds a snapshot under one read lock, so the set of NICs is consistent across the result.
// Counters and flags are read one after another and may move in between.
std::map<NICID, stack::NICInfo> Stack::NICInfo() const {
  std::map<NICID, stack::NICInfo> out;
  sync::ReaderLock l(&mu_);
  for (auto& [id, n] : nics_) {
    stack::NICInfo info;
    info.Name = n->Name();
    info.LinkAddress = n->LinkAddress();
    for (auto& [num, ep] : n->endpoints_) {
      // Endpoints without an addressable side, which give null here, contribute no addresses.
      if (AddressableEndpoint* a = ep->Addressable()) {
        for (auto& p : a->PermanentAddresses()) info.ProtocolAddresses.push_back({num, p});
      }
    }
    info.Flags.Up = true;
    info.Flags.Running = n->Enabled();
    info.Flags.Promiscuous = n->Promiscuous();
    info.Flags.Loopback = n->IsLoopback();
    info.MTU = n->MTU();
    info.Stats = n->Stats();
    for (auto& [num, ep] : n->endpoints_) info.NetworkStats[num] = ep->Stats();
    info.Context = n->Context();
    info.ARPHardwareType = n->Link()->ARPHardwareType();
    for (auto& [num, proto] : net_protos_) {
      // Sorts a flag query into three outcomes: a value is stored, ErrNotSupported leaves the
      // protocol out of the map, and any other error is fatal. A missing key therefore means that
      // the endpoint cannot forward, which differs from a stored false.
      const auto record = [&](const char* what, ErrorOr<bool> v,
                              std::map<NetworkProtocolNumber, bool>& m) {
        if (v) {
          m[num] = *v;
        } else if (v.error() == ErrUnknownProtocol) {
          Fatal("expected network protocol %d to be available on NIC %d", static_cast<int>(num),
                static_cast<int>(id));
        } else if (v.error() != ErrNotSupported) {
          Fatal("nic(id=%d).%s(%d): %s", static_cast<int>(id), what, static_cast<int>(num),
                std::string(v.error().String()).c_str());
        }
      };
      record("forwarding", n->Forwarding(num), info.Forwarding);
      record("multicastForwarding", n->MulticastForwarding(num), info.MulticastForwarding);
    }
    out[id] = std::move(info);
  }
  return out;
}

Error Stack::SetPromiscuousMode(NICID id, bool on) {
  auto n = GetNIC(id);
  if (!n) return ErrUnknownNICID;
  // Relaxed order is enough for the flag itself, as no other data is published through it; the
  // invalidation that follows brings its own ordering.
  n->promiscuous_.store(on, std::memory_order_relaxed);
  invalidateRouteCache();
  return kNoError;
}

Error Stack::SetSpoofing(NICID id, bool on) {
  auto n = GetNIC(id);
  if (!n) return ErrUnknownNICID;
  // getAddressEP reads this flag when it picks a source address, so routes cached under the old
  // setting must not be served again.
  n->spoofing_.store(on, std::memory_order_relaxed);
  invalidateRouteCache();
  return kNoError;
}

// The errors tell the cases apart: unknown NIC, protocol without an endpoint on it, endpoint that
// holds no addresses, or whatever the add itself reports.
Error Stack::AddProtocolAddress(NICID id, ProtocolAddress addr, AddressProperties props) {
  auto n = GetNIC(id);
  if (!n) return ErrUnknownNICID;
  auto ep = n->GetNetworkEndpoint(addr.protocol);
  if (!ep) return ErrUnknownProtocol;
  AddressableEndpoint* a = ep->Addressable();
  if (a == nullptr) return ErrNotSupported;
  ErrorOr<AddressEndpointRef> e =
      a->AddAndAcquirePermanentAddress(addr.address_with_prefix, std::move(props));
  // On success the call also hands over an acquired reference. Nothing here uses it, so it is
  // given back at once; without that the address would keep one reference too many.
  if (!e) return e.error();
  (*e)->DecRef();
  invalidateRouteCache();
  return kNoError;
}

Error Stack::SetAddressLifetimes(NICID id, const Address& addr, AddressLifetimes l) {
  auto n = GetNIC(id);
  if (!n) return ErrUnknownNICID;
  Error err = n->setAddressLifetimes(addr, l);
  // A deprecated address is no longer a preferred source: cached routes choose again.
  if (!err) invalidateRouteCache();
  return err;
}

ErrorOr<DADCheckAddressDisposition> Stack::CheckDuplicateAddress(NICID id,
                                                                 NetworkProtocolNumber proto,
                                                                 const Address& addr,
                                                                 DADCompletionHandler h) {
  std::shared_ptr<NIC> n = GetNIC(id);  // the read lock only for the look-up
  if (!n) return ErrUnknownNICID;
  return n->checkDuplicateAddress(proto, addr, std::move(h));
}

// Asks the NIC's endpoints in turn. ErrBadLocalAddress means that this endpoint does not hold the
// address and the search goes on; any other result, success included, ends it and is returned.
Error Stack::RemoveAddress(NICID id, const Address& addr) {
  auto n = GetNIC(id);
  if (!n) return ErrUnknownNICID;
  for (auto& [num, ep] : n->endpoints_) {
    if (AddressableEndpoint* a = ep->Addressable()) {
      Error err = a->RemovePermanentAddress(addr);
      if (err != ErrBadLocalAddress) {
        invalidateRouteCache();
        return err;
      }
    }
  }
  return ErrBadLocalAddress;
}

// Every NIC gets an entry, with an empty list if it has no addresses. It goes through the full
// NICInfo snapshot, so it costs more than the addresses alone would.
std::map<NICID, std::vector<ProtocolAddress>> Stack::AllAddresses() const {
  std::map<NICID, std::vector<ProtocolAddress>> out;
  for (auto& [id, info] : NICInfo()) out[id] = info.ProtocolAddresses;
  return out;
}

ErrorOr<AddressWithPrefix> Stack::GetMainNICAddress(NICID id, NetworkProtocolNumber proto) const {
  auto n = GetNIC(id);
  if (!n) return ErrUnknownNICID;
  auto ep = n->GetNetworkEndpoint(proto);
  if (!ep) return ErrUnknownProtocol;
  AddressableEndpoint* a = ep->Addressable();
  if (a == nullptr) return ErrNotSupported;
  return a->MainAddress();
}

// Zero has two meanings: as the argument it asks for any NIC, as the result it says that none
// holds the address. With several holders the lowest NIC id wins, as the map is walked in key
// order.
NICID Stack::CheckLocalAddress(NICID id, NetworkProtocolNumber proto, const Address& addr) const {
  sync::ReaderLock l(&mu_);
  if (id != 0) {
    auto it = nics_.find(id);
    if (it == nics_.end()) return 0;
    // An IPv4 address is taken as local on a named NIC without looking at it.
    if (proto == kIPv4) return id;
    return it->second->CheckLocalAddress(proto, addr) ? id : 0;
  }
  for (auto& [nid, n] : nics_) {
    if (n->CheckLocalAddress(proto, addr)) return nid;
  }
  return 0;
}

bool Stack::HasNIC(NICID id) const {
  sync::ReaderLock l(&mu_);
  return nics_.contains(id);
}

std::string Stack::FindNICNameFromID(NICID id) const {
  sync::ReaderLock l(&mu_);
  auto it = nics_.find(id);
  return it == nics_.end() ? std::string() : it->second->Name();
}

// Compares names one by one in NIC id order and returns the first match, or null when there is
// none.
std::shared_ptr<LinkEndpoint> Stack::GetLinkEndpointByName(const std::string& name) const {
  sync::ReaderLock l(&mu_);
  for (auto& [nid, n] : nics_) {
    if (n->Name() == name) return n->Link();
  }
  return nullptr;
}

// Only an unknown NIC is turned into an error here. The protocol look-up's result is passed on as
// it comes, so test the pointer inside as well, as AddProtocolAddress does.
ErrorOr<std::shared_ptr<NetworkEndpoint>> Stack::GetNetworkEndpoint(
    NICID id, NetworkProtocolNumber proto) const {
  sync::MutexLock l(&mu_);
  auto it = nics_.find(id);
  if (it == nics_.end()) return ErrUnknownNICID;
  return it->second->GetNetworkEndpoint(proto);
}

// ---- Neighbours: the NIC is looked up under the lock and worked on after it, so it may be
// removed meanwhile (it then acts on its own, removed, structures).

ErrorOr<std::vector<NeighborEntry>> Stack::Neighbors(NICID id, NetworkProtocolNumber proto) {
  auto n = GetNIC(id);
  if (!n) return ErrUnknownNICID;
  return n->neighbors(proto);
}

Error Stack::AddStaticNeighbor(NICID id, NetworkProtocolNumber proto, const Address& addr,
                               const tcpip::LinkAddress& link) {
  auto n = GetNIC(id);
  if (!n) return ErrUnknownNICID;
  return n->addStaticNeighbor(addr, proto, link);
}

Error Stack::RemoveNeighbor(NICID id, NetworkProtocolNumber proto, const Address& addr) {
  auto n = GetNIC(id);
  if (!n) return ErrUnknownNICID;
  return n->removeNeighbor(proto, addr);
}

Error Stack::ClearNeighbors(NICID id, NetworkProtocolNumber proto) {
  auto n = GetNIC(id);
  if (!n) return ErrUnknownNICID;
  return n->clearNeighbors(proto);
}

Error Stack::GetLinkAddress(NICID id, const Address& addr, const Address& local,
                            NetworkProtocolNumber proto, LinkResolutionCallback cb) {
  auto n = GetNIC(id);
  if (!n) return ErrUnknownNICID;
  return n->getLinkAddress(addr, local, proto, std::move(cb));
}

ErrorOr<NUDConfigurations> Stack::GetNUDConfigurations(NICID id, NetworkProtocolNumber proto) {
  auto n = GetNIC(id);
  if (!n) return ErrUnknownNICID;
  return n->nudConfigs(proto);
}

Error Stack::SetNUDConfigurations(NICID id, NetworkProtocolNumber proto, NUDConfigurations c) {
  auto n = GetNIC(id);
  if (!n) return ErrUnknownNICID;
  return n->setNUDConfigs(proto, c);
}

void Stack::SetRouteTable(std::vector<tcpip::Route> table) {
  {
    sync::MutexLock l(&route_mu_);
    route_table_ = std::move(table);
  }
  invalidateRouteCache();
}

std::vector<tcpip::Route> Stack::GetRouteTable() const {
  sync::ReaderLock l(&route_mu_);
  return route_table_;
}

// Appends, so the new entry is tried after the existing ones.
void Stack::AddRoute(tcpip::Route r) {
  {
    sync::MutexLock l(&route_mu_);
    route_table_.push_back(r);
  }
  invalidateRouteCache();
}

// The predicate runs with route_mu_ held for writing, so it must not call back into methods that
// take that lock, such as GetRouteTable or AddRoute. The order of the kept entries is preserved.
void Stack::RemoveRoutes(const std::function<bool(const tcpip::Route&)>& pred) {
  {
    sync::MutexLock l(&route_mu_);
    std::vector<tcpip::Route> kept;
    for (auto& r : route_table_) {
      if (!pred(r)) kept.push_back(r);
    }
    route_table_ = std::move(kept);
  }
  invalidateRouteCache();
}

// Call it after the change, not before. If the generation moved first, a look-up could start with
// the new number, still read the old state and store a stale route as current. The counter and the
// slots change under one lock, so FindRouteCached can test and store as a single step.
void Stack::invalidateRouteCache() {
  std::array<CachedRoute, kRouteCacheSlots> old;
  {
    sync::MutexLock l(&route_cache_mu_);
    route_generation_.fetch_add(1, std::memory_order_acq_rel);
    old.swap(route_cache_);
  }
  // The routes go here, outside the cache's lock: a route's end takes its address's locks.
}

// Each slot holds one route, and a colliding key overwrites it. A hit needs the same generation,
// NIC, protocol and both addresses, since the hash alone does not identify a route. Errors are not
// cached, so failing look-ups run in full each time.
ErrorOr<std::shared_ptr<Route>> Stack::FindRouteCached(NICID id, const Address& local,
                                                       const Address& remote,
                                                       NetworkProtocolNumber proto) {
  // Without a local address the source is still to be chosen by FindRoute, so such look-ups bypass
  // the cache.
  if (local.Len() == 0) return FindRoute(id, local, remote, proto, false);
  // The NIC id and protocol are mixed into one number: id 2 with protocol 0x0800 gives 0x20800.
  // Ids that differ by a multiple of 65536 give the same number, which the full comparison below
  // sorts out.
  const size_t slot =
      HashAddressPair(local, remote, static_cast<uint32_t>(id) << 16 ^ proto) % kRouteCacheSlots;
  // Read before the look-up: a change while FindRoute runs leaves an entry of an old generation,
  // which no later call takes.
  const uint64_t gen = route_generation_.load(std::memory_order_acquire);
  std::shared_ptr<Route> stale;  // released outside the lock
  {
    sync::MutexLock l(&route_cache_mu_);
    CachedRoute& c = route_cache_[slot];
    if (c.route != nullptr && c.generation == gen && c.nic == id && c.proto == proto &&
        c.local == local && c.remote == remote) {
      std::shared_ptr<Route> r = c.route;
      // The generation covers changes made through the stack; this test also catches a route that
      // has become unusable by itself. Such a route is taken out of the slot and looked up anew.
      if (r->isValidForOutgoing()) return r;
      stale = std::move(c.route);
    }
  }
  // Runs with the cache's lock released, because FindRoute takes mu_ and
  // SetForwardingDefaultAndAllNICs takes the cache's lock while holding mu_.
  ErrorOr<std::shared_ptr<Route>> found = FindRoute(id, local, remote, proto, false);
  if (!found) return found;
  {
    sync::MutexLock l(&route_cache_mu_);
    // If the generation has moved on, the route still goes to this caller but is not stored, as it
    // may rest on state that has since changed.
    if (route_generation_.load(std::memory_order_acquire) == gen) {
      CachedRoute& c = route_cache_[slot];
      stale = std::exchange(c.route, *found);
      c.generation = gen;
      c.nic = id;
      c.proto = proto;
      c.local = local;
      c.remote = remote;
    }
  }
  return found;
}

// Used by FindRoute to find NICs that may carry traffic for an address held by another NIC. A
// missing protocol or an unexpected error breaks an invariant of the stack and is fatal.
bool Stack::isNICForwarding(NIC* nic, NetworkProtocolNumber proto) const {
  ErrorOr<bool> on = nic->Forwarding(proto);
  const Error err = on.err();
  if (err == ErrNotSupported) return false;  // an endpoint that cannot forward does not
  if (err == ErrUnknownProtocol) {
    Fatal("expected network protocol %d to be available on NIC %d", static_cast<int>(proto),
          static_cast<int>(nic->ID()));
  }
  if (err) {
    Fatal("nic(id=%d).forwarding(%d): %s", static_cast<int>(nic->ID()), static_cast<int>(proto),
          std::string(err.String()).c_str());
  }
  return *on;
}

// Yields an acquired address endpoint that the caller must hand on or release, or null if the NIC
// cannot supply one. An empty local address lets the endpoint choose a primary one suited to the
// remote.
AddressEndpointRef Stack::getAddressEP(NIC* nic, const Address& local, const Address& remote,
                                       NetworkProtocolNumber proto) const {
  AddressableEndpoint* a = nic->Addressable(proto);
  if (a == nullptr) return nullptr;
  if (local.BitLen() == 0) return a->AcquireOutgoingPrimaryAddress(remote, nic->Spoofing());
  // A spoofing NIC takes any local address, as a temporary one.
  return a->AcquireAssignedAddress(local, nic->Spoofing(),
                                   PrimaryEndpointBehavior::CanBePrimaryEndpoint);
}

// Builds a route between two addresses that both belong to this stack. The local address must be
// on local_nic, while the remote may be on any NIC; local_nic is preferred, then the lowest id
// that has it. The caller must hold mu_, as nics_ is walked here.
std::shared_ptr<Route> Stack::findLocalRouteFromNICRLocked(const std::shared_ptr<NIC>& local_nic,
                                                           const Address& local,
                                                           const Address& remote,
                                                           NetworkProtocolNumber proto) {
  AddressableEndpoint* a = local_nic->Addressable(proto);
  if (a == nullptr) return nullptr;
  AddressEndpointRef ep =
      a->AcquireAssignedAddress(local, false, PrimaryEndpointBehavior::NeverPrimaryEndpoint);
  if (!ep) return nullptr;
  std::shared_ptr<NIC> out;
  if (local_nic->hasAddress(proto, remote)) {
    out = local_nic;
  } else {
    for (auto& [nid, n] : nics_) {
      if (n->hasAddress(proto, remote)) {
        out = n;
        break;
      }
    }
  }
  if (!out) {
    // The reference acquired above has not been handed to a route yet, so this exit has to release
    // it.
    ep->DecRef();
    return nullptr;
  }
  auto r = Route::makeLocalRoute(proto, local, remote, out, local_nic, std::move(ep));
  // A broadcast address can count as assigned to a NIC, but it must not be treated as plain local
  // delivery. Returning null sends FindRoute on to its ordinary selection.
  if (r->IsOutboundBroadcast()) {
    r->Release();
    return nullptr;
  }
  return r;
}

std::shared_ptr<Route> Stack::findLocalRouteRLocked(NICID id, const Address& local,
                                                    const Address& remote,
                                                    NetworkProtocolNumber proto) {
  const Address& local_or_remote = local.BitLen() != 0 ? local : remote;
  if (id != 0) {
    auto it = nics_.find(id);
    if (it == nics_.end()) return nullptr;
    return findLocalRouteFromNICRLocked(it->second, local_or_remote, remote, proto);
  }
  for (auto& [nid, n] : nics_) {
    if (auto r = findLocalRouteFromNICRLocked(n, local_or_remote, remote, proto)) return r;
  }
  return nullptr;
}

// Tries three things in order: delivery within the stack, the named NIC itself for remotes that
// need no routing, and the route table. The table walk prefers an entry whose own NIC has a usable
// source address and falls back to forwarding out of another NIC. mu_ is held for reading
// throughout, so the NICs found stay registered until the route is built.
ErrorOr<std::shared_ptr<Route>> Stack::FindRoute(NICID id, const Address& local,
                                                 const Address& remote, NetworkProtocolNumber proto,
                                                 bool multicast_loop) {
  sync::ReaderLock l(&mu_);
  const bool link_local = remote.Len() == 16 && (header::IsV6LinkLocalUnicastAddress(remote) ||
                                                 header::IsV6LinkLocalMulticastAddress(remote));
  const bool local_broadcast = remote == header::IPv4Broadcast();
  const bool multicast = IsMulticast(remote);
  const bool loopback = (remote.Len() == 4 && header::IsV4LoopbackAddress(remote)) ||
                        remote == header::IPv6Loopback();
  const bool need_route = !(link_local || local_broadcast || multicast || loopback);

  // Multicast and broadcast are left out because their receivers are not a single local address.
  if (handle_local_ && !multicast && !local_broadcast) {
    if (auto r = findLocalRouteRLocked(id, local, remote, proto)) return r;
  }

  // A remote that needs no route is reached on the named NIC itself.
  if (id != 0 && !need_route) {
    auto it = nics_.find(id);
    if (it != nics_.end() && it->second->Enabled()) {
      if (auto ep = getAddressEP(it->second.get(), local, remote, proto)) {
        return Route::makeRoute(proto, Address(), local, remote, it->second, it->second,
                                std::move(ep), handle_local_, multicast_loop);
      }
    }
    // For a remote of this kind on a named NIC the search ends here, without consulting the route
    // table.
    return loopback ? ErrBadLocalAddress : ErrNetworkUnreachable;
  }

  // Link-local addresses have meaning on one link only, so a link-local IPv6 address at either end
  // rules out the fallback through another NIC.
  const bool can_forward =
      !(local.Len() == 16 && header::IsV6LinkLocalUnicastAddress(local)) && !link_local;
  std::optional<tcpip::Route> chosen;  // the first entry whose NIC could forward
  {
    sync::ReaderLock rl(&route_mu_);
    for (const tcpip::Route& r : route_table_) {
      // An empty remote matches every entry, so the first entry with an enabled and usable NIC
      // decides.
      if (remote.BitLen() != 0 && !r.destination.Contains(remote)) continue;
      auto it = nics_.find(r.nic);
      if (it == nics_.end() || !it->second->Enabled()) continue;
      const std::shared_ptr<NIC>& nic = it->second;
      // When the caller named a NIC, entries of other NICs cannot supply the source address, but
      // they may still be remembered below as the way out.
      if (id == 0 || id == r.nic) {
        if (auto ep = getAddressEP(nic.get(), local, remote, proto)) {
          const Address gateway = need_route ? r.gateway : Address();
          auto route =
              Route::constructAndValidateRoute(proto, std::move(ep), nic, nic, gateway, local,
                                               remote, handle_local_, multicast_loop);
          // Source and outgoing NIC are the same here, so validation is expected to succeed and a
          // failure counts as a broken invariant. The forwarding cases further down treat the same
          // result as a reason to try on.
          if (!route) {
            Fatal(
                "non-forwarding route validation failed with route table entry = %s, id = %d, "
                "localAddr = %s, remoteAddr = %s",
                r.String().c_str(), static_cast<int>(id), local.String().c_str(),
                remote.String().c_str());
          }
          return route;
        }
      }
      // Keep walking: an entry whose own NIC holds a usable local address is preferred.
      if (can_forward && !chosen && isNICForwarding(nic.get(), proto)) chosen = r;
    }
  }

  if (chosen) {
    auto oit = nics_.find(chosen->nic);
    // Cannot happen while mu_ is held: the entry was chosen because its NIC was found, and
    // RemoveNIC needs the lock for writing.
    if (oit == nics_.end()) {
      Fatal("chosen route must have a valid NIC with ID = %d", static_cast<int>(chosen->nic));
    }
    const std::shared_ptr<NIC>& out = oit->second;
    const Address gateway = need_route ? chosen->gateway : Address();
    // The source address must come from the named NIC while the packet leaves through the chosen
    // one. Say id is 1 and the entry points at NIC 2: NIC 1 supplies the address and NIC 2 sends.
    if (id != 0) {
      auto it = nics_.find(id);
      if (it != nics_.end()) {
        if (auto ep = getAddressEP(it->second.get(), local, remote, proto)) {
          if (auto r =
                  Route::constructAndValidateRoute(proto, std::move(ep), it->second, out, gateway,
                                                   local, remote, handle_local_, multicast_loop)) {
            return r;
          }
        }
      }
      return ErrHostUnreachable;
    }
    // With no NIC named, the first in id order that has a suitable address and passes validation
    // becomes the source; a NIC that fails either test is skipped.
    for (auto& [nid, n] : nics_) {
      if (auto ep = getAddressEP(n.get(), local, remote, proto)) {
        if (auto r = Route::constructAndValidateRoute(proto, std::move(ep), n, out, gateway, local,
                                                      remote, handle_local_, multicast_loop)) {
          return r;
        }
      }
    }
  }

  // Reached when the table offered nothing usable. The error depends on the kind of remote: one
  // that needs routing is an unreachable host, the IPv6 loopback a bad local address, and the rest
  // an unreachable network.
  if (need_route) return ErrHostUnreachable;
  if (remote == header::IPv6Loopback()) return ErrBadLocalAddress;
  return ErrNetworkUnreachable;
}

// Skips the route table: source and outgoing NIC are the named one, with no gateway and no
// multicast loop. Null covers an unknown or disabled NIC, a missing source address and failed
// validation alike.
std::shared_ptr<Route> Stack::NewRouteForMulticast(NICID id, const Address& remote,
                                                   NetworkProtocolNumber proto) {
  sync::ReaderLock l(&mu_);
  auto it = nics_.find(id);
  if (it == nics_.end() || !it->second->Enabled()) return nullptr;
  auto ep = getAddressEP(it->second.get(), Address(), remote, proto);
  if (!ep) return nullptr;
  return Route::constructAndValidateRoute(proto, std::move(ep), it->second, it->second, Address(),
                                          Address(), remote, handle_local_, false);
}

bool Stack::IsSubnetBroadcast(NICID id, NetworkProtocolNumber proto, const Address& addr) {
  sync::ReaderLock l(&mu_);
  auto on = [&](NIC* n) {
    AddressableEndpoint* a = n->Addressable(proto);
    if (a == nullptr) return false;
    auto ep = a->AcquireAssignedAddress(addr, false, PrimaryEndpointBehavior::NeverPrimaryEndpoint);
    if (!ep) return false;
    // Copied out before the reference is released, so the answer does not depend on the endpoint
    // staying alive.
    const Subnet subnet = ep->Subnet();
    ep->DecRef();
    return subnet.IsBroadcast(addr);
  };
  if (id != 0) {
    auto it = nics_.find(id);
    return it != nics_.end() && on(it->second.get());
  }
  for (auto& [nid, n] : nics_) {
    if (on(n.get())) return true;
  }
  return false;
}

Error Stack::RegisterTransportEndpoint(const std::vector<NetworkProtocolNumber>& net_protos,
                                       TransportProtocolNumber proto, const TransportEndpointID& id,
                                       std::shared_ptr<TransportEndpoint> ep, PortFlags flags,
                                       NICID bind_nic) {
  return demux_->RegisterEndpoint(net_protos, proto, id, std::move(ep), flags, bind_nic);
}

Error Stack::CheckRegisterTransportEndpoint(const std::vector<NetworkProtocolNumber>& net_protos,
                                            TransportProtocolNumber proto,
                                            const TransportEndpointID& id, PortFlags flags,
                                            NICID bind_nic) {
  return demux_->CheckEndpoint(net_protos, proto, id, flags, bind_nic);
}

void Stack::UnregisterTransportEndpoint(const std::vector<NetworkProtocolNumber>& net_protos,
                                        TransportProtocolNumber proto,
                                        const TransportEndpointID& id,
                                        const std::shared_ptr<TransportEndpoint>& ep,
                                        PortFlags flags, NICID bind_nic) {
  // The raw pointer serves as the identity of the endpoint to remove; the caller's shared pointer
  // keeps it alive during the call.
  demux_->UnregisterEndpoint(net_protos, proto, id, ep.get(), flags, bind_nic);
}

std::shared_ptr<TransportEndpoint> Stack::FindTransportEndpoint(NetworkProtocolNumber net_proto,
                                                                TransportProtocolNumber proto,
                                                                const TransportEndpointID& id,
                                                                NICID nic) {
  return demux_->FindTransportEndpoint(net_proto, proto, id, nic);
}

Error Stack::RegisterRawTransportEndpoint(NetworkProtocolNumber net, TransportProtocolNumber trans,
                                          std::shared_ptr<RawTransportEndpoint> ep) {
  return demux_->RegisterRawEndpoint(net, trans, std::move(ep));
}

void Stack::UnregisterRawTransportEndpoint(NetworkProtocolNumber net, TransportProtocolNumber trans,
                                           const std::shared_ptr<RawTransportEndpoint>& ep) {
  demux_->UnregisterRawEndpoint(net, trans, ep.get());
}

// Collects over each pair of network and transport protocol and drops no duplicates. The result
// holds shared pointers, so Close and Wait can work on the endpoints after mu_ is released.
std::vector<std::shared_ptr<TransportEndpoint>> Stack::RegisteredEndpoints() {
  sync::MutexLock l(&mu_);
  std::vector<std::shared_ptr<TransportEndpoint>> out;
  for (auto& [n, np] : net_protos_) {
    for (auto& [t, tp] : trans_protos_) {
      auto eps = demux_->TransportEndpoints(n, t);
      out.insert(out.end(), eps.begin(), eps.end());
    }
  }
  return out;
}

// Keeps each number once, in the order first seen. The search is linear, which is fine for a list
// bounded by the distinct protocol numbers.
void Stack::NoteUnknownTransport(TransportProtocolNumber proto) {
  sync::MutexLock l(&unknown_mu_);
  if (std::find(unknown_l4_.begin(), unknown_l4_.end(), proto) == unknown_l4_.end()) {
    unknown_l4_.push_back(proto);
  }
}

std::vector<TransportProtocolNumber> Stack::UnknownTransportProtocolsSeen() const {
  sync::MutexLock l(&unknown_mu_);
  return unknown_l4_;
}

// Works from the top down: endpoints are aborted first, then the transport protocols are closed,
// then the network protocols beneath them. It does not wait for anything to finish; Wait does
// that.
void Stack::Close() {
  for (auto& ep : RegisteredEndpoints()) ep->Abort();
  for (auto& [n, p] : trans_protos_) p.proto->Close();
  for (auto& [n, p] : net_protos_) p->Close();
}

// Call it after Close, or it may block on endpoints that nobody has told to stop. Besides waiting,
// it takes the NICs out of the stack, so the stack has no interfaces left afterwards.
void Stack::Wait() {
  for (auto& ep : RegisteredEndpoints()) ep->Wait();
  // Read after the registered endpoints on purpose. StartTransportEndpointCleanup adds an endpoint
  // to this list before it unregisters it, so one that moves across meanwhile is found in at least
  // one of the two.
  for (auto& ep : CleanupEndpoints()) ep->Wait();
  for (auto& [n, p] : trans_protos_) p.proto->Wait();
  for (auto& [n, p] : net_protos_) p->Wait();
  std::map<NICID, std::shared_ptr<NIC>> nics;
  {
    sync::MutexLock l(&mu_);
    nics.swap(nics_);
    sync::MutexLock rl(&route_mu_);
    // Both locks are held, so no reader of the table sees entries for NICs that have just been
    // taken out.
    std::erase_if(route_table_, [&nics](const tcpip::Route& r) { return nics.contains(r.nic); });
  }
  for (auto& [id, n] : nics) {
    n->Remove();
    // Waits for the link after Remove and without mu_, so work that is finishing on the link can
    // still take the stack's lock.
    n->Link()->Wait();
  }
}

void Stack::Pause() {
  for (auto& [n, p] : trans_protos_) p.proto->Pause();
}

// Restored endpoints resume before the transport protocols do. The list is swapped out first, so
// each registration is used once and mu_ is free while an endpoint calls back into the stack it is
// given.
void Stack::Resume() {
  std::vector<std::shared_ptr<ResumableEndpoint>> eps;
  {
    sync::MutexLock l(&mu_);
    eps.swap(resumable_);
  }
  for (auto& ep : eps) ep->Resume(this);
  for (auto& [n, p] : trans_protos_) p.proto->Resume();
}

void Stack::RegisterRestoredEndpoint(std::shared_ptr<ResumableEndpoint> ep) {
  sync::MutexLock l(&mu_);
  resumable_.push_back(std::move(ep));
}

// ---- Options -----------------------------------------------------------------------------

Error Stack::SetNetworkProtocolOption(NetworkProtocolNumber n, SettableNetworkProtocolOption& opt) {
  auto p = NetworkProtocolInstance(n);
  return p ? p->SetOption(opt) : ErrUnknownProtocol;
}

Error Stack::NetworkProtocolOption(NetworkProtocolNumber n, GettableNetworkProtocolOption& opt) {
  auto p = NetworkProtocolInstance(n);
  return p ? p->Option(opt) : ErrUnknownProtocol;
}

Error Stack::SetTransportProtocolOption(TransportProtocolNumber n,
                                        SettableTransportProtocolOption& opt) {
  auto it = trans_protos_.find(n);
  return it != trans_protos_.end() ? it->second.proto->SetOption(opt) : ErrUnknownProtocol;
}

Error Stack::TransportProtocolOption(TransportProtocolNumber n,
                                     GettableTransportProtocolOption& opt) {
  auto it = trans_protos_.find(n);
  return it != trans_protos_.end() ? it->second.proto->Option(opt) : ErrUnknownProtocol;
}

// The option's dynamic type selects the setting, and an unrecognised type gives
// ErrUnknownProtocolOption. Values are checked before the lock is taken, so a rejected option
// changes nothing.
Error Stack::SetOption(const StackOption& opt) {
  if (auto* o = dynamic_cast<const SendBufferSizeOption*>(&opt)) {
    if (!ValidBufferRange(o->min, o->default_size, o->max)) return ErrInvalidOptionValue;
    // The three sizes change under one lock, and Option reads them under the same lock, so a
    // reader cannot see a mix of old and new limits.
    sync::MutexLock l(&mu_);
    send_buffer_size_.min = o->min;
    send_buffer_size_.default_size = o->default_size;
    send_buffer_size_.max = o->max;
    return kNoError;
  }
  if (auto* o = dynamic_cast<const ReceiveBufferSizeOption*>(&opt)) {
    if (!ValidBufferRange(o->min, o->default_size, o->max)) return ErrInvalidOptionValue;
    sync::MutexLock l(&mu_);
    receive_buffer_size_.min = o->min;
    receive_buffer_size_.default_size = o->default_size;
    receive_buffer_size_.max = o->max;
    return kNoError;
  }
  if (auto* o = dynamic_cast<const TCPInvalidRateLimitOption*>(&opt)) {
    // Zero is accepted; only negative intervals are refused.
    if (o->value < Duration(0)) return ErrInvalidOptionValue;
    sync::MutexLock l(&mu_);
    tcp_invalid_rate_limit_ = o->value;
    return kNoError;
  }
  return ErrUnknownProtocolOption;
}

// The mirror of SetOption: the caller passes an option object of the wanted type and it is filled
// in place. An unknown type is left untouched.
Error Stack::Option(StackOption& opt) {
  sync::ReaderLock l(&mu_);
  if (auto* o = dynamic_cast<SendBufferSizeOption*>(&opt)) {
    o->min = send_buffer_size_.min;
    o->default_size = send_buffer_size_.default_size;
    o->max = send_buffer_size_.max;
    return kNoError;
  }
  if (auto* o = dynamic_cast<ReceiveBufferSizeOption*>(&opt)) {
    o->min = receive_buffer_size_.min;
    o->default_size = receive_buffer_size_.default_size;
    o->max = receive_buffer_size_.max;
    return kNoError;
  }
  if (auto* o = dynamic_cast<TCPInvalidRateLimitOption*>(&opt)) {
    o->value = tcp_invalid_rate_limit_;
    return kNoError;
  }
  return ErrUnknownProtocolOption;
}

// ---- Forwarding, multicast, groups -------------------------------------------------------

ErrorOr<bool> Stack::SetNICForwarding(NICID id, NetworkProtocolNumber proto, bool enable) {
  auto n = GetNIC(id);
  if (!n) return ErrUnknownNICID;
  ErrorOr<bool> was = n->SetForwarding(proto, enable);
  invalidateRouteCache();
  return was;
}

ErrorOr<bool> Stack::NICForwarding(NICID id, NetworkProtocolNumber proto) const {
  auto n = GetNIC(id);
  if (!n) return ErrUnknownNICID;
  return n->Forwarding(proto);
}

// Applies the setting to the present NICs and records it for those created later, all under mu_.
// With no NICs just the default list changes.
Error Stack::SetForwardingDefaultAndAllNICs(NetworkProtocolNumber proto, bool enable) {
  sync::MutexLock l(&mu_);
  bool first = true;
  for (auto& [id, n] : nics_) {
    if (Error err = n->SetForwarding(proto, enable).err()) {
      // A failure on the first NIC can be reported cleanly, as no other has been changed and the
      // default list is untouched. A failure after that would leave the NICs with mixed settings,
      // so it is fatal.
      if (first) return err;
      Fatal("nic(id=%d).setForwarding(%d, %s): %s", static_cast<int>(id), static_cast<int>(proto),
            enable ? "true" : "false", std::string(err.String()).c_str());
    }
    first = false;
  }
  auto it = std::find(default_forwarding_.begin(), default_forwarding_.end(), proto);
  // The list holds each protocol at most once, so repeating a call has no further effect on it.
  if (enable && it == default_forwarding_.end()) default_forwarding_.push_back(proto);
  if (!enable && it != default_forwarding_.end()) default_forwarding_.erase(it);
  invalidateRouteCache();  // its lock and the routes' ends come after the stack's lock
  return kNoError;
}

ErrorOr<bool> Stack::SetNICMulticastForwarding(NICID id, NetworkProtocolNumber proto, bool enable) {
  auto n = GetNIC(id);
  if (!n) return ErrUnknownNICID;
  return n->SetMulticastForwarding(proto, enable);
}

ErrorOr<bool> Stack::NICMulticastForwarding(NICID id, NetworkProtocolNumber proto) const {
  auto n = GetNIC(id);
  if (!n) return ErrUnknownNICID;
  return n->MulticastForwarding(proto);
}

namespace {

// The multicast forwarding side of a registered protocol, or the error that says why not.
ErrorOr<MulticastForwardingNetworkProtocol*> MulticastProtocol(
    const std::shared_ptr<NetworkProtocol>& p) {
  if (!p) return ErrUnknownProtocol;
  auto* m = dynamic_cast<MulticastForwardingNetworkProtocol*>(p.get());
  if (m == nullptr) return ErrNotSupported;
  // A bare pointer, although the callers below pass a temporary shared pointer: the stack's own
  // map keeps the protocol alive.
  return m;
}

}  // namespace

Error Stack::AddMulticastRoute(NetworkProtocolNumber proto,
                               const UnicastSourceAndMulticastDestination& key,
                               const MulticastRoute& route) {
  ErrorOr<MulticastForwardingNetworkProtocol*> m =
      MulticastProtocol(NetworkProtocolInstance(proto));
  return m ? (*m)->AddMulticastRoute(key, route) : m.error();
}

Error Stack::RemoveMulticastRoute(NetworkProtocolNumber proto,
                                  const UnicastSourceAndMulticastDestination& key) {
  ErrorOr<MulticastForwardingNetworkProtocol*> m =
      MulticastProtocol(NetworkProtocolInstance(proto));
  return m ? (*m)->RemoveMulticastRoute(key) : m.error();
}

ErrorOr<MonotonicTime> Stack::MulticastRouteLastUsedTime(
    NetworkProtocolNumber proto, const UnicastSourceAndMulticastDestination& key) {
  ErrorOr<MulticastForwardingNetworkProtocol*> m =
      MulticastProtocol(NetworkProtocolInstance(proto));
  if (!m) return m.error();
  return (*m)->MulticastRouteLastUsedTime(key);
}

ErrorOr<bool> Stack::EnableMulticastForwardingForProtocol(
    NetworkProtocolNumber proto, std::shared_ptr<MulticastForwardingEventDispatcher> disp) {
  ErrorOr<MulticastForwardingNetworkProtocol*> m =
      MulticastProtocol(NetworkProtocolInstance(proto));
  if (!m) return m.error();
  return (*m)->EnableMulticastForwarding(std::move(disp));
}

Error Stack::DisableMulticastForwardingForProtocol(NetworkProtocolNumber proto) {
  ErrorOr<MulticastForwardingNetworkProtocol*> m =
      MulticastProtocol(NetworkProtocolInstance(proto));
  if (!m) return m.error();
  (*m)->DisableMulticastForwarding();
  return kNoError;
}

Error Stack::JoinGroup(NetworkProtocolNumber proto, NICID id, const Address& group) {
  auto n = GetNIC(id);
  return n ? n->JoinGroup(proto, group) : ErrUnknownNICID;
}

Error Stack::LeaveGroup(NetworkProtocolNumber proto, NICID id, const Address& group) {
  auto n = GetNIC(id);
  return n ? n->LeaveGroup(proto, group) : ErrUnknownNICID;
}

ErrorOr<bool> Stack::IsInGroup(NICID id, const Address& group) const {
  auto n = GetNIC(id);
  if (!n) return ErrUnknownNICID;
  return n->IsInGroup(group);
}

ErrorOr<Duration> Stack::GROTimeout(NICID id) const {
  auto n = GetNIC(id);
  if (!n) return ErrUnknownNICID;
  return n->GROTimeout();
}

Error Stack::SetGROTimeout(NICID id, Duration d) {
  auto n = GetNIC(id);
  if (!n) return ErrUnknownNICID;
  n->SetGROTimeout(d);
  return kNoError;
}

// ---- Endpoints ---------------------------------------------------------------------------

ErrorOr<std::shared_ptr<tcpip::Endpoint>> Stack::NewEndpoint(TransportProtocolNumber trans,
                                                             NetworkProtocolNumber net,
                                                             waiter::Queue* wq) {
  // The transport protocol creates the endpoint itself; the stack merely finds it. An unregistered
  // transport gives ErrUnknownProtocol.
  auto it = trans_protos_.find(trans);
  if (it == trans_protos_.end()) return std::unexpected(ErrUnknownProtocol);
  return it->second.proto->NewEndpoint(net, wq);
}

// A missing raw factory means that raw sockets are not permitted. Unassociated endpoints come from
// that factory and need no registered transport; associated ones come from the transport protocol,
// which therefore must be registered.
ErrorOr<std::shared_ptr<tcpip::Endpoint>> Stack::NewRawEndpoint(TransportProtocolNumber trans,
                                                                NetworkProtocolNumber net,
                                                                waiter::Queue* wq,
                                                                bool associated) {
  if (!raw_factory_) {
    // Static, so one logger and its 60 second limit are shared by every call and every stack in
    // the process.
    static log::Logger* const refusal = log::BasicRateLimitedLogger(std::chrono::seconds(60));
    refusal->Infof("a raw socket was requested, but raw sockets are not enabled in this stack");
    return std::unexpected(ErrNotPermitted);
  }
  if (!associated) return raw_factory_->NewUnassociatedEndpoint(this, net, trans, wq);
  auto it = trans_protos_.find(trans);
  if (it == trans_protos_.end()) return std::unexpected(ErrUnknownProtocol);
  return it->second.proto->NewRawEndpoint(net, wq);
}

ErrorOr<std::shared_ptr<tcpip::Endpoint>> Stack::NewPacketEndpoint(bool cooked,
                                                                   NetworkProtocolNumber net,
                                                                   waiter::Queue* wq) {
  if (!raw_factory_) return std::unexpected(ErrNotPermitted);
  return raw_factory_->NewPacketEndpoint(this, cooked, net, wq);
}

// The endpoint joins the cleanup list before it leaves the demuxer. In the reverse order there
// would be a moment when it is in neither place and Wait could miss it.
void Stack::StartTransportEndpointCleanup(const std::vector<NetworkProtocolNumber>& net_protos,
                                          TransportProtocolNumber proto,
                                          const TransportEndpointID& id,
                                          const std::shared_ptr<TransportEndpoint>& ep,
                                          PortFlags flags, NICID bind_nic) {
  {
    sync::MutexLock l(&cleanup_mu_);
    // A second start for the same endpoint adds no second entry.
    if (std::find(cleanup_endpoints_.begin(), cleanup_endpoints_.end(), ep) ==
        cleanup_endpoints_.end()) {
      cleanup_endpoints_.push_back(ep);
    }
  }
  demux_->UnregisterEndpoint(net_protos, proto, id, ep.get(), flags, bind_nic);
}

// Matches by address, so the pointer is compared and not followed. An endpoint that is not in the
// list is no error.
void Stack::CompleteTransportEndpointCleanup(const TransportEndpoint* ep) {
  sync::MutexLock l(&cleanup_mu_);
  std::erase_if(cleanup_endpoints_, [ep](const auto& p) { return p.get() == ep; });
}

std::vector<std::shared_ptr<TransportEndpoint>> Stack::CleanupEndpoints() const {
  sync::MutexLock l(&cleanup_mu_);
  return cleanup_endpoints_;
}

// Adds to the current list instead of replacing it, and skips endpoints already present, so
// restoring twice does no harm.
void Stack::RestoreCleanupEndpoints(const std::vector<std::shared_ptr<TransportEndpoint>>& eps) {
  sync::MutexLock l(&cleanup_mu_);
  for (const auto& ep : eps) {
    if (std::find(cleanup_endpoints_.begin(), cleanup_endpoints_.end(), ep) ==
        cleanup_endpoints_.end()) {
      cleanup_endpoints_.push_back(ep);
    }
  }
}

// Id 0 registers the endpoint with the NICs present at the time of the call. A named NIC must
// exist, otherwise nothing is registered.
Error Stack::RegisterPacketEndpoint(NICID id, NetworkProtocolNumber proto,
                                    std::shared_ptr<PacketEndpoint> ep) {
  sync::MutexLock l(&mu_);
  if (id != 0) {
    auto it = nics_.find(id);
    if (it == nics_.end()) return ErrUnknownNICID;
    it->second->RegisterPacketEndpoint(proto, std::move(ep));
    return kNoError;
  }
  // NIC registration cannot fail, so no partial registration needs undoing.
  for (auto& [nid, n] : nics_) n->RegisterPacketEndpoint(proto, ep);
  return kNoError;
}

// Takes the same id convention as the registration. A NIC that is already gone is ignored, so
// teardown may come in either order.
void Stack::UnregisterPacketEndpoint(NICID id, NetworkProtocolNumber proto,
                                     const std::shared_ptr<PacketEndpoint>& ep) {
  sync::MutexLock l(&mu_);
  if (id != 0) {
    auto it = nics_.find(id);
    if (it != nics_.end()) it->second->UnregisterPacketEndpoint(proto, ep.get());
    return;
  }
  for (auto& [nid, n] : nics_) n->UnregisterPacketEndpoint(proto, ep.get());
}

// An unknown NIC gives ErrUnknownDevice here, unlike WriteRawPacket and most other methods, which
// give ErrUnknownNICID. The write itself runs after mu_ is released.
Error Stack::WritePacketToRemote(NICID id, const tcpip::LinkAddress& remote,
                                 NetworkProtocolNumber proto, buffer::Buffer payload) {
  std::shared_ptr<NIC> n;
  {
    sync::MutexLock l(&mu_);
    auto it = nics_.find(id);
    if (it == nics_.end()) return ErrUnknownDevice;
    n = it->second;
  }
  // Room for the largest header is reserved in front of the payload so that lower layers can
  // prepend theirs. Adopt takes over the reference of the new packet, which is dropped when pkt
  // goes out of scope.
  const PacketRef pkt = PacketRef::Adopt(
      NewPacketBuffer({.ReserveHeaderBytes = n->MaxHeaderLength(), .Payload = std::move(payload)}));
  pkt->NetworkProtocolNumber = proto;
  return n->WritePacketToRemote(remote, pkt.get());
}

Error Stack::WriteRawPacket(NICID id, NetworkProtocolNumber proto, buffer::Buffer payload) {
  auto n = GetNIC(id);
  if (!n) return ErrUnknownNICID;
  // No header room is reserved, because the payload already starts with its link header.
  const PacketRef pkt = PacketRef::Adopt(NewPacketBuffer({.Payload = std::move(payload)}));
  pkt->NetworkProtocolNumber = proto;
  return n->WriteRawPacketWithLinkHeaderInPayload(pkt.get());
}

// An empty function stores null, which has the same effect as RemoveTCPProbe. The new object is
// built before the lock is taken, so the lock covers no more than a pointer swap.
void Stack::AddTCPProbe(TCPProbeFunc probe) {
  std::shared_ptr<const TCPProbeFunc> p =
      probe ? std::make_shared<const TCPProbeFunc>(std::move(probe)) : nullptr;
  {
    sync::MutexLock l(&tcp_probe_mu_);
    tcp_probe_.swap(p);
  }
  // The probe replaced (now in p) is released outside the lock.
}

// The old probe is moved into a local declared outside the locked block, so its destructor runs
// after the lock is released.
void Stack::RemoveTCPProbe() {
  std::shared_ptr<const TCPProbeFunc> old;
  {
    sync::MutexLock l(&tcp_probe_mu_);
    old = std::move(tcp_probe_);
  }
}

// Hands out a shared copy, so a caller can go on running a probe that has meanwhile been replaced
// or removed. Null means that no probe is set.
std::shared_ptr<const TCPProbeFunc> Stack::GetTCPProbe() const {
  sync::MutexLock l(&tcp_probe_mu_);
  return tcp_probe_;
}

// The protocol number is recorded on the packet before the look-up, so it is set even when the
// protocol is unknown or its parser rejects the packet. The result keeps those two failures apart.
ParseResult Stack::ParsePacketBufferTransport(TransportProtocolNumber proto, PacketBuffer* pkt) {
  pkt->TransportProtocolNumber = proto;
  auto it = trans_protos_.find(proto);
  if (it == trans_protos_.end()) return ParseResult::ParseUnknownTransport;
  return it->second.proto->Parse(pkt) ? ParseResult::ParseSucceeded
                                      : ParseResult::ParseTransportError;
}

}  // namespace pkg::tcpip::stack
