// The UDP forwarding against the Linux kernel as the guest (tests/guestlink): the kernel in a
// test namespace is 198.19.248.2 / fd07:b51a:cc66:f0::2 behind the guest link, the stack on the
// other end carries the relay, and the host side is this machine's loopback (dnsmasq, socat and
// the test's own sockets). Needs root; skips where the namespace cannot be made.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/network/ipv4/ipv4.h"
#include "pkg/tcpip/network/ipv6/ipv6.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/transport/udp/protocol.h"
#include "tests/guestlink/guest_link.h"
#include "vodu/vnet/udpfwd/udpfwd.h"
#include "vodu/vnet/udpfwd/udpfwd_test_util.h"

namespace vodu::vnet::udpfwd {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::HostPeer;
namespace tcpip = pkg::tcpip;
namespace gl = tests::guestlink;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A port free on the host's loopback in both families.
uint16_t FreePort() {
  for (;;) {
    HostPeer a(false);
    HostPeer b(true, a.port());
    if (b.ok()) return a.port();
  }
}

// Whether `port` can be bound now with `type` (SOCK_STREAM or SOCK_DGRAM) on 127.0.0.1 and ::1.
bool Bindable(int type, uint16_t port) {
  for (bool v6 : {false, true}) {
    int fd = socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int rc;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    close(fd);
    if (rc != 0) return false;
  }
  return true;
}

// A port for a server that listens on both TCP and UDP of the loopback (dnsmasq). It lies below
// the kernel's ephemeral range: tests that hold thousands of loopback connections at once take
// most of that range as source ports, where a TCP bind then fails although UDP is free.
uint16_t FreeServerPort() {
  unsigned low = 32768;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range >> low;
  if (low <= 11000) low = 32768;
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<unsigned> pick(10000, low - 1);
  for (int i = 0; i < 1000; ++i) {
    const auto port = static_cast<uint16_t>(pick(rng));
    if (Bindable(SOCK_STREAM, port) && Bindable(SOCK_DGRAM, port)) return port;
  }
  return FreePort();
}

class UDPForwardKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = gl::GuestNamespace::Create();
    if (!ns) GTEST_SKIP() << "cannot make the guest namespace: " << ns.error().message();
    gl_ = std::make_unique<gl::GuestLink>(std::move(*ns));
    if (gl_->ns().Exec("sh -c 'command -v socat >/dev/null'") != 0) {
      GTEST_SKIP() << "socat is not installed";
    }
    // The host NAT addresses are on the guest's link: the stack stands behind them.
    for (const char* a : {"198.19.248.254", "fd07:b51a:cc66:f0::fe"}) {
      ASSERT_EQ(gl_->ns().Exec(std::string("ip neigh add ") + a + " lladdr " + gl::kStackMAC +
                               " dev tams0 nud permanent"),
                0);
    }
    tcpip::stack::Options o;
    o.NetworkProtocols = {tcpip::network::ipv4::NewProtocol, tcpip::network::ipv6::NewProtocol};
    o.TransportProtocols = {tcpip::transport::udp::NewProtocol};
    if (fake_clock_) {
      clock_ = std::make_shared<tcpip::FakeClock>();
      o.Clock = clock_;
    } else {
      o.Clock = std::shared_ptr<tcpip::Clock>(tcpip::NewStdClock());
    }
    s_ = tcpip::stack::Stack::New(std::move(o));
    ASSERT_FALSE(s_->CreateNIC(1, std::make_shared<gl::GuestMACLink>(gl_->link())));
    ASSERT_FALSE(
        s_->AddProtocolAddress(1, {tcpip::header::IPv4ProtocolNumber, {gl::StackIPv4(), 24}}));
    ASSERT_FALSE(
        s_->AddProtocolAddress(1, {tcpip::header::IPv6ProtocolNumber, {gl::StackIPv6(), 64}}));
    s_->SetRouteTable({{tcpip::AddressWithPrefix{gl::StackIPv4(), 24}.Subnet(), {}, 1},
                       {tcpip::AddressWithPrefix{gl::StackIPv6(), 64}.Subnet(), {}, 1}});
    ASSERT_FALSE(s_->SetPromiscuousMode(1, true));
    ASSERT_FALSE(s_->SetSpoofing(1, true));
    auto r = Relay::New(s_.get());
    ASSERT_TRUE(r) << r.error().message();
    relay_ = std::move(*r);
    fwd_ = tcpip::transport::udp::NewForwarder(s_.get(), relay_->FlowHandler());
    s_->SetTransportProtocolHandler(17, fwd_->Handler());
  }

  void TearDown() override {
    for (const std::string& pid : pids_) {
      (void)std::system(("kill $(cat " + pid + ") 2>/dev/null").c_str());
    }
    if (s_) s_->SetTransportProtocolHandler(17, nullptr);
    if (relay_) relay_->Close();
    if (s_) {
      s_->Close();
      s_->Wait();
    }
    s_.reset();
    gl_.reset();
    for (const std::string& f : files_) std::remove(f.c_str());
  }

  std::string Temp(const std::string& tag) {
    std::string p = "/tmp/tams-udpfwd-" + tag + "-" + std::to_string(getpid());
    files_.push_back(p);
    std::remove(p.c_str());
    return p;
  }

  // Runs `cmd` in the guest namespace under sh.
  int Guest(const std::string& cmd) { return gl_->ns().Exec("sh -c \"" + cmd + "\""); }
  void GuestSpawn(const std::string& cmd) { gl_->ns().Spawn("sh -c \"" + cmd + "\""); }

  bool fake_clock_ = false;  // the stack (and so the relay) on a FakeClock
  std::shared_ptr<tcpip::FakeClock> clock_;
  std::unique_ptr<gl::GuestLink> gl_;
  std::unique_ptr<tcpip::stack::Stack> s_;
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<tcpip::transport::udp::Forwarder> fwd_;
  std::vector<std::string> files_, pids_;
};

// dig in the guest asks the host NAT address; dnsmasq on the host's loopback answers.
TEST_F(UDPForwardKernelTest, DigAtTheHostNatAddressReachesDnsmasqOnLoopback) {
  if (std::system("command -v dnsmasq >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "dnsmasq is not installed (dnsmasq-base)";
  }
  if (Guest("command -v dig >/dev/null") != 0) GTEST_SKIP() << "dig is not installed";
  // dnsmasq also listens on TCP at the port, which another test may take between the check and
  // dnsmasq's bind: a port it cannot bind is tried again with another one.
  const std::string pid = Temp("dnsmasq.pid");
  uint16_t port = 0;
  int rc = -1;
  for (int attempt = 0; attempt < 5 && rc != 0; ++attempt) {
    port = FreeServerPort();
    rc = std::system(("dnsmasq --conf-file=/dev/null --no-resolv --no-hosts "
                      "--bind-interfaces --listen-address=127.0.0.1 --listen-address=::1 "
                      "--port=" +
                      std::to_string(port) +
                      " --address=/relay.test/192.0.2.77 --user=root --pid-file=" + pid)
                         .c_str());
  }
  ASSERT_EQ(rc, 0);
  pids_.push_back(pid);
  struct Case {
    const char* name;
    const char* dig;
  } cases[] = {
      {"IPv4", "dig @198.19.248.254"},
      {"IPv6", "dig -6 @fd07:b51a:cc66:f0::fe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Temp(std::string("dig-") + c.name);
    const int dig_rc = Guest(std::string(c.dig) + " -p " + std::to_string(port) +
                             " relay.test A +short +time=2 +tries=2 > " + out);
    EXPECT_EQ(dig_rc, 0);
    EXPECT_EQ(ReadFile(out), "192.0.2.77\n");
  }
  EXPECT_GE(relay_->GetStats().flows_started, 2u);
}

// A datagram from the guest's port P leaves the host from port P when it is free and from
// another one when it is taken; the registry names the guest's address and P either way, and
// the host's reply reaches the guest's connected socket.
TEST_F(UDPForwardKernelTest, GuestSourcePortIsKeptWhenFree) {
  for (bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "taken" : "free");
    HostPeer server(false);
    const uint16_t guest_port = FreePort();
    std::unique_ptr<HostPeer> holder;
    if (taken) holder = std::make_unique<HostPeer>(false, guest_port);
    const std::string out = Temp(std::string("reply-") + (taken ? "taken" : "free"));
    GuestSpawn("(echo hello; sleep 3) | timeout 10 socat -t 3 - UDP4:198.19.248.254:" +
               std::to_string(server.port()) + ",sourceport=" + std::to_string(guest_port) + " > " +
               out);
    auto d = server.Receive(5s);
    ASSERT_TRUE(d) << "nothing reached the host";
    EXPECT_EQ(d->data, "hello\n");
    if (taken) {
      EXPECT_NE(d->from.port, guest_port);
    } else {
      EXPECT_EQ(d->from.port, guest_port);
    }
    auto owner = LookupExternalConn(d->from);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->String(), "198.19.248.2:" + std::to_string(guest_port));
    ASSERT_TRUE(server.SendTo("world\n", d->from));
    EXPECT_TRUE(Eventually([&] { return ReadFile(out) == "world\n"; }, 5s))
        << "the guest got: \"" << ReadFile(out) << "\"";
  }
}

// The guest's TTL (hop limit) is the one the host datagram carries.
TEST_F(UDPForwardKernelTest, GuestTTLReachesTheHostSocket) {
  struct Case {
    const char* name;
    bool v6;
    const char* to;
    const char* option;
  } cases[] = {
      {"IPv4", false, "UDP4-SENDTO:198.19.248.254:", "ip-ttl"},
      {"IPv6", true, "UDP6-SENDTO:[fd07:b51a:cc66:f0::fe]:", "ipv6-unicast-hops"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostPeer server(c.v6);
    const uint16_t guest_port = FreePort();
    for (int ttl : {3, 1, 2, 64, 9}) {
      SCOPED_TRACE(ttl);
      ASSERT_EQ(Guest("echo ttl | socat -u - " + std::string(c.to) + std::to_string(server.port()) +
                      ",sourceport=" + std::to_string(guest_port) + "," + c.option + "=" +
                      std::to_string(ttl)),
                0);
      auto d = server.Receive(5s);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->ttl, ttl);
      EXPECT_EQ(d->from.port, guest_port) << "not one flow";
    }
  }
}

// A host forward from the host's loopback to socat in the guest: two host clients each get
// their own answers, also after the guest answered an early datagram with port unreachable
// (socat not listening yet).
TEST_F(UDPForwardKernelTest, HostForwardReachesSocatForEachClient) {
  struct Case {
    const char* name;
    bool v6;
    const char* listen;
    const char* target;
    const char* socat;
  } cases[] = {
      {"IPv4", false, "127.0.0.1:0", "198.19.248.2:7777",
       "UDP4-RECVFROM:7777,bind=198.19.248.2,fork"},
      {"IPv6", true, "[::1]:0", "[fd07:b51a:cc66:f0::2]:7778",
       "UDP6-RECVFROM:7778,bind=[fd07:b51a:cc66:f0::2],fork"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fwd = relay_->StartUDPHostForward(c.listen, c.v6 ? "198.19.248.2:9" : c.target,
                                           c.v6 ? c.target : "[fd07:b51a:cc66:f0::2]:9");
    ASSERT_TRUE(fwd) << fwd.error().message();
    const UDPAddr at = (*fwd)->LocalAddr();
    HostPeer a(c.v6), b(c.v6);
    // Nothing listens yet: the kernel answers port unreachable.
    ASSERT_TRUE(a.SendTo("early", at));
    EXPECT_FALSE(a.Receive(300ms));
    GuestSpawn(std::string("timeout 20 socat -T 2 ") + c.socat + " EXEC:cat");
    bool a_ok = false, b_ok = false;
    for (int i = 0; i < 40 && !(a_ok && b_ok); i++) {
      if (!a_ok) {
        ASSERT_TRUE(a.SendTo("client a", at));
      }
      if (!b_ok) {
        ASSERT_TRUE(b.SendTo("client b", at));
      }
      for (HostPeer* p : {&a, &b}) {
        bool& ok = p == &a ? a_ok : b_ok;
        if (ok) continue;
        while (auto d = p->Receive(100ms)) {
          EXPECT_EQ(d->data, p == &a ? "client a" : "client b") << "a reply went astray";
          EXPECT_EQ(d->from, at);
          ok = true;
        }
      }
    }
    EXPECT_TRUE(a_ok) << "client a got no answer";
    EXPECT_TRUE(b_ok) << "client b got no answer";
    EXPECT_EQ((*fwd)->Clients(), 2u);
    ASSERT_TRUE((*fwd)->Close());
  }
}

// The stack and the relay on a fake clock, so that the idle limit passes in no time.
class UDPForwardIdleKernelTest : public UDPForwardKernelTest {
 protected:
  UDPForwardIdleKernelTest() { fake_clock_ = true; }
};

// A flow of the guest's socket ends 30 s after its last datagram in either direction: a reply
// at 29 s keeps it, and once it ended the registry forgets its host socket and the guest's next
// datagram opens a new one.
TEST_F(UDPForwardIdleKernelTest, FlowEndsThirtySecondsAfterItsLastDatagram) {
  HostPeer server(false);
  const uint16_t guest_port = FreePort();
  const std::string out = Temp("idle");
  // One guest socket for the whole test, sending each line the test writes into the FIFO and
  // printing what comes back.
  const std::string fifo = Temp("idle-fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  GuestSpawn("timeout 20 socat -t 1 - UDP4:198.19.248.254:" + std::to_string(server.port()) +
             ",sourceport=" + std::to_string(guest_port) + " < " + fifo + " > " + out);
  base::UniqueFd lines(open(fifo.c_str(), O_WRONLY | O_CLOEXEC));  // waits for socat
  ASSERT_TRUE(lines.valid());
  ASSERT_EQ(write(lines.get(), "one\n", 4), 4);
  auto d = server.Receive(5s);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->data, "one\n");
  ASSERT_TRUE(LookupExternalConn(d->from));

  clock_->Advance(29s);
  ASSERT_TRUE(server.SendTo("reply at 29 s\n", d->from));
  ASSERT_TRUE(Eventually([&] { return ReadFile(out) == "reply at 29 s\n"; }))
      << "the guest got: \"" << ReadFile(out) << "\"";
  clock_->Advance(29s);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(LookupExternalConn(d->from)) << "ended 29 s after the reply";

  clock_->Advance(2s);
  EXPECT_TRUE(Eventually([&] { return !LookupExternalConn(d->from); }))
      << "the registry still knows the flow";
  EXPECT_TRUE(Eventually([&] { return relay_->GetStats().flows_open == 0; }));
  // What the host sends to the old socket reaches nobody now.
  ASSERT_TRUE(server.SendTo("too late\n", d->from));

  ASSERT_EQ(write(lines.get(), "two\n", 4), 4);
  auto again = server.Receive(5s);
  ASSERT_TRUE(again) << "the guest's next datagram did not get through";
  EXPECT_EQ(again->data, "two\n");
  EXPECT_EQ(relay_->GetStats().flows_started, 2u);
  lines.reset();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ReadFile(out), "reply at 29 s\n");
}

// A forward of a privileged loopback port listens on the wildcard and serves loopback clients
// only. Run in a network namespace of this test's own (on one thread), where 192.0.2.1 is an
// address of its loopback device but not a loopback address.
TEST_F(UDPForwardKernelTest, LoopbackOnlyForwardRejectsOtherClients) {
  GuestSpawn("timeout 20 socat -T 2 UDP4-RECVFROM:7000,bind=198.19.248.2,fork EXEC:cat");
  auto sink = std::make_shared<base::MemoryLogSink>();
  base::DefaultLogger().SetSink(sink);
  std::string failure;
  bool loopback_answered = false;
  size_t clients_after_outsider = 99;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      failure = "unshare(CLONE_NEWNET) failed";
      return;
    }
    // Children of this thread share its namespace.
    if (std::system("ip link set lo up && ip addr add 192.0.2.1/32 dev lo") != 0) {
      failure = "cannot configure the test namespace";
      return;
    }
    auto fwd = relay_->StartUDPHostForward("127.0.0.1:853", "198.19.248.2:7000",
                                           "[fd07:b51a:cc66:f0::2]:7000");
    if (!fwd) {
      failure = fwd.error().message();
      return;
    }
    UDPAddr outside_addr{{192, 0, 2, 1}, 0};
    base::UniqueFd outsider(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_storage ss;
    socklen_t len = internal::ToSockaddr(outside_addr, &ss);
    ::bind(outsider.get(), reinterpret_cast<sockaddr*>(&ss), len);
    len = internal::ToSockaddr(UDPAddr{{192, 0, 2, 1}, 853}, &ss);
    for (int i = 0; i < 100; i++) {
      ::sendto(outsider.get(), "outsider", 8, 0, reinterpret_cast<sockaddr*>(&ss), len);
    }
    std::this_thread::sleep_for(200ms);
    clients_after_outsider = (*fwd)->Clients();
    HostPeer local(false);
    for (int i = 0; i < 40 && !loopback_answered; i++) {
      local.SendTo("insider", UDPAddr{{127, 0, 0, 1}, 853});
      auto d = local.Receive(150ms);
      loopback_answered = d && d->data == "insider";
    }
    (void)(*fwd)->Close();
  });
  t.join();
  base::DefaultLogger().SetSink(base::StderrLogSink());
  ASSERT_EQ(failure, "");
  EXPECT_EQ(clients_after_outsider, 0u);
  EXPECT_NE(sink->text().find("UDP dial failed: rejecting connection from non-loopback address "
                              "192.0.2.1:"),
            std::string::npos)
      << sink->text();
  EXPECT_TRUE(loopback_answered);
  // One line per refused datagram, but not more than the log takes in a second or two.
  size_t rejections = 0;
  for (const std::string& line : sink->lines()) {
    if (line.find("rejecting connection") != std::string::npos) rejections++;
  }
  EXPECT_GE(rejections, 1u);
  EXPECT_LE(rejections, 40u) << "the log was flooded";
}

}  // namespace
}  // namespace vodu::vnet::udpfwd
