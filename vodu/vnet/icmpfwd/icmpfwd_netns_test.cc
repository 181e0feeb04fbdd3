// The ICMP forwarder against Linux kernels on both sides. The guest is the kernel in a test
// namespace behind the guest link (tests/guestlink); the forwarder's host sockets live in a
// network namespace of this test process's own (made before any thread starts), which reaches
// an "outside" namespace only through a "router" namespace (tests/guestlink/outside.h). Needs
// root; skipped otherwise.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/network/ipv4/ipv4.h"
#include "pkg/tcpip/network/ipv6/ipv6.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/transport/icmp/endpoint.h"
#include "pkg/tcpip/transport/udp/protocol.h"
#include "tests/guestlink/guest_link.h"
#include "tests/guestlink/outside.h"
#include "vodu/vnet/icmpfwd/icmpfwd.h"
#include "vodu/vnet/netutil/netutil.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"

namespace vodu::vnet::icmpfwd {
namespace {

namespace tcpip = pkg::tcpip;
namespace stack = pkg::tcpip::stack;
namespace gl = tests::guestlink;
namespace pa = vodu::vnet::pellitonaddr;

// Why the namespaces could not be made; empty when they were.
std::string g_skip;
gl::Outside g_net;

int Sh(const std::string& cmd) { return std::system(("{ " + cmd + "; } >/dev/null 2>&1").c_str()); }

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Guest flows of the test's UDP relay: host socket local address -> guest address and port.
class FakeRegistry {
 public:
  void Add(const tcpip::Address& ip, uint16_t port, GuestFlow g) {
    std::lock_guard l(mu_);
    flows_[{ip.String(), port}] = std::move(g);
  }
  std::optional<GuestFlow> Lookup(const tcpip::Address& ip, uint16_t port) {
    std::lock_guard l(mu_);
    auto it = flows_.find({ip.String(), port});
    if (it == flows_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, uint16_t>, GuestFlow> flows_;
};

// Every case runs on both kinds of host socket.
class IcmpFwdNetnsTest : public ::testing::TestWithParam<platform::icmp::IcmpSocketChoice> {
 protected:
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    auto ns = gl::GuestNamespace::Create();
    if (!ns) GTEST_SKIP() << "cannot make the guest namespace: " << ns.error().message();
    gl_ = std::make_unique<gl::GuestLink>(std::move(*ns));
    if (gl_->ns().Exec("ping -V") != 0) GTEST_SKIP() << "ping is not installed (iputils-ping)";
    char dir[] = "/tmp/icmpfwdXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }

  // The stack of the network set-up on the guest link, with the forwarder's handlers installed
  // before the NIC exists.
  void StartStack() {
    stack::Options o;
    o.NetworkProtocols = {tcpip::network::ipv4::NewProtocol, tcpip::network::ipv6::NewProtocol};
    o.TransportProtocols = {tcpip::transport::icmp::NewProtocol4,
                            tcpip::transport::icmp::NewProtocol6,
                            tcpip::transport::udp::NewProtocol};
    s_ = stack::Stack::New(std::move(o));
    auto fwd = NewIcmpFwd(
        s_.get(), 1, pa::GuestIP4(), pa::GuestIP6(), pa::GatewayIP4(), pa::GatewayIP6(),
        {.lookup_external_conn = [this](const tcpip::Address& ip,
                                        uint16_t port) { return registry_.Lookup(ip, port); },
         .icmp_sockets = GetParam()});
    ASSERT_TRUE(fwd) << fwd.error().message();
    fwd_ = std::move(*fwd);
    fwd_->ProxyRequests();
    fwd_->MonitorReplies();
    ASSERT_FALSE(s_->CreateNIC(1, std::make_shared<gl::GuestMACLink>(gl_->link())));
    // The host NAT addresses are on the guest's link; the stack's link address stands for them
    // as it does for the gateway.
    for (const char* a : {"198.19.248.254", "fd07:b51a:cc66:f0::fe"}) {
      ASSERT_EQ(gl_->ns().Exec(std::string("ip neigh add ") + a + " lladdr " + gl::kStackMAC +
                               " dev tams0 nud permanent"),
                0);
    }
    ASSERT_FALSE(
        s_->AddProtocolAddress(1, {tcpip::header::IPv4ProtocolNumber, {pa::GatewayIP4(), 32}}));
    ASSERT_FALSE(
        s_->AddProtocolAddress(1, {tcpip::header::IPv6ProtocolNumber, {pa::GatewayIP6(), 128}}));
    ASSERT_FALSE(s_->SetSpoofing(1, true));
    ASSERT_FALSE(s_->SetPromiscuousMode(1, true));
    s_->SetRouteTable({{pa::LinkSubnet4(), {}, 1}, {pa::LinkSubnet6(), {}, 1}});
  }

  void TearDown() override {
    if (fwd_) (void)fwd_->Close();
    s_.reset();
    gl_.reset();
    if (!dir_.empty()) Sh("rm -rf " + dir_);
  }

  // Runs a command in the guest namespace; returns its exit status and output.
  std::pair<int, std::string> Guest(const std::string& cmd) {
    const std::string out = dir_ + "/out";
    const int st = gl_->ns().Exec("sh -c '{ " + cmd + "; } >" + out + " 2>&1'");
    return {st, Slurp(out)};
  }

  std::unique_ptr<gl::GuestLink> gl_;
  std::unique_ptr<stack::Stack> s_;
  std::unique_ptr<IcmpFwd> fwd_;
  FakeRegistry registry_;
  std::string dir_;
};

// The guest's pings reach the outside namespace and come back, with the guest's own identifiers
// (the guest's ping, on a raw socket, ignores replies with any other) and sequence numbers.
TEST_P(IcmpFwdNetnsTest, PingsToOutsideAreAnsweredThroughTheHostSocket) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  ASSERT_TRUE(fwd_->Forwarding4());
  ASSERT_TRUE(fwd_->Forwarding6());
  struct Case {
    const char* cmd;
  };
  const Case cases[] = {
      {"ping -c 3 -i 0.2 -W 2 203.0.113.7"},
      {"ping -6 -c 3 -i 0.2 -W 2 2001:db8:2::7"},
      // Larger than the guest link's MTU both ways: fragments to the stack, a reply to reassemble
      // from the host socket, and fragments back to the guest.
      {"ping -c 2 -i 0.2 -W 2 -s 3000 203.0.113.7"},
      {"ping -6 -c 2 -i 0.2 -W 2 -s 3000 2001:db8:2::7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto [st, out] = Guest(c.cmd);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find(" 0% packet loss"), std::string::npos) << out;
    EXPECT_EQ(out.find("DUP"), std::string::npos) << out;
    for (int seq = 1; seq <= 2; seq++) {
      EXPECT_NE(out.find("icmp_seq=" + std::to_string(seq) + " "), std::string::npos) << out;
    }
  }
}

// The stack answers the host NAT address itself; the forwarder writes nothing for it.
TEST_P(IcmpFwdNetnsTest, PingsToTheHostNatAddressAreAnsweredByTheStack) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  for (const char* cmd :
       {"ping -c 2 -i 0.2 -W 2 198.19.248.254", "ping -6 -c 2 -i 0.2 -W 2 fd07:b51a:cc66:f0::fe"}) {
    SCOPED_TRACE(cmd);
    auto [st, out] = Guest(cmd);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find(" 0% packet loss"), std::string::npos) << out;
  }
}

// TTL and hop limit pass through: with 1 the router's kernel answers time exceeded, which comes
// back on the raw socket or the ping socket's error queue and reaches the guest from the router's address. Errors
// of unreachable destinations come from the router, or, where this namespace has no route at
// all, from the gateway (the write fails).
TEST_P(IcmpFwdNetnsTest, ErrorsReachTheGuestFromWhoeverSentThem) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  struct Case {
    const char* cmd;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"ping -c 2 -i 0.3 -W 2 -t 1 203.0.113.7",
       {"From 198.51.100.2 icmp_seq=1 Time to live exceeded"}},
      {"ping -6 -c 2 -i 0.3 -W 2 -t 1 2001:db8:2::7",
       {"From 2001:db8:1::2 icmp_seq=1 Time exceeded: Hop limit"}},
      // The second hop is the destination: TTL 2 is enough.
      {"ping -c 1 -W 2 -t 2 203.0.113.7", {"1 received"}},
      // Nobody answers the router's neighbour solicitations for these.
      {"ping -c 1 -W 3 203.0.113.99",
       {"From 198.51.100.2 icmp_seq=1 Destination Host Unreachable"}},
      {"ping -6 -c 1 -W 3 2001:db8:2::99",
       {"From 2001:db8:1::2 icmp_seq=1 Destination unreachable: Address unreachable"}},
      {"ping -6 -c 1 -W 2 2001:db8:3::1",
       {"From 2001:db8:1::2 icmp_seq=1 Destination unreachable: No route"}},
      {"ping -c 1 -W 2 192.0.2.1", {"From 198.19.248.1 icmp_seq=1 Destination Net Unreachable"}},
      {"ping -6 -c 1 -W 2 2001:db8:4::1",
       {"From fd07:b51a:cc66:f0::1 icmp_seq=1 Destination unreachable: No route"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto [st, out] = Guest(c.cmd);
    for (const std::string& w : c.want) EXPECT_NE(out.find(w), std::string::npos) << out;
  }
}

// An echo responder for the outside namespace that answers each request 300 ms late.
constexpr const char* kSlowResponder = R"(import socket, struct, sys, threading, time
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
open(sys.argv[1], "w").close()
def answer(m, addr):
    time.sleep(0.3)
    m[0] = 0
    m[2:4] = b"\0\0"
    if len(m) % 2:
        m.append(0)
    c = sum(struct.unpack("!%dH" % (len(m) // 2), m))
    c = (c >> 16) + (c & 0xffff)
    c += c >> 16
    m[2:4] = struct.pack("!H", ~c & 0xffff)
    s.sendto(bytes(m), addr)
while True:
    data, addr = s.recvfrom(65535)
    m = bytearray(data[(data[0] & 15) * 4:])
    if len(m) >= 8 and m[0] == 8:
        threading.Thread(target=answer, args=(m, addr)).start()
)";

// A ping from a source outside the link is not sent out, and it does not take the reply of the
// guest's own ping elsewhere: the spoofed request reaches the forwarder while the guest's own
// reply is still on its way.
TEST_P(IcmpFwdNetnsTest, SpoofedSourcesNeitherLeaveNorRedirectReplies) {
  if (gl_->ns().Exec("python3 -c pass") != 0) GTEST_SKIP() << "python3 is not installed";
  ASSERT_NO_FATAL_FAILURE(StartStack());
  ASSERT_EQ(gl_->ns().Exec("ip addr add 192.0.2.50/32 dev tams0"), 0);
  const std::string ox = "ip netns exec " + g_net.outside + " ";
  const std::string py = dir_ + "/slow.py";
  std::ofstream(py) << kSlowResponder;
  ASSERT_EQ(Sh(ox + "sysctl -qw net.ipv4.icmp_echo_ignore_all=1"), 0);
  const std::string pidfile = dir_ + "/slow.pid";
  const std::string ready = dir_ + "/slow.ready";
  std::system((ox + "timeout 20 sh -c 'echo $$ >" + pidfile + "; exec python3 " + py + " " + ready +
               "' >/dev/null 2>&1 &")
                  .c_str());
  // Started (and its socket open) only once it says so: python can be slow to start on a
  // loaded machine.
  for (int i = 0; i < 200 && access(ready.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(access(ready.c_str(), F_OK), 0) << "the responder did not start";
  const pid_t responder = std::atoi(Slurp(pidfile).c_str());
  ASSERT_GT(responder, 0);
  const std::string late = dir_ + "/late";
  auto [st, out] = Guest("ping -c 1 -W 3 203.0.113.7 >" + late +
                         " & sleep 0.1; ping -c 1 -W 1 -I 192.0.2.50 203.0.113.7; wait");
  const std::string own = Slurp(late);
  kill(responder, SIGTERM);
  Sh(ox + "sysctl -qw net.ipv4.icmp_echo_ignore_all=0");
  EXPECT_NE(own.find("1 received"), std::string::npos) << own;
  EXPECT_NE(out.find("0 received"), std::string::npos) << out;
}

// A guest UDP datagram to a closed port outside: the test's relay sends it from a host socket,
// the outside kernel answers port unreachable, the relay hands its socket to the forwarder, and
// the guest's own connected socket sees the refusal.
TEST_P(IcmpFwdNetnsTest, PortUnreachableAboutAGuestUdpFlowReachesTheGuestSocket) {
  if (gl_->ns().Exec("python3 -c pass") != 0) GTEST_SKIP() << "python3 is not installed";
  ASSERT_NO_FATAL_FAILURE(StartStack());
  std::mutex mu;
  std::vector<base::UniqueFd> socks;  // guarded by mu
  std::vector<std::thread> waiters;   // guarded by mu
  std::atomic<int> forwarded{0};
  s_->SetTransportProtocolHandler(17, [&](const stack::TransportEndpointID& id,
                                          stack::PacketBuffer* pkt) {
    const bool v4 = id.LocalAddress.Len() == 4;
    base::UniqueFd fd(::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    setsockopt(fd.get(), v4 ? SOL_IP : SOL_IPV6, v4 ? IP_RECVERR : IPV6_RECVERR, &on, sizeof on);
    sockaddr_storage to{};
    socklen_t to_len = 0;
    if (v4) {
      auto* a = reinterpret_cast<sockaddr_in*>(&to);
      a->sin_family = AF_INET;
      a->sin_port = htons(id.LocalPort);
      std::memcpy(&a->sin_addr, id.LocalAddress.AsSlice().data(), 4);
      to_len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&to);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(id.LocalPort);
      std::memcpy(&a->sin6_addr, id.LocalAddress.AsSlice().data(), 16);
      to_len = sizeof *a;
    }
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&to), to_len) != 0) return false;
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &local_len);
    const uint16_t local_port = ntohs(v4 ? reinterpret_cast<sockaddr_in*>(&local)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    registry_.Add(netutil::AddrFromNetip(local), local_port, {id.RemoteAddress, id.RemotePort});
    std::vector<uint8_t> payload = pkt->Data().AsRange().ToSlice();
    (void)send(fd.get(), payload.data(), payload.size(), MSG_DONTWAIT);
    const int raw = fd.get();
    std::lock_guard l(mu);
    socks.push_back(std::move(fd));
    waiters.emplace_back([this, raw, &forwarded] {
      pollfd p{raw, 0, 0};
      if (poll(&p, 1, 3000) == 1 && (p.revents & POLLERR)) {
        fwd_->ForwardUdpErrors(raw);
        forwarded++;
      }
    });
    return true;
  });
  struct Case {
    const char* family;
    const char* addr;
  };
  for (const Case& c : {Case{"AF_INET", "203.0.113.7"}, Case{"AF_INET6", "2001:db8:2::7"}}) {
    SCOPED_TRACE(c.addr);
    const std::string py = std::string("import socket\n") + "s = socket.socket(socket." + c.family +
                           ", socket.SOCK_DGRAM)\n" + "s.connect((\"" + c.addr + "\", 9))\n" +
                           "s.settimeout(3)\n" + "s.send(b\"hello\")\n" + "try:\n" +
                           "    s.recv(100)\n" + "    print(\"answered\")\n" +
                           "except ConnectionRefusedError:\n" + "    print(\"refused\")\n" +
                           "except socket.timeout:\n" + "    print(\"timeout\")\n";
    const std::string file = dir_ + "/udp.py";
    std::ofstream(file) << py;
    auto [st, out] = Guest("python3 " + file);
    EXPECT_EQ(out, "refused\n");
  }
  s_->SetTransportProtocolHandler(17, nullptr);
  std::lock_guard l(mu);
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(forwarded.load(), 2);
}

// Where the host allows no unprivileged ICMP sockets the forwarder runs without them: one log
// line, no forwarding, and the stack still answers the host NAT address.
// Only ping sockets depend on the group range.
class IcmpFwdPingSocketTest : public IcmpFwdNetnsTest {};

TEST_P(IcmpFwdPingSocketTest, WithoutIcmpSocketsOnlyTheHostNatAddressAnswers) {
  ASSERT_EQ(Sh("sysctl -qw net.ipv4.ping_group_range='1 0'"), 0);
  auto sink = std::make_shared<base::MemoryLogSink>();
  base::DefaultLogger().SetSink(sink);
  StartStack();
  base::DefaultLogger().SetSink(nullptr);
  ASSERT_EQ(Sh("sysctl -qw net.ipv4.ping_group_range='0 2147483647'"), 0);
  ASSERT_TRUE(fwd_);
  EXPECT_FALSE(fwd_->Forwarding4());
  EXPECT_FALSE(fwd_->Forwarding6());
  const std::vector<std::string> lines = sink->lines();
  ASSERT_EQ(lines.size(), 1u) << sink->text();
  EXPECT_NE(lines[0].find("ICMP forwarding off"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("family=\"IPv4 IPv6\""), std::string::npos) << lines[0];
  auto [st, out] = Guest("ping -c 1 -W 2 198.19.248.254");
  EXPECT_EQ(st, 0) << out;
  auto [st2, out2] = Guest("ping -c 1 -W 1 203.0.113.7");
  EXPECT_NE(st2, 0) << out2;
}

std::string ChoiceName(const ::testing::TestParamInfo<platform::icmp::IcmpSocketChoice>& i) {
  return i.param == platform::icmp::IcmpSocketChoice::kRaw ? "Raw" : "Ping";
}

INSTANTIATE_TEST_SUITE_P(Sockets, IcmpFwdNetnsTest,
                         ::testing::Values(platform::icmp::IcmpSocketChoice::kRaw,
                                           platform::icmp::IcmpSocketChoice::kPing),
                         ChoiceName);
INSTANTIATE_TEST_SUITE_P(Sockets, IcmpFwdPingSocketTest,
                         ::testing::Values(platform::icmp::IcmpSocketChoice::kPing), ChoiceName);

}  // namespace
}  // namespace vodu::vnet::icmpfwd

// The forwarder's host sockets must reach only the test's namespaces: the whole process moves to
// a network namespace of its own before any thread starts.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using vodu::vnet::icmpfwd::g_skip;
  if (geteuid() != 0) {
    g_skip = "needs root for network namespaces";
  } else if (unshare(CLONE_NEWNET) != 0) {
    g_skip = "cannot make a network namespace";
  } else if (std::system("ip -V >/dev/null 2>&1") != 0) {
    g_skip = "iproute2 is not installed";
  } else {
    g_skip = tests::guestlink::MakeOutside(&vodu::vnet::icmpfwd::g_net);
  }
  vodu::vnet::icmpfwd::SetHostNatAddresses();
  const int rc = RUN_ALL_TESTS();
  tests::guestlink::RemoveOutside(vodu::vnet::icmpfwd::g_net);
  return rc;
}
