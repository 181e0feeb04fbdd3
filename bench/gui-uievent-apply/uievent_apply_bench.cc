// Applying one large UI event: 5,000 containers (10 ports, of which five are the IPv6 twins of
// the other five, and 5 mounts each), 5,000 images and 5,000 volumes. The document is decoded
// beforehand, as the reader's thread does. Timed: the view model's postUIEvent, which orders
// the lists on the posting thread (order_ms), and the main thread's turn that applies the
// event (apply_ms: swapping the lists in, handing the replaced ones to the reclaimer, one change
// notice per list to a subscriber that reads it). Also, apart, the ordering of each list and
// what freeing replaced lists costs. Prints the medians of several runs, then one line of
// key=value figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/shell/exec/executor.h"
#include "app/shell/exec/reclaimer.h"
#include "app/state/order/order.h"
#include "app/state/uievent/uievent.h"
#include "app/state/vm/vm.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kItems = 5000;
constexpr int kRuns = 9;

std::string Document(int n) {
  std::string d = R"({"docker":{"currentContainers":[)";
  for (int i = 0; i < n; ++i) {
    if (i) d += ",";
    // Names in an order other than the listed one, so that the sorts move elements.
    std::string id = std::to_string(1000000 + (i * 7919) % n);
    d +=
        R"({"Id":"c)" + id +
        R"(0123456789abcdef0123456789abcdef0123456789abcdef","Names":["/app_web_)" + id +
        R"("],"Image":"nginx:latest","ImageID":"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
        R"("Command":"/docker-entrypoint.sh nginx -g 'daemon off;'","Created":1700000000,"Ports":[)";
    for (int p = 0; p < 10; ++p) {
      if (p) d += ",";
      const int port = 9 - p / 2;  // descending, so that the port sort moves them too
      d += std::string(R"({"IP":")") + (p % 2 ? "::" : "0.0.0.0") + R"(","PrivatePort":)" +
           std::to_string(80 + port) + R"(,"PublicPort":)" + std::to_string(8000 + port) +
           R"(,"Type":"tcp"})";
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
      d += R"({"Type":"volume","Name":"vol)" + std::to_string(4 - m) +
           R"(","Source":"/var/lib/docker/volumes/vol)" + std::to_string(4 - m) +
           R"(/_data","Destination":"/data)" + std::to_string(m) +
           R"(","Driver":"local","Mode":"z","RW":true,"Propagation":""})";
    }
    d += "]}";
  }
  d += R"(],"currentImages":[)";
  for (int i = 0; i < n; ++i) {
    if (i) d += ",";
    const std::string k = std::to_string((i * 7919) % n);
    d += R"({"Id":"sha256:)" + k +
         R"(0123456789abcdef0123456789abcdef","Containers":1,)"
         R"("Created":1700000000,"RepoTags":[)" +
         (i % 10 == 0 ? std::string() : R"("app/img)" + k + R"(:latest")") +
         R"(],"RepoDigests":[],"SharedSize":-1,"Size":142000000,"VirtualSize":142000000})";
  }
  d += R"(],"currentVolumes":[)";
  for (int i = 0; i < n; ++i) {
    if (i) d += ",";
    const std::string k = std::to_string((i * 7919) % n);
    d +=
        R"({"CreatedAt":"2023-09-22T10:11:12Z","Driver":"local","Labels":{"com.docker.volume.anonymous":""},)"
        R"("Mountpoint":"/var/lib/docker/volumes/v)" +
        k + R"(/_data","Name":"v)" + k + R"(","Options":null,"Scope":"local"})";
  }
  d += "]}}";
  return d;
}

// The ports the event turn reaches: the log and the privileged helper's install reason.
class QuietLog : public app::vm::ErrorSinkPort {
 public:
  void Log(const std::string&) override {}
  void Capture(const app::state::VmError&) override {}
  std::string Redact(const std::string& text) override { return text; }
  void AddSecret(const std::string&) override {}
};

class NoHelper : public app::vm::PrivHelperPort {
 public:
  app::exec::Task<base::Status> EnsureReady() override { std::abort(); }
  app::exec::Task<base::Status> Symlink(app::wire::PHSymlinkRequest) override { std::abort(); }
  void SetInstallReason(std::string) override {}
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const std::string doc = Document(kItems);
  base::Result<app::UIEvent> decoded = app::DecodeUIEvent(doc);
  if (!decoded) {
    std::fprintf(stderr, "decode failed: %s\n", decoded.error().message().c_str());
    return 1;
  }
  const app::UIEvent& event = *decoded;

  app::exec::ManualExecutor main;
  QuietLog log;
  NoHelper helper;
  app::vm::VmDeps deps;
  deps.main = &main;
  deps.log = &log;
  deps.privHelper = &helper;
  app::exec::Reclaimer reclaimer;
  deps.reclaimer = &reclaimer;
  app::vm::VmViewModel vm(std::move(deps));

  // The views: each reads the list it shows when told of a change.
  size_t seen = 0;
  auto s1 = vm.dockerContainers.Subscribe([&](const auto& v) { seen += v ? v->size() : 0; });
  auto s2 = vm.dockerVolumes.Subscribe([&](const auto& v) { seen += v ? v->size() : 0; });
  auto s3 = vm.dockerImages.Subscribe([&](const auto& v) { seen += v ? v->size() : 0; });

  auto all_notices = [&] {
    return vm.isVmRestarting.notices() + vm.restartingMachines.notices() + vm.state.notices() +
           vm.containers.notices() + vm.error.notices() + vm.appliedConfig.notices() +
           vm.config.notices() + vm.dockerContainers.notices() + vm.dockerVolumes.notices() +
           vm.dockerImages.notices() + vm.dockerSystemDf.notices() + vm.k8sPods.notices() +
           vm.k8sServices.notices() + vm.presentProfileChanged.notices() +
           vm.presentAddPaths.notices() + vm.presentCreateMachine.notices() +
           vm.presentCreateVolume.notices() + vm.isSshConfigWritable.notices() +
           vm.dockerEnableIPv6.notices() + vm.dockerConfigJson.notices();
  };
  main.RunUntilIdle();

  std::vector<double> posting, turn, order, order_c, order_v, order_i, freeing;
  uint64_t notices_per_event = 0;
  bool one_per_field = true;
  for (int run = 0; run < kRuns; ++run) {
    app::UIEvent copy = event;  // not timed: the reader hands over its own decoded event
    const uint64_t before = all_notices();
    const uint64_t c0 = vm.dockerContainers.notices(), v0 = vm.dockerVolumes.notices(),
                   i0 = vm.dockerImages.notices();
    const Clock::time_point t0 = Clock::now();
    vm.postUIEvent(std::move(copy));  // orders the lists, here on the reader's thread
    const Clock::time_point t1 = Clock::now();
    main.RunUntilIdle();  // the main thread's turn
    const Clock::time_point t2 = Clock::now();
    reclaimer.Drain();  // the replaced lists, freed on the reclaimer's task
    notices_per_event = all_notices() - before;
    one_per_field = one_per_field && vm.dockerContainers.notices() - c0 == 1 &&
                    vm.dockerVolumes.notices() - v0 == 1 && vm.dockerImages.notices() - i0 == 1;
    posting.push_back(Ms(t1 - t0));
    turn.push_back(Ms(t2 - t1));

    // The ordering of each list alone, on lists as the decoder gave them.
    std::vector<app::docker::DKContainer> cs = *event.docker->currentContainers;
    std::vector<app::docker::DKVolume> vs = *event.docker->currentVolumes;
    std::vector<app::docker::DKImage> is = *event.docker->currentImages;
    const Clock::time_point o0 = Clock::now();
    for (app::docker::DKContainer& c : cs) c = app::order::normalizeContainer(std::move(c));
    const Clock::time_point o1 = Clock::now();
    vs = app::order::orderVolumes(std::move(vs));
    const Clock::time_point o2 = Clock::now();
    is = app::order::orderImages(std::move(is));
    const Clock::time_point o3 = Clock::now();
    order_c.push_back(Ms(o1 - o0));
    order_v.push_back(Ms(o2 - o1));
    order_i.push_back(Ms(o3 - o2));
    order.push_back(Ms(o3 - o0));

    // Freeing a set of lists as large as the ones an event replaces.
    const Clock::time_point f0 = Clock::now();
    cs = {};
    vs = {};
    is = {};
    const Clock::time_point f1 = Clock::now();
    freeing.push_back(Ms(f1 - f0));
  }
  if (seen == 0 || !vm.dockerContainers.get() || vm.dockerContainers.get()->size() != kItems) {
    std::fprintf(stderr, "the event was not applied\n");
    return 1;
  }
  const double apply_ms = Median(turn), order_ms = Median(posting);
  std::printf("items=%d document_mib=%.1f runs=%d\n", kItems, doc.size() / 1048576.0, kRuns);
  std::printf(
      "main_thread_turn_ms=%.2f posting_thread_order_ms=%.2f together_ms=%.2f "
      "(budget 8 ms, ratio %.2f)\n",
      apply_ms, order_ms, apply_ms + order_ms, (apply_ms + order_ms) / 8.0);
  std::printf("order_containers_ms=%.2f order_volumes_ms=%.2f order_images_ms=%.2f sum=%.2f\n",
              Median(order_c), Median(order_v), Median(order_i), Median(order));
  std::printf("free_lists_ms=%.2f (what freeing the replaced lists would cost the main thread)\n",
              Median(freeing));
  std::printf("freed_by_reclaimer=%llu freed_inline=%llu\n",
              static_cast<unsigned long long>(reclaimer.freed()),
              static_cast<unsigned long long>(reclaimer.freedInline()));
  std::printf("one_notice_per_field=%s\n", one_per_field ? "yes" : "no");
  std::printf("apply_ms=%.2f order_ms=%.2f change_notices=%llu\n", apply_ms, order_ms,
              static_cast<unsigned long long>(notices_per_event));
  return one_per_field ? 0 : 1;
}
