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

InitError RouteTable::Init(Config c) {
  installed_mu_.Lock();
  pending_mu_.Lock();
  InitError err = InitError::kNone;
  if (initialized_) {
    err = InitError::kAlreadyInitialized;
  } else if (c.Clock == nullptr) {
    err = InitError::kMissingClock;
  } else {
    config_ = c;
    initialized_ = true;
  }
  pending_mu_.Unlock();
  installed_mu_.Unlock();
  return err;
}

void RouteTable::Close() {
  pending_mu_.Lock();
  if (cleanup_timer_) (void)cleanup_timer_->Stop();
  is_cleanup_routine_running_ = false;
  for (PendingRoute& r : pending_routes_) {
    for (stack::PacketBuffer* p : r.packets) p->DecRef();
  }
  pending_routes_.clear();
  pending_mu_.Unlock();
}

size_t RouteTable::PendingPacketCountForTesting() {
  pending_mu_.Lock();
  size_t n = 0;
  for (const PendingRoute& r : pending_routes_) n += r.packets.size();
  pending_mu_.Unlock();
  return n;
}

}  // namespace pkg::tcpip::network::internal::multicast
