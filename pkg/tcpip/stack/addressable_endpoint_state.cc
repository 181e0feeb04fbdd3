/*
 * Keeps the local addresses of a network endpoint and hands out counted references to them. A map
 * finds an entry by address, and an ordered primary list decides which address is offered as a
 * source. A permanent address carries one count for the table besides those of its holders, while
 * a temporary one lives on its holders' counts; at zero an entry leaves both containers. Where
 * both locks are needed, the table's is taken before the entry's. Dispatchers are called with the
 * entry's lock held, so they must not call back into that entry.
 */
#include "pkg/tcpip/stack/addressable_endpoint_state.h"

#include <algorithm>

#include "pkg/fatal/fatal.h"

namespace pkg::tcpip::stack {

// ThreadSanitizer cannot follow a standalone fence, so a TSan build always makes a new entry
// instead of reusing a released one (the reuse only saves an allocation).
#if defined(__SANITIZE_THREAD__)
constexpr bool kReuseReleasedEntries = false;
#else
constexpr bool kReuseReleasedEntries = true;
#endif

namespace {

// A deprecated address has no preferred time left, so it is zeroed. Two deprecated lifetimes that
// differ only in PreferredUntil then compare equal and cause no event.
AddressLifetimes Sanitize(AddressLifetimes l) {
  if (l.Deprecated) l.PreferredUntil = MonotonicTime();
  return l;
}

}  // namespace

class AddressState;

// Held through a shared pointer so that entries can refer to it weakly: an entry released after
// its owner is gone finds no table and just lowers its count.
struct AddressableEndpointState::Table {
  std::function<bool()> owner_enabled;
  AddressableEndpointStateOptions options;
  // Held for writing wherever the map, the primary list or the spare node changes. Holding it for
  // reading is enough to take a reference, as the counts are atomic.
  sync::RWMutex mu;
  std::unordered_map<Address, std::shared_ptr<AddressState>> endpoints;
  // Searched from the front by SelectPrimaryLocked. An address added as NeverPrimaryEndpoint is in
  // the map but not here.
  std::vector<std::shared_ptr<AddressState>> primary;
  // Storage of the last released temporary entry, reused by the next one.
  std::unordered_map<Address, std::shared_ptr<AddressState>>::node_type spare;

  // Copied into new entries as their way back to the table. A shared pointer here would keep the
  // table alive for good.
  std::weak_ptr<Table> self;
  // The entry of `a`: a NIC has a few addresses, which a scan compares faster than the keyed
  // hash of a look-up would take; a table grown large (temporary entries) is looked up.
  std::unordered_map<Address, std::shared_ptr<AddressState>>::iterator FindLocked(
      const Address& a) {
    // Up to 8 entries are scanned; from 9 on the hash look-up is used.
    constexpr size_t kScanned = 8;
    if (endpoints.size() > kScanned) return endpoints.find(a);
    auto it = endpoints.begin();
    while (it != endpoints.end() && !(it->first == a)) ++it;
    return it;
  }
  // Without a callback the owner counts as enabled.
  bool Enabled() const { return owner_enabled ? owner_enabled() : true; }
  void DecRefLocked(AddressState* e);
  ErrorOr<std::shared_ptr<AddressState>> AddLocked(AddressWithPrefix a, const AddressProperties& p,
                                                   AddressKind k);
  Error RemovePermanentLocked(AddressState* e, AddressRemovalReason r);
  std::shared_ptr<AddressState> LookupLocked(const Address& l,
                                             const std::function<bool(AddressEndpoint*)>* f,
                                             bool allow_temp);
  std::shared_ptr<AddressState> SelectPrimaryLocked(
      const std::function<bool(AddressState*)>& valid);
};

// One address with its state and count. The address, subnet and temporary flag change only in
// Reset and are read without a lock; kind, config, lifetimes and dispatcher are guarded by mu_.
class AddressState final : public AddressEndpoint {
 public:
  using Table = AddressableEndpointState::Table;

  AddressState(std::weak_ptr<Table> t, AddressWithPrefix a, bool temporary) {
    Reset(std::move(t), a, temporary);
  }
  // Takes no lock, so nobody else may hold the entry; AddLocked makes sure of that before reusing
  // one. The count starts at 1, for whoever adds the entry, and the kind starts as Temporary until
  // AddLocked raises it.
  void Reset(std::weak_ptr<Table> t, AddressWithPrefix a, bool temporary) {
    table_ = std::move(t);
    addr_ = a;
    subnet_ = a.Subnet();
    temporary_ = temporary;
    refs_.store(1, std::memory_order_relaxed);
    kind_ = AddressKind::Temporary;
    config_ = AddressConfigType::StaticAddressConfig;
    lifetimes_ = {};
    disp_.reset();
  }

  AddressWithPrefix GetAddressWithPrefix() const override { return addr_; }
  tcpip::Subnet Subnet() const override { return subnet_; }
  bool Temporary() const override { return temporary_; }

  AddressKind GetKind() const override {
    sync::ReaderLock l(&mu_);
    return kind_;
  }
  // Expiry sends one OnRemoved and lets the dispatcher go, so no event follows it. Another change
  // of kind is announced only while the owner is enabled; setting the same kind again is silent.
  void SetKind(AddressKind k) override {
    sync::MutexLock l(&mu_);
    AddressKind prev = kind_;
    kind_ = k;
    if (k == AddressKind::PermanentExpired) {
      if (disp_) {
        disp_->OnRemoved(AddressRemovalReason::ManualAction);
        disp_.reset();
      }
    } else if (prev != k && OwnerEnabled()) {
      NotifyLocked();
    }
  }
  AddressConfigType ConfigType() const override {
    sync::ReaderLock l(&mu_);
    return config_;
  }
  bool Deprecated() const override {
    sync::ReaderLock l(&mu_);
    return lifetimes_.Deprecated;
  }
  void SetDeprecated(bool d) override {
    sync::MutexLock l(&mu_);
    bool changed = lifetimes_.Deprecated != d;
    lifetimes_.Deprecated = d;
    // Keeps the same rule as Sanitize: deprecated means no preferred time.
    if (d) lifetimes_.PreferredUntil = MonotonicTime();
    if (changed) NotifyLocked();
  }
  AddressLifetimes Lifetimes() const override {
    sync::ReaderLock l(&mu_);
    return lifetimes_;
  }
  void SetLifetimes(AddressLifetimes lt) override {
    sync::MutexLock l(&mu_);
    // Cleaned up before the comparison, so that a meaningless PreferredUntil on a deprecated
    // address does not count as a change.
    lt = Sanitize(lt);
    bool changed = !(lt == lifetimes_);
    lifetimes_ = lt;
    if (changed) NotifyLocked();
  }
  // A tentative address is not yet usable. An expired one was permanent, has been removed and
  // lives on through its remaining holders, so it counts only if the caller accepts that.
  bool IsAssigned(bool allow_expired) const override {
    switch (GetKind()) {
      case AddressKind::PermanentTentative:
        return false;
      case AddressKind::Permanent:
      case AddressKind::Temporary:
        return true;
      case AddressKind::PermanentExpired:
        return allow_expired;
    }
    Fatal("address %s has unknown kind %d", addr_.String().c_str(), static_cast<int>(GetKind()));
  }
  bool IncRef() override { return TryIncRef(); }
  // The last release edits the map and the primary list, so this takes the table lock for writing.
  // It must not be called by a thread that already holds that lock, for example inside a
  // ForEachEndpoint callback.
  void DecRef() override {
    auto t = table_.lock();
    if (!t) {
      refs_.fetch_sub(1, std::memory_order_acq_rel);
      return;
    }
    sync::MutexLock l(&t->mu);
    t->DecRefLocked(this);
  }
  // A null dispatcher is ignored, so this cannot be used to unregister. A new one replaces the old
  // and is told the current state at once.
  void RegisterDispatcher(std::shared_ptr<AddressDispatcher> d) override {
    if (!d) return;
    sync::MutexLock l(&mu_);
    disp_ = std::move(d);
    NotifyLocked();
  }

  // Takes a reference unless the count has reached zero, so a released entry cannot be revived.
  bool TryIncRef() {
    int64_t v = refs_.load(std::memory_order_relaxed);
    while (v > 0) {
      // A failed exchange loads the current count into v, and the loop tests it again: if the last
      // holder let go meanwhile, v is 0 and the call returns false.
      if (refs_.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
  }
  void IncRefOrDie() {
    // The value returned is the one before the addition, so zero or less means the entry had
    // already been released.
    if (refs_.fetch_add(1, std::memory_order_acq_rel) <= 0) {
      Fatal("Incrementing non-positive count %p on stack.addressState", static_cast<void*>(this));
    }
  }
  // Returns the count after the drop.
  int64_t DropRef() {
    int64_t v = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (v < 0) {
      Fatal("Decrementing non-positive ref count %p, owned by stack.addressState",
            static_cast<void*>(this));
    }
    return v;
  }
  int64_t ReadRefs() const { return refs_.load(std::memory_order_relaxed); }

  // An entry that has outlived its table counts as disabled.
  bool OwnerEnabled() const {
    auto t = table_.lock();
    return t ? t->Enabled() : false;
  }
  // The change event; the entry's write lock is held.
  void NotifyLocked() {
    if (!disp_) return;
    // Tested before the kind, so while the owner is disabled a dispatcher hears Disabled whatever
    // the kind is. While it is enabled, expired and temporary entries report nothing.
    if (!OwnerEnabled()) {
      disp_->OnChanged(lifetimes_, AddressAssignmentState::Disabled);
      return;
    }
    switch (kind_) {
      case AddressKind::PermanentTentative:
        disp_->OnChanged(lifetimes_, AddressAssignmentState::Tentative);
        return;
      case AddressKind::Permanent:
        disp_->OnChanged(lifetimes_, AddressAssignmentState::Assigned);
        return;
      case AddressKind::PermanentExpired:
      case AddressKind::Temporary:
        return;
    }
    Fatal("unrecognized address kind = %d", static_cast<int>(kind_));
  }

  // Fields the table changes under the entry lock.
  mutable sync::RWMutex mu_;
  AddressKind kind_ = AddressKind::Temporary;
  AddressConfigType config_ = AddressConfigType::StaticAddressConfig;
  AddressLifetimes lifetimes_;
  std::shared_ptr<AddressDispatcher> disp_;
  std::weak_ptr<Table> table_;

 private:
  AddressWithPrefix addr_;
  tcpip::Subnet subnet_;
  bool temporary_ = false;
  // Apart from the shared pointer's own count: this one says whether the address is still in use,
  // the shared pointer only keeps the memory alive.
  std::atomic<int64_t> refs_{1};
};

// Drops one count and, at zero, takes the entry out of the table. The caller holds the table lock
// for writing.
void AddressableEndpointState::Table::DecRefLocked(AddressState* e) {
  if (e->DropRef() != 0) return;
  {
    sync::MutexLock l(&e->mu_);
    // A permanent address still has the table's own count, which RemovePermanentLocked gives up
    // after changing the kind. Reaching zero here means that a holder released more than it took.
    if (IsPermanent(e->kind_)) {
      Fatal(
          "permanent addresses should be removed through the AddressableEndpoint: addr = %s, "
          "kind = %d",
          e->GetAddressWithPrefix().String().c_str(), static_cast<int>(e->kind_));
    }
  }
  auto pit =
      std::find_if(primary.begin(), primary.end(), [e](const auto& p) { return p.get() == e; });
  if (pit != primary.end()) primary.erase(pit);
  auto it = endpoints.find(e->GetAddressWithPrefix().address);
  // The map may hold a different entry under this address, or none; only the entry being released
  // may be taken out.
  if (it == endpoints.end() || it->second.get() != e) return;
  // The node keeps the map's shared pointer until the end of the function, so the entry can still
  // be read below.
  auto node = endpoints.extract(it);
  // Keep the map node of a released temporary entry for the next one: a temporary entry per
  // received packet then costs one allocation (the entry) and no map node.
  if (e->kind_ == AddressKind::Temporary) spare = std::move(node);
}

// Adds an address, or promotes a non-permanent entry that already has it, and returns the entry
// with one count for the caller. A temporary add fails if the address is present in any kind. The
// caller holds the table lock for writing.
ErrorOr<std::shared_ptr<AddressState>> AddressableEndpointState::Table::AddLocked(
    AddressWithPrefix a, const AddressProperties& p, AddressKind k) {
  if (k == AddressKind::PermanentExpired) {
    Fatal("cannot add address %s in PermanentExpired state", a.String().c_str());
  }
  if (static_cast<int>(k) < 0 || static_cast<int>(k) > 3) {
    Fatal("unknown address kind: %d", static_cast<int>(k));
  }
  const bool permanent = IsPermanent(k);
  std::shared_ptr<AddressState> e;
  // Whether the entry still has to be put into the primary list at the end; false if it keeps the
  // place it has.
  bool place = true;
  auto it = endpoints.find(a.address);
  if (it != endpoints.end()) {
    e = it->second;
    if (!permanent) return ErrDuplicateAddress;
    // Entries leave the map under this same lock when their count reaches zero, so a zero here
    // means the bookkeeping is broken.
    if (e->ReadRefs() == 0) {
      Fatal("found an address that should have been released (ref count == 0); address = %s",
            a.String().c_str());
    }
    if (IsPermanent(e->GetKind())) return ErrDuplicateAddress;
    auto pit = std::find(primary.begin(), primary.end(), e);
    if (pit != primary.end()) {
      switch (p.PEB) {
        case PrimaryEndpointBehavior::CanBePrimaryEndpoint:
          place = false;
          break;
        case PrimaryEndpointBehavior::FirstPrimaryEndpoint:
          if (pit == primary.begin()) {
            place = false;
          } else {
            // Taken out here and put back at the front below: with [x, y, e] the list becomes [e,
            // x, y].
            primary.erase(pit);
          }
          break;
        case PrimaryEndpointBehavior::NeverPrimaryEndpoint:
          // Only the removal is needed, as the placement step below adds nothing for this
          // behaviour.
          primary.erase(pit);
          break;
        default:
          Fatal("unrecognized primary endpoint behaviour = %d", static_cast<int>(p.PEB));
      }
    }
    // The caller's count; a new entry has it from Reset instead.
    e->IncRefOrDie();
  } else {
    if (!spare.empty()) {
      // The key may be changed while the node is outside the map; the insertion below files it
      // under the new address.
      spare.key() = a.address;
      // The spare node still holds the last released temporary entry. When nobody else holds it
      // any more (the count is read after every former holder's release, and the fence orders
      // their last reads before the reuse), the entry object is reset in place, so a temporary
      // entry per received packet allocates nothing. Otherwise a former holder may still read
      // it, and the entry is new.
      std::shared_ptr<AddressState>& old = spare.mapped();
      if (kReuseReleasedEntries && old && old.use_count() == 1) {
#if !defined(__SANITIZE_THREAD__)
        std::atomic_thread_fence(std::memory_order_acquire);
#endif
        old->Reset(self, a, p.Temporary);
      } else {
        old = std::make_shared<AddressState>(self, a, p.Temporary);
      }
      // Copied before the node is moved into the map, because the moved-from node no longer gives
      // access to the entry.
      e = spare.mapped();
      endpoints.insert(std::move(spare));
      spare = {};
    } else {
      e = std::make_shared<AddressState>(self, a, p.Temporary);
      endpoints.emplace(a.address, e);
    }
  }
  // Held to the end, so that readers see the kind, lifetimes and dispatcher change together.
  sync::MutexLock l(&e->mu_);
  if (permanent) {
    if (IsPermanent(e->kind_)) {
      Fatal("only non-permanent addresses should be promoted to permanent; address = %s",
            a.String().c_str());
    }
    // The table's own count, dropped by RemovePermanentLocked. A new permanent entry ends at 2; a
    // temporary one with a single holder goes from 1 to 3 when promoted.
    e->IncRefOrDie();
    e->kind_ = k;
  }
  e->config_ = p.ConfigType;
  e->lifetimes_ = Sanitize(p.Lifetimes);
  e->disp_ = p.Disp;
  if (place) {
    switch (p.PEB) {
      case PrimaryEndpointBehavior::NeverPrimaryEndpoint:
        break;
      case PrimaryEndpointBehavior::CanBePrimaryEndpoint:
        primary.push_back(e);
        break;
      case PrimaryEndpointBehavior::FirstPrimaryEndpoint:
        primary.insert(primary.begin(), e);
        break;
      default:
        Fatal("unrecognized primary endpoint behaviour = %d", static_cast<int>(p.PEB));
    }
  }
  // Comes last, so the first event already carries the new kind and lifetimes.
  e->NotifyLocked();
  return e;
}

// Turns a permanent address into an expired one and gives up the table's count. If nobody else
// holds it, it leaves the table now, otherwise with its last release. Other kinds are refused with
// ErrBadLocalAddress.
Error AddressableEndpointState::Table::RemovePermanentLocked(AddressState* e,
                                                             AddressRemovalReason r) {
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
  {
    // The kind has to change before the count drops, as DecRefLocked stops the program on a
    // permanent entry at zero. The block ends first because DecRefLocked may take this same lock.
    sync::MutexLock l(&e->mu_);
    e->kind_ = AddressKind::PermanentExpired;
    if (e->disp_) {
      e->disp_->OnRemoved(r);
      e->disp_.reset();
    }
  }
  DecRefLocked(e);
  return kNoError;
}

// Looks for the exact address first and falls back to the predicate only if the map has no such
// entry. A hit comes with a count for the caller. Reading access to the table is enough.
std::shared_ptr<AddressState> AddressableEndpointState::Table::LookupLocked(
    const Address& l, const std::function<bool(AddressEndpoint*)>* f, bool allow_temp) {
  auto it = FindLocked(l);
  if (it != endpoints.end()) {
    AddressState* e = it->second.get();
    if (!e->IsAssigned(allow_temp)) return nullptr;
    if (!e->TryIncRef()) {
      Fatal("failed to increase the reference count for address = %s",
            e->GetAddressWithPrefix().String().c_str());
    }
    return it->second;
  }
  // Both a null pointer and an empty function mean that there is no predicate to try.
  if (f && *f) {
    for (auto& [addr, e] : endpoints) {
      if (e->IsAssigned(allow_temp) && (*f)(e.get()) && e->TryIncRef()) return e;
    }
  }
  return nullptr;
}

// Returns the first valid entry that is not deprecated, or else the first valid deprecated one,
// with a count for the caller. With [d1, p, d2], d1 is held in reserve, then let go when p is
// found; with [d1, d2] the result is d1.
std::shared_ptr<AddressState> AddressableEndpointState::Table::SelectPrimaryLocked(
    const std::function<bool(AddressState*)>& valid) {
  std::shared_ptr<AddressState> deprecated;
  for (auto& e : primary) {
    if (!valid(e.get())) continue;
    if (!e->Deprecated()) {
      if (!e->TryIncRef()) continue;
      // Gives back the reserve's count. It cannot be the last one, since the entry is still in the
      // table and other releases wait for the table lock.
      if (deprecated && deprecated->DropRef() == 0) {
        Fatal("cannot decrease addressState %s without freeing the endpoint",
              deprecated->GetAddressWithPrefix().String().c_str());
      }
      return e;
    }
    if (!deprecated && e->TryIncRef()) deprecated = e;
  }
  return deprecated;
}

AddressableEndpointState::AddressableEndpointState(std::function<bool()> owner_enabled,
                                                   AddressableEndpointStateOptions opts)
    : t_(std::make_shared<Table>()) {
  // Has to be set before the first add, because new entries copy it.
  t_->self = t_;
  t_->owner_enabled = std::move(owner_enabled);
  t_->options = opts;
}

// Drops the table's pointers without touching counts or calling dispatchers; the removal events
// come from Cleanup, if it is run beforehand.
AddressableEndpointState::~AddressableEndpointState() {
  // Entries that holders still reference stay valid; they no longer reach the table.
  sync::MutexLock l(&t_->mu);
  t_->primary.clear();
  t_->endpoints.clear();
}

// Sends each entry's current state again. The callback must already give the new answer when this
// is called, since NotifyLocked asks it. Dispatchers run under the table lock here and must not
// add, remove or release addresses.
void AddressableEndpointState::OnNetworkEndpointEnabledChanged() {
  sync::ReaderLock l(&t_->mu);
  for (auto& [a, e] : t_->endpoints) {
    sync::MutexLock el(&e->mu_);
    e->NotifyLocked();
  }
}

// Takes no count: the pointer keeps the memory alive but not the address in the table, and the
// caller must not release it. Expired entries are returned too.
AddressEndpointRef AddressableEndpointState::GetAddress(const Address& addr) {
  sync::ReaderLock l(&t_->mu);
  auto it = t_->FindLocked(addr);
  return it == t_->endpoints.end() ? nullptr : it->second;
}

// The callback runs under the table lock and ends the walk by returning false. It sees entries of
// all kinds, in no fixed order.
void AddressableEndpointState::ForEachEndpoint(const std::function<bool(AddressEndpoint*)>& fn) {
  sync::ReaderLock l(&t_->mu);
  for (auto& [a, e] : t_->endpoints) {
    if (!fn(e.get())) return;
  }
}

void AddressableEndpointState::ForEachPrimaryEndpoint(
    const std::function<bool(AddressEndpoint*)>& fn) {
  sync::ReaderLock l(&t_->mu);
  for (auto& e : t_->primary) {
    if (!fn(e.get())) return;
  }
}

ErrorOr<AddressEndpointRef> AddressableEndpointState::AddAndAcquirePermanentAddress(
    AddressWithPrefix addr, AddressProperties props) {
  return AddAndAcquireAddress(addr, std::move(props), AddressKind::Permanent);
}

ErrorOr<AddressEndpointRef> AddressableEndpointState::AddAndAcquireTemporaryAddress(
    AddressWithPrefix addr, PrimaryEndpointBehavior peb) {
  AddressProperties p;
  p.PEB = peb;
  return AddAndAcquireAddress(addr, p, AddressKind::Temporary);
}

ErrorOr<AddressEndpointRef> AddressableEndpointState::AddAndAcquireAddress(AddressWithPrefix addr,
                                                                           AddressProperties props,
                                                                           AddressKind kind) {
  sync::MutexLock l(&t_->mu);
  return t_->AddLocked(addr, props, kind);
}

Error AddressableEndpointState::RemovePermanentAddress(const Address& addr) {
  sync::MutexLock l(&t_->mu);
  auto it = t_->endpoints.find(addr);
  if (it == t_->endpoints.end()) return ErrBadLocalAddress;
  // Keeps the entry alive while the removal works on a plain pointer and may erase the map's own.
  auto keep = it->second;
  return t_->RemovePermanentLocked(keep.get(), AddressRemovalReason::ManualAction);
}

Error AddressableEndpointState::RemovePermanentEndpoint(AddressEndpoint* ep,
                                                        AddressRemovalReason reason) {
  auto* e = dynamic_cast<AddressState*>(ep);
  // Refuses a null pointer, an endpoint of another class and an entry that belongs to another
  // table.
  if (e == nullptr || e->table_.lock() != t_) return ErrInvalidEndpointState;
  sync::MutexLock l(&t_->mu);
  return t_->RemovePermanentLocked(e, reason);
}

Error AddressableEndpointState::SetDeprecated(const Address& addr, bool deprecated) {
  // Reading access is enough: the map stays as it is, and the entry guards its own fields.
  sync::ReaderLock l(&t_->mu);
  auto it = t_->endpoints.find(addr);
  if (it == t_->endpoints.end()) return ErrBadLocalAddress;
  it->second->SetDeprecated(deprecated);
  return kNoError;
}

Error AddressableEndpointState::SetLifetimes(const Address& addr, AddressLifetimes lt) {
  sync::ReaderLock l(&t_->mu);
  auto it = t_->endpoints.find(addr);
  if (it == t_->endpoints.end()) return ErrBadLocalAddress;
  it->second->SetLifetimes(lt);
  return kNoError;
}

AddressWithPrefix AddressableEndpointState::MainAddress() {
  sync::ReaderLock l(&t_->mu);
  // Worked out once; when it is false the filter below turns down every entry and the result is an
  // empty address.
  const bool visible = t_->Enabled() || !t_->options.HiddenWhileDisabled;
  auto e = t_->SelectPrimaryLocked(
      [visible](AddressState* s) { return visible && s->GetKind() == AddressKind::Permanent; });
  if (!e) return {};
  AddressWithPrefix a = e->GetAddressWithPrefix();
  // The count was needed only for reading the address. Releases by other holders need the table
  // lock for writing, so this drop cannot be the last.
  if (e->DropRef() == 0) {
    Fatal("cannot decrease addressState %s without freeing the endpoint", a.String().c_str());
  }
  return a;
}

AddressEndpointRef AddressableEndpointState::AcquireAssignedAddress(const Address& local,
                                                                    bool allow_temp,
                                                                    PrimaryEndpointBehavior peb) {
  // The null becomes an empty function, which LookupLocked skips.
  return AcquireAssignedAddressOrMatching(local, nullptr, allow_temp, peb);
}

// Tries under the read lock first, so that look-ups of known addresses do not wait for each other,
// and takes the write lock only to add a temporary entry.
AddressEndpointRef AddressableEndpointState::AcquireAssignedAddressOrMatching(
    const Address& local, const std::function<bool(AddressEndpoint*)>& match, bool allow_temp,
    PrimaryEndpointBehavior peb) {
  {
    sync::ReaderLock l(&t_->mu);
    if (auto e = t_->LookupLocked(local, &match, allow_temp)) return e;
  }
  if (!allow_temp) return nullptr;
  sync::MutexLock l(&t_->mu);
  // Another thread may have added the address between the two locks, and adding it twice would
  // fail.
  if (auto e = t_->LookupLocked(local, &match, allow_temp)) return e;
  AddressProperties p;
  p.PEB = peb;
  ErrorOr<std::shared_ptr<AddressState>> e =
      t_->AddLocked(AddressWithPrefix{local, local.BitLen()}, p, AddressKind::Temporary);
  if (!e) {
    Fatal("a.addAndAcquireAddressLocked(%s, AddressProperties{PEB: %s}, false): %s",
          local.String().c_str(), std::string(String(peb)).c_str(),
          std::string(e.error().String()).c_str());
  }
  return std::move(*e);
}

// Answers without taking a count or adding an entry, so the result may be out of date once the
// lock is released.
bool AddressableEndpointState::WouldAcquireAssignedAddress(const Address& local, bool allow_temp) {
  sync::ReaderLock l(&t_->mu);
  auto it = t_->FindLocked(local);
  if (it == t_->endpoints.end()) return allow_temp;
  return it->second->IsAssigned(allow_temp) && it->second->ReadRefs() > 0;
}

// The remote address is not used in the choice. The result carries a count that the caller must
// release.
AddressEndpointRef AddressableEndpointState::AcquireOutgoingPrimaryAddress(const Address&,
                                                                           bool allow_expired) {
  sync::MutexLock l(&t_->mu);
  return t_->SelectPrimaryLocked(
      [allow_expired](AddressState* s) { return s->IsAssigned(allow_expired); });
}

std::vector<AddressWithPrefix> AddressableEndpointState::PrimaryAddresses() {
  sync::ReaderLock l(&t_->mu);
  std::vector<AddressWithPrefix> out;
  // With this option a disabled owner shows no addresses, as in MainAddress; PermanentAddresses
  // lists them regardless.
  if (t_->options.HiddenWhileDisabled && !t_->Enabled()) return out;
  for (auto& e : t_->primary) {
    if (e->GetKind() == AddressKind::Permanent) out.push_back(e->GetAddressWithPrefix());
  }
  return out;
}

std::vector<AddressWithPrefix> AddressableEndpointState::PermanentAddresses() {
  sync::ReaderLock l(&t_->mu);
  std::vector<AddressWithPrefix> out;
  for (auto& [a, e] : t_->endpoints) {
    if (IsPermanent(e->GetKind())) out.push_back(e->GetAddressWithPrefix());
  }
  return out;
}

// Removes the permanent addresses and tells their dispatchers that the interface is gone. Entries
// still held elsewhere stay in the table until they are released.
void AddressableEndpointState::Cleanup() {
  sync::MutexLock l(&t_->mu);
  // Removal may erase entries from the map: walk a snapshot.
  std::vector<std::shared_ptr<AddressState>> all;
  all.reserve(t_->endpoints.size());
  for (auto& [a, e] : t_->endpoints) all.push_back(e);
  for (auto& e : all) {
    Error err = t_->RemovePermanentLocked(e.get(), AddressRemovalReason::InterfaceRemoved);
    // Temporary and expired entries answer ErrBadLocalAddress, which is expected here: they go
    // when their holders release them.
    if (err && err != ErrBadLocalAddress) {
      Fatal("unexpected error from removePermanentEndpointLocked(%s): %s",
            e->GetAddressWithPrefix().String().c_str(), std::string(err.String()).c_str());
    }
  }
}

}  // namespace pkg::tcpip::stack
