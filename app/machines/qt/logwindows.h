// File: app/machines/qt/logwindows.h
//
// The Docker log windows: the content of one stream (the container by id or by the name it was
// last found under, or a compose project, else "Container Removed"), the container log window
// and the compose log window with its sidebar of services, and the toolbar the log windows
// share (Copy: Ctrl+Shift+C, Clear: Ctrl+K, Search: the find bar).
//
//   app::logsqt::LogWindowEnv env{.main = &main, .vm = &vm, .dockerExe = loc.dockerExe, ...};
//   app::logsqt::FillContainerLogsWindow(window, containerId, env);   // a QMainWindow of its own
//
// A stream runs while its content shows it: it starts when the container is listed (again: a
// continuation with the "restarted" separator and "--since="), ends when the container goes
// or the service stops, and a stream that ended by itself restarts once its container runs.
// Until the content can be shown a window shows the state in its way, as the main window's
// pages do: the service's progress or "Service Not Running" with "Start", then "Docker
// Disabled" (or, for a pod, "Kubernetes Disabled") with "Turn On", or "Loading".
//
// Contract: GUI thread only.
#ifndef TAMS_APP_MACHINES_QT_LOGWINDOWS_H_
#define TAMS_APP_MACHINES_QT_LOGWINDOWS_H_

#include <QStackedWidget>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/machines/logstream/dockerlogs.h"
#include "app/machines/logstream/logstream.h"
#include "app/machines/qt/logsview.h"
#include "app/shell/actiontracker/actiontracker.h"
#include "app/shell/exec/published.h"
#include "app/state/vm/vm.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QMainWindow;
class QPushButton;

namespace app::logsqt {

struct LogWindowEnv {
  exec::Executor* main = nullptr;
  vm::VmViewModel* vm = nullptr;
  std::string dockerExe;     // xbin/docker
  std::string composeExe;    // xbin/docker-compose
  std::string kubectlExe;    // xbin/kubectl
  std::string dockerSocket;  // the service's docker.sock
  std::function<void(const std::string&)> log;
  // The busy marks "Turn On" runs under, shared with the main window; unset: the content
  // keeps its own.
  actiontracker::ActionTracker* tracker = nullptr;
};

// What a log window shows while its content cannot be: the service's progress, "Service Not
// Running" with "Start", the disabled state with "Turn On" (Return presses the button shown).
class LogStateViews {
 public:
  LogStateViews(QStackedWidget* stack, const char* disabledTitle, const char* disabledSymbol);
  void showProgress(const std::string& label);
  void showNotRunning();
  void showDisabled(bool busy);
  void setTurnOnBusy(bool busy);

  QWidget* progress = nullptr;
  QLabel* label = nullptr;
  QWidget* notRunning = nullptr;
  QPushButton* start = nullptr;
  QWidget* disabled = nullptr;
  QPushButton* turnOn = nullptr;

 private:
  QStackedWidget* stack_;
};

// The find bar under a log view.
class FindBar : public QWidget {
  Q_OBJECT
 public:
  explicit FindBar(LogsTextView* view, QWidget* parent = nullptr);
  void open();
  QLineEdit* field() const { return field_; }

 private:
  void find(bool backward, bool again = true);
  LogsTextView* view_;
  QLineEdit* field_;
};

// One Docker log stream with its placeholder.
class DockerLogsContent : public QStackedWidget {
  Q_OBJECT
 public:
  DockerLogsContent(LogWindowEnv env, std::optional<actiontracker::DockerContainerId> cid,
                    bool standalone, QWidget* parent = nullptr);
  ~DockerLogsContent() override;

  // The compose window's service choice for "All".
  void setComposeServices(std::vector<std::string> extraArgs, bool allDisabled);

  // The window's commands.
  void copyAll();
  void clear();
  void search();

  logs::LogsViewModel* model() const { return model_.get(); }
  LogsTextView* view() const { return view_; }
  QWidget* removedView() const { return removed_; }
  QLabel* stateLabel() const { return states_->label; }
  const LogStateViews& states() const { return *states_; }
  FindBar* findBar() const { return find_; }
  const logs::DockerLogsChoice& choice() const { return choice_; }

 private:
  void update();
  void turnOn();

  LogWindowEnv env_;
  std::unique_ptr<actiontracker::ActionTracker> ownTracker_;
  std::optional<machines::ContainerRecord> dockerMachine_;  // as the wrapper's choice saw it
  std::optional<actiontracker::DockerContainerId> cid_;
  bool standalone_;
  std::vector<std::string> extraArgs_;
  bool allDisabled_ = false;
  logs::RealLauncher launcher_;
  std::unique_ptr<logs::LogsViewModel> model_;
  std::unique_ptr<LogStreamWatch> watch_;
  std::vector<exec::Subscription> subs_;
  bool updatePending_ = false;
  bool showing_ = false;  // the stream is shown (running or ended by itself)
  logs::DockerLogsChoice choice_;

  std::unique_ptr<LogStateViews> states_;
  QWidget* removed_ = nullptr;
  QWidget* logs_ = nullptr;
  LogsTextView* view_ = nullptr;
  FindBar* find_ = nullptr;
};

// The log stream of one pod (kubectl through the "tamsider" context), or "Pod Removed".
class PodLogsContent : public QStackedWidget {
  Q_OBJECT
 public:
  PodLogsContent(LogWindowEnv env, std::optional<k8s::K8SResourceId> pod,
                 QWidget* parent = nullptr);
  ~PodLogsContent() override;

  void copyAll();
  void clear();
  void search();

  logs::LogsViewModel* model() const { return model_.get(); }
  LogsTextView* view() const { return view_; }
  QWidget* removedView() const { return removed_; }
  QLabel* stateLabel() const { return states_->label; }
  const LogStateViews& states() const { return *states_; }
  FindBar* findBar() const { return find_; }

 private:
  void update();

  LogWindowEnv env_;
  std::unique_ptr<actiontracker::ActionTracker> ownTracker_;
  std::optional<k8s::K8SResourceId> pod_;
  logs::RealLauncher launcher_;
  std::unique_ptr<logs::LogsViewModel> model_;
  std::unique_ptr<LogStreamWatch> watch_;
  std::vector<exec::Subscription> subs_;
  bool updatePending_ = false;
  bool showing_ = false;
  std::unique_ptr<LogStateViews> states_;
  QWidget* removed_ = nullptr;
  QWidget* logs_ = nullptr;
  LogsTextView* view_ = nullptr;
  FindBar* find_ = nullptr;
};

// The pod log window for the identity text "namespace/name" (empty or unparsable: "Pod
// Removed").
PodLogsContent* FillPodLogsWindow(QMainWindow* w, const std::string& namespaceAndName,
                                  const LogWindowEnv& env);

// Fills a window of its own with the container log window: the content and the toolbar.
DockerLogsContent* FillContainerLogsWindow(QMainWindow* w, const std::string& containerId,
                                           const LogWindowEnv& env);

// The compose log window: the sidebar ("All", the services with "Show in All") and the
// selected entry's content.
class ComposeLogsPage : public QWidget {
  Q_OBJECT
 public:
  ComposeLogsPage(LogWindowEnv env, std::string project, QMainWindow* window,
                  std::string selection = "all");

  QListWidget* sidebar() const { return sidebar_; }
  DockerLogsContent* content() const { return content_; }
  const std::string& selection() const { return selection_; }
  void select(const std::string& tag);
  // "Show in All" of a service, by display name.
  void setShownInAll(const std::string& service, bool shown);

 private:
  void rebuild();
  void applyServices();
  std::vector<std::string> childNames() const;

  LogWindowEnv env_;
  std::string project_;
  QMainWindow* window_;
  std::vector<docker::DKContainer> children_;
  std::set<std::string> disabled_;
  std::string selection_ = "all";
  exec::Subscription sub_;
  QListWidget* sidebar_;
  QStackedWidget* stack_;
  QWidget* placeholder_;
  DockerLogsContent* content_ = nullptr;
  bool building_ = false;
};

ComposeLogsPage* FillComposeLogsWindow(QMainWindow* w, const std::string& project,
                                       const LogWindowEnv& env);

}  // namespace app::logsqt

#endif  // TAMS_APP_MACHINES_QT_LOGWINDOWS_H_
