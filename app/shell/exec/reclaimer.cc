/*
 * Destroys handed-over values on a worker task. Push queues them and Run frees them one at a time
 * with mu_ released. The destructor joins only after Run has emptied the queue.
 */
#include "app/shell/exec/reclaimer.h"

namespace app::exec {

Reclaimer::Reclaimer() {
  task_ = base::StartTask("list reclaimer", "app/shell/exec", [this] { Run(); });
}

Reclaimer::~Reclaimer() {
  {
    base::MutexLock lock(&mu_);
    stop_ = true;
  }
  cv_.SignalAll();
  task_.Join();
}

void Reclaimer::Push(std::unique_ptr<HolderBase> h) {
  {
    base::MutexLock lock(&mu_);
    // With 8 waiting, a ninth is refused; the value Run is destroying has left the queue and does
    // not count.
    if (!stop_ && queue_.size() < kMaxPending) {
      queue_.push_back(std::move(h));
      cv_.SignalAll();
      return;
    }
    freed_inline_++;
  }
  h.reset();  // the queue is full: free it here, outside the lock
}

void Reclaimer::Run() {
  base::MutexLock lock(&mu_);
  for (;;) {
    while (queue_.empty() && !stop_) cv_.Wait(&mu_);
    if (queue_.empty()) return;  // stopping, and everything freed
    std::unique_ptr<HolderBase> h = std::move(queue_.front());
    queue_.pop_front();
    // Set before unlocking, so Drain keeps waiting while the queue is empty but h is still being
    // destroyed.
    busy_ = true;
    mu_.Unlock();
    h.reset();
    mu_.Lock();
    busy_ = false;
    freed_++;
    cv_.SignalAll();
  }
}

uint64_t Reclaimer::freed() const {
  base::MutexLock lock(&mu_);
  return freed_;
}

uint64_t Reclaimer::freedInline() const {
  base::MutexLock lock(&mu_);
  return freed_inline_;
}

void Reclaimer::Drain() {
  base::MutexLock lock(&mu_);
  while (!queue_.empty() || busy_) cv_.Wait(&mu_);
}

}  // namespace app::exec
