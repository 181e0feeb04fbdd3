#include "app/settings/onboarding/onboarding.h"

#include <optional>

#include "app/settings/panes/panes.h"

namespace app::onboarding {

ModeOutcome ChooseMode(Mode m) {
  switch (m) {
    case Mode::docker:
      return {.tab = "docker", .finish = true, .enableK8s = false};
    case Mode::kubernetes:
      return {.tab = "k8s-pods", .finish = true, .enableK8s = true};
    case Mode::linux_:
      return {.tab = "machines", .finish = false, .enableK8s = false};
  }
  return {};
}

base::Status FinishOnboarding(prefs::Store& store) {
  TAMS_RETURN_IF_ERROR(store.Set(prefs::kOnboardingCompleted, true));
  return store.Set(prefs::kGlobalShowMenubarExtra, true);
}

exec::Task<void> EnableK8sWhenConfigured(vm::VmViewModel* vm) {
  auto configured =
      vm->config.WaitFor([](const std::optional<wire::VmConfig>& c) { return c.has_value(); });
  co_await std::move(configured);
  auto enabling = vm->setK8sEnabled(true, true);
  co_await std::move(enabling);
}

exec::Task<void> CreateFirstMachine(vm::VmViewModel* vm, machineforms::CreateParams params) {
  auto running = vm->waitForState(state::VmState::running);
  co_await std::move(running);
  if (std::optional<machines::ContainerRecord> docker = settings::DockerMachine(*vm->containers)) {
    // A failed stop is shown by the view model; the machine is asked for all the same.
    auto stopping = vm->stopContainer(*docker);
    co_await std::move(stopping);
  }
  auto creating = vm->createContainer(params.name, params.distro, params.version, params.arch);
  vm::RpcStatus r = co_await std::move(creating);
  if (!r) vm->setError(state::VmError::containerCreateError(state::Cause::Rpc(r.error().text)));
}

}  // namespace app::onboarding
