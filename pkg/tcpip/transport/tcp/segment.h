// File: pkg/tcpip/transport/tcp/segment.h
//
// The TCP segment, the unit in which TCP data moves inside the stack, and the per-endpoint inbox
// (`segmentQueue`) between the packet-delivery side and the endpoint's processing.
//
//   auto seg = newIncomingSegment(id, clock, pkt);          // takes its own packet reference
//   if (!seg) return;                                       // inconsistent data offset
//   if (!(*seg)->csumValid) return;                         // the handle releases the segment
//   if (ep->segmentQueue.enqueue(seg->get())) Wake(ep);     // the queue holds its own reference
//
//   segmentPtr s = ep->segmentQueue.dequeue();              // the queue's reference moves here
//
// Ownership and references:
// - A segment is created with one reference, held by its creator. `segmentPtr` is the RAII form
//   of one reference: its destructor drops it. Every list or queue that stores a segment takes a
//   reference of its own; whoever removes a segment from a queue receives that reference.
// - A segment owns one reference to its packet (`pkt`), dropped when the segment's last
//   reference goes. `PacketRef` is the RAII form of a packet reference.
// - Records come from a pool and go back to it on the last `DecRef` (with TAMS_POOLS=0 they are
//   allocated and freed, so the address sanitizer sees every use after release).
//
// Receive-memory accounting: a segment accepted by an inbox charges `segMemSize` (the packet's
// MemSize plus 248) to its owner's `rcvMemUsed`; the charge is returned on the last `DecRef`,
// whatever happened to the payload in between (reading or trimming it changes nothing; `merge`
// recomputes the sizes of both segments).
//
// Inbox bound: a segment with payload is refused while the owner's charged memory is above its
// receive buffer; a segment without payload (pure ACK, FIN, RST, SYN) is always accepted up to
// `kMaxZeroPayloadQueued` of them waiting at once, beyond which they are dropped too (TCP
// recovers: ACKs are cumulative and the rest is retransmitted), so a peer that floods empty
// segments while the endpoint is busy cannot grow the inbox without bound.
//
// Faults (programming errors): a queue mark other than 2 or 4 ("unexpected queue flag %b"),
// reference-count misuse ("Incrementing non-positive count", "Decrementing non-positive ref
// count").
//
// Thread safety: reference counts and `rcvMemUsed` are atomic, so a segment may be released on
// any thread. A segment's other fields belong to whoever holds it on a list or processes it.
// `segmentQueue` operations are safe from any thread (its `mu` is a leaf lock, except that the
// endpoint's unlock path holds it while releasing the endpoint lock).
#ifndef TAMS_PKG_TCPIP_TRANSPORT_TCP_SEGMENT_H_
#define TAMS_PKG_TCPIP_TRANSPORT_TCP_SEGMENT_H_

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "pkg/buffer/buffer.h"
#include "pkg/ilist/list.h"
#include "pkg/io/io.h"
#include "pkg/refs/refs.h"
#include "pkg/sync/mutex.h"
#include "pkg/tcpip/clock.h"
#include "pkg/tcpip/header/tcp.h"
#include "pkg/tcpip/seqnum/seqnum.h"
#include "pkg/tcpip/stack/packet_buffer.h"
#include "pkg/tcpip/stack/registration.h"

namespace pkg::state {
template <typename T>
struct TypeOfImpl;
}  // namespace pkg::state

namespace pkg::tcpip::transport::tcp {

class endpoint;

// The RAII form of one packet reference (stack/packet_buffer.h).
using stack::PacketRef;

// The queue mark of a segment.
using queueFlags = uint8_t;
inline constexpr queueFlags recvQ = 1 << 1;  // owned by the receive side: memory is charged
inline constexpr queueFlags sendQ = 1 << 2;  // owned by the send side: nothing is charged

// Fixed memory charge of a segment record beside its packet.
inline constexpr int kSegmentOverhead = 248;

// Zero-payload segments that may wait in one inbox at once.
inline constexpr int kMaxZeroPayloadQueued = 4096;

// Segments up to this payload are "small": handshakes, closes, acknowledgements and short
// requests, which the thread that delivered them (or the user that found them queued) may serve
// itself instead of waking a processor. Larger ones are bulk data, left to the processors.
inline constexpr int kMaxInlinePayload = 1024;

// What a segment's owner shares with the receive-memory accounting. The TCP endpoint derives
// from it.
class segmentOwner {
 public:
  virtual ~segmentOwner() = default;
  // The receive buffer size (the socket option), read without locks.
  virtual int64_t receiveBufferSizeForQueue() const = 0;
  // Memory charged by segments owned by the receive side (atomic adds only).
  std::atomic<int32_t> rcvMemUsed{0};
};

class segment;

struct segmentRefsTag {
  static constexpr const char kRefType[] = "tcp.segment";
};

class segment : public ilist::Entry<segment>, public refs::RefCounted<segmentRefsTag> {
 public:
  segment(const segment&) = delete;
  segment& operator=(const segment&) = delete;

  // Drops one reference; the last one returns the memory charge, the packet and the record.
  void DecRef();
  using refs::RefCounted<segmentRefsTag>::IncRef;

  int segMemSize() const { return dataMemSize + kSegmentOverhead; }
  // Payload bytes: the packet's data size.
  int payloadSize() const;
  // Payload plus one for SYN and one for FIN.
  seqnum::Size logicalLen() const;
  bool flagIsSet(uint8_t f) const { return (flags & f) == f; }

  // Charges the receive mark's memory to `owner` and takes ownership.
  void setOwner(segmentOwner* owner, queueFlags mark);
  // A new, uncharged segment sharing this one's packet bytes (count 1).
  segment* clone() const;
  // Moves all of `other`'s payload to the end of this one's.
  void merge(segment* other);
  // Removes up to n bytes from the front of the payload.
  void TrimFront(int n);
  // Writes the payload to `w`; unless `peek`, removes what was written.
  io::IoResult ReadTo(io::Writer& w, bool peek);

  // Fields in declaration order of the record.
  segmentOwner* ep = nullptr;
  queueFlags qFlags = 0;
  stack::TransportEndpointID id;
  stack::PacketBuffer* pkt = nullptr;  // one reference owned
  seqnum::Value sequenceNumber;
  seqnum::Value ackNumber;
  uint8_t flags = 0;
  seqnum::Size window = 0;
  uint16_t csum = 0;
  bool csumValid = false;
  header::TCPOptions parsedOptions;
  std::span<const uint8_t> options;  // a view into the packet's transport header
  bool hasNewSACKInfo = false;
  MonotonicTime rcvdTime;
  MonotonicTime xmitTime;
  uint32_t xmitCount = 0;
  uint32_t firstTSVal = 0;  // the timestamp value of the first transmission
  bool acked = false;
  int dataMemSize = 0;
  bool lost = false;

 private:
  friend segment* newSegment();
  friend void releaseRecord(segment* s);
  segment() = default;
  ~segment() = default;
};

struct segmentUnref {
  void operator()(segment* s) const { s->DecRef(); }
};
// One reference to a segment; released on destruction.
using segmentPtr = std::unique_ptr<segment, segmentUnref>;

// A fresh record with one reference and every field cleared.
segment* newSegment();

// A segment for a received packet (its transport header already parsed), or the error text
// "header data offset does not respect size constraints: 20 < offset < N, got offset=M". A
// segment whose checksum failed is still returned, with csumValid false.
std::expected<segmentPtr, std::string> newIncomingSegment(const stack::TransportEndpointID& id,
                                                          Clock* clock, stack::PacketBuffer* pkt);

// A segment carrying `payload` (moved into a new packet without header room); an empty buffer
// gives the segment of a FIN.
segmentPtr newOutgoingSegment(const stack::TransportEndpointID& id, Clock* clock,
                              buffer::Buffer payload);

// Segments in the pool that were ever allocated (0 more in a steady state).
uint64_t segmentPoolAllocations();

using segmentList = ilist::List<segment>;

// The per-endpoint inbox.
class segmentQueue {
 public:
  segmentQueue() = default;
  segmentQueue(const segmentQueue&) = delete;
  segmentQueue& operator=(const segmentQueue&) = delete;
  ~segmentQueue();  // releases what is still queued

  // Set once, when the endpoint is made.
  void setOwner(segmentOwner* owner) { ep_ = owner; }

  // True when the queue took the segment (with a reference of its own).
  bool enqueue(segment* s);
  // The first segment with the queue's reference, or null.
  segmentPtr dequeue();
  bool empty();
  // True when no queued segment carries more than kMaxInlinePayload bytes.
  bool onlySmallLocked() const TAMS_REQUIRES(mu) { return bulkQueued_ == 0; }
  // While frozen every enqueue is refused.
  void freeze();
  void thaw();

  // The lock the endpoint's unlock path holds while it releases the endpoint lock.
  sync::Mutex mu;

 private:
  bool emptyLocked() const TAMS_REQUIRES(mu) { return list_.Empty(); }
  friend class endpoint;
  friend struct pkg::state::TypeOfImpl<endpoint>;  // its saved-state record

  segmentOwner* ep_ = nullptr;
  segmentList list_ TAMS_GUARDED_BY(mu);
  bool frozen_ TAMS_GUARDED_BY(mu) = false;
  int zeroPayloadQueued_ TAMS_GUARDED_BY(mu) = 0;
  int bulkQueued_ TAMS_GUARDED_BY(mu) = 0;  // segments above kMaxInlinePayload
};

}  // namespace pkg::tcpip::transport::tcp

#endif  // TAMS_PKG_TCPIP_TRANSPORT_TCP_SEGMENT_H_
