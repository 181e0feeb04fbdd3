/*
 * Drives TCB with hand-built segments and checks results, final states and window edges. Feed
 * turns a Seg into real header bytes and routes it to Init or to one of the update calls, so a
 * list of Seg is a whole conversation; Handshake and Then build the common ones. A conversation
 * has to start with kInit, since a TCB without handlers drops what it gets. Where the result alone
 * does not show whether a segment was accepted, the tests send an RST and look at rstSeen.
 */
#include "pkg/tcpip/transport/tcpconntrack/tcpconntrack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pkg::tcpip::transport::tcpconntrack {
namespace {

using header::TCPFlagAck;
using header::TCPFlagEce;
using header::TCPFlagFin;
using header::TCPFlagRst;
using header::TCPFlagSyn;
constexpr uint8_t kSynAck = TCPFlagSyn | TCPFlagAck;
constexpr uint8_t kFinAck = TCPFlagFin | TCPFlagAck;
constexpr uint8_t kRstAck = TCPFlagRst | TCPFlagAck;

// Picks the call in Feed: kInit goes to Init, the other two to the update of their direction.
enum Dir { kInit, kOrig, kReply };

// The tables below fill these fields by position, so a field added in the middle would shift their
// values.
struct Seg {
  Dir dir;
  uint8_t flags;
  uint32_t seq;
  uint32_t ack = 0;
  uint16_t window = 30000;
  uint32_t len = 0;  // payload bytes
  int ws = -1;       // window-scale option, -1 for none
  // Feed does not look at this. The caller compares it, and some tests pass it only to complete
  // the list.
  Result want;
};

// Feeds one segment, built as real header bytes (with a window-scale option when asked for).
Result Feed(TCB& tcb, const Seg& s) {
  // Room for the 20-byte header and 4 option bytes. No payload is built, because the TCB is told
  // only its length.
  std::vector<uint8_t> b(24, 0);
  header::TCP tcp(b);
  uint8_t off = 20;
  if (s.ws >= 0) {
    // One NOP pads the 3-byte window-scale option to 4 bytes, as the data offset counts 32-bit
    // words.
    b[20] = header::TCPOptionNOP;
    header::EncodeWSOption(s.ws, std::span<uint8_t>(b).subspan(21));
    off = 24;
  }
  tcp.Encode({.SrcPort = 1,
              .DstPort = 2,
              .SeqNum = s.seq,
              .AckNum = s.ack,
              .DataOffset = off,
              .Flags = s.flags,
              .WindowSize = s.window});
  // Cut to the data offset, so a segment without the option shows exactly 20 bytes.
  header::TCP h(std::span<uint8_t>(b).first(off));
  switch (s.dir) {
    case kInit:
      return tcb.Init(h, s.len);
    case kOrig:
      return tcb.UpdateStateOriginal(h, s.len);
    case kReply:
      return tcb.UpdateStateReply(h, s.len);
  }
  return TrackDrop;
}

// A SYN uses up one number, so data starts at 1001 on this side and at 50001 on the other.
constexpr uint32_t kISS = 1000;   // initiator's first sequence number
constexpr uint32_t kIRS = 50000;  // responder's first sequence number

// The handshake every established case starts from.
std::vector<Seg> Handshake() {
  // Leaves the original side with una 1001 and end 31001, and the reply side with una 50001 and
  // end 80001. No segment carries a scale, so the windows count as they are.
  return {{kInit, TCPFlagSyn, kISS, 0, 30000, 0, -1, TrackConnecting},
          {kReply, kSynAck, kIRS, kISS + 1, 30000, 0, -1, TrackAlive},
          {kOrig, TCPFlagAck, kISS + 1, kIRS + 1, 30000, 0, -1, TrackAlive}};
}

// Takes `a` by value, so a caller's list stays as it was.
std::vector<Seg> Then(std::vector<Seg> a, std::initializer_list<Seg> b) {
  a.insert(a.end(), b);
  return a;
}

// `alive` is checked apart from final_state because IsAlive looks at the streams, not at the
// stored state.
struct Case {
  std::string name;
  std::vector<Seg> segs;
  Result final_state;
  bool alive;
};

TEST(TCBTest, SegmentSequences) {
  // In the reply-first close, 100 bytes at 50001 put the FIN at 50101, so it takes an ack of 50102
  // to close that side. In the last case the FIN leaves the original side's nxt at 1002; an ack of
  // 1090 lies beyond it and is ignored.
  const Case cases[] = {
      {"handshake", Handshake(), TrackAlive, true},
      {"syn retransmitted",
       {{kInit, TCPFlagSyn, kISS, 0, 100, 0, -1, TrackConnecting},
        {kOrig, TCPFlagSyn, kISS, 0, 200, 0, -1, TrackConnecting}},
       TrackConnecting,
       true},
      {"second syn with another sequence number is dropped",
       {{kInit, TCPFlagSyn, kISS, 0, 100, 0, -1, TrackConnecting},
        {kOrig, TCPFlagSyn, kISS + 7, 0, 100, 0, -1, TrackDrop}},
       TrackConnecting,
       true},
      {"second syn with ECE is dropped",
       {{kInit, TCPFlagSyn, kISS, 0, 100, 0, -1, TrackConnecting},
        {kOrig, TCPFlagSyn | TCPFlagEce, kISS, 0, 100, 0, -1, TrackDrop},
        {kOrig, kSynAck, kISS, 0, 100, 0, -1, TrackDrop}},
       TrackConnecting,
       true},
      {"syn-ack not covering the syn is ignored",
       {{kInit, TCPFlagSyn, kISS, 0, 100, 0, -1, TrackConnecting},
        {kReply, kSynAck, kIRS, kISS, 100, 0, -1, TrackConnecting},
        {kReply, kSynAck, kIRS, kISS + 2, 100, 0, -1, TrackConnecting},
        {kReply, kSynAck, kIRS, kISS + 1, 100, 0, -1, TrackAlive}},
       TrackAlive,
       true},
      {"reply without syn or rst during the handshake is ignored",
       {{kInit, TCPFlagSyn, kISS, 0, 100, 0, -1, TrackConnecting},
        {kReply, TCPFlagAck, kIRS, kISS + 1, 100, 0, -1, TrackConnecting}},
       TrackConnecting,
       true},
      {"rst without ack during the handshake is ignored",
       {{kInit, TCPFlagSyn, kISS, 0, 100, 0, -1, TrackConnecting},
        {kReply, TCPFlagRst, kIRS, 0, 0, 0, -1, TrackConnecting}},
       TrackConnecting,
       true},
      {"rst with acceptable ack during the handshake",
       {{kInit, TCPFlagSyn, kISS, 0, 100, 0, -1, TrackConnecting},
        {kReply, kRstAck, 0, kISS + 1, 0, 0, -1, TrackReset}},
       TrackReset,
       false},
      {"simultaneous open",
       {{kInit, TCPFlagSyn, kISS, 0, 100, 0, -1, TrackConnecting},
        {kReply, TCPFlagSyn, kIRS, 0, 100, 0, -1, TrackAlive}},
       TrackAlive,
       true},
      {"rst in window once established",
       Then(Handshake(), {{kReply, TCPFlagRst, kIRS + 1, 0, 0, 0, -1, TrackReset}}), TrackReset,
       false},
      {"rst out of window once established is ignored",
       Then(Handshake(), {{kReply, TCPFlagRst, kIRS + 100000, 0, 0, 0, -1, TrackAlive}}),
       TrackAlive, true},
      {"original closes first",
       Then(Handshake(),
            {{kOrig, kFinAck, kISS + 1, kIRS + 1, 30000, 0, -1, TrackAlive},
             {kReply, TCPFlagAck, kIRS + 1, kISS + 2, 30000, 0, -1, TrackAlive},
             {kReply, kFinAck, kIRS + 1, kISS + 2, 30000, 0, -1, TrackAlive},
             {kOrig, TCPFlagAck, kISS + 2, kIRS + 2, 30000, 0, -1, TrackClosedOriginalFirst}}),
       TrackClosedOriginalFirst, false},
      {"reply closes first, with data before its fin",
       Then(Handshake(),
            {{kReply, TCPFlagAck, kIRS + 1, kISS + 1, 30000, 100, -1, TrackAlive},
             {kReply, kFinAck, kIRS + 101, kISS + 1, 30000, 0, -1, TrackAlive},
             {kOrig, TCPFlagAck, kISS + 1, kIRS + 102, 30000, 0, -1, TrackAlive},
             {kOrig, kFinAck, kISS + 1, kIRS + 102, 30000, 0, -1, TrackAlive},
             {kReply, TCPFlagAck, kIRS + 102, kISS + 2, 30000, 0, -1, TrackClosedReplyFirst}}),
       TrackClosedReplyFirst, false},
      {"fin not yet acknowledged leaves the connection alive",
       Then(Handshake(), {{kOrig, kFinAck, kISS + 1, kIRS + 1, 30000, 0, -1, TrackAlive},
                          {kReply, kFinAck, kIRS + 1, kISS + 1, 30000, 0, -1, TrackAlive}}),
       TrackAlive, true},
      {"ack of data never sent is ignored",
       Then(Handshake(), {{kOrig, kFinAck, kISS + 1, kIRS + 1, 30000, 0, -1, TrackAlive},
                          {kReply, TCPFlagAck, kIRS + 1, kISS + 90, 30000, 0, -1, TrackAlive}}),
       TrackAlive, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TCB tcb;
    for (size_t i = 0; i < c.segs.size(); i++) {
      SCOPED_TRACE("segment " + std::to_string(i));
      // EXPECT rather than ASSERT, so one wrong result does not hide those of the later segments.
      EXPECT_EQ(Feed(tcb, c.segs[i]), c.segs[i].want);
    }
    // Can differ from the last segment's result: a dropped segment leaves State() as it was.
    EXPECT_EQ(tcb.State(), c.final_state);
    EXPECT_EQ(tcb.IsAlive(), c.alive);
  }
}

// Before the SYN-ACK the reply side's end is the bare window size, hence the plain 100 and 400.
// The retransmission with 50 is accepted but must not lower it.
TEST(TCBTest, SynRetransmissionRaisesReplyWindow) {
  TCB tcb;
  Feed(tcb, {kInit, TCPFlagSyn, kISS, 0, 100, 0, -1, TrackConnecting});
  Feed(tcb, {kOrig, TCPFlagSyn, kISS, 0, 50, 0, -1, TrackConnecting});
  EXPECT_EQ(tcb.ReplyForTesting().end.raw(), 100u);
  Feed(tcb, {kOrig, TCPFlagSyn, kISS, 0, 400, 0, -1, TrackConnecting});
  EXPECT_EQ(tcb.ReplyForTesting().end.raw(), 400u);
}

// want_orig comes from the SYN-ACK's option and want_reply from the SYN's, since a scale applies
// to the windows its own sender advertises for the other direction. One missing option zeroes
// both, and 15 is cut to 14.
TEST(TCBTest, WindowScaling) {
  struct {
    const char* name;
    int syn_ws, synack_ws;
    int want_orig, want_reply;
  } cases[] = {
      {"neither", -1, -1, 0, 0}, {"only initiator", 7, -1, 0, 0}, {"only responder", -1, 7, 0, 0},
      {"both", 2, 7, 7, 2},      {"15 and 7", 15, 7, 7, 14},      {"7 and 15", 7, 15, 14, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TCB tcb;
    Feed(tcb, {kInit, TCPFlagSyn, kISS, 0, 1000, 0, c.syn_ws, TrackConnecting});
    ASSERT_EQ(Feed(tcb, {kReply, kSynAck, kIRS, kISS + 1, 2000, 0, c.synack_ws, TrackAlive}),
              TrackAlive);
    EXPECT_EQ(tcb.OriginalForTesting().shiftCnt, c.want_orig);
    EXPECT_EQ(tcb.ReplyForTesting().shiftCnt, c.want_reply);
    // The windows are the advertised ones, scaled by the other side's shift.
    EXPECT_EQ(tcb.OriginalForTesting().end.raw(), kISS + 1 + (2000u << c.want_orig));
    // Counts from kIRS and not kIRS + 1, because the original side has not acknowledged the
    // SYN-ACK yet. For "both" the ends are 50000 + 4000 here and 1001 + 256000 above.
    EXPECT_EQ(tcb.ReplyForTesting().end.raw(), kIRS + (1000u << c.want_reply));
  }
}

TEST(TCBTest, Acceptability) {
  // After the handshake the original side may send up to kIRS-acked window: una = kISS + 1,
  // end = kISS + 1 + 30000.
  const uint32_t una = kISS + 1, end = kISS + 1 + 30000;
  // Data must reach past una: 10 bytes from una - 5 end at una + 5 and pass, while 10 bytes from
  // una - 10 stop at una and fail.
  struct {
    const char* name;
    uint32_t seq, len;
    bool accepted;
  } cases[] = {
      {"empty at una", una, 0, true},
      {"empty at end", end, 0, true},
      {"empty past end", end + 1, 0, false},
      {"empty before una", una - 1, 0, false},
      {"data at una", una, 10, true},
      {"data starting at end", end, 10, true},
      {"data past end", end + 1, 10, false},
      {"data ending at una", una - 10, 10, false},
      {"data overlapping una", una - 5, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TCB tcb;
    // Each row needs a fresh handshake, as an accepted RST stays recorded in rstSeen.
    for (const Seg& s : Handshake()) Feed(tcb, s);
    // An RST is accepted exactly when its sequence number is acceptable.
    Feed(tcb, {kOrig, TCPFlagRst, c.seq, 0, 0, c.len, -1, TrackAlive});
    EXPECT_EQ(tcb.OriginalForTesting().rstSeen, c.accepted);
  }
}

TEST(TCBTest, ZeroWindowAcceptsOnlyEmptySegmentAtUna) {
  TCB tcb;
  Feed(tcb, {kInit, TCPFlagSyn, kISS, 0, 30000, 0, -1, TrackConnecting});
  Feed(tcb, {kReply, kSynAck, kIRS, kISS + 1, 0, 0, -1, TrackAlive});  // closes the window
  // The zero window first puts end at 1000; the SYN-ACK's ack then moves both una and end to 1001.
  ASSERT_EQ(tcb.OriginalForTesting().una, tcb.OriginalForTesting().end);
  const uint32_t una = kISS + 1;
  struct {
    uint32_t seq, len;
    bool accepted;
  } cases[] = {{una, 0, true}, {una, 1, false}, {una + 1, 0, false}, {una - 1, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "seq una+" << int(c.seq - una) << " len " << c.len);
    // Works on a copy, so rstSeen from one row does not reach the next.
    TCB t = tcb;
    Feed(t, {kOrig, TCPFlagRst, c.seq, 0, 0, c.len, -1, TrackAlive});
    EXPECT_EQ(t.OriginalForTesting().rstSeen, c.accepted);
  }
}

TEST(TCBTest, EmptyAndCopy) {
  TCB tcb;
  EXPECT_TRUE(tcb.IsEmpty());
  // The empty header is not read, because the missing handler makes the call return first.
  EXPECT_EQ(tcb.UpdateStateOriginal(header::TCP({}), 0), TrackDrop) << "never initialised";
  for (const Seg& s : Handshake()) Feed(tcb, s);
  EXPECT_FALSE(tcb.IsEmpty());
  Feed(tcb, {kOrig, kFinAck, kISS + 1, kIRS + 1, 30000, 0, -1, TrackAlive});
  // A copy keeps its own notion of which side closed first.
  TCB copy = tcb;
  Feed(copy, {kReply, kFinAck, kIRS + 1, kISS + 2, 30000, 0, -1, TrackAlive});
  // Depends on the copy's firstFin_ pointing at its own original stream; aimed at tcb's, the
  // comparison would fail and give TrackClosedReplyFirst.
  EXPECT_EQ(Feed(copy, {kOrig, TCPFlagAck, kISS + 2, kIRS + 2, 30000, 0, -1, TrackAlive}),
            TrackClosedOriginalFirst);
  // Only the copy was fed the closing segments, so the source stays open.
  EXPECT_EQ(tcb.State(), TrackAlive);
  // A FIN takes one number, which moves the two sides from 1001 and 50001 to 1002 and 50002.
  EXPECT_EQ(copy.OriginalSendSequenceNumber().raw(), kISS + 2);
  EXPECT_EQ(copy.ReplySendSequenceNumber().raw(), kIRS + 2);
}

}  // namespace
}  // namespace pkg::tcpip::transport::tcpconntrack
