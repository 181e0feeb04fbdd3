#include "app/shell/exec/latestworker.h"

#include <utility>

namespace app::exec {

LatestWorker::LatestWorker(const std::string& name, const std::string& area) {
  task_ = base::StartTask(name, area, [this] { Run(); });
}

LatestWorker::~LatestWorker() {
  std::function<void()> waiting;
  {
    base::MutexLock lock(&mu_);
    stop_ = true;
    waiting = std::move(next_);
    next_ = nullptr;
  }
  waiting = nullptr;  // never runs
  cv_.SignalAll();
  task_.Join();  // the worker frees what was discarded before it ends
}

void LatestWorker::Post(std::function<void()> job) {
  base::MutexLock lock(&mu_);
  if (stop_) return;
  if (next_) {
    replaced_.push_back(std::move(next_));
    superseded_++;
  }
  next_ = std::move(job);
  cv_.SignalAll();
}

void LatestWorker::Discard(std::shared_ptr<const void> v) {
  if (!v) return;
  base::MutexLock lock(&mu_);
  if (stop_) return;  // released here, after the lock
  replaced_.push_back([v = std::move(v)] {});
  cv_.SignalAll();
}

void LatestWorker::Run() {
  base::MutexLock lock(&mu_);
  for (;;) {
    while (!next_ && replaced_.empty() && !stop_) cv_.Wait(&mu_);
    std::vector<std::function<void()>> replaced = std::move(replaced_);
    replaced_.clear();
    std::function<void()> job = std::move(next_);
    next_ = nullptr;
    if (!job && replaced.empty()) return;  // stopping, and nothing left to free
    busy_ = true;
    mu_.Unlock();
    replaced.clear();  // what the superseded jobs held goes here, not on the poster's thread
    const bool ran = job != nullptr;
    if (ran) {
      job();
      job = nullptr;
    }
    mu_.Lock();
    busy_ = false;
    if (ran) ran_++;
    cv_.SignalAll();
  }
}

uint64_t LatestWorker::ran() const {
  base::MutexLock lock(&mu_);
  return ran_;
}

uint64_t LatestWorker::superseded() const {
  base::MutexLock lock(&mu_);
  return superseded_;
}

void LatestWorker::Drain() {
  base::MutexLock lock(&mu_);
  while (next_ || !replaced_.empty() || busy_) cv_.Wait(&mu_);
}

}  // namespace app::exec
