// SACK against the Linux kernel in a test namespace: with SACK switched on in the stack, the
// kernel (198.19.248.2) streams a file to a stack listener (198.19.248.1) over a link that drops
// 2 % of the kernel's frames; every byte arrives, and the stack's ACKs carry SACK blocks on the
// wire (read back by tshark). Needs root; skips otherwise.
//
// TAMS_TCP_SACK_BYTES overrides the size of the transfer (default 32 MiB).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tcpip/transport/tcp/kernel_peer_test_util.h"

namespace pkg::tcpip::transport::tcp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Eventually;
using testing::FirstWord;
using testing::Output;
using testing::Sha256OfFile;
using tests::guestlink::Direction;
using tests::guestlink::StackIPv4;

// The override is a plain byte count: atoll stops at the first non-digit, so "64M" means 64 bytes.
// Both tests expect at least one ACK with SACK blocks, so the transfer has to be large enough for
// a 2 % drop rate to hit some frames.
int64_t TransferBytes() {
  if (const char* v = std::getenv("TAMS_TCP_SACK_BYTES")) return std::atoll(v);
  return int64_t{32} << 20;
}

class SACKKernelTest : public testing::KernelPeerTest {
 protected:
  SACKKernelTest() : KernelPeerTest({"nc", "sha256sum", "tcpdump", "tshark"}) {}
  void SetUp() override {
    KernelPeerTest::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it has to
    // be checked here before proto_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    TCPSACKEnabled sack;
    sack.value = true;
    // SACK is agreed in the SYN exchange, so the option must be on before a test creates its
    // endpoint.
    ASSERT_EQ(proto_->SetOption(sack), kNoError);
    // The process id keeps parallel runs apart. Tests within one process share the name, and
    // TearDown removes the files between them.
    base_ = "/tmp/tams-tcp-sack-" + std::to_string(getpid());
  }
  // An ASSERT can leave a test with tcpdump still running, so the capture is stopped here too,
  // before the base class takes down its fixture. After a normal stop this call does nothing.
  void TearDown() override {
    StopCapture();
    KernelPeerTest::TearDown();
    for (const char* ext : {".in", ".out", ".pcap", ".log", ".pid"}) {
      std::remove((base_ + ext).c_str());
    }
  }

  // tcpdump on the namespace's TAP, headers only of what `src` sends.
  bool StartCapture(const std::string& src = "198.19.248.1") {
    // 128 bytes per frame are enough for the SACK option: Ethernet (14), plain IPv4 (20) and the
    // longest TCP header (60) make 94. The shell puts tcpdump in the background and writes its pid
    // to a file, so system() returns at once.
    const std::string cmd = "ip netns exec " + gl_->ns().name() +
                            " tcpdump -i tams0 -U -n -s 128 -w " + base_ + ".pcap 'tcp and src " +
                            "host " + src + "' >/dev/null 2>" + base_ + ".log & echo $! > " +
                            base_ + ".pid";
    if (std::system(cmd.c_str()) != 0) return false;
    // A zero status above only says that the shell launched the command. tcpdump prints "listening
    // on" once the interface is open; traffic sent before that would be missing from the capture.
    if (!Eventually(
            [&] {
              return Output("cat " + base_ + ".log").find("listening on") != std::string::npos;
            },
            seconds(5))) {
      return false;
    }
    capturePid_ = std::atoi(Output("cat " + base_ + ".pid").c_str());
    return capturePid_ > 0;
  }
  void StopCapture() {
    // The check also keeps kill() away from pid 0, which would signal the test's own process
    // group.
    if (capturePid_ <= 0) return;
    // On SIGINT tcpdump writes out what it holds and closes the file. It is a child of the shell,
    // not of this process, so waitpid can't be used; signal 0 probes for its exit instead, for
    // about 2 s (100 rounds of 20 ms).
    kill(capturePid_, SIGINT);
    for (int i = 0; i < 100 && kill(capturePid_, 0) == 0; i++) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    capturePid_ = 0;
  }

  std::string base_;
  int capturePid_ = 0;
};

TEST_F(SACKKernelTest, LossyKernelStreamArrivesWholeWithSACKBlocksOnTheWire) {
  const int64_t bytes = TransferBytes();
  // With random content, a lost, repeated or misplaced chunk changes the hash.
  ASSERT_EQ(std::system(
                ("head -c " + std::to_string(bytes) + " /dev/urandom > " + base_ + ".in").c_str()),
            0);
  const std::string want = Sha256OfFile(base_ + ".in");
  ASSERT_TRUE(StartCapture()) << "tcpdump did not start on the TAP";

  auto l = NewEndpoint();
  ASSERT_EQ(l->Bind({0, StackIPv4(), 5002, {}}), kNoError);
  ASSERT_EQ(l->Listen(4), kNoError);
  gl_->SetImpairments(Direction::kToStack, {.seed = 31, .drop = 0.02});
  // -N makes nc shut down its sending side at the end of the input; that FIN is what lets
  // ReadToEnd finish.
  gl_->ns().Spawn("sh -c 'nc -N 198.19.248.1 5002 < " + base_ + ".in'");

  std::shared_ptr<endpoint> c;
  // Accept has nothing to return until the handshake completes, and a dropped handshake frame
  // costs a retransmission timeout, hence the polling with a wide limit.
  ASSERT_TRUE(Eventually(
      [&] {
        auto acc = l->Accept(nullptr);
        if (acc.has_value()) c = std::static_pointer_cast<endpoint>(acc->endpoint);
        return c != nullptr;
      },
      seconds(10)));
  eps_.push_back(c);
  EXPECT_TRUE(c->SACKPermitted);

  FILE* out = std::fopen((base_ + ".out").c_str(), "wb");
  ASSERT_NE(out, nullptr);
  const int64_t got = testing::ReadToEnd(c.get(), out);
  // Closing flushes the stdio buffer, which must happen before the file is hashed below.
  std::fclose(out);
  StopCapture();

  EXPECT_EQ(got, bytes);
  EXPECT_EQ(Sha256OfFile(base_ + ".out"), want);
  // Guards against an empty success: without drops and out-of-order data the run would say nothing
  // about SACK.
  EXPECT_GT(gl_->Counts(Direction::kToStack).dropped, 0u);
  EXPECT_GT(c->dataStats().outOfOrderKept.load(), 0u);
  // ACKs with SACK blocks, as tshark decodes them.
  const std::string n =
      Output("tshark -r " + base_ + ".pcap -Y tcp.options.sack_le 2>/dev/null | wc -l");
  std::printf("%lld bytes, %llu frames dropped, %s ACKs with SACK blocks\n",
              static_cast<long long>(got),
              static_cast<unsigned long long>(gl_->Counts(Direction::kToStack).dropped),
              FirstWord(n).c_str());
  EXPECT_GT(std::atoll(n.c_str()), 0);
}

// The other way: the stack streams to the kernel over a link that drops 2 % of the stack's
// frames. The kernel's SACK blocks drive the stack's SACK recovery; every byte arrives.
TEST_F(SACKKernelTest, StackStreamOverLossyLinkRecoversWithKernelSACKs) {
  const int64_t bytes = TransferBytes();
  ASSERT_EQ(std::system(
                ("head -c " + std::to_string(bytes) + " /dev/urandom > " + base_ + ".in").c_str()),
            0);
  const std::string want = Sha256OfFile(base_ + ".in");
  // The SACK blocks of interest now come from the kernel, so the capture keeps its frames instead
  // of the stack's.
  ASSERT_TRUE(StartCapture("198.19.248.2")) << "tcpdump did not start on the TAP";
  gl_->ns().Spawn("sh -c 'nc -l 198.19.248.2 5003 < /dev/null > " + base_ + ".out'");
  // A SYN that arrives before nc listens would be answered with a reset and fail the connection.
  ASSERT_TRUE(gl_->ns().WaitListening("tcp", 5003, std::chrono::seconds(5)));
  gl_->SetImpairments(Direction::kToGuest, {.seed = 41, .drop = 0.02});

  auto c = NewEndpoint();
  ASSERT_EQ(c->Connect({0, tests::guestlink::GuestIPv4(), 5003, {}}), ErrConnectStarted);
  ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateEstablished; }));
  EXPECT_TRUE(c->SACKPermitted);

  FILE* in = std::fopen((base_ + ".in").c_str(), "rb");
  ASSERT_NE(in, nullptr);
  std::vector<uint8_t> buf(1 << 20);
  int64_t sent = 0;
  bool failed = false;
  // The last read is usually short, so just the n bytes read are written. fread returns 0 on an
  // error as well as at the end; the comparison of sent with bytes tells the two apart.
  for (size_t n; !failed && (n = std::fread(buf.data(), 1, buf.size(), in)) > 0;) {
    failed = !testing::WriteAll(c.get(), std::span(buf).first(n), stop_, seconds(240));
    if (!failed) sent += static_cast<int64_t>(n);
  }
  // Closed ahead of the assertions, since a failing ASSERT returns from the test at once.
  std::fclose(in);
  ASSERT_FALSE(failed);
  ASSERT_EQ(sent, bytes);
  ASSERT_EQ(c->Shutdown(ShutdownWrite), kNoError);
  // TIME-WAIT is reached after the kernel has acknowledged the stack's FIN, and so all data before
  // it, and has sent its own FIN.
  ASSERT_TRUE(
      Eventually([&] { return c->EndpointState() == EndpointState::StateTimeWait; }, seconds(120)));
  // nc may still be writing its last bytes when the connection ends, so the hash is polled.
  EXPECT_TRUE(Eventually([&] { return Sha256OfFile(base_ + ".out") == want; }, seconds(10)));
  StopCapture();
  const dataTransferStats& st = c->dataStats();
  const std::string n =
      Output("tshark -r " + base_ + ".pcap -Y tcp.options.sack_le 2>/dev/null | wc -l");
  std::printf(
      "%lld bytes, %llu frames dropped, %llu resent, %llu recoveries, %llu timeouts, %s "
      "kernel ACKs with SACK blocks\n",
      static_cast<long long>(bytes),
      static_cast<unsigned long long>(gl_->Counts(Direction::kToGuest).dropped),
      static_cast<unsigned long long>(st.retransmits.load()),
      static_cast<unsigned long long>(st.fastRecoveries.load()),
      static_cast<unsigned long long>(st.rtoExpiries.load()), FirstWord(n).c_str());
  EXPECT_GT(std::atoll(n.c_str()), 0);
  EXPECT_GT(st.fastRecoveries.load(), 0u);
  // Losses should mostly be repaired by fast recovery; more timeouts than recoveries would mean
  // that the SACK blocks did not do their work.
  EXPECT_GT(st.fastRecoveries.load(), st.rtoExpiries.load());
}

}  // namespace
}  // namespace pkg::tcpip::transport::tcp
