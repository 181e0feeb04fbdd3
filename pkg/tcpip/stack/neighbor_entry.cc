/*
 * Runs the neighbour state machine for one address. Packets, probes, confirmations and timer
 * firings enter through the handle methods, `removeLocked` and the clock callbacks; each looks at
 * `neigh_.State`, then usually calls `setStateLocked`, which replaces the single timer in `timer_`
 * and stamps the time. Entering `Incomplete` is the exception and is written out in
 * `handlePacketQueuedLocked`. Events are sent after the new state and address are stored, so
 * listeners see the result, while removal is announced beforehand. `notifyCompletionLocked` ends a
 * resolution and leaves the waiting packets to a separate clock task. The state shared between
 * these paths is guarded by `mu_`.
 */
#include "pkg/tcpip/stack/neighbor_entry.h"

#include <string>

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/header/ipv6.h"

namespace pkg::tcpip::stack {

namespace {

// The record with its field names, for fault messages.
std::string Dump(const NeighborEntry& n) {
  return "{Addr:" + n.Addr.String() + " LinkAddr:" + n.LinkAddr.String() +
         " State:" + String(n.State) + " UpdatedAt:" + n.UpdatedAt.String() + "}";
}

}  // namespace

// The state of one running prober; touched only by its own ticks, one at a time.
struct neighborEntry::prober {
  uint32_t remaining = 0;
  Address local;
  LinkAddress remote;
  Duration retransmit{};
};

neighborEntry::neighborEntry(std::shared_ptr<const NeighborContext> c, const Address& addr)
    : ctx_(std::move(c)), addr_(addr) {
  neigh_.Addr = addr;
}

// Timer callbacks hold the entry only weakly, so a pending timer cannot keep it alive or reach it
// after this point. Stopping the timer merely spares the clock a firing that would find nothing.
neighborEntry::~neighborEntry() {
  if (timer_.t) timer_.t->Stop();
}

// The constructor is private, so `std::make_shared` cannot reach it. The entry must be owned by a
// shared pointer before its first timer starts, because the timers take `weak_from_this()`.
std::shared_ptr<neighborEntry> neighborEntry::newNeighborEntry(
    std::shared_ptr<const NeighborContext> c, const Address& addr) {
  return std::shared_ptr<neighborEntry>(new neighborEntry(std::move(c), addr));
}

// Writes the fields without the lock because no other thread can know the entry yet. It bypasses
// `setStateLocked`, so no timer exists, and it sends no event: announcing the entry is left to the
// caller.
std::shared_ptr<neighborEntry> neighborEntry::newStaticNeighborEntry(
    std::shared_ptr<const NeighborContext> c, const Address& addr, const LinkAddress& link) {
  auto e = std::shared_ptr<neighborEntry>(new neighborEntry(std::move(c), addr));
  e->neigh_.LinkAddr = link;
  e->neigh_.State = NeighborState::Static;
  e->neigh_.UpdatedAt = e->clock()->NowMonotonic();
  return e;
}

NeighborEntry neighborEntry::Copy() const {
  sync::ReaderLock l(&mu_);
  return neigh_;
}

// The event carries `neigh_` as it stands at the call, so a transition must store its address and
// state first. The same holds for the change event.
void neighborEntry::dispatchAddEventLocked() {
  if (auto nic = ctx_->nic.lock()) {
    if (NUDDispatcher* d = nic->NUDDisp()) d->OnNeighborAdded(ctx_->nic_id, neigh_);
  }
}

void neighborEntry::dispatchChangeEventLocked() {
  if (auto nic = ctx_->nic.lock()) {
    if (NUDDispatcher* d = nic->NUDDisp()) d->OnNeighborChanged(ctx_->nic_id, neigh_);
  }
}

void neighborEntry::dispatchRemoveEventLocked() {
  if (auto nic = ctx_->nic.lock()) {
    if (NUDDispatcher* d = nic->NUDDisp()) d->OnNeighborRemoved(ctx_->nic_id, neigh_);
  }
}

// Stopping is not enough, since a firing may already be waiting for `mu_`. Setting the flag under
// the lock makes that firing return without effect once it gets in.
void neighborEntry::cancelTimerLocked() {
  if (timer_.t) {
    timer_.t->Stop();
    *timer_.done = true;
  }
  timer_ = {};
}

void neighborEntry::startTimerLocked(Duration d, std::function<void(neighborEntry*)> fn) {
  // Each timer gets a flag of its own. With one flag per entry, starting a new timer would clear
  // the mark of the cancelled one, and a late firing of the old timer could then run its
  // transition.
  auto done = std::make_shared<bool>(false);
  std::weak_ptr<neighborEntry> w = weak_from_this();
  timer_.done = done;
  // Even a very short delay cannot overtake this assignment: the callback needs `mu_`, which the
  // caller holds until the transition is complete.
  timer_.t = clock()->AfterFunc(d, [w, done, fn = std::move(fn)] {
    auto e = w.lock();
    if (!e) return;
    sync::MutexLock l(&e->mu_);
    if (*done) return;  // cancelled while this firing waited for the lock
    fn(e.get());
  });
}

// Sends up to `remaining` requests, one per tick. With 3, the ticks see 3, 2, 1 and 0: three
// requests, then a fourth tick that only reports the timeout, so the last request also gets a full
// interval to be answered. The interval is read once here, so a later configuration change does
// not affect a prober already running.
void neighborEntry::startProberLocked(uint32_t remaining, const Address& local,
                                      const LinkAddress& remote) {
  auto p = std::make_shared<prober>();
  p->remaining = remaining;
  p->local = local;
  p->remote = remote;
  p->retransmit = ctx_->nud->Config().RetransmitTimer;
  auto done = std::make_shared<bool>(false);
  std::weak_ptr<neighborEntry> w = weak_from_this();
  timer_.done = done;
  // The first request also goes through the clock, with delay 0, because the caller holds the
  // entry's lock and the resolver must be called without it.
  timer_.t = clock()->AfterFunc(Duration(0), [w, done, p] {
    if (auto e = w.lock()) e->proberTick(done, p.get());
  });
}

// One step of the prober: send without the lock, then take the lock to record the outcome. `p`
// needs no lock because the next tick is armed only at the end of this one. The caller's shared
// pointer keeps the entry alive throughout.
void neighborEntry::proberTick(const std::shared_ptr<bool>& done, prober* p) {
  Error err = ErrTimeout;
  if (p->remaining != 0) {
    // The request goes out without the entry's lock, so a slow resolver does not block it.
    auto nic = ctx_->nic.lock();
    if (!nic) return;  // the NIC is gone: nothing to send through
    err = ctx_->resolver->LinkAddressRequest(addr_, p->local, p->remote);
  }
  sync::MutexLock l(&mu_);
  // The neighbour may have answered, or the entry been removed, while the request was being sent.
  // The transition that did so cancelled this prober, and its newer state must not be overwritten
  // with `Unreachable` or have its timer re-armed.
  if (*done) return;
  // True for a spent count, with `ErrTimeout`, and for a request that could not be sent, with the
  // resolver's error. A failed send thus ends probing at once, whatever count is left.
  if (err) {
    setStateLocked(NeighborState::Unreachable);
    notifyCompletionLocked(err);
    dispatchChangeEventLocked();
    return;
  }
  p->remaining--;
  // Re-arms the same timer object, so its flag and `p` carry over to the next tick and
  // `cancelTimerLocked` still reaches it.
  timer_.t->Reset(p->retransmit);
}

// Cancels the old timer before anything else, so a timer never outlives the state it was started
// for. Calling it with the current state is useful too: `Reachable` to `Reachable` restarts the
// reachable time. It sends no event and wakes no waiter; callers do that, since the right event
// and its order depend on the transition.
void neighborEntry::setStateLocked(NeighborState s) {
  cancelTimerLocked();
  const NeighborState prev = neigh_.State;
  neigh_.State = s;
  neigh_.UpdatedAt = clock()->NowMonotonic();
  const NUDConfigurations config = ctx_->nud->Config();
  switch (s) {
    case NeighborState::Reachable:
      startTimerLocked(ctx_->nud->ReachableTime(), [](neighborEntry* e) TAMS_REQUIRES(e->mu_) {
        e->setStateLocked(NeighborState::Stale);
        e->dispatchChangeEventLocked();
      });
      return;
    case NeighborState::Delay:
      startTimerLocked(config.DelayFirstProbeTime, [](neighborEntry* e) TAMS_REQUIRES(e->mu_) {
        e->setStateLocked(NeighborState::Probe);
        e->dispatchChangeEventLocked();
      });
      return;
    // Unlike the multicast search in `Incomplete`, these requests go straight to the stored link
    // address, so that address must be set before entering `Probe`. The source is left as an empty
    // `Address`.
    case NeighborState::Probe:
      startProberLocked(config.MaxUnicastProbes, Address(), neigh_.LinkAddr);
      return;
    case NeighborState::Unknown:
    case NeighborState::Stale:
    case NeighborState::Static:
    case NeighborState::Unreachable:
      return;
    case NeighborState::Incomplete:
      Fatal(
          "should never transition to Incomplete with setStateLocked; neigh = %s, prev state = %s",
          Dump(neigh_).c_str(), String(prev).c_str());
  }
  Fatal("Invalid state transition from \"%s\" to \"%s\"", String(prev).c_str(), String(s).c_str());
}

// With no callbacks and no `done_` this does nothing, so a confirmation may call it even when
// nobody waits. Both are taken out before use, so each waiter is told once and a later resolution
// starts with an empty list.
void neighborEntry::notifyCompletionLocked(Error err) {
  std::vector<LinkResolutionCallback> cbs;
  cbs.swap(on_resolve_);
  for (auto& cb : cbs) cb(LinkResolutionResult{neigh_.LinkAddr, err});
  if (done_) {
    CompletionQueue q = std::move(done_);
    done_ = nullptr;
    q->Close();
    // The parked packets are written or failed on a task of their own, outside this entry's
    // lock and outside the task that finished the resolution.
    // Both held weakly: the task must not keep the entry (and through it the clock that holds
    // the task) alive.
    std::weak_ptr<neighborEntry> w = weak_from_this();
    std::weak_ptr<NeighborCacheNIC> wnic = ctx_->nic;
    clock()->AfterFunc(Duration(0), [w, wnic, q, err] {
      Error result = err;
      LinkAddress link;
      if (auto self = w.lock()) {
        sync::ReaderLock l(&self->mu_);
        link = self->neigh_.LinkAddr;
      } else {
        result = ErrAborted;  // the entry is gone, and its address with it
      }
      if (auto nic = wnic.lock()) nic->DequeueLinkResolution(q, link, result);
    });
  }
}

// The removed event goes out before the state is reset, so listeners see the state the entry had,
// with the time of removal. The address stays in `neigh_`; `ErrAborted` is what tells the waiters
// not to use it.
void neighborEntry::removeLocked() {
  neigh_.UpdatedAt = clock()->NowMonotonic();
  dispatchRemoveEventLocked();
  setStateLocked(NeighborState::Unknown);
  notifyCompletionLocked(ErrAborted);
}

void neighborEntry::handlePacketQueuedLocked(const Address& local) {
  switch (neigh_.State) {
    case NeighborState::Unknown:
    case NeighborState::Unreachable: {
      // Kept because the state is overwritten before the event is chosen. An `Unknown` entry has
      // not been announced and is added; an `Unreachable` one was announced earlier and only
      // changes.
      const bool was_unknown = neigh_.State == NeighborState::Unknown;
      cancelTimerLocked();
      neigh_.State = NeighborState::Incomplete;
      neigh_.UpdatedAt = clock()->NowMonotonic();
      if (was_unknown) {
        dispatchAddEventLocked();
      } else {
        dispatchChangeEventLocked();
      }
      startProberLocked(ctx_->nud->Config().MaxMulticastProbes, local, LinkAddress());
      return;
    }
    // Traffic resumes on an address that may be outdated. `Delay` sends no request yet, which
    // leaves time for an upper-level confirmation to make probing unnecessary.
    case NeighborState::Stale:
      setStateLocked(NeighborState::Delay);
      dispatchChangeEventLocked();
      return;
    case NeighborState::Incomplete:
    case NeighborState::Reachable:
    case NeighborState::Delay:
    case NeighborState::Probe:
    case NeighborState::Static:
      return;
  }
  Fatal("Invalid cache entry state: %s", String(neigh_.State).c_str());
}

// A probe shows the neighbour's address but not that it can hear us, so it leads at most to
// `Stale`, never to `Reachable`. In `Reachable`, `Delay` and `Probe` the same address changes
// nothing, not even the timer; a new one discards the earlier confirmation.
void neighborEntry::handleProbeLocked(const LinkAddress& remote) {
  switch (neigh_.State) {
    case NeighborState::Unknown:
      neigh_.LinkAddr = remote;
      setStateLocked(NeighborState::Stale);
      dispatchAddEventLocked();
      return;
    case NeighborState::Incomplete:
      // A probe from the neighbour we are resolving answers the resolution, unconfirmed.
      neigh_.LinkAddr = remote;
      setStateLocked(NeighborState::Stale);
      notifyCompletionLocked(kNoError);
      dispatchChangeEventLocked();
      return;
    case NeighborState::Reachable:
    case NeighborState::Delay:
    case NeighborState::Probe:
      if (neigh_.LinkAddr != remote) {
        neigh_.LinkAddr = remote;
        setStateLocked(NeighborState::Stale);
        dispatchChangeEventLocked();
      }
      return;
    case NeighborState::Stale:
      if (neigh_.LinkAddr != remote) {
        neigh_.LinkAddr = remote;
        dispatchChangeEventLocked();
      }
      return;
    case NeighborState::Unreachable:
      neigh_.LinkAddr = remote;
      setStateLocked(NeighborState::Stale);
      dispatchChangeEventLocked();
      return;
    case NeighborState::Static:
      return;
  }
  Fatal("Invalid cache entry state: %s", String(neigh_.State).c_str());
}

// Take a `Reachable` entry with address A. An answer with B and no `Override` keeps A but makes it
// `Stale`; B with `Override`, unsolicited, stores B as `Stale`; B with `Override`, solicited,
// stores B and stays `Reachable`. An unsolicited answer that repeats A, or has no address, only
// updates the router flag.
void neighborEntry::handleConfirmationLocked(const LinkAddress& link,
                                             ReachabilityConfirmationFlags flags) {
  switch (neigh_.State) {
    case NeighborState::Incomplete:
      if (link.Len() == 0) return;  // an answer without an address tells nothing
      neigh_.LinkAddr = link;
      setStateLocked(flags.Solicited ? NeighborState::Reachable : NeighborState::Stale);
      dispatchChangeEventLocked();
      is_router_ = flags.IsRouter;
      notifyCompletionLocked(kNoError);
      return;
    case NeighborState::Reachable:
    case NeighborState::Stale:
    case NeighborState::Delay:
    case NeighborState::Probe: {
      const bool differs = link.Len() != 0 && link != neigh_.LinkAddr;
      if (differs && !flags.Override) {
        // Another address without override: do not believe it, but stop trusting ours.
        if (neigh_.State == NeighborState::Reachable) {
          setStateLocked(NeighborState::Stale);
          dispatchChangeEventLocked();
        }
        return;
      }
      if (differs) {  // with Override
        neigh_.LinkAddr = link;
        if (!flags.Solicited) {
          if (neigh_.State != NeighborState::Stale) setStateLocked(NeighborState::Stale);
          dispatchChangeEventLocked();
          return;
        }
      }
      if (flags.Solicited) {
        const bool was_reachable = neigh_.State == NeighborState::Reachable;
        setStateLocked(NeighborState::Reachable);
        notifyCompletionLocked(kNoError);
        if (!was_reachable) dispatchChangeEventLocked();
      }
      if (is_router_ && !flags.IsRouter && header::IsV6UnicastAddress(addr_)) {
        // RFC 4861 section 7.2.5: a router that says it no longer is one leaves the default
        // router list.
        auto nic = ctx_->nic.lock();
        if (nic && !nic->InvalidateDefaultRouter(addr_)) {
          Fatal("have a neighbor entry for an IPv6 router but no IPv6 network endpoint");
        }
      }
      is_router_ = flags.IsRouter;
      return;
    }
    // Nothing was asked in these states, or the address is fixed, so an answer neither creates nor
    // revives an entry.
    case NeighborState::Unknown:
    case NeighborState::Static:
    case NeighborState::Unreachable:
      return;
  }
  Fatal("Invalid cache entry state: %s", String(neigh_.State).c_str());
}

// Works in two stages because transports may call it often. A `Reachable` entry needs only its
// timer pushed back, which the read lock allows; other transitions need the write lock.
void neighborEntry::handleUpperLevelConfirmation() {
  {
    sync::ReaderLock l(&mu_);
    switch (neigh_.State) {
      case NeighborState::Reachable:
        // The timer object is not replaced, only re-armed; Reset is safe against concurrent
        // callers, so readers may do this side by side.
        timer_.t->Reset(ctx_->nud->ReachableTime());
        return;
      case NeighborState::Stale:
      case NeighborState::Delay:
      case NeighborState::Probe:
        break;
      case NeighborState::Unknown:
      case NeighborState::Incomplete:
      case NeighborState::Static:
      case NeighborState::Unreachable:
        return;
      default:
        Fatal("Invalid cache entry state: %s", String(neigh_.State).c_str());
    }
  }
  sync::MutexLock l(&mu_);
  // The read lock was released before the write lock was taken, so the state may have changed in
  // between. It is examined afresh, including `Reachable`, which another thread may just have set.
  switch (neigh_.State) {
    case NeighborState::Reachable:
      timer_.t->Reset(ctx_->nud->ReachableTime());
      return;
    case NeighborState::Stale:
    case NeighborState::Delay:
    case NeighborState::Probe:
      setStateLocked(NeighborState::Reachable);
      dispatchChangeEventLocked();
      return;
    case NeighborState::Unknown:
    case NeighborState::Incomplete:
    case NeighborState::Static:
    case NeighborState::Unreachable:
      return;
  }
  Fatal("Invalid cache entry state: %s", String(neigh_.State).c_str());
}

std::pair<LinkAddress, bool> neighborEntry::getRemoteLinkAddress() const {
  sync::ReaderLock l(&mu_);
  switch (neigh_.State) {
    case NeighborState::Reachable:
    case NeighborState::Delay:
    case NeighborState::Probe:
    case NeighborState::Static:
      return {neigh_.LinkAddr, true};
    case NeighborState::Unknown:
    case NeighborState::Incomplete:
    // `Stale` has an address but withholds it here: using it has to pass through
    // `handlePacketQueuedLocked`, which starts the `Delay` timer. A false result therefore does
    // not mean that no address is known.
    case NeighborState::Stale:
    case NeighborState::Unreachable:
      return {LinkAddress(), false};
  }
  Fatal("invalid state for neighbor entry %s: %s", Dump(neigh_).c_str(),
        String(neigh_.State).c_str());
}

}  // namespace pkg::tcpip::stack
