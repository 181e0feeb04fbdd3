// Generic receive offload in front of a NIC's network endpoints. With a flush interval of 0 (how
// every NIC of this system runs) the dispatcher is a pass-through: `Dispatch` calls the network
// endpoint's HandlePacket at once, on the caller's task.
//
//   GRODispatcher gro;
//   gro.Init(Duration(0));
//   gro.Dispatch(pkt, 0x0800, ep);   // ep->HandlePacket(pkt)
//
// Coalescing of TCP segments is not built yet: a non-zero interval is stored and reported, and
// packets still pass straight on (nothing is ever held, so Close has nothing to drop).
//
// Thread safety: every operation may be called from any thread; the interval is atomic.
// Packets: Dispatch does not take over the caller's reference.
#ifndef TAMS_PKG_TCPIP_STACK_GRO_H_
#define TAMS_PKG_TCPIP_STACK_GRO_H_

#include <atomic>
#include <cstdint>

#include "pkg/tcpip/clock.h"
#include "pkg/tcpip/stack/registration.h"

namespace pkg::tcpip::stack {

class GRODispatcher {
 public:
  void Init(Duration interval) { SetInterval(interval); }
  Duration Interval() const { return Duration(interval_ns_.load(std::memory_order_relaxed)); }
  void SetInterval(Duration interval) {
    interval_ns_.store(interval.count(), std::memory_order_relaxed);
  }
  void Dispatch(PacketBuffer* pkt, NetworkProtocolNumber /*proto*/, NetworkEndpoint* ep) {
    ep->HandlePacket(pkt);
  }
  void Close() {}

 private:
  std::atomic<int64_t> interval_ns_{0};
};

}  // namespace pkg::tcpip::stack

#endif  // TAMS_PKG_TCPIP_STACK_GRO_H_
