// File: pkg/tcpip/transport/tcp/sack.h
//
// The receiver's SACK block list: the out-of-order ranges a connection has received beyond
// RcvNxt, which outgoing segments report to the peer when SACK was negotiated (RFC 2018).
//
//   SACKInfo sack;                                         // the endpoint's field
//   UpdateSACKBlocks(&sack, seg.seq, seg.seq + len, rcvNxt);   // a segment kept after a hole
//   TrimSACKBlockList(&sack, rcvNxt);                      // after RcvNxt moved forward
//   makeOptions(ts, tsVal, tsEcr, sackOk, sack.blocks(), &opts);   // the header codec
//
// Contract:
// - At most kMaxSACKBlocks blocks are kept, pairwise disjoint and not touching, each lying wholly
//   after RcvNxt. The first block always covers the most recently received out-of-order range
//   (RFC 2018 section 4); older blocks follow in the order they were last touched, and when the
//   list is full a new range pushes out the oldest (the last) block.
// - A range that is empty, inverted, or that does not start after RcvNxt is not stored.
// - Sequence numbers compare in wrap-around order (seqnum).
//
// The blocks are `header::SACKBlock` values, the type the option codec reads and writes, so the
// list goes into an outgoing header as it is. `sackStart`/`sackEnd`/`makeSACKBlock` give their
// sequence-number view.
//
// Thread safety: none; the list belongs to its endpoint's lock.
#ifndef TAMS_PKG_TCPIP_TRANSPORT_TCP_SACK_H_
#define TAMS_PKG_TCPIP_TRANSPORT_TCP_SACK_H_

#include <array>
#include <span>

#include "pkg/tcpip/header/tcp.h"
#include "pkg/tcpip/seqnum/seqnum.h"

namespace pkg::tcpip::transport::tcp {

// Blocks the receiver keeps (a header carries at most 4, or 3 beside timestamps).
inline constexpr int kMaxSACKBlocks = 6;

inline seqnum::Value sackStart(const header::SACKBlock& b) { return seqnum::Value(b.Start); }
inline seqnum::Value sackEnd(const header::SACKBlock& b) { return seqnum::Value(b.End); }
inline header::SACKBlock makeSACKBlock(seqnum::Value start, seqnum::Value end) {
  return header::SACKBlock{start.raw(), end.raw()};
}
// [start, end) holds at least one sequence number.
inline bool sackValid(const header::SACKBlock& b) { return sackStart(b).LessThan(sackEnd(b)); }
// `outer` contains `inner` (both in wrap-around order).
inline bool sackContains(const header::SACKBlock& outer, const header::SACKBlock& inner) {
  return sackStart(outer).LessThanEq(sackStart(inner)) && sackEnd(inner).LessThanEq(sackEnd(outer));
}

struct SACKInfo {
  std::array<header::SACKBlock, kMaxSACKBlocks> Blocks{};
  int NumBlocks = 0;  // blocks in use, 0 to kMaxSACKBlocks

  // The blocks in use, most recent first.
  std::span<const header::SACKBlock> blocks() const {
    return {Blocks.data(), static_cast<size_t>(NumBlocks)};
  }
};

// Records that [segStart, segEnd) was received out of order while RcvNxt is `rcvNxt`: blocks
// that overlap or touch it are merged into it, blocks at or below rcvNxt are dropped, and the
// merged block goes first.
void UpdateSACKBlocks(SACKInfo* sack, seqnum::Value segStart, seqnum::Value segEnd,
                      seqnum::Value rcvNxt);

// Drops blocks that end at or before `rcvNxt` and raises starts below it to it.
void TrimSACKBlockList(SACKInfo* sack, seqnum::Value rcvNxt);

}  // namespace pkg::tcpip::transport::tcp

#endif  // TAMS_PKG_TCPIP_TRANSPORT_TCP_SACK_H_
