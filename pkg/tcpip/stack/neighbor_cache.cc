/*
 * Maps neighbour addresses to shared entries and passes lookups, probes and confirmations on to
 * the entry concerned. Dynamic entries are also linked in a least-recently-used list and counted,
 * and the oldest gives way when the limit is reached; static ones live in the map alone and are
 * not evicted. The cache lock guards the map, the list and the count, while each entry has its own
 * lock for its state. Where both are held, the cache lock is taken first, an order new code must
 * keep to avoid deadlock.
 */
#include "pkg/tcpip/stack/neighbor_cache.h"

#include "pkg/fatal/fatal.h"

namespace pkg::tcpip::stack {

// The entry must not be linked already: pushing the current head again would make it its own
// successor.
void neighborEntryList::PushFront(neighborEntry* e) {
  e->lru_.prev_ = nullptr;
  e->lru_.next_ = head_;
  if (head_ != nullptr) {
    head_->lru_.prev_ = e;
  } else {
    tail_ = e;
  }
  head_ = e;
  e->lru_.in_ = true;
  len_++;
}

void neighborEntryList::Remove(neighborEntry* e) {
  // An unlinked entry has null links and would pass for both head and tail, so without this test
  // head_ and tail_ would be cleared while other entries are still listed.
  if (!e->lru_.in_) return;
  if (e->lru_.prev_ != nullptr) {
    e->lru_.prev_->lru_.next_ = e->lru_.next_;
  } else {
    head_ = e->lru_.next_;
  }
  if (e->lru_.next_ != nullptr) {
    e->lru_.next_->lru_.prev_ = e->lru_.prev_;
  } else {
    tail_ = e->lru_.prev_;
  }
  e->lru_.next_ = nullptr;
  e->lru_.prev_ = nullptr;
  e->lru_.in_ = false;
  len_--;
}

void neighborEntryList::Reset() {
  for (neighborEntry* e = head_; e != nullptr;) {
    // Read before the links are cleared, or the walk would stop after the first entry.
    neighborEntry* next = e->lru_.next_;
    e->lru_.next_ = nullptr;
    e->lru_.prev_ = nullptr;
    e->lru_.in_ = false;
    e = next;
  }
  head_ = tail_ = nullptr;
  len_ = 0;
}

neighborCache::neighborCache(std::shared_ptr<const NeighborContext> ctx) : ctx_(std::move(ctx)) {
  sync::MutexLock l(&mu_);
  cache_.reserve(neighborCacheSize);
}

neighborCache::~neighborCache() {
  // Unlink the entries that outlive the cache in routes.
  sync::MutexLock l(&mu_);
  lru_.Reset();
}

std::shared_ptr<neighborEntry> neighborCache::getOrCreateEntry(const Address& remote) {
  sync::MutexLock l(&mu_);
  return getOrCreateEntryLocked(remote);
}

std::shared_ptr<neighborEntry> neighborCache::getOrCreateEntryLocked(const Address& remote) {
  if (auto it = cache_.find(remote); it != cache_.end()) {
    neighborEntry* e = it->second.get();
    sync::ReaderLock el(&e->mu_);
    // A static entry stays out of the list; linking it would make it a candidate for eviction
    // although it is not counted.
    if (e->neigh_.State != NeighborState::Static) {
      lru_.Remove(e);
      lru_.PushFront(e);
    }
    return it->second;
  }
  auto e = neighborEntry::newNeighborEntry(ctx_, remote);
  // The count matches the length of the list, so at the limit there is a back entry to evict. One
  // leaves before one is added, which holds the count at neighborCacheSize.
  if (dynamic_count_ == neighborCacheSize) {
    // Held before the lock is taken, so that the entry outlives its unlocking.
    std::shared_ptr<neighborEntry> victim = cache_[lru_.Back()->addr_];
    sync::MutexLock vl(&victim->mu_);
    cache_.erase(victim->addr_);
    lru_.Remove(victim.get());
    dynamic_count_--;
    victim->removeLocked();
  }
  cache_[remote] = e;
  lru_.PushFront(e.get());
  dynamic_count_++;
  return e;
}

neighborCache::Lookup neighborCache::entry(const Address& remote, const Address& local,
                                           LinkResolutionCallback cb) {
  std::shared_ptr<neighborEntry> e = getOrCreateEntry(remote);
  sync::MutexLock l(&e->mu_);
  switch (e->neigh_.State) {
    case NeighborState::Stale:
      // A stale address is still handed out at once; the entry is only told that a packet is going
      // out.
      e->handlePacketQueuedLocked(local);
      [[fallthrough]];
    case NeighborState::Reachable:
    case NeighborState::Delay:
    case NeighborState::Probe:
    case NeighborState::Static:
      if (cb) cb(LinkResolutionResult{e->neigh_.LinkAddr, kNoError});
      return {e, nullptr, kNoError};
    case NeighborState::Unknown:
    case NeighborState::Incomplete:
    case NeighborState::Unreachable:
      if (cb) e->on_resolve_.push_back(std::move(cb));
      // Lookups that wait for the same resolution share one object, so it is made only if none
      // exists yet.
      if (!e->done_) e->done_ = std::make_shared<resolutionDone>();
      e->handlePacketQueuedLocked(local);
      return {e, e->done_, ErrWouldBlock};
  }
  Fatal("Invalid cache entry state: %s", String(e->neigh_.State).c_str());
}

std::vector<NeighborEntry> neighborCache::entries() {
  sync::ReaderLock l(&mu_);
  std::vector<NeighborEntry> out;
  out.reserve(cache_.size());
  for (auto& [addr, e] : cache_) out.push_back(e->Copy());
  return out;
}

void neighborCache::addStaticEntry(const Address& addr, const LinkAddress& link) {
  sync::MutexLock l(&mu_);
  if (auto it = cache_.find(addr); it != cache_.end()) {
    std::shared_ptr<neighborEntry> e = it->second;
    sync::MutexLock el(&e->mu_);
    if (e->neigh_.State == NeighborState::Static) {
      if (e->neigh_.LinkAddr == link) return;
      // Same entry, new address: the state and UpdatedAt stay.
      e->neigh_.LinkAddr = link;
      e->dispatchChangeEventLocked();
      return;
    }
    // A dynamic entry gives way: its waiters are aborted; its map slot is overwritten below.
    lru_.Remove(e.get());
    dynamic_count_--;
    e->removeLocked();
  }
  // The new entry is neither linked nor counted, which keeps dynamic_count_ equal to the list
  // length.
  auto e = neighborEntry::newStaticNeighborEntry(ctx_, addr, link);
  cache_[addr] = e;
  sync::MutexLock el(&e->mu_);
  e->dispatchAddEventLocked();
}

bool neighborCache::removeEntry(const Address& addr) {
  sync::MutexLock l(&mu_);
  auto it = cache_.find(addr);
  if (it == cache_.end()) return false;
  // This copy keeps the entry alive after its map slot is erased, until `el` has released the
  // entry's lock.
  std::shared_ptr<neighborEntry> e = it->second;
  sync::MutexLock el(&e->mu_);
  if (e->neigh_.State != NeighborState::Static) {
    lru_.Remove(e.get());
    dynamic_count_--;
  }
  e->removeLocked();
  cache_.erase(it);
  return true;
}

// Drops static entries as well. Entries still held elsewhere survive, but are told of their
// removal and left unlinked.
void neighborCache::clear() {
  sync::MutexLock l(&mu_);
  for (auto& [addr, e] : cache_) {
    sync::MutexLock el(&e->mu_);
    e->removeLocked();
  }
  lru_.Reset();
  cache_ = {};
  cache_.reserve(neighborCacheSize);
  dynamic_count_ = 0;
}

void neighborCache::setConfig(NUDConfigurations c) {
  c.resetInvalidFields();
  ctx_->nud->SetConfig(c);
}

void neighborCache::handleProbe(const Address& remote, const LinkAddress& link) {
  std::shared_ptr<neighborEntry> e = getOrCreateEntry(remote);
  sync::MutexLock l(&e->mu_);
  e->handleProbeLocked(link);
}

void neighborCache::handleConfirmation(const Address& remote, const LinkAddress& link,
                                       ReachabilityConfirmationFlags flags) {
  std::shared_ptr<neighborEntry> e;
  {
    // Unlike a probe, a confirmation creates no entry and does not touch the list order, so a read
    // lock is enough. It is released before the entry's lock is taken; the shared pointer keeps
    // the entry alive in between.
    sync::ReaderLock l(&mu_);
    auto it = cache_.find(remote);
    if (it == cache_.end()) return;  // a neighbour that we did not ask about
    e = it->second;
  }
  sync::MutexLock l(&e->mu_);
  e->handleConfirmationLocked(link, flags);
}

}  // namespace pkg::tcpip::stack
