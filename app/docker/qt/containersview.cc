/*
 * Shows Docker containers, compose projects and a Kubernetes group as painted list rows with
 * buttons, menus, an info popover and hints. A change in the view model or settings calls
 * render(), which picks the loading, disabled or content page; renderList() then snapshots its
 * inputs, builds the rows (on a worker after the first time) and hands them to showPage(), which
 * drops a result whose generation number is out of date. Painting, hit testing and tooltips share
 * one geometry function, Regions(), so what is drawn and what is clickable agree. Clicks and menu
 * items end in runMenuAction(), startAction() or runK8sGroupAction(), which post container work to
 * the main executor and mark it in the action tracker. The painter reads those marks back, so a
 * running action needs a repaint and not a rebuild.
 */
#include "app/docker/qt/containersview.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QStyleOptionViewItem>
#include <QToolTip>
#include <QVBoxLayout>
#include <cstdio>
#include <map>
#include <string_view>
#include <utility>

#include "app/docker/qt/widgets.h"
#include "app/docker/runcmd/runcmd.h"
#include "app/docker/wrapper/wrapper.h"
#include "app/shell/paths/paths.h"
#include "app/shell/process/process.h"
#include "app/state/docker/items.h"
#include "app/ui/qt/aklist.h"
#include "app/ui/qt/views.h"
#include "base/task_core.h"

namespace app::docker::qt {

namespace {

using actiontracker::ActionTracker;
using actiontracker::DKContainerAction;
using actiontracker::DockerContainerId;
using containers::MenuAction;
using containers::MenuLine;

// Handed to the list as its fixed row height. The 32-pixel icon is centred in it, which leaves (48
// - 32) / 2 = 8 pixels above and below.
constexpr int kRowHeight = 48;
// The side of a square button, and also the height of a port's region, whose width follows its
// label.
constexpr int kButton = 24;
// The space left between two neighbouring regions of a row.
constexpr int kGap = 4;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// One clickable region of a row.
struct Region {
  // In the same coordinates as the row rectangle given to Regions(), so it can be compared
  // directly with a mouse position in the list's viewport.
  QRect rect;
  // What a click means. The index counts for ports, where it is the position in the container's
  // port list; the buttons carry 0.
  RowHit hit;
  std::string symbol;  // a button's icon; empty for a port
  QString text;        // a port's label
  // The region's action is running: PaintRegions() draws an arc in place of the icon, and hitAt()
  // refuses the click.
  bool busy = false;
  // False dims the region and makes hitAt() refuse the click, but the region still takes its place
  // in the row.
  bool enabled = true;
  // Left empty for ports, for which the event filter then shows no tooltip.
  std::string tooltip;
};

// The regions of a row from right to left: delete, start/stop, info, link, then the ports; the
// Kubernetes group's gear, then its start or stop button.
std::vector<Region> Regions(const QRect& row, const QFontMetrics& fm, const DockerListItem& it,
                            std::optional<DKContainerAction> busy) {
  // The order of this vector matters to the painters: regions are appended from right to left, so
  // the last one is the leftmost and tells where the row's text has to end.
  std::vector<Region> out;
  // The right edge for the next region. In a row at 0 that is 600 wide, right() is 599 and x
  // starts at 591; the first button then takes 567 to 590, x moves to 563, and the second button
  // starts at 539.
  int x = row.right() - 8;
  const int top = row.center().y() - kButton / 2;
  // Places one region of width w to the left of those before it. Callers leave the rectangle empty
  // in their initialiser, because it is filled in here.
  auto add = [&](Region r, int w) {
    x -= w;
    r.rect = QRect(x, top, w, kButton);
    x -= kGap;
    out.push_back(std::move(r));
  };
  // The group's toggle is disabled while its action runs, but the gear is always enabled, since it
  // merely leads to another tab.
  if (it.kind == DockerListItem::Kind::k8sGroup) {
    const k8s::K8sGroupRowSpec s = k8s::BuildK8sGroupRow(it.k8s.anyRunning, busy.has_value());
    add({{}, {RowHit::Kind::kGear, 0}, s.gear.symbol, {}, s.gear.inProgress, true, s.gear.tooltip},
        kButton);
    add({{},
         {RowHit::Kind::kStartStop, 0},
         s.toggle.symbol,
         {},
         s.toggle.inProgress,
         !s.toggle.inProgress,
         s.toggle.tooltip},
        kButton);
    return out;
  }
  // A project has two buttons. While b.disabled is set neither takes a click, and the two busy
  // flags tell which of them shows the arc.
  if (it.kind == DockerListItem::Kind::compose) {
    const auto b = containers::ProjectRowButtons(it.compose, busy);
    add({{},
         {RowHit::Kind::kDelete, 0},
         "trash.fill",
         {},
         b.deleteBusy,
         !b.disabled,
         containers::kHelpDeleteProject},
        kButton);
    add({{},
         {RowHit::Kind::kStartStop, 0},
         b.running ? "stop.fill" : "play.fill",
         {},
         b.startStopBusy,
         !b.disabled,
         b.running ? containers::kHelpStopProject : containers::kHelpStartProject},
        kButton);
    return out;
  }
  // container() is read from here on, so other kinds must leave first. They get an empty vector,
  // which the row painter has to allow for.
  if (it.kind != DockerListItem::Kind::container) return out;
  const DKContainer& c = it.container();
  const auto b = containers::ContainerRowButtons(c, busy);
  add({{},
       {RowHit::Kind::kDelete, 0},
       "trash.fill",
       {},
       b.deleteBusy,
       !b.disabled,
       containers::kHelpDeleteContainer},
      kButton);
  add({{},
       {RowHit::Kind::kStartStop, 0},
       b.running ? "stop.fill" : "play.fill",
       {},
       b.startStopBusy,
       !b.disabled,
       b.running ? containers::kHelpStopContainer : containers::kHelpStartContainer},
      kButton);
  add({{}, {RowHit::Kind::kInfo, 0}, "info.circle.fill", {}, false, true, containers::kHelpGetInfo},
      kButton);
  // The link button exists when the row's spec asks for it. renderTip() depends on this: it looks
  // for this region to decide whether the tip has anything to point at.
  if (b.link) {
    add({{}, {RowHit::Kind::kLink, 0}, "link", {}, false, true, containers::kHelpOpenInBrowser},
        kButton);
  }
  // The ports of a running container, last first so that they read in order.
  if (b.running) {
    // The index is signed because the loop counts down past zero; an unsigned one would wrap
    // around and never end. The same index goes into the hit, and runMenuAction() uses it to find
    // the port again.
    for (int i = static_cast<int>(c.ports.size()) - 1; i >= 0; i--) {
      const QString label = Q(portLabel(c.ports[i]));
      // A port that is not published is still listed but disabled. The extra 16 pixels give the
      // centred label 8 pixels of room on either side.
      add({{}, {RowHit::Kind::kPort, i}, {}, label, false, c.ports[i].publicPort.has_value()},
          fm.horizontalAdvance(label) + 16);
      // Tested after a port was added, so that port may itself reach past the middle. In a row at
      // 0 that is 600 wide the loop stops once x falls below 300; since it runs from the last port
      // to the first, the ports left out are those at the start of the list.
      if (x < row.left() + row.width() / 2) break;  // keep the names readable
    }
  }
  return out;
}

// A still image of a spinner rather than an animation: it is redrawn when the row is, and nothing
// here drives a timer.
void PaintBusy(QPainter* p, const QRect& r, const QPalette& pal) {
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  QPen pen(pal.color(QPalette::Text), 2);
  p->setPen(pen);
  // Qt counts angles in sixteenths of a degree, counterclockwise from three o'clock. The arc
  // starts at twelve o'clock and sweeps 270 degrees, leaving the upper right quarter open. Inside
  // a 24-pixel button it is 14 pixels across.
  p->drawArc(r.adjusted(5, 5, -5, -5), 90 * 16, 270 * 16);
  p->restore();
}

// The order of the cases decides the look: busy wins over the icon, and a region with neither a
// busy mark nor a symbol is a port, drawn as a rounded pill with its label.
void PaintRegions(QPainter* p, const std::vector<Region>& regions, const QPalette& pal) {
  for (const Region& r : regions) {
    if (r.busy) {
      PaintBusy(p, r.rect, pal);
      continue;
    }
    if (!r.symbol.empty()) {
      PaintTinted(p, Icon(r.symbol), r.rect.adjusted(4, 4, -4, -4),
                  pal.color(r.enabled ? QPalette::Active : QPalette::Disabled, QPalette::Text));
      continue;
    }
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    p->setPen(pal.color(QPalette::Mid));
    p->setBrush(pal.color(QPalette::Button));
    // The half pixels put the one-pixel outline on pixel centres, so it stays sharp. The 2.5
    // pixels at top and bottom make the pill 19 high in its 24-pixel region, and a radius of 9
    // rounds its ends almost fully.
    p->drawRoundedRect(QRectF(r.rect).adjusted(0.5, 2.5, -0.5, -2.5), 9, 9);
    p->setPen(pal.color(r.enabled ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
    p->drawText(r.rect, Qt::AlignCenter, r.text);
    p->restore();
  }
}

// Looks up the mark of the action now running on this row; an empty result means none. It is asked
// again at each paint and hit test, so rows need not store the mark.
std::optional<DKContainerAction> BusyOf(const ActionTracker& t, const DockerListItem& it) {
  return t.ongoingDockerContainerActions.Get(it.identity());
}

QColor SystemBlue() { return QColor(0x00, 0x7a, 0xff); }

// The Kubernetes group row: the white helm on a blue disc and the title, dimmed while none of
// the group's containers runs, then its two buttons.
void PaintK8sGroup(QPainter* p, const QStyleOptionViewItem& o, const DockerListItem& it,
                   std::optional<DKContainerAction> busy, const QColor& text) {
  const k8s::K8sGroupRowSpec spec = k8s::BuildK8sGroupRow(it.k8s.anyRunning, busy.has_value());
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  // Applies to the badge and the title. It is set back to 1.0 before the buttons are painted, so
  // that the start button of a stopped group does not look disabled.
  p->setOpacity(spec.opacity);
  const QRect badge(o.rect.left() + 8, o.rect.center().y() - 16, 32, 32);
  QColor disc = SystemBlue();
  disc.setAlphaF(0.8f);
  p->setPen(Qt::NoPen);
  p->setBrush(disc);
  p->drawEllipse(badge);
  PaintTinted(p, Icon(k8s::kK8sGroupBadge), badge.adjusted(8, 8, -8, -8), QColor(250, 250, 250));
  const std::vector<Region> regions = Regions(o.rect, o.fontMetrics, it, busy);
  // back() is the leftmost button, because Regions() works from right to left. The title ends 8
  // pixels before it.
  const int right = regions.empty() ? o.rect.right() - 8 : regions.back().rect.left() - 8;
  // In a very narrow list the buttons can reach over the badge, and the width would turn negative;
  // it is held at zero instead.
  const QRect title(badge.right() + 9, o.rect.top(), std::max(0, right - badge.right() - 9),
                    o.rect.height());
  p->setPen(text);
  p->drawText(title, Qt::AlignLeft | Qt::AlignVCenter,
              o.fontMetrics.elidedText(Q(spec.title), Qt::ElideRight, title.width()));
  p->setOpacity(1.0);
  PaintRegions(p, regions, o.palette);
  p->restore();
}

// One target's action, its mark set while it runs; failures go to the view model's alert.
exec::Task<void> RunOne(vm::VmViewModel& vm, ActionTracker& t, DKContainerAction a,
                        DockerContainerId id) {
  // Projects and single containers take separate paths because a project's calls return nothing to
  // inspect, while a container's return a status that is checked below.
  if (id.kind == DockerContainerId::Kind::kCompose) {
    // The lambda is a local of this coroutine, so it and its captures stay alive in the
    // coroutine's frame until the awaited action has ended.
    auto body = [&vm, a, id]() -> exec::Task<void> {
      // Deleting a project has a call of its own. For the rest the action's name serves twice: as
      // the name of the action and as the sole compose argument.
      if (a == DKContainerAction::kDelete) return vm.deleteComposeProject(id);
      std::string word(actiontracker::ActionName(a));
      return vm.runComposeAction(word, id, std::vector<std::string>{word}, false, false);
    };
    co_await ActionTracker::RunTracked(t.ongoingDockerContainerActions, id, a, body);
    co_return;
  }
  // The Kubernetes group is not a container and is switched through runK8sGroupAction(), so a
  // target of that kind ends here without effect.
  if (id.kind != DockerContainerId::Kind::kContainer) co_return;
  auto body = [&vm, a, cid = id.value]() -> exec::Task<vm::RpcStatus> {
    switch (a) {
      case DKContainerAction::kStop:
        return vm.dockerContainerStop(cid);
      case DKContainerAction::kKill:
        return vm.dockerContainerKill(cid);
      case DKContainerAction::kRestart:
        return vm.dockerContainerRestart(cid);
      case DKContainerAction::kDelete:
        return vm.dockerContainerDelete(cid);
      // Start lands here, as does a value not listed above.
      default:
        return vm.dockerContainerStart(cid);
    }
  };
  // The mark is set under the same identity that BusyOf() asks for, which is how the row's button
  // comes to show the arc.
  vm::RpcStatus r =
      co_await ActionTracker::RunTracked(t.ongoingDockerContainerActions, id, a, body);
  if (!r) {
    vm.setError(state::VmError::dockerContainerActionError(
        std::string(actiontracker::ActionName(a)), state::Cause::Rpc(r.error().text)));
  }
}

// A restart of several targets runs them one after another.
exec::Task<void> RunInTurn(vm::VmViewModel& vm, ActionTracker& t, DKContainerAction a,
                           std::vector<DockerContainerId> ids) {
  // Taking the vector by value keeps the targets in the coroutine's frame, which matters because
  // the caller detaches the task and returns. RunOne() reports a failure itself and returns
  // nothing, so one failed restart does not keep the following targets from being tried.
  for (DockerContainerId& id : ids) co_await RunOne(vm, t, a, std::move(id));
}

// The docker tool for "Copy" > "Command": its standard output alone is what a success copies
// (standard error is kept for the failure's text), and it ends at the tools' time limit.
base::Result<shell::process::ProcessResult> RunTool(const std::string& exe,
                                                    const std::vector<std::string>& args,
                                                    const std::map<std::string, std::string>& env) {
  base::Result<shell::process::ProcessResult> r = shell::process::runProcess(
      exe, args, env, {.timeout = shell::process::kToolActionTimeout, .separate_error = true});
  // A tool that ran but exited with a nonzero status gets its standard error moved into output, so
  // the caller finds the text to use in one field for both outcomes.
  if (r && r->status != 0) r->output = std::move(r->error_output);
  return r;
}

// Qt's clipboard belongs to the GUI thread. Code running elsewhere, such as the run-command copy,
// has to post this call to the main executor.
void SetClipboard(const std::string& text) {
  QGuiApplication::clipboard()->setText(Q(text), QClipboard::Clipboard);
}

}  // namespace

// Ties one checkbox to one stored setting in both directions: a click writes the setting, and a
// change made elsewhere comes back through Follow(). The store is kept as a bare pointer and may
// be null.
DockerFilterView::DockerFilterView(prefs::Store* prefs, QWidget* parent)
    : QWidget(parent), prefs_(prefs) {
  setObjectName("dockerFilterView");
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(20, 20, 20, 20);
  v->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  toggle_ = new QCheckBox(containers::kFilterShowStopped, this);
  toggle_->setObjectName("showStopped");
  // Without settings the page shows the stopped section (the setting's default).
  toggle_->setChecked(prefs_ == nullptr || prefs_->Get(prefs::kDockerFilterShowStopped));
  // Without a store there is nowhere to keep the choice, so the box shows the default but cannot
  // be changed.
  toggle_->setEnabled(prefs_ != nullptr);
  v->addWidget(toggle_);
  // Connected after the initial setChecked(), so that showing the stored value does not write it
  // straight back.
  connect(toggle_, &QCheckBox::toggled, this, [this](bool on) {
    if (!prefs_) return;
    // When the write fails the message goes to standard error and the box keeps the state the user
    // gave it.
    if (auto st = prefs_->Set(prefs::kDockerFilterShowStopped, on); !st) {
      std::fprintf(stderr, "cannot store the containers filter: %s\n",
                   st.error().message().c_str());
    }
  });
  if (prefs_) {
    sub_ = prefs_->Follow(prefs::kDockerFilterShowStopped, [this](const bool& on) {
      // Silences toggled() while the stored value is applied; otherwise a change coming from the
      // store would be written to the store again.
      const QSignalBlocker block(toggle_);
      toggle_->setChecked(on);
    });
  }
}

// Fills the gaps in the environment, builds the three state pages, then wires the list and the
// subscriptions. The subscriptions come last because their callbacks use widgets created before
// them. env_.main and env_.vm are used without a check, so the caller has to supply both.
ContainersView::ContainersView(ContainersEnv env, QWidget* parent)
    : QWidget(parent), env_(std::move(env)) {
  if (env_.dockerExe.empty()) env_.dockerExe = shell::paths::locations().dockerExe;
  if (env_.dockerSocket.empty()) env_.dockerSocket = shell::paths::locations().dockerSocket;
  if (!env_.terminal) {
    env_.terminal = std::make_shared<shell::terminal::TerminalOpener>(shell::terminal::SystemEnv());
  }
  if (!env_.dockerDesktopRecentlyUsed) {
    env_.dockerDesktopRecentlyUsed = [] { return shell::paths::dockerDesktopUsedRecently(); };
  }
  // A tracker from outside shares its marks with its other users, so an action started there shows
  // as busy here. Without one the page owns a private tracker; tracker_ is a plain pointer in both
  // cases, and ownTracker_ does the freeing.
  if (env_.tracker) {
    tracker_ = env_.tracker;
  } else {
    ownTracker_ = std::make_unique<ActionTracker>(*env_.main);
    tracker_ = ownTracker_.get();
  }
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  states_ = new QStackedWidget(this);
  outer->addWidget(states_);

  // Created without a parent; adding it to states_ further down makes the stack its owner. The
  // other two state pages are handled alike.
  loading_ = new QWidget;
  loading_->setObjectName("dockerLoading");
  {
    auto* v = new QVBoxLayout(loading_);
    v->addStretch();
    v->addWidget(new ui::Spinner(28, loading_), 0, Qt::AlignHCenter);
    loadingLabel_ = new QLabel("Loading", loading_);
    loadingLabel_->setObjectName("progressLabel");
    v->addWidget(loadingLabel_, 0, Qt::AlignHCenter);
    v->addStretch();
  }
  disabled_ = new QWidget;
  disabled_->setObjectName("dockerDisabled");
  {
    auto* v = new QVBoxLayout(disabled_);
    v->addStretch();
    v->addWidget(new ui::ContentUnavailableView(kDockerDisabledTitle, kDockerDisabledSymbol,
                                                std::nullopt, disabled_),
                 0, Qt::AlignHCenter);
    v->addSpacing(16);
    turnOn_ = new QPushButton(kTurnOnLabel, disabled_);
    turnOn_->setObjectName("turnOnButton");
    turnOn_->setDefault(true);
    turnOn_->setAutoDefault(true);
    turnOn_->setShortcut(QKeySequence(Qt::Key_Return));
    connect(turnOn_, &QPushButton::clicked, this, [this] {
      // dockerMachine_ is refreshed by each renderWrapper(). Before one is known the click does
      // nothing.
      if (!dockerMachine_) return;
      // The view model pointer and a copy of the machine go into the closure, not the page, so the
      // start goes on if the page is closed before the executor gets to it.
      env_.main->Post([vm = env_.vm, m = *dockerMachine_] { vm->startContainer(m).Detach(); });
    });
    v->addWidget(turnOn_, 0, Qt::AlignHCenter);
    v->addStretch();
  }

  content_ = new QWidget;
  content_->setObjectName("dockerContent");
  {
    auto* v = new QVBoxLayout(content_);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(12, 8, 12, 8);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(0);
    QLabel* title = Headline("Containers", content_);
    title->setObjectName("pageTitle");
    titles->addWidget(title);
    subtitle_ = new QLabel(content_);
    subtitle_->setObjectName("pageSubtitle");
    subtitle_->setForegroundRole(QPalette::PlaceholderText);
    titles->addWidget(subtitle_);
    bar->addLayout(titles);
    bar->addStretch();
    search_ = new QLineEdit(content_);
    search_->setObjectName("containersSearch");
    search_->setPlaceholderText("Search");
    search_->setClearButtonEnabled(true);
    search_->setFixedWidth(220);
    bar->addWidget(search_);
    v->addLayout(bar);
    body_ = new QStackedWidget(content_);
    v->addWidget(body_, 1);

    list_ = new ui::AKList(ui::AKList::Options{.rowHeight = kRowHeight});
    list_->setObjectName("containersList");
    list_->setFrameShape(QFrame::NoFrame);
    list_->setMouseTracking(true);
    // Two filters with different jobs: the viewport's gives mouse and tooltip events, the list's
    // own gives the resize that moves the getting-started band.
    list_->viewport()->installEventFilter(this);
    list_->installEventFilter(this);
    body_->addWidget(list_);
    emptyPage_ = new QWidget;
    emptyPage_->setObjectName("containersEmpty");
    // The layout installs itself on the page and stays empty until showPage() fills it. showPage()
    // casts it back to QVBoxLayout, so the type has to match.
    new QVBoxLayout(emptyPage_);
    body_->addWidget(emptyPage_);
  }
  states_->addWidget(loading_);
  states_->addWidget(disabled_);
  states_->addWidget(content_);

  // Called by the list whenever it draws a row. It reads the tracker at that moment, which is why
  // the tracker's subscription gets by with repainting the viewport.
  list_->setRowPainter([this](QPainter* p, const QStyleOptionViewItem& o, const ui::AKNode& n,
                              bool selected) {
    const DockerListItem* it = n.item<DockerListItem>();
    if (!it) return;
    const QPalette& pal = o.palette;
    const QColor text = pal.color(selected ? QPalette::HighlightedText : QPalette::Text);
    // The group row is painted by its own function and leaves here; the code below deals with
    // projects and containers.
    if (it->kind == DockerListItem::Kind::k8sGroup) {
      PaintK8sGroup(p, o, *it, BusyOf(*tracker_, *it), text);
      return;
    }
    const bool running = it->kind == DockerListItem::Kind::compose
                             ? it->compose.anyRunning
                             : it->container().state == "running";
    // The name also picks the icon's palette colour below, so it is needed even where the text
    // shows a substitute for an empty one.
    const std::string name =
        it->kind == DockerListItem::Kind::compose
            ? it->compose.project
            : (it->kind == DockerListItem::Kind::k8sGroup ? std::string("Kubernetes")
                                                          : it->container().displayName());
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    // Dims the icon and both text lines of a row that does not run. The buttons are drawn after
    // the opacity is back at 1.0.
    p->setOpacity(running ? 1.0 : 0.5);
    const QRect icon(o.rect.left() + 8, o.rect.center().y() - 16, 32, 32);
    if (it->kind == DockerListItem::Kind::container) {
      QColor bg = ui::PaletteQColor(ui::PaletteColorOf(name));
      bg.setAlphaF(0.8);
      p->setPen(Qt::NoPen);
      p->setBrush(bg);
      p->drawEllipse(icon);
      PaintTinted(p, Icon("shippingbox.fill"), icon.adjusted(8, 8, -8, -8), QColor(250, 250, 250));
    } else {
      // A project's icon in the palette colour of its name, at 0.8 opacity.
      QColor tint = ui::PaletteQColor(ui::PaletteColorOf(name));
      tint.setAlphaF(0.8);
      PaintTinted(p, Icon("square.stack.3d.up.fill"), icon.adjusted(2, 2, -2, -2), tint);
    }
    const std::vector<Region> regions = Regions(o.rect, o.fontMetrics, *it, BusyOf(*tracker_, *it));
    // Same rule as for the group row: the text ends 8 pixels before the leftmost region, or before
    // the row's edge when there are no regions.
    const int right = regions.empty() ? o.rect.right() - 8 : regions.back().rect.left() - 8;
    // Six pixels are taken off at top and bottom, so a 48-pixel row leaves 36 for the text: 18 for
    // the name, aligned down, and 18 for the second line, aligned up, which brings the two
    // together in the middle.
    QRect textRect(icon.right() + 10, o.rect.top() + 6, std::max(0, right - icon.right() - 10),
                   o.rect.height() - 12);
    p->setPen(text);
    const QString first = name.empty() ? QString("(no name)") : Q(name);
    // A container shows its image, a project the number of its children: one child gives "1
    // container", three give "3 containers".
    const QString second = it->kind == DockerListItem::Kind::container
                               ? Q(it->container().image)
                               : QString::number(it->children.size()) +
                                     (it->children.size() == 1 ? " container" : " containers");
    const int half = textRect.height() / 2;
    p->drawText(QRect(textRect.left(), textRect.top(), textRect.width(), half),
                Qt::AlignLeft | Qt::AlignBottom,
                o.fontMetrics.elidedText(first, Qt::ElideRight, textRect.width()));
    QColor dim = text;
    dim.setAlphaF(0.65);
    p->setPen(dim);
    p->drawText(QRect(textRect.left(), textRect.top() + half, textRect.width(), half),
                Qt::AlignLeft | Qt::AlignTop,
                o.fontMetrics.elidedText(second, Qt::ElideRight, textRect.width()));
    p->setOpacity(1.0);
    PaintRegions(p, regions, pal);
    p->restore();
  });
  list_->setMenuProvider([this](QMenu& menu, const ui::AKNode& n) { fillMenu(menu, n); });
  // The rows' builds, and the freeing of the rows (and the list they point into) an update
  // replaced, run on the page's own worker.
  builder_ = std::make_unique<exec::LatestWorker>("containers page build", "app/docker");
  // The list keeps a bare pointer to the worker in this function, so it must be cleared before the
  // worker goes; the destructor does that.
  list_->setReleaser(
      [w = builder_.get()](std::shared_ptr<const void> v) { w->Discard(std::move(v)); });
  connect(list_, &ui::AKList::itemDoubleClicked, this, [this](const std::string& key) {
    // A container row opens its info; group rows expand or collapse in the list itself.
    if (containers::RowId(key).kind == DockerContainerId::Kind::kContainer) showInfo(key);
  });
  // Each edit of the search text asks for a new build. Earlier builds that are still on their way
  // fail the generation check in showPage(), so results cannot arrive out of order.
  connect(search_, &QLineEdit::textChanged, this, [this] { renderList(); });

  vm::VmViewModel& vm = *env_.vm;
  // The new value is ignored on purpose: render() reads all its inputs afresh, so one callback
  // serves every source.
  auto again = [this](const auto&) { render(); };
  subs_.push_back(vm.dockerContainers.Subscribe(again));
  subs_.push_back(vm.dockerImages.Subscribe(again));
  subs_.push_back(vm.dockerVolumes.Subscribe(again));
  subs_.push_back(vm.containers.Subscribe(again));
  subs_.push_back(vm.state.Subscribe(again));
  subs_.push_back(vm.isVmRestarting.Subscribe(again));
  if (env_.prefs) {
    subs_.push_back(env_.prefs->Follow(prefs::kDockerFilterShowStopped, again));
    subs_.push_back(env_.prefs->Follow(prefs::kTipsContainerDomainsShow, again));
    subs_.push_back(env_.prefs->Follow(prefs::kDockerMigrationDismissed, again));
  }
  // A mark set or cleared changes how rows look but not which rows there are, so a repaint of the
  // viewport is enough.
  subs_.push_back(tracker_->ongoingDockerContainerActions.published().Subscribe(
      [this](const auto&) { list_->viewport()->update(); }));
  // The page is not visible during construction, so this call just marks it stale; the first real
  // render comes from showEvent().
  render();
}

// The members, the worker among them, are destroyed before QWidget's destructor deletes the child
// widgets. Without the reset the list could still hand rows to a worker that is gone.
ContainersView::~ContainersView() {
  list_->setReleaser(nullptr);  // the worker ends before the list does
}

void ContainersView::log(const std::string& line) const {
  if (env_.log) env_.log(line);
}

QWidget* ContainersView::currentState() const { return states_->currentWidget(); }

// The keys reach the list before the build is requested. Unlike render(), this does not ask
// whether the page is visible, so the rows may be built while it is hidden; with no container list
// known yet, renderList() returns at once.
void ContainersView::setSelectionOnShow(std::set<std::string> keys) {
  list_->startWith(std::move(keys));
  renderList();
}

void ContainersView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Qt already counts the widget as visible when it delivers this event, so render() passes its
  // visibility test here instead of marking the page stale again.
  if (stale_) render();
}

void ContainersView::render() {
  // A page that is not shown keeps its last rows and catches up when it is shown.
  if (!isVisible()) {
    stale_ = true;
    ++generation_;  // a build on its way is dropped: the page renders anew when shown
    return;
  }
  stale_ = false;
  renderWrapper();
  // Depends on renderWrapper() having run just before, because that call decides which page is
  // current.
  if (states_->currentWidget() == content_) {
    renderList();
  } else {
    // With the loading or disabled page in front, a build still under way must not be applied;
    // raising the number makes showPage() drop it.
    ++generation_;
  }
}

void ContainersView::renderWrapper() {
  const vm::VmViewModel& vm = *env_.vm;
  DockerWrapperSpec w = ChooseDockerWrapper(*vm.isVmRestarting, *vm.state, *vm.containers,
                                            vm.dockerContainers->has_value());
  // Kept for the click on the turn-on button, which happens later and needs to know what to start.
  dockerMachine_ = w.dockerMachine;
  QWidget* want = loading_;
  switch (w.show) {
    case DockerWrapperShow::content:
      want = content_;
      break;
    case DockerWrapperShow::dockerDisabled:
      want = disabled_;
      break;
    default:
      // The label is set on each render, even when the loading page is already in front, so its
      // text can follow the progress. An empty label falls back to "Loading".
      loadingLabel_->setText(Q(w.label.empty() ? std::string("Loading") : w.label));
      break;
  }
  // Acting on a change alone matters for the focus: render() runs on each update, and would
  // otherwise pull the focus to the button again and again.
  if (states_->currentWidget() != want) {
    states_->setCurrentWidget(want);
    if (want == disabled_ && isVisible()) turnOn_->setFocus();
  }
}

// A page built from one shared list: its sections shared with the list view, and the rest of
// the page's plain data.
struct ContainersView::Built {
  // The number of the renderList() call that asked for this build; showPage() compares it with the
  // newest one.
  uint64_t generation = 0;
  std::shared_ptr<const std::vector<ui::AKSection<DockerListItem>>> sections;
  containers::ContainersPage page;  // without its sections
};

namespace {

// All that a build needs, gathered on the main thread, so that the worker reads no widget, setting
// or view model property.
struct BuildInputs {
  // Shared rather than borrowed: the rows point into this list, so it has to live as long as any
  // of them, even after the view model has moved on to a newer one.
  std::shared_ptr<const std::vector<DKContainer>> list;
  bool engineBare = false;  // no images and no volumes, both lists known
  std::string searchQuery;
  bool showStopped = true;
  bool migrationDismissed = false;
  bool dockerDesktopRecentlyUsed = false;
  // What the list view shows now: an equal build hands this one back.
  std::shared_ptr<const std::vector<ui::AKSection<DockerListItem>>> shown;
};

// Pure, so that any thread may run it: the rows point into the shared list (no record is
// copied), and a page equal to the shown one is the shown one.
void BuildPage(const BuildInputs& in,
               std::shared_ptr<const std::vector<ui::AKSection<DockerListItem>>>& sections,
               containers::ContainersPage& page) {
  // The page builder takes optional lists, but the input records just whether both are known to be
  // empty. Hence an empty list is passed for that case and nullopt for the rest, so here nullopt
  // covers both a list with entries and one not loaded yet.
  const std::optional<std::vector<DKImage>> images =
      in.engineBare ? std::optional(std::vector<DKImage>{}) : std::nullopt;
  const std::optional<std::vector<DKVolume>> volumes =
      in.engineBare ? std::optional(std::vector<DKVolume>{}) : std::nullopt;
  const std::shared_ptr<const std::vector<DKContainer>>& list = in.list;
  page = containers::BuildContainersPage({.containers = list.get(),
                                          .images = &images,
                                          .volumes = &volumes,
                                          .searchQuery = in.searchQuery,
                                          .showStopped = in.showStopped,
                                          .migrationDismissed = in.migrationDismissed,
                                          .dockerDesktopRecentlyUsed = in.dockerDesktopRecentlyUsed,
                                          .share = [&list](const DKContainer& c) {
                                            // The aliasing constructor of shared_ptr: the result
                                            // points at one record but shares ownership of the
                                            // whole list. A row thus costs no copy of its
                                            // container, and keeps the complete list alive.
                                            return std::shared_ptr<const DKContainer>(list, &c);
                                          }});
  // Compares the contents, not the pointers: a fresh build has its own sections, which may still
  // equal those on screen. It runs over the rows, so it is done here rather than on the main
  // thread.
  if (in.shown && *in.shown == page.sections) {
    sections = in.shown;
  } else {
    sections = std::make_shared<const std::vector<ui::AKSection<DockerListItem>>>(
        std::move(page.sections));
  }
  // A moved-from vector has no promised contents, and in the other branch the duplicate rows are
  // still there. Clearing makes the field empty in both cases.
  page.sections.clear();
}

}  // namespace

// Takes a snapshot of the inputs and gets a page built from it, either at once or on the worker,
// with showPage() as the common end. It has to run on the main thread, since it reads widgets and
// raises generation_.
void ContainersView::renderList() {
  const vm::VmViewModel& vm = *env_.vm;
  // An unknown list is not an empty one: the rows stay as they are, and the loading page is
  // renderWrapper()'s matter.
  if (!vm.dockerContainers->has_value()) return;
  const auto& images = *vm.dockerImages;
  const auto& volumes = *vm.dockerVolumes;
  // engineBare needs both lists to be loaded and empty. If the images are loaded and empty while
  // the volumes are still unknown it is false, so the page does not treat the engine as unused too
  // early.
  BuildInputs in{
      .list = vm.dockerContainers->share(),
      .engineBare = images && images->empty() && volumes && volumes->empty(),
      .searchQuery = search_->text().toStdString(),
      .showStopped = !env_.prefs || env_.prefs->Get(prefs::kDockerFilterShowStopped),
      .migrationDismissed = env_.prefs && env_.prefs->Get(prefs::kDockerMigrationDismissed),
      .dockerDesktopRecentlyUsed = env_.dockerDesktopRecentlyUsed(),
      .shown = list_->lastSections<DockerListItem>()};
  // Taken before the build starts. If calls 7 and 8 overlap, generation_ is 8 when the result of 7
  // comes in, and showPage() discards it.
  const uint64_t generation = ++generation_;
  if (!list_->hasApplied()) {
    // A list not shown yet gets its rows in this turn: the page never shows an empty list
    // first.
    Built b{.generation = generation};
    BuildPage(in, b.sections, b.page);
    showPage(std::move(b));
    return;
  }
  // The worker only carries the page's pointer back: it is read on the main thread alone.
  builder_->Post([self = QPointer<ContainersView>(this), main = env_.main, generation,
                  in = std::move(in)]() mutable {
    // From here to the post back it runs on the worker, with nothing but its captured inputs and
    // its own result.
    auto b = std::make_shared<Built>(Built{.generation = generation});
    BuildPage(in, b->sections, b->page);
    in = {};  // the shares of the lists go here, with the build
    // The guarded pointer is tested on the main thread, where the page is also destroyed, so the
    // page cannot vanish between the test and the call.
    main->Post([self = std::move(self), b = std::move(b)] {
      if (self) self->showPage(std::move(*b));
    });
  });
}

// The one place where a build reaches the widgets. It either shows the list, with the band and the
// tip, or replaces it by the empty page and its hint box.
void ContainersView::showPage(Built b) {
  // A newer render started another build: this result is stale.
  if (b.generation != generation_) return;
  const containers::ContainersPage& page = b.page;
  subtitle_->setText(Q(page.subtitle.value_or("")));
  subtitle_->setVisible(page.subtitle.has_value());
  // Done before the choice between list and empty page, so the list also lets go of its old rows
  // when the empty page takes over.
  list_->setBuiltSections(std::move(b.sections));
  // A page without an empty state has rows to show. Its tip is queued with this page as context,
  // so the call is dropped if the page is destroyed first.
  if (!page.empty) {
    body_->setCurrentWidget(list_);
    renderBand(page.gettingStartedOverlay);
    // The list applies new sections at the next turn: the tip is placed after that.
    QMetaObject::invokeMethod(
        this, [this, key = page.firstKey] { renderTip(key); }, Qt::QueuedConnection);
    return;
  }
  // An empty key hides the tip, and the band is hidden as well, because both belong to rows that
  // are not there.
  renderTip({});
  renderBand(false);
  body_->setCurrentWidget(emptyPage_);
  // The same empty state can come with many updates in a row. Keeping the existing widgets then
  // avoids flicker and leaves the focus on the hint's button.
  if (shownEmpty_ == page.empty && shownHint_ == page.hintBox) return;
  shownEmpty_ = page.empty;
  shownHint_ = page.hintBox;
  auto* lay = static_cast<QVBoxLayout*>(emptyPage_->layout());
  // takeAt() passes ownership of the layout item to the caller, hence the delete; stretches and
  // spacings are items without a widget. The widgets go through deleteLater(), so one whose event
  // handler is still running is not freed under it.
  while (QLayoutItem* item = lay->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  // It pointed at one of the widgets just given up for deletion.
  hintBox_ = nullptr;
  lay->addStretch();
  lay->addWidget(new ui::ContentUnavailableView(page.empty->title, page.empty->systemImage,
                                                page.empty->description, emptyPage_),
                 0, Qt::AlignHCenter);
  lay->addStretch();
  // After this just the migration and getting-started hints remain, so the choice below needs no
  // third case.
  if (page.hintBox == containers::HintBox::kNone) return;
  hintBox_ = page.hintBox == containers::HintBox::kMigration ? makeMigrationBox(emptyPage_)
                                                             : makeGettingStartedBox(emptyPage_);
  lay->addWidget(hintBox_, 0, Qt::AlignHCenter);
  lay->addSpacing(48);
}

namespace {

// The column of a hint card under the list: its margins and its large, centred title.
QVBoxLayout* HintCardLayout(QWidget* card, const char* title) {
  auto* v = new QVBoxLayout(card);
  v->setContentsMargins(48, 24, 48, 24);
  v->setSpacing(8);
  QLabel* t = Headline(title, card);
  QFont f = t->font();
  f.setPointSizeF(f.pointSizeF() * 1.4);
  t->setFont(f);
  v->addWidget(t, 0, Qt::AlignHCenter);
  return v;
}

}  // namespace

// Makes a new box on each call, because it is used in two places with different parents: on the
// empty page and in the band over the list.
QWidget* ContainersView::makeGettingStartedBox(QWidget* parent) {
  auto* box = new QFrame(parent);
  box->setObjectName("gettingStartedHint");
  box->setFrameShape(QFrame::StyledPanel);
  QVBoxLayout* v = HintCardLayout(box, containers::kGettingStartedTitle);
  auto* cmd = new QLabel(containers::kGettingStartedCommand);
  cmd->setFont(QFont("monospace"));
  // The label has no parent when it is made and is passed to the copyable wrapper, along with the
  // text to be copied.
  v->addWidget(new ui::CopyableText(cmd, containers::kGettingStartedCommand, box), 0,
               Qt::AlignHCenter);
  auto* then =
      new QLabel("Then open <a href=\"http://localhost\">localhost</a> in your browser.", box);
  then->setTextFormat(Qt::RichText);
  // Keeps Qt from opening the link itself; the click arrives as linkActivated() and goes through
  // the environment's own opener.
  then->setOpenExternalLinks(false);
  connect(then, &QLabel::linkActivated, this, [this](const QString& url) {
    if (env_.openWebUrl) env_.openWebUrl(url.toStdString());
  });
  v->addWidget(then, 0, Qt::AlignHCenter);
  return box;
}

QWidget* ContainersView::makeMigrationBox(QWidget* parent) {
  // A purple card under a thick translucent layer: the window's colour over the purple.
  auto* box = new QFrame(parent);
  box->setObjectName("migrationHint");
  const QColor window = palette().color(QPalette::Window);
  const QColor purple(0xaf, 0x52, 0xde);
  // Three quarters window colour and one quarter purple, computed once when the box is made. On a
  // white window red becomes 255 * 0.75 + 175 * 0.25 = 235, green about 212 and blue about 247, a
  // pale violet.
  const QColor card = QColor::fromRgbF(window.redF() * 0.75f + purple.redF() * 0.25f,
                                       window.greenF() * 0.75f + purple.greenF() * 0.25f,
                                       window.blueF() * 0.75f + purple.blueF() * 0.25f);
  // The rule is bound to the object name set above, so the border and background stay on the card
  // and do not spread to the labels and buttons inside it. Changing the name in one place alone
  // would lose the style.
  box->setStyleSheet(QString("#migrationHint { background-color: %1; border: 1px solid %2;"
                             " border-radius: 8px; }")
                         .arg(card.name(), purple.name()));
  auto* grid = new QGridLayout(box);
  grid->setContentsMargins(0, 0, 0, 0);
  auto* inner = new QWidget(box);
  QVBoxLayout* v = HintCardLayout(inner, containers::kMigrationTitle);
  v->addWidget(new QLabel(containers::kMigrationText, inner), 0, Qt::AlignHCenter);
  v->addSpacing(12);
  auto* migrate = new QPushButton(containers::kMigrationButton, inner);
  migrate->setObjectName("migrateButton");
  migrate->setDefault(true);
  migrate->setAutoDefault(true);
  migrate->setShortcut(QKeySequence(Qt::Key_Return));
  migrate->setStyleSheet("padding: 6px 18px;");
  connect(migrate, &QPushButton::clicked, this, [this] {
    if (env_.openAppUrl) env_.openAppUrl(containers::kMigrationRoute);
  });
  v->addWidget(migrate, 0, Qt::AlignHCenter);
  grid->addWidget(inner, 0, 0);
  auto* close = new QPushButton(box);
  close->setObjectName("migrationClose");
  close->setFlat(true);
  close->setIcon(Icon("xmark"));
  close->setIconSize(QSize(10, 10));
  close->setFixedSize(24, 24);
  close->setToolTip("Close");
  connect(close, &QPushButton::clicked, this, [this] {
    // Without a store the choice cannot be kept and the box stays. The click does not hide it
    // directly; that follows from the render which the stored setting sets off.
    if (!env_.prefs) return;
    // The stored choice brings the getting-started box back in its place.
    if (auto st = env_.prefs->Set(prefs::kDockerMigrationDismissed, true); !st) {
      log("cannot store the migration hint: " + st.error().message());
    }
  });
  // Placed in the same grid cell as the card's contents, so it lies over their corner without
  // taking space from them. It was created after them, which puts it on top.
  grid->addWidget(close, 0, 0, Qt::AlignTop | Qt::AlignRight);
  return box;
}

void ContainersView::renderBand(bool shown) {
  // The example's container alone in the list: the getting-started box in a band over the
  // list's bottom, the row itself staying visible above it.
  if (!shown) {
    // Hidden and not deleted, so the next use shows the same band again.
    if (band_) band_->hide();
    return;
  }
  // Built on first use as a free child of the list, in no layout. That is why its geometry is
  // computed by hand below, and again from the event filter when the list is resized.
  if (!band_) {
    band_ = new QFrame(list_);
    band_->setObjectName("gettingStartedBand");
    QPalette pal = band_->palette();
    QColor bg = pal.color(QPalette::Window);
    bg.setAlphaF(0.92f);
    pal.setColor(QPalette::Window, bg);
    band_->setPalette(pal);
    // A child widget does not paint its own background by default; without this the translucent
    // colour set above would have no effect and the rows would show through fully.
    band_->setAutoFillBackground(true);
    auto* v = new QVBoxLayout(band_);
    v->setContentsMargins(0, 16, 0, 48);
    v->addWidget(makeGettingStartedBox(band_), 0, Qt::AlignHCenter);
  }
  const int h = band_->sizeHint().height();
  // Sits on the lower edge at full width: in a list 500 high a band of 200 starts at 300. When the
  // list is shorter than the band, the top is held at 0 so that the beginning stays readable.
  band_->setGeometry(0, std::max(0, list_->height() - h), list_->width(), h);
  band_->show();
  band_->raise();
}

void ContainersView::renderTip(const std::string& firstKey) {
  // The one-time tip on the first row's link button: only while that container runs with a
  // domain, until it is closed.
  std::optional<QRect> link;
  // An empty key, a missing store or a tip already closed leaves link empty, and the code below
  // then hides the tip.
  if (!firstKey.empty() && env_.prefs && env_.prefs->Get(prefs::kTipsContainerDomainsShow)) {
    if (const ui::AKNode* n = list_->model().tree().FindItem(firstKey)) {
      const DockerListItem* it = n->item<DockerListItem>();
      const QRect row = list_->visualRect(list_->indexOfId(firstKey));
      if (it && it->kind == DockerListItem::Kind::container) {
        // Asks Regions() for the geometry instead of computing it, so the tip points at the button
        // as painted. The condition for having a link button is decided there too.
        for (const Region& r : Regions(row, list_->fontMetrics(), *it, BusyOf(*tracker_, *it))) {
          if (r.hit.kind == RowHit::Kind::kLink) link = r.rect;
        }
      } else if (it && it->kind == DockerListItem::Kind::compose && row.isValid()) {
        // A project on the first row carries the same tip, on its icon.
        link = QRect(row.left() + 8, row.center().y() - 16, 32, 32);
      }
    }
  }
  if (!link) {
    if (tip_) tip_->hide();
    return;
  }
  // Created once and then just moved, shown or hidden. Its parent is the viewport, so the link's
  // rectangle can be used for its position without conversion.
  if (!tip_) {
    const QString suffix = kContainerDomainSuffix;
    auto* body =
        new QLabel("See all containers at <a href=\"http://" + suffix + "\">" + suffix + "</a>");
    body->setTextFormat(Qt::RichText);
    connect(body, &QLabel::linkActivated, this, [this](const QString& url) {
      if (env_.openWebUrl) env_.openWebUrl(url.toStdString());
    });
    tip_ = MakeTip(list_->viewport(), "containerTip", ui::SymbolIcon("network").pixmap(32, 32),
                   containers::kTipTitle, body, [this] {
                     if (!env_.prefs) return;
                     if (auto st = env_.prefs->Set(prefs::kTipsContainerDomainsShow, false); !st) {
                       log("cannot store the tip: " + st.error().message());
                     }
                   });
  }
  // The size has to be settled first, because the position is computed from the width.
  tip_->adjustSize();
  // Aligns the tip's right side with the button's, 6 pixels below it. With the button's right edge
  // at 400 and a tip 260 wide, x is 140; with the edge at 200 it would be -60 and is held at 0.
  tip_->move(std::max(0, link->right() - tip_->width()), link->bottom() + 6);
  tip_->show();
  tip_->raise();
}

// Searches the view model's current list from the front. The pointer leads into that list and must
// not be kept past its replacement, so callers that do more than glance at the record copy it.
// Null means the list is not loaded or the container is gone.
const DKContainer* ContainersView::containerOf(const std::string& id) const {
  const auto& list = *env_.vm->dockerContainers;
  if (!list) return nullptr;
  for (const DKContainer& c : *list) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// As long as the configuration is unknown the bridge counts as allowed.
bool ContainersView::bridgeAllowed() const {
  const auto& cfg = *env_.vm->config;
  return !cfg.has_value() || cfg->networkBridge;
}

// Has three answers: a usable region gives its hit, a disabled or busy one gives kNone with index
// -1, and anywhere else gives a default RowHit. eventFilter() relies on the -1 to tell a dead
// button from the open row.
RowHit ContainersView::hitAt(const QPoint& pos) const {
  const ui::AKNode* n = list_->nodeAt(pos);
  if (!n) return {};
  const DockerListItem* it = n->item<DockerListItem>();
  if (!it) return {};
  const QModelIndex idx = list_->indexAt(pos);
  // The same rectangle and font metrics as for painting; if either differed, clicks would miss the
  // drawn buttons.
  const QRect rect = list_->visualRect(idx);
  for (const Region& r : Regions(rect, list_->fontMetrics(), *it, BusyOf(*tracker_, *it))) {
    if (r.rect.contains(pos)) return r.enabled && !r.busy ? r.hit : RowHit{RowHit::Kind::kNone, -1};
  }
  return {};
}

// Reports the regions of a row found by key instead of position. An unknown key or a row without
// an area on screen gives an empty result.
std::vector<ContainersView::ButtonAt> ContainersView::buttonsOf(const std::string& key) const {
  std::vector<ButtonAt> out;
  const ui::AKNode* n = list_->model().tree().FindItem(key);
  const DockerListItem* it = n ? n->item<DockerListItem>() : nullptr;
  const QModelIndex idx = list_->indexOfId(key);
  if (!it || !idx.isValid()) return out;
  const QRect rect = list_->visualRect(idx);
  if (rect.isEmpty()) return out;
  for (const Region& r : Regions(rect, list_->fontMetrics(), *it, BusyOf(*tracker_, *it))) {
    out.push_back({r.hit, r.rect, r.busy, r.enabled});
  }
  return out;
}

bool ContainersView::eventFilter(QObject* o, QEvent* e) {
  // isHidden() asks whether the band itself was hidden, not whether it can be seen now, so a
  // resize while the page is covered still puts it in the right place.
  if (o == list_ && e->type() == QEvent::Resize && band_ && !band_->isHidden()) renderBand(true);
  if (o == list_->viewport() && e->type() == QEvent::ToolTip) {
    auto* he = static_cast<QHelpEvent*>(e);
    const ui::AKNode* n = list_->nodeAt(he->pos());
    const DockerListItem* it = n ? n->item<DockerListItem>() : nullptr;
    if (it) {
      const QRect rect = list_->visualRect(list_->indexAt(he->pos()));
      for (const Region& r : Regions(rect, list_->fontMetrics(), *it, BusyOf(*tracker_, *it))) {
        if (r.rect.contains(he->pos()) && !r.tooltip.empty()) {
          // With the region's rectangle passed along, Qt takes the tooltip away once the pointer
          // leaves that region, though it is still over the same row.
          QToolTip::showText(he->globalPos(), Q(r.tooltip), list_->viewport(), r.rect);
          return true;
        }
      }
    }
    // Over the rest of the row an earlier tooltip is removed, and the event is consumed so the
    // list shows none of its own.
    QToolTip::hideText();
    return true;
  }
  if (o == list_->viewport() &&
      (e->type() == QEvent::MouseButtonPress || e->type() == QEvent::MouseButtonRelease ||
       e->type() == QEvent::MouseButtonDblClick)) {
    auto* me = static_cast<QMouseEvent*>(e);
    // Other buttons are left to the list.
    if (me->button() != Qt::LeftButton) return false;
    const QPoint pos = me->position().toPoint();
    const RowHit hit = hitAt(pos);
    // True also for a disabled or busy button: its click must be swallowed too, or it would select
    // the row beneath.
    const bool onRegion = hit.kind != RowHit::Kind::kNone || hit.index == -1;
    if (!onRegion) return false;
    // The action happens on release. Press and double-click on a button are swallowed without
    // effect, which also keeps a fast second click from opening the container's info.
    if (e->type() == QEvent::MouseButtonRelease && hit.kind != RowHit::Kind::kNone) {
      if (const ui::AKNode* n = list_->nodeAt(pos)) {
        clickRow(n->id, hit, me->modifiers() & Qt::AltModifier);
      }
    }
    return true;  // a button's click leaves the selection as it is
  }
  return QWidget::eventFilter(o, e);
}

// Translates a hit on a row into an action. Most go on to runMenuAction() or startAction(), so a
// button and the matching menu item behave the same.
void ContainersView::clickRow(const std::string& key, const RowHit& hit, bool) {
  const DockerContainerId id = containers::RowId(key);
  // The group row has actions of its own and leaves before the container lookup, which would find
  // nothing for it.
  if (id.kind == DockerContainerId::Kind::kK8sGroup) {
    const ui::AKNode* n = list_->model().tree().FindItem(key);
    const DockerListItem* it = n ? n->item<DockerListItem>() : nullptr;
    if (!it) return;
    if (hit.kind == RowHit::Kind::kGear) runK8sGroupAction(k8s::K8sGroupAction::kGoToPods);
    if (hit.kind == RowHit::Kind::kStartStop) {
      runK8sGroupAction(it->k8s.anyRunning ? k8s::K8sGroupAction::kStop
                                           : k8s::K8sGroupAction::kStart);
    }
    return;
  }
  const DKContainer* c =
      id.kind == DockerContainerId::Kind::kContainer ? containerOf(id.value) : nullptr;
  switch (hit.kind) {
    case RowHit::Kind::kPort:
      runMenuAction(key, MenuAction::kPort, hit.index);
      break;
    case RowHit::Kind::kLink:
      runMenuAction(key, MenuAction::kOpenInBrowser, 0);
      break;
    case RowHit::Kind::kInfo:
      showInfo(key);
      break;
    case RowHit::Kind::kStartStop: {
      // Decided from the data at the time of the click, not from the icon. A container is looked
      // up in the view model and a project in its row; one that cannot be found counts as not
      // running, so the button starts it.
      bool running = false;
      if (c) running = c->state == "running";
      if (id.kind == DockerContainerId::Kind::kCompose) {
        if (const ui::AKNode* n = list_->model().tree().FindItem(key)) {
          if (const DockerListItem* it = n->item<DockerListItem>())
            running = it->compose.anyRunning;
        }
      }
      startAction(id, running ? MenuAction::kStop : MenuAction::kStart);
      break;
    }
    case RowHit::Kind::kDelete:
      startAction(id, MenuAction::kDelete);
      break;
    case RowHit::Kind::kNone:
    case RowHit::Kind::kGear:
      break;
  }
}

// An action either leads to a tab or switches the cluster on or off. The tab is asked for first;
// an action that is neither ends without effect.
void ContainersView::runK8sGroupAction(k8s::K8sGroupAction a) {
  if (std::optional<std::string> tab = k8s::K8sGroupTab(a)) {
    // The main window follows the stored tab, so an open window switches at once.
    if (env_.prefs) {
      if (auto st = env_.prefs->Set(prefs::kRootSelectedTab, *tab); !st) {
        log("cannot store the selected tab: " + st.error().message());
      }
    }
    return;
  }
  const std::optional<bool> enable = k8s::K8sGroupEnable(a);
  if (!enable) return;
  // The mark stands for the direction of the switch and makes the group's toggle show as busy.
  const DKContainerAction mark = *enable ? DKContainerAction::kStart : DKContainerAction::kStop;
  env_.main->Post([vm = env_.vm, t = tracker_, mark, on = *enable] {
    // One switch at a time: the button and the menu item share the group's mark.
    if (t->ongoingDockerContainerActions.Get(DockerContainerId::K8sGroup())) return;
    // The check above and this call run in the same posted function, so a second click queued
    // meanwhile finds the mark and stops. Nothing here waits for the task, and the closure holds
    // no pointer to the page.
    ActionTracker::RunTracked(t->ongoingDockerContainerActions, DockerContainerId::K8sGroup(), mark,
                              [vm, on] { return vm->setK8sEnabled(on, false); })
        .Detach();
  });
}

// Turns a menu action on one row into tracked actions on all its targets. The targets are fixed
// here, at the click, so a selection changed before the posted work runs makes no difference.
void ContainersView::startAction(const DockerContainerId& row, MenuAction a) {
  DKContainerAction action = DKContainerAction::kStart;
  switch (a) {
    case MenuAction::kStop:
      action = DKContainerAction::kStop;
      break;
    case MenuAction::kKill:
      action = DKContainerAction::kKill;
      break;
    case MenuAction::kRestart:
      action = DKContainerAction::kRestart;
      break;
    case MenuAction::kDelete:
      action = DKContainerAction::kDelete;
      break;
    // Start, and whatever has no case here, keeps the initial kStart.
    default:
      break;
  }
  std::vector<DockerContainerId> targets =
      containers::ActionTargets(row, list_->selection(), *env_.vm->dockerContainers);
  vm::VmViewModel* vm = env_.vm;
  ActionTracker* t = tracker_;
  // Restarts share one posted task that works through the targets in order.
  if (action == DKContainerAction::kRestart) {
    env_.main->Post([vm, t, action, targets = std::move(targets)]() mutable {
      RunInTurn(*vm, *t, action, std::move(targets)).Detach();
    });
    return;
  }
  // Here each target gets a task of its own, started without waiting for the others, so stopping
  // five containers does not take five times as long as the slowest. Each one sets its own mark
  // and reports its own failure.
  for (DockerContainerId& id : targets) {
    env_.main->Post([vm, t, action, id = std::move(id)]() mutable {
      RunOne(*vm, *t, action, std::move(id)).Detach();
    });
  }
}

// The common entry for the context menu, the row buttons and the popover. The first switch handles
// actions that need just the row's key and so also work for projects; the second needs a
// container's record. The index is read for ports and mounts alone.
void ContainersView::runMenuAction(const std::string& key, MenuAction a, int index) {
  const DockerContainerId id = containers::RowId(key);
  switch (a) {
    case MenuAction::kStart:
    case MenuAction::kStop:
    case MenuAction::kKill:
    case MenuAction::kRestart:
    case MenuAction::kDelete:
      startAction(id, a);
      return;
    case MenuAction::kCopyName:
      SetClipboard(id.value);
      return;
    case MenuAction::kShowLogs:
      if (env_.openAppUrl) {
        std::string url = id.kind == DockerContainerId::Kind::kCompose ? ComposeLogsUrl(id.value)
                                                                       : ContainerLogsUrl(id.value);
        constexpr std::string_view kScheme = "tamsider://";
        // The opener takes the route without the scheme, so a leading one is cut off; a URL that
        // does not begin with it is passed on unchanged.
        if (url.starts_with(kScheme)) url.erase(0, kScheme.size());
        env_.openAppUrl(url);
      }
      return;
    case MenuAction::kGetInfo:
      showInfo(key);
      return;
    default:
      break;
  }
  // Looked up again on each call, because a menu or popover may have been open while the list
  // changed. A container that has gone by then ends the action quietly.
  const DKContainer* found = containerOf(id.value);
  if (!found) return;
  const DKContainer c = *found;  // the values at the click
  switch (a) {
    case MenuAction::kPort:
      // A port without a public port is listed but has nothing to open on the host.
      if (index >= 0 && index < static_cast<int>(c.ports.size()) && c.ports[index].publicPort &&
          env_.openWebUrl) {
        env_.openWebUrl(PortBrowserUrl(c.ports[index]));
      }
      break;
    case MenuAction::kMount:
      // The index was taken when the menu or popover was built, and the container may have fewer
      // mounts by now, so its range is checked again.
      if (index >= 0 && index < static_cast<int>(c.mounts.size()) && env_.openFolder) {
        const std::string folder = MountFolder(c.mounts[index], env_.homeDir + "/Tamsider");
        // An empty folder means that no path could be made from the volume's name, so nothing is
        // opened.
        if (folder.empty()) {
          log("not opening the mount of an invalid volume name");
        } else {
          env_.openFolder(folder);
        }
      }
      break;
    case MenuAction::kOpenInBrowser:
      if (auto url = c.browserUrl(); url && env_.openWebUrl) env_.openWebUrl(*url);
      break;
    case MenuAction::kCopyId:
      SetClipboard(c.id);
      break;
    case MenuAction::kOpenTerminal: {
      // The terminal is started off the GUI thread; a failure is logged.
      exec::Executor* main = env_.main;
      auto log = env_.log;
      // All that the task needs is copied into it. The opener is held through a shared pointer, so
      // it outlives a page that is closed while the terminal is starting.
      base::Go(
          "open terminal", "app/docker",
          [opener = env_.terminal, main, log, cmd = ContainerTerminalCommand(env_.dockerExe, c)] {
            base::Status st = opener->openTerminal(cmd.command, cmd.args);
            if (!st && log) {
              std::string line = "Open terminal failed: " + st.error().message();
              // The log callback is called on the main executor, not on the thread that opened the
              // terminal.
              main->Post([log, line] { log(line); });
            }
          });
      break;
    }
    case MenuAction::kCopyCommand: {
      exec::Executor* main = env_.main;
      auto log = env_.log;
      base::Go(
          "copy run command", "app/docker",
          [main, log, model = env_.vm, exe = env_.dockerExe, sock = env_.dockerSocket, id = c.id] {
            // Runs on a background thread since it waits for the docker tool. RunTool is passed in
            // as the way to run it, followed by one callback for success and one for failure; both
            // go back to the main executor before they touch the clipboard or the view model.
            CopyRunCommand(
                exe, sock, id, RunTool,
                [main](const std::string& text) { main->Post([text] { SetClipboard(text); }); },
                // The failure is logged and shown: a user who pastes after a silent failure
                // would paste whatever the clipboard held before.
                [main, log, model](const std::string& line) {
                  main->Post([log, line, model] {
                    if (log) log(line);
                    model->setError(state::VmError::dockerContainerActionError(
                        containers::kCopyCommandAction, state::Cause::Other(line)));
                  });
                });
          });
      break;
    }
    case MenuAction::kCopyImage:
      SetClipboard(c.image);
      break;
    case MenuAction::kCopyDomain:
      // Without a domain the clipboard keeps its contents; the address case below does the same.
      if (auto d = c.preferredDomain()) SetClipboard(*d);
      break;
    case MenuAction::kCopyIp:
      if (auto ip = containers::ContainerAddress(c)) SetClipboard(*ip);
      break;
    default:
      break;
  }
}

// Fills the context menu for one row when it is opened. Busy marks are read at that moment and do
// not change while the menu is open.
void ContainersView::fillMenu(QMenu& menu, const ui::AKNode& n) {
  const DockerListItem* it = n.item<DockerListItem>();
  if (!it) return;
  std::vector<MenuLine> lines;
  if (it->kind == DockerListItem::Kind::container) {
    lines = containers::ContainerMenu(it->container(), BusyOf(*tracker_, *it), bridgeAllowed());
  } else if (it->kind == DockerListItem::Kind::compose) {
    lines = containers::ProjectMenu(it->compose, BusyOf(*tracker_, *it));
  } else if (it->kind == DockerListItem::Kind::k8sGroup) {
    for (const k8s::K8sGroupMenuLine& l :
         k8s::K8sGroupContextMenu(it->k8s.anyRunning, BusyOf(*tracker_, *it).has_value())) {
      // A line without a title stands for a separator.
      if (l.title.empty()) {
        menu.addSeparator();
        continue;
      }
      QAction* act = menu.addAction(Q(l.title));
      act->setEnabled(l.enabled);
      const k8s::K8sGroupAction a = l.action;
      connect(act, &QAction::triggered, this, [this, a] { runK8sGroupAction(a); });
    }
    return;
  } else {
    return;
  }
  // Copied, because the actions fire later, when an update may already have replaced the node.
  const std::string key = n.id;
  // A std::function, since a lambda cannot call itself by name and submenus need the recursion.
  // Capturing by reference is fine here: filling is over before this method returns, and the
  // triggered handlers take their values by copy.
  std::function<void(QMenu&, const std::vector<MenuLine>&)> fill =
      [&](QMenu& m, const std::vector<MenuLine>& ls) {
        for (const MenuLine& l : ls) {
          if (l.item.divider()) {
            m.addSeparator();
            continue;
          }
          // Tested after the divider and before the plain action: a line with a submenu is just a
          // way in, and its own action is not connected.
          if (!l.submenu.empty()) {
            QMenu* sub = m.addMenu(Q(l.item.title));
            sub->setObjectName(Q("menu-" + l.item.title));
            fill(*sub, l.submenu);
            continue;
          }
          QAction* act = m.addAction(Q(l.item.title));
          if (!l.item.systemImage.empty()) act->setIcon(ui::SymbolIcon(l.item.systemImage));
          act->setEnabled(l.item.enabled);
          const MenuAction a = l.item.action;
          const int index = l.index;
          connect(act, &QAction::triggered, this,
                  [this, key, a, index] { runMenuAction(key, a, index); });
        }
      };
  fill(menu, lines);
}

// Builds a new popover for each call from the container's current data. A key that belongs to no
// container, such as a project's, finds no record and does nothing.
void ContainersView::showInfo(const std::string& key) {
  const DockerContainerId id = containers::RowId(key);
  const DKContainer* found = containerOf(id.value);
  if (!found) return;
  // A copy, so the popover shows the values from the moment it was opened and does not follow
  // later updates.
  const DKContainer c = *found;
  if (popover_) popover_->close();
  auto* pop = new QFrame(this, Qt::Popup);
  pop->setObjectName("containerPopover");
  // The popover frees itself when it closes, which as a popup it also does on a click outside it.
  pop->setAttribute(Qt::WA_DeleteOnClose);
  pop->setFrameShape(QFrame::StyledPanel);
  auto* v = new QVBoxLayout(pop);
  v->setContentsMargins(20, 20, 20, 20);
  v->setSpacing(20);
  auto section = [&](const QString& title) {
    auto* box = new QVBoxLayout;
    box->setSpacing(4);
    box->addWidget(Headline(title, pop));
    v->addLayout(box);
    return box;
  };
  {
    QVBoxLayout* box = section("Info");
    auto* grid = new QGridLayout;
    grid->setContentsMargins(16, 0, 0, 0);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(2);
    int row = 0;
    // Adds one label and value and moves to the next row of the grid. A null value leaves the
    // label standing alone.
    auto line = [&](const QString& label, QWidget* value) {
      auto* l = new QLabel(label, pop);
      l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
      grid->addWidget(l, row, 0);
      if (value) grid->addWidget(value, row, 1);
      row++;
    };
    line("Status", new QLabel(Q(c.status), pop));
    // Shows the first 12 characters, the usual short form, while copying gives the full id. A
    // shorter id is shown whole, since substr() stops at the end.
    auto* idText = new QLabel(Q(c.id.substr(0, 12)));
    idText->setFont(QFont("monospace"));
    line("ID", new ui::CopyableText(idText, Q(c.id), pop));
    line("Image", new ui::CopyableText(new QLabel(Q(c.image)), Q(c.image), pop));
    const auto address = containers::ContainerAddress(c);
    const auto domain = c.preferredDomain();
    if (address) {
      QWidget* value = nullptr;
      if (domain && c.browserUrl()) {
        const auto& cfg = *env_.vm->config;
        // With the bridge known to be off the plain address is shown in place of the domain link.
        // An unknown configuration takes the link, in line with bridgeAllowed().
        if (cfg.has_value() && !cfg->networkBridge) {
          value = new ui::CopyableText(new QLabel(Q(*address)), Q(*address), pop);
        } else {
          auto* link = new ui::CustomLink(Q(*domain), [this, url = *c.browserUrl()] {
            if (env_.openWebUrl) env_.openWebUrl(url);
          });
          value = new ui::CopyableText(link, Q(*domain), pop);
        }
      }
      line("Address", value);
    }
    box->addLayout(grid);
  }
  if (!c.ports.empty()) {
    QVBoxLayout* box = section("Ports");
    for (size_t i = 0; i < c.ports.size(); i++) {
      // Captures the key and position, not the port: runMenuAction() looks both up again at the
      // click, checks the range, and ignores a port that is not published.
      auto* link = new ui::CustomLink(Q(portLabel(c.ports[i])), [this, key, i] {
        runMenuAction(key, MenuAction::kPort, static_cast<int>(i));
      });
      link->setContentsMargins(16, 0, 0, 0);
      box->addWidget(link);
    }
  }
  if (!c.mounts.empty()) {
    QVBoxLayout* box = section("Mounts");
    for (size_t i = 0; i < c.mounts.size(); i++) {
      auto* link = new ui::CustomLink(Q(c.mounts[i].destination), [this, key, i] {
        runMenuAction(key, MenuAction::kMount, static_cast<int>(i));
      });
      link->setContentsMargins(16, 0, 0, 0);
      box->addWidget(link);
    }
  }
  auto* buttons = new QHBoxLayout;
  auto* logs = new QPushButton(Icon("doc.text.magnifyingglass"), "Logs", pop);
  connect(logs, &QPushButton::clicked, this,
          [this, key] { runMenuAction(key, MenuAction::kShowLogs, 0); });
  buttons->addWidget(logs);
  // A terminal needs a running container, so a stopped one gets the log button alone.
  if (c.state == "running") {
    auto* term = new QPushButton(ui::SymbolIcon("terminal"), "Terminal", pop);
    connect(term, &QPushButton::clicked, this,
            [this, key] { runMenuAction(key, MenuAction::kOpenTerminal, 0); });
    buttons->addWidget(term);
  }
  buttons->addStretch();
  v->addLayout(buttons);
  if (c.state == "running" && c.image == "docker/getting-started") {
    // The example's own tutorial, served on the host's port 80.
    v->addSpacing(20);
    auto* tutorial = new QPushButton(Icon("questionmark.circle"), "Open Tutorial", pop);
    tutorial->setObjectName("openTutorial");
    connect(tutorial, &QPushButton::clicked, this, [this] {
      if (env_.openWebUrl) env_.openWebUrl("http://localhost");
    });
    v->addWidget(tutorial, 0, Qt::AlignLeft);
  }
  const QModelIndex idx = list_->indexOfId(key);
  // The top right corner of the row in screen coordinates, because a popup window is placed on the
  // screen and not within its parent.
  QPoint at = list_->viewport()->mapToGlobal(list_->visualRect(idx).topRight());
  pop->adjustSize();
  // Puts the popover beside the row's buttons instead of over them. With the row's right edge at
  // 900 and a popover 320 wide, x is 900 - 320 - 40 = 540. The width is valid because adjustSize()
  // came first.
  pop->move(at.x() - pop->width() - 40, at.y());
  pop->show();
  // Remembered so that the next call can close it before opening another.
  popover_ = pop;
}

}  // namespace app::docker::qt
