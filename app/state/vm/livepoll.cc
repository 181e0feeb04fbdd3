// File: app/state/vm/livepoll.cc
#include "app/state/vm/livepoll.h"

#include <algorithm>

namespace app::vm {

void LivePoll::serviceAnswered(Clock::time_point now) {
  // Only the first answer starts the quiet time: answers to our own polls are no events.
  if (!lastHeard_) lastHeard_ = now;
}

void LivePoll::eventArrived(Clock::time_point now) {
  lastHeard_ = now;
  polling_ = false;
  announced_ = false;
}

void LivePoll::serviceGone() {
  lastHeard_.reset();
  polling_ = false;
  announced_ = false;
}

LivePoll::Due LivePoll::due(Clock::time_point now) {
  Due d;
  if (!lastHeard_) return d;
  if (!polling_) {
    if (now - *lastHeard_ < opt_.quiet) return d;
    polling_ = true;
    nextStatus_ = now;
    nextLists_ = now;
  }
  if (!announced_) {
    announced_ = true;
    d.announce = true;
  }
  if (now >= nextStatus_) {
    d.status = true;
    nextStatus_ = now + opt_.statusEvery;
  }
  if (now >= nextLists_) {
    d.lists = true;
    nextLists_ = now + opt_.listsEvery;
  }
  return d;
}

LivePoll::Clock::duration LivePoll::nextCheckIn(Clock::time_point now) const {
  if (!lastHeard_) return opt_.statusEvery;
  if (!polling_) return std::max(Clock::duration::zero(), *lastHeard_ + opt_.quiet - now);
  return std::max(Clock::duration::zero(), std::min(nextStatus_, nextLists_) - now);
}

std::string LivePoll::OffText(const std::string& reason) {
  std::string s = "Live updates are off: ";
  s += reason.empty() ? "no updates arrive from the service on this session bus" : reason;
  s += "; checking the service every few seconds instead";
  return s;
}

}  // namespace app::vm
