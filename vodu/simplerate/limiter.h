// File: vodu/simplerate/limiter.h
//
// `Limiter`: at most N events in any sliding period.
//
//   vodu::simplerate::Limiter renewals(10, std::chrono::seconds(8));
//   if (renewals.Allow()) Renew();
//
// Contract: `Allow` answers true and records the event when fewer than N allowed events lie
// within the period before now (an event exactly one period old still counts), else false
// without recording. Time is the given clock's monotonic time.
//
// Thread safety: `Allow` may be called from any thread.
#ifndef TAMS_VODU_SIMPLERATE_LIMITER_H_
#define TAMS_VODU_SIMPLERATE_LIMITER_H_

#include <deque>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vodu::simplerate {

class Limiter {
 public:
  Limiter(int n_events, base::Duration period, base::Clock* clock = base::Clock::Real());

  bool Allow() TAMS_LOCKS_EXCLUDED(mu_);

 private:
  const int n_events_;
  const base::Duration period_;
  base::Clock* const clock_;
  base::Mutex mu_;
  std::deque<base::TimePoint> slots_ TAMS_GUARDED_BY(mu_);  // oldest first
};

}  // namespace vodu::simplerate

#endif  // TAMS_VODU_SIMPLERATE_LIMITER_H_
