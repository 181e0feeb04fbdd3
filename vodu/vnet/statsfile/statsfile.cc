/*
 * Writes a text snapshot to a file from a background thread and on demand. Run waits out each
 * period and calls Flush; Stop ends that thread and flushes a last time. flush_mu_ covers a whole
 * compare-and-write, while mu_ covers only the stop flag, the thread handle and the write count,
 * so Writes need not wait for the disk.
 */
#include "vodu/vnet/statsfile/statsfile.h"

#include <utility>

#include "base/log.h"
#include "vodu/atomicfile/atomicfile.h"

namespace vodu::vnet {

StatsFile::StatsFile(std::string path, std::function<std::string()> source, base::Duration period,
                     base::Clock* clock)
    : path_(std::move(path)), source_(std::move(source)), period_(period), clock_(clock) {}

StatsFile::~StatsFile() { Stop(); }

void StatsFile::Start() {
  base::MutexLock l(&mu_);
  if (task_.joinable() || stopping_) return;
  task_ = std::thread([this] { Run(); });
}

void StatsFile::Run() {
  for (;;) {
    {
      base::MutexLock l(&mu_);
      // Fixed once a round, so a wake-up before the deadline does not stretch the period.
      const base::TimePoint next = clock_->DeadlineAfter(period_);
      while (!stopping_ && clock_->WaitUntil(&cv_, &mu_, next)) {
      }
      if (stopping_) return;
    }
    if (base::Status st = Flush(); !st) {
      base::LogWarn("failed to write network statistics", {{"error", st.error().message()}});
    }
  }
}

base::Status StatsFile::Flush() {
  base::MutexLock l(&flush_mu_);
  std::string text = source_();
  if (text.empty() || (written_ && text == last_)) return base::Ok();
  if (base::Status st = atomicfile::WriteFile(path_, text, 0644); !st) return st;
  last_ = std::move(text);
  written_ = true;
  base::MutexLock w(&mu_);
  writes_++;
  return base::Ok();
}

void StatsFile::Stop() {
  std::thread task;
  {
    base::MutexLock l(&mu_);
    if (stopping_) return;
    stopping_ = true;
    // Moved out so that the join runs without mu_, which Run needs to see stopping_.
    task = std::move(task_);
  }
  cv_.SignalAll();
  if (task.joinable()) task.join();
  if (base::Status st = Flush(); !st) {
    base::LogWarn("failed to write network statistics", {{"error", st.error().message()}});
  }
}

uint64_t StatsFile::Writes() const {
  base::MutexLock l(&mu_);
  return writes_;
}

}  // namespace vodu::vnet
