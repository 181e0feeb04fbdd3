// File: vodu/util/timeout.h
//
// `WithTimeout`: runs work in a new task and waits until it finishes or a time span has passed.
//
//   base::Result<int> r = vodu::util::WithTimeout<int>(std::chrono::seconds(10), [&] {
//     return TakeLock();   // base::Result<int>
//   });
//   // r.error().Is(vodu::util::kErrDeadlineExceeded) after 10 s
//
// Contract: finished in time gives the work's value or error; time over gives the error
// "context deadline exceeded" (tag kErrDeadlineExceeded) while the work keeps running on its
// task and its later result is dropped, or, when `on_late` is given, handed to `on_late` on the
// work's task (a result that owns something, such as an open device, must not just vanish).
// Exactly one of the two receives the result. The work must own (or share) what it uses.
// The wait is measured on `clock` (a FakeClock in tests).
//
// Thread safety: any thread.
#ifndef TAMS_VODU_UTIL_TIMEOUT_H_
#define TAMS_VODU_UTIL_TIMEOUT_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task.h"

namespace vodu::util {

inline constexpr base::ErrorTag kErrDeadlineExceeded{"context deadline exceeded",
                                                     base::ErrorKind::kTimeout};

template <class T>
base::Result<T> WithTimeout(base::Duration limit, std::function<base::Result<T>()> work,
                            base::Clock* clock = base::Clock::Real(),
                            std::string name = "with timeout",
                            std::function<void(base::Result<T>)> on_late = nullptr) {
  struct Shared {
    base::Mutex mu;
    base::CondVar cv;
    std::optional<base::Result<T>> result;
    bool abandoned = false;  // the caller returned the deadline error
  };
  auto shared = std::make_shared<Shared>();
  base::TimePoint deadline = clock->DeadlineAfter(limit);
  base::Go(std::move(name), "vodu/util",
           [shared, work = std::move(work), on_late = std::move(on_late)] {
             base::Result<T> r = work();
             {
               base::MutexLock lock(&shared->mu);
               if (!shared->abandoned) {
                 shared->result.emplace(std::move(r));
                 shared->cv.SignalAll();
                 return;
               }
             }
             if (on_late) on_late(std::move(r));
           });
  base::MutexLock lock(&shared->mu);
  while (!shared->result) {
    if (!clock->WaitUntil(&shared->cv, &shared->mu, deadline) && !shared->result) {
      shared->abandoned = true;
      return base::Error(kErrDeadlineExceeded);
    }
  }
  return std::move(*shared->result);
}

// For work without a value.
inline base::Status WithTimeout(base::Duration limit, std::function<base::Status()> work,
                                base::Clock* clock = base::Clock::Real(),
                                std::string name = "with timeout") {
  auto r = WithTimeout<bool>(
      limit,
      [work = std::move(work)]() -> base::Result<bool> {
        base::Status st = work();
        if (!st) return st.error();
        return true;
      },
      clock, std::move(name));
  if (!r) return r.error();
  return base::Ok();
}

}  // namespace vodu::util

#endif  // TAMS_VODU_UTIL_TIMEOUT_H_
