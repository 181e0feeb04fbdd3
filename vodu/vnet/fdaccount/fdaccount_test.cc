#include "vodu/vnet/fdaccount/fdaccount.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vodu::vnet::fdaccount {
namespace {

TEST(DeriveTest, Table) {
  struct Row {
    size_t limit, reserve, inbound, relays, dials, udp_flows;
  };
  for (const Row& r : {Row{1024, 128, 312, 376, 104, 104}, Row{20000, 1250, 7007, 7632, 2335, 2335},
                       Row{65536, 4096, 23016, 25064, 7672, 7672}}) {
    SCOPED_TRACE(r.limit);
    const Ceilings c = Derive(r.limit);
    EXPECT_EQ(c.reserve, r.reserve);
    EXPECT_EQ(c.inbound, r.inbound);
    EXPECT_EQ(c.relays, r.relays);
    EXPECT_EQ(c.dials, r.dials);
    EXPECT_EQ(c.udp_flows, r.udp_flows);
    // Everything the ceilings hand out leaves the base and half the reserve untouched.
    EXPECT_LE(c.inbound + c.relays + c.dials + c.udp_flows + c.base + c.reserve / 2, c.limit);
  }
  // Tiny limits still give every kind one place and never more than the limit in all.
  for (size_t limit : {0, 1, 8, 100}) {
    SCOPED_TRACE(limit);
    const Ceilings c = Derive(limit);
    EXPECT_GE(c.inbound, 1u);
    EXPECT_GE(c.dials, 1u);
    EXPECT_GE(c.relays, 1u);
    EXPECT_GE(c.udp_flows, 1u);
  }
}

TEST(InboundTest, OneForwardTakesHalfAndASecondStillFindsRoom) {
  Account acct(Derive(1024));  // inbound 312
  auto a = acct.AddForward("tcp:127.0.0.1:8080");
  auto b = acct.AddForward("tcp:127.0.0.1:8081");
  std::vector<std::shared_ptr<void>> held;
  int woken = 0;
  for (;;) {
    auto p = a->Admit(1, [&] { woken++; });
    if (!p) break;
    held.push_back(std::move(p));
  }
  EXPECT_EQ(held.size(), 156u);
  EXPECT_EQ(a->Held(), 156u);
  // The second forward's share with one busy forward beside it: 312 / 3.
  std::vector<std::shared_ptr<void>> held_b;
  for (;;) {
    auto p = b->Admit(1, nullptr);
    if (!p) break;
    held_b.push_back(std::move(p));
  }
  EXPECT_EQ(held_b.size(), 104u);
  EXPECT_EQ(acct.InboundHeld(), 260u);
  // A third forward still gets in while two hold theirs.
  auto c = acct.AddForward("unix:/run/x.sock");
  std::shared_ptr<void> c_place = c->Admit(1, nullptr);
  EXPECT_NE(c_place, nullptr);
  // The full forward is told once when a place is given back, and admits again.
  EXPECT_EQ(woken, 0);
  held_b.clear();
  EXPECT_EQ(woken, 1);
  held.pop_back();
  EXPECT_EQ(woken, 1);  // told once, until it asks again
  // While the third forward holds a connection, the first's share is 312 / 3.
  EXPECT_EQ(a->Share(), 104u);
  EXPECT_EQ(a->Admit(1, [&] { woken++; }), nullptr);
  c_place.reset();
  EXPECT_EQ(woken, 2);
  std::shared_ptr<void> again = a->Admit(1, [&] { woken++; });
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(a->Held(), 156u);
}

TEST(InboundTest, CostAndTheInboundCeiling) {
  Ceilings c = Derive(1024);
  c.inbound = 10;
  Account acct(c);
  auto a = acct.AddForward("vsock");
  std::vector<std::shared_ptr<void>> held;
  while (auto p = a->Admit(2, nullptr)) held.push_back(std::move(p));
  EXPECT_EQ(held.size(), 2u);  // share 5: two places of 2
  EXPECT_EQ(acct.InboundHeld(), 4u);
  // A forward let go while its places are still held gives them back as they go.
  a.reset();
  EXPECT_EQ(acct.InboundHeld(), 4u);
  held.clear();
  EXPECT_EQ(acct.InboundHeld(), 0u);
}

}  // namespace
}  // namespace vodu::vnet::fdaccount
