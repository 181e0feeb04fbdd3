// File: pkg/buffer/buffer.h
//
// Buffer: an ordered chain of views with a running total size, the payload store of every packet.
// It is cut, joined, cloned, checksummed and read without copying bytes wherever the layout
// allows.
//
//   Buffer b = Buffer::MakeWithData(bytes);   // one view holding a copy
//   b.Append(NewViewWithData(more));          // folded into spare room of the last view
//   auto hdr = b.PullUp(0, 20);               // contiguous bytes [0, 20), merging views if needed
//   if (!hdr) return;                         // fewer than 20 bytes
//   Buffer c = b.Clone();                     // shares the chunks; writes copy first
//   b.TrimFront(20);
//   uint16_t sum = c.Checksum(0);
//
// Invariants: Size() equals the sum of the sizes of the views; no linked view is empty.
//
// Ownership: a buffer owns every view linked into it; Append, Prepend and MakeWithView take
// ownership of the view passed in (the caller must not use it afterwards). A Buffer is move-only;
// its destructor releases its views, and Release empties it for reuse. Spans returned by PullUp
// stay valid until the buffer changes.
//
// Errors: misuse (a negative length) is a fatal fault; sources' and sinks' errors are returned.
//
// Thread safety: a buffer belongs to one thread at a time; clones on other threads may share
// chunks (shared bytes are never written).
#ifndef TAMS_PKG_BUFFER_BUFFER_H_
#define TAMS_PKG_BUFFER_BUFFER_H_

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "pkg/buffer/view.h"
#include "pkg/io/io.h"

namespace pkg::buffer {

class BufferReader;

class Buffer {
 public:
  Buffer() = default;
  ~Buffer() { Release(); }
  Buffer(Buffer&& o) noexcept : head_(o.head_), tail_(o.tail_), size_(o.size_) {
    o.head_ = o.tail_ = nullptr;
    o.size_ = 0;
  }
  Buffer& operator=(Buffer&& o) noexcept {
    if (this != &o) {
      Release();
      head_ = o.head_;
      tail_ = o.tail_;
      size_ = o.size_;
      o.head_ = o.tail_ = nullptr;
      o.size_ = 0;
    }
    return *this;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // An empty buffer for empty input, else one view holding a copy of `data`.
  static Buffer MakeWithData(std::span<const uint8_t> data);
  // Takes ownership of `v`: null gives an empty buffer, an empty view is released.
  static Buffer MakeWithView(View* v);

  int64_t Size() const { return size_; }
  // Releases every view; the buffer may be used again.
  void Release();

  // Takes ownership of `v` and adds it at the end, first folding its bytes into the spare room of
  // the last view when that view's chunk is not shared.
  IoError Append(View* v);
  // Takes ownership of `v` and adds it at the front, first folding its trailing bytes into the
  // free room before the first view's data when that chunk is not shared.
  IoError Prepend(View* v);
  // Moves every view of `other` to the end of this buffer without copying; `other` is left empty.
  void Merge(Buffer* other);

  // Drops the first min(n, Size()) bytes.
  void TrimFront(int64_t n);
  // Cuts the buffer to at most n bytes; n < 0 is a fatal fault.
  void Truncate(int64_t n);
  // Grows the buffer to at least n bytes (the new bytes zeroed when `zero`); n < 0 is fatal.
  void GrowTo(int64_t n, bool zero);

  // Makes [off, off + len) contiguous and returns it; nullopt when the range reaches past the
  // end (or off < 0). A range inside one view is returned in place; otherwise the views it spans
  // are merged into one. len == 0 returns an empty span.
  std::optional<std::span<uint8_t>> PullUp(int64_t off, int64_t len) {
    // A packet's headers lie in its first view: every header a layer reads comes from here,
    // without a call.
    if (head_ != nullptr && off >= 0 && len > 0 && off + len <= head_->Size()) {
      return std::span<uint8_t>(head_->BasePtr() + head_->ReadOffset() + off,
                                static_cast<size_t>(len));
    }
    return pullUpSpanning(off, len);
  }

  // Like PullUp, but the caller may write the bytes: a shared chunk under them is copied first,
  // so that clones never see the write.
  std::optional<std::span<uint8_t>> PullUpWritable(int64_t off, int64_t len);

  // A copy of all bytes in order.
  std::vector<uint8_t> Flatten() const;
  // A shallow copy: one clone of each view, sharing the chunks.
  Buffer Clone() const;
  // A copy with chunks of its own.
  Buffer DeepClone() const;

  // Calls fn(View*) for each view with a temporary clone that is released afterwards.
  template <typename F>
  void Apply(F&& fn) const {
    for (View* v = head_; v != nullptr; v = v->Next()) {
      View* c = v->Clone();
      fn(c);
      c->Release();
    }
  }
  // The same over the bytes [off, off + len) only.
  template <typename F>
  void SubApply(int64_t off, int64_t len, F&& fn) const {
    for (View* v = head_; v != nullptr && len > 0; v = v->Next()) {
      if (off >= v->Size()) {
        off -= v->Size();
        continue;
      }
      View* c = v->Clone();
      c->TrimFront(off);
      off = 0;
      c->CapLength(len);
      fn(c);
      len -= c->Size();
      c->Release();
    }
  }

  // The one's-complement sum (not complemented) of the bytes from `off` to the end; 0 when
  // off >= Size().
  uint16_t Checksum(int64_t off) const;
  // Copies bytes from `off` without consuming them; EOF when the copy reaches the end.
  IoResult ReadAt(std::span<uint8_t> dst, int64_t off) const;
  // Appends up to `count` bytes read from `r` (in pooled pieces of at most 64 KiB). Stops with
  // (total, ok) at the source's end of data.
  IoResult WriteFromReader(Reader& r, int64_t count);
  // Writes up to `count` bytes from the front to `w` without consuming them.
  IoResult ReadToWriter(Writer& w, int64_t count) const;

  // Consuming reads from the front.
  IoResult Read(std::span<uint8_t> dst);
  ByteResult ReadByte();  // (0, kEndOfData) on an empty buffer
  BufferReader AsBufferReader();

  // The view list, for walking: Front()->Next() ...
  View* Front() const { return head_; }
  View* Back() const { return tail_; }
  int NumViews() const;
  // Checks the invariants (size, no empty view, links); for tests.
  bool CheckInvariantsForTesting() const;

 private:
  void PushBack(View* v);
  void PushFront(View* v);
  void InsertBefore(View* at, View* v);
  void Unlink(View* v);
  void RemoveView(View* v) {
    Unlink(v);
    v->Release();
  }

  std::optional<std::span<uint8_t>> pullUpSpanning(int64_t off, int64_t len);
  View* head_ = nullptr;
  View* tail_ = nullptr;
  int64_t size_ = 0;
};

// A Reader that consumes a buffer it does not own; Close releases the buffer.
class BufferReader : public Reader {
 public:
  explicit BufferReader(Buffer* b) : b_(b) {}
  IoResult Read(std::span<uint8_t> dst) override { return b_->Read(dst); }
  ByteResult ReadByte() { return b_->ReadByte(); }
  void Close() { b_->Release(); }
  int64_t Len() const { return b_->Size(); }

 private:
  Buffer* b_;
};

inline BufferReader Buffer::AsBufferReader() { return BufferReader(this); }

}  // namespace pkg::buffer

#endif  // TAMS_PKG_BUFFER_BUFFER_H_
