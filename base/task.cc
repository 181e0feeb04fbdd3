/*
 * Runs functions at a later time or as clean-ups at the end. A timer pairs a clock with a callback
 * id, and the clock's callback merely starts a detached task, so a slow function does not hold up
 * the clock. CleanupStack pops items under mu_ and calls them unlocked; RunWithDeadline adds a
 * watchdog task that reads done_ and running_ under the same mutex.
 */
#include "base/task.h"

#include <atomic>
#include <exception>
#include <utility>

namespace base {

// ---------------------------------------------------------------------------------------------
// Timer

Timer::Timer(Timer&& other) noexcept
    : clock_(std::exchange(other.clock_, nullptr)), id_(std::exchange(other.id_, 0)) {}

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    // Cancels the timer held so far; once its id is overwritten, nothing could stop it.
    Stop();
    clock_ = std::exchange(other.clock_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Timer::~Timer() { Stop(); }

bool Timer::Stop() {
  if (clock_ == nullptr) return false;
  bool stopped = clock_->Cancel(id_);
  clock_ = nullptr;
  id_ = 0;
  return stopped;
}

Timer AfterFunc(Clock* clock, Duration d, std::string name, std::string area,
                std::function<void()> fn) {
  Timer t;
  t.clock_ = clock;
  t.id_ = clock->Schedule(clock->DeadlineAfter(d), [name = std::move(name), area = std::move(area),
                                                    fn = std::move(fn)]() mutable {
    // Moves the captures out, so this callback is good for one call.
    Go(std::move(name), std::move(area), std::move(fn));
  });
  return t;
}

// ---------------------------------------------------------------------------------------------
// CleanupStack

CleanupStack::CleanupStack(Clock* clock) : clock_(clock) {}

CleanupStack::~CleanupStack() {
  try {
    Run();
  } catch (...) {
  }
}

void CleanupStack::Push(std::string name, std::function<void()> fn) {
  MutexLock lock(&mu_);
  items_.push_back(Item{std::move(name), std::move(fn)});
}

size_t CleanupStack::size() const {
  MutexLock lock(&mu_);
  return items_.size();
}

void CleanupStack::Run() {
  std::exception_ptr first_fault;
  for (;;) {
    Item item;
    {
      MutexLock lock(&mu_);
      if (items_.empty()) {
        running_.clear();
        break;
      }
      item = std::move(items_.back());
      items_.pop_back();
      running_ = item.name;
    }
    try {
      // Called without mu_, so a clean-up may itself Push; the next turn then takes the new item
      // from the top.
      item.fn();
    } catch (...) {
      if (!first_fault) first_fault = std::current_exception();
    }
    MutexLock lock(&mu_);
    running_.clear();
  }
  if (first_fault) std::rethrow_exception(first_fault);
}

bool CleanupStack::RunWithDeadline(Duration deadline,
                                   std::function<void(std::string_view hanging)> on_expiry) {
  const TimePoint end = clock_->DeadlineAfter(deadline);
  {
    MutexLock lock(&mu_);
    done_ = false;
  }
  std::atomic<bool> expired{false};
  Task watchdog = StartTask("cleanup deadline", "base", [&] {
    std::string hanging;
    {
      MutexLock lock(&mu_);
      while (!done_) {
        // A false return counts as expiry only while done_ is still false, so clean-ups that
        // finish just as the deadline passes are not reported.
        if (!clock_->WaitUntil(&finished_, &mu_, end) && !done_) {
          expired = true;
          hanging = running_;
          break;
        }
      }
    }
    if (expired && on_expiry) on_expiry(hanging);
  });
  std::exception_ptr fault;
  try {
    Run();
  } catch (...) {
    fault = std::current_exception();
  }
  {
    MutexLock lock(&mu_);
    done_ = true;
    finished_.SignalAll();
  }
  // The watchdog's lambda refers to locals of this call, so it must end before they go, also when
  // a clean-up threw.
  watchdog.Join();
  if (fault) std::rethrow_exception(fault);
  return !expired;
}

}  // namespace base
