/*
 * Implements one-shot wake-ups and the dial context built on them. A context's end, by Cancel or
 * by its timer, goes through State::End, which records the first reason and then fires the signal.
 */
#include "vodu/vnet/stackconn/cancel.h"

#include <algorithm>

#include "vodu/util/timeout.h"
#include "vodu/vnet/stackconn/errors.h"

namespace vodu::vnet::stackconn {

void CancelSignal::Fire() {
  base::MutexLock l(&mu_);
  if (fired_) return;
  fired_ = true;
  for (Waiter* w : waiters_) w->Wake();
  waiters_.clear();
}

bool CancelSignal::Fired() const {
  base::MutexLock l(&mu_);
  return fired_;
}

bool CancelSignal::AddWaiter(Waiter* w) {
  base::MutexLock l(&mu_);
  // Checked under the lock Fire holds, so a waiter is either woken by Fire or refused here.
  if (fired_) return false;
  waiters_.push_back(w);
  return true;
}

void CancelSignal::RemoveWaiter(Waiter* w) {
  base::MutexLock l(&mu_);
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
}

void Context::State::End(const base::ErrorTag& why) {
  {
    base::MutexLock l(&mu);
    if (err) return;
    err.emplace(why);
  }
  // The error is stored first, so whoever this wakes finds Err set.
  done.Fire();
}

Context::Context() : state_(std::make_shared<State>()) {}

Context::Context(pkg::tcpip::Clock* clock, pkg::tcpip::Duration timeout) : Context() {
  if (timeout <= pkg::tcpip::Duration(0)) {
    state_->End(util::kErrDeadlineExceeded);
    return;
  }
  // The timer holds only a weak reference, so a late callback finds no state and does nothing.
  std::weak_ptr<State> weak = state_;
  timer_ = clock->AfterFunc(timeout, [weak] {
    if (auto s = weak.lock()) s->End(util::kErrDeadlineExceeded);
  });
}

Context::~Context() {
  if (timer_) timer_->Stop();
}

void Context::Cancel() { state_->End(kErrContextCanceled); }

std::optional<base::Error> Context::Err() const {
  base::MutexLock l(&state_->mu);
  return state_->err;
}

}  // namespace vodu::vnet::stackconn
