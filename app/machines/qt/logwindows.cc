// File: app/machines/qt/logwindows.cc
#include "app/machines/qt/logwindows.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <algorithm>

#include "app/docker/wrapper/wrapper.h"
#include "app/k8s/pages/pages.h"
#include "app/k8s/qt/k8spages.h"
#include "app/ui/mainwin/mainwin.h"
#include "app/ui/qt/views.h"

namespace app::logsqt {

namespace {

using actiontracker::DockerContainerId;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Builds a centred page of icon, bold title and optional text, with a stretch above and below to
// keep it in the middle. A null text leaves out the last label, as the compose window's empty page
// does. The labels are made without a parent because the layout hands them to the page.
QWidget* Placeholder(const char* title, const char* symbolTheme, const char* text,
                     QWidget* parent = nullptr) {
  auto* w = new QWidget(parent);
  auto* v = new QVBoxLayout(w);
  v->addStretch();
  auto* icon = new QLabel;
  icon->setPixmap(QIcon::fromTheme(symbolTheme).pixmap(40, 40));
  icon->setAlignment(Qt::AlignCenter);
  v->addWidget(icon, 0, Qt::AlignHCenter);
  auto* t = new QLabel(QString::fromUtf8(title));
  QFont f = t->font();
  f.setPointSizeF(f.pointSizeF() * 1.4);
  f.setBold(true);
  t->setFont(f);
  v->addWidget(t, 0, Qt::AlignHCenter);
  if (text) {
    auto* d = new QLabel(QString::fromUtf8(text));
    d->setForegroundRole(QPalette::PlaceholderText);
    v->addWidget(d, 0, Qt::AlignHCenter);
  }
  v->addStretch();
  return w;
}

// The compose project of a container, from its label.
std::string ProjectOf(const docker::DKContainer& c) {
  // A container without labels and one without this label both give an empty string. An empty
  // project would therefore match containers outside compose, which is why rebuild() tests
  // project_ for empty before comparing.
  if (!c.labels) return {};
  auto it = c.labels->find("com.docker.compose.project");
  return it == c.labels->end() ? std::string() : it->second;
}

// The log windows' toolbar: Copy, Clear, Search.
template <class Content>
void AddLogToolbar(QMainWindow* w, std::function<Content*()> shown) {
  // The toolbar knows the content through shown() alone, called at each trigger and not once here.
  // The compose window replaces its content when the selection changes, so a pointer taken at this
  // point would go stale.
  QToolBar* bar = w->addToolBar("Logs");
  bar->setObjectName("logsToolbar");
  bar->setMovable(false);
  bar->setFloatable(false);
  bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  // The window's context menu lists the toolbar by this action; disabling it keeps the user from
  // hiding the bar there.
  bar->toggleViewAction()->setEnabled(false);
  // The expanding spacer takes the free width and pushes the actions to the far end of the bar.
  auto* spacer = new QWidget;
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  bar->addWidget(spacer);
  struct Item {
    const char* label;
    const char* icon;
    QKeySequence key;
    // A pointer to member lets one loop serve both content classes, which must each have
    // copyAll(), clear() and search().
    void (Content::*run)();
  } items[] = {
      {"Copy", "edit-copy-symbolic", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C),
       &Content::copyAll},
      {"Clear", "user-trash-symbolic", QKeySequence(Qt::CTRL | Qt::Key_K), &Content::clear},
      {"Search", "edit-find-symbolic", QKeySequence(), &Content::search},
  };
  for (const Item& i : items) {
    QAction* a = bar->addAction(QIcon::fromTheme(i.icon), i.label);
    a->setObjectName(QString("logs") + i.label);
    a->setToolTip(i.label);
    // Search has an empty key and so gets no shortcut from the toolbar.
    if (!i.key.isEmpty()) {
      a->setShortcut(i.key);
      a->setShortcutContext(Qt::WindowShortcut);
    }
    // The slot runs long after this function has returned, so it needs its own copy of the member
    // pointer; the items array is a local.
    auto run = i.run;
    // With the window as context the connection ends with it. A null from shown(), as when no
    // service is selected, makes the action do nothing.
    QObject::connect(a, &QAction::triggered, w, [shown, run] {
      if (Content* c = shown()) (c->*run)();
    });
  }
}

}  // namespace

// ---- find bar ----

FindBar::FindBar(LogsTextView* view, QWidget* parent) : QWidget(parent), view_(view) {
  setObjectName("findBar");
  auto* h = new QHBoxLayout(this);
  h->setContentsMargins(6, 4, 6, 4);
  field_ = new QLineEdit;
  field_->setObjectName("findField");
  field_->setPlaceholderText("Search");
  field_->setClearButtonEnabled(true);
  auto* prev = new QPushButton(QIcon::fromTheme("go-up-symbolic"), "");
  prev->setToolTip("Previous");
  auto* next = new QPushButton(QIcon::fromTheme("go-down-symbolic"), "");
  next->setToolTip("Next");
  auto* done = new QPushButton("Done");
  h->addWidget(field_, 1);
  h->addWidget(prev);
  h->addWidget(next);
  h->addWidget(done);
  connect(field_, &QLineEdit::returnPressed, this, [this] { find(false); });
  connect(field_, &QLineEdit::textEdited, this, [this] { find(false, false); });
  connect(prev, &QPushButton::clicked, this, [this] { find(true); });
  connect(next, &QPushButton::clicked, this, [this] { find(false); });
  connect(done, &QPushButton::clicked, this, &QWidget::hide);
  // The shortcut belongs to the field and has widget context, so Escape closes the bar only while
  // the field has the focus.
  auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), field_);
  esc->setContext(Qt::WidgetShortcut);
  connect(esc, &QShortcut::activated, this, &QWidget::hide);
  // The bar starts hidden and appears through open().
  hide();
}

// Selecting the old search text lets the user type over it at once, or press Return to search for
// it again.
void FindBar::open() {
  show();
  field_->setFocus();
  field_->selectAll();
}

void FindBar::find(bool backward, bool again) {
  const QString text = field_->text();
  // An empty field leaves the view and its selection as they are.
  if (!text.isEmpty()) view_->find(text, backward, again);  // wraps around once
}

// ---- the states ----

LogStateViews::LogStateViews(QStackedWidget* stack, const char* disabledTitle,
                             const char* disabledSymbol)
    : stack_(stack) {
  // This page goes into the stack first, and a QStackedWidget makes its first page current. The
  // spinner with an empty label is therefore what shows until the owner's first update().
  progress = new QWidget;
  {
    auto* v = new QVBoxLayout(progress);
    v->addStretch();
    v->addWidget(new ui::Spinner(28, progress), 0, Qt::AlignHCenter);
    v->addSpacing(8);
    label = new QLabel(progress);
    label->setObjectName("logsState");
    v->addWidget(label, 0, Qt::AlignHCenter);
    v->addStretch();
  }
  // Makes a page with one button and hands the button back through the last parameter, so that the
  // owner can connect it. The page is the button's parent and, once added, the stack is the
  // page's.
  auto buttonView = [](const char* title, const char* symbol, const char* buttonText,
                       QPushButton** button) {
    auto* w = new QWidget;
    auto* v = new QVBoxLayout(w);
    v->addStretch();
    v->addWidget(new ui::ContentUnavailableView(title, symbol, std::nullopt, w), 0,
                 Qt::AlignHCenter);
    v->addSpacing(16);
    *button = new QPushButton(buttonText, w);
    (*button)->setDefault(true);
    (*button)->setShortcut(QKeySequence(Qt::Key_Return));
    v->addWidget(*button, 0, Qt::AlignHCenter);
    v->addStretch();
    return w;
  };
  notRunning = buttonView(ui::kNotRunningTitle, ui::kNotRunningSymbol, ui::kStartLabel, &start);
  notRunning->setObjectName("logsNotRunning");
  start->setObjectName("startButton");
  disabled = buttonView(disabledTitle, disabledSymbol, "Turn On", &turnOn);
  disabled->setObjectName("logsDisabled");
  turnOn->setObjectName("turnOnButton");
  stack->addWidget(progress);
  stack->addWidget(notRunning);
  stack->addWidget(disabled);
}

void LogStateViews::showProgress(const std::string& text) {
  label->setText(Q(text));
  stack_->setCurrentWidget(progress);
}

void LogStateViews::showNotRunning() { stack_->setCurrentWidget(notRunning); }

// The button is set before the page is shown, so a start already under way does not appear as a
// button that can be pressed.
void LogStateViews::showDisabled(bool busy) {
  setTurnOnBusy(busy);
  stack_->setCurrentWidget(disabled);
}

// Touches the button alone and not the current page, so tracker callbacks may call it whichever
// page is showing.
void LogStateViews::setTurnOnBusy(bool busy) { turnOn->setEnabled(!busy); }

// ---- content ----

DockerLogsContent::DockerLogsContent(LogWindowEnv env, std::optional<DockerContainerId> cid,
                                     bool standalone, QWidget* parent)
    : QStackedWidget(parent), env_(std::move(env)), cid_(std::move(cid)), standalone_(standalone) {
  setMinimumSize(400, 200);
  // The model gets the address of launcher_, a member of this object, so the model must not
  // outlive it. The destructor resets the model explicitly.
  model_ = std::make_unique<logs::LogsViewModel>(
      logs::LogsConfig{.launcher = &launcher_, .dockerSocket = env_.dockerSocket, .log = env_.log});
  watch_ = std::make_unique<LogStreamWatch>(model_.get());

  // A caller may leave the tracker out. The content then owns one, and env_.tracker points to it,
  // so the code below can use env_.tracker without a null test.
  if (!env_.tracker) {
    ownTracker_ = std::make_unique<actiontracker::ActionTracker>(*env_.main);
    env_.tracker = ownTracker_.get();
  }
  states_ = std::make_unique<LogStateViews>(this, docker::kDockerDisabledTitle,
                                            docker::kDockerDisabledSymbol);
  connect(states_->start, &QPushButton::clicked, this,
          [this] { env_.main->Post([vm = env_.vm] { vm->reportGuiStarted(true).Detach(); }); });
  connect(states_->turnOn, &QPushButton::clicked, this, [this] { turnOn(); });
  removed_ = Placeholder(logs::kRemovedTitle, "user-trash-symbolic", logs::kRemovedText);
  removed_->setObjectName("containerRemoved");
  addWidget(removed_);
  logs_ = new QWidget;
  {
    auto* v = new QVBoxLayout(logs_);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    view_ = new LogsTextView(model_.get());
    view_->setObjectName("logsText");
    find_ = new FindBar(view_);
    // The find bar lies above the text in the same page. It takes no room while hidden and goes
    // away with the logs page.
    v->addWidget(find_);
    v->addWidget(view_, 1);
  }
  addWidget(logs_);

  // Gathers changes into one update(). If containers and state change in the same turn of the
  // event loop, the first callback queues the timer and the second returns at the flag. The flag
  // is cleared before update() runs, so a change made during it queues another. The timer has this
  // object as context and does not fire once it is destroyed.
  auto again = [this](const auto&) {
    if (updatePending_) return;
    updatePending_ = true;
    QTimer::singleShot(0, this, [this] {
      updatePending_ = false;
      update();
    });
  };
  // These four are the values of vm that update() reads. A further value read there needs a
  // subscription here, or the page would stay as it was when that value changes.
  subs_.push_back(env_.vm->dockerContainers.Subscribe(again));
  subs_.push_back(env_.vm->containers.Subscribe(again));
  subs_.push_back(env_.vm->state.Subscribe(again));
  subs_.push_back(env_.vm->isVmRestarting.Subscribe(again));
  // Tracker changes alter only the button, not the choice of page, so they skip update(). Without
  // a known Docker machine the button counts as not busy.
  subs_.push_back(env_.tracker->ongoingMachineActions.published().Subscribe([this](const auto&) {
    states_->setTurnOnBusy(dockerMachine_ &&
                           env_.tracker->ongoingMachineActions.Get(dockerMachine_->id));
  }));
  // The first decision once the content is in its window (the title is the window's).
  again(0);
}

DockerLogsContent::~DockerLogsContent() {
  // The view refers to the model: it goes first (the children would outlive the members).
  delete logs_;
  // The watch was built on the model's pointer, so it goes before the model.
  watch_.reset();
  model_.reset();
}

// The page calls this on every container list, so equal values must return early. A real change
// runs update() at once, which compares the resulting command with the running one and starts a
// new stream if they differ.
void DockerLogsContent::setComposeServices(std::vector<std::string> extraArgs, bool allDisabled) {
  if (extraArgs == extraArgs_ && allDisabled == allDisabled_) return;
  extraArgs_ = std::move(extraArgs);
  allDisabled_ = allDisabled;
  update();
}

void DockerLogsContent::copyAll() {
  // Takes the text from the model and not from the view: it is the whole text whatever is
  // selected, including lines the view has yet to redraw.
  QGuiApplication::clipboard()->setText(QString::fromStdString(model_->copyAllText()));
}

void DockerLogsContent::clear() { model_->clearCommand(); }

void DockerLogsContent::search() {
  // The find bar is part of the logs page, so on the other pages there is nothing to open.
  if (currentWidget() == logs_) find_->open();
}

// "Turn On" starts the stopped Docker machine, marked busy as the machines page marks it.
void DockerLogsContent::turnOn() {
  // dockerMachine_ comes from the last update() and may be empty. A start that is already recorded
  // makes a second click do nothing.
  if (!dockerMachine_ || env_.tracker->ongoingMachineActions.Get(dockerMachine_->id)) return;
  // Disables the button at once, since the tracker gets its entry only when the posted task runs.
  states_->setTurnOnBusy(true);
  // The task copies the machine and the pointers it needs instead of capturing this content, whose
  // dockerMachine_ may change before the task runs.
  env_.main->Post([vm = env_.vm, tracker = env_.tracker, m = *dockerMachine_] {
    // Looks again because another start may have been recorded between the click and this task.
    if (tracker->ongoingMachineActions.Get(m.id)) return;
    actiontracker::ActionTracker::RunTracked(tracker->ongoingMachineActions, m.id,
                                             actiontracker::MachineAction::kStart,
                                             [vm, m] { return vm->startContainer(m); })
        .Detach();
  });
}

// Brings page and stream in line with the current values, and may be called at any time. showing_
// says whether the logs page was chosen last time, and choice_ holds the last choice. Together
// they decide between starting, replacing and keeping the stream, so each path out of here must
// leave them matching what is shown.
void DockerLogsContent::update() {
  vm::VmViewModel& vm = *env_.vm;
  const docker::DockerWrapperSpec w = docker::ChooseDockerWrapper(
      *vm.isVmRestarting, *vm.state, *vm.containers, vm.dockerContainers->has_value());
  // Kept for turnOn() and for the tracker's callback, which run between updates. It is set before
  // the early return because the disabled page is where the button needs it.
  dockerMachine_ = w.dockerMachine;
  if (w.show != docker::DockerWrapperShow::content) {
    // The service's or the Docker machine's state instead of the content: the stream ends
    // with the view.
    if (showing_) model_->end();
    // With this cleared, the next update() that reaches the content starts the stream again and
    // keeps the old text.
    showing_ = false;
    switch (w.show) {
      case docker::DockerWrapperShow::notRunning:
        states_->showNotRunning();
        break;
      case docker::DockerWrapperShow::dockerDisabled:
        // The machine is read without a test, so the wrapper choice must supply one whenever it
        // says dockerDisabled.
        states_->showDisabled(
            env_.tracker->ongoingMachineActions.Get(w.dockerMachine->id).has_value());
        break;
      default:
        // Covers the remaining states; an empty label becomes "Loading", so the spinner has a
        // text.
        states_->showProgress(w.label.empty() ? std::string("Loading") : w.label);
        break;
    }
    return;
  }
  // The first star reads the published value, the second opens the optional list. This relies on
  // the content state being chosen only when there is a list, which is why has_value() is passed
  // to the choice above.
  const std::vector<docker::DKContainer>& list = **vm.dockerContainers;
  logs::DockerLogsChoice c = logs::ChooseDockerLogs({.cid = cid_,
                                                     .lastContainerName = model_->lastContainerName,
                                                     .standalone = standalone_,
                                                     .allDisabled = allDisabled_,
                                                     .extraComposeArgs = extraArgs_,
                                                     .dockerExe = env_.dockerExe,
                                                     .composeExe = env_.composeExe},
                                                    list);
  // Three cases: no foundName leaves the stored name alone, an empty one clears it, and "web"
  // stores "web". The stored name goes into the next choice as lastContainerName.
  if (c.foundName) {
    model_->lastContainerName =
        c.foundName->empty() ? std::nullopt : std::optional<std::string>(*c.foundName);
  }
  if (c.title && window()) window()->setWindowTitle(Q(*c.title));
  // No stream means there is nothing to follow: the running one ends and the removed page shows.
  // The model is not cleared, so its text is still there if a later list brings a stream back.
  if (!c.stream) {
    if (showing_) model_->end();
    showing_ = false;
    choice_ = c;
    setCurrentWidget(removed_);
    return;
  }
  // showing_ is tested before the commands are compared. After a stay on another page choice_ can
  // equal the new choice although the stream has ended, and comparing first would not start it
  // again.
  if (!showing_) {
    // Shown (again): a continuation of what the model holds.
    model_->start(c.exe, c.args, false);
  } else if (c.args != choice_.args || c.exe != choice_.exe) {
    // Another command for the same place (other services): a fresh text.
    model_->start(c.exe, c.args, true);
  } else if (cid_) {
    // The same command can still need a new stream, so the model gets the current list and the id
    // to decide. Without an id there is no container to look up.
    model_->restartIfContainerRunning(*vm.dockerContainers, *cid_);
  }
  // Set after the comparisons above, which need the values of the previous update().
  showing_ = true;
  choice_ = c;
  setCurrentWidget(logs_);
}

DockerLogsContent* FillContainerLogsWindow(QMainWindow* w, const std::string& containerId,
                                           const LogWindowEnv& env) {
  std::optional<DockerContainerId> cid;
  // An empty id gives a content without a container id instead of one with an empty id.
  if (!containerId.empty()) cid = DockerContainerId::Container(containerId);
  auto* content = new DockerLogsContent(env, cid, true);
  content->setObjectName("dockerLogsContent");
  // The window takes ownership of the content here, before the content's queued first update()
  // looks for its window.
  w->setCentralWidget(content);
  AddLogToolbar<DockerLogsContent>(w, [content] { return content; });
  return content;
}

// ---- compose window ----

ComposeLogsPage::ComposeLogsPage(LogWindowEnv env, std::string project, QMainWindow* window,
                                 std::string selection)
    : QWidget(window), env_(std::move(env)), project_(std::move(project)), window_(window) {
  setObjectName("composeLogsPage");
  auto* h = new QHBoxLayout(this);
  h->setContentsMargins(0, 0, 0, 0);
  auto* split = new QSplitter(Qt::Horizontal);
  sidebar_ = new QListWidget;
  sidebar_->setObjectName("composeSidebar");
  sidebar_->setMinimumWidth(180);
  sidebar_->setFrameShape(QFrame::NoFrame);
  stack_ = new QStackedWidget;
  placeholder_ = Placeholder("No Service Selected", "dialog-question-symbolic", nullptr);
  stack_->addWidget(placeholder_);
  split->addWidget(sidebar_);
  split->addWidget(stack_);
  split->setStretchFactor(1, 1);
  split->setSizes({200, 675});
  h->addWidget(split);
  window_->setWindowTitle(project_.empty() ? QString("Project Logs")
                                           : Q(project_ + " \xE2\x80\x94 Project Logs"));
  connect(sidebar_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
    // building_ is set while code changes the list, so that only the user's choice reaches
    // select(). A null item comes when the list loses its current entry.
    if (building_ || !item) return;
    const QString tag = item->data(Qt::UserRole).toString();
    if (!tag.isEmpty()) select(tag.toStdString());  // an empty value keeps the selection
  });
  // The rebuild waits for the event loop and then reads the list current at that time, not the one
  // passed to the callback.
  sub_ = env_.vm->dockerContainers.Subscribe(
      [this](const auto&) { QTimer::singleShot(0, this, [this] { rebuild(); }); });
  // The first build selects the entry (the stored one of a restored window).
  selection_ = selection.empty() ? "all" : selection;
  rebuild();
}

// The names come in the order of children_, which rebuild() sorts, so the same services give the
// same arguments each time.
std::vector<std::string> ComposeLogsPage::childNames() const {
  std::vector<std::string> out;
  for (const docker::DKContainer& c : children_) out.push_back(c.displayName());
  return out;
}

void ComposeLogsPage::rebuild() {
  std::vector<docker::DKContainer> kids;
  // Without a project, or before the first container list, there are no children.
  if (!project_.empty() && *env_.vm->dockerContainers) {
    for (const docker::DKContainer& c : **env_.vm->dockerContainers) {
      if (ProjectOf(c) == project_) kids.push_back(c);
    }
  }
  // Stable, so containers with equal names keep the order of the list.
  std::stable_sort(kids.begin(), kids.end(),
                   [](const docker::DKContainer& a, const docker::DKContainer& b) {
                     return a.displayName() < b.displayName();
                   });
  std::vector<std::string> before;
  // Rows are compared by id and state. A change from "ab12/running" to "ab12/exited" rebuilds
  // them, since the dot's colour depends on it; an unchanged list keeps the rows and their check
  // boxes.
  for (const docker::DKContainer& c : children_) before.push_back(c.id + "/" + c.state);
  std::vector<std::string> after;
  for (const docker::DKContainer& c : kids) after.push_back(c.id + "/" + c.state);
  children_ = std::move(kids);
  // At the first call both lists may be empty and thus equal; the count test still lets the "All"
  // entry be built.
  if (before == after && sidebar_->count() > 0) {
    applyServices();
    return;
  }
  // Clearing and refilling the list moves the current entry, and without the flag each move would
  // go to select().
  building_ = true;
  sidebar_->clear();
  if (!project_.empty()) {
    auto* all = new QListWidgetItem(QIcon::fromTheme("view-app-grid-symbolic"), "All");
    all->setData(Qt::UserRole, "all");
    sidebar_->addItem(all);
    auto* header = new QListWidgetItem("Services");
    // No flags: the heading cannot be chosen. It carries no tag either, which the handler in the
    // constructor ignores.
    header->setFlags(Qt::NoItemFlags);
    QFont f = header->font();
    f.setBold(true);
    header->setFont(f);
    sidebar_->addItem(header);
    for (const docker::DKContainer& c : children_) {
      auto* item = new QListWidgetItem;
      item->setData(Qt::UserRole, Q("container:" + c.id));
      // The entry's text is drawn by its row widget; screen readers get it from the item.
      item->setData(Qt::AccessibleTextRole, Q(c.displayName()));
      sidebar_->addItem(item);
      auto* row = new QWidget;
      auto* rh = new QHBoxLayout(row);
      rh->setContentsMargins(8, 2, 8, 2);
      auto* dot = new QLabel(QString::fromUtf8("\xE2\x97\x8F"));
      // Green and orange have their own colours; all other states show red.
      const docker::StatusDotColor color = c.statusDotColor();
      dot->setStyleSheet(color == docker::StatusDotColor::green    ? "color: #2a2;"
                         : color == docker::StatusDotColor::orange ? "color: #e80;"
                                                                   : "color: #d22;");
      rh->addWidget(dot);
      rh->addWidget(new QLabel(Q(c.displayName())), 1);
      auto* box = new QCheckBox;
      box->setObjectName(Q("showInAll-" + c.displayName()));
      box->setToolTip("Show in All");
      // Set before the signal is connected, so filling the rows does not call setShownInAll().
      box->setChecked(!disabled_.count(c.displayName()));
      // The slot needs its own copy of the name, as children_ is replaced by the next rebuild.
      const std::string name = c.displayName();
      connect(box, &QCheckBox::toggled, this, [this, name](bool on) { setShownInAll(name, on); });
      rh->addWidget(box);
      // The item has no text to take a size from, so it uses the row widget's, at least 26 high: a
      // row of 22 gets 26, one of 30 keeps 30.
      item->setSizeHint(QSize(row->sizeHint().width(), std::max(row->sizeHint().height(), 26)));
      sidebar_->setItemWidget(item, row);
    }
  }
  // Marks the row of the kept selection again after the refill. If its container is gone, no tag
  // matches and no row is marked here.
  for (int i = 0; i < sidebar_->count(); ++i) {
    if (sidebar_->item(i)->data(Qt::UserRole).toString().toStdString() == selection_) {
      sidebar_->setCurrentRow(i);
    }
  }
  building_ = false;
  // A restored selection whose container was not listed yet.
  if (!content_ && !selection_.empty() && !building_) {
    // select() takes the tag by reference, so it gets a copy; selection_ itself would arrive empty
    // after the clear. If the container is still not listed, select() stores the tag again without
    // making a content, and a later rebuild tries once more.
    const std::string again = selection_;
    selection_.clear();
    select(again);
  }
  applyServices();
}

// The set holds display names, not ids, so a service left out of "All" stays out when its
// container is replaced by one of the same name.
void ComposeLogsPage::setShownInAll(const std::string& service, bool shown) {
  if (shown) {
    disabled_.erase(service);
  } else {
    disabled_.insert(service);
  }
  applyServices();
}

void ComposeLogsPage::applyServices() {
  // The check boxes concern only the "All" stream. While a single container is shown they change
  // disabled_ alone, which select() reads when "All" is chosen next.
  if (!content_ || selection_ != "all") return;
  logs::ComposeAllServices all = logs::ChooseComposeAllServices(childNames(), disabled_);
  content_->setComposeServices(std::move(all.enabled), all.allDisabled);
}

// Replaces the content for a tag, either "all" or "container:" followed by an id. It clears
// building_ at its end, so rebuild() calls it only after its own use of the flag.
void ComposeLogsPage::select(const std::string& tag) {
  // Choosing the shown entry again keeps its stream and text. Without a content the call goes on,
  // which the retry in rebuild() needs.
  if (content_ && tag == selection_) return;
  std::optional<DockerContainerId> cid;
  if (project_.empty()) {
    cid.reset();
  } else if (tag == "all") {
    cid = DockerContainerId::Compose(project_);
  } else if (tag.starts_with("container:")) {
    // The prefix has 10 characters: "container:ab12" gives "ab12". An id not among the children
    // leaves cid empty and leads to the placeholder.
    const std::string id = tag.substr(10);
    if (std::any_of(children_.begin(), children_.end(),
                    [&](const docker::DKContainer& c) { return c.id == id; })) {
      cid = DockerContainerId::Container(id);
    }
  }
  selection_ = tag;
  // The window's stored value (restored with the window at the next launch).
  window_->setProperty("DockerComposeLogs_selection", QString::fromStdString(tag));
  if (content_) {
    // removeWidget() takes the page out of the stack without deleting it, so the deletion is asked
    // for separately. It waits for the event loop, and content_ is nulled now so that nobody uses
    // the old one meanwhile.
    stack_->removeWidget(content_);
    content_->deleteLater();
    content_ = nullptr;
  }
  if (!cid) {
    stack_->setCurrentWidget(placeholder_);
    return;
  }
  // Each entry's content is a place of its own, with a new stream.
  content_ = new DockerLogsContent(env_, cid, false);
  content_->setObjectName("dockerLogsContent");
  if (tag == "all") {
    logs::ComposeAllServices all = logs::ChooseComposeAllServices(childNames(), disabled_);
    // Given before the content's queued first update(), so its first stream already has the right
    // services. That queued update also runs once the content is in the window, and can then set
    // the window's title.
    content_->setComposeServices(std::move(all.enabled), all.allDisabled);
  }
  stack_->addWidget(content_);
  stack_->setCurrentWidget(content_);
  // Marks the entry for calls that did not come from a click; the flag keeps this from entering
  // select() again.
  building_ = true;
  for (int i = 0; i < sidebar_->count(); ++i) {
    if (sidebar_->item(i)->data(Qt::UserRole).toString().toStdString() == tag) {
      sidebar_->setCurrentRow(i);
    }
  }
  building_ = false;
}

ComposeLogsPage* FillComposeLogsWindow(QMainWindow* w, const std::string& project,
                                       const LogWindowEnv& env) {
  // The stored selection of a restored window, else "all".
  const std::string stored = w->property("DockerComposeLogs_selection").toString().toStdString();
  // The page gets the stored value as an argument, so the property must be set on the window
  // before this function is called.
  auto* page = new ComposeLogsPage(env, project, w, stored);
  w->setCentralWidget(page);
  // Asks the page at each trigger, because select() replaces the content.
  AddLogToolbar<DockerLogsContent>(w, [page] { return page->content(); });
  return page;
}

// ---- pod log window ----

PodLogsContent::PodLogsContent(LogWindowEnv env, std::optional<k8s::K8SResourceId> pod,
                               QWidget* parent)
    : QStackedWidget(parent), env_(std::move(env)), pod_(std::move(pod)) {
  setMinimumSize(400, 200);
  // As in the Docker content, the model points to the member launcher_; here it also gets the
  // kubectl path.
  model_ = std::make_unique<logs::LogsViewModel>(logs::LogsConfig{.launcher = &launcher_,
                                                                  .kubectlExe = env_.kubectlExe,
                                                                  .dockerSocket = env_.dockerSocket,
                                                                  .log = env_.log});
  watch_ = std::make_unique<LogStreamWatch>(model_.get());
  if (!env_.tracker) {
    ownTracker_ = std::make_unique<actiontracker::ActionTracker>(*env_.main);
    env_.tracker = ownTracker_.get();
  }
  states_ = std::make_unique<LogStateViews>(this, k8s::kK8sDisabledTitle, k8s::kK8sDisabledSymbol);
  connect(states_->start, &QPushButton::clicked, this,
          [this] { env_.main->Post([vm = env_.vm] { vm->reportGuiStarted(true).Detach(); }); });
  connect(states_->turnOn, &QPushButton::clicked, this, [this] {
    // A switch already running makes a second click do nothing. Otherwise the button is disabled
    // at once, without waiting for the tracker's callback.
    if (k8s::qt::KubernetesSwitchRuns(*env_.tracker)) return;
    states_->setTurnOnBusy(true);
    k8s::qt::TurnOnKubernetes(*env_.main, *env_.vm, *env_.tracker);
  });
  removed_ = Placeholder("Pod Removed", "user-trash-symbolic", logs::kRemovedText);
  removed_->setObjectName("podRemoved");
  addWidget(removed_);
  logs_ = new QWidget;
  {
    auto* v = new QVBoxLayout(logs_);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    view_ = new LogsTextView(model_.get());
    view_->setObjectName("logsText");
    find_ = new FindBar(view_);
    v->addWidget(find_);
    v->addWidget(view_, 1);
  }
  addWidget(logs_);
  // Several changes in one turn of the event loop lead to one update().
  auto again = [this](const auto&) {
    if (updatePending_) return;
    updatePending_ = true;
    QTimer::singleShot(0, this, [this] {
      updatePending_ = false;
      update();
    });
  };
  // The six values that update() reads. One more read there needs a subscription here.
  subs_.push_back(env_.vm->k8sPods.Subscribe(again));
  subs_.push_back(env_.vm->containers.Subscribe(again));
  subs_.push_back(env_.vm->appliedConfig.Subscribe(again));
  subs_.push_back(env_.vm->restartingMachines.Subscribe(again));
  subs_.push_back(env_.vm->state.Subscribe(again));
  subs_.push_back(env_.vm->isVmRestarting.Subscribe(again));
  // Turning Kubernetes on shows up among the container actions, not the machine actions used for
  // Docker, so the button follows that set.
  subs_.push_back(
      env_.tracker->ongoingDockerContainerActions.published().Subscribe([this](const auto&) {
        states_->setTurnOnBusy(k8s::qt::KubernetesSwitchRuns(*env_.tracker));
      }));
  // Queues the first update(), by which time FillPodLogsWindow has put the content in its window
  // and the title can be set there.
  again(0);
}

PodLogsContent::~PodLogsContent() {
  // The view refers to the model: it goes first (the children would outlive the members).
  delete logs_;
  // The watch holds on to the model and so goes first.
  watch_.reset();
  model_.reset();
}

void PodLogsContent::copyAll() {
  QGuiApplication::clipboard()->setText(QString::fromStdString(model_->copyAllText()));
}
void PodLogsContent::clear() { model_->clearCommand(); }
void PodLogsContent::search() {
  if (currentWidget() == logs_) find_->open();
}

// Works through three questions in order: does the service run, is the cluster ready, is the pod
// listed. The first one that fails ends the stream and picks the page; if none does, the stream is
// started, resumed or left alone.
void PodLogsContent::update() {
  vm::VmViewModel& vm = *env_.vm;
  // The service's state, then the cluster's, as the Kubernetes pages show them.
  const ui::WrapperSpec service = ui::ChooseWrapper(*vm.isVmRestarting, *vm.state);
  // The cluster is judged only once the service shows content. Otherwise this is a default value,
  // and the tests below look at the service first, so its show field does not decide the page.
  const k8s::K8sWrapperSpec cluster =
      service.show == ui::WrapperShow::content
          ? k8s::ChooseK8sWrapper(*vm.containers, *vm.appliedConfig, vm.k8sPods->has_value(),
                                  *vm.k8sPods, *vm.restartingMachines)
          : k8s::K8sWrapperSpec{};
  if (service.show != ui::WrapperShow::content || cluster.show != k8s::K8sWrapperShow::content) {
    if (showing_) model_->end();
    showing_ = false;
    if (service.show == ui::WrapperShow::notRunning) {
      states_->showNotRunning();
    } else if (service.show == ui::WrapperShow::progress) {
      states_->showProgress(service.label);
    } else if (cluster.show == k8s::K8sWrapperShow::disabled) {
      states_->showDisabled(k8s::qt::KubernetesSwitchRuns(*env_.tracker));
    } else {
      states_->showProgress(cluster.label);
    }
    return;
  }
  // Stays false when no pod id was given, so such a window shows the removed page.
  bool listed = false;
  if (pod_) {
    for (const k8s::K8SPod& p : **vm.k8sPods) {
      // Both parts must match: "dev/web" and "prod/web" are different pods.
      if (p.metadata.namespace_ == pod_->namespace_ && p.metadata.name == pod_->name) {
        listed = true;
        break;
      }
    }
  }
  if (!listed) {
    if (showing_) model_->end();
    // Makes a pod that comes back under the same name start a new stream, added to the text kept
    // in the model.
    showing_ = false;
    // No pod's name any more: the scene's own title.
    if (window()) window()->setWindowTitle("Pod Logs");
    setCurrentWidget(removed_);
    return;
  }
  if (window()) window()->setWindowTitle(Q(pod_->name + " \xE2\x80\x94 Pod Logs"));
  if (!showing_) {
    // For pod "web-0" in namespace "dev" the arguments read: logs --context tamsider -n dev
    // pod/web-0 -f. They depend only on pod_, which update() does not change, so there is no
    // comparison with an earlier command as in the Docker content.
    model_->start(
        env_.kubectlExe,
        {"logs", "--context", "tamsider", "-n", pod_->namespace_, "pod/" + pod_->name, "-f"},
        false);
  } else if (!model_->hasProcess()) {
    // The stream ended by itself (the pod's container restarted, the connection dropped): it
    // resumes with the next pod list that still holds the pod.
    model_->restart();
  }
  showing_ = true;
  // Showing the page comes last, and repeating it for the current page changes nothing.
  setCurrentWidget(logs_);
}

PodLogsContent* FillPodLogsWindow(QMainWindow* w, const std::string& namespaceAndName,
                                  const LogWindowEnv& env) {
  // The text is parsed into an optional pod id, and update() handles the case without one.
  auto* content = new PodLogsContent(env, k8s::parsePodId(namespaceAndName));
  content->setObjectName("podLogsContent");
  w->setCentralWidget(content);
  AddLogToolbar<PodLogsContent>(w, [content] { return content; });
  return content;
}

}  // namespace app::logsqt
