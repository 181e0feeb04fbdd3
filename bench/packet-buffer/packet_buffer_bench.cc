// Cost of one packet buffer's life on the send path: allocate a packet with 54 bytes of header
// room and a 1460-byte payload view, push transport, network and link headers, clone it (as a
// fan-out or a retransmit queue would), and drop both references. Heap allocations during the
// measured loop are counted by a replaced operator new and must be 0 once the pools are warm.
//
// Workloads:
//   pkb_life   the whole life above, ns per packet
//   view_take  NewViewSize(1460) + Release, ns per view
//   rx_view    NewViewForOverwrite(65536) + CapLength(1514) + Release: the link's receive view
//   rx_zeroed  NewViewSize(65536) + CapLength(1514) + Release: the same with the zero fill
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "pkg/buffer/buffer.h"
#include "pkg/tcpip/stack/packet_buffer.h"

namespace {
std::atomic<uint64_t> g_allocs{0};
}

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, std::align_val_t a) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  const size_t al = static_cast<size_t>(a);
  if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using pkg::buffer::Buffer;
using pkg::tcpip::stack::NewPacketBuffer;
using pkg::tcpip::stack::PacketBuffer;

void PacketLife() {
  PacketBuffer* pk = NewPacketBuffer(
      {.ReserveHeaderBytes = 54, .Payload = Buffer::MakeWithView(pkg::buffer::NewViewSize(1460))});
  auto t = pk->TransportHeader().Push(20);
  t[0] = 1;
  auto n = pk->NetworkHeader().Push(20);
  n[0] = 0x45;
  auto l = pk->LinkHeader().Push(14);
  l[12] = 8;
  PacketBuffer* c = pk->Clone();
  benchmark::DoNotOptimize(c->Size());
  c->DecRef();
  pk->DecRef();
}

void ViewTake() { pkg::buffer::NewViewSize(1460)->Release(); }

void RxView() {
  pkg::buffer::View* v = pkg::buffer::NewViewForOverwrite(65536);
  std::memset(v->BasePtr(), 0x5a, 1514);  // the frame the link reads
  v->CapLength(1514);
  benchmark::DoNotOptimize(v->AsSlice().data());
  v->Release();
}

void RxZeroed() {
  pkg::buffer::View* v = pkg::buffer::NewViewSize(65536);
  std::memset(v->BasePtr(), 0x5a, 1514);
  v->CapLength(1514);
  benchmark::DoNotOptimize(v->AsSlice().data());
  v->Release();
}

struct Figure {
  double ns;
  double allocs;
};

template <typename F>
Figure Measure(F fn, int iters) {
  for (int i = 0; i < 1000; i++) fn();  // warm the pools and caches
  double best = 1e18;
  uint64_t allocs = 0;
  for (int round = 0; round < 5; round++) {
    const uint64_t a0 = g_allocs.load();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < iters; i++) fn();
    const auto t1 = std::chrono::steady_clock::now();
    allocs += g_allocs.load() - a0;
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / iters);
  }
  return {best, static_cast<double>(allocs) / (5.0 * iters)};
}

}  // namespace

int main() {
  const int iters =
      std::getenv("TAMS_BENCH_ITERS") ? std::atoi(std::getenv("TAMS_BENCH_ITERS")) : 1000000;
  const Figure life = Measure(PacketLife, iters);
  const Figure view = Measure(ViewTake, iters);
  const Figure rx = Measure(RxView, iters / 4);
  const Figure rxz = Measure(RxZeroed, iters / 4);
  std::printf("pkb_life        %8.1f ns/op  %.4f allocs/op\n", life.ns, life.allocs);
  std::printf("view_take       %8.1f ns/op  %.4f allocs/op\n", view.ns, view.allocs);
  std::printf("rx_view 64KiB   %8.1f ns/op  %.4f allocs/op  (no zero fill)\n", rx.ns, rx.allocs);
  std::printf("rx_zeroed 64KiB %8.1f ns/op  %.4f allocs/op  (zero fill: %.1fx)\n", rxz.ns,
              rxz.allocs, rxz.ns / rx.ns);
  std::printf(
      "pkb_life_ns=%.1f pkb_allocs_per_op=%.4f view_take_ns=%.1f rx_view_ns=%.1f "
      "rx_zeroed_ns=%.1f rx_view_allocs_per_op=%.4f\n",
      life.ns, life.allocs, view.ns, rx.ns, rxz.ns, rx.allocs);
  return 0;
}
