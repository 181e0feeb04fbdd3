// File: pkg/refs/refs.h
//
// The reference-count contract that every counted object of the stack shares, and the leak
// check registry.
//
//   class Chunk : public refs::RefCounted<Chunk> {
//    public:
//     static constexpr const char kRefType[] = "buffer.chunk";
//   };
//   chunk->InitRefs();            // count 1
//   chunk->IncRef();
//   if (other->TryIncRef()) ...;  // only while the object is still alive
//   chunk->DecRef([&] { pool.Put(chunk); });   // the destroy action runs on the last reference
//
// Contract:
// - One atomic 64-bit word: the low 32 bits count references, the high 32 bits count the
//   speculative references that TryIncRef holds for an instant. A new object has 1.
// - IncRef, TryIncRef and DecRef may race freely; exactly one DecRef sees the count reach 0 and
//   runs the destroy action. A TryIncRef that overlaps the last DecRef keeps the object alive
//   with its new reference; one that starts after the count reached 0 fails.
// - IncRef of an object without references and DecRef below zero are fatal faults:
//   "Incrementing non-positive count %p on %s", "Decrementing non-positive ref count %p, owned
//   by %s" (counter address, type name).
// - Leak checking is off unless `SetLeakMode(true)`; then Register/Unregister track live objects
//   and a double registration or a missing entry is a fatal fault. Off, they cost one load.
#ifndef TAMS_PKG_REFS_REFS_H_
#define TAMS_PKG_REFS_REFS_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "pkg/fatal/fatal.h"

namespace pkg::refs {

namespace internal {
extern std::atomic<int32_t> leak_mode;
void RegisterSlow(const void* counter, const char* ref_type);
void UnregisterSlow(const void* counter, const char* ref_type);
}  // namespace internal

// Turns leak checking on or off (a debugging mode; off in the service).
void SetLeakMode(bool on);
// The number of live registered objects (leak mode only).
size_t LiveObjectsForTesting();

inline void Register(const void* counter, const char* ref_type) {
  if (internal::leak_mode.load(std::memory_order_relaxed) != 0) {
    internal::RegisterSlow(counter, ref_type);
  }
}
inline void Unregister(const void* counter, const char* ref_type) {
  if (internal::leak_mode.load(std::memory_order_relaxed) != 0) {
    internal::UnregisterSlow(counter, ref_type);
  }
}

// The counter of a counted type T; T names itself with `static constexpr const char kRefType[]`.
template <class T>
class RefCounted {
 public:
  RefCounted() = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  void InitRefs() {
    refs_.store(1, std::memory_order_relaxed);
    Register(&refs_, T::kRefType);
  }
  void IncRef() {
    if (refs_.fetch_add(1) + 1 <= 1) {
      Fatal("Incrementing non-positive count %p on %s", static_cast<const void*>(&refs_),
            T::kRefType);
    }
  }
  bool TryIncRef() {
    constexpr int64_t kSpeculative = int64_t{1} << 32;
    int64_t v = refs_.fetch_add(kSpeculative) + kSpeculative;
    if ((v & 0xffffffff) == 0) {
      refs_.fetch_add(-kSpeculative);
      return false;
    }
    refs_.fetch_add(1 - kSpeculative);  // the speculative reference becomes a real one
    return true;
  }
  void DecRef() {
    DecRef([] {});
  }
  template <class F>
  void DecRef(F&& destroy) {
    int64_t v = refs_.fetch_sub(1) - 1;
    if (v < 0) {
      Fatal("Decrementing non-positive ref count %p, owned by %s", static_cast<const void*>(&refs_),
            T::kRefType);
    }
    if (v == 0) {
      Unregister(&refs_, T::kRefType);
      std::forward<F>(destroy)();
    }
  }
  int64_t ReadRefs() const { return refs_.load(); }
  static const char* RefType() { return T::kRefType; }
  std::string LeakMessage() const;
  bool LogRefs() const { return false; }

 private:
  std::atomic<int64_t> refs_{1};
};

std::string LeakMessageFor(const char* ref_type, const void* counter, int64_t count);

template <class T>
std::string RefCounted<T>::LeakMessage() const {
  return LeakMessageFor(T::kRefType, &refs_, refs_.load());
}

}  // namespace pkg::refs

#endif  // TAMS_PKG_REFS_REFS_H_
