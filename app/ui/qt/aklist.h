// File: app/ui/qt/aklist.h
//
// `AKList`: the outline list every page uses, a QTreeView over a model of the id-keyed nodes of
// app/ui/list (no widget per row: a delegate paints each row). Section headers are group rows
// 28 px high that cannot be selected, are skipped by the arrow keys and by type-select; item
// rows are `rowHeight` high (or the font's natural row height).
//
//   app::ui::AKList list;
//   list.setRowPainter([](QPainter* p, const QStyleOptionViewItem& o, const app::ui::AKNode& n) {
//     p->drawText(o.rect, n.text);
//   });
//   list.setSections(std::vector<app::ui::AKSection<Row>>{{"Running", rows}});
//   QObject::connect(&list, &app::ui::AKList::selectionChanged, ...);   // set of ids
//
// Updates: the first set of sections is applied at once; later ones that differ from the last
// are applied at the next turn of the Qt loop (in order, each with its own sections), and equal
// ones cost one comparison and nothing else (sections built off the GUI thread come compared:
// setBuiltSections). The tree's nodes point into the sections set last, which it keeps, instead
// of copying each row; the sections an update replaces go to the releaser, if one is set.
// Each update reloads the whole model; afterwards
// the rows selected before (by id, wherever they moved) are selected again, expanded rows stay
// expanded, and the view scrolls to the first of them only when none of them is visible.
// The selection the caller set with setInitialSelection is applied by the first update (a
// list shown with a selection, such as one routed from a URL, starts with it).
//
// Contract: GUI thread only.
#ifndef TAMS_APP_UI_QT_AKLIST_H_
#define TAMS_APP_UI_QT_AKLIST_H_

#include <QAbstractItemModel>
#include <QMetaObject>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/ui/list/list.h"

class QMenu;

namespace app::ui {

class AKListModel : public QAbstractItemModel {
 public:
  AKTree& tree() { return tree_; }
  const AKTree& tree() const { return tree_; }
  // Reloads the whole model around `rebuild`, which changes the tree.
  void Reload(const std::function<void(AKTree&)>& rebuild);

  static AKNode* NodeOf(const QModelIndex& i) { return static_cast<AKNode*>(i.internalPointer()); }
  QModelIndex IndexOf(const AKNode* n) const;

  QModelIndex index(int row, int column, const QModelIndex& parent) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent) const override;
  int columnCount(const QModelIndex& parent) const override;
  bool hasChildren(const QModelIndex& parent) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  uint64_t reloads() const { return reloads_; }

 private:
  AKTree tree_;
  uint64_t reloads_ = 0;
};

using AKRowPainter =
    std::function<void(QPainter*, const QStyleOptionViewItem&, const AKNode&, bool selected)>;
// Fills the context menu of an item row (an empty menu shows nothing).
using AKMenuProvider = std::function<void(QMenu&, const AKNode&)>;

struct AKListOptions {
  std::optional<int> rowHeight;
  bool singleSelection = false;
  bool flat = false;  // children are not indented
};

class AKList : public QTreeView {
  Q_OBJECT
 public:
  using Options = AKListOptions;
  explicit AKList(Options options = {}, QWidget* parent = nullptr);
  ~AKList() override;

  template <class Item>
  void setSections(std::vector<AKSection<Item>> sections);
  // The same for sections built (and compared with the shown ones) off the main thread: the
  // list set last, passed again, changes nothing; any other list is applied as a change, without
  // a comparison on the main thread.
  template <class Item>
  void setBuiltSections(std::shared_ptr<const std::vector<AKSection<Item>>> sections);
  // The sections set last (nullptr: none yet, or of another item type).
  template <class Item>
  std::shared_ptr<const std::vector<AKSection<Item>>> lastSections() const {
    using List = std::shared_ptr<const std::vector<AKSection<Item>>>;
    const List* last = std::any_cast<List>(&lastSections_);
    return last ? *last : nullptr;
  }
  void setInitialSelection(std::set<std::string> ids) { initialSelection_ = std::move(ids); }
  // Starts over as a newly shown list: the next update is a first one and selects `ids`.
  void startWith(std::set<std::string> ids) {
    initialSelection_ = std::move(ids);
    applied_ = false;
    lastSections_.reset();
  }
  bool hasApplied() const { return applied_; }
  // Where the sections an update replaced are let go (unset: here, on the GUI thread); they
  // own all they hold, so any thread may free them.
  void setReleaser(std::function<void(std::shared_ptr<const void>)> r) { releaser_ = std::move(r); }
  void setRowPainter(AKRowPainter p) { painter_ = std::move(p); }
  void setMenuProvider(AKMenuProvider p) { menus_ = std::move(p); }

  const std::set<std::string>& selection() const { return selection_; }
  // Selects exactly these ids (those the list shows), as a user's click would.
  void selectIds(const std::set<std::string>& ids);
  AKListModel& model() { return model_; }
  const AKNode* nodeAt(const QPoint& viewportPos) const;
  QModelIndex indexOfId(const std::string& id) const;
  // The context menu of the row at a viewport position (nullptr: no menu there).
  std::unique_ptr<QMenu> menuAt(const QPoint& viewportPos);
  const AKRowPainter& rowPainter() const { return painter_; }
  int itemRowHeight() const;
  uint64_t selectionNotices() const { return selectionNotices_; }
  uint64_t applies() const { return applies_; }

  void keyboardSearch(const QString& search) override;

 signals:
  void selectionChanged(const std::set<std::string>& ids);
  void itemDoubleClicked(const std::string& id);

 protected:
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;

 private:
  void apply(const std::function<void(AKTree&)>& rebuild);
  void syncSelection();
  bool isShown(const AKNode* n) const;
  bool isVisibleNow(const AKNode* n) const;

  Options options_;
  AKListModel model_;
  std::any lastSections_;  // the last update's sections, as a shared_ptr to a const vector
  bool applied_ = false;
  std::optional<std::set<std::string>> initialSelection_;
  std::set<std::string> selection_;
  AKRowPainter painter_;
  AKMenuProvider menus_;
  std::function<void(std::shared_ptr<const void>)> releaser_;
  uint64_t selectionNotices_ = 0;
  uint64_t applies_ = 0;
  QString search_;
  qint64 searchAt_ = 0;
};

template <class Item>
void AKList::setSections(std::vector<AKSection<Item>> sections) {
  using List = std::shared_ptr<const std::vector<AKSection<Item>>>;
  if (const List* last = std::any_cast<List>(&lastSections_); last && **last == sections) return;
  // One list, shared by the pending rebuild and the comparison with the next update: thousands
  // of rows are not copied for either.
  setBuiltSections(std::make_shared<const std::vector<AKSection<Item>>>(std::move(sections)));
}

template <class Item>
void AKList::setBuiltSections(std::shared_ptr<const std::vector<AKSection<Item>>> shared) {
  using List = std::shared_ptr<const std::vector<AKSection<Item>>>;
  if (const List* last = std::any_cast<List>(&lastSections_); last && *last == shared) return;
  // The tree points into the shared sections; those it kept before go to the releaser.
  auto rebuild = [this, shared](AKTree& t) {
    std::shared_ptr<const void> replaced = t.Rebuild(shared);
    if (releaser_) releaser_(std::move(replaced));
  };
  const bool first = !lastSections_.has_value();
  lastSections_ = std::move(shared);
  if (first) {
    apply(rebuild);
  } else {
    QMetaObject::invokeMethod(
        this, [this, rebuild] { apply(rebuild); }, Qt::QueuedConnection);
  }
}

}  // namespace app::ui

#endif  // TAMS_APP_UI_QT_AKLIST_H_
