// File: app/machines/qt/commandspage.h
//
// The Commands page: six sections of command boxes that explain the command-line tool, the
// Docker commands, shells in machines, SSH, commands that reach the desktop from Linux, and file
// transfer. A click on a command copies it exactly; the SSH connection details are selectable
// text instead. Each time the page is shown it asks the view model to check whether the SSH
// configuration can be written, and the SSH section adds the hint to "tams ssh" while it cannot.
//
//   auto* page = new app::machines::qt::CommandsPage(&main, &vm);
//
// Contract: GUI thread only.
#ifndef TAMS_APP_MACHINES_QT_COMMANDSPAGE_H_
#define TAMS_APP_MACHINES_QT_COMMANDSPAGE_H_

#include <QScrollArea>
#include <string>
#include <vector>

#include "app/shell/exec/executor.h"
#include "app/shell/exec/published.h"
#include "app/state/vm/vm.h"

class QLabel;

namespace app::machines::qt {

struct CommandBoxText {
  const char* title;
  const char* desc;  // Markdown; may be null
  const char* command;
  bool selectable = false;
};
struct CommandSectionText {
  const char* systemImage;
  const char* title;
  const char* desc;  // may be null; the SSH and file sections are built by SshDescription and
                     // FilesDescription
  std::vector<CommandBoxText> boxes;
};
// The six sections in order.
const std::vector<CommandSectionText>& CommandSections();
// The SSH section's description: the hint line only when the SSH config is not writable.
std::string SshDescription(bool sshConfigWritable);
std::string FilesDescription();

class CommandsPage : public QScrollArea {
  Q_OBJECT
 public:
  CommandsPage(exec::Executor* main, vm::VmViewModel* vm, QWidget* parent = nullptr);

  QLabel* sshDescription() const { return sshDesc_; }
  // The click-to-copy command labels, in page order.
  const std::vector<QWidget*>& commands() const { return commands_; }

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  exec::Executor* main_;
  vm::VmViewModel* vm_;
  exec::Subscription sub_;
  QLabel* sshDesc_ = nullptr;
  std::vector<QWidget*> commands_;
};

}  // namespace app::machines::qt

#endif  // TAMS_APP_MACHINES_QT_COMMANDSPAGE_H_
