/*
 * Keeps the outline's nodes across rebuilds and answers a view's questions about them: visible
 * rows, selected ids, what to reselect, and type-to-select. During a rebuild the tree takes nodes
 * by title or id, stamping each with the current build_ number; Evict then drops those with an
 * older stamp. The free functions only read the tree and leave expansion and visibility to the
 * caller's callbacks.
 */
#include "app/ui/list/list.h"

namespace app::ui {

AKNode* AKTree::SectionNode(const std::string& title) {
  // Inserts an empty slot for a new title, which the branch below fills.
  auto& slot = sections_[title];
  if (!slot) {
    slot = std::make_unique<AKNode>();
    slot->type = AKNodeType::section;
    slot->id = title;
    slot->text = title;
    created_++;
  } else if (slot->seen == build_) {
    return nullptr;
  }
  slot->seen = build_;
  return slot.get();
}

AKNode* AKTree::TakeItemNode(std::string id) {
  // The lookup copies id into the map's key, so it has to come before id is moved into the node.
  auto& slot = items_[id];
  if (!slot) {
    slot = std::make_unique<AKNode>();
    slot->type = AKNodeType::item;
    slot->id = std::move(id);
    created_++;
  } else if (slot->seen == build_) {
    // The same id twice in one rebuild: the first place keeps the node.
    return nullptr;
  }
  slot->seen = build_;
  return slot.get();
}

void AKTree::Evict() {
  // Each node remembers the rebuild that last met it, so eviction is one pass over the cache
  // (a list of visited ids searched per key would be quadratic in the list's length).
  std::erase_if(items_, [this](const auto& e) { return e.second->seen != build_; });
  // This destroys nodes, so pointers to evicted ones dangle after a rebuild; ids remain usable
  // through FindItem.
  std::erase_if(sections_, [this](const auto& e) { return e.second->seen != build_; });
}

AKNode* AKTree::FindItem(std::string_view id) const {
  auto it = items_.find(std::string(id));
  return it == items_.end() ? nullptr : it->second.get();
}

namespace {

void AppendRows(const AKNode* n, const std::function<bool(const AKNode*)>& isExpanded,
                std::vector<const AKNode*>& out) {
  out.push_back(n);
  // isExpanded is asked only about nodes with children. A collapsed node hides its whole subtree,
  // even if nodes inside it are expanded.
  if (n->expandable() && isExpanded(n)) {
    for (const AKNode* c : n->children) AppendRows(c, isExpanded, out);
  }
}

// Changes A to Z only, whatever the locale, so bytes of non-ASCII letters have to match exactly.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWith(std::string_view text, std::string_view prefix) {
  if (prefix.size() > text.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<const AKNode*> VisibleRows(const AKTree& tree,
                                       const std::function<bool(const AKNode*)>& isExpanded) {
  std::vector<const AKNode*> out;
  for (const AKNode* n : tree.roots()) AppendRows(n, isExpanded, out);
  return out;
}

std::set<std::string> SelectionIds(const std::vector<const AKNode*>& nodes) {
  std::set<std::string> out;
  for (const AKNode* n : nodes) {
    if (n && n->type == AKNodeType::item) out.insert(n->id);
  }
  return out;
}

RestorePlan PlanRestore(const AKTree& tree, const std::vector<std::string>& selectedIds,
                        const std::function<bool(const AKNode*)>& isShown,
                        const std::function<bool(const AKNode*)>& isVisible) {
  RestorePlan plan;
  for (const std::string& id : selectedIds) {
    const AKNode* n = tree.FindItem(id);
    // Ids that were evicted or have no row are dropped.
    if (n && isShown(n)) plan.select.push_back(n);
  }
  if (plan.select.empty()) return plan;
  for (const AKNode* n : plan.select) {
    // One visible row is enough to leave the scroll position alone.
    if (isVisible(n)) return plan;
  }
  plan.scrollTo = plan.select.front();
  return plan;
}

const AKNode* TypeSelect(const std::vector<const AKNode*>& rows, const AKNode* from,
                         std::string_view prefix, bool includeFrom) {
  if (rows.empty() || prefix.empty()) return nullptr;
  // Stays 0 when `from` is null or not among the rows.
  size_t start = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] == from) {
      start = includeFrom ? i : i + 1;
      break;
    }
  }
  for (size_t k = 0; k < rows.size(); ++k) {
    // With 4 rows and `from` at 3, excluded, start is 4 and the order is 0, 1, 2, 3: the search
    // wraps and tries `from` itself last.
    const AKNode* n = rows[(start + k) % rows.size()];
    if (n->type == AKNodeType::item && StartsWith(n->text, prefix)) return n;
  }
  return nullptr;
}

}  // namespace app::ui
