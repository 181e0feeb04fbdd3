/*
 * Drives a pair of cancellable deadlines, one for reads and one for writes, by scheduling one-shot
 * timers that fire shared signals. The public setters lock the mutex and go through one helper,
 * which retires the old timer, swaps a spent signal and then fires at once or schedules again. A
 * waiter keeps its own reference to the signal it sampled, so a swap does not reach it.
 */
#include "vodu/vnet/stackconn/deadline.h"

#include <chrono>
#include <utility>

namespace vodu::vnet::stackconn {

deadlineTimer::deadlineTimer(pkg::tcpip::Clock* clock)
    : clock_(clock),
      readCancelCh_(std::make_shared<CancelSignal>()),
      writeCancelCh_(std::make_shared<CancelSignal>()) {}

deadlineTimer::~deadlineTimer() {
  base::MutexLock l(&mu_);
  // The callback captures only the signal, not this object, so one that Stop is too late for can
  // still finish after destruction.
  if (readTimer_) readTimer_->Stop();
  if (writeTimer_) writeTimer_->Stop();
}

void deadlineTimer::setDeadline(std::shared_ptr<CancelSignal>* cancel_ch,
                                std::shared_ptr<pkg::tcpip::Timer>* timer, base::http::Deadline d) {
  if (*timer) {
    // A timer that could not be stopped has fired or is firing its signal: that signal is spent.
    if (!(*timer)->Stop()) *cancel_ch = std::make_shared<CancelSignal>();
    timer->reset();
  }
  // Catches a signal fired directly by the branch below, which leaves no timer for the check above
  // to find.
  if ((*cancel_ch)->Fired()) *cancel_ch = std::make_shared<CancelSignal>();
  if (d.is_none()) return;
  const auto left =
      std::chrono::duration_cast<pkg::tcpip::Duration>(d.at() - base::http::Deadline::Clock::now());
  if (left <= pkg::tcpip::Duration(0)) {
    (*cancel_ch)->Fire();
    return;
  }
  *timer = clock_->AfterFunc(left, [sig = *cancel_ch] { sig->Fire(); });
}

void deadlineTimer::SetDeadline(base::http::Deadline d) {
  base::MutexLock l(&mu_);
  setDeadline(&readCancelCh_, &readTimer_, d);
  setDeadline(&writeCancelCh_, &writeTimer_, d);
}

void deadlineTimer::SetReadDeadline(base::http::Deadline d) {
  base::MutexLock l(&mu_);
  setDeadline(&readCancelCh_, &readTimer_, d);
}

void deadlineTimer::SetWriteDeadline(base::http::Deadline d) {
  base::MutexLock l(&mu_);
  setDeadline(&writeCancelCh_, &writeTimer_, d);
}

std::shared_ptr<CancelSignal> deadlineTimer::readCancel() const {
  base::MutexLock l(&mu_);
  return readCancelCh_;
}

std::shared_ptr<CancelSignal> deadlineTimer::writeCancel() const {
  base::MutexLock l(&mu_);
  return writeCancelCh_;
}

}  // namespace vodu::vnet::stackconn
