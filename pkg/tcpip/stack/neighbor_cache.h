// File: pkg/tcpip/stack/neighbor_cache.h
//
// The neighbour cache of one NIC and one resolving protocol (ARP's IPv4, NDP's IPv6): a map from
// neighbour addresses to neighbour entries (neighbor_entry.h). It creates an entry when a packet
// or a probe names an unknown neighbour, keeps at most 512 dynamic entries and evicts the least
// recently used one beyond that, holds static entries outside that bound, and removes or clears
// entries on request.
//
//   auto ctx = std::make_shared<NeighborContext>(NeighborContext{1, nic, arp, nud_state});
//   neighborCache cache(ctx);
//   cache.addStaticEntry(guest_ip, guest_mac);
//   neighborCache::Lookup l = cache.entry(remote, local, [](const LinkResolutionResult& r) {...});
//   // l.Err == ErrWouldBlock: `l.Pending` closes when the resolution ends and the callback runs.
//   cache.handleProbe(sender_ip, sender_mac);          // fed by ARP requests / NDP solicitations
//
// Contract:
// - Thread-safe. Lock order: the cache's lock, then an entry's. Completion callbacks given to
//   `entry` run with the entry's lock held (and, when an eviction, removal or clearing aborts
//   them with `ErrAborted`, with the cache's lock too): they must not call back into the cache
//   or the entry.
// - Entries are shared: an evicted or removed entry stays valid, in state `Unknown`, for holders.
// - The only error `entry` returns is `ErrWouldBlock` while a resolution runs; failures reach the
//   waiters through the completion (`ErrTimeout`, the resolver's error, or `ErrAborted`).
#ifndef TAMS_PKG_TCPIP_STACK_NEIGHBOR_CACHE_H_
#define TAMS_PKG_TCPIP_STACK_NEIGHBOR_CACHE_H_

#include <cstdint>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "pkg/sync/mutex.h"
#include "pkg/tcpip/stack/neighbor_entry.h"

namespace pkg::tcpip::stack {

// The number of dynamic entries a cache keeps; static entries do not count.
inline constexpr uint16_t neighborCacheSize = 512;

// The cache's LRU list of dynamic entries, most recently used first. Intrusive: each entry
// carries its own links, so moving and evicting allocate nothing. The cache's `lru_` is the one
// list, and the cache's lock guards it.
class neighborEntryList {
 public:
  bool Empty() const { return head_ == nullptr; }
  neighborEntry* Front() const { return head_; }
  neighborEntry* Back() const { return tail_; }
  size_t Len() const { return len_; }
  void PushFront(neighborEntry* e);
  // Removing an entry that is not in the list changes nothing.
  void Remove(neighborEntry* e);
  void Reset();

 private:
  neighborEntry* head_ = nullptr;
  neighborEntry* tail_ = nullptr;
  size_t len_ = 0;
};

class neighborCache {
 public:
  explicit neighborCache(std::shared_ptr<const NeighborContext> ctx);
  ~neighborCache();
  neighborCache(const neighborCache&) = delete;
  neighborCache& operator=(const neighborCache&) = delete;

  // What `entry` found: the entry of the remote (never null), the completion queue of its running
  // resolution (null when none runs), and none or ErrWouldBlock. All three mean something
  // together: with ErrWouldBlock the caller waits on `Pending`.
  struct [[nodiscard]] Lookup {
    std::shared_ptr<neighborEntry> Entry;
    CompletionQueue Pending;
    Error Err;
  };

  // The entry of `remote` (made when unknown) and its resolution. `cb`, when given, is called
  // once with the link address: at once when the entry has one, else when the resolution ends.
  Lookup entry(const Address& remote, const Address& local, LinkResolutionCallback cb);
  // The entry of `remote`, made in `Unknown` when missing; a dynamic entry becomes the most
  // recently used.
  std::shared_ptr<neighborEntry> getOrCreateEntry(const Address& remote);
  // Copies of every entry, dynamic and static, in every state.
  std::vector<NeighborEntry> entries();
  void addStaticEntry(const Address& addr, const LinkAddress& link);
  // False when there was no entry.
  bool removeEntry(const Address& addr);
  // Removes every entry, static ones too.
  void clear();
  // Stores `c` with invalid fields replaced by their defaults.
  void setConfig(NUDConfigurations c);
  NUDConfigurations config() const { return ctx_->nud->Config(); }
  // The neighbour sent a probe carrying its link address; creates the entry when unknown.
  void handleProbe(const Address& remote, const LinkAddress& link);
  // The neighbour answered. Ignored for a neighbour without an entry.
  void handleConfirmation(const Address& remote, const LinkAddress& link,
                          ReachabilityConfirmationFlags flags);

  NUDState* state() const { return ctx_->nud.get(); }
  const std::shared_ptr<const NeighborContext>& context() const { return ctx_; }

 private:
  std::shared_ptr<neighborEntry> getOrCreateEntryLocked(const Address& remote) TAMS_REQUIRES(mu_);

  const std::shared_ptr<const NeighborContext> ctx_;
  mutable sync::RWMutex mu_;
  std::unordered_map<Address, std::shared_ptr<neighborEntry>> cache_;
  neighborEntryList lru_ TAMS_GUARDED_BY(mu_);
  uint16_t dynamic_count_ = 0;
};

// A NIC's resolver of one protocol's link addresses, with the neighbour cache it feeds.
struct linkResolver {
  std::shared_ptr<LinkAddressResolver> resolver;
  std::unique_ptr<neighborCache> neigh;
};

}  // namespace pkg::tcpip::stack

#endif  // TAMS_PKG_TCPIP_STACK_NEIGHBOR_CACHE_H_
