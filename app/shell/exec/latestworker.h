// File: app/shell/exec/latestworker.h
//
// `LatestWorker`: one task of its own that runs a view's builds off the main thread, newest
// first: a job posted while an earlier one still waits replaces it (a newer event supersedes a
// build that has not started; one that runs ends, and its caller drops its result by a
// generation number). The jobs a newer one replaced are destroyed on the worker too, so that a
// list they hold the last share of is not freed on the main thread.
//
//   app::exec::LatestWorker worker("containers page build", "app/docker");
//   worker.Post([snapshot, gen, main] {
//     Page p = Build(*snapshot);
//     main->Post([p = std::move(p), gen] { if (gen == latest) Show(p); });
//   });
//
// Contract: Post from any thread. A job must own what it reads (shares, copies), since it runs
// later on another thread. The destructor drops a job that waits, waits for the one that runs
// and joins the task.
#ifndef TAMS_APP_SHELL_EXEC_LATESTWORKER_H_
#define TAMS_APP_SHELL_EXEC_LATESTWORKER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/task.h"
#include "base/thread_annotations.h"

namespace app::exec {

class LatestWorker {
 public:
  LatestWorker(const std::string& name, const std::string& area);
  LatestWorker(const LatestWorker&) = delete;
  LatestWorker& operator=(const LatestWorker&) = delete;
  ~LatestWorker();

  void Post(std::function<void()> job);
  // Lets `v` go on the worker, between jobs (a list the main thread replaced, say); it must
  // own all it holds.
  void Discard(std::shared_ptr<const void> v);

  // Jobs run so far, and jobs replaced before they started.
  uint64_t ran() const;
  uint64_t superseded() const;
  // Waits until no job waits or runs (tests, benchmarks).
  void Drain();

 private:
  void Run();

  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::function<void()> next_ TAMS_GUARDED_BY(mu_);
  std::vector<std::function<void()>> replaced_ TAMS_GUARDED_BY(mu_);
  bool busy_ TAMS_GUARDED_BY(mu_) = false;
  bool stop_ TAMS_GUARDED_BY(mu_) = false;
  uint64_t ran_ TAMS_GUARDED_BY(mu_) = 0;
  uint64_t superseded_ TAMS_GUARDED_BY(mu_) = 0;
  base::Task task_;
};

}  // namespace app::exec

#endif  // TAMS_APP_SHELL_EXEC_LATESTWORKER_H_
