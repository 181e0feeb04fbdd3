// The stack's own packets through the datagram link, read at the socket pair's other end, set up
// as the virtual network sets it up (Ethernet, batch reader, both checksum offloads asked for,
// static neighbour entries for the VM). At MTU 1500 no header goes out and every checksum on the
// wire is complete; at 65517 every frame carries the virtio-net header, and the TCP and UDP
// checksums that the stack left to the link come out right once completed as the peer's kernel
// completes them.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/fd.h"
#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/network/arp/arp.h"
#include "pkg/tcpip/network/ipv4/ipv4.h"
#include "pkg/tcpip/network/ipv6/ipv6.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/transport/internal/testutil/dgram_fixture.h"
#include "pkg/tcpip/transport/tcp/protocol.h"
#include "pkg/tcpip/transport/udp/protocol.h"
#include "pkg/waiter/waiter.h"
#include "tests/support/wait.h"
#include "vodu/vnet/dglink/dglink.h"
#include "vodu/vnet/dglink/virtio_net_hdr.h"

namespace vodu::vnet::dglink {
namespace {

namespace ipv4 = pkg::tcpip::network::ipv4;
namespace ipv6 = pkg::tcpip::network::ipv6;
namespace arp = pkg::tcpip::network::arp;
namespace tcp = pkg::tcpip::transport::tcp;
namespace udp = pkg::tcpip::transport::udp;
namespace waiter = pkg::waiter;
using pkg::tcpip::transport::testutil::BytesPayload;

const tcpip::Address kStack4 = tcpip::AddrFrom4({198, 19, 248, 1});
const tcpip::Address kGuest4 = tcpip::AddrFrom4({198, 19, 248, 2});
tcpip::Address V6(uint8_t last) {
  return tcpip::AddrFrom16(
      {0xfd, 0x07, 0xb5, 0x1a, 0xcc, 0x66, 0, 0xf0, 0, 0, 0, 0, 0, 0, 0, last});
}

uint32_t Sum(std::span<const uint8_t> b, uint32_t acc = 0) {
  for (size_t i = 0; i + 1 < b.size(); i += 2) acc += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
  if (b.size() % 2 == 1) acc += static_cast<uint32_t>(b.back() << 8);
  return acc;
}
uint16_t Fold(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(acc);
}

// One frame as the peer sees it after its kernel has completed what the header asked for: the
// transport protocol, and whether the IP (IPv4 only) and transport checksums are right.
struct Seen {
  uint8_t proto = 0;
  bool v6 = false;
  bool ip_ok = true;
  bool l4_ok = false;
  uint8_t hdr_flags = 0;
};

std::optional<Seen> Check(std::vector<uint8_t> d, bool with_header) {
  size_t off = 0;
  VirtioNetHdr h;
  if (with_header) {
    if (d.size() < kVirtioNetHdrSize) return std::nullopt;
    h.Flags = d[0];
    h.CsumStart = static_cast<uint16_t>(d[6] | d[7] << 8);
    h.CsumOffset = static_cast<uint16_t>(d[8] | d[9] << 8);
    off = kVirtioNetHdrSize;
  }
  std::vector<uint8_t> f(d.begin() + static_cast<long>(off), d.end());
  if (f.size() < 14 + 20) return std::nullopt;
  const uint16_t type = static_cast<uint16_t>(f[12] << 8 | f[13]);
  Seen s;
  s.hdr_flags = h.Flags;
  size_t l4 = 0;
  uint32_t pseudo = 0;
  if (type == pkg::tcpip::header::IPv4ProtocolNumber) {
    const size_t ihl = (f[14] & 0xf) * 4u;
    s.proto = f[14 + 9];
    s.ip_ok = Fold(Sum(std::span(f).subspan(14, ihl))) == 0xffff;
    l4 = 14 + ihl;
    pseudo = Sum(std::span(f).subspan(14 + 12, 8));
  } else if (type == pkg::tcpip::header::IPv6ProtocolNumber) {
    s.v6 = true;
    s.proto = f[14 + 6];
    l4 = 14 + 40;
    pseudo = Sum(std::span(f).subspan(14 + 8, 32));
  } else {
    return std::nullopt;
  }
  if ((h.Flags & kVirtioNetHdrFNeedsCsum) != 0) {
    // The kernel's part: sum from csum_start, store the complement at csum_offset.
    const size_t st = h.CsumStart;
    if (st + h.CsumOffset + 2 > f.size()) return s;
    const uint16_t c = static_cast<uint16_t>(~Fold(Sum(std::span(f).subspan(st))));
    f[st + h.CsumOffset] = static_cast<uint8_t>(c >> 8);
    f[st + h.CsumOffset + 1] = static_cast<uint8_t>(c);
  }
  const size_t len = f.size() - l4;
  // ICMPv4 alone has no pseudo-header.
  uint32_t acc = s.proto == 1 ? 0 : pseudo + s.proto + static_cast<uint32_t>(len);
  acc = Sum(std::span(f).subspan(l4), acc);
  s.l4_ok = Fold(acc) == 0xffff;
  return s;
}

class DgLinkStackTest : public ::testing::TestWithParam<uint32_t> {};

INSTANTIATE_TEST_SUITE_P(Mtus, DgLinkStackTest, ::testing::Values(1500u, 65535u),
                         [](const auto& info) { return "Mtu" + std::to_string(info.param); });

TEST_P(DgLinkStackTest, ChecksumsOnTheWireAreCompleteOrCompletedByThePeer) {
  const uint32_t requested = GetParam();
  const bool large = requested > 1500;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
  base::UniqueFd vm(sv[0]), ours(sv[1]);
  const tcpip::LinkAddress stack_mac(std::string("\xda\x9b\xd0\x54\xe1\x01", 6));
  const tcpip::LinkAddress guest_mac(std::string("\xda\x9b\xd0\x54\xe0\x01", 6));
  auto ep = New({.FDs = {ours.get()},
                 .MTU = large ? requested - 18 : requested,
                 .EthernetHeader = true,
                 .MACAddress = stack_mac,
                 .GSOMaxSize = large ? requested - 18 : 0,
                 .PacketDispatchMode = PacketDispatchMode::RecvMMsg,
                 .TXChecksumOffload = true,
                 .RXChecksumOffload = true});
  ASSERT_TRUE(ep.has_value()) << ep.error().message();
  EXPECT_EQ(((*ep)->Capabilities() & stack::TXChecksumOffloadCapability) != 0, large);

  stack::Options o;
  o.NetworkProtocols = {ipv4::NewProtocol, ipv6::NewProtocol, arp::NewProtocol};
  o.TransportProtocols = {tcp::NewProtocol({.processors = 1}), udp::NewProtocol};
  auto s = stack::Stack::New(std::move(o));
  ASSERT_FALSE(s->CreateNIC(1, *ep));
  ASSERT_FALSE(s->AddProtocolAddress(1, {pkg::tcpip::header::IPv4ProtocolNumber, {kStack4, 24}}));
  ASSERT_FALSE(s->AddProtocolAddress(1, {pkg::tcpip::header::IPv6ProtocolNumber, {V6(1), 64}}));
  s->SetRouteTable({{tcpip::AddressWithPrefix{kStack4, 24}.Subnet(), {}, 1},
                    {tcpip::AddressWithPrefix{V6(1), 64}.Subnet(), {}, 1}});
  ASSERT_FALSE(s->AddStaticNeighbor(1, pkg::tcpip::header::IPv4ProtocolNumber, kGuest4, guest_mac));
  ASSERT_FALSE(s->AddStaticNeighbor(1, pkg::tcpip::header::IPv6ProtocolNumber, V6(2), guest_mac));

  // UDP datagrams of several sizes, and one SYN each way.
  std::vector<waiter::Queue> queues(8);
  std::vector<std::shared_ptr<pkg::tcpip::Endpoint>> eps;
  size_t q = 0;
  struct Dgram {
    tcpip::Address to;
    uint16_t proto;
    size_t size;
  };
  const Dgram dgrams[] = {{kGuest4, pkg::tcpip::header::IPv4ProtocolNumber, 1000},
                          {kGuest4, pkg::tcpip::header::IPv4ProtocolNumber, 0},
                          {V6(2), pkg::tcpip::header::IPv6ProtocolNumber, 1001},
                          {V6(2), pkg::tcpip::header::IPv6ProtocolNumber, 0}};
  for (const Dgram& d : dgrams) {
    auto u = s->TransportProtocolInstance(17)->NewEndpoint(d.proto, &queues[q++]);
    ASSERT_TRUE(u.has_value());
    eps.push_back(*u);
    const tcpip::FullAddress to{0, d.to, 9, {}};
    BytesPayload p(std::string(d.size, 'u'));
    auto n = (*u)->Write(p, {.to = &to});
    ASSERT_TRUE(n.has_value()) << n.error().String();
  }
  for (auto [to, proto] : {std::pair{kGuest4, uint16_t{pkg::tcpip::header::IPv4ProtocolNumber}},
                           std::pair{V6(2), uint16_t{pkg::tcpip::header::IPv6ProtocolNumber}}}) {
    auto t = s->TransportProtocolInstance(6)->NewEndpoint(proto, &queues[q++]);
    ASSERT_TRUE(t.has_value());
    eps.push_back(*t);
    EXPECT_EQ((*t)->Connect({0, to, 5000, {}}), tcpip::ErrConnectStarted);
  }

  // What reached the VM's end: 2 UDP/IPv4, 2 UDP/IPv6, 2 TCP (and whatever else the stack sent).
  std::map<std::pair<bool, uint8_t>, int> count;
  timeval tv{0, 200000};
  setsockopt(vm.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto deadline =
      std::chrono::steady_clock::now() + tests::support::Scaled(std::chrono::seconds(5));
  int frames = 0;
  while (std::chrono::steady_clock::now() < deadline &&
         (count[{false, 17}] < 2 || count[{true, 17}] < 2 || count[{false, 6}] < 1 ||
          count[{true, 6}] < 1)) {
    std::vector<uint8_t> buf(70000);
    const ssize_t n = recv(vm.get(), buf.data(), buf.size(), 0);
    if (n < 0) continue;
    buf.resize(static_cast<size_t>(n));
    frames++;
    auto seen = Check(buf, large);
    if (!seen) continue;
    SCOPED_TRACE(std::string(seen->v6 ? "IPv6 " : "IPv4 ") + std::to_string(seen->proto));
    EXPECT_TRUE(seen->ip_ok);
    EXPECT_TRUE(seen->l4_ok);
    if (seen->proto == 6 || seen->proto == 17) {
      // With the header, the peer is asked to complete every TCP and UDP checksum.
      EXPECT_EQ(seen->hdr_flags, large ? 3 : 0);
    }
    count[{seen->v6, seen->proto}]++;
  }
  auto seen = [&](bool v6, uint8_t proto) { return count[std::pair{v6, proto}]; };
  EXPECT_EQ(seen(false, 17), 2);
  EXPECT_EQ(seen(true, 17), 2);
  EXPECT_GE(seen(false, 6), 1);
  EXPECT_GE(seen(true, 6), 1);
  EXPECT_GE((*ep)->GetCounters().tx_frames, static_cast<uint64_t>(frames));

  for (auto& e : eps) e->Abort();
  eps.clear();
  s->Close();
  s->Wait();
}

// A UDP datagram from the guest to the stack's port 9 as a TAP opened with IFF_VNET_HDR reads
// it: the virtio-net header with `flags`, then the frame, its payload one byte `tag`. The UDP
// checksum field holds `csum`.
std::vector<uint8_t> GuestDatagram(uint8_t flags, uint8_t tag, uint16_t csum) {
  std::vector<uint8_t> d(kVirtioNetHdrSize, 0);
  d[0] = flags;
  if ((flags & kVirtioNetHdrFNeedsCsum) != 0) {
    d[6] = 14 + 20;  // csum_start: the UDP header
    d[8] = 6;        // csum_offset: its checksum field
  }
  const uint8_t eth[14] = {0xda, 0x9b, 0xd0, 0x54, 0xe1, 0x01, 0xda,
                           0x9b, 0xd0, 0x54, 0xe0, 0x01, 0x08, 0x00};
  d.insert(d.end(), eth, eth + 14);
  uint8_t ip[20] = {0x45, 0, 0, 29, 0, 0, 0x40, 0, 64, 17, 0, 0, 198, 19, 248, 2, 198, 19, 248, 1};
  const uint16_t ipsum = static_cast<uint16_t>(~Fold(Sum(ip)));
  ip[10] = static_cast<uint8_t>(ipsum >> 8);
  ip[11] = static_cast<uint8_t>(ipsum);
  d.insert(d.end(), ip, ip + 20);
  const uint8_t udp[9] = {
      0x30, 0x39, 0, 9, 0, 9, static_cast<uint8_t>(csum >> 8), static_cast<uint8_t>(csum), tag};
  d.insert(d.end(), udp, udp + 9);
  return d;
}

// The UDP checksum of GuestDatagram's frame (tag `tag`), and the pseudo-header sum that a
// sending kernel leaves in the field when it asks the other end to complete it.
uint16_t UdpChecksum(uint8_t tag) {
  const uint8_t pseudo[12] = {198, 19, 248, 2, 198, 19, 248, 1, 0, 17, 0, 9};
  const uint8_t udp[9] = {0x30, 0x39, 0, 9, 0, 9, 0, 0, tag};
  return static_cast<uint16_t>(~Fold(Sum(udp, Sum(pseudo))));
}
uint16_t UdpPartialSum() {
  const uint8_t pseudo[12] = {198, 19, 248, 2, 198, 19, 248, 1, 0, 17, 0, 9};
  return Fold(Sum(pseudo));
}

// With the virtio-net header on reads (a TAP), the stack skips the transport checksum check only
// for a frame whose header vouches for it (needs-checksum: the sending kernel left it partial;
// data-valid: it checked it); every other frame is checked, although the link was asked for the
// receive-checksum offload.
TEST(DgLinkStackRxTest, ChecksumsAreCheckedUnlessTheFrameHeaderVouchesForThem) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
  base::UniqueFd tap(sv[0]), ours(sv[1]);
  const tcpip::LinkAddress stack_mac(std::string("\xda\x9b\xd0\x54\xe1\x01", 6));
  const tcpip::LinkAddress guest_mac(std::string("\xda\x9b\xd0\x54\xe0\x01", 6));
  auto ep = New({.FDs = {ours.get()},
                 .MTU = 65520,
                 .EthernetHeader = true,
                 .MACAddress = stack_mac,
                 .GSOMaxSize = 65520,
                 .TXChecksumOffload = true,
                 .RXChecksumOffload = true,
                 .VnetHeaderOnRead = true});
  ASSERT_TRUE(ep.has_value()) << ep.error().message();
  EXPECT_EQ((*ep)->Capabilities() & stack::RXChecksumOffloadCapability, 0u);

  stack::Options o;
  o.NetworkProtocols = {ipv4::NewProtocol, arp::NewProtocol};
  o.TransportProtocols = {udp::NewProtocol};
  auto s = stack::Stack::New(std::move(o));
  ASSERT_FALSE(s->CreateNIC(1, *ep));
  ASSERT_FALSE(s->AddProtocolAddress(1, {pkg::tcpip::header::IPv4ProtocolNumber, {kStack4, 24}}));
  s->SetRouteTable({{tcpip::AddressWithPrefix{kStack4, 24}.Subnet(), {}, 1}});
  ASSERT_FALSE(s->AddStaticNeighbor(1, pkg::tcpip::header::IPv4ProtocolNumber, kGuest4, guest_mac));
  waiter::Queue wq;
  auto u =
      s->TransportProtocolInstance(17)->NewEndpoint(pkg::tcpip::header::IPv4ProtocolNumber, &wq);
  ASSERT_TRUE(u.has_value());
  ASSERT_EQ((*u)->Bind({0, kStack4, 9, {}}), tcpip::kNoError);

  constexpr uint8_t kNeeds = kVirtioNetHdrFNeedsCsum, kValid = kVirtioNetHdrFDataValid;
  enum class Sum { kRight, kWrong, kPartial };
  struct Case {
    const char* name;
    uint8_t flags;
    Sum sum;
    bool delivered;
  };
  const Case cases[] = {
      {"no flag, right checksum", 0, Sum::kRight, true},
      {"no flag, wrong checksum", 0, Sum::kWrong, false},
      {"no flag, partial sum", 0, Sum::kPartial, false},
      {"needs-checksum, partial sum", kNeeds, Sum::kPartial, true},
      {"needs-checksum and data-valid, partial sum", kNeeds | kValid, Sum::kPartial, true},
      {"data-valid, right checksum", kValid, Sum::kRight, true},
      {"data-valid, wrong checksum", kValid, Sum::kWrong, true},
      {"gso type only, wrong checksum", 0, Sum::kWrong, false},
  };
  std::set<uint8_t> want;
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    const uint8_t tag = static_cast<uint8_t>(i + 1);
    const uint16_t right = UdpChecksum(tag);
    const uint16_t csum = c.sum == Sum::kRight     ? right
                          : c.sum == Sum::kPartial ? UdpPartialSum()
                                                   : static_cast<uint16_t>(right ^ 0x0f0f);
    std::vector<uint8_t> d = GuestDatagram(c.flags, tag, csum);
    if (std::string(c.name).starts_with("gso")) d[1] = kVirtioNetHdrGSOTCPv4;
    ASSERT_EQ(send(tap.get(), d.data(), d.size(), 0), static_cast<ssize_t>(d.size())) << c.name;
    if (c.delivered) want.insert(tag);
  }
  // A last right one: once it is there, every earlier frame has been handled.
  constexpr uint8_t kLast = 0xee;
  const std::vector<uint8_t> last = GuestDatagram(0, kLast, UdpChecksum(kLast));
  ASSERT_EQ(send(tap.get(), last.data(), last.size(), 0), static_cast<ssize_t>(last.size()));
  std::set<uint8_t> got;
  bool done = false;
  EXPECT_TRUE(tests::support::Eventually([&] {
    for (;;) {
      uint8_t b[16];
      tcpip::SliceWriter w(b);
      auto r = (*u)->Read(w, {});
      if (!r.has_value()) return done;
      if (r->count != 1) continue;
      if (b[0] == kLast) {
        done = true;
      } else {
        got.insert(b[0]);
      }
    }
  }));
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(got.count(static_cast<uint8_t>(i + 1)) == 1, cases[i].delivered);
  }
  EXPECT_EQ(got, want);

  (*u)->Abort();
  s->Close();
  s->Wait();
}

}  // namespace
}  // namespace vodu::vnet::dglink
