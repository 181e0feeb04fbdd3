/*
 * Drives the packet filter through its hook checks with hand-built packets and compares verdicts,
 * rewritten bytes and tracking state. A fixture gives each test a fresh filter on a fake clock, so
 * a test sees the default, unmodified state until it calls ReplaceTable. Small helpers build
 * targets, rules and whole tables. The translation tests send a packet through the hooks in path
 * order, prerouting before input for arrivals and output before postrouting for sends, because a
 * NAT target needs a tracked packet. The traversal cases need no tracking and call the input check
 * alone.
 */
#include "pkg/tcpip/stack/iptables.h"

#include <gtest/gtest.h>

#include <chrono>

#include "pkg/tcpip/stack/filter_test_packets.h"
#include "pkg/tcpip/stack/packet_buffer.h"

namespace pkg::tcpip::stack {
namespace {

using namespace std::chrono_literals;
using namespace testing;

const Address kA = V4(192, 0, 2, 1), kB = V4(198, 51, 100, 7);

// Owns one reference to a packet and gives it back at the end of the scope. It must not be copied,
// since each copy would drop the same reference again.
struct Pkt {
  explicit Pkt(const Spec& s) : p(ToPacket(Build(s))) {}
  ~Pkt() { p->DecRef(); }
  PacketBuffer* operator->() const { return p; }
  PacketBuffer* p;
};

// Counts the packets that reach it and matches as configured.
class CountingMatcher : public Matcher {
 public:
  explicit CountingMatcher(MatchResult r) : r_(r) {}
  MatchResult Match(Hook, PacketBuffer*, std::string_view, std::string_view) override {
    n++;
    return r_;
  }
  // Counts calls over the life of the object, so a matcher shared by several test cases adds up
  // the calls of all of them.
  int n = 0;

 private:
  MatchResult r_;
};

std::shared_ptr<Target> Accept() { return std::make_shared<AcceptTarget>(kV4); }
std::shared_ptr<Target> Drop() { return std::make_shared<DropTarget>(kV4); }
std::shared_ptr<Target> Return() { return std::make_shared<ReturnTarget>(kV4); }
std::shared_ptr<Target> Jump(int to) { return std::make_shared<JumpTarget>(to, kV4); }
std::shared_ptr<Target> Error() { return std::make_shared<ErrorTarget>(kV4); }

// With the default arguments the rule matches every packet: an empty filter tests nothing and
// there are no matchers to refuse it.
Rule R(std::shared_ptr<Target> t, IPHeaderFilter f = {},
       std::vector<std::shared_ptr<Matcher>> m = {}) {
  return Rule{std::move(f), std::move(m), std::move(t)};
}

// A filter table whose input chain is `rules` from 0, with underflow `underflow`.
Table InputTable(std::vector<Rule> rules, int underflow) {
  // Both arrays are indexed by hook number, so only slot 1, Input, is set. The other hooks have no
  // chain in this table.
  Table t{std::move(rules), {-1, 0, -1, -1, -1}, {-1, underflow, -1, -1, -1}};
  return t;
}

class IPTablesTest : public ::testing::Test {
 protected:
  // ipt_ is built from clock_, so clock_ has to stay declared before it. The test keeps its own
  // handle to the same clock in order to move time, and the fixed seed makes the bucket hash
  // repeatable.
  IPTablesTest() : clock_(std::make_shared<FakeClock>()), ipt_(clock_, 7) {}
  std::shared_ptr<FakeClock> clock_;
  IPTables ipt_;
};

TEST_F(IPTablesTest, DefaultTablesAndUnmodifiedGate) {
  struct Case {
    TableID id;
    uint32_t valid;
    size_t rules;
  };
  for (bool v6 : {false, true}) {
    // Bit n of the mask stands for hook n. NAT's 0b11011 lacks bit 2, Forward; the filter table's
    // 0b01110 lacks bits 0 and 4, Prerouting and Postrouting. The rule counts include the closing
    // error rule, which is why back() is tested for an ErrorTarget.
    for (const Case& c : {Case{TableID::NATID, 0b11011, 5}, Case{TableID::MangleID, 0b11111, 3},
                          Case{TableID::FilterID, 0b01110, 4}}) {
      SCOPED_TRACE(::testing::Message() << "table " << static_cast<int>(c.id) << " v6 " << v6);
      Table tab = ipt_.GetTable(c.id, v6);
      EXPECT_EQ(tab.ValidHooks(), c.valid);
      ASSERT_EQ(tab.Rules.size(), c.rules);
      auto* err = dynamic_cast<ErrorTarget*>(tab.Rules.back().Target.get());
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->NetworkProtocol, v6 ? kV6 : kV4);
      auto* acc = dynamic_cast<AcceptTarget*>(tab.Rules[0].Target.get());
      ASSERT_NE(acc, nullptr);
      EXPECT_EQ(acc->NetworkProtocol, v6 ? kV6 : kV4);
    }
  }
  EXPECT_FALSE(ipt_.Modified());
  EXPECT_EQ(ipt_.OriginalDst({}, kV4, kTCP).err(), ErrNotConnected);
  EXPECT_EQ(HookString(4), "Postrouting");
  EXPECT_EQ(HookString(5), "NumHooks");
  EXPECT_EQ(HookString(7), "Hook(7)");

  // Every hook passes IPv4, IPv6 and other packets untouched, and nothing is tracked.
  for (Spec s : {Spec{.src = kA, .dst = kB, .proto = kTCP, .sport = 1, .dport = 2, .flags = 2},
                 Spec{.src = V6(1), .dst = V6(2), .proto = kUDP, .sport = 1, .dport = 2}}) {
    Pkt p(s);
    // The snapshot is taken before the first hook, so that the comparison at the end covers all
    // five checks together.
    auto before = Bytes(p.p);
    EXPECT_TRUE(ipt_.CheckPrerouting(p.p, "eth0"));
    EXPECT_EQ(p->tuple(), nullptr);
    EXPECT_TRUE(ipt_.CheckInput(p.p, "eth0"));
    EXPECT_TRUE(ipt_.CheckForward(p.p, "eth0", "eth1"));
    EXPECT_TRUE(ipt_.CheckOutput(p.p, "eth1"));
    EXPECT_EQ(p->tuple(), nullptr);
    EXPECT_TRUE(ipt_.CheckPostrouting(p.p, "eth1"));
    EXPECT_EQ(Bytes(p.p), before);
  }
  Pkt arp({.src = kA, .dst = kB, .proto = kUDP});
  // Only the recorded protocol number is changed, to one that is neither IPv4 nor IPv6; the bytes
  // remain those of a UDP packet.
  arp->NetworkProtocolNumber = 0x0806;
  EXPECT_TRUE(ipt_.CheckPrerouting(arp.p, "eth0"));
  EXPECT_FALSE(ipt_.ConnectionsForTesting().initialized()) << "no connection table exists";
  EXPECT_EQ(clock_->PendingTimers(), 0u) << "no reaper";
}

TEST_F(IPTablesTest, ReplacingDefaultTablesStillAcceptsEverywhere) {
  // The table goes back with the same contents. It is the call that marks the filter as modified
  // and starts tracking, not a difference in the rules.
  ipt_.ReplaceTable(TableID::FilterID, ipt_.GetTable(TableID::FilterID, false), false);
  EXPECT_TRUE(ipt_.Modified());
  EXPECT_TRUE(ipt_.ConnectionsForTesting().initialized());
  Pkt p({.src = kA, .dst = kB, .proto = kUDP, .sport = 1, .dport = 2});
  EXPECT_TRUE(ipt_.CheckPrerouting(p.p, "eth0"));
  EXPECT_NE(p->tuple(), nullptr) << "tracked once modified";
  EXPECT_TRUE(ipt_.CheckInput(p.p, "eth0"));
  EXPECT_EQ(p->tuple(), nullptr) << "cleared at input";
  EXPECT_TRUE(ipt_.CheckForward(p.p, "eth0", "eth1"));
  // A new packet with other ports belongs to a connection of its own, so the output path does not
  // depend on what the first packet left in the tracker.
  Pkt q({.src = kA, .dst = kB, .proto = kUDP, .sport = 3, .dport = 4});
  EXPECT_TRUE(ipt_.CheckOutput(q.p, "eth1"));
  EXPECT_TRUE(ipt_.CheckPostrouting(q.p, "eth1")) << "mangle at postrouting starts at rule 0";
  // An untracked connection; a tracked one that was not translated (the NAT table marked it
  // translated as a no-op) answers its own destination.
  EXPECT_EQ(
      ipt_.OriginalDst({.LocalPort = 9, .LocalAddress = kA, .RemotePort = 9, .RemoteAddress = kB},
                       kV4, kUDP)
          .err(),
      ErrNotConnected);
  // The ID names the connection as the first packet showed it: its source A:1 in the Local fields
  // and its destination B:2 in the Remote fields. The answer is therefore B, port 2.
  auto orig_or = ipt_.OriginalDst(
      {.LocalPort = 1, .LocalAddress = kA, .RemotePort = 2, .RemoteAddress = kB}, kV4, kUDP);
  ASSERT_TRUE(orig_or) << orig_or.error().String();
  auto orig = *std::move(orig_or);
  EXPECT_EQ(orig.addr, kB);
  EXPECT_EQ(orig.port, 2);
}

TEST_F(IPTablesTest, Traversal) {
  // These three are shared by the whole case list and their counters are checked after the loop,
  // so using one in a further case changes the expected totals.
  auto hot = std::make_shared<CountingMatcher>(MatchResult{true, true});
  auto no = std::make_shared<CountingMatcher>(MatchResult{false, false});
  auto yes = std::make_shared<CountingMatcher>(MatchResult{true, false});
  IPHeaderFilter udpOnly{.Protocol = kUDP, .CheckProtocol = true};
  IPHeaderFilter fromA{.Src = kA, .SrcMask = V4(255, 255, 255, 255)};
  IPHeaderFilter notFromA = fromA;
  notFromA.SrcInvert = true;
  IPHeaderFilter toNet{.Dst = V4(198, 51, 100, 0), .DstMask = V4(255, 255, 255, 0)};
  IPHeaderFilter onEth{.InputInterface = "eth+"};
  IPHeaderFilter onLo{.InputInterface = "lo"};
  // Each case is an input chain starting at rule 0, the index of its underflow rule, and the
  // expected verdict for a TCP packet from A to B on eth0. A return with no jump to go back to is
  // decided by the underflow rule: with {Return, Drop, Accept} and underflow 2, rule 0 returns and
  // rule 2 accepts, while rule 1 is not consulted. Jump targets are rule indexes in the same list,
  // so inserting a rule means renumbering them.
  struct {
    const char* name;
    std::vector<Rule> rules;
    int underflow;
    bool want;
  } cases[] = {
      {"accept", {R(Accept())}, 0, true},
      {"drop", {R(Drop())}, 0, false},
      {"past the last rule drops", {R(Accept(), udpOnly)}, 0, false},
      {"protocol test", {R(Drop(), udpOnly), R(Accept())}, 1, true},
      {"source address", {R(Drop(), fromA), R(Accept())}, 1, false},
      {"inverted source address", {R(Drop(), notFromA), R(Accept())}, 1, true},
      {"destination subnet", {R(Accept(), toNet), R(Drop())}, 1, true},
      {"interface prefix", {R(Accept(), onEth), R(Drop())}, 1, true},
      {"other interface", {R(Accept(), onLo), R(Drop())}, 1, false},
      {"matcher no match", {R(Drop(), {}, {no}), R(Accept())}, 1, true},
      {"matcher hot drop", {R(Accept(), {}, {yes, hot}), R(Accept())}, 1, false},
      {"return decided by accepting underflow", {R(Return()), R(Drop()), R(Accept())}, 2, true},
      {"return decided by dropping underflow", {R(Return()), R(Accept()), R(Drop())}, 2, false},
      // 0: jump to 3; 1: accept (reached after the user chain returns); 2: drop; 3: return.
      {"jump and return", {R(Jump(3)), R(Accept()), R(Drop()), R(Return())}, 2, true},
      {"jump to accept", {R(Jump(2)), R(Drop()), R(Accept())}, 1, true},
      {"jump to drop", {R(Jump(2)), R(Accept()), R(Drop())}, 1, false},
      {"jump to next rule", {R(Jump(1)), R(Drop())}, 1, false},
      {"jump past the end", {R(Jump(9)), R(Accept())}, 1, false},
      {"jump cycle", {R(Jump(1)), R(Jump(0))}, 0, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The error rule closes the list, as a well-formed table requires. It is also where a packet
    // lands when no rule matched: in "past the last rule drops" the TCP packet fails the UDP
    // filter at 0 and meets the error target at 1.
    c.rules.push_back(R(Error()));
    ipt_.ReplaceTable(TableID::FilterID, InputTable(c.rules, c.underflow), false);
    Pkt p({.src = kA, .dst = kB, .proto = kTCP, .sport = 1, .dport = 2, .flags = 2});
    EXPECT_EQ(ipt_.CheckInput(p.p, "eth0"), c.want);
  }
  // One call each: in the hot drop case `yes` matches first, then `hot` ends the traversal before
  // the accepting rule 1 is reached.
  EXPECT_EQ(hot->n, 1);
  EXPECT_EQ(yes->n, 1) << "matchers run in order, and only when the filter matched";
  EXPECT_EQ(no->n, 1);
}

TEST_F(IPTablesTest, VisitTargetsReplacesEveryTarget) {
  int seen = 0;
  ipt_.VisitTargets([&](std::shared_ptr<Target>) -> std::shared_ptr<Target> {
    seen++;
    return Drop();
  });
  // Two IP versions, each with 5 NAT, 3 mangle and 4 filter rules, make 24 visits. Error rules are
  // visited like the others.
  EXPECT_EQ(seen, 2 * (5 + 3 + 4));
  // Putting the visited table back makes sure that the filter counts as modified; an unmodified
  // one would pass the packet without looking at the new drop targets.
  ipt_.ReplaceTable(TableID::NATID, ipt_.GetTable(TableID::NATID, false), false);
  Pkt p({.src = kA, .dst = kB, .proto = kUDP, .sport = 1, .dport = 2});
  EXPECT_FALSE(ipt_.CheckPrerouting(p.p, "eth0"));
}

// A NAT table redirecting TCP and UDP to port 8080 at prerouting and output, source-translating
// at postrouting for traffic towards 203.0.113.0/24.
Table NATTable(NetworkProtocolNumber proto) {
  IPHeaderFilter tcp{.Protocol = kTCP, .CheckProtocol = true};
  IPHeaderFilter udp{.Protocol = kUDP, .CheckProtocol = true};
  IPHeaderFilter out{.Dst = V4(203, 0, 113, 0), .DstMask = V4(255, 255, 255, 0)};
  std::vector<Rule> r;
  auto accept = std::make_shared<AcceptTarget>(proto);
  auto redirect = std::make_shared<RedirectTarget>(8080, proto);
  r.push_back(R(redirect, tcp));  // 0 prerouting
  r.push_back(R(redirect, udp));  // 1
  r.push_back(R(accept));         // 2
  r.push_back(R(accept));         // 3 input
  // Output redirects TCP only. A UDP datagram sent by the stack falls through to rule 5 and keeps
  // its destination port, which the source translation test relies on.
  r.push_back(R(redirect, tcp));  // 4 output
  r.push_back(R(accept));         // 5
  r.push_back(R(std::make_shared<SNATTarget>(V4(192, 0, 2, 99), 5555, proto), out));  // 6 post
  r.push_back(R(accept));                                                             // 7
  r.push_back(R(std::make_shared<ErrorTarget>(proto)));                               // 8
  // Chain starts and underflows by hook: prerouting runs from 0 to 2, input is rule 3 alone,
  // forward has no chain, output runs from 4 to 5 and postrouting from 6 to 7. Each underflow is
  // the accept rule that ends its chain. Adding a rule shifts the indexes of all later chains, and
  // both arrays must follow.
  return Table{std::move(r), {0, 3, -1, 4, 6}, {2, 3, -1, 5, 7}};
}

TEST_F(IPTablesTest, RedirectRewritesBothDirectionsWithValidChecksums) {
  ipt_.ReplaceTable(TableID::NATID, NATTable(kV4), false);
  struct {
    const char* name;
    uint8_t proto;
  } cases[] = {{"tcp", kTCP}, {"udp", kUDP}};
  uint16_t sport = 40000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new source port per protocol, 40001 for TCP and 40002 for UDP, keeps the two connections
    // apart.
    sport++;
    // In: A:sport -> B:80 arrives and is redirected to B:8080.
    Pkt in({.src = kA,
            .dst = kB,
            .proto = c.proto,
            .sport = sport,
            .dport = 80,
            .flags = 2,
            .seq = 1,
            .payload = {1, 2, 3}});
    ASSERT_TRUE(ipt_.CheckPrerouting(in.p, "eth0"));
    ASSERT_TRUE(ipt_.CheckInput(in.p, "eth0"));
    auto b = Bytes(in.p);
    EXPECT_TRUE(ChecksumsValid(b));
    // The IPv4 header takes 20 bytes, so the destination port is at 20 + 2 = 22 and the
    // destination address at 16. No endpoint was passed to prerouting; the address stays B and
    // only the port changes, from 80 to 8080.
    EXPECT_EQ(Get16(b, 22), 8080);
    EXPECT_EQ(AddrFromSlice(std::span(b).subspan(16, 4)), kB);
    // The local endpoint learns where the connection was going.
    auto orig_or = ipt_.OriginalDst(
        {.LocalPort = sport, .LocalAddress = kA, .RemotePort = 80, .RemoteAddress = kB}, kV4,
        c.proto);
    ASSERT_TRUE(orig_or) << orig_or.error().String();
    auto orig = *std::move(orig_or);
    EXPECT_EQ(orig.addr, kB);
    EXPECT_EQ(orig.port, 80);

    // Out: the answer from B:8080 leaves looking as if it came from B:80.
    Pkt out({.src = kB,
             .dst = kA,
             .proto = c.proto,
             .sport = 8080,
             .dport = sport,
             .flags = 0x12,
             .seq = 500,
             .ack = 2,
             .payload = {9, 9}});
    ASSERT_TRUE(ipt_.CheckOutput(out.p, "eth0"));
    ASSERT_TRUE(ipt_.CheckPostrouting(out.p, "eth0"));
    auto ob = Bytes(out.p);
    EXPECT_TRUE(ChecksumsValid(ob));
    // Offset 20 holds the source port and offset 12 the source address. The packet was built with
    // source port 8080, so reading 80 shows that the reply was matched to the connection tracked
    // on the way in.
    EXPECT_EQ(Get16(ob, 20), 80);
    EXPECT_EQ(AddrFromSlice(std::span(ob).subspan(12, 4)), kB);
  }
}

TEST_F(IPTablesTest, SourceTranslationAndICMPErrorInside) {
  ipt_.ReplaceTable(TableID::NATID, NATTable(kV4), false);
  const Address remote = V4(203, 0, 113, 5), nat = V4(192, 0, 2, 99);
  // The stack sends UDP A:1000 -> remote:53; postrouting rewrites the source to nat:5555.
  Spec udp{.src = kA, .dst = remote, .proto = kUDP, .sport = 1000, .dport = 53, .payload = {7}};
  Pkt out(udp);
  ASSERT_TRUE(ipt_.CheckOutput(out.p, "eth0"));
  ASSERT_TRUE(ipt_.CheckPostrouting(out.p, "eth0"));
  auto sent = Bytes(out.p);
  EXPECT_TRUE(ChecksumsValid(sent));
  EXPECT_EQ(AddrFromSlice(std::span(sent).subspan(12, 4)), nat);
  EXPECT_EQ(Get16(sent, 20), 5555);

  // The remote answers with a port unreachable quoting what it received; on the way in the
  // error and its quote are translated back to A:1000.
  Spec err{.src = remote, .dst = nat, .proto = kICMPv4, .icmpType = 3, .payload = sent};
  Pkt in(err);
  ASSERT_TRUE(ipt_.CheckPrerouting(in.p, "eth0"));
  ASSERT_TRUE(ipt_.CheckInput(in.p, "eth0"));
  auto got = Bytes(in.p);
  EXPECT_TRUE(ChecksumsValid(got)) << "outer IPv4 and ICMP checksums";
  EXPECT_EQ(AddrFromSlice(std::span(got).subspan(16, 4)), kA);
  // The quoted datagram starts after the 20-byte IPv4 header and the 8-byte ICMP header. Within it
  // the offsets count from zero again: source address at 12, source port at 20.
  std::vector<uint8_t> quote(got.begin() + 28, got.end());
  EXPECT_EQ(AddrFromSlice(std::span(quote).subspan(12, 4)), kA);
  EXPECT_EQ(Get16(quote, 20), 1000);
  EXPECT_TRUE(ChecksumsValid(quote)) << "the quoted datagram is whole again";
}

TEST_F(IPTablesTest, ReaperRunsOnTheClock) {
  ipt_.ReplaceTable(TableID::NATID, NATTable(kV4), false);
  Pkt p({.src = kA, .dst = kB, .proto = kUDP, .sport = 1, .dport = 2});
  ASSERT_TRUE(ipt_.CheckPrerouting(p.p, "eth0"));
  ASSERT_TRUE(ipt_.CheckInput(p.p, "eth0"));
  EXPECT_EQ(ipt_.ConnectionsForTesting().liveConnectionsForTesting(), 1);
  // First run 5 s after the replacement, then at least one sweep a minute.
  clock_->Advance(121s);
  // The two steps add up to 182 s without traffic. After them the connection is gone, and the
  // single pending timer shows that the reaper has armed its next run.
  clock_->Advance(61s);
  EXPECT_EQ(ipt_.ConnectionsForTesting().liveConnectionsForTesting(), 0);
  EXPECT_EQ(clock_->PendingTimers(), 1u);
}

}  // namespace
}  // namespace pkg::tcpip::stack
