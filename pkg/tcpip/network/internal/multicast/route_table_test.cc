#include "pkg/tcpip/network/internal/multicast/route_table.h"

#include <gtest/gtest.h>

#include <vector>

namespace pkg::tcpip::network::internal::multicast {
namespace {

using namespace std::chrono_literals;
using stack::PacketBuffer;

const RouteTable::Key kKey{AddrFrom4({192, 0, 2, 1}), AddrFrom4({239, 1, 2, 3})};
const RouteTable::Key kOtherKey{AddrFrom4({192, 0, 2, 9}), AddrFrom4({239, 1, 2, 3})};

const stack::MulticastRoute kRoute{.ExpectedInputInterface = 1,
                                   .OutgoingInterfaces = {{.ID = 2, .MinTTL = 1}}};

// A packet whose single payload byte tells it apart.
PacketBuffer* Packet(uint8_t tag) {
  return stack::NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(std::vector{tag})});
}

uint8_t Tag(PacketBuffer* p) {
  std::vector<uint8_t> b;
  for (auto s : p->AsSlices()) b.insert(b.end(), s.begin(), s.end());
  return b.empty() ? 0 : b[0];
}

class RouteTableTest : public ::testing::Test {
 protected:
  RouteTableTest() {
    EXPECT_EQ(table_.Init({.MaxPendingQueueSize = 3, .Clock = &clock_}), InitError::kNone);
  }

  // Offers a fresh packet with `tag`; the caller's reference is dropped at once, so the table's
  // clone is the only holder afterwards.
  std::pair<GetRouteResult, bool> Offer(const RouteTable::Key& key, uint8_t tag) {
    PacketBuffer* p = Packet(tag);
    auto r = table_.GetRouteOrInsertPending(key, p);
    p->DecRef();
    return r;
  }

  FakeClock clock_;
  RouteTable table_;
};

TEST(RouteTable, InitErrors) {
  FakeClock clock;
  RouteTable t;
  EXPECT_EQ(InitErrorText(t.Init({.MaxPendingQueueSize = 3})), "clock must not be nil");
  EXPECT_EQ(t.Init({.MaxPendingQueueSize = 3, .Clock = &clock}), InitError::kNone);
  EXPECT_EQ(InitErrorText(t.Init({.MaxPendingQueueSize = 3, .Clock = &clock})),
            "table is already initialized");
  t.Close();
  t.Close();  // idempotent
  EXPECT_EQ(t.PendingPacketCountForTesting(), 0u);
}

TEST(RouteTable, StateTexts) {
  const struct {
    GetRouteResultState state;
    const char* text;
  } cases[] = {
      {GetRouteResultState::InstalledRouteFound, "InstalledRouteFound"},
      {GetRouteResultState::PacketQueuedInPendingRoute, "PacketQueuedInPendingRoute"},
      {GetRouteResultState::NoRouteFoundAndPendingInserted, "NoRouteFoundAndPendingInserted"},
      {static_cast<GetRouteResultState>(7), "7"},
      {static_cast<GetRouteResultState>(255), "255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(String(c.state), c.text);
  }
}

TEST_F(RouteTableTest, PendingQueueHoldsThreeThenRefuses) {
  const struct {
    bool ok;
    GetRouteResultState state;
  } want[] = {
      {true, GetRouteResultState::NoRouteFoundAndPendingInserted},
      {true, GetRouteResultState::PacketQueuedInPendingRoute},
      {true, GetRouteResultState::PacketQueuedInPendingRoute},
      {false, GetRouteResultState::InstalledRouteFound},  // state not looked at
  };
  for (uint8_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    auto [res, ok] = Offer(kKey, static_cast<uint8_t>(i + 1));
    EXPECT_EQ(ok, want[i].ok);
    if (ok) {
      EXPECT_EQ(res.state, want[i].state);
    }
    EXPECT_EQ(res.route, nullptr);
  }
  EXPECT_EQ(table_.PendingPacketCountForTesting(), 3u);
  // Another flow has a queue of its own.
  EXPECT_EQ(Offer(kOtherKey, 9).first.state, GetRouteResultState::NoRouteFoundAndPendingInserted);
  EXPECT_EQ(table_.PendingRouteCountForTesting(), 2u);
}

TEST_F(RouteTableTest, ZeroQueueSizeKeepsNoPendingRoute) {
  RouteTable t;
  ASSERT_EQ(t.Init({.MaxPendingQueueSize = 0, .Clock = &clock_}), InitError::kNone);
  PacketBuffer* p = Packet(1);
  EXPECT_FALSE(t.GetRouteOrInsertPending(kKey, p).second);
  p->DecRef();
  EXPECT_EQ(t.PendingRouteCountForTesting(), 0u);
  EXPECT_FALSE(t.IsCleanupRoutineRunningForTesting());
}

TEST_F(RouteTableTest, InstallingReturnsQueuedPacketsInOrder) {
  for (uint8_t i = 1; i <= 3; i++) ASSERT_TRUE(Offer(kKey, i).second);
  clock_.Advance(9s);
  std::vector<PacketBuffer*> pkts =
      table_.AddInstalledRoute(kKey, table_.NewInstalledRoute(kRoute));
  ASSERT_EQ(pkts.size(), 3u);
  for (uint8_t i = 0; i < 3; i++) {
    EXPECT_EQ(Tag(pkts[i]), i + 1);
    pkts[i]->DecRef();
  }
  EXPECT_EQ(table_.PendingRouteCountForTesting(), 0u);
  EXPECT_FALSE(table_.IsCleanupRoutineRunningForTesting());

  // Now the route is found and nothing is queued.
  auto [res, ok] = Offer(kKey, 4);
  ASSERT_TRUE(ok);
  EXPECT_EQ(res.state, GetRouteResultState::InstalledRouteFound);
  ASSERT_NE(res.route, nullptr);
  EXPECT_EQ(res.route->MulticastRoute.ExpectedInputInterface, 1u);
  EXPECT_EQ(table_.PendingPacketCountForTesting(), 0u);
}

TEST_F(RouteTableTest, StalePacketsAreDroppedWhenTheRouteComes) {
  // The clean-up at 10 s keeps the route (its expiration, 10 s, is not before then); at 10.5 s it
  // has expired but is not yet cleaned up.
  ASSERT_TRUE(Offer(kKey, 1).second);
  clock_.Advance(10500ms);
  ASSERT_EQ(table_.PendingRouteCountForTesting(), 1u);
  EXPECT_TRUE(table_.AddInstalledRoute(kKey, table_.NewInstalledRoute(kRoute)).empty());
  EXPECT_EQ(table_.PendingPacketCountForTesting(), 0u);
}

TEST_F(RouteTableTest, PendingRouteWithoutRouteExpiresAndTimerStops) {
  ASSERT_TRUE(Offer(kKey, 1).second);
  clock_.Advance(5s);
  ASSERT_TRUE(Offer(kOtherKey, 2).second);  // expires at 15 s
  EXPECT_TRUE(table_.IsCleanupRoutineRunningForTesting());
  clock_.Advance(5s + 1ns);  // first clean-up at 10 s: kKey's expiration (10 s) is not before
  EXPECT_EQ(table_.PendingRouteCountForTesting(), 2u);
  clock_.Advance(10s);  // second clean-up at 20 s removes both
  EXPECT_EQ(table_.PendingRouteCountForTesting(), 0u);
  EXPECT_EQ(table_.PendingPacketCountForTesting(), 0u);
  EXPECT_FALSE(table_.IsCleanupRoutineRunningForTesting());
  // Gone within 20 s of the first packet; a new packet starts a fresh pending route and re-arms.
  EXPECT_EQ(Offer(kKey, 3).first.state, GetRouteResultState::NoRouteFoundAndPendingInserted);
  EXPECT_TRUE(table_.IsCleanupRoutineRunningForTesting());
  clock_.Advance(21s);
  EXPECT_EQ(table_.PendingRouteCountForTesting(), 0u);
}

TEST_F(RouteTableTest, InstallingOneFlowKeepsTheTimerForOthers) {
  ASSERT_TRUE(Offer(kKey, 1).second);
  ASSERT_TRUE(Offer(kOtherKey, 2).second);
  for (PacketBuffer* p : table_.AddInstalledRoute(kKey, table_.NewInstalledRoute(kRoute))) {
    p->DecRef();
  }
  EXPECT_TRUE(table_.IsCleanupRoutineRunningForTesting());
  EXPECT_EQ(table_.PendingRouteCountForTesting(), 1u);
}

TEST_F(RouteTableTest, RemoveAndLastUsed) {
  EXPECT_FALSE(table_.RemoveInstalledRoute(kKey));
  EXPECT_FALSE(table_.GetLastUsedTimestamp(kKey).second);
  clock_.Advance(3s);
  auto route = table_.NewInstalledRoute(kRoute);
  const MonotonicTime installed = clock_.NowMonotonic();
  EXPECT_TRUE(table_.AddInstalledRoute(kKey, route).empty());
  auto [t, ok] = table_.GetLastUsedTimestamp(kKey);
  ASSERT_TRUE(ok);
  EXPECT_EQ(t, installed);

  // The last-used time only moves forward.
  route->SetLastUsedTimestamp(installed.Add(5s));
  route->SetLastUsedTimestamp(installed.Add(1s));
  EXPECT_EQ(table_.GetLastUsedTimestamp(kKey).first, installed.Add(5s));

  // Replacing keeps one route per key; RemoveAll leaves pending routes alone.
  EXPECT_TRUE(table_.AddInstalledRoute(kKey, table_.NewInstalledRoute(kRoute)).empty());
  ASSERT_TRUE(Offer(kOtherKey, 1).second);
  table_.RemoveAllInstalledRoutes();
  EXPECT_FALSE(table_.GetLastUsedTimestamp(kKey).second);
  EXPECT_FALSE(table_.RemoveInstalledRoute(kKey));
  EXPECT_EQ(table_.PendingRouteCountForTesting(), 1u);
}

TEST_F(RouteTableTest, CloseDropsPendingPacketsAndStopsTimer) {
  PacketBuffer* p = Packet(1);
  ASSERT_TRUE(table_.GetRouteOrInsertPending(kKey, p).second);
  // The caller's packet is untouched: the table holds a clone.
  EXPECT_EQ(Tag(p), 1);
  table_.Close();
  EXPECT_EQ(table_.PendingPacketCountForTesting(), 0u);
  EXPECT_FALSE(table_.IsCleanupRoutineRunningForTesting());
  clock_.Advance(30s);  // the stopped timer does not run
  p->DecRef();
}

TEST(RouteTable, TimerOutlivingTheTableDoesNothing) {
  FakeClock clock;
  {
    RouteTable t;
    ASSERT_EQ(t.Init({.MaxPendingQueueSize = 3, .Clock = &clock}), InitError::kNone);
    PacketBuffer* p = Packet(1);
    ASSERT_TRUE(t.GetRouteOrInsertPending(kKey, p).second);
    p->DecRef();
  }
  clock.Advance(30s);
}

}  // namespace
}  // namespace pkg::tcpip::network::internal::multicast
