/*
 * Collapses bursts of calls into few runs of one function, in two ways that share the same gate
 * for runs. Each public object owns a State, whose mutex guards the timer and the window marks,
 * and the State shares a Runner with the tasks it starts. Triggers and timers only decide when a
 * run is due; the Runner serialises runs and turns away those that come after closing. Destructors
 * stop the timer first and then close the Runner, which also covers tasks already started.
 */
#include "vodu/syncx/debounce.h"

#include <optional>
#include <thread>

#include "base/mutex.h"
#include "base/task.h"
#include "base/thread_annotations.h"

namespace vodu::syncx {

namespace debounce_internal {

// Runs `fn` under one lock so that runs never overlap, and refuses to run once closed.
struct Runner {
  explicit Runner(std::function<void()> f) : fn(std::move(f)) {}

  void Run() TAMS_LOCKS_EXCLUDED(fn_mu, mu) {
    // Waiting runs queue here and look at closed only when their turn comes, so a run held up
    // behind another is dropped if Close came in between.
    base::MutexLock lock(&fn_mu);
    {
      base::MutexLock l(&mu);
      if (closed) return;
      running_thread = std::this_thread::get_id();
    }
    // mu is free during the call, so Close can set closed while fn runs, even from within fn.
    fn();
    base::MutexLock l(&mu);
    running_thread = std::thread::id();
  }

  // After Close returns no run is in progress (unless Close is called from `fn`) and none
  // starts.
  void Close() TAMS_LOCKS_EXCLUDED(fn_mu, mu) {
    {
      base::MutexLock l(&mu);
      closed = true;
      // When called from fn, this thread already holds fn_mu through Run, and waiting for it below
      // would deadlock.
      if (running_thread == std::this_thread::get_id()) return;
    }
    // Getting this lock means the current run has ended. mu is released before, since Run takes mu
    // while holding fn_mu.
    base::MutexLock wait(&fn_mu);
  }

  const std::function<void()> fn;
  base::Mutex fn_mu;  // held while fn runs
  base::Mutex mu;
  bool closed TAMS_GUARDED_BY(mu) = false;
  std::thread::id running_thread TAMS_GUARDED_BY(mu);
};

}  // namespace debounce_internal

using debounce_internal::Runner;

constexpr char kArea[] = "vodu/syncx";

struct LeadingFuncDebounce::State : std::enable_shared_from_this<LeadingFuncDebounce::State> {
  State(base::Duration d, std::function<void()> fn, base::Clock* c, std::string n)
      : duration(d),
        clock(c),
        name(std::move(n)),
        runner(std::make_shared<Runner>(std::move(fn))) {}

  void StartRun() {
    // The task shares ownership of the Runner, because Run still uses its mutexes after fn
    // returns, when the debouncer may be gone.
    base::Go(name, kArea, [r = runner] { r->Run(); });
  }

  void Expire() TAMS_LOCKS_EXCLUDED(mu) {
    bool was_pending;
    {
      base::MutexLock lock(&mu);
      // The window closes before the trailing run, so a trigger that comes during that run opens a
      // new window.
      armed = false;
      was_pending = pending;
      pending = false;
    }
    if (was_pending) runner->Run();
  }

  const base::Duration duration;
  base::Clock* const clock;
  const std::string name;
  const std::shared_ptr<Runner> runner;
  mutable base::Mutex mu;
  std::optional<base::Timer> timer TAMS_GUARDED_BY(mu);
  bool armed TAMS_GUARDED_BY(mu) = false;
  bool pending TAMS_GUARDED_BY(mu) = false;
};

LeadingFuncDebounce::LeadingFuncDebounce(base::Duration duration, std::function<void()> fn,
                                         base::Clock* clock, std::string name)
    : state_(std::make_shared<State>(duration, std::move(fn), clock, std::move(name))) {}

LeadingFuncDebounce::~LeadingFuncDebounce() {
  {
    base::MutexLock lock(&state_->mu);
    if (state_->timer) state_->timer->Stop();
    state_->timer.reset();
  }
  state_->runner->Close();
}

void LeadingFuncDebounce::Trigger() {
  State& s = *state_;
  base::MutexLock lock(&s.mu);
  if (s.armed) {
    s.pending = true;
    return;
  }
  s.StartRun();
  s.armed = true;
  std::weak_ptr<State> weak = state_;
  // The callback gets only a weak pointer, so a window that ends after destruction finds no State
  // to expire.
  s.timer = base::AfterFunc(s.clock, s.duration, s.name + " window", kArea, [weak] {
    if (auto st = weak.lock()) st->Expire();
  });
}

void LeadingFuncDebounce::CallNow() { state_->StartRun(); }

bool LeadingFuncDebounce::WindowOpenForTesting() const {
  base::MutexLock lock(&state_->mu);
  return state_->armed;
}

struct FuncDebounce::State {
  State(base::Duration d, std::function<void()> fn, base::Clock* c, std::string n)
      : duration(d),
        clock(c),
        name(std::move(n)),
        runner(std::make_shared<Runner>(std::move(fn))) {}

  const base::Duration duration;
  base::Clock* const clock;
  const std::string name;
  const std::shared_ptr<Runner> runner;
  base::Mutex mu;
  std::optional<base::Timer> timer TAMS_GUARDED_BY(mu);
};

FuncDebounce::FuncDebounce(base::Duration duration, std::function<void()> fn, base::Clock* clock,
                           std::string name)
    : state_(std::make_shared<State>(duration, std::move(fn), clock, std::move(name))) {}

FuncDebounce::~FuncDebounce() {
  Cancel();
  state_->runner->Close();
}

void FuncDebounce::Call() {
  State& s = *state_;
  base::MutexLock lock(&s.mu);
  if (s.timer) s.timer->Stop();
  s.timer = base::AfterFunc(s.clock, s.duration, s.name, kArea, [r = s.runner] { r->Run(); });
}

void FuncDebounce::Cancel() {
  State& s = *state_;
  base::MutexLock lock(&s.mu);
  if (s.timer) s.timer->Stop();
  s.timer.reset();
}

}  // namespace vodu::syncx
