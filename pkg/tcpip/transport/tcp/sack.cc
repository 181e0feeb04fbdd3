#include "pkg/tcpip/transport/tcp/sack.h"

#include <algorithm>

namespace pkg::tcpip::transport::tcp {

void UpdateSACKBlocks(SACKInfo* sack, seqnum::Value segStart, seqnum::Value segEnd,
                      seqnum::Value rcvNxt) {
  if (segEnd.LessThanEq(segStart) || segEnd.LessThan(rcvNxt)) return;
  seqnum::Value start = segStart;
  seqnum::Value end = segEnd;
  const int n = std::clamp(sack->NumBlocks, 0, kMaxSACKBlocks);

  // Compact in place: drop blocks that RcvNxt has passed, fold overlapping or touching ones into
  // the new block, keep the others in their order.
  int kept = 0;
  for (int i = 0; i < n; i++) {
    const header::SACKBlock b = sack->Blocks[i];
    if (sackEnd(b).LessThanEq(rcvNxt)) continue;
    if (start.LessThanEq(sackEnd(b)) && sackStart(b).LessThanEq(end)) {
      if (sackStart(b).LessThan(start)) start = sackStart(b);
      if (end.LessThan(sackEnd(b))) end = sackEnd(b);
      continue;
    }
    sack->Blocks[kept++] = b;
  }

  // Only a range beyond RcvNxt is reported; one that reaches down to it has been delivered.
  if (rcvNxt.LessThan(start)) {
    if (kept == kMaxSACKBlocks) kept--;  // the oldest block makes room
    for (int i = kept; i > 0; i--) sack->Blocks[i] = sack->Blocks[i - 1];
    sack->Blocks[0] = makeSACKBlock(start, end);
    kept++;
  }
  for (int i = kept; i < kMaxSACKBlocks; i++) sack->Blocks[i] = header::SACKBlock{};
  sack->NumBlocks = kept;
}

void TrimSACKBlockList(SACKInfo* sack, seqnum::Value rcvNxt) {
  const int n = std::clamp(sack->NumBlocks, 0, kMaxSACKBlocks);
  int kept = 0;
  for (int i = 0; i < n; i++) {
    header::SACKBlock b = sack->Blocks[i];
    if (sackEnd(b).LessThanEq(rcvNxt)) continue;
    if (sackStart(b).LessThan(rcvNxt)) b.Start = rcvNxt.raw();
    sack->Blocks[kept++] = b;
  }
  for (int i = kept; i < kMaxSACKBlocks; i++) sack->Blocks[i] = header::SACKBlock{};
  sack->NumBlocks = kept;
}

}  // namespace pkg::tcpip::transport::tcp
