/*
 * Runs submitted jobs on a fixed set of tasks that receive from one queue until it is closed and
 * drained. A group wraps its jobs so that they update a counter and a first error shared with
 * Wait, then hand their result on to the worker, which reports failures.
 */
#include "base/workerpool.h"

#include <algorithm>
#include <utility>

namespace base {

WorkerPool::WorkerPool(WorkerPoolOptions options)
    : worker_count_(std::max<size_t>(1, options.workers)),
      on_failure_(std::move(options.on_failure)),
      queue_(options.queue_capacity) {
  MutexLock lock(&mu_);
  for (size_t i = 0; i < worker_count_; ++i) {
    tasks_.push_back(
        StartTask(options.name + " " + std::to_string(i + 1), options.area, [this] { Work(); }));
  }
}

WorkerPool::~WorkerPool() { StopAndWait(); }

void WorkerPool::Work() {
  while (std::optional<Job> job = queue_.Receive()) {
    Status st = (*job)();
    if (!st && on_failure_) on_failure_(st.error());
  }
}

Status WorkerPool::Submit(Job job) {
  Status st = queue_.Send(std::move(job));
  if (!st) return Error(kErrPoolStopped);
  return Ok();
}

bool WorkerPool::TrySubmit(Job job) { return queue_.TrySend(std::move(job)); }

void WorkerPool::StopAndWait() {
  // Closing lets the workers drain what is buffered and then end; senders still blocked on a
  // full queue are refused.
  queue_.Close();
  // Swapped out under the lock but joined outside it; a later call finds the vector empty and
  // joins nothing.
  std::vector<Task> tasks;
  {
    MutexLock lock(&mu_);
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) t.Join();
}

Status WorkerPool::Group::Submit(Job job) {
  {
    MutexLock lock(&state_->mu);
    // Counted before queueing, since a worker may finish the job before Submit returns and the
    // unsigned count would wrap below zero.
    ++state_->pending;
  }
  // The job's own reference keeps the state alive if the Group is destroyed first.
  std::shared_ptr<State> state = state_;
  Status st = pool_->Submit([state, job = std::move(job)]() -> Status {
    Status result = job();
    MutexLock lock(&state->mu);
    if (!result && !state->first_error) state->first_error = result.error();
    if (--state->pending == 0) state->idle.SignalAll();
    return result;
  });
  if (!st) {
    MutexLock lock(&state_->mu);
    if (--state_->pending == 0) state_->idle.SignalAll();
  }
  return st;
}

Status WorkerPool::Group::Wait() {
  MutexLock lock(&state_->mu);
  while (state_->pending != 0) state_->idle.Wait(&state_->mu);
  if (state_->first_error) return *state_->first_error;
  return Ok();
}

}  // namespace base
