// File: pkg/buffer/chunk.h
//
// Internal to pkg/buffer: the reference-counted chunk of bytes beneath every view and its eleven
// pooled size classes.
//
// A chunk is one block: a 16-byte header (count and capacity) followed by `capacity` bytes.
// Chunks of 64 << i bytes (i = 0..10) come from one pool per class; larger ones are allocated
// and freed outright.
//
// Reference count: one atomic 64-bit word; the low 32 bits count references, the high 32 bits
// momentary speculative references taken by TryIncRef.
//
// Thread safety: a chunk's count may be changed from any thread; its bytes belong to whoever
// holds the only reference (writers copy a shared chunk first).
#ifndef TAMS_PKG_BUFFER_CHUNK_H_
#define TAMS_PKG_BUFFER_CHUNK_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace pkg::buffer::internal {

inline constexpr int kNumClasses = 11;
inline constexpr int kMinChunkSize = 64;
inline constexpr int kMaxChunkSize = 64 << 10;

// The class index for a request of `size` bytes (0 for size <= 64); a size above 65536 is the
// fatal fault "pool for chunk size %d does not exist".
int ClassFor(int64_t size);

struct alignas(16) Chunk {
  std::atomic<int64_t> refs;
  int32_t capacity;
  int32_t cls;  // class index, or -1 for an unpooled chunk

  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(this + 1); }

  void IncRef();
  bool TryIncRef();
  void DecRef();  // returns the chunk to its pool at zero
  int64_t ReadRefs() const { return refs.load(std::memory_order_relaxed) & 0xffffffff; }
  // True when another view holds this chunk. The load acquires, so that once another holder's
  // release is seen, its last reads of the bytes happen before this holder's writes.
  bool Shared() const { return (refs.load(std::memory_order_acquire) & 0xffffffff) > 1; }
};
static_assert(sizeof(Chunk) == 16);

// A chunk of the class that holds `size` (or exactly `size` bytes above 65536) with count 1.
// With `zero` every byte is set to 0; without it the bytes are unspecified and the caller must
// overwrite or cut every byte it exposes.
Chunk* NewChunk(int64_t size, bool zero);
// A new chunk of the same capacity holding a copy of all of `c`'s bytes.
Chunk* CloneChunk(const Chunk* c);

// Blocks allocated by the chunk pools since the start (0 new ones in a steady state).
uint64_t ChunkPoolAllocations();

}  // namespace pkg::buffer::internal

#endif  // TAMS_PKG_BUFFER_CHUNK_H_
