// Segmentation offload from the link through the route into TCP: what a connection takes from a
// link that offers none, host offload or the stack's own, and what it then hands the link.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tcpip/transport/tcp/endpoint.h"
#include "pkg/tcpip/transport/tcp/tcp_harness_test_util.h"

namespace pkg::tcpip::transport::tcp {
namespace {

using testing::Eventually;
using testing::Frame;
using testing::GSOOffer;
using testing::Host;
using testing::Pattern;
using testing::ReadSome;
using testing::UnderLock;
using testing::WriteSome;

const Address kA = AddrFrom4({192, 0, 2, 1});
const Address kB = AddrFrom4({192, 0, 2, 2});

struct Case {
  const char* name;
  GSOOffer offer;         // what b's link offers
  stack::GSO want;        // the connection's settings (MSS is checked apart)
  bool largePackets;      // b hands its link packets larger than the MTU
  int segmentsPerPacket;  // payload sizes a packet handed to the route carries
};

class GSOTest : public ::testing::TestWithParam<Case> {
 protected:
  GSOTest()
      : clock(std::make_shared<FakeClock>()), a(clock, kA), b(clock, kB, 2, 0, GetParam().offer) {
    a.ConnectTo(&b);
    b.ConnectTo(&a);
    l = a.NewEndpoint(&lq);
    EXPECT_EQ(l->Bind({0, kA, 80, {}}), kNoError);
    EXPECT_EQ(l->Listen(16), kNoError);
  }
  ~GSOTest() override {
    a.StopDelivery();
    b.StopDelivery();
    if (c) c->Abort();
    if (s) s->Abort();
    l->Close();
  }
  void Establish() {
    c = b.NewEndpoint(&cq);
    ASSERT_EQ(c->Connect({0, kA, 80, {}}), ErrConnectStarted);
    ASSERT_TRUE(Eventually([&] { return l->Readiness(waiter::ReadableMask) != 0; }));
    s = std::static_pointer_cast<endpoint>(l->Accept(nullptr)->endpoint);
    ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateEstablished; }));
    testing::Settle(c.get());
    testing::Settle(s.get());
  }

  std::shared_ptr<FakeClock> clock;
  Host a;
  Host b;
  waiter::Queue lq, cq;
  std::shared_ptr<endpoint> l, c, s;
};

TEST_P(GSOTest, ConnectionTakesTheLinksOffloadAndSegmentsByIt) {
  const Case& tc = GetParam();
  Establish();
  const int mss = UnderLock(c.get(), [&] { return c->snd->MaxPayloadSize; });
  const stack::GSO g = UnderLock(c.get(), [&] { return c->gso; });
  EXPECT_EQ(g.Type, tc.want.Type);
  EXPECT_EQ(g.NeedsCsum, tc.want.NeedsCsum);
  EXPECT_EQ(g.CsumOffset, tc.want.CsumOffset);
  EXPECT_EQ(g.L3HdrLen, tc.want.L3HdrLen);
  EXPECT_EQ(g.MaxSize, tc.want.MaxSize);
  EXPECT_EQ(g.MSS, g.Type == stack::GSOType::kGSONone ? 0 : mss);
  // The listener's side is on a link without offload.
  EXPECT_EQ(UnderLock(s.get(), [&] { return s->gso.Type; }), stack::GSOType::kGSONone);

  // With nothing reaching the peer, the first flight is the initial window: one packet of ten
  // segments' worth with host offload, else ten segments.
  b.StopDelivery();
  b.ClearSent();
  const auto data = Pattern(100000, 7);
  ASSERT_GT(WriteSome(c.get(), data), 0);
  testing::Settle(c.get());
  std::vector<Frame> sent;
  for (const Frame& f : b.Sent()) {
    if (f.payload > 0) sent.push_back(f);
  }
  ASSERT_FALSE(sent.empty());
  size_t bytes = 0;
  uint32_t seq = sent.front().seq;
  for (const Frame& f : sent) {
    EXPECT_EQ(f.seq, seq);  // contiguous, in order
    seq += static_cast<uint32_t>(f.payload);
    bytes += f.payload;
    if (!tc.largePackets) {
      EXPECT_LE(static_cast<int>(f.payload), mss);
    }
  }
  EXPECT_EQ(bytes, static_cast<size_t>(kInitialCwnd * mss));
  if (tc.largePackets) {
    ASSERT_EQ(sent.size(), 1u);
    // The packet asks the link's peer to cut it and to finish its checksum.
    const std::vector<stack::GSO> reqs = b.link->Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().Type, stack::GSOType::kGSOTCPv4);
    EXPECT_EQ(reqs.back().MSS, mss);
    EXPECT_TRUE(reqs.back().NeedsCsum);
  } else {
    EXPECT_EQ(sent.size(), static_cast<size_t>(kInitialCwnd));
  }
  // What the sender keeps is one segment per packet it handed the route: with the stack's own
  // offload too, one segment that the output cut to the payload size.
  const int firstSegment =
      UnderLock(c.get(), [&] { return c->snd->writeList.Front()->payloadSize(); });
  EXPECT_EQ(firstSegment, tc.segmentsPerPacket * mss);
}

// The bytes arrive whole, and only host offload hands the link packets beyond its MTU.
TEST_P(GSOTest, BulkArrivesWhole) {
  Establish();
  const auto data = Pattern(1 << 20, 9);
  std::vector<uint8_t> got;
  size_t off = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.size() < data.size() && std::chrono::steady_clock::now() < end) {
    if (off < data.size())
      off += static_cast<size_t>(WriteSome(c.get(), std::span(data).subspan(off)));
    if (ReadSome(s.get(), &got) == ErrWouldBlock) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_EQ(got, data);
  size_t largest = 0;
  for (const Frame& f : b.Sent()) largest = std::max(largest, f.bytes.size());
  if (GetParam().largePackets) {
    EXPECT_GT(largest, 1500u);
  } else {
    EXPECT_LE(largest, 1500u);
  }
}

const Case kCases[] = {
    {"None", {}, {}, false, 1},
    {"OfferOfKindNone", {stack::SupportedGSO::GSONotSupported, 65535}, {}, false, 1},
    {"Host",
     {stack::SupportedGSO::HostGSOSupported, 65535},
     {.Type = stack::GSOType::kGSOTCPv4,
      .NeedsCsum = true,
      .CsumOffset = 16,
      .L3HdrLen = 20,
      .MaxSize = 65535},
     true,
     kInitialCwnd},
    {"Stack",
     {stack::SupportedGSO::PellitonGSOSupported, 65535},
     {.Type = stack::GSOType::kGSOPelliton, .MaxSize = 65535},
     false,
     kInitialCwnd},
    // A link that offers offload without a size: segments stay at the payload size instead of
    // the sender finding no room at all.
    {"StackWithoutSize",
     {stack::SupportedGSO::PellitonGSOSupported, 0},
     {.Type = stack::GSOType::kGSOPelliton},
     false,
     1},
};

INSTANTIATE_TEST_SUITE_P(Links, GSOTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace pkg::tcpip::transport::tcp
