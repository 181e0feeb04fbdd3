// File: app/k8s/qt/k8spages.cc
#include "app/k8s/qt/k8spages.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <ctime>
#include <map>
#include <memory>

#include "app/shell/paths/paths.h"
#include "app/shell/terminal/terminal.h"
#include "app/ui/qt/aklist.h"
#include "app/ui/qt/views.h"
#include "base/task.h"

namespace app::k8s::qt {

// The id is the "namespace/name" key that renderList builds and that podOf and serviceOf look up
// again. The null child lists make every pod and service a leaf, directly under its section.
std::string AKListId(const K8sPodItem& i) { return i.id; }
std::string AKListText(const K8sPodItem& i) { return i.pod->metadata.name; }
const std::vector<K8sPodItem>* AKListChildren(const K8sPodItem&) { return nullptr; }
std::string AKListId(const K8sServiceItem& i) { return i.id; }
std::string AKListText(const K8sServiceItem& i) { return i.service->metadata.name; }
const std::vector<K8sServiceItem>* AKListChildren(const K8sServiceItem&) { return nullptr; }

namespace {

// Leaves room for the 32 pixel badge that paintRow centres in the row.
constexpr int kRowHeight = 48;
constexpr int kButton = 22;  // a row button's square

QString Q(const std::string& s) { return QString::fromStdString(s); }

// A freedesktop icon by name: from the icon theme, else the scalable file of the Adwaita theme
// (hosts whose theme lookup finds no symbolic icons still have the files).
QIcon ThemeIcon(const QString& name) {
  if (QIcon::hasThemeIcon(name)) return QIcon::fromTheme(name);
  static std::map<QString, QString> files;
  auto it = files.find(name);
  // A miss is stored as an empty path as well, so a name without a file costs one walk through the
  // directory tree and not one per lookup.
  if (it == files.end()) {
    QString found;
    // Searches the subdirectories too and takes the first file with this name.
    QDirIterator d("/usr/share/icons/Adwaita/scalable", {name + ".svg"}, QDir::Files,
                   QDirIterator::Subdirectories);
    if (d.hasNext()) found = d.next();
    it = files.emplace(name, found).first;
  }
  return it->second.isEmpty() ? QIcon() : QIcon(it->second);
}

// The row symbols by their freedesktop icons.
QIcon LookUpIcon(const std::string& symbol) {
  // Both the ClusterIP and the NodePort symbol map to the same wired network icon, so in the list
  // those two types differ by badge colour only. A symbol that is not in this table falls through
  // to ui::SymbolIcon.
  static const std::pair<const char*, const char*> kIcons[] = {
      {"helm", "system-run-symbolic"},
      {"trash.fill", "user-trash-symbolic"},
      {"info.circle.fill", "dialog-information-symbolic"},
      {"exclamationmark", "dialog-warning-symbolic"},
      {"stop.fill", "media-playback-stop-symbolic"},
      {"play.fill", "media-playback-start-symbolic"},
      {"gear", "emblem-system-symbolic"},
      {"magnifyingglass", "edit-find-symbolic"},
      {"doc.text.magnifyingglass", "document-open-symbolic"},
      {"terminal", "utilities-terminal-symbolic"},
      {"network", "network-workgroup-symbolic"},
      {"link", "insert-link-symbolic"},
      {"point.3.filled.connected.trianglepath.dotted", "network-wired-symbolic"},
      {"rectangle.connected.to.line.below", "network-wired-symbolic"},
  };
  for (auto& [s, n] : kIcons) {
    if (symbol == s) return ThemeIcon(n);
  }
  return ui::SymbolIcon(symbol);
}

// Each symbol's icon, looked up once: every row paints a few of them, and a lookup reads the
// theme (and an SVG file) again. The icon keeps the pixmaps it rendered for each size.
QIcon Icon(const std::string& symbol) {
  static std::map<std::string, QIcon, std::less<>> icons;
  auto it = icons.find(symbol);
  if (it == icons.end()) it = icons.emplace(symbol, LookUpIcon(symbol)).first;
  return it->second;
}

// The badge's white 16 x 16 symbol of an icon, tinted once per icon and device pixel ratio.
QPixmap BadgeSymbol(const QIcon& icon, qreal dpr) {
  static std::map<std::pair<qint64, qreal>, QPixmap> tinted;
  // Copies of a QIcon share their cache key, so icons that come from Icon() hit the same entry on
  // each paint. An icon built anew for every call would add a new entry each time, and nothing
  // removes entries.
  const std::pair<qint64, qreal> key{icon.cacheKey(), dpr};
  auto it = tinted.find(key);
  if (it != tinted.end()) return it->second;
  QPixmap pm = icon.pixmap(QSize(16, 16), dpr);
  QPainter tint(&pm);
  // SourceIn keeps the alpha of the pixels already there and replaces their colour, so the fill
  // takes on the symbol's shape.
  tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
  tint.fillRect(pm.rect(), QColor(250, 250, 250));
  tint.end();
  return tinted.emplace(key, pm).first->second;
}

QColor SystemBlue() { return QColor(0x00, 0x7a, 0xff); }
QColor SystemRed() { return QColor(0xff, 0x3b, 0x30); }

QColor ServiceQColor(ServiceColor c) {
  switch (c) {
    case ServiceColor::blue:
      return SystemBlue();
    case ServiceColor::purple:
      return QColor(0xaf, 0x52, 0xde);
    case ServiceColor::orange:
      return QColor(0xff, 0x95, 0x00);
    case ServiceColor::green:
      return QColor(0x34, 0xc7, 0x59);
  }
  // Reached only by a value outside the enum; the switch has no default, which lets the compiler
  // warn when a colour is added and not handled.
  return SystemBlue();
}

// A filled circle with a white symbol, the row's 32 x 32 badge.
void PaintBadge(QPainter* p, QRect r, QColor fill, double circleOpacity, const QIcon& icon) {
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  // The badge is never fully opaque: 1.0 gives an alpha of 0.8, and the 0.5 of pods in progress
  // gives 0.4. This comes on top of any opacity the painter already has.
  fill.setAlphaF(0.8f * static_cast<float>(circleOpacity));
  p->setPen(Qt::NoPen);
  p->setBrush(fill);
  p->drawEllipse(r);
  if (!icon.isNull()) {
    const qreal dpr = p->device() ? p->device()->devicePixelRatioF() : 1.0;
    // QRect::center() rounds down, so in a 32 pixel badge starting at 0 it is 15, and 15 - 7 puts
    // the 16 pixel symbol at 8 with 8 pixels left on either side.
    p->drawPixmap(r.center().x() - 7, r.center().y() - 7, 16, 16, BadgeSymbol(icon, dpr));
  }
  p->restore();
}

void PaintSpinnerArc(QPainter* p, QRect r, int angle, QColor c) {
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  QPen pen(c, 2);
  pen.setCapStyle(Qt::RoundCap);
  p->setPen(pen);
  // Qt measures arcs in sixteenths of a degree, counterclockwise when positive. Negating the angle
  // makes a growing spin angle turn clockwise; the arc covers 270 degrees and leaves a quarter
  // open. The inset keeps the 2 pixel pen inside the rectangle.
  p->drawArc(r.adjusted(2, 2, -2, -2), -angle * 16, 270 * 16);
  p->restore();
}

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

// ---- the cluster wrapper

bool KubernetesSwitchRuns(const actiontracker::ActionTracker& tracker) {
  // The whole Kubernetes group has a single entry among the Docker container actions. The page's
  // "Turn On" and the group row both set it, so this one check covers a switch started from either
  // place.
  return tracker.ongoingDockerContainerActions.Get(actiontracker::DockerContainerId::K8sGroup())
      .has_value();
}

// Posts the work to the main executor and returns at once. The view model and the tracker are
// captured by pointer and must outlive the posted task.
void TurnOnKubernetes(exec::Executor& main, vm::VmViewModel& vm,
                      actiontracker::ActionTracker& tracker) {
  main.Post([vm = &vm, tracker = &tracker] {
    // Checked when the task runs, not when it was posted: two presses may both be queued, and the
    // first has set the mark by the time the second gets here.
    if (KubernetesSwitchRuns(*tracker)) return;
    // A saved configuration that already asks for Kubernetes is switched with force: the plain
    // switch would find nothing to change and the page would stay disabled.
    const bool force = TurnOnForces(*vm->config);
    actiontracker::ActionTracker::RunTracked(tracker->ongoingDockerContainerActions,
                                             actiontracker::DockerContainerId::K8sGroup(),
                                             actiontracker::DKContainerAction::kStart,
                                             [vm, force] { return vm->setK8sEnabled(true, force); })
        .Detach();
  });
}

// Stacks three pages, loading, disabled and content, of which one is shown at a time. Adding the
// content widget to the stack makes the wrapper its parent, so the caller hands over ownership.
K8sWrapper::K8sWrapper(QWidget* content, std::function<void()> turnOn, QWidget* parent)
    : QStackedWidget(parent), content_(content) {
  loading_ = new QWidget(this);
  {
    auto* v = new QVBoxLayout(loading_);
    v->addStretch();
    v->addWidget(new ui::Spinner(28, loading_), 0, Qt::AlignHCenter);
    v->addSpacing(8);
    loadingLabel_ = new QLabel(loading_);
    loadingLabel_->setObjectName("k8sLoadingLabel");
    v->addWidget(loadingLabel_, 0, Qt::AlignHCenter);
    v->addStretch();
  }
  disabled_ = new QWidget(this);
  {
    auto* v = new QVBoxLayout(disabled_);
    v->addStretch();
    v->addWidget(new ui::ContentUnavailableView(kK8sDisabledTitle, std::string(kK8sDisabledSymbol),
                                                std::nullopt, disabled_),
                 0, Qt::AlignHCenter);
    v->addSpacing(16);
    turnOn_ = new QPushButton("Turn On", disabled_);
    turnOn_->setObjectName("turnOnButton");
    turnOn_->setShortcut(QKeySequence(Qt::Key_Return));
    turnOn_->setDefault(true);
    QObject::connect(turnOn_, &QPushButton::clicked, this, [turnOn] { turnOn(); });
    v->addWidget(turnOn_, 0, Qt::AlignHCenter);
    v->addStretch();
  }
  addWidget(loading_);
  addWidget(disabled_);
  addWidget(content_);
  // Starts in the loading state through the normal path, so spec() matches what is on screen
  // before the first real update and later comparisons against it hold.
  update(K8sWrapperSpec{K8sWrapperShow::loading, "Loading", std::nullopt});
}

void K8sWrapper::setTurnOnBusy(bool busy) {
  // The caller reports each change of the Docker container actions, including those of unrelated
  // containers, so a call often has nothing to do and returns here.
  if (turnOn_->isEnabled() == !busy) return;
  const bool hadFocus = turnOn_->hasFocus();
  turnOn_->setEnabled(!busy);
  if (!busy && hadFocus) turnOn_->setFocus();
}

// Remembers the spec and shows its page. The label matters only while loading; the other two pages
// have fixed text or their own content.
void K8sWrapper::update(const K8sWrapperSpec& spec) {
  spec_ = spec;
  switch (spec.show) {
    case K8sWrapperShow::loading:
      loadingLabel_->setText(Q(spec.label));
      setCurrentWidget(loading_);
      break;
    case K8sWrapperShow::disabled:
      setCurrentWidget(disabled_);
      break;
    case K8sWrapperShow::content:
      setCurrentWidget(content_);
      break;
  }
}

// ---- the page

K8sPage::K8sPage(K8sPagesEnv env, K8sTab tab, QWidget* parent)
    : QWidget(parent), env_(std::move(env)), tab_(tab), render_(this, [this] { render(); }) {
  // A page without a shared tracker makes its own, because the subscriptions and busy marks below
  // use the tracker without a null check. Its marks are then seen by this page alone.
  if (!env_.tracker) {
    ownTracker_ = std::make_unique<actiontracker::ActionTracker>(*env_.main);
    env_.tracker = ownTracker_.get();
  }
  const bool pods = tab_ == K8sTab::pods;
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  auto* header = new QWidget(this);
  {
    auto* h = new QHBoxLayout(header);
    h->setContentsMargins(12, 8, 12, 8);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(0);
    title_ = new QLabel(pods ? "Pods" : "Services", header);
    title_->setObjectName("k8sTitle");
    QFont f = title_->font();
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() * 1.2);
    title_->setFont(f);
    subtitle_ = new QLabel(header);
    subtitle_->setObjectName("k8sSubtitle");
    subtitle_->setForegroundRole(QPalette::PlaceholderText);
    titles->addWidget(title_);
    titles->addWidget(subtitle_);
    h->addLayout(titles);
    h->addStretch();
    search_ = new QLineEdit(header);
    search_->setObjectName("k8sSearch");
    search_->setPlaceholderText("Search");
    search_->setClearButtonEnabled(true);
    search_->setFixedWidth(220);
    h->addWidget(search_);
  }
  v->addWidget(header);

  // Created without a parent; the wrapper takes it over further down, and the stack takes over the
  // list and the empty view.
  body_ = new QStackedWidget;
  list_ = new ui::AKList(ui::AKListOptions{.rowHeight = kRowHeight, .flat = true});
  list_->setObjectName(pods ? "podsList" : "servicesList");
  list_->setFrameShape(QFrame::NoFrame);
  list_->setRowPainter([this](QPainter* p, const QStyleOptionViewItem& o, const ui::AKNode& n,
                              bool selected) { paintRow(p, o, n, selected); });
  list_->setMenuProvider([this](QMenu& m, const ui::AKNode& n) { fillMenu(m, n); });
  // Keys arrive at the list itself, mouse and tooltip events at its viewport, so the filter has to
  // sit on both.
  list_->installEventFilter(this);
  list_->viewport()->installEventFilter(this);
  list_->viewport()->setMouseTracking(true);
  connect(list_, &ui::AKList::itemDoubleClicked, this,
          [this](const std::string& id) { openInfo(id); });

  empty_ = new QWidget;
  empty_->setObjectName("k8sEmpty");
  {
    auto* ev = new QVBoxLayout(empty_);
    ev->addStretch();
    // A fixed slot for the empty view, which renderList deletes and builds again when its text
    // changes. The slot keeps the replacement in the same place above the hint.
    emptySlot_ = new QWidget(empty_);
    auto* slot = new QHBoxLayout(emptySlot_);
    slot->setContentsMargins(0, 0, 0, 0);
    ev->addWidget(emptySlot_, 0, Qt::AlignHCenter);
    ev->addStretch();
    hint_ = new QFrame(empty_);
    hint_->setObjectName("k8sHint");
    hint_->setStyleSheet("#k8sHint { background: palette(alternate-base); border-radius: 8px; }");
    auto* hv = new QVBoxLayout(hint_);
    hv->setContentsMargins(48, 24, 48, 24);
    hv->setSpacing(8);
    auto* ht = new QLabel(kHintTitle, hint_);
    QFont hf = ht->font();
    hf.setBold(true);
    hf.setPointSizeF(hf.pointSizeF() * 1.4);
    ht->setFont(hf);
    hv->addWidget(ht, 0, Qt::AlignHCenter);
    const char* cmd = pods ? kPodsHintCommand : kServicesHintCommand;
    auto* cl = new QLabel(cmd);
    cl->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    auto* copyable = new ui::CopyableText(cl, cmd, hint_);
    copyable->setObjectName("k8sHintCommand");
    hv->addWidget(copyable, 0, Qt::AlignHCenter);
    ev->addWidget(hint_, 0, Qt::AlignHCenter);
    ev->addSpacing(48);
  }
  auto* stack = static_cast<QStackedWidget*>(body_);
  stack->addWidget(list_);
  stack->addWidget(empty_);

  wrapper_ = new K8sWrapper(body_, [this] { turnOn(); });
  wrapper_->setObjectName(pods ? "k8sWrapper-pods" : "k8sWrapper-services");
  v->addWidget(wrapper_, 1);

  connect(search_, &QLineEdit::textChanged, this, [this] { render_.Request(); });

  vm::VmViewModel& vm = *env_.vm;
  // Anything the page depends on only requests a render; none of these handlers touches the list
  // directly. Both tabs follow the pods, because render passes them to ChooseK8sWrapper even on
  // the services tab.
  auto again = [this](const auto&) { render_.Request(); };
  subs_.push_back(vm.containers.Subscribe(again));
  subs_.push_back(vm.appliedConfig.Subscribe(again));
  subs_.push_back(vm.config.Subscribe(again));
  subs_.push_back(vm.restartingMachines.Subscribe(again));
  subs_.push_back(vm.k8sPods.Subscribe(again));
  if (!pods) subs_.push_back(vm.k8sServices.Subscribe(again));
  // "Turn On" shares the group row's mark: one switch of Kubernetes at a time.
  subs_.push_back(env_.tracker->ongoingDockerContainerActions.published().Subscribe(
      [this](const auto&) { wrapper_->setTurnOnBusy(KubernetesSwitchRuns(*env_.tracker)); }));
  subs_.push_back(env_.tracker->ongoingK8sActions.published().Subscribe([this](const auto& m) {
    // Busy marks change only the painted buttons; the spinners turn while any is shown.
    if (!m.empty() && !spinTimer_) spinTimer_ = startTimer(80);
    list_->viewport()->update();
  }));
  if (env_.prefs) {
    // The value is read once here so that the first render already filters correctly; the
    // subscription then keeps it up to date.
    showSystemNs_ = env_.prefs->Get(prefs::kK8sFilterShowSystemNs);
    subs_.push_back(env_.prefs->Follow(prefs::kK8sFilterShowSystemNs, [this](const bool& on) {
      showSystemNs_ = on;
      render_.Request();
    }));
  }
  // The first render runs directly, so the page has its proper state when the constructor returns.
  render();
}

K8sPage::~K8sPage() = default;

// Empty unless the empty view is the current page of the body. The check is needed because the
// view object is kept after the list has come back, and its old title would otherwise still be
// reported.
QString K8sPage::emptyTitle() const {
  return emptyView_ && body_ && static_cast<QStackedWidget*>(body_)->currentWidget() == empty_
             ? emptyView_->titleLabel()->text()
             : QString();
}

// One switch per press, and none while one runs, so quick presses restart the Docker machine
// once: the button is off from the press until the task has ended.
void K8sPage::turnOn() {
  if (KubernetesSwitchRuns(*env_.tracker)) return;
  // The tracker gets its mark only when the posted task runs, so the button is switched off by
  // hand to cover the time until then. The tracker's subscription switches it on again afterwards.
  wrapper_->setTurnOnBusy(true);
  TurnOnKubernetes(*env_.main, *env_.vm, *env_.tracker);
}

bool K8sPage::bridge() const { return BridgePermits(*env_.vm->config); }

bool K8sPage::busy(const K8SResourceId& id) const {
  return env_.tracker->ongoingK8sActions.Get(id).has_value();
}

// Chooses between loading, disabled and content from the view model, and builds rows only for
// content. The subscriptions and the search box reach it through render_.
void K8sPage::render() {
  const vm::VmViewModel& vm = *env_.vm;
  const bool pods = tab_ == K8sTab::pods;
  const bool present = pods ? vm.k8sPods->has_value() : vm.k8sServices->has_value();
  K8sWrapperSpec w = ChooseK8sWrapper(*vm.containers, *vm.appliedConfig, present, *vm.k8sPods,
                                      *vm.restartingMachines);
  // An unchanged spec is not applied again, so the many renders caused by pod changes leave the
  // stack alone.
  if (!(w == wrapper_->spec())) wrapper_->update(w);
  if (w.show != K8sWrapperShow::content) {
    // The subtitle describes a list that is not on screen now, so it must not stay in the header.
    subtitle_->clear();
    return;
  }
  renderList();
}

// Rebuilds the list from the view model, the system namespace filter and the search text, then
// shows either the list or the empty view. The list of the current tab must be present, since it
// is dereferenced without a check; render calls this only when the wrapper shows content.
void K8sPage::renderList() {
  const vm::VmViewModel& vm = *env_.vm;
  const std::string query = search_->text().toStdString();
  std::optional<EmptyState> empty;
  std::optional<std::string> subtitle;
  if (tab_ == K8sTab::pods) {
    PodsList l = BuildPodsList(**vm.k8sPods, showSystemNs_, query);
    std::vector<ui::AKSection<K8sPodItem>> sections;
    sections.reserve(l.sections.size());
    for (const Section<K8SPod>& s : l.sections) {
      ui::AKSection<K8sPodItem>& out = sections.emplace_back();
      out.title = s.title;
      out.items.reserve(s.items.size());
      for (const K8SPod* p : s.items) {
        std::string id = p->metadata.namespace_ + "/" + p->metadata.name;
        // The record is fetched in its own statement because the id is moved into the item on the
        // next line; done the other way round, Share would get a moved-from string. The item holds
        // shared ownership, so a row does not rely on the raw pointer in the section.
        std::shared_ptr<const K8SPod> shared = podRecords_.Share(id, *p);
        out.items.push_back({std::move(id), std::move(shared)});
      }
    }
    // Closes the round of Share calls, so it has to come after the last one and once per rebuild.
    podRecords_.EndRebuild();
    list_->setSections(std::move(sections));
    empty = l.empty;
    subtitle = l.subtitle;
  } else {
    ServicesList l = BuildServicesList(**vm.k8sServices, showSystemNs_, query);
    std::vector<ui::AKSection<K8sServiceItem>> sections;
    sections.reserve(l.sections.size());
    for (const Section<K8SService>& s : l.sections) {
      ui::AKSection<K8sServiceItem>& out = sections.emplace_back();
      out.title = s.title;
      out.items.reserve(s.items.size());
      for (const K8SService* p : s.items) {
        std::string id = p->metadata.namespace_ + "/" + p->metadata.name;
        std::shared_ptr<const K8SService> shared = serviceRecords_.Share(id, *p);
        out.items.push_back({std::move(id), std::move(shared)});
      }
    }
    serviceRecords_.EndRebuild();
    list_->setSections(std::move(sections));
    empty = l.empty;
  }
  subtitle_->setText(subtitle ? Q(*subtitle) : QString());
  auto* stack = static_cast<QStackedWidget*>(body_);
  if (!empty) {
    stack->setCurrentWidget(list_);
    // Forgetting the shown state makes the next empty list build its view afresh, even when the
    // text is the same as before.
    shownEmpty_.reset();
    return;
  }
  // The view is replaced only when the state differs, which avoids flicker and lost focus while
  // renders repeat. Deleting it also takes it out of the slot's layout, and deleting null the
  // first time does nothing.
  if (!(shownEmpty_ == empty)) {
    delete emptyView_;
    emptyView_ = new ui::ContentUnavailableView(empty->title, empty->systemImage,
                                                empty->description, emptySlot_);
    emptyView_->setObjectName("k8sEmptyView");
    emptySlot_->layout()->addWidget(emptyView_);
    shownEmpty_ = empty;
  }
  hint_->setVisible(empty->showHint);
  stack->setCurrentWidget(empty_);
}

// Gives null for an unknown id, a section or a row of the other kind, so on the services tab it
// finds nothing. The pointer belongs to the list's item: use it within the current call and look
// the id up again later, because a render may replace the item.
const K8SPod* K8sPage::podOf(const std::string& id) const {
  const ui::AKNode* n = list_->model().tree().FindItem(id);
  const K8sPodItem* i = n ? n->item<K8sPodItem>() : nullptr;
  return i ? i->pod.get() : nullptr;
}

const K8SService* K8sPage::serviceOf(const std::string& id) const {
  const ui::AKNode* n = list_->model().tree().FindItem(id);
  const K8sServiceItem* i = n ? n->item<K8sServiceItem>() : nullptr;
  return i ? i->service.get() : nullptr;
}

// The row buttons are painted, not widgets, so these rectangles are their only definition:
// painting, clicks, tooltips and the popover's position all use them. Coordinates are those of the
// list's viewport. A row whose right edge is 399 has the trash at x 365, the info button at 337
// and the browser button at 309.
QRect K8sPage::trashButtonRect(const std::string& id) const {
  const QRect r = list_->visualRect(list_->indexOfId(id));
  if (!r.isValid()) return {};
  return QRect(r.right() - 12 - kButton, r.center().y() - kButton / 2, kButton, kButton);
}

QRect K8sPage::infoButtonRect(const std::string& id) const {
  const QRect t = trashButtonRect(id);
  return t.isValid() ? t.translated(-kButton - 6, 0) : QRect();
}

QRect K8sPage::browserButtonRect(const std::string& id) const {
  const K8SService* s = serviceOf(id);
  // Only browserButton is read here, so the busy flag passed in does not matter.
  if (s == nullptr || !BuildServiceRow(*s, false).browserButton) return QRect();
  const QRect info = infoButtonRect(id);
  return info.isValid() ? info.translated(-kButton - 6, 0) : QRect();
}

// Paints one item: badge, shortened name and trailing buttons. Nodes that hold neither a pod nor a
// service, such as sections, are left alone. The row data is built anew from the record on each
// paint, so busy marks show after a plain viewport update without a rebuild.
void K8sPage::paintRow(QPainter* p, const QStyleOptionViewItem& o, const ui::AKNode& n,
                       bool selected) {
  const QRect r = o.rect;
  const QColor text = o.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
  const QRect badge(r.left() + 8, r.center().y() - 16, 32, 32);
  std::string name;
  double nameOpacity = 1.0;
  bool isBusy = false;
  bool browser = false;
  if (const K8sPodItem* i = n.item<K8sPodItem>()) {
    PodRowSpec spec = BuildPodRow(*i->pod, busy(i->pod->resourceId()));
    name = spec.name;
    nameOpacity = spec.nameOpacity;
    isBusy = spec.busy;
    // The icon opacity applies to the badge only; save and restore keep it off the name and the
    // buttons.
    p->save();
    p->setOpacity(spec.iconOpacity);
    switch (spec.statusClass) {
      case K8SPodStatusClass::inProgress:
        PaintBadge(p, badge, SystemBlue(), 0.5, QIcon());
        PaintSpinnerArc(p, badge.adjusted(8, 8, -8, -8), spinAngle_, QColor(250, 250, 250));
        // A pod in progress has no tracked action that would start the timer, so painting it does.
        // Once the timer has stopped, the next paint of such a pod starts it again.
        if (!spinTimer_) spinTimer_ = startTimer(80);
        break;
      case K8SPodStatusClass::error:
        PaintBadge(p, badge, SystemRed(), 1.0, Icon("exclamationmark"));
        break;
      // Covers both running and other; the two differ in the opacity set above.
      default:
        PaintBadge(p, badge, SystemBlue(), 1.0, Icon("helm"));
        break;
    }
    p->restore();
  } else if (const K8sServiceItem* s = n.item<K8sServiceItem>()) {
    ServiceRowSpec spec = BuildServiceRow(*s->service, busy(s->service->resourceId()));
    name = spec.name;
    isBusy = spec.busy;
    browser = spec.browserButton;
    PaintBadge(p, badge, ServiceQColor(spec.color), 1.0, Icon(spec.symbol));
  } else {
    return;
  }
  p->save();
  p->setOpacity(nameOpacity);
  p->setPen(text);
  const QRect trash = trashButtonRect(n.id);
  // The text starts 16 pixels after the badge and ends 64 pixels before the trash button. The info
  // and browser buttons take up 56 of those, so 8 remain as a gap; the space is kept even on rows
  // without a browser button.
  QRect textRect(badge.right() + 16, r.top(), trash.left() - badge.right() - 80, r.height());
  p->drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
              o.fontMetrics.elidedText(Q(name), Qt::ElideRight, textRect.width()));
  p->restore();
  // Trailing buttons: (browser,) info, trash; the trash spins while the object is busy.
  const QRect info = infoButtonRect(n.id);
  Icon("info.circle.fill").paint(p, info.adjusted(3, 3, -3, -3));
  if (browser) Icon("link").paint(p, info.translated(-kButton - 6, 0).adjusted(3, 3, -3, -3));
  if (isBusy) {
    PaintSpinnerArc(p, trash.adjusted(3, 3, -3, -3), spinAngle_, text);
  } else {
    Icon("trash.fill").paint(p, trash.adjusted(3, 3, -3, -3));
  }
}

void K8sPage::timerEvent(QTimerEvent* e) {
  // Timers of the base class are passed on, as this handler knows only the spinner's.
  if (e->timerId() != spinTimer_) return QWidget::timerEvent(e);
  // 30 degrees every 80 milliseconds is one turn in 12 steps, just under a second. All spinners
  // share this angle and turn together.
  spinAngle_ = (spinAngle_ + 30) % 360;
  list_->viewport()->update();
  bool anyProgress = !env_.tracker->ongoingK8sActions.published()->empty();
  // Tracked actions are checked first, and the pods are scanned only if there are none. Services
  // have no progress state of their own, so on their tab the tracker alone decides.
  if (!anyProgress && tab_ == K8sTab::pods && env_.vm->k8sPods->has_value()) {
    for (const K8SPod& pod : **env_.vm->k8sPods) {
      if (StatusClass(pod) == K8SPodStatusClass::inProgress) {
        anyProgress = true;
        break;
      }
    }
  }
  // Stops when nothing is left to animate or the page is hidden, so an idle page costs no wakeups.
  // The zero marks the timer as free for the places that start it.
  if (!anyProgress || !isVisible()) {
    killTimer(spinTimer_);
    spinTimer_ = 0;
  }
}

// Gives the painted buttons their behaviour. Returning true consumes an event so the list does not
// handle it as well; everything not handled here goes on to the base class.
bool K8sPage::eventFilter(QObject* o, QEvent* e) {
  if (o == list_ && e->type() == QEvent::KeyPress) {
    // The painted row buttons from the keyboard, on the current row: Delete (or Backspace) is
    // the trash button, Return the info button, Ctrl+Return the browser button; the menu key
    // opens the row's menu.
    auto* ke = static_cast<QKeyEvent*>(e);
    const QModelIndex cur = list_->currentIndex();
    const ui::AKNode* n = cur.isValid() ? ui::AKListModel::NodeOf(cur) : nullptr;
    // The keypad's Enter carries the keypad modifier; without masking it off, the comparisons with
    // no modifier and with Ctrl would fail for that key.
    const Qt::KeyboardModifiers mods = ke->modifiers() & ~Qt::KeypadModifier;
    if (n && n->type == ui::AKNodeType::item && mods == Qt::ControlModifier &&
        (ke->key() == Qt::Key_Return || ke->key() == Qt::Key_Enter)) {
      openServiceButton(n->id);
      return true;
    }
    if (n && n->type == ui::AKNodeType::item && mods == Qt::NoModifier) {
      switch (ke->key()) {
        case Qt::Key_Delete:
        case Qt::Key_Backspace:
          runMenu(n->id, K8sMenuAction::kDelete);
          return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
          openInfo(n->id);
          return true;
        default:
          break;
      }
    }
  }
  if (o == list_->viewport() && e->type() == QEvent::MouseButtonRelease) {
    auto* me = static_cast<QMouseEvent*>(e);
    // The action runs on release, for the row under the pointer at that moment. The three
    // rectangles do not overlap, so the order of the tests does not matter.
    const ui::AKNode* n = list_->nodeAt(me->position().toPoint());
    if (n && n->type == ui::AKNodeType::item && me->button() == Qt::LeftButton) {
      const QPoint pos = me->position().toPoint();
      if (trashButtonRect(n->id).contains(pos)) {
        runMenu(n->id, K8sMenuAction::kDelete);
        return true;
      }
      if (infoButtonRect(n->id).contains(pos)) {
        openInfo(n->id);
        return true;
      }
      if (browserButtonRect(n->id).contains(pos)) {
        openServiceButton(n->id);
        return true;
      }
    }
  }
  if (o == list_->viewport() && e->type() == QEvent::MouseButtonPress) {
    auto* me = static_cast<QMouseEvent*>(e);
    const ui::AKNode* n = list_->nodeAt(me->position().toPoint());
    // A press on a row button acts on that row alone: it leaves the selection as it is.
    if (n && n->type == ui::AKNodeType::item &&
        (trashButtonRect(n->id).contains(me->position().toPoint()) ||
         infoButtonRect(n->id).contains(me->position().toPoint()) ||
         browserButtonRect(n->id).contains(me->position().toPoint()))) {
      return true;
    }
  }
  if (o == list_->viewport() && e->type() == QEvent::ToolTip) {
    auto* he = static_cast<QHelpEvent*>(e);
    const ui::AKNode* n = list_->nodeAt(he->pos());
    if (n && n->type == ui::AKNodeType::item) {
      QString tip;
      if (trashButtonRect(n->id).contains(he->pos())) {
        tip = tab_ == K8sTab::pods ? "Delete Pod" : "Delete Service";
      } else if (infoButtonRect(n->id).contains(he->pos())) {
        tip = "Get Info";
      } else if (browserButtonRect(n->id).contains(he->pos())) {
        tip = "Open in Browser";
      }
      if (!tip.isEmpty()) {
        // The tip is set on the viewport just before Qt goes on with the event, hence false and
        // not true. Outside the buttons it is cleared, or the last button's tip would appear over
        // the whole row.
        list_->viewport()->setToolTip(tip);
        return false;
      }
      list_->viewport()->setToolTip(QString());
    }
  }
  return QWidget::eventFilter(o, e);
}

void K8sPage::openServiceButton(const std::string& id) {
  // The browser button opens the web address whatever the bridge says.
  if (const K8SService* s = serviceOf(id); s && BuildServiceRow(*s, false).browserButton) {
    if (auto url = ServiceBrowserUrl(*s); url && env_.openWebUrl) env_.openWebUrl(*url);
  }
}

// An action on a selected row applies to the whole selection, one on an unselected row to that row
// alone. With a and b selected, deleting on a yields both, while deleting on c yields only c.
// Selected ids that no longer resolve to an object are skipped.
std::vector<K8SResourceId> K8sPage::actionTargets(const std::string& id) const {
  auto idOf = [this](const std::string& key) -> std::optional<K8SResourceId> {
    if (const K8SPod* p = podOf(key)) return p->resourceId();
    if (const K8SService* s = serviceOf(key)) return s->resourceId();
    return std::nullopt;
  };
  std::vector<K8SResourceId> out;
  const std::set<std::string>& sel = list_->selection();
  if (sel.contains(id)) {
    for (const std::string& key : sel) {
      if (auto r = idOf(key)) out.push_back(*r);
    }
  } else if (auto r = idOf(id)) {
    out.push_back(*r);
  }
  return out;
}

void K8sPage::deleteTargets(const std::string& id) {
  const bool pods = tab_ == K8sTab::pods;
  for (const K8SResourceId& target : actionTargets(id)) {
    // One task per object, each with its own busy mark; nothing asks first.
    env_.main->Post([vm = env_.vm, tracker = env_.tracker, target, pods] {
      using actiontracker::ActionTracker;
      ActionTracker::RunTracked(tracker->ongoingK8sActions, target, K8SResourceAction::delete_,
                                [vm, target, pods] {
                                  return pods ? vm->deleteK8sPod(target)
                                              : vm->deleteK8sService(target);
                                })
          .Detach();
    });
  }
}

void K8sPage::copy(const std::string& text) {
  if (env_.copyText) {
    env_.copyText(text);
  } else {
    QApplication::clipboard()->setText(Q(text));
  }
}

// Carries out an action for an id, whether it came from the menu, a key, a painted button or the
// popover. The object is looked up afresh, so an action on one that has gone in the meantime does
// nothing. Conditions such as busy and running are tested again here, because not every route goes
// through the menu's enabled state.
void K8sPage::runMenu(const std::string& id, K8sMenuAction a) {
  const K8SPod* pod = podOf(id);
  const K8SService* svc = serviceOf(id);
  if (!pod && !svc) return;
  switch (a) {
    case K8sMenuAction::kDelete: {
      const K8SResourceId rid = pod ? pod->resourceId() : svc->resourceId();
      if (!busy(rid)) deleteTargets(id);
      break;
    }
    case K8sMenuAction::kGetInfo:
      openInfo(id);
      break;
    case K8sMenuAction::kShowLogs:
      // The log window, found open by the application's URL router, or opened.
      if (pod && env_.openAppUrl) {
        env_.openAppUrl(PodLogsUrl(*pod).substr(std::string("tamsider://").size()));
      }
      break;
    case K8sMenuAction::kOpenTerminal: {
      if (!pod || StatusClass(*pod) != K8SPodStatusClass::running) break;
      std::vector<std::string> args = PodTerminalArgs(*pod);
      // When the hook is set it replaces the built-in opener entirely and is called directly, on
      // this thread.
      if (env_.openKubectlTerminal) {
        env_.openKubectlTerminal(args);
        break;
      }
      // Copied out because the background task must not reach into the page, which may be gone
      // before the task runs.
      auto log = env_.log;
      base::Go("open terminal", "app/k8s", [args = std::move(args), log] {
        // Built on first use and kept for later calls; C++ makes this initialization safe when two
        // tasks arrive at once.
        static shell::terminal::TerminalOpener opener(shell::terminal::SystemEnv());
        base::Status st = opener.openTerminal(shell::paths::locations().kubectlExe, args);
        if (!st && log) log("Open terminal failed: " + st.error().message());
      });
      break;
    }
    case K8sMenuAction::kOpenInBrowser:
      if (pod) {
        // A running pod without an IP has no address of its own to open.
        if (pod->status.podIP && StatusClass(*pod) == K8SPodStatusClass::running && bridge()) {
          if (auto url = PodBrowserUrl(*pod); url && env_.openWebUrl) env_.openWebUrl(*url);
        }
      } else if (ServiceBrowserAllowed(*svc, bridge())) {
        if (auto url = ServiceBrowserUrl(*svc); url && env_.openWebUrl) env_.openWebUrl(*url);
      }
      break;
    case K8sMenuAction::kCopyName:
      copy(pod ? pod->metadata.name : svc->metadata.name);
      break;
    case K8sMenuAction::kCopyDomain:
      if (pod && bridge()) copy(PodHostAddress(*pod));
      break;
    case K8sMenuAction::kCopyIp:
      if (pod && pod->status.podIP) copy(*pod->status.podIP);
      break;
    case K8sMenuAction::kCopyAddress:
      if (svc) copy(ServiceAddressText(*svc));
      break;
    case K8sMenuAction::kCopyClusterIp:
      if (svc && svc->spec.clusterIP) copy(*svc->spec.clusterIP);
      break;
    case K8sMenuAction::kNone:
      break;
  }
}

// Fills the menu from the same builders that define the rows' rules. A node that is neither a pod
// nor a service adds nothing, as its list of lines stays empty.
void K8sPage::fillMenu(QMenu& m, const ui::AKNode& n) {
  std::vector<K8sMenuLine> lines;
  if (const K8sPodItem* i = n.item<K8sPodItem>()) {
    lines = PodContextMenu(*i->pod, busy(i->pod->resourceId()), bridge());
  } else if (const K8sServiceItem* s = n.item<K8sServiceItem>()) {
    lines = ServiceContextMenu(*s->service, busy(s->service->resourceId()), bridge());
  }
  // The handlers keep a copy of the id and not the node, since a render while the menu is open may
  // replace the nodes.
  const std::string id = n.id;
  // A std::function so that the lambda can call itself for submenus. It captures by reference,
  // which is fine because it runs only within this call; the handlers it connects capture by
  // value.
  std::function<void(QMenu&, const std::vector<K8sMenuLine>&)> add =
      [&](QMenu& into, const std::vector<K8sMenuLine>& ls) {
        for (const K8sMenuLine& l : ls) {
          if (l.title.empty()) {
            into.addSeparator();
          } else if (!l.submenu.empty()) {
            QMenu* sub = into.addMenu(Q(l.title));
            add(*sub, l.submenu);
          } else {
            QAction* a = into.addAction(Q(l.title));
            a->setEnabled(l.enabled);
            const K8sMenuAction act = l.action;
            QObject::connect(a, &QAction::triggered, this, [this, id, act] { runMenu(id, act); });
          }
        }
      };
  add(m, lines);
}

// Builds a fresh popover on every opening, so its contents are a snapshot: ages and status do not
// change while it is open. Does nothing for an id that no longer exists.
void K8sPage::openInfo(const std::string& id) {
  const K8SPod* pod = podOf(id);
  const K8SService* svc = serviceOf(id);
  if (!pod && !svc) return;
  // At most one popover is open at a time. Closing also schedules the old one for deletion,
  // because of its delete-on-close attribute.
  if (popover_) popover_->close();
  auto* pop = new QFrame(this, Qt::Popup);
  pop->setObjectName(pod ? "podPopover" : "servicePopover");
  pop->setAttribute(Qt::WA_DeleteOnClose);
  pop->setFrameShape(QFrame::StyledPanel);
  auto* v = new QVBoxLayout(pop);
  v->setContentsMargins(20, 20, 20, 20);
  v->setSpacing(20);
  auto headline = [pop](const char* text) {
    auto* l = new QLabel(text, pop);
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
    return l;
  };
  auto section = [&](const char* title, QLayout* content) {
    auto* s = new QVBoxLayout;
    s->setSpacing(4);
    s->addWidget(headline(title));
    auto* indent = new QHBoxLayout;
    indent->setContentsMargins(16, 0, 0, 0);
    indent->addLayout(content);
    s->addLayout(indent);
    v->addLayout(s);
  };
  // Turns info lines into label and value rows: a link when the line says so, otherwise text that
  // copies itself, or a blank widget when there is no value so that the row keeps its two columns.
  auto infoGrid = [&](const std::vector<InfoLine>& lines) {
    auto* form = new QFormLayout;
    form->setHorizontalSpacing(12);
    form->setVerticalSpacing(2);
    form->setLabelAlignment(Qt::AlignRight);
    for (const InfoLine& l : lines) {
      auto* label = new QLabel(Q(l.label), pop);
      label->setForegroundRole(QPalette::PlaceholderText);
      QWidget* value = nullptr;
      if (l.value && l.link) {
        std::string url = l.url;
        // The link keeps its own copy of the hook and the URL; the info line it came from is a
        // local that ends with openInfo.
        auto open = env_.openWebUrl;
        value = new ui::CustomLink(Q(*l.value), [open, url] {
          if (open) open(url);
        });
      } else if (l.value) {
        value = new ui::CopyableText(new QLabel(Q(*l.value)), Q(*l.value));
      } else {
        value = new QWidget;
      }
      // The value widgets are created without a parent, and the form is not attached to the
      // popover yet, so ownership is settled here.
      value->setParent(pop);
      form->addRow(label, value);
    }
    return form;
  };
  const int64_t now = NowSeconds();
  if (pod) {
    PodInfo info = BuildPodInfo(*pod, now, bridge());
    section("Info", infoGrid(info.info));
    if (!info.containers.empty()) {
      auto* cv = new QVBoxLayout;
      cv->setSpacing(4);
      for (const PodContainerLine& c : info.containers) {
        auto* row = new QHBoxLayout;
        auto* dot = new QLabel(pop);
        QPixmap pm(10, 10);
        pm.fill(Qt::transparent);
        QPainter dp(&pm);
        dp.setRenderHint(QPainter::Antialiasing);
        dp.setPen(Qt::NoPen);
        dp.setBrush(c.ready ? QColor(0x34, 0xc7, 0x59) : SystemRed());
        dp.drawEllipse(pm.rect());
        dp.end();
        dot->setPixmap(pm);
        row->addWidget(dot);
        row->addWidget(new ui::CopyableText(new QLabel(Q(c.name)), Q(c.name), pop));
        row->addStretch();
        cv->addLayout(row);
      }
      section("Containers", cv);
    }
    auto* buttons = new QHBoxLayout;
    auto* logs = new QPushButton(Icon("doc.text.magnifyingglass"), "Logs", pop);
    logs->setObjectName("podLogsButton");
    connect(logs, &QPushButton::clicked, this,
            [this, id] { runMenu(id, K8sMenuAction::kShowLogs); });
    buttons->addWidget(logs);
    if (info.terminalButton) {
      auto* term = new QPushButton(Icon("terminal"), "Terminal", pop);
      term->setObjectName("podTerminalButton");
      connect(term, &QPushButton::clicked, this,
              [this, id] { runMenu(id, K8sMenuAction::kOpenTerminal); });
      buttons->addWidget(term);
    }
    buttons->addStretch();
    v->addLayout(buttons);
  } else {
    ServiceInfo info = BuildServiceInfo(*svc, now);
    section("Info", infoGrid(info.info));
    if (!info.ports.empty()) {
      auto* pv = new QVBoxLayout;
      pv->setSpacing(2);
      for (const std::string& port : info.ports) {
        pv->addWidget(new ui::CopyableText(new QLabel(Q(port)), Q(port), pop));
      }
      section("Ports", pv);
    }
  }
  // The position below depends on the popover's width and height, so the layout has to be sized
  // before it is moved.
  pop->adjustSize();
  // Opens to the left of the info button, centred on it. With the button at x 337 and a popover
  // 260 wide, the left edge is 337 - 260 - 4 = 73, mapped from the viewport to the screen. Without
  // a valid row rectangle it goes to the middle of the page.
  const QRect anchor = infoButtonRect(id);
  const QPoint at =
      anchor.isValid()
          ? list_->viewport()->mapToGlobal(
                QPoint(anchor.left() - pop->width() - 4, anchor.center().y() - pop->height() / 2))
          : mapToGlobal(rect().center());
  pop->move(at);
  popover_ = pop;
  connect(pop, &QObject::destroyed, this, [this, pop] {
    // The old popover may be destroyed after a new one has taken its place, so the pointer is
    // cleared only if it still refers to this one.
    if (popover_ == pop) popover_ = nullptr;
  });
  pop->show();
}

// ---- the filter popover

K8sFilterView::K8sFilterView(prefs::Store* prefs, QWidget* parent)
    : QWidget(parent), prefs_(prefs) {
  setObjectName("k8sFilterView");
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(20, 20, 20, 20);
  toggle_ = new QCheckBox(kK8sFilterSwitch, this);
  toggle_->setObjectName("showSystemNs");
  toggle_->setChecked(prefs_ && prefs_->Get(prefs::kK8sFilterShowSystemNs));
  v->addWidget(toggle_);
  connect(toggle_, &QCheckBox::toggled, this, [this](bool on) {
    if (prefs_) (void)prefs_->Set(prefs::kK8sFilterShowSystemNs, on);
  });
  if (prefs_) {
    sub_ = prefs_->Follow(prefs::kK8sFilterShowSystemNs, [this](const bool& on) {
      // Signals are blocked while the stored value is shown, or setChecked would fire toggled and
      // write the same value back to the store.
      const QSignalBlocker block(toggle_);
      toggle_->setChecked(on);
    });
  }
}

// ---- the group row

K8sGroupRow::K8sGroupRow(K8sPagesEnv env, QWidget* parent) : QWidget(parent), env_(std::move(env)) {
  setObjectName("k8sGroupRow");
  auto* h = new QHBoxLayout(this);
  h->setContentsMargins(8, 8, 8, 8);
  title_ = new QWidget(this);
  {
    auto* th = new QHBoxLayout(title_);
    th->setContentsMargins(0, 0, 0, 0);
    auto* badge = new QLabel(title_);
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    PaintBadge(&p, pm.rect(), SystemBlue(), 1.0, Icon(kK8sGroupBadge));
    p.end();
    badge->setPixmap(pm);
    th->addWidget(badge);
    th->addSpacing(8);
    th->addWidget(new QLabel(kK8sGroupTitle, title_));
  }
  // Must be installed before the first render, which casts title_'s graphics effect and uses it
  // without a null check. The effect fades the badge and the text together.
  title_->setGraphicsEffect(new QGraphicsOpacityEffect(title_));
  h->addWidget(title_);
  h->addStretch();
  toggle_ = new ui::ProgressIconButton(
      "play.fill", [this] { run(spec_.toggle.action); }, this);
  toggle_->setObjectName("k8sGroupToggle");
  gear_ = new ui::ProgressIconButton(
      "gear", [this] { run(K8sGroupAction::kGoToPods); }, this);
  gear_->setObjectName("k8sGroupGear");
  h->addWidget(toggle_);
  h->addWidget(gear_);
  sub_ = env_.tracker->ongoingDockerContainerActions.published().Subscribe(
      [this](const auto&) { render(); });
  render();
}

void K8sGroupRow::setGroup(DockerK8sGroup group) {
  // Callers can pass the group on every refresh; only a real change renders.
  if (group == group_) return;
  group_ = group;
  render();
}

// Derives the whole look from two inputs, whether anything in the group runs and whether a switch
// is under way, and keeps the result in spec_ for the toggle's handler.
void K8sGroupRow::render() {
  const bool busy =
      env_.tracker->ongoingDockerContainerActions.Get(actiontracker::DockerContainerId::K8sGroup())
          .has_value();
  spec_ = BuildK8sGroupRow(group_.anyRunning, busy);
  static_cast<QGraphicsOpacityEffect*>(title_->graphicsEffect())->setOpacity(spec_.opacity);
  static_cast<ui::ProgressIconButton*>(toggle_)->setActionInProgress(spec_.toggle.inProgress);
  // While the switch is under way the button keeps its previous icon; the new symbol is set once
  // the progress has ended.
  if (!spec_.toggle.inProgress) toggle_->setIcon(Icon(spec_.toggle.symbol));
  toggle_->setToolTip(Q(spec_.toggle.tooltip));
  gear_->setIcon(Icon(spec_.gear.symbol));
  gear_->setToolTip(Q(spec_.gear.tooltip));
}

void K8sGroupRow::run(K8sGroupAction a) {
  // An action either names a tab, and is then only a change of the selected tab preference, or
  // says whether to enable Kubernetes. One that does neither ends without effect.
  if (std::optional<std::string> tab = K8sGroupTab(a)) {
    if (env_.prefs) (void)env_.prefs->Set(prefs::kRootSelectedTab, *tab);
    return;
  }
  std::optional<bool> enable = K8sGroupEnable(a);
  if (!enable) return;
  const bool busy =
      env_.tracker->ongoingDockerContainerActions.Get(actiontracker::DockerContainerId::K8sGroup())
          .has_value();
  if (busy) return;
  using actiontracker::DKContainerAction;
  // The mark records the direction of the switch. It sits under the same group id as the page's
  // "Turn On", so that button is disabled while this runs.
  const DKContainerAction mark = *enable ? DKContainerAction::kStart : DKContainerAction::kStop;
  env_.main->Post([vm = env_.vm, tracker = env_.tracker, mark, on = *enable] {
    actiontracker::ActionTracker::RunTracked(tracker->ongoingDockerContainerActions,
                                             actiontracker::DockerContainerId::K8sGroup(), mark,
                                             [vm, on] { return vm->setK8sEnabled(on, false); })
        .Detach();
  });
}

// Builds a new menu on each call, so its enabled states match the tracker at that moment. The
// caller owns the result, although the row is also its Qt parent.
std::unique_ptr<QMenu> K8sGroupRow::menu() {
  const bool busy =
      env_.tracker->ongoingDockerContainerActions.Get(actiontracker::DockerContainerId::K8sGroup())
          .has_value();
  auto m = std::make_unique<QMenu>(this);
  for (const K8sGroupMenuLine& l : K8sGroupContextMenu(group_.anyRunning, busy)) {
    if (l.title.empty()) {
      m->addSeparator();
      continue;
    }
    QAction* a = m->addAction(Q(l.title));
    a->setEnabled(l.enabled);
    const K8sGroupAction act = l.action;
    connect(a, &QAction::triggered, this, [this, act] { run(act); });
  }
  return m;
}

void K8sGroupRow::contextMenuEvent(QContextMenuEvent* e) {
  std::unique_ptr<QMenu> m = menu();
  // exec returns only when the menu has closed, so the unique_ptr keeps it alive for as long as it
  // is shown and deletes it afterwards.
  m->exec(e->globalPos());
}

}  // namespace app::k8s::qt
