// File: app/settings/qt/reports.h
//
// The windows' contents of the diagnostic report ("diagreport", "bugreport"), the feedback
// ("feedback") and the Docker migration ("docker/migration") scenes.
//
//   auto* v = new app::settings::DiagReportView({.tamsctl = loc.cliExe, .bugReport = false});
//   auto* f = new app::settings::FeedbackView({.apiBase = base});
//   auto* m = new app::settings::MigrationView({.tamsctl = loc.cliExe, .vm = vm, .prefs = store});
//
// The tool runs as a child with its standard output and standard error in one pipe; the child
// and what follows its end (the bug page, the captured migration error) belong to a job that
// outlives the window, so closing the window never stops the tool.
//
// A window opened from outside the application (`fromOutside`) waits for a click on its
// button before it uploads a report or starts a migration. The migration asks "Replace
// existing data?" when the system holds Docker data or does not know (the engine is stopped).
//
// Contract: the GUI thread.
#ifndef TAMS_APP_SETTINGS_QT_REPORTS_H_
#define TAMS_APP_SETTINGS_QT_REPORTS_H_

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "app/settings/reports/reports.h"
#include "app/shell/prefs/prefs.h"
#include "app/state/vm/vm.h"

class QLabel;
class QLineEdit;
class QNetworkAccessManager;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace app::settings {

struct DiagReportEnv {
  std::string tamsctl;
  bool bugReport = false;
  bool fromOutside = false;
  std::function<void(const std::string& url)> openWebUrl;
};

class DiagReportView : public QWidget {
  Q_OBJECT
 public:
  explicit DiagReportView(DiagReportEnv env, QWidget* parent = nullptr);
  reports::DiagState state() const { return state_; }
  // Runs the tool (the start button's action when opened from outside).
  void start();

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void present(const reports::DiagOutcome& o);
  DiagReportEnv env_;
  reports::DiagState state_ = reports::DiagState::loading;
  bool started_ = false;
  QStackedWidget* pages_;
  QLabel* errorText_;
  QPushButton* startButton_ = nullptr;
};

struct FeedbackEnv {
  std::string apiBase;  // the web API's base address; its origin takes the request
  std::function<void(const std::string&)> log;
};

class FeedbackView : public QWidget {
  Q_OBJECT
 public:
  explicit FeedbackView(FeedbackEnv env, QWidget* parent = nullptr);
  ~FeedbackView() override;
  void send();
  bool sending() const { return inProgress_; }

 private:
  void render();
  FeedbackEnv env_;
  QNetworkAccessManager* net_;
  QPlainTextEdit* text_;
  QLineEdit* email_;
  QLabel* error_;
  QPushButton* send_;
  QWidget* form_;
  QWidget* busy_;
  bool inProgress_ = false;
};

struct MigrationEnv {
  std::string tamsctl;
  vm::VmViewModel* vm = nullptr;
  prefs::Store* prefs = nullptr;
  bool fromOutside = false;
  std::function<void(const state::VmError&)> capture;  // the crash client's captured error
  std::function<void(const std::string&)> log;
};

class MigrationJob;

class MigrationView : public QWidget {
  Q_OBJECT
 public:
  explicit MigrationView(MigrationEnv env, QWidget* parent = nullptr);
  ~MigrationView() override;
  void start();
  const reports::MigrationRun* run() const;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void decide();
  void render();
  void finished();
  void closeLater(int ms);
  MigrationEnv env_;
  bool decided_ = false;
  bool broughtForward_ = false;
  QPointer<MigrationJob> job_;
  QLabel* status_;
  QProgressBar* bar_;
  QPushButton* startButton_;
};

}  // namespace app::settings

#endif  // TAMS_APP_SETTINGS_QT_REPORTS_H_
