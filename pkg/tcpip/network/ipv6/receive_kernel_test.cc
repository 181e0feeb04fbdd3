// The receive path's answers to hostile extension headers, side by side with the Linux kernel's:
// each probe goes once into the kernel of a namespace made by the test (written into its TAP
// device, its answers read back from the TAP) and once into our stack, and both answers are
// compared. The probes are the ones a peer can use to make a receiver work or answer more than
// it should: misplaced hop-by-hop headers, first fragments without their header chain, option
// areas full of options or padding, and bursts of bad packets.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/buffer/buffer.h"
#include "pkg/tcpip/network/ipv6/ipv6.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/stack/testutil/minimal_ip.h"
#include "pkg/tcpip/stack/testutil/recording_link.h"
#include "tests/guestlink/guest_link.h"

namespace pkg::tcpip::network::ipv6 {
namespace {

namespace gl = tests::guestlink;
using stack::PacketBuffer;
using stack::testutil::RecordingLink;
using Bytes = std::vector<uint8_t>;

// The probes come from the namespace's neighbour of the stack (fd07:b51a:cc66:f0::1) and go to
// fd07:b51a:cc66:f0::2: the kernel's address in the namespace, and our stack's in its test.
const Address kPeer = gl::StackIPv6();
const Address kReceiver = gl::GuestIPv6();

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

uint32_t Sum16(const Bytes& b, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
  if (b.size() % 2) sum += static_cast<uint32_t>(b.back() << 8);
  return sum;
}

// A UDP datagram from port 40000 to port 9 (nobody listens) with `n` bytes of payload and its
// checksum for kPeer -> kReceiver.
Bytes Udp(size_t n) {
  Bytes u(8 + n, 0x5a);
  const uint16_t len = static_cast<uint16_t>(u.size());
  u[0] = 0x9c, u[1] = 0x40, u[2] = 0, u[3] = 9;
  u[4] = static_cast<uint8_t>(len >> 8), u[5] = static_cast<uint8_t>(len);
  u[6] = u[7] = 0;
  Bytes pseudo;
  for (const Address& a : {kPeer, kReceiver}) {
    auto s = a.AsSlice();
    pseudo.insert(pseudo.end(), s.begin(), s.end());
  }
  pseudo.insert(pseudo.end(), {0, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
  pseudo.insert(pseudo.end(), {0, 0, 0, 17});
  uint32_t sum = Sum16(u, Sum16(pseudo));
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  uint16_t c = static_cast<uint16_t>(~sum);
  if (c == 0) c = 0xffff;
  u[6] = static_cast<uint8_t>(c >> 8), u[7] = static_cast<uint8_t>(c);
  return u;
}

Bytes Ip6(uint8_t next, const Bytes& payload) {
  Bytes b(40);
  b[0] = 0x60;
  b[4] = static_cast<uint8_t>(payload.size() >> 8);
  b[5] = static_cast<uint8_t>(payload.size());
  b[6] = next;
  b[7] = 64;
  std::copy_n(kPeer.AsSlice().begin(), 16, b.begin() + 8);
  std::copy_n(kReceiver.AsSlice().begin(), 16, b.begin() + 24);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes Fragment(uint8_t next, uint16_t offset8, bool more, uint32_t id) {
  const uint16_t f = static_cast<uint16_t>(offset8 << 3 | (more ? 1 : 0));
  return {next,
          0,
          static_cast<uint8_t>(f >> 8),
          static_cast<uint8_t>(f),
          static_cast<uint8_t>(id >> 24),
          static_cast<uint8_t>(id >> 16),
          static_cast<uint8_t>(id >> 8),
          static_cast<uint8_t>(id)};
}

// An options header holding `options`, padded with PadN to a multiple of 8 bytes.
Bytes OptionsHeader(uint8_t next, const Bytes& options) {
  Bytes h = {next, 0};
  h.insert(h.end(), options.begin(), options.end());
  const size_t pad = (8 - h.size() % 8) % 8;
  if (pad == 1) h.push_back(0);
  if (pad >= 2) {
    h.insert(h.end(), {1, static_cast<uint8_t>(pad - 2)});
    h.insert(h.end(), pad - 2, 0);
  }
  h[1] = static_cast<uint8_t>(h.size() / 8 - 1);
  return h;
}

// `n` destination options headers of 16 bytes (7 skippable options each), then `next`.
Bytes DestinationOptionsChain(int n, uint8_t next) {
  Bytes c;
  for (int i = 0; i < n; i++) {
    c.insert(c.end(), {static_cast<uint8_t>(i + 1 < n ? 60 : next), 1});
    for (int k = 0; k < 7; k++) c.insert(c.end(), {0x02, 0});
  }
  return c;
}

Bytes Skippable(int n) {
  Bytes o;
  for (int i = 0; i < n; i++) o.insert(o.end(), {0x02, 0});
  return o;
}

// The first ICMPv6 error of an answer: "type code pointer", or "none".
std::string Describe(const std::vector<Bytes>& packets, bool withPointer) {
  for (const auto& p : packets) {
    if (p.size() < 48 || p[0] >> 4 != 6 || p[6] != 58 || p[40] >= 128) continue;
    std::string s = std::to_string(p[40]) + " " + std::to_string(p[41]);
    if (withPointer) {
      s += " " +
           std::to_string(static_cast<uint32_t>(p[44] << 24 | p[45] << 16 | p[46] << 8 | p[47]));
    }
    return s;
  }
  return "none";
}

int CountErrors(const std::vector<Bytes>& packets) {
  int n = 0;
  for (const auto& p : packets) {
    n += p.size() >= 48 && p[0] >> 4 == 6 && p[6] == 58 && p[40] < 128;
  }
  return n;
}

// The kernel as the receiver: its namespace's TAP takes the probes and gives back its answers.
class KernelReceiver {
 public:
  explicit KernelReceiver(gl::GuestNamespace ns) : ns_(std::move(ns)) { (void)Drain(0); }
  // Writes each packet as a frame from the stack's MAC to the kernel's; returns the IPv6
  // packets the kernel sent in answer within `wait` of the last one.
  std::vector<Bytes> Send(const std::vector<Bytes>& packets, std::chrono::milliseconds wait) {
    for (const auto& p : packets) {
      Bytes f = {0x02, 0, 0, 0, 1, 2, 0x02, 0, 0, 0, 1, 1, 0x86, 0xdd};
      f.insert(f.end(), p.begin(), p.end());
      if (write(ns_.tap_fd(), f.data(), f.size()) != static_cast<ssize_t>(f.size())) {
        ADD_FAILURE() << "write to the TAP failed";
      }
    }
    return Drain(static_cast<int>(wait.count()));
  }

 private:
  std::vector<Bytes> Drain(int wait_ms) {
    std::vector<Bytes> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
      uint8_t buf[65536];
      const ssize_t n = read(ns_.tap_fd(), buf, sizeof buf);
      if (n > 14 && buf[12] == 0x86 && buf[13] == 0xdd) out.emplace_back(buf + 14, buf + n);
      if (n > 0) continue;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return out;
      pollfd pfd{ns_.tap_fd(), POLLIN, 0};
      (void)poll(&pfd, 1, static_cast<int>(left));
    }
  }
  gl::GuestNamespace ns_;
};

// Our stack as the receiver, as the virtual network sets it up: promiscuous and spoofing, with
// nobody on UDP port 9 (the transport answers port unreachable, as the kernel does).
class StackReceiver {
 public:
  StackReceiver() {
    stack::Options so;
    so.NetworkProtocols = {NewProtocol};
    so.TransportProtocols = {stack::testutil::MinimalTransportFactory(17),
                             stack::testutil::MinimalTransportFactory(58)};
    s_ = stack::Stack::New(std::move(so));
    link_ = std::make_shared<RecordingLink>();
    EXPECT_FALSE(s_->CreateNIC(1, link_));
    EXPECT_FALSE(s_->SetPromiscuousMode(1, true));
    EXPECT_FALSE(s_->SetSpoofing(1, true));
    EXPECT_FALSE(s_->AddProtocolAddress(1, {ProtocolNumber, {kReceiver, 64}}));
    s_->SetRouteTable({{AddressWithPrefix{kReceiver, 64}.Subnet(), {}, 1}});
    s_->SetTransportProtocolHandler(
        17, [](const stack::TransportEndpointID&, PacketBuffer*) { return false; });
    s_->SetTransportProtocolHandler(
        58, [](const stack::TransportEndpointID&, PacketBuffer*) { return true; });
  }
  ~StackReceiver() { s_->Close(); }
  std::vector<Bytes> Send(const std::vector<Bytes>& packets) {
    for (const auto& p : packets) {
      PacketBuffer* b = stack::NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(p)});
      link_->dispatcher->DeliverNetworkPacket(ProtocolNumber, b);
      b->DecRef();
    }
    std::vector<Bytes> out;
    for (auto& r : link_->TakeRecords()) out.push_back(std::move(r.bytes));
    return out;
  }

 private:
  std::unique_ptr<stack::Stack> s_;
  std::shared_ptr<RecordingLink> link_;
};

class ReceiveKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    auto ns = gl::GuestNamespace::Create();
    if (!ns) GTEST_SKIP() << "no guest namespace: " << ns.error().message();
    kernel_.emplace(std::move(*ns));
  }
  std::optional<KernelReceiver> kernel_;
  StackReceiver ours_;
};

TEST_F(ReceiveKernelTest, HostileHeadersAreAnsweredAsTheKernelAnswersThem) {
  const Bytes udp = Udp(24);  // 32 bytes
  const Bytes rest = Cat({OptionsHeader(17, {}), udp});
  const Bytes tcp16(16, 0);
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    bool comparePointer;  // the pointers agree too (they differ where the quoted packets do)
  } cases[] = {
      {"a well-formed datagram", {Ip6(17, udp)}, true},
      // The kernel quotes the reassembled packet without its fragment header and points at the
      // fixed header's next-header byte; we quote it with the header and point at the fragment
      // header's. Both name the misplaced header with code 1.
      {"hop-by-hop after a fragment header, reassembled",
       {Ip6(44, Cat({Fragment(0, 0, true, 0x1111), Bytes(rest.begin(), rest.begin() + 16)})),
        Ip6(44, Cat({Fragment(0, 2, false, 0x1111), Bytes(rest.begin() + 16, rest.end())}))},
       false},
      {"hop-by-hop after destination options",
       {Ip6(60, Cat({OptionsHeader(0, {}), OptionsHeader(17, {}), udp}))},
       true},
      {"first fragment with half a UDP header",
       {Ip6(44, Cat({Fragment(17, 0, true, 0x2222), {1, 2, 3, 4}}))},
       true},
      {"first fragment whose destination options are cut",
       {Ip6(44, Cat({Fragment(60, 0, true, 0x5555), Bytes{17, 1, 1, 4, 0, 0, 0, 0}}))},
       true},
      {"first fragment ending after its destination options",
       {Ip6(44, Cat({Fragment(60, 0, true, 0x6666), Bytes{17, 0, 1, 4, 0, 0, 0, 0}}))},
       true},
      {"first fragment with a whole UDP header",
       {Ip6(44, Cat({Fragment(17, 0, true, 0x4444), udp}))},
       true},
      {"first fragment with 16 of TCP's 20 header bytes",
       {Ip6(44, Cat({Fragment(6, 0, true, 0x3333), tcp16}))},
       true},
      {"8 options in a hop-by-hop header",
       {Ip6(0, Cat({OptionsHeader(17, Skippable(8)), udp}))},
       true},
      {"9 options in a hop-by-hop header",
       {Ip6(0, Cat({OptionsHeader(17, Skippable(9)), udp}))},
       true},
      {"9 options in a destination options header",
       {Ip6(60, Cat({OptionsHeader(17, Skippable(9)), udp}))},
       true},
      {"a run of 8 Pad1",
       {Ip6(0, Cat({Bytes{17, 1, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 1, 0}, udp}))},
       true},
      {"a chain of 12 extension headers",
       {Ip6(60, Cat({DestinationOptionsChain(12, 17), udp}))},
       true},
      {"a chain of 13 extension headers",
       {Ip6(60, Cat({DestinationOptionsChain(13, 17), udp}))},
       true},
      {"hop-by-hop and 11 destination options headers",
       {Ip6(0, Cat({OptionsHeader(60, {}), DestinationOptionsChain(11, 17), udp}))},
       true},
      {"hop-by-hop and 12 destination options headers",
       {Ip6(0, Cat({OptionsHeader(60, {}), DestinationOptionsChain(12, 17), udp}))},
       true},
      {"a chain of 120 extension headers",
       {Ip6(60, Cat({DestinationOptionsChain(120, 17), udp}))},
       true},
      {"PadN of 8 bytes",
       {Ip6(0, Cat({Bytes{17, 1, 1, 6, 0, 0, 0, 0, 0, 0, 0x02, 0, 1, 2, 0, 0}, udp}))},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Longer than the per-destination limit's interval: each probe finds a token.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string kernel =
        Describe(kernel_->Send(c.packets, std::chrono::milliseconds(300)), c.comparePointer);
    const std::string ours = Describe(ours_.Send(c.packets), c.comparePointer);
    EXPECT_EQ(ours, kernel);
  }
}

TEST_F(ReceiveKernelTest, ABurstOfBadPacketsDrawsAboutAsManyErrorsAsFromTheKernel) {
  // An unknown option whose action asks for a parameter problem, a thousand times.
  const Bytes bad = Ip6(60, Cat({OptionsHeader(17, {0x80, 2, 0, 0}), Udp(8)}));
  const std::vector<Bytes> burst(1000, bad);
  // The burst a destination may draw, plus one per 250 ms that the sending took.
  auto allowance = [](std::chrono::steady_clock::time_point since) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - since)
                        .count();
    return 6 + static_cast<int>(ms / 250) + 1;
  };
  auto start = std::chrono::steady_clock::now();
  const int kernel = CountErrors(kernel_->Send(burst, std::chrono::milliseconds(200)));
  const int kernelAllowance = allowance(start);
  start = std::chrono::steady_clock::now();
  const int ours = CountErrors(ours_.Send(burst));
  const int ourAllowance = allowance(start);
  EXPECT_GE(kernel, 1);
  EXPECT_LE(kernel, kernelAllowance) << "the kernel's own per-peer limit";
  EXPECT_GE(ours, 6);
  EXPECT_LE(ours, ourAllowance);
  // Not more than the kernel draws (the kernel's sending, through its TAP, takes longer).
  EXPECT_LE(ours, kernel + 2) << "ours " << ours << ", the kernel's " << kernel;
}

}  // namespace
}  // namespace pkg::tcpip::network::ipv6
