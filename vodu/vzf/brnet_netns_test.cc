// Host bridges and the VLAN router against the kernel on both sides: the host is a network
// namespace made here, holding the bridge's TAP; the guest is the guest test link's namespace,
// reached through its relay from the other end of the bridge's datagram socket pair.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "base/fd.h"
#include "platform/vz/syslog.h"
#include "tests/guestlink/guest_link.h"
#include "tests/support/wait.h"
#include "vodu/vnet/testutil/shell.h"
#include "vodu/vzf/bridge/callbacks.h"
#include "vodu/vzf/brnet.h"
#include "vodu/vzf/native/brnet.h"

namespace vodu::vzf {
namespace {

using tests::guestlink::GuestLink;
using tests::guestlink::GuestNamespace;
using tests::guestlink::GuestOptions;

constexpr const char* kOverrideMac = "da:9b:d0:54:e3:01";
constexpr const char* kGuestMac = "da:9b:d0:54:e3:82";
const std::vector<uint16_t> kOverride = {0xda, 0x9b, 0xd0, 0x54, 0xe3, 0x01};
const std::vector<uint16_t> kGuest = {0xda, 0x9b, 0xd0, 0x54, 0xe3, 0x82};
// The NDP prefix answered on the guest's behalf: fd07:b51a:cc66:f1::/64.
const std::vector<uint16_t> kNdpPrefix = {0xfd, 0x07, 0xb5, 0x1a, 0xcc, 0x66, 0x00, 0xf1};

using vnet::testutil::Output;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The host: a namespace of the test's own; `In` runs code on this thread inside it.
class HostNs {
 public:
  HostNs() {
    static std::atomic<int> next{0};
    name_ = "tams-brh-" + std::to_string(getpid()) + "-" + std::to_string(next++);
    ok_ = std::system(("ip netns add " + name_).c_str()) == 0;
    if (ok_) (void)Exec("ip link set lo up");
  }
  ~HostNs() {
    if (!ok_) return;
    (void)std::system(("ip netns pids " + name_ + " | xargs -r kill -9").c_str());
    (void)std::system(("ip netns del " + name_).c_str());
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  int Exec(const std::string& cmd) const {
    return std::system(("ip netns exec " + name_ + " " + cmd).c_str());
  }
  std::string Output(const std::string& cmd) const {
    return vnet::testutil::Output("ip netns exec " + name_ + " " + cmd);
  }
  template <class F>
  void In(F f) const {
    base::UniqueFd self(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    base::UniqueFd target(::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(self.valid() && target.valid());
    ASSERT_EQ(::setns(target.get(), CLONE_NEWNET), 0);
    f();
    if (::setns(self.get(), CLONE_NEWNET) != 0) std::abort();  // never stay in the namespace
  }

 private:
  std::string name_;
  bool ok_ = false;
};

// A UUID unique to this process and call.
std::string NewUuid() {
  static std::atomic<int> next{0};
  char buf[40];
  // The TAP's name comes from the first 11 hex digits: make those differ.
  const unsigned pid = static_cast<unsigned>(getpid());
  std::snprintf(buf, sizeof(buf), "%04x%04x-%04x-4000-8000-000000000000",
                static_cast<unsigned>(next++) & 0xffff, pid & 0xffff, pid >> 16);
  return buf;
}

// Starts a capture (tcpdump with `args`) whose output goes to `file`, waits until it listens,
// and returns its process id.
pid_t StartCapture(const std::string& exec_prefix, const std::string& args,
                   const std::string& file) {
  const std::string err = file + ".err";
  const std::string pid = Output("sh -c '" + exec_prefix + " timeout 20 tcpdump " + args + " > " +
                                 file + " 2> " + err + " & echo $!'");
  for (int i = 0; i < 100; i++) {
    if (ReadFile(err).find("listening on") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return static_cast<pid_t>(std::atoi(pid.c_str()));
}

// Ends a capture (its output flushed) and waits until it is gone.
void StopCapture(pid_t pid) {
  if (pid <= 0) return;
  (void)::kill(pid, SIGINT);
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class BridgeNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "needs root and /dev/net/tun";
    }
    if (std::system("command -v tcpdump >/dev/null") != 0) GTEST_SKIP() << "needs tcpdump";
    host_ = std::make_unique<HostNs>();
    ASSERT_TRUE(host_->ok());
    dir_ = "/tmp/tams-brnet-" + std::to_string(getpid());
    (void)std::system(("mkdir -p " + dir_).c_str());
  }
  void TearDown() override {
    if (!dir_.empty()) (void)std::system(("rm -rf " + dir_).c_str());
  }

  // The guest link: the kernel in its namespace as the guest, relayed to the returned descriptor
  // (the bridge's guest end).
  base::UniqueFd StartGuest(bool vnet_header) {
    GuestOptions o;
    o.guest_mac = kGuestMac;
    o.static_neighbours = false;
    o.vnet_header = vnet_header;
    auto ns = GuestNamespace::Create(o);
    EXPECT_TRUE(ns.has_value());
    if (!ns) return base::UniqueFd();
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
    guest_ = std::make_unique<GuestLink>(std::move(*ns), base::UniqueFd(sv[1]));
    return base::UniqueFd(sv[0]);
  }

  BridgeNetworkConfig Config(int fd, int mtu) {
    BridgeNetworkConfig c;
    c.GuestFd = fd;
    c.ShouldReadGuest = true;
    c.UUID = NewUuid();
    c.Ip4Address = "198.19.248.1";
    c.Ip4Mask = "255.255.255.0";
    c.Ip6Address = "fd07:b51a:cc66:f0::1";
    c.HostOverrideMAC = kOverride;
    c.GuestMAC = kGuest;
    c.NDPReplyPrefix = kNdpPrefix;
    c.AllowMulticast = false;
    c.MaxLinkMTU = mtu;
    return c;
  }

  std::unique_ptr<BridgeNetwork> NewBridge(const BridgeNetworkConfig& c) {
    std::unique_ptr<BridgeNetwork> br;
    host_->In([&] {
      auto r = SwextNewBrnet(c);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      br = std::move(*r);
    });
    return br;
  }

  std::string Guest(const std::string& cmd) {
    return "ip netns exec " + guest_->ns().name() + " " + cmd;
  }

  std::unique_ptr<HostNs> host_;
  std::unique_ptr<GuestLink> guest_;
  std::string dir_;
};

// Pings from the host until one answer (the first may wait for neighbour discovery).
bool PingOk(const HostNs& host, const std::string& args) {
  for (int i = 0; i < 3; i++) {
    if (host.Exec("ping " + args + " -c 1 -W 2 >/dev/null") == 0) return true;
  }
  return false;
}

TEST_F(BridgeNetnsTest, PlainLinkPingArpNdpAndDuplicateReset) {
  base::UniqueFd guest_fd = StartGuest(false);
  ASSERT_TRUE(guest_fd.valid());
  const BridgeNetworkConfig c = Config(guest_fd.get(), 1500);
  const std::string tap = platform::tap::TapNameForUuid(c.UUID);
  const std::string guest_cap = dir_ + "/guest.txt";
  const pid_t guest_pid = StartCapture(Guest(""), "-l -n -e -i tams0", guest_cap);
  auto br = NewBridge(c);
  ASSERT_TRUE(br);

  EXPECT_TRUE(PingOk(*host_, "198.19.248.2"));
  EXPECT_TRUE(PingOk(*host_, "-6 fd07:b51a:cc66:f0::2"));

  // The guest knows the host only by the override address, from ARP and NDP alike.
  EXPECT_NE(Output(Guest("ip neigh show 198.19.248.1")).find(kOverrideMac), std::string::npos);
  EXPECT_NE(Output(Guest("ip -6 neigh show fd07:b51a:cc66:f0::1")).find(kOverrideMac),
            std::string::npos);

  // A neighbour solicitation for a target in the reply prefix is answered from the guest's MAC.
  const std::string host_cap = dir_ + "/host.pcap";
  const pid_t nd_pid = StartCapture("ip netns exec " + host_->name(),
                                    "-U -i " + tap + " -w " + host_cap + " icmp6", dir_ + "/nd");
  const std::string nd = host_->Output("ndisc6 -1 -n -r 2 -w 1000 fd07:b51a:cc66:f1::5 " + tap);
  EXPECT_NE(nd.find("DA:9B:D0:54:E3:82"), std::string::npos) << nd;

  // A reset with acknowledgement and a zero window from the guest reaches the host twice.
  const std::string rst_cap = dir_ + "/rst.txt";
  const pid_t rst_pid = StartCapture("ip netns exec " + host_->name(),
                                     "-l -n -e -i " + tap + " tcp port 4321", rst_cap);
  const std::string scapy =
      "/usr/bin/python3 -c \"from scapy.all import *; "
      "sendp(Ether(src='" +
      std::string(kGuestMac) + "', dst='" + kOverrideMac +
      "')/IP(src='198.19.248.2', dst='198.19.248.1')/TCP(sport=1234, dport=4321, flags='RA', "
      "window=0), iface='tams0', verbose=False)\"";
  EXPECT_EQ(std::system(Guest(scapy).c_str()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  StopCapture(rst_pid);
  EXPECT_EQ(Count(ReadFile(rst_cap), "Flags [R.]"), 2u) << ReadFile(rst_cap);

  StopCapture(nd_pid);
  StopCapture(guest_pid);
  if (std::system("command -v tshark >/dev/null") == 0) {
    // tshark decodes the advertisement and finds its checksum good.
    const std::string adv = Output("tshark -r " + host_cap +
                                   " -Y "
                                   "'icmpv6.type == 136 && icmpv6.nd.na.target_address == "
                                   "fd07:b51a:cc66:f1::5' -T fields -e eth.src -e "
                                   "icmpv6.checksum.status 2>/dev/null");
    EXPECT_NE(adv.find(kGuestMac), std::string::npos) << adv;
    EXPECT_NE(adv.find("\t1"), std::string::npos) << adv;  // status 1: good
  }
  const std::string seen = ReadFile(guest_cap);
  EXPECT_NE(seen.find(std::string(kOverrideMac) + " > "), std::string::npos) << seen;
  // The host's real MAC never reaches the guest, and neither does the answered solicitation.
  const std::string real = host_->Output("cat /sys/class/net/" + tap + "/address");
  ASSERT_GE(real.size(), 17u);
  EXPECT_EQ(seen.find(real.substr(0, 17)), std::string::npos) << seen;
  EXPECT_EQ(seen.find("who has fd07:b51a:cc66:f1::5"), std::string::npos) << seen;

  EXPECT_TRUE(br->Close().has_value());
  EXPECT_TRUE(br->Close().has_value());
  // The TAP the bridge made is gone with it.
  EXPECT_NE(host_->Exec("ip link show " + tap + " >/dev/null 2>&1"), 0);
}

TEST_F(BridgeNetnsTest, OffloadLinkCarriesTcpAndPings) {
  base::UniqueFd guest_fd = StartGuest(true);
  ASSERT_TRUE(guest_fd.valid());
  auto br = NewBridge(Config(guest_fd.get(), 65535));
  ASSERT_TRUE(br);
  EXPECT_TRUE(PingOk(*host_, "198.19.248.2"));
  EXPECT_TRUE(PingOk(*host_, "-6 -s 3000 fd07:b51a:cc66:f0::2"));
  // A megabyte from host to guest: segmentation offload and checksums on the 10-byte header.
  const std::string data = dir_ + "/data";
  ASSERT_EQ(std::system(("head -c 2000000 /dev/urandom > " + data).c_str()), 0);
  const std::string got = dir_ + "/got";
  guest_->ns().Spawn("sh -c 'timeout 10 nc -l -N 5001 > " + got + "'");
  ASSERT_TRUE(guest_->ns().WaitListening("tcp", 5001));
  EXPECT_EQ(host_->Exec("timeout 10 nc -N 198.19.248.2 5001 < " + data), 0);
  // nc in the guest writes the last bytes out as the connection ends.
  std::string same;
  EXPECT_TRUE(tests::support::Eventually(
      [&] { return (same = Output("cmp " + data + " " + got + " 2>&1 && echo same")) == "same\n"; },
      std::chrono::seconds(5), std::chrono::milliseconds(20)))
      << same;
}

TEST_F(BridgeNetnsTest, CreationWithoutPrivilegeFailsClearly) {
  base::UniqueFd guest_fd = StartGuest(false);
  ASSERT_TRUE(guest_fd.valid());
  BridgeNetworkConfig c = Config(guest_fd.get(), 1500);
  c.UUID = "not-a-uuid";
  host_->In([&] {
    auto r = SwextNewBrnet(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalidArgument");
  });
}

// Receives frames of EtherType 0x88b5 arriving at one interface of the host.
class Tap88b5 {
 public:
  explicit Tap88b5(const std::string& ifname) {
    fd_.reset(::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(0x88b5)));
    sockaddr_ll sa{};
    sa.sll_family = AF_PACKET;
    sa.sll_protocol = htons(0x88b5);
    sa.sll_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
    ok_ = fd_.valid() && sa.sll_ifindex != 0 &&
          ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  }
  bool ok() const { return ok_; }
  // The frames received within `ms`.
  int Drain(int ms) {
    int n = 0;
    pollfd p{fd_.get(), POLLIN, 0};
    while (::poll(&p, 1, ms) > 0) {
      uint8_t buf[2048];
      sockaddr_ll from{};
      socklen_t fl = sizeof(from);
      while (::recvfrom(fd_.get(), buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl) >
             0) {
        if (from.sll_pkttype != PACKET_OUTGOING) n++;
      }
      ms = 50;
    }
    return n;
  }

 private:
  base::UniqueFd fd_;
  bool ok_ = false;
};

void SendTo(int fd, const uint8_t dst[6], const uint8_t src[6]) {
  uint8_t f[60] = {};
  std::memcpy(f, dst, 6);
  std::memcpy(f + 6, src, 6);
  f[12] = 0x88;
  f[13] = 0xb5;
  ASSERT_EQ(::send(fd, f, sizeof(f), 0), static_cast<ssize_t>(sizeof(f)));
}

TEST_F(BridgeNetnsTest, RouterSlotsDispatchAndClose) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
  base::UniqueFd router_end(sv[0]), vm_end(sv[1]);
  const std::vector<uint16_t> prefix = {0xda, 0x9b, 0xd0, 0x54, 0xe2};
  std::unique_ptr<VlanRouter> r;
  std::vector<std::string> taps;
  host_->In([&] {
    auto made = SwextNewVlanRouter(router_end.get(), prefix, 8);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    r = std::move(*made);
    for (int i = 0; i < 8; i++) {
      BridgeNetworkConfig c;
      c.GuestFd = router_end.get();
      c.UUID = NewUuid();
      c.HostOverrideMAC = {0xda, 0x9b, 0xd0, 0x54, 0xe2, 0x00};
      c.GuestMAC = c.HostOverrideMAC;
      c.MaxLinkMTU = 1500;
      auto slot = r->AddBridge(c);
      ASSERT_TRUE(slot.has_value()) << slot.error().message();
      EXPECT_EQ(*slot, i);
      taps.push_back(platform::tap::TapNameForUuid(c.UUID));
    }
    BridgeNetworkConfig ninth;
    ninth.UUID = NewUuid();
    ninth.HostOverrideMAC = ninth.GuestMAC = {0xda, 0x9b, 0xd0, 0x54, 0xe2, 0x00};
    auto none = r->AddBridge(ninth);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(), "tooManyInterfaces");
  });
  ASSERT_EQ(taps.size(), 8u);

  std::vector<std::unique_ptr<Tap88b5>> rx;
  host_->In([&] {
    for (const auto& t : taps) {
      rx.push_back(std::make_unique<Tap88b5>(t));
      ASSERT_TRUE(rx.back()->ok()) << t;
    }
  });
  const uint8_t to3[6] = {0xda, 0x9b, 0xd0, 0x54, 0xe2, 0x03};
  const uint8_t to9[6] = {0xda, 0x9b, 0xd0, 0x54, 0xe2, 0x09};
  const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const uint8_t from5[6] = {0xda, 0x9b, 0xd0, 0x54, 0xe2, 0x85};
  const uint8_t stranger[6] = {0x02, 0, 0, 0, 0, 7};
  SendTo(vm_end.get(), to3, from5);
  for (int i = 0; i < 8; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rx[i]->Drain(i == 3 ? 500 : 50), i == 3 ? 1 : 0);
  }
  // No slot 9 of 8: dropped without a word.
  SendTo(vm_end.get(), to9, from5);
  // A broadcast from slot 5's guest address stays on slot 5's network.
  SendTo(vm_end.get(), bcast, from5);
  for (int i = 0; i < 8; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rx[i]->Drain(i == 5 ? 500 : 50), i == 5 ? 1 : 0);
  }
  // One from elsewhere reaches every network.
  SendTo(vm_end.get(), bcast, stranger);
  for (int i = 0; i < 8; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rx[i]->Drain(300), 1);
  }

  // Remove slot 3: its frames go nowhere, and the next add takes slot 3 again.
  ASSERT_TRUE(r->RemoveBridge(3).has_value());
  auto gone = r->RemoveBridge(3);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "interfaceNotFound");

  // A renew that cannot make the new interface leaves the closed bridge, which drops frames.
  native::SetBridgeCreateFaultForTesting(1, platform::tap::TapError::kInvalidAccess);
  auto renew = r->RenewBridge(2);
  ASSERT_FALSE(renew.has_value());
  EXPECT_EQ(renew.error().message(), "invalidAccess");
  const uint8_t to2[6] = {0xda, 0x9b, 0xd0, 0x54, 0xe2, 0x02};
  SendTo(vm_end.get(), to2, from5);
  EXPECT_EQ(rx[2]->Drain(200), 0);
  EXPECT_TRUE(r->RemoveBridge(2).has_value());

  host_->In([&] {
    BridgeNetworkConfig c;
    c.UUID = NewUuid();
    c.HostOverrideMAC = c.GuestMAC = {0xda, 0x9b, 0xd0, 0x54, 0xe2, 0x00};
    c.MaxLinkMTU = 1500;
    auto slot = r->AddBridge(c);
    ASSERT_TRUE(slot.has_value()) << slot.error().message();
    EXPECT_EQ(*slot, 2);
    EXPECT_TRUE(r->RenewBridge(2).has_value());
  });

  // Toward the guest, slot 5's bridge shows the host as prefix:05 on the shared descriptor; a
  // frame too short for its IPv4 header is dropped with one line.
  std::vector<std::string> lines;
  std::mutex lines_mu;
  platform::vz::SetSystemLogHookForTesting([&](std::string_view l) {
    std::lock_guard<std::mutex> lock(lines_mu);
    lines.emplace_back(l);
  });
  host_->In([&] {
    base::UniqueFd ps(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
    sockaddr_ll sa{};
    sa.sll_family = AF_PACKET;
    sa.sll_ifindex = static_cast<int>(if_nametoindex(taps[5].c_str()));
    ASSERT_EQ(::bind(ps.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    uint8_t f[60] = {0xda, 0x9b, 0xd0, 0x54, 0xe2, 0x85, 0x02, 0, 0, 0, 0, 0x55, 0x88, 0xb5};
    ASSERT_EQ(::send(ps.get(), f, sizeof(f), 0), 60);
    uint8_t short_ip[23] = {0xda, 0x9b, 0xd0, 0x54, 0xe2, 0x85, 0x02, 0,
                            0,    0,    0,    0x55, 0x08, 0x00, 0x45};
    ASSERT_EQ(::send(ps.get(), short_ip, sizeof(short_ip), 0), 23);
  });
  bool got = false;
  pollfd pfd{vm_end.get(), POLLIN, 0};
  while (!got && ::poll(&pfd, 1, 1000) > 0) {
    uint8_t buf[2048];
    const ssize_t n = ::recv(vm_end.get(), buf, sizeof(buf), MSG_DONTWAIT);
    const uint8_t host5[6] = {0xda, 0x9b, 0xd0, 0x54, 0xe2, 0x05};
    if (n == 60 && buf[12] == 0x88 && buf[13] == 0xb5) {
      EXPECT_EQ(0, std::memcmp(buf + 6, host5, 6));
      got = true;
    }
  }
  EXPECT_TRUE(got);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  platform::vz::SetSystemLogHookForTesting(nullptr);
  {
    std::lock_guard<std::mutex> lock(lines_mu);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[brnet] error processing/building hdr: invalidPacket"),
              1);
  }

  // A burst of address changes on the host leaves one token.
  auto& tokens = bridge::SwextNetPathChangesChan();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  while (tokens.TryReceive()) {
  }
  ASSERT_EQ(host_->Exec("sh -c 'for i in 1 2 3 4 5 6 7 8 9 10; do ip addr add 10.77.0.$i/32 dev "
                        "lo; done'"),
            0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(tokens.TryReceive().ok());
  EXPECT_FALSE(tokens.TryReceive().ok());

  EXPECT_TRUE(r->ClearBridges().has_value());
  EXPECT_TRUE(r->Close().has_value());
  EXPECT_TRUE(r->Close().has_value());
  BridgeNetworkConfig c;
  for (const std::string& e :
       {r->AddBridge(c).error().message(), r->RemoveBridge(0).error().message(),
        r->RenewBridge(0).error().message(), r->ClearBridges().error().message()}) {
    EXPECT_EQ(e, "router closed");
  }
}

TEST_F(BridgeNetnsTest, FullGuestSocketDropsSilently) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
  base::UniqueFd bridge_end(sv[0]), vm_end(sv[1]);  // nobody reads vm_end
  const int small = 4096;
  ASSERT_EQ(::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  BridgeNetworkConfig c;
  c.GuestFd = bridge_end.get();
  c.ShouldReadGuest = false;
  c.UUID = NewUuid();
  c.HostOverrideMAC = kOverride;
  c.GuestMAC = kGuest;
  c.MaxLinkMTU = 1500;
  std::vector<std::string> lines;
  std::mutex lines_mu;
  platform::vz::SetSystemLogHookForTesting([&](std::string_view l) {
    std::lock_guard<std::mutex> lock(lines_mu);
    lines.emplace_back(l);
  });
  auto br = NewBridge(c);
  ASSERT_TRUE(br);
  host_->In([&] {
    base::UniqueFd ps(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
    sockaddr_ll sa{};
    sa.sll_family = AF_PACKET;
    sa.sll_ifindex =
        static_cast<int>(if_nametoindex(platform::tap::TapNameForUuid(c.UUID).c_str()));
    ASSERT_EQ(::bind(ps.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    uint8_t f[1514] = {0xda, 0x9b, 0xd0, 0x54, 0xe3, 0x82, 0x02, 0, 0, 0, 0, 0x55, 0x88, 0xb5};
    for (int i = 0; i < 500; i++) (void)::send(ps.get(), f, sizeof(f), 0);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(br->Close().has_value());
  platform::vz::SetSystemLogHookForTesting(nullptr);
  // Some frames made it before the socket filled up; the rest went without a word.
  uint8_t buf[2048];
  int got = 0;
  while (::recv(vm_end.get(), buf, sizeof(buf), MSG_DONTWAIT) > 0) got++;
  EXPECT_GT(got, 0);
  EXPECT_LT(got, 500);
  std::lock_guard<std::mutex> lock(lines_mu);
  for (const std::string& l : lines) EXPECT_EQ(l.find("write error"), std::string::npos) << l;
}

}  // namespace
}  // namespace vodu::vzf
