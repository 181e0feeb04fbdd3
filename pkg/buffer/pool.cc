#include "pkg/buffer/pool.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace pkg::buffer {
namespace {

std::atomic<int> g_pool_count{0};
BlockPool* g_pools[BlockPool::kMaxPools];

// Per-thread caches, one slot per pool. The cache itself is trivially destructible, so it stays
// usable while the thread exits; a separate flusher object, made on a thread's first use of any
// pool, gives every cached block back to its pool's global list when the thread ends.
struct ThreadCache {
  void* blocks[BlockPool::kMaxPools][BlockPool::kThreadCache];
  int count[BlockPool::kMaxPools];
  bool registered;
  bool dead;
};

constinit thread_local ThreadCache t_cache{};

struct Flusher {
  ~Flusher() {
    BlockPool::FlushThreadCaches();
    t_cache.dead = true;
  }
};

thread_local Flusher t_flusher;

// True when the calling thread may use its cache.
[[maybe_unused]] inline bool CacheUsable() {
  if (t_cache.dead) return false;
  if (!t_cache.registered) {
    t_cache.registered = true;
    (void)&t_flusher;  // constructs the flusher, which registers its destructor
  }
  return true;
}

}  // namespace

BlockPool* BlockPool::Create(size_t block_size, size_t max_idle) {
  const int index = g_pool_count.fetch_add(1);
  if (index >= kMaxPools) {
    std::fprintf(stderr, "too many block pools\n");
    std::abort();
  }
  auto* pool = new BlockPool(index, block_size, max_idle);
  g_pools[index] = pool;
  return pool;
}

BlockPool::BlockPool(int index, size_t block_size, size_t max_idle)
    : index_(index), block_size_(block_size), max_idle_(max_idle) {}

void* BlockPool::Allocate() {
  {
    base::MutexLock lock(&mu_);
    allocations_++;
  }
  return ::operator new(block_size_, std::align_val_t{alignof(std::max_align_t)});
}

uint64_t BlockPool::allocations() const {
  base::MutexLock lock(&mu_);
  return allocations_;
}

#if TAMS_POOLS

void* BlockPool::Take() {
  if (CacheUsable()) {
    int& n = t_cache.count[index_];
    if (n == 0) n = TakeGlobal(t_cache.blocks[index_], kThreadCache / 2);
    if (n > 0) return t_cache.blocks[index_][--n];
  } else {
    void* b;
    if (TakeGlobal(&b, 1) == 1) return b;
  }
  return Allocate();
}

void BlockPool::Give(void* block) {
  if (CacheUsable()) {
    int& n = t_cache.count[index_];
    if (n == kThreadCache) {
      // Hand half of the cache over so that a thread that only releases (a reader handing
      // packets to another thread) keeps feeding the global list.
      GiveGlobal(&t_cache.blocks[index_][kThreadCache / 2], kThreadCache / 2);
      n = kThreadCache / 2;
    }
    t_cache.blocks[index_][n++] = block;
    return;
  }
  GiveGlobal(&block, 1);
}

#else  // !TAMS_POOLS

void* BlockPool::Take() { return Allocate(); }

void BlockPool::Give(void* block) {
  ::operator delete(block, std::align_val_t{alignof(std::max_align_t)});
}

#endif  // TAMS_POOLS

int BlockPool::TakeGlobal(void** blocks, int want) {
  base::MutexLock lock(&mu_);
  int n = 0;
  while (n < want && !idle_.empty()) {
    blocks[n++] = idle_.back();
    idle_.pop_back();
  }
  return n;
}

void BlockPool::GiveGlobal(void** blocks, int n) {
  int kept = 0;
  {
    base::MutexLock lock(&mu_);
    if (idle_.capacity() < max_idle_) idle_.reserve(max_idle_);
    while (kept < n && idle_.size() < max_idle_) idle_.push_back(blocks[kept++]);
  }
  // The pool drops what it does not keep.
  for (int i = kept; i < n; i++) {
    ::operator delete(blocks[i], std::align_val_t{alignof(std::max_align_t)});
  }
}

void BlockPool::FlushThreadCaches() {
  const int pools = g_pool_count.load();
  for (int i = 0; i < pools && i < kMaxPools; i++) {
    int& n = t_cache.count[i];
    if (n > 0) g_pools[i]->GiveGlobal(t_cache.blocks[i], n);
    n = 0;
  }
}

}  // namespace pkg::buffer
