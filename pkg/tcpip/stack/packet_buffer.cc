/*
 * Keeps a network packet as one buffer laid out as unused header room, pushed headers, consumed
 * headers and payload, and tracks the boundaries with reserved_, pushed_ and consumed_. Outgoing
 * packets reserve room and push headers backwards into it, innermost first; incoming packets
 * consume headers forwards from the data. Header offsets are relative to reserved_, so both
 * directions share one table. PacketHeader, PacketData and Range are handles that work on the
 * packet's own buffer. Records come from a pool and return there when the last reference is
 * dropped.
 */
#include "pkg/tcpip/stack/packet_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "pkg/buffer/pool.h"
#include "pkg/fatal/fatal.h"

namespace pkg::tcpip::stack {

using buffer::Buffer;
using buffer::View;

namespace {

buffer::BlockPool* RecordPool() {
  static buffer::BlockPool* pool = buffer::BlockPool::Create(sizeof(PacketBuffer), 4096);
  return pool;
}

}  // namespace

// The pool hands out raw memory, so the object is constructed in place; ReleaseRecord must run the
// destructor by hand before giving the block back.
PacketBuffer* NewRecord() {
  void* mem = RecordPool()->Take();
  return new (mem) PacketBuffer();
}

void ReleaseRecord(PacketBuffer* pk) {
  pk->~PacketBuffer();
  RecordPool()->Give(pk);
}

uint64_t PacketPoolAllocations() { return RecordPool()->allocations(); }

std::string HeaderTypeString(int t) {
  switch (t) {
    case virtioNetHeader:
      return "virtioNetHeader";
    case linkHeader:
      return "linkHeader";
    case networkHeader:
      return "networkHeader";
    case transportHeader:
      return "transportHeader";
  }
  return "headerType(" + std::to_string(t) + ")";
}

PacketBuffer* NewPacketBuffer(PacketBufferParams params) {
  PacketBuffer* pk = NewRecord();
  // The room goes in before the payload, so the payload starts at offset reserved_.
  if (params.ReserveHeaderBytes != 0) {
    Buffer room = Buffer::MakeWithView(buffer::NewViewSize(params.ReserveHeaderBytes));
    pk->buf_.Merge(&room);
    pk->reserved_ = params.ReserveHeaderBytes;
  }
  if (params.Payload.Size() > 0) pk->buf_.Merge(&params.Payload);
  params.Payload.Release();
  pk->NetworkPacketInfo.IsForwardedPacket = params.IsForwardedPacket;
  pk->on_release_ = std::move(params.OnRelease);
  return pk;
}

// Relaxed order is enough because the caller already holds a reference. Only the low 32 bits are
// the real count; a result of 1 there means the count was 0 and the packet was already dead, which
// is fatal.
PacketBuffer* PacketBuffer::IncRef() {
  const int64_t v = refs_.fetch_add(1, std::memory_order_relaxed) + 1;
  if ((v & 0xffffffff) <= 1) {
    Fatal("Incrementing non-positive count %p on stack.PacketBuffer", static_cast<void*>(this));
  }
  return this;
}

// Takes a reference only if the packet is still alive. It first adds a speculative unit in the
// upper 32 bits, which leaves the real count in the low half untouched, then inspects that half.
// With a count of 1 the low half reads 1, and one atomic add swaps the speculative unit for a real
// reference, giving 2. With a count of 0 the unit is taken back and the call fails.
bool PacketBuffer::TryIncRef() {
  constexpr int64_t kSpeculative = int64_t{1} << 32;
  const int64_t v = refs_.fetch_add(kSpeculative, std::memory_order_acquire) + kSpeculative;
  if ((v & 0xffffffff) != 0) {
    refs_.fetch_add(1 - kSpeculative, std::memory_order_relaxed);
    return true;
  }
  refs_.fetch_sub(kSpeculative, std::memory_order_relaxed);
  return false;
}

void PacketBuffer::DecRef() {
  const int64_t v = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  // The bit 31 test catches an underflow of the low half that a speculative unit would hide:
  // 0x100000000 - 1 is 0xffffffff, which is positive as a 64-bit value.
  if (v < 0 || (v & 0x80000000)) {
    Fatal("Decrementing non-positive ref count %p, owned by stack.PacketBuffer",
          static_cast<void*>(this));
  }
  if (v == 0) Release();
}

// The callback is moved out and run first, while the packet still holds its bytes. The record goes
// back to the pool last, so nothing may touch the packet after that.
void PacketBuffer::Release() {
  if (on_release_) {
    std::function<void()> f = std::move(on_release_);
    on_release_ = nullptr;
    f();
  }
  buf_.Release();
  ReleaseRecord(this);
}

std::vector<std::span<const uint8_t>> PacketBuffer::AsSlices() const {
  std::vector<std::span<const uint8_t>> out;
  ForEachSlice([&out](std::span<const uint8_t> s) { out.push_back(s); });
  return out;
}

// Drops only the unused room, so pushed headers stay in the result: with 60 bytes reserved and 40
// pushed, 20 are trimmed.
Buffer PacketBuffer::ToBuffer() const {
  Buffer b = buf_.Clone();
  b.TrimFront(reserved_ - pushed_);
  return b;
}

View* PacketBuffer::ToView() const {
  View* v = buffer::NewView(buf_.Size());
  const int64_t start = reserved_ - pushed_;
  buf_.SubApply(start, buf_.Size() - start, [v](View* piece) { v->Write(piece->AsSlice()); });
  return v;
}

// Chooses by the NetworkProtocolNumber field, not by the header bytes, so that field must be set
// first; any value other than IPv4 or IPv6 is fatal.
header::Network PacketBuffer::Network() {
  switch (NetworkProtocolNumber) {
    case 0x0800:
      return header::Network::OfIPv4(NetworkHeader().Slice());
    case 0x86dd:
      return header::Network::OfIPv6(NetworkHeader().Slice());
  }
  Fatal("unknown network protocol number %u", NetworkProtocolNumber);
}

// Allowed only while no room is reserved. Prepending moves existing bytes back by n, and raising
// reserved_ by the same amount keeps already consumed headers, whose offsets are relative to it,
// in the right place.
void PacketBuffer::ReserveHeaderBytes(int n) {
  if (reserved_ != 0) {
    Fatal("ReserveHeaderBytes(...) called on packet with reserved=%d, want reserved=0", reserved_);
  }
  reserved_ = n;
  buf_.Prepend(buffer::NewViewSize(n));
}

// PullUp makes the header contiguous even if it spans several views. A header that was not set, or
// has length 0, gives an empty span instead of a failure.
std::span<uint8_t> PacketBuffer::headerView(headerType t) {
  const headerInfo& h = headers_[t];
  if (h.length == 0) return {};
  auto got = buf_.PullUp(reserved_ + h.offset, h.length);
  if (!got) Fatal("PullUp failed");
  return *got;
}

// Claims the size bytes just before the headers already pushed. With 40 reserved, pushing 20
// records offset -20 and returns bytes 20 to 39; pushing 20 more under another type records -40
// and returns bytes 0 to 19. Misuse is fatal, including a push beyond the reserved room.
std::span<uint8_t> PacketBuffer::push(headerType t, int size) {
  if (t < 0 || t >= numHeaderType) Fatal("header type %d out of range", static_cast<int>(t));
  if (headers_[t].length > 0) {
    Fatal("push(%s, %d) called after previous push", HeaderTypeString(t).c_str(), size);
  }
  if (size < 0 || pushed_ + size > reserved_) {
    Fatal("push(%s, %d) overflows; pushed=%d reserved=%d", HeaderTypeString(t).c_str(), size,
          pushed_, reserved_);
  }
  pushed_ += size;
  headers_[t] = {-pushed_, size};
  if (size == 0) return {};
  // The room may be shared with a clone (which sees these bytes as its own room or headers):
  // copy it before handing out bytes to write.
  auto got = buf_.PullUpWritable(reserved_ - pushed_, size);
  if (!got) Fatal("PullUp failed");
  return *got;
}

// Marks the next size bytes of data as header t. From a fresh packet, consuming 14 and then 20
// bytes records offsets 0 and 14. If the data is too short it returns false and changes nothing,
// so the caller can drop the packet.
std::pair<std::span<uint8_t>, bool> PacketBuffer::consume(headerType t, int size) {
  if (t < 0 || t >= numHeaderType) Fatal("header type %d out of range", static_cast<int>(t));
  if (headers_[t].length > 0) {
    Fatal("consume must not be called twice: type %s", HeaderTypeString(t).c_str());
  }
  if (size < 0 || dataOffset() + static_cast<int64_t>(size) > buf_.Size()) return {{}, false};
  headers_[t] = {consumed_, size};
  consumed_ += size;
  return {headerView(t), true};
}

// The clone gets its own record and header table. The release callback is not copied, so it runs
// only for the original.
PacketBuffer* PacketBuffer::Clone() {
  PacketBuffer* c = NewRecord();
  c->buf_ = buf_.Clone();
  c->reserved_ = reserved_;
  c->pushed_ = pushed_;
  c->consumed_ = consumed_;
  std::copy(std::begin(headers_), std::end(headers_), c->headers_);
  c->Hash = Hash;
  c->Owner = Owner;
  c->GSOOptions = GSOOptions;
  c->NetworkProtocolNumber = NetworkProtocolNumber;
  c->TransportProtocolNumber = TransportProtocolNumber;
  c->snat_done_ = snat_done_;
  c->dnat_done_ = dnat_done_;
  c->PktType = PktType;
  c->NICID = NICID;
  c->RXChecksumValidated = RXChecksumValidated;
  c->NetworkPacketInfo = NetworkPacketInfo;
  c->tuple_ = tuple_;
  return c;
}

// Turns a sent packet into one that looks just received. Pushed headers become plain data: 60
// reserved with 40 pushed gives 20 reserved, and the headers can then be consumed again. The
// header table and protocol numbers are not carried over.
PacketBuffer* PacketBuffer::CloneToInbound() {
  PacketBuffer* c = NewRecord();
  c->buf_ = buf_.Clone();
  c->reserved_ = reserved_ - pushed_;
  c->tuple_ = tuple_;
  return c;
}

// Copies the bytes from the network header on, so a link header is left behind, and puts reserve
// bytes of new room before them. The network header must be consumed before the transport header,
// since each consume takes bytes from the front of the data.
PacketBuffer* PacketBuffer::DeepCopyForForwarding(int reserve) {
  Buffer payload = BufferSince(NetworkHeader());
  PacketBuffer* n = NewPacketBuffer(
      {.ReserveHeaderBytes = reserve, .Payload = payload.DeepClone(), .IsForwardedPacket = true});
  payload.Release();
  const int nlen = headers_[networkHeader].length;
  if (nlen > 0 && !n->NetworkHeader().Consume(nlen).second) {
    Fatal("expected to consume network header %d bytes from new packet", nlen);
  }
  const int tlen = headers_[transportHeader].length;
  if (tlen > 0 && !n->TransportHeader().Consume(tlen).second) {
    Fatal("expected to consume transport header %d bytes from new packet", tlen);
  }
  n->NetworkProtocolNumber = NetworkProtocolNumber;
  n->TransportProtocolNumber = TransportProtocolNumber;
  n->tuple_ = tuple_;
  return n;
}

namespace {

// Adds the lengths of all lower-numbered header types to the first used offset. With 60 reserved,
// 40 pushed and one such header of 20 bytes, the result is 20 + 20 = 40.
int HeaderStart(const PacketBuffer& pk, headerType t, int reserved_minus_pushed) {
  int start = reserved_minus_pushed;
  for (int i = 0; i < t; i++) start += pk.HeaderInfoForTesting(static_cast<headerType>(i)).second;
  return start;
}

}  // namespace

// Copies the bytes into a new view, whereas BufferSince returns a trimmed clone of the buffer.
View* PacketBuffer::PayloadSince(PacketHeader h) {
  const int start = HeaderStart(*this, h.typ_, reserved_ - pushed_);
  View* v = buffer::NewView(buf_.Size() - start);
  buf_.SubApply(start, buf_.Size() - start, [v](View* piece) { v->Write(piece->AsSlice()); });
  return v;
}

Buffer PacketBuffer::BufferSince(PacketHeader h) {
  const int start = HeaderStart(*this, h.typ_, reserved_ - pushed_);
  Buffer b = buf_.Clone();
  b.TrimFront(start);
  return b;
}

// PacketHeader

std::span<uint8_t> PacketHeader::Slice() const { return pk_->headerView(typ_); }

View* PacketHeader::View() const {
  std::span<uint8_t> s = Slice();
  if (s.empty()) return nullptr;
  // Find the view holding the (contiguous) header and share its chunk.
  const auto [offset, length] = pk_->HeaderInfoForTesting(typ_);
  // Slice has already made the header contiguous, so the view containing its first byte holds all
  // of it; at counts down to the offset within that view.
  int64_t at = pk_->reserved_ + offset;
  for (buffer::View* v = pk_->buf_.Front(); v != nullptr; v = v->Next()) {
    if (at < v->Size()) {
      buffer::View* c = v->Clone();
      c->TrimFront(at);
      c->CapLength(length);
      return c;
    }
    at -= v->Size();
  }
  return nullptr;
}

std::span<uint8_t> PacketHeader::Push(int size) { return pk_->push(typ_, size); }

std::pair<std::span<uint8_t>, bool> PacketHeader::Consume(int size) {
  return pk_->consume(typ_, size);
}

// PacketData

int PacketData::Size() const { return static_cast<int>(pk_->buf_.Size()) - pk_->dataOffset(); }

std::pair<std::span<uint8_t>, bool> PacketData::PullUp(int n) {
  auto got = pk_->buf_.PullUp(pk_->dataOffset(), n);
  if (!got) return {{}, false};
  return {*got, true};
}

std::pair<std::span<uint8_t>, bool> PacketData::PullUpWritable(int n) {
  auto got = pk_->buf_.PullUpWritable(pk_->dataOffset(), n);
  if (!got) return {{}, false};
  return {*got, true};
}

// Moves the data start forward without recording a header; the bytes stay in the buffer.
std::pair<std::span<uint8_t>, bool> PacketData::Consume(int n) {
  auto r = PullUp(n);
  if (r.second) pk_->consumed_ += n;
  return r;
}

void PacketData::CapLength(int n) {
  if (n < 0) Fatal("length < 0");
  pk_->buf_.Truncate(pk_->dataOffset() + static_cast<int64_t>(n));
}

// Cuts the payload off, trims a clone of it and joins it back, so the header room and headers in
// front keep their offsets.
void PacketData::TrimFront(int n) {
  Buffer payload = ToBuffer();
  payload.TrimFront(n);
  pk_->buf_.Truncate(pk_->dataOffset());
  pk_->buf_.Merge(&payload);
}

Buffer PacketData::ToBuffer() const {
  Buffer b = pk_->buf_.Clone();
  b.TrimFront(pk_->dataOffset());
  return b;
}

Range PacketData::AsRange() const { return Range(pk_, pk_->dataOffset(), Size()); }

void PacketData::AppendView(buffer::View* v) { pk_->buf_.Append(v); }

void PacketData::MergeBuffer(Buffer* b) { pk_->buf_.Merge(b); }

// Strips the other packet's room and headers first so that only its payload is joined on. Its
// reference count is untouched, so the caller still has to drop it.
void PacketData::Merge(PacketData other) {
  other.pk_->buf_.TrimFront(other.pk_->dataOffset());
  pk_->buf_.Merge(&other.pk_->buf_);
}

// Moves at most n bytes from the front of src: asking for 1500 when src holds 600 moves 600,
// returns 600 and leaves src empty.
int PacketData::ReadFrom(Buffer* src, int n) {
  const int count = static_cast<int>(std::min<int64_t>(n, src->Size()));
  Buffer part = src->Clone();
  part.Truncate(count);
  pk_->buf_.Merge(&part);
  src->TrimFront(count);
  return count;
}

void PacketData::ReadFromPacketData(PacketData other, int n) {
  Buffer b = other.ToBuffer();
  const int count = static_cast<int>(std::min<int64_t>(n, b.Size()));
  b.Truncate(count);
  pk_->buf_.Merge(&b);
  other.TrimFront(count);
}

io::IoResult PacketData::ReadTo(io::Writer& w, bool peek) {
  buffer::ViewWriter* vw = dynamic_cast<buffer::ViewWriter*>(&w);
  size_t done = 0;
  io::IoResult err{};
  bool stop = false;
  pk_->buf_.SubApply(pk_->dataOffset(), Size(), [&](buffer::View* v) {
    // Later pieces are still visited after a failure, so they must be skipped here.
    if (stop) return;
    io::IoResult r;
    const size_t size = static_cast<size_t>(v->Size());
    if (vw != nullptr) {
      r = vw->WriteView(v->Clone());
    } else {
      r = w.Write(v->AsSlice());
    }
    // Bytes accepted before an error count towards the result too.
    done += r.n;
    if (r.err != io::IoError::kNone) {
      err = r;
      stop = true;
      return;
    }
    if (r.n != size) {
      Fatal("io.Writer.Write succeeded with incomplete write: %zu != %zu", r.n, size);
    }
  });
  if (!peek) pk_->buf_.TrimFront(static_cast<int64_t>(done));
  return {done, err.err, err.sys_errno};
}

uint16_t PacketData::Checksum() const { return pk_->buf_.Checksum(pk_->dataOffset()); }

uint16_t PacketData::ChecksumAtOffset(int offset) const {
  return pk_->buf_.Checksum(pk_->dataOffset() + static_cast<int64_t>(offset));
}

void MergeFragment(PacketBuffer* pkt, PacketBuffer* frag) { pkt->Data().Merge(frag->Data()); }

// Range

Range Range::SubRange(int n) const {
  if (n > length_) return Range(pk_, 0, 0);
  return Range(pk_, offset_ + n, length_ - n);
}

Range Range::Capped(int n) const {
  if (n >= length_) return *this;
  return Range(pk_, offset_, std::max(n, 0));
}

std::vector<uint8_t> Range::ToSlice() const {
  std::vector<uint8_t> out;
  if (length_ == 0) return out;
  out.resize(static_cast<size_t>(length_));
  pk_->buf_.ReadAt(out, offset_);
  return out;
}

buffer::View* Range::ToView() const {
  if (length_ == 0) return nullptr;
  std::vector<uint8_t> bytes = ToSlice();
  return buffer::NewViewWithData(bytes);
}

// PacketBufferList

void PacketBufferList::Reset() {
  for (PacketBuffer* pk : pbs_) pk->DecRef();
  pbs_.clear();
}

// The entries stay in the list here, so a Reset afterwards would drop a second reference for each.
void PacketBufferList::DecRef() {
  for (PacketBuffer* pk : pbs_) pk->DecRef();
}

}  // namespace pkg::tcpip::stack
