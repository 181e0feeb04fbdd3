// File: vodu/vnet/statsfile/statsfile.h
//
// `StatsFile`: the virtual network's counters as a small text file in the service's log
// directory, where the diagnostic report collects them and a user can read them.
//
//   vnet::StatsFile f(log_dir + "/" + vnet::kStatsFileName, [net] { return net->StatsText(); });
//   f.Start();       // a check every kStatsPeriod
//   ...
//   f.Stop();        // the last write, before the network closes
//
// Contract:
// - The text comes from `source` ("name value" lines); the file is replaced whole (temporary
//   file and rename, vodu/atomicfile), with mode 0644.
// - A write happens only when the text differs from the one last written: `Flush` compares and
//   writes, the periodic check is one `Flush` every `period` on `clock`, and `Stop` ends the
//   checks and flushes once more. An idle network costs one comparison a period and no write.
//   An empty text (a closed network) writes nothing: the last file stays.
// - A failed write is logged and tried again at the next check.
// - `Start` once at most; `Stop` is idempotent (and called by the destructor).
//
// Thread safety: every method may be called from any thread; `source` runs on the caller of
// `Flush`/`Stop` or on the periodic task, never twice at once.
#ifndef TAMS_VODU_VNET_STATSFILE_STATSFILE_H_
#define TAMS_VODU_VNET_STATSFILE_STATSFILE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"

namespace vodu::vnet {

inline constexpr const char* kStatsFileName = "netstats.txt";
inline constexpr std::chrono::seconds kStatsPeriod{60};

class StatsFile {
 public:
  StatsFile(std::string path, std::function<std::string()> source,
            base::Duration period = kStatsPeriod, base::Clock* clock = base::Clock::Real());
  ~StatsFile();
  StatsFile(const StatsFile&) = delete;
  StatsFile& operator=(const StatsFile&) = delete;

  // Starts the periodic checks.
  void Start();
  // Writes the text when it changed since the last write; the write's error otherwise.
  base::Status Flush();
  // Ends the periodic checks, then one last Flush (logged when it fails).
  void Stop();

  // Files written so far.
  uint64_t Writes() const;

 private:
  void Run();

  const std::string path_;
  const std::function<std::string()> source_;
  const base::Duration period_;
  base::Clock* const clock_;

  base::Mutex flush_mu_;  // one Flush at a time
  std::string last_ TAMS_GUARDED_BY(flush_mu_);
  bool written_ TAMS_GUARDED_BY(flush_mu_) = false;

  mutable base::Mutex mu_;
  base::CondVar cv_;
  bool stopping_ TAMS_GUARDED_BY(mu_) = false;
  uint64_t writes_ TAMS_GUARDED_BY(mu_) = 0;
  std::thread task_;  // set by Start, joined by Stop
};

}  // namespace vodu::vnet

#endif  // TAMS_VODU_VNET_STATSFILE_STATSFILE_H_
