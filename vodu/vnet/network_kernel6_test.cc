// IPv6 TCP between the virtual network's stack and the Linux kernel as the guest (a test
// namespace's TAP relayed to the VM's end of the NAT link's pair): bulk streams both ways,
// checked by SHA-256, and a stream from the stack through a lossy, reordering link, where the
// stack's sender must go through fast recovery. The volume is TAMS_KERNEL6_BULK_MIB mebibytes
// (64 by default; the long-labelled entry runs 1,024); the lossy stream moves 4 of them at
// most (32 with large frames).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tcpip/endpoint.h"
#include "pkg/tcpip/errors.h"
#include "pkg/tcpip/header/eth.h"
#include "tests/guestlink/guest_link.h"
#include "vodu/vnet/network.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"
#include "vodu/vnet/stackconn/tcp.h"
#include "vodu/vnet/testutil/shell.h"

namespace vodu::vnet {
namespace {

namespace tcpip = pkg::tcpip;
namespace addr = pellitonaddr;
using testutil::Output;
using namespace std::chrono_literals;
using tests::guestlink::Direction;
using tests::guestlink::GuestLink;
using tests::guestlink::GuestNamespace;

// The sender's states of TCPInfoOption::cc_state that are fast recovery (plain and with SACK).
constexpr tcpip::CongestionControlState kFastRecovery = 2, kSACKRecovery = 3;

int64_t BulkBytes() {
  const char* e = std::getenv("TAMS_KERNEL6_BULK_MIB");
  const int64_t mib = e ? std::atoll(e) : 64;
  return (mib > 0 ? mib : 64) << 20;
}

std::string Hex(const std::array<uint8_t, 32>& d) {
  char hex[65];
  for (int i = 0; i < 32; i++) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return std::string(hex, 64);
}

// The first 64 characters of `file` once a writer has put them there (up to 120 s).
std::string AwaitDigest(const std::string& file) {
  std::string got;
  for (int i = 0; i < 1200 && got.size() < 64; ++i) {
    std::this_thread::sleep_for(100ms);
    got = Output("cat " + file + " 2>/dev/null");
  }
  std::remove(file.c_str());
  return got.substr(0, 64);
}

struct Mode {
  const char* name;
  uint32_t mtu;      // asked of the network
  uint32_t tap_mtu;  // the guest's
  bool vnet_header;
};

class NetworkKernel6Test : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    const Mode& m = GetParam();
    auto ns = GuestNamespace::Create({.mtu = m.tap_mtu,
                                      .vnet_header = m.vnet_header,
                                      .stack_mac = addr::kGatewayMAC,
                                      .guest_mac = addr::kGuestMAC,
                                      .static_neighbours = false});
    if (!ns) GTEST_SKIP() << "cannot make the guest namespace: " << ns.error().message();
    if (ns->Exec("sh -c 'command -v socat >/dev/null && command -v bash >/dev/null'") != 0) {
      GTEST_SKIP() << "no socat or bash";
    }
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
  std::string DigestFile(const char* what) const {
    return "/tmp/tams-" + std::string(what) + "-" + gl_->ns().name();
  }

  // Sends `total` seeded bytes from the stack to a kernel listener over IPv6 and returns the
  // SHA-256 of what was sent; the kernel's digest lands in `file`. While it sends, `watch` (when
  // given) is called with the connection's TCP information every 100 µs.
  std::string SendToGuest(int64_t total, const std::string& file,
                          const std::function<void(const tcpip::TCPInfoOption&)>& watch = {}) {
    gl_->ns().Spawn("timeout 300 socat -u TCP6-LISTEN:5001 SYSTEM:'sha256sum > " + file + "'");
    EXPECT_TRUE(gl_->ns().WaitListening("tcp", 5001));
    stackconn::Context ctx;
    auto c =
        stackconn::DialContextTCP(ctx, net_->Stack(), {Network::kNIC, net_->GuestAddr6(), 5001},
                                  tcpip::header::IPv6ProtocolNumber);
    if (!c) {
      ADD_FAILURE() << c.error().message();
      return "";
    }
    std::atomic<bool> done{false};
    std::thread watcher;
    if (watch) {
      watcher = std::thread([&] {
        while (!done) {
          tcpip::TCPInfoOption info;
          if ((*c)->Endpoint()->GetSockOpt(info) == tcpip::kNoError) watch(info);
          std::this_thread::sleep_for(100us);
        }
      });
    }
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
      if (!w.ok()) {
        ADD_FAILURE() << w.status.error().message();
        break;
      }
    }
    EXPECT_TRUE((*c)->CloseWrite());
    done = true;
    if (watcher.joinable()) watcher.join();
    std::array<uint8_t, 32> d;
    EVP_DigestFinal_ex(sha.get(), d.data(), nullptr);
    return Hex(d);
  }

  std::unique_ptr<Network> net_;
  std::unique_ptr<GuestLink> gl_;
};

TEST_P(NetworkKernel6Test, BulkStreamsBothWaysArriveWhole) {
  const int64_t total = BulkBytes();
  // Stack to kernel.
  {
    const std::string file = DigestFile("bulk6-in");
    const std::string sent = SendToGuest(total, file);
    EXPECT_EQ(AwaitDigest(file), sent) << "the kernel's digest of the stack's stream";
  }
  // Kernel to stack: the guest hashes what it sends.
  {
    auto ln = stackconn::ListenTCP(net_->Stack(), {Network::kNIC, addr::GatewayIP6(), 5002},
                                   tcpip::header::IPv6ProtocolNumber);
    ASSERT_TRUE(ln) << ln.error().message();
    const std::string file = DigestFile("bulk6-out");
    gl_->ns().Spawn("timeout 300 bash -c 'head -c " + std::to_string(total) +
                    " /dev/urandom | tee >(sha256sum > " + file +
                    ") | socat -u - TCP6:[fd07:b51a:cc66:f0::1]:5002'");
    auto c = (*ln)->Accept();
    ASSERT_TRUE(c) << c.error().message();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 16);
    int64_t got = 0;
    for (;;) {
      auto n = (*c)->Read(buf.data(), buf.size());
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      EVP_DigestUpdate(sha.get(), buf.data(), *n);
      got += static_cast<int64_t>(*n);
    }
    EXPECT_EQ(got, total);
    std::array<uint8_t, 32> d;
    EVP_DigestFinal_ex(sha.get(), d.data(), nullptr);
    EXPECT_EQ(Hex(d), AwaitDigest(file)) << "the stack's digest of the kernel's stream";
  }
  std::string snmp = Output("ip netns exec " + gl_->ns().name() + " cat /proc/net/snmp6");
  EXPECT_NE(snmp.find("Ip6InReceives"), std::string::npos) << snmp;
}

// 5 % of the stack's frames lost and 5 % held back behind the next one, on the relay between
// the pair and the kernel's TAP: the stream still arrives whole, and the stack's sender went
// through fast recovery (its congestion state read from the connection while it sends).
TEST_P(NetworkKernel6Test, LossyReorderingStreamEntersFastRecovery) {
  // A lost tail costs a retransmission timeout at this loss rate, so the volume stays small:
  // 4 MiB is some 3,000 frames at MTU 1500; the large frames get 32 MiB for about 500.
  const int64_t total =
      std::min<int64_t>(BulkBytes(), int64_t{GetParam().vnet_header ? 32 : 4} << 20);
  gl_->SetImpairments(Direction::kToGuest, {.seed = 61, .drop = 0.05, .reorder = 0.05});
  std::atomic<bool> recovered{false}, reorder_seen{false};
  const std::string file = DigestFile("lossy6");
  const std::string sent = SendToGuest(total, file, [&](const tcpip::TCPInfoOption& info) {
    if (info.cc_state == kFastRecovery || info.cc_state == kSACKRecovery) recovered = true;
    if (info.reorder_seen) reorder_seen = true;
  });
  EXPECT_EQ(AwaitDigest(file), sent);
  tests::guestlink::ImpairmentCounts n = gl_->Counts(Direction::kToGuest);
  EXPECT_GT(n.dropped, 0u);
  EXPECT_GT(n.reordered, 0u);
  EXPECT_TRUE(recovered) << "fast recovery never entered; " << n.dropped << " of " << n.frames
                         << " frames dropped";
}

INSTANTIATE_TEST_SUITE_P(Mtus, NetworkKernel6Test,
                         ::testing::Values(Mode{"plain1500", 1500, 1500, false},
                                           Mode{"vnet65517", 65535, 65517, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vodu::vnet
