/*
 * Chooses what a sender transmits during SACK recovery and keeps the in-flight estimate that
 * limits it. For an ACK, DoRecovery runs one round: setPipe recomputes Outstanding, then nextSeg
 * is asked for segments until the congestion window is full or nothing can go. The state lives in
 * the sender: the scoreboard tells what is SACKed or lost, while HighRxt and RescueRxt carry what
 * was already retransmitted into the next round. The scoreboard must therefore be up to date
 * before a round starts.
 */
#include "pkg/tcpip/transport/tcp/sack_recovery.h"

#include <algorithm>

namespace pkg::tcpip::transport::tcp {

namespace {

// Adding this steps back by one in wrap-around order: 1000 becomes 999.
constexpr seqnum::Size kMinusOne = static_cast<seqnum::Size>(-1);

bool isAssignedSequenceNumber(const segment* s) { return s->flags != 0; }

// [sequenceNumber, sequenceNumber + logical length).
header::SACKBlock sackBlockOf(const segment* s) {
  return makeSACKBlock(s->sequenceNumber, s->sequenceNumber.Add(s->logicalLen()));
}

// Whether `s` is new data: never sent, or (after a timeout rewound writeNext) at or beyond
// SndNxt.
bool isNewData(const segment* s, seqnum::Value sndNxt) {
  return !isAssignedSequenceNumber(s) || !s->sequenceNumber.LessThan(sndNxt);
}

}  // namespace

void setPipe(sackRecoverySender& s) {
  if (!s.sackPermitted() || !s.fastRecovery().Active) return;
  const SACKScoreboard& sb = s.sackScoreboard();
  // At least 1, or the piece loop below would never advance.
  const seqnum::Size smss = std::max<seqnum::Size>(sb.SMSS(), 1);
  const seqnum::Value sndNxt = s.sndNxt();
  const seqnum::Value highRxt = s.fastRecovery().HighRxt;
  int64_t pipe = 0;
  for (segment* seg = s.sndWriteList().Front();
       seg != nullptr && seg->payloadSize() > 0 && isAssignedSequenceNumber(seg);
       seg = seg->Next()) {
    // After a timeout rewound SndNxt, segments from there on no longer count as in flight.
    if (!seg->sequenceNumber.LessThan(sndNxt)) break;
    const seqnum::Value end =
        seg->sequenceNumber.Add(static_cast<seqnum::Size>(seg->payloadSize()));
    for (seqnum::Value p = seg->sequenceNumber; p.LessThan(end);) {
      const seqnum::Size left = p.Size(end);
      const seqnum::Value pieceEnd = p.Add(std::min(left, smss));
      const header::SACKBlock piece = makeSACKBlock(p, pieceEnd);
      // Example with SMSS 1000 and HighRxt 1999: a lost, retransmitted piece at 1000 counts 1, a
      // SACKed one at 2000 counts 0, one in flight at 3000 counts 1, so the pipe is 2.
      if (!sb.IsSACKED(piece)) {
        if (!sb.IsRangeLost(piece)) pipe++;
        // Retransmitted pieces count once more (RFC 6675 SetPipe (b)).
        if (p.LessThanEq(highRxt)) pipe++;
      }
      p = pieceEnd;
    }
  }
  s.cwnd().Outstanding = pipe;
}

nextSegResult nextSeg(sackRecoverySender& s, segment* hint) {
  const SACKScoreboard& sb = s.sackScoreboard();
  const int smss = std::max<int>(sb.SMSS(), 1);
  const fastRecoveryState& fr = s.fastRecovery();
  const seqnum::Value sndNxt = s.sndNxt();
  // A rescue sets RescueRxt to Last, which blocks another until SndUna has moved beyond Last + 1.
  const bool rescueAllowed = fr.RescueRxt.LessThan(s.sndUna().Add(kMinusOne));

  segment* rule3 = nullptr;
  segment* rule3Hint = nullptr;
  segment* rescue = nullptr;
  // Once new data was returned the hint is null, so later calls in that round skip this search.
  for (segment* seg = hint; seg != nullptr; seg = seg->Next()) {
    if (isNewData(seg, sndNxt)) break;
    // The cut-off rest directly follows `seg`, so the hint reaches it next.
    if (seg->payloadSize() > smss) s.splitSeg(seg, smss);
    const seqnum::Value seq = seg->sequenceNumber;
    if (sb.IsSACKED(makeSACKBlock(seq, seq.Add(1)))) continue;
    if (fr.HighRxt.LessThan(seq) && seq.LessThan(sb.MaxSACKED())) {
      // Rule 1: a lost segment not yet retransmitted.
      if (sb.IsRangeLost(sackBlockOf(seg))) return {seg, seg->Next(), false};
      // Rule 3: the first unSACKed segment below the highest SACKed, kept for later.
      if (rule3 == nullptr) {
        rule3 = seg;
        rule3Hint = seg->Next();
      }
    }
    // Rule 4: the highest unSACKed segment, once per episode.
    if (rescueAllowed) rescue = seg;
  }
  // Rule 2: new data.
  for (segment* seg = s.sndWriteNext(); seg != nullptr; seg = seg->Next()) {
    if (isNewData(seg, sndNxt)) return {seg, nullptr, false};
  }
  if (rule3 != nullptr) return {rule3, rule3Hint, false};
  return {rescue, nullptr, rescue != nullptr};
}

bool sackRecovery::handleSACKRecovery(int64_t limit, seqnum::Value end) {
  setPipe(*s_);
  // With at most SMSS bytes per segment, adding 1 to Outstanding matches setPipe's unit.
  limit = std::min<int64_t>(limit, s_->sackScoreboard().SMSS());
  congestionState& cs = s_->cwnd();
  fastRecoveryState& fr = s_->fastRecovery();
  segment* hint = s_->sndWriteList().Front();
  bool dataSent = false;
  while (cs.Outstanding < cs.SndCwnd) {
    const nextSegResult r = nextSeg(*s_, hint);
    hint = r.hint;
    segment* next = r.next;
    if (next == nullptr) break;
    if (isNewData(next, s_->sndNxt())) {
      if (!s_->maybeSendSegment(next, limit, end)) break;
      dataSent = true;
      cs.Outstanding++;
      s_->updateWriteNext(next->Next());
      continue;
    }
    // A retransmission: one packet, whatever its size.
    dataSent = true;
    cs.Outstanding++;
    // A send error leaves the segment for the retransmission timer, which the sender arms.
    (void)s_->sendSegment(next);
    if (r.rescue) {
      fr.RescueRxt = fr.Last;
    } else {
      // The last byte sent again: sequence 2000 with length 1000 gives 2999, so a segment at 3000
      // is still eligible. A rescue leaves HighRxt alone.
      fr.HighRxt = next->sequenceNumber.Add(next->logicalLen()).Add(kMinusOne);
    }
  }
  return dataSent;
}

void sackRecovery::DoRecovery(segment* seg, bool fastRetransmit) {
  if (fastRetransmit) s_->resendSegment();
  if (seg == nullptr) return;
  // The upper bound is exclusive; Add(1) admits an ACK of exactly SndNxt.
  if (!seg->ackNumber.InRange(s_->sndUna(), s_->sndNxt().Add(1))) return;
  const bool dataSent = handleSACKRecovery(s_->maxPayloadSize(), s_->sndUna().Add(s_->sndWnd()));
  // Called even when nothing was sent, so the timers are still looked after.
  s_->postXmit(dataSent, true);
}

}  // namespace pkg::tcpip::transport::tcp
