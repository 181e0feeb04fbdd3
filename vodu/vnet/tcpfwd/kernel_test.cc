// The TCP forwarding with the Linux kernel as the guest: a test namespace on a TAP device
// (198.19.248.2, default route through the stack at 198.19.248.1) and real programs in it (curl,
// nc, python3). The forwarder's own dials run in a second namespace of the test's ("service"),
// joined by a veth pair to a third ("outside", 203.0.113.7); the service namespace's loopback
// stands for this host's. Needs root; skips otherwise.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/network/ipv4/ipv4.h"
#include "pkg/tcpip/network/ipv6/ipv6.h"
#include "pkg/tcpip/stack/nic.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/transport/tcp/protocol.h"
#include "tests/guestlink/guest_link.h"
#include "tests/support/wait.h"
#include "vodu/vnet/dglink/dglink.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"
#include "vodu/vnet/relay/pump.h"
#include "vodu/vnet/tcpfwd/hostfwd.h"
#include "vodu/vnet/tcpfwd/nat.h"
#include "vodu/vnet/tcpfwd/tcpfwd_test_util.h"
#include "vodu/vnet/tcpfwd/unixnat.h"

namespace vodu::vnet::tcpfwd {
namespace {

namespace tcpip = pkg::tcpip;
namespace tcp = pkg::tcpip::transport::tcp;
using testing::AcceptWithin;
using testing::ConnectTo;
using testing::ListenOn;
using testing::ReadFile;
using testing::ReadToEnd;
using testing::TestNetns;
using testing::WriteAll;
using tests::guestlink::GuestLink;
using tests::guestlink::GuestNamespace;
using tests::support::Eventually;

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

class TcpFwdKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = GuestNamespace::Create();
    if (!ns) GTEST_SKIP() << "cannot make the guest namespace: " << ns.error().message();
    gl_ = std::make_unique<GuestLink>(std::move(*ns));
    for (const char* tool : {"curl", "nc", "python3"}) {
      if (Guest(std::string("sh -c 'command -v ") + tool + " >/dev/null'") != 0) {
        GTEST_SKIP() << tool << " is not installed";
      }
    }
    // The guest reaches the host NAT address on its link, like the VM does.
    ASSERT_EQ(Guest("ip neigh add 198.19.248.254 lladdr " +
                    std::string(tests::guestlink::kStackMAC) + " dev tams0 nud permanent"),
              0);
    svc_ = std::make_unique<TestNetns>("s");
    out_ = std::make_unique<TestNetns>("o");
    ASSERT_TRUE(svc_->ok() && out_->ok());
    ASSERT_EQ(svc_->Ip("link add v0 type veth peer name v1 netns " + out_->name()), 0);
    ASSERT_EQ(svc_->Ip("addr add 203.0.113.1/24 dev v0"), 0);
    ASSERT_EQ(svc_->Ip("link set v0 up"), 0);
    ASSERT_EQ(out_->Ip("addr add 203.0.113.7/24 dev v1"), 0);
    ASSERT_EQ(out_->Ip("link set v1 up"), 0);
    // Destinations whose dials fail in each of the ways the guest must be told apart.
    ASSERT_EQ(svc_->Ip("route add unreachable 198.51.100.1/32"), 0);
    ASSERT_EQ(svc_->Ip("route add blackhole 198.51.100.2/32"), 0);
    has_iptables_ = out_->Exec("iptables -A INPUT -p tcp --dport 81 -j DROP 2>/dev/null") == 0;

    tcpip::stack::Options o;
    o.NetworkProtocols = {tcpip::network::ipv4::NewProtocol, tcpip::network::ipv6::NewProtocol};
    o.TransportProtocols = {tcp::NewProtocol({.processors = 2})};
    s_ = tcpip::stack::Stack::New(std::move(o));
    ASSERT_FALSE(s_->CreateNIC(1, std::make_shared<tests::guestlink::GuestMACLink>(gl_->link())));
    ASSERT_FALSE(s_->AddProtocolAddress(
        1, {tcpip::header::IPv4ProtocolNumber, {tests::guestlink::StackIPv4(), 24}}));
    ASSERT_FALSE(s_->AddProtocolAddress(
        1, {tcpip::header::IPv6ProtocolNumber, {tests::guestlink::StackIPv6(), 64}}));
    ASSERT_FALSE(s_->SetPromiscuousMode(1, true));
    ASSERT_FALSE(s_->SetSpoofing(1, true));
    s_->SetRouteTable(
        {{tcpip::AddressWithPrefix{tcpip::AddrFrom4({0, 0, 0, 0}), 0}.Subnet(), {}, 1},
         {tcpip::AddressWithPrefix{tcpip::AddrFrom16({}), 0}.Subnet(), {}, 1}});
  }

  // The forwarder, made inside the service namespace so that its loops dial from there.
  void StartForwarder(TcpForwarderOptions extra = {}) {
    extra.host_nat4 = pellitonaddr::HostNatIP4();
    extra.host_nat6 = pellitonaddr::HostNatIP6();
    extra.clock = &clock_;
    tcpip::stack::Stack* s = s_.get();
    extra.inject_dest_unreachable4 = [this, s](tcpip::stack::PacketBuffer* pkt, uint8_t code) {
      {
        std::lock_guard<std::mutex> lock(injected_mu_);
        injected_.push_back(code);
      }
      return testing::InjectUnreachable4(s, tests::guestlink::StackIPv4(), pkt, code);
    };
    base::Result<std::unique_ptr<TcpForwarder>> f = base::Error(base::ErrorKind::kUnknown, "");
    ASSERT_TRUE(svc_->Run([&] { f = NewTcpForwarder(s, extra); }));
    ASSERT_TRUE(f.has_value()) << f.error().message();
    fwd_ = std::move(*f);
    s_->SetTransportProtocolHandler(6, fwd_->HandlerFunc());
  }

  void TearDown() override {
    if (s_) s_->SetTransportProtocolHandler(6, nullptr);
    fwd_.reset();
    if (loops_) loops_->Stop();
    if (s_) {
      s_->Close();
      s_->Wait();
    }
    loops_.reset();
    s_.reset();
    gl_.reset();
  }

  void CheckDataAndHalfCloses();
  void CheckConcurrentConnections(int n, const std::function<void()>& open = {});
  int Guest(const std::string& cmd) { return gl_->ns().Exec(cmd); }
  // Runs `cmd` in the guest; its exit status and what it printed.
  std::pair<int, std::string> Run(const std::string& cmd) {
    const std::string out =
        "/tmp/tams-tcpfwd-" + std::to_string(getpid()) + "-" + std::to_string(runs_++) + ".out";
    const int rc = gl_->ns().Exec("sh -c '{ " + cmd + "; } > " + out + " 2>&1'");
    std::string text = ReadFile(out);
    std::remove(out.c_str());
    return {rc, text};
  }
  // A listener in the service namespace (its loopback is "the host's").
  base::UniqueFd ServiceListener(const std::string& ip, uint16_t* port) {
    base::UniqueFd fd;
    EXPECT_TRUE(svc_->Run([&] { fd = ListenOn(ip, 0, port); }));
    return fd;
  }
  bool AwaitIdle() {
    for (int i = 0; i < 500; i++) {
      const TcpForwarderStats st = fwd_->GetStats();
      if (st.open == 0 && st.dialing == 0 && fwd_->InFlight() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string TempPath(const std::string& name) {
    return "/tmp/tams-tcpfwd-" + std::to_string(getpid()) + "-" + name;
  }

  base::FakeClock clock_;
  std::unique_ptr<GuestLink> gl_;
  std::unique_ptr<TestNetns> svc_, out_;
  bool has_iptables_ = false;
  std::unique_ptr<tcpip::stack::Stack> s_;
  std::unique_ptr<TcpForwarder> fwd_;
  std::unique_ptr<relay::Loops> loops_;
  // Appended to on a relay loop, read on the test's thread.
  std::vector<uint8_t> Injected() {
    std::lock_guard<std::mutex> lock(injected_mu_);
    return injected_;
  }
  std::mutex injected_mu_;
  std::vector<uint8_t> injected_;  // guarded by injected_mu_
  std::atomic<int> runs_{0};       // tests run guest commands from several threads
};

// What the guest's connect sees for each way the forwarder's dial can end, from real causes in
// the service namespace.
TEST_F(TcpFwdKernelTest, DialOutcomesBecomeTheGuestsAnswers) {
  StartForwarder();
  struct Case {
    const char* what;
    const char* url;
    const char* expect;  // in curl's verbose output
    uint64_t refused, unreachable, failed;
    std::vector<uint8_t> codes;
  };
  const Case cases[] = {
      {"nothing listening", "http://203.0.113.7:82/", "Connection refused", 1, 0, 0, {}},
      {"unreachable route", "http://198.51.100.1/", "No route to host", 0, 1, 0, {1}},
      {"no route at all", "http://192.0.2.9/", "Network is unreachable", 0, 1, 0, {0}},
      {"blackhole", "http://198.51.100.2/", "Timeout was reached", 0, 0, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TcpForwarderStats before = fwd_->GetStats();
    {
      std::lock_guard<std::mutex> lock(injected_mu_);
      injected_.clear();
    }
    auto [rc, out] = Run(std::string("curl -sSv --connect-timeout 2 ") + c.url);
    EXPECT_NE(rc, 0);
    EXPECT_NE(out.find(c.expect), std::string::npos) << out;
    ASSERT_TRUE(AwaitIdle());
    const TcpForwarderStats st = fwd_->GetStats();
    EXPECT_EQ(st.refused - before.refused, c.refused);
    EXPECT_EQ(st.unreachable - before.unreachable, c.unreachable);
    EXPECT_GE(st.dial_failed - before.dial_failed, c.failed);
    EXPECT_EQ(st.connections, 0u);
    EXPECT_EQ(Injected(), c.codes);
  }
}

// The host NAT address with nothing listening on the service's loopback: the dial is refused
// on 127.0.0.1, tried again on ::1 and refused there too (both mostly inside connect() itself),
// and the guest gets one reset for its one dial.
TEST_F(TcpFwdKernelTest, HostNatAddressWithNothingOnEitherLoopbackIsRefused) {
  StartForwarder();
  uint16_t port = 0;
  base::UniqueFd probe = ServiceListener("127.0.0.1", &port);
  ASSERT_TRUE(probe.valid());
  probe.reset();
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    const TcpForwarderStats before = fwd_->GetStats();
    auto [rc, out] =
        Run("curl -sSv --connect-timeout 2 http://198.19.248.254:" + std::to_string(port) + "/");
    EXPECT_NE(rc, 0);
    EXPECT_NE(out.find("Connection refused"), std::string::npos) << out;
    ASSERT_TRUE(AwaitIdle());
    const TcpForwarderStats st = fwd_->GetStats();
    EXPECT_EQ(st.dials - before.dials, 1u);
    EXPECT_EQ(st.refused - before.refused, 1u);
    EXPECT_EQ(st.dial_failed - before.dial_failed, 0u);
    EXPECT_EQ(st.connections, 0u);
  }
  EXPECT_TRUE(Injected().empty());
}

// A destination that drops SYNs: one dial for all the guest's retransmissions, given up after
// 30 s of the forwarder's clock without any answer; the guest's next SYN starts a new one.
TEST_F(TcpFwdKernelTest, SilentDestinationGetsOneDialPerAttemptAndNoAnswer) {
  if (!has_iptables_) GTEST_SKIP() << "iptables is not usable in the test namespace";
  StartForwarder();
  std::thread guest([&] { Run("curl -sS --connect-timeout 9 http://203.0.113.7:81/"); });
  ASSERT_TRUE(Eventually([&] { return fwd_->GetStats().dialing == 1; }));
  // The guest retransmits its SYN after 1 s and 3 s; none of them starts a second dial.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(fwd_->GetStats().dials, 1u);
  EXPECT_EQ(fwd_->InFlight(), 1u);
  clock_.Advance(std::chrono::seconds(30));
  EXPECT_TRUE(Eventually([&] { return fwd_->GetStats().dial_failed == 1; }));
  EXPECT_EQ(fwd_->GetStats().refused, 0u);
  // The next retransmission (about 3 s after the first SYN) is a new attempt.
  EXPECT_TRUE(Eventually([&] { return fwd_->GetStats().dials == 2; }, std::chrono::seconds(8)));
  guest.join();
  EXPECT_EQ(fwd_->GetStats().connections, 0u);
  EXPECT_TRUE(Injected().empty());
}

TEST_F(TcpFwdKernelTest, MulticastAndBroadcastDestinationsAreNotDialled) {
  StartForwarder();
  // The guest's kernel sends no TCP to multicast; a raw SYN from scapy-less python does.
  const std::string py =
      "import socket,struct\n"
      "def cs(b):\n"
      " s=sum(struct.unpack('!%dH'%(len(b)//2),b))\n"
      " s=(s>>16)+(s&0xffff); s+=s>>16; return ~s&0xffff\n"
      "for dst in ['224.0.0.9','169.254.1.1','255.255.255.255']:\n"
      " src=socket.inet_aton('198.19.248.2'); d=socket.inet_aton(dst)\n"
      " t=struct.pack('!HHIIBBHHH',40000,80,1,0,0x50,0x02,64240,0,0)\n"
      " c=cs(src+d+struct.pack('!BBH',0,6,len(t))+t)\n"
      " t=t[:16]+struct.pack('!H',c)+t[18:]\n"
      " r=socket.socket(socket.AF_INET,socket.SOCK_RAW,socket.IPPROTO_TCP)\n"
      " r.setsockopt(socket.SOL_SOCKET,socket.SO_BROADCAST,1)\n"
      " r.setsockopt(socket.SOL_SOCKET,socket.SO_BINDTODEVICE,b'tams0')\n"
      " r.sendto(t,(dst,0))\n";
  const std::string file = TempPath("raw.py");
  {
    std::ofstream f(file);
    f << py;
  }
  auto [rc, out] = Run("/usr/bin/python3 " + file);
  std::remove(file.c_str());
  ASSERT_EQ(rc, 0) << out;
  ASSERT_TRUE(Eventually([&] { return fwd_->GetStats().not_forwarded >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const TcpForwarderStats st = fwd_->GetStats();
  EXPECT_EQ(st.dials, 0u);
  EXPECT_EQ(st.requests, st.not_forwarded);
}

// A SYN that also carries RST or FIN is no connection request: the Linux kernel's listener drops
// it, and so does the forwarder, without a dial. The same raw segments go once to a listener of
// the guest's own kernel (on its loopback) and once through the stack to a listener outside.
TEST_F(TcpFwdKernelTest, SynWithResetOrFinIsDroppedAsTheKernelDropsIt) {
  StartForwarder();
  uint16_t port = 0;
  base::UniqueFd outside;
  ASSERT_TRUE(out_->Run([&] { outside = ListenOn("203.0.113.7", 0, &port); }));
  ASSERT_TRUE(outside.valid());
  // Sends one segment per flag value from its own source port and prints, per segment, what
  // came back from the destination: "synack", "rst" or "none".
  const std::string py =
      "import socket,struct,sys,time,select\n"
      "src,dst,port,dev=sys.argv[1],sys.argv[2],int(sys.argv[3]),sys.argv[4]\n"
      "if dev=='lo':\n"
      " l=socket.socket(); l.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
      " l.bind((dst,port)); l.listen(16)\n"
      "def cs(b):\n"
      " s=sum(struct.unpack('!%dH'%(len(b)//2),b))\n"
      " s=(s>>16)+(s&0xffff); s+=s>>16; return ~s&0xffff\n"
      "r=socket.socket(socket.AF_INET,socket.SOCK_RAW,socket.IPPROTO_TCP)\n"
      "r.setsockopt(socket.SOL_SOCKET,socket.SO_BINDTODEVICE,dev.encode())\n"
      "for i,fl in enumerate(sys.argv[5:]):\n"
      " sp=41000+i; fl=int(fl)\n"
      " t=struct.pack('!HHIIBBHHH',sp,port,1000,0,0x50,fl,64240,0,0)\n"
      " c=cs(socket.inet_aton(src)+socket.inet_aton(dst)+struct.pack('!BBH',0,6,len(t))+t)\n"
      " t=t[:16]+struct.pack('!H',c)+t[18:]\n"
      " r.sendto(t,(dst,0))\n"
      " got='none'; end=time.time()+0.7\n"
      " while time.time()<end and got=='none':\n"
      "  if not select.select([r],[],[],max(0,end-time.time()))[0]: break\n"
      "  b=r.recv(65535); h=(b[0]&15)*4\n"
      "  s_,d_=struct.unpack('!HH',b[h:h+4]); f=b[h+13]\n"
      "  if s_!=port or d_!=sp: continue\n"
      "  got='synack' if f&0x12==0x12 else ('rst' if f&4 else 'other')\n"
      " print(got)\n";
  const std::string file = TempPath("synflags.py");
  {
    std::ofstream f(file);
    f << py;
  }
  const std::string flags = "3 6 7 43 2";  // SYN+FIN, SYN+RST, SYN+RST+FIN, SYN+FIN+PSH+URG, SYN
  auto [krc, kernel] = Run("/usr/bin/python3 " + file + " 127.0.0.1 127.0.0.1 " +
                           std::to_string(port + 1) + " lo " + flags);
  ASSERT_EQ(krc, 0) << kernel;
  auto [frc, ours] = Run("/usr/bin/python3 " + file + " 198.19.248.2 203.0.113.7 " +
                         std::to_string(port) + " tams0 " + flags);
  std::remove(file.c_str());
  ASSERT_EQ(frc, 0) << ours;
  EXPECT_EQ(kernel, "none\nnone\nnone\nnone\nsynack\n");
  EXPECT_EQ(ours, kernel);
  // Only the plain SYN became a request and a dial.
  const TcpForwarderStats st = fwd_->GetStats();
  EXPECT_EQ(st.requests, 1u);
  EXPECT_EQ(st.dials, 1u);
  EXPECT_TRUE(AwaitIdle());
}

// curl from the guest to an HTTP server on the service's 127.0.0.1 or ::1 through either host NAT
// address: each goes to its own family's loopback first and, refused there, to the other's.
TEST_F(TcpFwdKernelTest, CurlReachesHostLoopbackThroughTheHostNatAddress) {
  StartForwarder();
  ASSERT_EQ(Guest("ip -6 neigh add fd07:b51a:cc66:f0::fe lladdr " +
                  std::string(tests::guestlink::kStackMAC) + " dev tams0 nud permanent"),
            0);
  struct Case {
    const char* bind;
    const char* host;  // as the guest writes it in the URL
  };
  const Case cases[] = {
      {"127.0.0.1", "198.19.248.254"},
      {"::1", "198.19.248.254"},
      {"::1", "[fd07:b51a:cc66:f0::fe]"},
      {"127.0.0.1", "[fd07:b51a:cc66:f0::fe]"},
  };
  for (const Case& c : cases) {
    const char* bind = c.bind;
    SCOPED_TRACE(std::string(bind) + " via " + c.host);
    uint16_t port = 0;
    base::UniqueFd probe = ServiceListener(bind, &port);
    ASSERT_TRUE(probe.valid());
    probe.reset();
    const std::string dir = TempPath(std::string("www") + (bind[0] == ':' ? "6" : "4"));
    std::filesystem::create_directories(dir);
    const std::string body = testing::Pattern(300000, 7);
    {
      std::ofstream f(dir + "/f.bin", std::ios::binary);
      f << body;
    }
    svc_->Exec("sh -c 'cd " + dir + " && exec /usr/bin/python3 -m http.server --bind " + bind +
               " " + std::to_string(port) + " >/dev/null 2>&1 &'");
    ASSERT_TRUE(Eventually(
        [&] {
          bool up = false;
          svc_->Run([&] { up = ConnectTo(bind, port).valid(); });
          return up;
        },
        std::chrono::seconds(10)));
    const std::string got = TempPath("got");
    auto [rc, out] = Run("curl -sS -m 10 -g -o " + got + " http://" + std::string(c.host) + ":" +
                         std::to_string(port) + "/f.bin");
    EXPECT_EQ(rc, 0) << out;
    const std::string received = ReadFile(got);
    std::remove(got.c_str());
    EXPECT_EQ(received.size(), body.size());
    EXPECT_TRUE(received == body);
    EXPECT_TRUE(AwaitIdle());
    svc_->Exec("sh -c 'pkill -f \"http.server --bind " + std::string(bind) + " " +
               std::to_string(port) + "\"'");
    std::filesystem::remove_all(dir);
  }
  EXPECT_EQ(fwd_->GetStats().resets, 0u);
}

// MiBs both ways, with the half-close carried in each order: the guest ends first and the host
// answers after it; the host ends first and the guest answers after it.
// Streams of megabytes both ways with each side ending first: everything arrives, each end of
// stream is carried across, and the forwarder counts what it relayed.
void TcpFwdKernelTest::CheckDataAndHalfCloses() {
  uint16_t port = 0;
  base::UniqueFd l = ServiceListener("127.0.0.1", &port);
  ASSERT_TRUE(l.valid());
  const std::string up = testing::Pattern(3 << 20, 1), down = testing::Pattern(5 << 20, 2);
  const std::string in = TempPath("in"), got = TempPath("got");
  {
    std::ofstream f(in, std::ios::binary);
    f << up;
  }
  {
    SCOPED_TRACE("guest ends first");
    std::thread guest([&] {
      Run("nc -N -w 20 198.19.248.254 " + std::to_string(port) + " < " + in + " > " + got);
    });
    base::UniqueFd c = AcceptWithin(l.get(), 5000);
    ASSERT_TRUE(c.valid());
    auto [data, ended] = ReadToEnd(c.get(), 10000);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(data == up) << data.size();
    EXPECT_TRUE(WriteAll(c.get(), down));
    ::shutdown(c.get(), SHUT_WR);
    guest.join();
    const std::string received = ReadFile(got);
    EXPECT_EQ(received.size(), down.size());
    EXPECT_TRUE(received == down);
    // The same judgement by digest, as a person would check it.
    auto [rc1, h1] = Run("sha256sum < " + got);
    std::ofstream(in + ".down", std::ios::binary) << down;
    auto [rc2, h2] = Run("sha256sum < " + in + ".down");
    EXPECT_EQ(h1, h2);
    std::remove((in + ".down").c_str());
  }
  {
    SCOPED_TRACE("host ends first");
    const std::string py = TempPath("late.py");
    std::ofstream(py) << "import socket,sys\n"
                         "s=socket.create_connection(('198.19.248.254'," +
                             std::to_string(port) +
                             "))\n"
                             "n=0\n"
                             "while True:\n"
                             " b=s.recv(65536)\n"
                             " if not b: break\n"
                             " n+=len(b)\n"
                             "s.sendall(b'answer after the end:'+str(n).encode())\n"
                             "s.shutdown(socket.SHUT_WR)\n"
                             "s.recv(1)\n";
    std::thread guest([&] { Run("/usr/bin/python3 " + py); });
    base::UniqueFd c = AcceptWithin(l.get(), 5000);
    ASSERT_TRUE(c.valid());
    EXPECT_TRUE(WriteAll(c.get(), up));
    ::shutdown(c.get(), SHUT_WR);
    auto [data, ended] = ReadToEnd(c.get(), 10000);
    EXPECT_TRUE(ended);
    EXPECT_EQ(data, "answer after the end:" + std::to_string(up.size()));
    c.reset();
    guest.join();
    std::remove(py.c_str());
  }
  std::remove(in.c_str());
  std::remove(got.c_str());
  EXPECT_TRUE(AwaitIdle());
  const TcpForwarderStats st = fwd_->GetStats();
  EXPECT_EQ(st.connections, 2u);
  EXPECT_EQ(st.resets, 0u);
  EXPECT_EQ(st.bytes_to_host, up.size() + 21 + std::to_string(up.size()).size());
  EXPECT_EQ(st.bytes_to_guest, down.size() + up.size());
}

TEST_F(TcpFwdKernelTest, DataAndHalfClosesCrossBothWays) {
  StartForwarder();
  CheckDataAndHalfCloses();
}

// The forwarder's hosted loop on the link reader: guest connections start there, and bulk moves
// on to a loop of its own task without a byte lost.
class HostedLoopKernelTest : public TcpFwdKernelTest {
 protected:
  void StartHosted() {
    StartForwarder({.hosted_loop = true});
    if (HasFatalFailure()) return;
    companion_ = std::make_unique<dglink::CompanionOf<relay::EventLoop>>(fwd_->Loops()->Hosted());
    // The link's reader runs it from its next attach on; the reader starts in the service
    // namespace, as the loops did, so that the dials it makes leave from there.
    std::shared_ptr<tcpip::stack::NIC> nic = s_->GetNIC(1);
    ASSERT_NE(nic, nullptr);
    gl_->link()->Attach(nullptr);
    gl_->link()->SetCompanion(companion_.get());
    ASSERT_TRUE(svc_->Run([&] { gl_->link()->Attach(nic.get()); }));
  }
  void TearDown() override {
    // The reader stops before the forwarder stops the loop it hosts.
    if (gl_ && gl_->link()) {
      gl_->link()->Attach(nullptr);
      gl_->link()->SetCompanion(nullptr);
    }
    TcpFwdKernelTest::TearDown();
  }
  std::unique_ptr<dglink::Companion> companion_;
};

TEST_F(HostedLoopKernelTest, DataAndHalfClosesCrossBothWays) {
  StartHosted();
  if (HasFatalFailure()) return;
  CheckDataAndHalfCloses();
}

// Connections that come one at a time each start and stay on the hosted loop (the link
// reader's own task): nothing else is being set up when the next one arrives. Once the guest
// has closed, the rest of each close (this end's shutdown, the wait for its end) runs there too:
// the loop holds few items, and no other task is woken for it.
TEST_F(HostedLoopKernelTest, OneConnectionAtATimeStaysOnTheHostedLoop) {
  StartHosted();
  if (HasFatalFailure()) return;
  uint16_t port = 0;
  base::UniqueFd l = ServiceListener("127.0.0.1", &port);
  ASSERT_TRUE(l.valid());
  constexpr int kConns = 10;
  const std::string py = TempPath("seq.py");
  std::ofstream(py) << "import socket,sys\n"
                       "for i in range(" +
                           std::to_string(kConns) +
                           "):\n"
                           "    s=socket.create_connection(('198.19.248.254'," +
                           std::to_string(port) +
                           "),timeout=20)\n"
                           "    s.sendall(b'%d\\n'%i)\n"
                           "    if s.recv(64)!=b'%d\\n'%i: sys.exit(1)\n"
                           "    s.close()\n"
                           "print('ok')\n";
  std::pair<int, std::string> res;
  std::thread guest([&] { res = Run("/usr/bin/python3 " + py); });
  relay::Loops* loops = fwd_->Loops();
  int hosted = 0;
  for (int i = 0; i < kConns; i++) {
    base::UniqueFd c = AcceptWithin(l.get(), 10000);
    ASSERT_TRUE(c.valid()) << i;
    char buf[64];
    pollfd p{c.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    const ssize_t n = ::read(c.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    // Its relay is there by now (the line came through it).
    size_t others = 0;
    for (size_t k = 0; k < loops->size(); k++) others += loops->At(k)->Load();
    if (others == 0 && loops->Hosted()->Load() >= 1) hosted++;
    ASSERT_TRUE(WriteAll(c.get(), std::string(buf, static_cast<size_t>(n))));
    // The guest closes first; this end follows once it has read the end.
    auto [rest, ended] = ReadToEnd(c.get(), 10000);
    EXPECT_TRUE(ended);
    // The end came through the hosted loop, where the relay now waits for this end's.
    size_t elsewhere = 0;
    for (size_t k = 0; k < loops->size(); k++) elsewhere += loops->At(k)->Load();
    EXPECT_EQ(elsewhere, 0u) << i;
    EXPECT_GE(loops->Hosted()->Load(), 1u) << i;
    c.reset();
    // This relay ends there (the guest's next connection may already have one of its own).
    const uint64_t ended_before = static_cast<uint64_t>(i);
    EXPECT_TRUE(Eventually([&] {
      const TcpForwarderStats st = fwd_->GetStats();
      return st.connections - st.open > ended_before;
    })) << i;
    elsewhere = 0;
    for (size_t k = 0; k < loops->size(); k++) elsewhere += loops->At(k)->Load();
    EXPECT_EQ(elsewhere, 0u) << i;
  }
  guest.join();
  std::remove(py.c_str());
  EXPECT_EQ(res.first, 0) << res.second;
  EXPECT_EQ(hosted, kConns);
  EXPECT_TRUE(AwaitIdle());
}

// Connections opened all at once fill the hosted loop only to its few; the rest go to the
// loops of their own tasks, and every one relays.
TEST_F(HostedLoopKernelTest, ConcurrentConnectionsSpillOverToTheOtherLoops) {
  StartHosted();
  if (HasFatalFailure()) return;
  CheckConcurrentConnections(100, [&] {
    relay::Loops* loops = fwd_->Loops();
    // A few, give or take the SYNs of one batch of frames (they are placed before the first
    // of them is there).
    const size_t hosted = loops->Hosted()->Load();
    EXPECT_GE(hosted, 1u);
    EXPECT_LE(hosted, 4u + 16u);
    size_t others = 0;
    for (size_t i = 0; i < loops->size(); i++) others += loops->At(i)->Load();
    EXPECT_EQ(others + hosted, 100u);
  });
}

// Relayed connections to a peer that could vanish keep a long keep-alive (so that a dead peer
// ends its relay); those to this host's loopback have none.
TEST_F(TcpFwdKernelTest, RelayedHostSocketsKeepALongKeepAliveExceptOnLoopback) {
  StartForwarder();
  out_->Exec("sh -c 'socat TCP-LISTEN:7300,reuseaddr,fork EXEC:/bin/cat >/dev/null 2>&1 &'");
  ASSERT_TRUE(Eventually([&] { return out_->Exec("sh -c 'ss -ltn | grep -q :7300'") == 0; }));
  uint16_t port = 0;
  base::UniqueFd l = ServiceListener("127.0.0.1", &port);
  std::thread outside([&] { Run("sleep 2 | nc -w 3 203.0.113.7 7300"); });
  std::thread loopback([&] { Run("sleep 2 | nc -w 3 198.19.248.254 " + std::to_string(port)); });
  base::UniqueFd c = AcceptWithin(l.get(), 5000);
  ASSERT_TRUE(c.valid());
  ASSERT_TRUE(Eventually([&] { return fwd_->GetStats().open == 2; }));
  const std::string ss = TempPath("ss");
  svc_->Exec("sh -c 'ss -tnoH state established > " + ss + "'");
  const std::string text = ReadFile(ss);
  std::remove(ss.c_str());
  std::string to_outside, to_loopback;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Recv-Q, Send-Q, local address, peer address, then the timer when there is one.
    std::istringstream fields(line);
    std::string rq, sq, local, peer;
    fields >> rq >> sq >> local >> peer;
    if (peer == "203.0.113.7:7300") to_outside = line;
    if (peer == "127.0.0.1:" + std::to_string(port)) to_loopback = line;
  }
  EXPECT_NE(to_outside.find("timer:(keepalive,2min"), std::string::npos) << text;
  EXPECT_FALSE(to_loopback.empty()) << text;
  EXPECT_EQ(to_loopback.find("keepalive"), std::string::npos) << text;
  outside.join();
  loopback.join();
}

TEST_F(TcpFwdKernelTest, HostResetReachesTheGuest) {
  StartForwarder();
  uint16_t port = 0;
  base::UniqueFd l = ServiceListener("127.0.0.1", &port);
  std::pair<int, std::string> res;
  std::thread guest(
      [&] { res = Run("curl -sS -m 5 http://198.19.248.254:" + std::to_string(port) + "/"); });
  base::UniqueFd c = AcceptWithin(l.get(), 5000);
  ASSERT_TRUE(c.valid());
  char buf[4096];
  pollfd p{c.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_GT(::read(c.get(), buf, sizeof buf), 0);
  const linger lg{.l_onoff = 1, .l_linger = 0};
  setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  c.reset();
  guest.join();
  EXPECT_NE(res.first, 0);
  EXPECT_NE(res.second.find("reset by peer"), std::string::npos) << res.second;
  EXPECT_TRUE(AwaitIdle());
  EXPECT_EQ(fwd_->GetStats().resets, 1u);
}

// Hundreds of connections at once, each idle for a while: no thread per connection, and each
// answered in turn afterwards.
// `n` connections open at once, each relays a line both ways; `open` runs while all are open.
void TcpFwdKernelTest::CheckConcurrentConnections(int kConns, const std::function<void()>& open) {
  uint16_t port = 0;
  base::UniqueFd l = ServiceListener("127.0.0.1", &port);
  const size_t threads_before = ThreadCount();
  const std::string py = TempPath("many.py");
  std::ofstream(py) << "import socket\n"
                       "ss=[socket.create_connection(('198.19.248.254'," +
                           std::to_string(port) + "),timeout=20) for i in range(" +
                           std::to_string(kConns) +
                           ")]\n"
                           "for i,s in enumerate(ss): s.sendall(b'%d\\n'%i)\n"
                           "ok=sum(1 for i,s in enumerate(ss) if s.recv(64)==b'%d\\n'%i)\n"
                           "print('ok',ok)\n";
  std::pair<int, std::string> res;
  std::thread guest([&] { res = Run("/usr/bin/python3 " + py); });
  std::vector<base::UniqueFd> conns;
  for (int i = 0; i < kConns; i++) {
    base::UniqueFd c = AcceptWithin(l.get(), 10000);
    ASSERT_TRUE(c.valid()) << i;
    conns.push_back(std::move(c));
  }
  EXPECT_TRUE(Eventually([&] { return fwd_->GetStats().open == static_cast<uint64_t>(kConns); }));
  EXPECT_LE(ThreadCount(), threads_before + 4);
  if (open) open();
  // Echo each line back.
  for (auto& c : conns) {
    char buf[64];
    pollfd p{c.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    const ssize_t n = ::read(c.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    ASSERT_TRUE(WriteAll(c.get(), std::string(buf, static_cast<size_t>(n))));
  }
  guest.join();
  std::remove(py.c_str());
  EXPECT_EQ(res.first, 0) << res.second;
  EXPECT_NE(res.second.find("ok " + std::to_string(kConns)), std::string::npos) << res.second;
  conns.clear();
  EXPECT_TRUE(AwaitIdle());
  EXPECT_EQ(fwd_->GetStats().connections, static_cast<uint64_t>(kConns));
}

TEST_F(TcpFwdKernelTest, HundredsOfConcurrentConnectionsWithoutAThreadEach) {
  StartForwarder();
  CheckConcurrentConnections(300);
}

// A destination address that never answers holds at most its share of the dial bound; SYNs
// beyond it are dropped and counted, and other destinations still connect meanwhile.
TEST_F(TcpFwdKernelTest, FloodToOneDestinationLeavesRoomForOthers) {
  if (!has_iptables_) GTEST_SKIP() << "iptables is not usable in the test namespace";
  StartForwarder({.max_dials = 64});
  ASSERT_EQ(fwd_->MaxDials(), 64u);
  uint16_t port = 0;
  base::UniqueFd l = ServiceListener("127.0.0.1", &port);
  const std::string py = TempPath("flood.py");
  std::ofstream(py) << "import socket\n"
                       "ss=[]\n"
                       "for i in range(40):\n"
                       " s=socket.socket(); s.setblocking(False)\n"
                       " try: s.connect(('203.0.113.7',81))\n"
                       " except BlockingIOError: pass\n"
                       " ss.append(s)\n"
                       "import time; time.sleep(3)\n";
  std::thread flood([&] { Run("/usr/bin/python3 " + py); });
  // An eighth of 64 dials may wait on the silent address.
  ASSERT_TRUE(Eventually([&] { return fwd_->GetStats().dialing == 8; }));
  EXPECT_TRUE(Eventually([&] { return fwd_->GetStats().dropped >= 32; }));
  auto [rc, out] = Run("echo hello | nc -N -w 5 198.19.248.254 " + std::to_string(port));
  base::UniqueFd c = AcceptWithin(l.get(), 5000);
  EXPECT_TRUE(c.valid()) << "a flood towards one address kept another one from connecting";
  flood.join();
  std::remove(py.c_str());
  c.reset();
  // Dials started by SYNs retransmitted before the flood's sockets went are given up too.
  for (int i = 0; i < 3; i++) {
    clock_.Advance(std::chrono::seconds(30));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(AwaitIdle());
}

// The dial rate bounds count the SYNs that never become connections. With a bound of 5 a
// second on a clock that does not move, a client that connects 30 times in turn (each handshake
// completed before the next SYN) is never held back, while raw SYNs whose answers the guest's
// kernel resets spend the 5 tokens for good and the rest are dropped.
TEST_F(TcpFwdKernelTest, CompletedHandshakesGiveTheirDialRateBack) {
  StartForwarder({.dials_per_dst_per_second = 5});
  uint16_t port = 0;
  base::UniqueFd outside;
  ASSERT_TRUE(out_->Run([&] { outside = ListenOn("203.0.113.7", 0, &port); }));
  ASSERT_TRUE(outside.valid());
  constexpr int kConns = 30;
  std::thread acceptor([&] {
    for (int i = 0; i < kConns; i++) {
      if (!AcceptWithin(outside.get(), 10000).valid()) return;
    }
  });
  // A SYN dropped by a bound would wait a second for the guest's retransmission, and on this
  // clock every later one would be dropped too: the 3 s limit tells.
  const std::string clients = TempPath("clients.py");
  std::ofstream(clients)
      << "import socket,sys\n"
         "for i in range(int(sys.argv[2])):\n"
         " socket.create_connection(('203.0.113.7',int(sys.argv[1])),3).close()\n"
         "print('ok',i+1)\n";
  auto [rc, out] = Run("/usr/bin/python3 " + clients + " " + std::to_string(port) + " " +
                       std::to_string(kConns));
  std::remove(clients.c_str());
  acceptor.join();
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("ok " + std::to_string(kConns)), std::string::npos) << out;
  EXPECT_EQ(fwd_->GetStats().rate_limited, 0u);

  // Eight raw SYNs from ports of their own: the answers go to no socket of the guest's kernel,
  // which resets them, so no handshake completes.
  const std::string syns = TempPath("syns.py");
  std::ofstream(syns) << "import socket,struct,select,time,sys\n"
                         "def cs(b):\n"
                         " s=sum(struct.unpack('!%dH'%(len(b)//2),b))\n"
                         " s=(s>>16)+(s&0xffff); s+=s>>16; return ~s&0xffff\n"
                         "src,dst,port='198.19.248.2','203.0.113.7',int(sys.argv[1])\n"
                         "r=socket.socket(socket.AF_INET,socket.SOCK_RAW,socket.IPPROTO_TCP)\n"
                         "for i in range(8):\n"
                         " sp=42000+i\n"
                         " t=struct.pack('!HHIIBBHHH',sp,port,1000,0,0x50,2,64240,0,0)\n"
                         " c=cs(socket.inet_aton(src)+socket.inet_aton(dst)+"
                         "struct.pack('!BBH',0,6,len(t))+t)\n"
                         " r.sendto(t[:16]+struct.pack('!H',c)+t[18:],(dst,0))\n"
                         " got='none'; end=time.time()+0.7\n"
                         " while time.time()<end and got=='none':\n"
                         "  if not select.select([r],[],[],max(0,end-time.time()))[0]: break\n"
                         "  b=r.recv(65535); h=(b[0]&15)*4\n"
                         "  s_,d_=struct.unpack('!HH',b[h:h+4])\n"
                         "  if s_==port and d_==sp and b[h+13]&0x12==0x12: got='synack'\n"
                         " print(got)\n";
  auto [src, answers] = Run("/usr/bin/python3 " + syns + " " + std::to_string(port));
  std::remove(syns.c_str());
  ASSERT_EQ(src, 0) << answers;
  EXPECT_EQ(answers, "synack\nsynack\nsynack\nsynack\nsynack\nnone\nnone\nnone\n");
  const TcpForwarderStats st = fwd_->GetStats();
  EXPECT_EQ(st.rate_limited, 3u);
  EXPECT_EQ(st.dials, static_cast<uint64_t>(kConns + 5));
  EXPECT_TRUE(AwaitIdle());
}

// ---- Pumps with a stack end ----------------------------------------------------------------

// A stack listener that the guest connects to with nc; its connection is pumped to one end of a
// socket pair that the test holds.
class PumpKernelTest : public TcpFwdKernelTest {
 protected:
  void SetUp() override {
    TcpFwdKernelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto l = relay::Loops::Create(1, base::Clock::Real());
    ASSERT_TRUE(l.has_value());
    loops_ = std::move(*l);
  }

  // Accepts one guest connection on 198.19.248.1:`port` and pumps it with `buffer_size`.
  void PumpOne(size_t buffer_size, uint16_t port, const std::string& guest_cmd,
               std::pair<int, std::string>* res, std::thread* guest, base::UniqueFd* test_end,
               std::atomic<int>* done) {
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    test_end->reset(sp[0]);
    PumpTo(base::UniqueFd(sp[1]), buffer_size, port, guest_cmd, res, guest, done);
  }

  // The same to the host socket `host` (the pump's end); the pair's result goes to `*result`
  // before `*done` is set.
  void PumpTo(base::UniqueFd host, size_t buffer_size, uint16_t port, const std::string& guest_cmd,
              std::pair<int, std::string>* res, std::thread* guest, std::atomic<int>* done,
              relay::PumpResult* result = nullptr) {
    auto ln = stackconn::ListenTCP(s_.get(), {1, tests::guestlink::StackIPv4(), port},
                                   tcpip::header::IPv4ProtocolNumber);
    ASSERT_TRUE(ln.has_value()) << ln.error().message();
    *guest = std::thread([this, guest_cmd, res] { *res = Run(guest_cmd); });
    auto c = (*ln)->AcceptTCP();
    ASSERT_TRUE(c.has_value()) << c.error().message();
    auto conn = std::make_shared<std::unique_ptr<stackconn::TCPConn>>(std::move(*c));
    relay::EventLoop* loop = loops_->At(0);
    ASSERT_TRUE(relay::RunOnLoop(loop, [&] {
      relay::pump2(
          loop, relay::HostConn{std::move(host)}, relay::GuestConn{std::move(*conn), nullptr, {}},
          {.buffer_size = buffer_size, .on_done = [done, result](const relay::PumpResult& r) {
             if (result != nullptr) *result = r;
             done->store(r.error ? 2 : 1);
           }});
    }));
    (*ln)->Close();
  }

  // One pumped guest connection: the guest command's outcome and thread, the test's end of the
  // host side, and the pair's result (set before `done`: 1 ended cleanly, 2 with an error).
  struct Pumped {
    std::pair<int, std::string> res;
    std::thread guest;
    base::UniqueFd end;
    std::atomic<int> done{0};
    relay::PumpResult result;
    // A test that stopped early closes its end first, so that the guest's command can end.
    ~Pumped() {
      end.reset();
      if (guest.joinable()) guest.join();
    }
  };
  // The end of a pumped connection: the guest's command succeeded (saying `said`, unless null)
  // and the pair ended as `how` (1 cleanly, 2 with an error).
  void ExpectEnded(Pumped& p, int how, const char* said = "ok") {
    if (p.guest.joinable()) p.guest.join();
    EXPECT_EQ(p.res.first, 0) << p.res.second;
    if (said != nullptr) {
      EXPECT_NE(p.res.second.find(said), std::string::npos) << p.res.second;
    }
    ASSERT_TRUE(Eventually([&] { return p.done.load() != 0; }));
    EXPECT_EQ(p.done.load(), how);
  }
  // PumpTo for `p`: to `host`, or without one to a socket pair whose other end is `p->end` (the
  // pump's side limited to `sndbuf` bytes when not 0).
  void PumpTo(Pumped* p, uint16_t port, const std::string& guest_cmd, base::UniqueFd host = {},
              int sndbuf = 0) {
    if (!host.valid()) {
      int sp[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
      p->end.reset(sp[0]);
      host.reset(sp[1]);
      if (sndbuf != 0) {
        ASSERT_EQ(setsockopt(host.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
      }
    }
    PumpTo(std::move(host), 0, port, guest_cmd, &p->res, &p->guest, &p->done, &p->result);
  }

  // Writes `text` to a file of the test's and returns its path.
  std::string Script(const std::string& name, const std::string& text) {
    const std::string path = TempPath(name);
    std::ofstream(path) << text;
    scripts_.push_back(path);
    return path;
  }
  void TearDown() override {
    for (const std::string& p : scripts_) std::remove(p.c_str());
    TcpFwdKernelTest::TearDown();
  }
  std::vector<std::string> scripts_;
};

// The view path with a tiny budget: many reads of a few bytes each, in order, whole.
TEST_F(PumpKernelTest, ViewPathWithASmallBudgetKeepsTheStreamWhole) {
  const std::string data = testing::Pattern(200000, 3);
  const std::string in = TempPath("vin");
  std::ofstream(in, std::ios::binary) << data;
  for (size_t budget : {size_t{7}, size_t{1000}, size_t{0}}) {
    SCOPED_TRACE(budget);
    std::pair<int, std::string> res;
    std::thread guest;
    base::UniqueFd end;
    std::atomic<int> done{0};
    // A port of its own per budget: the previous connection may still hold its port.
    const uint16_t port = static_cast<uint16_t>(7000 + budget % 997);
    PumpOne(budget, port, "nc -N -w 10 198.19.248.1 " + std::to_string(port) + " < " + in, &res,
            &guest, &end, &done);
    if (HasFatalFailure()) {
      if (guest.joinable()) guest.join();
      return;
    }
    auto [got, ended] = ReadToEnd(end.get(), 10000);
    EXPECT_TRUE(ended);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    ::shutdown(end.get(), SHUT_WR);
    guest.join();
    EXPECT_EQ(res.first, 0) << res.second;
    EXPECT_TRUE(Eventually([&] { return done.load() != 0; }));
    EXPECT_EQ(done.load(), 1);
  }
  std::remove(in.c_str());
}

// The guest resets in the middle of a stream: the pair ends at once with an error and the
// host-side peer sees its connection end.
TEST_F(PumpKernelTest, GuestResetMidStreamEndsThePair) {
  std::pair<int, std::string> res;
  std::thread guest;
  base::UniqueFd end;
  std::atomic<int> done{0};
  // python sends a little, then closes with a zero linger (a reset), without reading.
  const std::string py = TempPath("rst.py");
  std::ofstream(py) << "import socket,struct,time\n"
                       "s=socket.create_connection(('198.19.248.1',7000))\n"
                       "s.sendall(b'x'*1000)\n"
                       "time.sleep(0.5)\n"
                       "s.setsockopt(socket.SOL_SOCKET,socket.SO_LINGER,struct.pack('ii',1,0))\n"
                       "s.close()\n";
  PumpOne(0, 7000, "python3 " + py, &res, &guest, &end, &done);
  if (HasFatalFailure()) {
    if (guest.joinable()) guest.join();
    return;
  }
  // The test end keeps sending until the reset has arrived.
  std::thread writer([&] {
    const std::string chunk(65536, 'y');
    for (int i = 0; i < 200 && done.load() == 0; i++) {
      if (::send(end.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  });
  guest.join();
  EXPECT_TRUE(Eventually([&] { return done.load() != 0; }));
  writer.join();
  EXPECT_EQ(done.load(), 2);
  std::remove(py.c_str());
}

// ---- The link reader relays a readable endpoint itself -------------------------------------

// Byte i of a test stream, as the guest's scripts compute it too.
std::string Stream(size_t n, uint32_t mul, uint32_t div, uint32_t add) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * mul + i / div + add) & 0xff);
  return s;
}
constexpr const char* kPyStreams =
    "def stream(n,mul,div,add):\n"
    "    return bytes(((i*mul+i//div+add)&255) for i in range(n))\n";

// Debian's interpreter itself: a version manager's wrapper first in the PATH takes most of a
// second to start.
constexpr const char* kPython = "/usr/bin/python3 ";

class InlineRelayTest : public PumpKernelTest {
 protected:
  void SetUp() override {
    PumpKernelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Guest segments of at most 960 bytes: small enough that the link reader serves them, which
    // is where the relay's inline step starts.
    ASSERT_EQ(Guest("ip link set tams0 mtu 1000"), 0);
  }
};

// One-byte round trips: the guest's bytes reach the host socket from the link reader (the loop
// is not woken for them), every one in order, and the pair ends cleanly.
TEST_F(InlineRelayTest, RoundTripsAreRelayedByTheLinkReader) {
  constexpr int kTrips = 400;
  const std::string py = Script("rtt.py",
                                "import socket,sys\n"
                                "s=socket.create_connection(('198.19.248.1',7300))\n"
                                "s.setsockopt(socket.IPPROTO_TCP,socket.TCP_NODELAY,1)\n"
                                "for i in range(int(sys.argv[1])):\n"
                                "    b=bytes([i%256])\n"
                                "    s.sendall(b)\n"
                                "    r=s.recv(1)\n"
                                "    if r!=b: print('bad',i,r); sys.exit(1)\n"
                                "s.shutdown(socket.SHUT_WR)\n"
                                "if s.recv(1)!=b'': print('no end'); sys.exit(1)\n"
                                "print('ok')\n");
  Pumped p;
  PumpTo(&p, 7300, kPython + py + " " + std::to_string(kTrips));
  if (HasFatalFailure()) return;
  auto& [res, guest, end, done, result] = p;
  // The host side echoes until the guest's end of stream.
  size_t echoed = 0;
  for (;;) {
    pollfd p{end.get(), POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) break;
    char buf[64];
    const ssize_t n = ::read(end.get(), buf, sizeof buf);
    if (n <= 0) break;
    if (!WriteAll(end.get(), std::string(buf, static_cast<size_t>(n)))) break;
    echoed += static_cast<size_t>(n);
  }
  ::shutdown(end.get(), SHUT_WR);
  ExpectEnded(p, 1);
  EXPECT_EQ(echoed, size_t{kTrips});
  EXPECT_EQ(result.b_to_a, uint64_t{kTrips});
  EXPECT_EQ(result.a_to_b, uint64_t{kTrips});
  // A segment that arrives while the loop holds the endpoint goes the old way; most do not.
  EXPECT_GE(result.relayed_inline, uint64_t{kTrips / 2}) << result.relayed_inline;
  EXPECT_LE(result.relayed_inline, result.b_to_a);
}

// A host socket that takes less than the link reader read: the loop writes the rest when the
// socket drains, and the stream arrives whole and in order.
TEST_F(InlineRelayTest, FullHostSocketLeavesTheRestToTheLoop) {
  constexpr size_t kBytes = 2 << 20;
  const std::string py =
      Script("full.py", std::string(kPyStreams) +
                            "import socket,sys\n"
                            "d=stream(int(sys.argv[1]),31,997,0)\n"
                            "s=socket.create_connection(('198.19.248.1',7310))\n"
                            "s.setsockopt(socket.IPPROTO_TCP,socket.TCP_NODELAY,1)\n"
                            "for i in range(20):\n"
                            "    s.sendall(b'p')\n"
                            "    if s.recv(1)!=b'p': sys.exit(1)\n"
                            "for i in range(0,len(d),700): s.sendall(d[i:i+700])\n"
                            "s.shutdown(socket.SHUT_WR)\n"
                            "if s.recv(1)!=b'': sys.exit(1)\n"
                            "print('ok')\n");
  Pumped p;
  PumpTo(&p, 7310, kPython + py + " " + std::to_string(kBytes), {}, /*sndbuf=*/4096);
  if (HasFatalFailure()) return;
  auto& [res, guest, end, done, result] = p;
  // Round trips first, while the socket has room (the link reader relays these), then the bulk,
  // which fills the socket while nobody reads it.
  constexpr int kPings = 20;
  for (int i = 0; i < kPings; i++) {
    pollfd pf{end.get(), POLLIN, 0};
    char c = 0;
    if (poll(&pf, 1, 10000) != 1 || ::read(end.get(), &c, 1) != 1 || c != 'p') {
      ADD_FAILURE() << "ping " << i;
      break;
    }
    if (!WriteAll(end.get(), "p")) break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto [got, ended] = ReadToEnd(end.get(), 20000);
  EXPECT_TRUE(ended);
  EXPECT_EQ(got.size(), kBytes);
  EXPECT_TRUE(got == Stream(kBytes, 31, 997, 0));
  ::shutdown(end.get(), SHUT_WR);
  ExpectEnded(p, 1, nullptr);
  EXPECT_EQ(result.b_to_a, kPings + uint64_t{kBytes});
  EXPECT_GT(result.relayed_inline, 0u);
  EXPECT_LT(result.relayed_inline, result.b_to_a);
}

// The guest ends its stream right after its data (often in the same segment or the same batch
// of frames): the data and then the end of stream reach the host side, whatever the size.
TEST_F(InlineRelayTest, GuestFinRightAfterDataEndsTheDirectionAfterTheData) {
  const std::string py = Script("fin.py", std::string(kPyStreams) +
                                              "import socket,sys\n"
                                              "d=stream(int(sys.argv[2]),31,997,0)\n"
                                              "s=socket.create_connection(('198.19.248.1',"
                                              "int(sys.argv[1])))\n"
                                              "s.sendall(d)\n"
                                              "s.shutdown(socket.SHUT_WR)\n"
                                              "if s.recv(1)!=b'': sys.exit(1)\n"
                                              "print('ok')\n");
  uint16_t port = 7320;
  for (size_t size : {size_t{1}, size_t{600}, size_t{5000}, size_t{100000}}) {
    for (int rep = 0; rep < 3; rep++) {
      SCOPED_TRACE(::testing::Message() << size << " bytes, run " << rep);
      Pumped pumped;
      const uint16_t p = port++;
      PumpTo(&pumped, p, kPython + py + " " + std::to_string(p) + " " + std::to_string(size));
      if (HasFatalFailure()) return;
      auto& [res, guest, end, done, result] = pumped;
      auto [got, ended] = ReadToEnd(end.get(), 10000);
      EXPECT_TRUE(ended);
      EXPECT_EQ(got.size(), size);
      EXPECT_TRUE(got == Stream(size, 31, 997, 0));
      ::shutdown(end.get(), SHUT_WR);
      ExpectEnded(pumped, 1, nullptr);
      EXPECT_EQ(result.b_to_a, uint64_t{size});
    }
  }
}

// The guest ends its stream first and the host answers only after it saw that end: the answer
// reaches the guest whole, and the pair ends cleanly once the host ends too. Repeated, because
// the guest's end and the link reader's relay of its data race.
TEST_F(InlineRelayTest, HostAnswersAfterTheGuestsEnd) {
  constexpr size_t kAnswer = 200000;
  const std::string py = Script("half.py", std::string(kPyStreams) +
                                               "import socket,sys\n"
                                               "s=socket.create_connection(('198.19.248.1',"
                                               "int(sys.argv[1])))\n"
                                               "s.sendall(b'question')\n"
                                               "s.shutdown(socket.SHUT_WR)\n"
                                               "got=bytearray()\n"
                                               "while True:\n"
                                               "    b=s.recv(65536)\n"
                                               "    if not b: break\n"
                                               "    got.extend(b)\n"
                                               "want=stream(int(sys.argv[2]),17,991,5)\n"
                                               "print('ok' if bytes(got)==want else "
                                               "'bad %d'%len(got))\n");
  const std::string answer = Stream(kAnswer, 17, 991, 5);
  for (int rep = 0; rep < 5; rep++) {
    SCOPED_TRACE(rep);
    Pumped pumped;
    const uint16_t p = static_cast<uint16_t>(7360 + rep);
    PumpTo(&pumped, p, kPython + py + " " + std::to_string(p) + " " + std::to_string(kAnswer));
    if (HasFatalFailure()) return;
    auto& [res, guest, end, done, result] = pumped;
    // The question and the guest's end of stream first; the pair must not end meanwhile.
    auto [got, ended] = ReadToEnd(end.get(), 10000);
    EXPECT_TRUE(ended);
    EXPECT_EQ(got, "question");
    EXPECT_EQ(done.load(), 0);
    EXPECT_TRUE(WriteAll(end.get(), answer));
    ::shutdown(end.get(), SHUT_WR);
    ExpectEnded(pumped, 1);
    EXPECT_EQ(result.b_to_a, uint64_t{8});
    EXPECT_EQ(result.a_to_b, uint64_t{kAnswer});
  }
}

// The host speaks first: what its socket holds before the pair starts reaches the guest without
// any event after the start, and a later piece, after the host's socket was read empty, on its
// own edge; the pair ends cleanly.
TEST_F(InlineRelayTest, HostThatSpeaksFirstIsHeard) {
  const std::string py = Script("first.py",
                                "import socket,sys\n"
                                "s=socket.create_connection(('198.19.248.1',int(sys.argv[1])))\n"
                                "def recvn(n):\n"
                                "    b=bytearray()\n"
                                "    while len(b)<n:\n"
                                "        c=s.recv(n-len(b))\n"
                                "        if not c: break\n"
                                "        b.extend(c)\n"
                                "    return bytes(b)\n"
                                "g=recvn(8)\n"
                                "s.sendall(b'hi')\n"
                                "h=recvn(5)\n"
                                "s.shutdown(socket.SHUT_WR)\n"
                                "rest=s.recv(10)\n"
                                "print('ok' if (g,h,rest)==(b'greeting',b'again',b'') else "
                                "'bad %r %r %r'%(g,h,rest))\n");
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
  Pumped pumped;
  pumped.end.reset(sp[0]);
  base::UniqueFd host(sp[1]);
  ASSERT_TRUE(WriteAll(pumped.end.get(), "greeting"));
  const uint16_t p = 7370;
  PumpTo(&pumped, p, kPython + py + " " + std::to_string(p), std::move(host));
  if (HasFatalFailure()) return;
  auto& [res, guest, end, done, result] = pumped;
  std::string hi;
  while (hi.size() < 2) {
    pollfd pf{end.get(), POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 10000), 1) << "the guest's answer to the greeting";
    char b[8];
    const ssize_t n = ::read(end.get(), b, sizeof b);
    ASSERT_GT(n, 0);
    hi.append(b, static_cast<size_t>(n));
  }
  EXPECT_EQ(hi, "hi");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(WriteAll(end.get(), "again"));
  auto [rest, ended] = ReadToEnd(end.get(), 10000);
  EXPECT_TRUE(ended);
  EXPECT_EQ(rest, "");
  ::shutdown(end.get(), SHUT_WR);
  ExpectEnded(pumped, 1);
  EXPECT_EQ(result.a_to_b, uint64_t{13});
  EXPECT_EQ(result.b_to_a, uint64_t{2});
}

// The host side resets while the guest keeps sending small pieces (which the link reader
// relays): the pair ends with an error and the guest's connection is reset too.
TEST_F(InlineRelayTest, HostResetWhileTheGuestSendsResetsTheGuest) {
  const std::string py = Script("hrst.py",
                                "import socket,sys,time\n"
                                "s=socket.create_connection(('198.19.248.1',int(sys.argv[1])))\n"
                                "s.setsockopt(socket.IPPROTO_TCP,socket.TCP_NODELAY,1)\n"
                                "try:\n"
                                "    for i in range(5000):\n"
                                "        s.sendall(b'0123456789')\n"
                                "        time.sleep(0.001)\n"
                                "except (ConnectionResetError,BrokenPipeError):\n"
                                "    print('reset'); sys.exit(0)\n"
                                "print('not reset'); sys.exit(1)\n");
  for (int rep = 0; rep < 3; rep++) {
    SCOPED_TRACE(rep);
    uint16_t lport = 0;
    base::UniqueFd l = ListenOn("127.0.0.1", 0, &lport);
    base::UniqueFd host = ConnectTo("127.0.0.1", lport);
    base::UniqueFd peer = AcceptWithin(l.get(), 2000);
    ASSERT_TRUE(host.valid() && peer.valid());
    Pumped pumped;
    const uint16_t p = static_cast<uint16_t>(7340 + rep);
    PumpTo(&pumped, p, kPython + py + " " + std::to_string(p), std::move(host));
    if (HasFatalFailure()) return;
    auto& [res, guest, end, done, result] = pumped;
    // Some of the stream first, then the reset.
    size_t seen = 0;
    char buf[4096];
    while (seen < 200) {
      pollfd pf{peer.get(), POLLIN, 0};
      if (poll(&pf, 1, 5000) != 1) break;
      const ssize_t n = ::read(peer.get(), buf, sizeof buf);
      if (n <= 0) break;
      seen += static_cast<size_t>(n);
    }
    EXPECT_GE(seen, 200u);
    const linger lg{.l_onoff = 1, .l_linger = 0};
    setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    peer.reset();
    ExpectEnded(pumped, 2, "reset");
    EXPECT_TRUE(result.error.has_value());
    EXPECT_GT(result.relayed_inline, 0u);
  }
}

// Many small writes both ways at once: neither stream loses, repeats or reorders a byte.
TEST_F(InlineRelayTest, ManySmallWritesBothWaysAtOnceArriveWhole) {
  constexpr size_t kUp = 300000, kDown = 300000;
  const std::string py =
      Script("both.py", std::string(kPyStreams) +
                            "import socket,sys,threading\n"
                            "up=stream(int(sys.argv[1]),31,997,0)\n"
                            "down=stream(int(sys.argv[2]),17,991,5)\n"
                            "s=socket.create_connection(('198.19.248.1',7350))\n"
                            "s.setsockopt(socket.IPPROTO_TCP,socket.TCP_NODELAY,1)\n"
                            "got=bytearray()\n"
                            "def rd():\n"
                            "    while True:\n"
                            "        b=s.recv(65536)\n"
                            "        if not b: break\n"
                            "        got.extend(b)\n"
                            "t=threading.Thread(target=rd); t.start()\n"
                            "i=0; k=0\n"
                            "while i<len(up):\n"
                            "    n=1+k%97; k+=1\n"
                            "    s.sendall(up[i:i+n]); i+=n\n"
                            "s.shutdown(socket.SHUT_WR)\n"
                            "t.join()\n"
                            "print('ok' if bytes(got)==down else "
                            "'bad %d'%len(got))\n");
  Pumped p;
  PumpTo(&p, 7350, kPython + py + " " + std::to_string(kUp) + " " + std::to_string(kDown));
  if (HasFatalFailure()) return;
  auto& [res, guest, end, done, result] = p;
  const std::string down = Stream(kDown, 17, 991, 5);
  std::thread writer([&] {
    size_t i = 0, k = 0;
    while (i < down.size()) {
      const size_t n = std::min(1 + k++ % 61, down.size() - i);
      if (!WriteAll(end.get(), down.substr(i, n))) break;
      i += n;
    }
    ::shutdown(end.get(), SHUT_WR);
  });
  auto [got, ended] = ReadToEnd(end.get(), 30000);
  writer.join();
  guest.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(got.size(), kUp);
  EXPECT_TRUE(got == Stream(kUp, 31, 997, 0));
  ExpectEnded(p, 1);
  EXPECT_EQ(result.b_to_a, uint64_t{kUp});
  EXPECT_EQ(result.a_to_b, uint64_t{kDown});
  EXPECT_GT(result.relayed_inline, 0u);
}

// ---- Host forwards ---------------------------------------------------------------------------

TEST_F(PumpKernelTest, TcpAndUnixForwardsReachAListenerInTheGuest) {
  Guest("sh -c 'socat TCP-LISTEN:7100,reuseaddr,fork EXEC:/bin/cat >/dev/null 2>&1 &'");
  Guest("sh -c 'socat TCP6-LISTEN:7100,reuseaddr,fork,ipv6only EXEC:/bin/cat >/dev/null 2>&1 &'");
  relay::EventLoop* loop = loops_->At(0);
  auto tf = StartTcpHostForward(loop, s_.get(), 1, "127.0.0.1:0", "198.19.248.2:7100",
                                "[fd07:b51a:cc66:f0::2]:7100");
  ASSERT_TRUE(tf.has_value()) << tf.error().message();
  ASSERT_NE((*tf)->TcpPort(), 0);
  const std::string path = TempPath("fwd.sock");
  std::remove(path.c_str());
  auto uf = StartUnixTcpHostForward(loop, s_.get(), 1, path, "198.19.248.2:7100");
  ASSERT_TRUE(uf.has_value()) << uf.error().message();
  EXPECT_EQ((*uf)->TcpPort(), 0);
  const std::string data = testing::Pattern(2 << 20, 4);
  auto echo = [&](base::UniqueFd c) {
    ASSERT_TRUE(c.valid());
    std::string got;
    std::thread reader([&] { got = ReadToEnd(c.get(), 10000).first; });
    EXPECT_TRUE(WriteAll(c.get(), data));
    ::shutdown(c.get(), SHUT_WR);
    reader.join();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
  };
  // socat may take a moment to listen.
  ASSERT_TRUE(gl_->ns().WaitListening("tcp", 7100, std::chrono::seconds(5)));
  {
    SCOPED_TRACE("tcp");
    echo(ConnectTo("127.0.0.1", (*tf)->TcpPort()));
  }
  {
    SCOPED_TRACE("unix");
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), path.size());
    base::UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    echo(std::move(c));
  }
  EXPECT_TRUE((*uf)->Close().has_value());
  EXPECT_FALSE(std::filesystem::exists(path)) << "closing the forward leaves its socket file";
  // A closed guest port: the guest's reset fails the dial and the client's connection ends.
  auto closed = StartTcpHostForward(loop, s_.get(), 1, "127.0.0.1:0", "198.19.248.2:7199",
                                    "[fd07:b51a:cc66:f0::2]:7199");
  ASSERT_TRUE(closed.has_value());
  base::UniqueFd c = ConnectTo("127.0.0.1", (*closed)->TcpPort());
  ASSERT_TRUE(c.valid());
  auto [got, ended] = ReadToEnd(c.get(), 5000);
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, "");
}

// The privileged-port rule against real clients: a forward on 127.0.0.1:80 listens on the
// wildcard, relays loopback clients into the guest and closes others at once; on 127.0.0.1:8080
// it listens on loopback alone.
TEST_F(PumpKernelTest, PrivilegedLoopbackForwardRefusesOtherClients) {
  Guest("sh -c 'socat TCP-LISTEN:7100,reuseaddr,fork EXEC:/bin/cat >/dev/null 2>&1 &'");
  ASSERT_TRUE(gl_->ns().WaitListening("tcp", 7100, std::chrono::seconds(5)));
  relay::EventLoop* loop = loops_->At(0);
  base::Result<std::unique_ptr<TcpHostForward>> low = base::Error(base::ErrorKind::kUnknown, "");
  base::Result<std::unique_ptr<TcpHostForward>> high = base::Error(base::ErrorKind::kUnknown, "");
  ASSERT_TRUE(svc_->Run([&] {
    low = StartTcpHostForward(loop, s_.get(), 1, "127.0.0.1:80", "198.19.248.2:7100",
                              "[fd07:b51a:cc66:f0::2]:7100");
    high = StartTcpHostForward(loop, s_.get(), 1, "127.0.0.1:8080", "198.19.248.2:7100",
                               "[fd07:b51a:cc66:f0::2]:7100");
  }));
  ASSERT_TRUE(low.has_value()) << low.error().message();
  ASSERT_TRUE(high.has_value()) << high.error().message();
  struct Case {
    const char* from;
    const char* to;
    uint16_t port;
    const char* expect;  // "echo", "closed" or "refused"
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", 80, "echo"},
      {"203.0.113.1", "203.0.113.1", 80, "closed"},
      {"127.0.0.1", "127.0.0.1", 8080, "echo"},
      {"203.0.113.1", "203.0.113.1", 8080, "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.to) + ":" + std::to_string(c.port));
    std::string result;
    ASSERT_TRUE(svc_->Run([&] {
      base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_storage me = testing::SockAddr(c.from, 0);
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&me), sizeof(sockaddr_in));
      sockaddr_storage to = testing::SockAddr(c.to, c.port);
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in)) != 0) {
        result = "refused";
        return;
      }
      WriteAll(fd.get(), "ping");
      ::shutdown(fd.get(), SHUT_WR);
      auto [got, ended] = ReadToEnd(fd.get(), 5000);
      // Closed at once: an end of stream, or a reset since "ping" was never read.
      (void)ended;
      result = got == "ping" ? "echo" : (got.empty() ? "closed" : "other: " + got);
    }));
    EXPECT_EQ(result, c.expect);
  }
}

// The listening rules, in a namespace of the test's own so that privileged ports are free.
TEST(ListenTCPNetnsTest, PrivilegedLoopbackPortsListenOnTheWildcard) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  TestNetns ns("l");
  ASSERT_TRUE(ns.ok());
  struct Case {
    const char* addr;
    const char* bound;  // address and port actually bound ("*" for the port: any)
    int v6only;         // -1 for IPv4
    bool require_loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:80", "0.0.0.0:80", -1, true},
      {"127.0.0.2:1023", "0.0.0.0:1023", -1, true},
      {"127.0.0.1:1", "0.0.0.0:1", -1, true},
      {"127.0.0.1:1024", "127.0.0.1:1024", -1, false},
      {"127.0.0.1:8080", "127.0.0.1:8080", -1, false},
      {"127.0.0.1:0", "127.0.0.1:*", -1, false},
      {"[::1]:443", "[::]:443", 1, true},
      {"[::1]:8443", "[::1]:8443", 1, false},
      {"[::ffff:127.0.0.1]:443", "[::ffff:127.0.0.1]:443", 0, false},
      {"[::]:8080", "[::]:8080", 0, false},
      {"0.0.0.0:53", "0.0.0.0:53", -1, false},
  };
  ASSERT_TRUE(ns.Run([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.addr);
      auto l = ListenTCP(c.addr);
      ASSERT_TRUE(l.has_value()) << l.error().message();
      EXPECT_EQ(l->require_loopback, c.require_loopback);
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ASSERT_EQ(getsockname(l->fd.get(), reinterpret_cast<sockaddr*>(&ss), &len), 0);
      char buf[INET6_ADDRSTRLEN] = {};
      std::string text;
      uint16_t port = 0;
      if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
        text = buf;
        port = ntohs(a->sin_port);
      } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
        text = "[" + std::string(buf) + "]";
        port = ntohs(a->sin6_port);
        int v = -1;
        socklen_t vl = sizeof v;
        getsockopt(l->fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v, &vl);
        EXPECT_EQ(v, c.v6only);
      }
      const std::string want = c.bound;
      if (want.back() == '*') {
        EXPECT_EQ(text + ":", want.substr(0, want.size() - 1));
        EXPECT_NE(port, 0);
      } else {
        EXPECT_EQ(text + ":" + std::to_string(port), want);
      }
    }
  }));
}

// The unix NAT forward: refused while it has no target, relayed after SetAddr, refused again for
// a target where nothing listens; the agent mode passes whole messages and refuses a huge one.
// Connects to the unix NAT forward's port and says whether the forward closed it at once.
constexpr const char* kProbe =
    "import socket\n"
    "s=socket.create_connection(('198.19.248.1',2376))\n"
    "s.settimeout(3)\n"
    "try:\n"
    " print('closed' if s.recv(10)==b'' else 'data')\n"
    "except ConnectionResetError: print('closed')\n"
    "except socket.timeout: print('open')\n";

TEST_F(PumpKernelTest, UnixNatForwardFollowsItsTarget) {
  const std::string probe = TempPath("probe.py");
  std::ofstream(probe) << kProbe;
  relay::EventLoop* loop = loops_->At(0);
  auto f = ListenUnixNATForward(loop, s_.get(), "", {1, tests::guestlink::StackIPv4(), 2376},
                                UnixNATMode::kBytes);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  {
    SCOPED_TRACE("no target");
    auto [rc, out] = Run("/usr/bin/python3 " + probe);
    EXPECT_NE(out.find("closed"), std::string::npos) << out;
  }
  const std::string path = TempPath("target.sock");
  std::remove(path.c_str());
  auto ln = ListenUnixPath(path);
  ASSERT_TRUE(ln.has_value());
  fcntl(ln->get(), F_SETFL, 0);
  (*f)->SetAddr(path);
  {
    SCOPED_TRACE("target set");
    std::pair<int, std::string> res;
    std::thread guest([&] { res = Run("printf ping | nc -N -w 5 198.19.248.1 2376"); });
    base::UniqueFd c = AcceptWithin(ln->get(), 5000);
    ASSERT_TRUE(c.valid());
    auto [got, ended] = ReadToEnd(c.get(), 5000);
    EXPECT_TRUE(ended);
    EXPECT_EQ(got, "ping");
    EXPECT_TRUE(WriteAll(c.get(), "pong"));
    ::shutdown(c.get(), SHUT_WR);
    guest.join();
    EXPECT_EQ(res.second, "pong");
  }
  (*f)->SetAddr(TempPath("nobody.sock"));
  {
    SCOPED_TRACE("nothing at the target");
    auto [rc, out] = Run("/usr/bin/python3 " + probe);
    EXPECT_NE(out.find("closed"), std::string::npos) << out;
    EXPECT_FALSE(AcceptWithin(ln->get(), 200).valid());
  }
  EXPECT_TRUE((*f)->Close().has_value());

  auto agent = ListenUnixNATForward(loop, s_.get(), path, {1, tests::guestlink::StackIPv4(), 2323},
                                    UnixNATMode::kAgentMessages);
  ASSERT_TRUE(agent.has_value());
  {
    SCOPED_TRACE("agent messages");
    // A message whose header and body arrive in pieces, then one above the limit.
    const std::string py = TempPath("agent.py");
    std::ofstream(py) << "import socket,struct,time\n"
                         "s=socket.create_connection(('198.19.248.1',2323))\n"
                         "m=struct.pack('!I',5)+b'hello'\n"
                         "for b in m: s.send(bytes([b])); time.sleep(0.01)\n"
                         "time.sleep(0.3)\n"
                         "s.sendall(struct.pack('!I',1<<20)+b'z'*100)\n"
                         "try:\n"
                         " s.settimeout(5); print('eof' if s.recv(10)==b'' else 'data')\n"
                         "except ConnectionResetError: print('reset')\n";
    std::pair<int, std::string> res;
    std::thread guest([&] { res = Run("/usr/bin/python3 " + py); });
    base::UniqueFd c = AcceptWithin(ln->get(), 5000);
    ASSERT_TRUE(c.valid());
    // The whole message arrives in one read, though the guest sent it byte by byte.
    pollfd p{c.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char buf[64];
    EXPECT_EQ(::read(c.get(), buf, sizeof buf), 9);
    EXPECT_EQ(std::string(buf + 4, 5), "hello");
    auto [rest, ended] = ReadToEnd(c.get(), 5000);
    EXPECT_TRUE(ended);
    EXPECT_EQ(rest, "") << "bytes of a message above the limit were relayed";
    guest.join();
    EXPECT_NE(res.second.find("reset"), std::string::npos) << res.second;
    std::remove(py.c_str());
  }
  std::remove(path.c_str());
  std::remove(probe.c_str());
}

}  // namespace
}  // namespace vodu::vnet::tcpfwd
