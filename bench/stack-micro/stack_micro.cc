// Micro-benchmarks of the network stack's foundations.
//
//   BM_Checksum/<bytes>       the Internet checksum over one buffer (20 B header, 1500 B frame,
//                             64 KiB segment); bytes/s is the figure
//   BM_ChecksumOffset1/<n>    the same from an odd address (unaligned loads)
//   BM_ChecksumerPieces/<n>   a 64 KiB buffer fed in pieces of n bytes (odd-byte carry path)
//   BM_MutexLockUnlock        uncontended Lock+Unlock of the stack's Mutex (one atomic each)
//   BM_StdMutexLockUnlock     the same with std::mutex, for comparison
//   BM_RWMutexReadLock        uncontended RLock+RUnlock
//   BM_RWMutexWriteLock       uncontended Lock+Unlock of the reader/writer lock
//   BM_RWMutexReadContended   RLock+RUnlock from several threads at once (shared cache line)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/sync/mutex.h"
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

// glibc runs its own locks without the lock prefix while a process has only one thread; one
// thread created (and joined) first makes the comparison with std::mutex fair.
void BecomeMultiThreaded() {
  std::thread([] {}).join();
}

void BM_MutexLockUnlock(benchmark::State& state) {
  BecomeMultiThreaded();
  pkg::sync::Mutex mu;
  for (auto _ : state) {
    mu.Lock();
    benchmark::ClobberMemory();
    mu.Unlock();
  }
}
BENCHMARK(BM_MutexLockUnlock);

void BM_StdMutexLockUnlock(benchmark::State& state) {
  BecomeMultiThreaded();
  std::mutex mu;
  for (auto _ : state) {
    mu.lock();
    benchmark::ClobberMemory();
    mu.unlock();
  }
}
BENCHMARK(BM_StdMutexLockUnlock);

void BM_RWMutexReadLock(benchmark::State& state) {
  pkg::sync::RWMutex mu;
  for (auto _ : state) {
    mu.RLock();
    benchmark::ClobberMemory();
    mu.RUnlock();
  }
}
BENCHMARK(BM_RWMutexReadLock);

void BM_RWMutexWriteLock(benchmark::State& state) {
  pkg::sync::RWMutex mu;
  for (auto _ : state) {
    mu.Lock();
    benchmark::ClobberMemory();
    mu.Unlock();
  }
}
BENCHMARK(BM_RWMutexWriteLock);

pkg::sync::RWMutex shared_rw;
void BM_RWMutexReadContended(benchmark::State& state) {
  for (auto _ : state) {
    shared_rw.RLock();
    benchmark::ClobberMemory();
    shared_rw.RUnlock();
  }
}
BENCHMARK(BM_RWMutexReadContended)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
