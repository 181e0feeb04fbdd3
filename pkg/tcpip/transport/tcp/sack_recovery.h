// File: pkg/tcpip/transport/tcp/sack_recovery.h
//
// Loss recovery of a sender with SACK (RFC 6675): the pipe estimate (`setPipe`), the choice of
// what to send next (`nextSeg`) and the recovery loop (`sackRecovery`), all driven through
// `sackRecoverySender`, the calls they need of the real sender on top of `recoverySender`.
//
//   class sender : public sackRecoverySender { ... };  // the real one, or a test fake
//   sackRecovery sr(&snd);
//   setPipe(snd);                                       // after SACK blocks were taken in
//   sr.DoRecovery(ackSeg, /*fastRetransmit=*/true);     // every ACK while in SACK recovery
//
// Contract:
// - `setPipe` does nothing unless SACK is permitted and fast recovery is active; otherwise it
//   sets `Outstanding` to the RFC 6675 pipe, counted in pieces of SMSS bytes: every piece not
//   SACKed and not lost counts 1, and every piece at or before HighRxt 1 more.
// - `nextSeg` follows RFC 6675 section 4 (rules 1 to 4, see there); it may split sent segments
//   to SMSS so that each retransmission carries one SMSS at most.
// - `DoRecovery` retransmits the first unacknowledged segment for the ACK that started the
//   episode, then sends what `nextSeg` offers while Outstanding < SndCwnd, counting one packet
//   per segment sent, and re-arms the sender's timers through `postXmit`. Nothing else is sent
//   for that ACK. ACKs outside [SndUna, SndNxt] send nothing.
// - Every loop stops: each round either sends a segment (bounded by the window) or moves its
//   hint forward, and segments come from the sender's finite write list.
//
// Thread safety: runs with the endpoint lock held, like the sender it belongs to.
#ifndef TAMS_PKG_TCPIP_TRANSPORT_TCP_SACK_RECOVERY_H_
#define TAMS_PKG_TCPIP_TRANSPORT_TCP_SACK_RECOVERY_H_

#include <cstdint>

#include "pkg/tcpip/errors.h"
#include "pkg/tcpip/seqnum/seqnum.h"
#include "pkg/tcpip/transport/tcp/reno_recovery.h"
#include "pkg/tcpip/transport/tcp/sack_scoreboard.h"
#include "pkg/tcpip/transport/tcp/segment.h"

namespace pkg::tcpip::transport::tcp {

// What SACK recovery reads and drives of its sender beyond `recoverySender`. The method names
// avoid the sender's field names (writeList, writeNext, ...).
class sackRecoverySender : public recoverySender {
 public:
  // SACK was negotiated on the connection.
  virtual bool sackPermitted() const = 0;
  virtual SACKScoreboard& sackScoreboard() = 0;
  // Every segment not yet fully acknowledged, sent and unsent, in sequence order.
  virtual segmentList& sndWriteList() = 0;
  // The next segment to send for the first time (null when all was sent).
  virtual segment* sndWriteNext() const = 0;
  virtual void updateWriteNext(segment* s) = 0;
  virtual int maxPayloadSize() const = 0;
  // Packets of the segment at the current payload size (1 for an empty segment).
  virtual int64_t pCount(const segment* s) const = 0;
  // Cuts `s` after `size` payload bytes; the rest becomes a new segment right after it.
  virtual void splitSeg(segment* s, int size) = 0;
  // Sends `s` (first transmission or again) within the limit (bytes) and the window's right
  // edge `end`; false when it may not go now.
  virtual bool maybeSendSegment(segment* s, int64_t limit, seqnum::Value end) = 0;
  // Transmits `s` as it is.
  virtual Error sendSegment(segment* s) = 0;
  // Re-arms the sender's timers after a round of sending.
  virtual void postXmit(bool dataSent, bool shouldScheduleProbe) = 0;
};

// The RFC 6675 pipe into `Outstanding` (see the contract above).
void setPipe(sackRecoverySender& s);

struct nextSegResult {
  segment* next = nullptr;  // null: nothing to send
  segment* hint = nullptr;  // where the next call starts looking for holes
  bool rescue = false;      // `next` is a rescue retransmission (rule 4)
};

// RFC 6675 NextSeg from `hint` on (the head of the write list at the start of a round).
nextSegResult nextSeg(sackRecoverySender& s, segment* hint);

class sackRecovery final : public lossRecovery {
 public:
  explicit sackRecovery(sackRecoverySender* s) : s_(s) {}
  void DoRecovery(segment* seg, bool fastRetransmit) override;
  // One recovery round (RFC 6675 section 5 step C); `limit` bytes per segment at most (and at
  // most SMSS), `end` the right edge of the send window. Returns whether anything was sent.
  bool handleSACKRecovery(int64_t limit, seqnum::Value end);

 private:
  sackRecoverySender* const s_;
};

}  // namespace pkg::tcpip::transport::tcp

#endif  // TAMS_PKG_TCPIP_TRANSPORT_TCP_SACK_RECOVERY_H_
