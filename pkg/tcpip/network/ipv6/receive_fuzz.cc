// The IPv6 receive path over arbitrary packets: validation, the extension-header walk, ICMPv6
// and neighbour discovery never fault on received bytes, and whatever the endpoint sends back
// is a well-formed IPv6 packet no larger than the link allows.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "pkg/buffer/buffer.h"
#include "pkg/tcpip/header/ipv6.h"
#include "pkg/tcpip/network/ipv6/ipv6.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/stack/testutil/minimal_ip.h"

using namespace pkg::tcpip;  // NOLINT: harness

namespace {

// A link that never transmits: it aborts on malformed output, so the fuzzer reports a bad reply as
// a crash just like a fault on input.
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
      header::IPv6 ip(b);
      // The size test comes first so that an output under 40 bytes aborts before its fixed header
      // is read. The upper limit matches MTU(), and the length must agree exactly: a payload
      // length of 60 passes only with 100 bytes in total.
      if (b.size() < 40 || b.size() > 1500 || (b[0] >> 4) != 6 ||
          ip.PayloadLength() + 40u != b.size()) {
        abort();
      }
    }
    return {static_cast<int>(pkts.size()), kNoError};
  }
  // Set through Attach; the fuzz entry point calls through it without a null check, so the NIC
  // must be attached before the first input.
  stack::NetworkDispatcher* dispatcher = nullptr;
};

// One stack with one NIC on the checking link. Promiscuous mode lets packets for arbitrary unicast
// destinations pass the local address check and reach the extension-header walk.
struct World {
  World() {
    auto a = std::array<uint8_t, 16>{0xfd, 0x07, 0xb5, 0x1a, 0xcc, 0x66, 0, 0xf0};
    a[15] = 0xfe;
    network::ipv6::KAddrHost6 = AddrFrom16(a);
    stack::Options o;
    o.NetworkProtocols = {network::ipv6::NewProtocol};
    o.TransportProtocols = {stack::testutil::MinimalTransportFactory(17),
                            stack::testutil::MinimalTransportFactory(6),
                            stack::testutil::MinimalTransportFactory(58)};
    s = stack::Stack::New(std::move(o));
    link = std::make_shared<CheckingLink>();
    if (s->CreateNIC(1, link)) abort();
    (void)s->SetPromiscuousMode(1, true);
    (void)s->SetSpoofing(1, true);
    // The NIC's address shares the prefix of the host address above and differs only in the last
    // byte.
    a[15] = 1;
    (void)s->AddProtocolAddress(1, {network::ipv6::ProtocolNumber, {AddrFrom16(a), 64}});
    // A prefix length of 0 matches every destination, so a reply to an arbitrary source address
    // still finds a route.
    std::array<uint8_t, 16> any{};
    s->SetRouteTable({{AddressWithPrefix{AddrFrom16(any), 0}.Subnet(), {}, 1}});
  }
  std::unique_ptr<stack::Stack> s;
  std::shared_ptr<CheckingLink> link;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and kept for the whole process, so state the stack retains from one input can
  // influence the next.
  static World* w = new World();
  std::vector<uint8_t> in(data, data + size);
  // Once as sent; once with the version and payload length made consistent, so that the
  // mutations reach the deeper paths.
  for (int mode = 0; mode < 2; mode++) {
    if (mode == 1) {
      // Without a whole fixed header there is nothing to patch; such an input runs only as sent.
      if (in.size() < 40) break;
      in[0] = static_cast<uint8_t>(0x60 | (in[0] & 0x0f));
      // The length field has 16 bits, hence the cap. A 340-byte input gives 300, stored as 1 and
      // 44.
      const size_t pl = std::min<size_t>(in.size() - 40, 65535);
      in[4] = static_cast<uint8_t>(pl >> 8);
      in[5] = static_cast<uint8_t>(pl);
    }
    pkg::buffer::Buffer payload;
    // Two views make the packet non-contiguous: a 60-byte input splits at 30, inside the fixed
    // header, so parsing has to cope with headers that straddle views.
    const size_t cut = in.size() / 2;
    payload.Append(pkg::buffer::NewViewWithData(std::span<const uint8_t>(in).first(cut)));
    auto rest = pkg::buffer::Buffer::MakeWithData(std::span<const uint8_t>(in).subspan(cut));
    payload.Merge(&rest);
    stack::PacketBuffer* pk = stack::NewPacketBuffer({.Payload = std::move(payload)});
    w->link->dispatcher->DeliverNetworkPacket(network::ipv6::ProtocolNumber, pk);
    pk->DecRef();
  }
  return 0;
}
