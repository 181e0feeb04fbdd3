#include "pkg/tcpip/network/internal/multicast/route_table.h"

#include <gtest/gtest.h>

namespace pkg::tcpip::network::internal::multicast {
namespace {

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

}  // namespace
}  // namespace pkg::tcpip::network::internal::multicast
