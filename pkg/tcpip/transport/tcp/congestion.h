// File: pkg/tcpip/transport/tcp/congestion.h
//
// Congestion control of a TCP sender: the window it may have in flight, in packets, kept by one
// of two algorithms behind `congestionControl`:
//   "reno"   NewReno slow start and congestion avoidance (RFC 5681);
//   "cubic"  CUBIC (RFC 8312), the one this system's TCP protocol selects.
// The sender's round-trip record (`rttState`, with the RFC 6298 estimator) lives here too, because
// CUBIC reads the smoothed RTT from it.
//
//   congestionState cs;                      // SndCwnd 10, no slow-start threshold yet
//   rttState rtt;
//   auto cc = newCongestionControl("cubic", &cs, &rtt, clock);
//   cc->Update(acked);                       // every ACK of new data outside fast recovery
//   cc->HandleLossDetected();                // before the sender enters fast recovery
//   cc->HandleRTOExpired();                  // at a retransmission timeout: SndCwnd becomes 1
//
// Units: windows and thresholds in packets (segments of the sender's maximum payload size);
// durations in nanoseconds; CUBIC computes in float seconds and packets.
//
// Contract:
// - The algorithms change only the `congestionState` they were made with; the sender inflates and
//   deflates the window around fast recovery itself.
// - CUBIC never turns a non-finite or out-of-range float into an integer: a window it computes is
//   clamped to [1, kMaxCwnd], and with no RTT sample yet (SRTT 0) its TCP-friendly estimate, which
//   divides by the SRTT, is treated as not applicable.
//
// Thread safety: a congestion control object and its `congestionState` belong to the endpoint
// lock of their connection. `rttState` has its own lock (`mu`), which CUBIC takes to read SRTT.
#ifndef TAMS_PKG_TCPIP_TRANSPORT_TCP_CONGESTION_H_
#define TAMS_PKG_TCPIP_TRANSPORT_TCP_CONGESTION_H_

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "pkg/sync/mutex.h"
#include "pkg/tcpip/clock.h"
#include "pkg/tcpip/stack/tcp_state.h"

namespace pkg::tcpip::transport::tcp {

// The initial congestion window (RFC 6928) and the window after an idle period at most.
inline constexpr int64_t kInitialCwnd = 10;
// The largest window an algorithm sets (packets).
inline constexpr int64_t kMaxCwnd = std::numeric_limits<int32_t>::max();

// The part of the sender's state that congestion control works on.
struct congestionState {
  int64_t SndCwnd = kInitialCwnd;
  int64_t Ssthresh = std::numeric_limits<int64_t>::max();  // no threshold before the first loss
  int64_t SndCAAckCount = 0;  // packets acknowledged in congestion avoidance, not yet counted
  int64_t Outstanding = 0;    // packets in flight
};

// The sender's round-trip record.
struct rttState {
  sync::Mutex mu;
  Duration SRTT TAMS_GUARDED_BY(mu){0};
  Duration RTTVar TAMS_GUARDED_BY(mu){0};
  bool SRTTInited TAMS_GUARDED_BY(mu) = false;

  // Feeds one RTT sample `r` (RFC 6298) and returns the new RTO, clamped to [minRTO, maxRTO].
  // With timestamps (`withTimestamps`) every ACK gives a sample, so the gains are divided by the
  // number of samples per window (ceil(outstanding / 2)); a timestamp sample with nothing
  // outstanding leaves the estimate alone (nullopt). SRTT never drops below 1 ms.
  std::optional<Duration> update(Duration r, bool withTimestamps, int64_t outstanding,
                                 Duration minRTO, Duration maxRTO);
  Duration srtt() {
    mu.Lock();
    Duration d = SRTT;
    mu.Unlock();
    return d;
  }
};

// The round-trip time an echoed timestamp proves, or nullopt when the echo cannot be one of ours:
// `tsEcr` must lie (modulo 2^32) between `oldestTSVal`, the timestamp of the first transmission
// of the oldest segment this ACK covers, and `newestTSVal`, the last timestamp sent. A peer that
// echoes a value from the future or from long before (RFC 7323 section 4.3) would otherwise feed
// a sample of up to 49 days and pin the RTO at its maximum.
std::optional<Duration> echoedRTT(uint32_t tsValNow, uint32_t tsEcr, uint32_t oldestTSVal,
                                  uint32_t newestTSVal);

class congestionControl {
 public:
  virtual ~congestionControl() = default;
  // A loss was detected (duplicate ACKs, SACK, RACK or a tail-loss probe).
  virtual void HandleLossDetected() = 0;
  // The retransmission timer expired.
  virtual void HandleRTOExpired() = 0;
  // Fast recovery has ended.
  virtual void PostRecovery() = 0;
  // An ACK of new data outside fast recovery removed `packetsAcked` packets from flight.
  virtual void Update(int64_t packetsAcked) = 0;
};

class renoState final : public congestionControl {
 public:
  explicit renoState(congestionState* s) : s_(s) {}
  void HandleLossDetected() override { reduceSlowStartThreshold(); }
  void HandleRTOExpired() override;
  void PostRecovery() override {}
  void Update(int64_t packetsAcked) override;

 private:
  // Returns the packets left over after slow start reached the threshold.
  int64_t updateSlowStart(int64_t packetsAcked);
  void updateCongestionAvoidance(int64_t packetsAcked);
  void reduceSlowStartThreshold();

  congestionState* const s_;
};

// CUBIC's own state (what the endpoint's info snapshot reports).
using stack::TCPCubicState;

class cubicState final : public congestionControl {
 public:
  cubicState(congestionState* s, rttState* rtt, Clock* clock);
  void HandleLossDetected() override;
  void HandleRTOExpired() override;
  void PostRecovery() override;
  void Update(int64_t packetsAcked) override;

  // The window after `packetsAcked` packets were acknowledged in congestion avoidance.
  int64_t getCwnd(int64_t packetsAcked, int64_t cwnd, Duration srtt);
  const TCPCubicState& state() const { return st_; }
  TCPCubicState& stateForTesting() { return st_; }
  int numCongestionEvents() const { return numCongestionEvents_; }

 private:
  double cubicCwnd(double t) const { return st_.C * t * t * t + st_.WMax; }
  void enterCongestionAvoidance();
  void fastConvergence();
  void reduceSlowStartThreshold();

  TCPCubicState st_;
  int numCongestionEvents_ = 0;
  congestionState* const s_;
  rttState* const rtt_;
  Clock* const clock_;
};

// "cubic" gives CUBIC; every other name reno.
std::unique_ptr<congestionControl> newCongestionControl(std::string_view name, congestionState* s,
                                                        rttState* rtt, Clock* clock);

// A float window as packets: truncated, clamped to [1, kMaxCwnd]; NaN gives `fallback`.
int64_t cwndFromFloat(double w, int64_t fallback);

}  // namespace pkg::tcpip::transport::tcp

#endif  // TAMS_PKG_TCPIP_TRANSPORT_TCP_CONGESTION_H_
