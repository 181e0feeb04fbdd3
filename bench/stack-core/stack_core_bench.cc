// Received frames per second through link -> NIC -> network endpoint -> demultiplexer -> default
// handler, for UDP frames of 64 and 1,500 bytes (Ethernet header included) to 1,024 outside
// addresses on a promiscuous, spoofing NIC as the guest's NIC runs (accepted without making a
// temporary address entry); the same
// to the NIC's own address as the baseline; making and dropping one temporary entry alone (what
// an endpoint that holds an outside address pays); and the receive path on 4 threads sharing
// one NIC. Frames are
// prebuilt; each iteration copies one into a new packet as the link does on receive. Heap
// allocations per frame are counted (the packet's own included).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "pkg/buffer/buffer.h"
#include "pkg/tcpip/stack/addressable_endpoint_state.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/stack/testutil/minimal_ip.h"

namespace {
std::atomic<uint64_t> g_allocs{0};
}  // namespace

// Counting replacements of the global allocation functions (g++ cannot see that the matching
// delete below frees what this new got from malloc).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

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
  bool ParseHeader(stack::PacketBuffer* pkt) override {
    return pkt->LinkHeader().Consume(14).second;
  }
  stack::WritePacketsResult WritePackets(std::vector<stack::PacketBuffer*>& p) override {
    return {static_cast<int>(p.size()), tcpip::kNoError};
  }
  stack::NetworkDispatcher* dispatcher = nullptr;
};

// An Ethernet frame of `size` bytes with an IPv4/UDP datagram from 198.19.248.2 to `dst`:53.
std::vector<uint8_t> Frame(int size, uint32_t dst) {
  std::vector<uint8_t> f(static_cast<size_t>(size), 0);
  f[12] = 0x08;  // EtherType IPv4
  uint8_t* b = f.data() + 14;
  const size_t ip_len = f.size() - 14;
  b[0] = 0x45;
  b[2] = static_cast<uint8_t>(ip_len >> 8);
  b[3] = static_cast<uint8_t>(ip_len);
  b[8] = 64;
  b[9] = 17;
  b[12] = 198, b[13] = 19, b[14] = 248, b[15] = 2;
  b[16] = static_cast<uint8_t>(dst >> 24), b[17] = static_cast<uint8_t>(dst >> 16);
  b[18] = static_cast<uint8_t>(dst >> 8), b[19] = static_cast<uint8_t>(dst);
  b[20] = 0x13, b[21] = 0x89;
  b[22] = 0, b[23] = 53;
  const size_t ul = ip_len - 20;
  b[24] = static_cast<uint8_t>(ul >> 8), b[25] = static_cast<uint8_t>(ul);
  return f;
}

constexpr uint32_t kLocal = 0xc613f801u;  // 198.19.248.1, the NIC's own address
constexpr int kDests = 1024;

// One stack shared by all threads of a run.
struct Fixture {
  std::unique_ptr<stack::Stack> s;
  std::shared_ptr<NullLink> link;
  std::atomic<uint64_t> handled{0};
  std::vector<std::vector<uint8_t>> outside, local;

  explicit Fixture(int size) {
    stack::Options o;
    o.NetworkProtocols = {stack::testutil::MinimalIPv4Factory()};
    o.TransportProtocols = {stack::testutil::MinimalTransportFactory(17)};
    s = stack::Stack::New(std::move(o));
    link = std::make_shared<NullLink>();
    if (s->CreateNIC(1, link) || s->SetPromiscuousMode(1, true) || s->SetSpoofing(1, true) ||
        s->AddProtocolAddress(
            1, {stack::testutil::kIPv4, {tcpip::AddrFrom4({198, 19, 248, 1}), 24}})) {
      std::abort();
    }
    s->SetTransportProtocolHandler(17,
                                   [this](const stack::TransportEndpointID&, stack::PacketBuffer*) {
                                     handled.fetch_add(1, std::memory_order_relaxed);
                                     return true;
                                   });
    for (int i = 0; i < kDests; i++) outside.push_back(Frame(size, 0xcb007100u + i * 7919u));
    local.push_back(Frame(size, kLocal));
  }

  // What the link does with one received datagram.
  void Receive(const std::vector<uint8_t>& f) {
    auto* p = stack::NewPacketBuffer({.Payload = pkg::buffer::Buffer::MakeWithData(f)});
    if (link->ParseHeader(p)) {
      p->NetworkProtocolNumber = stack::testutil::kIPv4;
      link->dispatcher->DeliverNetworkPacket(stack::testutil::kIPv4, p);
    }
    p->DecRef();
  }
};

Fixture* g_fixture = nullptr;

// Fixture set-up is single-threaded: benchmark threads start together after Setup.
void Setup(const benchmark::State& state) {
  g_fixture = new Fixture(static_cast<int>(state.range(0)));
}
void Teardown(const benchmark::State&) {
  delete g_fixture;
  g_fixture = nullptr;
}

void RunShared(benchmark::State& state, bool to_outside) {
  const auto& frames = to_outside ? g_fixture->outside : g_fixture->local;
  size_t i = static_cast<size_t>(state.thread_index()) * 131;
  for (int k = 0; k < 4096; k++) g_fixture->Receive(frames[i++ % frames.size()]);
  const uint64_t allocs0 = g_allocs.load();
  for (auto _ : state) g_fixture->Receive(frames[i++ % frames.size()]);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  if (state.thread_index() == 0 && state.threads() == 1) {
    state.counters["allocs_per_frame"] =
        static_cast<double>(g_allocs.load() - allocs0) / static_cast<double>(state.iterations());
  }
}

void BM_ReceiveOutside(benchmark::State& state) { RunShared(state, true); }
void BM_ReceiveLocal(benchmark::State& state) { RunShared(state, false); }
BENCHMARK(BM_ReceiveOutside)->Setup(Setup)->Teardown(Teardown)->Arg(64)->Arg(1500)->Threads(1);
BENCHMARK(BM_ReceiveLocal)->Setup(Setup)->Teardown(Teardown)->Arg(64)->Arg(1500)->Threads(1);
BENCHMARK(BM_ReceiveOutside)->Setup(Setup)->Teardown(Teardown)->Arg(64)->Threads(4)->UseRealTime();

// The temporary entry alone: acquire for an outside address, then release.
void BM_TemporaryAddress(benchmark::State& state) {
  stack::AddressableEndpointState st([] { return true; });
  const auto a = tcpip::AddrFrom4({203, 0, 113, 7});
  for (int k = 0; k < 1024; k++) {
    st.AcquireAssignedAddress(a, true, stack::PrimaryEndpointBehavior::NeverPrimaryEndpoint)
        ->DecRef();
  }
  const uint64_t allocs0 = g_allocs.load();
  for (auto _ : state) {
    auto e =
        st.AcquireAssignedAddress(a, true, stack::PrimaryEndpointBehavior::NeverPrimaryEndpoint);
    e->DecRef();
  }
  state.counters["allocs_per_op"] =
      static_cast<double>(g_allocs.load() - allocs0) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TemporaryAddress);

}  // namespace
BENCHMARK_MAIN();
