// File: vodu/syncx/debounce.h
//
// Two debouncers for work triggered in bursts.
//
//   LeadingFuncDebounce  runs `fn` at once on the first trigger; further triggers inside the
//                        window collapse into one run at the window's end, and that trailing
//                        run does not open a new window. Used for UI events (100 ms, 250 ms).
//   FuncDebounce         runs `fn` once, `duration` after the last of a series of calls. Used
//                        for proxy refreshes and route renewals (100 ms).
//
//   vodu::syncx::LeadingFuncDebounce ui(std::chrono::milliseconds(100), [&] { SendUiEvent(); });
//   ui.Trigger();    // runs now, in a new task
//   ui.Trigger();    // inside the window: one more run when it ends
//
//   vodu::syncx::FuncDebounce refresh(std::chrono::milliseconds(100), [&] { Refresh(); });
//   refresh.Call();  // Refresh() runs 100 ms after the last Call()
//
// Contract:
// - `fn` never runs on the caller's task: runs happen on tasks the debouncer starts (and, for
//   the trailing run of LeadingFuncDebounce, on the window timer's task). Runs of one debouncer
//   never overlap.
// - Time is measured on the given clock (monotonic; a base::FakeClock in tests).
// - Destruction stops the timers and waits for a run in progress (unless it is called from
//   `fn` itself); after the destructor returns `fn` never runs again. `fn` and what it uses
//   must stay alive until then.
//
// Thread safety: every member may be called from any thread.
#ifndef TAMS_VODU_SYNCX_DEBOUNCE_H_
#define TAMS_VODU_SYNCX_DEBOUNCE_H_

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"

namespace vodu::syncx {

namespace debounce_internal {
struct Runner;
}

class LeadingFuncDebounce {
 public:
  LeadingFuncDebounce(base::Duration duration, std::function<void()> fn,
                      base::Clock* clock = base::Clock::Real(),
                      std::string name = "leading debounce");
  ~LeadingFuncDebounce();
  LeadingFuncDebounce(const LeadingFuncDebounce&) = delete;
  LeadingFuncDebounce& operator=(const LeadingFuncDebounce&) = delete;

  // Runs `fn` now (new task) and opens a window, or marks a run for the open window's end.
  void Trigger();
  // Runs `fn` now in a new task, leaving the window and the pending mark alone.
  void CallNow();

  // Whether a window is open (tests).
  bool WindowOpenForTesting() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class FuncDebounce {
 public:
  FuncDebounce(base::Duration duration, std::function<void()> fn,
               base::Clock* clock = base::Clock::Real(), std::string name = "debounce");
  ~FuncDebounce();
  FuncDebounce(const FuncDebounce&) = delete;
  FuncDebounce& operator=(const FuncDebounce&) = delete;

  // (Re)arms the timer: `fn` runs `duration` after this call unless another call or Cancel
  // comes first. A run that already started goes on; a call made during it schedules one more.
  void Call();
  // Stops a pending run; a run already started goes on.
  void Cancel();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vodu::syncx

#endif  // TAMS_VODU_SYNCX_DEBOUNCE_H_
