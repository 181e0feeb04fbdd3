// File: app/ui/tray/icon.h
//
// The tray icon's state: which state of the service it shows (the synthetic state, from the
// service's state and the lists that have arrived) and its opacity, dim (0.3) while stopped,
// full (1.0) while running, pulsing in 0.5 s halves while the service starts or stops. The
// fades themselves are the animator's (a Qt timer over pre-rendered pixmaps in the tray; a fake
// that completes on demand in tests).
//
//   app::ui::tray::StatusIcon icon(animator, log);
//   icon.updateSyntheticState(app::ui::tray::SyntheticState({...}));
//
// One pulse chain at most: a pulse that starts again while the half of a settling pulse is
// still in flight continues that chain instead of starting a second one beside it (two chains
// would fight over the opacity and flicker).
//
// Contract: main thread only; the animator calls the completion of each fade once, later (never
// from inside FadeTo).
#ifndef TAMS_APP_UI_TRAY_ICON_H_
#define TAMS_APP_UI_TRAY_ICON_H_

#include <functional>
#include <string>

#include "app/state/errors/errors.h"

namespace app::ui::tray {

using state::VmState;

inline constexpr double kDimOpacity = 0.3;
inline constexpr double kFullOpacity = 1.0;
inline constexpr int kPulseHalfMs = 500;

struct SyntheticInput {
  bool isVmRestarting = false;
  VmState state = VmState::stopped;
  bool machinesKnown = false;  // the machine list has arrived
  bool dockerKnown = false;    // the Docker container list has arrived
  bool dockerRunning = false;  // the Docker machine is running or starting
};

// starting during a restart, and while running but a list the icon waits for is missing;
// otherwise the service's own state.
VmState SyntheticState(const SyntheticInput& in);

class IconAnimator {
 public:
  virtual ~IconAnimator() = default;
  // Sets the opacity at once (stopping nothing: a fade in flight goes on).
  virtual void SetOpacity(double opacity) = 0;
  // Fades to `opacity` over kPulseHalfMs, then calls `done`.
  virtual void FadeTo(double opacity, std::function<void()> done) = 0;
};

class StatusIcon {
 public:
  StatusIcon(IconAnimator& animator, std::function<void(const std::string&)> log);
  StatusIcon(const StatusIcon&) = delete;
  StatusIcon& operator=(const StatusIcon&) = delete;

  // Applies a newly computed synthetic state; an unchanged one does nothing.
  void updateSyntheticState(VmState s);

  VmState lastSyntheticVmState() const { return last_; }
  bool isAnimating() const { return isAnimating_; }
  bool lastTargetIsActive() const { return lastTargetIsActive_; }
  bool fadeInFlight() const { return inFlight_; }

 private:
  void animateStatusIcon(bool towardDim);

  IconAnimator& animator_;
  std::function<void(const std::string&)> log_;
  VmState last_ = VmState::stopped;
  bool isAnimating_ = false;
  bool lastTargetIsActive_ = false;
  bool inFlight_ = false;  // a half of the chain is fading now
};

}  // namespace app::ui::tray

#endif  // TAMS_APP_UI_TRAY_ICON_H_
