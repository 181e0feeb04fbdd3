// The virtual network with the Linux kernel as the guest: a test namespace's TAP relayed to the
// VM's end of the NAT link's pair, at MTU 1500 (plain frames, every checksum computed by the
// stack) and at 65535 (link MTU 65517, frames behind the virtio-net header, the kernel completing
// the checksums the stack leaves to it).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tcpip/header/eth.h"
#include "tests/guestlink/guest_link.h"
#include "vodu/vnet/network.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"
#include "vodu/vnet/stackconn/tcp.h"
#include "vodu/vnet/stackconn/udp.h"
#include "vodu/vnet/testutil/shell.h"
#include "vodu/vnet/testutil/snmp.h"

namespace vodu::vnet {
namespace {

namespace tcpip = pkg::tcpip;
namespace addr = pellitonaddr;
using testutil::Output;
using testutil::SnmpCounter;
using namespace std::chrono_literals;
using tests::guestlink::GuestLink;
using tests::guestlink::GuestNamespace;

// An echo server on a stack listener, one connection at a time.
class Echo {
 public:
  explicit Echo(std::unique_ptr<stackconn::TCPListener> ln) : ln_(std::move(ln)) {
    t_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        char buf[8192];
        for (;;) {
          auto n = (*c)->Read(buf, sizeof buf);
          if (!n || *n == 0) break;
          if (!(*c)->Write(std::string_view(buf, *n))) break;
        }
      }
    });
  }
  ~Echo() {
    ln_->Close();
    t_.join();
  }

 private:
  std::unique_ptr<stackconn::TCPListener> ln_;
  std::thread t_;
};

struct Mode {
  const char* name;
  uint32_t mtu;      // asked of the network
  uint32_t tap_mtu;  // the guest's
  bool vnet_header;
};

class NetworkKernelTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    const Mode& m = GetParam();
    auto ns = GuestNamespace::Create({.mtu = m.tap_mtu,
                                      .vnet_header = m.vnet_header,
                                      .stack_mac = addr::kGatewayMAC,
                                      .guest_mac = addr::kGuestMAC,
                                      .static_neighbours = false});
    if (!ns) GTEST_SKIP() << "cannot make the guest namespace: " << ns.error().message();
    if (ns->Exec("sh -c 'command -v socat >/dev/null'") != 0) GTEST_SKIP() << "no socat";
    base::Result<Started> st = StartUnixgramPair(m.mtu);
    ASSERT_TRUE(st) << st.error().message();
    net_ = std::move(st->network);
    gl_ = std::make_unique<GuestLink>(std::move(*ns), std::move(st->vm_end));
  }
  void TearDown() override {
    if (net_) net_->Close();
    gl_.reset();
    net_.reset();
  }
  std::string In(const std::string& cmd) {
    return Output("ip netns exec " + gl_->ns().name() + " sh -c '" + cmd + "' 2>&1");
  }

  std::unique_ptr<Network> net_;
  std::unique_ptr<GuestLink> gl_;
};

TEST_P(NetworkKernelTest, GuestResolvesPingsAndTalksToStackServers) {
  // Pings to the host NAT addresses are the stack's own answers.
  std::string p4 = In("ping -c2 -W3 198.19.248.254");
  EXPECT_NE(p4.find("2 received"), std::string::npos) << p4;
  std::string p6 = In("ping -6 -c2 -W3 fd07:b51a:cc66:f0::fe");
  EXPECT_NE(p6.find("2 received"), std::string::npos) << p6;
  // The kernel learned the stack's link address over ARP, for the gateway too: a connection to
  // an outside address goes through the default route (the network has no TCP handler here,
  // so the stack answers it with a reset and nothing leaves the process).
  (void)In("socat -T2 - TCP:203.0.113.7:9 </dev/null");
  for (const char* a : {"198.19.248.1", "198.19.248.254"}) {
    SCOPED_TRACE(a);
    std::string neigh = In(std::string("ip neigh show ") + a);
    EXPECT_NE(neigh.find("lladdr da:9b:d0:54:e1:01"), std::string::npos) << neigh;
  }

  auto l4 = stackconn::ListenTCP(net_->Stack(), {Network::kNIC, addr::Services2IP4(), 7},
                                 tcpip::header::IPv4ProtocolNumber);
  ASSERT_TRUE(l4) << l4.error().message();
  auto l6 = stackconn::ListenTCP(net_->Stack(), {Network::kNIC, addr::GatewayIP6(), 7},
                                 tcpip::header::IPv6ProtocolNumber);
  ASSERT_TRUE(l6) << l6.error().message();
  Echo e4(std::move(*l4)), e6(std::move(*l6));
  EXPECT_EQ(In("echo hello four | socat -t3 - TCP:198.19.248.201:7"), "hello four\n");
  EXPECT_EQ(In("echo hello six | socat -t3 - TCP6:[fd07:b51a:cc66:f0::1]:7"), "hello six\n");

  // A datagram from the stack to a server in the guest, and its answer.
  gl_->ns().Spawn("timeout 10 socat UDP4-RECVFROM:5300 SYSTEM:'read x; echo pong-$x'");
  ASSERT_TRUE(gl_->ns().WaitListening("udp", 5300));
  auto u = stackconn::DialUDP(net_->Stack(), std::nullopt,
                              tcpip::FullAddress{Network::kNIC, addr::GuestIP4(), 5300},
                              tcpip::header::IPv4ProtocolNumber);
  ASSERT_TRUE(u) << u.error().message();
  (*u)->SetDeadline(base::http::Deadline::After(5s));
  const std::string ping = "ping\n";
  auto w = (*u)->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ping.data()), ping.size()));
  ASSERT_TRUE(w.ok()) << w.status.error().message();
  uint8_t buf[64];
  auto n = (*u)->Read(std::span<uint8_t>(buf, sizeof buf));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "pong-ping\n");

  std::string snmp = In("cat /proc/net/snmp");
  for (const char* proto : {"Tcp", "Udp", "Icmp"}) {
    SCOPED_TRACE(proto);
    EXPECT_EQ(SnmpCounter(snmp, proto, "InCsumErrors"), 0) << snmp;
  }
  EXPECT_EQ(SnmpCounter(snmp, "Ip", "InHdrErrors"), 0) << snmp;
}

TEST_P(NetworkKernelTest, RetryReachesAGuestServiceThatStartsLate) {
  // The guest's service answers with the address the connection came from.
  gl_->ns().Spawn(
      "sh -c 'sleep 3; timeout 20 socat TCP-LISTEN:9000 SYSTEM:\"echo \\$SOCAT_PEERADDR "
      "\\$SOCAT_PEERPORT\"'");
  stackconn::Context ctx;
  const auto t0 = std::chrono::steady_clock::now();
  auto c = net_->DialGuestTCPRetry(ctx, 9000);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2500ms);
  (*c)->SetReadDeadline(base::http::Deadline::After(10s));
  std::string got;
  char buf[128];
  for (;;) {
    auto n = (*c)->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  ASSERT_EQ(got.rfind("198.19.248.1 ", 0), 0u) << got;
  EXPECT_GE(std::stoi(got.substr(13)), 16000) << got;  // an ephemeral port
}

TEST_P(NetworkKernelTest, BulkStreamArrivesWhole) {
  const Mode& m = GetParam();
  const int64_t total = m.vnet_header ? (int64_t{1} << 30) : (int64_t{64} << 20);
  gl_->ns().Spawn("timeout 120 socat -u TCP-LISTEN:5001 SYSTEM:'sha256sum > /tmp/tams-bulk-" +
                  gl_->ns().name() + "'");
  stackconn::Context ctx;
  auto c = net_->DialGuestTCPRetry(ctx, 5001);
  ASSERT_TRUE(c) << c.error().message();
  const long segs_before = SnmpCounter(In("cat /proc/net/snmp"), "Tcp", "InSegs");
  std::mt19937_64 rng(42);
  std::vector<uint8_t> chunk(1 << 20);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  for (int64_t sent = 0; sent < total; sent += chunk.size()) {
    for (size_t i = 0; i < chunk.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(chunk.data() + i, &v, 8);
    }
    EVP_DigestUpdate(sha.get(), chunk.data(), chunk.size());
    stackconn::WriteResult w = (*c)->Write(std::span<const uint8_t>(chunk));
    ASSERT_TRUE(w.ok()) << w.status.error().message();
  }
  ASSERT_TRUE((*c)->CloseWrite());
  std::array<uint8_t, 32> d;
  EVP_DigestFinal_ex(sha.get(), d.data(), nullptr);
  char hex[65];
  for (int i = 0; i < 32; i++) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  const std::string file = "/tmp/tams-bulk-" + gl_->ns().name();
  std::string got;
  for (int i = 0; i < 600 && got.size() < 64; ++i) {
    std::this_thread::sleep_for(100ms);
    got = Output("cat " + file + " 2>/dev/null");
  }
  std::remove(file.c_str());
  EXPECT_EQ(got.substr(0, 64), std::string(hex, 64));
  std::string snmp = In("cat /proc/net/snmp");
  EXPECT_EQ(SnmpCounter(snmp, "Tcp", "InCsumErrors"), 0) << snmp;
  const long segs = SnmpCounter(snmp, "Tcp", "InSegs") - segs_before;
  // Large frames: far fewer segments than 1448-byte ones would need.
  if (m.vnet_header) {
    EXPECT_LT(segs, total / 8192) << segs << " segments";
  }
}

INSTANTIATE_TEST_SUITE_P(Mtus, NetworkKernelTest,
                         ::testing::Values(Mode{"plain1500", 1500, 1500, false},
                                           Mode{"vnet65517", 65535, 65517, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vodu::vnet
