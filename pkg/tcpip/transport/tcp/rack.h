// File: pkg/tcpip/transport/tcp/rack.h
//
// Time-based loss detection (RACK, RFC 8985) and the tail-loss probe (TLP) of a sender with
// SACK. RACK marks a segment lost once a segment sent after it has been delivered and more than
// one RTT plus the reorder window has passed since it was sent; the reorder window starts at a
// quarter of the minimum RTT once reordering was seen, grows with DSACKs and is bounded by SRTT.
// TLP sends one probe (new data, or the highest sent segment again) when the ACKs of a tail of
// data stop coming, so that its loss is found by SACK instead of the retransmission timer.
//
//   class sender : public rackSender { ... rackControl rc{this, iss}; };
//   // ACK processing (see the sender): for each newly SACKed segment
//   rc.walkSACK(ackSeg);                      // feeds update/detectReorder, sets DSACKSeen
//   rc.updateRACKReorderWindow();
//   if (rc.detectLoss(ackSeg->rcvdTime) > 0 && !fastRecovery.Active) { ...enter recovery... }
//   if (fastRecovery.Active) rc.DoRecovery(nullptr, fastRetransmit);
//   // timers, after the timer's own expiry check:
//   rc.reorderTimerExpired();  rc.probeTimerExpired();
//
// Contract:
// - Only SACK blocks inside [SndUna, SndNxt] are walked; a segment is marked `acked` only when
//   one block covers it whole, so a hostile peer's blocks cannot acknowledge unsent data or
//   feed RACK with times of segments it never received.
// - The RTT sample of a retransmitted segment is dropped when it is below the minimum RTT, or
//   when a cumulative ACK echoes a timestamp older than the last transmission (the echo of a
//   SACK is that of the last in-order segment, RFC 7323, and proves nothing).
// - A segment is a loss candidate only when it was sent before the most recently delivered one
//   (earlier, or at the same time with a lower end sequence number).
// - The reorder-window multiplier saturates at 255; the persistence count never goes below 0.
// - The probe timeout is 2 x SRTT (+200 ms with one packet in flight) with an RTT sample, 1 s
//   without, and never later than the pending retransmission timer (`probeTimeout`).
// - No division by zero: the only division is minRTT / 4.
//
// Thread safety: everything runs with the endpoint lock held; SRTT is read under the RTT
// record's own lock.
#ifndef TAMS_PKG_TCPIP_TRANSPORT_TCP_RACK_H_
#define TAMS_PKG_TCPIP_TRANSPORT_TCP_RACK_H_

#include <cstdint>
#include <optional>

#include "pkg/tcpip/clock.h"
#include "pkg/tcpip/seqnum/seqnum.h"
#include "pkg/tcpip/transport/tcp/congestion.h"
#include "pkg/tcpip/transport/tcp/sack_recovery.h"

namespace pkg::tcpip::transport::tcp {

// Bit of the loss-recovery setting (the TCPRecovery protocol option, an endpoint's tcpRecovery)
// that turns RACK loss detection and the tail-loss probe on.
inline constexpr int32_t kTCPRACKLossDetection = 1;

// What RACK and the tail-loss probe need of the sender beyond SACK recovery.
class rackSender : public sackRecoverySender {
 public:
  // RACK loss detection is on (bit 0 of the endpoint's tcpRecovery; only with SACK).
  virtual bool rackEnabled() const = 0;
  virtual MonotonicTime nowMonotonic() = 0;
  // The sender's RTT record (SRTT is read under its lock).
  virtual rttState& rttRecord() = 0;
  // The timestamp value the endpoint sent (or would have sent) at `t` (its tsValNow then).
  virtual uint32_t tsValAt(MonotonicTime t) = 0;
  // Packets covered by SACK (the sender's SackedOut).
  virtual int64_t& sackedOut() = 0;
  // The congestion state is RTO recovery or SACK recovery.
  virtual bool inRTOOrSACKRecovery() const = 0;
  virtual congestionControl& congestionCtl() = 0;
  virtual void enterRecovery() = 0;
  virtual void leaveRecovery() = 0;
  // RFC 5681 duplicate ACK (with SACK: one that brought new SACK information).
  virtual bool isDupAck(segment* s) const = 0;

  // Timers.
  virtual bool reorderTimerEnabled() const = 0;
  virtual void enableReorderTimer(Duration d) = 0;
  virtual void enableProbeTimer(Duration d) = 0;
  // When the retransmission timer is due, or nullopt when it is not enabled.
  virtual std::optional<MonotonicTime> resendTimerTarget() const = 0;
  virtual void disableResendTimer() = 0;
};

// RACK's record of the most recently delivered segment and its reorder window.
using stack::TCPRACKState;

// The delayed-ACK allowance of a probe when one packet is in flight (worst-case delayed ACK).
inline constexpr Duration kTLPDelayedAckAllowance = std::chrono::milliseconds(200);
// The probe timeout without an RTT sample.
inline constexpr Duration kTLPDefaultTimeout = std::chrono::seconds(1);
// Recoveries without DSACK after which the window multiplier returns to 1.
inline constexpr int8_t kReoWndPersistRecoveries = 16;

// The probe timeout: 1 s without an SRTT; else 2 x SRTT, plus the delayed-ACK allowance when
// exactly one packet is outstanding; never beyond `untilResend`, the time left on an enabled
// retransmission timer (0 when it is already due).
Duration probeTimeout(bool srttInited, Duration srtt, int64_t outstanding,
                      std::optional<Duration> untilResend);

class rackControl final : public TCPRACKState, public lossRecovery {
 public:
  // `iss`: the connection's initial send sequence number, which FACK, EndSequence and RTTSeq
  // start from (a zero start would compare as "ahead" of half the sequence space).
  rackControl(rackSender* s, seqnum::Value iss);

  // A segment newly acknowledged (cumulatively or by SACK) by `ackSeg` (may be null).
  void update(segment* seg, segment* ackSeg);
  void detectReorder(segment* seg);
  void setDSACKSeen(bool v) { DSACKSeen = v; }
  // Once per ACK, before detectLoss.
  void updateRACKReorderWindow();
  // Marks overdue segments lost; returns how many are lost now. Arms the reorder timer for the
  // earliest segment not yet overdue.
  int detectLoss(MonotonicTime rcvTime);
  // The reorder timer fired and is due (the caller has checked its expiry).
  void reorderTimerExpired();
  // Retransmits segments marked lost while the window allows.
  void DoRecovery(segment* seg, bool fastRetransmit) override;

  // Walks the SACK blocks of `ackSeg` over the write list (RACK's view of new SACKs): clears or
  // sets DSACKSeen; returns whether the ACK carried a DSACK.
  bool walkSACK(segment* ackSeg);

  // Tail-loss probe.
  bool shouldSchedulePTO() const;
  void schedulePTO();
  // The probe timer fired and is due (the caller has checked its expiry).
  void probeTimerExpired();
  void detectTLPRecovery(seqnum::Value ack, segment* ackSeg);

  bool exitedRecovery = false;  // an episode ended since the last window update
  Duration minRTT{0};           // smallest RACK RTT seen (not windowed)
  bool tlpRxtOut = false;       // a probe retransmission is outstanding
  seqnum::Value tlpHighRxt;     // SndNxt when it was sent

 private:
  rackSender* const s_;
};

}  // namespace pkg::tcpip::transport::tcp

#endif  // TAMS_PKG_TCPIP_TRANSPORT_TCP_RACK_H_
