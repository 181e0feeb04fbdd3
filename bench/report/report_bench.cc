// The diagnostic archive over a large log directory: wall time, archive size and the peak
// resident memory of the process while it builds the archive.
//
//   bench_report [LOG_MIB]        (default 200)
//
// The logs are text lines in the service's log form with varying numbers, spread over a few
// files and a subfolder, written in chunks so that making them costs no memory. The last line:
// report_rss_mib=… report_s=… archive_mib=… log_mib=…
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "base/log.h"
#include "rada/cmd/rovu/bugreport/report.h"

namespace {

double PeakRssMib() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024.0;  // kilobytes on Linux
}

void WriteLog(const std::string& path, size_t bytes, std::mt19937_64& rng) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  static const char* kMsgs[] = {"forwarded connection", "dns query answered", "vm state changed",
                                "proxy http://bob:secret@proxy.lan:3128 in use",
                                "guest agent event"};
  std::string buf;
  size_t written = 0;
  while (written < bytes) {
    buf.clear();
    while (buf.size() < (1 << 16)) {
      char line[256];
      uint64_t r = rng();
      int n = std::snprintf(line, sizeof line,
                            "\xf0\x9f\x8c\xb2 vodu | 12-%02d %02d:%02d:%02d INFO  %s id=%llu "
                            "port=%u bytes=%u\n",
                            int(r % 28 + 1), int(r >> 8) % 24, int(r >> 16) % 60, int(r >> 24) % 60,
                            kMsgs[(r >> 32) % 5], static_cast<unsigned long long>(r >> 20),
                            unsigned(r % 65536), unsigned(r >> 40));
      buf.append(line, n);
    }
    std::fwrite(buf.data(), 1, buf.size(), f);
    written += buf.size();
  }
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  size_t log_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  char tmpl[] = "/tmp/bench-report-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string root = tmpl;
  std::filesystem::create_directories(root + "/log/vm");
  std::mt19937_64 rng(42);
  size_t per_file = (log_mib << 20) / 4;
  for (const char* name :
       {"/log/vodu.log", "/log/vodu.log.1", "/log/vm/console.log", "/log/vm/kernel.log"}) {
    WriteLog(root + name, per_file, rng);
  }
  base::DefaultLogger().SetLevel(base::LogLevel::kFatal);

  rada::cmd::rovu::bugreport::ReportSources src;
  src.vmconfig_file = root + "/vmconfig.json";
  src.config_dir = root;
  src.log_dir = root + "/log";
  src.data_dir = root;
  src.diag_dir = root + "/diag";
  src.control_socket = root + "/vmcontrol.sock";
  src.machine_socket = root + "/divadod.sock";

  double before = PeakRssMib();
  auto t0 = std::chrono::steady_clock::now();
  auto pkg = rada::cmd::rovu::bugreport::BuildZip("bench\n", src);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double peak = PeakRssMib();
  std::filesystem::remove_all(root);
  if (!pkg) {
    std::fprintf(stderr, "bench_report: %s\n", pkg.error().message().c_str());
    return 1;
  }
  double archive_mib = pkg->Data.size() / 1048576.0;
  std::printf("logs: %zu MiB in 4 files; archive: %.1f MiB in %.2f s (%.0f MB/s of logs)\n",
              log_mib, archive_mib, secs, (log_mib << 20) / 1e6 / secs);
  std::printf("peak RSS: %.1f MiB (%.1f MiB before building; the archive itself %.1f MiB)\n", peak,
              before, archive_mib);
  std::printf("report_rss_mib=%.1f report_s=%.2f archive_mib=%.1f log_mib=%zu\n", peak, secs,
              archive_mib, log_mib);
  return 0;
}
