#include "pkg/sync/mutex.h"

#include <immintrin.h>

#include <bit>

#include "pkg/fatal/fatal.h"
#include "pkg/rand/rand.h"
#include "pkg/sync/futex.h"

namespace pkg::sync {

void CrossTaskMutex::NotHeld(const char* what) { Fatal("sync: %s not held", what); }

void CrossTaskMutex::LockSlow() TAMS_NO_THREAD_SAFETY_ANALYSIS {
  // A short spin first: most critical sections of the stack are a few hundred nanoseconds.
  for (int i = 0; i < 64; i++) {
    int32_t c = state_.load(std::memory_order_relaxed);
    if (c == kUnlocked && state_.compare_exchange_weak(c, kLocked, std::memory_order_acquire,
                                                       std::memory_order_relaxed)) {
      return;
    }
    if (c == kContended) break;
    _mm_pause();
  }
  // Mark the word contended so that the unlocker knows to wake a sleeper.
  int32_t c = state_.exchange(kContended, std::memory_order_acquire);
  while (c != kUnlocked) {
    FutexWait(&state_, kContended);
    c = state_.exchange(kContended, std::memory_order_acquire);
  }
}

void CrossTaskMutex::UnlockSlow(int32_t old) TAMS_NO_THREAD_SAFETY_ANALYSIS {
  if (old == kUnlocked) Fatal("sync: unlock of unlocked mutex");
  state_.store(kUnlocked, std::memory_order_release);
  FutexWake(&state_, 1);
}

namespace {

// The futex word of a semaphore: the half of its word that holds the posts.
uint32_t* PostsHalf(std::atomic<uint64_t>* word) {
  static_assert(sizeof(std::atomic<uint64_t>) == 8);
  return reinterpret_cast<uint32_t*>(word) + (std::endian::native == std::endian::little ? 0 : 1);
}

}  // namespace

void Semaphore::Release() {
  const uint64_t old = word_.fetch_add(1);
  // Only the address is used from here on: a wake on a word that was freed meanwhile is at worst
  // a spurious wake-up, which every futex sleeper already tolerates.
  if (old >= kSleeper) FutexWakeWord(PostsHalf(&word_), 1);
}

bool Semaphore::TryAcquire() {
  uint64_t w = word_.load(std::memory_order_relaxed);
  while (static_cast<uint32_t>(w) > 0) {
    if (word_.compare_exchange_weak(w, w - 1, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void Semaphore::Acquire() {
  for (;;) {
    if (TryAcquire()) return;
    // Counted as a sleeper in the same step that reads the posts: a Release after this step sees
    // the sleeper and wakes it; one before it left a post, and the kernel's recheck sees it.
    const uint64_t w = word_.fetch_add(kSleeper) + kSleeper;
    if (static_cast<uint32_t>(w) == 0) FutexWaitWord(PostsHalf(&word_), 0);
    word_.fetch_sub(kSleeper);
  }
}

bool CrossTaskRWMutex::TryRLock() TAMS_NO_THREAD_SAFETY_ANALYSIS {
  int32_t c = reader_count_.load();
  for (;;) {
    if (c < 0) return false;
    if (reader_count_.compare_exchange_weak(c, c + 1)) return true;
  }
}

void CrossTaskRWMutex::RUnlockSlow(int32_t r) TAMS_NO_THREAD_SAFETY_ANALYSIS {
  if (r + 1 == 0 || r + 1 == -kMaxReaders) Fatal("RUnlock of unlocked RWMutex");
  // A writer waits; the last departing reader lets it in.
  if (reader_wait_.fetch_add(-1) - 1 == 0) writer_sem_.Release();
}

void CrossTaskRWMutex::Lock() TAMS_NO_THREAD_SAFETY_ANALYSIS {
  w_.Lock();
  // Announce the writer; r is the number of readers present at that moment.
  int32_t r = reader_count_.fetch_add(-kMaxReaders);
  if (r != 0 && reader_wait_.fetch_add(r) + r != 0) writer_sem_.Acquire();
}

bool CrossTaskRWMutex::TryLock() TAMS_NO_THREAD_SAFETY_ANALYSIS {
  if (!w_.TryLock()) return false;
  int32_t zero = 0;
  if (!reader_count_.compare_exchange_strong(zero, -kMaxReaders)) {
    w_.Unlock();
    return false;
  }
  return true;
}

void CrossTaskRWMutex::Unlock() TAMS_NO_THREAD_SAFETY_ANALYSIS {
  int32_t r = reader_count_.fetch_add(kMaxReaders) + kMaxReaders;
  if (r >= kMaxReaders) Fatal("Unlock of unlocked RWMutex");
  for (int32_t i = 0; i < r; i++) reader_sem_.Release();  // readers that queued behind us
  w_.Unlock();
}

void CrossTaskRWMutex::DowngradeLock() TAMS_NO_THREAD_SAFETY_ANALYSIS {
  // The writer leaves and one reader, the caller, enters in one step.
  int32_t r = reader_count_.fetch_add(kMaxReaders + 1) + kMaxReaders + 1;
  if (r >= kMaxReaders + 1) Fatal("DowngradeLock of unlocked RWMutex");
  for (int32_t i = 0; i < r - 1; i++) reader_sem_.Release();
  w_.Unlock();
}

namespace {

uint32_t FastRand32() {
  // wyrand: a fast per-thread generator, seeded once per thread from the secure source.
  thread_local uint64_t state = rand::SecureUint64();
  state += 0xa0761d6478bd642full;
  __uint128_t m = static_cast<__uint128_t>(state) * (state ^ 0xe7037ed1a0b428dbull);
  return static_cast<uint32_t>((m >> 64) ^ m);
}

}  // namespace

uint64_t Rand64() {
  uint64_t hi = FastRand32();
  uint64_t lo = FastRand32();
  return hi << 32 | lo;
}

}  // namespace pkg::sync
