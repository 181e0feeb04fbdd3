/*
 * Checks the counter records of the network stack: FillIn supplies a counter or map for fields
 * left null and keeps the ones already set. Counters accept increments and decrements but read as
 * 0. A keyed map, by contrast, does change: it remembers which keys were incremented, also when
 * several threads add the same key at once.
 */
#include "pkg/tcpip/stats.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace pkg::tcpip {
namespace {

TEST(StatsTest, FillInCreatesEveryCounter) {
  Stats s = Stats{}.FillIn();
  int counters = 0, maps = 0;
  std::set<StatCounter*> distinct;
  std::set<std::string> names;
  // The callback gets either c or m, the other being null. A failed ASSERT inside it leaves only
  // this one call, so the walk goes on to the next field.
  ForEachCounter(s, [&](const std::string& name, StatCounter** c, IntegralStatCounterMap** m) {
    names.insert(name);
    if (c) {
      ASSERT_NE(*c, nullptr) << name;
      EXPECT_EQ((*c)->Value(), 0u);
      distinct.insert(*c);
      counters++;
    } else {
      ASSERT_NE(*m, nullptr) << name;
      maps++;
    }
  });
  EXPECT_EQ(maps, 2);
  EXPECT_EQ(distinct.size(), static_cast<size_t>(counters));  // a fresh counter per field
  EXPECT_EQ(names.size(), static_cast<size_t>(counters + maps));
  for (const char* name :
       {"DroppedPackets", "NICs.Tx.Packets", "NICs.Neighbor.UnreachableEntryLookups",
        "ICMP.V4.PacketsSent.ICMPv4PacketStats.EchoRequest", "ICMP.V6.PacketsReceived.Invalid",
        "ICMP.V6.PacketsSent.RateLimited", "IGMP.PacketsReceived.ChecksumErrors",
        "IP.Forwarding.Errors", "ARP.OutgoingRepliesSent", "TCP.ForwardMaxInFlightDrop",
        "UDP.ChecksumErrors", "NICs.UnknownL3ProtocolRcvdPacketCounts"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
  EXPECT_EQ(s.TCP.SegmentsSent->String(), "0");
}

TEST(StatsTest, CountersNeverCount) {
  Stats s = Stats{}.FillIn();
  // Real counting would give 1000 * (1 + 7) = 8000 here, then 7999 after the decrement; 0 also
  // shows that the decrement does not wrap.
  for (int i = 0; i < 1000; i++) {
    s.IP.PacketsReceived->Increment();
    s.IP.PacketsReceived->IncrementBy(7);
  }
  s.IP.PacketsReceived->Decrement();
  EXPECT_EQ(s.IP.PacketsReceived->Value(), 0u);
  EXPECT_EQ(s.IP.PacketsReceived->String(), "0");
  MultiCounterStat m;
  m.Init(s.NICs.Tx.Packets, s.IP.PacketsSent);
  m.Increment();
  EXPECT_EQ(s.NICs.Tx.Packets->Value(), 0u);
  TransportEndpointStats a, b;
  a.Clone(&b);
  EXPECT_EQ(b.PacketsSent.Value(), 0u);
}

TEST(StatsTest, FillInKeepsPresetCounters) {
  // Declared before the records because they only point to it.
  StatCounter shared;
  Stats pre;
  pre.DroppedPackets = &shared;
  Stats s = pre.FillIn();
  EXPECT_EQ(s.DroppedPackets, &shared);
  EXPECT_EQ(pre.TCP.SegmentsSent, nullptr);  // the caller's record is unchanged
  NICStats nic = NICStats{}.FillIn();
  EXPECT_NE(nic.Rx.Bytes, nullptr);
}

TEST(IntegralStatCounterMapTest, RecordsKeys) {
  IntegralStatCounterMap m;
  m.Init();
  m.Increment(0x86dd);
  std::vector<uint64_t> keys = m.Keys();
  EXPECT_EQ(keys, (std::vector<uint64_t>{0x86dd}));
  ASSERT_NE(m.Get(0x86dd), nullptr);
  EXPECT_EQ(m.Get(0x86dd)->Value(), 0u);
  EXPECT_EQ(m.Get(0x0800), nullptr);
  // Concurrent first increments of one new key create one counter.
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&] {
      for (uint64_t k = 0; k < 200; k++) m.Increment(k);
    });
  }
  // The threads use m by reference, so all must end before the keys are counted.
  for (auto& t : ts) t.join();
  // Keys 0 to 199 from the threads plus 0x86dd from above make 201.
  EXPECT_EQ(m.Keys().size(), 201u);
  IntegralStatCounterMap other;
  other.Init();
  MultiIntegralStatCounterMap both;
  both.Init(&m, &other);
  both.Increment(0x1234);
  EXPECT_NE(m.Get(0x1234), nullptr);
  EXPECT_NE(other.Get(0x1234), nullptr);
}

}  // namespace
}  // namespace pkg::tcpip
