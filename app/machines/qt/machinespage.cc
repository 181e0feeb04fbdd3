// File: app/machines/qt/machinespage.cc
#include "app/machines/qt/machinespage.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <utility>

#include "app/shell/paths/paths.h"
#include "app/shell/terminal/terminal.h"
#include "app/state/docker/items.h"
#include "app/ui/qt/views.h"
#include "base/task.h"

namespace app::machines::qt {

namespace {

// The view is passed with its length, so it needs no terminating null.
QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// The desktop theme's icon for a symbol name of the rows and menus.
QIcon SymbolIcon(std::string_view symbol) {
  // Looked up by a linear scan. "folder" and "folder.fill" share one theme icon.
  static constexpr std::pair<std::string_view, std::string_view> kMap[] = {
      {"play.fill", "media-playback-start-symbolic"},
      {"stop.fill", "media-playback-stop-symbolic"},
      {"restart", "view-refresh-symbolic"},
      {"terminal", "utilities-terminal-symbolic"},
      {"folder", "folder-symbolic"},
      {"folder.fill", "folder-symbolic"},
      {"star", "starred-symbolic"},
      {"trash", "user-trash-symbolic"},
      {"desktopcomputer", "computer-symbolic"},
  };
  for (const auto& [from, to] : kMap) {
    if (from == symbol) return QIcon::fromTheme(Q(to));
  }
  // An unlisted symbol gives a null icon. MachineRow::show() tests for that and puts text on the
  // button instead.
  return {};
}

// Asks the window system for the keys held right now, not those recorded with the last event
// handled.
bool AltHeld() { return (QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier) != 0; }

// The line under a name field: the form's text, or nothing (the line takes no room then).
void ShowError(QLabel* line, const machineforms::NameCheck& c) {
  const std::string_view text = c.errorText();
  line->setText(Q(text));
  line->setVisible(!text.empty());
}

}  // namespace

// ---- page ----

MachinesPage::MachinesPage(MachinesEnv env, QWidget* parent)
    : QStackedWidget(parent), env_(std::move(env)) {
  // From here on env_.tracker is set either way, so the rest of the page uses it without a null
  // check. The fallback belongs to ownTracker_.
  if (env_.tracker == nullptr) {
    ownTracker_ = std::make_unique<actiontracker::ActionTracker>(*env_.main);
    env_.tracker = ownTracker_.get();
  }
  setWindowTitle(kMachinesTitle);

  // "Loading".
  loading_ = new QWidget;
  loading_->setObjectName("machinesLoading");
  {
    auto* v = new QVBoxLayout(loading_);
    auto* bar = new QProgressBar;
    // An empty range makes Qt draw a moving bar with no percentage.
    bar->setRange(0, 0);
    bar->setMaximumWidth(120);
    auto* label = new QLabel("Loading");
    label->setAlignment(Qt::AlignCenter);
    v->addStretch();
    v->addWidget(bar, 0, Qt::AlignHCenter);
    v->addWidget(label, 0, Qt::AlignHCenter);
    v->addStretch();
  }
  addWidget(loading_);

  // The list: one section without a title, single selection, 48 px rows.
  list_ = new QListWidget;
  list_->setObjectName("machinesList");
  list_->setFrameShape(QFrame::NoFrame);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  list_->setAccessibleName("Machines");
  // render() raises selecting_ while it changes the list. Without the guard, its clear() and
  // setSelected() calls would come back here and overwrite selection_.
  connect(list_, &QListWidget::itemSelectionChanged, this, [this] {
    if (selecting_) return;
    std::set<std::string> ids;
    for (QListWidgetItem* item : list_->selectedItems()) {
      ids.insert(item->data(Qt::UserRole).toString().toStdString());
    }
    selection_ = SingleSelection(ids);
  });
  connect(list_, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
    if (MachineRow* row = rowOf(item->data(Qt::UserRole).toString().toStdString())) {
      run(row->record(), MachineAction::kOpenTerminal);
    }
  });
  // The point is in viewport coordinates, which itemAt() expects and which the viewport must map
  // to the screen. exec() runs its own event loop, so render() can run while the menu is open; the
  // menu is deleted when exec() returns.
  connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QListWidgetItem* item = list_->itemAt(at);
    if (!item) return;
    std::unique_ptr<QMenu> menu = menuFor(item->data(Qt::UserRole).toString().toStdString());
    if (menu) menu->exec(list_->viewport()->mapToGlobal(at));
  });
  addWidget(list_);

  // The empty state and the box pointing to the containers.
  empty_ = new QWidget;
  empty_->setObjectName("machinesEmpty");
  {
    auto* v = new QVBoxLayout(empty_);
    v->addStretch();
    auto* symbol = new QLabel;
    symbol->setPixmap(SymbolIcon(kEmptySymbol).pixmap(48, 48));
    symbol->setAlignment(Qt::AlignCenter);
    v->addWidget(symbol, 0, Qt::AlignHCenter);
    auto* title = new QLabel(kEmptyTitle);
    title->setObjectName("machinesEmptyTitle");
    QFont tf = title->font();
    tf.setPointSizeF(tf.pointSizeF() * 1.5);
    tf.setBold(true);
    title->setFont(tf);
    v->addWidget(title, 0, Qt::AlignHCenter);
    newMachine_ = new QPushButton(kNewMachineLabel);
    newMachine_->setObjectName("newMachineButton");
    newMachine_->setMinimumHeight(32);
    newMachine_->setStyleSheet("padding: 6px 12px;");
    v->addSpacing(8);
    v->addWidget(newMachine_, 0, Qt::AlignHCenter);
    v->addStretch();

    auto* box = new QFrame;
    box->setObjectName("dockerBox");
    box->setFrameShape(QFrame::StyledPanel);
    // The object name in the selector keeps the border and background off the labels and the
    // button inside the box.
    box->setStyleSheet("#dockerBox { border-radius: 8px; background: palette(alternate-base); }");
    auto* bv = new QVBoxLayout(box);
    bv->setContentsMargins(48, 24, 48, 24);
    bv->setSpacing(8);
    auto* bt = new QLabel(kDockerBoxTitle);
    QFont bf = bt->font();
    bf.setPointSizeF(bf.pointSizeF() * 1.25);
    bf.setBold(true);
    bt->setFont(bf);
    bv->addWidget(bt, 0, Qt::AlignHCenter);
    auto* btext = new QLabel(QString::fromUtf8(kDockerBoxText));
    bv->addWidget(btext, 0, Qt::AlignHCenter);
    bv->addSpacing(8);
    goToContainers_ = new QPushButton(kGoToContainersLabel);
    goToContainers_->setObjectName("goToContainersButton");
    goToContainers_->setMinimumHeight(32);
    bv->addWidget(goToContainers_, 0, Qt::AlignHCenter);
    v->addWidget(box, 0, Qt::AlignHCenter);
    v->addSpacing(48);
  }
  addWidget(empty_);

  // Captures the view model pointer and not the page, so the queued turn does not touch the page.
  connect(newMachine_, &QPushButton::clicked, this,
          [this] { post([vm = env_.vm] { vm->presentCreateMachine.Set(true); }); });
  // Return on the empty page acts as "New Machine" (the page's default action). A shortcut of
  // a hidden widget is inactive, so it only fires while the empty state shows.
  for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
    // Qt reports the main Return key and the keypad's Enter as different keys, so each gets its
    // own shortcut.
    auto* sc = new QShortcut(QKeySequence(key), empty_);
    // Window scope lets the key work wherever the focus is in this window, not just on the button.
    sc->setContext(Qt::WindowShortcut);
    connect(sc, &QShortcut::activated, newMachine_, &QPushButton::click);
  }
  connect(goToContainers_, &QPushButton::clicked, this, [this] {
    if (env_.selectTab) env_.selectTab(kContainersTab);
  });

  vm::VmViewModel& vm = *env_.vm;
  // Merges bursts of changes into one redraw. If the machine list and the config change in the
  // same turn, the first change starts the zero timer, the second returns early, and a single
  // render() reads both new values.
  auto again = [this](const auto&) {
    if (renderPending_) return;
    renderPending_ = true;
    // With the page as the timer's context, the call is dropped if the page is destroyed first.
    QTimer::singleShot(0, this, [this] {
      // Cleared before render(), so a change published during the redraw schedules another one.
      renderPending_ = false;
      render();
    });
  };
  // These four are the published values render() reads. A further input to the rows needs its own
  // subscription here, or the rows stay stale until one of these changes.
  subs_.push_back(vm.containers.Subscribe(again));
  subs_.push_back(vm.restartingMachines.Subscribe(again));
  subs_.push_back(vm.config.Subscribe(again));
  subs_.push_back(env_.tracker->ongoingMachineActions.published().Subscribe(again));
  // Drawn directly, so the page shows the right view without waiting for a first change.
  render();
}

MachinesPage::~MachinesPage() = default;

// The function runs later as a turn of its own, so callers capture copies and not references to
// their arguments.
void MachinesPage::post(std::function<void()> fn) { env_.main->Post(std::move(fn)); }

// Gives null for an id without a row. The list owns the widget, so the pointer holds only until
// render() next rebuilds the rows.
MachineRow* MachinesPage::rowOf(const std::string& id) const {
  auto it = rows_.find(id);
  return it == rows_.end() ? nullptr : it->second;
}

// Takes nothing from the change that caused it: it reads the current values, picks one of the
// three views, then brings the rows in line with the spec.
void MachinesPage::render() {
  vm::VmViewModel& vm = *env_.vm;
  const MachinesPageSpec spec = BuildMachinesPage(*vm.containers);
  switch (spec.show) {
    case MachinesPageShow::loading:
      setCurrentWidget(loading_);
      // Leaves the rows and selection_ as they are while loading.
      return;
    case MachinesPageShow::empty:
      setCurrentWidget(empty_);
      // Goes on to the row code instead of returning, so rows left from an earlier list are
      // removed when the spec has none.
      break;
    case MachinesPageShow::list:
      setCurrentWidget(list_);
      break;
  }
  // Rows in the list's order. While the machines and their order stay the same the rows are
  // updated in place, so a selection and an open menu survive a new list.
  selecting_ = true;
  // The wanted ids are compared with those now in the list, which are read back from the items'
  // user data.
  std::vector<std::string> ids;
  for (const ContainerRecord* r : spec.rows) ids.push_back(r->id);
  std::vector<std::string> shown;
  for (int k = 0; k < list_->count(); ++k) {
    shown.push_back(list_->item(k)->data(Qt::UserRole).toString().toStdString());
  }
  // Order counts: shown {a, b} against ids {b, a} rebuilds, while a machine that only changed its
  // name or state keeps its row widget.
  if (ids != shown) {
    // The item widgets go away with their items, so rows_ must be emptied in the same step or it
    // would hold dangling pointers.
    list_->clear();
    rows_.clear();
    for (const std::string& id : ids) {
      auto* item = new QListWidgetItem;
      item->setData(Qt::UserRole, Q(id));
      item->setSizeHint(QSize(0, 48));
      list_->addItem(item);
      // Made without a parent because setItemWidget() hands it to the list.
      auto* row = new MachineRow;
      list_->setItemWidget(item, row);
      // The record is read when the signal arrives, so a row updated in place acts on its newest
      // record.
      connect(row, &MachineRow::action, this,
              [this, row](MachineAction a) { run(row->record(), a); });
      rows_[id] = row;
    }
  }
  // At this point the list matches spec.rows in ids and order, rebuilt or not. That is why index i
  // finds the right item and rows_ has an entry for each id.
  for (size_t i = 0; i < spec.rows.size(); ++i) {
    const ContainerRecord& r = *spec.rows[i];
    // Uses the same key, the record's id, under which run() tracks its actions.
    const bool busy = env_.tracker->ongoingMachineActions.Get(r.id).has_value();
    rows_[r.id]->show(r, BuildMachineRow(r, *vm.restartingMachines, busy, *vm.config));
    QListWidgetItem* item = list_->item(static_cast<int>(i));
    // The row widget draws the name; screen readers get it from the item.
    item->setData(Qt::AccessibleTextRole, Q(r.name));
    // Reapplied on each pass because a rebuild drops the list's own selection. An id in selection_
    // that has no row selects nothing and stays stored, so the machine is selected again if it
    // comes back.
    item->setSelected(selection_ && *selection_ == r.id);
  }
  selecting_ = false;
}

// Gives null when the id has no row. Otherwise the caller owns the menu.
std::unique_ptr<QMenu> MachinesPage::menuFor(const std::string& id) {
  MachineRow* row = rowOf(id);
  if (!row) return nullptr;
  auto menu = std::make_unique<QMenu>();
  menu->setObjectName("machineMenu");
  // A copy, because render() may delete the row while the menu is open. The entries act on the
  // record as it was when the menu was made.
  const ContainerRecord record = row->record();
  for (const MachineMenuLine& line : row->spec().menu) {
    // A line with an empty title stands for a separator.
    if (line.title.empty()) {
      menu->addSeparator();
      continue;
    }
    QAction* a = menu->addAction(SymbolIcon(line.systemImage), Q(line.title));
    a->setEnabled(line.enabled);
    const MachineAction act = line.action;
    connect(a, &QAction::triggered, this, [this, record, act] { run(record, act); });
  }
  return menu;
}

// Row buttons, double clicks and menu entries all end here. Start, stop, restart and delete go
// through the tracker under the record's id; the tracker's change then brings render() back to
// refresh the row's busy state. The pointers are copied to locals so that the posted closures need
// not capture the page.
void MachinesPage::run(const ContainerRecord& record, MachineAction action) {
  using actiontracker::ActionTracker;
  namespace at = actiontracker;
  vm::VmViewModel* vm = env_.vm;
  actiontracker::ActionTracker* tracker = env_.tracker;
  switch (action) {
    case MachineAction::kNone:
      return;
    case MachineAction::kStart:
      // Detached because nothing here waits for the end; the row follows through the tracker and
      // the machine list.
      post([vm, tracker, record] {
        ActionTracker::RunTracked(tracker->ongoingMachineActions, record.id,
                                  at::MachineAction::kStart,
                                  [vm, record] { return vm->startContainer(record); })
            .Detach();
      });
      return;
    case MachineAction::kStop:
      post([vm, tracker, record] {
        ActionTracker::RunTracked(tracker->ongoingMachineActions, record.id,
                                  at::MachineAction::kStop,
                                  [vm, record] { return vm->stopContainer(record); })
            .Detach();
      });
      return;
    case MachineAction::kRestart:
      post([vm, tracker, record] {
        // The coroutine takes its values as parameters, not captures. Parameters are copied into
        // the coroutine's frame, while the lambda object is a temporary that is gone once the call
        // has returned, long before the reply arrives.
        [](vm::VmViewModel* vm, ActionTracker* tracker,
           ContainerRecord record) -> exec::Task<void> {
          vm::RpcStatus r = co_await ActionTracker::RunTracked(
              tracker->ongoingMachineActions, record.id, at::MachineAction::kRestart,
              [vm, record] { return vm->restartContainer(record); });
          // Restart awaits its reply so that a failure can be set as an error on the view model.
          if (!r) {
            vm->setError(state::VmError::containerRestartError(state::Cause::Rpc(r.error().text)));
          }
        }(vm, tracker, record)
                                          .Detach();
      });
      return;
    case MachineAction::kOpenTerminal:
      if (env_.openTerminal) {
        env_.openTerminal(record);
        return;
      }
      {
        // The opener blocks (a launch), so it runs off the GUI thread.
        static shell::terminal::TerminalOpener* opener =
            new shell::terminal::TerminalOpener(shell::terminal::SystemEnv());
        // The command is worked out here on the GUI thread, and the background task gets a
        // finished copy.
        docker::TerminalCommand cmd =
            docker::MachineTerminalCommand(shell::paths::locations().cliShortExe, record);
        exec::Executor* main = env_.main;
        auto logFn = env_.log;
        // The opener is a static local, so the closure uses it without capturing it. It is created
        // on first use, kept for later launches and not deleted here, so a running task does not
        // outlive it.
        base::Go("open terminal", "app/machines", [main, logFn, cmd = std::move(cmd)] {
          base::Status st = opener->openTerminal(cmd.command, cmd.args);
          if (!st && logFn) {
            std::string line = "Open terminal failed: " + st.error().message();
            // Goes back through the executor so that the log function is not called on the
            // background thread.
            main->Post([logFn, line] { logFn(line); });
          }
        });
      }
      return;
    case MachineAction::kOpenFiles:
      if (env_.openFiles) {
        env_.openFiles(record);
      } else {
        const std::string folder =
            docker::MachineFolder(record, shell::paths::locations().mountDir);
        // fromLocalFile() treats the text as a path, so characters such as '#' or '%' in it are
        // not read as URL syntax.
        QDesktopServices::openUrl(QUrl::fromLocalFile(Q(folder)));
      }
      return;
    case MachineAction::kMakeDefault:
      // Not tracked: the row shows no busy mark for it.
      post([vm, record] { vm->setDefaultContainer(record).Detach(); });
      return;
    case MachineAction::kRename:
      presentRename(record);
      return;
    case MachineAction::kDelete: {
      // Read when the action is chosen, before anything is posted: with Alt held the delete
      // request goes out at once, without it the dialog comes first.
      const bool alt = env_.altDown ? env_.altDown() : AltHeld();
      if (!alt) {
        confirmDelete(record);
        return;
      }
      // The same request is sent from the button in confirmDelete(), so a change to one belongs in
      // both.
      post([vm, tracker, record] {
        ActionTracker::RunTracked(tracker->ongoingMachineActions, record.id,
                                  at::MachineAction::kDelete,
                                  [vm, record] { return vm->deleteContainer(record); })
            .Detach();
      });
      return;
    }
    case MachineAction::kCopyAddress:
      QGuiApplication::clipboard()->clear();
      QGuiApplication::clipboard()->setText(Q(CopyAddressText(record)));
      return;
  }
}

// Returns at once, since open() does not block; the request is posted later, from the delete
// button's click.
void MachinesPage::confirmDelete(const ContainerRecord& record) {
  // Keeps at most one box open. Ending the old one with Cancel does not click its delete button,
  // so nothing is deleted. The QPointer turns null once a closed box is destroyed.
  if (deleteBox_) deleteBox_->done(QMessageBox::Cancel);
  const MachineDeleteDialog d = DeleteConfirmation(record);
  auto* box = new QMessageBox(window());
  box->setObjectName("machineDeleteBox");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->setIcon(QMessageBox::Warning);
  // Keeps Qt from reading markup in the main text, so a '<' is shown as it is.
  box->setTextFormat(Qt::PlainText);
  box->setWindowTitle(Q(d.title));
  box->setText(Q(d.title));
  box->setInformativeText(Q(d.message));
  QPushButton* del = box->addButton(Q(d.button), QMessageBox::DestructiveRole);
  del->setObjectName("deleteButton");
  box->addButton(QMessageBox::Cancel);
  // Pressing Return straight away therefore cancels and does not delete.
  box->setDefaultButton(QMessageBox::Cancel);
  // Holds its own copy of the record, since the row may change or vanish while the box is open.
  connect(del, &QPushButton::clicked, this, [this, record] {
    vm::VmViewModel* vm = env_.vm;
    actiontracker::ActionTracker* tracker = env_.tracker;
    post([vm, tracker, record] {
      actiontracker::ActionTracker::RunTracked(tracker->ongoingMachineActions, record.id,
                                               actiontracker::MachineAction::kDelete,
                                               [vm, record] { return vm->deleteContainer(record); })
          .Detach();
    });
  });
  deleteBox_ = box;
  box->open();
}

void MachinesPage::presentRename(const ContainerRecord& record) {
  // An earlier sheet is closed without committing, so only one is open at a time.
  if (renameSheet_) renameSheet_->reject();
  // The sheet gets the executor and view model directly and does its own posting, so it needs
  // nothing from the page. With the window as parent, it blocks that window while open.
  auto* sheet = new RenameSheet(env_.main, env_.vm, record, window());
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  renameSheet_ = sheet;
  sheet->open();
}

// ---- row ----

MachineRow::MachineRow(QWidget* parent) : QWidget(parent) {
  // Builds only the fixed parts. Texts, icons and enabled states come from show(), which render()
  // calls right after it has created the rows.
  setObjectName("machineRow");
  auto* h = new QHBoxLayout(this);
  h->setContentsMargins(8, 4, 8, 4);
  icon_ = new QLabel;
  icon_->setFixedSize(32, 32);
  h->addWidget(icon_);
  h->addSpacing(8);
  auto* col = new QVBoxLayout;
  col->setSpacing(0);
  name_ = new QLabel;
  name_->setObjectName("machineName");
  // A QLabel guesses at rich text by default; plain text shows a name as it is.
  name_->setTextFormat(Qt::PlainText);
  subtitle_ = new QLabel;
  subtitle_->setObjectName("machineSubtitle");
  subtitle_->setTextFormat(Qt::PlainText);
  QFont sf = subtitle_->font();
  sf.setPointSizeF(sf.pointSizeF() * 0.9);
  subtitle_->setFont(sf);
  // A palette role instead of a fixed color keeps the text in step with the theme.
  subtitle_->setForegroundRole(QPalette::PlaceholderText);
  col->addWidget(name_);
  col->addWidget(subtitle_);
  h->addLayout(col);
  h->addStretch();
  files_ = new QPushButton;
  files_->setObjectName("openFilesButton");
  files_->setFlat(true);
  files_->setIcon(SymbolIcon("folder.fill"));
  files_->setIconSize(QSize(20, 20));
  files_->setFixedSize(28, 28);
  files_->setToolTip("Open Files");
  files_->setAccessibleName("Open Files");
  h->addWidget(files_);
  startStop_ = new QPushButton;
  startStop_->setObjectName("startStopButton");
  startStop_->setFlat(true);
  startStop_->setIconSize(QSize(20, 20));
  startStop_->setFixedSize(28, 28);
  h->addWidget(startStop_);
  connect(files_, &QPushButton::clicked, this, [this] { emit action(MachineAction::kOpenFiles); });
  // The action is looked up at click time, so this one connection serves whatever action show()
  // last stored.
  connect(startStop_, &QPushButton::clicked, this, [this] { emit action(spec_.buttonAction); });
}

// This overload hides QWidget::show() for calls made through a MachineRow. The stored copies are
// what the buttons, menuFor() and run() work from later, so they must be set on each update.
void MachineRow::show(const ContainerRecord& record, const MachineRowSpec& spec) {
  record_ = record;
  spec_ = spec;
  // Only the threshold matters, not the amount: 0.5 and 0.9 both give the disabled icon and grayed
  // labels, 1.0 gives the normal look.
  const bool dim = spec.opacity < 1.0;
  QIcon icon = ui::DistroIcon(record.image.distro);
  icon_->setPixmap(icon.pixmap(32, 32, dim ? QIcon::Disabled : QIcon::Normal));
  name_->setText(Q(spec.name));
  subtitle_->setText(Q(spec.subtitle));
  name_->setEnabled(!dim);
  subtitle_->setEnabled(!dim);
  files_->setEnabled(spec.openFilesEnabled);
  startStop_->setToolTip(Q(spec.buttonTooltip));
  // The button normally has only an icon, so the tooltip also serves as its name for screen
  // readers.
  startStop_->setAccessibleName(Q(spec.buttonTooltip));
  // Disabled while work is in progress, so a second click cannot send another request.
  startStop_->setEnabled(!spec.buttonProgress);
  if (spec.buttonProgress) {
    startStop_->setIcon(
        QIcon::fromTheme("content-loading-symbolic", QIcon::fromTheme("process-working-symbolic")));
    // Text stands in when the theme has neither icon. It is set to empty otherwise, because the
    // same button is reused and may still carry text from an earlier call.
    startStop_->setText(startStop_->icon().isNull() ? QString::fromUtf8("\xE2\x80\xA6") : "");
  } else {
    startStop_->setIcon(SymbolIcon(spec.buttonSymbol));
    startStop_->setText(startStop_->icon().isNull() ? (spec.buttonAction == MachineAction::kStop
                                                           ? QString::fromUtf8("\xE2\x96\xA0")
                                                           : QString::fromUtf8("\xE2\x96\xB6"))
                                                    : "");
  }
}

// ---- New Machine sheet ----

NewMachineSheet::NewMachineSheet(exec::Executor* main, vm::VmViewModel* vm, QWidget* parent)
    : QDialog(parent), main_(main), vm_(vm) {
  // form_ holds the sheet's state and the widgets mirror it: input goes into the form first, then
  // render() shows what the form makes of it.
  setWindowModality(Qt::WindowModal);
  setWindowTitle("New Machine");
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(20, 20, 20, 20);
  auto* title = new QLabel("New Machine");
  QFont tf = title->font();
  tf.setWeight(QFont::DemiBold);
  title->setFont(tf);
  v->addWidget(title);
  v->addSpacing(8);
  auto* form = new QFormLayout;
  name_ = new QLineEdit(Q(form_.name()));
  name_->setObjectName("nameField");
  form->addRow("Name", name_);
  error_ = new QLabel;
  error_->setObjectName("nameError");
  error_->setStyleSheet("color: red;");
  QFont ef = error_->font();
  ef.setPointSizeF(ef.pointSizeF() * 0.85);
  error_->setFont(ef);
  form->addRow("", error_);
  distro_ = new QComboBox;
  distro_->setObjectName("distroPicker");
  ui::FillDistroPicker(distro_);
  form->addRow("Distribution", distro_);
  reason_ = new QLabel;
  reason_->setObjectName("distroReason");
  reason_->setWordWrap(true);
  reason_->setFont(ef);
  reason_->setForegroundRole(QPalette::PlaceholderText);
  form->addRow("", reason_);
  version_ = new QComboBox;
  version_->setObjectName("versionPicker");
  form->addRow("Version", version_);
  v->addLayout(form);
  v->addSpacing(8);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* cancel = new QPushButton("Cancel");
  cancel->setObjectName("cancelButton");
  // A dialog's buttons can become the default when they get the focus. Turning that off leaves
  // Return with Create.
  cancel->setAutoDefault(false);
  create_ = new QPushButton("Create");
  create_->setObjectName("createButton");
  create_->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addWidget(create_);
  v->addLayout(buttons);
  resize(440, 240);

  // The form needs the machine list before its distribution, versions and name check are shown.
  // The signals are connected only after this first fill, so the setup does not come back as user
  // input.
  form_.shown(*vm_->containers);
  // Finds the entry by its stored distribution number. With no match findData() gives -1, which
  // leaves the picker without a choice.
  distro_->setCurrentIndex(distro_->findData(static_cast<int>(form_.distro())));
  fillVersions();
  render();

  // textEdited fires for typing but not for setText(), so render() can write the field without
  // looping back here.
  connect(name_, &QLineEdit::textEdited, this, [this](const QString& t) {
    form_.setName(t.toStdString());
    render();
  });
  connect(distro_, &QComboBox::currentIndexChanged, this, [this](int i) {
    if (filling_ || i < 0) return;
    form_.setDistro(static_cast<catalogue::Distro>(distro_->itemData(i).toInt()));
    // The version list depends on the distribution, so it is refilled before render() reads the
    // form again.
    fillVersions();
    render();
  });
  connect(version_, &QComboBox::currentIndexChanged, this, [this](int i) {
    if (filling_ || i < 0) return;
    form_.setVersion(version_->itemData(i).toString().toStdString());
  });
  // Return in the field and the default button may both fire; the form commits once.
  connect(name_, &QLineEdit::returnPressed, this, &NewMachineSheet::commit);
  connect(create_, &QPushButton::clicked, this, &NewMachineSheet::commit);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  // The form gets new machine lists while the sheet is open, so the error line and Create can
  // change without any typing.
  sub_ = vm_->containers.Subscribe([this](const auto& list) {
    form_.containersChanged(list);
    render();
  });
}

void NewMachineSheet::fillVersions() {
  // Clearing and filling the picker moves its current index. Without this flag, the first item
  // added would be taken as the user's choice and replace the form's version.
  filling_ = true;
  version_->clear();
  int selected = -1;
  for (const machineforms::VersionItem& item : form_.versionItems()) {
    if (item.separatorAbove) version_->insertSeparator(version_->count());
    version_->addItem(Q(item.label), Q(item.key));
    // Taken from count() because separators occupy an index too. With two items, a separator and
    // then the match, the match sits at index 3, though it is only the third version.
    if (item.key == form_.version()) selected = version_->count() - 1;
  }
  // Stays at -1, nothing selected, when no key equals the form's version.
  version_->setCurrentIndex(selected);
  version_->setEnabled(form_.versionPickerEnabled());
  filling_ = false;
}

void NewMachineSheet::render() {
  // Written only when different, because setText() moves the cursor to the end and would disturb
  // typing in the middle of the name.
  if (name_->text().toStdString() != form_.name()) name_->setText(Q(form_.name()));
  ShowError(error_, form_.check());
  // A distribution the guest does not make: why, and no Create.
  const std::string_view why = catalogue::UnavailableReason(form_.distro());
  reason_->setText(Q(why));
  reason_->setVisible(!why.empty());
  create_->setEnabled(form_.canCreate());
}

void NewMachineSheet::commit() {
  std::optional<machineforms::CreateParams> req = form_.commit();
  // No request from the form means nothing is sent and the sheet stays open.
  if (!req) return;
  vm::VmViewModel* vm = vm_;
  // The closure carries the request and the view model but not the sheet, which closes right after
  // this.
  main_->Post([vm, req = std::move(*req)] {
    // Values are passed as parameters so that they live in the coroutine's frame while it waits
    // for the reply.
    [](vm::VmViewModel* vm, machineforms::CreateParams p) -> exec::Task<void> {
      vm::RpcStatus r = co_await vm->createContainer(p.name, p.distro, p.version, p.arch);
      // The sheet is already closed when the reply comes, so a failure is reported through the
      // view model.
      if (!r) vm->setError(state::VmError::containerCreateError(state::Cause::Rpc(r.error().text)));
    }(vm, req)
                                                                 .Detach();
  });
  // Closes without waiting for the reply.
  accept();
}

// ---- Rename sheet ----

RenameSheet::RenameSheet(exec::Executor* main, vm::VmViewModel* vm, ContainerRecord record,
                         QWidget* parent)
    : QDialog(parent), main_(main), vm_(vm), form_(std::move(record)) {
  setObjectName("renameMachineSheet");
  setWindowModality(Qt::WindowModal);
  setWindowTitle("Rename");
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(20, 20, 20, 20);
  title_ = new QLabel(Q(form_.title()));
  title_->setObjectName("renameTitle");
  title_->setTextFormat(Qt::PlainText);
  QFont tf = title_->font();
  tf.setWeight(QFont::DemiBold);
  title_->setFont(tf);
  v->addWidget(title_);
  v->addSpacing(8);
  auto* form = new QFormLayout;
  name_ = new QLineEdit;
  name_->setObjectName("nameField");
  form->addRow("Name", name_);
  error_ = new QLabel;
  error_->setObjectName("nameError");
  error_->setStyleSheet("color: red;");
  QFont ef = error_->font();
  ef.setPointSizeF(ef.pointSizeF() * 0.85);
  error_->setFont(ef);
  form->addRow("", error_);
  v->addLayout(form);
  v->addSpacing(8);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* cancel = new QPushButton("Cancel");
  cancel->setObjectName("cancelButton");
  cancel->setAutoDefault(false);
  rename_ = new QPushButton("Rename");
  rename_->setObjectName("renameButton");
  rename_->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addWidget(rename_);
  v->addLayout(buttons);
  resize(400, 180);

  // The form gets the machine list first, and then its name fills the field. Both happen before
  // the signals are connected.
  form_.shown(*vm_->containers);
  name_->setText(Q(form_.name()));
  render();
  connect(name_, &QLineEdit::textEdited, this, [this](const QString& t) {
    form_.setName(t.toStdString());
    render();
  });
  connect(name_, &QLineEdit::returnPressed, this, &RenameSheet::commit);
  connect(rename_, &QPushButton::clicked, this, &RenameSheet::commit);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  // As in the New Machine sheet, a new list refreshes the error line and the button. The typed
  // text is left alone, since render() here does not write the name field.
  sub_ = vm_->containers.Subscribe([this](const auto& list) {
    form_.containersChanged(list);
    render();
  });
}

void RenameSheet::render() {
  ShowError(error_, form_.check());
  rename_->setEnabled(form_.canRename());
}

void RenameSheet::commit() {
  std::optional<machineforms::RenameParams> req = form_.commit();
  // Without a request nothing is posted and the sheet stays open for correction.
  if (!req) return;
  vm::VmViewModel* vm = vm_;
  // The request brings its own record along with the new name, so it does not depend on the sheet
  // that closes next.
  main_->Post(
      [vm, req = std::move(*req)] { vm->renameContainer(req.record, req.newName).Detach(); });
  accept();
}

}  // namespace app::machines::qt
