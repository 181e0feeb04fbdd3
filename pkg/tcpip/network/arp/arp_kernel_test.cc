// ARP and the neighbour cache against the Linux kernel as the neighbour: a test namespace on a
// TAP relayed to the stack's link (tests/guestlink). Needs root; skipped otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "pkg/buffer/buffer.h"
#include "pkg/tcpip/network/arp/arp.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/stack/testutil/minimal_ip.h"
#include "tests/guestlink/guest_link.h"
#include "tests/support/wait.h"

namespace pkg::tcpip::network::arp {
namespace {

using namespace std::chrono_literals;
using stack::NeighborState;
using stack::testutil::kIPv4;
using tests::guestlink::GuestIPv4;
using tests::guestlink::GuestLink;
using tests::guestlink::GuestNamespace;
using tests::guestlink::StackIPv4;
using tests::support::Eventually;

// Each test gets a fresh guest namespace and a stack with NIC 1 on its link, joined through one
// /24 route. The tests then watch both sides: the stack's neighbour table and frames, and what
// commands run in the namespace report.
class KernelNeighbourTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = GuestNamespace::Create();
    // The skip leaves SetUp early, but TearDown still runs and then resets null pointers, which
    // does nothing.
    if (!ns) GTEST_SKIP() << "cannot make the guest namespace: " << ns.error().message();
    gl_ = std::make_unique<GuestLink>(std::move(*ns));
    // Makes routes wait for a link address, so that sending a datagram sets off an ARP request.
    gl_->link()->SetCapabilities(stack::ResolutionRequiredCapability);
    stack::Options o;
    o.NetworkProtocols = {stack::testutil::MinimalIPv4Factory(&ip4_), NewProtocol};
    s_ = stack::Stack::New(std::move(o));
    ASSERT_FALSE(s_->CreateNIC(1, gl_->link()));
    ASSERT_FALSE(s_->AddProtocolAddress(1, {kIPv4, {StackIPv4(), 24}}));
    s_->SetRouteTable({{AddressWithPrefix{StackIPv4(), 24}.Subnet(), {}, 1}});
    guest_mac_ = *ParseMACAddress(tests::guestlink::kGuestMAC);
  }
  void TearDown() override {
    // The stack goes first because its NIC was created on the link obtained from gl_.
    s_.reset();
    gl_.reset();
  }
  int Exec(const std::string& cmd) { return gl_->ns().Exec(cmd); }

  // A UDP datagram from port 40000 to `port` (no checksum) with `payload`, sent through `r`.
  Error SendUDP(stack::Route* r, uint16_t port, const std::string& payload) {
    // Headroom is 14 bytes of Ethernet, 60 for the longest IPv4 header and 8 for UDP.
    auto* p = stack::NewPacketBuffer(
        {.ReserveHeaderBytes = 14 + 60 + 8,
         .Payload = buffer::Buffer::MakeWithData(std::span<const uint8_t>(
             reinterpret_cast<const uint8_t*>(payload.data()), payload.size()))});
    auto h = p->TransportHeader().Push(8);
    const uint16_t len = static_cast<uint16_t>(8 + payload.size());
    // Network byte order by hand: port 40000 is 0x9c40, and the payload "p0" gives a length of 8 +
    // 2 = 10, stored as 0, 10. The two zero bytes at the end mean no checksum over IPv4.
    const uint8_t udp[8] = {0x9c,
                            0x40,
                            static_cast<uint8_t>(port >> 8),
                            static_cast<uint8_t>(port),
                            static_cast<uint8_t>(len >> 8),
                            static_cast<uint8_t>(len),
                            0,
                            0};
    std::copy(udp, udp + 8, h.begin());
    Error err = r->WritePacket({17, 64, 0}, p);
    p->DecRef();
    return err;
  }
  std::optional<stack::NeighborEntry> Neighbor(const Address& a) {
    const std::vector<stack::NeighborEntry> all = s_->Neighbors(1, kIPv4).value();
    for (const stack::NeighborEntry& n : all) {
      if (n.Addr == a) return n;
    }
    return std::nullopt;
  }

  std::unique_ptr<GuestLink> gl_;
  std::unique_ptr<stack::Stack> s_;
  std::shared_ptr<stack::testutil::MinimalIPProtocol> ip4_;
  LinkAddress guest_mac_;
};

TEST_F(KernelNeighbourTest, ResolvesTheKernelAndReleasesParkedPacketsInOrder) {
  if (Exec("socat -V") != 0) GTEST_SKIP() << "socat is not installed";
  const std::string out = "/tmp/" + gl_->ns().name() + "-udp";
  std::remove(out.c_str());
  // The kernel learns our address from our own request, not from its static entry.
  ASSERT_EQ(Exec("ip neigh del 198.19.248.1 dev tams0"), 0);
  // socat appends payloads with nothing between them, so the file shows arrival order. Waiting for
  // the listener keeps the first datagram from arriving before the port is open.
  gl_->ns().Spawn("timeout 20 socat -u UDP4-RECV:5000 OPEN:" + out + ",creat,append");
  ASSERT_TRUE(gl_->ns().WaitListening("udp", 5000, 5s));

  auto r_or = s_->FindRoute(0, {}, GuestIPv4(), kIPv4, false);
  ASSERT_TRUE(r_or) << r_or.error().String();
  auto r = *std::move(r_or);
  // Sent back to back with the guest's address not yet resolved, so these calls succeed while the
  // datagrams wait.
  for (int i = 0; i < 3; i++) ASSERT_FALSE(SendUDP(r.get(), 5000, "p" + std::to_string(i)));
  ASSERT_TRUE(Eventually(
      [&] {
        auto n = Neighbor(GuestIPv4());
        return n && n->State == NeighborState::Reachable;
      },
      5s))
      << "the kernel's reply did not make the entry Reachable";
  EXPECT_EQ(Neighbor(GuestIPv4())->LinkAddr, guest_mac_);
  // The kernel answered our request and learnt our address from it.
  bool reply_seen = false;
  for (const auto& f : gl_->GuestFrames()) {
    // An ARP frame is 14 + 28 = 42 bytes. Bytes 12 and 13 hold the EtherType 0x0806, and byte 21
    // is the low byte of the opcode at ARP offset 6, where 2 is a reply.
    reply_seen |= f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[21] == 2;
  }
  EXPECT_TRUE(reply_seen);
  EXPECT_EQ(Exec(std::string("ip neigh show 198.19.248.1 dev tams0 | grep -q ") +
                 tests::guestlink::kStackMAC),
            0);
  // The parked datagrams arrived, in the order they were sent.
  std::string got;
  ASSERT_TRUE(Eventually(
      [&] {
        std::ifstream f(out);
        got.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        // Three payloads of two bytes make 6; each try reads the whole file again.
        return got.size() >= 6;
      },
      5s))
      << "got: " << got;
  EXPECT_EQ(got, "p0p1p2");
  std::remove(out.c_str());
}

TEST_F(KernelNeighbourTest, ArpingIsAnsweredAndTeachesTheCache) {
  if (Exec("which arping") != 0) GTEST_SKIP() << "arping is not installed";
  ASSERT_FALSE(s_->SetPromiscuousMode(1, true));
  const std::string ask = "arping -q -c 1 -w 2 -i tams0 ";
  const std::string answered_by_us = std::string(" | grep -qi ") + tests::guestlink::kStackMAC;
  // grep sets the exit status, so an answer carrying another MAC fails as well as no answer.
  EXPECT_EQ(Exec("sh -c 'arping -r -c 1 -w 2 -i tams0 198.19.248.1" + answered_by_us + "'"), 0)
      << "our address is answered with our MAC";
  auto n = Neighbor(GuestIPv4());
  ASSERT_TRUE(n) << "the request's sender was not learnt";
  // Hearing a request proves only that the guest can send, not that our frames reach it, so the
  // entry is Stale rather than Reachable.
  EXPECT_EQ(n->State, NeighborState::Stale);
  EXPECT_EQ(n->LinkAddr, guest_mac_);
  // An outside address: promiscuous alone does not own it; spoofing does.
  EXPECT_NE(Exec(ask + "203.0.113.9"), 0);
  ASSERT_FALSE(s_->SetSpoofing(1, true));
  EXPECT_EQ(Exec("sh -c 'arping -r -c 1 -w 2 -i tams0 203.0.113.9" + answered_by_us + "'"), 0);
  // A probe for the guest's own address (sender 0.0.0.0) is never answered, spoofing or not.
  EXPECT_NE(Exec("arping -q -0 -c 1 -w 2 -i tams0 198.19.248.2"), 0);
}

TEST_F(KernelNeighbourTest, WaitingPacketsFailWhenTheKernelNeverAnswers) {
  // With the guest's interface down, requests get no reply, and resolution has to run into its
  // timeout.
  ASSERT_EQ(Exec("ip link set tams0 down"), 0);
  auto r_or = s_->FindRoute(0, {}, GuestIPv4(), kIPv4, false);
  ASSERT_TRUE(r_or) << r_or.error().String();
  auto r = *std::move(r_or);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(SendUDP(r.get(), 5000, "a"));
  ASSERT_FALSE(SendUDP(r.get(), 5000, "b"));
  auto ep = ip4_->Endpoints()[0];
  // Both datagrams waited on the same entry, and each must be reported as failed.
  ASSERT_TRUE(Eventually([&] { return ep->link_resolution_failures.load() == 2; }, 10s));
  const auto took = std::chrono::steady_clock::now() - start;
  // The bound is 100 ms under the nominal 3 s to leave room for timer slack.
  EXPECT_GE(took, 2900ms) << "three requests a second apart, then the timeout";
  EXPECT_EQ(Neighbor(GuestIPv4())->State, NeighborState::Unreachable);
}

}  // namespace
}  // namespace pkg::tcpip::network::arp
