/*
 * Hands out reference-counted byte chunks and reclaims them when the last reference goes. A
 * request up to 64 KiB is rounded up to a size class whose pool supplies the block; a larger one
 * goes straight to the heap. The class kept in the header tells the final DecRef which of the two
 * gets the block back.
 */
#include "pkg/buffer/chunk.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "pkg/bits/bits.h"
#include "pkg/buffer/pool.h"
#include "pkg/fatal/fatal.h"

namespace pkg::buffer::internal {
namespace {

// Idle chunks each class keeps at most: about 8 MiB per class, and at least 64.
constexpr size_t MaxIdle(int cls) {
  const size_t size = static_cast<size_t>(kMinChunkSize) << cls;
  const size_t by_bytes = (8u << 20) / size;
  return by_bytes < 64 ? 64 : by_bytes;
}

BlockPool** Pools() {
  static BlockPool** pools = [] {
    auto** p = new BlockPool*[kNumClasses];
    for (int i = 0; i < kNumClasses; i++) {
      p[i] =
          BlockPool::Create(sizeof(Chunk) + (static_cast<size_t>(kMinChunkSize) << i), MaxIdle(i));
    }
    return p;
  }();
  return pools;
}

}  // namespace

int ClassFor(int64_t size) {
  if (size <= kMinChunkSize) return 0;
  const uint64_t q = static_cast<uint64_t>(size) / kMinChunkSize;
  int i = bits::MostSignificantOne64(q);
  // The top bit rounds down, so an inexact fit moves up one: 1500 gives q = 23 and i = 4 (1024
  // bytes), hence class 5 (2048).
  if ((static_cast<int64_t>(kMinChunkSize) << i) < size) i++;
  if (i >= kNumClasses) Fatal("pool for chunk size %lld does not exist", (long long)size);
  return i;
}

void Chunk::IncRef() {
  const int64_t v = refs.fetch_add(1, std::memory_order_relaxed) + 1;
  // A result of 1 means the count was already 0, so the chunk may be back in its pool.
  if ((v & 0xffffffff) <= 1) Fatal("Incrementing non-positive count %p on buffer.chunk", this);
}

bool Chunk::TryIncRef() {
  constexpr int64_t kSpeculative = int64_t{1} << 32;
  const int64_t v = refs.fetch_add(kSpeculative, std::memory_order_acquire) + kSpeculative;
  if ((v & 0xffffffff) != 0) {
    refs.fetch_add(1 - kSpeculative, std::memory_order_relaxed);
    return true;
  }
  refs.fetch_sub(kSpeculative, std::memory_order_relaxed);
  return false;
}

void Chunk::DecRef() {
  const int64_t v = refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
  // Bit 31 catches an underflow that a speculative reference in the high half would keep from
  // turning the whole word negative.
  if (v < 0 || (v & 0x80000000)) {
    Fatal("Decrementing non-positive ref count %p, owned by buffer.chunk", this);
  }
  if (v != 0) return;
  if (cls >= 0) {
    Pools()[cls]->Give(this);
  } else {
    ::operator delete(this, std::align_val_t{alignof(Chunk)});
  }
}

Chunk* NewChunk(int64_t size, bool zero) {
  Chunk* c;
  int64_t cap;
  int cls;
  if (size > kMaxChunkSize) {
    if (size > INT32_MAX - 64) Fatal("chunk size %lld too large", (long long)size);
    cap = size;
    cls = -1;
    c = static_cast<Chunk*>(
        ::operator new(sizeof(Chunk) + static_cast<size_t>(cap), std::align_val_t{alignof(Chunk)}));
  } else {
    cls = ClassFor(size);
    cap = int64_t{kMinChunkSize} << cls;
    c = static_cast<Chunk*>(Pools()[cls]->Take());
  }
  new (c) Chunk{{1}, static_cast<int32_t>(cap), cls};
  // Clears the whole capacity, not just `size`, because View::Grow can later expose the rest.
  if (zero) std::memset(c->data(), 0, static_cast<size_t>(cap));
  return c;
}

Chunk* CloneChunk(const Chunk* c) {
  // Pooled capacities are exact class sizes, so the copy lands in the same class, and offsets into
  // the old chunk fit the new one.
  Chunk* n = NewChunk(c->capacity, /*zero=*/false);
  std::memcpy(n->data(), c->data(), static_cast<size_t>(c->capacity));
  return n;
}

uint64_t ChunkPoolAllocations() {
  uint64_t n = 0;
  for (int i = 0; i < kNumClasses; i++) n += Pools()[i]->allocations();
  return n;
}

}  // namespace pkg::buffer::internal
