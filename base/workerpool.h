// File: base/workerpool.h
//
// `base::WorkerPool`: a fixed number of worker tasks that run jobs from a bounded queue, and
// `WorkerPool::Group`, a set of jobs one can wait for.
//
// Example:
//
//   base::WorkerPool pool({.workers = 4, .queue_capacity = 100, .name = "migration worker",
//                          .on_failure = [&](const base::Error& e) { errors.Record(e); }});
//   base::WorkerPool::Group images = pool.NewGroup();
//   for (const Image& i : selected) TAMS_RETURN_IF_ERROR(images.Submit([&, i] { return Copy(i);
//   })); base::Status first_failure = images.Wait();
//   ...
//   pool.StopAndWait();   // runs what is still queued, then ends the workers
//
// Contract:
// - Submit waits while the queue is full; TrySubmit fails instead. Both fail with kClosed
//   (kErrPoolStopped) once StopAndWait has begun; a job submitted before that always runs.
// - A job's error goes to `on_failure` (on the worker's task) and, for a group job, to the
//   group's Wait result (the first error of the group).
// - Jobs may submit further jobs, but a job must not wait for its own pool's queue to drain
//   (StopAndWait from inside a job deadlocks: it joins the calling worker).
// - Thread-safe. The destructor calls StopAndWait. A Group must not outlive its pool.
#ifndef TAMS_BASE_WORKERPOOL_H_
#define TAMS_BASE_WORKERPOOL_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "base/task.h"
#include "base/thread_annotations.h"

namespace base {

inline constexpr ErrorTag kErrPoolStopped{"worker pool stopped", ErrorKind::kClosed};

struct WorkerPoolOptions {
  size_t workers = 1;           // at least 1
  size_t queue_capacity = 0;    // jobs waiting beyond those running; 0 = hand-over to a worker
  std::string name = "worker";  // task names are "<name> <n>"
  std::string area = "base";
  std::function<void(const Error&)> on_failure;  // called for every failed job
};

class WorkerPool {
 public:
  using Job = std::function<Status()>;

  explicit WorkerPool(WorkerPoolOptions options);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  Status Submit(Job job);
  [[nodiscard]] bool TrySubmit(Job job);

  // Stops accepting jobs, lets the workers finish every queued job, and joins them. Idempotent.
  void StopAndWait() TAMS_LOCKS_EXCLUDED(mu_);

  size_t workers() const { return worker_count_; }
  // Jobs queued and not yet taken by a worker.
  size_t queued() const { return queue_.size(); }

  class Group {
   public:
    Status Submit(Job job);
    // Waits until every job submitted to the group so far has ended; returns the first error.
    Status Wait();

   private:
    friend class WorkerPool;
    struct State {
      Mutex mu;
      CondVar idle;
      size_t pending TAMS_GUARDED_BY(mu) = 0;
      std::optional<Error> first_error TAMS_GUARDED_BY(mu);
    };
    explicit Group(WorkerPool* pool) : pool_(pool), state_(std::make_shared<State>()) {}
    WorkerPool* pool_;
    std::shared_ptr<State> state_;
  };
  Group NewGroup() { return Group(this); }

 private:
  void Work();

  const size_t worker_count_;
  const std::function<void(const Error&)> on_failure_;
  Queue<Job> queue_;
  Mutex mu_;
  std::vector<Task> tasks_ TAMS_GUARDED_BY(mu_);
};

}  // namespace base

#endif  // TAMS_BASE_WORKERPOOL_H_
