/*
 * Reduces the service state and the lists still missing to one state, then turns that state into
 * the icon's opacity. updateSyntheticState sets the target and the pulse flag, while
 * animateStatusIcon runs a chain of fades whose completion reads both and either settles or starts
 * the opposite half.
 */
#include "app/ui/tray/icon.h"

#include <utility>

namespace app::ui::tray {

VmState SyntheticState(const SyntheticInput& in) {
  if (in.isVmRestarting) return VmState::starting;
  if (in.state == VmState::running) {
    if (!in.machinesKnown) return VmState::starting;
    // The Docker list is waited for only while Docker runs: with dockerRunning false, an unknown
    // list still gives running.
    if (!in.dockerKnown && in.dockerRunning) return VmState::starting;
    return VmState::running;
  }
  return in.state;
}

StatusIcon::StatusIcon(IconAnimator& animator, std::function<void(const std::string&)> log)
    : animator_(animator), log_(std::move(log)) {
  animator_.SetOpacity(kDimOpacity);
}

void StatusIcon::updateSyntheticState(VmState s) {
  if (s == last_) return;
  if (log_) log_("synthetic state -> " + std::string(state::VmStateName(s)));
  switch (s) {
    case VmState::stopped:
    case VmState::running:
      lastTargetIsActive_ = s == VmState::running;
      // A fade in flight settles the pulse itself when it ends.
      if (!isAnimating_ && !inFlight_) {
        animator_.SetOpacity(lastTargetIsActive_ ? kFullOpacity : kDimOpacity);
      }
      isAnimating_ = false;
      break;
    case VmState::stopping:
    case VmState::spawning:
    case VmState::starting:
      lastTargetIsActive_ = s != VmState::stopping;
      if (!isAnimating_) {
        isAnimating_ = true;
        if (!inFlight_) animateStatusIcon(true);
      }
      break;
  }
  last_ = s;
}

void StatusIcon::animateStatusIcon(bool towardDim) {
  const double x = towardDim ? kDimOpacity : kFullOpacity;
  inFlight_ = true;
  animator_.FadeTo(x, [this, towardDim, x] {
    inFlight_ = false;
    // The chain may end at 1.0 with an active target or at 0.3 with an inactive one; otherwise one
    // more half follows.
    const bool settled = (x == kFullOpacity) == lastTargetIsActive_;
    if (!isAnimating_ && settled) {
      animator_.SetOpacity(lastTargetIsActive_ ? kFullOpacity : kDimOpacity);
      return;
    }
    animateStatusIcon(!towardDim);
  });
}

}  // namespace app::ui::tray
