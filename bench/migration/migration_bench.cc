// A Docker migration between two real engines (tests/dmigrate): the MB/s of one 1 GiB volume
// through the agent, the sync port and the untar on the destination side, and the wall time of
// 20 small images with 1 and 5 workers (each run includes starting and stopping the agent).
// Prints "volume_mbps=… images_s_w1=… images_s_w5=…" last. Needs root; skips otherwise.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rada/cmd/rovu/dmigrate/migrator.h"
#include "rada/cmd/rovu/dmigrate/outlog.h"
#include "rada/sclient/client.h"
#include "tests/dmigrate/engines.h"
#include "vodu/dockerclient/client.h"

namespace {

namespace fs = std::filesystem;
using tests::dmigrate::Engines;
using tests::dmigrate::Sh;

constexpr uint64_t kVolumeBytes = 1ull << 30;
constexpr size_t kVolumeFiles = 16;
constexpr int kImages = 20;
// A migration of the small images that has not ended by then is stuck: the sync server is
// stopped, which fails the streams it still waits for, and the run reports it.
constexpr auto kImagesLimit = std::chrono::seconds(300);

int Fail(const std::string& what) {
  std::fprintf(stderr, "bench_migration: %s\n", what.c_str());
  return 1;
}

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

uint64_t TreeBytes(const std::string& dir) {
  uint64_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) n += e.file_size(ec);
  }
  return n;
}

// Fills `dir` with kVolumeFiles files of random data, kVolumeBytes in all.
bool FillVolume(const std::string& dir) {
  std::mt19937_64 rng(7);
  std::vector<uint64_t> block((1 << 20) / sizeof(uint64_t));
  for (uint64_t& w : block) w = rng();
  const uint64_t per_file = kVolumeBytes / kVolumeFiles;
  for (size_t f = 0; f < kVolumeFiles; ++f) {
    std::ofstream out(dir + "/f" + std::to_string(f), std::ios::binary);
    for (uint64_t done = 0; done < per_file; done += 1 << 20) {
      block[f % block.size()] ^= done;  // no two megabytes alike
      out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
    if (!out) return false;
  }
  sync();
  return true;
}

// One volume through agent, sync port and untar; its MB/s.
base::Result<double> VolumeMbps(Engines& e, const std::string& agent) {
  const std::string S = Engines::D(e.src());
  TAMS_RETURN_IF_ERROR(Sh(S + " volume create big >/dev/null"));
  if (!FillVolume(e.src().data_root() + "/volumes/big/_data")) {
    return base::MakeError(base::ErrorKind::kInternal, "cannot write the volume's data");
  }
  auto client = vodu::dockerclient::Client::NewWithUnixSocket(e.src().socket());
  TAMS_ASSIGN_OR_RETURN(auto manifest, rovu::dmigrate::Migrator::enumerateSource(*client));
  const rovu::dmigrate::Volume* vol = nullptr;
  for (const auto& v : manifest.Volumes) {
    if (v.Name == "big") vol = &v;
  }
  if (vol == nullptr) return base::MakeError(base::ErrorKind::kInternal, "volume not listed");
  TAMS_ASSIGN_OR_RETURN(
      auto m, rovu::dmigrate::NewMigratorWithUnixSockets(e.src().socket(), e.dest().socket()));
  rovu::dmigrate::OutLog log(rovu::dmigrate::OutLog::Format::kJson, nullptr);
  m->SetLog(&log);
  m->SetRawSrcSocket(e.src().socket());
  m->SetServices(e.MakeServices(agent));
  TAMS_RETURN_IF_ERROR(m->startAgent());
  base::Status st = m->startSyncServer();
  double secs = 0;
  if (st) {
    auto t0 = std::chrono::steady_clock::now();
    st = m->migrateOneVolume(*vol, {});
    secs = Since(t0);
    m->stopSyncServer();
  }
  m->stopAgent();
  TAMS_RETURN_IF_ERROR(st);
  uint64_t got = TreeBytes(e.dest().data_root() + "/volumes/big/_data");
  if (got != kVolumeBytes) {
    return base::MakeError(base::ErrorKind::kInternal, "destination volume holds ", got,
                           " bytes, not ", kVolumeBytes);
  }
  // Only the images move in the runs that follow.
  TAMS_RETURN_IF_ERROR(Sh(S + " volume rm big >/dev/null"));
  return kVolumeBytes / 1e6 / secs;
}

// kImages small images of distinct layers, imported into the source.
base::Status MakeImages(Engines& e) {
  const std::string S = Engines::D(e.src());
  std::mt19937_64 rng(11);
  for (int i = 0; i < kImages; ++i) {
    std::string root = e.dir() + "/img" + std::to_string(i);
    fs::create_directories(root + "/data");
    std::ofstream out(root + "/data/blob", std::ios::binary);
    for (int k = 0; k < (256 << 10) / 8; ++k) {
      uint64_t w = rng();
      out.write(reinterpret_cast<const char*>(&w), sizeof w);
    }
    out.close();
    TAMS_RETURN_IF_ERROR(Sh("tar -C " + root + " -cf " + root + ".tar . && " + S + " import " +
                            root + ".tar small" + std::to_string(i) + ":1 >/dev/null"));
  }
  return base::Ok();
}

// One images-only migration with `workers` workers into an emptied destination; seconds.
base::Result<double> ImagesSeconds(Engines& e, const std::string& agent, int workers) {
  const std::string T = Engines::D(e.dest());
  TAMS_RETURN_IF_ERROR(
      Sh("ids=$(" + T + " images -q); [ -z \"$ids\" ] || " + T + " rmi -f $ids >/dev/null"));
  rovu::dmigrate::Services s = e.MakeServices(agent);
  s.pcpu_count = workers + 1;  // the pool runs pcpu - 1 workers
  auto sink = std::make_shared<base::MemoryLogSink>();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false, stuck = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kImagesLimit, [&] { return done; })) {
      stuck = true;
      (void)s.rada->InternalDockerMigrationStopSyncServer();
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  int status = e.Migrate(
      {.containers = false, .volumes = false, .all = true, .force = true, .format = "json"}, s,
      sink);
  double secs = Since(t0);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_one();
  watchdog.join();
  if (stuck) {
    return base::MakeError(base::ErrorKind::kTimeout, "no end within ",
                           static_cast<int>(kImagesLimit.count()),
                           " s: the sync server was stopped (exit status ", status, ")");
  }
  if (status != 0) {
    return base::MakeError(base::ErrorKind::kInternal, "migration failed:\n", sink->text(),
                           e.RadaLog());
  }
  TAMS_ASSIGN_OR_RETURN(std::string n, Sh(T + " images -q | sort -u | wc -l"));
  if (n != std::to_string(kImages)) {
    return base::MakeError(base::ErrorKind::kInternal, "destination holds ", n, " images, not ",
                           kImages);
  }
  return secs;
}

}  // namespace

int main() {
  if (geteuid() != 0) {
    std::printf("bench_migration: skipped: needs root (two Docker engines)\n");
    return 0;
  }
  base::DefaultLogger().SetLevel(base::LogLevel::kFatal);
  auto engines = Engines::Start();
  if (!engines) {
    if (engines.error().Is(base::ErrorKind::kUnavailable)) {
      std::printf("bench_migration: skipped: %s\n", engines.error().message().c_str());
      return 0;
    }
    return Fail(engines.error().message());
  }
  Engines& e = **engines;
  auto agent = e.PrepareAgent();
  if (!agent) return Fail("agent image: " + agent.error().message());

  auto mbps = VolumeMbps(e, *agent);
  if (!mbps) return Fail("volume: " + mbps.error().message());
  std::printf("volume: 1 GiB in %zu files, %.0f MB/s\n", kVolumeFiles, *mbps);
  std::fflush(stdout);

  if (base::Status st = MakeImages(e); !st) return Fail("images: " + st.error().message());
  double secs[2];
  const int workers[2] = {1, 5};
  for (int i = 0; i < 2; ++i) {
    auto s = ImagesSeconds(e, *agent, workers[i]);
    if (!s)
      return Fail("images with " + std::to_string(workers[i]) + " workers: " + s.error().message());
    secs[i] = *s;
    std::printf("images: %d small images with %d worker(s) in %.2f s\n", kImages, workers[i],
                secs[i]);
    std::fflush(stdout);
  }
  std::printf("volume_mbps=%.0f images_s_w1=%.2f images_s_w5=%.2f\n", *mbps, secs[0], secs[1]);
  return 0;
}
