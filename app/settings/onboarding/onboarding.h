// File: app/settings/onboarding/onboarding.h
//
// The first-run flow's decisions without the toolkit: its three steps and their moves, what each
// choice of the mode page stores, the end of the flow in the preferences, and the two tasks that
// outlive the window (switching Kubernetes on once the service has a configuration; making the
// first Linux machine once the service runs).
//
//   OnboardingFlow flow;                        // welcome
//   flow.next();                                // mode
//   ModeOutcome o = ChooseMode(Mode::linux_);   // tab "machines", go on to create
//   EnableK8sWhenConfigured(vm).Detach();       // the Kubernetes choice
//   CreateFirstMachine(vm, params).Detach();    // Create, then FinishOnboarding(prefs)
//
// Thread safety: the executor's (main) thread.
#ifndef TAMS_APP_SETTINGS_ONBOARDING_ONBOARDING_H_
#define TAMS_APP_SETTINGS_ONBOARDING_ONBOARDING_H_

#include <cstdint>
#include <string>

#include "app/machines/forms/forms.h"
#include "app/shell/exec/task.h"
#include "app/shell/prefs/prefs.h"
#include "app/state/vm/vm.h"

namespace app::onboarding {

enum class OnboardingStep : uint8_t { welcome, mode, create };

class OnboardingFlow {
 public:
  OnboardingStep step() const { return step_; }
  // Next of the welcome page.
  void next() {
    if (step_ == OnboardingStep::welcome) step_ = OnboardingStep::mode;
  }
  // The Linux tile.
  void create() {
    if (step_ == OnboardingStep::mode) step_ = OnboardingStep::create;
  }
  // Back: create -> mode -> welcome; welcome stays.
  void back() {
    if (step_ == OnboardingStep::create) {
      step_ = OnboardingStep::mode;
    } else {
      step_ = OnboardingStep::welcome;
    }
  }

 private:
  OnboardingStep step_ = OnboardingStep::welcome;
};

enum class Mode : uint8_t { docker, kubernetes, linux_ };

struct ModeOutcome {
  std::string tab;         // the main window's tab to store in root_selectedTab
  bool finish = false;     // the flow ends now
  bool enableK8s = false;  // start EnableK8sWhenConfigured
  bool operator==(const ModeOutcome&) const = default;
};
ModeOutcome ChooseMode(Mode m);

// The flow is done: onboardingCompleted, then global_showMenubarExtra, both true.
base::Status FinishOnboarding(prefs::Store& store);

// Waits for the service's first configuration, then switches Kubernetes on (forced: the
// Docker machine restarts even when the configuration has it on already).
exec::Task<void> EnableK8sWhenConfigured(vm::VmViewModel* vm);

// Waits until the service runs, stops the built-in Docker machine when it is listed, then asks
// for the machine; a failed request shows as containerCreateError.
exec::Task<void> CreateFirstMachine(vm::VmViewModel* vm, machineforms::CreateParams params);

}  // namespace app::onboarding

#endif  // TAMS_APP_SETTINGS_ONBOARDING_ONBOARDING_H_
