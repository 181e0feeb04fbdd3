// File: pkg/tcpip/stack/neighbor_entry.h
//
// One neighbour of one NIC and protocol: its link address, its state in neighbour
// unreachability detection, the callers and packets waiting for its link address, and the one
// timer that drives it. Entries are made and locked by their `neighborCache`
// (neighbor_cache.h); routes keep the entry they resolved through and ask it again.
//
//   neighborCache::Lookup l = cache.entry(addr, local, on_resolved);  // the cache makes entries
//   if (l.Err == ErrWouldBlock) Park(packet, l.Pending);  // Pending closes on resolution
//   l.Entry->handleUpperLevelConfirmation();              // TCP saw the peer answer
//
// Timeline with the defaults: a packet to an unknown neighbour sends requests at 0, 1 and 2 s;
// at 3 s the entry is `Unreachable` and the waiters get `ErrTimeout`. A `Reachable` entry goes
// `Stale` after the reachable time (15..45 s); the next packet moves it to `Delay`, and 5 s
// later without a confirmation it is probed by unicast, three times at 1 s.
//
// Contract:
// - Entries are shared objects (`std::shared_ptr`): one that the cache evicted or removed stays
//   valid, in state `Unknown`, for a route that still holds it.
// - Lock order: the cache's lock, then the entry's, then `NUDState`'s. Operations named
//   `...Locked` require the entry's write lock.
// - Timer callbacks take the entry's lock themselves and do nothing once their timer was
//   cancelled. Requests go to the resolver without the entry's lock; completion callbacks and
//   dispatcher events run with it held and must not re-enter the entry or its cache.
// - A finished resolution closes its completion queue and hands it to the NIC's queue of
//   waiting packets on a clock task of delay 0, outside every neighbour lock.
// - An unknown state value is a fatal fault.
#ifndef TAMS_PKG_TCPIP_STACK_NEIGHBOR_ENTRY_H_
#define TAMS_PKG_TCPIP_STACK_NEIGHBOR_ENTRY_H_

#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "pkg/sync/mutex.h"
#include "pkg/tcpip/stack/nud.h"

namespace pkg::tcpip::stack {

// The handle of one resolution. It is closed exactly once, when the resolution ends; packets
// that wait for the resolution are parked under it (pending_packets.h).
class resolutionDone {
 public:
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  void Close() { closed_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> closed_{false};
};
using CompletionQueue = std::shared_ptr<resolutionDone>;

// What a neighbour cache needs of its NIC. The NIC is held weakly: once it is gone, entries send
// nothing and report nothing.
class NeighborCacheNIC {
 public:
  virtual ~NeighborCacheNIC() = default;
  // The stack's dispatcher of neighbour events, or nullptr.
  virtual NUDDispatcher* NUDDisp() = 0;
  // Writes (no error) or fails (error) the packets parked under `q`.
  virtual void DequeueLinkResolution(const CompletionQueue& q, const LinkAddress& addr,
                                     Error err) = 0;
  // A router stopped saying it is one: tells the IPv6 endpoint's router list. False when the NIC
  // has no IPv6 endpoint.
  virtual bool InvalidateDefaultRouter(const Address& addr) = 0;
};

// The fixed part that every entry of one cache shares with it.
struct NeighborContext {
  NICID nic_id = 0;
  std::weak_ptr<NeighborCacheNIC> nic;
  std::shared_ptr<LinkAddressResolver> resolver;
  std::shared_ptr<NUDState> nud;
};

using LinkResolutionCallback = std::function<void(const LinkResolutionResult&)>;

class neighborCache;

class neighborEntry;
class neighborEntryList;

// An entry's links in its cache's LRU list. Only the list reads or writes them (they are private
// to it), and the cache's one list is a field that the cache's lock guards (`neighborCache::lru_`),
// so the analysis checks the lock wherever the links change.
class neighborLruLinks {
  friend class neighborEntryList;
  neighborEntry* next_ = nullptr;
  neighborEntry* prev_ = nullptr;
  bool in_ = false;
};

class neighborEntry : public std::enable_shared_from_this<neighborEntry> {
 public:
  // An entry in `Unknown` with no link address and a zero `UpdatedAt`.
  static std::shared_ptr<neighborEntry> newNeighborEntry(std::shared_ptr<const NeighborContext> c,
                                                         const Address& addr);
  // An entry in `Static` with `link`, updated now.
  static std::shared_ptr<neighborEntry> newStaticNeighborEntry(
      std::shared_ptr<const NeighborContext> c, const Address& addr, const LinkAddress& link);

  neighborEntry(const neighborEntry&) = delete;
  neighborEntry& operator=(const neighborEntry&) = delete;
  ~neighborEntry();

  const Address& addr() const { return addr_; }

  // A copy of the public part, under the read lock.
  NeighborEntry Copy() const;

  // (link address, true) in `Reachable`, `Delay`, `Probe` and `Static`; takes the read lock.
  std::pair<LinkAddress, bool> getRemoteLinkAddress() const;

  // A transport protocol saw the neighbour make progress; takes the lock itself.
  void handleUpperLevelConfirmation();

  // The operations below require the write lock (`mu()`).
  // A packet or a caller waits for the link address; `local` is the source of requests.
  void handlePacketQueuedLocked(const Address& local) TAMS_REQUIRES(mu_);
  // The neighbour sent a probe or a solicitation carrying its link address.
  void handleProbeLocked(const LinkAddress& remote) TAMS_REQUIRES(mu_);
  // The neighbour answered (ARP reply, neighbour advertisement).
  void handleConfirmationLocked(const LinkAddress& link, ReachabilityConfirmationFlags flags)
      TAMS_REQUIRES(mu_);
  // Every timed transition. `Incomplete` is never set this way (fatal fault).
  void setStateLocked(NeighborState s) TAMS_REQUIRES(mu_);
  // Ends a resolution: callbacks in order, then the completion queue's hand-over.
  void notifyCompletionLocked(Error err) TAMS_REQUIRES(mu_);
  void cancelTimerLocked() TAMS_REQUIRES(mu_);
  // Removal from the cache: removed event, `Unknown`, waiters aborted with `ErrAborted`.
  void removeLocked() TAMS_REQUIRES(mu_);

  sync::RWMutex& mu() const { return mu_; }

 private:
  friend class neighborCache;
  friend class neighborEntryList;
  struct timer {
    std::shared_ptr<bool> done;  // set (under the entry lock) when the timer is cancelled
    std::shared_ptr<Timer> t;
  };
  struct prober;

  neighborEntry(std::shared_ptr<const NeighborContext> c, const Address& addr);

  void startTimerLocked(Duration d, std::function<void(neighborEntry*)> fn) TAMS_REQUIRES(mu_);
  void startProberLocked(uint32_t remaining, const Address& local, const LinkAddress& remote)
      TAMS_REQUIRES(mu_);
  void proberTick(const std::shared_ptr<bool>& done, prober* p);
  void dispatchAddEventLocked() TAMS_REQUIRES(mu_);
  void dispatchChangeEventLocked() TAMS_REQUIRES(mu_);
  void dispatchRemoveEventLocked() TAMS_REQUIRES(mu_);
  Clock* clock() const { return ctx_->nud->clock(); }

  // The entry's place in its cache's LRU list (see neighborLruLinks).
  neighborLruLinks lru_;

  const std::shared_ptr<const NeighborContext> ctx_;
  const Address addr_;

  mutable sync::RWMutex mu_;
  NeighborEntry neigh_;
  CompletionQueue done_;
  std::vector<LinkResolutionCallback> on_resolve_;
  bool is_router_ = false;
  timer timer_;
};

}  // namespace pkg::tcpip::stack

#endif  // TAMS_PKG_TCPIP_STACK_NEIGHBOR_ENTRY_H_
