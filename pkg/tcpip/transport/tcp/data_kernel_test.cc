// Bulk data over this TCP against the Linux kernel in a test namespace (198.19.248.2) on the guest
// test link, with the stack (198.19.248.1) on the real clock and the protocol set up as the
// virtual network sets it (no SACK, no Nagle, CUBIC, receive-buffer moderation). Needs root;
// skips otherwise.
//
// TAMS_TCP_BULK_BYTES overrides the size of the clean transfers (default 1 GiB).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tcpip/transport/tcp/kernel_peer_test_util.h"

namespace pkg::tcpip::transport::tcp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Eventually;
using testing::Sha256OfFile;
using testing::WriteAll;
using tests::guestlink::Direction;
using tests::guestlink::GuestIPv4;
using tests::guestlink::Impairments;
using tests::guestlink::StackIPv4;

// Fails the test and returns null from a helper that returns a connection.
#define REQUIRE(cond)                    \
  do {                                   \
    if (!(cond)) {                       \
      ADD_FAILURE() << "failed: " #cond; \
      return nullptr;                    \
    }                                    \
  } while (0)

int64_t BulkBytes() {
  if (const char* v = std::getenv("TAMS_TCP_BULK_BYTES")) return std::atoll(v);
  return int64_t{1} << 30;
}

// Echoes what it reads until the peer's FIN, then closes its own side.
void Echo(std::shared_ptr<endpoint> ep, std::atomic<bool>* stop, std::atomic<int64_t>* echoed) {
  waiter::ChannelEntry ce(waiter::ReadableMask | waiter::EventHUp | waiter::EventErr);
  ep->waiterQueue()->EventRegister(&ce.entry);
  std::vector<uint8_t> buf(256 << 10);
  while (!stop->load()) {
    SliceWriter w(buf);
    auto r = ep->Read(w, {});
    if (!r.has_value()) {
      if (r.error() == ErrWouldBlock) {
        (void)ce.notifier.WaitFor(milliseconds(100));
        continue;
      }
      break;  // closed for receive, or the connection failed
    }
    ep->ModerateRecvBuf(r->count);
    if (!WriteAll(ep.get(), std::span(buf).first(r->count), *stop)) break;
    echoed->fetch_add(r->count);
  }
  ep->waiterQueue()->EventUnregister(&ce.entry);
  (void)ep->Shutdown(ShutdownWrite);
}

class DataKernelTest : public testing::KernelPeerTest {
 protected:
  DataKernelTest() : KernelPeerTest({"socat", "nc", "sha256sum"}) {}
  void SetUp() override {
    KernelPeerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    CongestionControlOption cc;
    cc.value = "cubic";
    ASSERT_EQ(proto_->SetOption(cc), kNoError);
  }
  void TearDown() override {
    stop_.store(true);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : echoers_) t.join();
    KernelPeerTest::TearDown();
  }

  // An echo server on 198.19.248.1:7 that serves every connection on a thread of its own.
  void StartEchoServer() {
    listener_ = NewEndpoint();
    ASSERT_EQ(listener_->Bind({0, StackIPv4(), 7, {}}), kNoError);
    ASSERT_EQ(listener_->Listen(16), kNoError);
    acceptor_ = std::thread([this] {
      waiter::ChannelEntry ce(waiter::ReadableMask);
      listener_->waiterQueue()->EventRegister(&ce.entry);
      while (!stop_.load()) {
        auto acc = listener_->Accept(nullptr);
        if (!acc.has_value()) {
          (void)ce.notifier.WaitFor(milliseconds(50));
          continue;
        }
        auto c = std::static_pointer_cast<endpoint>(acc->endpoint);
        {
          std::lock_guard l(mu_);
          eps_.push_back(c);
          conns_.push_back(c);
          echoers_.emplace_back(Echo, c, &stop_, &echoed_);
        }
      }
      listener_->waiterQueue()->EventUnregister(&ce.entry);
    });
  }
  // A stack client writes `bytes` from a file to `nc -l` in the namespace, closes and checks
  // what nc stored; returns the connection (null after a fatal failure).
  std::shared_ptr<endpoint> StreamToNc(int64_t bytes);
  std::shared_ptr<endpoint> FirstConnection() {
    std::lock_guard l(mu_);
    return conns_.empty() ? nullptr : conns_.front();
  }

  // socat from the namespace through the echo server; returns the sha256 of what came back.
  // A connection that stalls fails the test after `limit` instead of hanging it.
  std::string EchoThroughSocat(const std::string& file, seconds limit) {
    const std::string out = Temp("sum");
    // socat waits -t seconds for the echo after its input ended (0.5 s by default).
    gl_->ns().Exec("sh -c 'timeout " + std::to_string(limit.count()) +
                   " socat -t 60 - TCP:198.19.248.1:7 < " + file + " | sha256sum > " + out + "'");
    return testing::FirstWord(testing::Output("cat " + out));
  }

  std::shared_ptr<endpoint> listener_;
  std::atomic<int64_t> echoed_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> echoers_;
  std::vector<std::shared_ptr<endpoint>> conns_;
};

TEST_F(DataKernelTest, SocatEchoReturnsEveryByte) {
  const int64_t bytes = BulkBytes();
  const std::string file = RandomFile("echo", bytes);
  const std::string want = Sha256OfFile(file);
  StartEchoServer();
  const auto start = std::chrono::steady_clock::now();
  const std::string got = EchoThroughSocat(file, seconds(600));
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("echo_seconds", std::to_string(secs));
  std::printf("echo of %lld bytes: %.2f s (%.1f MB/s each way)\n", static_cast<long long>(bytes),
              secs, bytes / secs / 1e6);
  EXPECT_EQ(got, want);
  EXPECT_EQ(echoed_.load(), bytes);
  auto c = FirstConnection();
  ASSERT_NE(c, nullptr);
  const dataTransferStats& st = c->dataStats();
  std::printf(
      "sent %llu segments, %llu again, %llu fast recoveries, %llu timeouts, "
      "%llu zero windows, %llu kept out of order\n",
      (unsigned long long)st.segmentsSent.load(), (unsigned long long)st.retransmits.load(),
      (unsigned long long)st.fastRecoveries.load(), (unsigned long long)st.rtoExpiries.load(),
      (unsigned long long)st.zeroWindowEpisodes.load(),
      (unsigned long long)st.outOfOrderKept.load());
  // The echo ends the connection from both sides.
  EXPECT_TRUE(Eventually([&] {
    const EndpointState st = c->EndpointState();
    return st == EndpointState::StateClose || st == EndpointState::StateTimeWait;
  }));
}

TEST_F(DataKernelTest, StackClientStreamsToNcListener) { StreamToNc(BulkBytes()); }

// 1 % of the frames dropped and 1 % reordered, each way.
Impairments Lossy(uint64_t seed) { return {.seed = seed, .drop = 0.01, .reorder = 0.01}; }

TEST_F(DataKernelTest, SocatEchoOverALossyLinkReturnsEveryByte) {
  const int64_t bytes = 32 << 20;
  const std::string file = RandomFile("lossy-echo", bytes);
  const std::string want = Sha256OfFile(file);
  StartEchoServer();
  gl_->SetImpairments(Direction::kToGuest, Lossy(11));
  gl_->SetImpairments(Direction::kToStack, Lossy(12));
  EXPECT_EQ(EchoThroughSocat(file, seconds(240)), want);
  EXPECT_EQ(echoed_.load(), bytes);
  EXPECT_GT(gl_->Counts(Direction::kToGuest).dropped, 0u);
  EXPECT_GT(gl_->Counts(Direction::kToStack).reordered, 0u);
  auto c = FirstConnection();
  ASSERT_NE(c, nullptr);
  EXPECT_GT(c->dataStats().retransmits.load(), 0u);
}

TEST_F(DataKernelTest, StreamOverALossyLinkRecoversFast) {
  gl_->SetImpairments(Direction::kToGuest, Lossy(21));
  gl_->SetImpairments(Direction::kToStack, Lossy(22));
  auto c = StreamToNc(32 << 20);
  ASSERT_NE(c, nullptr);
  // The guest's duplicate ACKs start fast retransmits: most losses never wait for a timeout.
  const dataTransferStats& st = c->dataStats();
  std::printf("lossy stream: %llu again, %llu fast recoveries, %llu timeouts\n",
              (unsigned long long)st.retransmits.load(),
              (unsigned long long)st.fastRecoveries.load(),
              (unsigned long long)st.rtoExpiries.load());
  EXPECT_GT(st.fastRecoveries.load(), 0u);
  EXPECT_GT(st.fastRecoveries.load(), st.rtoExpiries.load());
  EXPECT_GT(gl_->Counts(Direction::kToGuest).dropped, 0u);
}

std::shared_ptr<endpoint> DataKernelTest::StreamToNc(int64_t bytes) {
  const std::string file = RandomFile("stream", bytes);
  const std::string want = Sha256OfFile(file);
  const std::string out = Temp("received");
  gl_->ns().Spawn("sh -c 'nc -l 198.19.248.2 5001 < /dev/null > " + out + "'");
  REQUIRE(gl_->ns().WaitListening("tcp", 5001, std::chrono::seconds(5)));
  auto c = NewEndpoint();
  waiter::ChannelEntry ce(waiter::WritableMask);
  c->waiterQueue()->EventRegister(&ce.entry);
  REQUIRE(c->Connect({0, GuestIPv4(), 5001, {}}) == ErrConnectStarted);
  REQUIRE(Eventually([&] { return c->EndpointState() == EndpointState::StateEstablished; }));
  c->waiterQueue()->EventUnregister(&ce.entry);

  const auto start = std::chrono::steady_clock::now();
  FILE* f = std::fopen(file.c_str(), "rb");
  REQUIRE(f != nullptr);
  std::vector<uint8_t> buf(1 << 20);
  int64_t sent = 0;
  for (;;) {
    const size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n == 0) break;
    REQUIRE(WriteAll(c.get(), std::span(buf).first(n), stop_));
    sent += static_cast<int64_t>(n);
  }
  std::fclose(f);
  REQUIRE(sent == bytes);
  REQUIRE(c->Shutdown(ShutdownWrite) == kNoError);
  // nc ends when our FIN arrived after the last byte; its FIN takes us to TIME-WAIT.
  REQUIRE(
      Eventually([&] { return c->EndpointState() == EndpointState::StateTimeWait; }, seconds(60)));
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("stream of %lld bytes: %.2f s (%.1f MB/s)\n", static_cast<long long>(bytes), secs,
              bytes / secs / 1e6);
  EXPECT_TRUE(Eventually([&] { return Sha256OfFile(out) == want; }, seconds(10)));
  return c;
}

}  // namespace
}  // namespace pkg::tcpip::transport::tcp
