/*
 * Creates, copies, charges and frees TCP segment records, and runs the locked inbox that hands
 * them to the endpoint. A received packet goes through newIncomingSegment, which checks the header
 * before taking a record, then enqueue, which adds a reference and charges the owner's rcvMemUsed
 * through setOwner. dequeue passes that reference on and leaves the charge in place. DecRef
 * returns the charge when the last reference goes, computing it from dataMemSize at that moment,
 * so code that changes this field changes the refund.
 */
#include "pkg/tcpip/transport/tcp/segment.h"

#include <new>

#include "pkg/buffer/pool.h"
#include "pkg/fatal/fatal.h"

namespace pkg::tcpip::transport::tcp {

namespace {

// Made on the first call and not deleted here, so a segment released late in process exit still
// has a pool to return to.
buffer::BlockPool* SegmentPool() {
  static buffer::BlockPool* pool = buffer::BlockPool::Create(sizeof(segment), 4096);
  return pool;
}

// The mark in base 2, as the fault messages print it.
std::string Binary(unsigned v) {
  if (v == 0) return "0";
  std::string s;
  // The lowest bit comes out first, so each digit goes in at the front: 6 yields 0, 1, 1 and reads
  // "110".
  for (; v != 0; v >>= 1) s.insert(s.begin(), static_cast<char>('0' + (v & 1)));
  return s;
}

}  // namespace

segment* newSegment() {
  void* mem = SegmentPool()->Take();
  // Constructing in place runs every field initialiser, so a recycled record keeps nothing from
  // its previous use.
  segment* s = new (mem) segment();
  s->InitRefs();
  return s;
}

void releaseRecord(segment* s) {
  // The memory belongs to the pool, so the destructor is called by hand instead of through delete.
  s->~segment();
  SegmentPool()->Give(s);
}

uint64_t segmentPoolAllocations() { return SegmentPool()->allocations(); }

void segment::DecRef() {
  refs::RefCounted<segmentRefsTag>::DecRef([this] {
    // A segment that never got an owner was never charged and skips the mark check.
    if (ep != nullptr) {
      switch (qFlags) {
        case recvQ:
          ep->rcvMemUsed.fetch_sub(segMemSize(), std::memory_order_relaxed);
          break;
        case sendQ:
          break;
        default:
          Fatal("unexpected queue flag %s set for segment", Binary(qFlags).c_str());
      }
    }
    // The packet goes before the record, since `this` must not be touched after releaseRecord.
    if (pkt != nullptr) std::exchange(pkt, nullptr)->DecRef();
    releaseRecord(this);
  });
}

int segment::payloadSize() const { return pkt == nullptr ? 0 : pkt->Data().Size(); }

seqnum::Size segment::logicalLen() const {
  seqnum::Size l = static_cast<seqnum::Size>(payloadSize());
  if ((flags & header::TCPFlagSyn) != 0) l++;
  if ((flags & header::TCPFlagFin) != 0) l++;
  return l;
}

// The mark is checked before either field is written. An earlier charge is not undone, so use
// recvQ once per segment: the final release gives back one charge.
void segment::setOwner(segmentOwner* owner, queueFlags mark) {
  switch (mark) {
    case recvQ:
      owner->rcvMemUsed.fetch_add(segMemSize(), std::memory_order_relaxed);
      break;
    case sendQ:
      break;
    default:
      Fatal("unexpected queue flag %s", Binary(mark).c_str());
  }
  ep = owner;
  qFlags = mark;
}

// The caller owns the one reference of the result. Options, checksum results and the acked, lost
// and SACK fields are not copied and stay at their defaults.
segment* segment::clone() const {
  segment* t = newSegment();
  t->id = id;
  t->sequenceNumber = sequenceNumber;
  t->ackNumber = ackNumber;
  t->flags = flags;
  t->window = window;
  t->rcvdTime = rcvdTime;
  t->xmitTime = xmitTime;
  t->xmitCount = xmitCount;
  t->firstTSVal = firstTSVal;
  // The clone carries no charge of its own: only unowned outgoing segments are cloned, and a
  // copied receive mark would return memory that was never charged.
  t->ep = nullptr;
  t->qFlags = 0;
  t->dataMemSize = dataMemSize;
  t->pkt = pkt == nullptr ? nullptr : pkt->Clone();
  return t;
}

void segment::merge(segment* other) {
  pkt->Data().Merge(other->pkt->Data());
  // Both sizes are read after the move, when each packet holds its final payload.
  dataMemSize = pkt->MemSize();
  other->dataMemSize = other->pkt->MemSize();
}

// Leaves dataMemSize alone, so a charged segment still refunds the full amount. Unlike
// payloadSize, it needs a packet.
void segment::TrimFront(int n) { pkt->Data().TrimFront(n); }

io::IoResult segment::ReadTo(io::Writer& w, bool peek) { return pkt->Data().ReadTo(w, peek); }

std::expected<segmentPtr, std::string> newIncomingSegment(const stack::TransportEndpointID& id,
                                                          Clock* clock, stack::PacketBuffer* pkt) {
  std::span<uint8_t> hdr = pkt->TransportHeader().Slice();
  header::TCP h(hdr);
  // The data offset sits in byte 12, so at least 13 bytes are needed to read it; a shorter header
  // counts as offset 0.
  const int offset = hdr.size() >= 13 ? h.DataOffset() : 0;
  auto net = pkt->Network();
  const bool validated = pkt->RXChecksumValidated;
  const int payload = pkt->Data().Size();
  uint16_t payload_sum = 0;
  // The payload is summed only if the checksum is still unverified and the offset lies within the
  // header, which spares the work for segments about to be rejected.
  if (!validated && offset >= static_cast<int>(header::TCPMinimumSize) &&
      offset <= static_cast<int>(hdr.size())) {
    payload_sum = pkt->Data().Checksum();
  }
  header::TCPValidResult v{};
  if (hdr.size() >= header::TCPMinimumSize) {
    v = header::TCPValid(h, payload_sum, static_cast<uint16_t>(payload), net.SourceAddress(),
                         net.DestinationAddress(), validated, hdr.size());
  }
  if (!v.ok) {
    char msg[160];
    snprintf(msg, sizeof(msg),
             "header data offset does not respect size constraints: %d < offset < %d, got "
             "offset=%d",
             static_cast<int>(header::TCPMinimumSize), static_cast<int>(hdr.size()), offset);
    return std::unexpected(std::string(msg));
  }
  segmentPtr s(newSegment());
  s->id = id;
  // Options fill the header past its fixed 20 bytes: offset 32 gives a 12-byte view. The check
  // above keeps the subtraction from going negative.
  s->options = std::span<const uint8_t>(hdr).subspan(header::TCPMinimumSize,
                                                     offset - header::TCPMinimumSize);
  s->parsedOptions = header::ParseTCPOptions(s->options);
  s->sequenceNumber = seqnum::Value(h.SequenceNumber());
  s->ackNumber = seqnum::Value(h.AckNumber());
  s->flags = h.Flags();
  s->window = h.WindowSize();
  s->rcvdTime = clock->NowMonotonic();
  s->dataMemSize = pkt->MemSize();
  s->pkt = pkt->IncRef();
  s->csumValid = v.csum_valid;
  if (!validated) s->csum = v.csum;
  return s;
}

// Sequence number, flags and window stay at their defaults for the caller to fill in.
segmentPtr newOutgoingSegment(const stack::TransportEndpointID& id, Clock* clock,
                              buffer::Buffer payload) {
  segmentPtr s(newSegment());
  s->id = id;
  s->rcvdTime = clock->NowMonotonic();
  s->pkt = stack::NewPacketBuffer({.ReserveHeaderBytes = 0, .Payload = std::move(payload)});
  s->dataMemSize = s->pkt->MemSize();
  return s;
}

segmentQueue::~segmentQueue() {
  sync::MutexLock l(&mu);
  while (segment* s = list_.Front()) {
    // Unlinked first, because the release may recycle the record that holds the list links.
    list_.Remove(s);
    s->DecRef();
  }
}

bool segmentQueue::enqueue(segment* s) {
  // Read outside `mu` so that `mu` never nests inside the locks that guard these values.
  const int64_t rcv_buf = ep_->receiveBufferSizeForQueue();
  const int32_t used = ep_->rcvMemUsed.load(std::memory_order_relaxed);
  const bool empty_payload = s->payloadSize() == 0;
  sync::MutexLock l(&mu);
  bool allowed;
  if (empty_payload) {
    allowed = zeroPayloadQueued_ < kMaxZeroPayloadQueued;
  } else {
    // The segment's own cost is not counted: with a buffer of 10 and nothing charged, 100 bytes
    // still get in.
    allowed = used <= rcv_buf;
  }
  if (!allowed || frozen_) return false;
  s->IncRef();
  list_.PushBack(s);
  if (empty_payload) zeroPayloadQueued_++;
  // dequeue tests payloadSize again to undo these counters, so a payload must not change while
  // queued.
  if (s->payloadSize() > kMaxInlinePayload) bulkQueued_++;
  s->setOwner(ep_, recvQ);
  return true;
}

segmentPtr segmentQueue::dequeue() {
  sync::MutexLock l(&mu);
  segment* s = list_.Front();
  if (s == nullptr) return nullptr;
  list_.Remove(s);
  if (s->payloadSize() == 0) zeroPayloadQueued_--;
  if (s->payloadSize() > kMaxInlinePayload) bulkQueued_--;
  // Adopts the queue's reference without another IncRef.
  return segmentPtr(s);
}

bool segmentQueue::empty() {
  sync::MutexLock l(&mu);
  return list_.Empty();
}

// Blocks enqueue only; waiting segments can still be dequeued. The state is a flag, not a count,
// so one thaw undoes any number of freezes.
void segmentQueue::freeze() {
  sync::MutexLock l(&mu);
  frozen_ = true;
}

void segmentQueue::thaw() {
  sync::MutexLock l(&mu);
  frozen_ = false;
}

}  // namespace pkg::tcpip::transport::tcp
