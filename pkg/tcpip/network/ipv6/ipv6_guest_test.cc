// The IPv6 endpoint against the kernel's own stack as the guest, in a namespace made by the
// test (tests/guestlink): neighbour discovery with ndisc6, the guest's duplicate address
// detection, echo to the host NAT address, and crafted extension headers from scapy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/network/ipv6/ipv6.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/stack/testutil/minimal_ip.h"
#include "tests/guestlink/guest_link.h"
#include "tests/support/wait.h"

namespace pkg::tcpip::network::ipv6 {
namespace {

namespace gl = tests::guestlink;

std::string RunCapture(const gl::GuestNamespace& ns, const std::string& cmd) {
  const std::string full = "ip netns exec " + ns.name() + " " + cmd + " 2>&1";
  std::string out;
  FILE* f = popen(full.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

bool Have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

class IPv6Guest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = gl::GuestNamespace::Create();
    if (!ns) GTEST_SKIP() << "no guest namespace: " << ns.error().message();
    old_host_ = KAddrHost6;
    KAddrHost6 = Host();
    link_ = std::make_unique<gl::GuestLink>(std::move(*ns));
    stack::Options o;
    o.NetworkProtocols = {NewProtocol};
    o.TransportProtocols = {stack::testutil::MinimalTransportFactory(17),
                            stack::testutil::MinimalTransportFactory(58)};
    s_ = stack::Stack::New(std::move(o));
    // A link that needs link addresses: replies to the guest wait for neighbour discovery.
    link_->link()->SetCapabilities(stack::ResolutionRequiredCapability);
    ASSERT_FALSE(s_->CreateNIC(1, link_->link()));
    ASSERT_FALSE(s_->SetPromiscuousMode(1, true));
    ASSERT_FALSE(s_->SetSpoofing(1, true));
    ASSERT_FALSE(s_->AddProtocolAddress(1, {ProtocolNumber, {gl::StackIPv6(), 64}}));
    s_->SetRouteTable({{AddressWithPrefix{gl::GuestIPv6(), 64}.Subnet(), {}, 1}});
  }
  void TearDown() override {
    if (s_) s_->Close();
    s_.reset();
    link_.reset();
    KAddrHost6 = old_host_;
  }
  static Address Host() {
    auto a = gl::StackIPv6().As16();
    a[15] = 0xfe;
    return AddrFrom16(a);
  }

  Address old_host_;
  std::unique_ptr<gl::GuestLink> link_;
  std::unique_ptr<stack::Stack> s_;
};

TEST_F(IPv6Guest, NdiscResolvesTheStack) {
  if (!Have("ndisc6")) GTEST_SKIP() << "ndisc6 is not installed";
  const std::string out = RunCapture(link_->ns(), "ndisc6 -r 3 -w 1000 fd07:b51a:cc66:f0::1 tams0");
  EXPECT_NE(out.find("02:00:00:00:01:01"), std::string::npos) << out;
  // Any address is ours on the spoofing NIC: a resolution of an outside address is answered too.
  const std::string other =
      RunCapture(link_->ns(), "ndisc6 -r 3 -w 1000 fd07:b51a:cc66:f0::fe tams0");
  EXPECT_NE(other.find("02:00:00:00:01:01"), std::string::npos) << other;
}

TEST_F(IPv6Guest, PingTheHostAddress) {
  const auto& ns = link_->ns();
  std::string out = RunCapture(ns, "ping -6 -n -c 3 -i 0.2 -W 2 fd07:b51a:cc66:f0::fe");
  EXPECT_NE(out.find("3 packets transmitted, 3 received"), std::string::npos) << out;
  EXPECT_NE(out.find("ttl=64"), std::string::npos) << out;
  // Fragmented both ways: the guest fragments the request, the stack reassembles it and
  // fragments the 3008-byte reply for the guest to reassemble.
  out = RunCapture(ns, "ping -6 -n -c 2 -i 0.2 -W 2 -s 3000 fd07:b51a:cc66:f0::fe");
  EXPECT_NE(out.find("2 packets transmitted, 2 received"), std::string::npos) << out;
  EXPECT_NE(out.find("3008 bytes from fd07:b51a:cc66:f0::fe"), std::string::npos) << out;
  // Any other destination belongs to the ping proxy: the stack sends no reply of its own.
  out = RunCapture(ns, "ping -6 -n -c 2 -i 0.2 -W 1 2001:db8::5");
  EXPECT_NE(out.find("2 packets transmitted, 0 received"), std::string::npos) << out;
}

TEST_F(IPv6Guest, GuestAddressesPassDuplicateDetection) {
  // Both share the solicited-node group of the stack's ::1, which the stack has joined: their
  // probes reach it, and it must not claim them.
  const auto& ns = link_->ns();
  ASSERT_EQ(ns.Exec("ip -6 addr add fd07:b51a:cc66:f0:1::1/64 dev tams0"), 0);
  ASSERT_EQ(ns.Exec("ip -6 addr add fe80::1/64 dev tams0"), 0);
  std::string out;
  for (int i = 0; i < 50; i++) {
    out = RunCapture(ns, "ip -6 addr show dev tams0");
    if (out.find("tentative") == std::string::npos) break;
    usleep(100 * 1000);
  }
  EXPECT_EQ(out.find("dadfailed"), std::string::npos) << out;
  EXPECT_EQ(out.find("tentative"), std::string::npos) << out;
  EXPECT_NE(out.find("fd07:b51a:cc66:f0:1::1/64"), std::string::npos) << out;
  EXPECT_NE(out.find("fe80::1/64"), std::string::npos) << out;
}

TEST_F(IPv6Guest, StackDetectsTheGuestsAddress) {
  using namespace std::chrono_literals;
  auto ep = std::dynamic_pointer_cast<endpoint>(s_->GetNIC(1)->GetNetworkEndpoint(ProtocolNumber));
  ASSERT_TRUE(ep);
  ep->SetDADConfigurations({1, 200ms});
  auto taken = ep->AddAndAcquirePermanentAddress({gl::GuestIPv6(), 64}, {});
  ASSERT_FALSE(taken.err());
  (*taken)->DecRef();
  auto a = gl::StackIPv6().As16();
  a[15] = 3;
  const Address free_addr = AddrFrom16(a);
  auto free_e = ep->AddAndAcquirePermanentAddress({free_addr, 64}, {});
  ASSERT_FALSE(free_e.err());
  (*free_e)->DecRef();
  for (int i = 0; i < 30 && ep->hasTentativeAddr(free_addr); i++) usleep(100 * 1000);
  // The kernel defends its own address: the stack gives it up; the free one is assigned.
  EXPECT_EQ(ep->RemovePermanentAddress(gl::GuestIPv6()), ErrBadLocalAddress);
  EXPECT_FALSE(ep->hasTentativeAddr(free_addr));
  auto got = ep->AcquireAssignedAddress(free_addr, false,
                                        stack::PrimaryEndpointBehavior::NeverPrimaryEndpoint);
  ASSERT_TRUE(got);
  got->DecRef();
}

// A scapy script run in the guest: it sends each packet (a scapy expression) in turn and prints,
// per packet, the type, code and pointer of the first ICMPv6 error from the stack that comes
// back, or "none". Neighbour discovery for the guest's address may come first: it is skipped.
std::vector<std::string> ScapyExchange(const gl::GuestNamespace& ns,
                                       const std::vector<std::string>& pkts) {
  std::string script =
      "import sys, time\n"
      "from scapy.all import *\n"
      "conf.verb = 0\n"
      "pkts = [\n";
  for (const auto& p : pkts) script += "  " + p + ",\n";
  script +=
      "]\n"
      "for p in pkts:\n"
      "  s = AsyncSniffer(iface='tams0', filter='icmp6 and src host fd07:b51a:cc66:f0::1 "
      "and ip6[40] < 128', "
      "count=1, timeout=1)\n"
      "  s.start()\n"
      "  time.sleep(0.2)\n"
      "  sendp(Ether(src='02:00:00:00:01:02', dst='02:00:00:00:01:01')/p, iface='tams0')\n"
      "  s.join()\n"
      "  r = s.results\n"
      "  if not r:\n"
      "    print('none'); continue\n"
      "  b = bytes(r[0][IPv6].payload)\n"
      "  print('%d %d %d' % (b[0], b[1], int.from_bytes(b[4:8], 'big')))\n";
  char path[] = "/tmp/ipv6_scapy_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {"mkstemp failed"};
  const bool ok = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
  close(fd);
  if (!ok) return {"write failed"};
  const std::string out = RunCapture(ns, std::string("/usr/bin/python3 ") + path);
  unlink(path);
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

TEST_F(IPv6Guest, ScapyExtensionHeadersDrawParameterProblems) {
  if (std::system("/usr/bin/python3 -c 'import scapy' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-scapy is not installed";
  }
  const std::string ip = "IPv6(src='fd07:b51a:cc66:f0::2', dst='fd07:b51a:cc66:f0::1')";
  const std::string udp = "UDP(sport=1000, dport=2000)/Raw(b'x'*8)";
  struct Case {
    const char* name;
    std::string pkt;
    std::string want;
  } cases[] = {
      {"unknown hop-by-hop option, action 2",
       ip + "/IPv6ExtHdrHopByHop(options=[HBHOptUnknown(otype=0x80, optdata=b'ab')])/" + udp,
       "4 2 42"},
      {"hop-by-hop after destination options",
       ip + "/IPv6ExtHdrDestOpt()/IPv6ExtHdrHopByHop()/" + udp, "4 1 40"},
      {"routing header with segments left",
       ip + "/IPv6ExtHdrRouting(type=4, segleft=1, addresses=['2001:db8::1'])/" + udp, "4 0 42"},
      {"fragment not a multiple of 8",
       ip + "/IPv6ExtHdrFragment(m=1, offset=0, id=7, nh=17)/Raw(b'y'*1001)", "4 0 4"},
      {"fragment beyond 65535",
       ip + "/IPv6ExtHdrFragment(m=0, offset=8191, id=7, nh=17)/Raw(b'y'*16)", "4 0 42"},
      {"unknown upper layer", ip.substr(0, ip.size() - 1) + ", nh=253)/Raw(b'z'*8)", "4 1 6"},
      {"unknown option, action 1",
       ip + "/IPv6ExtHdrHopByHop(options=[HBHOptUnknown(otype=0x40, optdata=b'ab')])/" + udp,
       "none"},
  };
  std::vector<std::string> pkts;
  for (const auto& c : cases) pkts.push_back(c.pkt);
  const auto got = ScapyExchange(link_->ns(), pkts);
  ASSERT_EQ(got.size(), pkts.size()) << ::testing::PrintToString(got);
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(got[i], cases[i].want);
  }
}

// The real resolution against the kernel: a link that needs link addresses, so the first
// datagrams to the guest wait for neighbour discovery. Our solicitation reaches the kernel, its
// advertisement feeds the neighbour cache, and the parked datagrams leave in order.
TEST(IPv6KernelResolutionTest, FirstDatagramsWaitForNDPAndLeaveInOrder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  auto ns = gl::GuestNamespace::Create();
  if (!ns) GTEST_SKIP() << "no guest namespace: " << ns.error().message();
  gl::GuestLink guest(std::move(*ns));
  if (guest.ns().Exec("socat -V >/dev/null") != 0) GTEST_SKIP() << "socat is not installed";
  guest.link()->SetCapabilities(stack::ResolutionRequiredCapability);
  stack::Options o;
  o.NetworkProtocols = {NewProtocol};
  auto s = stack::Stack::New(std::move(o));
  ASSERT_FALSE(s->CreateNIC(1, guest.link()));
  ASSERT_FALSE(s->AddProtocolAddress(1, {ProtocolNumber, {gl::StackIPv6(), 64}}));
  s->SetRouteTable({{AddressWithPrefix{gl::StackIPv6(), 64}.Subnet(), {}, 1}});
  // The kernel must learn our address from our own solicitation.
  (void)guest.ns().Exec("ip -6 neigh del fd07:b51a:cc66:f0::1 dev tams0");
  const std::string out = "/tmp/" + guest.ns().name() + "-udp6";
  std::remove(out.c_str());
  guest.ns().Spawn("timeout 20 socat -u UDP6-RECV:5000 OPEN:" + out + ",creat,append");
  ASSERT_TRUE(guest.ns().WaitListening("udp", 5000));

  auto r_or = s->FindRoute(0, {}, gl::GuestIPv6(), ProtocolNumber, false);
  ASSERT_TRUE(r_or) << r_or.error().String();
  auto r = *std::move(r_or);
  ASSERT_TRUE(r->IsResolutionRequired());
  for (int i = 0; i < 3; i++) {
    const std::string payload = "p" + std::to_string(i);
    auto* p = stack::NewPacketBuffer(
        {.ReserveHeaderBytes = static_cast<int>(r->MaxHeaderLength()) + 8,
         .Payload = buffer::Buffer::MakeWithData(std::span<const uint8_t>(
             reinterpret_cast<const uint8_t*>(payload.data()), payload.size()))});
    auto h = p->TransportHeader().Push(8);
    const uint16_t len = static_cast<uint16_t>(8 + payload.size());
    const uint8_t udp[8] = {0x9c, 0x40, 0x13, 0x88, 0, static_cast<uint8_t>(len), 0, 0};
    std::copy(udp, udp + 8, h.begin());
    // UDP over IPv6 needs its checksum.
    uint16_t sum = r->PseudoHeaderChecksum(17, len);
    sum = checksum::Combine(sum, checksum::Checksum(h, 0));
    sum = checksum::Combine(sum, p->Data().Checksum());
    const uint16_t c = static_cast<uint16_t>(~sum);
    h[6] = static_cast<uint8_t>(c >> 8);
    h[7] = static_cast<uint8_t>(c);
    p->TransportProtocolNumber = 17;
    ASSERT_FALSE(r->WritePacket({17, 64, 0}, p)) << i;
    p->DecRef();
  }
  std::string got;
  ASSERT_TRUE(tests::support::Eventually([&] {
    std::ifstream f(out);
    got.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return got.size() >= 6;
  })) << "got: "
      << got;
  EXPECT_EQ(got, "p0p1p2");
  // The kernel answered our solicitation with an advertisement.
  bool advert_seen = false;
  for (const auto& f : guest.GuestFrames()) {
    advert_seen |= f.size() >= 14 + 40 + 24 && f[12] == 0x86 && f[13] == 0xdd && f[14 + 6] == 58 &&
                   f[14 + 40] == 136;
  }
  EXPECT_TRUE(advert_seen) << "no neighbour advertisement from the kernel";
  std::remove(out.c_str());
  r->Release();
  s->Close();
}

}  // namespace
}  // namespace pkg::tcpip::network::ipv6
