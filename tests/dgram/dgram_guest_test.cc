// The datagram transports against the Linux kernel as the guest: the kernel runs in a test
// namespace behind the guest link (tests/guestlink), the stack is on the other end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/icmp.h"
#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/network/ipv4/ipv4.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/transport/icmp/endpoint.h"
#include "pkg/tcpip/transport/internal/testutil/dgram_fixture.h"
#include "pkg/tcpip/transport/raw/endpoint.h"
#include "pkg/tcpip/transport/raw/factory.h"
#include "pkg/tcpip/transport/udp/endpoint.h"
#include "pkg/tcpip/transport/udp/protocol.h"
#include "tests/guestlink/guest_link.h"

namespace tests::dgram {
namespace {

namespace tcpip = pkg::tcpip;
namespace stack = pkg::tcpip::stack;
namespace udp = pkg::tcpip::transport::udp;
namespace waiter = pkg::waiter;
namespace ipv4 = pkg::tcpip::network::ipv4;
namespace icmp = pkg::tcpip::transport::icmp;
namespace raw = pkg::tcpip::transport::raw;
namespace header = pkg::tcpip::header;
using pkg::tcpip::transport::testutil::BytesPayload;
using pkg::tcpip::transport::testutil::BytesWriter;
using tests::guestlink::GuestIPv4;
using tests::guestlink::GuestLink;
using tests::guestlink::GuestNamespace;
using tests::guestlink::StackIPv4;

constexpr tcpip::NetworkProtocolNumber kIPv4 = 0x0800;

// Frames towards the guest get the guest's MAC when nothing resolved one (the test guest has
// a fixed address; the stack's neighbour resolution is not what these tests look at).
class GuestMACLink : public stack::LinkEndpoint {
 public:
  explicit GuestMACLink(std::shared_ptr<stack::LinkEndpoint> inner)
      : inner_(std::move(inner)), guest_(*tcpip::ParseMACAddress(tests::guestlink::kGuestMAC)) {}
  uint32_t MTU() const override { return inner_->MTU(); }
  uint16_t MaxHeaderLength() const override { return inner_->MaxHeaderLength(); }
  tcpip::LinkAddress LinkAddress() const override { return inner_->LinkAddress(); }
  stack::LinkEndpointCapabilities Capabilities() const override { return inner_->Capabilities(); }
  // Frames go to the packet endpoints too, as a link serving packet sockets hands them over.
  void Attach(stack::NetworkDispatcher* d) override {
    shim_.d.store(d);
    inner_->Attach(d == nullptr ? nullptr : &shim_);
  }
  bool IsAttached() const override { return inner_->IsAttached(); }
  void Wait() override { inner_->Wait(); }
  uint16_t ARPHardwareType() const override { return inner_->ARPHardwareType(); }
  void AddHeader(stack::PacketBuffer* pkt) override {
    if (pkt->EgressRoute.RemoteLinkAddress.Len() == 0) pkt->EgressRoute.RemoteLinkAddress = guest_;
    inner_->AddHeader(pkt);
  }
  bool ParseHeader(stack::PacketBuffer* pkt) override { return inner_->ParseHeader(pkt); }
  stack::WritePacketsResult WritePackets(std::vector<stack::PacketBuffer*>& pkts) override {
    return inner_->WritePackets(pkts);
  }

 private:
  struct Shim : stack::NetworkDispatcher {
    std::atomic<stack::NetworkDispatcher*> d{nullptr};
    void DeliverNetworkPacket(tcpip::NetworkProtocolNumber proto,
                              stack::PacketBuffer* pkt) override {
      stack::NetworkDispatcher* t = d.load();
      if (t == nullptr) return;
      t->DeliverLinkPacket(proto, pkt);
      t->DeliverNetworkPacket(proto, pkt);
    }
    void DeliverLinkPacket(tcpip::NetworkProtocolNumber proto, stack::PacketBuffer* pkt) override {
      if (stack::NetworkDispatcher* t = d.load()) t->DeliverLinkPacket(proto, pkt);
    }
  };
  std::shared_ptr<stack::LinkEndpoint> inner_;
  tcpip::LinkAddress guest_;
  Shim shim_;
};

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

class DgramGuestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = GuestNamespace::Create();
    if (!ns) GTEST_SKIP() << "cannot make the guest namespace: " << ns.error().message();
    gl_ = std::make_unique<GuestLink>(std::move(*ns));
    stack::Options o;
    o.NetworkProtocols = {ipv4::NewProtocol};
    o.TransportProtocols = {udp::NewProtocol, icmp::NewProtocol4};
    o.RawFactory = std::make_shared<raw::EndpointFactory>();
    o.PacketEndpointWriteSupported = true;
    s_ = stack::Stack::New(std::move(o));
    ASSERT_FALSE(s_->CreateNIC(1, std::make_shared<GuestMACLink>(gl_->link())));
    ASSERT_FALSE(s_->AddProtocolAddress(1, {kIPv4, {StackIPv4(), 24}}));
    ASSERT_FALSE(s_->SetPromiscuousMode(1, true));
    ASSERT_FALSE(s_->SetSpoofing(1, true));
    s_->SetRouteTable({{tcpip::AddressWithPrefix{tcpip::AddrFrom4({0, 0, 0, 0}), 0}.Subnet(),
                        tcpip::Address(), 1}});
    char dir[] = "/tmp/dgramXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    {
      std::lock_guard l(threads_mu_);
      for (auto& t : threads_) t.join();
    }
    if (fwd_) s_->SetTransportProtocolHandler(17, nullptr);
    s_.reset();
    gl_.reset();
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }

  std::unique_ptr<GuestLink> gl_;
  std::unique_ptr<stack::Stack> s_;
  std::unique_ptr<udp::Forwarder> fwd_;
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;  // guarded by threads_mu_
  std::string dir_;
};

// A host UDP socket on 127.0.0.1 with an ephemeral port.
int LoopbackSocket(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Reads one datagram from a stack endpoint, waiting up to `d`.
bool ReadEndpoint(udp::endpoint& ep, waiter::Queue& wq, std::chrono::milliseconds d,
                  std::string* out) {
  auto ce = waiter::NewChannelEntry(waiter::ReadableMask);
  wq.EventRegister(&ce->entry);
  const auto deadline = std::chrono::steady_clock::now() + d;
  bool ok = false;
  for (;;) {
    BytesWriter w;
    auto r = ep.Read(w, tcpip::ReadOptions{});
    if (r) {
      *out = w.str();
      ok = true;
      break;
    }
    if (r.error() != tcpip::ErrWouldBlock) break;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0) || !ce->notifier.WaitFor(left)) break;
  }
  wq.EventUnregister(&ce->entry);
  return ok;
}

// The guest asks a DNS server at an outside address; the flow forwarder hands the query to a
// relay that asks dnsmasq on the host's loopback and writes the answer back through the flow's
// endpoint.
TEST_F(DgramGuestTest, DigThroughTheFlowForwarderGetsDnsmasqsAnswer) {
  if (!Have("dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed (dnsmasq-base)";
  if (gl_->ns().Exec("dig -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "dig is not installed";
  // A free loopback port for dnsmasq, which also listens on TCP there: a port free for UDP may
  // be taken for TCP by another program meanwhile, so a refused start tries another port.
  uint16_t dns_port = 0;
  const std::string pid = dir_ + "/dnsmasq.pid";
  int started = -1;
  for (int attempt = 0; attempt < 5 && started != 0; ++attempt) {
    int probe = LoopbackSocket(&dns_port);
    ASSERT_GE(probe, 0);
    close(probe);
    started = std::system(("dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces "
                           "--listen-address=127.0.0.1 --port=" +
                           std::to_string(dns_port) + " --address=/relay.test/192.0.2.77 " +
                           "--user=root --pid-file=" + pid)
                              .c_str());
  }
  ASSERT_EQ(started, 0) << "dnsmasq did not start on five free ports";
  std::atomic<int> requests{0};
  auto queues = std::make_shared<std::vector<std::unique_ptr<waiter::Queue>>>();
  fwd_ = udp::NewForwarder(s_.get(), [&, dns_port, queues](udp::ForwarderRequest& r) {
    requests++;
    queues->push_back(std::make_unique<waiter::Queue>());
    waiter::Queue* wq = queues->back().get();
    auto ep = r.CreateEndpoint(wq);
    if (!ep) return;
    // The handler runs on the link's receive task: the relay gets its own thread.
    std::lock_guard l(threads_mu_);
    threads_.emplace_back([ep = *ep, wq, dns_port] {
      std::string query;
      if (ReadEndpoint(*ep, *wq, std::chrono::seconds(2), &query)) {
        uint16_t unused;
        int fd = LoopbackSocket(&unused);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(dns_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 2000) == 1) {
          std::vector<uint8_t> buf(4096);
          ssize_t n = recv(fd, buf.data(), buf.size(), 0);
          if (n > 0) {
            BytesPayload answer(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
            (void)ep->Write(answer, tcpip::WriteOptions{});
          }
        }
        close(fd);
      }
      ep->Close();
    });
  });
  s_->SetTransportProtocolHandler(17, fwd_->Handler());
  const std::string out = dir_ + "/dig.out";
  const int rc = gl_->ns().Exec("sh -c 'dig @203.0.113.53 relay.test A +short +time=2 +tries=2 > " +
                                out + "'");
  std::system(("kill $(cat " + pid + ") 2>/dev/null").c_str());
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Slurp(out), "192.0.2.77\n");
  EXPECT_GE(requests.load(), 1);
}

// A stack endpoint connected to the guest (as a host-to-guest UDP forward dials it) reaches
// socat's UDP-RECVFROM in the namespace, and its echo comes back to the endpoint.
TEST_F(DgramGuestTest, ConnectedEndpointReachesSocatInTheGuest) {
  if (gl_->ns().Exec("socat -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "socat is not installed";
  gl_->ns().Spawn("timeout 10 socat UDP4-RECVFROM:7777,bind=198.19.248.2 EXEC:cat");
  waiter::Queue wq;
  auto created = s_->TransportProtocolInstance(17)->NewEndpoint(kIPv4, &wq);
  ASSERT_TRUE(created);
  auto ep = std::dynamic_pointer_cast<udp::endpoint>(*created);
  ASSERT_NE(ep, nullptr);
  ASSERT_FALSE(ep->Connect({0, GuestIPv4(), 7777, {}}));
  std::string echo;
  bool got = false;
  // socat may not be listening yet: the kernel then answers port unreachable, which refuses
  // the endpoint's next call once (ErrConnectionRefused); send again.
  int refused = 0;
  for (int i = 0; i < 25 && !got; i++) {
    BytesPayload hello(std::string("hello guest"));
    auto w = ep->Write(hello, tcpip::WriteOptions{});
    if (!w) {
      ASSERT_EQ(w.error(), tcpip::ErrConnectionRefused) << w.error().String();
      refused++;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    got = ReadEndpoint(*ep, wq, std::chrono::milliseconds(200), &echo);
  }
  ASSERT_TRUE(got) << "no echo from socat";
  EXPECT_EQ(echo, "hello guest");
  ep->Close();
}

// An echo reply to `req` (a whole IPv4 packet holding an echo request), from its destination.
std::vector<uint8_t> EchoReplyFor(const std::vector<uint8_t>& req) {
  std::vector<uint8_t> copy = req;
  header::IPv4 in(copy);
  const size_t ihl = static_cast<size_t>(in.HeaderLength());
  std::vector<uint8_t> icmp_msg(req.begin() + static_cast<long>(ihl), req.end());
  header::ICMPv4 h(icmp_msg);
  h.SetType(header::ICMPv4EchoReply);
  h.SetChecksum(0);
  h.SetChecksum(static_cast<uint16_t>(~pkg::tcpip::checksum::Checksum(icmp_msg, 0)));
  std::vector<uint8_t> out(20 + icmp_msg.size());
  header::IPv4 ip(std::span<uint8_t>(out).first(20));
  ip.Encode({.TotalLength = static_cast<uint16_t>(out.size()),
             .TTL = 64,
             .Protocol = 1,
             .SrcAddr = in.DestinationAddress(),
             .DstAddr = in.SourceAddress()});
  ip.SetChecksum(static_cast<uint16_t>(~ip.CalculateChecksum()));
  std::copy(icmp_msg.begin(), icmp_msg.end(), out.begin() + 20);
  return out;
}

// An associated raw ICMP endpoint sees the guest's ping to an outside address (IPv4 header
// first), and a reply written through it with the header included is what ping accepts.
TEST_F(DgramGuestTest, RawICMPEndpointSeesPingAndAnswersWithHeaderIncluded) {
  if (gl_->ns().Exec("ping -V") != 0) GTEST_SKIP() << "ping is not installed";
  waiter::Queue wq;
  auto ep = raw::newEndpoint(s_.get(), kIPv4, 1, &wq, /*associated=*/true);
  ASSERT_TRUE(ep);
  (*ep)->GetSocketOptions()->SetHeaderIncluded(true);
  std::atomic<bool> stop{false};
  std::atomic<int> requests{0};
  std::atomic<int> replies{0};
  std::thread responder([&] {
    auto ce = waiter::NewChannelEntry(waiter::ReadableMask);
    wq.EventRegister(&ce->entry);
    while (!stop) {
      BytesWriter w;
      auto r = (*ep)->Read(w, tcpip::ReadOptions{.need_remote_addr = true});
      if (!r) {
        ce->notifier.WaitFor(std::chrono::milliseconds(100));
        continue;
      }
      if (w.b_.size() < 28 || w.b_[9] != 1) continue;
      const size_t ihl = (w.b_[0] & 0xf) * 4u;
      if (w.b_[ihl] != header::ICMPv4Echo) continue;
      if (header::IPv4(w.b_).DestinationAddress() != tcpip::AddrFrom4({203, 0, 113, 7})) {
        continue;
      }
      requests++;
      auto reply = EchoReplyFor(w.b_);
      BytesPayload p(reply);
      const tcpip::FullAddress to{0, r->remote_addr.addr, 0, {}};
      if ((*ep)->Write(p, tcpip::WriteOptions{.to = &to})) replies++;
    }
    wq.EventUnregister(&ce->entry);
  });
  const int rc = gl_->ns().Exec("ping -c 1 -W 3 203.0.113.7");
  stop = true;
  responder.join();
  (*ep)->Close();
  EXPECT_GE(requests.load(), 1) << "the raw endpoint saw no echo request";
  EXPECT_GE(replies.load(), 1);
  EXPECT_EQ(rc, 0) << "ping did not accept the reply";
}

// A packet endpoint on ARP sees the frames of the guest's arping (Ethernet header first), and
// the reply it writes with its own link header is what arping accepts.
TEST_F(DgramGuestTest, PacketEndpointSeesArpingAndAnswersIt) {
  if (gl_->ns().Exec("arping --help") != 0 && gl_->ns().Exec("command -v arping") != 0) {
    GTEST_SKIP() << "arping is not installed";
  }
  constexpr tcpip::NetworkProtocolNumber kARP = 0x0806;
  waiter::Queue wq;
  auto created = s_->NewPacketEndpoint(/*cooked=*/false, kARP, &wq);
  ASSERT_TRUE(created) << created.error().String();
  auto ep = *created;
  const auto guest_mac = *tcpip::ParseMACAddress(tests::guestlink::kGuestMAC);
  const auto stack_mac = *tcpip::ParseMACAddress(tests::guestlink::kStackMAC);
  std::atomic<bool> stop{false};
  std::atomic<int> requests{0};
  std::atomic<bool> sender_ok{true};
  std::thread responder([&] {
    auto ce = waiter::NewChannelEntry(waiter::ReadableMask);
    wq.EventRegister(&ce->entry);
    while (!stop) {
      BytesWriter w;
      auto r =
          ep->Read(w, tcpip::ReadOptions{.need_remote_addr = true, .need_link_packet_info = true});
      if (!r) {
        ce->notifier.WaitFor(std::chrono::milliseconds(100));
        continue;
      }
      const auto& f = w.b_;
      // Ethernet (14) + ARP for IPv4 (28), a request for the stack's address.
      if (f.size() < 42 || f[12] != 0x08 || f[13] != 0x06 || f[21] != 1) continue;
      if (!std::equal(f.begin() + 38, f.begin() + 42, StackIPv4().AsSlice().begin())) continue;
      requests++;
      if (r->remote_addr.link_addr != guest_mac || r->link_packet_info.protocol != kARP) {
        sender_ok = false;
      }
      std::vector<uint8_t> reply(42);
      std::copy_n(guest_mac.AsSlice().begin(), 6, reply.begin());
      std::copy_n(stack_mac.AsSlice().begin(), 6, reply.begin() + 6);
      reply[12] = 0x08;
      reply[13] = 0x06;
      const uint8_t arp_head[] = {0, 1, 8, 0, 6, 4, 0, 2};
      std::copy(std::begin(arp_head), std::end(arp_head), reply.begin() + 14);
      std::copy_n(stack_mac.AsSlice().begin(), 6, reply.begin() + 22);
      std::copy_n(StackIPv4().AsSlice().begin(), 4, reply.begin() + 28);
      std::copy(f.begin() + 22, f.begin() + 32, reply.begin() + 32);  // the asker's MAC and IP
      BytesPayload p(reply);
      const tcpip::FullAddress to{1, tcpip::Address(), kARP, {}};
      (void)ep->Write(p, tcpip::WriteOptions{.to = &to});
    }
    wq.EventUnregister(&ce->entry);
  });
  const int rc = gl_->ns().Exec("arping -c 1 -w 3 -i tams0 198.19.248.1");
  stop = true;
  responder.join();
  ep->Close();
  EXPECT_GE(requests.load(), 1) << "the packet endpoint saw no ARP request";
  EXPECT_TRUE(sender_ok.load()) << "sender address or link packet info wrong";
  EXPECT_EQ(rc, 0) << "arping did not accept the reply";
}

}  // namespace
}  // namespace tests::dgram
