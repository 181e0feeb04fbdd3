// Connection machinery over the test-only minimal IPv4: reset replies, handshakes (active and
// passive, retransmission schedule, SYN options), closing through FIN-WAIT and TIME-WAIT, SYN
// cookies, socket options and readiness.
#include <gtest/gtest.h>

// g++ 12 reports copies of the packet specs (vectors built from braced lists) as dangling
// pointers at -O2; a known false positive.
#pragma GCC diagnostic ignored "-Wdangling-pointer"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pkg/tcpip/transport/tcp/accept.h"
#include "pkg/tcpip/transport/tcp/dispatcher.h"
#include "pkg/tcpip/transport/tcp/endpoint.h"
#include "pkg/tcpip/transport/tcp/tcp_harness_test_util.h"
#include "pkg/tcpip/transport/tcp/tcp_test_util.h"

namespace pkg::tcpip::transport::tcp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Eventually;
using testing::Frame;
using testing::Host;
using testing::TCPPacketBytes;
using testing::TCPPacketSpec;

const Address kA = AddrFrom4({192, 0, 2, 1});
const Address kB = AddrFrom4({192, 0, 2, 2});

constexpr uint8_t SYN = header::TCPFlagSyn;
constexpr uint8_t ACK = header::TCPFlagAck;
constexpr uint8_t RST = header::TCPFlagRst;
constexpr uint8_t FIN = header::TCPFlagFin;

// One host under test, with the peer played by the test itself: segments go in through Inject and
// the host's answers are read back from its recorded frames. As no second host answers, a
// handshake advances just as far as the test drives it.
class OneHostTest : public ::testing::Test {
 protected:
  OneHostTest() : clock(std::make_shared<FakeClock>()), a(clock, kA) {}
  // A segment from the peer kB to kA.
  void Inject(TCPPacketSpec s) {
    // The addresses are overwritten whatever the caller set. The spec is taken by value, so
    // callers can keep one spec, change a field or two and inject it again.
    s.src = kB;
    s.dst = kA;
    auto b = TCPPacketBytes(s);
    a.link->Deliver(b);
  }
  // Declared before the host because members are initialised in declaration order and the host's
  // constructor takes the clock.
  std::shared_ptr<FakeClock> clock;
  Host a;
};

// Two forms of reset are expected. A segment with ACK is answered by a bare RST whose sequence
// number is the segment's ack; one without ACK gets RST|ACK with sequence 0 and an ack just past
// the segment.
TEST_F(OneHostTest, ResetRepliesForPortsWithoutEndpoint) {
  struct Case {
    std::string name;
    uint8_t flags;
    uint32_t seq, ack;
    size_t payload;
    bool badChecksum;
    bool wantReply;
    uint8_t wantFlags;
    // For a segment without ACK, wantAck is seq plus the payload plus one for SYN: 1000 + 10 + 1 =
    // 1011. The sum is modulo 2^32, so 0xffffffff + 1 gives 0.
    uint32_t wantSeq, wantAck;
  } cases[] = {
      {"bare SYN", SYN, 1000, 0, 0, false, true, RST | ACK, 0, 1001},
      {"SYN with 10 bytes", SYN, 1000, 0, 10, false, true, RST | ACK, 0, 1011},
      {"FIN ACK", FIN | ACK, 5000, 777, 0, false, true, RST, 777, 0},
      {"data ACK", ACK, 5000, 778, 3, false, true, RST, 778, 0},
      {"RST gets nothing", RST, 5000, 0, 0, false, false, 0, 0, 0},
      {"RST ACK gets nothing", RST | ACK, 5000, 9, 0, false, false, 0, 0, 0},
      {"bad checksum gets nothing", SYN, 1000, 0, 0, true, false, 0, 0, 0},
      {"sequence wraps", SYN, 0xffffffff, 0, 0, false, true, RST | ACK, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case counts replies from zero, so frames of the case before must go first.
    a.ClearSent();
    TCPPacketSpec s;
    s.srcPort = 40001;
    s.dstPort = 81;
    s.flags = c.flags;
    s.seq = c.seq;
    s.ack = c.ack;
    s.payload.assign(c.payload, 'p');
    s.corruptChecksum = c.badChecksum;
    Inject(s);
    // The frames are read right after Inject without waiting, so this test relies on the reset
    // being sent while the segment is delivered.
    auto sent = a.Sent();
    if (!c.wantReply) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    const Frame& f = sent[0];
    EXPECT_EQ(f.flags, c.wantFlags);
    EXPECT_EQ(f.seq, c.wantSeq);
    EXPECT_EQ(f.ack, c.wantAck);
    EXPECT_EQ(f.src, kA);
    EXPECT_EQ(f.dst, kB);
    EXPECT_EQ(f.srcPort, 81);
    EXPECT_EQ(f.dstPort, 40001);
    EXPECT_EQ(f.window, 0);
    EXPECT_TRUE(f.options.empty());
    EXPECT_EQ(f.payload, 0u);
  }
}

// The wait doubles after each SYN: 1, 2, 4, 8, 16 and 32 s lead to sends at 0, 1, 3, 7, 15, 31 and
// 63 s. The seventh SYN is given 64 s more, so the attempt fails at 127 s.
TEST_F(OneHostTest, ActiveOpenRetransmitsSynOnBackoffScheduleThenTimesOut) {
  waiter::Queue wq;
  waiter::ChannelEntry ce(kAllEvents);
  wq.EventRegister(&ce.entry);
  auto ep = a.NewEndpoint(&wq);
  // ErrConnectStarted is the normal result here: the handshake has begun and its outcome shows up
  // later in the state and the last error.
  ASSERT_EQ(ep->Connect({0, kB, 80, {}}), ErrConnectStarted);
  EXPECT_EQ(ep->EndpointState(), EndpointState::StateSynSent);
  // Advance one second at a time and note when SYNs leave.
  for (int t = 1; t <= 130; t++) {
    // Small steps let the loop stop in the very second the endpoint fails, which the check for 127
    // below depends on. The limit of 130 leaves a little room beyond that.
    clock->Advance(seconds(1));
    if (ep->EndpointState() == EndpointState::StateError) break;
  }
  std::vector<int64_t> at;
  for (const Frame& f : a.Sent()) {
    EXPECT_EQ(f.flags, SYN);
    at.push_back(f.when.Nanoseconds() / 1000000000);
  }
  EXPECT_EQ(at, (std::vector<int64_t>{0, 1, 3, 7, 15, 31, 63}));
  EXPECT_EQ(ep->EndpointState(), EndpointState::StateError);
  EXPECT_EQ(clock->NowMonotonic().Nanoseconds() / 1000000000, 127);
  EXPECT_EQ(ep->LastError(), ErrTimeout);
  EXPECT_TRUE(ce.notifier.TryReceive());
  // In the error state each requested event is reported as ready, so a waiter wakes up and finds
  // the error.
  EXPECT_EQ(ep->Readiness(kAllEvents), kAllEvents);
  wq.EventUnregister(&ce.entry);
  ep->Close();
}

TEST_F(OneHostTest, SynOptionsEncodeMSSTimestampsAndWindowScale) {
  waiter::Queue wq;
  auto ep = a.NewEndpoint(&wq);
  ASSERT_EQ(ep->Connect({0, kB, 80, {}}), ErrConnectStarted);
  ASSERT_TRUE(a.WaitSent(1));
  const Frame syn = a.Sent()[0];
  // 4 bytes of MSS, 2 NOPs with 10 bytes of timestamps, then a NOP with 3 bytes of window scale
  // make 20, a multiple of four as the header length field requires.
  ASSERT_EQ(syn.options.size(), 20u);
  // MSS 1460 (MTU 1500 - 20 - 20), NOP NOP TS, NOP WS 7 (4 MiB maximum buffer).
  const std::vector<uint8_t> head = {2, 4, 0x05, 0xb4, 1, 1, 8, 10};
  // Bytes 8 to 11, between this range and the tail, hold the timestamp value and are left
  // unchecked.
  EXPECT_EQ(std::vector<uint8_t>(syn.options.begin(), syn.options.begin() + 8), head);
  const std::vector<uint8_t> tail = {0, 0, 0, 0, 1, 3, 3, 7};  // echo 0, NOP, WS 7
  EXPECT_EQ(std::vector<uint8_t>(syn.options.begin() + 12, syn.options.end()), tail);
  // Initial window: half the buffer, at most 65535 and 20 MSS, a multiple of 2^7.
  EXPECT_EQ(syn.window, 29184);
  ep->Abort();
}

// WS = -1 leaves the window scale out, while WS = 0 is still a real offer and is encoded as 3, 3,
// 0. When SACK-permitted goes with timestamps, its two bytes take the place of the two NOPs;
// without timestamps it gets NOPs of its own. The lengths here are all multiples of four.
TEST(SynOptionsTest, EncodingTable) {
  struct Case {
    header::TCPSynOptions o;
    std::vector<uint8_t> want;
  } cases[] = {
      {{.MSS = 1460, .WS = -1, .TS = false}, {2, 4, 5, 0xb4}},
      {{.MSS = 536, .WS = 0}, {2, 4, 2, 0x18, 1, 3, 3, 0}},
      {{.MSS = 1460, .WS = 7, .TS = true, .TSVal = 0x01020304, .TSEcr = 0x05060708},
       {2, 4, 5, 0xb4, 1, 1, 8, 10, 1, 2, 3, 4, 5, 6, 7, 8, 1, 3, 3, 7}},
      {{.MSS = 1460, .WS = -1, .TS = true, .TSVal = 1, .TSEcr = 2, .SACKPermitted = true},
       {2, 4, 5, 0xb4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2}},
      {{.MSS = 1000, .WS = 14, .SACKPermitted = true}, {2, 4, 3, 0xe8, 1, 1, 4, 2, 1, 3, 3, 14}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.o.MSS);
    optionBuffer b;
    makeSynOptions(c.o, &b);
    EXPECT_EQ(std::vector<uint8_t>(b.bytes().begin(), b.bytes().end()), c.want);
  }
}

TEST_F(OneHostTest, SynAckWithWrongAckIsResetAndHandshakeGoesOn) {
  waiter::Queue wq;
  auto ep = a.NewEndpoint(&wq);
  ASSERT_EQ(ep->Connect({0, kB, 80, {}}), ErrConnectStarted);
  ASSERT_TRUE(a.WaitSent(1));
  const Frame syn = a.Sent()[0];
  TCPPacketSpec s;
  s.srcPort = 80;
  s.dstPort = syn.srcPort;
  s.flags = SYN | ACK;
  s.seq = 5000;
  // The one acceptable value is ISN + 1, because the SYN takes up one sequence number and nothing
  // else has been sent.
  s.ack = syn.seq + 2;  // not ISN + 1
  Inject(s);
  // The count includes the SYN, so the reset is the second frame.
  ASSERT_TRUE(a.WaitSent(2));
  Frame rst = a.Sent()[1];
  EXPECT_EQ(rst.flags, RST);
  // The reset takes its sequence number from the unacceptable ack, which is what makes the peer
  // accept it.
  EXPECT_EQ(rst.seq, syn.seq + 2);
  EXPECT_EQ(ep->EndpointState(), EndpointState::StateSynSent);

  // RST without ACK is ignored; RST|ACK of ISN + 1 refuses the connection.
  s.flags = RST;
  // With no ACK flag the segment does not prove that its sender saw the SYN, so it cannot end the
  // attempt.
  s.ack = 0;
  Inject(s);
  s.flags = RST | ACK;
  s.ack = syn.seq + 1;
  Inject(s);
  ASSERT_TRUE(Eventually([&] { return ep->EndpointState() == EndpointState::StateError; }));
  EXPECT_EQ(ep->LastError(), ErrConnectionRefused);
  ep->Close();
}

TEST_F(OneHostTest, ListenerAnswersSynAckWithResetAndUsesCookiesWhenFull) {
  waiter::Queue wq;
  auto l = a.NewEndpoint(&wq);
  // The small backlog is what brings cookies into play after a single unanswered SYN.
  ASSERT_EQ(l->Bind({0, kA, 80, {}}), kNoError);
  ASSERT_EQ(l->Listen(2), kNoError);

  // A SYN-ACK reaching a listener is reset.
  TCPPacketSpec s;
  s.dstPort = 80;
  s.srcPort = 30000;
  s.flags = SYN | ACK;
  s.ack = 4242;
  Inject(s);
  ASSERT_TRUE(a.WaitSent(1));
  EXPECT_EQ(a.Sent()[0].flags, RST);
  EXPECT_EQ(a.Sent()[0].seq, 4242u);
  a.ClearSent();

  // Capacity 2: one handshake may be pending; the next SYN gets a cookie.
  const std::vector<uint8_t> synOpts = {2, 4, 0x05, 0x78,                          // MSS 1400
                                        1, 1, 8,    10,   0, 0, 0, 9, 0, 0, 0, 0,  // TS 9
                                        1, 3, 3,    6};
  // The one spec is reused for both SYNs with just the port and sequence number changed, so the
  // difference between the two answers comes from the listener's load and not from the options
  // offered.
  s.flags = SYN;
  s.ack = 0;
  s.options = synOpts;
  s.srcPort = 30001;
  s.seq = 100;
  Inject(s);
  ASSERT_TRUE(a.WaitSent(1));
  const Frame normal = a.Sent()[0];
  EXPECT_EQ(normal.flags, SYN | ACK);
  EXPECT_EQ(normal.ack, 101u);
  // Window scale is the last option, so the final byte is its shift count.
  EXPECT_EQ(normal.options.back(), 7);  // offers window scale 7
  // The SYN-ACK to port 30001 is deliberately left unanswered. That handshake stays pending and
  // takes the one place available, which pushes this SYN onto the cookie path.
  s.srcPort = 30002;
  s.seq = 200;
  Inject(s);
  ASSERT_TRUE(a.WaitSent(2));
  const Frame cookie = a.Sent()[1];
  EXPECT_EQ(cookie.flags, SYN | ACK);
  EXPECT_EQ(cookie.ack, 201u);
  // MSS, NOP NOP TS with the SYN's value echoed; no window scale, no SACK-permitted.
  ASSERT_EQ(cookie.options.size(), 16u);
  EXPECT_EQ(cookie.options[4], 1);
  EXPECT_EQ(cookie.options[6], 8);
  // The timestamp option starts at byte 6, so its echo field is bytes 12 to 15 and the SYN's value
  // 9 is in the last of them.
  EXPECT_EQ(cookie.options[15], 9);  // echo = 9

  // The final ACK with a valid cookie and 100 bytes makes an ESTABLISHED connection.
  TCPPacketSpec ack;
  ack.dstPort = 80;
  ack.srcPort = 30002;
  ack.flags = ACK;
  // The SYN had sequence number 200 and used up one, so the data starts at 201.
  ack.seq = 201;
  // The cookie is the sequence number of the SYN-ACK, so it comes back to the listener as ack - 1.
  ack.ack = cookie.seq + 1;
  ack.options = std::vector<uint8_t>{1, 1, 8, 10, 0, 0, 0, 10, 0, 0, 0, 1};
  ack.payload.assign(100, 'c');
  Inject(ack);
  ASSERT_TRUE(Eventually([&] { return (l->Readiness(waiter::ReadableMask) & 1) != 0; }));
  FullAddress peer;
  auto acc = l->Accept(&peer);
  ASSERT_TRUE(acc.has_value());
  EXPECT_EQ(peer.port, 30002);
  // The cast to the concrete type gives access to internals such as the state and the sender,
  // which the checks below read.
  auto c = std::static_pointer_cast<endpoint>(acc->endpoint);
  EXPECT_EQ(c->EndpointState(), EndpointState::StateEstablished);
  // The accepted endpoint can be visible before the 100 bytes that came with the ACK are readable,
  // so the data needs a wait of its own.
  ASSERT_TRUE(Eventually([&] { return (c->Readiness(waiter::ReadableMask) & 1) != 0; }));
  // Larger than the payload, so that a count of exactly 100 shows nothing was added to it.
  uint8_t buf[200];
  SliceWriter w(buf);
  auto r = c->Read(w, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->count, 100);
  // The cookie's MSS class (1300) less the 12 bytes of the timestamp option.
  EXPECT_EQ(c->snd->MaxPayloadSize, 1300 - 12);

  // An ACK that carries no valid cookie is reset. (The accepted connection may still send the
  // acknowledgement of its 100 bytes meanwhile: the answer is the segment to port 30003.)
  a.ClearSent();
  // The cookie is bound to the 4-tuple it was made for. Returned from port 30003 instead of 30002
  // it does not validate, though its value is unchanged.
  ack.srcPort = 30003;
  ack.payload.clear();
  ack.ack = cookie.seq + 1;
  Inject(ack);
  std::optional<Frame> answer;
  ASSERT_TRUE(Eventually([&] {
    for (const Frame& f : a.Sent()) {
      if (f.dstPort == 30003) answer = f;
    }
    return answer.has_value();
  }));
  EXPECT_EQ(answer->flags, RST);
  EXPECT_EQ(answer->seq, cookie.seq + 1);
  c->Abort();
  l->Close();
}

// A SYN that also carries RST or FIN gets no answer at all, not even a reset. Since silence is
// hard to observe, each case sends a plain SYN after it and checks that its SYN-ACK is the one
// frame to leave.
TEST_F(OneHostTest, ListenerDropsSynCarryingResetOrFin) {
  waiter::Queue wq;
  auto l = a.NewEndpoint(&wq);
  ASSERT_EQ(l->Bind({0, kA, 80, {}}), kNoError);
  ASSERT_EQ(l->Listen(16), kNoError);
  struct Case {
    std::string name;
    uint8_t flags;
    size_t payload;
  } cases[] = {
      {"SYN RST", SYN | RST, 0},
      {"SYN FIN", SYN | FIN, 0},
      {"SYN FIN with data", SYN | FIN, 20},
      {"SYN RST FIN", SYN | RST | FIN, 0},
  };
  uint16_t port = 30100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a.ClearSent();
    TCPPacketSpec s;
    s.dstPort = 80;
    // A fresh port for each segment keeps a case from meeting the half-open connection left by an
    // earlier one.
    s.srcPort = port++;
    s.flags = c.flags;
    s.seq = 7000;
    s.payload.assign(c.payload, 'x');
    Inject(s);
    // A plain SYN behind it on the listener's queue: answered, and the only frame sent.
    s.srcPort = port++;
    s.flags = SYN;
    s.payload.clear();
    Inject(s);
    ASSERT_TRUE(a.WaitSent(1));
    // Gives a late answer to the bad segment 100 ms to appear before the frames are counted.
    EXPECT_FALSE(a.WaitSent(2, milliseconds(100)));
    const auto sent = a.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].flags, SYN | ACK);
    // Ties the answer to the second SYN; a SYN-ACK to the first would carry the port one lower.
    EXPECT_EQ(sent[0].dstPort, s.srcPort);
  }
  l->Close();
}

TEST_F(OneHostTest, CookieClassesAndValidity) {
  listenContext ctx(a.s.get(), a.proto, nullptr, 65535, false, 0x0800);
  // A class stands for the largest table value not above the MSS, and the cases sit on both sides
  // of each step: 1299 is class 0 and 1300 class 1, 1439 is 1 and 1440 is 2, 1459 is 2 and 1460 is
  // 3. Smaller values than 536, even 0, also fall in class 0.
  struct ClassCase {
    uint16_t mss;
    int cls;
  } classes[] = {{0, 0},    {535, 0},  {536, 0},  {1000, 0}, {1299, 0}, {1300, 1}, {1400, 1},
                 {1439, 1}, {1440, 2}, {1459, 2}, {1460, 3}, {9000, 3}, {65535, 3}};
  for (const auto& c : classes) {
    SCOPED_TRACE(c.mss);
    EXPECT_EQ(mssClass(c.mss), c.cls);
  }
  stack::TransportEndpointID id{80, kA, 30000, kB};
  clock->Advance(seconds(1000));
  const seqnum::Value seq(123456);
  const seqnum::Value cookie = ctx.createCookie(id, seq, 2);
  auto [data, valid] = ctx.isCookieValid(id, cookie, seq);
  EXPECT_TRUE(valid);
  // The number passed to createCookie comes back out of a valid cookie; this is how the MSS class
  // survives without stored state.
  EXPECT_EQ(data, 2u);
  // A wrong 4-tuple or sequence number gives no valid cookie with the right class.
  auto [d1, v1] = ctx.isCookieValid({80, kA, 30001, kB}, cookie, seq);
  // Deliberately weaker than requiring v1 to be false: a mismatch may decode to some other class,
  // but must not return the right one as valid.
  EXPECT_FALSE(v1 && d1 == 2);
  auto [d2, v2] = ctx.isCookieValid(id, cookie, seqnum::Value(123457));
  EXPECT_FALSE(v2 && d2 == 2);
}

// Age is counted in whole 64 s periods, and a difference of up to two is accepted. Made at 1280 s,
// in period 20, the cookie is still good at 1471 s (period 22) and expires at 1472 s (period 23).
// One made at the end of a period lives for little more than two.
TEST_F(OneHostTest, CookieLifetimeSpansTwoToThreePeriods) {
  listenContext ctx(a.s.get(), a.proto, nullptr, 65535, false, 0x0800);
  stack::TransportEndpointID id{80, kA, 30000, kB};
  // Made at the start of a period: valid up to 3 * 64 s - 1 s later.
  clock->Advance(seconds(64 * 20) - Duration(clock->NowMonotonic().Nanoseconds()));
  const seqnum::Value seq(99);
  const seqnum::Value cookie = ctx.createCookie(id, seq, 3);
  struct Case {
    int64_t atSeconds;  // after the cookie was made
    bool valid;
  } cases[] = {{0, true}, {64, true}, {128, true}, {191, true}, {192, false}, {1000, false}};
  int64_t now = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.atSeconds);
    // The clock moves by relative steps, so the difference to the previous case is added. The
    // table must therefore stay in ascending order.
    clock->Advance(seconds(c.atSeconds - now));
    now = c.atSeconds;
    auto [data, valid] = ctx.isCookieValid(id, cookie, seq);
    EXPECT_EQ(valid, c.valid);
    // The decoded value has a meaning just for a valid cookie, so it is not compared otherwise.
    if (c.valid) {
      EXPECT_EQ(data, 3u);
    }
  }
}

// Two complete hosts wired back to back: what one sends is delivered to the other. Both run on one
// clock, so a single Advance moves the timers of both ends together.
class TwoHostTest : public ::testing::Test {
 protected:
  TwoHostTest() : clock(std::make_shared<FakeClock>()), a(clock, kA), b(clock, kB) {
    a.ConnectTo(&b);
    b.ConnectTo(&a);
  }
  // Neither host may deliver into the other once either goes away.
  ~TwoHostTest() override {
    // This body runs before the members are destroyed, b first and then a, so both directions are
    // cut while both hosts still exist.
    a.StopDelivery();
    b.StopDelivery();
  }
  std::shared_ptr<FakeClock> clock;
  Host a;
  Host b;
};

TEST_F(TwoHostTest, HandshakeAcceptAndCloseThroughTimeWait) {
  waiter::Queue lq;
  auto l = a.NewEndpoint(&lq);
  ASSERT_EQ(l->Bind({0, kA, 80, {}}), kNoError);
  ASSERT_EQ(l->Listen(16), kNoError);
  EXPECT_EQ(l->Readiness(waiter::ReadableMask), 0u);

  waiter::Queue cq;
  auto c = b.NewEndpoint(&cq);
  ASSERT_EQ(c->Connect({0, kA, 80, {}}), ErrConnectStarted);
  ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateEstablished; }));
  EXPECT_EQ(c->LastError(), kNoError);
  EXPECT_EQ(c->Connect({0, kA, 80, {}}), kNoError);             // completion, once
  EXPECT_EQ(c->Connect({0, kA, 80, {}}), ErrAlreadyConnected);  // then connected
  // The client is established once it has the SYN-ACK, while the listener still needs the final
  // ACK. The accept queue must therefore be awaited separately.
  ASSERT_TRUE(Eventually([&] { return l->Readiness(waiter::ReadableMask) != 0; }));
  auto acc = l->Accept(nullptr);
  ASSERT_TRUE(acc.has_value());
  auto s = std::static_pointer_cast<endpoint>(acc->endpoint);
  EXPECT_EQ(s->EndpointState(), EndpointState::StateEstablished);
  EXPECT_EQ(l->Accept(nullptr).error(), ErrWouldBlock);
  auto ra = s->GetRemoteAddress();
  ASSERT_TRUE(ra.has_value());
  EXPECT_EQ(ra->addr, kB);
  // The port the server sees must be the one the client's stack picked for itself, as the client
  // did not bind.
  EXPECT_EQ(ra->port, c->GetLocalAddress()->port);
  EXPECT_GE(c->GetLocalAddress()->port, 16000);

  // The client closes first: FIN-WAIT1, FIN-WAIT2 once its FIN is acknowledged.
  c->Close();
  ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateFinWait2; }));
  ASSERT_TRUE(Eventually([&] { return s->EndpointState() == EndpointState::StateCloseWait; }));
  // The peer's FIN is reported as a read-side hangup even though the requested mask names just the
  // readable and writable events.
  EXPECT_NE(s->Readiness(waiter::ReadableMask | waiter::WritableMask) & waiter::EventRdHUp, 0u);
  // With c in FIN-WAIT-2 this sends the second FIN; its acknowledgement closes s, while c's side
  // moves on to TIME-WAIT.
  s->Close();
  ASSERT_TRUE(Eventually([&] { return s->EndpointState() == EndpointState::StateClose; }));
  // TIME-WAIT: the closed endpoint goes, its record stays for the period.
  ASSERT_TRUE(Eventually([&] { return b.proto->timeWaitRecords().size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateClose; }));
  // The clock has stood still since the record was made, so the 60 s period can be checked to the
  // second: present at 59, gone at 60.
  clock->Advance(seconds(59));
  EXPECT_EQ(b.proto->timeWaitRecords().size(), 1u);
  clock->Advance(seconds(1));
  EXPECT_TRUE(b.proto->timeWaitRecords().empty());
  l->Close();
}

TEST_F(TwoHostTest, FinWait2EndsAfterLingerTimeoutWhenThePeerNeverCloses) {
  waiter::Queue lq;
  auto l = a.NewEndpoint(&lq);
  ASSERT_EQ(l->Bind({0, kA, 80, {}}), kNoError);
  ASSERT_EQ(l->Listen(16), kNoError);
  waiter::Queue cq;
  auto c = b.NewEndpoint(&cq);
  ASSERT_EQ(c->Connect({0, kA, 80, {}}), ErrConnectStarted);
  ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateEstablished; }));
  // The accepted end is held open, so that it never closes its side: c must wait in FIN-WAIT-2.
  std::shared_ptr<endpoint> s;
  // Accept fails until the final ACK has been processed, so it is polled. The result is kept in s,
  // which holds the server end open.
  ASSERT_TRUE(Eventually([&] {
    auto acc = l->Accept(nullptr);
    if (acc.has_value()) s = std::static_pointer_cast<endpoint>(acc->endpoint);
    return s != nullptr;
  }));
  c->Close();
  ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateFinWait2; }));
  // The clock must not move before c has finished entering FIN-WAIT-2: a timer armed after the
  // advance would count from the later time and the check at 60 s would fail.
  testing::Settle(c.get());
  clock->Advance(seconds(59));
  EXPECT_EQ(c->EndpointState(), EndpointState::StateFinWait2);
  clock->Advance(seconds(1));
  // Checked without waiting, so the timeout has to take effect before Advance returns.
  EXPECT_EQ(c->EndpointState(), EndpointState::StateClose);
  s->Close();
  l->Close();
}

TEST_F(TwoHostTest, ConnectToClosedPortIsRefused) {
  waiter::Queue cq;
  auto c = b.NewEndpoint(&cq);
  // Nothing listens on port 99, so host a answers the SYN with RST|ACK for ISN + 1, the form that
  // refuses a connection. Connect itself still reports a normal start.
  ASSERT_EQ(c->Connect({0, kA, 99, {}}), ErrConnectStarted);
  ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateError; }));
  // A failed handshake records its error both as the hard and as the last error.
  EXPECT_EQ(c->LastError(), ErrConnectionRefused);
  EXPECT_EQ(c->LastError(), ErrConnectionRefused);
  // Each read clears one of the two records, so the third finds nothing.
  EXPECT_EQ(c->LastError(), kNoError);
  c->Close();
}

TEST_F(TwoHostTest, AbortResetsThePeer) {
  waiter::Queue lq;
  auto l = a.NewEndpoint(&lq);
  ASSERT_EQ(l->Bind({0, kA, 80, {}}), kNoError);
  ASSERT_EQ(l->Listen(16), kNoError);
  waiter::Queue cq;
  auto c = b.NewEndpoint(&cq);
  ASSERT_EQ(c->Connect({0, kA, 80, {}}), ErrConnectStarted);
  // Waits on the listener and not on c, because the Accept result is dereferenced below without a
  // check.
  ASSERT_TRUE(Eventually([&] { return l->Readiness(waiter::ReadableMask) != 0; }));
  auto s = std::static_pointer_cast<endpoint>(l->Accept(nullptr)->endpoint);
  c->Abort();
  EXPECT_EQ(c->LastError(), ErrAborted);
  // Unlike a refused handshake, an abort is reported once.
  EXPECT_EQ(c->LastError(), kNoError);
  ASSERT_TRUE(Eventually([&] { return s->EndpointState() == EndpointState::StateError; }));
  EXPECT_EQ(s->LastError(), ErrConnectionReset);
  s->Close();
  l->Close();
}

// The cases run in order on one endpoint, so a value that was set stays for the following rows. A
// refused value leaves the old one in place: option 10 still reads 6 after 0 and 256 and takes 255
// as its largest value.
TEST_F(OneHostTest, SocketOptionTable) {
  waiter::Queue wq;
  auto ep = a.NewEndpoint(&wq);
  struct IntCase {
    int opt, value;
    // Success does not mean the value is stored as given. Options 1 and 2 lose the two lowest bits
    // (0xff becomes 0xfc, 0x13 becomes 0x10), option 5 turns 7 into 1, option 8 keeps the low byte
    // (300 becomes 44) and option 11 raises 100 to 2048.
    Error set;
    int get;  // -1: not checked
  } ints[] = {
      {3, 87, ErrInvalidOptionValue, -1},
      {3, 65536, ErrInvalidOptionValue, -1},
      {3, 88, kNoError, 88},
      {10, 0, ErrInvalidOptionValue, 6},
      {10, 256, ErrInvalidOptionValue, 6},
      {10, 255, kNoError, 255},
      {1, 0xff, kNoError, 0xfc},
      {2, 0x13, kNoError, 0x10},
      {4, 1, kNoError, 1},
      {4, 2, ErrNotSupported, 1},
      {5, 7, kNoError, 1},
      {8, 300, kNoError, 300 & 0xff},
      {9, -1, kNoError, -1},
      {11, 0, kNoError, 0},
      {11, 100, kNoError, 2048},
      {0, 3, kNoError, 3},
  };
  for (const auto& c : ints) {
    SCOPED_TRACE(std::to_string(c.opt) + "=" + std::to_string(c.value));
    EXPECT_EQ(ep->SetSockOptInt(c.opt, c.value), c.set);
    // For option 9 the value -1 is a real setting and not the marker for an unchecked row, so it
    // is read back regardless.
    if (c.get != -1 || c.opt == 9) {
      auto g = ep->GetSockOptInt(c.opt);
      ASSERT_TRUE(g.has_value());
      EXPECT_EQ(*g, c.get);
    }
  }
  EXPECT_EQ(ep->GetSockOptInt(77).error(), ErrUnknownProtocolOption);
  // An unknown option is treated differently in the two directions: reading it fails, setting it
  // is silently accepted.
  EXPECT_EQ(ep->SetSockOptInt(77, 1), kNoError);

  struct LingerCase {
    // Zero selects the default of 60 s, values above 120 s are cut to 120 s, and a negative one is
    // stored as -1 ns whatever its size.
    Duration set, want;
  } lingers[] = {{Duration(0), seconds(60)},
                 {seconds(200), seconds(120)},
                 {seconds(-5), Duration(-1)},
                 {seconds(30), seconds(30)}};
  for (const auto& c : lingers) {
    TCPLingerTimeoutOption o;
    o.value = c.set;
    EXPECT_EQ(ep->SetSockOpt(o), kNoError);
    // SetSockOpt writes the adjusted value back into the caller's option, so the effective setting
    // is known without a read.
    EXPECT_EQ(o.value, c.want);
    TCPLingerTimeoutOption g;
    EXPECT_EQ(ep->GetSockOpt(g), kNoError);
    EXPECT_EQ(g.value, c.want);
  }
  CongestionControlOption cc;
  cc.value = "bbr";
  EXPECT_EQ(ep->SetSockOpt(cc), ErrNoSuchFile);
  cc.value = "cubic";
  EXPECT_EQ(ep->SetSockOpt(cc), kNoError);
  CongestionControlOption got;
  EXPECT_EQ(ep->GetSockOpt(got), kNoError);
  EXPECT_EQ(got.value, "cubic");
  TCPDeferAcceptOption defer;
  defer.value = seconds(500);
  EXPECT_EQ(ep->SetSockOpt(defer), kNoError);
  // Cut to 120 s and written back, as with the linger timeout.
  EXPECT_EQ(defer.value, seconds(120));
  TCPInfoOption info;
  EXPECT_EQ(ep->GetSockOpt(info), kNoError);
  EXPECT_EQ(info.state, 7);  // INITIAL reads as CLOSED
  OriginalDestinationOption od;
  EXPECT_EQ(ep->GetSockOpt(od), ErrNotConnected);
  ep->Close();
}

TEST_F(TwoHostTest, WindowClampZeroRefusedWhenEstablished) {
  waiter::Queue lq;
  auto l = a.NewEndpoint(&lq);
  ASSERT_EQ(l->Bind({0, kA, 80, {}}), kNoError);
  ASSERT_EQ(l->Listen(16), kNoError);
  waiter::Queue cq;
  auto c = b.NewEndpoint(&cq);
  ASSERT_EQ(c->Connect({0, kA, 80, {}}), ErrConnectStarted);
  ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateEstablished; }));
  // Zero is accepted for this option on an unconnected endpoint, as the option table shows, but
  // not once the connection is established.
  EXPECT_EQ(c->SetSockOptInt(11, 0), ErrInvalidOptionValue);
  EXPECT_EQ(c->GetSockOptInt(3).value(), 1460);  // the advertised segment size
  c->Abort();
  l->Close();
}

TEST_F(OneHostTest, ReadinessByState) {
  waiter::Queue wq;
  auto ep = a.NewEndpoint(&wq);
  for (waiter::EventMask m : {waiter::EventIn, waiter::EventOut, kAllEvents}) {
    SCOPED_TRACE(m);
    // Hangup is reported although it was not asked for, and nothing else is, even with the full
    // mask.
    EXPECT_EQ(ep->Readiness(m), waiter::EventHUp);
  }
  ASSERT_EQ(ep->Bind({0, kA, 0, {}}), kNoError);
  EXPECT_EQ(ep->Readiness(waiter::EventIn), waiter::EventHUp);
  ASSERT_EQ(ep->Listen(4), kNoError);
  // Listening ends the hangup state; with no connection waiting there is nothing to report.
  EXPECT_EQ(ep->Readiness(kAllEvents), 0u);
  ep->Close();
  EXPECT_EQ(ep->Readiness(kAllEvents), kAllEvents);
  // After close the answer is exactly the requested mask, in contrast to the unrequested hangup of
  // a new endpoint.
  EXPECT_EQ(ep->Readiness(waiter::EventOut), waiter::EventOut);
}

TEST_F(OneHostTest, BindListenAndCloseRules) {
  waiter::Queue wq;
  auto ep = a.NewEndpoint(&wq);
  // This address is not assigned to the host. The failed call leaves the endpoint unbound, so the
  // next Bind succeeds.
  EXPECT_EQ(ep->Bind({0, AddrFrom4({203, 0, 113, 9}), 80, {}}), ErrBadLocalAddress);
  ASSERT_EQ(ep->Bind({0, kA, 8080, {}}), kNoError);
  EXPECT_EQ(ep->Bind({0, kA, 8081, {}}), ErrAlreadyBound);
  auto other = a.NewEndpoint(&wq);
  EXPECT_EQ(other->Bind({0, kA, 8080, {}}), ErrPortInUse);
  ASSERT_EQ(ep->Listen(4), kNoError);
  ep->Close();
  ep->Close();  // a second close changes nothing
  EXPECT_EQ(ep->EndpointState(), EndpointState::StateClose);
  EXPECT_EQ(other->Bind({0, kA, 8080, {}}), kNoError);  // the port was released at once
  other->Close();

  auto unbound = a.NewEndpoint(&wq);
  // Listening without a Bind picks a local port, from 16000 up, as an active open does.
  ASSERT_EQ(unbound->Listen(4), kNoError);
  EXPECT_GE(unbound->GetLocalAddress()->port, 16000);
  EXPECT_EQ(unbound->Accept(nullptr).error(), ErrWouldBlock);
  // Shutting down the read side ends listening, so the error of Accept changes from "nothing yet"
  // to a wrong state.
  EXPECT_EQ(unbound->Shutdown(ShutdownRead), kNoError);
  EXPECT_EQ(unbound->Accept(nullptr).error(), ErrInvalidEndpointState);
  unbound->Close();
  auto fresh = a.NewEndpoint(&wq);
  EXPECT_EQ(fresh->Shutdown(ShutdownWrite), ErrNotConnected);
  EXPECT_EQ(fresh->GetRemoteAddress().error(), ErrNotConnected);
  fresh->Close();
}

// Segments of one connection must keep going to the same processor, so the choice may depend on
// nothing but the 4-tuple and the dispatcher's own setup.
TEST(DispatcherTest, ProcessorChoiceIsStablePerFourTuple) {
  dispatcher d;
  d.init(12345, 4);
  stack::TransportEndpointID id{80, kA, 40000, kB};
  processor* p = d.selectProcessor(id);
  for (int i = 0; i < 10; i++) EXPECT_EQ(d.selectProcessor(id), p);
  std::set<processor*> seen;
  for (uint16_t port = 40000; port < 40200; port++) {
    seen.insert(d.selectProcessor({80, kA, port, kB}));
  }
  // With an even spread, the chance that 200 ports miss one of four processors is about 4 *
  // 0.75^200, which is negligible.
  EXPECT_EQ(seen.size(), 4u);  // spread over every processor
  dispatcher one;
  one.init(999, 1);
  // With a single processor, even unrelated 4-tuples must map to it.
  EXPECT_EQ(one.selectProcessor(id), one.selectProcessor({1, kB, 2, kA}));
  d.close();
  d.wait();
}

TEST(StateTest, Names) {
  struct Case {
    // The numbers matter as well as the names: TCPInfoOption reports the state as a number, where
    // 7 is CLOSED.
    int v;
    const char* name;
  } cases[] = {{1, "ESTABLISHED"}, {2, "SYN-SENT"},    {3, "SYN-RCVD"}, {4, "FIN-WAIT1"},
               {5, "FIN-WAIT2"},   {6, "TIME-WAIT"},   {7, "CLOSED"},   {8, "CLOSE-WAIT"},
               {9, "LAST-ACK"},    {10, "LISTEN"},     {11, "CLOSING"}, {12, "INITIAL"},
               {13, "BOUND"},      {14, "CONNECTING"}, {15, "ERROR"}};
  for (const auto& c : cases) EXPECT_EQ(String(static_cast<EndpointState>(c.v)), c.name);
  // 16 is one past the last state and must end the process. EXPECT_DEATH runs the call in a child
  // process, so the test program goes on.
  EXPECT_DEATH(String(static_cast<EndpointState>(16)), "unreachable");
}

TEST(ISNTest, DependsOnFourTupleAndSecretAndAdvancesWithTheClock) {
  FakeClock clock;
  stack::TransportEndpointID id{80, kA, 40000, kB};
  const auto a1 = generateSecureISN(id, &clock, 1);
  // The clock has not moved, so equal inputs must give an equal number; the next two checks change
  // one input each.
  EXPECT_EQ(generateSecureISN(id, &clock, 1), a1);
  EXPECT_NE(generateSecureISN(id, &clock, 2), a1);
  EXPECT_NE(generateSecureISN({80, kA, 40001, kB}, &clock, 1), a1);
  // The number grows by one every 64 ns: 64000 ns / 64 = 1000. At that rate the 32-bit sequence
  // space is passed through in about 275 s.
  clock.Advance(Duration(64 * 1000));
  EXPECT_EQ(generateSecureISN(id, &clock, 1).raw(), a1.raw() + 1000);
}

}  // namespace
}  // namespace pkg::tcpip::transport::tcp
