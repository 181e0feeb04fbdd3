// A small sender for the tests of SACK recovery and RACK: a real write list of real segments, a
// fake clock, and the sending rules of the real sender reduced to what recovery depends on
// (sequence numbers assigned on first transmission, the window edge, splitting to the limit).
// Every transmission is logged.
#ifndef TAMS_PKG_TCPIP_TRANSPORT_TCP_SACK_SENDER_TEST_UTIL_H_
#define TAMS_PKG_TCPIP_TRANSPORT_TCP_SACK_SENDER_TEST_UTIL_H_

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/buffer/buffer.h"
#include "pkg/tcpip/clock.h"
#include "pkg/tcpip/header/tcp.h"
#include "pkg/tcpip/transport/tcp/congestion.h"
#include "pkg/tcpip/transport/tcp/rack.h"
#include "pkg/tcpip/transport/tcp/sack_recovery.h"
#include "pkg/tcpip/transport/tcp/sack_scoreboard.h"
#include "pkg/tcpip/transport/tcp/segment.h"

namespace pkg::tcpip::transport::tcp {

// One transmission: sequence number (relative to the initial one) and payload length.
struct xmit {
  uint32_t seq;
  int len;
  friend bool operator==(const xmit&, const xmit&) = default;
};

// Text form for comparisons, so that a failed check prints both lists in full: two segments show
// as "[0+100][100+100]".
inline std::string showXmits(const std::vector<xmit>& v) {
  std::string s;
  for (const xmit& x : v) s += "[" + std::to_string(x.seq) + "+" + std::to_string(x.len) + "]";
  return s;
}

// Counts congestion events.
class countingCC final : public congestionControl {
 public:
  void HandleLossDetected() override { lossDetected++; }
  void HandleRTOExpired() override {}
  void PostRecovery() override {}
  void Update(int64_t) override {}
  int lossDetected = 0;
};

// Drives recovery code without a connection. list_ holds sent segments followed by unsent ones,
// and writeNext_ marks the border between them. una_ and nxt_ bound the data in flight, and the
// public counters, logs and timers are there for tests to set or read.
class fakeSACKSender final : public rackSender {
 public:
  // `iss` is the sequence number of the first payload byte.
  fakeSACKSender(uint32_t iss, int mss)
      : iss_(iss), mss_(mss), una_(iss), nxt_(iss), sb_(static_cast<uint16_t>(mss), una_) {
    // sendAll and sendOne do not look at this window; it is for the code that reads it through
    // cwnd(), and tests lower it where it matters.
    cs_.SndCwnd = 100;
  }
  ~fakeSACKSender() override {
    while (segment* s = list_.Front()) {
      // Unlink before dropping the reference: the list links live in the segment, which DecRef may
      // free.
      list_.Remove(s);
      s->DecRef();
    }
  }

  // Queues `n` segments of `len` payload bytes each.
  void queue(int n, int len) {
    for (int i = 0; i < n; i++) {
      std::vector<uint8_t> data(static_cast<size_t>(len), static_cast<uint8_t>(i));
      // release() hands the reference to list_, so whoever removes a segment from the list must
      // call DecRef.
      segment* s = newOutgoingSegment({}, &clock, buffer::Buffer::MakeWithData(data)).release();
      list_.PushBack(s);
      if (writeNext_ == nullptr) writeNext_ = s;
    }
  }
  // Sends every queued segment once (what sendData would do with an open window).
  void sendAll() {
    while (writeNext_ != nullptr) {
      segment* s = writeNext_;
      if (!maybeSendSegment(s, mss_, una_.Add(wnd_))) break;
      // Count only after sending, since maybeSendSegment may have shortened s. The split-off rest
      // is then s->Next(): a 250-byte segment with an mss of 100 goes out as 100, 100 and 50 and
      // adds 3.
      cs_.Outstanding += pCount(s);
      writeNext_ = s->Next();
    }
  }
  // Sends the next queued segment only.
  void sendOne() {
    segment* s = writeNext_;
    if (s == nullptr || !maybeSendSegment(s, mss_, una_.Add(wnd_))) return;
    cs_.Outstanding += pCount(s);
    writeNext_ = s->Next();
  }
  // The segment that starts at relative sequence number `rel`.
  segment* at(uint32_t rel) {
    for (segment* s = list_.Front(); s != nullptr; s = s->Next()) {
      if (s->sequenceNumber == seqnum::Value(iss_ + rel)) return s;
    }
    return nullptr;
  }
  // Unsigned addition wraps, so offsets work near the top of the sequence space: 0xfffffe00 + 1000
  // is 488.
  seqnum::Value rel(uint32_t r) const { return seqnum::Value(iss_ + r); }
  header::SACKBlock block(uint32_t start, uint32_t end) const {
    return header::SACKBlock{iss_ + start, iss_ + end};
  }
  // Enters recovery the way the sender does (SACK recovery state).
  void startRecovery() {
    fr_.Active = true;
    sackedOut_ = 0;
    fr_.First = una_;
    // Last is inclusive, the highest byte sent: relative 999 after ten segments of 100 bytes.
    fr_.Last = nxt_.Add(static_cast<seqnum::Size>(-1));
    fr_.HighRxt = una_;
    fr_.RescueRxt = una_;
    inSACKRecovery = true;
  }
  // A cumulative ACK up to relative `rel`: pops acknowledged segments, prunes the scoreboard.
  void ackTo(uint32_t r) {
    const seqnum::Value ack = rel(r);
    while (segment* s = list_.Front()) {
      // Only segments acknowledged in full are popped; a partly covered head stays whole.
      // Outstanding is not lowered here, so it keeps its old value until something like setPipe
      // recomputes it.
      const seqnum::Value end = s->sequenceNumber.Add(s->logicalLen());
      if (!end.LessThanEq(ack)) break;
      // Step past s before Remove, while its link to the next segment is still valid.
      if (s == writeNext_) writeNext_ = s->Next();
      list_.Remove(s);
      s->DecRef();
    }
    una_ = ack;
    sb_.Delete(ack);
  }
  // An ACK segment (owned by the caller) with the given SACK blocks.
  segmentPtr ackSeg(uint32_t ack, std::vector<header::SACKBlock> blocks) {
    segmentPtr s = newOutgoingSegment({}, &clock, buffer::Buffer());
    s->ackNumber = rel(ack);
    s->flags = header::TCPFlagAck;
    s->window = wnd_;
    s->parsedOptions.SACKBlocks = std::move(blocks);
    s->rcvdTime = clock.NowMonotonic();
    return s;
  }
  // Reading empties the log, so each check sees only what was sent since the previous one.
  std::vector<xmit> takeLog() { return std::exchange(log, {}); }

  // recoverySender.
  seqnum::Value sndUna() const override { return una_; }
  seqnum::Value sndNxt() const override { return nxt_; }
  seqnum::Size sndWnd() const override { return wnd_; }
  congestionState& cwnd() override { return cs_; }
  fastRecoveryState& fastRecovery() override { return fr_; }
  int& dupAckCount() override { return dupAcks_; }
  void resendSegment() override {
    resends++;
    segment* head = list_.Front();
    if (head == nullptr) return;
    // Splitting comes first so that the marks below cover at most one mss: a 300-byte head with an
    // mss of 100 puts HighRxt at its byte 99. setPipe runs last because it has to see the raised
    // HighRxt.
    splitSeg(head, mss_);
    const seqnum::Value last =
        head->sequenceNumber.Add(static_cast<seqnum::Size>(head->payloadSize() - 1));
    fr_.HighRxt = last;
    fr_.RescueRxt = last;
    (void)sendSegment(head);
    setPipe(*this);
  }
  void sendData() override { sendAll(); }

  // sackRecoverySender.
  bool sackPermitted() const override { return sack; }
  SACKScoreboard& sackScoreboard() override { return sb_; }
  segmentList& sndWriteList() override { return list_; }
  segment* sndWriteNext() const override { return writeNext_; }
  void updateWriteNext(segment* s) override { writeNext_ = s; }
  int maxPayloadSize() const override { return mss_; }
  // Rounds up to mss-sized pieces: 250 bytes with an mss of 100 count as 3, and an empty segment
  // as 1.
  int64_t pCount(const segment* s) const override {
    const int n = s->payloadSize();
    return n == 0 ? 1 : (n + mss_ - 1) / mss_;
  }
  // The clone must be taken before the original is capped, or the tail would be lost. Splitting
  // 250 bytes at 100 leaves [0,100) in s and puts [100,250) right behind it; the tail may still
  // exceed size.
  void splitSeg(segment* s, int size) override {
    if (s->payloadSize() <= size) return;
    segment* t = s->clone();
    t->TrimFront(size);
    t->sequenceNumber = s->sequenceNumber.Add(static_cast<seqnum::Size>(size));
    list_.InsertAfter(s, t);
    s->pkt->Data().CapLength(size);
  }
  bool maybeSendSegment(segment* s, int64_t limit, seqnum::Value end) override {
    // Zero flags mark a segment that was never sent. It takes its number from nxt_ now, while a
    // retransmission keeps the one it has.
    if (s->flags == 0) {
      s->sequenceNumber = nxt_;
      s->flags = header::TCPFlagAck | header::TCPFlagPsh;
    }
    if (!s->sequenceNumber.LessThan(end)) return false;
    const int64_t avail =
        std::min<int64_t>({s->sequenceNumber.Size(end), limit, static_cast<int64_t>(mss_)});
    if (s->payloadSize() > avail) splitSeg(s, static_cast<int>(avail));
    (void)sendSegment(s);
    const seqnum::Value e = s->sequenceNumber.Add(s->logicalLen());
    // nxt_ only moves forward, so resending an old segment leaves it in place.
    if (nxt_.LessThan(e)) nxt_ = e;
    return true;
  }
  Error sendSegment(segment* s) override {
    s->xmitTime = clock.NowMonotonic();
    s->xmitCount++;
    s->lost = false;
    log.push_back({s->sequenceNumber.raw() - iss_, s->payloadSize()});
    return kNoError;
  }
  void postXmit(bool dataSent, bool shouldScheduleProbe) override {
    postXmits.push_back({dataSent, shouldScheduleProbe});
  }

  // rackSender.
  bool rackEnabled() const override { return rack; }
  MonotonicTime nowMonotonic() override { return clock.NowMonotonic(); }
  rttState& rttRecord() override { return rtt; }
  // A millisecond timestamp clock.
  uint32_t tsValAt(MonotonicTime t) override {
    return static_cast<uint32_t>(t.Nanoseconds() / 1'000'000);
  }
  int64_t& sackedOut() override { return sackedOut_; }
  bool inRTOOrSACKRecovery() const override { return inRTORecovery || inSACKRecovery; }
  congestionControl& congestionCtl() override { return cc; }
  void enterRecovery() override {
    enters++;
    startRecovery();
  }
  void leaveRecovery() override {
    leaves++;
    fr_.Active = false;
  }
  bool isDupAck(segment* s) const override {
    // A duplicate needs data in flight, no payload and an ACK number that has not advanced.
    return una_ != nxt_ && s->logicalLen() == 0 && s->ackNumber == una_;
  }
  bool reorderTimerEnabled() const override { return reorderTimer.has_value(); }
  // Timers only record the requested duration; nothing here fires them.
  void enableReorderTimer(Duration d) override { reorderTimer = d; }
  void enableProbeTimer(Duration d) override { probeTimer = d; }
  std::optional<MonotonicTime> resendTimerTarget() const override { return resendTarget; }
  void disableResendTimer() override { resendTarget.reset(); }

  FakeClock clock;
  rttState rtt;
  countingCC cc;
  bool sack = true;
  bool rack = true;
  bool inRTORecovery = false;
  bool inSACKRecovery = false;
  std::vector<xmit> log;
  std::vector<std::pair<bool, bool>> postXmits;
  int resends = 0, enters = 0, leaves = 0;
  std::optional<Duration> reorderTimer, probeTimer;
  std::optional<MonotonicTime> resendTarget;

 private:
  const uint32_t iss_;
  const int mss_;
  // Must stay declared before sb_, whose constructor argument is una_: members are initialized in
  // declaration order.
  seqnum::Value una_, nxt_;
  // Below 2^31, so that una_ + wnd_ still compares as ahead of una_ in wrap-around order.
  seqnum::Size wnd_ = 1 << 30;
  SACKScoreboard sb_;
  congestionState cs_;
  fastRecoveryState fr_;
  int dupAcks_ = 0;
  int64_t sackedOut_ = 0;
  segmentList list_;
  // First segment not sent yet; null once everything queued is out.
  segment* writeNext_ = nullptr;
};

}  // namespace pkg::tcpip::transport::tcp

#endif  // TAMS_PKG_TCPIP_TRANSPORT_TCP_SACK_SENDER_TEST_UTIL_H_
