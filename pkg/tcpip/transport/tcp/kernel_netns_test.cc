// TCP against the Linux kernel as the peer: the kernel in a test namespace (198.19.248.2) on the
// guest test link, this TCP over the stack's IPv4 on a promiscuous, spoofing NIC (198.19.248.1),
// as the service runs it. Needs root; skips otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tcpip/network/ipv4/ipv4.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/transport/tcp/endpoint.h"
#include "pkg/tcpip/transport/tcp/kernel_peer_test_util.h"
#include "pkg/tcpip/transport/tcp/protocol.h"
#include "pkg/tcpip/transport/tcp/tcp_harness_test_util.h"
#include "tests/guestlink/guest_link.h"

namespace pkg::tcpip::transport::tcp {
namespace {

using std::chrono::seconds;
using testing::Eventually;
using testing::Frame;
using tests::guestlink::GuestIPv4;
using tests::guestlink::GuestLink;
using tests::guestlink::GuestNamespace;
using tests::guestlink::StackIPv4;

// The guest link, with frames addressed to the guest's MAC (the stack's neighbour resolution is
// not part of these tests) and every sent IPv4 packet recorded.
class GuestFacingLink : public tests::guestlink::GuestMACLink {
 public:
  using GuestMACLink::GuestMACLink;
  stack::WritePacketsResult WritePackets(std::vector<stack::PacketBuffer*>& pkts) override {
    for (auto* p : pkts) {
      std::vector<uint8_t> b;
      for (auto s : p->AsSlices()) b.insert(b.end(), s.begin(), s.end());
      if (b.size() >= 14 + 40) {
        std::lock_guard l(mu_);
        sent_.push_back(Frame::Decode(std::vector<uint8_t>(b.begin() + 14, b.end()), {}));
      }
    }
    return GuestMACLink::WritePackets(pkts);
  }
  std::vector<Frame> Sent() {
    std::lock_guard l(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::vector<Frame> sent_;
};

bool HasWindowScale(const std::vector<uint8_t>& opts) {
  for (size_t i = 0; i < opts.size();) {
    if (opts[i] == 0) break;
    if (opts[i] == 1) {
      i++;
      continue;
    }
    if (opts[i] == 3) return true;
    if (i + 1 >= opts.size() || opts[i + 1] < 2) break;
    i += opts[i + 1];
  }
  return false;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = GuestNamespace::Create();
    if (!ns) GTEST_SKIP() << "cannot make the guest namespace: " << ns.error().message();
    gl_ = std::make_unique<GuestLink>(std::move(*ns));
    if (gl_->ns().Exec("nc -h 2>/dev/null; true") != 0) GTEST_SKIP() << "no shell in the namespace";
    clock_ = std::make_shared<FakeClock>();
    link_ = std::make_shared<GuestFacingLink>(gl_->link());
    s_ = testing::NewGuestStack(link_, clock_);
    ASSERT_NE(s_, nullptr);
    proto_ = static_cast<protocol*>(s_->TransportProtocolInstance(6).get());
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
  }
  std::shared_ptr<endpoint> NewEndpoint() {
    auto e = proto_->newEndpoint(0x0800, nullptr);
    eps_.push_back(e);
    return e;
  }
  bool Have(const std::string& tool) {
    return gl_->ns().Exec("sh -c 'command -v " + tool + " >/dev/null'") == 0;
  }
  // Starts a capture of `count` packets in the namespace (it ends by itself, at the latest
  // after 10 s) and waits until it runs: tcpdump says "listening on" once its filter is in place.
  void StartCapture(const std::string& pcap, const std::string& filter, int count) {
    capture_log_ = pcap + ".log";
    std::remove(capture_log_.c_str());
    gl_->ns().Spawn("sh -c \"exec timeout 10 tcpdump -Z root -i tams0 -n -U -c " +
                    std::to_string(count) + " -w " + pcap + " '" + filter + "' 2>" + capture_log_ +
                    "\"");
    ASSERT_TRUE(
        Eventually([&] { return ReadFile(capture_log_).find("listening on") != std::string::npos; },
                   std::chrono::seconds(10), std::chrono::milliseconds(10)))
        << "the capture did not start: " << ReadFile(capture_log_);
  }
  // Waits until the capture has its packets and has written them ("N packets captured" as it
  // ends); the checks that follow read the file.
  void AwaitCapture() {
    (void)Eventually(
        [&] { return ReadFile(capture_log_).find("packets captured") != std::string::npos; },
        std::chrono::seconds(5), std::chrono::milliseconds(10));
    std::remove(capture_log_.c_str());
  }

  std::string capture_log_;
  std::unique_ptr<GuestLink> gl_;
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<GuestFacingLink> link_;
  std::unique_ptr<stack::Stack> s_;
  protocol* proto_ = nullptr;
  std::vector<std::shared_ptr<endpoint>> eps_;
};

TEST_F(KernelTest, NcConnectsToAStackListener) {
  if (!Have("nc")) GTEST_SKIP() << "nc is not installed";
  auto l = NewEndpoint();
  ASSERT_EQ(l->Bind({0, StackIPv4(), 80, {}}), kNoError);
  ASSERT_EQ(l->Listen(16), kNoError);
  EXPECT_EQ(gl_->ns().Exec("nc -z -w 3 198.19.248.1 80"), 0);
  ASSERT_TRUE(Eventually([&] { return l->Readiness(waiter::ReadableMask) != 0; }));
  FullAddress peer;
  auto acc = l->Accept(&peer);
  ASSERT_TRUE(acc.has_value());
  EXPECT_EQ(peer.addr, GuestIPv4());
  auto c = std::static_pointer_cast<endpoint>(acc->endpoint);
  eps_.push_back(c);
  // nc closes at once: its FIN moves the connection to CLOSE-WAIT; our close ends it.
  ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateCloseWait; }));
  c->Close();
  ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateClose; }));
}

TEST_F(KernelTest, PortWithoutListenerAnswersRstAck) {
  if (!Have("nc") || !Have("tcpdump")) GTEST_SKIP() << "nc or tcpdump is not installed";
  const std::string pcap = "/tmp/tams-tcp-rst-" + std::to_string(getpid()) + ".pcap";
  StartCapture(pcap, "tcp port 81", 2);
  EXPECT_NE(gl_->ns().Exec("nc -z -w 3 198.19.248.1 81"), 0);
  AwaitCapture();
  const std::string txt = pcap + ".txt";
  ASSERT_EQ(gl_->ns().Exec("sh -c 'tcpdump -n -r " + pcap + " > " + txt + " 2>/dev/null'"), 0);
  const std::string out = ReadFile(txt);
  std::remove(pcap.c_str());
  std::remove(txt.c_str());
  EXPECT_NE(out.find("198.19.248.1.81 > 198.19.248.2."), std::string::npos) << out;
  EXPECT_NE(out.find("Flags [R.], seq 0, ack "), std::string::npos) << out;
  // The reset acknowledges exactly the SYN.
  bool found = false;
  for (const Frame& f : link_->Sent()) {
    if (f.srcPort == 81 && f.flags == (header::TCPFlagRst | header::TCPFlagAck)) {
      found = true;
      EXPECT_EQ(f.window, 0);
      EXPECT_TRUE(f.options.empty());
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(KernelTest, StackConnectsToNcAndClosesThroughTimeWait) {
  if (!Have("nc") || !Have("ss")) GTEST_SKIP() << "nc or ss is not installed";
  const bool shark = Have("tcpdump") && system("command -v tshark >/dev/null") == 0;
  const std::string pcap = "/tmp/tams-tcp-syn-" + std::to_string(getpid()) + ".pcap";
  if (shark) StartCapture(pcap, "tcp port 5000 and tcp[tcpflags] == tcp-syn", 1);
  gl_->ns().Spawn("sh -c 'nc -l 198.19.248.2 5000 < /dev/null > /dev/null'");
  ASSERT_TRUE(gl_->ns().WaitListening("tcp", 5000, std::chrono::seconds(5)));
  auto c = NewEndpoint();
  ASSERT_EQ(c->Connect({0, GuestIPv4(), 5000, {}}), ErrConnectStarted);
  ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateEstablished; }));
  EXPECT_EQ(c->LastError(), kNoError);
  // FIN-WAIT1, FIN-WAIT2 on the kernel's ACK, TIME-WAIT on its FIN once nc saw the end (held,
  // the endpoint stays whole there).
  ASSERT_EQ(c->Shutdown(ShutdownWrite), kNoError);
  ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateTimeWait; }));
  testing::Settle(c.get());
  clock_->Advance(seconds(59));
  EXPECT_EQ(c->EndpointState(), EndpointState::StateTimeWait);
  clock_->Advance(seconds(1));
  EXPECT_EQ(c->EndpointState(), EndpointState::StateClose);

  std::vector<uint8_t> synOpts;
  for (const Frame& f : link_->Sent()) {
    if (f.flags == header::TCPFlagSyn) synOpts = f.options;
  }
  ASSERT_EQ(synOpts.size(), 20u);
  if (!shark) GTEST_SKIP() << "tcpdump or tshark is not installed: option bytes not dissected";
  AwaitCapture();
  const std::string txt = pcap + ".txt";
  ASSERT_EQ(system(("tshark -r " + pcap +
                    " -Y 'tcp.flags.syn==1 && tcp.flags.ack==0' -T fields -e tcp.options "
                    "-e tcp.options.mss_val -e tcp.options.wscale.shift > " +
                    txt + " 2>/dev/null")
                       .c_str()),
            0);
  const std::string out = ReadFile(txt);
  std::remove(pcap.c_str());
  std::remove(txt.c_str());
  std::string hex;
  for (char ch : out.substr(0, out.find('\t'))) {
    if (ch != ':') hex += ch;
  }
  EXPECT_EQ(hex, Hex(synOpts)) << out;
  EXPECT_NE(out.find("\t1460\t7"), std::string::npos) << out;
}

TEST_F(KernelTest, SynFloodSwitchesToCookiesAndARealClientStillConnects) {
  if (!Have("nc") || !Have("hping3")) GTEST_SKIP() << "nc or hping3 is not installed";
  auto l = NewEndpoint();
  ASSERT_EQ(l->Bind({0, StackIPv4(), 80, {}}), kNoError);
  ASSERT_EQ(l->Listen(4), kNoError);
  // A bounded flood from an address nobody answers for, so the handshakes stay half open.
  ASSERT_EQ(gl_->ns().Exec("sh -c 'hping3 -q -S -p 80 -a 198.19.248.77 -c 40 -i u2000 "
                           "198.19.248.1 >/dev/null 2>&1'"),
            0);
  ASSERT_TRUE(Eventually([&] {
    int n = 0;
    for (const Frame& f : link_->Sent()) {
      n += f.flags == (header::TCPFlagSyn | header::TCPFlagAck) && f.dst != GuestIPv4();
    }
    return n >= 40;
  }));
  // Every SYN was answered, but only capacity - 1 handshakes are kept: the rest got cookies.
  {
    sync::MutexLock g(&l->acceptMu);
    EXPECT_EQ(l->acceptQueue.pendingEndpoints.size(), 3u);
  }

  EXPECT_EQ(gl_->ns().Exec("nc -z -w 3 198.19.248.1 80"), 0);
  ASSERT_TRUE(Eventually([&] { return l->Readiness(waiter::ReadableMask) != 0; }));
  auto acc = l->Accept(nullptr);
  ASSERT_TRUE(acc.has_value());
  auto c = std::static_pointer_cast<endpoint>(acc->endpoint);
  eps_.push_back(c);
  EXPECT_EQ(c->info.ID.RemoteAddress, GuestIPv4());
  EXPECT_EQ(c->h, nullptr);  // made from the cookie, without a handshake record
  bool sawCookieToGuest = false;
  for (const Frame& f : link_->Sent()) {
    if (f.flags == (header::TCPFlagSyn | header::TCPFlagAck) && f.dst == GuestIPv4()) {
      sawCookieToGuest = !HasWindowScale(f.options);
    }
  }
  EXPECT_TRUE(sawCookieToGuest);
}

}  // namespace
}  // namespace pkg::tcpip::transport::tcp
