// File: pkg/tcpip/network/internal/multicast/route_table.h
//
// The multicast route table of one IP protocol: installed routes keyed by (unicast source,
// multicast destination) and pending routes that hold a few packets of a flow until its route
// is installed. Multicast forwarding is off in this system, so the protocols only create the
// table and close it; no route is installed and no packet reaches it.
//
//   multicast::RouteTable t;
//   if (auto err = t.Init({.MaxPendingQueueSize = 3, .Clock = clock})) Fatal(...);
//   ...
//   t.Close();   // drops every pending packet
//
// Errors of Init: "table is already initialized", "clock must not be nil".
// Thread safety: every operation may be called from any task; lock order installedMu before
// pendingMu.
#ifndef TAMS_PKG_TCPIP_NETWORK_INTERNAL_MULTICAST_ROUTE_TABLE_H_
#define TAMS_PKG_TCPIP_NETWORK_INTERNAL_MULTICAST_ROUTE_TABLE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "pkg/sync/mutex.h"
#include "pkg/tcpip/clock.h"
#include "pkg/tcpip/stack/packet_buffer.h"

namespace pkg::tcpip::network::internal::multicast {

struct Config {
  uint8_t MaxPendingQueueSize = 0;
  tcpip::Clock* Clock = nullptr;
};

enum class InitError : uint8_t { kNone, kAlreadyInitialized, kMissingClock };
// "table is already initialized", "clock must not be nil", or "" for kNone.
std::string_view InitErrorText(InitError e);

class RouteTable {
 public:
  RouteTable() = default;
  ~RouteTable() { Close(); }
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  InitError Init(Config c);
  // Stops the clean-up timer and drops every pending route with its packets.
  void Close();

  size_t PendingPacketCountForTesting();

 private:
  struct PendingRoute {
    std::vector<stack::PacketBuffer*> packets;  // one reference each
    MonotonicTime expiration;
  };

  sync::RWMutex installed_mu_;
  bool initialized_ = false;  // guarded by installed_mu_ and pending_mu_
  sync::RWMutex pending_mu_;
  std::vector<PendingRoute> pending_routes_;  // guarded by pending_mu_
  std::shared_ptr<Timer> cleanup_timer_;      // guarded by pending_mu_
  bool is_cleanup_routine_running_ = false;   // guarded by pending_mu_
  Config config_;
};

}  // namespace pkg::tcpip::network::internal::multicast

#endif  // TAMS_PKG_TCPIP_NETWORK_INTERNAL_MULTICAST_ROUTE_TABLE_H_
