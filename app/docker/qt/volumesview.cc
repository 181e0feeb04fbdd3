/*
 * Shows the Docker volumes as a searchable list split into used and unused ones, and carries out
 * opening, deleting and creating them. Data flows one way: a change in the view model or the
 * action tracker reaches a subscription, which rebuilds the rows from the current values. Commands
 * flow the other way: a click is checked against the current row, then a coroutine is posted to
 * env_.main, and its result comes back through the subscriptions or as an error set on the view
 * model. Pages in several windows share one New Volume flag and settle among themselves which of
 * them opens the sheet.
 */
#include "app/docker/qt/volumesview.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QShowEvent>
#include <QStackedWidget>
#include <QStyleOptionViewItem>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>
#include <vector>

#include "app/docker/qt/widgets.h"
#include "app/docker/wrapper/wrapper.h"
#include "app/ui/qt/aklist.h"
#include "app/ui/qt/views.h"

namespace app::docker::volumes {

// The outline list's key and type-select text of a row (found by ADL): the volume's name.
std::string AKListId(const VolumeRow& r) { return r.name; }
std::string AKListText(const VolumeRow& r) { return r.name; }
// Null tells the list that a volume has no nested rows.
const std::vector<VolumeRow>* AKListChildren(const VolumeRow&) { return nullptr; }

}  // namespace app::docker::volumes

namespace app::docker::qt {

namespace {

using actiontracker::ActionTracker;
using actiontracker::DKVolumeAction;
using volumes::VolumeRow;

constexpr int kRowHeight = 48;
// Painting, hit testing and help tags all derive their button rectangles from this size, so a
// change here moves them together.
constexpr int kButton = 24;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The open and delete buttons, right to left.
QRect DeleteRect(const QRect& row) {
  // For a row at (0, 0) that is 400 wide and 48 high, right() is 399 and the centre's y is 23, so
  // the button starts at (367, 11) and covers x 367 to 390.
  return QRect(row.right() - 8 - kButton, row.center().y() - kButton / 2, kButton, kButton);
}
// Shifts by one button plus a gap of 4: in the same row it covers x 339 to 362, so the two
// rectangles never overlap and a click hits at most one.
QRect OpenRect(const QRect& row) { return DeleteRect(row).translated(-(kButton + 4), 0); }

// The name is taken by value because the task is detached and outlives its caller's variables. The
// view model and the tracker are held by reference and must live until the task ends.
exec::Task<void> DeleteOne(vm::VmViewModel& vm, ActionTracker& t, std::string name) {
  auto body = [&vm, name] { return vm.dockerVolumeDelete(name); };
  vm::RpcStatus r = co_await ActionTracker::RunTracked(t.ongoingDockerVolumeActions, name,
                                                       DKVolumeAction::kDelete, body);
  if (!r) {
    // A failed delete is reported through the view model's error, since nobody awaits the detached
    // task.
    vm.setError(
        state::VmError::dockerVolumeActionError("delete", state::Cause::Rpc(r.error().text)));
  }
}

exec::Task<void> CreateOne(vm::VmViewModel& vm, std::string name) {
  vm::RpcStatus r = co_await vm.dockerVolumeCreate(std::move(name));
  if (!r) {
    vm.setError(
        state::VmError::dockerVolumeActionError("create", state::Cause::Rpc(r.error().text)));
  }
}

// The volumes pages that exist, in every main window: the view model's one New Volume flag
// opens one sheet, in one of them.
std::vector<VolumesView*>& LivePages() {
  // Allocated once and never freed, so a page destroyed late in the program's exit can still take
  // itself off the list.
  static auto* pages = new std::vector<VolumesView*>;
  return *pages;
}

}  // namespace

VolumesView::VolumesView(ContainersEnv env, QWidget* parent)
    : QWidget(parent), env_(std::move(env)) {
  LivePages().push_back(this);
  // A tracker passed in is shared, so its marks show in each page that uses it. Without one the
  // page makes its own; tracker_ is the pointer to use in both cases, and ownTracker_ just holds
  // the ownership.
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
  // The endings "Loading", "Disabled" and "Content" of the three state names are what pagedump.cc
  // turns into the reported state, so renaming one changes the dump.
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
      // The machine is the one renderWrapper last stored. It is copied into the posted call,
      // because a later render may replace the member before the call runs.
      if (!dockerMachine_) return;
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
    titles->addWidget(Headline("Volumes", content_));
    subtitle_ = new QLabel(content_);
    subtitle_->setObjectName("pageSubtitle");
    subtitle_->setForegroundRole(QPalette::PlaceholderText);
    titles->addWidget(subtitle_);
    bar->addLayout(titles);
    bar->addStretch();
    search_ = new QLineEdit(content_);
    search_->setObjectName("volumesSearch");
    search_->setPlaceholderText("Search");
    search_->setClearButtonEnabled(true);
    search_->setFixedWidth(220);
    bar->addWidget(search_);
    v->addLayout(bar);
    body_ = new QStackedWidget(content_);
    v->addWidget(body_, 1);
    list_ = new ui::AKList(ui::AKList::Options{.rowHeight = kRowHeight, .flat = true});
    list_->setObjectName("volumesList");
    list_->setFrameShape(QFrame::NoFrame);
    // Item views get their mouse and tooltip events on the viewport, so the filter has to sit
    // there and not on the list.
    list_->viewport()->installEventFilter(this);
    body_->addWidget(list_);
    emptyPage_ = new QWidget;
    new QVBoxLayout(emptyPage_);
    body_->addWidget(emptyPage_);
  }
  states_->addWidget(loading_);
  states_->addWidget(disabled_);
  states_->addWidget(content_);

  list_->setRowPainter([this](QPainter* p, const QStyleOptionViewItem& o, const ui::AKNode& n,
                              bool selected) {
    const VolumeRow* r = n.item<VolumeRow>();
    // Nodes that carry no volume are left unpainted here.
    if (!r) return;
    const QPalette& pal = o.palette;
    const QColor text = pal.color(selected ? QPalette::HighlightedText : QPalette::Text);
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    const QRect icon(o.rect.left() + 8, o.rect.center().y() - 16, 32, 32);
    QColor bg = ui::PaletteQColor(static_cast<ui::PaletteColor>(r->paletteIndex));
    bg.setAlphaF(0.8);
    p->setPen(Qt::NoPen);
    p->setBrush(bg);
    p->drawEllipse(icon);
    PaintTinted(p, Icon("externaldrive"), icon.adjusted(8, 8, -8, -8), QColor(250, 250, 250));
    // The mark is read from the tracker at paint time, not from the row, so a repaint is enough to
    // switch between the bin and the spinner.
    const bool busy = tracker_->ongoingDockerVolumeActions.Get(r->name).has_value();
    const QRect del = DeleteRect(o.rect), open = OpenRect(o.rect);
    const int right = open.left() - 8;
    // Leaves a margin of 6 above and below and halves the rest: a row of 48 gives two lines of 18,
    // the name from 6 and the second line from 24.
    const int half = (o.rect.height() - 12) / 2;
    const int left = icon.right() + 10;
    p->setPen(text);
    p->drawText(QRect(left, o.rect.top() + 6, right - left, half), Qt::AlignLeft | Qt::AlignBottom,
                o.fontMetrics.elidedText(Q(r->name), Qt::ElideRight, right - left));
    QColor dim = text;
    dim.setAlphaF(0.65);
    p->setPen(dim);
    p->drawText(QRect(left, o.rect.top() + 6 + half, right - left, half),
                Qt::AlignLeft | Qt::AlignTop,
                o.fontMetrics.elidedText(Q(r->secondLine), Qt::ElideRight, right - left));
    const QColor on = pal.color(QPalette::Active, QPalette::Text);
    const QColor off = pal.color(QPalette::Disabled, QPalette::Text);
    PaintTinted(p, Icon("folder"), open.adjusted(4, 4, -4, -4), r->openEnabled ? on : off);
    if (busy) {
      p->setPen(QPen(on, 2));
      p->setBrush(Qt::NoBrush);
      // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock, so
      // this draws three quarters of a circle starting at the top.
      p->drawArc(del.adjusted(5, 5, -5, -5), 90 * 16, 270 * 16);
    } else {
      PaintTinted(p, Icon("trash.fill"), del.adjusted(4, 4, -4, -4), r->deleteEnabled ? on : off);
    }
    p->restore();
  });
  list_->setMenuProvider([this](QMenu& menu, const ui::AKNode& n) { fillMenu(menu, n); });
  connect(list_, &ui::AKList::itemDoubleClicked, this,
          [this](const std::string& name) { clickOpen(name); });
  connect(search_, &QLineEdit::textChanged, this, [this] { renderList(); });

  vm::VmViewModel& vm = *env_.vm;
  // The published value is ignored: render() reads everything again from the view model, so it
  // doesn't matter which of the sources changed.
  auto again = [this](const auto&) { render(); };
  subs_.push_back(vm.dockerContainers.Subscribe(again));
  subs_.push_back(vm.dockerVolumes.Subscribe(again));
  subs_.push_back(vm.dockerSystemDf.Subscribe(again));
  subs_.push_back(vm.containers.Subscribe(again));
  subs_.push_back(vm.state.Subscribe(again));
  subs_.push_back(vm.isVmRestarting.Subscribe(again));
  subs_.push_back(vm.presentCreateVolume.Subscribe(again));
  subs_.push_back(tracker_->ongoingDockerVolumeActions.published().Subscribe([this](const auto&) {
    // The repaint covers the spinner, which the painter takes from the tracker. The rebuild is
    // needed as well because the set of busy names goes into the rows.
    list_->viewport()->update();
    renderList();
  }));
  // The widget is not visible yet, so this call just marks the page stale, and the first show
  // event does the real rendering.
  render();
}

// The list holds plain pointers. A page left in it would be dereferenced by the next renderSheet
// of another page.
VolumesView::~VolumesView() {
  auto& pages = LivePages();
  pages.erase(std::remove(pages.begin(), pages.end(), this), pages.end());
}

QWidget* VolumesView::currentState() const { return states_->currentWidget(); }

void VolumesView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (stale_) {
    render();
  } else {
    // The rows are current, but whether the sheet opens also depends on this page being visible,
    // which has just changed.
    renderSheet();
  }
}

void VolumesView::render() {
  // A page that is not shown keeps its last rows and catches up when it is shown.
  if (!isVisible()) {
    stale_ = true;
    return;
  }
  stale_ = false;
  renderWrapper();
  // The wrapper goes first because it chooses the state; the rows are built only when that state
  // is the content.
  if (states_->currentWidget() == content_) renderList();
  renderSheet();
}

void VolumesView::renderWrapper() {
  const vm::VmViewModel& vm = *env_.vm;
  DockerWrapperSpec w = ChooseDockerWrapper(*vm.isVmRestarting, *vm.state, *vm.containers,
                                            vm.dockerVolumes->has_value());
  // Kept for the Turn On button, which has no other way to know which machine to start.
  dockerMachine_ = w.dockerMachine;
  QWidget* want = w.show == DockerWrapperShow::content          ? content_
                  : w.show == DockerWrapperShow::dockerDisabled ? disabled_
                                                                : loading_;
  if (states_->currentWidget() != want) states_->setCurrentWidget(want);
}

void VolumesView::renderList() {
  const vm::VmViewModel& vm = *env_.vm;
  // The search field and the tracker call this function directly, so it can run before the volumes
  // have been loaded.
  if (!vm.dockerVolumes->has_value()) return;
  std::set<std::string> busy;
  for (const auto& [name, mark] : *tracker_->ongoingDockerVolumeActions.published()) {
    busy.insert(name);
  }
  // The request holds pointers to the view model's values and to the local busy set, so these have
  // to stay in place during the call.
  volumes::VolumesPage page = volumes::BuildVolumesPage(
      {.volumes = &*vm.dockerVolumes,
       .containers = &vm.dockerContainers->get(),
       .systemDf = &*vm.dockerSystemDf,
       .searchQuery = search_->text().toStdString(),
       .busy = &busy,
       .home = env_.homeDir,
       .nowSeconds = static_cast<double>(QDateTime::currentSecsSinceEpoch())});
  // The sizes are asked for once per set of volumes: a volume the disk usage never lists
  // does not ask again on every change.
  if (page.refreshSizes) {
    std::set<std::string> names;
    for (const DKVolume& v : **vm.dockerVolumes) names.insert(v.name);
    // With volumes {a, b} and no size for b, the first pass asks and stores {a, b}; later passes
    // find the same set and don't ask. A new volume c makes it {a, b, c} and asks again. While a
    // request is running nothing is stored, so a later pass can still ask.
    if (sizesAskedFor_ != names && !vm.dockerSystemDfRunning()) {
      sizesAskedFor_ = names;
      env_.main->Post([v = env_.vm] { v->refreshDockerSystemDf().Detach(); });
    }
  }
  subtitle_->setText(Q(page.subtitle.value_or("")));
  subtitle_->setVisible(page.subtitle.has_value());
  rows_.clear();
  // The rows are copied before the page's vectors are moved into the sections below; in the other
  // order rows_ would take its rows from moved-from vectors.
  rows_.insert(rows_.end(), page.inUse.begin(), page.inUse.end());
  rows_.insert(rows_.end(), page.unused.begin(), page.unused.end());
  std::vector<ui::AKSection<VolumeRow>> sections;
  sections.push_back({std::string("In Use"), std::move(page.inUse)});
  sections.push_back({std::string("Unused"), std::move(page.unused)});
  list_->setSections(std::move(sections));
  if (!page.empty) {
    body_->setCurrentWidget(list_);
    return;
  }
  body_->setCurrentWidget(emptyPage_);
  // The empty page is rebuilt only when its content differs from what was last built, so typing in
  // the search field does not recreate the same widgets each time.
  if (shownEmpty_ == page.empty) return;
  shownEmpty_ = page.empty;
  auto* lay = static_cast<QVBoxLayout*>(emptyPage_->layout());
  // takeAt hands the layout item to the caller, who must delete it. Its widget is not deleted with
  // it and is released separately; the stretches have none.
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

// The pointer leads into rows_ and is valid until the next renderList clears it. Null means that
// the volume is no longer listed or is filtered out.
const VolumeRow* VolumesView::rowOf(const std::string& name) const {
  for (const VolumeRow& r : rows_) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

bool VolumesView::eventFilter(QObject* o, QEvent* e) {
  // The help tags of the row's buttons.
  if (o == list_->viewport() && e->type() == QEvent::ToolTip) {
    auto* he = static_cast<QHelpEvent*>(e);
    const ui::AKNode* n = list_->nodeAt(he->pos());
    const VolumeRow* row = n ? n->item<VolumeRow>() : nullptr;
    if (row) {
      const QRect rect = list_->visualRect(list_->indexAt(he->pos()));
      if (DeleteRect(rect).contains(he->pos())) {
        QToolTip::showText(he->globalPos(), Q(row->deleteHelp), list_->viewport(),
                           DeleteRect(rect));
        return true;
      }
      if (true && OpenRect(rect).contains(he->pos())) {
        QToolTip::showText(he->globalPos(), "Open volume", list_->viewport(), OpenRect(rect));
        return true;
      }
    }
    // Anywhere else in the list an old help tag is hidden, and the event is consumed so that the
    // view shows no tag of its own.
    QToolTip::hideText();
    return true;
  }
  if (o == list_->viewport() &&
      (e->type() == QEvent::MouseButtonPress || e->type() == QEvent::MouseButtonRelease ||
       e->type() == QEvent::MouseButtonDblClick)) {
    auto* me = static_cast<QMouseEvent*>(e);
    // Other buttons pass through to the list.
    if (me->button() != Qt::LeftButton) return false;
    const QPoint pos = me->position().toPoint();
    const ui::AKNode* n = list_->nodeAt(pos);
    if (!n || !n->item<VolumeRow>()) return false;
    const QRect rect = list_->visualRect(list_->indexAt(pos));
    const bool onDelete = DeleteRect(rect).contains(pos);
    const bool onOpen = OpenRect(rect).contains(pos);
    if (!onDelete && !onOpen) return false;
    // Press and double click on a button are swallowed too, so they neither change the selection,
    // which clickDelete reads, nor open the volume as a double click on the row does. The action
    // itself waits for the release.
    if (e->type() == QEvent::MouseButtonRelease) {
      // Copied because the action may lead to a rebuild of the list and its nodes.
      const std::string name = n->id;
      if (onDelete) clickDelete(name, me->modifiers() & Qt::AltModifier);
      if (onOpen) clickOpen(name);
    }
    return true;
  }
  return QWidget::eventFilter(o, e);
}

void VolumesView::clickOpen(const std::string& name) {
  const VolumeRow* r = rowOf(name);
  // The state is checked here because a dimmed button still receives clicks, and double clicks and
  // the menu come through here as well.
  if (r && r->openEnabled && env_.openFolder) env_.openFolder(r->folderPath);
}

QRect VolumesView::deleteButtonRect(const std::string& name) const {
  // Gives viewport coordinates, or an empty rectangle if the volume is not in the list or its row
  // has no area.
  const QModelIndex idx = list_->indexOfId(name);
  const QRect row = idx.isValid() ? list_->visualRect(idx) : QRect();
  return row.isEmpty() ? QRect() : DeleteRect(row);
}

QRect VolumesView::openButtonRect(const std::string& name) const {
  const QModelIndex idx = list_->indexOfId(name);
  const QRect row = idx.isValid() ? list_->visualRect(idx) : QRect();
  return row.isEmpty() ? QRect() : OpenRect(row);
}

void VolumesView::clickDelete(const std::string& name, bool alt) {
  const VolumeRow* r = rowOf(name);
  // Looks the row up again, so a volume that has gone, may not be deleted or already has an action
  // running is ignored, whichever way the request came.
  if (!r || !r->deleteEnabled || r->busy) return;
  // The selection is passed along with the clicked name, so one click can stand for several
  // volumes.
  std::vector<std::string> targets = ActionTargets(name, list_->selection());
  // With Alt held the deletion starts at once, even while a confirmation is open, as the check for
  // an open box comes after this.
  if (alt) {
    deleteVolumes(std::move(targets));
    return;
  }
  if (confirm_) return;
  const volumes::ConfirmDialog d = volumes::DeleteConfirmation(targets);
  auto* box = new QMessageBox(window());
  box->setObjectName("volumesConfirm");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->setIcon(QMessageBox::Warning);
  // Names are part of the data shown, so the text must not be interpreted as markup.
  box->setTextFormat(Qt::PlainText);
  box->setText(Q(d.title));
  box->setInformativeText(Q(d.message));
  QPushButton* del = box->addButton(Q(d.button), QMessageBox::DestructiveRole);
  QPushButton* cancel = box->addButton(QMessageBox::Cancel);
  // Makes Enter cancel, so that a deletion needs a deliberate choice of the other button.
  box->setDefaultButton(cancel);
  // The targets are fixed when the box opens: a selection changed meanwhile does not alter what
  // the user was asked about.
  connect(box, &QMessageBox::buttonClicked, this, [this, del, targets](QAbstractButton* b) mutable {
    if (b == del) deleteVolumes(std::move(targets));
  });
  confirm_ = box;
  box->show();
}

void VolumesView::deleteVolumes(std::vector<std::string> names) {
  for (std::string& n : names) {
    // Has to come before the post, which moves the name away.
    if (env_.log) env_.log(volumes::DeleteLogLine(n));
    // Each volume gets its own task, so one failure does not stop the others and is reported
    // separately.
    env_.main->Post([vm = env_.vm, t = tracker_, n = std::move(n)]() mutable {
      DeleteOne(*vm, *t, std::move(n)).Detach();
    });
  }
}

void VolumesView::fillMenu(QMenu& menu, const ui::AKNode& n) {
  const VolumeRow* r = n.item<VolumeRow>();
  if (!r) return;
  // The actions keep their own copy, since a refresh can replace the list's rows while the menu is
  // open.
  const VolumeRow row = *r;
  for (const auto& item : volumes::ContextMenu(row)) {
    if (item.divider()) {
      menu.addSeparator();
      continue;
    }
    QAction* a = menu.addAction(Q(item.title));
    if (!item.systemImage.empty()) a->setIcon(Icon(item.systemImage));
    a->setEnabled(item.enabled);
    const volumes::MenuAction act = item.action;
    connect(a, &QAction::triggered, this, [this, row, act] {
      switch (act) {
        case volumes::MenuAction::kOpen:
          clickOpen(row.name);
          break;
        case volumes::MenuAction::kDelete:
          // Alt is read when the item is chosen, not when the menu opens, so pressing it late
          // still skips the confirmation.
          clickDelete(row.name, QGuiApplication::keyboardModifiers() & Qt::AltModifier);
          break;
        case volumes::MenuAction::kCopyName:
          QGuiApplication::clipboard()->setText(Q(row.name));
          break;
        case volumes::MenuAction::kCopyPath:
          QGuiApplication::clipboard()->setText(Q(row.folderPath));
          break;
        case volumes::MenuAction::kNone:
          break;
      }
    });
  }
}

void VolumesView::renderSheet() {
  vm::VmViewModel& vm = *env_.vm;
  const bool want = *vm.presentCreateVolume && isVisible();
  if (!want) {
    // A cleared flag closes the sheet. If the page is merely hidden while the flag is still set,
    // the sheet is left alone and keeps the typed name.
    if (sheet_ && !*vm.presentCreateVolume) sheet_->done(QDialog::Rejected);
    return;
  }
  if (sheet_) {
    // The volume list changed while the sheet is open: the typed name is checked again.
    if (auto* field = sheet_->findChild<QLineEdit*>("volumeName"))
      emit field->textEdited(field->text());
    return;
  }
  // One sheet for the flag: none while another page shows it, and in the active window when
  // that one shows a volumes page too.
  for (VolumesView* other : LivePages()) {
    // Hidden pages don't compete for the sheet.
    if (other == this || !other->isVisible()) continue;
    if (other->sheet_) return;
    // With a volumes page in each of two windows, the one in the inactive window steps back here
    // and the active one opens the sheet. If neither window is active, the first to render opens
    // it and the second stops at the check above.
    if (!window()->isActiveWindow() && other->window()->isActiveWindow()) return;
  }
  auto* d = new QDialog(window());
  d->setObjectName("newVolumeSheet");
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->setWindowModality(Qt::WindowModal);
  d->setWindowTitle("New Volume");
  auto* v = new QVBoxLayout(d);
  v->setContentsMargins(20, 20, 20, 20);
  QLabel* title = Headline("New Volume", d);
  v->addWidget(title);
  v->addSpacing(8);
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel("Name", d));
  auto* field = new QLineEdit(d);
  field->setObjectName("volumeName");
  field->setMinimumWidth(240);
  row->addWidget(field, 1);
  v->addLayout(row);
  auto* message = new QLabel(d);
  message->setObjectName("volumeNameMessage");
  QPalette red = message->palette();
  red.setColor(QPalette::WindowText, QColor(0xff, 0x3b, 0x30));
  message->setPalette(red);
  QFont small = message->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  message->setFont(small);
  message->hide();
  v->addWidget(message);
  v->addSpacing(8);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* cancel = new QPushButton("Cancel", d);
  cancel->setObjectName("cancelButton");
  // Dialog buttons are auto-default unless told otherwise; switching it off keeps Create as the
  // default when Cancel has the focus.
  cancel->setAutoDefault(false);
  auto* create = new QPushButton("Create", d);
  create->setObjectName("createButton");
  create->setDefault(true);
  // The check below runs on text signals, so the state for the empty field has to be set by hand.
  create->setEnabled(false);
  buttons->addWidget(cancel);
  buttons->addWidget(create);
  v->addLayout(buttons);
  auto check = [this, field, message, create] {
    // Reads the volumes at the time of the check, so a name is compared with the current list and
    // not with that of the sheet's opening.
    const volumes::NameCheck c =
        volumes::CheckVolumeName(field->text().toStdString(), *env_.vm->dockerVolumes);
    message->setText(Q(c.message.value_or("")));
    message->setVisible(c.message.has_value());
    create->setEnabled(c.createEnabled);
  };
  connect(field, &QLineEdit::textChanged, d, check);
  // renderSheet emits this signal itself to repeat the check when the volumes change but the text
  // does not; textChanged alone would cover typing but give no such handle.
  connect(field, &QLineEdit::textEdited, d, check);
  auto submit = [this, d, field] {
    const std::string name = field->text().toStdString();
    // Return in the field gets here even while Create is disabled, so the name is validated again
    // before anything is posted.
    if (!volumes::CreateVolumeRequest(name, *env_.vm->dockerVolumes)) return;
    env_.main->Post([vm = env_.vm, name] { CreateOne(*vm, name).Detach(); });
    d->accept();  // closes at once; the volume shows with the next Docker event
  };
  connect(create, &QPushButton::clicked, d, submit);
  connect(field, &QLineEdit::returnPressed, d, submit);
  connect(cancel, &QPushButton::clicked, d, &QDialog::reject);
  // finished follows accept, reject and done alike, so every way of ending the dialog clears the
  // flag. If it stayed set, the next render would open a new sheet.
  connect(d, &QDialog::finished, this,
          [this] { env_.main->Post([vm = env_.vm] { vm->presentCreateVolume.Set(false); }); });
  sheet_ = d;
  d->show();
  field->setFocus();
}

}  // namespace app::docker::qt
