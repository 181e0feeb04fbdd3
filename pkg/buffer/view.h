// File: pkg/buffer/view.h
//
// View: a window with a read cursor and a write cursor over one reference-counted chunk of bytes.
// Several views may share one chunk (Clone); a view copies a shared chunk before it writes into
// it (copy-on-write), so a clone never sees another view's writes.
//
//   View* v = NewView(1500);                 // empty, capacity >= 1500 (a 2048-byte chunk)
//   v->Write(frame);                          // appends, growing the chunk when needed
//   View* c = v->Clone();                     // shares the chunk
//   c->TrimFront(14);                         // cursors only: no copy
//   c->Release();
//   v->Release();
//
// Chunks come in eleven pooled size classes of 64 << i bytes (64 B .. 64 KiB); a request takes
// the smallest class that holds it, and a request above 64 KiB gets an unpooled chunk of exactly
// that size. Every chunk handed out by NewView/NewViewSize is zero-filled. NewViewForOverwrite
// skips the zeroing for a caller that is about to overwrite the bytes (a link reading a frame
// into a 64 KiB view, then cutting it to the frame's length): its exposed bytes are unspecified
// until written.
//
// Invariant: 0 <= read <= write <= capacity; Size() = write - read.
//
// Ownership: views are pooled records handled by pointer. Whoever made a view (NewView*, Clone)
// owns it and must call Release exactly once; a released view must not be used. A Buffer owns
// the views linked into it.
//
// Errors: misuse (trimming past the end, a negative length) is a fatal fault. An offset outside
// [0, Size()] in ReadAt/WriteAt returns IoError::kOther with sys_errno ERANGE; short writes return
// IoError::kShortWrite.
//
// Thread safety: a view belongs to one thread at a time. Views on different threads may share a
// chunk: its count is atomic and shared bytes are never written.
#ifndef TAMS_PKG_BUFFER_VIEW_H_
#define TAMS_PKG_BUFFER_VIEW_H_

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "pkg/buffer/chunk.h"
#include "pkg/io/io.h"

namespace pkg::state {
template <typename T>
struct TypeOfImpl;
}  // namespace pkg::state

namespace pkg::buffer {

using io::IoError;
using io::IoResult;
using io::Reader;
using io::Writer;

// The result of a one-byte consuming read: the byte, or kEndOfData (byte 0) when nothing was left.
struct ByteResult {
  uint8_t byte = 0;
  IoError err = IoError::kNone;
};

class View;

// An IoResult from a signed count (never negative here).
inline IoResult MakeResult(int64_t n, IoError err = IoError::kNone, int sys_errno = 0) {
  return IoResult{static_cast<size_t>(n), err, sys_errno};
}

// A sink that takes whole views without copying their bytes (the packet buffer's ReadTo hands
// such a writer a clone of each view).
class ViewWriter : public Writer {
 public:
  // Takes ownership of `v` whatever the result; returns the count of bytes taken.
  virtual IoResult WriteView(View* v) = 0;
};

// An empty view on a new chunk of at least `capacity` bytes (cursors at 0); with `zero` false
// the chunk's bytes are unspecified.
View* NewViewInternal(int64_t capacity, bool zero);
// An empty view on a new chunk of at least `capacity` bytes (cursors at 0).
View* NewView(int64_t capacity);
// A view holding `size` zero bytes, ready to be overwritten.
View* NewViewSize(int64_t size);
// Like NewViewSize, but the `size` bytes are unspecified: the caller overwrites them or cuts the
// view (CapLength) before anything reads them.
View* NewViewForOverwrite(int64_t size);
// A view holding a copy of `data`.
View* NewViewWithData(std::span<const uint8_t> data);

class View {
 public:
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // A new view on the same chunk with the same cursors.
  View* Clone();
  // Drops the chunk reference and returns the record to its pool.
  void Release();
  // Both cursors to 0.
  void Reset() { read_ = write_ = 0; }

  bool Full() const { return write_ == chunk_->capacity; }
  int Capacity() const { return chunk_->capacity; }
  int Size() const { return write_ - read_; }
  int AvailableSize() const { return chunk_->capacity - write_; }
  // True when another view holds this view's chunk.
  bool Shared() const { return chunk_->Shared(); }

  // Advances the read cursor by n; past the write cursor is a fatal fault.
  void TrimFront(int64_t n);
  // write := read + min(Size(), n); n < 0 is a fatal fault.
  void CapLength(int64_t n);
  // Makes n more bytes readable after the write cursor, growing the chunk when needed. The bytes
  // are whatever the chunk holds there (zero in a fresh chunk).
  void Grow(int64_t n);

  // The readable bytes, not copied; valid until the view changes. Empty when Size() is 0.
  std::span<uint8_t> AsSlice() {
    return Size() == 0 ? std::span<uint8_t>() : std::span<uint8_t>(chunk_->data() + read_, Size());
  }
  std::span<const uint8_t> AsSlice() const {
    return Size() == 0 ? std::span<const uint8_t>()
                       : std::span<const uint8_t>(chunk_->data() + read_, Size());
  }
  // A copy of the readable bytes.
  std::vector<uint8_t> ToSlice() const;
  // The chunk's first byte.
  uint8_t* BasePtr() { return chunk_->data(); }

  // Consuming read: copies min(Size(), dst.size()) bytes and advances the read cursor.
  // (0, EOF) on an empty view, (0, ok) into an empty destination.
  IoResult Read(std::span<uint8_t> dst);
  ByteResult ReadByte();
  // Writes all readable bytes to `w` in one call and advances the read cursor by what it took.
  IoResult WriteTo(Writer& w);
  // Copies bytes from offset `off` (0 <= off <= Size()) without consuming them.
  IoResult ReadAt(std::span<uint8_t> dst, int64_t off) const;
  // Appends `src`, growing the chunk when the room is short; copies a shared chunk first.
  IoResult Write(std::span<const uint8_t> src);
  // Appends everything `r` yields until its end of data (growing by 512 bytes when full).
  IoResult ReadFrom(Reader& r);
  // Overwrites bytes from offset `off` (0 <= off <= Size()); never grows.
  IoResult WriteAt(std::span<const uint8_t> src, int64_t off);
  // The room after the write cursor, copying a shared chunk first.
  std::span<uint8_t> AvailableSlice();
  // Copies the chunk if it is shared, so that this view may write into its bytes.
  void MakeWritable();

  // Links of the buffer list this view is in (null when unlinked).
  View* Next() const { return next_; }
  View* Prev() const { return prev_; }

  // Read and write cursors, as offsets into the chunk.
  int ReadOffset() const { return read_; }
  int WriteOffset() const { return write_; }
  // Moves the read cursor back by n into bytes before it (0 <= n <= ReadOffset()).
  void UntrimFront(int n);

 private:
  friend class Buffer;
  friend struct pkg::state::TypeOfImpl<View>;  // its saved-state record
  friend View* NewViewInternal(int64_t capacity, bool zero);
  View() = default;
  ~View() = default;

  void GrowCap(int64_t n);
  void SetChunk(internal::Chunk* c) { chunk_ = c; }

  View* next_ = nullptr;
  View* prev_ = nullptr;
  int read_ = 0;
  int write_ = 0;
  internal::Chunk* chunk_ = nullptr;
};

// Pool allocations for view records since the start (diagnostics and benchmarks).
uint64_t ViewPoolAllocations();

}  // namespace pkg::buffer

#endif  // TAMS_PKG_BUFFER_VIEW_H_
