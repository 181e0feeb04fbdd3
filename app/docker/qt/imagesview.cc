/*
 * Shows the Docker images page: a loading or disabled state, or a searchable list of tagged and
 * then untagged images whose rows paint their own open and delete buttons. A change in the view
 * model or the tip setting runs render(), which picks the state and then has renderList() rebuild
 * the rows; search text and delete marks go straight to renderList(). The flat copy in rows_ is
 * what clicks, menus and the tip look ids up in, so it is refilled together with the list's
 * sections. Buttons are not widgets: the painter, the hit test and the tip share the same
 * rectangle helpers. Deletes are posted to the main executor and report back through the action
 * tracker and the view model's error.
 */
#include "app/docker/qt/imagesview.h"

#include <QClipboard>
#include <QDateTime>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyleOptionViewItem>
#include <QToolTip>
#include <QVBoxLayout>
#include <utility>

#include "app/docker/qt/widgets.h"
#include "app/docker/wrapper/wrapper.h"
#include "app/ui/palette/palette.h"
#include "app/ui/qt/aklist.h"
#include "app/ui/qt/views.h"

namespace app::docker::images {

// The outline list's key and type-select text of a row (found by ADL).
std::string AKListId(const ImageRow& r) { return r.id; }
std::string AKListText(const ImageRow& r) { return r.displayName; }
// A null child list makes each image a leaf. Like its two siblings, this has to stay in the
// namespace of ImageRow, or argument-dependent lookup no longer finds it.
const std::vector<ImageRow>* AKListChildren(const ImageRow&) { return nullptr; }

}  // namespace app::docker::images

namespace app::docker::qt {

namespace {

using actiontracker::ActionTracker;
using actiontracker::DKImageAction;
using images::ImageRow;

constexpr int kRowHeight = 48;
constexpr int kButton = 24;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// QRect::right() is left + width - 1, so a row at x 0 that is 400 wide and 48 high has right() 399
// and center().y() 23. The delete button then starts at x 367, y 11, and covers 367 to 390.
QRect DeleteRect(const QRect& row) {
  return QRect(row.right() - 8 - kButton, row.center().y() - kButton / 2, kButton, kButton);
}
// One button width plus a gap of 4 to the left of delete: with delete at x 367, open covers 339 to
// 362. The two rectangles never overlap, so a click hits at most one of them.
QRect OpenRect(const QRect& row) { return DeleteRect(row).translated(-(kButton + 4), 0); }

// Runs one delete as a coroutine under the tracker's entry for this image id. The id is taken by
// value so the coroutine frame owns it across the suspension, while vm and t are references and
// must outlive the delete. A failure ends up as the view model's error; nothing is returned to the
// caller.
exec::Task<void> DeleteOne(vm::VmViewModel& vm, ActionTracker& t, std::string id) {
  auto body = [&vm, id] { return vm.dockerImageDelete(id); };
  vm::RpcStatus r = co_await ActionTracker::RunTracked(t.ongoingDockerImageActions, id,
                                                       DKImageAction::kDelete, body);
  if (!r) {
    vm.setError(
        state::VmError::dockerImageActionError("delete", state::Cause::Rpc(r.error().text)));
  }
}

}  // namespace

// Builds all three states once, wires the list and subscribes to the model. Given no tracker in
// env, the page makes its own on the main executor; the rest of the code uses tracker_ and need
// not know which one it is.
ImagesView::ImagesView(ContainersEnv env, QWidget* parent) : QWidget(parent), env_(std::move(env)) {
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
  loading_ = new QWidget;
  loading_->setObjectName("dockerLoading");
  {
    auto* v = new QVBoxLayout(loading_);
    v->addStretch();
    v->addWidget(new ui::Spinner(28, loading_), 0, Qt::AlignHCenter);
    v->addWidget(new QLabel("Loading", loading_), 0, Qt::AlignHCenter);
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
    turnOn_->setDefault(true);
    connect(turnOn_, &QPushButton::clicked, this, [this] {
      if (!dockerMachine_) return;
      // The machine record is copied into the posted task, because a later renderWrapper() may
      // replace or clear dockerMachine_ before the task runs.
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
    titles->addWidget(Headline("Images", content_));
    subtitle_ = new QLabel(content_);
    subtitle_->setObjectName("pageSubtitle");
    subtitle_->setForegroundRole(QPalette::PlaceholderText);
    titles->addWidget(subtitle_);
    bar->addLayout(titles);
    bar->addStretch();
    search_ = new QLineEdit(content_);
    search_->setObjectName("imagesSearch");
    search_->setPlaceholderText("Search");
    search_->setClearButtonEnabled(true);
    search_->setFixedWidth(220);
    bar->addWidget(search_);
    v->addLayout(bar);
    body_ = new QStackedWidget(content_);
    v->addWidget(body_, 1);
    list_ = new ui::AKList(ui::AKList::Options{.rowHeight = kRowHeight, .flat = true});
    list_->setObjectName("imagesList");
    list_->setFrameShape(QFrame::NoFrame);
    // Mouse and tooltip events of an item view arrive at its viewport, not at the list widget, so
    // the filter has to sit there.
    list_->viewport()->installEventFilter(this);
    body_->addWidget(list_);
    emptyPage_ = new QWidget;
    // The layout starts empty, and renderList() fills it when there is an empty state to show. It
    // must remain a QVBoxLayout, since renderList() casts to that type.
    new QVBoxLayout(emptyPage_);
    body_->addWidget(emptyPage_);
  }
  // The three pages were made without a parent; adding them gives their ownership to the stack.
  // The first one added becomes current, so the page starts in the loading state.
  states_->addWidget(loading_);
  states_->addWidget(disabled_);
  states_->addWidget(content_);

  // The painter takes its geometry from the row rectangle alone. For a 400 by 48 row at the
  // origin, the icon covers x 8 to 39, the text runs from 49 to 331, and the two text lines are 18
  // high each, starting at y 6 and y 24. Longer text is elided before it reaches the open button.
  list_->setRowPainter([this](QPainter* p, const QStyleOptionViewItem& o, const ui::AKNode& n,
                              bool selected) {
    const ImageRow* r = n.item<ImageRow>();
    if (!r) return;
    const QPalette& pal = o.palette;
    const QColor text = pal.color(selected ? QPalette::HighlightedText : QPalette::Text);
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    const QRect icon(o.rect.left() + 8, o.rect.center().y() - 16, 32, 32);
    QColor bg = ui::PaletteQColor(ui::PaletteColorOf(r->displayName));
    bg.setAlphaF(0.8);
    p->setPen(Qt::NoPen);
    p->setBrush(bg);
    p->drawEllipse(icon);
    PaintTinted(p, Icon("doc.zipper"), icon.adjusted(8, 8, -8, -8), QColor(250, 250, 250));
    const QRect del = DeleteRect(o.rect), open = OpenRect(o.rect);
    const int right = open.left() - 8;
    const int left = icon.right() + 10;
    const int half = (o.rect.height() - 12) / 2;
    p->setPen(text);
    p->drawText(QRect(left, o.rect.top() + 6, right - left, half), Qt::AlignLeft | Qt::AlignBottom,
                o.fontMetrics.elidedText(Q(r->displayName), Qt::ElideRight, right - left));
    QColor dim = text;
    dim.setAlphaF(0.65);
    p->setPen(dim);
    p->drawText(QRect(left, o.rect.top() + 6 + half, right - left, half),
                Qt::AlignLeft | Qt::AlignTop,
                o.fontMetrics.elidedText(Q(r->secondLine), Qt::ElideRight, right - left));
    // Button colours come from the Active and Disabled groups, so a button that cannot be used
    // looks dimmed even though it is still painted and still takes clicks.
    const QColor on = pal.color(QPalette::Active, QPalette::Text);
    const QColor off = pal.color(QPalette::Disabled, QPalette::Text);
    if (r->hasTags) {
      PaintTinted(p, Icon("folder"), open.adjusted(4, 4, -4, -4), r->openEnabled ? on : off);
    }
    // The busy mark is read from the tracker at paint time, not from the row, so a plain repaint
    // is enough to switch between trash icon and ring.
    if (tracker_->ongoingDockerImageActions.Get(r->id)) {
      p->setPen(QPen(on, 2));
      p->setBrush(Qt::NoBrush);
      // Qt counts arcs in sixteenths of a degree, starting at three o'clock and going
      // counterclockwise; this is a three-quarter ring that starts at the top.
      p->drawArc(del.adjusted(5, 5, -5, -5), 90 * 16, 270 * 16);
    } else {
      PaintTinted(p, Icon("trash.fill"), del.adjusted(4, 4, -4, -4), r->deleteEnabled ? on : off);
    }
    p->restore();
  });
  list_->setMenuProvider([this](QMenu& menu, const ui::AKNode& n) { fillMenu(menu, n); });
  connect(list_, &ui::AKList::itemDoubleClicked, this, [this](const std::string& id) {
    const ImageRow* r = rowOf(id);
    if (r && images::DoubleClickOpens(*r)) clickOpen(id);
  });
  connect(search_, &QLineEdit::textChanged, this, [this] { renderList(); });

  vm::VmViewModel& vm = *env_.vm;
  // One generic handler serves subscriptions of different value types. It ignores the value passed
  // in, as render() reads the current fields itself.
  auto again = [this](const auto&) { render(); };
  subs_.push_back(vm.dockerContainers.Subscribe(again));
  subs_.push_back(vm.dockerImages.Subscribe(again));
  subs_.push_back(vm.containers.Subscribe(again));
  subs_.push_back(vm.state.Subscribe(again));
  subs_.push_back(vm.isVmRestarting.Subscribe(again));
  if (env_.prefs) subs_.push_back(env_.prefs->Follow(prefs::kTipsImageMountsShow, again));
  // The repaint is asked for explicitly because the painter reads the tracker directly;
  // renderList() then refreshes what the rows themselves derive from the busy ids.
  subs_.push_back(tracker_->ongoingDockerImageActions.published().Subscribe([this](const auto&) {
    list_->viewport()->update();
    renderList();
  }));
  // The widget is not visible yet inside its constructor, so this call just marks the page stale
  // and the first real build happens in showEvent().
  render();
}

ImagesView::~ImagesView() = default;

QWidget* ImagesView::currentState() const { return states_->currentWidget(); }

// However many changes arrived while the page was hidden, they cost one render here.
void ImagesView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (stale_) render();
}

void ImagesView::render() {
  // A page that is not shown keeps its last rows and catches up when it is shown.
  if (!isVisible()) {
    stale_ = true;
    return;
  }
  stale_ = false;
  renderWrapper();
  if (states_->currentWidget() == content_) renderList();
}

// Chooses the visible state from the VM and its containers, and from whether an image list has
// arrived. It also stores the Docker machine that the "Turn On" button starts, so the button acts
// on the latest choice.
void ImagesView::renderWrapper() {
  const vm::VmViewModel& vm = *env_.vm;
  DockerWrapperSpec w = ChooseDockerWrapper(*vm.isVmRestarting, *vm.state, *vm.containers,
                                            vm.dockerImages->has_value());
  dockerMachine_ = w.dockerMachine;
  // Any choice other than content or dockerDisabled falls back to the loading page.
  QWidget* want = w.show == DockerWrapperShow::content          ? content_
                  : w.show == DockerWrapperShow::dockerDisabled ? disabled_
                                                                : loading_;
  if (states_->currentWidget() != want) states_->setCurrentWidget(want);
}

void ImagesView::renderList() {
  const vm::VmViewModel& vm = *env_.vm;
  // No image list yet is different from an empty one: here the old rows stay as they are, while an
  // empty list goes on to the page builder.
  if (!vm.dockerImages->has_value()) return;
  std::set<std::string> busy;
  for (const auto& [id, mark] : *tracker_->ongoingDockerImageActions.published()) busy.insert(id);
  images::ImagesPage page = images::BuildImagesPage(
      {.images = &**vm.dockerImages,
       .containers = &vm.dockerContainers->get(),
       .searchQuery = search_->text().toStdString(),
       .busy = &busy,
       .home = env_.homeDir,
       .nowSeconds = static_cast<double>(QDateTime::currentSecsSinceEpoch()),
       .tipPending = !env_.prefs || env_.prefs->Get(prefs::kTipsImageMountsShow)});
  subtitle_->setText(Q(page.subtitle.value_or("")));
  subtitle_->setVisible(page.subtitle.has_value());
  // The rows are copied into rows_ before the page's vectors are moved into the sections; the
  // other order would leave rows_ with moved-from vectors.
  rows_.clear();
  rows_.insert(rows_.end(), page.tagged.begin(), page.tagged.end());
  rows_.insert(rows_.end(), page.untagged.begin(), page.untagged.end());
  std::vector<ui::AKSection<ImageRow>> sections;
  sections.push_back({std::nullopt, std::move(page.tagged)});
  sections.push_back({std::string("Untagged"), std::move(page.untagged)});
  list_->setSections(std::move(sections));
  if (!page.empty) {
    body_->setCurrentWidget(list_);
    // The list applies new sections at the next turn: the tip is placed after that.
    QMetaObject::invokeMethod(
        this, [this] { renderTip(); }, Qt::QueuedConnection);
    return;
  }
  if (tip_) tip_->hide();
  body_->setCurrentWidget(emptyPage_);
  // An unchanged empty state keeps its widgets. shownEmpty_ is not reset when the list is shown,
  // so going from empty to rows and back to the same empty state rebuilds nothing.
  if (shownEmpty_ == page.empty) return;
  shownEmpty_ = page.empty;
  auto* lay = static_cast<QVBoxLayout*>(emptyPage_->layout());
  // takeAt() hands over the layout item but not its widget, so both are released here; stretches
  // have no widget. The widget goes through deleteLater(), which waits for the event loop.
  while (QLayoutItem* item = lay->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  lay->addStretch();
  lay->addWidget(new ui::ContentUnavailableView(page.empty->title, page.empty->systemImage,
                                                page.empty->description, emptyPage_),
                 0, Qt::AlignHCenter);
  lay->addStretch();
}

void ImagesView::renderTip() {
  // The one-time tip on the open button of the first tagged row, until it is closed.
  const ImageRow* first = nullptr;
  for (const ImageRow& r : rows_) {
    if (r.showsTip) first = &r;
  }
  QRect open;
  // This runs a turn after renderList(), by which time the body may have switched to the empty
  // page, so the current widget is checked again.
  if (first && body_->currentWidget() == list_) {
    const QRect row = list_->visualRect(list_->indexOfId(first->id));
    if (!row.isEmpty()) open = OpenRect(row);
  }
  // No row with a tip, a hidden list or a row without a rectangle all end here, and an existing
  // tip is hidden rather than destroyed.
  if (open.isEmpty()) {
    if (tip_) tip_->hide();
    return;
  }
  if (!tip_) {
    QPixmap icon = Icon("folder.circle").pixmap(32, 32);
    // Painting on a null pixmap fails, hence the test. SourceIn keeps the icon's alpha and
    // replaces its colour with the highlight colour. The painter ends with this block, before the
    // pixmap is handed on.
    if (!icon.isNull()) {
      QPainter t(&icon);
      t.setCompositionMode(QPainter::CompositionMode_SourceIn);
      t.fillRect(icon.rect(), palette().color(QPalette::Highlight));
    }
    auto* body = new QLabel(images::kTipText);
    body->setForegroundRole(QPalette::PlaceholderText);
    tip_ = MakeTip(list_->viewport(), "imageTip", icon, images::kTipTitle, body, [this] {
      if (!env_.prefs) return;
      // Storing false notifies the subscription on this setting, which renders again with the tip
      // no longer pending.
      if (auto st = env_.prefs->Set(prefs::kTipsImageMountsShow, false); !st) {
        if (env_.log) env_.log("cannot store the tip: " + st.error().message());
      }
    });
  }
  // The size must be settled before the move, which uses width and height. With open at x 339 and
  // centre y 23, a tip 200 by 80 lands at x 133, and its y of -17 is clamped to 0.
  tip_->adjustSize();
  // Beside the button, its arrow side towards it: to the left of the button.
  tip_->move(std::max(0, open.left() - tip_->width() - 6),
             std::max(0, open.center().y() - tip_->height() / 2));
  tip_->show();
  tip_->raise();
}

// The pointer goes into rows_ and is good until the next renderList(), so callers use it at once
// and do not keep it.
const ImageRow* ImagesView::rowOf(const std::string& id) const {
  for (const ImageRow& r : rows_) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

bool ImagesView::eventFilter(QObject* o, QEvent* e) {
  // The help tags of the row's buttons.
  if (o == list_->viewport() && e->type() == QEvent::ToolTip) {
    auto* he = static_cast<QHelpEvent*>(e);
    const ui::AKNode* n = list_->nodeAt(he->pos());
    const ImageRow* row = n ? n->item<ImageRow>() : nullptr;
    if (row) {
      const QRect rect = list_->visualRect(list_->indexAt(he->pos()));
      if (DeleteRect(rect).contains(he->pos())) {
        QToolTip::showText(he->globalPos(), Q(row->deleteHelp), list_->viewport(),
                           DeleteRect(rect));
        return true;
      }
      if (row->hasTags && OpenRect(rect).contains(he->pos())) {
        QToolTip::showText(he->globalPos(), "Open image", list_->viewport(), OpenRect(rect));
        return true;
      }
    }
    // Returning true also away from the buttons keeps the list's own tooltip handling out and
    // clears a tag left from a button.
    QToolTip::hideText();
    return true;
  }
  // Press, release and double click over a button are all swallowed, so the list neither changes
  // its selection nor opens the row for them. The action runs on release. Other buttons and
  // positions return false and reach the list as usual.
  if (o == list_->viewport() &&
      (e->type() == QEvent::MouseButtonPress || e->type() == QEvent::MouseButtonRelease ||
       e->type() == QEvent::MouseButtonDblClick)) {
    auto* me = static_cast<QMouseEvent*>(e);
    if (me->button() != Qt::LeftButton) return false;
    const QPoint pos = me->position().toPoint();
    const ui::AKNode* n = list_->nodeAt(pos);
    if (!n || !n->item<ImageRow>()) return false;
    const QRect rect = list_->visualRect(list_->indexAt(pos));
    const bool onDelete = DeleteRect(rect).contains(pos);
    const bool onOpen = n->item<ImageRow>()->hasTags && OpenRect(rect).contains(pos);
    if (!onDelete && !onOpen) return false;
    if (e->type() == QEvent::MouseButtonRelease) {
      // The id is copied because the node belongs to the list, and the handlers may lead to its
      // rows being replaced.
      const std::string id = n->id;
      if (onDelete) clickDelete(id);
      if (onOpen) clickOpen(id);
    }
    return true;
  }
  return QWidget::eventFilter(o, e);
}

// The row is looked up again by id, so a menu entry or click for an image that has since gone does
// nothing.
void ImagesView::clickOpen(const std::string& id) {
  const ImageRow* r = rowOf(id);
  if (r && r->openEnabled && env_.openFolder) env_.openFolder(r->folderPath);
}

// The checks apply to the clicked row. ActionTargets() then turns its id and the list's selection
// into the ids to delete, each with its own log line and its own posted task, so one failing does
// not stop the others.
void ImagesView::clickDelete(const std::string& id) {
  const ImageRow* r = rowOf(id);
  if (!r || !r->deleteEnabled || r->busy) return;
  for (std::string& target : ActionTargets(id, list_->selection())) {
    if (env_.log) env_.log(images::DeleteLogLine(target));
    // The lambda is mutable so that the captured id can be moved on into the coroutine; a const
    // capture would be copied.
    env_.main->Post([vm = env_.vm, t = tracker_, target = std::move(target)]() mutable {
      DeleteOne(*vm, *t, std::move(target)).Detach();
    });
  }
}

void ImagesView::fillMenu(QMenu& menu, const ui::AKNode& n) {
  const ImageRow* r = n.item<ImageRow>();
  if (!r) return;
  // The menu's handlers run later, when the node may be gone, so they hold a copy of the row. The
  // copy actions use this snapshot, while open and delete go back to the current row through its
  // id.
  const ImageRow row = *r;
  for (const auto& item : images::ContextMenu(row)) {
    if (item.divider()) {
      menu.addSeparator();
      continue;
    }
    QAction* a = menu.addAction(Q(item.title));
    if (!item.systemImage.empty()) a->setIcon(Icon(item.systemImage));
    a->setEnabled(item.enabled);
    const images::MenuAction act = item.action;
    connect(a, &QAction::triggered, this, [this, row, act] {
      switch (act) {
        case images::MenuAction::kOpen:
          clickOpen(row.id);
          break;
        case images::MenuAction::kDelete:
          clickDelete(row.id);
          break;
        case images::MenuAction::kCopyTag:
          QGuiApplication::clipboard()->setText(Q(images::CopyTagText(row)));
          break;
        case images::MenuAction::kCopyId:
          QGuiApplication::clipboard()->setText(Q(images::CopyIdText(row)));
          break;
        case images::MenuAction::kCopyPath:
          QGuiApplication::clipboard()->setText(Q(images::CopyPathText(row)));
          break;
        case images::MenuAction::kNone:
          break;
      }
    });
  }
}

}  // namespace app::docker::qt
