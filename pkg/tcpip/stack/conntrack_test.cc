/*
 * Feeds hand-built packets to the connection tracker under a fake clock and checks which tuple
 * comes back, what state its connection is in and how many connections are live. Identity parsing
 * is tested through the static getTupleID, which needs no tracker; the other tests go through
 * ConnTrackFixture, whose Track builds a packet, hands it to getConnAndUpdate and returns the
 * tuple. Tuple pointers are compared to tell an existing connection from a new one, which works
 * because the tracker, not the packet, owns them. Tests that expect reply traffic to match must
 * finalize the connection first. Time moves only through clock_->Advance, so idle limits can be
 * checked to the nanosecond.
 */
#include "pkg/tcpip/stack/conntrack.h"

#include <gtest/gtest.h>

#include <chrono>

#include "pkg/tcpip/stack/filter_test_packets.h"
#include "pkg/tcpip/stack/iptables.h"
#include "pkg/tcpip/stack/packet_buffer.h"

namespace pkg::tcpip::stack {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using D = getTupleIDDisposition;
namespace tcpct = transport::tcpconntrack;

constexpr uint8_t kSyn = 0x02, kAck = 0x10, kSynAck = 0x12;

// Owns one packet for the length of a test step.
struct Pkt {
  explicit Pkt(const Spec& s) : p(ToPacket(Build(s))) {}
  explicit Pkt(const std::vector<uint8_t>& b) : p(ToPacket(b)) {}
  // Gives back one reference, so a Pkt has to stay the only owner of its packet: keep it a local
  // and do not copy it.
  ~Pkt() { p->DecRef(); }
  PacketBuffer* operator->() const { return p; }
  PacketBuffer* p;
};

const Address kA = V4(192, 0, 2, 1), kB = V4(198, 51, 100, 7);

// An ICMPv4 error from `from` to the sender of `quoted`, quoting it.
Spec ICMPError(const Address& from, const std::vector<uint8_t>& quoted, uint8_t type = 3) {
  Spec s{.src = from, .dst = Address(), .proto = kICMPv4, .icmpType = type, .payload = quoted};
  // Bytes 12 to 15 of an IPv4 header are the source address, so the error goes back to whoever
  // sent the quoted packet. `quoted` must therefore be IPv4 and at least 16 bytes long.
  s.dst = AddrFromSlice(std::span(quoted).subspan(12, 4));
  return s;
}

// An echo identifier sits in the source slot of a request and the destination slot of a reply,
// with 0 in the other, so {kA, 77, kB, 0} reversed is exactly the reply's {kB, 0, kA, 77}. An ICMP
// error takes the quoted identity reversed: quoting kA:1000 to kB:53 gives {kB, 53, kA, 1000}. The
// short quote keeps 27 bytes, a 20-byte IPv4 header and 7 of the 8 bytes of a UDP header.
TEST(ConnTrackTest, TupleIDs) {
  auto udp = Build({.src = kA, .dst = kB, .proto = kUDP, .sport = 1000, .dport = 53});
  auto withOptions = udp;
  withOptions[0] = 0x46;  // claims a 24-byte header
  struct {
    const char* name;
    Spec spec;
    D want;
    tupleID id;
  } cases[] = {
      {"tcp",
       {.src = kA, .dst = kB, .proto = kTCP, .sport = 1, .dport = 2, .flags = kSyn},
       D::getTupleIDOKAndAllowNewConn,
       {kA, 1, kB, 2, kTCP, kV4}},
      {"udp over ipv6",
       {.src = V6(1), .dst = V6(2), .proto = kUDP, .sport = 5, .dport = 6},
       D::getTupleIDOKAndAllowNewConn,
       {V6(1), 5, V6(2), 6, kUDP, kV6}},
      {"echo request",
       {.src = kA, .dst = kB, .proto = kICMPv4, .sport = 77, .icmpType = 8},
       D::getTupleIDOKAndAllowNewConn,
       {kA, 77, kB, 0, kICMPv4, kV4}},
      {"echo reply",
       {.src = kB, .dst = kA, .proto = kICMPv4, .sport = 77, .icmpType = 0},
       D::getTupleIDOKAndDontAllowNewConn,
       {kB, 0, kA, 77, kICMPv4, kV4}},
      {"icmpv6 echo request",
       {.src = V6(1), .dst = V6(2), .proto = kICMPv6, .sport = 9, .icmpType = 128},
       D::getTupleIDOKAndAllowNewConn,
       {V6(1), 9, V6(2), 0, kICMPv6, kV6}},
      {"port unreachable quoting udp",
       ICMPError(kB, udp),
       D::getTupleIDOKAndDontAllowNewConn,
       {kB, 53, kA, 1000, kUDP, kV4}},
      {"time exceeded quoting udp",
       ICMPError(kB, udp, 11),
       D::getTupleIDOKAndDontAllowNewConn,
       {kB, 53, kA, 1000, kUDP, kV4}},
      {"quoted header with options", ICMPError(kB, withOptions), D::getTupleIDNotOK, {}},
      {"quote too short",
       ICMPError(kB, std::vector<uint8_t>(udp.begin(), udp.begin() + 27)),
       D::getTupleIDNotOK,
       {}},
      {"other icmp type",
       {.src = kA, .dst = kB, .proto = kICMPv4, .icmpType = 13},
       D::getTupleIDNotOK,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pkt p(c.spec);
    auto [id, disp] = ConnTrack::getTupleID(p.p);
    EXPECT_EQ(disp, c.want);
    // For a refused packet only the disposition counts; the identity that comes with it is not
    // checked.
    if (c.want != D::getTupleIDNotOK) {
      EXPECT_EQ(id, c.id);
    }
  }
  // Another transport protocol, and a transport header cut short.
  auto gre = Build({.src = kA, .dst = kB, .proto = kUDP});
  Pkt other(gre);
  // Only the recorded protocol number changes; the bytes are still a valid UDP packet, so the
  // refusal must come from the number.
  other->TransportProtocolNumber = 47;
  EXPECT_EQ(ConnTrack::getTupleID(other.p).second, D::getTupleIDNotOK);
  auto tcp = Build({.src = kA, .dst = kB, .proto = kTCP});
  // Assembled by hand so that the parsed transport header can stop at 12 bytes, short of the 20 a
  // TCP header needs at least. The protocol numbers must then be set by hand too, and the
  // reference dropped explicitly, as no Pkt owns this packet.
  PacketBuffer* shortp = NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(tcp)});
  (void)shortp->NetworkHeader().Consume(20);
  (void)shortp->TransportHeader().Consume(12);
  shortp->NetworkProtocolNumber = kV4;
  shortp->TransportProtocolNumber = kTCP;
  EXPECT_EQ(ConnTrack::getTupleID(shortp).second, D::getTupleIDNotOK);
  shortp->DecRef();
}

class ConnTrackFixture : public ::testing::Test {
 protected:
  explicit ConnTrackFixture(int max = ConnTrack::kDefaultMaxConnections)
      : clock_(std::make_shared<FakeClock>()), ct_(clock_, 0x1234, max) {
    // Allocates the bucket table, which has to exist before the first packet is tracked.
    ct_.init();
  }
  // The packet is released on return, while the tuple stays valid because its connection belongs
  // to ct_. `skip` turns off checksum validation.
  tuple* Track(const Spec& s, bool skip = false) {
    Pkt p(s);
    return ct_.getConnAndUpdate(p.p, skip);
  }
  // Declared before ct_ because members are initialised in declaration order and ct_ is
  // constructed from it.
  std::shared_ptr<FakeClock> clock_;
  ConnTrack ct_;
};

TEST_F(ConnTrackFixture, OriginalAndReplyFromEitherDirection) {
  Spec syn{
      .src = kA, .dst = kB, .proto = kTCP, .sport = 40000, .dport = 80, .flags = kSyn, .seq = 100};
  Spec synack{.src = kB,
              .dst = kA,
              .proto = kTCP,
              .sport = 80,
              .dport = 40000,
              .flags = kSynAck,
              .seq = 900,
              .ack = 101};
  tuple* t = Track(syn);
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(t->reply());
  EXPECT_EQ(t->connection()->tcpState(), tcpct::TrackConnecting);
  EXPECT_EQ(Track(syn), t) << "a retransmitted SYN finds the same connection";
  // Enters the reply tuple. Without this step the SYN-ACK below would open a connection of its
  // own, as the 40001 case further down shows.
  ASSERT_TRUE(t->connection()->finalize());
  EXPECT_TRUE(t->connection()->finalize()) << "finalising twice is harmless";

  tuple* r = Track(synack);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->reply());
  EXPECT_EQ(r->connection(), t->connection());
  EXPECT_EQ(r->id(), t->id().reply());
  EXPECT_EQ(t->connection()->tcpState(), tcpct::TrackAlive);

  Spec ack{.src = kA,
           .dst = kB,
           .proto = kTCP,
           .sport = 40000,
           .dport = 80,
           .flags = kAck,
           .seq = 101,
           .ack = 901};
  EXPECT_EQ(Track(ack), t);

  // Only the original tuple is entered until finalisation: a SYN-ACK seen earlier opens a
  // connection of its own, and the first one then clashes at finalisation.
  Spec syn2 = syn, synack2 = synack;
  // Changes the client port in both segments at once, so they still belong together but match
  // nothing tracked so far.
  syn2.sport = synack2.dport = 40001;
  tuple* t2 = Track(syn2);
  tuple* early = Track(synack2);
  ASSERT_NE(early, nullptr);
  EXPECT_NE(early->connection(), t2->connection());
  EXPECT_FALSE(early->reply());
  // The early SYN-ACK already holds {kB, 80, kA, 40001} as its original identity, the very one t2
  // needs for its reply tuple.
  EXPECT_FALSE(t2->connection()->finalize());

  // A corrupted checksum leaves the segment untracked, unless validation is skipped.
  auto bad = Build(ack);
  // Offset 36 is 20 bytes of IPv4 header plus 16, the first byte of the TCP checksum; flipping its
  // bits leaves ports and addresses intact.
  bad[36] ^= 0xff;
  Pkt bp(bad);
  EXPECT_EQ(ct_.getConnAndUpdate(bp.p, false), nullptr);
  EXPECT_EQ(ct_.getConnAndUpdate(bp.p, true), t);
}

TEST_F(ConnTrackFixture, ICMPErrorMatchesReplyDirection) {
  Spec udp{.src = kA, .dst = kB, .proto = kUDP, .sport = 1000, .dport = 53};
  tuple* t = Track(udp, /*skip=*/true);  // sent by the stack (output hook)
  ASSERT_NE(t, nullptr);
  // An ICMP error may not open a connection, so the reply tuple must be entered before the error
  // can match.
  ASSERT_TRUE(t->connection()->finalize());
  tuple* e = Track(ICMPError(kB, Build(udp)));
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->reply());
  EXPECT_EQ(e->connection(), t->connection());
  // An echo reply without a request opens nothing; an echo request does.
  EXPECT_EQ(Track({.src = kB, .dst = kA, .proto = kICMPv4, .sport = 5, .icmpType = 0}), nullptr);
  EXPECT_NE(Track({.src = kA, .dst = kB, .proto = kICMPv4, .sport = 5, .icmpType = 8}), nullptr);
}

TEST_F(ConnTrackFixture, FinalizeClashAndSelfReply) {
  Spec a{.src = kA, .dst = kB, .proto = kUDP, .sport = 1, .dport = 2};
  tuple* ta = Track(a);
  ASSERT_TRUE(ta->connection()->finalize());
  // c is translated so that its reply identity is a's: finalising it clashes and it disappears.
  Spec c{.src = kA, .dst = V4(203, 0, 113, 9), .proto = kUDP, .sport = 1, .dport = 2};
  // Held in a Pkt instead of going through Track, because performNAT below still needs the packet.
  Pkt cp(c);
  tuple* tc = ct_.getConnAndUpdate(cp.p, false);
  ASSERT_NE(tc, nullptr);
  cp->set_tuple(tc);
  tc->connection()->performNAT(cp.p, Hook::Prerouting, nullptr, 2, kB, /*dnat=*/true);
  EXPECT_EQ(tc->connection()->replyTuple().id(), ta->connection()->replyTuple().id());
  EXPECT_FALSE(tc->connection()->finalize());
  EXPECT_FALSE(tc->connection()->finalize()) << "the result is kept";
  tuple* again = Track(c);
  // Comparing with the old pointer is meaningful because a connection unlinked by a clash is kept
  // until a later reaper run, so its address cannot be reused here.
  EXPECT_NE(again, tc) << "the clashing connection is gone; a new one replaces it";
  EXPECT_EQ(Track(c), again);
  EXPECT_EQ(Track(a), ta) << "the first connection is untouched";

  // An identity equal to its own reply finalises.
  Spec self{.src = kA, .dst = kA, .proto = kUDP, .sport = 7, .dport = 7};
  // Swapping kA:7 with kA:7 changes nothing, so both directions share one identity; the
  // connection's own original tuple must not count as a clash.
  tuple* ts = Track(self);
  ASSERT_NE(ts, nullptr);
  EXPECT_TRUE(ts->connection()->finalize());
  EXPECT_EQ(Track(self), ts);
}

TEST_F(ConnTrackFixture, Expiry) {
  struct {
    const char* name;
    uint8_t proto;
    bool alive_tcp;
    Duration limit;
  } cases[] = {{"udp", kUDP, false, 120s},
               {"tcp handshake", kTCP, false, 120s},
               {"alive tcp", kTCP, true, 120h}};
  uint16_t port = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh port per case, since the two TCP cases would otherwise share one identity.
    port++;
    Spec s{.src = kA,
           .dst = kB,
           .proto = c.proto,
           .sport = port,
           .dport = 80,
           .flags = kSyn,
           .seq = 10};
    tuple* t = Track(s);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(t->connection()->finalize());
    // The SYN-ACK, acknowledging 10 + 1, moves the connection to the alive state and so raises its
    // idle limit from 120 s to 120 h.
    if (c.alive_tcp) {
      Spec sa{.src = kB,
              .dst = kA,
              .proto = kTCP,
              .sport = 80,
              .dport = port,
              .flags = kSynAck,
              .seq = 50,
              .ack = 11};
      ASSERT_EQ(Track(sa), &t->connection()->replyTuple());
      ASSERT_EQ(t->connection()->tcpState(), tcpct::TrackAlive);
    }
    Pkt probe(s);
    clock_->Advance(c.limit);
    EXPECT_EQ(ct_.getConnAndUpdate(probe.p, false), t) << "idle for exactly the limit";
    // Counts from the probe's lookup, not from creation: a UDP connection made at 0 s and seen at
    // 120 s is still good at 240 s and gone 1 ns later.
    clock_->Advance(c.limit);
    clock_->Advance(1ns);
    // Found again at exactly the limit refreshed it; one nanosecond past the limit it is gone.
    Spec other = s;
    EXPECT_NE(Track(other), t);
  }
}

class SmallTable : public ConnTrackFixture {
 protected:
  SmallTable() : ConnTrackFixture(64) {}
};

TEST_F(SmallTable, FloodIsBounded) {
  int tracked = 0;
  for (int i = 0; i < 1000; i++) {
    Spec s{.src = V4(10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)),
           .dst = kB,
           .proto = kTCP,
           .sport = static_cast<uint16_t>(i),
           .dport = 80,
           .flags = kSyn};
    if (Track(s) != nullptr) tracked++;
  }
  EXPECT_EQ(tracked, 64);
  EXPECT_EQ(ct_.liveConnectionsForTesting(), 64);
  // Once they expire, the reaper frees their room for new connections.
  clock_->Advance(121s);
  int start = 0;
  Duration iv = 5s;
  // Each run covers 128 buckets and passes on where to resume: 128 runs of 128 make the 16384
  // buckets of the table.
  for (int i = 0; i < 128; i++) std::tie(start, iv) = ct_.reapUnused(start, iv);
  EXPECT_EQ(start, 0) << "128 runs sweep the whole table";
  // The count drops when a connection is retired, not when its memory is freed, so it does not
  // wait for the extra reaper run.
  EXPECT_EQ(ct_.liveConnectionsForTesting(), 0);
  EXPECT_NE(Track({.src = kA, .dst = kB, .proto = kUDP, .sport = 1, .dport = 2}), nullptr);
}

TEST_F(ConnTrackFixture, ReaperInterval) {
  // Fill one stretch of buckets with expired connections and check the next interval.
  EXPECT_EQ(ct_.reapUnused(0, 100ms), std::make_pair(128, Duration(110ms))) << "nothing checked";
  // One more lengthening step from 465 ms would pass 468.75 ms, so the limit itself comes back.
  EXPECT_EQ(ct_.reapUnused(0, 465ms).second, Duration(468750us)) << "capped at 60 s / 128";
  // Finalised connections enter two tuples each, so 6000 tuples over 16384 buckets put about 47 in
  // a stretch of 128 if spread evenly. The fixed seed gives the same spread on every run.
  for (int i = 0; i < 3000; i++) {
    tuple* t =
        Track({.src = kA, .dst = kB, .proto = kUDP, .sport = static_cast<uint16_t>(i), .dport = 9});
    ASSERT_TRUE(t->connection()->finalize());
  }
  clock_->Advance(121s);
  auto [next, iv] = ct_.reapUnused(0, 200ms);
  EXPECT_EQ(next, 128);
  // Every connection is past its 120 s limit, so the interval drops straight to 10 ms whatever the
  // previous one was.
  EXPECT_EQ(iv, Duration(10ms)) << "more than half expired";
}

}  // namespace
}  // namespace pkg::tcpip::stack
