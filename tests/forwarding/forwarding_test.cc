// The stack as a router between two Linux kernels: each kernel lives in a test namespace on a
// TAP device (tests/guestlink), one per NIC of a forwarding stack. ping and traceroute run across
// for IPv4 and IPv6, a don't-fragment packet too large for the far link draws the error that the
// sending kernel reports and records as the path MTU, and multicast datagrams wait for their
// route and then follow it. Needs root; skipped otherwise. The
// namespaces' routes lead only to their TAP, so nothing leaves the machine.
//
//   namespace A (192.0.2.2, 2001:db8:1::2) -- NIC 1 [stack] NIC 2 -- namespace B (198.51.100.2,
//   2001:db8:2::2); NIC 2's link has an MTU of 1400.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tcpip/network/ipv4/ipv4.h"
#include "pkg/tcpip/network/ipv6/ipv6.h"
#include "pkg/tcpip/stack/stack.h"
#include "tests/guestlink/guest_link.h"
#include "tests/support/wait.h"

namespace tests::forwarding {
namespace {

namespace gl = tests::guestlink;
namespace ipv4 = pkg::tcpip::network::ipv4;
namespace ipv6 = pkg::tcpip::network::ipv6;
using pkg::tcpip::Address;
using pkg::tcpip::AddressWithPrefix;
using tests::support::Eventually;

constexpr uint32_t kFarMTU = 1400;

Address V6(uint16_t net, uint8_t host) {
  std::array<uint8_t, 16> b{0x20, 0x01, 0x0d, 0xb8, 0, static_cast<uint8_t>(net)};
  b[15] = host;
  return pkg::tcpip::AddrFrom16(b);
}

struct Side {
  Address v4, gw4, v6, gw6;
  std::string v4s, gw4s, v6s, gw6s;
  int prefix4 = 24;
};

const Side kSideA{pkg::tcpip::AddrFrom4({192, 0, 2, 2}),
                  pkg::tcpip::AddrFrom4({192, 0, 2, 1}),
                  V6(1, 2),
                  V6(1, 1),
                  "192.0.2.2",
                  "192.0.2.1",
                  "2001:db8:1::2",
                  "2001:db8:1::1"};
const Side kSideB{pkg::tcpip::AddrFrom4({198, 51, 100, 2}),
                  pkg::tcpip::AddrFrom4({198, 51, 100, 1}),
                  V6(2, 2),
                  V6(2, 1),
                  "198.51.100.2",
                  "198.51.100.1",
                  "2001:db8:2::2",
                  "2001:db8:2::1"};

// The guest link with the guest's MAC filled in and an MTU of its own.
class SizedLink : public gl::GuestMACLink {
 public:
  SizedLink(std::shared_ptr<pkg::tcpip::stack::LinkEndpoint> inner, uint32_t mtu)
      : GuestMACLink(std::move(inner)), mtu_(mtu) {}
  uint32_t MTU() const override { return mtu_; }

 private:
  const uint32_t mtu_;
};

// Receives two datagrams on a multicast group and writes "payload ttl" per line to a file; a
// file named like it with ".ready" appears once the group is joined.
constexpr const char* kReceiver = R"(import socket, struct, sys
fam, group, port, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
ifindex = socket.if_nametoindex('tams0')
if fam == '4':
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(('', port))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(group) + socket.inet_aton(sys.argv[5]))
    s.setsockopt(socket.IPPROTO_IP, 12, 1)  # IP_RECVTTL
else:
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.bind(('', port))
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
                 socket.inet_pton(socket.AF_INET6, group) + struct.pack('@I', ifindex))
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVHOPLIMIT, 1)
open(out + '.ready', 'w').close()
s.settimeout(8)
lines = []
try:
    while len(lines) < 2:
        data, anc, flags, addr = s.recvmsg(2048, 64)
        ttl = [struct.unpack('@i', d[:4])[0] for (l, t, d) in anc]
        lines.append('%s %d' % (data.decode(), ttl[0] if ttl else -1))
except socket.timeout:
    pass
open(out, 'w').write(''.join(l + '\n' for l in lines))
)";

// Sends one datagram to a multicast group with the given TTL (hop limit) out of tams0.
constexpr const char* kSender = R"(import socket, struct, sys
fam, group, port, ttl, msg = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
if fam == '4':
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, ttl)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(sys.argv[6]))
    s.sendto(msg.encode(), (group, port))
else:
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, ttl)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, socket.if_nametoindex('tams0'))
    s.sendto(msg.encode(), (group, port, 0, 0))
)";

// Records the stack's multicast forwarding events.
class Recorder : public pkg::tcpip::stack::MulticastForwardingEventDispatcher {
 public:
  void OnMissingRoute(const pkg::tcpip::stack::MulticastPacketContext& ctx) override {
    std::lock_guard l(mu_);
    missing_.push_back(ctx);
  }
  void OnUnexpectedInputInterface(const pkg::tcpip::stack::MulticastPacketContext&,
                                  pkg::tcpip::NICID) override {}
  std::vector<pkg::tcpip::stack::MulticastPacketContext> Missing() {
    std::lock_guard l(mu_);
    return missing_;
  }

 private:
  std::mutex mu_;
  std::vector<pkg::tcpip::stack::MulticastPacketContext> missing_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Result {
  int status;
  std::string out;
};

class ForwardingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = gl::GuestNamespace::Create();
    if (!a) GTEST_SKIP() << "no guest namespace: " << a.error().message();
    auto b = gl::GuestNamespace::Create();
    if (!b) GTEST_SKIP() << "no guest namespace: " << b.error().message();
    if (a->Exec("true") != 0) GTEST_SKIP() << "cannot run commands in the namespace";
    if (a->Exec("sh -c 'command -v traceroute' >/dev/null") != 0) {
      GTEST_SKIP() << "traceroute is not installed";
    }
    a_ = std::make_unique<gl::GuestLink>(std::move(*a));
    b_ = std::make_unique<gl::GuestLink>(std::move(*b));
    ASSERT_TRUE(Readdress(a_->ns(), kSideA));
    ASSERT_TRUE(Readdress(b_->ns(), kSideB));

    pkg::tcpip::stack::Options o;
    o.NetworkProtocols = {ipv4::NewProtocol, ipv6::NewProtocol};
    s_ = pkg::tcpip::stack::Stack::New(std::move(o));
    ASSERT_FALSE(s_->CreateNIC(1, std::make_shared<SizedLink>(a_->link(), 1500)));
    ASSERT_FALSE(s_->CreateNIC(2, std::make_shared<SizedLink>(b_->link(), kFarMTU)));
    const std::pair<pkg::tcpip::NICID, const Side*> sides[] = {{1, &kSideA}, {2, &kSideB}};
    std::vector<pkg::tcpip::Route> routes;
    for (auto [nic, side] : sides) {
      ASSERT_FALSE(s_->AddProtocolAddress(nic, {ipv4::ProtocolNumber, {side->gw4, 24}}));
      ASSERT_FALSE(s_->AddProtocolAddress(nic, {ipv6::ProtocolNumber, {side->gw6, 64}}));
      routes.push_back({AddressWithPrefix{side->gw4, 24}.Subnet(), {}, nic});
      routes.push_back({AddressWithPrefix{side->gw6, 64}.Subnet(), {}, nic});
    }
    s_->SetRouteTable(routes);
    ASSERT_FALSE(s_->SetForwardingDefaultAndAllNICs(ipv4::ProtocolNumber, true));
    ASSERT_FALSE(s_->SetForwardingDefaultAndAllNICs(ipv6::ProtocolNumber, true));
  }

  void TearDown() override {
    if (s_) s_->Close();
    s_.reset();
    a_.reset();
    b_.reset();
  }

  // Moves the namespace from the guest link's addresses to `side`'s, the stack's NIC on that
  // link as its gateway and permanent neighbour.
  static bool Readdress(const gl::GuestNamespace& ns, const Side& side) {
    const std::string mac = gl::kStackMAC;
    const std::string cmds[] = {
        "ip -4 addr flush dev tams0",
        "ip -6 addr del fd07:b51a:cc66:f0::2/64 dev tams0",
        "ip addr add " + side.v4s + "/24 dev tams0",
        "ip -6 addr add " + side.v6s + "/64 dev tams0 nodad",
        "ip route replace default via " + side.gw4s + " dev tams0",
        "ip -6 route replace default via " + side.gw6s + " dev tams0",
        "ip neigh replace " + side.gw4s + " lladdr " + mac + " dev tams0 nud permanent",
        "ip -6 neigh replace " + side.gw6s + " lladdr " + mac + " dev tams0 nud permanent",
    };
    for (const auto& c : cmds) {
      if (ns.Exec(c) != 0) {
        ADD_FAILURE() << "failed: " << c;
        return false;
      }
    }
    return true;
  }

  // Runs `cmd` in the namespace and collects what it printed.
  static Result Run(const gl::GuestNamespace& ns, const std::string& cmd) {
    const std::string path = "/tmp/tams-fwd-" + std::to_string(getpid()) + ".out";
    // The namespace's shell discards the command's own output, so the command writes a file.
    const int status = ns.Exec("sh -c '" + cmd + " >" + path + " 2>&1'");
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    unlink(path.c_str());
    return {status, ss.str()};
  }

  // The hop addresses traceroute printed, one per line after its heading ("*" for none).
  static std::vector<std::string> Hops(const std::string& out) {
    std::vector<std::string> hops;
    std::istringstream in(out);
    std::string line;
    std::getline(in, line);  // "traceroute to ..."
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string n, addr;
      if (words >> n >> addr) hops.push_back(addr);
    }
    return hops;
  }

  std::unique_ptr<gl::GuestLink> a_, b_;
  std::unique_ptr<pkg::tcpip::stack::Stack> s_;
};

TEST_F(ForwardingTest, PingBothWays) {
  const struct {
    const char* name;
    bool from_a;
    std::string cmd;
  } cases[] = {
      {"v4 A to B", true, "ping -c 2 -i 0.2 -W 2 " + kSideB.v4s},
      {"v4 B to A", false, "ping -c 2 -i 0.2 -W 2 " + kSideA.v4s},
      {"v6 A to B", true, "ping -6 -c 2 -i 0.2 -W 2 " + kSideB.v6s},
      {"v6 B to A", false, "ping -6 -c 2 -i 0.2 -W 2 " + kSideA.v6s},
      // Fits the far link exactly: 1400 = 20 + 8 + 1372 and 40 + 8 + 1352.
      {"v4 largest unfragmented", true, "ping -c 1 -W 2 -M do -s 1372 " + kSideB.v4s},
      {"v6 largest unfragmented", true, "ping -6 -c 1 -W 2 -M do -s 1352 " + kSideB.v6s},
      // Without don't-fragment the stack cuts an IPv4 packet for the far link.
      {"v4 fragmented on the way", true, "ping -c 1 -W 2 -M dont -s 1450 " + kSideB.v4s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Run((c.from_a ? a_ : b_)->ns(), c.cmd);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(" 0% packet loss"), std::string::npos) << r.out;
  }
}

TEST_F(ForwardingTest, TracerouteShowsTheStackAsFirstHop) {
  const struct {
    const char* name;
    std::string cmd;
    std::vector<std::string> hops;
  } cases[] = {
      {"v4", "traceroute -n -N 1 -q 1 -w 2 -m 4 " + kSideB.v4s, {kSideA.gw4s, kSideB.v4s}},
      {"v6", "traceroute -6 -n -N 1 -q 1 -w 2 -m 4 " + kSideB.v6s, {kSideA.gw6s, kSideB.v6s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Run(a_->ns(), c.cmd);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Hops(r.out), c.hops) << r.out;
  }
}

TEST_F(ForwardingTest, TooLargeDontFragmentDrawsTheFarLinksMTU) {
  const struct {
    const char* name;
    std::string ping, reported, route;
  } cases[] = {
      {"v4 fragmentation needed", "ping -c 1 -W 2 -M do -s 1450 " + kSideB.v4s,
       "Frag needed and DF set (mtu = 1400)", "ip route get " + kSideB.v4s},
      {"v6 packet too big", "ping -6 -c 1 -W 2 -M do -s 1400 " + kSideB.v6s,
       "Packet too big: mtu=1400", "ip -6 route get " + kSideB.v6s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Run(a_->ns(), c.ping);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(c.reported), std::string::npos) << r.out;
    // The kernel took the stack's word for the path MTU.
    Result route = Run(a_->ns(), c.route);
    EXPECT_NE(route.out.find("mtu 1400"), std::string::npos) << route.out;
  }
}

TEST_F(ForwardingTest, MulticastWaitsForItsRouteThenFollowsIt) {
  const std::string dir = "/tmp/tams-fwd-mc-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/recv.py") << kReceiver;
  std::ofstream(dir + "/send.py") << kSender;
  const struct {
    const char* name;
    pkg::tcpip::NetworkProtocolNumber proto;
    std::string fam, group;
    Address groupAddr, src;
    std::string recvExtra, sendExtra;
  } cases[] = {
      {"v4", ipv4::ProtocolNumber, "4", "239.1.2.3", pkg::tcpip::AddrFrom4({239, 1, 2, 3}),
       kSideA.v4, " " + kSideB.v4s, " " + kSideA.v4s},
      {"v6", ipv6::ProtocolNumber, "6", "ff0e::123",
       pkg::tcpip::AddrFrom16({0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x23}),
       kSideA.v6, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<Recorder>();
    ASSERT_FALSE(s_->EnableMulticastForwardingForProtocol(c.proto, rec).err());
    ASSERT_FALSE(s_->SetNICMulticastForwarding(1, c.proto, true).err());

    const std::string out = dir + "/got" + c.fam;
    b_->ns().Spawn("python3 " + dir + "/recv.py " + c.fam + " " + c.group + " 5000 " + out +
                   c.recvExtra);
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(out + ".ready"); }));
    auto send = [&](const std::string& msg) {
      return a_->ns().Exec("python3 " + dir + "/send.py " + c.fam + " " + c.group + " 5000 5 " +
                           msg + c.sendExtra);
    };

    // No route yet: the datagram waits in the pending queue and the dispatcher hears of it.
    ASSERT_EQ(send("one"), 0);
    ASSERT_TRUE(Eventually([&] { return !rec->Missing().empty(); }));
    auto missing = rec->Missing();
    EXPECT_EQ(missing[0].SourceAndDestination.Source, c.src);
    EXPECT_EQ(missing[0].SourceAndDestination.Destination, c.groupAddr);
    EXPECT_EQ(missing[0].InputInterface, 1u);

    // The route sends the waiting datagram on, then the next one directly; each with one hop
    // less.
    ASSERT_FALSE(s_->AddMulticastRoute(c.proto, {c.src, c.groupAddr}, {1, {{2, 1}}}));
    ASSERT_EQ(send("two"), 0);
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(out); }, std::chrono::seconds(10)));
    EXPECT_EQ(ReadFile(out), "one 4\ntwo 4\n");
    EXPECT_EQ(rec->Missing().size(), 1u);
    ASSERT_FALSE(s_->DisableMulticastForwardingForProtocol(c.proto));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tests::forwarding
