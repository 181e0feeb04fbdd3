/*
 * Keeps the SACKed ranges in one sorted vector and answers loss queries with a binary search
 * followed by a walk upwards. The blocks of an ACK pass the window filter of
 * insertReceivedSACKBlocks before Insert merges them, and Delete cuts the vector from below as
 * SndUna moves. The byte total is adjusted at each change instead of being recounted, so new code
 * that edits the vector must adjust it as well.
 */
#include "pkg/tcpip/transport/tcp/sack_scoreboard.h"

#include <algorithm>

namespace pkg::tcpip::transport::tcp {

namespace {

seqnum::Size blockSize(const header::SACKBlock& b) { return sackStart(b).Size(sackEnd(b)); }

}  // namespace

SACKScoreboard::SACKScoreboard(uint16_t smss, seqnum::Value iss)
    : smss_(smss == 0 ? 1 : smss), maxSACKED_(iss) {}

void SACKScoreboard::Reset() {
  ranges_.clear();
  sacked_ = 0;
}

// Binary search: ranges before lo start at or before seq, ranges from hi on start after it. An
// equal start counts as before, so with {100,200},{300,400} and seq 300 the result is 2. The one
// range that can contain seq is therefore at result - 1.
size_t SACKScoreboard::upperBound(seqnum::Value seq) const {
  size_t lo = 0, hi = ranges_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (seq.LessThan(sackStart(ranges_[mid]))) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

void SACKScoreboard::Insert(header::SACKBlock r) {
  if (!sackValid(r)) return;
  seqnum::Value start = sackStart(r);
  seqnum::Value end = sackEnd(r);
  // Stored ranges that overlap or touch r form one run [lo, hi): ends ascend like starts, so lo
  // is the first range that ends at or after r's start, hi the first that starts after r's end.
  size_t hi = upperBound(end);
  size_t lo = hi;
  while (lo > 0 && start.LessThanEq(sackEnd(ranges_[lo - 1]))) lo--;
  // lo == hi means nothing merges. Returning here also leaves maxSACKED_ alone, so an ignored
  // range does not raise the high mark.
  if (lo == hi && ranges_.size() >= kMaxSACKRanges) return;

  seqnum::Size removed = 0;
  // Only the first and last range of the run can stick out of r. Inserting {150,250} into
  // {100,200},{240,400} gives {100,400}, and the total goes 260 - 260 + 300 = 300.
  if (lo < hi) {
    if (sackStart(ranges_[lo]).LessThan(start)) start = sackStart(ranges_[lo]);
    if (end.LessThan(sackEnd(ranges_[hi - 1]))) end = sackEnd(ranges_[hi - 1]);
    for (size_t i = lo; i < hi; i++) removed += blockSize(ranges_[i]);
    ranges_.erase(ranges_.begin() + static_cast<std::ptrdiff_t>(lo),
                  ranges_.begin() + static_cast<std::ptrdiff_t>(hi));
  }
  const header::SACKBlock merged = makeSACKBlock(start, end);
  ranges_.insert(ranges_.begin() + static_cast<std::ptrdiff_t>(lo), merged);
  sacked_ = sacked_ - removed + blockSize(merged);
  // End is exclusive, so the last byte is End - 1. Using r is enough: a merged end beyond it
  // belongs to a stored range that was counted when it came in.
  const seqnum::Value last = sackEnd(r).Add(static_cast<seqnum::Size>(-1));
  if (maxSACKED_.LessThan(last)) maxSACKED_ = last;
}

bool SACKScoreboard::IsSACKED(header::SACKBlock r) const {
  const size_t i = upperBound(sackStart(r));
  return i > 0 && sackContains(ranges_[i - 1], r);
}

bool SACKScoreboard::IsRangeLost(header::SACKBlock r) const {
  if (ranges_.empty()) return false;
  size_t i = upperBound(sackStart(r));
  if (i > 0) {
    const header::SACKBlock& below = ranges_[i - 1];
    if (sackContains(below, r)) return false;
    // The SACKed head of r is not a candidate: look at what lies above it.
    if (sackStart(r).LessThan(sackEnd(below))) r.Start = below.End;
  }
  // Ranges starting at or after r's start (none can start exactly at the moved start: ranges
  // never touch).
  i = upperBound(sackStart(r).Add(static_cast<seqnum::Size>(-1)));
  int n = 0;
  uint64_t bytes = 0;
  const uint64_t byteThreshold = uint64_t{2} * smss_;
  for (; i < ranges_.size(); i++) {
    if (sackContains(ranges_[i], r)) return false;
    n++;
    bytes += blockSize(ranges_[i]);
    if (n >= kDupThresh || bytes >= byteThreshold) return true;
  }
  return false;
}

void SACKScoreboard::Delete(seqnum::Value seq) {
  const size_t n = upperBound(seq);  // ranges starting at or before seq
  if (n == 0) return;
  seqnum::Size removed = 0;
  for (size_t i = 0; i < n; i++) removed += blockSize(ranges_[i]);
  // The last of them may reach beyond seq: its upper part stays.
  const header::SACKBlock last = ranges_[n - 1];
  // Strict, so a range ending exactly at seq leaves no empty tail. Delete(150) on {100,200} keeps
  // {150,200}, and the total drops by 100 - 50 = 50.
  const bool keepTail = seq.LessThan(sackEnd(last));
  ranges_.erase(ranges_.begin(), ranges_.begin() + static_cast<std::ptrdiff_t>(n));
  if (keepTail) {
    const header::SACKBlock tail = makeSACKBlock(seq, sackEnd(last));
    ranges_.insert(ranges_.begin(), tail);
    removed -= blockSize(tail);
  }
  sacked_ -= removed;
}

std::pair<std::vector<header::SACKBlock>, seqnum::Value> SACKScoreboard::Copy() const {
  return {ranges_, maxSACKED_};
}

std::string SACKScoreboard::String() const {
  std::string s = "SACKScoreboard: {";
  for (const header::SACKBlock& b : ranges_) {
    s += "{" + std::to_string(b.Start) + " " + std::to_string(b.End) + "},";
  }
  s += "}\n";
  return s;
}

bool insertReceivedSACKBlocks(SACKScoreboard* sb, std::span<const header::SACKBlock> blocks,
                              seqnum::Value ack, seqnum::Value sndUna, seqnum::Value sndNxt) {
  bool added = false;
  for (const header::SACKBlock& b : blocks) {
    if (!sackValid(b)) continue;
    if (!ack.LessThan(sackStart(b)) || !sndUna.LessThan(sackStart(b))) continue;
    if (!sackEnd(b).LessThanEq(sndNxt)) continue;
    if (sb->IsSACKED(b)) continue;
    // Insert returns nothing and drops a block that would overfill the scoreboard, so acceptance
    // is read from the count and the byte total.
    const size_t before = sb->Len();
    const seqnum::Size sackedBefore = sb->Sacked();
    sb->Insert(b);
    if (sb->Len() != before || sb->Sacked() != sackedBefore) added = true;
  }
  return added;
}

bool checkDSACK(std::span<const header::SACKBlock> blocks, seqnum::Value ack) {
  if (blocks.empty()) return false;
  const header::SACKBlock& b0 = blocks[0];
  if (sackEnd(b0).LessThan(sackStart(b0))) return false;
  // Only the start is compared with ack, in wrap-around order: 0xfffffff0 is below 10.
  if (sackStart(b0).LessThan(ack)) return true;
  if (blocks.size() >= 2) {
    const header::SACKBlock& b1 = blocks[1];
    if (sackEnd(b1).LessThan(sackStart(b1))) return false;
    if (sackContains(b1, b0)) return true;
  }
  return false;
}

}  // namespace pkg::tcpip::transport::tcp
