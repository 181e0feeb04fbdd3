#include "base/alloc.h"

#include <malloc.h>

namespace base {

namespace {
constexpr int kThreshold = 128 * 1024;  // glibc's own starting value for both
}  // namespace

void ReturnFreedMemoryEagerly() {
  // Setting either threshold explicitly turns off glibc's dynamic adjustment of both.
  mallopt(M_MMAP_THRESHOLD, kThreshold);
  mallopt(M_TRIM_THRESHOLD, kThreshold);
}

void TrimFreedMemory() { malloc_trim(0); }

}  // namespace base
