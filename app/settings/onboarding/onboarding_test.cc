// The first-run flow without a display: its moves, the choices' outcomes, the preferences at
// its end, and the two background tasks over the real view model with scripted ports.
#include "app/settings/onboarding/onboarding.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "app/ui/qt/fixture.h"

namespace app::onboarding {
namespace {

using machines::ContainerRecord;
using machines::ContainerState;
using state::VmState;
using namespace std::chrono_literals;

TEST(OnboardingFlow, Moves) {
  OnboardingFlow f;
  f.back();
  EXPECT_EQ(f.step(), OnboardingStep::welcome);
  f.create();  // only from the mode page
  EXPECT_EQ(f.step(), OnboardingStep::welcome);
  f.next();
  EXPECT_EQ(f.step(), OnboardingStep::mode);
  f.create();
  EXPECT_EQ(f.step(), OnboardingStep::create);
  f.back();
  EXPECT_EQ(f.step(), OnboardingStep::mode);
  f.back();
  EXPECT_EQ(f.step(), OnboardingStep::welcome);
}

TEST(OnboardingFlow, ChoicesDecideTabAndEnd) {
  EXPECT_EQ(ChooseMode(Mode::docker), (ModeOutcome{"docker", true, false}));
  EXPECT_EQ(ChooseMode(Mode::kubernetes), (ModeOutcome{"k8s-pods", true, true}));
  EXPECT_EQ(ChooseMode(Mode::linux_), (ModeOutcome{"machines", false, false}));
}

class Tasks : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/onboardingtest-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fx_ = std::make_unique<ui::Fixture>(main_, dir_);
    vm_ = std::make_unique<vm::VmViewModel>(fx_->Deps());
    fx_->Attach(vm_.get());
  }
  void TearDown() override {
    vm_.reset();
    fx_.reset();
    (void)system(("rm -rf '" + dir_ + "'").c_str());
  }
  bool RunUntil(const std::function<bool()>& done) { return main_.RunUntil(done, 5s); }
  static ContainerRecord Docker(ContainerState s) {
    ContainerRecord r;
    r.id = vm::kDockerMachineId;
    r.name = "docker";
    r.builtin = true;
    r.state = s;
    return r;
  }

  exec::ManualExecutor main_;
  std::string dir_;
  std::unique_ptr<ui::Fixture> fx_;
  std::unique_ptr<vm::VmViewModel> vm_;
};

TEST_F(Tasks, FinishSetsBothKeys) {
  auto s = prefs::Store::Open(main_, dir_ + "/settings.json");
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->Set(prefs::kGlobalShowMenubarExtra, false));
  ASSERT_TRUE(FinishOnboarding(**s));
  EXPECT_TRUE((*s)->Get(prefs::kOnboardingCompleted));
  EXPECT_TRUE((*s)->Get(prefs::kGlobalShowMenubarExtra));
}

TEST_F(Tasks, FirstMachineWaitsForRunningAndStopsDockerFirst) {
  machineforms::NewMachineForm form;
  form.shown(std::nullopt);
  auto params = form.commit();
  ASSERT_TRUE(params.has_value());
  CreateFirstMachine(vm_.get(), *params).Detach();
  main_.RunUntilIdle();
  EXPECT_EQ(fx_->Count("Create"), 0);  // the service is not running yet
  fx_->SendReady();
  fx_->SendMachines({Docker(ContainerState::running)});
  ASSERT_TRUE(RunUntil([&] { return fx_->Count("Create") == 1; }));
  std::vector<std::string> order;
  for (const std::string& c : fx_->calls()) {
    if (c == "ContainerStop" || c == "Create") order.push_back(c);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"ContainerStop", "Create"}));
  EXPECT_EQ(*params, (machineforms::CreateParams{"debian", "debian", "trixie", "amd64"}));
  EXPECT_FALSE(*vm_->error);
}

TEST_F(Tasks, AFailedDockerStopStillCreatesAndAFailedCreateShows) {
  struct Case {
    std::string failing;
    state::VmError::Case shown;
  };
  for (const Case& c : {Case{"ContainerStop", state::VmError::Case::containerStopError},
                        Case{"Create", state::VmError::Case::containerCreateError}}) {
    SCOPED_TRACE(c.failing);
    TearDown();
    SetUp();
    fx_->failing.insert(c.failing);
    CreateFirstMachine(vm_.get(), {"debian", "debian", "trixie", "amd64"}).Detach();
    fx_->SendReady();
    fx_->SendMachines({Docker(ContainerState::running)});
    ASSERT_TRUE(RunUntil([&] { return fx_->Count("Create") == 1; }));
    EXPECT_EQ(fx_->Count("ContainerStop"), 1);
    ASSERT_TRUE(RunUntil([&] { return vm_->error->has_value(); }));
    EXPECT_EQ((*vm_->error)->kind(), c.shown);
  }
}

TEST_F(Tasks, KubernetesWaitsForAConfigurationAndIsForced) {
  EnableK8sWhenConfigured(vm_.get()).Detach();
  main_.RunUntilIdle();
  EXPECT_EQ(fx_->Count("SetConfig"), 0);
  wire::VmConfig c;
  c.k8sEnable = true;  // already on: still stored and the Docker machine restarted
  fx_->SendReady(c);
  fx_->SendMachines({Docker(ContainerState::running)});
  ASSERT_TRUE(RunUntil([&] { return fx_->Count("ContainerRestart") == 1; }));
  EXPECT_EQ(fx_->Count("SetConfig"), 1);
  EXPECT_TRUE(fx_->sentConfigs().back().k8sEnable);
}

}  // namespace
}  // namespace app::onboarding
