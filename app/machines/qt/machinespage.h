// File: app/machines/qt/machinespage.h
//
// The Linux machines page on Qt: "Loading" until the first machine list, the list of the user's
// machines (one row each: distribution icon, name, version and architecture, the open-files and
// start-or-stop buttons, the context menu, the delete confirmation and the Rename sheet), or the
// empty state with "New Machine" (also the Return key) and "Go to Containers". The New Machine
// and Rename sheets are here too. Rows, menus and form rules come from app/machines/page and
// app/machines/forms; this file only draws them and forwards the user's input.
//
//   app::machines::qt::MachinesEnv env{.main = &main, .vm = &vm, .tracker = &tracker};
//   auto* page = new app::machines::qt::MachinesPage(env);
//   auto* sheet = new app::machines::qt::NewMachineSheet(&main, &vm, window);   // then open()
//
// Everything the page asks of the view model is posted to the executor as its own turn.
//
// Contract: GUI thread only.
#ifndef TAMS_APP_MACHINES_QT_MACHINESPAGE_H_
#define TAMS_APP_MACHINES_QT_MACHINESPAGE_H_

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QStackedWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/machines/forms/forms.h"
#include "app/machines/page/page.h"
#include "app/shell/actiontracker/actiontracker.h"
#include "app/shell/exec/executor.h"
#include "app/shell/exec/published.h"
#include "app/state/vm/vm.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPushButton;

namespace app::machines::qt {

using machines::ContainerRecord;

struct MachinesEnv {
  exec::Executor* main = nullptr;
  vm::VmViewModel* vm = nullptr;
  // The application's busy marks; null: the page keeps its own.
  actiontracker::ActionTracker* tracker = nullptr;
  // Opens the user's terminal with a shell in the machine; null: `tams -m NAME` in the
  // terminal chosen by app/shell/terminal.
  std::function<void(const ContainerRecord&)> openTerminal;
  // Shows the machine's folder of the shared files; null: the desktop's folder opener.
  std::function<void(const ContainerRecord&)> openFiles;
  // Stores the selected main-window tab ("Go to Containers" stores "docker").
  std::function<void(const std::string& tab)> selectTab;
  // Whether an Alt key is held (Delete without confirmation); null: the keyboard's state.
  std::function<bool()> altDown;
  std::function<void(const std::string&)> log;
};

class MachineRow;
class RenameSheet;

class MachinesPage : public QStackedWidget {
  Q_OBJECT
 public:
  explicit MachinesPage(MachinesEnv env, QWidget* parent = nullptr);
  ~MachinesPage() override;

  // For tests: the widgets as the user sees them.
  QWidget* loadingView() const { return loading_; }
  QListWidget* list() const { return list_; }
  QWidget* emptyView() const { return empty_; }
  QPushButton* newMachineButton() const { return newMachine_; }
  QPushButton* goToContainersButton() const { return goToContainers_; }
  MachineRow* rowOf(const std::string& id) const;
  QMessageBox* deleteBox() const { return deleteBox_; }
  RenameSheet* renameSheet() const { return renameSheet_; }
  const std::optional<std::string>& selection() const { return selection_; }
  // The row's context menu, made afresh (as a right click makes it).
  std::unique_ptr<QMenu> menuFor(const std::string& id);

  // What a row's button or menu entry runs.
  void run(const ContainerRecord& record, MachineAction action);

 private:
  void render();
  void confirmDelete(const ContainerRecord& record);
  void presentRename(const ContainerRecord& record);
  void post(std::function<void()> fn);

  MachinesEnv env_;
  std::unique_ptr<actiontracker::ActionTracker> ownTracker_;
  std::vector<exec::Subscription> subs_;
  bool renderPending_ = false;
  std::optional<std::string> selection_;
  bool selecting_ = false;

  QWidget* loading_ = nullptr;
  QListWidget* list_ = nullptr;
  QWidget* empty_ = nullptr;
  QPushButton* newMachine_ = nullptr;
  QPushButton* goToContainers_ = nullptr;
  std::map<std::string, MachineRow*> rows_;
  QPointer<QMessageBox> deleteBox_;
  QPointer<RenameSheet> renameSheet_;
};

// One row of the list.
class MachineRow : public QWidget {
  Q_OBJECT
 public:
  explicit MachineRow(QWidget* parent = nullptr);
  void show(const ContainerRecord& record, const MachineRowSpec& spec);

  const ContainerRecord& record() const { return record_; }
  const MachineRowSpec& spec() const { return spec_; }
  QLabel* iconLabel() const { return icon_; }
  QLabel* nameLabel() const { return name_; }
  QLabel* subtitleLabel() const { return subtitle_; }
  QPushButton* filesButton() const { return files_; }
  QPushButton* startStopButton() const { return startStop_; }

 signals:
  void action(MachineAction a);

 private:
  ContainerRecord record_;
  MachineRowSpec spec_;
  QLabel* icon_;
  QLabel* name_;
  QLabel* subtitle_;
  QPushButton* files_;
  QPushButton* startStop_;
};

// The New Machine sheet: name, distribution and version; Create sends the request and closes.
class NewMachineSheet : public QDialog {
  Q_OBJECT
 public:
  NewMachineSheet(exec::Executor* main, vm::VmViewModel* vm, QWidget* parent = nullptr);

  QLineEdit* nameField() const { return name_; }
  QLabel* errorLine() const { return error_; }
  QComboBox* distroPicker() const { return distro_; }
  QComboBox* versionPicker() const { return version_; }
  QLabel* reasonLine() const { return reason_; }
  QPushButton* createButton() const { return create_; }
  const machineforms::NewMachineForm& form() const { return form_; }

 private:
  void render();
  void commit();
  void fillVersions();

  exec::Executor* main_;
  vm::VmViewModel* vm_;
  machineforms::NewMachineForm form_;
  exec::Subscription sub_;
  QLineEdit* name_;
  QLabel* error_;
  QComboBox* distro_;
  QLabel* reason_;
  QComboBox* version_;
  QPushButton* create_;
  bool filling_ = false;
};

// The Rename sheet of one machine.
class RenameSheet : public QDialog {
  Q_OBJECT
 public:
  RenameSheet(exec::Executor* main, vm::VmViewModel* vm, ContainerRecord record,
              QWidget* parent = nullptr);

  QLineEdit* nameField() const { return name_; }
  QLabel* errorLine() const { return error_; }
  QLabel* titleLabel() const { return title_; }
  QPushButton* renameButton() const { return rename_; }

 private:
  void render();
  void commit();

  exec::Executor* main_;
  vm::VmViewModel* vm_;
  machineforms::RenameForm form_;
  exec::Subscription sub_;
  QLabel* title_;
  QLineEdit* name_;
  QLabel* error_;
  QPushButton* rename_;
};

}  // namespace app::machines::qt

#endif  // TAMS_APP_MACHINES_QT_MACHINESPAGE_H_
