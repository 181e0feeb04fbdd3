#include "pkg/tcpip/transport/tcp/rack.h"

#include <algorithm>
#include <array>

namespace pkg::tcpip::transport::tcp {

namespace {

seqnum::Value segEnd(const segment* s) { return s->sequenceNumber.Add(s->logicalLen()); }

header::SACKBlock sackBlockOf(const segment* s) {
  return makeSACKBlock(s->sequenceNumber, segEnd(s));
}

// `a` was sent before `b` (RFC 8985 RACK_sent_after, reversed): earlier, or at the same time
// with a lower end sequence number.
bool sentBefore(MonotonicTime aTime, seqnum::Value aEnd, MonotonicTime bTime, seqnum::Value bEnd) {
  return aTime.Before(bTime) || (aTime == bTime && aEnd.LessThan(bEnd));
}

// Timestamps are 32-bit values that wrap like sequence numbers.
bool tsBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

}  // namespace

Duration probeTimeout(bool srttInited, Duration srtt, int64_t outstanding,
                      std::optional<Duration> untilResend) {
  Duration pto = kTLPDefaultTimeout;
  if (srttInited && srtt > Duration::zero()) {
    pto = 2 * srtt;
    if (outstanding == 1) pto += kTLPDelayedAckAllowance;
  }
  if (untilResend && pto > *untilResend) pto = std::max(*untilResend, Duration::zero());
  return pto;
}

rackControl::rackControl(rackSender* s, seqnum::Value iss) : s_(s) {
  EndSequence = iss;
  FACK = iss;
  RTTSeq = iss;
  tlpHighRxt = iss;
}

void rackControl::update(segment* seg, segment* ackSeg) {
  const Duration rtt = s_->nowMonotonic().Sub(seg->xmitTime);
  if (rtt < Duration::zero()) return;
  if (seg->xmitCount > 1) {
    // The ACK may be for an earlier transmission: an echo older than this one's timestamp
    // proves it, and so does an RTT shorter than any path can have. The echo proves it only
    // for a cumulative ACK: a receiver echoes the timestamp of the last in-order segment
    // (RFC 7323 4.3), so a SACK of a retransmission that arrived beyond a hole (a tail-loss
    // probe, typically) always echoes an older one.
    const bool cumulative = ackSeg != nullptr && segEnd(seg).LessThanEq(ackSeg->ackNumber);
    if (cumulative && ackSeg->parsedOptions.TS && ackSeg->parsedOptions.TSEcr != 0 &&
        tsBefore(ackSeg->parsedOptions.TSEcr, s_->tsValAt(seg->xmitTime))) {
      return;
    }
    if (rtt < minRTT) return;
  }
  RTT = rtt;
  if (minRTT == Duration::zero() || rtt < minRTT) minRTT = rtt;
  const seqnum::Value end = segEnd(seg);
  if (sentBefore(XmitTime, EndSequence, seg->xmitTime, end)) {
    XmitTime = seg->xmitTime;
    EndSequence = end;
  }
}

void rackControl::detectReorder(segment* seg) {
  const seqnum::Value end = segEnd(seg);
  if (FACK.LessThan(end)) {
    FACK = end;
  } else if (end.LessThan(FACK) && seg->xmitCount == 1) {
    Reord = true;
  }
}

void rackControl::updateRACKReorderWindow() {
  if (DSACKSeen && !s_->sndUna().LessThan(RTTSeq)) {
    // At most once per round trip.
    if (ReoWndIncr < UINT8_MAX) ReoWndIncr++;
    RTTSeq = s_->sndNxt();
    ReoWndPersist = kReoWndPersistRecoveries;
  } else if (exitedRecovery) {
    if (ReoWndPersist > 0) ReoWndPersist--;
    if (ReoWndPersist <= 0) ReoWndIncr = 1;
    exitedRecovery = false;
  }
  if (!Reord && (s_->inRTOOrSACKRecovery() || s_->sackedOut() >= kDupThresh)) {
    ReoWnd = Duration::zero();
    return;
  }
  Duration w = (minRTT / 4) * ReoWndIncr;
  const Duration srtt = s_->rttRecord().srtt();
  if (w > srtt) w = srtt;
  ReoWnd = w;
}

int rackControl::detectLoss(MonotonicTime rcvTime) {
  const SACKScoreboard& sb = s_->sackScoreboard();
  int lost = 0;
  std::optional<Duration> timeout;
  for (segment* seg = s_->sndWriteList().Front(); seg != nullptr && seg->xmitCount != 0;
       seg = seg->Next()) {
    if (sb.IsSACKED(sackBlockOf(seg))) continue;
    if (seg->lost && seg->xmitCount == 1) {
      lost++;
      continue;
    }
    if (!sentBefore(seg->xmitTime, segEnd(seg), XmitTime, EndSequence)) continue;
    const Duration remaining = seg->xmitTime.Sub(rcvTime) + RTT + ReoWnd;
    if (remaining <= Duration::zero()) {
      seg->lost = true;
      lost++;
    } else if (!timeout || remaining > *timeout) {
      timeout = remaining;
    }
  }
  if (timeout && !s_->reorderTimerEnabled()) s_->enableReorderTimer(*timeout);
  return lost;
}

void rackControl::reorderTimerExpired() {
  if (detectLoss(s_->nowMonotonic()) == 0) return;
  bool fastRetransmit = false;
  if (!s_->fastRecovery().Active) {
    s_->congestionCtl().HandleLossDetected();
    s_->enterRecovery();
    fastRetransmit = true;
  }
  DoRecovery(nullptr, fastRetransmit);
}

void rackControl::DoRecovery(segment* /*seg*/, bool fastRetransmit) {
  if (fastRetransmit) s_->resendSegment();
  const SACKScoreboard& sb = s_->sackScoreboard();
  congestionState& cs = s_->cwnd();
  const seqnum::Value end = s_->sndUna().Add(s_->sndWnd());
  const int64_t smss = sb.SMSS();
  bool dataSent = false;
  segment* const writeNext = s_->sndWriteNext();
  for (segment* seg = s_->sndWriteList().Front();
       seg != nullptr && seg != writeNext && seg->xmitCount != 0; seg = seg->Next()) {
    if (!seg->lost) continue;
    if (sb.IsSACKED(sackBlockOf(seg))) {
      seg->lost = false;
      continue;
    }
    if (cs.Outstanding >= cs.SndCwnd) break;
    if (!s_->maybeSendSegment(seg, smss, end)) break;
    dataSent = true;
    cs.Outstanding += s_->pCount(seg);
  }
  s_->postXmit(dataSent, true);
}

bool rackControl::walkSACK(segment* ackSeg) {
  setDSACKSeen(false);
  std::span<const header::SACKBlock> blocks = ackSeg->parsedOptions.SACKBlocks;
  const bool hasDSACK = checkDSACK(blocks, ackSeg->ackNumber);
  if (hasDSACK) {
    setDSACKSeen(true);
    blocks = blocks.subspan(1);
  }
  // Only blocks the scoreboard would take: inside (SndUna, SndNxt] and beyond the ACK. A header
  // carries at most four.
  const seqnum::Value ack = ackSeg->ackNumber;
  const seqnum::Value sndUna = s_->sndUna();
  const seqnum::Value sndNxt = s_->sndNxt();
  std::array<header::SACKBlock, 4> sorted;
  size_t n = 0;
  for (const header::SACKBlock& b : blocks) {
    if (n == sorted.size()) break;
    if (!sackValid(b) || !ack.LessThan(sackStart(b)) || !sndUna.LessThan(sackStart(b)) ||
        !sackEnd(b).LessThanEq(sndNxt)) {
      continue;
    }
    sorted[n++] = b;
  }
  // Insertion sort by start: four blocks at most.
  for (size_t i = 1; i < n; i++) {
    for (size_t k = i; k > 0 && sackStart(sorted[k]).LessThan(sackStart(sorted[k - 1])); k--) {
      std::swap(sorted[k], sorted[k - 1]);
    }
  }
  // Overlapping or touching blocks become one, so that a segment they cover together counts.
  size_t m = 0;
  for (size_t i = 0; i < n; i++) {
    if (m > 0 && sackStart(sorted[i]).LessThanEq(sackEnd(sorted[m - 1]))) {
      if (sackEnd(sorted[m - 1]).LessThan(sackEnd(sorted[i]))) sorted[m - 1].End = sorted[i].End;
    } else {
      sorted[m++] = sorted[i];
    }
  }

  segment* cur = s_->sndWriteList().Front();
  for (size_t i = 0; i < m; i++) {
    const header::SACKBlock& b = sorted[i];
    for (; cur != nullptr && cur->xmitCount != 0 && cur->sequenceNumber.LessThan(sackEnd(b));
         cur = cur->Next()) {
      if (cur->acked || !sackContains(b, sackBlockOf(cur))) continue;
      update(cur, ackSeg);
      detectReorder(cur);
      cur->acked = true;
      s_->sackedOut() += s_->pCount(cur);
    }
  }
  return hasDSACK;
}

bool rackControl::shouldSchedulePTO() const {
  return s_->rackEnabled() && s_->sackPermitted() && !s_->inRTOOrSACKRecovery() &&
         s_->sackScoreboard().Sacked() == 0;
}

void rackControl::schedulePTO() {
  rttState& rtt = s_->rttRecord();
  rtt.mu.Lock();
  const bool inited = rtt.SRTTInited;
  const Duration srtt = rtt.SRTT;
  rtt.mu.Unlock();
  const std::optional<MonotonicTime> target = s_->resendTimerTarget();
  std::optional<Duration> untilResend;
  if (target) untilResend = target->Sub(s_->nowMonotonic());
  const Duration pto = probeTimeout(inited, srtt, s_->cwnd().Outstanding, untilResend);
  // The probe replaces the retransmission timer until it fires.
  if (target) s_->disableResendTimer();
  s_->enableProbeTimer(pto);
}

void rackControl::probeTimerExpired() {
  congestionState& cs = s_->cwnd();
  const int64_t smss = s_->sackScoreboard().SMSS();
  const seqnum::Value end = s_->sndUna().Add(s_->sndWnd());
  bool dataSent = false;
  segment* const writeNext = s_->sndWriteNext();
  if (writeNext != nullptr && writeNext->xmitCount == 0 && cs.Outstanding < cs.SndCwnd) {
    // New data is the best probe.
    if (s_->maybeSendSegment(writeNext, smss, end)) {
      dataSent = true;
      cs.Outstanding += s_->pCount(writeNext);
      s_->updateWriteNext(writeNext->Next());
    }
  } else if (!tlpRxtOut) {
    segment* highest = s_->sndWriteList().Front();
    if (highest != nullptr && highest->xmitCount != 0) {
      while (highest->Next() != nullptr && highest->Next()->xmitCount != 0) {
        highest = highest->Next();
      }
      if (s_->maybeSendSegment(highest, smss, end)) {
        dataSent = true;
        tlpRxtOut = true;
        tlpHighRxt = s_->sndNxt();
      }
    }
  }
  // The retransmission timer, not another probe, comes next.
  s_->postXmit(dataSent, false);
}

void rackControl::detectTLPRecovery(seqnum::Value ack, segment* ackSeg) {
  if (!s_->sackPermitted() || !tlpRxtOut) return;
  if (ack == tlpHighRxt && s_->isDupAck(ackSeg)) {
    bool beyond = false;
    for (const header::SACKBlock& b : ackSeg->parsedOptions.SACKBlocks) {
      if (tlpHighRxt.LessThan(sackEnd(b))) beyond = true;
    }
    // The original and the probe both arrived: nothing was lost.
    if (!beyond) {
      tlpRxtOut = false;
      return;
    }
  }
  if (tlpHighRxt.LessThanEq(ack)) {
    tlpRxtOut = false;
    if (checkDSACK(ackSeg->parsedOptions.SACKBlocks, ackSeg->ackNumber)) return;
    // The probe repaired a real loss: one congestion response, without a recovery episode.
    s_->congestionCtl().HandleLossDetected();
    s_->enterRecovery();
    s_->leaveRecovery();
  }
}

}  // namespace pkg::tcpip::transport::tcp
