// File: pkg/tcpip/stack/packet_buffer.h
//
// PacketBuffer: the reference-counted record in which every packet travels through the stack,
// in both directions. It holds the packet's bytes in a buffer::Buffer with header room reserved
// in front, the position of each pushed or consumed header, and the packet's metadata. Records
// are pooled; clones share the bytes.
//
//   // Sending: reserve room, push headers back to front.
//   PacketBuffer* pkt = NewPacketBuffer({.ReserveHeaderBytes = 54,
//                                        .Payload = buffer::Buffer::MakeWithData(data)});
//   std::span<uint8_t> tcp = pkt->TransportHeader().Push(20);   // fill in place
//   std::span<uint8_t> ip = pkt->NetworkHeader().Push(20);
//   pkt->DecRef();
//
//   // Receiving: consume headers front to back.
//   auto [eth, ok] = pkt->LinkHeader().Consume(14);
//
// Layout of the bytes (offsets from the start of the buffer): the packet starts at
// reserved - pushed; pushed headers occupy the last `pushed` bytes of the room, consumed headers
// follow the room; the payload starts at reserved + consumed. Headers always lie in type order
// (virtio-net, link, network, transport), each directly behind the previous one.
//
// Ownership: NewPacketBuffer, Clone, CloneToInbound and DeepCopyForForwarding return a packet
// with one reference held by the caller. A function that receives a packet never takes over the
// caller's reference; whoever keeps a packet beyond a call takes its own (IncRef) or keeps a
// Clone. The last DecRef runs OnRelease, releases the bytes and returns the record to its pool.
// Handles (PacketHeader, PacketData, Range) hold no reference. Spans returned by header and
// payload accessors stay valid until the packet's bytes change.
//
// Errors: misuse (a second push or consume of one header type, a push past the room, counts
// that fall below zero) is a fatal fault with a fixed message. A consume or pull-up of more
// bytes than there are returns false and changes nothing.
//
// Thread safety: one thread at a time works on a packet; only the reference count is atomic, so
// holders on different threads may drop their references. Clones share chunks, not views, and
// every write into shared bytes copies first (Push does so for the header room), so two clones
// may be changed by two threads at once. The pool may be used from any thread.
#ifndef TAMS_PKG_TCPIP_STACK_PACKET_BUFFER_H_
#define TAMS_PKG_TCPIP_STACK_PACKET_BUFFER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pkg/buffer/buffer.h"
#include "pkg/io/io.h"
#include "pkg/tcpip/address.h"
#include "pkg/tcpip/header/network.h"

namespace pkg::tcpip {
class PacketOwner;
}
namespace pkg::state {
template <typename T>
struct TypeOfImpl;
}  // namespace pkg::state

namespace pkg::tcpip::stack {

class PacketBuffer;
class tuple;  // a connection-tracking tuple

// Kinds of segmentation offload an outgoing packet may ask for.
enum class GSOType : int32_t {
  kGSONone = 0,
  kGSOTCPv4 = 1,
  kGSOTCPv6 = 2,
  kGSOPelliton = 3,  // segmented by the stack itself; never reaches a link
};

// A segmentation-offload request carried by an outgoing packet.
struct GSO {
  GSOType Type = GSOType::kGSONone;
  bool NeedsCsum = false;
  uint16_t CsumOffset = 0;
  uint16_t MSS = 0;
  uint16_t L3HdrLen = 0;
  uint32_t MaxSize = 0;
};

// PacketLooping bits: 1 the packet is sent on the link, 2 it is delivered back into the stack.
using PacketLooping = uint8_t;
inline constexpr PacketLooping PacketOut = 1;
inline constexpr PacketLooping PacketLoop = 2;

// The route fields of an outgoing packet, set by the NIC just before a write.
struct RouteInfo {
  Address RemoteAddress;
  Address LocalAddress;
  LinkAddress LocalLinkAddress;
  Address NextHop;
  NetworkProtocolNumber NetProto = 0;
  PacketLooping Loop = 0;
  LinkAddress RemoteLinkAddress;
};

// Set by the network layer.
struct NetworkPacketInfo {
  bool LocalAddressBroadcast = false;
  bool IsForwardedPacket = false;
};

// Packet types: 0 addressed to this host (the zero value), 2 outgoing.
using PacketType = uint8_t;
inline constexpr PacketType PacketHost = 0;
inline constexpr PacketType PacketBroadcast = 1;
inline constexpr PacketType PacketOutgoing = 2;

enum headerType : int {
  virtioNetHeader = 0,
  linkHeader = 1,
  networkHeader = 2,
  transportHeader = 3,
};
inline constexpr int numHeaderType = 4;
// "virtioNetHeader", ..., or "headerType(N)" for any other value.
std::string HeaderTypeString(int t);

struct PacketBufferParams {
  // Header room to reserve in front (0 for none).
  int ReserveHeaderBytes = 0;
  // Bytes the new packet takes over; the caller's buffer is left empty.
  buffer::Buffer Payload;
  bool IsForwardedPacket = false;
  // Run once when the last reference is dropped, before the bytes are released.
  std::function<void()> OnRelease;
};

// A new packet with one reference held by the caller.
PacketBuffer* NewPacketBuffer(PacketBufferParams params);

// One header region of a packet.
class PacketHeader {
 public:
  PacketHeader(PacketBuffer* pk, headerType typ) : pk_(pk), typ_(typ) {}
  // The header's bytes, contiguous; empty when the header is not set.
  std::span<uint8_t> Slice() const;
  // A new view sharing the header's bytes (null when empty); the caller releases it.
  buffer::View* View() const;
  // `size` bytes of the reserved room for the caller to fill; fatal when pushed twice or when
  // the room is too small.
  std::span<uint8_t> Push(int size);
  // The next `size` payload bytes, recorded as this header; false (and nothing changes) when
  // fewer bytes are left. Fatal when consumed twice.
  std::pair<std::span<uint8_t>, bool> Consume(int size);

 private:
  friend class PacketBuffer;
  PacketBuffer* pk_;
  headerType typ_;
};

// Any byte range of a packet's buffer.
class Range {
 public:
  Range(PacketBuffer* pk, int offset, int length) : pk_(pk), offset_(offset), length_(length) {}
  int Size() const { return length_; }
  // The range without its first n bytes; an empty range at offset 0 when n > Size().
  Range SubRange(int n) const;
  // The range cut to at most n bytes.
  Range Capped(int n) const;
  // Copies of the range's bytes (empty / null when the range is empty).
  std::vector<uint8_t> ToSlice() const;
  buffer::View* ToView() const;

 private:
  PacketBuffer* pk_;
  int offset_;
  int length_;
};

// The payload region of a packet (from reserved + consumed to the end).
class PacketData {
 public:
  explicit PacketData(PacketBuffer* pk) : pk_(pk) {}
  int Size() const;
  // The first n payload bytes, contiguous; false when fewer are there.
  std::pair<std::span<uint8_t>, bool> PullUp(int n);
  // Like PullUp, for bytes the caller writes: a chunk shared with clones is copied first.
  std::pair<std::span<uint8_t>, bool> PullUpWritable(int n);
  // Like PullUp; on success the bytes count as consumed.
  std::pair<std::span<uint8_t>, bool> Consume(int n);
  // Cuts the payload to at most n bytes; n < 0 is fatal.
  void CapLength(int n);
  // Removes the first min(n, Size()) payload bytes, keeping the headers.
  void TrimFront(int n);
  // A new buffer sharing the payload's bytes; the caller owns it.
  buffer::Buffer ToBuffer() const;
  Range AsRange() const;
  // Appends `v` (ownership passes).
  void AppendView(buffer::View* v);
  // Moves every view of `b` to the end of the payload; `b` is left empty.
  void MergeBuffer(buffer::Buffer* b);
  // Moves the other packet's payload (dropping its room and headers) to the end of this one.
  void Merge(PacketData other);
  // Appends a shared copy of the first min(n, src size) bytes of `src` and trims them from it.
  int ReadFrom(buffer::Buffer* src, int n);
  // Moves the first n payload bytes of `other` (shared) to the end of this payload.
  void ReadFromPacketData(PacketData other, int n);
  // Writes the payload to `w` (a buffer::ViewWriter gets clones of the views). Unless `peek`, the
  // count written is then trimmed from the front of the packet's buffer.
  io::IoResult ReadTo(io::Writer& w, bool peek);
  // One's-complement sums (not complemented) of the payload, or of its bytes from `offset` on.
  uint16_t Checksum() const;
  uint16_t ChecksumAtOffset(int offset) const;

 private:
  friend struct pkg::state::TypeOfImpl<PacketData>;  // its saved-state record
  PacketBuffer* pk_;
};

class PacketBuffer {
 public:
  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;

  // References (low 32 bits of one atomic word; the high bits hold momentary speculative ones).
  PacketBuffer* IncRef();
  bool TryIncRef();
  void DecRef();
  int64_t ReadRefs() const { return refs_.load(std::memory_order_relaxed) & 0xffffffff; }
  uintptr_t ID() const { return reinterpret_cast<uintptr_t>(this); }

  int ReservedHeaderBytes() const { return reserved_; }
  int AvailableHeaderBytes() const { return reserved_ - pushed_; }
  int HeaderSize() const { return pushed_ + consumed_; }
  // Pushed headers, consumed headers and payload.
  int Size() const { return static_cast<int>(buf_.Size()) - reserved_ + pushed_; }
  int MemSize() const { return static_cast<int>(buf_.Size()) + static_cast<int>(sizeof(*this)); }

  // The whole packet (from reserved - pushed on), one span per view, sharing the bytes.
  std::vector<std::span<const uint8_t>> AsSlices() const;
  // Calls fn(std::span<const uint8_t>) per span of AsSlices, in order, without building the list.
  template <typename F>
  void ForEachSlice(F&& fn) const {
    int64_t skip = reserved_ - pushed_;
    for (const buffer::View* v = buf_.Front(); v != nullptr; v = v->Next()) {
      std::span<const uint8_t> s = v->AsSlice();
      if (skip >= static_cast<int64_t>(s.size())) {
        skip -= static_cast<int64_t>(s.size());
        continue;
      }
      fn(s.subspan(static_cast<size_t>(skip)));
      skip = 0;
    }
  }
  // Calls fn(buffer::View*) per view of the packet with a temporary view released afterwards.
  template <typename F>
  void ForEachView(F&& fn) const {
    buf_.SubApply(reserved_ - pushed_, Size(), std::forward<F>(fn));
  }
  // A new buffer sharing the packet's bytes; the caller owns it.
  buffer::Buffer ToBuffer() const;
  // A new view holding a copy of the packet's bytes; the caller releases it.
  buffer::View* ToView() const;

  PacketHeader VirtioNetHeader() { return PacketHeader(this, virtioNetHeader); }
  PacketHeader LinkHeader() { return PacketHeader(this, linkHeader); }
  PacketHeader NetworkHeader() { return PacketHeader(this, networkHeader); }
  PacketHeader TransportHeader() { return PacketHeader(this, transportHeader); }
  PacketData Data() { return PacketData(this); }

  // The network header as the IPv4 or IPv6 view, by NetworkProtocolNumber; any other number
  // is the fatal fault "unknown network protocol number %d".
  header::Network Network();

  // On a packet without room: reserves n bytes of zeroed room in front. Fatal otherwise.
  void ReserveHeaderBytes(int n);

  // Shared-bytes copies with one reference each (see the field lists in the .cc file).
  PacketBuffer* Clone();
  PacketBuffer* CloneToInbound();
  // A packet with its own bytes, from the network header on, with `reserve` bytes of room.
  PacketBuffer* DeepCopyForForwarding(int reserve);

  // A copy of the packet from the start of header `h` to the end; the caller releases it.
  buffer::View* PayloadSince(PacketHeader h);
  // The same bytes as a shared buffer.
  buffer::Buffer BufferSince(PacketHeader h);

  // Offset and length of a header, as recorded (for tests and diagnostics).
  std::pair<int, int> HeaderInfoForTesting(headerType t) const {
    return {headers_[t].offset, headers_[t].length};
  }
  const buffer::Buffer& BufForTesting() const { return buf_; }

  // Metadata.
  tcpip::NetworkProtocolNumber NetworkProtocolNumber = 0;
  tcpip::TransportProtocolNumber TransportProtocolNumber = 0;
  uint32_t Hash = 0;
  const tcpip::PacketOwner* Owner = nullptr;
  RouteInfo EgressRoute;
  GSO GSOOptions;
  stack::PacketType PktType = PacketHost;
  tcpip::NICID NICID = 0;
  bool RXChecksumValidated = false;
  stack::NetworkPacketInfo NetworkPacketInfo;

  bool snatDone() const { return snat_done_; }
  bool dnatDone() const { return dnat_done_; }
  void set_snatDone(bool v) { snat_done_ = v; }
  void set_dnatDone(bool v) { dnat_done_ = v; }
  stack::tuple* tuple() const { return tuple_; }
  void set_tuple(stack::tuple* t) { tuple_ = t; }

 private:
  friend PacketBuffer* NewPacketBuffer(PacketBufferParams params);
  friend class PacketHeader;
  friend class PacketData;
  friend class Range;
  friend PacketBuffer* NewRecord();
  friend void ReleaseRecord(PacketBuffer* pk);
  friend struct pkg::state::TypeOfImpl<PacketBuffer>;  // its saved-state record

  struct headerInfo {
    int offset = 0;
    int length = 0;
  };

  PacketBuffer() = default;
  ~PacketBuffer() = default;

  int dataOffset() const { return reserved_ + consumed_; }
  std::span<uint8_t> headerView(headerType t);
  std::span<uint8_t> push(headerType t, int size);
  std::pair<std::span<uint8_t>, bool> consume(headerType t, int size);
  void Release();

  std::atomic<int64_t> refs_{1};
  buffer::Buffer buf_;
  int reserved_ = 0;
  int pushed_ = 0;
  int consumed_ = 0;
  headerInfo headers_[numHeaderType];
  bool snat_done_ = false;
  bool dnat_done_ = false;
  stack::tuple* tuple_ = nullptr;
  std::function<void()> on_release_;
};

// One reference to a packet, dropped on destruction: the RAII form of IncRef/DecRef.
//
//   PacketRef copy = PacketRef::Adopt(pkt->Clone());   // takes over the reference Clone gave
//   if (!Send(copy.get())) return;                     // dropped on every path
//   queue.push_back(copy.release());                   // or handed on by hand
class PacketRef {
 public:
  PacketRef() = default;
  // Takes over one reference the caller already holds.
  static PacketRef Adopt(PacketBuffer* p) { return PacketRef(p); }
  // Takes a new reference.
  static PacketRef Share(PacketBuffer* p) { return PacketRef(p ? p->IncRef() : nullptr); }
  PacketRef(PacketRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PacketRef& operator=(PacketRef&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  PacketRef(const PacketRef&) = delete;
  PacketRef& operator=(const PacketRef&) = delete;
  ~PacketRef() { reset(); }

  PacketBuffer* get() const { return p_; }
  PacketBuffer* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (p_ != nullptr) std::exchange(p_, nullptr)->DecRef();
  }
  // Gives the reference to the caller.
  PacketBuffer* release() { return std::exchange(p_, nullptr); }

 private:
  explicit PacketRef(PacketBuffer* p) : p_(p) {}
  PacketBuffer* p_ = nullptr;
};

// Appends the fragment's payload to the packet as PacketData::Merge does.
void MergeFragment(PacketBuffer* pkt, PacketBuffer* frag);

// A batch of packets; the list owns one reference per entry.
class PacketBufferList {
 public:
  // Takes over the caller's reference.
  void PushBack(PacketBuffer* pk) { pbs_.push_back(pk); }
  std::span<PacketBuffer* const> AsSlice() const { return pbs_; }
  int Len() const { return static_cast<int>(pbs_.size()); }
  // Drops each entry's reference and empties the list (keeping its capacity).
  void Reset();
  // Drops each entry's reference and leaves the list as it is (the caller discards it).
  void DecRef();

 private:
  friend struct pkg::state::TypeOfImpl<PacketBufferList>;  // its saved-state record
  std::vector<PacketBuffer*> pbs_;
};

// Pool allocations for packet records since the start (0 new ones in a steady state).
uint64_t PacketPoolAllocations();

}  // namespace pkg::tcpip::stack

#endif  // TAMS_PKG_TCPIP_STACK_PACKET_BUFFER_H_
