// NewReno slow start and congestion avoidance (RFC 5681), and the round-trip estimator.
#include <algorithm>
#include <cmath>

#include "pkg/tcpip/transport/tcp/congestion.h"

namespace pkg::tcpip::transport::tcp {

// Grows the window by one packet per acknowledged packet, stops at Ssthresh, and returns the
// packets left over. With SndCwnd 8, Ssthresh 10 and 5 acknowledged, the window becomes 10 and 3
// are returned, which Update passes on to congestion avoidance.
int64_t renoState::updateSlowStart(int64_t packetsAcked) {
  int64_t newCwnd = s_->SndCwnd + packetsAcked;
  if (newCwnd >= s_->Ssthresh) {
    newCwnd = s_->Ssthresh;
    s_->SndCAAckCount = 0;
  }
  // Must run before SndCwnd is overwritten, since it needs the old window to count what slow start
  // used up.
  packetsAcked -= newCwnd - s_->SndCwnd;
  s_->SndCwnd = newCwnd;
  return packetsAcked;
}

void renoState::updateCongestionAvoidance(int64_t packetsAcked) {
  // About one packet more per window of acknowledged packets.
  s_->SndCAAckCount += packetsAcked;
  if (s_->SndCAAckCount >= s_->SndCwnd) {
    s_->SndCwnd = std::min(kMaxCwnd, s_->SndCwnd + s_->SndCAAckCount / s_->SndCwnd);
    s_->SndCAAckCount %= s_->SndCwnd;
  }
}

void renoState::reduceSlowStartThreshold() {
  // Half of what is in flight, not half of the window; 3 outstanding gives 1, which the floor
  // raises to 2.
  s_->Ssthresh = std::max<int64_t>(s_->Outstanding / 2, 2);
}

void renoState::Update(int64_t packetsAcked) {
  if (packetsAcked <= 0) return;
  if (s_->SndCwnd < s_->Ssthresh) {
    packetsAcked = updateSlowStart(packetsAcked);
    if (packetsAcked == 0) return;
  }
  updateCongestionAvoidance(packetsAcked);
}

void renoState::HandleRTOExpired() {
  reduceSlowStartThreshold();
  // One packet whatever the initial window was (RFC 5681 section 3.1).
  s_->SndCwnd = 1;
}

std::unique_ptr<congestionControl> newCongestionControl(std::string_view name, congestionState* s,
                                                        rttState* rtt, Clock* clock) {
  // Any name other than "cubic", unknown ones included, selects Reno.
  if (name == "cubic") return std::make_unique<cubicState>(s, rtt, clock);
  return std::make_unique<renoState>(s);
}

std::optional<Duration> rttState::update(Duration r, bool withTimestamps, int64_t outstanding,
                                         Duration minRTO, Duration maxRTO) {
  if (r < Duration::zero()) r = Duration::zero();
  mu.Lock();
  if (!SRTTInited) {
    // A first sample of 100 ms gives RTTVar 50 ms and an unclamped timeout of 300 ms.
    RTTVar = r / 2;
    SRTT = r;
    SRTTInited = true;
  } else if (!withTimestamps) {
    // The deviation is taken against the old SRTT, so RTTVar has to be updated first.
    const Duration diff = SRTT > r ? SRTT - r : r - SRTT;
    RTTVar = (3 * RTTVar + diff) / 4;
    SRTT = (7 * SRTT + r) / 8;
  } else {
    // Zero outstanding would make n zero and the gains infinite; the estimate stays untouched, and
    // the mutex is released by hand before returning.
    if (outstanding == 0) {
      mu.Unlock();
      return std::nullopt;
    }
    // RFC 7323 appendix G: one sample per ACK, so the gains shrink by the samples per window.
    const double n = std::ceil(static_cast<double>(outstanding) * 0.5);
    const double alpha = 0.125 / n;
    const double beta = 0.25 / n;
    const double srtt = std::chrono::duration<double>(SRTT).count();
    const double rttvar = std::chrono::duration<double>(RTTVar).count();
    const double sample = std::chrono::duration<double>(r).count();
    const double newVar = (1 - beta) * rttvar + beta * std::fabs(srtt - sample);
    const double newSrtt = (1 - alpha) * srtt + alpha * sample;
    RTTVar = Duration(static_cast<int64_t>(newVar * 1e9));
    SRTT = Duration(static_cast<int64_t>(newSrtt * 1e9));
  }
  SRTT = std::max<Duration>(SRTT, std::chrono::milliseconds(1));
  Duration rto = SRTT + 4 * RTTVar;
  mu.Unlock();
  return std::clamp(rto, minRTO, maxRTO);
}

std::optional<Duration> echoedRTT(uint32_t tsValNow, uint32_t tsEcr, uint32_t oldestTSVal,
                                  uint32_t newestTSVal) {
  if (tsEcr == 0) return std::nullopt;
  // Everything modulo 2^32: the echo must sit in [oldest, newest], and newest cannot be ahead of
  // now.
  const uint32_t span = newestTSVal - oldestTSVal;
  // Unsigned subtraction survives wraparound: with oldest 0xfffffff0 and newest 0x10 the span is
  // 0x20, so an echo of 0x5 (offset 0x15) passes and 0x20 (offset 0x30) does not.
  if (span >= 0x80000000u || static_cast<uint32_t>(tsEcr - oldestTSVal) > span) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(static_cast<uint32_t>(tsValNow - tsEcr) & 0x7fffffffu);
}

}  // namespace pkg::tcpip::transport::tcp
