// File: pkg/sync/futex.h
//
// Thin wrappers over the Linux futex for the stack's locks, sleepers and semaphores.
//
//   pkg::sync::FutexWait(&word, expected);   // sleeps while word == expected (may wake spuriously)
//   pkg::sync::FutexWake(&word, 1);
//
// The word must be a 32-bit atomic that lives in this process (private futexes). All ordering
// comes from the atomic operations on the word; the wait is only a way to sleep, so callers
// always recheck their condition after it returns.
#ifndef TAMS_PKG_SYNC_FUTEX_H_
#define TAMS_PKG_SYNC_FUTEX_H_

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>

namespace pkg::sync {

// The calls on a raw 32-bit word, for a word that is one half of a wider atomic.
inline void FutexWaitWord(uint32_t* word, uint32_t expected) {
  syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
inline void FutexWakeWord(uint32_t* word, int count) {
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

template <class T>
  requires(sizeof(T) == 4)
inline void FutexWait(std::atomic<T>* word, T expected) {
  FutexWaitWord(reinterpret_cast<uint32_t*>(word), static_cast<uint32_t>(expected));
}

// Waits at most `timeout` (relative). Returns false on time-out.
template <class T>
  requires(sizeof(T) == 4)
inline bool FutexWaitFor(std::atomic<T>* word, T expected, const timespec& timeout) {
  long r = syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE,
                   static_cast<uint32_t>(expected), &timeout, nullptr, 0);
  return !(r == -1 && errno == ETIMEDOUT);
}

template <class T>
  requires(sizeof(T) == 4)
inline void FutexWake(std::atomic<T>* word, int count) {
  FutexWakeWord(reinterpret_cast<uint32_t*>(word), count);
}

}  // namespace pkg::sync

#endif  // TAMS_PKG_SYNC_FUTEX_H_
