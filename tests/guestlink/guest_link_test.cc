#include "tests/guestlink/guest_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/stack/testutil/minimal_ip.h"

namespace tests::guestlink {
namespace {

namespace stack = pkg::tcpip::stack;
using stack::TransportEndpointID;
using stack::testutil::kIPv4;
using stack::testutil::kIPv6;

// Collects identifiers handed to a default handler or an endpoint.
class Recorder {
 public:
  void Add(const TransportEndpointID& id) {
    std::lock_guard l(mu_);
    got_.push_back(id);
    cv_.notify_all();
  }
  bool WaitFor(const std::function<bool(const TransportEndpointID&)>& pred,
               std::chrono::milliseconds d, TransportEndpointID* out) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, d, [&] {
      for (auto& id : got_) {
        if (pred(id)) {
          *out = id;
          return true;
        }
      }
      return false;
    });
  }
  std::vector<TransportEndpointID> All() {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TransportEndpointID> got_;
};

class RecordingEndpoint : public stack::TransportEndpoint {
 public:
  void HandlePacket(const TransportEndpointID& id, stack::PacketBuffer*) override { rec.Add(id); }
  void HandleError(const stack::TransportError&, stack::PacketBuffer*) override {}
  uint64_t UniqueID() const override { return 1; }
  Recorder rec;
};

// The transport identifiers of the IPv4 TCP/UDP frames the kernel put on the TAP, seen from the
// stack's side (local = destination).
std::vector<std::pair<uint8_t, TransportEndpointID>> CapturedIDs(
    const std::vector<std::vector<uint8_t>>& frames) {
  std::vector<std::pair<uint8_t, TransportEndpointID>> out;
  for (const auto& f : frames) {
    if (f.size() < 14 + 20 + 4 || f[12] != 0x08 || f[13] != 0x00) continue;
    const uint8_t* ip = &f[14];
    const size_t ihl = (ip[0] & 0xf) * 4u;
    const uint8_t proto = ip[9];
    if ((proto != 6 && proto != 17) || f.size() < 14 + ihl + 4) continue;
    const uint8_t* l4 = ip + ihl;
    TransportEndpointID id{static_cast<uint16_t>(l4[2] << 8 | l4[3]),
                           pkg::tcpip::AddrFrom4({ip[16], ip[17], ip[18], ip[19]}),
                           static_cast<uint16_t>(l4[0] << 8 | l4[1]),
                           pkg::tcpip::AddrFrom4({ip[12], ip[13], ip[14], ip[15]})};
    out.push_back({proto, id});
  }
  return out;
}

class GuestLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = GuestNamespace::Create();
    if (!ns) GTEST_SKIP() << "cannot make the guest namespace: " << ns.error().message();
    gl_ = std::make_unique<GuestLink>(std::move(*ns));
    stack::Options o;
    o.NetworkProtocols = {stack::testutil::MinimalIPv4Factory(),
                          stack::testutil::MinimalIPv6Factory()};
    o.TransportProtocols = {stack::testutil::MinimalTransportFactory(6),
                            stack::testutil::MinimalTransportFactory(17)};
    s_ = stack::Stack::New(std::move(o));
    ASSERT_FALSE(s_->CreateNIC(1, gl_->link()));
    ASSERT_FALSE(s_->AddProtocolAddress(1, {kIPv4, {StackIPv4(), 24}}));
    ASSERT_FALSE(s_->AddProtocolAddress(1, {kIPv6, {StackIPv6(), 64}}));
    ASSERT_FALSE(s_->SetPromiscuousMode(1, true));
    ASSERT_FALSE(s_->SetSpoofing(1, true));
    s_->SetTransportProtocolHandler(6, [this](const TransportEndpointID& id, stack::PacketBuffer*) {
      tcp_.Add(id);
      return true;
    });
    s_->SetTransportProtocolHandler(17,
                                    [this](const TransportEndpointID& id, stack::PacketBuffer*) {
                                      udp_.Add(id);
                                      return true;
                                    });
  }
  void TearDown() override {
    s_.reset();
    gl_.reset();
  }

  std::unique_ptr<GuestLink> gl_;
  std::unique_ptr<stack::Stack> s_;
  Recorder tcp_, udp_;
};

TEST_F(GuestLinkTest, KernelSynReachesDefaultHandler) {
  if (gl_->ns().Exec("curl --version") != 0) GTEST_SKIP() << "curl is not installed";
  const auto outside = pkg::tcpip::AddrFrom4({203, 0, 113, 7});
  gl_->ns().Spawn("curl -s -m 3 --local-port 45678 http://203.0.113.7/");
  TransportEndpointID id;
  ASSERT_TRUE(tcp_.WaitFor([&](const TransportEndpointID& x) { return x.LocalAddress == outside; },
                           std::chrono::seconds(5), &id))
      << "no SYN reached the TCP default handler";
  EXPECT_EQ(id, (TransportEndpointID{80, outside, 45678, GuestIPv4()}));
  // The identifier is exactly what the kernel put on the TAP.
  bool seen = false;
  for (auto& [proto, cap] : CapturedIDs(gl_->GuestFrames())) seen |= proto == 6 && cap == id;
  EXPECT_TRUE(seen);
}

TEST_F(GuestLinkTest, RegisteredEndpointGetsItsOwnDatagrams) {
  if (gl_->ns().Exec("bash --version") != 0) GTEST_SKIP() << "bash is not installed";
  const auto dns = pkg::tcpip::AddrFrom4({198, 51, 100, 9});
  auto ep = std::make_shared<RecordingEndpoint>();
  ASSERT_FALSE(s_->RegisterTransportEndpoint({kIPv4}, 17, {53, dns, 0, {}}, ep, {}, 0));
  ASSERT_EQ(gl_->ns().Exec("bash -c 'echo hi > /dev/udp/198.51.100.9/53'"), 0);
  ASSERT_EQ(gl_->ns().Exec("bash -c 'echo hi > /dev/udp/198.51.100.10/53'"), 0);
  TransportEndpointID mine, other;
  ASSERT_TRUE(ep->rec.WaitFor([&](const TransportEndpointID& x) { return x.LocalAddress == dns; },
                              std::chrono::seconds(5), &mine));
  ASSERT_TRUE(udp_.WaitFor(
      [&](const TransportEndpointID& x) { return x.LocalAddress != dns && x.LocalPort == 53; },
      std::chrono::seconds(5), &other));
  for (auto& x : udp_.All()) EXPECT_NE(x.LocalAddress, dns) << "default handler got " << x.String();
  auto caps = CapturedIDs(gl_->GuestFrames());
  bool seen_mine = false, seen_other = false;
  for (auto& [proto, cap] : caps) {
    seen_mine |= proto == 17 && cap == mine;
    seen_other |= proto == 17 && cap == other;
  }
  EXPECT_TRUE(seen_mine);
  EXPECT_TRUE(seen_other);
  EXPECT_EQ(mine.RemoteAddress, GuestIPv4());
}

}  // namespace
}  // namespace tests::guestlink
