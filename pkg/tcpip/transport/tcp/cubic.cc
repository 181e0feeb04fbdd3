// CUBIC congestion control (RFC 8312).
#include <algorithm>
#include <chrono>
#include <cmath>

#include "pkg/tcpip/transport/tcp/congestion.h"

namespace pkg::tcpip::transport::tcp {

namespace {
double seconds(Duration d) { return static_cast<double>(d.count()) / 1e9; }
}  // namespace

int64_t cwndFromFloat(double w, int64_t fallback) {
  if (std::isnan(w)) return fallback;
  if (w < 1) return 1;
  if (w >= static_cast<double>(kMaxCwnd)) return kMaxCwnd;
  return static_cast<int64_t>(w);
}

cubicState::cubicState(congestionState* s, rttState* rtt, Clock* clock)
    : s_(s), rtt_(rtt), clock_(clock) {
  st_.T = clock_->NowMonotonic();
}

void cubicState::enterCongestionAvoidance() {
  // Slow start ended without a loss: centre the curve on the current window.
  if (numCongestionEvents_ != 0) return;
  st_.K = 0;
  st_.T = clock_->NowMonotonic();
  st_.WLastMax = st_.WMax;
  st_.WMax = static_cast<double>(s_->SndCwnd);
}

void cubicState::Update(int64_t packetsAcked) {
  if (packetsAcked <= 0) return;
  if (s_->SndCwnd < s_->Ssthresh) {
    int64_t newCwnd = s_->SndCwnd + packetsAcked;
    bool enterCA = false;
    if (newCwnd >= s_->Ssthresh) {
      newCwnd = s_->Ssthresh;
      s_->SndCAAckCount = 0;
      enterCA = true;
    }
    // What is left over after reaching the threshold is not carried into avoidance.
    s_->SndCwnd = newCwnd;
    if (enterCA) enterCongestionAvoidance();
    return;
  }
  const Duration srtt = rtt_->srtt();
  s_->SndCwnd = getCwnd(packetsAcked, s_->SndCwnd, srtt);
}

int64_t cubicState::getCwnd(int64_t packetsAcked, int64_t cwnd, Duration srtt) {
  const Duration sinceT = clock_->NowMonotonic().Sub(st_.T);
  const double t = seconds(sinceT);
  st_.WC = cubicCwnd(t - st_.K);
  // The TCP-friendly estimate divides by the SRTT: without a sample it says nothing.
  if (srtt > Duration::zero()) {
    st_.WEst = st_.WMax * st_.Beta + (((1 - st_.Beta) / (1 + st_.Beta)) * 3) * (t / seconds(srtt));
    if (st_.WC < st_.WEst && static_cast<double>(cwnd) < st_.WEst) {
      return cwndFromFloat(st_.WEst, cwnd);
    }
  }
  // Concave and convex regions: approach the window the curve reaches one RTT from now.
  const double target = cubicCwnd(seconds(sinceT + srtt) - st_.K);
  double w = static_cast<double>(cwnd);
  for (int64_t i = 0; i < packetsAcked; i++) {
    w += (target - w) / w;
    if (!std::isfinite(w) || w < 1) break;  // the clamp below decides
  }
  return cwndFromFloat(w, cwnd);
}

void cubicState::fastConvergence() {
  if (st_.WMax < st_.WLastMax) {
    // Reduced again before regaining the previous maximum: release bandwidth to newer flows.
    st_.WLastMax = st_.WMax;
    st_.WMax = 0.5 * ((1 + st_.Beta) * st_.WMax);
  } else {
    st_.WLastMax = st_.WMax;
  }
  st_.K = std::cbrt((1 - st_.Beta) * st_.WMax / st_.C);
}

void cubicState::reduceSlowStartThreshold() {
  s_->Ssthresh = cwndFromFloat(std::max(static_cast<double>(s_->SndCwnd) * st_.Beta, 2.0), 2);
}

void cubicState::HandleLossDetected() {
  numCongestionEvents_++;
  st_.T = clock_->NowMonotonic();
  st_.WLastMax = st_.WMax;
  st_.WMax = static_cast<double>(s_->SndCwnd);
  fastConvergence();
  reduceSlowStartThreshold();
}

void cubicState::HandleRTOExpired() {
  st_.T = clock_->NowMonotonic();
  numCongestionEvents_ = 0;
  st_.WLastMax = st_.WMax;
  st_.WMax = static_cast<double>(s_->SndCwnd);
  fastConvergence();
  reduceSlowStartThreshold();
  s_->SndCwnd = 1;
}

void cubicState::PostRecovery() { st_.T = clock_->NowMonotonic(); }

}  // namespace pkg::tcpip::transport::tcp
