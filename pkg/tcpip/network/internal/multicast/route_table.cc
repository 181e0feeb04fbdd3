/*
 * Keeps a two-stage lookup for multicast flows: a packet either finds its installed route or has a
 * clone parked on a pending route. Installing a route hands the parked clones to the caller, while
 * a periodic clean-up on the clock's timer drops those that waited too long. Init must succeed
 * first, since the other paths read the clock from the stored config. Paths that need both locks
 * take installed_mu_ before pending_mu_, and a guard shared with the timer callback lets the table
 * be destroyed while a callback is still outstanding.
 */
#include "pkg/tcpip/network/internal/multicast/route_table.h"

namespace pkg::tcpip::network::internal::multicast {

std::string_view InitErrorText(InitError e) {
  switch (e) {
    case InitError::kNone:
      return "";
    case InitError::kAlreadyInitialized:
      return "table is already initialized";
    case InitError::kMissingClock:
      return "clock must not be nil";
  }
  return "";
}

std::string String(GetRouteResultState s) {
  switch (s) {
    case GetRouteResultState::InstalledRouteFound:
      return "InstalledRouteFound";
    case GetRouteResultState::PacketQueuedInPendingRoute:
      return "PacketQueuedInPendingRoute";
    case GetRouteResultState::NoRouteFoundAndPendingInserted:
      return "NoRouteFoundAndPendingInserted";
  }
  return std::to_string(static_cast<int>(s));
}

MonotonicTime InstalledRoute::LastUsedTimestamp() const {
  lastUsedTimestampMu_.RLock();
  const MonotonicTime t = lastUsedTimestamp_;
  lastUsedTimestampMu_.RUnlock();
  return t;
}

void InstalledRoute::SetLastUsedTimestamp(MonotonicTime t) {
  lastUsedTimestampMu_.Lock();
  // Callers may report times out of order: after 8 s, a late report of 4 s leaves 8 s in place.
  if (t > lastUsedTimestamp_) lastUsedTimestamp_ = t;
  lastUsedTimestampMu_.Unlock();
}

RouteTable::~RouteTable() {
  {
    // Taking the guard's lock waits for a clean-up that is already running; once the pointer is
    // null, a later firing finds no table and returns.
    sync::MutexLock l(&guard_->mu);
    guard_->table = nullptr;
  }
  Close();
}

InitError RouteTable::Init(Config c) {
  installed_mu_.Lock();
  pending_mu_.Lock();
  InitError err = InitError::kNone;
  // Checked before the clock, so a repeated call never replaces the config in use. A call refused
  // for a missing clock changes nothing, and Init can be tried again.
  if (initialized_) {
    err = InitError::kAlreadyInitialized;
  } else if (c.Clock == nullptr) {
    err = InitError::kMissingClock;
  } else {
    config_ = c;
    initialized_ = true;
    sync::MutexLock l(&guard_->mu);
    guard_->table = this;
  }
  pending_mu_.Unlock();
  installed_mu_.Unlock();
  return err;
}

void RouteTable::dropPackets(PendingRoute& r) {
  for (stack::PacketBuffer* p : r.packets) p->DecRef();
  r.packets.clear();
}

void RouteTable::Close() {
  pending_mu_.Lock();
  if (cleanup_timer_) (void)cleanup_timer_->Stop();
  // Lets the next queued packet re-arm the timer, which is kept for reuse.
  is_cleanup_routine_running_ = false;
  for (auto& [key, r] : pending_routes_) dropPackets(r);
  pending_routes_.clear();
  pending_mu_.Unlock();
}

std::shared_ptr<InstalledRoute> RouteTable::NewInstalledRoute(stack::MulticastRoute route) {
  return std::make_shared<InstalledRoute>(std::move(route), config_.Clock->NowMonotonic());
}

std::pair<GetRouteResult, bool> RouteTable::GetRouteOrInsertPending(const Key& key,
                                                                    stack::PacketBuffer* pkt) {
  installed_mu_.RLock();
  if (auto it = installed_routes_.find(key); it != installed_routes_.end()) {
    // The result shares ownership, so the route outlives its removal from the table.
    GetRouteResult res{GetRouteResultState::InstalledRouteFound, it->second};
    installed_mu_.RUnlock();
    return {res, true};
  }
  // installed_mu_ stays read-locked while the packet is queued. Otherwise AddInstalledRoute could
  // run in between, and the packet would wait on a key whose route is already installed.
  pending_mu_.Lock();
  GetRouteResultState state = GetRouteResultState::PacketQueuedInPendingRoute;
  auto it = pending_routes_.find(key);
  PendingRoute fresh;
  PendingRoute* r;
  if (it != pending_routes_.end()) {
    r = &it->second;
  } else {
    state = GetRouteResultState::NoRouteFoundAndPendingInserted;
    fresh.expiration = config_.Clock->NowMonotonic().Add(kDefaultPendingRouteExpiration);
    r = &fresh;
  }
  // With a limit of 3, the fourth packet finds size 3 and is refused. With a limit of 0 even a
  // fresh route is refused, before it reaches the map or starts the timer.
  if (r->packets.size() >= config_.MaxPendingQueueSize) {
    pending_mu_.Unlock();
    installed_mu_.RUnlock();
    return {{}, false};
  }
  r->packets.push_back(pkt->Clone());
  if (r == &fresh) pending_routes_.emplace(key, std::move(fresh));
  if (!is_cleanup_routine_running_) {
    if (cleanup_timer_) {
      cleanup_timer_->Reset(kDefaultCleanupInterval);
    } else {
      // The callback holds the guard weakly and locks it for the whole clean-up, so the destructor
      // cannot finish in the middle of one.
      std::weak_ptr<Guard> weak = guard_;
      cleanup_timer_ = config_.Clock->AfterFunc(kDefaultCleanupInterval, [weak] {
        std::shared_ptr<Guard> g = weak.lock();
        if (!g) return;
        sync::MutexLock l(&g->mu);
        if (g->table) g->table->cleanupPendingRoutes();
      });
    }
    is_cleanup_routine_running_ = true;
  }
  pending_mu_.Unlock();
  installed_mu_.RUnlock();
  return {{state, nullptr}, true};
}

void RouteTable::cleanupPendingRoutes() {
  const MonotonicTime now = config_.Clock->NowMonotonic();
  pending_mu_.Lock();
  for (auto it = pending_routes_.begin(); it != pending_routes_.end();) {
    // Strictly before: a route created at 0 s expires at 10 s, survives a clean-up at exactly 10 s
    // and goes at the next one.
    if (it->second.expiration < now) {
      dropPackets(it->second);
      it = pending_routes_.erase(it);
    } else {
      ++it;
    }
  }
  if (!pending_routes_.empty()) {
    if (cleanup_timer_) cleanup_timer_->Reset(kDefaultCleanupInterval);
  } else {
    if (cleanup_timer_) (void)cleanup_timer_->Stop();
    is_cleanup_routine_running_ = false;
  }
  pending_mu_.Unlock();
}

void RouteTable::maybeStopCleanupRoutineLocked() {
  // One timer serves all keys, so it must keep running while any other flow still waits.
  if (!is_cleanup_routine_running_ || !pending_routes_.empty()) return;
  if (cleanup_timer_) (void)cleanup_timer_->Stop();
  is_cleanup_routine_running_ = false;
}

std::vector<stack::PacketBuffer*> RouteTable::AddInstalledRoute(
    const Key& key, std::shared_ptr<InstalledRoute> route) {
  installed_mu_.Lock();
  installed_routes_[key] = std::move(route);
  pending_mu_.Lock();
  PendingRoute pending;
  bool found = false;
  if (auto it = pending_routes_.find(key); it != pending_routes_.end()) {
    // Moves the packet references out, so erasing the entry releases none of them.
    pending = std::move(it->second);
    pending_routes_.erase(it);
    found = true;
  }
  maybeStopCleanupRoutineLocked();
  pending_mu_.Unlock();
  installed_mu_.Unlock();

  if (!found) return {};
  // Packets that waited longer than the pending route's lifetime are stale: dropped, not sent.
  if (config_.Clock->NowMonotonic() > pending.expiration) {
    dropPackets(pending);
    return {};
  }
  return std::move(pending.packets);
}

bool RouteTable::RemoveInstalledRoute(const Key& key) {
  installed_mu_.Lock();
  const bool removed = installed_routes_.erase(key) > 0;
  installed_mu_.Unlock();
  return removed;
}

void RouteTable::RemoveAllInstalledRoutes() {
  installed_mu_.Lock();
  installed_routes_.clear();
  installed_mu_.Unlock();
}

std::pair<MonotonicTime, bool> RouteTable::GetLastUsedTimestamp(const Key& key) {
  installed_mu_.RLock();
  std::shared_ptr<InstalledRoute> r;
  // Copies the pointer under the lock, so the timestamp can be read after unlocking even if the
  // route is removed meanwhile.
  if (auto it = installed_routes_.find(key); it != installed_routes_.end()) r = it->second;
  installed_mu_.RUnlock();
  if (!r) return {MonotonicTime(), false};
  return {r->LastUsedTimestamp(), true};
}

size_t RouteTable::PendingPacketCountForTesting() {
  pending_mu_.Lock();
  size_t n = 0;
  // Includes packets of expired routes that no clean-up has removed yet.
  for (const auto& [key, r] : pending_routes_) n += r.packets.size();
  pending_mu_.Unlock();
  return n;
}

size_t RouteTable::PendingRouteCountForTesting() {
  pending_mu_.Lock();
  const size_t n = pending_routes_.size();
  pending_mu_.Unlock();
  return n;
}

bool RouteTable::IsCleanupRoutineRunningForTesting() {
  pending_mu_.Lock();
  const bool running = is_cleanup_routine_running_;
  pending_mu_.Unlock();
  return running;
}

}  // namespace pkg::tcpip::network::internal::multicast
