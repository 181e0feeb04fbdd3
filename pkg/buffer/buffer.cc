/*
 * Keeps packet bytes as a doubly linked chain of views over chunks that clones may share, and
 * cuts, joins, sums and copies them. PushBack and PushFront add to size_, while InsertBefore and
 * Unlink leave it to their callers. Bytes are written into an existing chunk only when its view
 * reports that it is not shared; otherwise a new view is linked or the chunk is copied first. Data
 * comes in through WriteFromReader or as ready views, and goes out by consuming reads, by copies
 * or through temporary clones.
 */
#include "pkg/buffer/buffer.h"

#include <algorithm>
#include <cstring>

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/checksum/checksum.h"

namespace pkg::buffer {

namespace {

// Reads at most `n` bytes from `r`, then answers end of data (also to an empty probe read).
class LimitedReader : public Reader {
 public:
  LimitedReader(Reader& r, int64_t n) : r_(r), n_(n) {}
  IoResult Read(std::span<uint8_t> dst) override {
    if (n_ <= 0) return MakeResult(0, IoError::kEndOfData);
    // Cuts the request so that r_ is not drained beyond the limit: with n_ at 3 and room for 10,
    // it is asked for 3.
    if (static_cast<int64_t>(dst.size()) > n_) dst = dst.first(static_cast<size_t>(n_));
    IoResult got = r_.Read(dst);
    n_ -= static_cast<int64_t>(got.n);
    return got;
  }

 private:
  Reader& r_;
  int64_t n_;
};

}  // namespace

Buffer Buffer::MakeWithData(std::span<const uint8_t> data) {
  Buffer b;
  if (data.empty()) return b;
  b.PushBack(NewViewWithData(data));
  return b;
}

Buffer Buffer::MakeWithView(View* v) {
  Buffer b;
  if (v == nullptr) return b;
  if (v->Size() == 0) {
    v->Release();
    return b;
  }
  v->next_ = v->prev_ = nullptr;
  b.PushBack(v);
  return b;
}

void Buffer::PushBack(View* v) {
  v->next_ = nullptr;
  v->prev_ = tail_;
  if (tail_ != nullptr) {
    tail_->next_ = v;
  } else {
    head_ = v;
  }
  tail_ = v;
  size_ += v->Size();
}

void Buffer::PushFront(View* v) {
  v->prev_ = nullptr;
  v->next_ = head_;
  if (head_ != nullptr) {
    head_->prev_ = v;
  } else {
    tail_ = v;
  }
  head_ = v;
  size_ += v->Size();
}

// Leaves size_ unchanged: pullUpSpanning swaps in a view holding the bytes of those it removes, so
// the total stays the same.
void Buffer::InsertBefore(View* at, View* v) {
  v->next_ = at;
  v->prev_ = at->prev_;
  if (at->prev_ != nullptr) {
    at->prev_->next_ = v;
  } else {
    head_ = v;
  }
  at->prev_ = v;
}

// Neither releases the view nor adjusts size_; RemoveView adds the release, and callers such as
// TrimFront subtract the size first, while it can still be read.
void Buffer::Unlink(View* v) {
  if (v->prev_ != nullptr) {
    v->prev_->next_ = v->next_;
  } else {
    head_ = v->next_;
  }
  if (v->next_ != nullptr) {
    v->next_->prev_ = v->prev_;
  } else {
    tail_ = v->prev_;
  }
  v->next_ = v->prev_ = nullptr;
}

void Buffer::Release() {
  View* v = head_;
  while (v != nullptr) {
    View* next = v->next_;
    v->next_ = v->prev_ = nullptr;
    v->Release();
    v = next;
  }
  head_ = tail_ = nullptr;
  size_ = 0;
}

IoError Buffer::Append(View* v) {
  if (v == nullptr) return {};
  if (v->Size() == 0) {
    v->Release();
    return {};
  }
  // A shared tail is left alone, since a clone may see the same chunk. With 10 bytes of room and a
  // 25-byte view, 10 are copied and the other 15 are linked as a view of their own.
  if (tail_ != nullptr && !tail_->Full() && !tail_->Shared()) {
    const int64_t n = std::min<int64_t>(tail_->AvailableSize(), v->Size());
    IoResult w = tail_->Write(v->AsSlice().first(static_cast<size_t>(n)));
    if (w.err != IoError::kNone) {
      v->Release();
      return w.err;  // not reachable: the room was measured
    }
    v->TrimFront(static_cast<int64_t>(w.n));
    size_ += static_cast<int64_t>(w.n);
    if (v->Size() == 0) {
      v->Release();
      return {};
    }
  }
  PushBack(v);
  return {};
}

IoError Buffer::Prepend(View* v) {
  if (v == nullptr) return {};
  if (v->Size() == 0) {
    v->Release();
    return {};
  }
  // read_ counts the free bytes before the data. With read_ at 8 and a 20-byte view, its last 8
  // bytes move to offset 0 and the first 12 are linked in front, so the order holds.
  if (head_ != nullptr && head_->read_ > 0 && !head_->Shared()) {
    const int k = std::min(head_->read_, v->Size());
    head_->read_ -= k;
    std::memcpy(head_->chunk_->data() + head_->read_, v->chunk_->data() + v->write_ - k,
                static_cast<size_t>(k));
    size_ += k;
    v->write_ -= k;
    if (v->Size() == 0) {
      v->Release();
      return {};
    }
  }
  PushFront(v);
  return {};
}

void Buffer::Merge(Buffer* other) {
  // Merging a buffer into itself would link the chain into a ring and then lose it, so nothing is
  // done.
  if (other == this || other->head_ == nullptr) return;
  if (tail_ == nullptr) {
    head_ = other->head_;
  } else {
    tail_->next_ = other->head_;
    other->head_->prev_ = tail_;
  }
  tail_ = other->tail_;
  size_ += other->size_;
  // The views now belong to this buffer; clearing the source keeps its destructor from releasing
  // them too.
  other->head_ = other->tail_ = nullptr;
  other->size_ = 0;
}

void Buffer::TrimFront(int64_t n) {
  if (n <= 0) return;
  n = std::min(n, size_);
  while (n > 0) {
    View* v = head_;
    // n was capped at size_, so running out of views means size_ and the chain disagree.
    if (v == nullptr) Fatal("advanceRead still has %lld bytes remaining", (long long)n);
    if (n < v->Size()) {
      v->TrimFront(n);
      size_ -= n;
      return;
    }
    n -= v->Size();
    size_ -= v->Size();
    RemoveView(v);
  }
}

void Buffer::Truncate(int64_t n) {
  if (n < 0) Fatal("negative length provided");
  while (size_ > n) {
    View* v = tail_;
    // The cut falls inside the last view only if the buffer without it is shorter than n. Sizes 10
    // and 10 cut to 15 take 5 off write_; cut to 10, the whole view goes.
    if (size_ - v->Size() < n) {
      v->write_ -= static_cast<int>(size_ - n);
      size_ = n;
      return;
    }
    size_ -= v->Size();
    RemoveView(v);
  }
}

void Buffer::GrowTo(int64_t n, bool zero) {
  if (n < 0) Fatal("negative length provided");
  while (size_ < n) {
    // A shared last view is never grown in place: its exposed bytes may belong to a clone's
    // window, so the new bytes go into a view of their own.
    if (tail_ == nullptr || tail_->Full() || tail_->Shared()) {
      View* v = NewView(n - size_);
      PushBack(v);
    }
    const int64_t k = std::min<int64_t>(n - size_, tail_->AvailableSize());
    if (zero) std::memset(tail_->chunk_->data() + tail_->write_, 0, static_cast<size_t>(k));
    tail_->Grow(k);
    size_ += k;
  }
}

std::optional<std::span<uint8_t>> Buffer::pullUpSpanning(int64_t off, int64_t len) {
  if (len == 0) return std::span<uint8_t>();
  // The end is tested by subtraction because off + len could overflow.
  if (off < 0 || len < 0 || off >= size_ || len > size_ - off) return std::nullopt;
  int64_t start = 0;
  View* v = head_;
  for (; v != nullptr; v = v->next_) {
    const int64_t end = start + v->Size();
    if (off < end) break;
    start = end;
  }
  // v is the first view overlapping the range, spanning [start, start + size).
  if (off + len <= start + v->Size()) {
    return std::span<uint8_t>(v->chunk_->data() + v->read_ + (off - start),
                              static_cast<size_t>(len));
  }
  int64_t total = 0;
  for (View* w = v; w != nullptr; w = w->next_) {
    // total counts whole views, so bytes around the range are merged too. With three views of 10
    // bytes, off 15 and len 10, start is 10, total is 20 and the result begins 5 bytes into
    // merged.
    total += w->Size();
    if (start + total >= off + len) break;
  }
  View* merged = NewViewForOverwrite(total);
  int64_t at = 0;
  View* w = v;
  while (at < total) {
    View* next = w->next_;
    std::memcpy(merged->chunk_->data() + at, w->chunk_->data() + w->read_,
                static_cast<size_t>(w->Size()));
    at += w->Size();
    // v stays linked until merged stands before it, as it marks the place to insert.
    if (w != v) RemoveView(w);
    w = next;
  }
  // Room after the merged bytes reads as zero, as in a fresh chunk.
  std::memset(merged->chunk_->data() + total, 0, static_cast<size_t>(merged->AvailableSize()));
  InsertBefore(v, merged);
  RemoveView(v);
  return std::span<uint8_t>(merged->chunk_->data() + (off - start), static_cast<size_t>(len));
}

std::optional<std::span<uint8_t>> Buffer::PullUpWritable(int64_t off, int64_t len) {
  auto got = PullUp(off, len);
  if (!got || len == 0) return got;
  int64_t start = 0;
  View* v = head_;
  while (off >= start + v->Size()) {
    start += v->Size();
    v = v->next_;
  }
  // PullUp left the whole range in this one view. MakeWritable may replace its chunk, so the span
  // from PullUp is not reused and the address is computed anew.
  if (!v->Shared()) return got;
  v->MakeWritable();
  return std::span<uint8_t>(v->chunk_->data() + v->read_ + (off - start), static_cast<size_t>(len));
}

std::vector<uint8_t> Buffer::Flatten() const {
  std::vector<uint8_t> out;
  if (head_ == nullptr) return out;
  out.reserve(static_cast<size_t>(size_));
  for (View* v = head_; v != nullptr; v = v->next_) {
    auto s = v->AsSlice();
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

Buffer Buffer::Clone() const {
  Buffer b;
  for (View* v = head_; v != nullptr; v = v->next_) b.PushBack(v->Clone());
  return b;
}

Buffer Buffer::DeepClone() const {
  // Reading drains the clone, not this buffer, and the bytes are copied into chunks that out owns.
  Buffer tmp = Clone();
  BufferReader r = tmp.AsBufferReader();
  Buffer out;
  out.WriteFromReader(r, tmp.Size());
  return out;
}

uint16_t Buffer::Checksum(int64_t off) const {
  if (off >= size_) return 0;
  if (off < 0) off = 0;
  View* v = head_;
  while (v != nullptr && off >= v->Size()) {
    off -= v->Size();
    v = v->next_;
  }
  uint16_t sum = 0;
  bool odd = false;
  for (; v != nullptr; v = v->next_) {
    auto s = v->AsSlice().subspan(static_cast<size_t>(off));
    off = 0;
    if (s.empty()) continue;
    // odd tells whether the bytes so far are odd in number, since the next view's first byte is
    // then the second half of a 16-bit word. Views of 3 and 5 bytes sum as one run of 8.
    const tcpip::checksum::SumAndOdd r = tcpip::checksum::CalculateChecksum(s, odd, sum);
    sum = r.sum;
    odd = r.odd;
  }
  return sum;
}

IoResult Buffer::ReadAt(std::span<uint8_t> dst, int64_t off) const {
  int64_t copied = 0;
  if (off < 0) off = 0;
  const int64_t want = static_cast<int64_t>(dst.size());
  int64_t start = 0;
  for (View* v = head_; v != nullptr && copied < want; v = v->next_) {
    const int64_t end = start + v->Size();
    if (end > off) {
      const int64_t from = std::max<int64_t>(off - start, 0);
      const int64_t n = std::min<int64_t>(v->Size() - from, want - copied);
      std::memcpy(dst.data() + copied, v->chunk_->data() + v->read_ + from, static_cast<size_t>(n));
      copied += n;
    }
    start = end;
  }
  // A full copy that touches the end also reports the end: 4 bytes at offset 6 of a 10-byte buffer
  // give 4 with kEndOfData.
  if (copied < want || off + copied == size_) return MakeResult(copied, IoError::kEndOfData);
  return MakeResult(copied);
}

IoResult Buffer::WriteFromReader(Reader& r, int64_t count) {
  int64_t total = 0;
  while (total < count) {
    const int64_t k = std::min<int64_t>(count - total, internal::kMaxChunkSize);
    // The reader overwrites the room it fills: only what it leaves is cleared, so that the chunk
    // still reads as zero past the data, as a fresh one does.
    View* v = NewViewInternal(k, /*zero=*/false);
    LimitedReader lr(r, k);
    IoResult got = v->ReadFrom(lr);
    std::memset(v->chunk_->data() + v->write_, 0,
                static_cast<size_t>(v->chunk_->capacity - v->write_));
    Append(v);
    total += static_cast<int64_t>(got.n);
    if (got.err != IoError::kNone) return MakeResult(total, got.err, got.sys_errno);
    // The limited reader turns the source's end into a clean stop: fewer bytes than asked for
    // means the source is exhausted.
    if (static_cast<int64_t>(got.n) < k) break;
  }
  return MakeResult(total);
}

IoResult Buffer::ReadToWriter(Writer& w, int64_t count) const {
  int64_t remaining = count;
  for (View* v = head_; v != nullptr && remaining > 0; v = v->next_) {
    // The writer works on a clone, capped at the bytes still wanted, so this buffer's own views
    // keep their read position.
    View* c = v->Clone();
    c->CapLength(remaining);
    IoResult r = c->WriteTo(w);
    c->Release();
    remaining -= static_cast<int64_t>(r.n);
    if (r.err != IoError::kNone) return MakeResult(count - remaining, r.err, r.sys_errno);
  }
  return MakeResult(count - remaining);
}

IoResult Buffer::Read(std::span<uint8_t> dst) {
  if (dst.empty()) return MakeResult(0);
  if (size_ == 0) return MakeResult(0, IoError::kEndOfData);
  int64_t done = 0;
  while (head_ != nullptr && done < static_cast<int64_t>(dst.size())) {
    View* v = head_;
    IoResult r = v->Read(dst.subspan(static_cast<size_t>(done)));
    done += static_cast<int64_t>(r.n);
    size_ -= static_cast<int64_t>(r.n);
    // A drained view is unlinked at once, as an empty one must not stay in the chain; its bytes
    // have already been taken off size_.
    if (v->Size() == 0) RemoveView(v);
    if (r.err != IoError::kNone && r.err != IoError::kEndOfData)
      return MakeResult(done, r.err, r.sys_errno);
  }
  return MakeResult(done);
}

ByteResult Buffer::ReadByte() {
  if (size_ == 0) return {.byte = 0, .err = IoError::kEndOfData};
  const uint8_t b = head_->AsSlice()[0];
  TrimFront(1);
  return {.byte = b, .err = IoError::kNone};
}

int Buffer::NumViews() const {
  int n = 0;
  for (View* v = head_; v != nullptr; v = v->next_) n++;
  return n;
}

bool Buffer::CheckInvariantsForTesting() const {
  int64_t sum = 0;
  View* prev = nullptr;
  for (View* v = head_; v != nullptr; v = v->next_) {
    if (v->prev_ != prev) return false;
    if (v->Size() <= 0) return false;
    if (v->read_ < 0 || v->read_ > v->write_ || v->write_ > v->Capacity()) return false;
    sum += v->Size();
    prev = v;
  }
  // The last view reached must be tail_, which for an empty chain means null, and the sizes must
  // add up to the running total.
  return prev == tail_ && sum == size_;
}

}  // namespace pkg::buffer
