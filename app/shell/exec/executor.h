// File: app/shell/exec/executor.h
//
// The main thread of the application as a port: everything the view model owns is read and
// written on it, and work done elsewhere (a child process, an RPC answer, the process watcher)
// is posted to it before it touches state.
//
//   app::exec::ManualExecutor main;            // tests: nothing runs until asked
//   main.Post([&] { vm.Start(); });
//   main.RunUntilIdle();                       // runs every posted task, then the turn ends
//
//   app::exec::LoopExecutor loop;              // a headless program: the calling thread's loop
//   loop.RunFor(std::chrono::seconds(5), [&] { return done; });
//
// A turn is one posted task. At the end of each turn the executor runs the turn-end hooks that
// were requested during it (each once, in the order they were first requested): published
// fields use them to send one change notice per field and turn, however often the field was
// written (published.h).
//
// Contract:
// - Post may be called from any thread; tasks run one at a time, in the order they were posted,
//   on the executor's thread (the thread that calls RunUntilIdle / Run*).
// - AtTurnEnd is for the executor's thread only. A hook requested outside a turn (test code
//   that writes a field directly) runs at the end of the next turn, or when RunUntilIdle finds
//   nothing left to run.
// - OnExecutorThread tells whether the caller is the thread now running the executor.
#ifndef TAMS_APP_SHELL_EXEC_EXECUTOR_H_
#define TAMS_APP_SHELL_EXEC_EXECUTOR_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace app::exec {

class Executor {
 public:
  virtual ~Executor() = default;
  // Queues `fn` to run as its own turn after the work that is queued now.
  virtual void Post(std::function<void()> fn) = 0;

  // Asks for `hook` at the end of the current turn. `key` identifies the requester: a second
  // request with the same key in one turn is dropped.
  void AtTurnEnd(const void* key, std::function<void()> hook);

  bool OnExecutorThread() const { return std::this_thread::get_id() == runner_; }

 protected:
  // Runs one posted task as a turn and then the turn-end hooks.
  void RunTurn(std::function<void()>& fn);
  // Runs the hooks requested so far (outside a turn).
  void RunTurnEndHooks();
  void SetRunner(std::thread::id id) { runner_ = id; }

 private:
  struct Hook {
    const void* key;
    std::function<void()> fn;
  };
  std::vector<Hook> hooks_;  // executor thread only
  std::thread::id runner_ = std::this_thread::get_id();
};

// Runs nothing by itself: RunUntilIdle runs every posted task (also those the tasks post) on
// the calling thread, so that interleavings in tests are exact.
class ManualExecutor : public Executor {
 public:
  void Post(std::function<void()> fn) override;
  // Runs one queued task; false when there was none.
  bool RunOne();
  // Runs tasks until the queue is empty, then any pending turn-end hooks. Returns the number
  // of tasks run.
  size_t RunUntilIdle();
  // Waits (really, up to `limit`) for tasks posted from other threads and runs them until
  // `done` holds. Returns `done()`.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
  size_t pending() const;

 private:
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::function<void()>> queue_ TAMS_GUARDED_BY(mu_);
};

// The same queue run as a loop on the calling thread, for headless programs.
using LoopExecutor = ManualExecutor;

}  // namespace app::exec

#endif  // TAMS_APP_SHELL_EXEC_EXECUTOR_H_
