// rpc-ping: JSON-RPC "Ping" round trips per second against our HTTP/1.1 server over a unix
// socket, with 1, 16 and 64 concurrent clients (one connection each, kept alive).
//
// Each level runs `kRuns` times for `kRunTime` after a warm-up; the median is reported. The
// last line holds the figures: rpc_ping_rps_c1=... rpc_ping_rps_c16=... rpc_ping_rps_c64=...
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/http/server.h"
#include "base/http/socket.h"
#include "base/jsonrpc/client.h"
#include "base/jsonrpc/server.h"

namespace {

using namespace std::chrono_literals;
using base::jsonrpc::None;

constexpr int kRuns = 3;
constexpr auto kRunTime = 1500ms;
constexpr int kWarmupCalls = 200;
constexpr double kGoalC16 = 20000;

// Runs `clients` threads calling Ping until the time is up; returns calls per second, or -1 on
// any failed call.
double Measure(const std::string& sock, int clients) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<long> calls{0}, failures{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < clients; ++i) {
    ts.emplace_back([&] {
      base::jsonrpc::Client c({.dial = base::http::UnixDialer(sock)}, "http://vmrpc");
      for (int k = 0; k < kWarmupCalls; ++k) {
        if (!c.Call<None>("Ping")) ++failures;
      }
      ++ready;
      while (!go) std::this_thread::yield();
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!c.Call<None>("Ping")) ++failures;
        ++n;
      }
      calls += n;
    });
  }
  while (ready < clients) std::this_thread::sleep_for(1ms);
  auto start = std::chrono::steady_clock::now();
  go = true;
  std::this_thread::sleep_for(kRunTime);
  stop = true;
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failures > 0) return -1;
  return calls / secs;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/tams-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string sock = dir + "/vmcontrol.sock";

  base::jsonrpc::Server rpc;
  rpc.Method<None, None>("Ping", [](const None&) -> base::Result<None> { return None{}; });
  auto ln = base::http::ListenUnix(sock);
  if (!ln) {
    fprintf(stderr, "listen: %s\n", ln.error().message().c_str());
    return 1;
  }
  base::http::Server server({.name = "rpc-ping"}, rpc.HttpHandler());
  server.Start(std::move(*ln));

  printf(
      "rpc-ping: JSON-RPC Ping over HTTP/1.1 on a unix socket, %d cores, median of %d runs "
      "of %lld ms\n",
      static_cast<int>(std::thread::hardware_concurrency()), kRuns,
      static_cast<long long>(kRunTime.count()));
  std::vector<std::pair<int, double>> results;
  for (int clients : {1, 16, 64}) {
    std::vector<double> runs;
    for (int r = 0; r < kRuns; ++r) runs.push_back(Measure(sock, clients));
    if (*std::min_element(runs.begin(), runs.end()) < 0) {
      fprintf(stderr, "rpc-ping: calls failed with %d clients\n", clients);
      return 1;
    }
    std::sort(runs.begin(), runs.end());
    double median = runs[runs.size() / 2];
    printf("  %2d clients: %9.0f calls/s (runs %.0f .. %.0f), %.1f us per call and client\n",
           clients, median, runs.front(), runs.back(), 1e6 * clients / median);
    results.emplace_back(clients, median);
  }
  printf("  scaling c16/c1 = %.2f, c64/c1 = %.2f; c16 against the goal of %.0f/s = %.2f\n",
         results[1].second / results[0].second, results[2].second / results[0].second, kGoalC16,
         results[1].second / kGoalC16);
  server.Shutdown();
  std::filesystem::remove_all(dir);
  printf("rpc_ping_rps_c1=%.0f rpc_ping_rps_c16=%.0f rpc_ping_rps_c64=%.0f\n", results[0].second,
         results[1].second, results[2].second);
  return 0;
}
