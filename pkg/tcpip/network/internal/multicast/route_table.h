// File: pkg/tcpip/network/internal/multicast/route_table.h
//
// The multicast route table of one IP protocol: installed routes keyed by (unicast source,
// multicast destination) and pending routes that hold a few packets of a flow until its route
// is installed or the packets expire. Multicast forwarding is off in this system, so the table
// normally stays empty and starts no timer.
//
//   multicast::RouteTable t;
//   if (auto err = t.Init({.MaxPendingQueueSize = 3, .Clock = clock})) Fatal(...);
//   auto [res, ok] = t.GetRouteOrInsertPending(key, pkt);   // the table keeps a clone of pkt
//   if (!ok) ...                                             // the pending queue is full
//   if (res.state == GetRouteResultState::InstalledRouteFound) Forward(pkt, res.route);
//   ...
//   for (PacketBuffer* p : t.AddInstalledRoute(key, t.NewInstalledRoute(route))) {
//     Forward(p, ...);   // packets that waited for the route, oldest first
//     p->DecRef();       // the caller owns one reference of each
//   }
//   t.Close();   // drops every pending packet
//
// Contract:
// - A pending route holds at most `MaxPendingQueueSize` packets and expires 10 s after its first
//   packet. A clean-up timer runs every 10 s while pending routes exist and removes the expired
//   ones; packets of an expired pending route are dropped, never handed out, also when its route
//   is installed before the clean-up ran.
// - Installed routes live until they are removed; their last-used time only moves forward.
// - Errors of Init: "table is already initialized", "clock must not be nil".
// Thread safety: every operation may be called from any task. Lock order: installedMu before
// pendingMu; an installed route's own lock is taken last. The clean-up timer runs on the clock's
// task and takes only pendingMu.
#ifndef TAMS_PKG_TCPIP_NETWORK_INTERNAL_MULTICAST_ROUTE_TABLE_H_
#define TAMS_PKG_TCPIP_NETWORK_INTERNAL_MULTICAST_ROUTE_TABLE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/sync/mutex.h"
#include "pkg/tcpip/clock.h"
#include "pkg/tcpip/stack/packet_buffer.h"
#include "pkg/tcpip/stack/registration.h"

namespace pkg::tcpip::network::internal::multicast {

// How long a pending route keeps its packets, and the period of the clean-up timer.
inline constexpr Duration kDefaultPendingRouteExpiration = std::chrono::seconds(10);
inline constexpr Duration kDefaultCleanupInterval = std::chrono::seconds(10);

struct Config {
  uint8_t MaxPendingQueueSize = 0;
  tcpip::Clock* Clock = nullptr;
};

enum class InitError : uint8_t { kNone, kAlreadyInitialized, kMissingClock };
// "table is already initialized", "clock must not be nil", or "" for kNone.
std::string_view InitErrorText(InitError e);

// What GetRouteOrInsertPending found.
enum class GetRouteResultState : uint8_t {
  InstalledRouteFound = 0,             // an installed route matched
  PacketQueuedInPendingRoute = 1,      // the packet joined an existing pending route
  NoRouteFoundAndPendingInserted = 2,  // a pending route was created with the packet
};
// "InstalledRouteFound", ...; any other value as its decimal number.
std::string String(GetRouteResultState s);

// An installed route: the route and the time it was last used to forward a packet.
class InstalledRoute {
 public:
  InstalledRoute(stack::MulticastRoute route, MonotonicTime lastUsed)
      : MulticastRoute(std::move(route)), lastUsedTimestamp_(lastUsed) {}

  const stack::MulticastRoute MulticastRoute;

  MonotonicTime LastUsedTimestamp() const;
  // Moves the last-used time to `t` when `t` is later; an earlier time changes nothing.
  void SetLastUsedTimestamp(MonotonicTime t);

 private:
  mutable sync::RWMutex lastUsedTimestampMu_;
  MonotonicTime lastUsedTimestamp_ TAMS_GUARDED_BY(lastUsedTimestampMu_);
};

struct GetRouteResult {
  GetRouteResultState state = GetRouteResultState::InstalledRouteFound;
  std::shared_ptr<InstalledRoute> route;  // set only with InstalledRouteFound
};

class RouteTable {
 public:
  using Key = stack::UnicastSourceAndMulticastDestination;

  RouteTable() = default;
  ~RouteTable();
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  InitError Init(Config c);
  // Stops the clean-up timer and drops every pending route with its packets. Installed routes
  // stay. The table may be used again afterwards.
  void Close();

  // A new installed route for `route`, last used now.
  std::shared_ptr<InstalledRoute> NewInstalledRoute(stack::MulticastRoute route);

  // The installed route of `key`, or else queues a clone of `pkt` (the caller keeps `pkt`) on the
  // key's pending route, creating it. False when the pending queue is full: nothing is queued
  // and a new pending route is not kept.
  std::pair<GetRouteResult, bool> GetRouteOrInsertPending(const Key& key, stack::PacketBuffer* pkt);

  // Installs (or replaces) the route of `key` and returns the packets that waited for it, oldest
  // first, each with one reference the caller must drop; none when the pending route expired.
  std::vector<stack::PacketBuffer*> AddInstalledRoute(const Key& key,
                                                      std::shared_ptr<InstalledRoute> route);

  // False when no route was installed for `key`.
  bool RemoveInstalledRoute(const Key& key);
  // Removes every installed route; pending routes stay.
  void RemoveAllInstalledRoutes();

  // The route's last use; false when no route is installed for `key`.
  std::pair<MonotonicTime, bool> GetLastUsedTimestamp(const Key& key);

  size_t PendingPacketCountForTesting();
  size_t PendingRouteCountForTesting();
  bool IsCleanupRoutineRunningForTesting();

 private:
  struct KeyHash {
    size_t operator()(const Key& k) const {
      const size_t a = std::hash<Address>()(k.Source);
      const size_t b = std::hash<Address>()(k.Destination);
      return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
  };
  struct PendingRoute {
    std::vector<stack::PacketBuffer*> packets;  // one reference each, oldest first
    MonotonicTime expiration;
  };
  // Keeps the timer's action from touching a table that is gone.
  struct Guard {
    sync::Mutex mu;
    RouteTable* table TAMS_GUARDED_BY(mu) = nullptr;  // cleared by the destructor
  };

  void cleanupPendingRoutes();
  // REQUIRES: pending_mu_ held.
  void maybeStopCleanupRoutineLocked() TAMS_REQUIRES(pending_mu_);
  static void dropPackets(PendingRoute& r);

  sync::RWMutex installed_mu_;
  // Read and written by Init alone, with both locks held.
  bool initialized_ TAMS_GUARDED_BY(installed_mu_) TAMS_GUARDED_BY(pending_mu_) = false;
  std::unordered_map<Key, std::shared_ptr<InstalledRoute>, KeyHash> installed_routes_
      TAMS_GUARDED_BY(installed_mu_);
  sync::RWMutex pending_mu_;
  std::unordered_map<Key, PendingRoute, KeyHash> pending_routes_ TAMS_GUARDED_BY(pending_mu_);
  std::shared_ptr<Timer> cleanup_timer_ TAMS_GUARDED_BY(pending_mu_);
  bool is_cleanup_routine_running_ TAMS_GUARDED_BY(pending_mu_) = false;
  Config config_;  // set once by Init
  std::shared_ptr<Guard> guard_ = std::make_shared<Guard>();
};

}  // namespace pkg::tcpip::network::internal::multicast

#endif  // TAMS_PKG_TCPIP_NETWORK_INTERNAL_MULTICAST_ROUTE_TABLE_H_
