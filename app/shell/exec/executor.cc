/*
 * Runs queued tasks one by one on the calling thread, each followed by its turn-end hooks. Post
 * fills the queue under mu_ and wakes a waiter; RunOne takes the front task, and RunUntilIdle and
 * RunUntil repeat it. hooks_ is used without a lock.
 */
#include "app/shell/exec/executor.h"

#include <utility>

namespace app::exec {

void Executor::AtTurnEnd(const void* key, std::function<void()> hook) {
  for (const Hook& h : hooks_) {
    if (h.key == key) return;
  }
  hooks_.push_back({key, std::move(hook)});
}

void Executor::RunTurn(std::function<void()>& fn) {
  fn();
  RunTurnEndHooks();
}

void Executor::RunTurnEndHooks() {
  // A hook may write another field and so ask for more hooks: run until none is left.
  while (!hooks_.empty()) {
    // Moved out first, because a hook that calls AtTurnEnd appends to hooks_ during the loop; its
    // key is accepted again for the next pass.
    std::vector<Hook> now = std::move(hooks_);
    hooks_.clear();
    for (Hook& h : now) h.fn();
  }
}

void ManualExecutor::Post(std::function<void()> fn) {
  base::MutexLock lock(&mu_);
  queue_.push_back(std::move(fn));
  cv_.SignalAll();
}

bool ManualExecutor::RunOne() {
  SetRunner(std::this_thread::get_id());
  std::function<void()> fn;
  {
    base::MutexLock lock(&mu_);
    if (queue_.empty()) return false;
    fn = std::move(queue_.front());
    queue_.pop_front();
  }
  // Runs with mu_ released, since the task may call Post, which locks it.
  RunTurn(fn);
  return true;
}

size_t ManualExecutor::RunUntilIdle() {
  SetRunner(std::this_thread::get_id());
  size_t n = 0;
  while (RunOne()) n++;
  RunTurnEndHooks();
  return n;
}

bool ManualExecutor::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  SetRunner(std::this_thread::get_id());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    RunUntilIdle();
    if (done()) return true;
    // Taken only after RunUntilIdle, which locks mu_ itself through RunOne.
    base::MutexLock lock(&mu_);
    while (queue_.empty()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      cv_.WaitUntil(&mu_, std::min(deadline, std::chrono::steady_clock::now() +
                                                 std::chrono::milliseconds(50)));
    }
  }
}

size_t ManualExecutor::pending() const {
  base::MutexLock lock(&mu_);
  return queue_.size();
}

}  // namespace app::exec
