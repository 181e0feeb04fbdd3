#include "pkg/tcpip/stack/icmp_rate_limit.h"

#include <algorithm>

namespace pkg::tcpip::stack {

ICMPRateLimiter::ICMPRateLimiter(Clock* clock) : clock_(clock), last_(clock->NowMonotonic()) {}

void ICMPRateLimiter::RefillLocked() {
  const MonotonicTime now = clock_->NowMonotonic();
  const double secs = std::chrono::duration<double>(now.Sub(last_)).count();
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

}  // namespace pkg::tcpip::stack
