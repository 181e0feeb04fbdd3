/*
 * Supplies default timing values for neighbour detection, replaces unusable ones, and draws a
 * randomised reachable time that is kept between calls. A configuration enters through the
 * NUDState constructor or SetConfig, which store it unchecked, so resetInvalidFields has to run
 * beforehand. ReachableTime compares the stored configuration with the values behind the last
 * draw, and draws again when they differ or the draw has expired. One lock guards the
 * configuration, the drawn time and its expiry.
 */
#include "pkg/tcpip/stack/nud.h"

#include <cmath>
#include <limits>

namespace pkg::tcpip::stack {

namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr Duration kDefaultBaseReachableTime = seconds(30);
constexpr Duration kMinimumBaseReachableTime = milliseconds(1);
constexpr float kDefaultMinRandomFactor = 0.5f;
constexpr float kDefaultMaxRandomFactor = 1.5f;
constexpr Duration kDefaultRetransmitTimer = seconds(1);
constexpr Duration kMinimumRetransmitTimer = milliseconds(1);
constexpr Duration kDefaultDelayFirstProbeTime = seconds(5);
constexpr uint32_t kDefaultMaxMulticastProbes = 3;
constexpr uint32_t kDefaultMaxUnicastProbes = 3;
constexpr Duration kDefaultMaxAnycastDelayTime = seconds(1);
constexpr uint32_t kDefaultMaxReachabilityConfirmations = 3;
// How long a drawn reachable time is kept before it is drawn again.
constexpr Duration kRecomputeReachableTimeInterval = hours(2);

// The largest result is 16777215/16777216, so 1.0 is never returned.
float DefaultRandFloat() {
  // 24 random bits give every float in [0, 1) with a step of 2^-24.
  return static_cast<float>(sync::Rand64() >> 40) * (1.0f / 16777216.0f);
}

}  // namespace

std::string String(NeighborState s) {
  switch (s) {
    case NeighborState::Unknown:
      return "Unknown";
    case NeighborState::Incomplete:
      return "Incomplete";
    case NeighborState::Reachable:
      return "Reachable";
    case NeighborState::Stale:
      return "Stale";
    case NeighborState::Delay:
      return "Delay";
    case NeighborState::Probe:
      return "Probe";
    case NeighborState::Static:
      return "Static";
    case NeighborState::Unreachable:
      return "Unreachable";
  }
  return "NeighborState(" + std::to_string(static_cast<unsigned>(s)) + ")";
}

NUDConfigurations DefaultNUDConfigurations() {
  NUDConfigurations c;
  c.BaseReachableTime = kDefaultBaseReachableTime;
  c.MinRandomFactor = kDefaultMinRandomFactor;
  c.MaxRandomFactor = kDefaultMaxRandomFactor;
  c.RetransmitTimer = kDefaultRetransmitTimer;
  c.DelayFirstProbeTime = kDefaultDelayFirstProbeTime;
  c.MaxMulticastProbes = kDefaultMaxMulticastProbes;
  c.MaxUnicastProbes = kDefaultMaxUnicastProbes;
  c.MaxAnycastDelayTime = kDefaultMaxAnycastDelayTime;
  c.MaxReachabilityConfirmations = kDefaultMaxReachabilityConfirmations;
  return c;
}

// The minimum factor is repaired before the maximum is compared with it, so the order matters. A
// pair of 0 and 0.2 becomes 0.5 and then 1.5, while 2 and 1 becomes 2 and 6. The anycast delay and
// the confirmation count are left as they are.
void NUDConfigurations::resetInvalidFields() {
  if (BaseReachableTime < kMinimumBaseReachableTime) BaseReachableTime = kDefaultBaseReachableTime;
  if (MinRandomFactor <= 0) MinRandomFactor = kDefaultMinRandomFactor;
  if (MaxRandomFactor < MinRandomFactor) {
    MaxRandomFactor =
        MinRandomFactor > kDefaultMaxRandomFactor ? 3 * MinRandomFactor : kDefaultMaxRandomFactor;
  }
  if (RetransmitTimer < kMinimumRetransmitTimer) RetransmitTimer = kDefaultRetransmitTimer;
  if (DelayFirstProbeTime == Duration(0)) DelayFirstProbeTime = kDefaultDelayFirstProbeTime;
  if (MaxMulticastProbes == 0) MaxMulticastProbes = kDefaultMaxMulticastProbes;
  if (MaxUnicastProbes == 0) MaxUnicastProbes = kDefaultMaxUnicastProbes;
}

NUDState::NUDState(std::shared_ptr<Clock> clock, NUDConfigurations c,
                   std::function<float()> rand_float)
    : clock_(std::move(clock)),
      rand_float_(rand_float ? std::move(rand_float) : std::function<float()>(DefaultRandFloat)),
      config_(c) {}

NUDConfigurations NUDState::Config() const {
  sync::ReaderLock l(&mu_);
  return config_;
}

// Nothing is drawn here; the next ReachableTime call notices a changed base time or factor.
void NUDState::SetConfig(NUDConfigurations c) {
  sync::MutexLock l(&mu_);
  config_ = c;
}

// Takes the exclusive lock because a read may trigger a draw. The clock and the random source are
// called with it held, so neither may call back into this object.
Duration NUDState::ReachableTime() {
  sync::MutexLock l(&mu_);
  if (expiration_.Before(clock_->NowMonotonic()) ||
      config_.BaseReachableTime != prev_base_reachable_time_ ||
      config_.MinRandomFactor != prev_min_random_factor_ ||
      config_.MaxRandomFactor != prev_max_random_factor_) {
    recomputeReachableTimeLocked();
  }
  return reachable_time_;
}

void NUDState::recomputeReachableTimeLocked() {
  // Remember the inputs of this draw, or every later ReachableTime call would see a difference and
  // draw again.
  prev_base_reachable_time_ = config_.BaseReachableTime;
  prev_min_random_factor_ = config_.MinRandomFactor;
  prev_max_random_factor_ = config_.MaxRandomFactor;
  const float r = rand_float_();
  const float factor =
      config_.MinRandomFactor + (config_.MaxRandomFactor - config_.MinRandomFactor) * r;
  const float base = static_cast<float>(config_.BaseReachableTime.count());
  constexpr float kMaxNs = 9223372036854775808.0f;  // 2^63
  // Dividing the limit avoids a product beyond the int64_t range; such a result saturates at the
  // largest duration.
  if (base > kMaxNs / factor) {
    reachable_time_ = Duration(std::numeric_limits<int64_t>::max());
  } else if (factor == 1.0f) {
    // A factor of exactly 1 skips the float round trip, which would lose precision: 30 s is
    // 30000000000 ns, but the nearest float is 30000001024. With the default factors this happens
    // when r is 0.5.
    reachable_time_ = config_.BaseReachableTime;
  } else {
    // base * factor < 2^63 here, so the conversion cannot overflow; but a float just below
    // 2^63 rounds up to it, so clamp.
    const float ns = base * factor;
    reachable_time_ = ns >= kMaxNs ? Duration(std::numeric_limits<int64_t>::max())
                                   : Duration(static_cast<int64_t>(ns));
  }
  expiration_ = clock_->NowMonotonic().Add(kRecomputeReachableTimeInterval);
}

}  // namespace pkg::tcpip::stack
