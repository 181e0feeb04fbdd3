// File: app/shell/exec/reclaimer.h
//
// Frees values off the main thread. A UI event replaces whole lists (thousands of containers,
// each a few dozen allocations); freeing the previous list where it is replaced would cost the
// main thread several milliseconds per event. The view model hands the replaced value here and a
// task of its own destroys it.
//
//   app::exec::Reclaimer reclaimer;                  // starts the task
//   reclaimer.Drop(std::exchange(list, std::move(next)));
//
// Contract:
// - Drop may be called from any thread. The value must own everything it holds (no views into
//   other objects), since it is destroyed on another thread at a later time.
// - At most kMaxPending values wait; a Drop beyond that destroys its value on the calling
//   thread, so that a burst of events cannot pile up memory.
// - The destructor destroys what is still queued and joins the task.
#ifndef TAMS_APP_SHELL_EXEC_RECLAIMER_H_
#define TAMS_APP_SHELL_EXEC_RECLAIMER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "base/mutex.h"
#include "base/task.h"
#include "base/thread_annotations.h"

namespace app::exec {

class Reclaimer {
 public:
  static constexpr size_t kMaxPending = 8;

  Reclaimer();
  Reclaimer(const Reclaimer&) = delete;
  Reclaimer& operator=(const Reclaimer&) = delete;
  ~Reclaimer();

  template <class T>
  void Drop(T&& value) {
    Push(std::make_unique<Holder<std::decay_t<T>>>(std::forward<T>(value)));
  }

  // Values destroyed by the task so far, and on the caller's thread because the queue was full.
  uint64_t freed() const;
  uint64_t freedInline() const;
  // Waits until nothing is queued or being destroyed (tests, benchmarks).
  void Drain();

 private:
  struct HolderBase {
    virtual ~HolderBase() = default;
  };
  template <class T>
  struct Holder : HolderBase {
    explicit Holder(T&& v) : value(std::move(v)) {}
    explicit Holder(const T& v) : value(v) {}
    T value;
  };

  void Push(std::unique_ptr<HolderBase> h);
  void Run();

  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::unique_ptr<HolderBase>> queue_ TAMS_GUARDED_BY(mu_);
  bool busy_ TAMS_GUARDED_BY(mu_) = false;
  bool stop_ TAMS_GUARDED_BY(mu_) = false;
  uint64_t freed_ TAMS_GUARDED_BY(mu_) = 0;
  uint64_t freed_inline_ TAMS_GUARDED_BY(mu_) = 0;
  base::Task task_;
};

}  // namespace app::exec

#endif  // TAMS_APP_SHELL_EXEC_RECLAIMER_H_
