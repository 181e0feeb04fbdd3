// File: pkg/sync/locking.h
//
// The lock-class registries of the stack's locks: `MutexClass` stands for one class of locks; a
// process-wide map from a class to the name of its ancestors and one from a task to the classes
// it holds, each hashed by a keyed hasher seeded at start-up. They are the ground of a lock-order
// check, which the service does not run: nothing fills them.
//
//   const locking::Registries& r = locking::Process();
//   size_t h = r.held_locks_hasher(task_id);
//
// Contract:
// - Each hasher hashes its key type with SipHash under a 64-bit seed of its own, drawn from the
//   secure source when the process starts. Equal keys hash equally for the life of the process.
//
// Thread safety: the hashers may be used from any thread; the maps are guarded by `mu`.
#ifndef TAMS_PKG_SYNC_LOCKING_H_
#define TAMS_PKG_SYNC_LOCKING_H_

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "pkg/rand/rand.h"

namespace pkg::sync::locking {

// One class of locks.
struct MutexClass {};

// A hasher of key type K under a 64-bit seed: the key's bytes, hashed with SipHash-1-3.
template <class K>
class SeededHasher {
 public:
  explicit SeededHasher(uint64_t seed) : seed_(seed) {}
  size_t operator()(const K& k) const {
    return static_cast<size_t>(rand::SipHash13({seed_, 0}, &k, sizeof(k)));
  }
  uint64_t seed() const { return seed_; }

 private:
  uint64_t seed_;
};

using AncestorsHasher = SeededHasher<const MutexClass*>;
using HeldLocksHasher = SeededHasher<uint64_t>;

struct Registries {
  Registries();
  Registries(const Registries&) = delete;
  Registries& operator=(const Registries&) = delete;

  const AncestorsHasher ancestors_hasher;
  const HeldLocksHasher held_locks_hasher;
  base::Mutex mu;
  // A class's ancestors, by name.
  std::unordered_map<const MutexClass*, const std::string*, AncestorsHasher> ancestors
      TAMS_GUARDED_BY(mu);
  // The classes that each task (by its 64-bit identity) holds.
  std::unordered_map<uint64_t, std::unordered_set<const MutexClass*>, HeldLocksHasher> held_locks
      TAMS_GUARDED_BY(mu);
};

// The process's registries, made at start-up.
Registries& Process();

}  // namespace pkg::sync::locking

#endif  // TAMS_PKG_SYNC_LOCKING_H_
