// Receive-offload merging throughput: in-order 1,448-byte segments of one IPv4 flow with valid
// checksums, 44 to a merged packet (the last one pushed), through a dispatcher with a 1 ms flush
// interval on a fake clock, against the same segments passed straight on (interval 0). Each
// iteration copies a prebuilt segment into a new packet as the link does on receive; the checksum
// check on merging is part of the cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "pkg/tcpip/stack/gro.h"
#include "pkg/tcpip/stack/testutil/tcp_segments.h"

namespace {

namespace stack = pkg::tcpip::stack;
namespace tcpip = pkg::tcpip;

class CountingEndpoint : public stack::testutil::RecordingEndpoint {
 public:
  void HandlePacket(stack::PacketBuffer* pkt) override {
    packets++;
    bytes += static_cast<uint64_t>(pkt->Data().Size());
  }
  uint64_t packets = 0;
  uint64_t bytes = 0;
};

void RunSegments(benchmark::State& state, tcpip::Duration interval) {
  constexpr int kPerPacket = 44;
  std::vector<std::vector<uint8_t>> frames;
  uint32_t seq = 1;
  for (int i = 0; i < kPerPacket; i++) {
    stack::testutil::Segment s{.seq = seq, .payload = stack::testutil::Bytes(1448, seq)};
    if (i == kPerPacket - 1) s.flags |= pkg::tcpip::header::TCPFlagPsh;
    frames.push_back(stack::testutil::Build(s));
    seq += 1448;
  }
  tcpip::FakeClock clock;
  CountingEndpoint ep;
  stack::GRODispatcher gro;
  gro.Init(interval, &clock);
  size_t i = 0;
  for (auto _ : state) {
    stack::PacketBuffer* p = stack::testutil::Packet(frames[i]);
    gro.Dispatch(p, 0x0800, &ep);
    p->DecRef();
    if (++i == frames.size()) i = 0;
  }
  gro.Close();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 1448);
  state.counters["delivered_per_segment"] =
      static_cast<double>(ep.packets) / static_cast<double>(state.iterations());
}

void BM_GROMerge(benchmark::State& state) { RunSegments(state, std::chrono::milliseconds(1)); }
BENCHMARK(BM_GROMerge);

void BM_GROPassThrough(benchmark::State& state) { RunSegments(state, tcpip::Duration(0)); }
BENCHMARK(BM_GROPassThrough);

}  // namespace
