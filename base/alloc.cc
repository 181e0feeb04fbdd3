/*
 * Limits how much freed heap memory glibc keeps from the system. A background task samples the
 * bytes in use once per period, and a policy used by that task alone decides when a trim is
 * worthwhile. Destroying the owner stops and joins the task.
 */
#include "base/alloc.h"

#include <malloc.h>

#include <algorithm>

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

size_t AllocatedBytes() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

bool TrimPolicy::ShouldTrim(size_t in_use) {
  high_ = std::max(high_, in_use);
  // Still dropping by over a quarter of drop_ since the last look, so wait until it settles. With
  // drop_ 64, going from 100 to 30 waits; a second 30 trims, as 70 >= 64.
  const bool falling = in_use + drop_ / 4 < last_;
  last_ = in_use;
  if (falling) return false;
  const bool fell_from_high = high_ - in_use >= drop_;
  const bool fell_since_trim = trimmed_at_ && in_use + drop_ / 4 <= *trimmed_at_;
  if (!fell_from_high && !fell_since_trim) return false;
  high_ = in_use;
  trimmed_at_ = in_use;
  return true;
}

std::unique_ptr<FreedMemoryReturner> FreedMemoryReturner::Start(Options opts) {
  std::unique_ptr<FreedMemoryReturner> r(new FreedMemoryReturner(opts));
  FreedMemoryReturner* raw = r.get();
  r->task_ = StartTask("freed memory returner", "base", [raw] { raw->Run(); });
  return r;
}

FreedMemoryReturner::~FreedMemoryReturner() {
  {
    // Set under the lock so Run cannot miss it between its check and its wait.
    MutexLock l(&mu_);
    stop_ = true;
  }
  cv_.SignalAll();
  if (task_.joinable()) task_.Join();
}

void FreedMemoryReturner::Run() {
  TrimPolicy policy(opts_.drop);
  for (;;) {
    {
      MutexLock l(&mu_);
      // Fixed before the loop, so an early wakeup does not lengthen the period.
      const auto deadline = std::chrono::steady_clock::now() + opts_.period;
      while (!stop_ && cv_.WaitUntil(&mu_, deadline)) {
      }
      if (stop_) return;
    }
    const bool trim = policy.ShouldTrim(AllocatedBytes());
    looks_.fetch_add(1, std::memory_order_relaxed);
    if (trim) {
      TrimFreedMemory();
      trims_.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

}  // namespace base
