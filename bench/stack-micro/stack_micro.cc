// Micro-benchmarks of the network stack's foundations.
//
//   BM_Checksum/<bytes>       the Internet checksum over one buffer (20 B header, 1500 B frame,
//                             64 KiB segment); bytes/s is the figure
//   BM_ChecksumOffset1/<n>    the same from an odd address (unaligned loads)
//   BM_ChecksumerPieces/<n>   a 64 KiB buffer fed in pieces of n bytes (odd-byte carry path)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "pkg/tcpip/checksum/checksum.h"

namespace {

using pkg::tcpip::checksum::Checksum;
using pkg::tcpip::checksum::Checksumer;

std::vector<uint8_t> Data(size_t n) {
  std::vector<uint8_t> v(n + 1);
  uint32_t x = 12345;
  for (auto& b : v) {
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

void BM_Checksum(benchmark::State& state) {
  const size_t n = state.range(0);
  std::vector<uint8_t> data = Data(n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(data.data());
    uint16_t s = Checksum(data.data(), n, 0);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_Checksum)->Arg(20)->Arg(1500)->Arg(65536);

void BM_ChecksumOffset1(benchmark::State& state) {
  const size_t n = state.range(0);
  std::vector<uint8_t> data = Data(n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(data.data());
    uint16_t s = Checksum(data.data() + 1, n, 0);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_ChecksumOffset1)->Arg(1500)->Arg(65536);

void BM_ChecksumerPieces(benchmark::State& state) {
  const size_t piece = state.range(0);
  const size_t n = 65536;
  std::vector<uint8_t> data = Data(n);
  for (auto _ : state) {
    Checksumer c;
    for (size_t pos = 0; pos < n; pos += piece) c.Add(data.data() + pos, std::min(piece, n - pos));
    uint16_t s = c.Checksum();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_ChecksumerPieces)->Arg(1459)->Arg(4093);

}  // namespace

BENCHMARK_MAIN();
