/*
 * Implements views as pooled records that move two cursors over a shared, counted chunk. Trimming,
 * capping and cloning touch only cursors and the count; Write, WriteAt, ReadFrom and
 * AvailableSlice first obtain a private chunk through MakeWritable or GrowCap, so clones keep
 * their bytes. Both of those may replace the chunk, which makes earlier spans and base pointers
 * stale. Release ends a view by dropping its reference and then recycling the record.
 */
#include "pkg/buffer/view.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "pkg/buffer/pool.h"
#include "pkg/fatal/fatal.h"

namespace pkg::buffer {

using internal::Chunk;

namespace {

BlockPool* ViewPool() {
  static BlockPool* pool = BlockPool::Create(sizeof(View), 4096);
  return pool;
}

}  // namespace

View* NewViewInternal(int64_t capacity, bool zero) {
  void* mem = ViewPool()->Take();
  View* v = new (mem) View();
  v->chunk_ = internal::NewChunk(capacity, zero);
  return v;
}

View* NewView(int64_t capacity) { return NewViewInternal(capacity, /*zero=*/true); }

View* NewViewSize(int64_t size) {
  View* v = NewViewInternal(size, /*zero=*/true);
  v->Grow(size);
  return v;
}

View* NewViewForOverwrite(int64_t size) {
  View* v = NewViewInternal(size, /*zero=*/false);
  v->Grow(size);
  return v;
}

View* NewViewWithData(std::span<const uint8_t> data) {
  View* v = NewViewInternal(static_cast<int64_t>(data.size()), /*zero=*/false);
  if (!data.empty()) std::memcpy(v->BasePtr(), data.data(), data.size());
  v->Grow(static_cast<int64_t>(data.size()));
  // The room after the data is never read before it is written, except through Grow, which
  // promises zero bytes in a fresh chunk.
  std::memset(v->BasePtr() + data.size(), 0, static_cast<size_t>(v->AvailableSize()));
  return v;
}

uint64_t ViewPoolAllocations() { return ViewPool()->allocations(); }

View* View::Clone() {
  chunk_->IncRef();
  void* mem = ViewPool()->Take();
  View* v = new (mem) View();
  v->chunk_ = chunk_;
  v->read_ = read_;
  v->write_ = write_;
  return v;
}

void View::Release() {
  // The chunk goes first because its pointer lives in the record; after Give, the record's memory
  // may already be in use for another view.
  chunk_->DecRef();
  this->~View();
  ViewPool()->Give(this);
}

void View::TrimFront(int64_t n) {
  if (n < 0 || n > Size()) Fatal("cannot trim past the end of a view");
  read_ += static_cast<int>(n);
}

void View::UntrimFront(int n) {
  if (n < 0 || n > read_) Fatal("cannot untrim past the start of a view");
  read_ -= n;
}

void View::CapLength(int64_t n) {
  if (n < 0) Fatal("n must be >= 0");
  // With read 14 and write 114, n = 60 sets write to 74; an n of Size() or more changes nothing.
  if (n < Size()) write_ = read_ + static_cast<int>(n);
}

void View::Grow(int64_t n) {
  if (n < 0) Fatal("n must be >= 0");
  if (write_ + n > chunk_->capacity) GrowCap(n);
  write_ += static_cast<int>(n);
}

void View::GrowCap(int64_t n) {
  const int size = Size();
  // Adds n to the old capacity, not to the data size, so n more bytes fit wherever the write
  // cursor stood: a full 2048-byte chunk with n = 1 asks for 2049 and gets 4096.
  Chunk* c = internal::NewChunk(n + chunk_->capacity, /*zero=*/false);
  if (size > 0) std::memcpy(c->data(), chunk_->data() + read_, static_cast<size_t>(size));
  // Bytes after the data read as zero, as in a fresh chunk.
  std::memset(c->data() + size, 0, static_cast<size_t>(c->capacity - size));
  // Dropped only after the copy, since this may be the last reference. The data now starts at 0,
  // so bytes trimmed earlier can no longer be untrimmed.
  chunk_->DecRef();
  chunk_ = c;
  read_ = 0;
  write_ = size;
}

void View::MakeWritable() {
  if (!chunk_->Shared()) return;
  Chunk* c = internal::CloneChunk(chunk_);
  chunk_->DecRef();
  chunk_ = c;
}

std::vector<uint8_t> View::ToSlice() const {
  auto s = AsSlice();
  return std::vector<uint8_t>(s.begin(), s.end());
}

IoResult View::Read(std::span<uint8_t> dst) {
  // Tested first, so an empty destination gives (0, ok) even on an empty view.
  if (dst.empty()) return MakeResult(0);
  if (Size() == 0) return MakeResult(0, IoError::kEndOfData);
  const int n = std::min<int64_t>(Size(), static_cast<int64_t>(dst.size()));
  std::memcpy(dst.data(), chunk_->data() + read_, static_cast<size_t>(n));
  read_ += n;
  return MakeResult(n);
}

ByteResult View::ReadByte() {
  if (Size() == 0) return {.byte = 0, .err = IoError::kEndOfData};
  return {.byte = chunk_->data()[read_++], .err = IoError::kNone};
}

IoResult View::WriteTo(Writer& w) {
  if (Size() == 0) return MakeResult(0);
  const int size = Size();
  IoResult r = w.Write(AsSlice());
  if (r.n > static_cast<size_t>(size)) Fatal("cannot trim past the end of a view");
  // Consumes what the sink took before looking at its error, so a retry resumes at the first byte
  // not taken.
  read_ += static_cast<int>(r.n);
  if (r.err != IoError::kNone) return r;
  if (r.n != static_cast<size_t>(size)) return {r.n, IoError::kShortWrite};
  return r;
}

IoResult View::ReadAt(std::span<uint8_t> dst, int64_t off) const {
  if (off < 0 || off > Size()) return {0, IoError::kOther, ERANGE};
  const int64_t n = std::min<int64_t>(Size() - off, static_cast<int64_t>(dst.size()));
  if (n > 0) std::memcpy(dst.data(), chunk_->data() + read_ + off, static_cast<size_t>(n));
  return MakeResult(n);
}

IoResult View::Write(std::span<const uint8_t> src) {
  const int64_t len = static_cast<int64_t>(src.size());
  if (AvailableSize() < len) {
    // The new chunk has no other holder, so this path needs no MakeWritable.
    GrowCap(len - AvailableSize());
  } else {
    MakeWritable();
  }
  const int64_t n = std::min<int64_t>(AvailableSize(), len);
  if (n > 0) std::memcpy(chunk_->data() + write_, src.data(), static_cast<size_t>(n));
  write_ += static_cast<int>(n);
  if (n < len) return MakeResult(n, IoError::kShortWrite);
  return MakeResult(n);
}

IoResult View::ReadFrom(Reader& r) {
  MakeWritable();
  int64_t total = 0;
  for (;;) {
    // The empty probe lets an exhausted source end the loop before a full view grows for nothing.
    IoResult probe = r.Read(std::span<uint8_t>());
    if (probe.err == IoError::kEndOfData) return MakeResult(total);
    if (Full()) GrowCap(512);
    IoResult got = r.Read(AvailableSlice());
    if (got.n > static_cast<size_t>(AvailableSize())) Fatal("reader returned an invalid count");
    // Counted before the error checks, so bytes delivered together with an error or end of data
    // are kept.
    write_ += static_cast<int>(got.n);
    total += static_cast<int64_t>(got.n);
    if (got.err == IoError::kEndOfData) return MakeResult(total);
    if (got.err != IoError::kNone) return MakeResult(total, got.err, got.sys_errno);
  }
}

IoResult View::WriteAt(std::span<const uint8_t> src, int64_t off) {
  if (off < 0 || off > Size()) return {0, IoError::kOther, ERANGE};
  MakeWritable();
  const int64_t len = static_cast<int64_t>(src.size());
  // Bounded by the readable bytes, not the capacity: 4 bytes at offset 8 of a 10-byte view store 2
  // and report a short write.
  const int64_t n = std::min<int64_t>(len, Size() - off);
  if (n > 0) std::memcpy(chunk_->data() + read_ + off, src.data(), static_cast<size_t>(n));
  if (n < len) return MakeResult(n, IoError::kShortWrite);
  return MakeResult(n);
}

std::span<uint8_t> View::AvailableSlice() {
  // Must run before the pointer is taken, as it may swap the chunk. The write cursor does not move
  // here; ReadFrom advances it by the count it got.
  MakeWritable();
  return std::span<uint8_t>(chunk_->data() + write_, AvailableSize());
}

}  // namespace pkg::buffer
