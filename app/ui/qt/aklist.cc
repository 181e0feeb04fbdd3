/*
 * Shows a tree of nodes in a Qt tree view: the model maps nodes to indexes, the delegate paints
 * them, and the view keeps selection and expansion across updates. An index carries a raw node
 * pointer, good only until the next rebuild, so whatever must outlive one is held as an id and
 * looked up again. An update runs through apply, which notes the ids, resets the model, reopens
 * and reselects rows, and then calls syncSelection. Clicks and key presses reach syncSelection
 * through the selection model's signal, so listeners hear of both in the same way.
 */
#include "app/ui/qt/aklist.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QHeaderView>
#include <QItemSelection>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

namespace app::ui {

// ---- model ----

void AKListModel::Reload(const std::function<void(AKTree&)>& rebuild) {
  // The nodes change only between these two calls. The reset makes Qt drop its old indexes, whose
  // pointers would otherwise lead to replaced nodes, and with them the view's expansion and
  // selection.
  beginResetModel();
  rebuild(tree_);
  reloads_++;
  endResetModel();
}

// Qt treats two indexes as equal only if row, column and pointer agree, so n->index must be the
// node's position among its siblings, as in index(). A null node gives an invalid index, which
// lets callers pass on a failed lookup.
QModelIndex AKListModel::IndexOf(const AKNode* n) const {
  if (!n) return {};
  return createIndex(n->index, 0, const_cast<AKNode*>(n));
}

QModelIndex AKListModel::index(int row, int column, const QModelIndex& parent) const {
  if (column != 0 || row < 0) return {};
  if (!parent.isValid()) {
    const auto& roots = tree_.roots();
    if (row >= static_cast<int>(roots.size())) return {};
    return createIndex(row, 0, roots[row]);
  }
  const AKNode* p = NodeOf(parent);
  if (row >= static_cast<int>(p->children.size())) return {};
  return createIndex(row, 0, p->children[row]);
}

QModelIndex AKListModel::parent(const QModelIndex& child) const {
  if (!child.isValid()) return {};
  const AKNode* n = NodeOf(child);
  // A root has no parent node; Qt expects an invalid index for that.
  return n->parent ? IndexOf(n->parent) : QModelIndex();
}

int AKListModel::rowCount(const QModelIndex& parent) const {
  // By Qt's convention only column 0 has children.
  if (parent.column() > 0) return 0;
  if (!parent.isValid()) return static_cast<int>(tree_.roots().size());
  return static_cast<int>(NodeOf(parent)->children.size());
}

int AKListModel::columnCount(const QModelIndex&) const { return 1; }

bool AKListModel::hasChildren(const QModelIndex& parent) const { return rowCount(parent) > 0; }

QVariant AKListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const AKNode* n = NodeOf(index);
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      return QString::fromStdString(n->text);
    case Qt::UserRole:
      return QString::fromStdString(n->id);
    case Qt::UserRole + 1:
      return n->type == AKNodeType::section;
    default:
      return {};
  }
}

Qt::ItemFlags AKListModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  const AKNode* n = NodeOf(index);
  // A header can be neither selected nor reached by the arrow keys (they skip disabled rows).
  if (n->type == AKNodeType::section) return Qt::ItemNeverHasChildren;
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  // Tells the view not to look for children, so a leaf gets no expand arrow.
  if (!n->expandable()) f |= Qt::ItemNeverHasChildren;
  return f;
}

// ---- delegate ----

namespace {

constexpr int kHeaderHeight = 28;

// Paints rows without the base class, so background, text and selection are all drawn here. The
// list is also the QObject parent, so Qt deletes the delegate with it and list_ stays valid while
// rows are painted.
class AKDelegate : public QStyledItemDelegate {
 public:
  explicit AKDelegate(AKList* list) : QStyledItemDelegate(list), list_(list) {}

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const AKNode* n = AKListModel::NodeOf(index);
    const int h = n->type == AKNodeType::section ? kHeaderHeight : list_->itemRowHeight();
    return QSize(option.rect.width(), h);
  }

  void paint(QPainter* p, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    const AKNode* n = AKListModel::NodeOf(index);
    // Paired with restore() at the end, so that a font, pen or other setting changed by a row
    // painter does not leak into the next row.
    p->save();
    if (n->type == AKNodeType::section) {
      QFont f = option.font;
      f.setPointSizeF(f.pointSizeF() * 0.85);
      f.setWeight(QFont::DemiBold);
      p->setFont(f);
      p->setPen(option.palette.color(QPalette::Disabled, QPalette::WindowText));
      // Headers start at the list's leading edge, left of the branch area.
      QRect r = option.rect;
      r.setLeft(8);
      p->drawText(r, Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(n->text));
    } else {
      const bool selected = option.state & QStyle::State_Selected;
      // The highlight is filled before the row painter runs, so the painter draws on top of it and
      // only has to pick fitting colours from `selected`.
      if (selected) {
        const bool active = option.state & QStyle::State_Active;
        p->fillRect(option.rect,
                    option.palette.brush(active ? QPalette::Active : QPalette::Inactive,
                                         QPalette::Highlight));
      }
      if (list_->rowPainter()) {
        list_->rowPainter()(p, option, *n, selected);
      } else {
        p->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
        p->drawText(option.rect.adjusted(6, 0, -6, 0), Qt::AlignLeft | Qt::AlignVCenter,
                    QString::fromStdString(n->text));
      }
    }
    p->restore();
  }

 private:
  AKList* list_;
};

}  // namespace

// ---- view ----

AKList::AKList(Options options, QWidget* parent) : QTreeView(parent), options_(options) {
  // Must come before the connect below: setModel gives the view a new selection model, and a
  // connection to an earlier one would miss its changes.
  setModel(&model_);
  setItemDelegate(new AKDelegate(this));
  setHeaderHidden(true);
  // Headers and items differ in height; with uniform heights the view would measure one row and
  // use that for the rest.
  setUniformRowHeights(false);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(options_.singleSelection ? QAbstractItemView::SingleSelection
                                            : QAbstractItemView::ExtendedSelection);
  // mouseDoubleClickEvent does the toggling itself.
  setExpandsOnDoubleClick(false);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setContextMenuPolicy(Qt::DefaultContextMenu);
  setAllColumnsShowFocus(true);
  if (options_.flat) setIndentation(0);
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { syncSelection(); });
}

AKList::~AKList() = default;

int AKList::itemRowHeight() const {
  if (options_.rowHeight) return *options_.rowHeight;
  return fontMetrics().height() + 10;
}

// Asks whether all ancestors are open, wherever the view is scrolled; a root always passes.
// isVisibleNow is the stricter test, for rows inside the viewport.
bool AKList::isShown(const AKNode* n) const {
  for (const AKNode* p = n->parent; p; p = p->parent) {
    if (!isExpanded(model_.IndexOf(p))) return false;
  }
  return true;
}

bool AKList::isVisibleNow(const AKNode* n) const {
  // A row under a closed parent has an empty rectangle, so isValid() rules it out.
  const QRect r = visualRect(model_.IndexOf(n));
  return r.isValid() && r.intersects(viewport()->rect());
}

QModelIndex AKList::indexOfId(const std::string& id) const {
  return model_.IndexOf(model_.tree().FindItem(id));
}

const AKNode* AKList::nodeAt(const QPoint& pos) const {
  const QModelIndex i = indexAt(pos);
  return i.isValid() ? AKListModel::NodeOf(i) : nullptr;
}

void AKList::apply(const std::function<void(AKTree&)>& rebuild) {
  applies_++;
  // The rows selected until now, in row order, and the expanded rows, by id.
  std::vector<std::string> selected;
  std::vector<std::string> expanded;
  auto expandedNow = [this](const AKNode* n) { return isExpanded(model_.IndexOf(n)); };
  // The first update takes the caller's selection and does not read the old rows. After startWith,
  // therefore, neither selection nor expansion of the previous content carries over.
  if (!applied_ && initialSelection_) {
    selected.assign(initialSelection_->begin(), initialSelection_->end());
  } else {
    const QItemSelectionModel* sm = selectionModel();
    for (const AKNode* n : VisibleRows(model_.tree(), expandedNow)) {
      const QModelIndex i = model_.IndexOf(n);
      if (sm->isSelected(i)) selected.push_back(n->id);
      if (n->expandable() && isExpanded(i)) expanded.push_back(n->id);
    }
  }
  applied_ = true;
  {
    // With signals blocked, syncSelection cannot run midway and report a selection that is only
    // partly restored.
    const QSignalBlocker block(selectionModel());
    model_.Reload(rebuild);
    for (const std::string& id : expanded) {
      // The old nodes are gone, so rows are found by id; one that vanished or lost its children is
      // passed over.
      if (const AKNode* n = model_.tree().FindItem(id); n && n->expandable()) {
        setExpanded(model_.IndexOf(n), true);
      }
    }
  }
  // Has to follow the reopening above: isShown and isVisibleNow depend on which parents are open,
  // and children of a row still closed would count as hidden.
  RestorePlan plan = PlanRestore(
      model_.tree(), selected, [this](const AKNode* n) { return isShown(n); },
      [this](const AKNode* n) { return isVisibleNow(n); });
  QItemSelection sel;
  for (const AKNode* n : plan.select) {
    const QModelIndex i = model_.IndexOf(n);
    sel.select(i, i);
    // The selection mode limits only user input; a selection set by code has to be cut to one row
    // here.
    if (options_.singleSelection) break;
  }
  {
    const QSignalBlocker block(selectionModel());
    selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect);
    if (!plan.select.empty()) {
      // NoUpdate moves the keyboard's current row without touching the selection just made.
      selectionModel()->setCurrentIndex(model_.IndexOf(plan.select.front()),
                                        QItemSelectionModel::NoUpdate);
    }
  }
  // Stands in for the blocked signal. If {a, b} was selected and b is gone, listeners get {a}
  // once; if both are still there, they hear nothing.
  syncSelection();
  if (plan.scrollTo) scrollTo(model_.IndexOf(plan.scrollTo), QAbstractItemView::EnsureVisible);
  // The view did not hear of the new selection while signals were blocked, so the repaint is
  // requested here.
  viewport()->update();
}

void AKList::syncSelection() {
  std::set<std::string> ids;
  for (const QModelIndex& i : selectionModel()->selectedIndexes()) {
    const AKNode* n = AKListModel::NodeOf(i);
    if (n->type == AKNodeType::item) ids.insert(n->id);
  }
  if (ids == selection_) return;
  // Stored before the signal goes out, so a listener that calls selection() already sees the new
  // set.
  selection_ = std::move(ids);
  selectionNotices_++;
  emit selectionChanged(selection_);
}

// Signals stay on, so the change reaches syncSelection as a click would. Ids come in string order,
// not row order: with single selection, {"b", "a"} selects a if it is shown. An empty set clears
// the selection.
void AKList::selectIds(const std::set<std::string>& ids) {
  QItemSelection sel;
  QModelIndex first;
  for (const std::string& id : ids) {
    const QModelIndex i = indexOfId(id);
    if (!i.isValid() || !isShown(AKListModel::NodeOf(i))) continue;
    sel.select(i, i);
    if (!first.isValid()) first = i;
    if (options_.singleSelection) break;
  }
  selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect);
  if (first.isValid()) selectionModel()->setCurrentIndex(first, QItemSelectionModel::NoUpdate);
}

void AKList::mouseDoubleClickEvent(QMouseEvent* e) {
  const QModelIndex i = indexAt(e->position().toPoint());
  if (!i.isValid()) return;
  const AKNode* n = AKListModel::NodeOf(i);
  // An expandable item does both: it opens or closes and is also reported as double-clicked.
  if (n->expandable()) setExpanded(i, !isExpanded(i));
  if (n->type == AKNodeType::item) emit itemDoubleClicked(n->id);
}

std::unique_ptr<QMenu> AKList::menuAt(const QPoint& pos) {
  const AKNode* n = nodeAt(pos);
  if (!n || n->type != AKNodeType::item || !menus_) return nullptr;
  auto menu = std::make_unique<QMenu>(this);
  menus_(*menu, *n);
  // A provider may decline a row by adding nothing; no empty popup appears then.
  if (menu->isEmpty()) return nullptr;
  return menu;
}

void AKList::contextMenuEvent(QContextMenuEvent* e) {
  if (e->reason() == QContextMenuEvent::Keyboard) {
    // The menu key: the current row's menu, under that row.
    const QRect r = visualRect(currentIndex());
    // Without a current row, or with one under a closed parent, the rectangle is invalid and no
    // menu opens.
    if (!r.isValid()) return;
    const QPoint at(r.left() + 24, r.center().y());
    std::unique_ptr<QMenu> menu = menuAt(at);
    if (menu) menu->exec(viewport()->mapToGlobal(at));
    return;
  }
  std::unique_ptr<QMenu> menu = menuAt(e->pos());
  if (menu) menu->exec(e->globalPos());
}

void AKList::keyboardSearch(const QString& search) {
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  // Letters typed quickly build one search string. With an interval of 400 ms, "e" typed 200 ms
  // after "w" searches for "we"; typed a second later it starts over as "e".
  const bool grows = !search_.isEmpty() && now - searchAt_ < QApplication::keyboardInputInterval();
  search_ = grows ? search_ + search : search;
  searchAt_ = now;
  auto expandedNow = [this](const AKNode* n) { return isExpanded(model_.IndexOf(n)); };
  const std::vector<const AKNode*> rows = VisibleRows(model_.tree(), expandedNow);
  const QModelIndex cur = currentIndex();
  const AKNode* from = cur.isValid() ? AKListModel::NodeOf(cur) : nullptr;
  const AKNode* hit = TypeSelect(rows, from, search_.toStdString(), grows);
  // Without a match the selection stays, but search_ keeps the typed text, so the next quick
  // letter still extends it.
  if (!hit) return;
  const QModelIndex i = model_.IndexOf(hit);
  selectionModel()->setCurrentIndex(
      i, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  scrollTo(i);
}

}  // namespace app::ui
