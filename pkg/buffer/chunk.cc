#include "pkg/buffer/chunk.h"

#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "pkg/buffer/pool.h"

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

void Fatal(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

int ClassFor(int64_t size) {
  if (size <= kMinChunkSize) return 0;
  const uint64_t q = static_cast<uint64_t>(size) / kMinChunkSize;
  int i = 63 - std::countl_zero(q);
  if ((static_cast<int64_t>(kMinChunkSize) << i) < size) i++;
  if (i >= kNumClasses) Fatal("pool for chunk size %lld does not exist", (long long)size);
  return i;
}

void Chunk::IncRef() {
  const int64_t v = refs.fetch_add(1, std::memory_order_relaxed) + 1;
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
  if (v < 0 || (v & 0x80000000)) {
    Fatal("Decrementing non-positive ref count %p, owned by buffer.chunk", this);
  }
  if (v != 0) return;
  if (cls >= 0) {
    Pools()[cls]->Give(this);
  } else {
    ::operator delete (this, std::align_val_t{alignof(Chunk)});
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
    c = static_cast<Chunk*>(::operator new (sizeof(Chunk) + static_cast<size_t>(cap),
                                            std::align_val_t{alignof(Chunk)}));
  } else {
    cls = ClassFor(size);
    cap = int64_t{kMinChunkSize} << cls;
    c = static_cast<Chunk*>(Pools()[cls]->Take());
  }
  new (c) Chunk{{1}, static_cast<int32_t>(cap), cls};
  if (zero) std::memset(c->data(), 0, static_cast<size_t>(cap));
  return c;
}

Chunk* CloneChunk(const Chunk* c) {
  Chunk* n = NewChunk(c->capacity, /*zero=*/false);
  std::memcpy(n->data(), c->data(), static_cast<size_t>(c->capacity));
  return n;
}

uint64_t ChunkPoolAllocations() {
  uint64_t n = 0;
  for (int i = 0; i < kNumClasses; i++) n += Pools()[i]->allocations();
  return n;
}

std::pair<uint16_t, bool> ChecksumBytes(std::span<const uint8_t> data, bool odd, uint16_t initial) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  uint32_t a16 = initial;
  auto add16 = [&a16](uint32_t v) {
    a16 += v;
    a16 = (a16 & 0xffff) + (a16 >> 16);
  };
  if (odd && n > 0) {
    add16(p[0]);
    p++;
    n--;
  }
  bool odd_out = false;
  if (n & 1) {
    odd_out = true;
    add16(static_cast<uint32_t>(p[n - 1]) << 8);
    n--;
  }
  uint64_t a64 = ((a16 & 0xff) << 8) | (a16 >> 8);
  auto add64 = [&a64](uint64_t v) {
    a64 += v;
    if (a64 < v) a64++;
  };
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    add64(v);
    p += 8;
    n -= 8;
  }
  while (n >= 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    add64(v);
    p += 2;
    n -= 2;
  }
  while (a64 > 0xffff) a64 = (a64 >> 16) + (a64 & 0xffff);
  const uint16_t s = static_cast<uint16_t>(a64);
  return {static_cast<uint16_t>((s >> 8) | (s << 8)), odd_out};
}

}  // namespace pkg::buffer::internal
