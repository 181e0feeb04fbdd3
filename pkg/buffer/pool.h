// File: pkg/buffer/pool.h
//
// A thread-safe free list of fixed-size blocks, used for the stack's chunks, views and packet
// records so that the packet path allocates nothing in steady state.
//
//   pkg::buffer::BlockPool& pool = pkg::buffer::BlockPool::For(sizeof(View), 256);
//   void* p = pool.Take();   // a block of `block_size` bytes, contents unspecified
//   pool.Give(p);            // back to the pool
//
// Each pool keeps a small per-thread cache in front of one mutex-guarded global list, so the
// common take/give pair touches no lock. A pool may drop idle blocks at any time: the global
// list keeps at most `max_idle` blocks and frees the rest.
//
// With the build switch TAMS_POOLS=0 (ASan builds), Take allocates and Give frees every block, so
// the address sanitizer sees every use after release.
//
// Thread safety: every operation may be called from any thread. A block may be taken on one
// thread and given back on another. Pools live for the whole process and are never destroyed.
#ifndef TAMS_PKG_BUFFER_POOL_H_
#define TAMS_PKG_BUFFER_POOL_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/mutex.h"

#ifndef TAMS_POOLS
#define TAMS_POOLS 1
#endif

namespace pkg::buffer {

class BlockPool {
 public:
  // Number of blocks a thread keeps in its own cache before handing them to the global list.
  static constexpr int kThreadCache = 32;
  // Maximum number of distinct pools (one thread cache slot each).
  static constexpr int kMaxPools = 32;

  // Makes a pool of blocks of `block_size` bytes that keeps at most `max_idle` idle blocks in its
  // global list. The pool is never destroyed. Up to kMaxPools pools may exist.
  static BlockPool* Create(size_t block_size, size_t max_idle);

  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // A block of block_size() bytes aligned for any scalar type; its bytes are unspecified.
  void* Take();
  // Returns a block taken from this pool.
  void Give(void* block);

  size_t block_size() const { return block_size_; }
  // Allocations made by this pool since the start (a steady state makes none).
  uint64_t allocations() const;

  // Moves the calling thread's cached blocks to the global lists (used at thread exit).
  static void FlushThreadCaches();

 private:
  BlockPool(int index, size_t block_size, size_t max_idle);
  void* Allocate();
  void GiveGlobal(void** blocks, int n);
  int TakeGlobal(void** blocks, int want);

  [[maybe_unused]] const int index_;  // the thread-cache slot (unused without pools)
  const size_t block_size_;
  const size_t max_idle_;
  mutable base::Mutex mu_;
  std::vector<void*> idle_ TAMS_GUARDED_BY(mu_);
  uint64_t allocations_ TAMS_GUARDED_BY(mu_) = 0;
};

}  // namespace pkg::buffer

#endif  // TAMS_PKG_BUFFER_POOL_H_
