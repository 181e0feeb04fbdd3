// The stack's limit on the ICMP messages it generates: a token bucket on the stack's clock,
// 1000 messages per second with a burst of 50 by default, starting full.
//
//   ICMPRateLimiter l(clock);
//   if (!l.Allow()) return;   // drop the error instead of sending it
//
// Thread-safe. `Allow` never waits.
#ifndef TAMS_PKG_TCPIP_STACK_ICMP_RATE_LIMIT_H_
#define TAMS_PKG_TCPIP_STACK_ICMP_RATE_LIMIT_H_

#include "pkg/sync/mutex.h"
#include "pkg/tcpip/clock.h"

namespace pkg::tcpip::stack {

class ICMPRateLimiter {
 public:
  static constexpr double kDefaultLimit = 1000;
  static constexpr int kDefaultBurst = 50;

  // `clock` must outlive the limiter.
  explicit ICMPRateLimiter(Clock* clock);

  // Takes one token if one is available.
  bool Allow();
  double Limit();
  // Takes effect from now; tokens accrued so far at the old rate remain.
  void SetLimit(double per_second);
  int Burst();
  void SetBurst(int n);

 private:
  void RefillLocked();
  Clock* const clock_;
  sync::Mutex mu_;
  double limit_ = kDefaultLimit;
  int burst_ = kDefaultBurst;
  double tokens_ = kDefaultBurst;
  MonotonicTime last_;
};

}  // namespace pkg::tcpip::stack

#endif  // TAMS_PKG_TCPIP_STACK_ICMP_RATE_LIMIT_H_
