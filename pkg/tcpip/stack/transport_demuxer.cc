#include "pkg/tcpip/stack/transport_demuxer.h"

#include <algorithm>
#include <array>

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/header/ipv6.h"

namespace pkg::tcpip::stack {

namespace {

constexpr TransportProtocolNumber kTCP = 6;
constexpr TransportProtocolNumber kUDP = 17;
// The demultiplexer acts only on the two multi-bind flags; TupleOnly is masked off.
constexpr ports::BitFlags kMultiBindMask = ports::MostRecentFlag | ports::LoadBalancedFlag;

bool IsUnspecified(const Address& a) {
  return (a.Len() == 4 && a == header::IPv4Any()) || (a.Len() == 16 && a == header::IPv6Any());
}

// The up to four identifier forms of a lookup, most specific first.
std::array<TransportEndpointID, 4> Forms(const TransportEndpointID& id) {
  return {id, TransportEndpointID{id.LocalPort, Address(), id.RemotePort, id.RemoteAddress},
          TransportEndpointID{id.LocalPort, id.LocalAddress, 0, Address()},
          TransportEndpointID{id.LocalPort, Address(), 0, Address()}};
}

ports::Flags Normalize(const TransportEndpointID& id, ports::Flags f) {
  // Port reuse applies only to bound and listening endpoints.
  if (id.RemotePort != 0) f.LoadBalanced = false;
  return f;
}

}  // namespace

bool IsInboundMulticastOrBroadcast(const PacketBuffer* pkt, const Address& local) {
  return pkt->NetworkPacketInfo.LocalAddressBroadcast ||
         (local.Len() == 4 && header::IsV4MulticastAddress(local)) ||
         (local.Len() == 16 && header::IsV6MulticastAddress(local));
}

uint32_t HashTransportEndpointID(const TransportEndpointID& id, uint32_t seed) {
  uint32_t h = seed;
  auto add = [&h](uint8_t b) {
    h += b;
    h += h << 10;
    h ^= h >> 6;
  };
  add(id.LocalPort & 0xff);
  add(id.LocalPort >> 8);
  add(id.RemotePort & 0xff);
  add(id.RemotePort >> 8);
  for (uint8_t b : id.LocalAddress.AsSlice()) add(b);
  for (uint8_t b : id.RemoteAddress.AsSlice()) add(b);
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

// Endpoints in registration order; the first is held inline, since nearly every identifier has
// one endpoint (a connection's), and only port sharing takes the vector.
class EndpointList {
 public:
  size_t size() const { return first_ ? 1 + rest_.size() : 0; }
  bool empty() const { return first_ == nullptr; }
  const std::shared_ptr<TransportEndpoint>& operator[](size_t i) const {
    return i == 0 ? first_ : rest_[i - 1];
  }
  const std::shared_ptr<TransportEndpoint>& back() const {
    return rest_.empty() ? first_ : rest_.back();
  }
  void push_back(std::shared_ptr<TransportEndpoint> ep) {
    if (first_ == nullptr) {
      first_ = std::move(ep);
    } else {
      rest_.push_back(std::move(ep));
    }
  }
  // Removes `ep` keeping the order of the rest; false when it is not here.
  bool erase(const TransportEndpoint* ep) {
    if (first_ != nullptr && first_.get() == ep) {
      if (rest_.empty()) {
        first_.reset();
      } else {
        first_ = std::move(rest_.front());
        rest_.erase(rest_.begin());
      }
      return true;
    }
    auto it =
        std::find_if(rest_.begin(), rest_.end(), [ep](const auto& p) { return p.get() == ep; });
    if (it == rest_.end()) return false;
    rest_.erase(it);
    return true;
  }
  void AppendTo(std::vector<std::shared_ptr<TransportEndpoint>>* out) const {
    if (first_ == nullptr) return;
    out->push_back(first_);
    out->insert(out->end(), rest_.begin(), rest_.end());
  }

 private:
  // Null only when rest_ is empty too.
  std::shared_ptr<TransportEndpoint> first_;
  std::vector<std::shared_ptr<TransportEndpoint>> rest_;
};

// The endpoints sharing one identifier on one NIC binding, in registration order.
struct TransportDemuxer::MultiPortEndpoint {
  QueuedTransportProtocol* queued = nullptr;
  mutable sync::RWMutex mu;
  EndpointList endpoints TAMS_GUARDED_BY(mu);
  ports::FlagCounter flags TAMS_GUARDED_BY(mu);

  // The port-reuse choice; runs under mu (read).
  const std::shared_ptr<TransportEndpoint>& SelectLocked(const TransportEndpointID& id,
                                                         uint32_t seed) const
      TAMS_REQUIRES_SHARED(mu) {
    if (endpoints.size() == 1) return endpoints[0];
    ports::BitFlags shared = flags.SharedFlags();
    if ((shared & ports::MostRecentFlag) && !(shared & ports::LoadBalancedFlag)) {
      return endpoints.back();
    }
    uint64_t idx = (static_cast<uint64_t>(HashTransportEndpointID(id, seed)) *
                    static_cast<uint32_t>(endpoints.size())) >>
                   32;
    return endpoints[idx];
  }

  void Give(const std::shared_ptr<TransportEndpoint>& ep, const TransportEndpointID& id,
            PacketBuffer* pkt) const {
    if (queued != nullptr) {
      queued->QueuePacket(ep, id, pkt);
    } else {
      ep->HandlePacket(id, pkt);
    }
  }

  // Every endpoint gets the packet; all but the last a clone.
  void HandlePacketAll(const TransportEndpointID& id, PacketBuffer* pkt) const {
    sync::ReaderLock l(&mu);
    for (size_t i = 0; i + 1 < endpoints.size(); i++) {
      const PacketRef c = PacketRef::Adopt(pkt->Clone());
      Give(endpoints[i], id, c.get());
    }
    if (!endpoints.empty()) Give(endpoints.back(), id, pkt);
  }

  // ErrPortInUse when `bits` shares no multi-bind flag with every endpoint already here.
  Error CheckLocked(ports::BitFlags bits) const TAMS_REQUIRES_SHARED(mu) {
    if (!endpoints.empty() && flags.TotalRefs() > 0 && (bits & flags.SharedFlags()) == 0) {
      return ErrPortInUse;
    }
    return kNoError;
  }
};

// All registrations of one identifier, by NIC binding (0: bound to no NIC).
struct TransportDemuxer::EndpointsByNIC {
  uint32_t seed = 0;
  mutable sync::RWMutex mu;
  // The first binding is held inline (in use while it has endpoints); further bindings, which
  // are few, in a short vector searched linearly.
  NICID first_nic TAMS_GUARDED_BY(mu) = 0;
  mutable MultiPortEndpoint first;
  std::vector<std::pair<NICID, std::unique_ptr<MultiPortEndpoint>>> more TAMS_GUARDED_BY(mu);

  // Whether the inline binding is in use; first.mu is only taken while mu is held.
  bool FirstUsedLocked() const TAMS_REQUIRES_SHARED(mu) TAMS_NO_THREAD_SAFETY_ANALYSIS {
    return !first.endpoints.empty();
  }
  bool EmptyLocked() const TAMS_REQUIRES_SHARED(mu) { return !FirstUsedLocked() && more.empty(); }

  MultiPortEndpoint* FindLocked(NICID nic) const TAMS_REQUIRES_SHARED(mu) {
    if (FirstUsedLocked() && first_nic == nic) return &first;
    for (const auto& [n, mpe] : more) {
      if (n == nic) return mpe.get();
    }
    return nullptr;
  }
  // The binding of `nic`, else the one of no NIC.
  MultiPortEndpoint* PickLocked(NICID nic) const TAMS_REQUIRES_SHARED(mu) {
    MultiPortEndpoint* m = FindLocked(nic);
    return m != nullptr ? m : FindLocked(0);
  }

  // Every endpoint of every binding, appended to `out`.
  void AppendTo(std::vector<std::shared_ptr<TransportEndpoint>>* out) const {
    sync::ReaderLock l(&mu);
    {
      sync::ReaderLock ml(&first.mu);
      first.endpoints.AppendTo(out);
    }
    for (const auto& [nic, mpe] : more) {
      sync::ReaderLock ml(&mpe->mu);
      mpe->endpoints.AppendTo(out);
    }
  }

  bool HandlePacket(const TransportEndpointID& id, PacketBuffer* pkt) const {
    mu.RLock();
    MultiPortEndpoint* mpe = PickLocked(pkt->NICID);
    if (mpe == nullptr) {
      mu.RUnlock();
      return false;
    }
    if (IsInboundMulticastOrBroadcast(pkt, id.LocalAddress)) {
      mpe->HandlePacketAll(id, pkt);
      mu.RUnlock();
      return true;
    }
    mpe->mu.RLock();
    // A shared reference keeps the endpoint alive even if it is unregistered meanwhile.
    std::shared_ptr<TransportEndpoint> ep = mpe->SelectLocked(id, seed);
    mpe->mu.RUnlock();
    if (mpe->queued != nullptr) {
      mpe->queued->QueuePacket(ep, id, pkt);
      mu.RUnlock();
      return true;
    }
    mu.RUnlock();
    ep->HandlePacket(id, pkt);
    return true;
  }
};

struct TransportDemuxer::PairTable {
  QueuedTransportProtocol* queued = nullptr;
  ClosedConnectionRecords* records = nullptr;
  mutable sync::RWMutex mu;
  // Identifier records are shared so that a delivery can let go of the table lock before it
  // takes the record's own lock.
  std::unordered_map<TransportEndpointID, std::shared_ptr<EndpointsByNIC>, TransportEndpointIDHash>
      endpoints TAMS_GUARDED_BY(mu);
  // How many identifiers of `endpoints` have each shape (which of local address, remote port
  // and remote address are empty): a form whose shape no identifier has is not looked up, so
  // that a segment for no endpoint (a SYN for the forwarder) is not hashed four times.
  std::array<uint32_t, 8> shapes TAMS_GUARDED_BY(mu) = {};
  // The node (and its record, when no delivery still held it) of the identifier that left last,
  // reused by the next registration: a connection's registration then allocates nothing.
  std::unordered_map<TransportEndpointID, std::shared_ptr<EndpointsByNIC>,
                     TransportEndpointIDHash>::node_type spare TAMS_GUARDED_BY(mu);
  std::vector<std::shared_ptr<RawTransportEndpoint>> raw TAMS_GUARDED_BY(mu);

  static size_t Shape(const TransportEndpointID& id) {
    return (id.LocalAddress.Len() == 0 ? 1 : 0) | (id.RemotePort == 0 ? 2 : 0) |
           (id.RemoteAddress.Len() == 0 ? 4 : 0);
  }
  const std::shared_ptr<EndpointsByNIC>* FindFormLocked(const TransportEndpointID& form) const
      TAMS_REQUIRES_SHARED(mu) {
    if (shapes[Shape(form)] == 0) return nullptr;
    auto it = endpoints.find(form);
    return it != endpoints.end() ? &it->second : nullptr;
  }
  void InsertedLocked(const TransportEndpointID& id) TAMS_REQUIRES(mu) { shapes[Shape(id)]++; }
  void ErasedLocked(const TransportEndpointID& id) TAMS_REQUIRES(mu) { shapes[Shape(id)]--; }

  // The record of the first identifier form present; runs under mu (read).
  const std::shared_ptr<EndpointsByNIC>* FindLocked(const TransportEndpointID& id) const
      TAMS_REQUIRES_SHARED(mu) {
    for (const auto& form : Forms(id)) {
      if (const auto* found = FindFormLocked(form)) return found;
    }
    return nullptr;
  }
  // The same, without the exact form.
  const std::shared_ptr<EndpointsByNIC>* FindInexactLocked(const TransportEndpointID& id) const
      TAMS_REQUIRES_SHARED(mu) {
    const auto forms = Forms(id);
    for (size_t i = 1; i < forms.size(); i++) {
      if (const auto* found = FindFormLocked(forms[i])) return found;
    }
    return nullptr;
  }
};

TransportDemuxer::TransportDemuxer(
    uint32_t seed, const std::vector<NetworkProtocolNumber>& nets,
    const std::map<TransportProtocolNumber, std::shared_ptr<TransportProtocol>>& transports)
    : seed_(seed) {
  for (NetworkProtocolNumber n : nets) {
    for (const auto& [t, proto] : transports) {
      auto table = std::make_unique<PairTable>();
      table->queued = dynamic_cast<QueuedTransportProtocol*>(proto.get());
      table->records = dynamic_cast<ClosedConnectionRecords*>(proto.get());
      tables_[{n, t}] = std::move(table);
    }
  }
}

TransportDemuxer::~TransportDemuxer() = default;

TransportDemuxer::PairTable* TransportDemuxer::Table(NetworkProtocolNumber net,
                                                     TransportProtocolNumber trans) const {
  auto it = tables_.find({net, trans});
  return it == tables_.end() ? nullptr : it->second.get();
}

Error TransportDemuxer::SingleRegister(NetworkProtocolNumber net, TransportProtocolNumber trans,
                                       const TransportEndpointID& id,
                                       const std::shared_ptr<TransportEndpoint>& ep,
                                       ports::Flags flags, NICID nic) {
  PairTable* t = Table(net, trans);
  if (t == nullptr) return ErrUnknownProtocol;
  const ports::BitFlags bits = Normalize(id, flags).Bits() & kMultiBindMask;
  sync::MutexLock l(&t->mu);
  // The spare node goes in at once (one hash), and comes back when the identifier was there.
  bool new_id;
  EndpointsByNIC* by;
  if (!t->spare.empty()) {
    t->spare.key() = id;
    auto r = t->endpoints.insert(std::move(t->spare));
    new_id = r.inserted;
    if (!new_id) t->spare = std::move(r.node);
    std::shared_ptr<EndpointsByNIC>& rec = r.position->second;
    if (rec == nullptr) {
      rec = std::make_shared<EndpointsByNIC>();
      rec->seed = seed_;
      rec->first.queued = t->queued;
    }
    by = rec.get();
  } else {
    auto [it, inserted] = t->endpoints.try_emplace(id);
    new_id = inserted;
    if (new_id) {
      it->second = std::make_shared<EndpointsByNIC>();
      it->second->seed = seed_;
      it->second->first.queued = t->queued;
    }
    by = it->second.get();
  }
  // A new identifier's record has no endpoint yet, so its registration cannot fail below; and
  // no delivery sees it before the table's lock is released.
  if (new_id) t->InsertedLocked(id);
  sync::MutexLock bl(&by->mu);
  MultiPortEndpoint* mpe = by->FindLocked(nic);
  std::unique_ptr<MultiPortEndpoint> fresh;
  if (mpe == nullptr) {
    if (!by->FirstUsedLocked()) {
      by->first_nic = nic;
      mpe = &by->first;
    } else {
      fresh = std::make_unique<MultiPortEndpoint>();
      fresh->queued = t->queued;
      mpe = fresh.get();
    }
  }
  {
    sync::MutexLock ml(&mpe->mu);
    if (Error err = mpe->CheckLocked(bits)) return err;
    mpe->endpoints.push_back(ep);
    mpe->flags.AddRef(bits);
  }
  // A new binding enters its identifier's list only once the registration succeeded.
  if (fresh) by->more.emplace_back(nic, std::move(fresh));
  return kNoError;
}

Error TransportDemuxer::SingleCheck(NetworkProtocolNumber net, TransportProtocolNumber trans,
                                    const TransportEndpointID& id, ports::Flags flags, NICID nic) {
  PairTable* t = Table(net, trans);
  if (t == nullptr) return ErrUnknownProtocol;
  const ports::BitFlags bits = Normalize(id, flags).Bits() & kMultiBindMask;
  sync::ReaderLock l(&t->mu);
  auto it = t->endpoints.find(id);
  if (it == t->endpoints.end()) return kNoError;
  sync::ReaderLock bl(&it->second->mu);
  MultiPortEndpoint* mpe = it->second->FindLocked(nic);
  if (mpe == nullptr) return kNoError;
  sync::ReaderLock ml(&mpe->mu);
  return mpe->CheckLocked(bits);
}

void TransportDemuxer::SingleUnregister(NetworkProtocolNumber net, TransportProtocolNumber trans,
                                        const TransportEndpointID& id, const TransportEndpoint* ep,
                                        ports::Flags flags, NICID nic) {
  PairTable* t = Table(net, trans);
  if (t == nullptr) return;
  const ports::BitFlags bits = Normalize(id, flags).Bits() & kMultiBindMask;
  sync::MutexLock l(&t->mu);
  auto it = t->endpoints.find(id);
  if (it == t->endpoints.end()) return;
  EndpointsByNIC* by = it->second.get();
  bool id_empty = false;
  {
    sync::MutexLock bl(&by->mu);
    MultiPortEndpoint* mpe = by->FindLocked(nic);
    if (mpe == nullptr) return;
    bool mpe_empty = false;
    {
      sync::MutexLock ml(&mpe->mu);
      if (!mpe->endpoints.erase(ep)) return;  // keeps the order of the rest
      mpe->flags.DropRef(bits);
      mpe_empty = mpe->endpoints.empty();
    }
    if (mpe_empty && mpe != &by->first) {
      by->more.erase(std::find_if(by->more.begin(), by->more.end(),
                                  [mpe](const auto& e) { return e.second.get() == mpe; }));
    }
    id_empty = by->EmptyLocked();
  }
  if (id_empty) {
    // The node is kept for the next registration, with its record when no delivery holds that
    // any more (no new holder can come while the table is locked).
    auto node = t->endpoints.extract(it);
    t->ErasedLocked(id);
    if (node.mapped().use_count() != 1) node.mapped().reset();
    t->spare = std::move(node);
  }
}

Error TransportDemuxer::RegisterEndpoint(const std::vector<NetworkProtocolNumber>& nets,
                                         TransportProtocolNumber trans,
                                         const TransportEndpointID& id,
                                         std::shared_ptr<TransportEndpoint> ep, ports::Flags flags,
                                         NICID nic) {
  for (size_t i = 0; i < nets.size(); i++) {
    if (Error err = SingleRegister(nets[i], trans, id, ep, flags, nic)) {
      for (size_t j = 0; j < i; j++) SingleUnregister(nets[j], trans, id, ep.get(), flags, nic);
      return err;
    }
  }
  return kNoError;
}

Error TransportDemuxer::CheckEndpoint(const std::vector<NetworkProtocolNumber>& nets,
                                      TransportProtocolNumber trans, const TransportEndpointID& id,
                                      ports::Flags flags, NICID nic) {
  for (NetworkProtocolNumber n : nets) {
    if (Error err = SingleCheck(n, trans, id, flags, nic)) return err;
  }
  return kNoError;
}

void TransportDemuxer::UnregisterEndpoint(const std::vector<NetworkProtocolNumber>& nets,
                                          TransportProtocolNumber trans,
                                          const TransportEndpointID& id,
                                          const TransportEndpoint* ep, ports::Flags flags,
                                          NICID nic) {
  for (NetworkProtocolNumber n : nets) SingleUnregister(n, trans, id, ep, flags, nic);
}

Error TransportDemuxer::RegisterRawEndpoint(NetworkProtocolNumber net,
                                            TransportProtocolNumber trans,
                                            std::shared_ptr<RawTransportEndpoint> ep) {
  PairTable* t = Table(net, trans);
  if (t == nullptr) return ErrNotSupported;
  sync::MutexLock l(&t->mu);
  t->raw.push_back(std::move(ep));
  return kNoError;
}

void TransportDemuxer::UnregisterRawEndpoint(NetworkProtocolNumber net,
                                             TransportProtocolNumber trans,
                                             const RawTransportEndpoint* ep) {
  PairTable* t = Table(net, trans);
  if (t == nullptr) {
    Fatal(
        "tried to unregister endpoint with unsupported network and transport protocol pair: %d, "
        "%d",
        static_cast<int>(net), static_cast<int>(trans));
  }
  sync::MutexLock l(&t->mu);
  auto it =
      std::find_if(t->raw.begin(), t->raw.end(), [ep](const auto& p) { return p.get() == ep; });
  if (it == t->raw.end()) return;
  // The last entry takes the place of the removed one.
  *it = std::move(t->raw.back());
  t->raw.pop_back();
}

bool TransportDemuxer::DeliverPacket(TransportProtocolNumber trans, PacketBuffer* pkt,
                                     const TransportEndpointID& id) {
  PairTable* t = Table(pkt->NetworkProtocolNumber, trans);
  if (t == nullptr) return false;
  const bool mcast = IsInboundMulticastOrBroadcast(pkt, id.LocalAddress);
  if (trans == kUDP && mcast) {
    // Every present identifier form gets the datagram. The records are held shared, so the
    // table lock is not needed while they deliver.
    std::array<std::shared_ptr<EndpointsByNIC>, 4> all;
    size_t n = 0;
    t->mu.RLock();
    for (const auto& form : Forms(id)) {
      if (const auto* found = t->FindFormLocked(form)) all[n++] = *found;
    }
    t->mu.RUnlock();
    if (n == 0) return false;
    for (size_t i = 0; i + 1 < n; i++) {
      const PacketRef c = PacketRef::Adopt(pkt->Clone());
      all[i]->HandlePacket(id, c.get());
    }
    all[n - 1]->HandlePacket(id, pkt);
    return true;
  }
  if (trans == kTCP &&
      (IsUnspecified(id.LocalAddress) || IsUnspecified(id.RemoteAddress) || mcast)) {
    return true;  // dropped silently: no endpoint, no default handler, no reset
  }
  if (t->records != nullptr && t->records->HasClosedConnectionRecords()) {
    // A connection's record comes after its own endpoint and before the less specific forms.
    std::shared_ptr<EndpointsByNIC> by;
    bool exact = false;
    t->mu.RLock();
    if (const std::shared_ptr<EndpointsByNIC>* found = t->FindFormLocked(id)) {
      by = *found;
      exact = true;
    } else if (const std::shared_ptr<EndpointsByNIC>* found = t->FindInexactLocked(id)) {
      by = *found;
    }
    t->mu.RUnlock();
    if (!exact && t->records->HandleClosedConnectionPacket(id, pkt)) return true;
    return by != nullptr && by->HandlePacket(id, pkt);
  }
  t->mu.RLock();
  const std::shared_ptr<EndpointsByNIC>* found = t->FindLocked(id);
  if (found == nullptr) {
    t->mu.RUnlock();
    return false;
  }
  std::shared_ptr<EndpointsByNIC> by = *found;
  t->mu.RUnlock();
  return by->HandlePacket(id, pkt);
}

bool TransportDemuxer::DeliverRawPacket(TransportProtocolNumber trans, PacketBuffer* pkt) {
  PairTable* t = Table(pkt->NetworkProtocolNumber, trans);
  if (t == nullptr) return false;
  std::vector<std::shared_ptr<RawTransportEndpoint>> eps;
  {
    sync::ReaderLock l(&t->mu);
    if (t->raw.empty()) return false;  // the common case: nothing to copy
    eps = t->raw;
    if (eps.size() != t->raw.size()) {
      Fatal("unexpected copy = %zu, want %zu", eps.size(), t->raw.size());
    }
  }
  for (const auto& ep : eps) {
    const PacketRef c = PacketRef::Adopt(pkt->Clone());
    ep->HandlePacket(c.get());
  }
  return true;
}

bool TransportDemuxer::DeliverError(NICID nic, NetworkProtocolNumber net,
                                    TransportProtocolNumber trans, const TransportError& err,
                                    PacketBuffer* pkt, const TransportEndpointID& id) {
  PairTable* t = Table(net, trans);
  if (t == nullptr) return false;
  t->mu.RLock();
  const std::shared_ptr<EndpointsByNIC>* found = t->FindLocked(id);
  if (found == nullptr) {
    t->mu.RUnlock();
    return false;
  }
  std::shared_ptr<EndpointsByNIC> by = *found;
  t->mu.RUnlock();
  std::shared_ptr<TransportEndpoint> ep;
  {
    sync::ReaderLock bl(&by->mu);
    MultiPortEndpoint* mpe = by->PickLocked(nic);
    if (mpe == nullptr) return true;
    sync::ReaderLock ml(&mpe->mu);
    ep = mpe->SelectLocked(id, by->seed);
  }
  ep->HandleError(err, pkt);
  return true;
}

std::shared_ptr<TransportEndpoint> TransportDemuxer::FindTransportEndpoint(
    NetworkProtocolNumber net, TransportProtocolNumber trans, const TransportEndpointID& id,
    NICID nic) {
  PairTable* t = Table(net, trans);
  if (t == nullptr) return nullptr;
  sync::ReaderLock l(&t->mu);
  const std::shared_ptr<EndpointsByNIC>* found = t->FindLocked(id);
  if (found == nullptr) return nullptr;
  const EndpointsByNIC& by = **found;
  sync::ReaderLock bl(&by.mu);
  MultiPortEndpoint* mpe = by.PickLocked(nic);
  if (mpe == nullptr) return nullptr;
  sync::ReaderLock ml(&mpe->mu);
  return mpe->SelectLocked(id, by.seed);
}

std::vector<std::shared_ptr<TransportEndpoint>> TransportDemuxer::TransportEndpoints(
    NetworkProtocolNumber net, TransportProtocolNumber trans) {
  std::vector<std::shared_ptr<TransportEndpoint>> out;
  PairTable* t = Table(net, trans);
  if (t == nullptr) return out;
  sync::ReaderLock l(&t->mu);
  for (const auto& [id, by] : t->endpoints) by->AppendTo(&out);
  return out;
}

}  // namespace pkg::tcpip::stack
