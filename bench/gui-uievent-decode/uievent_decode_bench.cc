// Decoding of large UI events: documents with N containers (10 ports, 5 mounts each) and as
// many images, volumes and pods, decoded whole as the application's reader does. Prints, per
// size, the median decode time and the peak of heap bytes the decode held beyond the
// document (the heap counted in runs of their own), then one line of key=value figures.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "app/shell/keycase/keycase.h"
#include "app/state/uievent/uievent.h"

namespace {

// Heap accounting: every operator new of the process goes through here. The counters are shared
// by every thread, so updating them would slow a decode that allocates on several threads at
// once: the timed runs leave them alone and separate runs measure the peak.
std::atomic<size_t> g_live{0}, g_peak{0};
std::atomic<bool> g_counting{false};

void Note(size_t n) {
  if (!g_counting.load(std::memory_order_relaxed)) return;
  size_t now = g_live.fetch_add(n) + n;
  size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

void Forget(size_t n) {
  if (n != 0) g_live.fetch_sub(n);
}

}  // namespace

// The replaced operators free with std::free what they took with std::malloc; GCC's check of
// matching allocation functions, seeing both inlined at a call site, takes the pair for new
// and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  void* p = std::malloc(n + 16);
  if (p == nullptr) throw std::bad_alloc();
  // The size is kept only when counted: a block allocated uncounted is freed uncounted.
  *static_cast<size_t*>(p) = g_counting.load(std::memory_order_relaxed) ? n : 0;
  Note(n);
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  char* b = static_cast<char*>(p) - 16;
  Forget(*reinterpret_cast<size_t*>(b));
  std::free(b);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

std::string Document(int n) {
  std::string d = R"({"docker":{"currentContainers":[)";
  for (int i = 0; i < n; ++i) {
    if (i) d += ",";
    std::string id = std::to_string(1000000 + i);
    d +=
        R"({"Id":"c)" + id +
        R"(0123456789abcdef0123456789abcdef0123456789abcdef","Names":["/app_web_)" + id +
        R"("],"Image":"nginx:latest","ImageID":"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
        R"("Command":"/docker-entrypoint.sh nginx -g 'daemon off;'","Created":1700000000,"Ports":[)";
    for (int p = 0; p < 10; ++p) {
      if (p) d += ",";
      d += R"({"IP":"0.0.0.0","PrivatePort":)" + std::to_string(80 + p) + R"(,"PublicPort":)" +
           std::to_string(8000 + p) + R"(,"Type":"tcp"})";
    }
    d += R"(],"Labels":{"com.docker.compose.project":"app","com.docker.compose.service":"web",)"
         R"("com.docker.compose.project.working_dir":"/home/u/app"},"State":"running",)"
         R"("Status":"Up 2 hours","HostConfig":{"NetworkMode":"app_default"},)"
         R"("NetworkSettings":{"Networks":{"app_default":{"NetworkID":"n0123456789abcdef",)"
         R"("EndpointID":"e0123456789abcdef","Gateway":"172.18.0.1","IPAddress":"172.18.0.2",)"
         R"("IPPrefixLen":16,"IPv6Gateway":"","GlobalIPv6Address":"","GlobalIPv6PrefixLen":0,)"
         R"("MacAddress":"02:42:ac:12:00:02"}}},"Mounts":[)";
    for (int m = 0; m < 5; ++m) {
      if (m) d += ",";
      d += R"({"Type":"volume","Name":"vol)" + std::to_string(m) +
           R"(","Source":"/var/lib/docker/volumes/vol/_data","Destination":"/data)" +
           std::to_string(m) + R"(","Driver":"local","Mode":"z","RW":true,"Propagation":""})";
    }
    d += "]}";
  }
  d += R"(],"currentImages":[)";
  for (int i = 0; i < n; ++i) {
    if (i) d += ",";
    d += R"({"Id":"sha256:)" + std::to_string(i) +
         R"(0123456789abcdef0123456789abcdef","Containers":1,"Created":1700000000,)"
         R"("RepoTags":["app/img)" +
         std::to_string(i) +
         R"(:latest"],"RepoDigests":[],"SharedSize":-1,"Size":142000000,"VirtualSize":142000000})";
  }
  d += R"(],"currentVolumes":[)";
  for (int i = 0; i < n; ++i) {
    if (i) d += ",";
    d +=
        R"({"CreatedAt":"2023-09-22T10:11:12Z","Driver":"local","Labels":{"com.docker.volume.anonymous":""},)"
        R"("Mountpoint":"/var/lib/docker/volumes/v)" +
        std::to_string(i) + R"(/_data","Name":"v)" + std::to_string(i) +
        R"(","Options":null,"Scope":"local"})";
  }
  d += R"(]},"k8s":{"stopped":false,"currentPods":[)";
  for (int i = 0; i < n; ++i) {
    if (i) d += ",";
    d +=
        R"({"metadata":{"name":"web-)" + std::to_string(i) +
        R"(","namespace":"default","uid":"3f2a6c1e-0000-4000-8000-)" + std::to_string(100000 + i) +
        R"(","creationTimestamp":"2023-09-22T10:11:12Z","labels":{"app":"web"}},)"
        R"("spec":{"nodeName":"tams","serviceAccountName":"default"},)"
        R"("status":{"phase":"Running","podIP":"10.42.0.5","startTime":"2023-09-22T10:11:12Z",)"
        R"("containerStatuses":[{"name":"web","state":{"running":{"startedAt":"2023-09-22T10:11:13Z"}},)"
        R"("ready":true,"restartCount":0,"image":"nginx:latest"}]}})";
  }
  d += "]}}";
  return d;
}

struct Figures {
  double ms;
  double peak_mib;
  double doc_mib;
};

// The decoder as the application calls it, or the same rules through a Json document (the
// path a document the direct reader declines takes), for comparison.
base::Result<app::UIEvent> Decode(const std::string& doc, bool via_json) {
  if (!via_json) return app::DecodeUIEvent(doc);
  app::UIEvent e;
  TAMS_RETURN_IF_ERROR(
      base::jsonfield::Parse(doc, e, app::kMaxUIEventBytes, {.rules = app::keycase::kReadRules}));
  return e;
}

Figures Measure(int n, bool via_json = false) {
  std::string doc = Document(n);
  std::vector<double> times;
  size_t peak_extra = 0;
  for (int run = 0; run < 10; ++run) {
    // Seven timed runs, then three that count the heap.
    const bool counted = run >= 7;
    g_counting.store(counted);
    size_t before = g_live.load();
    g_peak.store(before);
    auto t0 = std::chrono::steady_clock::now();
    base::Result<app::UIEvent> e = Decode(doc, via_json);
    auto t1 = std::chrono::steady_clock::now();
    if (!e) {
      std::fprintf(stderr, "decode failed: %s\n", e.error().message().c_str());
      std::exit(1);
    }
    if (counted) {
      peak_extra = std::max(peak_extra, g_peak.load() - before);
    } else {
      times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
  }
  g_counting.store(false);
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], peak_extra / 1048576.0, doc.size() / 1048576.0};
}

}  // namespace

int main() {
  Figures json5000 = Measure(5000, /*via_json=*/true);
  std::printf("containers=5000 through Json: decode_ms=%.1f peak_mib=%.1f peak_over_doc=%.1fx\n",
              json5000.ms, json5000.peak_mib, json5000.peak_mib / json5000.doc_mib);
  Figures f100 = Measure(100), f1000 = Measure(1000), f5000 = Measure(5000);
  for (auto [n, f] : {std::pair{100, f100}, std::pair{1000, f1000}, std::pair{5000, f5000}}) {
    std::printf(
        "containers=%d document_mib=%.1f decode_ms=%.1f peak_mib=%.1f peak_over_doc=%.1fx "
        "frame_budget_ratio=%.1f\n",
        n, f.doc_mib, f.ms, f.peak_mib, f.peak_mib / f.doc_mib, f.ms / 16.0);
  }
  std::printf(
      "decode_ms_c100=%.2f decode_ms_c1000=%.1f decode_ms_c5000=%.1f "
      "decode_peak_mib_c5000=%.1f\n",
      f100.ms, f1000.ms, f5000.ms, f5000.peak_mib);
  return 0;
}
