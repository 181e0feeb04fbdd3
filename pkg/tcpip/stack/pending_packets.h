// File: pkg/tcpip/stack/pending_packets.h
//
// The NIC's queue of packets whose next hop has no link address yet. A packet sent through a
// route whose resolution is pending is parked under the completion queue of the neighbour entry
// that resolves the next hop; when the resolution ends, the entry hands the queue back with the
// link address found (the packets are written, in the order they came) or with the error (each
// packet is failed and reported to its network endpoint's `HandleLinkResolutionFailure`).
//
//   Error err = queue.enqueue(route, pkt);   // none: parked (or written at once if resolved)
//   queue.dequeue(done, mac, kNoError);      // from the neighbour entry's completion task
//
// Bounds: at most 64 resolutions with parked packets and 256 packets per resolution. The 257th
// packet of a resolution pushes out its oldest packet; the 65th resolution pushes out the oldest
// resolution, whose packets are failed with `ErrAborted` on a clock task of their own so that the
// sender is not held up. A pushed-out packet is never written to the link.
//
// Contract:
// - `enqueue` takes its own reference on a parked packet; every way out (written, failed,
//   pushed out, cancelled) drops exactly that one.
// - `enqueue` returns none for a parked packet (the caller sees it as sent) and the route's
//   error other than `ErrWouldBlock` at once.
// - Thread-safe. The lock guards only the maps: packets are written and failed after it is
//   released, so neither the NIC's write path nor the IP layer runs under it. The route's
//   resolution is asked with it held (so a resolution cannot end between the question and the
//   parking): the order is this lock, then the route's and the neighbour cache's.
#ifndef TAMS_PKG_TCPIP_STACK_PENDING_PACKETS_H_
#define TAMS_PKG_TCPIP_STACK_PENDING_PACKETS_H_

#include <deque>
#include <unordered_map>
#include <vector>

#include "pkg/sync/mutex.h"
#include "pkg/tcpip/stack/neighbor_entry.h"
#include "pkg/tcpip/stack/packet_buffer.h"

namespace pkg::tcpip::stack {

class NIC;
class Route;

// The bounds of the queue.
inline constexpr size_t maxPendingResolutions = 64;
inline constexpr size_t maxPendingPacketsPerResolution = 256;

class packetsPendingLinkResolution {
 public:
  // `nic` owns the queue.
  explicit packetsPendingLinkResolution(NIC* nic);
  ~packetsPendingLinkResolution();
  packetsPendingLinkResolution(const packetsPendingLinkResolution&) = delete;
  packetsPendingLinkResolution& operator=(const packetsPendingLinkResolution&) = delete;

  // Called by the NIC when the route reported ErrWouldBlock. The caller keeps its reference.
  Error enqueue(Route* r, PacketBuffer* pkt);
  // One resolution ended: writes (no error) or fails its packets. Nothing parked: nothing done.
  void dequeue(const CompletionQueue& q, const LinkAddress& addr, Error err);
  // The NIC is removed: drops every parked packet without writing or reporting it.
  void cancel();

  // Parked packets now (for tests and diagnostics).
  size_t PendingPackets();
  size_t PendingResolutions();

 private:
  struct pendingPacket {
    RouteInfo routeInfo;
    PacketRef pkt;  // the queue's own reference
  };
  struct waiting {
    CompletionQueue q;
    std::deque<pendingPacket> packets;
  };
  void dequeuePackets(std::deque<pendingPacket> list, const LinkAddress& addr, Error err);
  void incrementOutgoingPacketErrors(PacketBuffer* pkt);

  NIC* const nic_;
  sync::Mutex mu_;
  std::unordered_map<resolutionDone*, waiting> packets_;
  std::deque<CompletionQueue> cancel_chans_;  // oldest first
};

}  // namespace pkg::tcpip::stack

#endif  // TAMS_PKG_TCPIP_STACK_PENDING_PACKETS_H_
