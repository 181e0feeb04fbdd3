/*
 * Exercises the port table through its public calls: flag counting, the order of ephemeral
 * searches, sharing between holders, testers, exact tuples and release. Each test builds its own
 * PortManager, and the sharing cases a new one per case, so no reservation carries over. Fixed
 * random sources make the search order predictable.
 */
#include "pkg/tcpip/ports/ports.h"

#include <gtest/gtest.h>

#include <set>

namespace pkg::tcpip::ports {
namespace {

constexpr NetworkProtocolNumber kV4 = 0x800;
constexpr NetworkProtocolNumber kV6 = 0x86dd;
constexpr TransportProtocolNumber kTCP = 6;
constexpr TransportProtocolNumber kUDP = 17;

// A start of 0 makes a search begin at the first port of the range.
const RandomSource kZero = [] { return int64_t{0}; };
const PortTester kAll = [](uint16_t) { return ErrorOr<bool>(true); };

// Asks for both networks at once, so a reservation succeeds only if the port is free under each.
Reservation Res(uint16_t port, Flags f = {}, Address addr = Address(), NICID dev = 0,
                TransportProtocolNumber t = kTCP) {
  return Reservation{.Networks = {kV4, kV6},
                     .Transport = t,
                     .Addr = addr,
                     .Port = port,
                     .Flags = f,
                     .BindToDevice = dev};
}

TEST(FlagsTest, CounterOperations) {
  FlagCounter c;
  EXPECT_EQ(c.SharedFlags(), FlagMask);
  c.AddRef(LoadBalancedFlag | TupleOnlyFlag);
  c.AddRef(LoadBalancedFlag);
  EXPECT_EQ(c.TotalRefs(), 2);
  EXPECT_EQ(c.FlagRefs(LoadBalancedFlag), 2);
  // Only the first holder, combination 2 + 4 = 6, contains TupleOnly; both contain LoadBalanced.
  EXPECT_EQ(c.FlagRefs(TupleOnlyFlag), 1);
  EXPECT_TRUE(c.AllRefsHave(LoadBalancedFlag));
  EXPECT_FALSE(c.AllRefsHave(TupleOnlyFlag));
  EXPECT_EQ(c.SharedFlags(), LoadBalancedFlag);
  EXPECT_EQ((Flags{true, true, false}).Effective(), (Flags{false, true, false}));
  EXPECT_EQ(ToFlags(5), (Flags{true, false, true}));
  EXPECT_EQ((Flags{true, false, true}).Bits(), 5u);
}

TEST(PortManagerTest, RangeAndSearchOrder) {
  PortManager pm;
  EXPECT_EQ(pm.PortRange(), std::make_pair(uint16_t{16000}, uint16_t{65535}));
  EXPECT_EQ(pm.SetPortRange(100, 99), ErrInvalidPortRange);
  ASSERT_EQ(pm.SetPortRange(1000, 1009), kNoError);
  std::vector<uint16_t> seen;
  // Refuses every port, so the search must visit the whole range and records its order.
  PortTester record = [&](uint16_t p) {
    seen.push_back(p);
    return ErrorOr<bool>(false);
  };
  EXPECT_EQ(pm.PickEphemeralPort([] { return int64_t{7}; }, record).err(), ErrNoPortAvailable);
  EXPECT_EQ(seen,
            (std::vector<uint16_t>{1007, 1008, 1009, 1000, 1001, 1002, 1003, 1004, 1005, 1006}));
  ASSERT_EQ(pm.SetPortRange(5000, 5000), kNoError);
  EXPECT_EQ(pm.PickEphemeralPort(kZero, kAll).value(), 5000);
  // The full range keeps its 65536 ports instead of wrapping to an empty count.
  ASSERT_EQ(pm.SetPortRange(0, 65535), kNoError);
  EXPECT_EQ(pm.PortRange(), std::make_pair(uint16_t{0}, uint16_t{65535}));
  // 65535 % 65536 is 65535, so the search starts on the last port; a count cut to 16 bits would be
  // 0 and find nothing.
  EXPECT_EQ(pm.PickEphemeralPort([] { return int64_t{65535}; }, kAll).value(), 65535);
}

TEST(PortManagerTest, StableHintAdvancesOnlyOnSuccess) {
  PortManager pm;
  ASSERT_EQ(pm.SetPortRange(2000, 2009), kNoError);
  PortTester none = [](uint16_t) { return ErrorOr<bool>(false); };
  // The failed search leaves the hint at 0, so the next start is 2000 + (3 + 0) % 10 = 2003. That
  // success moves the hint to 1, which gives 2004.
  EXPECT_EQ(pm.PickEphemeralPortStable(3, none).err(), ErrNoPortAvailable);
  EXPECT_EQ(pm.PickEphemeralPortStable(3, kAll).value(), 2003);
  EXPECT_EQ(pm.PickEphemeralPortStable(3, kAll).value(), 2004);
  PortTester fail = [](uint16_t) { return ErrorOr<bool>(ErrConnectionRefused); };
  // The tester's own error comes back, not ErrNoPortAvailable.
  EXPECT_EQ(pm.PickEphemeralPortStable(0, fail).err(), ErrConnectionRefused);
}

TEST(PortManagerTest, SharingRules) {
  const Address specific = AddrFrom4({192, 0, 2, 1});
  // A request and whether it should be granted, given the steps before it in the same case.
  struct Step {
    Reservation r;
    bool ok;
  };
  // Steps run in order, and the earlier grants stay held. In the last case the holders share
  // MostRecent (1) and the request brings LoadBalanced (2); 1 & 2 is 0, so it is refused.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"two load-balanced then flagless",
       {{Res(80, {.LoadBalanced = true}), true},
        {Res(80, {.LoadBalanced = true}), true},
        {Res(80), false}}},
      {"specific address vs flagless any", {{Res(80), true}, {Res(80, {}, specific), false}}},
      {"flagless any vs specific", {{Res(80, {}, specific), true}, {Res(80), false}}},
      {"device 2 vs flagless device 0", {{Res(80), true}, {Res(80, {}, Address(), 2), false}}},
      {"device 2 vs flagless device 3",
       {{Res(80, {}, Address(), 3), true}, {Res(80, {}, Address(), 2), true}}},
      {"udp and tcp are separate", {{Res(53), true}, {Res(53, {}, Address(), 0, kUDP), true}}},
      {"most recent shared",
       {{Res(9, {.MostRecent = true}), true},
        {Res(9, {.MostRecent = true}), true},
        {Res(9, {.LoadBalanced = true}), false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortManager pm;
    for (const Step& s : c.steps) {
      ErrorOr<uint16_t> got = pm.ReservePort(kZero, s.r, nullptr);
      Error err = got.err();
      uint16_t port = got.value_or(0);
      EXPECT_EQ(!err, s.ok) << err.String();
      if (s.ok) {
        EXPECT_EQ(port, s.r.Port);
      } else {
        EXPECT_EQ(err, ErrPortInUse);
      }
    }
  }
}

TEST(PortManagerTest, TesterDecidesGivenPort) {
  PortManager pm;
  PortTester no = [](uint16_t) { return ErrorOr<bool>(false); };
  EXPECT_EQ(pm.ReservePort(kZero, Res(80), &no).err(), ErrPortInUse);
  PortTester err = [](uint16_t) { return ErrorOr<bool>(ErrBadLocalAddress); };
  // Getting the tester's error also shows that the refusal above was rolled back: a flagless
  // holder left on port 80 would give ErrPortInUse before the tester ran.
  EXPECT_EQ(pm.ReservePort(kZero, Res(80), &err).err(), ErrBadLocalAddress);
  // Neither left a reservation behind.
  EXPECT_FALSE(pm.ReservePort(kZero, Res(80), nullptr).err());
}

TEST(PortManagerTest, TcpSearchSkipsPortsHeldOnTheAddress) {
  PortManager pm;
  ASSERT_EQ(pm.SetPortRange(3000, 3003), kNoError);
  // Shareable holders on three of the four ports: a TCP search must still avoid them.
  for (uint16_t p : {3000, 3001, 3003}) {
    ASSERT_FALSE(pm.ReservePort(kZero, Res(p, {.LoadBalanced = true}), nullptr).err());
  }
  // The search starts at 3000, passes over 3000 and 3001 and takes 3002, although LoadBalanced
  // holders would share if the port were given explicitly.
  ErrorOr<uint16_t> got = pm.ReservePort(kZero, Res(0, {.LoadBalanced = true}), nullptr);
  Error err = got.err();
  uint16_t port = got.value_or(0);
  EXPECT_FALSE(err);
  EXPECT_EQ(port, 3002);
  // The previous search took 3002, so all four ports now have a TCP holder.
  EXPECT_EQ(pm.ReservePort(kZero, Res(0, {.LoadBalanced = true}), nullptr).err(),
            ErrNoPortAvailable);
  // UDP may share them.
  EXPECT_FALSE(
      pm.ReservePort(kZero, Res(0, {.LoadBalanced = true}, Address(), 0, kUDP), nullptr).err());
}

TEST(PortManagerTest, ReserveTuple) {
  PortManager pm;
  Reservation a = Res(5000);
  a.Dest = {.addr = AddrFrom4({198, 51, 100, 1}), .port = 80};
  Reservation b = a;
  // Another destination address means a separate counter, so b does not conflict with a even
  // though neither has a flag.
  b.Dest.addr = AddrFrom4({198, 51, 100, 2});
  EXPECT_TRUE(pm.ReserveTuple(a));
  EXPECT_TRUE(pm.ReserveTuple(b));
  EXPECT_FALSE(pm.ReserveTuple(a));
  // A refused attempt adds a count and drops it again; dropping one too many would free the tuple
  // and let this call succeed.
  EXPECT_FALSE(pm.ReserveTuple(a));  // the first is still intact
  Reservation t = a;
  t.Port = 5001;
  t.Flags.TupleOnly = true;
  EXPECT_TRUE(pm.ReserveTuple(t));
  // The holder and the request both carry TupleOnly, 4 & 4, so the same tuple can be held twice.
  EXPECT_TRUE(pm.ReserveTuple(t));
}

TEST(PortManagerTest, ReleaseRemovesLevelsAndIgnoresMismatchedFlags) {
  PortManager pm;
  Reservation lb = Res(80, {.LoadBalanced = true});
  ASSERT_FALSE(pm.ReservePort(kZero, lb, nullptr).err());
  // A release with other flags must not count down a holder it does not match.
  pm.ReleasePort(Res(80));
  // The flagless release found no count in slot 0 and did nothing, so the LoadBalanced holder
  // still refuses a flagless request.
  EXPECT_EQ(pm.ReservePort(kZero, Res(80), nullptr).err(), ErrPortInUse);
  pm.ReleasePort(lb);
  // With the matching release the last holder is gone, and the port is free even for a flagless
  // request.
  EXPECT_FALSE(pm.ReservePort(kZero, Res(80), nullptr).err());
  pm.ReleasePort(Res(81));  // never reserved: nothing happens
}

TEST(PortManagerDeathTest, ReentrantTesterIsFatal) {
  PortManager pm;
  PortTester reenter = [&](uint16_t) {
    // ReleasePort takes the table lock, which this thread already holds while ReservePort runs the
    // tester; the owner check turns that into a fatal message instead of a hang.
    pm.ReleasePort(Res(1));
    return ErrorOr<bool>(true);
  };
  EXPECT_DEATH((void)pm.ReservePort(kZero, Res(80), &reenter), "called again from a port tester");
}

}  // namespace
}  // namespace pkg::tcpip::ports
