// File: app/ui/list/list.h
//
// The core of the outline list that draws every list of the application: the node tree that
// the view shows (one node per item id and per section title, kept across updates so that a
// row keeps its identity, its selection and its expansion when it moves), and the plan that
// restores the selection after an update; and the records a page's rows share across its
// rebuilds. The Qt view (app/ui/qt/aklist.h) renders the tree; nothing here needs a display.
//
//   struct Row { std::string id, name; std::vector<Row> kids; bool operator==(...) };
//   std::string AKListId(const Row& r) { return r.id; }            // found by ADL
//   std::string AKListText(const Row& r) { return r.name; }
//   const std::vector<Row>* AKListChildren(const Row& r) { return r.kids.empty() ? nullptr : &r.kids; }
//
//   app::ui::AKTree tree;
//   tree.Rebuild(std::vector<app::ui::AKSection<Row>>{{"Running", rows}});
//   for (app::ui::AKNode* n : tree.roots()) ...   // header, then its items, as siblings
//
// Rules of a rebuild: a section without items gives no row (not even its header); a titled
// section gives a header row followed by its items, all at the top level; an item's node is
// taken from the cache by its id (made on first sight) and gets the latest item as its value
// and its children anew; an item whose children are absent or empty is a leaf. Ids and titles
// that the rebuild did not meet are evicted. An id met a second time in one rebuild (the lists
// promise none) is skipped, so one node never sits in two places; a title met a second time
// gives no second header.
//
// Thread safety: none; the main thread owns a tree.
#ifndef TAMS_APP_UI_LIST_LIST_H_
#define TAMS_APP_UI_LIST_LIST_H_

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace app::ui {

enum class AKNodeType : uint8_t { section = 0, item = 1 };

struct AKNode {
  AKNodeType type = AKNodeType::item;
  std::vector<AKNode*> children;  // empty: a leaf (sections never have children)
  AKNode* parent = nullptr;       // nullptr at the top level
  int index = 0;                  // position among its siblings
  std::string id;                 // the item's id, or the section's title
  std::string text;               // the item's type-select text; the section's title
  // The latest item (items only): a copy, or where it sits in the shared sections the tree keeps.
  std::any value;
  uint64_t seen = 0;  // the rebuild that last met this node

  bool expandable() const { return !children.empty(); }
  template <class Item>
  const Item* item() const {
    if (const Item* const* shared = std::any_cast<const Item*>(&value)) return *shared;
    return std::any_cast<Item>(&value);
  }
};

template <class Item>
struct AKSection {
  std::optional<std::string> title;
  std::vector<Item> items;
  bool operator==(const AKSection&) const = default;
};

class AKTree {
 public:
  AKTree() = default;
  AKTree(const AKTree&) = delete;
  AKTree& operator=(const AKTree&) = delete;

  template <class Item>
  void Rebuild(const std::vector<AKSection<Item>>& sections);
  // The same over sections shared read-only: each node points at its item in them instead of
  // holding a copy, and the tree keeps them until the next rebuild. Returns what the tree kept
  // until now, for the caller to let go where it likes (freeing thousands of rows takes time).
  template <class Item>
  [[nodiscard]] std::shared_ptr<const void> Rebuild(
      std::shared_ptr<const std::vector<AKSection<Item>>> sections);

  const std::vector<AKNode*>& roots() const { return roots_; }
  // The node of an item id, at any depth; nullptr when the tree has none.
  AKNode* FindItem(std::string_view id) const;
  uint64_t nodesCreated() const { return created_; }
  size_t cachedItems() const { return items_.size(); }
  size_t cachedSections() const { return sections_.size(); }

 private:
  AKNode* SectionNode(const std::string& title);
  // The cached node of `id` (made when new), or nullptr when the rebuild already met it.
  AKNode* TakeItemNode(std::string id);
  void Evict();
  template <class Item>
  AKNode* ItemNode(const Item& item, bool shared);
  template <class Item>
  void Place(const std::vector<AKSection<Item>>& sections, bool shared);

  std::unordered_map<std::string, std::unique_ptr<AKNode>> items_;
  std::unordered_map<std::string, std::unique_ptr<AKNode>> sections_;
  std::vector<AKNode*> roots_;
  uint64_t build_ = 0;
  uint64_t created_ = 0;
  std::shared_ptr<const void> kept_;  // the sections the nodes point into
};

template <class Item>
AKNode* AKTree::ItemNode(const Item& item, bool shared) {
  AKNode* n = TakeItemNode(AKListId(item));
  if (!n) return nullptr;
  n->text = AKListText(item);
  std::vector<AKNode*> kids;
  if (const std::vector<Item>* children = AKListChildren(item)) {
    for (const Item& c : *children) {
      if (AKNode* k = ItemNode(c, shared)) {
        k->parent = n;
        k->index = static_cast<int>(kids.size());
        kids.push_back(k);
      }
    }
  }
  n->children = std::move(kids);
  if (shared) {
    n->value = &item;
  } else {
    n->value = item;
  }
  return n;
}

template <class Item>
void AKTree::Place(const std::vector<AKSection<Item>>& sections, bool shared) {
  ++build_;
  std::vector<AKNode*> top;
  for (const AKSection<Item>& s : sections) {
    if (s.items.empty()) continue;
    if (s.title) {
      // A second section with the same title keeps its items under the first header.
      if (AKNode* h = SectionNode(*s.title)) top.push_back(h);
    }
    for (const Item& it : s.items) {
      if (AKNode* n = ItemNode(it, shared)) top.push_back(n);
    }
  }
  for (size_t i = 0; i < top.size(); ++i) {
    top[i]->parent = nullptr;
    top[i]->index = static_cast<int>(i);
  }
  roots_ = std::move(top);
  Evict();
}

template <class Item>
void AKTree::Rebuild(const std::vector<AKSection<Item>>& sections) {
  Place(sections, false);
  kept_.reset();  // no node points into them any more
}

template <class Item>
std::shared_ptr<const void> AKTree::Rebuild(
    std::shared_ptr<const std::vector<AKSection<Item>>> sections) {
  Place(*sections, true);
  return std::exchange(kept_, std::move(sections));
}

// The rows of a tree as a view shows them: top-level rows in order, each expanded node's
// children right after it.
std::vector<const AKNode*> VisibleRows(const AKTree& tree,
                                       const std::function<bool(const AKNode*)>& isExpanded);

// The ids of the item nodes among `nodes` (section nodes give none).
std::set<std::string> SelectionIds(const std::vector<const AKNode*>& nodes);

// Restoring the selection after a rebuild: `selectedIds` are the ids of the rows selected
// before it, in ascending row order. The plan selects the nodes of those ids that the view
// still shows (`isShown`: it has a row), in that order, and scrolls to the first of them only
// when none is in the visible area (`isVisible`).
struct RestorePlan {
  std::vector<const AKNode*> select;
  const AKNode* scrollTo = nullptr;
};
RestorePlan PlanRestore(const AKTree& tree, const std::vector<std::string>& selectedIds,
                        const std::function<bool(const AKNode*)>& isShown,
                        const std::function<bool(const AKNode*)>& isVisible);

// The first item row from `from` on (wrapping; after it unless `includeFrom`) whose text starts
// with `prefix`, ignoring case for ASCII; section rows never match. `rows` as VisibleRows gives
// them. A search that grows ("w", then "we") includes the current row; a new one moves on.
const AKNode* TypeSelect(const std::vector<const AKNode*>& rows, const AKNode* from,
                         std::string_view prefix, bool includeFrom);

// The records a page lists, by id, so that a rebuild of its rows shares them instead of copying
// them: Share returns the kept record while it equals `r`, else keeps a copy of `r`; EndRebuild
// forgets the records that the rebuild did not list.
template <class Record>
class SharedRecords {
 public:
  std::shared_ptr<const Record> Share(const std::string& id, const Record& r) {
    auto [it, fresh] = kept_.try_emplace(id);
    Kept& k = it->second;
    if (!fresh && *k.record == r) {
      k.seen = build_;
      return k.record;
    }
    // A second, different listing of one id in a rebuild gets its copy; the first one is kept.
    if (!fresh && k.seen == build_) return std::make_shared<const Record>(r);
    k.record = std::make_shared<const Record>(r);
    k.seen = build_;
    return k.record;
  }
  void EndRebuild() {
    std::erase_if(kept_, [this](const auto& e) { return e.second.seen != build_; });
    ++build_;
  }
  size_t size() const { return kept_.size(); }

 private:
  struct Kept {
    std::shared_ptr<const Record> record;
    uint64_t seen = 0;  // the rebuild that last listed it
  };
  // One table updated in place: a rebuild of thousands of unchanged rows neither copies their
  // ids nor builds a second table.
  std::unordered_map<std::string, Kept> kept_;
  uint64_t build_ = 1;
};

}  // namespace app::ui

#endif  // TAMS_APP_UI_LIST_LIST_H_
