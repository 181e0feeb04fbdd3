// Costs of the task and queue facilities.
//
//   BM_HandOverRoundTrip  a value to another task over a capacity-0 queue and back (one round
//                         trip = two hand-overs and two wake-ups)
//   BM_TokenTrySend       offering a token to a capacity-1 queue that is already full (the
//                         change-notification fast path)
//   BM_TrySendReceive     one TrySend and one TryReceive on the same thread, no waiting
//   BM_Buffered           producer to consumer over a capacity-64 queue, items per second
//   BM_SelectReady        a Select over four queues of which one is ready
//   BM_TaskStartJoin      starting and joining a registered task
#include <benchmark/benchmark.h>

#include "base/queue.h"
#include "base/task.h"

namespace {

void BM_HandOverRoundTrip(benchmark::State& state) {
  base::Queue<int> ping(0), pong(0);
  base::Task echo = base::StartTask("echo", "bench", [&] {
    while (auto v = ping.Receive()) {
      if (!pong.Send(*v).has_value()) return;
    }
  });
  int i = 0;
  for (auto _ : state) {
    (void)ping.Send(i++);
    benchmark::DoNotOptimize(pong.Receive());
  }
  ping.Close();
  pong.Close();
  echo.Join();
}
BENCHMARK(BM_HandOverRoundTrip)->UseRealTime();

void BM_TokenTrySend(benchmark::State& state) {
  base::TokenQueue q(1);
  (void)q.TrySend(base::Token{});
  for (auto _ : state) benchmark::DoNotOptimize(q.TrySend(base::Token{}));
}
BENCHMARK(BM_TokenTrySend);

void BM_TrySendReceive(benchmark::State& state) {
  base::Queue<int> q(1);
  for (auto _ : state) {
    (void)q.TrySend(1);
    benchmark::DoNotOptimize(q.TryReceive());
  }
}
BENCHMARK(BM_TrySendReceive);

void BM_Buffered(benchmark::State& state) {
  constexpr int kBatch = 10000;
  for (auto _ : state) {
    base::Queue<int> q(64);
    base::Task producer = base::StartTask("producer", "bench", [&] {
      for (int i = 0; i < kBatch; ++i) (void)q.Send(i);
      q.Close();
    });
    long sum = 0;
    while (auto v = q.Receive()) sum += *v;
    producer.Join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Buffered)->UseRealTime();

void BM_SelectReady(benchmark::State& state) {
  base::Queue<int> a(1), b(1), c(1), d(1);
  for (auto _ : state) {
    (void)c.TrySend(1);
    int got = 0;
    base::Select()
        .Receive(a)
        .Receive(b)
        .Receive<int>(c, [&](std::optional<int> v) { got = *v; })
        .Receive(d)
        .Wait();
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_SelectReady);

void BM_TaskStartJoin(benchmark::State& state) {
  for (auto _ : state) {
    base::Task t = base::StartTask("short", "bench", [] {});
    t.Join();
  }
}
BENCHMARK(BM_TaskStartJoin)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
