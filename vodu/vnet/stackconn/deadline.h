// File: vodu/vnet/stackconn/deadline.h
//
// `deadlineTimer`: the read and write deadlines of one stack connection. Each direction has a
// cancel signal (cancel.h) that fires when its deadline passes, on a one-shot timer of the
// stack's clock, and that the direction's operations wait on beside the endpoint's events.
//
//   deadlineTimer dt(stack->GetClock());
//   dt.SetReadDeadline(Deadline::After(std::chrono::seconds(60)));
//   std::shared_ptr<CancelSignal> sig = dt.readCancel();   // an operation samples it once
//   dt.SetReadDeadline(Deadline::None());                  // no deadline any more
//
// Contract:
// - The time left is the deadline less the steady clock's now, taken when the deadline is set;
//   the timer then runs on the given clock (a FakeClock in tests, so 60 s pass in microseconds).
//   A deadline already passed fires the signal at once.
// - Moving a pending deadline keeps the same signal, so an operation already waiting sees the
//   new deadline; clearing it leaves that operation waiting without one. A signal that fired
//   (or whose timer could not be stopped any more) is replaced by a fresh one when the deadline
//   is set again.
// - Timers fire on the clock's timer threads and only fire a signal.
//
// Thread safety: every member may be called from any thread; `mu_` is held only to swap or read
// signals and timers, never while waiting.
#ifndef TAMS_VODU_VNET_STACKCONN_DEADLINE_H_
#define TAMS_VODU_VNET_STACKCONN_DEADLINE_H_

#include <memory>

#include "base/http/stream.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "pkg/tcpip/clock.h"
#include "vodu/vnet/stackconn/cancel.h"

namespace vodu::vnet::stackconn {

class deadlineTimer {
 public:
  // `clock` must outlive the timer.
  explicit deadlineTimer(pkg::tcpip::Clock* clock);
  ~deadlineTimer();
  deadlineTimer(const deadlineTimer&) = delete;
  deadlineTimer& operator=(const deadlineTimer&) = delete;

  void SetDeadline(base::http::Deadline d);
  void SetReadDeadline(base::http::Deadline d);
  void SetWriteDeadline(base::http::Deadline d);

  // The direction's current signal.
  std::shared_ptr<CancelSignal> readCancel() const;
  std::shared_ptr<CancelSignal> writeCancel() const;

 private:
  void setDeadline(std::shared_ptr<CancelSignal>* cancel_ch,
                   std::shared_ptr<pkg::tcpip::Timer>* timer, base::http::Deadline d)
      TAMS_REQUIRES(mu_);

  pkg::tcpip::Clock* const clock_;
  mutable base::Mutex mu_;
  std::shared_ptr<pkg::tcpip::Timer> readTimer_ TAMS_GUARDED_BY(mu_);
  std::shared_ptr<CancelSignal> readCancelCh_ TAMS_GUARDED_BY(mu_);
  std::shared_ptr<pkg::tcpip::Timer> writeTimer_ TAMS_GUARDED_BY(mu_);
  std::shared_ptr<CancelSignal> writeCancelCh_ TAMS_GUARDED_BY(mu_);
};

}  // namespace vodu::vnet::stackconn

#endif  // TAMS_VODU_VNET_STACKCONN_DEADLINE_H_
