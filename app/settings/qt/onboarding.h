// File: app/settings/qt/onboarding.h
//
// The first-run window's content: the welcome page, the choice between Docker, Kubernetes and
// Linux, and the form of the first Linux machine, one at a time in a fixed 725 x 550 frame.
// Finishing stores onboardingCompleted, closes the window, opens the main window and stores
// global_showMenubarExtra; closing the window early records nothing.
//
//   auto* view = new app::settings::OnboardingView({.main = &main, .vm = vm, .prefs = store,
//                                                   .openAppUrl = open});
//
// Where it departs from a plain reading of its rules: the icon is drawn still (no hue sweep).
//
// Contract: the executor's (GUI) thread.
#ifndef TAMS_APP_SETTINGS_QT_ONBOARDING_H_
#define TAMS_APP_SETTINGS_QT_ONBOARDING_H_

#include <QWidget>
#include <functional>
#include <string>

#include "app/machines/forms/forms.h"
#include "app/settings/onboarding/onboarding.h"
#include "app/shell/exec/executor.h"
#include "app/shell/prefs/prefs.h"
#include "app/state/vm/vm.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace app::ui {
class AppIconView;
}

namespace app::settings {

struct OnboardingEnv {
  exec::Executor* main = nullptr;
  vm::VmViewModel* vm = nullptr;
  prefs::Store* prefs = nullptr;
  std::function<void(const std::string& path)> openAppUrl;
  std::function<void(const std::string& url)> openWebUrl;
  std::function<void(const std::string&)> log;
};

class OnboardingView : public QWidget {
  Q_OBJECT
 public:
  explicit OnboardingView(OnboardingEnv env, QWidget* parent = nullptr);
  ~OnboardingView() override;
  onboarding::OnboardingStep step() const { return flow_.step(); }
  void choose(onboarding::Mode m);

 protected:
  // Return that no child took: the shown page's default action (Next, Create).
  void keyPressEvent(QKeyEvent* e) override;

 private:
  QWidget* welcomePage();
  QWidget* modePage();
  QWidget* createPage();
  void showStep();
  void resetForm();
  void renderForm();
  void createMachine();
  void finish();

  OnboardingEnv env_;
  onboarding::OnboardingFlow flow_;
  machineforms::NewMachineForm form_;
  QStackedWidget* pages_;
  QLineEdit* name_ = nullptr;
  QLabel* nameError_ = nullptr;
  ui::AppIconView* icon_ = nullptr;
  QComboBox* distro_ = nullptr;
  QLabel* reason_ = nullptr;
  QComboBox* version_ = nullptr;
  QPushButton* create_ = nullptr;
  bool rendering_ = false;
  std::vector<exec::Subscription> subs_;
};

}  // namespace app::settings

#endif  // TAMS_APP_SETTINGS_QT_ONBOARDING_H_
