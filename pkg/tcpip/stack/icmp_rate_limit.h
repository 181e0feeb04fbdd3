// The stack's limit on the ICMP messages it generates: a token bucket on the stack's clock,
// 1000 messages per second with a burst of 50 by default, starting full.
//
//   ICMPRateLimiter l(clock);
//   if (!l.Allow()) return;   // drop the error instead of sending it
//
// Thread-safe. `Allow` never waits.
//
// ICMPDestinationRateLimiter limits the errors sent to each destination on its own (RFC 4443
// section 2.4 (f)), so that one peer's burst of bad packets cannot draw the whole stack-wide
// allowance: a destination may receive a burst of 6 messages, then one per 250 ms (the Linux
// kernel's per-peer figures for a peer on a /64), from a bounded table of destinations.
//
//   ICMPDestinationRateLimiter d(clock);
//   if (!d.Allow(dst) || !l.Allow()) return;
#ifndef TAMS_PKG_TCPIP_STACK_ICMP_RATE_LIMIT_H_
#define TAMS_PKG_TCPIP_STACK_ICMP_RATE_LIMIT_H_

#include <list>
#include <unordered_map>

#include "pkg/sync/mutex.h"
#include "pkg/tcpip/address.h"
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
  void RefillLocked() TAMS_REQUIRES(mu_);
  Clock* const clock_;
  sync::Mutex mu_;
  double limit_ = kDefaultLimit;
  int burst_ = kDefaultBurst;
  double tokens_ = kDefaultBurst;
  MonotonicTime last_;
};

// One token bucket per destination address. The table holds at most `capacity` destinations;
// a new one, when it is full, takes the place of the one used least recently (which would start
// again with a full bucket, still under the stack-wide limit). Memory is bounded by `capacity`
// whatever the peers send.
class ICMPDestinationRateLimiter {
 public:
  static constexpr Duration kDefaultInterval = std::chrono::milliseconds(250);
  static constexpr int kDefaultBurst = 6;
  static constexpr size_t kDefaultCapacity = 1024;

  // `clock` must outlive the limiter. `capacity` is at least 1.
  explicit ICMPDestinationRateLimiter(Clock* clock, size_t capacity = kDefaultCapacity);

  // Takes one token of `dst`'s bucket if one is available.
  bool Allow(const Address& dst);
  // One token per `interval`; takes effect for every destination from now.
  void SetInterval(Duration interval);
  Duration Interval();
  void SetBurst(int n);
  int Burst();
  // Destinations in the table.
  size_t Size();

 private:
  struct Bucket {
    double tokens = 0;
    MonotonicTime last;
    std::list<Address>::iterator lru;  // its place in `lru_`, most recent first
  };
  Clock* const clock_;
  const size_t capacity_;
  sync::Mutex mu_;
  Duration interval_ TAMS_GUARDED_BY(mu_) = kDefaultInterval;
  int burst_ TAMS_GUARDED_BY(mu_) = kDefaultBurst;
  std::unordered_map<Address, Bucket> buckets_ TAMS_GUARDED_BY(mu_);
  std::list<Address> lru_ TAMS_GUARDED_BY(mu_);
};

}  // namespace pkg::tcpip::stack

#endif  // TAMS_PKG_TCPIP_STACK_ICMP_RATE_LIMIT_H_
