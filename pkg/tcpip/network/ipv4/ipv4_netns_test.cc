// The IPv4 endpoint against the Linux kernel as the guest: a test namespace on a TAP device,
// relayed to the stack over a datagram socket pair (tests/guestlink). Needs root; skipped
// otherwise. The namespace's routes lead only to the TAP, so nothing leaves the machine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/network/arp/arp.h"
#include "pkg/tcpip/network/ipv4/ipv4.h"
#include "pkg/tcpip/stack/testutil/minimal_ip.h"
#include "tests/guestlink/guest_link.h"
#include "tests/support/wait.h"

namespace pkg::tcpip::network::ipv4 {
namespace {

namespace gl = tests::guestlink;
using stack::PacketBuffer;

const Address kHost = AddrFrom4({198, 19, 248, 254});

// The guest link with a record of every frame the stack sent. The stack resolves the guest's
// link address over ARP, which the kernel answers.
class PeerLink : public stack::LinkEndpoint {
 public:
  explicit PeerLink(std::shared_ptr<gl::UnixgramLink> l) : l_(std::move(l)) {}
  uint32_t MTU() const override { return l_->MTU(); }
  uint16_t MaxHeaderLength() const override { return l_->MaxHeaderLength(); }
  tcpip::LinkAddress LinkAddress() const override { return l_->LinkAddress(); }
  stack::LinkEndpointCapabilities Capabilities() const override { return l_->Capabilities(); }
  void Attach(stack::NetworkDispatcher* d) override { l_->Attach(d); }
  bool IsAttached() const override { return l_->IsAttached(); }
  void Wait() override {}
  uint16_t ARPHardwareType() const override { return 1; }
  void AddHeader(PacketBuffer* p) override { l_->AddHeader(p); }
  bool ParseHeader(PacketBuffer* p) override { return l_->ParseHeader(p); }
  // Each frame is copied before it is passed on, so it is recorded even if the link then fails to
  // send it. The lock covers the copying alone: mu_ is not recursive, and a write that came back
  // into this method during forwarding would otherwise deadlock.
  stack::WritePacketsResult WritePackets(std::vector<PacketBuffer*>& pkts) override {
    {
      std::lock_guard l(mu_);
      for (auto* p : pkts) {
        std::vector<uint8_t> b;
        for (auto s : p->AsSlices()) b.insert(b.end(), s.begin(), s.end());
        sent_.push_back(std::move(b));
      }
    }
    return l_->WritePackets(pkts);
  }
  std::vector<std::vector<uint8_t>> Sent() {
    std::lock_guard l(mu_);
    return sent_;
  }
  void Clear() {
    std::lock_guard l(mu_);
    sent_.clear();
  }

 private:
  std::shared_ptr<gl::UnixgramLink> l_;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> sent_;
};

// IPv4 frames (Ethernet type 0x0800) of ICMP type `type`.
std::vector<std::vector<uint8_t>> ICMPFrames(const std::vector<std::vector<uint8_t>>& frames,
                                             int type) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& f : frames) {
    // The smallest frame of interest is 42 bytes: 14 of Ethernet, 20 of IPv4 and 8 of ICMP. Byte
    // 23 is the IPv4 protocol field, where 1 is ICMP. The size test comes first, so the reads
    // after it stay inside the frame.
    if (f.size() < 14 + 28 || f[12] != 0x08 || f[13] != 0x00 || f[14 + 9] != 1) continue;
    const size_t hl = (f[14] & 0xf) * 4;
    const uint16_t off = static_cast<uint16_t>((f[14 + 6] << 8 | f[14 + 7]) & 0x1fff);
    // Only the first fragment holds an ICMP header; in a later one the type byte would be plain
    // data. The length is tested again because options can stretch the IPv4 header: with a length
    // field of 15 it takes 60 bytes, and the frame then needs at least 82.
    if (off != 0 || f.size() < 14 + hl + 8) continue;
    // A negative type selects ICMP frames of every type.
    if (type < 0 || f[14 + hl] == type) out.push_back(f);
  }
  return out;
}

void WritePcap(const std::string& path, const std::vector<std::vector<uint8_t>>& frames) {
  std::ofstream o(path, std::ios::binary);
  // The pcap file header: magic, version, two zero fields, snapshot length and link type 1, which
  // is Ethernet. Written by a little-endian machine, 0x00040002 becomes major version 2 followed
  // by minor version 4.
  const uint32_t g[] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
  o.write(reinterpret_cast<const char*>(g), sizeof g);
  for (const auto& f : frames) {
    const uint32_t h[] = {0, 0, static_cast<uint32_t>(f.size()), static_cast<uint32_t>(f.size())};
    o.write(reinterpret_cast<const char*>(h), sizeof h);
    o.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
  }
}

// Runs a shell command and returns its standard output, read until the pipe is closed. The exit
// status is dropped, so callers judge by the text; standard error is not in it.
std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

class IPv4KernelTest : public ::testing::Test {
 protected:
  // GTEST_SKIP and a failed ASSERT return from here at once, yet TearDown still runs, so it has to
  // cope with members that were never set.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    auto ns = gl::GuestNamespace::Create();
    if (!ns) GTEST_SKIP() << "no guest namespace: " << ns.error().message();
    guest_ = std::make_unique<gl::GuestLink>(std::move(*ns));
    // KAddrHost4 is global to the process. It is set before the stack is built, and TearDown puts
    // it back to an empty address so that later tests do not inherit it.
    KAddrHost4 = kHost;
    stack::Options o;
    o.NetworkProtocols = {NewProtocol, arp::NewProtocol};
    o.TransportProtocols = {stack::testutil::MinimalTransportFactory(17, &udp_),
                            stack::testutil::MinimalTransportFactory(1)};
    s_ = stack::Stack::New(std::move(o));
    guest_->link()->SetCapabilities(stack::ResolutionRequiredCapability);
    link_ = std::make_shared<PeerLink>(guest_->link());
    ASSERT_FALSE(s_->CreateNIC(1, link_));
    ASSERT_FALSE(s_->AddProtocolAddress(1, {ProtocolNumber, {gl::StackIPv4(), 24}}));
    ASSERT_FALSE(s_->SetPromiscuousMode(1, true));
    ASSERT_FALSE(s_->SetSpoofing(1, true));
    s_->SetRouteTable({{AddressWithPrefix{AddrFrom4({0, 0, 0, 0}), 0}.Subnet(), {}, 1}});
    s_->SetTransportProtocolHandler(1, [this](const stack::TransportEndpointID&, PacketBuffer*) {
      handed_over_++;
      return true;
    });
    // The guest reaches the host address on the link, at the stack's MAC.
    ASSERT_EQ(guest_->ns().Exec(std::string("ip neigh replace 198.19.248.254 lladdr ") +
                                gl::kStackMAC + " dev tams0 nud permanent"),
              0);
    char dir[] = "/tmp/tams-ipv4-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    if (s_) s_->Close();
    guest_.reset();
    KAddrHost4 = Address();
    if (!dir_.empty()) Capture("rm -rf " + dir_);
  }
  // Runs a command in the guest with its output in a file; returns (status, output).
  std::pair<int, std::string> Guest(const std::string& cmd) {
    const std::string out = dir_ + "/out.txt";
    // The command is wrapped in single quotes, so cmd must hold none itself. In a pipeline or list
    // the redirection applies to the last command only. Every call overwrites the same out.txt.
    const int rc = guest_->ns().Exec("sh -c '" + cmd + " > " + out + " 2>&1'");
    std::ifstream f(out);
    std::stringstream ss;
    ss << f.rdbuf();
    return {rc, ss.str()};
  }
  bool HaveScapy() {
    return std::system("/usr/bin/python3 -c 'import scapy.all' >/dev/null 2>&1") == 0;
  }
  std::pair<int, std::string> Scapy(const std::string& body) {
    const std::string path = dir_ + "/probe.py";
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the script before Python opens it. The scripts report failure through their exit
    // status, which Guest returns first.
    std::ofstream(path) << "import sys\nfrom scapy.all import *\nconf.verb = 0\n" << body;
    // Frames are addressed to the stack's MAC by the scripts: scapy would otherwise ask ARP.
    return Guest("/usr/bin/python3 " + path);
  }

  std::unique_ptr<gl::GuestLink> guest_;
  std::unique_ptr<stack::Stack> s_;
  std::shared_ptr<PeerLink> link_;
  std::shared_ptr<stack::testutil::MinimalTransport> udp_;
  std::atomic<int> handed_over_{0};
  std::string dir_;
};

TEST_F(IPv4KernelTest, PingToTheHostAddressIsAnswered) {
  auto [rc, out] = Guest("ping -c 3 -i 0.2 -W 2 198.19.248.254");
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("3 received"), std::string::npos) << out;
  EXPECT_EQ(handed_over_.load(), 0) << "answered requests are not handed to the ping proxy";

  auto requests = ICMPFrames(guest_->GuestFrames(), 8);
  auto replies = ICMPFrames(link_->Sent(), 0);
  ASSERT_GE(requests.size(), 3u);
  ASSERT_EQ(replies.size(), requests.size());
  for (size_t i = 0; i < replies.size(); i++) {
    SCOPED_TRACE(i);
    const auto& q = requests[i];
    const auto& r = replies[i];
    EXPECT_EQ(r[14 + 8], 64) << "TTL";
    EXPECT_EQ(AddrFrom4Slice(std::span(r).subspan(14 + 12, 4)), kHost);
    EXPECT_EQ(AddrFrom4Slice(std::span(r).subspan(14 + 16, 4)), gl::GuestIPv4());
    // 34 is 14 bytes of Ethernet plus a 20-byte IPv4 header. The next 4 bytes, type, code and
    // checksum, are left out because a reply has type 0 instead of 8 and so another checksum.
    EXPECT_TRUE(std::equal(q.begin() + 34 + 4, q.end(), r.begin() + 34 + 4))
        << "identifier, sequence and data as sent";
  }
  // Skipping here does not hide a failed expectation above: gtest still reports the test as
  // failed.
  if (std::system("tshark --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "tshark is not installed: the checksums of the replies went unchecked by it";
  }
  const std::string pcap = dir_ + "/replies.pcap";
  WritePcap(pcap, replies);
  const std::string t =
      Capture("tshark -r " + pcap +
              " -o ip.check_checksum:TRUE -T fields -E separator=, "
              "-e ip.checksum.status -e icmp.checksum.status -e icmp.type 2>/dev/null");
  std::istringstream lines(t);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    // In tshark's status fields 1 means good. The IPv4 check is switched on in the command, as
    // without it the status would be unverified.
    EXPECT_EQ(line, "1,1,0") << "tshark: ip checksum, icmp checksum, type";
    n++;
  }
  EXPECT_EQ(n, static_cast<int>(replies.size()));
}

TEST_F(IPv4KernelTest, LargePingsAreFragmentedBothWays) {
  // With 4000 data bytes and the 8-byte header the ICMP message is 4008 bytes, the size ping
  // prints. That exceeds the 1500-byte MTU, so the stack must reassemble the request before it can
  // answer.
  auto [rc, out] = Guest("ping -c 2 -i 0.3 -W 3 -s 4000 198.19.248.254");
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("4008 bytes from 198.19.248.254"), std::string::npos) << out;
  // The replies left the stack in fragments of at most the link MTU.
  int fragments = 0;
  for (const auto& f : link_->Sent()) {
    if (f.size() > 14 + 20 && f[12] == 0x08 && f[13] == 0 && f[14 + 9] == 1) {
      EXPECT_LE(f.size(), 14u + 1500u);
      fragments++;
    }
  }
  // Each 4008-byte reply splits into 1480, 1480 and 1048 bytes, three fragments, and there are two
  // replies.
  EXPECT_GE(fragments, 2 * 3);
}

TEST_F(IPv4KernelTest, RecordRouteComesBack) {
  auto [rc, out] = Guest("ping -c 1 -W 2 -R 198.19.248.254");
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("RR:"), std::string::npos) << out;
  EXPECT_NE(out.find("198.19.248.1"), std::string::npos) << "the stack recorded its address\n"
                                                         << out;
}

TEST_F(IPv4KernelTest, OtherPingsGoToTheTransportLayerOnly) {
  auto [rc, out] = Guest("ping -c 2 -i 0.2 -W 1 8.8.8.8");
  EXPECT_NE(rc, 0) << "no reply from the stack\n" << out;
  EXPECT_EQ(handed_over_.load(), 2);
  EXPECT_TRUE(ICMPFrames(link_->Sent(), 0).empty());
}

TEST_F(IPv4KernelTest, CraftedPacketsDrawTheRightErrors) {
  if (!HaveScapy()) GTEST_SKIP() << "python3-scapy is not installed";
  // The wanted pointers count from the start of the IPv4 header, whose fixed part is 20 bytes. The
  // router alert value sits at 20+2; the second record route follows the 7 bytes of the first and
  // one no-op, so 20+8; the timestamp byte with overflow and flags is at 20+3. Protocol 253 has no
  // transport registered, hence protocol unreachable (3, 2).
  auto [rc, out] = Scapy(R"(
E = Ether(dst="02:00:00:00:01:01")
def ask(p):
    r = srp1(E/p, iface="tams0", timeout=3)
    if r is None or not r.haslayer(ICMP):
        print("no ICMP answer to", p.summary()); sys.exit(1)
    return r[ICMP]

r = ask(IP(dst="198.19.248.1", proto=253)/Raw(b"12345678"))
if (r.type, r.code) != (3, 2): print("proto", r.type, r.code); sys.exit(1)
rr = b"\x07\x07\x04" + b"\x00" * 4
cases = [
    (b"\x94\x04\x00\x01", 22),                       # router alert value 1
    (rr + b"\x01" + rr, 28),                           # two record-route options
    (b"\x44\x0c\x05\x02" + b"\x00" * 8, 23),           # timestamp flags 2
    (b"\x44\x08\x09\xf0" + b"\x00" * 4, 23),           # full timestamp, overflow 15
]
for opts, ptr in cases:
    r = ask(IP(dst="198.19.248.1", options=[IPOption(opts)])/UDP(sport=4000, dport=9))
    if (r.type, r.code, r.ptr) != (12, 0, ptr):
        print("options", opts.hex(), "got", r.type, r.code, r.ptr, "want ptr", ptr); sys.exit(1)
print("ok")
)");
  EXPECT_EQ(rc, 0) << out;
}

TEST_F(IPv4KernelTest, ErrorBurstIsCutByTheRateLimiter) {
  if (!HaveScapy()) GTEST_SKIP() << "python3-scapy is not installed";
  // A slow refill, so that the burst of 50 alone decides how many answers there are.
  s_->SetICMPLimit(1);
  link_->Clear();
  auto [rc, out] = Scapy(R"(
sendp([Ether(dst="02:00:00:00:01:01")/IP(dst="198.19.248.1", proto=253)/Raw(b"12345678")
       for _ in range(100)], iface="tams0")
)");
  ASSERT_EQ(rc, 0) << out;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t n = ICMPFrames(link_->Sent(), 3).size();
  EXPECT_GE(n, 50u);
  // One token a second may be added while the script runs, so slightly more than 50 is allowed.
  EXPECT_LE(n, 52u);
}

// The real resolution against the kernel: a stack with IPv4 and ARP on a link that needs link
// addresses. The first datagrams to the guest wait for ARP; the kernel answers our request, and
// the parked datagrams leave in the order they were written.
TEST(IPv4KernelResolutionTest, FirstDatagramsWaitForARPAndLeaveInOrder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  auto ns = gl::GuestNamespace::Create();
  if (!ns) GTEST_SKIP() << "no guest namespace: " << ns.error().message();
  gl::GuestLink guest(std::move(*ns));
  if (guest.ns().Exec("socat -V >/dev/null") != 0) GTEST_SKIP() << "socat is not installed";
  guest.link()->SetCapabilities(stack::ResolutionRequiredCapability);
  stack::Options o;
  o.NetworkProtocols = {NewProtocol, arp::NewProtocol};
  auto s = stack::Stack::New(std::move(o));
  ASSERT_FALSE(s->CreateNIC(1, guest.link()));
  ASSERT_FALSE(s->AddProtocolAddress(1, {ProtocolNumber, {gl::StackIPv4(), 24}}));
  s->SetRouteTable({{AddressWithPrefix{gl::StackIPv4(), 24}.Subnet(), {}, 1}});
  // The kernel must learn our address from our own request.
  ASSERT_EQ(guest.ns().Exec("ip neigh del 198.19.248.1 dev tams0"), 0);
  const std::string out = "/tmp/" + guest.ns().name() + "-udp4";
  // socat appends to the file, so a leftover from an earlier run would be counted as received
  // data.
  std::remove(out.c_str());
  guest.ns().Spawn("timeout 20 socat -u UDP4-RECV:5000 OPEN:" + out + ",creat,append");
  // A datagram that arrives before socat has bound the port would be lost.
  ASSERT_TRUE(guest.ns().WaitListening("udp", 5000));

  auto r_or = s->FindRoute(0, {}, gl::GuestIPv4(), ProtocolNumber, false);
  ASSERT_TRUE(r_or) << r_or.error().String();
  auto r = *std::move(r_or);
  // If the guest's link address were already known, nothing would wait and the test would prove
  // nothing about the queue.
  ASSERT_TRUE(r->IsResolutionRequired());
  for (int i = 0; i < 3; i++) {
    const std::string payload = "p" + std::to_string(i);
    auto* p = stack::NewPacketBuffer(
        {.ReserveHeaderBytes = static_cast<int>(r->MaxHeaderLength()) + 8,
         .Payload = buffer::Buffer::MakeWithData(std::span<const uint8_t>(
             reinterpret_cast<const uint8_t*>(payload.data()), payload.size()))});
    auto h = p->TransportHeader().Push(8);
    const uint8_t len = static_cast<uint8_t>(8 + payload.size());
    const uint8_t udp[8] = {0x9c, 0x40, 0x13, 0x88, 0, len, 0, 0};  // 40000 -> 5000, no checksum
    std::copy(udp, udp + 8, h.begin());
    p->TransportProtocolNumber = 17;
    // The write succeeds even while the datagram waits for ARP. The test gives up its reference
    // right after, so the stack has to hold its own until the datagram leaves.
    ASSERT_FALSE(r->WritePacket({17, 64, 0}, p)) << i;
    p->DecRef();
  }
  std::string got;
  // Three payloads of two bytes make 6. The file is opened afresh on each try, because socat may
  // still be appending to it.
  ASSERT_TRUE(tests::support::Eventually([&] {
    std::ifstream f(out);
    got.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return got.size() >= 6;
  })) << "got: "
      << got;
  EXPECT_EQ(got, "p0p1p2");
  // Our ARP request reached the kernel, which answered it and learnt our address from it.
  bool reply_seen = false;
  for (const auto& f : guest.GuestFrames()) {
    reply_seen |= f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[21] == 2;
  }
  EXPECT_TRUE(reply_seen) << "no ARP reply from the kernel";
  // The entry was deleted before the first write, so finding the stack's MAC here means that the
  // kernel took it from the ARP request.
  EXPECT_EQ(guest.ns().Exec(std::string("sh -c 'ip neigh show 198.19.248.1 dev tams0 | grep -q ") +
                            gl::kStackMAC + "'"),
            0);
  std::remove(out.c_str());
  r->Release();
  s->Close();
}

}  // namespace
}  // namespace pkg::tcpip::network::ipv4
