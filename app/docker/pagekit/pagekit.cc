/*
 * Supplies the shared no-results page and picks an action's targets; a selection is returned in
 * the set's sorted order.
 */
#include "app/docker/pagekit/pagekit.h"

namespace app::docker {

EmptyState NoResultsState() {
  return {"No Results", "magnifyingglass", "Check the spelling or try a new search."};
}

std::vector<std::string> ActionTargets(const std::string& row,
                                       const std::set<std::string>& selection) {
  if (selection.count(row) > 0) return {selection.begin(), selection.end()};
  return {row};
}

}  // namespace app::docker
