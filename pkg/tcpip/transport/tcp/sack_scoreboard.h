// File: pkg/tcpip/transport/tcp/sack_scoreboard.h
//
// The sender's SACK scoreboard: the ranges of sent data the peer has reported as received
// beyond the cumulative ACK, kept merged and ordered, with the RFC 6675 queries that SACK
// recovery, RACK and the pipe computation ask of it.
//
//   SACKScoreboard sb(/*smss=*/1460, iss);
//   insertReceivedSACKBlocks(&sb, seg->parsedOptions.SACKBlocks, seg->ackNumber, sndUna, sndNxt);
//   if (sb.IsLost(sndUna)) ...;          // DupThresh discontiguous ranges or 2 SMSS above it
//   sb.Delete(newSndUna);                // after every cumulative ACK
//   sb.Reset();                          // at a retransmission timeout (RFC 6675 5.1)
//
// Contract:
// - Stored ranges are pairwise disjoint and never touch; `Sacked` is the exact number of bytes
//   they cover.
// - At most kMaxSACKRanges ranges are stored. A range that would add one more to a full
//   scoreboard is ignored; one that merges with stored ranges is still taken, since it does not
//   add to the count. A peer sending any number of blocks cannot grow the scoreboard further.
// - `Insert` ignores empty and inverted ranges. It needs all stored ranges to lie within 2^31
//   sequence numbers of each other (their wrap-around order is then a total order); the sender
//   guarantees this by inserting only blocks inside [SndUna, SndNxt], which
//   `insertReceivedSACKBlocks` checks.
// - `smss` is at least 1, so the byte threshold 2 x smss is never 0.
//
// Thread safety: none; the scoreboard belongs to its endpoint's lock.
#ifndef TAMS_PKG_TCPIP_TRANSPORT_TCP_SACK_SCOREBOARD_H_
#define TAMS_PKG_TCPIP_TRANSPORT_TCP_SACK_SCOREBOARD_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pkg/tcpip/header/tcp.h"
#include "pkg/tcpip/seqnum/seqnum.h"
#include "pkg/tcpip/transport/tcp/sack.h"

namespace pkg::tcpip::transport::tcp {

// The most ranges a scoreboard stores.
inline constexpr size_t kMaxSACKRanges = 100;
// RFC 6675 DupThresh: discontiguous SACKed ranges above a sequence number that make it lost.
inline constexpr int kDupThresh = 3;

class SACKScoreboard {
 public:
  // `smss` is the sender's maximum payload size (0 counts as 1); `iss` the initial sequence
  // number, which MaxSACKED starts from.
  SACKScoreboard(uint16_t smss, seqnum::Value iss);

  // Forgets every range; MaxSACKED stays.
  void Reset();
  // Records that [r.Start, r.End) was SACKed, merging it with ranges it overlaps or touches.
  void Insert(header::SACKBlock r);
  // Every sequence number of r is covered by one stored range.
  bool IsSACKED(header::SACKBlock r) const;
  // RFC 6675 IsLost for a range: the SACKed data above r (its part not already SACKed) amounts
  // to kDupThresh discontiguous ranges or at least 2 x SMSS bytes. A SACKed range is not lost.
  bool IsRangeLost(header::SACKBlock r) const;
  bool IsLost(seqnum::Value seq) const { return IsRangeLost(makeSACKBlock(seq, seq.Add(1))); }
  // Forgets everything below seq (called with the new SndUna).
  void Delete(seqnum::Value seq);
  // The ranges in ascending order, and MaxSACKED.
  std::pair<std::vector<header::SACKBlock>, seqnum::Value> Copy() const;
  bool Empty() const { return ranges_.empty(); }
  size_t Len() const { return ranges_.size(); }
  // Bytes covered by the stored ranges.
  seqnum::Size Sacked() const { return sacked_; }
  // The highest sequence number any stored SACK block covered.
  seqnum::Value MaxSACKED() const { return maxSACKED_; }
  uint16_t SMSS() const { return smss_; }
  // After a path-MTU reduction.
  void SetSMSS(uint16_t smss) { smss_ = smss == 0 ? 1 : smss; }
  // "SACKScoreboard: {{100 200},{300 400},}\n".
  std::string String() const;

 private:
  // Index of the first range whose Start is after seq (ranges_.size() when none).
  size_t upperBound(seqnum::Value seq) const;

  uint16_t smss_;
  seqnum::Value maxSACKED_;
  seqnum::Size sacked_ = 0;
  std::vector<header::SACKBlock> ranges_;  // ascending by Start, disjoint, not touching
};

// The sender's handling of the SACK blocks of one ACK: each block that lies wholly inside
// (SndUna, SndNxt], starts beyond the ACK number, is not empty and is not already covered goes
// into the scoreboard. Returns whether any block did (the ACK brought new SACK information).
// Blocks of a hostile peer outside that window are ignored, so they can neither move MaxSACKED
// nor break the scoreboard's order.
bool insertReceivedSACKBlocks(SACKScoreboard* sb, std::span<const header::SACKBlock> blocks,
                              seqnum::Value ack, seqnum::Value sndUna, seqnum::Value sndNxt);

// RFC 2883: the first block of an ACK reports a duplicate (DSACK) when it lies below the ACK
// number or inside the second block. Inverted blocks report nothing.
bool checkDSACK(std::span<const header::SACKBlock> blocks, seqnum::Value ack);

}  // namespace pkg::tcpip::transport::tcp

#endif  // TAMS_PKG_TCPIP_TRANSPORT_TCP_SACK_SCOREBOARD_H_
