/*
 * Checks that an IPTables filter, with its rule tables and tracked connections, can be saved to
 * bytes and loaded into another filter that then behaves the same, and that streams describing an
 * unusable filter are refused. The fixture sends hand-built packets through the hooks so that the
 * connection table holds known entries; the tests then compare tables as text and send further
 * packets through the loaded filter. Time comes from a FakeClock, so reaping depends on how far a
 * test advances it. For the refusal tests, Rewrite decodes a good stream, edits one record and
 * encodes the result again, so that a single value is wrong in an otherwise readable stream.
 */
#include "pkg/tcpip/stack/stack_state.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/tcpip/stack/filter_test_packets.h"
#include "pkg/tcpip/stack/packet_buffer.h"

namespace pkg::tcpip::stack {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace wire = state::wire;
using ByteVec = std::vector<uint8_t>;

const Address kA = V4(192, 0, 2, 1), kB = V4(198, 51, 100, 7);
const Address kRemote = V4(203, 0, 113, 5), kNat = V4(192, 0, 2, 99);

// Builds a packet from a Spec and gives up its reference when the scope ends. The hooks work on
// the raw pointer p and may rewrite the packet in place, so a test reads the translated bytes from
// the same object afterwards.
struct Pkt {
  explicit Pkt(const Spec& s) : p(ToPacket(Build(s))) {}
  ~Pkt() { p->DecRef(); }
  PacketBuffer* p;
};

// Makes a rule whose second member, the matcher list, stays empty. Without a filter argument the
// rule carries a default IPHeaderFilter, as the closing accept rules of the tables below do.
Rule R(std::shared_ptr<Target> t, IPHeaderFilter f = {}) {
  return Rule{std::move(f), {}, std::move(t)};
}

// Redirects TCP to 8080 at prerouting and output; source-translates traffic towards
// 203.0.113.0/24 to 192.0.2.99:5555 at postrouting.
Table NATTable() {
  IPHeaderFilter tcp{.Protocol = kTCP, .CheckProtocol = true};
  IPHeaderFilter out{.Dst = V4(203, 0, 113, 0), .DstMask = V4(255, 255, 255, 0)};
  auto accept = std::make_shared<AcceptTarget>(kV4);
  auto redirect = std::make_shared<RedirectTarget>(8080, kV4);
  std::vector<Rule> r;
  r.push_back(R(redirect, tcp));                                       // 0 prerouting
  r.push_back(R(accept));                                              // 1
  r.push_back(R(accept));                                              // 2 input
  r.push_back(R(redirect, tcp));                                       // 3 output
  r.push_back(R(accept));                                              // 4
  r.push_back(R(std::make_shared<SNATTarget>(kNat, 5555, kV4), out));  // 5 postrouting
  r.push_back(R(accept));                                              // 6
  r.push_back(R(std::make_shared<ErrorTarget>(kV4)));                  // 7
  // Both lists are indexed by hook in the order prerouting, input, forward, output, postrouting.
  // The first gives the rule where a chain starts, the second the rule at its end: output starts
  // at 3 and underflows at 4. The value -1 means that the table has no chain for the hook, here
  // forward. Inserting a rule shifts these indices, so both lists must be changed with it.
  return Table{std::move(r), {0, 2, -1, 3, 5}, {1, 2, -1, 4, 6}};
}

// Drops UDP to port-less filters from interfaces "tap+" unless from 192.0.2.0/24, through a
// user chain.
Table FilterTable(NetworkProtocolNumber proto) {
  bool v6 = proto == kV6;
  IPHeaderFilter tap{.Protocol = kUDP,
                     .CheckProtocol = true,
                     .Src = v6 ? V6(0) : V4(192, 0, 2, 0),
                     .SrcMask = v6 ? V6(0) : V4(255, 255, 255, 0),
                     .SrcInvert = true,
                     .InputInterface = "tap+",
                     .InputInterfaceMask = std::string("\xff\xff\xff", 3),
                     .OutputInterfaceInvert = true};
  std::vector<Rule> r;
  // Input jumps to the user chain at rule 4. A packet that rule 4 does not drop reaches the return
  // at rule 5 and goes on at rule 1, which accepts it.
  r.push_back(R(std::make_shared<JumpTarget>(4, proto)));    // 0 input
  r.push_back(R(std::make_shared<AcceptTarget>(proto)));     // 1
  r.push_back(R(std::make_shared<AcceptTarget>(proto)));     // 2 forward
  r.push_back(R(std::make_shared<AcceptTarget>(proto)));     // 3 output
  r.push_back(R(std::make_shared<DropTarget>(proto), tap));  // 4 user chain
  r.push_back(R(std::make_shared<ReturnTarget>(proto)));     // 5
  r.push_back(R(std::make_shared<ErrorTarget>(proto)));      // 6
  // Prerouting and postrouting have no chain in this table. Forward and output consist of one
  // accept rule each, so their start and underflow are the same index.
  return Table{std::move(r), {-1, 0, 2, 3, -1}, {-1, 1, 2, 3, -1}};
}

// Names a target by trying the known kinds in turn and adds the fields that kind carries. A kind
// without a branch here reads "other", so two tables that differ just in such targets would
// compare as equal; a new kind needs its own branch.
std::string TargetText(const Target* t) {
  if (t == nullptr) return "none";
  if (auto* a = dynamic_cast<const AcceptTarget*>(t))
    return fmt::format("accept {}", a->NetworkProtocol);
  if (auto* d = dynamic_cast<const DropTarget*>(t))
    return fmt::format("drop {}", d->NetworkProtocol);
  if (auto* e = dynamic_cast<const ErrorTarget*>(t))
    return fmt::format("error {}", e->NetworkProtocol);
  if (auto* j = dynamic_cast<const JumpTarget*>(t))
    return fmt::format("jump {} {}", j->JumpTo, j->NetworkProtocol);
  if (auto* r = dynamic_cast<const ReturnTarget*>(t))
    return fmt::format("return {}", r->NetworkProtocol);
  if (auto* rd = dynamic_cast<const RedirectTarget*>(t))
    return fmt::format("redirect {} {}", rd->Port, rd->NetworkProtocol);
  if (auto* sn = dynamic_cast<const SNATTarget*>(t))
    return fmt::format("snat {}:{} {}", sn->Addr.String(), sn->Port, sn->NetworkProtocol);
  return "other";
}

// A text of everything a table holds, for comparing tables.
std::string TableText(const Table& t) {
  std::string s = fmt::format("chains {} underflows {}\n", fmt::join(t.BuiltinChains, ","),
                              fmt::join(t.Underflows, ","));
  for (const Rule& r : t.Rules) {
    const IPHeaderFilter& f = r.Filter;
    // The names and masks use the debug form {:?}, which quotes and escapes them. Mask bytes such
    // as 0xff stay readable in a failure message, and an empty name still shows up as a field.
    s += fmt::format("{} {} {} {} {} {} {} {} {:?} {:?} {} {:?} {:?} {} -> {}\n", f.Protocol,
                     f.CheckProtocol, f.Dst.String(), f.DstMask.String(), f.DstInvert,
                     f.Src.String(), f.SrcMask.String(), f.SrcInvert, f.InputInterface,
                     f.InputInterfaceMask, f.InputInterfaceInvert, f.OutputInterface,
                     f.OutputInterfaceMask, f.OutputInterfaceInvert, TargetText(r.Target.get()));
  }
  return s;
}

// Gives each test its own clock and a filter with seed 7. The state types are registered in the
// constructor, before a test can save or load anything.
class StackStateTest : public ::testing::Test {
 protected:
  StackStateTest() : clock_(std::make_shared<FakeClock>()), ipt_(clock_, 7) {
    RegisterStackStateTypes();
  }

  // A filter with replaced tables and three tracked connections: a redirected TCP handshake,
  // a source-translated UDP flow and an IPv6 UDP flow.
  void Populate() {
    // The tables must be in place before the first packet, because the translations that the tests
    // look for come from these rules. The last argument selects the IPv6 tables.
    ipt_.ReplaceTable(TableID::NATID, NATTable(), false);
    ipt_.ReplaceTable(TableID::FilterID, FilterTable(kV4), false);
    ipt_.ReplaceTable(TableID::FilterID, FilterTable(kV6), true);
    // A SYN from A:40000 to B:80. NAT rule 0 redirects it at prerouting, so it arrives at port
    // 8080, and the connection remembers port 80 as the original destination.
    Pkt syn({.src = kA,
             .dst = kB,
             .proto = kTCP,
             .sport = 40000,
             .dport = 80,
             .flags = 0x02,
             .seq = 100});
    ASSERT_TRUE(ipt_.CheckPrerouting(syn.p, "eth0"));
    ASSERT_TRUE(ipt_.CheckInput(syn.p, "eth0"));
    // The answer leaves from port 8080, where the redirected SYN arrived, and acknowledges 101,
    // the SYN's sequence number 100 plus one. Passing it through output and postrouting completes
    // the second step of the handshake for the connection tracker.
    Pkt synack({.src = kB,
                .dst = kA,
                .proto = kTCP,
                .sport = 8080,
                .dport = 40000,
                .flags = 0x12,
                .seq = 900,
                .ack = 101});
    ASSERT_TRUE(ipt_.CheckOutput(synack.p, "eth0"));
    ASSERT_TRUE(ipt_.CheckPostrouting(synack.p, "eth0"));
    // Puts the last use of both UDP flows at 3 s on this clock, which is why a test that loads the
    // filter elsewhere first moves its clock forward by the same amount.
    clock_->Advance(3s);
    Pkt udp({.src = kA, .dst = kRemote, .proto = kUDP, .sport = 1000, .dport = 53, .payload = {7}});
    ASSERT_TRUE(ipt_.CheckOutput(udp.p, "eth0"));
    ASSERT_TRUE(ipt_.CheckPostrouting(udp.p, "eth0"));
    Pkt udp6({.src = V6(1), .dst = V6(2), .proto = kUDP, .sport = 5, .dport = 6});
    ASSERT_TRUE(ipt_.CheckPrerouting(udp6.p, "eth1"));
    ASSERT_TRUE(ipt_.CheckInput(udp6.p, "eth1"));
    ASSERT_EQ(ipt_.ConnectionsForTesting().liveConnectionsForTesting(), 3);
  }

  // Saves and returns the bytes. The function returns a value, so it can't use the ASSERT macros;
  // on a failed save the test is marked as failed but goes on with whatever was written.
  ByteVec SaveOK(const IPTables& t) {
    ByteVec out;
    auto s = state::Save(out, t);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return out;
  }

  // Must be declared before ipt_, which is constructed from it: members are initialised in the
  // order of their declaration.
  std::shared_ptr<FakeClock> clock_;
  IPTables ipt_;
};

TEST_F(StackStateTest, FilterAndConnectionsRoundTrip) {
  Populate();
  ByteVec saved = SaveOK(ipt_);
  // Saving changed nothing: the filter still works and its reaper still runs.
  EXPECT_EQ(clock_->PendingTimers(), 1u);

  auto clock2 = std::make_shared<FakeClock>();
  clock2->Advance(3s);  // the loaded connections' last use lies in this clock's past
  // The seed equals that of the saved filter.
  IPTables back(clock2, 7);
  state::Arena arena;
  auto s = state::Load(saved, &back, &arena);
  ASSERT_TRUE(s.has_value()) << s.error().message();

  // The saved filter had its tables replaced, and that mark has to travel with it.
  // UnmodifiedFilterStaysIdle checks the opposite case.
  EXPECT_TRUE(back.Modified());
  // Compares all six tables, including the mangle tables and the IPv6 NAT table, which Populate
  // leaves at their defaults.
  for (bool v6 : {false, true}) {
    for (TableID id : {TableID::NATID, TableID::MangleID, TableID::FilterID}) {
      SCOPED_TRACE(fmt::format("v6 {} table {}", v6, static_cast<int>(id)));
      EXPECT_EQ(TableText(back.GetTable(id, v6)), TableText(ipt_.GetTable(id, v6)));
    }
  }
  EXPECT_EQ(back.ConnectionsForTesting().liveConnectionsForTesting(), 3);

  // The redirected connection: its original destination is known and its answers are
  // translated back exactly as by the saved filter.
  auto orig_or = back.OriginalDst(
      {.LocalPort = 40000, .LocalAddress = kA, .RemotePort = 80, .RemoteAddress = kB}, kV4, kTCP);
  ASSERT_TRUE(orig_or) << orig_or.error().String();
  auto orig = *std::move(orig_or);
  // The look-up answers with B:80, the address the client aimed at, although the packets were
  // delivered to port 8080.
  EXPECT_EQ(orig.addr, kB);
  EXPECT_EQ(orig.port, 80);
  // Continues the handshake's numbering: sequence 901 follows the SYN-ACK's 900, and one byte of
  // payload makes it a data segment.
  Pkt ack({.src = kB,
           .dst = kA,
           .proto = kTCP,
           .sport = 8080,
           .dport = 40000,
           .flags = 0x10,
           .seq = 901,
           .ack = 101,
           .payload = {1}});
  ASSERT_TRUE(back.CheckOutput(ack.p, "eth0"));
  ASSERT_TRUE(back.CheckPostrouting(ack.p, "eth0"));
  auto b = Bytes(ack.p);
  EXPECT_TRUE(ChecksumsValid(b));
  // Bytes 20 and 21 are the TCP source port, right behind the 20-byte IPv4 header. The 8080 set
  // above must have become 80 again, or the client would not recognise the answer.
  EXPECT_EQ(Get16(b, 20), 80);
  // The translated UDP flow: the answer comes back to A:1000.
  Pkt answer(
      {.src = kRemote, .dst = kNat, .proto = kUDP, .sport = 53, .dport = 5555, .payload = {8}});
  ASSERT_TRUE(back.CheckPrerouting(answer.p, "eth0"));
  ASSERT_TRUE(back.CheckInput(answer.p, "eth0"));
  auto a = Bytes(answer.p);
  EXPECT_EQ(AddrFromSlice(std::span(a).subspan(16, 4)), kA);
  EXPECT_EQ(Get16(a, 22), 1000);
  EXPECT_EQ(back.ConnectionsForTesting().liveConnectionsForTesting(), 3) << "no new connection";

  // The filter table works: UDP from a tap interface outside 192.0.2.0/24 is dropped.
  Pkt tapped({.src = V4(10, 0, 0, 1), .dst = kB, .proto = kUDP, .sport = 9, .dport = 9});
  EXPECT_FALSE(back.CheckInput(tapped.p, "tap0"));
  EXPECT_TRUE(back.CheckInput(tapped.p, "eth0"));

  // A loaded filter with the same seed saves to the same bytes.
  IPTables same(std::make_shared<FakeClock>(), 7);
  {
    // The arena ends with this block, before the filter is saved again, so the loaded filter has
    // to stand without it.
    state::Arena arena2;
    ASSERT_TRUE(state::Load(saved, &same, &arena2).has_value());
  }
  // This needs a filter that has seen no packets since its load; the connections in back have
  // already been changed by the traffic above.
  EXPECT_EQ(SaveOK(same), saved);

  // The loaded filter's reaper runs 5 s after the load and then reaps the idle UDP flows; the
  // TCP connection, established by the last segment, stays.
  EXPECT_EQ(clock2->PendingTimers(), 1u);
  // The clock stood at 3 s when the filter was loaded. This step ends 4 s after the load, before
  // the reaper's first run, so nothing may be gone yet. The next two steps reach 125 s and 186 s
  // after the load, by which time both UDP flows must have been reaped, leaving 3 - 2 = 1
  // connection.
  clock2->Advance(4s);
  EXPECT_EQ(back.ConnectionsForTesting().liveConnectionsForTesting(), 3);
  clock2->Advance(121s);
  clock2->Advance(61s);
  EXPECT_EQ(back.ConnectionsForTesting().liveConnectionsForTesting(), 1);
  // A count of one does not say which connection is left, so the look-up confirms that it is the
  // redirected TCP one.
  EXPECT_EQ(back.OriginalDst(
                    {.LocalPort = 40000, .LocalAddress = kA, .RemotePort = 80, .RemoteAddress = kB},
                    kV4, kTCP)
                .err(),
            kNoError);
}

TEST_F(StackStateTest, LoadReplacesTheConnectionsHeld) {
  Populate();
  ByteVec saved = SaveOK(ipt_);
  // Load into the filter itself: three connections, not six.
  state::Arena arena;
  // The target already holds the same three connections and has a reaper timer pending. The load
  // has to drop both before it puts the new ones in place, or the counts below would double.
  ASSERT_TRUE(state::Load(saved, &ipt_, &arena).has_value());
  EXPECT_EQ(ipt_.ConnectionsForTesting().liveConnectionsForTesting(), 3);
  EXPECT_EQ(clock_->PendingTimers(), 1u) << "one reaper";
  auto orig_or = ipt_.OriginalDst(
      {.LocalPort = 40000, .LocalAddress = kA, .RemotePort = 80, .RemoteAddress = kB}, kV4, kTCP);
  ASSERT_TRUE(orig_or) << orig_or.error().String();
  auto orig = *std::move(orig_or);
  EXPECT_EQ(orig.port, 80);
}

TEST_F(StackStateTest, UnmodifiedFilterStaysIdle) {
  // Populate is not called, so the saved filter still has its default tables and has tracked
  // nothing.
  ByteVec saved = SaveOK(ipt_);
  auto clock2 = std::make_shared<FakeClock>();
  IPTables back(clock2, 1);
  state::Arena arena;
  ASSERT_TRUE(state::Load(saved, &back, &arena).has_value());
  EXPECT_FALSE(back.Modified());
  // The connection table of an unmodified filter stays unallocated after the load. With nothing to
  // reap, no timer may be pending either.
  EXPECT_FALSE(back.ConnectionsForTesting().initialized());
  EXPECT_EQ(clock2->PendingTimers(), 0u);
  EXPECT_EQ(TableText(back.GetTable(TableID::NATID, false)),
            TableText(ipt_.GetTable(TableID::NATID, false)));
}

TEST_F(StackStateTest, UnsavableRulesFailTheSave) {
  // A working target of a type that the saved format does not know. Its rule would be lost in the
  // stream, so the save must report an error instead of leaving it out.
  struct Custom : Target {
    std::pair<RuleVerdict, int> Action(PacketBuffer*, Hook, const Route*,
                                       AddressableEndpoint*) override {
      return {RuleVerdict::RuleAccept, 0};
    }
  };
  Table t = FilterTable(kV4);
  t.Rules[1].Target = std::make_shared<Custom>();
  ipt_.ReplaceTable(TableID::FilterID, t, false);
  ByteVec out;
  auto s = state::Save(out, ipt_);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message().find("cannot be saved"), std::string::npos) << s.error().message();
}

// Finds the first wire struct of the given record name anywhere in the stream and changes it.
ByteVec Rewrite(const ByteVec& in, const std::string& type,
                const std::function<void(wire::Struct&)>& fn) {
  wire::Reader r(in);
  auto h = wire::ReadHeader(r);
  EXPECT_TRUE(h.has_value());
  std::vector<wire::Object> objs;
  std::vector<std::string> names;
  while (r.remaining() > 0) {
    auto o = wire::Load(r);
    EXPECT_TRUE(o.has_value());
    // The name has to be copied out before the object is moved into objs on the next line.
    if (auto* t = std::get_if<wire::Type>(&*o)) names.push_back(t->name);
    objs.push_back(std::move(*o));
  }
  uint64_t id = 0;
  for (size_t i = 0; i < names.size(); i++) {
    // Type identifiers count from 1 in the order in which the type records appear in the stream,
    // so the name at index 0 has identifier 1. Zero is thus free to mean that the name was not
    // found.
    if (names[i] == type) id = i + 1;
  }
  EXPECT_NE(id, 0u) << type;
  bool done = false;
  // Walks depth first through struct fields and array contents and stops after the first match.
  // Other kinds of object are not entered. It is a std::function captured by reference so that it
  // can call itself.
  std::function<void(wire::Object&)> walk = [&](wire::Object& o) {
    if (done) return;
    if (auto* s = std::get_if<wire::Struct>(&o)) {
      if (s->type_id == id) {
        fn(*s);
        done = true;
        return;
      }
      for (auto& f : s->fields) walk(f);
    } else if (auto* a = std::get_if<wire::Array>(&o)) {
      for (auto& e : a->contents) walk(e);
    }
  };
  for (auto& o : objs) walk(o);
  EXPECT_TRUE(done) << type;
  ByteVec out;
  // The edit changes values inside existing objects and neither adds nor removes an entry of objs,
  // so the header values read at the start are written back as they were.
  EXPECT_TRUE(wire::WriteHeader(out, h->length, h->object).has_value());
  for (auto& o : objs) EXPECT_TRUE(wire::Save(out, o).has_value());
  return out;
}

TEST_F(StackStateTest, DamagedFiltersAreRefused) {
  Populate();
  ByteVec good = SaveOK(ipt_);
  // Makes an edit that replaces one whole field of a record. The slot is the field's position in
  // the saved record, so the numbers in the cases below depend on the order in which the fields
  // are saved.
  auto set = [](size_t slot, wire::Object v) {
    return [slot, v](wire::Struct& s) { s.fields[slot] = v; };
  };
  // Each case edits the first record of the given type and names a part of the message expected
  // from the load. In the chain cases, field 1 of the table record lists the chain starts and its
  // entry 0 is prerouting: 99 lies past the last rule, and -1 claims that a hook the table is
  // consulted at has no chain.
  struct Case {
    const char* name;
    const char* type;
    std::function<void(wire::Struct&)> change;
    const char* error;
  } cases[] = {
      {"unknown target", "pkg/tcpip/stack.targetState", set(0, wire::String{"Bogus"}),
       "rule target of unknown kind \"Bogus\""},
      {"no target", "pkg/tcpip/stack.targetState", set(0, wire::Nil{}), "has no target"},
      {"chain past the rules", "pkg/tcpip/stack.Table",
       [](wire::Struct& s) { std::get<wire::Array>(s.fields[1]).contents[0] = wire::Int{99}; },
       "starts or underflows at rule 99"},
      {"consulted hook without chain", "pkg/tcpip/stack.Table",
       [](wire::Struct& s) { std::get<wire::Array>(s.fields[1]).contents[0] = wire::Int{-1}; },
       "hook Prerouting starts or underflows at rule -1"},
      {"matcher", "pkg/tcpip/stack.Rule", set(1, wire::Slice{1, 1, wire::Ref{999, {}, {}}}), ""},
      {"connection of unknown protocol", "pkg/tcpip/stack.tupleID", set(4, wire::Uint{200}),
       "connection of transport protocol 200"},
      {"connection with addresses of the other version", "pkg/tcpip/stack.tupleID",
       set(5, wire::Uint{0x0801}), "network protocol 0x801 with addresses of lengths"},

      {"finalisation state", "pkg/tcpip/stack.conn", set(4, wire::Uint{7}), "finalisation state 7"},
      {"translation state", "pkg/tcpip/stack.conn", set(5, wire::Int{3}), "translation state 3"},
      {"observer state", "pkg/tcpip/transport/tcpconntrack.TCB", set(5, wire::Int{9}),
       "connection observer state 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteVec bad = Rewrite(good, c.type, c.change);
    // Makes sure that the edit really changed the stream; otherwise the refusal below would be
    // tested on good bytes.
    ASSERT_NE(bad, good);
    IPTables back(std::make_shared<FakeClock>(), 7);
    state::Arena arena;
    auto s = state::Load(bad, &back, &arena);
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().message().find(c.error), std::string::npos) << s.error().message();
  }
  // Cut anywhere, the stream is refused.
  for (size_t n = 0; n < good.size(); n += 1 + n / 64) {
    // The step 1 + n / 64 tries each length up to 64 and then widens: by 2 from 64, by 11 at 640.
    // This keeps the number of loads small for a long stream. The complete stream is left out,
    // since it loads.
    SCOPED_TRACE(n);
    IPTables back(std::make_shared<FakeClock>(), 7);
    state::Arena arena;
    EXPECT_FALSE(state::Load(ByteVec(good.begin(), good.begin() + n), &back, &arena).has_value());
  }
}

TEST_F(StackStateTest, TablesATraversalCannotRunAreRefused) {
  // These tables can be saved, unlike the one in UnsavableRulesFailTheSave; the load is what
  // refuses them. FilterTable has rules 0 to 6. Underflows[1] belongs to input, and pointing it at
  // rule 0 makes the chain end in a jump. A jump to 40 leaves the 7 rules, and rule 4 gets a
  // 16-byte source address in a table for 4-byte ones.
  struct Case {
    const char* name;
    std::function<void(Table&)> change;
    const char* error;
  } cases[] = {
      {"underflow that jumps", [](Table& t) { t.Underflows[1] = 0; },
       "IPv4 table 2: underflow rule 0 jumps or returns"},
      {"jump past the rules",
       [](Table& t) { t.Rules[0].Target = std::make_shared<JumpTarget>(40, kV4); },
       "rule 0 jumps to 40 of 7"},
      {"IPv6 address in an IPv4 table", [](Table& t) { t.Rules[4].Filter.Src = V6(1); },
       "rule 4 filters on an address of length 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IPTables ipt(std::make_shared<FakeClock>(), 3);
    Table t = FilterTable(kV4);
    c.change(t);
    ipt.ReplaceTable(TableID::FilterID, t, false);
    ByteVec out = SaveOK(ipt);
    IPTables back(std::make_shared<FakeClock>(), 3);
    state::Arena arena;
    auto s = state::Load(out, &back, &arena);
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().message().find(c.error), std::string::npos) << s.error().message();
    // The check has to finish before anything is replaced, so that a refused load leaves the
    // filter as it was.
    EXPECT_FALSE(back.Modified()) << "nothing was put in place";
  }
}

TEST_F(StackStateTest, EndpointRecordsRoundTrip) {
  TransportEndpointInfo info;
  info.NetProto = kV6;
  info.TransProto = kTCP;
  info.ID = {.LocalPort = 22, .LocalAddress = V6(1), .RemotePort = 50000, .RemoteAddress = V6(9)};
  info.BindNICID = 2;
  info.BindAddr = V6(1);
  info.RegisterNICID = 2;
  ByteVec out;
  ASSERT_TRUE(state::Save(out, info).has_value());
  // Starts from default values, so the fields compared below can agree only if the load has filled
  // them from the stream.
  TransportEndpointInfo back;
  state::Arena arena;
  ASSERT_TRUE(state::Load(out, &back, &arena).has_value());
  EXPECT_EQ(back.NetProto, kV6);
  EXPECT_EQ(back.TransProto, kTCP);
  EXPECT_EQ(back.ID, info.ID);
  EXPECT_EQ(back.BindNICID, 2);
  EXPECT_EQ(back.BindAddr, info.BindAddr);
  EXPECT_EQ(back.RegisterNICID, 2);
}

}  // namespace
}  // namespace pkg::tcpip::stack
