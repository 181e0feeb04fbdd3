/*
 * Implements two token-bucket limiters that refill lazily: no timer runs, and the time since the
 * last update is turned into tokens when a caller next needs them. The first keeps a single bucket
 * and settles it before its rate or burst changes. The second keeps a bucket per address in a hash
 * map, paired with a list in order of use that picks the entry to evict. A mutex in each limiter
 * guards its state.
 */
#include "pkg/tcpip/stack/icmp_rate_limit.h"

#include <algorithm>

namespace pkg::tcpip::stack {

ICMPRateLimiter::ICMPRateLimiter(Clock* clock) : clock_(clock), last_(clock->NowMonotonic()) {}

void ICMPRateLimiter::RefillLocked() {
  const MonotonicTime now = clock_->NowMonotonic();
  const double secs = std::chrono::duration<double>(now.Sub(last_)).count();
  // Tokens are fractional: 0.5 ms at 1000 per second adds 0.5, which counts towards a later call.
  if (secs > 0) tokens_ = std::min<double>(burst_, tokens_ + secs * limit_);
  tokens_ = std::min<double>(tokens_, burst_);
  last_ = now;
}

bool ICMPRateLimiter::Allow() {
  sync::MutexLock l(&mu_);
  RefillLocked();
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

double ICMPRateLimiter::Limit() {
  sync::MutexLock l(&mu_);
  return limit_;
}

void ICMPRateLimiter::SetLimit(double per_second) {
  sync::MutexLock l(&mu_);
  RefillLocked();
  limit_ = per_second;
}

int ICMPRateLimiter::Burst() {
  sync::MutexLock l(&mu_);
  return burst_;
}

void ICMPRateLimiter::SetBurst(int n) {
  sync::MutexLock l(&mu_);
  RefillLocked();
  burst_ = n;
  tokens_ = std::min<double>(tokens_, burst_);
}

ICMPDestinationRateLimiter::ICMPDestinationRateLimiter(Clock* clock, size_t capacity)
    : clock_(clock), capacity_(std::max<size_t>(capacity, 1)) {}

bool ICMPDestinationRateLimiter::Allow(const Address& dst) {
  const MonotonicTime now = clock_->NowMonotonic();
  sync::MutexLock l(&mu_);
  auto it = buckets_.find(dst);
  if (it == buckets_.end()) {
    if (buckets_.size() >= capacity_) {
      // The map entry goes first, because its key is read from the list node that pop_back
      // destroys.
      buckets_.erase(lru_.back());
      lru_.pop_back();
    }
    lru_.push_front(dst);
    it = buckets_.emplace(dst, Bucket{static_cast<double>(burst_), now, lru_.begin()}).first;
  } else {
    // Splicing moves the node without invalidating the iterator stored in the bucket.
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    Bucket& b = it->second;
    const Duration since = now.Sub(b.last);
    // A zero interval would divide by zero; it adds no tokens instead.
    if (since.count() > 0 && interval_.count() > 0) {
      b.tokens += static_cast<double>(since.count()) / static_cast<double>(interval_.count());
    }
    b.tokens = std::min<double>(b.tokens, burst_);
    // Updated on refused calls too, which loses nothing because the fraction earned stays in
    // `tokens`.
    b.last = now;
  }
  Bucket& b = it->second;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void ICMPDestinationRateLimiter::SetInterval(Duration interval) {
  sync::MutexLock l(&mu_);
  interval_ = interval;
}

Duration ICMPDestinationRateLimiter::Interval() {
  sync::MutexLock l(&mu_);
  return interval_;
}

void ICMPDestinationRateLimiter::SetBurst(int n) {
  sync::MutexLock l(&mu_);
  burst_ = n;
  for (auto& [addr, b] : buckets_) b.tokens = std::min<double>(b.tokens, burst_);
}

int ICMPDestinationRateLimiter::Burst() {
  sync::MutexLock l(&mu_);
  return burst_;
}

size_t ICMPDestinationRateLimiter::Size() {
  sync::MutexLock l(&mu_);
  return buckets_.size();
}

}  // namespace pkg::tcpip::stack
