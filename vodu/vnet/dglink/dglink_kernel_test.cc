// The datagram link against the Linux kernel: a guest namespace on the guest test link
// (tests/guestlink) with the virtual network's MACs, relayed over the socket pair to the link on
// the stack's side, the stack set up as the virtual network sets it up (promiscuous, spoofing,
// the two link subnets, static neighbour entries for the VM, both checksum offloads asked for).
// At MTU 1500 frames carry no header; at 65535 requested (65517 on the link and the TAP, which
// is opened with IFF_VNET_HDR) every frame towards the guest carries the virtio-net header and
// the guest's kernel completes the TCP checksums. The same with the link straight on the TAP,
// whose reads carry the header too. Needs root; skips otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/network/arp/arp.h"
#include "pkg/tcpip/network/ipv4/ipv4.h"
#include "pkg/tcpip/network/ipv6/ipv6.h"
#include "pkg/tcpip/transport/tcp/kernel_peer_test_util.h"
#include "tests/guestlink/guest_link.h"
#include "vodu/vnet/dglink/dglink.h"

namespace vodu::vnet::dglink {
namespace {

namespace gl = tests::guestlink;
namespace ipv4 = pkg::tcpip::network::ipv4;
namespace ipv6 = pkg::tcpip::network::ipv6;
namespace arp = pkg::tcpip::network::arp;
namespace tcp = pkg::tcpip::transport::tcp;
namespace waiter = pkg::waiter;
using std::chrono::milliseconds;
using std::chrono::seconds;
using tcp::testing::FirstWord;
using tcp::testing::Output;

// The checksum-error counters of a namespace: every "InCsumErrors" of /proc/net/snmp and
// /proc/net/snmp6 by name ("Tcp", "Udp", "Icmp", "Icmp6InCsumErrors", ...).
std::map<std::string, long> ChecksumErrors(const gl::GuestNamespace& ns) {
  std::map<std::string, long> out;
  const std::string snmp = Output("ip netns exec " + ns.name() + " cat /proc/net/snmp");
  std::istringstream in(snmp);
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    std::istringstream n(names), v(values);
    std::string key, name, val;
    n >> key;
    v >> val;
    while (n >> name && v >> val) {
      if (name == "InCsumErrors") out[key] = std::stol(val);
    }
  }
  const std::string snmp6 = Output("ip netns exec " + ns.name() + " cat /proc/net/snmp6");
  std::istringstream in6(snmp6);
  std::string name;
  long val;
  while (in6 >> name >> val) {
    if (name.find("InCsumErrors") != std::string::npos) out[name] = val;
  }
  return out;
}

// Echoes what it reads until the peer's FIN, then closes its own side.
void Echo(std::shared_ptr<tcp::endpoint> ep, std::atomic<bool>* stop) {
  waiter::ChannelEntry ce(waiter::ReadableMask | waiter::EventHUp | waiter::EventErr);
  ep->waiterQueue()->EventRegister(&ce.entry);
  std::vector<uint8_t> buf(256 << 10);
  while (!stop->load()) {
    pkg::tcpip::SliceWriter w(buf);
    auto r = ep->Read(w, {});
    if (!r.has_value()) {
      if (r.error() == pkg::tcpip::ErrWouldBlock) {
        (void)ce.notifier.WaitFor(milliseconds(100));
        continue;
      }
      break;
    }
    ep->ModerateRecvBuf(r->count);
    if (!tcp::testing::WriteAll(ep.get(), std::span(buf).first(r->count), *stop)) break;
  }
  ep->waiterQueue()->EventUnregister(&ce.entry);
  (void)ep->Shutdown(pkg::tcpip::ShutdownWrite);
}

const pkg::tcpip::Address kHost4 = pkg::tcpip::AddrFrom4({198, 19, 248, 254});
const pkg::tcpip::Address kHost6 = pkg::tcpip::AddrFrom16(
    {0xfd, 0x07, 0xb5, 0x1a, 0xcc, 0x66, 0, 0xf0, 0, 0, 0, 0, 0, 0, 0, 0xfe});

// The MTU the virtual network is asked for, and where the stack's link sits: on the socket pair
// behind the relay (as in the product), or straight on the TAP (as the throughput benchmark runs),
// whose checksum and segmentation offloads may be on (the guest's kernel then leaves its
// checksums partial) or off (it completes them, and the stack checks every one).
struct Mode {
  uint32_t requested;
  bool on_tap;
  bool offload = false;
};

class DgLinkKernelTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    const uint32_t requested = GetParam().requested;
    large_ = requested > 1500;
    const uint32_t mtu = large_ ? requested - 18 : requested;
    auto made = gl::GuestNamespace::Create({.mtu = mtu,
                                            .vnet_header = large_,
                                            .offload = GetParam().offload,
                                            .stack_mac = gl::kProductStackMAC,
                                            .guest_mac = gl::kProductGuestMAC});
    if (!made) GTEST_SKIP() << "cannot make the guest namespace: " << made.error().message();
    for (const char* tool : {"ping", "socat", "sha256sum"}) {
      if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << tool << " is not installed";
      }
    }
    if (GetParam().on_tap) {
      ns_ = std::make_unique<gl::GuestNamespace>(std::move(*made));
      link_ = gl::TapStackLink(*ns_);
      ASSERT_NE(link_, nullptr);
    } else {
      gl_ = std::make_unique<gl::GuestLink>(std::move(*made));
      link_ = gl_->link();
    }
    // The stack answers echo requests to the host NAT addresses itself (the virtual network sets
    // them before its stack exists); the guest reaches them at the stack's MAC.
    ipv4::KAddrHost4 = kHost4;
    ipv6::KAddrHost6 = kHost6;
    for (const char* a : {"198.19.248.254", "fd07:b51a:cc66:f0::fe"}) {
      ASSERT_EQ(ns().Exec(std::string("ip neigh replace ") + a + " lladdr " + gl::kProductStackMAC +
                          " dev tams0 nud permanent"),
                0);
    }
    Endpoint& ep = link_->endpoint();
    ASSERT_EQ(ep.MTU(), mtu);
    ASSERT_EQ(ep.SupportedGSO(),
              large_ ? SupportedGSO::HostGSOSupported : SupportedGSO::GSONotSupported);
    // What the virtual network's link reports: 14 with the header; without it the transmit
    // offload is not claimed (12). On the TAP the endpoint's own: the transmit offload, and each
    // frame's header tells whether its checksum needs a check.
    if (GetParam().on_tap) {
      ASSERT_EQ(ep.Capabilities() & stack::RXChecksumOffloadCapability, 0u);
      link_->SetCapabilities(ep.Capabilities() | stack::ResolutionRequiredCapability);
    } else {
      link_->SetCapabilities(large_ ? 14 : 12);
    }

    stack::Options o;
    o.NetworkProtocols = {ipv4::NewProtocol, ipv6::NewProtocol, arp::NewProtocol};
    o.TransportProtocols = {tcp::NewProtocol({.processors = 2})};
    s_ = stack::Stack::New(std::move(o));
    ASSERT_FALSE(s_->CreateNIC(1, link_));
    ASSERT_FALSE(
        s_->AddProtocolAddress(1, {pkg::tcpip::header::IPv4ProtocolNumber, {gl::StackIPv4(), 32}}));
    ASSERT_FALSE(s_->AddProtocolAddress(
        1, {pkg::tcpip::header::IPv6ProtocolNumber, {gl::StackIPv6(), 128}}));
    ASSERT_FALSE(s_->SetSpoofing(1, true));
    ASSERT_FALSE(s_->SetPromiscuousMode(1, true));
    s_->SetRouteTable({{pkg::tcpip::AddressWithPrefix{gl::StackIPv4(), 24}.Subnet(), {}, 1},
                       {pkg::tcpip::AddressWithPrefix{gl::StackIPv6(), 64}.Subnet(), {}, 1}});
    const auto guest_mac = *pkg::tcpip::ParseMACAddress(gl::kProductGuestMAC);
    ASSERT_FALSE(s_->AddStaticNeighbor(1, pkg::tcpip::header::IPv4ProtocolNumber, gl::GuestIPv4(),
                                       guest_mac));
    ASSERT_FALSE(s_->AddStaticNeighbor(1, pkg::tcpip::header::IPv6ProtocolNumber, gl::GuestIPv6(),
                                       guest_mac));
    proto_ = static_cast<tcp::protocol*>(s_->TransportProtocolInstance(6).get());
  }

  void TearDown() override {
    stop_.store(true);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : echoers_) t.join();
    for (auto& e : eps_) e->Abort();
    eps_.clear();
    if (s_) {
      s_->Close();
      s_->Wait();
    }
    s_.reset();
    link_.reset();
    gl_.reset();
    ns_.reset();
    ipv4::KAddrHost4 = pkg::tcpip::Address();
    ipv6::KAddrHost6 = pkg::tcpip::Address();
    for (const auto& f : files_) std::remove(f.c_str());
  }

  // An echo server on `addr` port 7 that serves every connection on a thread of its own.
  void StartEchoServer(pkg::tcpip::NetworkProtocolNumber net, const pkg::tcpip::Address& addr) {
    auto l = proto_->newEndpoint(net, nullptr);
    eps_.push_back(l);
    ASSERT_EQ(l->Bind({0, addr, 7, {}}), pkg::tcpip::kNoError);
    ASSERT_EQ(l->Listen(16), pkg::tcpip::kNoError);
    acceptor_ = std::thread([this, l] {
      waiter::ChannelEntry ce(waiter::ReadableMask);
      l->waiterQueue()->EventRegister(&ce.entry);
      while (!stop_.load()) {
        auto acc = l->Accept(nullptr);
        if (!acc.has_value()) {
          (void)ce.notifier.WaitFor(milliseconds(50));
          continue;
        }
        auto c = std::static_pointer_cast<tcp::endpoint>(acc->endpoint);
        std::lock_guard g(mu_);
        eps_.push_back(c);
        echoers_.emplace_back(Echo, c, &stop_);
      }
      l->waiterQueue()->EventUnregister(&ce.entry);
    });
  }

  std::string Temp(const std::string& tag) {
    const std::string path = "/tmp/tams-dglink-" + tag + "-" + std::to_string(getpid());
    files_.push_back(path);
    return path;
  }

  const gl::GuestNamespace& ns() const { return gl_ ? gl_->ns() : *ns_; }

  bool large_ = false;
  std::unique_ptr<gl::GuestLink> gl_;       // with the relay
  std::unique_ptr<gl::GuestNamespace> ns_;  // without it
  std::shared_ptr<gl::StackLink> link_;
  std::unique_ptr<stack::Stack> s_;
  tcp::protocol* proto_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> echoers_;
  std::vector<std::shared_ptr<tcp::endpoint>> eps_;
  std::vector<std::string> files_;
};

INSTANTIATE_TEST_SUITE_P(Modes, DgLinkKernelTest,
                         ::testing::Values(Mode{1500, false}, Mode{65535, false}, Mode{65535, true},
                                           Mode{65535, true, true}),
                         [](const auto& info) {
                           return "Requested" + std::to_string(info.param.requested) +
                                  (info.param.on_tap ? "OnTap" : "") +
                                  (info.param.offload ? "WithOffloads" : "");
                         });

TEST_P(DgLinkKernelTest, GuestPingsTheStack) {
  // Echo requests to the host NAT addresses, answered by the stack itself, of up to the link's
  // size: -M do forbids fragmentation, so the largest one crosses the link as one frame each way.
  const std::string big = std::to_string(large_ ? 65000 : 1400);
  for (const std::string& cmd :
       {std::string("ping -c 3 -i 0.2 -W 2 198.19.248.254"),
        std::string("ping -6 -c 3 -i 0.2 -W 2 fd07:b51a:cc66:f0::fe"),
        "ping -c 2 -i 0.2 -W 2 -M do -s " + big + " 198.19.248.254",
        "ping -6 -c 2 -i 0.2 -W 2 -M do -s " + big + " fd07:b51a:cc66:f0::fe"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(ns().Exec(cmd), 0);
  }
  for (const auto& [name, n] : ChecksumErrors(ns())) EXPECT_EQ(n, 0) << name;
}

// A guest whose interface allows more than the link's MTU sends frames the link must not take:
// they are dropped and counted, and what fits the MTU still gets through.
TEST_P(DgLinkKernelTest, FramesAboveTheLinkMtuAreDroppedAndCounted) {
  if (large_) GTEST_SKIP() << "at 65517 the larger frames are cut by the 64 KiB buffer instead";
  const uint32_t mtu = link_->endpoint().MTU();
  ASSERT_EQ(ns().Exec("ip link set tams0 mtu " + std::to_string(mtu + 500)), 0);
  const uint64_t before = link_->endpoint().GetCounters().rx_oversized;
  // IPv4: 20 + 8 bytes of headers; IPv6: 40 + 8. -M do keeps each request one frame.
  struct Case {
    std::string cmd;
    bool answered;
  } cases[] = {
      {"ping -c 2 -i 0.2 -W 1 -M do -s " + std::to_string(mtu - 28) + " 198.19.248.254", true},
      {"ping -c 2 -i 0.2 -W 1 -M do -s " + std::to_string(mtu - 27) + " 198.19.248.254", false},
      {"ping -6 -c 2 -i 0.2 -W 1 -M do -s " + std::to_string(mtu - 48) + " fd07:b51a:cc66:f0::fe",
       true},
      {"ping -6 -c 2 -i 0.2 -W 1 -M do -s " + std::to_string(mtu + 100) + " fd07:b51a:cc66:f0::fe",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(ns().Exec(c.cmd + " >/dev/null") == 0, c.answered);
  }
  EXPECT_EQ(link_->endpoint().GetCounters().rx_oversized - before, 4u);
}

TEST_P(DgLinkKernelTest, StreamFromTheKernelComesBackUnchanged) {
  const std::string file = Temp("in");
  ASSERT_EQ(std::system(("head -c " + std::to_string(6 << 20) + " /dev/urandom > " + file).c_str()),
            0);
  const std::string want = tcp::testing::Sha256OfFile(file);
  if (GetParam().offload && std::system("command -v ethtool >/dev/null 2>&1") == 0) {
    // The guest's kernel leaves its checksums partial: the stream arrives only if the stack
    // takes the frames' word for them.
    EXPECT_EQ(ns().Exec("ethtool -k tams0 | grep -q '^tx-checksumming: on'"), 0);
  }
  StartEchoServer(pkg::tcpip::header::IPv4ProtocolNumber, gl::StackIPv4());
  if (HasFatalFailure()) return;
  const std::string out = Temp("sum");
  ns().Exec("sh -c 'timeout 120 socat -t 30 - TCP4:198.19.248.1:7 < " + file + " | sha256sum > " +
            out + "'");
  EXPECT_EQ(FirstWord(Output("cat " + out)), want);
  for (const auto& [name, n] : ChecksumErrors(ns())) EXPECT_EQ(n, 0) << name;
  const Counters c = link_->endpoint().GetCounters();
  EXPECT_EQ(c.rx_short + c.rx_truncated, 0u);
  std::printf("link: %llu frames in, %llu out, %llu refused (send buffer full)\n",
              static_cast<unsigned long long>(c.rx_frames),
              static_cast<unsigned long long>(c.tx_frames),
              static_cast<unsigned long long>(c.tx_wouldblock_drops));
}

TEST_P(DgLinkKernelTest, StreamOverIPv6ComesBackUnchanged) {
  const std::string file = Temp("in6");
  ASSERT_EQ(std::system(("head -c " + std::to_string(3 << 20) + " /dev/urandom > " + file).c_str()),
            0);
  const std::string want = tcp::testing::Sha256OfFile(file);
  StartEchoServer(pkg::tcpip::header::IPv6ProtocolNumber, gl::StackIPv6());
  if (HasFatalFailure()) return;
  const std::string out = Temp("sum6");
  ns().Exec("sh -c 'timeout 120 socat -t 30 - TCP6:[fd07:b51a:cc66:f0::1]:7 < " + file +
            " | sha256sum > " + out + "'");
  EXPECT_EQ(FirstWord(Output("cat " + out)), want);
  for (const auto& [name, n] : ChecksumErrors(ns())) EXPECT_EQ(n, 0) << name;
}

// The guest forwards the stack's stream to a third namespace over a veth pair whose checksum
// offloads are off, so that its kernel completes each checksum that the link left partial (from
// the seed the link wrote) and the far kernel checks every one: a wrong seed shows as checksum
// errors there and a stream that does not arrive.
TEST_P(DgLinkKernelTest, ChecksumsCompletedByTheGuestHoldWhenItForwards) {
  if (std::system("command -v ethtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ethtool";
  const std::string far = "tams-dgl-far-" + std::to_string(getpid());
  const std::string g = "ip -n " + ns().name() + " ", f = "ip -n " + far + " ";
  struct FarNamespace {
    std::string name;
    ~FarNamespace() {
      (void)!std::system(("ip netns pids " + name + " | xargs -r kill -9 2>/dev/null").c_str());
      (void)!std::system(("ip netns del " + name + " 2>/dev/null").c_str());
    }
  } far_ns{far};
  const std::string setup[] = {
      "ip netns add " + far,
      g + "link add vf0 type veth peer name vf1 netns " + far,
      g + "addr add 198.51.100.1/24 dev vf0",
      f + "addr add 198.51.100.2/24 dev vf1",
      g + "link set vf0 up",
      f + "link set vf1 up",
      f + "link set lo up",
      f + "route add default via 198.51.100.1",
      "ip netns exec " + ns().name() + " sysctl -q -w net.ipv4.ip_forward=1",
      "ip netns exec " + ns().name() + " ethtool -K vf0 tx off",
      "ip netns exec " + far + " ethtool -K vf1 rx off",
  };
  for (const auto& c : setup) ASSERT_EQ(std::system((c + " >/dev/null 2>&1").c_str()), 0) << c;
  s_->SetRouteTable(
      {{pkg::tcpip::AddressWithPrefix{gl::StackIPv4(), 24}.Subnet(), {}, 1},
       {pkg::tcpip::AddressWithPrefix{pkg::tcpip::AddrFrom4({198, 51, 100, 0}), 24}.Subnet(),
        gl::GuestIPv4(), 1}});

  const std::string in = Temp("fwd-in"), got = Temp("fwd-out");
  ASSERT_EQ(std::system(("head -c " + std::to_string(4 << 20) + " /dev/urandom > " + in).c_str()),
            0);
  std::vector<uint8_t> data;
  {
    FILE* fp = std::fopen(in.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    data.resize(4 << 20);
    ASSERT_EQ(std::fread(data.data(), 1, data.size(), fp), data.size());
    std::fclose(fp);
  }
  (void)!std::system(("ip netns exec " + far +
                      " timeout 60 socat -u TCP4-LISTEN:5001 CREATE:" + got + " >/dev/null 2>&1 &")
                         .c_str());
  auto c = proto_->newEndpoint(pkg::tcpip::header::IPv4ProtocolNumber, nullptr);
  eps_.push_back(c);
  const pkg::tcpip::Address dst = pkg::tcpip::AddrFrom4({198, 51, 100, 2});
  // socat may still be starting: connect until it listens.
  bool connected = false;
  for (int i = 0; i < 50 && !connected; i++) {
    if (i > 0) {
      c->Abort();
      c = proto_->newEndpoint(pkg::tcpip::header::IPv4ProtocolNumber, nullptr);
      eps_.push_back(c);
    }
    (void)c->Connect({0, dst, 5001, {}});
    connected = tcp::testing::Eventually(
        [&] { return c->EndpointState() == tcp::EndpointState::StateEstablished; },
        milliseconds(200));
  }
  ASSERT_TRUE(connected) << "no connection to the far namespace through the guest";
  ASSERT_TRUE(tcp::testing::WriteAll(c.get(), data, stop_, seconds(60)));
  (void)c->Shutdown(pkg::tcpip::ShutdownWrite);
  EXPECT_TRUE(tcp::testing::Eventually(
      [&] { return tcp::testing::Sha256OfFile(got) == tcp::testing::Sha256OfFile(in); },
      seconds(30)))
      << "the stream did not arrive whole at the far namespace";
  std::map<std::string, long> far_errors;
  {
    const std::string snmp = Output("ip netns exec " + far + " nstat -az TcpInCsumErrors");
    EXPECT_NE(snmp.find("TcpInCsumErrors"), std::string::npos) << snmp;
    std::istringstream ss(snmp);
    std::string name;
    long n = 0;
    while (ss >> name) {
      if (name == "TcpInCsumErrors" && ss >> n) far_errors[name] = n;
    }
  }
  EXPECT_EQ(far_errors["TcpInCsumErrors"], 0);
  for (const auto& [name, n] : ChecksumErrors(ns())) EXPECT_EQ(n, 0) << name;
}

}  // namespace
}  // namespace vodu::vnet::dglink
