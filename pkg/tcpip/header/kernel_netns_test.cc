// Frames built by our encoders, written into a TAP device inside a network namespace of the
// test's own: the Linux kernel there must answer them (echo replies, a reset for a SYN to a closed
// port, port unreachable for UDP) and count no checksum or header errors. Needs root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/checksum.h"
#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/header/icmp.h"
#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/header/ipv6.h"
#include "pkg/tcpip/header/tcp.h"
#include "pkg/tcpip/header/udp.h"

namespace pkg::tcpip::header {
namespace {

using Frame = std::vector<uint8_t>;

const uint8_t kKernelMac[6] = {0x02, 0, 0, 0, 0, 0x01};
const uint8_t kOurMac[6] = {0x02, 0, 0, 0, 0, 0x02};

LinkAddress Mac(const uint8_t* m) { return LinkAddress(std::span<const uint8_t>(m, 6)); }
const Address kKernel4 = AddrFrom4({192, 0, 2, 1});
const Address kOur4 = AddrFrom4({192, 0, 2, 2});
Address V6(uint8_t last) {
  std::array<uint8_t, 16> a{0x20, 0x01, 0x0d, 0xb8};
  a[15] = last;
  return AddrFrom16(a);
}

int Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

class KernelTapTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a TAP device";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    if (Shell("ip -V") != 0) GTEST_SKIP() << "iproute2 (ip) is not installed";
    ns_ = "tams-hdr-" + std::to_string(getpid());
    ASSERT_EQ(Shell("ip netns add " + ns_), 0);
    made_ = true;
    // Open the TAP from inside the namespace, so that its interface lives there.
    int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(self, 0);
    ASSERT_GE(target, 0);
    ASSERT_EQ(setns(target, CLONE_NEWNET), 0);
    fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "tams0", IFNAMSIZ - 1);
    const int rc = fd_ >= 0 ? ioctl(fd_, TUNSETIFF, &ifr) : -1;
    ASSERT_EQ(setns(self, CLONE_NEWNET), 0);
    close(self);
    close(target);
    ASSERT_EQ(rc, 0) << std::strerror(errno);
    const std::string ip = "ip -n " + ns_ + " ";
    ASSERT_EQ(Shell(ip + "link set tams0 address 02:00:00:00:00:01"), 0);
    ASSERT_EQ(Shell(ip + "addr add 192.0.2.1/24 dev tams0"), 0);
    ASSERT_EQ(Shell(ip + "addr add 2001:db8::1/64 dev tams0 nodad"), 0);
    ASSERT_EQ(Shell(ip + "link set tams0 up"), 0);
    ASSERT_EQ(Shell(ip + "neigh add 192.0.2.2 lladdr 02:00:00:00:00:02 dev tams0 nud permanent"),
              0);
    ASSERT_EQ(Shell(ip + "neigh add 2001:db8::2 lladdr 02:00:00:00:00:02 dev tams0 nud permanent"),
              0);
  }

  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    if (made_) Shell("ip netns del " + ns_);
  }

  // Writes a frame and collects the frames the kernel sends back until `want` of the given
  // predicate arrived or a second passed.
  void Write(const Frame& f) {
    ASSERT_EQ(write(fd_, f.data(), f.size()), static_cast<ssize_t>(f.size()));
  }

  std::vector<Frame> ReadFor(std::chrono::milliseconds d) {
    std::vector<Frame> got;
    const auto end = std::chrono::steady_clock::now() + d;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      Frame f(65536);
      const ssize_t n = read(fd_, f.data(), f.size());
      if (n <= 0) continue;
      f.resize(static_cast<size_t>(n));
      got.push_back(std::move(f));
    }
    return got;
  }

  std::map<std::string, long> Counters() {
    std::map<std::string, long> c;
    std::string text = Output("ip netns exec " + ns_ + " nstat -az 2>/dev/null");
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      char name[128];
      long v;
      if (std::sscanf(text.substr(pos, nl - pos).c_str(), "%127s %ld", name, &v) == 2) c[name] = v;
      pos = nl + 1;
    }
    return c;
  }

  std::string ns_;
  bool made_ = false;
  int fd_ = -1;
};

Frame IPv4Frame(uint8_t proto, const std::function<size_t(std::span<uint8_t>)>& l4) {
  Frame f(14 + 20 + 200);
  Ethernet(f).Encode(Mac(kOurMac), Mac(kKernelMac), IPv4ProtocolNumber);
  const size_t n = l4(std::span<uint8_t>(f).subspan(34, 200));
  IPv4 ip(std::span<uint8_t>(f).subspan(14, 20));
  ip.Encode({.TotalLength = static_cast<uint16_t>(20 + n),
             .ID = 1,
             .TTL = 64,
             .Protocol = proto,
             .SrcAddr = kOur4,
             .DstAddr = kKernel4});
  ip.SetChecksum(static_cast<uint16_t>(~ip.CalculateChecksum()));
  f.resize(34 + n);
  return f;
}

Frame EchoRequest4(uint16_t seq) {
  return IPv4Frame(1, [seq](std::span<uint8_t> p) {
    ICMPv4 icmp(p.first(24));
    icmp.SetType(ICMPv4Echo);
    icmp.SetIdent(0x7a11);
    icmp.SetSequence(seq);
    for (int i = 8; i < 24; i++) p[i] = static_cast<uint8_t>(seq + i);
    icmp.SetChecksum(
        static_cast<uint16_t>(~ICMPv4Checksum(icmp, checksum::Checksum(p.subspan(8, 16), 0))));
    return size_t{24};
  });
}

Frame EchoRequest6(uint16_t seq) {
  Frame f(14 + 40 + 24);
  Ethernet(f).Encode(Mac(kOurMac), Mac(kKernelMac), IPv6ProtocolNumber);
  std::span<uint8_t> p = std::span<uint8_t>(f).subspan(54);
  ICMPv6 icmp(p);
  icmp.SetType(ICMPv6EchoRequest);
  icmp.SetIdent(0x7a12);
  icmp.SetSequence(seq);
  for (int i = 8; i < 24; i++) p[i] = static_cast<uint8_t>(seq * 3 + i);
  icmp.SetChecksum(static_cast<uint16_t>(
      ~ICMPv6Checksum(icmp, V6(2), V6(1), checksum::Checksum(p.subspan(8), 0), 16)));
  IPv6(std::span<uint8_t>(f).subspan(14, 40))
      .Encode({.PayloadLength = 24,
               .TransportProtocol = 58,
               .HopLimit = 64,
               .SrcAddr = V6(2),
               .DstAddr = V6(1)});
  return f;
}

TEST_F(KernelTapTest, KernelAnswersOurFramesWithoutChecksumErrors) {
  constexpr int kEchoes = 5;
  for (int i = 0; i < kEchoes; i++) {
    Write(EchoRequest4(static_cast<uint16_t>(i + 1)));
    Write(EchoRequest6(static_cast<uint16_t>(i + 1)));
  }
  // A SYN with our options to a closed port, and a UDP datagram to a closed port.
  Write(IPv4Frame(6, [](std::span<uint8_t> p) {
    std::span<uint8_t> opts = p.subspan(20, 20);
    int n = EncodeMSSOption(1460, opts);
    n += EncodeSACKPermittedOption(opts.subspan(n));
    n += EncodeTSOption(1, 0, opts.subspan(n));
    n += EncodeNOP(opts.subspan(n));
    n += EncodeWSOption(7, opts.subspan(n));
    TCP tcp(p.first(40));
    tcp.Encode({.SrcPort = 40000,
                .DstPort = 9,
                .SeqNum = 777,
                .DataOffset = 40,
                .Flags = TCPFlagSyn,
                .WindowSize = 64240});
    tcp.SetChecksum(static_cast<uint16_t>(
        ~tcp.CalculateChecksum(PseudoHeaderChecksum(TCPProtocolNumber, kOur4, kKernel4, 40))));
    return size_t{40};
  }));
  Write(IPv4Frame(17, [](std::span<uint8_t> p) {
    UDP u(p.first(12));
    u.Encode({.SrcPort = 40001, .DstPort = 9, .Length = 12});
    std::memcpy(p.data() + 8, "ping", 4);
    const uint16_t x =
        checksum::Combine(checksum::Checksum(u.Payload(), 0),
                          PseudoHeaderChecksum(UDPProtocolNumber, kOur4, kKernel4, 12));
    u.SetChecksum(static_cast<uint16_t>(~u.CalculateChecksum(x)));
    return size_t{12};
  }));

  int replies4 = 0, replies6 = 0, resets = 0, unreachables = 0;
  for (Frame& f : ReadFor(std::chrono::milliseconds(1500))) {
    std::span<uint8_t> b(f);
    Ethernet eth(b);
    if (b.size() < 14) continue;
    std::span<uint8_t> net = b.subspan(14);
    if (eth.Type() == IPv4ProtocolNumber) {
      IPv4 ip(net);
      if (!ip.IsValid(net.size()) || !ip.IsChecksumValid()) continue;
      std::span<uint8_t> l4 = ip.Payload();
      if (ip.Protocol() == 1 && l4.size() >= 8) {
        ICMPv4 icmp(l4);
        if (checksum::Checksum(l4, 0) != 0xffff) continue;
        if (icmp.Type() == ICMPv4EchoReply && icmp.Ident() == 0x7a11) replies4++;
        if (icmp.Type() == ICMPv4DstUnreachable && icmp.Code() == 3) unreachables++;
      }
      if (ip.Protocol() == 6 && l4.size() >= 20) {
        TCP tcp(l4);
        const auto v = TCPValid(tcp, checksum::Checksum(tcp.Payload(), 0),
                                static_cast<uint16_t>(tcp.Payload().size()), ip.SourceAddress(),
                                ip.DestinationAddress(), false, l4.size());
        if (v.ok && v.csum_valid && (tcp.Flags() & TCPFlagRst) && tcp.AckNumber() == 778) resets++;
      }
    } else if (eth.Type() == IPv6ProtocolNumber) {
      IPv6 ip(net);
      if (!ip.IsValid(net.size()) || ip.NextHeader() != 58) continue;
      ICMPv6 icmp(ip.Payload());
      const uint16_t len = static_cast<uint16_t>(ip.Payload().size() - 8);
      const uint16_t sum = ICMPv6Checksum(icmp, ip.SourceAddress(), ip.DestinationAddress(),
                                          checksum::Checksum(ip.Payload().subspan(8), 0), len);
      if (static_cast<uint16_t>(~sum) != icmp.Checksum()) continue;
      if (icmp.Type() == ICMPv6EchoReply && icmp.Ident() == 0x7a12) replies6++;
    }
  }
  EXPECT_EQ(replies4, kEchoes);
  EXPECT_EQ(replies6, kEchoes);
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(unreachables, 1);

  std::map<std::string, long> c = Counters();
  if (c.empty()) GTEST_SKIP() << "nstat gave no counters";
  EXPECT_EQ(c["IcmpInEchos"], kEchoes);
  EXPECT_EQ(c["Icmp6InEchos"], kEchoes);
  for (const char* bad :
       {"IcmpInCsumErrors", "Icmp6InCsumErrors", "IpInHdrErrors", "Ip6InHdrErrors",
        "TcpInCsumErrors", "UdpInCsumErrors", "IpExtInCsumErrors", "IcmpInErrors", "Icmp6InErrors",
        "TcpInErrs", "UdpInErrors"}) {
    EXPECT_EQ(c[bad], 0) << bad;
  }
}

}  // namespace
}  // namespace pkg::tcpip::header
