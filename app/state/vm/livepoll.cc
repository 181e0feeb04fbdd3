// File: app/state/vm/livepoll.cc
#include "app/state/vm/livepoll.h"

#include <algorithm>

namespace app::vm {

void LivePoll::serviceAnswered(Clock::time_point sent) {
  if (polling_ || probe_) return;
  if (lastEvent_ && *lastEvent_ >= sent) return;  // its event came first: the events flow
  probe_ = sent;
}

void LivePoll::eventArrived(Clock::time_point now) {
  lastEvent_ = now;
  probe_.reset();
  polling_ = false;
  announced_ = false;
}

void LivePoll::serviceGone() {
  probe_.reset();
  polling_ = false;
  announced_ = false;
}

void LivePoll::resume(Clock::time_point now) {
  probe_.reset();
  polling_ = true;
  announced_ = true;
  nextStatus_ = now;
  nextLists_ = now;
}

LivePoll::Due LivePoll::due(Clock::time_point now) {
  Due d;
  if (!polling_) {
    if (!probe_ || now - *probe_ < opt_.quiet) return d;
    probe_.reset();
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
  if (polling_) return std::max(Clock::duration::zero(), std::min(nextStatus_, nextLists_) - now);
  if (probe_) return std::max(Clock::duration::zero(), *probe_ + opt_.quiet - now);
  return opt_.statusEvery;
}

std::string LivePoll::OffText(const std::string& reason) {
  std::string s = "Live updates are off: ";
  s += reason.empty() ? "no updates arrive from the service on this session bus" : reason;
  s += "; checking the service every few seconds instead";
  return s;
}

}  // namespace app::vm
