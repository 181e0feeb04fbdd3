// RACK and tail-loss probes against the Linux kernel in a test namespace: with SACK on, the stack
// (198.19.248.1) sends a file to nc in the namespace (198.19.248.2) in chunks, waiting for each
// chunk to be acknowledged before the next (the shape of request/response traffic, where every
// chunk ends in a tail), over a link that drops and reorders the stack's frames. Once with RACK
// and once without: the bytes arrive whole both times, and with RACK the lost tails are found by
// probes instead of retransmission timeouts. Needs root; skips otherwise.
//
// TAMS_TCP_RACK_BYTES overrides the size of each transfer (default 4 MiB).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tcpip/network/ipv4/ipv4.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/transport/tcp/endpoint.h"
#include "pkg/tcpip/transport/tcp/protocol.h"
#include "pkg/tcpip/transport/tcp/tcp_harness_test_util.h"
#include "tests/guestlink/guest_link.h"

namespace pkg::tcpip::transport::tcp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Eventually;
using tests::guestlink::Direction;
using tests::guestlink::GuestLink;
using tests::guestlink::GuestNamespace;
using tests::guestlink::StackIPv4;

constexpr size_t kChunk = 64 << 10;

int64_t TransferBytes() {
  if (const char* v = std::getenv("TAMS_TCP_RACK_BYTES")) return std::atoll(v);
  return int64_t{4} << 20;
}

std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (fgets(buf, sizeof(buf), p) != nullptr) out += buf;
  pclose(p);
  return out;
}

std::string FirstWord(const std::string& s) { return s.substr(0, s.find_first_of(" \t\n")); }

class SpanPayloader : public Payloader {
 public:
  explicit SpanPayloader(std::span<const uint8_t>* d) : d_(d) {}
  int64_t Len() override { return static_cast<int64_t>(d_->size()); }
  io::IoResult Read(std::span<uint8_t> out) override {
    const size_t k = std::min(out.size(), d_->size());
    std::copy_n(d_->begin(), k, out.begin());
    *d_ = d_->subspan(k);
    return {k, d_->empty() ? io::IoError::kEndOfData : io::IoError::kNone};
  }

 private:
  std::span<const uint8_t>* d_;
};

struct Outcome {
  bool whole = false;
  uint64_t rtoExpiries = 0, tailLossProbes = 0, fastRecoveries = 0, retransmits = 0;
  uint64_t dropped = 0;
};

class RackKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = GuestNamespace::Create();
    if (!ns) GTEST_SKIP() << "cannot make the guest namespace: " << ns.error().message();
    gl_ = std::make_unique<GuestLink>(std::move(*ns));
    for (const char* tool : {"nc", "sha256sum", "ss"}) {
      if (gl_->ns().Exec(std::string("sh -c 'command -v ") + tool + " >/dev/null'") != 0) {
        GTEST_SKIP() << tool << " is not installed";
      }
    }
    link_ = std::make_shared<tests::guestlink::GuestMACLink>(gl_->link());
    stack::Options o;
    o.NetworkProtocols = {network::ipv4::NewProtocol};
    o.TransportProtocols = {NewProtocol({.processors = 2})};
    o.Clock = std::shared_ptr<Clock>(NewStdClock());
    s_ = stack::Stack::New(std::move(o));
    ASSERT_FALSE(s_->CreateNIC(1, link_));
    ASSERT_FALSE(s_->AddProtocolAddress(1, {0x0800, {StackIPv4(), 24}}));
    ASSERT_FALSE(s_->SetPromiscuousMode(1, true));
    ASSERT_FALSE(s_->SetSpoofing(1, true));
    s_->SetRouteTable({{AddressWithPrefix{StackIPv4(), 24}.Subnet(), {}, 1}});
    proto_ = static_cast<protocol*>(s_->TransportProtocolInstance(6).get());
    TCPSACKEnabled sack;
    sack.value = true;
    ASSERT_EQ(proto_->SetOption(sack), kNoError);
    base_ = "/tmp/tams-tcp-rack-" + std::to_string(getpid());
  }
  void TearDown() override {
    for (auto& e : eps_) e->Abort();
    eps_.clear();
    if (s_) {
      s_->Close();
      s_->Wait();
    }
    s_.reset();
    gl_.reset();
    for (const char* ext : {".in", ".out0", ".out1"}) std::remove((base_ + ext).c_str());
  }

  // Sends the input file to nc on `port` with the stack's recovery set to `recovery`, one chunk
  // at a time, each acknowledged before the next is written.
  Outcome Send(int32_t recovery, uint16_t port, const std::string& out) {
    Outcome r;
    TCPRecovery rec;
    rec.value = recovery;
    EXPECT_EQ(proto_->SetOption(rec), kNoError);
    gl_->SetImpairments(Direction::kToGuest, {});
    gl_->ns().Spawn("sh -c 'nc -l 198.19.248.2 " + std::to_string(port) + " < /dev/null > " + out +
                    "'");
    const std::string listening = "sh -c 'ss -ltn | grep -q :" + std::to_string(port) + "'";
    EXPECT_TRUE(Eventually([&] { return gl_->ns().Exec(listening) == 0; }));
    auto c = proto_->newEndpoint(0x0800, nullptr);
    eps_.push_back(c);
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

    FILE* in = std::fopen((base_ + ".in").c_str(), "rb");
    EXPECT_NE(in, nullptr);
    if (in == nullptr) return r;
    waiter::ChannelEntry ce(waiter::WritableMask | waiter::EventHUp | waiter::EventErr);
    c->waiterQueue()->EventRegister(&ce.entry);
    std::vector<uint8_t> buf(kChunk);
    const auto deadline = std::chrono::steady_clock::now() + seconds(120);
    bool failed = false;
    auto allAcked = [&] {
      c->LockUser();
      const bool done = c->snd->SndUna == c->snd->SndNxt;
      c->UnlockUser();
      return done;
    };
    for (size_t n; !failed && (n = std::fread(buf.data(), 1, buf.size(), in)) > 0;) {
      std::span<const uint8_t> left(buf.data(), n);
      while (!left.empty()) {
        SpanPayloader p(&left);
        auto w = c->Write(p, {});
        if (w.has_value()) continue;
        if (w.error() != ErrWouldBlock || std::chrono::steady_clock::now() > deadline) {
          failed = true;
          break;
        }
        (void)ce.notifier.WaitFor(milliseconds(100));
      }
      if (failed) break;
      // The chunk ends in a tail: wait until all of it is acknowledged.
      while (!failed && !allAcked()) {
        if (std::chrono::steady_clock::now() > deadline) failed = true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    std::fclose(in);
    c->waiterQueue()->EventUnregister(&ce.entry);
    EXPECT_FALSE(failed) << "the transfer stalled";
    r.dropped = gl_->Counts(Direction::kToGuest).dropped;
    gl_->SetImpairments(Direction::kToGuest, {});
    EXPECT_EQ(c->Shutdown(ShutdownWrite), kNoError);
    EXPECT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateTimeWait; },
                           seconds(60)));
    r.whole =
        Eventually([&] { return FirstWord(Output("sha256sum " + out)) == want_; }, seconds(10));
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

  std::unique_ptr<GuestLink> gl_;
  std::shared_ptr<tests::guestlink::GuestMACLink> link_;
  std::unique_ptr<stack::Stack> s_;
  protocol* proto_ = nullptr;
  std::vector<std::shared_ptr<endpoint>> eps_;
  std::string base_;
  std::string want_;
};

TEST_F(RackKernelTest, ChunkedStreamOverLossyLinkNeedsFewerTimeoutsWithRACK) {
  const int64_t bytes = TransferBytes();
  ASSERT_EQ(std::system(
                ("head -c " + std::to_string(bytes) + " /dev/urandom > " + base_ + ".in").c_str()),
            0);
  want_ = FirstWord(Output("sha256sum " + base_ + ".in"));
  const Outcome rack = Send(kTCPRACKLossDetection, 5011, base_ + ".out1");
  const Outcome plain = Send(0, 5012, base_ + ".out0");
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
