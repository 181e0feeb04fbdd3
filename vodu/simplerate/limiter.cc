/*
 * Admits an event while the deque of earlier admitted times, pruned on each call, is below the
 * limit.
 */
#include "vodu/simplerate/limiter.h"

namespace vodu::simplerate {

Limiter::Limiter(int n_events, base::Duration period, base::Clock* clock)
    : n_events_(n_events), period_(period), clock_(clock) {}

bool Limiter::Allow() {
  base::MutexLock lock(&mu_);
  base::TimePoint now = clock_->Now();
  while (!slots_.empty() && now - slots_.front() > period_) slots_.pop_front();
  // A limit of zero refuses every call.
  if (static_cast<int>(slots_.size()) >= n_events_) return false;
  slots_.push_back(now);
  return true;
}

}  // namespace vodu::simplerate
