// Received frames per second through NIC -> network endpoint -> demultiplexer -> default
// handler, for UDP frames of 64 and 1,500 bytes to many outside addresses on a promiscuous NIC
// (each frame makes and drops a temporary address entry). One core; frames are prebuilt.
#include <benchmark/benchmark.h>

#include "pkg/buffer/buffer.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/stack/testutil/minimal_ip.h"

namespace {

namespace stack = pkg::tcpip::stack;
namespace tcpip = pkg::tcpip;

class NullLink : public stack::LinkEndpoint {
 public:
  uint32_t MTU() const override { return 1500; }
  uint16_t MaxHeaderLength() const override { return 14; }
  tcpip::LinkAddress LinkAddress() const override { return {}; }
  stack::LinkEndpointCapabilities Capabilities() const override {
    return stack::RXChecksumOffloadCapability;
  }
  void Attach(stack::NetworkDispatcher* d) override { dispatcher = d; }
  bool IsAttached() const override { return dispatcher != nullptr; }
  void Wait() override {}
  uint16_t ARPHardwareType() const override { return 1; }
  void AddHeader(stack::PacketBuffer*) override {}
  bool ParseHeader(stack::PacketBuffer*) override { return true; }
  std::pair<int, tcpip::Error> WritePackets(std::span<stack::PacketBuffer* const> p) override {
    return {static_cast<int>(p.size()), tcpip::kNoError};
  }
  stack::NetworkDispatcher* dispatcher = nullptr;
};

std::vector<uint8_t> Datagram(int size, uint32_t dst) {
  std::vector<uint8_t> b(static_cast<size_t>(size - 14), 0);  // size counts the Ethernet header
  b[0] = 0x45;
  b[2] = static_cast<uint8_t>(b.size() >> 8);
  b[3] = static_cast<uint8_t>(b.size());
  b[8] = 64;
  b[9] = 17;
  b[12] = 198, b[13] = 19, b[14] = 248, b[15] = 2;
  b[16] = static_cast<uint8_t>(dst >> 24), b[17] = static_cast<uint8_t>(dst >> 16);
  b[18] = static_cast<uint8_t>(dst >> 8), b[19] = static_cast<uint8_t>(dst);
  b[20] = 0x13, b[21] = 0x89;
  b[22] = 0, b[23] = 53;
  const size_t ul = b.size() - 20;
  b[24] = static_cast<uint8_t>(ul >> 8), b[25] = static_cast<uint8_t>(ul);
  return b;
}

void BM_ReceiveToDefaultHandler(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  stack::Options o;
  o.NetworkProtocols = {stack::testutil::MinimalIPv4Factory()};
  o.TransportProtocols = {stack::testutil::MinimalTransportFactory(17)};
  auto s = stack::Stack::New(std::move(o));
  auto link = std::make_shared<NullLink>();
  if (s->CreateNIC(1, link) || s->SetPromiscuousMode(1, true)) {
    state.SkipWithError("set-up failed");
    return;
  }
  uint64_t handled = 0;
  s->SetTransportProtocolHandler(17, [&](const stack::TransportEndpointID&, stack::PacketBuffer*) {
    handled++;
    return true;
  });
  constexpr int kDests = 1024;
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < kDests; i++) frames.push_back(Datagram(size, 0xcb007100u + i * 7919u));
  size_t i = 0;
  for (auto _ : state) {
    auto* p = stack::NewPacketBuffer(
        {.Payload = pkg::buffer::Buffer::MakeWithData(frames[i++ % kDests])});
    link->dispatcher->DeliverNetworkPacket(stack::testutil::kIPv4, p);
    p->DecRef();
  }
  if (handled != static_cast<uint64_t>(state.iterations())) state.SkipWithError("frames were lost");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ReceiveToDefaultHandler)->Arg(64)->Arg(1500);

}  // namespace
BENCHMARK_MAIN();
