// File: pkg/atomicbitops/atomicbitops.h
//
// Atomic integers and an atomic boolean with the stack's fixed contract.
//
//   pkg::atomicbitops::Int32 refs;
//   refs.Add(1);                          // returns the new value; wraps around
//   if (flag.Swap(true)) ...;             // Bool: returns the old value
//   n.RacyStore(0);                       // plain access where the caller excludes others
//
// Contract:
// - `Load`, `Store`, `Add`, `Swap` and `CompareAndSwap` are sequentially consistent single
//   instructions, inlined, allocation-free.
// - The `Racy` operations are plain accesses (relaxed, never torn), correct only where the caller
//   already excludes concurrent writers: under a lock, before publication, while saving state.
// - `Bool` is a 32-bit word: 1 is true, 0 false, any other raw value reads as false. Its `Uint32`
//   operations act on the raw word.
// - The zero value is 0 / false. Values must not be copied while in use (copying is deleted).
#ifndef TAMS_PKG_ATOMICBITOPS_ATOMICBITOPS_H_
#define TAMS_PKG_ATOMICBITOPS_ATOMICBITOPS_H_

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace pkg::atomicbitops {

template <class T>
class Integer {
 public:
  constexpr Integer() = default;
  constexpr explicit Integer(T v) : value_(v) {}
  Integer(const Integer&) = delete;
  Integer& operator=(const Integer&) = delete;

  T Load() const { return value_.load(); }
  void Store(T v) { value_.exchange(v); }
  // Returns the new value; wraps around.
  T Add(T delta) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(value_.fetch_add(delta)) + static_cast<U>(delta));
  }
  T Swap(T v) { return value_.exchange(v); }
  bool CompareAndSwap(T old_value, T new_value) {
    return value_.compare_exchange_strong(old_value, new_value);
  }
  T RacyLoad() const { return value_.load(std::memory_order_relaxed); }
  void RacyStore(T v) { value_.store(v, std::memory_order_relaxed); }
  T RacyAdd(T delta) {
    using U = std::make_unsigned_t<T>;
    T v = static_cast<T>(static_cast<U>(RacyLoad()) + static_cast<U>(delta));
    RacyStore(v);
    return v;
  }
  // The underlying word, for futex waits.
  std::atomic<T>* ptr() { return &value_; }

 private:
  static_assert(std::atomic<T>::is_always_lock_free);
  alignas(sizeof(T)) std::atomic<T> value_{0};
};

using Int32 = Integer<int32_t>;
using Uint32 = Integer<uint32_t>;
using Int64 = Integer<int64_t>;
using Uint64 = Integer<uint64_t>;

class Bool : public Uint32 {
 public:
  constexpr Bool() = default;
  constexpr explicit Bool(bool v) : Uint32(v ? 1u : 0u) {}
  bool Load() const { return Uint32::Load() == 1; }
  void Store(bool v) { Uint32::Store(v ? 1 : 0); }
  // Returns whether the old raw value was 1.
  bool Swap(bool v) { return Uint32::Swap(v ? 1 : 0) == 1; }
};

}  // namespace pkg::atomicbitops

#endif  // TAMS_PKG_ATOMICBITOPS_ATOMICBITOPS_H_
