// The receiver's SACK blocks on the wire: two stacks on the test links negotiate SACK, and the
// duplicate ACKs for segments after a hole report what was received, most recent first.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/tcpip/header/tcp.h"
#include "pkg/tcpip/transport/tcp/endpoint.h"
#include "pkg/tcpip/transport/tcp/tcp_harness_test_util.h"
#include "pkg/tcpip/transport/tcp/tcp_test_util.h"

namespace pkg::tcpip::transport::tcp {
namespace {

using testing::Eventually;
using testing::Frame;
using testing::Host;

const Address kA = AddrFrom4({192, 0, 2, 1});
const Address kB = AddrFrom4({192, 0, 2, 2});

std::string Show(const std::vector<header::SACKBlock>& blocks, uint32_t base) {
  std::string s;
  for (const header::SACKBlock& b : blocks) {
    s += "[" + std::to_string(b.Start - base) + "," + std::to_string(b.End - base) + ")";
  }
  return s;
}

class SACKReceiverTest : public ::testing::TestWithParam<bool> {
 protected:
  SACKReceiverTest() : clock(std::make_shared<FakeClock>()), a(clock, kA), b(clock, kB) {
    for (Host* h : {&a, &b}) {
      TCPSACKEnabled on;
      on.value = GetParam();
      EXPECT_EQ(h->proto->SetOption(on), kNoError);
    }
    a.ConnectTo(&b);
    b.ConnectTo(&a);
    l = a.NewEndpoint(&lq);
    EXPECT_EQ(l->Bind({0, kA, 80, {}}), kNoError);
    EXPECT_EQ(l->Listen(16), kNoError);
  }
  ~SACKReceiverTest() override {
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
  // A data segment from a's side to c.
  std::vector<uint8_t> ToC(uint32_t seq, size_t len) {
    testing::TCPPacketSpec p;
    p.src = kA;
    p.dst = kB;
    p.srcPort = s->GetLocalAddress()->port;
    p.dstPort = c->GetLocalAddress()->port;
    p.flags = header::TCPFlagAck;
    p.seq = seq;
    p.ack = c->snd->SndNxt.raw();
    p.payload.assign(len, 0x5a);
    return testing::TCPPacketBytes(p);
  }
  // The SACK blocks of the last segment c sent, once `n` were sent.
  std::vector<header::SACKBlock> LastSACK(size_t n) {
    EXPECT_TRUE(b.WaitSent(n));
    const std::vector<Frame> sent = b.Sent();
    if (sent.size() < n) return {};
    return header::ParseTCPOptions(sent[n - 1].options).SACKBlocks;
  }

  std::shared_ptr<FakeClock> clock;
  Host a;
  Host b;
  waiter::Queue lq, cq;
  std::shared_ptr<endpoint> l, c, s;
};

TEST_P(SACKReceiverTest, DuplicateAcksReportReceivedRanges) {
  const bool sack = GetParam();
  Establish();
  ASSERT_EQ(c->SACKPermitted, sack);
  a.StopDelivery();
  b.StopDelivery();
  b.ClearSent();
  const uint32_t nxt = c->rcv->RcvNxt.raw();
  struct Step {
    uint32_t seq, len;
    std::string want;  // blocks relative to the hole's start, most recent first
  } steps[] = {
      {300, 100, "[300,400)"},
      {100, 100, "[100,200)[300,400)"},
      {600, 100, "[600,700)[100,200)[300,400)"},
      {200, 100, "[100,400)[600,700)"},  // bridges the first two
  };
  size_t n = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.want);
    b.link->Deliver(ToC(nxt + st.seq, st.len));
    const std::vector<header::SACKBlock> got = LastSACK(++n);
    EXPECT_EQ(b.Sent()[n - 1].ack, nxt);
    EXPECT_EQ(Show(got, nxt), sack ? st.want : "");
  }
  // Filling the hole delivers [0, 400): the ACK reports only what is still beyond it.
  b.link->Deliver(ToC(nxt, 100));
  size_t got = 0;
  ASSERT_TRUE(Eventually([&] {
    uint8_t buf[1024];
    SliceWriter w(buf);
    auto r = c->Read(w, {});
    if (r.has_value()) got += r->count;
    return got >= 400;
  }));
  testing::Settle(c.get());
  EXPECT_EQ(c->sack.NumBlocks, 1);  // kept either way; reported only with SACK
  if (sack) {
    // The next ACK c sends reports [600, 700) alone.
    b.ClearSent();
    b.link->Deliver(ToC(nxt + 800, 100));
    EXPECT_EQ(Show(LastSACK(1), nxt), "[800,900)[600,700)");
  }
}

INSTANTIATE_TEST_SUITE_P(SACK, SACKReceiverTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace pkg::tcpip::transport::tcp
