// File: app/docker/pagekit/pagekit.h
//
// What the Docker pages share as plain data: the empty state shown instead of a list, a
// context-menu line, and the rule for what a row's action acts on.
//
//   if (shown.empty()) page.empty = query.empty() ? EmptyState{"No Images", "doc.zipper", {}}
//                                                 : NoResultsState();
//   std::vector<std::string> targets = ActionTargets(row.id, listSelection);
//
// Thread safety: pure functions and values.
#ifndef TAMS_APP_DOCKER_PAGEKIT_PAGEKIT_H_
#define TAMS_APP_DOCKER_PAGEKIT_PAGEKIT_H_

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace app::docker {

// The centred page shown instead of the list.
struct EmptyState {
  std::string title;
  std::string systemImage;
  std::optional<std::string> description;
  bool operator==(const EmptyState&) const = default;
};

// A search that left nothing: "No Results".
EmptyState NoResultsState();

// A line of a row's context menu; a default-made one (empty title) is a divider.
template <class Action>
struct MenuItem {
  std::string title;
  std::string systemImage;  // empty: text only
  Action action{};
  bool enabled = true;
  bool divider() const { return title.empty(); }
  bool operator==(const MenuItem&) const = default;
};

// What an action started from a row acts on: the list's selection when it holds the row, else
// the row alone.
std::vector<std::string> ActionTargets(const std::string& row,
                                       const std::set<std::string>& selection);

}  // namespace app::docker

#endif  // TAMS_APP_DOCKER_PAGEKIT_PAGEKIT_H_
