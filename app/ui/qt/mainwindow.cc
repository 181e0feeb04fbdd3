/*
 * Shows the view model as a window with a sidebar of tabs, a stack of pages, a toolbar, a status
 * line and alerts. Subscriptions to the model and the stored tab ask for a render, and render
 * reads the current values again and brings the widgets in line with them. User actions run the
 * other way: they are posted to the executor, change the model there, and come back as the next
 * render. All main windows share the list of windows, the last active one and the last split,
 * which decide who shows alerts and how a new window opens. The executor, the view model and the
 * preferences in the environment must be set and must outlive the window.
 */
#include "app/ui/qt/mainwindow.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/ui/qt/aklist.h"
#include "app/ui/qt/views.h"

namespace app::ui {

namespace {

constexpr int kSidebarMinWidth = 165;
// Holds a tab's tag on its sidebar item. Section headers carry none, so reading it from them gives
// an empty string.
constexpr int kTagRole = Qt::UserRole;

// Every main window, and the one the user activated last: alerts and sheets show there only.
std::vector<MainWindow*>& Windows() {
  // The pointers do not own the windows: the constructor adds each one and the destructor removes
  // it.
  static std::vector<MainWindow*> w;
  return w;
}
MainWindow*& LastActive() {
  // Null until a window is shown or activated, and again once that window is destroyed.
  static MainWindow* w = nullptr;
  return w;
}
// The split of the main window hidden last (the window state a new main window starts from):
// a sidebar collapsed there starts collapsed, and is opened once when the new window shows.
QByteArray& LastSplitState() {
  // Kept in memory for this process only; empty until a main window has been hidden.
  static QByteArray s;
  return s;
}

// A long message (a quoted log of up to 2,501 characters) could make an alert taller than the
// screen, its buttons out of reach: past half the screen's height the message scrolls inside
// the alert instead. Called once the alert has its icon, texts and buttons (the message box
// lays its parts out again when those change).
void FitMessageToScreen(QMessageBox* box, QWidget* over) {
  // The label is found by the object name Qt gives it inside the message box. If it or the grid is
  // not there, the alert keeps its normal layout.
  auto* label = box->findChild<QLabel*>("qt_msgbox_informativelabel");
  auto* grid = qobject_cast<QGridLayout*>(box->layout());
  if (!label || !grid) return;
  QScreen* screen = over->screen() ? over->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  // With 1920 by 1080 available, the limit is 540 high and the width is 600, as half of 1920 is
  // more than the cap.
  const int limit = screen->availableGeometry().height() / 2;
  const int width = std::min(screen->availableGeometry().width() / 2, 600);
  // Must come before the measurement: a plain text label without word wrap has no height for a
  // width, and the test below would take it as fitting.
  label->setWordWrap(true);
  if (label->heightForWidth(width) <= limit) return;
  const int at = grid->indexOf(label);
  if (at < 0) return;
  int row = 0, col = 0, rows = 0, cols = 0;
  // Read before the label is removed, since its index in the grid means nothing afterwards.
  grid->getItemPosition(at, &row, &col, &rows, &cols);
  grid->removeWidget(label);
  auto* scroll = new QScrollArea;
  scroll->setObjectName("messageScroll");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidget(label);
  // Wider by the scroll bar, so the text keeps the width it was measured at.
  scroll->setFixedSize(width + scroll->verticalScrollBar()->sizeHint().width(), limit);
  grid->addWidget(scroll, row, col, rows, cols);
}

}  // namespace

// The widgets are built before the subscriptions and the first render, because render touches the
// sidebar, pages, toolbar and status line without checking that they exist. The tracker is settled
// before the pages, which receive it.
MainWindow::MainWindow(MainWindowEnv env, QWidget* parent)
    : QMainWindow(parent), env_(std::move(env)), render_(this, [this] { render(); }) {
  EnsureIconTheme();
  setWindowTitle(kProductName);
  setObjectName("mainWindow");
  if (!env_.tracker) {
    // Made only when the caller gave no tracker, and put into env_ so that the pages get the same
    // one.
    ownTracker_ = std::make_unique<actiontracker::ActionTracker>(*env_.main);
    env_.tracker = ownTracker_.get();
  }
  selection_ = env_.prefs->Get(prefs::kRootSelectedTab);
  buildSidebar();
  buildPages();
  splitter_ = new QSplitter(Qt::Horizontal, this);
  splitter_->setObjectName("split");
  splitter_->addWidget(sidebar_);
  splitter_->addWidget(pages_);
  splitter_->setStretchFactor(0, 0);
  splitter_->setStretchFactor(1, 1);
  splitter_->setSizes({200, 800});
  // Applied after both panes are in and after the default sizes, which it replaces.
  if (!LastSplitState().isEmpty()) splitter_->restoreState(LastSplitState());
  setCentralWidget(splitter_);
  // The status area: shown only while the service's live updates are off, with why.
  liveLine_ = new QLabel;
  liveLine_->setObjectName("liveUpdates");
  liveLine_->setContentsMargins(6, 2, 6, 2);
  liveLine_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  statusBar()->addWidget(liveLine_, 1);
  statusBar()->setSizeGripEnabled(false);
  statusBar()->hide();
  buildToolbar();
  resize(1000, 640);

  vm::VmViewModel& vm = *env_.vm;
  // Ignores the new value, since render reads the model itself. It is generic because the
  // subscribed values differ in type.
  auto again = [this](const auto&) { render_.Request(); };
  subs_.push_back(vm.state.Subscribe(again));
  subs_.push_back(vm.isVmRestarting.Subscribe(again));
  subs_.push_back(vm.config.Subscribe(again));
  subs_.push_back(vm.error.Subscribe(again));
  subs_.push_back(vm.presentProfileChanged.Subscribe(again));
  subs_.push_back(vm.presentAddPaths.Subscribe(again));
  subs_.push_back(vm.presentCreateMachine.Subscribe(again));
  subs_.push_back(vm.dockerContainers.Subscribe(again));
  subs_.push_back(vm.liveUpdatesOff.Subscribe(again));
  // The stored tab is shared, so a change made elsewhere moves this window too. It is assigned
  // directly, as selectTab would write it back to the store.
  subs_.push_back(env_.prefs->Follow(prefs::kRootSelectedTab, [this](const std::string& tab) {
    selection_ = tab;
    render_.Request();
  }));
  // Registered before the first render, whose alert step looks through this list.
  Windows().push_back(this);
  render();
}

MainWindow::~MainWindow() {
  auto& w = Windows();
  // Other windows walk this list and call into its entries, so a destroyed window must not stay in
  // it.
  w.erase(std::remove(w.begin(), w.end(), this), w.end());
  if (LastActive() == this) LastActive() = nullptr;
}

void MainWindow::log(const std::string& line) const {
  if (env_.log) env_.log(line);
}

void MainWindow::post(std::function<void()> fn) { env_.main->Post(std::move(fn)); }

// A splitter reports size 0 for a collapsed pane. An empty list of sizes also counts as collapsed.
bool MainWindow::sidebarCollapsed() const { return splitter_->sizes().value(0) == 0; }

bool MainWindow::isPresenter() const {
  // The last active window presents as long as it is visible. If it is hidden, the first visible
  // one in order of creation takes over. With none visible each window answers true, and
  // renderAlerts checks its own visibility as well.
  MainWindow* last = LastActive();
  if (last && last->isVisible()) return last == this;
  for (MainWindow* w : Windows()) {
    if (w->isVisible()) return w == this;
  }
  return true;
}

// ---- building ----

void MainWindow::buildSidebar() {
  sidebar_ = new QListWidget;
  sidebar_->setObjectName("sidebar");
  sidebar_->setMinimumWidth(kSidebarMinWidth);
  sidebar_->setSelectionMode(QAbstractItemView::SingleSelection);
  sidebar_->setFrameShape(QFrame::NoFrame);
  sidebar_->setIconSize(QSize(16, 16));
  sidebar_->setAccessibleName("Sidebar");
  QPalette pal = sidebar_->palette();
  // A sidebar a shade darker than the page, as the desktop's sidebars are.
  pal.setColor(QPalette::Base, pal.color(QPalette::Window).darker(106));
  sidebar_->setPalette(pal);
  std::string_view section;
  for (const NavTab& t : kNavTabs) {
    // A header is added where the section differs from the tab before, so the tabs of one section
    // must be adjacent in kNavTabs or the header repeats. Leading tabs with an empty section get
    // none.
    if (t.section != section) {
      section = t.section;
      // The length is passed along because a string_view need not end in a null character.
      auto* h = new QListWidgetItem(QString::fromUtf8(section.data(), section.size()));
      h->setFlags(Qt::NoItemFlags);  // neither selectable nor reached by the arrow keys
      QFont f = sidebar_->font();
      f.setPointSizeF(f.pointSizeF() * 0.85);
      f.setWeight(QFont::DemiBold);
      h->setFont(f);
      h->setForeground(sidebar_->palette().color(QPalette::Disabled, QPalette::WindowText));
      h->setSizeHint(QSize(0, 28));
      sidebar_->addItem(h);
    }
    auto* item = new QListWidgetItem(SymbolIcon(t.symbol),
                                     QString::fromUtf8(t.label.data(), t.label.size()));
    item->setData(kTagRole, QString::fromUtf8(t.tag.data(), t.tag.size()));
    item->setSizeHint(QSize(0, sidebar_->fontMetrics().height() + 8 + 8));
    sidebar_->addItem(item);
  }
  // Runs for the user's changes; renderSidebar blocks the signal while it sets the highlight
  // itself.
  connect(sidebar_, &QListWidget::itemSelectionChanged, this, [this] {
    const auto sel = sidebar_->selectedItems();
    if (sel.isEmpty()) {
      // The sidebar keeps its selection: what clicked it away is undone.
      render_.Request();
      return;
    }
    selectTab(sel.front()->data(kTagRole).toString().toStdString());
  });
}

void MainWindow::selectTab(const std::string& tag) {
  // An empty tag comes from an item that is not a tab. The current tab returns early, so no second
  // write or render follows.
  if (tag.empty() || tag == selection_) return;
  selection_ = tag;
  // A failed write is logged and the window still changes its tab; the choice is then just not
  // stored.
  if (auto st = env_.prefs->Set(prefs::kRootSelectedTab, tag); !st) {
    log("cannot store the tab: " + st.error().message());
  }
  render_.Request();
}

void MainWindow::buildPages() {
  pages_ = new QStackedWidget;
  pages_->setObjectName("pages");
  // Shown when the selected tag has no page, for example a stored tab that does not exist here.
  emptyPage_ = new QWidget;
  emptyPage_->setObjectName("page-none");
  pages_->addWidget(emptyPage_);
  // The posted task captures the view model and not the window, so it does not depend on the
  // window when it runs.
  auto onStart = [this] { post([vm = env_.vm] { vm->reportGuiStarted(true).Detach(); }); };
  const PageEnv pageEnv{.main = env_.main,
                        .vm = env_.vm,
                        .prefs = env_.prefs,
                        .tracker = env_.tracker,
                        .homeDir = env_.homeDir,
                        .log = env_.log,
                        .openAppUrl = env_.openAppUrl,
                        .openWebUrl = env_.openWebUrl,
                        .openFolder = env_.openFolder,
                        .selectTab = [this](const std::string& t) { selectTab(t); }};
  for (const NavTab& t : kNavTabs) {
    const std::string tag(t.tag);
    QWidget* page = nullptr;
    // A tab without a factory gets a blank widget below, so each tab in kNavTabs has an entry in
    // pageOf_.
    if (auto make = env_.pages.page.find(tag); make != env_.pages.page.end()) {
      Page made = make->second(pageEnv);
      page = made.widget;
      // Stays unset when no page offers a containers view; handleUrl and render check for that.
      if (made.containers) containers_ = made.containers;
      if (made.render) renderPages_.push_back(std::move(made.render));
    }
    if (!page) page = new QWidget;
    page->setObjectName(QString::fromStdString("page-" + tag));
    // These tabs sit in a wrapper that render feeds with the service's state. The others are
    // placed in the stack directly and do not depend on it.
    if (tag.starts_with("docker") || tag.starts_with("k8s") || tag == "machines") {
      auto* w = new StateWrapper(page, onStart);
      w->setObjectName(QString::fromStdString("wrapper-" + tag));
      wrappers_[tag] = w;
      pages_->addWidget(w);
      pageOf_[tag] = w;
    } else {
      pages_->addWidget(page);
      pageOf_[tag] = page;
    }
  }
}

void MainWindow::buildToolbar() {
  toolbar_ = addToolBar("Toolbar");
  toolbar_->setObjectName("toolbar");
  toolbar_->setMovable(false);
  toolbar_->setFloatable(false);
  toolbar_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  toolbar_->setIconSize(QSize(16, 16));
  // The toolbar cannot be hidden through its own action, nor, with the context menu off, through
  // the menu a main window offers by default.
  toolbar_->toggleViewAction()->setEnabled(false);
  setContextMenuPolicy(Qt::NoContextMenu);
  auto* spacer = new QWidget;
  // Takes up the free width and so pushes the items added after it to the far end.
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  toolbar_->addWidget(spacer);
  // One action per item, in toolbar order; a render shows, hides and enables them. Hidden or
  // disabled actions ignore their shortcuts.
  ToolbarInput all[] = {{"machines", VmState::running, true, true},
                        {"docker-images", VmState::running, true, true},
                        {"docker-volumes", VmState::running, true, true},
                        {"docker", VmState::running, true, true},
                        {"k8s-pods", VmState::running, true, true},
                        {"cli", VmState::running, true, true}};
  std::vector<ToolbarItem> items;
  // Collects the union of the items of all these tabs, as one action each. An item that
  // BuildToolbar gives only for a tab missing from this list would have no action and could not be
  // shown.
  for (const ToolbarInput& in : all) {
    for (ToolbarItem& i : BuildToolbar(in)) {
      // An item that several tabs share is kept once, from the first tab that has it.
      if (std::none_of(items.begin(), items.end(), [&](auto& x) { return x.id == i.id; })) {
        items.push_back(std::move(i));
      }
    }
  }
  // Sorted by enum value, so the declaration order of ToolbarItemId is the order on screen.
  std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.id < b.id; });
  for (const ToolbarItem& i : items) {
    QAction* a = nullptr;
    if (i.isSwitch) {
      k8sSwitch_ = new QCheckBox(QString::fromStdString(i.label));
      k8sSwitch_->setObjectName("enableK8s");
      k8sSwitch_->setToolTip(QString::fromStdString(i.tooltip));
      // clicked fires for the user's clicks and not for setChecked, so a render that updates the
      // box does not send the value back to the model.
      connect(k8sSwitch_, &QCheckBox::clicked, this, [this](bool on) {
        post([vm = env_.vm, on] { vm->setK8sEnabled(on, false).Detach(); });
        render_.Request();  // the switch shows the model's value, not its own
      });
      a = toolbar_->addWidget(k8sSwitch_);
    } else {
      a = new QAction(SymbolIcon(i.symbol), QString::fromStdString(i.label), this);
      a->setToolTip(QString::fromStdString(i.tooltip));
      if (!i.shortcut.empty()) {
        a->setShortcut(QKeySequence(QString::fromStdString(i.shortcut)));
        a->setShortcutContext(Qt::WindowShortcut);
      }
      // Copied for the lambda, because i refers into a local vector that is gone by the time the
      // action is triggered.
      const ToolbarItemId id = i.id;
      connect(a, &QAction::triggered, this, [this, id] { runToolbar(id); });
      toolbar_->addAction(a);
      if (QWidget* w = toolbar_->widgetForAction(a)) {
        w->setObjectName(QString::fromStdString("tool-" + i.label));
      }
    }
    a->setObjectName(QString::fromStdString(i.label));
    actions_[i.id] = a;
  }
}

QAction* MainWindow::actionOf(ToolbarItemId id) const {
  auto it = actions_.find(id);
  return it == actions_.end() ? nullptr : it->second;
}

QWidget* MainWindow::currentPage() const { return pages_->currentWidget(); }

StateWrapper* MainWindow::wrapperOf(const std::string& tag) const {
  auto it = wrappers_.find(tag);
  return it == wrappers_.end() ? nullptr : it->second;
}

// ---- actions ----

void MainWindow::runToolbar(ToolbarItemId id) {
  // A shortcut can arrive between a change of state and the render that disables its item.
  const ToolbarInput in{selection_, *env_.vm->state, env_.vm->config->has_value(),
                        env_.vm->config->has_value() ? (*env_.vm->config)->k8sEnable : true};
  // Asks the same function as renderToolbar, but with the values of this moment, and drops the
  // action if its item is missing or disabled. Until the configuration arrives, Kubernetes counts
  // as enabled in both places.
  const auto items = BuildToolbar(in);
  auto it = std::find_if(items.begin(), items.end(), [&](auto& i) { return i.id == id; });
  if (it == items.end() || !it->enabled) return;
  const std::string tamsider = env_.homeDir + "/Tamsider";
  switch (id) {
    case ToolbarItemId::newMachine:
      // Sets just the flag; the sheet is opened by the render that this change asks for.
      post([vm = env_.vm] { vm->presentCreateMachine.Set(true); });
      break;
    case ToolbarItemId::newVolume:
      post([vm = env_.vm] { vm->presentCreateVolume.Set(true); });
      break;
    case ToolbarItemId::openImages:
      if (env_.openFolder) env_.openFolder(tamsider + "/docker/images");
      break;
    case ToolbarItemId::openVolumes:
      if (env_.openFolder) env_.openFolder(tamsider + "/docker/volumes");
      break;
    case ToolbarItemId::dockerFilter:
    case ToolbarItemId::k8sFilter: {
      // The filter views come with their pages; the popover opens below its button.
      if (filterPopup_) break;
      auto* pop = new QFrame(this, Qt::Popup);
      pop->setObjectName(id == ToolbarItemId::dockerFilter ? "dockerFilter" : "k8sFilter");
      pop->setAttribute(Qt::WA_DeleteOnClose);
      pop->setFrameShape(QFrame::StyledPanel);
      auto* lay = new QVBoxLayout(pop);
      lay->setContentsMargins(0, 0, 0, 0);
      if (auto make = env_.pages.filter.find(id); make != env_.pages.filter.end()) {
        lay->addWidget(make->second(env_.prefs, pop));
      }
      // The popup needs its final width before it can be centred below the button.
      pop->adjustSize();
      if (QWidget* b = toolbar_->widgetForAction(actionOf(id))) {
        // Below the button, and inside the window: a button at the toolbar's end would push a
        // centred popover over the window's edge.
        QPoint at = b->mapToGlobal(QPoint(b->width() / 2 - pop->width() / 2, b->height()));
        const QRect frame(mapToGlobal(QPoint(0, 0)), size());
        // QRect's right edge is left + width - 1, hence the + 1. A window from x = 100 and 1000
        // wide has right 1099, so a popup 300 wide wanted at 950 moves to 800. One wider than the
        // window starts at its left edge.
        at.setX(std::max(frame.left(), std::min(at.x(), frame.right() + 1 - pop->width())));
        pop->move(at);
      }
      filterPopup_ = pop;
      pop->show();
      break;
    }
    case ToolbarItemId::goToDocs:
      if (env_.openWebUrl) env_.openWebUrl(kCliDocsPage);
      break;
    // The checkbox handles its own clicks and does not come through here.
    case ToolbarItemId::enableK8s:
      break;
  }
}

void MainWindow::handleUrl(const std::string& url) {
  std::optional<MainUrlRoute> r = RouteMainUrl(url);
  if (!r) return;
  // A container's id is used as it is and any other kind gets a prefix: the project "web" becomes
  // "compose:web".
  initialSel_ = {r->selection.kind == actiontracker::DockerContainerId::Kind::kContainer
                     ? r->selection.value
                     : "compose:" + r->selection.value};
  // A containers page already showing rows keeps its selection; one that has not had its
  // first rows yet starts with the routed one, as does the page built when its tab is shown.
  if (containers_ && !containers_->hasApplied()) containers_->setInitialSelection(initialSel_);
  selectTab(r->tab);
  // selectTab returns early when the tab is already shown, so the render is asked for here as
  // well.
  render_.Request();
}

// ---- rendering ----

void MainWindow::render() {
  renderSidebar();
  auto it = pageOf_.find(selection_);
  QWidget* page = it == pageOf_.end() ? emptyPage_ : it->second;
  // Guards startWith as well as the switch: without it each render on the containers tab would
  // reset the user's selection.
  if (pages_->currentWidget() != page) {
    // A page starts anew each time its tab is shown: the containers list with the last
    // routed selection.
    if (page == pageOf_["docker"] && containers_) containers_->startWith(initialSel_);
    pages_->setCurrentWidget(page);
  }
  // Hidden wrappers are updated too, so a tab shows the current state as soon as it is chosen.
  for (auto& [tag, w] : wrappers_) w->update(*env_.vm->isVmRestarting, *env_.vm->state);
  renderPages();
  renderToolbar();
  renderAlerts();
  const std::optional<std::string>& off = *env_.vm->liveUpdatesOff;
  const QString line = off ? QString::fromStdString(*off) : QString();
  // Setting a label's text drops what the user has selected in it with the mouse, so an unchanged
  // line is left alone.
  if (liveLine_->text() != line) {
    liveLine_->setText(line);
    liveLine_->setAccessibleName(line);
    liveLine_->setToolTip(line);
  }
  statusBar()->setVisible(off.has_value());
}

void MainWindow::renderSidebar() {
  // Without this the changes below would reach the selection handler, which would call selectTab
  // or ask for another render.
  const QSignalBlocker block(sidebar_);
  QListWidgetItem* want = nullptr;
  for (int i = 0; i < sidebar_->count(); ++i) {
    QListWidgetItem* item = sidebar_->item(i);
    // The second test keeps an empty selection from matching the section headers, whose tag is
    // empty too.
    if (item->data(kTagRole).toString().toStdString() == selection_ && !selection_.empty()) {
      want = item;
    }
  }
  if (want) {
    if (!want->isSelected() || sidebar_->currentItem() != want) {
      sidebar_->setCurrentItem(want, QItemSelectionModel::ClearAndSelect);
    }
  } else {
    // No row stands for the stored tab: none is highlighted, not even as the current one.
    sidebar_->clearSelection();
    // Clearing the selection leaves the current row in place, so that is dropped separately,
    // without selecting anything.
    sidebar_->setCurrentRow(-1, QItemSelectionModel::NoUpdate);
  }
  sidebar_->viewport()->update();
}

void MainWindow::renderToolbar() {
  const auto& cfg = *env_.vm->config;
  const ToolbarInput in{selection_, *env_.vm->state, cfg.has_value(),
                        cfg.has_value() ? cfg->k8sEnable : true};
  const auto items = BuildToolbar(in);
  for (auto& [id, a] : actions_) {
    auto it = std::find_if(items.begin(), items.end(), [&](auto& i) { return i.id == id; });
    // An action whose item this tab does not have is hidden and then skipped; its enabled state no
    // longer matters.
    a->setVisible(it != items.end());
    if (it == items.end()) continue;
    a->setEnabled(it->enabled);
    if (it->isSwitch) {
      const QSignalBlocker block(k8sSwitch_);
      // Puts the model's value back after a click, so the box stays changed only once the
      // configuration says so.
      k8sSwitch_->setChecked(it->checked);
    }
  }
  if (filterPopup_) {
    // The object name given at opening tells which filter this is. The Docker one stays on its
    // single tab, the Kubernetes one across every tab starting with "k8s".
    const bool docker = filterPopup_->objectName() == "dockerFilter";
    const bool keep = docker ? selection_ == "docker" : selection_.starts_with("k8s");
    if (!keep) filterPopup_->close();
  }
}

void MainWindow::renderPages() {
  for (const std::function<void()>& r : renderPages_) r();
}

void MainWindow::renderAlerts() {
  vm::VmViewModel& vm = *env_.vm;
  // Needed for opening only. The closing steps for the error and setup alerts do not ask for it,
  // so a window that has lost the role still takes its alert down.
  const bool presenter = isPresenter() && isVisible();
  // The error alert is up exactly while the model holds an error.
  if (!*vm.error && errorBox_) closeErrorBox();
  // Waits while a setup alert is up, and setup alerts wait for this one, so a window shows one at
  // a time.
  if (*vm.error && !errorBox_ && presenter && !setupBox_) showErrorBox();

  const bool profile = vm.presentProfileChanged->has_value();
  const bool paths = vm.presentAddPaths->has_value();
  // Kind 1 is the changed profile, 2 the added paths and 0 none. The alert closes when its own
  // message has left the model, even if the other one is waiting.
  if (setupBox_ && ((setupBoxKind_ == 1 && !profile) || (setupBoxKind_ == 2 && !paths))) {
    setupBoxKind_ = 0;
    setupBox_->done(0);
  }
  // With both messages waiting the profile goes first. Closing it clears that value in the model,
  // and a render after that finds the paths alone.
  if (!setupBox_ && !errorBox_ && presenter && (profile || paths)) {
    AlertSpec spec = profile ? ProfileChangedAlertSpec((*vm.presentProfileChanged)->profileRelPath)
                             : AddPathsAlertSpec((*vm.presentAddPaths)->paths);
    setupBoxKind_ = profile ? 1 : 2;
    auto* box = new QMessageBox(this);
    box->setObjectName(profile ? "profileAlert" : "pathsAlert");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Information);
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(QString::fromStdString(spec.title));
    box->setText(QString::fromStdString(spec.title));
    box->setInformativeText(QString::fromStdString(spec.message.value_or("")));
    box->setStandardButtons(QMessageBox::Ok);
    // A copy, because the member may stand for another alert by the time this one finishes.
    const int kind = setupBoxKind_;
    connect(box, &QMessageBox::finished, this, [this, kind] {
      if (setupBoxKind_ == kind) setupBoxKind_ = 0;
      post([vm = env_.vm, kind] {
        if (kind == 1) vm->presentProfileChanged.Set(std::nullopt);
        if (kind == 2) vm->presentAddPaths.Set(std::nullopt);
      });
    });
    setupBox_ = box;
    // open returns at once, so the render goes on while the alert waits for the user.
    box->open();
  }

  // The New Machine sheet.
  const bool wantSheet = *vm.presentCreateMachine && selection_ == "machines" && presenter;
  // Leaving the machines tab closes the sheet. Its finished handler then resets the flag, so
  // coming back does not open it again.
  if (!wantSheet && createSheet_) createSheet_->done(0);
  if (wantSheet && !createSheet_ && env_.pages.newMachineSheet) {
    QDialog* sheet = env_.pages.newMachineSheet(env_.main, env_.vm, this);
    sheet->setObjectName("createMachineSheet");
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet, &QDialog::finished, this,
            [this] { post([vm = env_.vm] { vm->presentCreateMachine.Set(false); }); });
    createSheet_ = sheet;
    sheet->open();
  }
}

void MainWindow::showErrorBox() {
  vm::VmViewModel& vm = *env_.vm;
  const VmState state = *vm.state;
  const bool reached = vm.reachedRunning();
  // Title, message and buttons depend on the service's state and on whether it has reached
  // running, both taken as the alert opens.
  const AlertSpec spec = BuildErrorAlert(**vm.error, state, reached);
  auto* box = new QMessageBox(this);
  box->setObjectName("errorAlert");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->setIcon(QMessageBox::Warning);
  box->setTextFormat(Qt::PlainText);
  box->setWindowTitle(QString::fromStdString(spec.title));
  box->setText(QString::fromStdString(spec.title));
  if (spec.message) box->setInformativeText(QString::fromStdString(*spec.message));
  for (size_t i = 0; i < spec.buttons.size(); ++i) {
    const AlertButton b = spec.buttons[i];
    QPushButton* pb =
        box->addButton(QString::fromUtf8(ButtonText(b).data()), QMessageBox::AcceptRole);
    pb->setObjectName(QString::fromUtf8(ButtonText(b).data()));
    // The message box reports just the clicked widget, so each button carries its meaning as a
    // property that the finished handler reads back.
    pb->setProperty("alertButton", static_cast<int>(b));
    if (i == 0) box->setDefaultButton(pb);
  }
  FitMessageToScreen(box, this);
  // Takes the first button as the fallback, so the spec must hold at least one.
  connect(box, &QMessageBox::finished, this, [this, box, first = spec.buttons.front()] {
    if (closingBox_) return;  // the error was cleared elsewhere
    vm::VmViewModel& vm = *env_.vm;
    // A dismissal without a button (the window closed) counts as the first button.
    QAbstractButton* clicked = box->clickedButton();
    const QVariant v = clicked ? clicked->property("alertButton") : QVariant();
    const AlertButton b = v.isValid() ? static_cast<AlertButton>(v.toInt()) : first;
    // Worked out from the state at the time of the click, which may have changed since the alert
    // was opened.
    const AlertAction a = ActionFor(b, *vm.state, vm.reachedRunning());
    // Posted, so the box has finished closing before the error is cleared or the application
    // quits.
    post([this, a] {
      if (a.clearError) env_.vm->clearError();
      if (a.openDownload && env_.openWebUrl) env_.openWebUrl(kDownloadPage);
      if (a.openReport && env_.openAppUrl) env_.openAppUrl("bugreport");
      if (a.quitWhenReportCloses && env_.quitWhenReportCloses) env_.quitWhenReportCloses();
      if (a.quitImmediately && env_.quitImmediately) env_.quitImmediately();
    });
  });
  errorBox_ = box;
  box->open();
}

void MainWindow::closeErrorBox() {
  // done emits finished before it returns. Without the flag the handler would take this for a
  // dismissal and carry out the first button's action.
  closingBox_ = true;
  errorBox_->done(0);
  closingBox_ = false;
  // Reset at once, as the box is deleted later and the next error must be able to open a new one.
  errorBox_ = nullptr;
}

// ---- window life ----

void MainWindow::showEvent(QShowEvent* e) {
  QMainWindow::showEvent(e);
  // Spontaneous events come from the window system, such as a restore from minimized. They are
  // skipped here and in hideEvent, so the count of open windows stays in step.
  if (e->spontaneous()) return;
  if (!sidebarOpened_) {
    // Set at the first show, so a sidebar that the user collapses later stays collapsed when this
    // window is shown again.
    sidebarOpened_ = true;
    QList<int> sizes = splitter_->sizes();
    if (!sizes.isEmpty() && sizes[0] == 0) {
      log("open sidebar");
      // The sidebar gets 200 and the pages the rest: 800 in a window 1000 wide, and 0, not a
      // negative size, in one narrower than 200.
      splitter_->setSizes({std::max(kSidebarMinWidth, 200), std::max(0, width() - 200)});
    }
  }
  if (env_.openMainWindowCount) ++*env_.openMainWindowCount;
  LastActive() = this;
  // Posted on each such show, not just the first.
  post([vm = env_.vm] { vm->start(); });
  // Linux has no permission to ask for before posting notifications.
  log("notification request granted: true");
  render_.Request();
}

void MainWindow::hideEvent(QHideEvent* e) {
  QMainWindow::hideEvent(e);
  if (e->spontaneous()) return;
  // Saved at each hide, so the window hidden last decides the split of the next new one.
  LastSplitState() = splitter_->saveState();
  if (env_.openMainWindowCount) --*env_.openMainWindowCount;
}

void MainWindow::changeEvent(QEvent* e) {
  QMainWindow::changeEvent(e);
  if (e->type() == QEvent::ActivationChange && isActiveWindow() && LastActive() != this) {
    LastActive() = this;
    // The role of presenter has moved, so every window renders: an alert that was waiting can now
    // open in this one.
    for (MainWindow* w : Windows()) w->render_.Request();
  }
}

}  // namespace app::ui
