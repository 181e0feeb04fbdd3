/*
 * Holds the leak checker's set of live counter addresses, guarded by one mutex, and formats the
 * leak message. The header's inline Register and Unregister get here only while leak_mode is
 * nonzero.
 */
#include "pkg/refs/refs.h"

#include <cstdio>
#include <mutex>
#include <unordered_set>

#include "pkg/sync/mutex.h"

namespace pkg::refs {
namespace internal {

std::atomic<int32_t> leak_mode{0};

namespace {
struct Live {
  sync::Mutex mu;
  std::unordered_set<const void*> objects;
};
Live& L() {
  // Never deleted, so objects released during static destruction still find the set and its mutex.
  static Live* live = new Live;
  return *live;
}
}  // namespace

void RegisterSlow(const void* counter, const char*) {
  Live& l = L();
  std::lock_guard g(l.mu);
  if (!l.objects.insert(counter).second) {
    Fatal("Unexpected entry in leak checking map: reference %p already added", counter);
  }
}

void UnregisterSlow(const void* counter, const char*) {
  Live& l = L();
  std::lock_guard g(l.mu);
  if (l.objects.erase(counter) == 0) {
    Fatal("Expected to find entry in leak checking map for reference %p", counter);
  }
}

}  // namespace internal

// The set is neither filled nor cleared here: an object initialised while off is fatal if its last
// reference goes while on.
void SetLeakMode(bool on) { internal::leak_mode.store(on ? 1 : 0); }

size_t LiveObjectsForTesting() {
  auto& l = internal::L();
  std::lock_guard g(l.mu);
  return l.objects.size();
}

std::string LeakMessageFor(const char* ref_type, const void* counter, int64_t count) {
  char buf[256];
  snprintf(buf, sizeof(buf), "[%s %p] reference count of %lld instead of 0", ref_type, counter,
           static_cast<long long>(count));
  return buf;
}

}  // namespace pkg::refs
