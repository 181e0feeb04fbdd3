// File: pkg/tcpip/transport/tcp/reno_recovery.h
//
// Loss recovery of a sender without SACK: NewReno fast recovery (RFC 6582). The sender enters
// fast recovery on the third duplicate ACK and then hands every ACK to `DoRecovery` until the
// recovery point is acknowledged.
//
//   renoRecovery rr(&snd);                   // snd implements recoverySender
//   rr.DoRecovery(ackSeg, /*fastRetransmit=*/true);   // the ACK that started the episode
//
// Contract: a duplicate ACK for the segment already retransmitted inflates the window by one
// packet up to `MaxCwnd`; the ACK that starts the episode and every partial ACK retransmit the
// first unacknowledged segment without inflating it, after which the sender may send new data.
// ACKs outside [SndUna, SndNxt] and segments that carry data or change the window are ignored.
//
// Thread safety: runs with the endpoint lock held, like the sender it belongs to.
#ifndef TAMS_PKG_TCPIP_TRANSPORT_TCP_RENO_RECOVERY_H_
#define TAMS_PKG_TCPIP_TRANSPORT_TCP_RENO_RECOVERY_H_

#include <cstdint>

#include "pkg/tcpip/seqnum/seqnum.h"
#include "pkg/tcpip/transport/tcp/congestion.h"

namespace pkg::tcpip::transport::tcp {

class segment;

// The sender's fast-recovery record.
using fastRecoveryState = stack::TCPFastRecoveryState;

// What loss recovery reads and drives of its sender.
class recoverySender {
 public:
  virtual ~recoverySender() = default;
  virtual seqnum::Value sndUna() const = 0;
  virtual seqnum::Value sndNxt() const = 0;
  // The send window in bytes, already scaled.
  virtual seqnum::Size sndWnd() const = 0;
  virtual congestionState& cwnd() = 0;
  virtual fastRecoveryState& fastRecovery() = 0;
  virtual int& dupAckCount() = 0;
  // Retransmits the first unacknowledged segment.
  virtual void resendSegment() = 0;
  // Sends what the windows allow.
  virtual void sendData() = 0;
};

class lossRecovery {
 public:
  virtual ~lossRecovery() = default;
  // `seg` is an ACK that arrived while fast recovery is active (its window already scaled);
  // `fastRetransmit` is true for the ACK that just started the episode.
  virtual void DoRecovery(segment* seg, bool fastRetransmit) = 0;
};

class renoRecovery final : public lossRecovery {
 public:
  explicit renoRecovery(recoverySender* s) : s_(s) {}
  void DoRecovery(segment* seg, bool fastRetransmit) override;

 private:
  recoverySender* const s_;
};

}  // namespace pkg::tcpip::transport::tcp

#endif  // TAMS_PKG_TCPIP_TRANSPORT_TCP_RENO_RECOVERY_H_
