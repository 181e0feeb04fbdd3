// RACK and tail-loss probes against the Linux kernel in a test namespace: with SACK on, the stack
// (198.19.248.1) sends a file to nc in the namespace (198.19.248.2) in chunks, waiting for each
// chunk to be acknowledged before the next (the shape of request/response traffic, where every
// chunk ends in a tail), over a link that drops and reorders the stack's frames. Once with RACK
// and once without: the bytes arrive whole both times, and with RACK the lost tails are found by
// probes instead of retransmission timeouts. Needs root; skips otherwise.
//
// TAMS_TCP_RACK_BYTES overrides the size of each transfer (default 4 MiB).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tcpip/transport/tcp/kernel_peer_test_util.h"

namespace pkg::tcpip::transport::tcp {
namespace {

using std::chrono::seconds;
using testing::Eventually;
using testing::Sha256OfFile;
using tests::guestlink::Direction;

constexpr size_t kChunk = 64 << 10;

int64_t TransferBytes() {
  if (const char* v = std::getenv("TAMS_TCP_RACK_BYTES")) return std::atoll(v);
  return int64_t{4} << 20;
}

struct Outcome {
  bool whole = false;
  uint64_t rtoExpiries = 0, tailLossProbes = 0, fastRecoveries = 0, retransmits = 0;
  uint64_t dropped = 0;
};

class RackKernelTest : public testing::KernelPeerTest {
 protected:
  RackKernelTest() : KernelPeerTest({"nc", "sha256sum", "ss"}) {}
  void SetUp() override {
    KernelPeerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    TCPSACKEnabled sack;
    sack.value = true;
    ASSERT_EQ(proto_->SetOption(sack), kNoError);
  }

  // Sends the input file to nc on `port` with the stack's recovery set to `recovery`, one chunk
  // at a time, each acknowledged before the next is written.
  Outcome Send(int32_t recovery, uint16_t port, const std::string& in, const std::string& out) {
    Outcome r;
    TCPRecovery rec;
    rec.value = recovery;
    EXPECT_EQ(proto_->SetOption(rec), kNoError);
    gl_->SetImpairments(Direction::kToGuest, {});
    gl_->ns().Spawn("sh -c 'nc -l 198.19.248.2 " + std::to_string(port) + " < /dev/null > " + out +
                    "'");
    EXPECT_TRUE(gl_->ns().WaitListening("tcp", port, std::chrono::seconds(5)));
    auto c = NewEndpoint();
    EXPECT_EQ(c->Connect({0, tests::guestlink::GuestIPv4(), port, {}}), ErrConnectStarted);
    if (!Eventually([&] { return c->EndpointState() == EndpointState::StateEstablished; })) {
      ADD_FAILURE() << "no connection";
      return r;
    }
    EXPECT_TRUE(c->SACKPermitted);
    c->LockUser();
    EXPECT_EQ(c->tcpRecovery, recovery);
    c->UnlockUser();
    gl_->SetImpairments(Direction::kToGuest, {.seed = 53, .drop = 0.03, .reorder = 0.01});

    FILE* f = std::fopen(in.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return r;
    std::vector<uint8_t> buf(kChunk);
    const auto deadline = std::chrono::steady_clock::now() + seconds(120);
    bool failed = false;
    auto allAcked = [&] {
      c->LockUser();
      const bool done = c->snd->SndUna == c->snd->SndNxt;
      c->UnlockUser();
      return done;
    };
    for (size_t n; !failed && (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) {
      failed = !testing::WriteAll(c.get(), std::span(buf).first(n), stop_, seconds(120));
      // The chunk ends in a tail: wait until all of it is acknowledged.
      while (!failed && !allAcked()) {
        if (std::chrono::steady_clock::now() > deadline) failed = true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    std::fclose(f);
    EXPECT_FALSE(failed) << "the transfer stalled";
    r.dropped = gl_->Counts(Direction::kToGuest).dropped;
    gl_->SetImpairments(Direction::kToGuest, {});
    EXPECT_EQ(c->Shutdown(ShutdownWrite), kNoError);
    EXPECT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateTimeWait; },
                           seconds(60)));
    r.whole = Eventually([&] { return Sha256OfFile(out) == want_; }, seconds(10));
    const dataTransferStats& st = c->dataStats();
    r.rtoExpiries = st.rtoExpiries.load();
    r.tailLossProbes = st.tailLossProbes.load();
    r.fastRecoveries = st.fastRecoveries.load();
    r.retransmits = st.retransmits.load();
    std::printf(
        "recovery %d: %llu frames dropped, %llu resent, %llu recoveries, %llu probes, %llu "
        "timeouts\n",
        recovery, static_cast<unsigned long long>(r.dropped),
        static_cast<unsigned long long>(r.retransmits),
        static_cast<unsigned long long>(r.fastRecoveries),
        static_cast<unsigned long long>(r.tailLossProbes),
        static_cast<unsigned long long>(r.rtoExpiries));
    return r;
  }

  std::string want_;
};

TEST_F(RackKernelTest, ChunkedStreamOverLossyLinkNeedsFewerTimeoutsWithRACK) {
  const std::string in = RandomFile("rack-in", TransferBytes());
  want_ = Sha256OfFile(in);
  const Outcome rack = Send(kTCPRACKLossDetection, 5011, in, Temp("rack-out1"));
  const Outcome plain = Send(0, 5012, in, Temp("rack-out0"));
  EXPECT_TRUE(rack.whole);
  EXPECT_TRUE(plain.whole);
  EXPECT_GT(rack.dropped, 0u);
  EXPECT_GT(plain.dropped, 0u);
  // Without RACK every lost tail waits for the retransmission timer.
  EXPECT_GT(plain.rtoExpiries, 0u);
  EXPECT_EQ(plain.tailLossProbes, 0u);
  EXPECT_GT(rack.tailLossProbes, 0u);
  EXPECT_LT(rack.rtoExpiries, plain.rtoExpiries);
}

}  // namespace
}  // namespace pkg::tcpip::transport::tcp
