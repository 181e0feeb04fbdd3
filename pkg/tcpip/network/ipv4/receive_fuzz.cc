// The IPv4 receive path over arbitrary packets: validation, options, reassembly, ICMP and IGMP
// never fault on received bytes, and whatever the endpoint sends back (echo replies, ICMP
// errors) is a well-formed IPv4 packet with a valid header checksum, no larger than the link
// allows, and an ICMP error of at most 576 bytes.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "pkg/buffer/buffer.h"
#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/network/ipv4/ipv4.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/stack/testutil/minimal_ip.h"

using namespace pkg::tcpip;  // NOLINT: harness

namespace {

class CheckingLink : public stack::LinkEndpoint {
 public:
  uint32_t MTU() const override { return 1500; }
  uint16_t MaxHeaderLength() const override { return 14; }
  pkg::tcpip::LinkAddress LinkAddress() const override {
    return pkg::tcpip::LinkAddress(std::string("\x02\x00\x00\x00\x01\x01", 6));
  }
  stack::LinkEndpointCapabilities Capabilities() const override { return 0; }
  void Attach(stack::NetworkDispatcher* d) override { dispatcher = d; }
  bool IsAttached() const override { return dispatcher != nullptr; }
  void Wait() override {}
  uint16_t ARPHardwareType() const override { return 1; }
  void AddHeader(stack::PacketBuffer*) override {}
  bool ParseHeader(stack::PacketBuffer*) override { return true; }
  stack::WritePacketsResult WritePackets(std::vector<stack::PacketBuffer*>& pkts) override {
    for (auto* p : pkts) {
      std::vector<uint8_t> b;
      for (auto s : p->AsSlices()) b.insert(b.end(), s.begin(), s.end());
      if (b.size() < 20 || b.size() > 1500 || (b[0] >> 4) != 4) abort();
      const size_t hl = (b[0] & 0xf) * 4u;
      if (hl < 20 || hl > b.size() || (b[2] << 8 | b[3]) != static_cast<int>(b.size())) abort();
      if (checksum::Checksum(std::span<const uint8_t>(b).first(hl), 0) != 0xffff) abort();
      if (b[9] == 1 && b.size() >= hl + 8 && b[hl] != 0 && b.size() > 576) abort();
    }
    return {static_cast<int>(pkts.size()), kNoError};
  }
  stack::NetworkDispatcher* dispatcher = nullptr;
};

struct World {
  World() {
    network::ipv4::KAddrHost4 = AddrFrom4({198, 19, 248, 254});
    clock = std::make_shared<FakeClock>();
    stack::Options o;
    o.NetworkProtocols = {network::ipv4::NewProtocol};
    o.TransportProtocols = {stack::testutil::MinimalTransportFactory(17),
                            stack::testutil::MinimalTransportFactory(6),
                            stack::testutil::MinimalTransportFactory(1)};
    o.Clock = clock;
    s = stack::Stack::New(std::move(o));
    link = std::make_shared<CheckingLink>();
    if (s->CreateNIC(1, link)) abort();
    (void)s->SetPromiscuousMode(1, true);
    (void)s->SetSpoofing(1, true);
    (void)s->AddProtocolAddress(
        1, {network::ipv4::ProtocolNumber, {AddrFrom4({198, 19, 248, 1}), 24}});
    s->SetRouteTable({{AddressWithPrefix{AddrFrom4({0, 0, 0, 0}), 0}.Subnet(), {}, 1}});
    // Errors are not rate limited here, so that every path that sends one is checked.
    s->SetICMPBurst(1 << 30);
  }
  std::shared_ptr<FakeClock> clock;
  std::unique_ptr<stack::Stack> s;
  std::shared_ptr<CheckingLink> link;
};

void Deliver(World* w, const std::vector<uint8_t>& b) {
  stack::PacketBuffer* p =
      stack::NewPacketBuffer({.Payload = pkg::buffer::Buffer::MakeWithData(b)});
  w->link->dispatcher->DeliverNetworkPacket(network::ipv4::ProtocolNumber, p);
  p->DecRef();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  std::vector<uint8_t> in(data, data + size);
  Deliver(w, in);
  // Again with version, lengths and checksum made consistent, so that mutations reach the paths
  // behind validation; the first byte's low bits pick the header length.
  if (in.size() >= 20) {
    const size_t hl = std::min<size_t>(in.size(), std::max<size_t>(20, (in[0] & 0xf) * 4u));
    in[0] = static_cast<uint8_t>(0x40 | hl / 4);
    in[2] = static_cast<uint8_t>(in.size() >> 8);
    in[3] = static_cast<uint8_t>(in.size());
    in[10] = in[11] = 0;
    const uint16_t sum =
        static_cast<uint16_t>(~checksum::Checksum(std::span<const uint8_t>(in).first(hl & ~3u), 0));
    in[10] = static_cast<uint8_t>(sum >> 8);
    in[11] = static_cast<uint8_t>(sum);
    Deliver(w, in);
  }
  // Reassembly timeouts answer with errors too.
  if (size % 7 == 0) w->clock->Advance(std::chrono::seconds(31));
  return 0;
}
