/*
 * Shows the service's state as a fading tray icon and its containers and machines as a menu.
 * Changes in the view model reach updateSyntheticState, which hands one combined state to
 * StatusIcon, and that drives the icon through PixmapAnimator. When the menu is about to open,
 * rebuildMenu builds a fresh item tree from the view model and renders its top level, and
 * fillSubmenu renders a submenu when that one opens. The items act through the MenuActions methods
 * below, which post work on the service to the main executor or call the hooks in TrayEnv. The
 * tree in current_ has to stay alive while pending_ points into it.
 */
#include "app/ui/tray/qt/tray.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "app/state/docker/items.h"
#include "app/ui/qt/views.h"
#include "app/ui/tray/actions.h"
#include "base/task_core.h"

// Stands outside the namespaces because Q_INIT_RESOURCE cannot be used inside one.
static void InitTrayIcons() { Q_INIT_RESOURCE(tray_icons); }

namespace app::ui::tray {
namespace {

constexpr int kLevels = 8;  // pre-rendered opacities from 0.3 to 1.0
constexpr int kTickMs = 40;
constexpr char kTip[] = "You can always find Tamsider here";

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Inverse of the spacing used in PixmapAnimator's constructor: with opacities from 0.3 to 1.0 the
// levels lie 0.1 apart, so 0.52 gives t of about 0.31, times 7 is 2.2, and level 2 is chosen. The
// clamp keeps the result a valid index for opacities outside the range.
int LevelOf(double opacity) {
  const double t = (opacity - kDimOpacity) / (kFullOpacity - kDimOpacity);
  return std::clamp(static_cast<int>(std::lround(t * (kLevels - 1))), 0, kLevels - 1);
}

// Icons are looked up once per process: a menu of hundreds of containers shows the same few.
QIcon SymbolImage(std::string_view symbol) {
  // std::less<> lets find take the string_view as it is, so a hit makes no temporary string.
  static std::map<std::string, QIcon, std::less<>> cache;
  auto it = cache.find(symbol);
  if (it != cache.end()) return it->second;
  QIcon icon;
  const std::string_view name = TrayIconName(symbol);
  if (!name.empty()) {
    const QString n = QString::fromUtf8(name.data(), static_cast<int>(name.size()));
    // When the theme lacks the icon, the null icon is kept and cached too, so the theme is not
    // asked again for that symbol. The item then appears without an image.
    if (QIcon::hasThemeIcon(n)) icon = QIcon::fromTheme(n);
  } else {
    icon = SymbolIcon(symbol);
  }
  cache.emplace(std::string(symbol), icon);
  return icon;
}

QColor DotColor(docker::StatusDotColor c) {
  QColor col;
  switch (c) {
    case docker::StatusDotColor::green:
      col = QColor(0x34, 0xc7, 0x59);
      break;
    case docker::StatusDotColor::orange:
      col = QColor(0xff, 0x95, 0x00);
      break;
    case docker::StatusDotColor::red:
      col = QColor(0xff, 0x3b, 0x30);
      break;
  }
  col.setAlphaF(0.8);
  return col;
}

// The colour where the template is opaque: fill, then keep it only inside the template.
QIcon RenderStatusDot(docker::StatusDotColor c) {
  QPixmap px(32, 32);
  px.fill(Qt::transparent);
  QPainter p(&px);
  p.fillRect(px.rect(), DotColor(c));
  // DestinationIn multiplies what is already painted by the alpha of what is drawn next, so the
  // template's own colour does not matter, only its shape.
  p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
  p.drawPixmap(0, 0, QIcon(":/tams/tray/MenuBarStatusDot.svg").pixmap(32, 32));
  // The painter has to let go of the pixmap before the pixmap is changed further and copied into
  // an icon.
  p.end();
  px.setDevicePixelRatio(2.0);  // 16 x 16 points
  return QIcon(px);
}

QIcon StatusDotImage(docker::StatusDotColor c) {
  // One rendered icon per colour, so the SVG is not rasterised again for each container in the
  // menu.
  static std::map<docker::StatusDotColor, QIcon> cache;
  auto it = cache.find(c);
  if (it == cache.end()) it = cache.emplace(c, RenderStatusDot(c)).first;
  return it->second;
}

// Two symbols side by side, 6 points apart, each centred vertically.
QIcon CombinedImage(std::string_view a, std::string_view b) {
  QIcon first = SymbolImage(a), second = SymbolImage(b);
  // One symbol alone is not shown in place of a pair: if either is missing, the item gets no
  // image.
  if (first.isNull() || second.isNull()) return QIcon();
  const int s = 32, gap = 12;  // at a device ratio of 2
  QPixmap pa = first.pixmap(s, s), pb = second.pixmap(s, s);
  // An icon may return a pixmap smaller than the size asked for, so the layout uses the real
  // sizes. Heights of 32 and 24 give a canvas 32 high with the second symbol 4 pixels down; two
  // widths of 32 give 32 + 12 + 32 = 76 pixels, or 38 points.
  const int h = std::max(pa.height(), pb.height());
  QPixmap px(pa.width() + gap + pb.width(), h);
  px.fill(Qt::transparent);
  QPainter p(&px);
  p.drawPixmap(0, (h - pa.height()) / 2, pa);
  p.drawPixmap(pa.width() + gap, (h - pb.height()) / 2, pb);
  p.end();
  px.setDevicePixelRatio(2.0);
  return QIcon(px);
}

QIcon ImageOf(const Image& img) {
  switch (img.kind) {
    case Image::Kind::symbol:
      return SymbolImage(img.symbol);
    case Image::Kind::statusDot:
      return StatusDotImage(img.dot);
    case Image::Kind::combined: {
      static std::map<std::pair<std::string, std::string>, QIcon> cache;
      // The order counts: the same two symbols swapped are another image and another entry.
      auto key = std::make_pair(img.symbol, img.second);
      auto it = cache.find(key);
      if (it == cache.end()) it = cache.emplace(key, CombinedImage(img.symbol, img.second)).first;
      return it->second;
    }
    case Image::Kind::none:
      break;
  }
  return QIcon();
}

}  // namespace

// Returns an empty view for a symbol without a theme counterpart, which tells SymbolImage to use
// SymbolIcon instead.
std::string_view TrayIconName(std::string_view symbol) {
  static constexpr std::pair<std::string_view, std::string_view> kMap[] = {
      {"sidebar.leading", "sidebar-show-symbolic"},
      {"play.fill", "media-playback-start-symbolic"},
      {"stop.fill", "media-playback-stop-symbolic"},
      {"arrow.clockwise", "view-refresh-symbolic"},
      {"trash.fill", "user-trash-symbolic"},
      {"doc.text.magnifyingglass", "system-search-symbolic"},
      {"terminal", "utilities-terminal-symbolic"},
      {"link", "insert-link-symbolic"},
      {"ellipsis", "view-more-symbolic"},
      {"circle.dotted", "content-loading-symbolic"},
      {"square.stack.3d.up.fill", "view-grid-symbolic"},
      {"book.closed.fill", "accessories-dictionary-symbolic"},
      {"message.fill", "user-available-symbolic"},
      {"envelope.fill", "mail-unread-symbolic"},
      {"exclamationmark.triangle.fill", "dialog-warning-symbolic"},
      {"lightbulb.fill", "dialog-information-symbolic"},
      {"paperplane.fill", "mail-send-symbolic"},
  };
  for (const auto& [from, to] : kMap) {
    if (from == symbol) return to;
  }
  return "";
}

// The icon's fades: a timer steps the opacity and the icon changes only when the opacity
// reaches another of the pre-rendered levels.
class PixmapAnimator : public IconAnimator {
 public:
  // Renders all levels up front, so a fade only swaps finished icons. The icon is not owned and
  // must outlive the animator.
  explicit PixmapAnimator(QSystemTrayIcon* icon) : icon_(icon) {
    const QIcon art(":/tams/tray/TrayIcon.svg");
    for (int i = 0; i < kLevels; ++i) {
      // Level 0 is exactly the dim opacity and level 7 the full one; LevelOf relies on this even
      // spacing.
      const double op = kDimOpacity + (kFullOpacity - kDimOpacity) * i / (kLevels - 1);
      QIcon level;
      // Two sizes, so that a screen with a device ratio of 2 gets a sharp 44 pixel image instead
      // of a scaled one.
      for (int size : {22, 44}) {
        QPixmap px(size, size);
        px.fill(Qt::transparent);
        QPainter p(&px);
        p.setOpacity(op);
        p.drawPixmap(0, 0, art.pixmap(size, size));
        p.end();
        level.addPixmap(px);
      }
      levels_.push_back(level);
    }
    timer_.setInterval(kTickMs);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
  }
  void SetOpacity(double opacity) override {
    if (timer_.isActive()) return;  // the fade in flight settles it
    opacity_ = opacity;
    Show();
  }
  // Starts from the opacity shown now, so a fade that interrupts another does not jump. The
  // interrupted fade's callback is dropped without being called.
  void FadeTo(double opacity, std::function<void()> done) override {
    from_ = opacity_;
    to_ = opacity;
    done_ = std::move(done);
    elapsed_ = 0;
    timer_.start();
  }
  double opacity() const { return opacity_; }

 private:
  void Tick() {
    // Time is counted in ticks and not read from a clock, so late ticks make the fade longer but
    // do not make it skip levels.
    elapsed_ += kTickMs;
    const double t = std::min(1.0, static_cast<double>(elapsed_) / kPulseHalfMs);
    opacity_ = from_ + (to_ - from_) * t;
    Show();
    if (t >= 1.0) {
      // The timer stops before the callback runs: SetOpacity ignores calls while it is active, and
      // a FadeTo made from the callback must not have its new timer stopped here.
      timer_.stop();
      opacity_ = to_;
      // Moved out before the call, because the callback may start the next fade and so assign
      // done_ again.
      auto done = std::move(done_);
      done_ = nullptr;
      if (done) done();
    }
  }
  void Show() {
    const int level = LevelOf(opacity_);
    // Neighbouring ticks often round to the same level; skipping those avoids sending the icon to
    // the tray host again.
    if (level == shown_) return;
    shown_ = level;
    icon_->setIcon(levels_[static_cast<size_t>(level)]);
  }

  QSystemTrayIcon* icon_;
  std::vector<QIcon> levels_;
  QTimer timer_;
  double opacity_ = kDimOpacity, from_ = kDimOpacity, to_ = kDimOpacity;
  int elapsed_ = 0;
  // No level has this number, so the first Show sets an icon whatever the opacity.
  int shown_ = -1;
  std::function<void()> done_;
};

Tray::Tray(TrayEnv env, QObject* parent) : QObject(parent), env_(std::move(env)) {
  // The resources must be registered before PixmapAnimator loads the tray art from them; the
  // static makes this happen once, however many trays are created.
  static const bool once = (InitTrayIcons(), true);
  (void)once;
  EnsureIconTheme();
  // From here on env_.terminal is not null, which openTerminal depends on. An opener passed in by
  // the caller stays the caller's.
  if (env_.terminal == nullptr) {
    shell::terminal::Env te = shell::terminal::SystemEnv();
    ownTerminal_ = std::make_unique<shell::terminal::TerminalOpener>(std::move(te));
    env_.terminal = ownTerminal_.get();
  }
  icon_ = new QSystemTrayIcon(this);
  icon_->setToolTip("Tamsider");
  // Has no parent, since a Tray is not a widget and cannot be one for a menu; the destructor
  // deletes it.
  menu_ = new QMenu();
  menu_->setTitle("Tamsider");
  icon_->setContextMenu(menu_);
  connect(menu_, &QMenu::aboutToShow, this, [this] { rebuildMenu(); });
  animator_ = std::make_unique<PixmapAnimator>(icon_);
  // Must exist before the subscriptions below, whose callbacks use it.
  status_ = std::make_unique<StatusIcon>(*animator_, [this](const std::string& l) { log(l); });

  vm::VmViewModel& vm = *env_.vm;
  subs_.push_back(vm.state.Subscribe([this](const VmState&) { updateSyntheticState(); }));
  subs_.push_back(vm.containers.Subscribe([this](const auto&) { updateSyntheticState(); }));
  subs_.push_back(vm.dockerContainers.Subscribe([this](const auto&) { updateSyntheticState(); }));
  subs_.push_back(vm.isVmRestarting.Subscribe([this](const bool&) { updateSyntheticState(); }));
  // Sets the state from the current values, so that the first rebuildMenu has one to read.
  updateSyntheticState();

  if (env_.prefs != nullptr) {
    // Follow handles later changes of the preference, while the present value is applied
    // separately below. When it is off nothing needs doing, as a QSystemTrayIcon starts hidden.
    subs_.push_back(env_.prefs->Follow(prefs::kGlobalShowMenubarExtra,
                                       [this](const bool& on) { on ? Show() : Hide(); }));
    if (env_.prefs->Get(prefs::kGlobalShowMenubarExtra)) Show();
  } else {
    Show();
  }
  // The menu of a StatusNotifierItem is read by the host before it opens; give it a first one.
  rebuildMenu();
}

Tray::~Tray() {
  // Ends the subscriptions first, since their callbacks use this object and its members.
  subs_.clear();
  // The icon is a child object and is destroyed only after this body, so it must let go of the
  // menu before the menu is deleted.
  icon_->setContextMenu(nullptr);
  delete menu_;
  // QAction::setMenu does not take ownership, so the submenus are deleted here; a QPointer whose
  // menu is already gone is null, and deleting null does nothing.
  for (QPointer<QMenu>& m : submenus_) delete m.data();
}

void Tray::Show() { icon_->show(); }
void Tray::Hide() { icon_->hide(); }
bool Tray::IsShown() const { return icon_->isVisible(); }
double Tray::opacity() const { return animator_->opacity(); }

void Tray::log(const std::string& line) const {
  if (env_.log) env_.log(line);
}

void Tray::post(std::function<void()> fn) { env_.main->Post(std::move(fn)); }

void Tray::updateSyntheticState() {
  const vm::VmViewModel& vm = *env_.vm;
  status_->updateSyntheticState(SyntheticState({.isVmRestarting = *vm.isVmRestarting,
                                                .state = *vm.state,
                                                .machinesKnown = vm.containers->has_value(),
                                                .dockerKnown = vm.dockerContainers->has_value(),
                                                .dockerRunning = vm.isDockerRunning()}));
}

// Runs on each opening of the menu. The pointers in MenuState are for BuildMenu only; what the
// menu needs later is in the tree it returns.
void Tray::rebuildMenu() {
  const vm::VmViewModel& vm = *env_.vm;
  MenuState st{.synthetic = status_->lastSyntheticVmState(),
               .dockerContainers = &vm.dockerContainers->get(),
               .machines = &vm.containers.get(),
               .config = &vm.config.get(),
               .tracker = env_.tracker};
  auto items = std::make_shared<Menu>(BuildMenu(st, *this));
  // Deletes the old top-level actions, which are children of the menu.
  menu_->clear();
  // Submenus are kept from one opening to the next, and each is filled only when it is about
  // to open: a menu of hundreds of containers would otherwise make thousands of actions that
  // nobody looks at on every opening.
  for (QPointer<QMenu>& m : submenus_) {
    if (m) m->clear();
  }
  // The entries point into the old tree, so they go before current_ is replaced and that tree is
  // freed.
  pending_.clear();
  // Hands out the kept submenus again from the first one.
  nextSubmenu_ = 0;
  current_ = std::move(items);
  render(*current_, menu_);
}

// Renders the items at most once per rebuild: a second opening finds a null entry and keeps the
// actions it already has, instead of adding them twice.
void Tray::fillSubmenu(QMenu* sub) {
  auto it = pending_.find(sub);
  if (it == pending_.end() || it->second == nullptr) return;
  const Menu* items = it->second;
  // Cleared before render, which adds entries for nested submenus to the same map.
  it->second = nullptr;
  render(*items, sub);
}

void Tray::render(const Menu& items, QMenu* into) {
  for (const MenuItem& it : items) {
    if (it.kind == MenuItem::Kind::separator) {
      into->addSeparator();
      continue;
    }
    QString title = Q(it.title);
    // Qt takes a single ampersand as the mark of a mnemonic and hides it; "a&b" becomes "a&&b" and
    // is shown as "a&b".
    title.replace("&", "&&");
    // Owned by the menu it goes into, so clearing that menu deletes it.
    auto* a = new QAction(title, into);
    if (it.kind == MenuItem::Kind::header) {
      QFont f = a->font();
      f.setBold(true);
      f.setPointSize(12);
      a->setFont(f);
    }
    if (!it.accessibleName.empty()) {
      a->setToolTip(Q(it.accessibleName));
      a->setStatusTip(Q(it.accessibleName));
    }
    a->setIcon(ImageOf(it.image));
    a->setIconVisibleInMenu(true);
    if (!it.key.empty()) a->setShortcut(QKeySequence(Q("Ctrl+" + it.key)));
    a->setEnabled(it.enabled);
    if (it.action) {
      // A copy, so the handler does not depend on the item, which the next rebuild frees.
      std::function<void()> fn = it.action;
      connect(a, &QAction::triggered, this, [fn] { fn(); });
    }
    if (it.hasSubmenu) {
      QMenu* sub = nullptr;
      while (sub == nullptr && nextSubmenu_ < submenus_.size()) sub = submenus_[nextSubmenu_++];
      if (sub == nullptr) {
        sub = new QMenu();
        // Connected only on creation. A reused submenu already has its handler, and a second would
        // call fillSubmenu twice.
        connect(sub, &QMenu::aboutToShow, this, [this, sub] { fillSubmenu(sub); });
        submenus_.push_back(sub);
        // Moves past the new menu so that it is not handed out again in this build: with two kept
        // and three needed, the third is appended and the index becomes 3.
        nextSubmenu_ = submenus_.size();
      }
      sub->setTitle(title);
      // Only remembers where the items are; they are rendered when the submenu opens. The address
      // stays valid because current_ holds the tree until the next rebuild.
      pending_[sub] = &it.submenu;
      a->setMenu(sub);
    }
    into->addAction(a);
  }
}

// ---- MenuActions ----

void Tray::openMainWindow(std::optional<std::string> tab) {
  if (tab && env_.prefs != nullptr) {
    // Stored before the window is requested, so the tab is in place for whoever reads the
    // preference. A failed write is logged and the window is still requested.
    if (base::Status st = env_.prefs->Set(prefs::kRootSelectedTab, *tab); !st) {
      log("store root_selectedTab: " + st.error().message());
    }
  }
  if (env_.openMainWindow) env_.openMainWindow(std::move(tab));
}

void Tray::startService() {
  vm::VmViewModel* vm = env_.vm;
  // The posted work holds the view model's pointer and not this tray; the same goes for the
  // actions below, so the view model and the tracker must outlive what is posted.
  post([vm] { vm->reportGuiStarted(true).Detach(); });
}

void Tray::restartService() {
  vm::VmViewModel* vm = env_.vm;
  post([vm] { vm->restart().Detach(); });
}

void Tray::containerAction(DKContainerAction a, const docker::DKContainer& c) {
  vm::VmViewModel* vm = env_.vm;
  actiontracker::ActionTracker* t = env_.tracker;
  // The id is copied because the reference to the container need not be valid by the time the
  // posted work runs.
  post([vm, t, a, id = c.id] { RunContainerAction(*vm, *t, a, id).Detach(); });
}

void Tray::composeAction(DKContainerAction a, const std::string& project) {
  vm::VmViewModel* vm = env_.vm;
  actiontracker::ActionTracker* t = env_.tracker;
  post([vm, t, a, project] { RunComposeAction(*vm, *t, a, project).Detach(); });
}

void Tray::machineAction(MachineAction a, const machines::ContainerRecord& m) {
  vm::VmViewModel* vm = env_.vm;
  actiontracker::ActionTracker* t = env_.tracker;
  post([vm, t, a, m] { RunMachineAction(*vm, *t, a, m).Detach(); });
}

void Tray::openLogs(const std::string& title, const std::string& url) {
  // A log window already open for the object comes to the front instead of a second one.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    // The title alone identifies a log window, so a window must carry exactly the title computed
    // here to be found.
    if (w->isWindow() && w->isVisible() && w->windowTitle() == Q(title)) {
      w->raise();
      w->activateWindow();
      return;
    }
  }
  const std::string prefix = "tamsider://";
  openAppUrl(url.substr(url.starts_with(prefix) ? prefix.size() : 0));
}

void Tray::openContainerLogs(const docker::DKContainer& c) {
  openLogs(docker::ContainerLogsTitle(c), docker::ContainerLogsUrl(c.id));
}

void Tray::openComposeLogs(const std::string& project) {
  if (env_.setRegularPolicy) env_.setRegularPolicy();
  openLogs(docker::ComposeLogsTitle(project), docker::ComposeLogsUrl(project));
}

// Runs the opener in a task of its own, so the menu does not wait for a terminal to start. A
// failure is posted back to main, where the log function is called.
void Tray::openTerminal(docker::TerminalCommand cmd) {
  shell::terminal::TerminalOpener* opener = env_.terminal;
  exec::Executor* main = env_.main;
  auto logFn = env_.log;
  base::Go("open terminal", "app/ui", [opener, main, logFn, cmd = std::move(cmd)] {
    base::Status st = opener->openTerminal(cmd.command, cmd.args);
    if (!st && logFn) {
      std::string line = "Open terminal failed: " + st.error().message();
      main->Post([logFn, line] { logFn(line); });
    }
  });
}

void Tray::openContainerTerminal(const docker::DKContainer& c) {
  openTerminal(docker::ContainerTerminalCommand(env_.dockerExe, c));
}

void Tray::openMachineTerminal(const machines::ContainerRecord& m) {
  openTerminal(docker::MachineTerminalCommand(env_.tamsExe, m));
}

void Tray::openMachineFiles(const machines::ContainerRecord& m) {
  const std::string folder = docker::MachineFolder(m, env_.sharedFilesDir);
  if (env_.openFolder) {
    env_.openFolder(folder);
  } else {
    QDesktopServices::openUrl(QUrl::fromLocalFile(Q(folder)));
  }
}

void Tray::openPort(const docker::DKPort& p) { openUrl(docker::PortBrowserUrl(p)); }

void Tray::openMount(const docker::DKMountPoint& m) {
  const std::string folder = docker::MountFolder(m, env_.sharedFilesDir);
  if (folder.empty()) return;  // a volume name the engine would not take
  if (env_.openFolder) {
    env_.openFolder(folder);
  } else {
    QDesktopServices::openUrl(QUrl::fromLocalFile(Q(folder)));
  }
}

void Tray::openUrl(const std::string& url) {
  // Strict parsing drops malformed URLs silently, and an empty one as well, before either the hook
  // or the desktop gets them.
  const QUrl u(Q(url), QUrl::StrictMode);
  if (!u.isValid()) return;
  if (env_.openUrl) {
    env_.openUrl(url);
  } else {
    QDesktopServices::openUrl(u);
  }
}

void Tray::openAppUrl(const std::string& path) {
  if (env_.openAppUrl) {
    env_.openAppUrl(path);
  } else {
    QDesktopServices::openUrl(QUrl(Q("tamsider://" + path)));
  }
}

void Tray::copy(const std::string& text) {
  QGuiApplication::clipboard()->setText(Q(text), QClipboard::Clipboard);
}

void Tray::checkForUpdates() {
  if (env_.checkForUpdates) {
    env_.checkForUpdates();
  } else {
    log("no updater");
  }
}

void Tray::openSettings() {
  if (env_.openSettings) env_.openSettings();
}

void Tray::quit() {
  // Reads the keys as they are at this moment. With Alt held the hook gets false and the service
  // is left running; without it the hook gets true and the service is to be stopped too.
  const bool now = QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier;
  quitInitiated_ = true;
  if (env_.quit) env_.quit(!now);
}

// Shows the tip once: the preference remembers it between runs and tipPosted_ within this one,
// even if storing the preference fails. Without preferences, or before onboarding is completed,
// there is no tip.
void Tray::onTransitionToBackground() {
  log("onTransitionToBackground");
  if (env_.prefs == nullptr || !env_.prefs->Get(prefs::kOnboardingCompleted) ||
      env_.prefs->Get(prefs::kTipsMenubarBgShown2)) {
    return;
  }
  // A hidden icon has nothing to point at; tipPosted_ stays false then, so a later transition can
  // still show the tip.
  if (!IsShown() || tipPosted_) return;
  tipPosted_ = true;
  log("show tip");
  icon_->showMessage(kTip, QString(), QSystemTrayIcon::Information, 10000);
  if (base::Status st = env_.prefs->Set(prefs::kTipsMenubarBgShown2, true); !st) {
    log("store tips_menubarBgShown2: " + st.error().message());
  }
}

}  // namespace app::ui::tray
