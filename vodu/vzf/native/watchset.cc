/*
 * Keeps two indexes in step, by_wd_ from descriptor to Watch and by_path_ from path to descriptor,
 * while roots and directories come and go. SetRoots, DirAppeared and Rescan lead to Walk, which
 * gets a watch for each directory from Ensure, where the budget is checked and the host is asked
 * for a descriptor. RemoveRoot and DirGone pick descriptors with Subtree and give them back
 * through Drop. When a root goes, a watch survives only if its trees or names still hold another
 * root. A path must enter or leave both maps together, since each lookup in one is followed into
 * the other.
 */
#include "vodu/vzf/native/watchset.h"

#include <algorithm>
#include <cerrno>
#include <deque>

namespace vodu::vzf::native {

bool PathUnder(const std::string& path, const std::string& root) {
  if (root.empty()) return false;
  // The general test below fails for "/": with path "/a" the character after the root is 'a', not
  // a slash.
  if (root == "/") return !path.empty() && path[0] == '/';
  // The character after the prefix decides: "/a/b" is under "/a", but "/ab" is not, because 'b'
  // stands where the slash must be. A path shorter than the root already fails the compare, so the
  // index stays in range.
  return path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

std::string PathJoin(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::pair<std::string, std::string> PathSplit(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || path == "/") return {"", ""};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string PathClean(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

size_t WatchBudgetFor(size_t max_user_watches) {
  const size_t eighth = max_user_watches / 8;
  // The subtraction is guarded because size_t would wrap: a limit of 100 gives an eighth of 12,
  // less than 16, so the budget is 0. A limit of 8192 gives 1024 - 16 = 1008.
  return std::min(eighth > kOtherWatches ? eighth - kOtherWatches : 0, kMaxStreamWatches);
}

WatchSet::WatchSet(Host* host, size_t budget, std::vector<std::string> exclusions)
    : host_(host), budget_(budget), exclusions_(std::move(exclusions)) {}

bool WatchSet::Excluded(const std::string& path) const {
  for (const std::string& e : exclusions_) {
    if (PathUnder(path, e)) return true;
  }
  return false;
}

void WatchSet::SetRoots(const std::vector<std::string>& paths) {
  std::vector<std::string> wanted;
  std::set<std::string> seen;
  for (const std::string& p : paths) {
    std::string c = PathClean(p);
    // Relative and empty paths are dropped silently, and "/h/a/c/" after "/h/a/c" counts as a
    // duplicate because both were cleaned first.
    if (c.empty() || c[0] != '/' || !seen.insert(c).second) continue;
    wanted.push_back(std::move(c));
  }
  bool removed = false;
  // Iterates over a copy: RemoveRoot erases from order_, and its argument must outlive that erase.
  for (const std::string& r : std::vector<std::string>(order_)) {
    if (!seen.count(r)) {
      RemoveRoot(r);
      removed = true;
    }
  }
  if (removed) {
    // Watches were given back: the trees that did not fit get another walk, before new roots.
    for (const std::string& r : order_) {
      Root& info = roots_[r];
      if (!info.partial) continue;
      // Cleared before the walk, which sets it again if the tree still does not fit. `logged`
      // stays set, so no second line is written.
      info.partial = false;
      Walk({r}, r, nullptr);
    }
  }
  for (const std::string& r : wanted) {
    if (!roots_.count(r)) AddRoot(r);
  }
}

std::vector<std::string> WatchSet::Roots() const { return order_; }

std::vector<std::string> WatchSet::PartialRoots() const {
  std::vector<std::string> out;
  for (const std::string& r : order_) {
    if (roots_.at(r).partial) out.push_back(r);
  }
  return out;
}

const WatchSet::Watch* WatchSet::Find(int wd) const {
  auto it = by_wd_.find(wd);
  return it == by_wd_.end() ? nullptr : &it->second;
}

void WatchSet::AddRoot(const std::string& root) {
  roots_.emplace(root, Root{});
  order_.push_back(root);
  if (Excluded(root)) return;
  auto [parent, name] = PathSplit(root);
  if (!parent.empty() && !Excluded(parent)) {
    // The parent takes its watch before the tree does, so a missing root or a plain file is still
    // noticed through its name. Passing {root} marks this root partial if there is no watch left
    // for the parent.
    if (Watch* w = Ensure(parent, {root})) w->names.insert(name);
  }
  Walk({root}, root, nullptr);
}

void WatchSet::RemoveRoot(const std::string& root) {
  roots_.erase(root);
  order_.erase(std::find(order_.begin(), order_.end(), root));
  std::vector<int> unused;
  for (int wd : Subtree(root)) {
    Watch& w = by_wd_.at(wd);
    w.trees.erase(root);
    // With roots "/h/a" and "/h/a/c", removing "/h/a" keeps the watch of /h/a, whose names still
    // hold "c", and that of /h/a/c, whose trees still hold itself.
    if (w.trees.empty() && w.names.empty()) unused.push_back(wd);
  }
  auto [parent, name] = PathSplit(root);
  if (auto p = by_path_.find(parent); p != by_path_.end()) {
    Watch& w = by_wd_.at(p->second);
    w.names.erase(name);
    if (w.trees.empty() && w.names.empty()) unused.push_back(p->second);
  }
  for (int wd : unused) {
    if (by_wd_.count(wd)) Drop(wd);
  }
}

void WatchSet::Walk(const std::set<std::string>& roots, const std::string& top,
                    const std::function<void(const std::string&)>* found) {
  if (Excluded(top)) return;
  std::optional<Node> top_node = host_->Lstat(top);
  if (!top_node || !top_node->is_dir) return;
  // The directories waiting to be watched: never more than the budget could take.
  const size_t max_pending = budget_ + by_wd_.size() + 1;
  std::deque<std::string> todo{top};
  while (!todo.empty()) {
    std::string dir = std::move(todo.front());
    todo.pop_front();
    if (Excluded(dir)) continue;
    bool out_of_watches = false;
    Watch* w = Ensure(dir, roots, &out_of_watches);
    if (out_of_watches) return;
    if (!w) continue;
    w->trees.insert(roots.begin(), roots.end());
    // Listed after the watch stands: an entry made in between shows up in the listing or as an
    // event, whereas the reverse order could miss it.
    std::optional<std::vector<Entry>> entries = host_->List(dir);
    if (!entries) continue;
    for (Entry& e : *entries) {
      std::string child = PathJoin(dir, e.name);
      if (found) (*found)(child);
      // Another file system mounted here is not the tree's.
      if (!e.is_dir || e.dev != top_node->dev) continue;
      if (todo.size() >= max_pending) {
        // More folders wait than the budget could take: the rest are not watched.
        OutOfWatches(roots);
        continue;
      }
      todo.push_back(std::move(child));
    }
  }
}

// References into an unordered_map survive rehashing, so the returned pointer holds until that
// descriptor is erased. A directory that is already watched costs nothing, even when the budget is
// spent.
WatchSet::Watch* WatchSet::Ensure(const std::string& dir, const std::set<std::string>& roots,
                                  bool* out_of_watches) {
  if (auto it = by_path_.find(dir); it != by_path_.end()) return &by_wd_.at(it->second);
  if (by_wd_.size() >= budget_) {
    OutOfWatches(roots);
    if (out_of_watches) *out_of_watches = true;
    return nullptr;
  }
  const int wd = host_->AddWatch(dir);
  if (wd < 0) {
    if (wd == -ENOSPC) {
      // The user's other programs hold the rest of the kernel's limit.
      OutOfWatches(roots);
      if (out_of_watches) *out_of_watches = true;
    }
    return nullptr;
  }
  Watch& w = by_wd_[wd];
  if (!w.path.empty()) {
    // The same directory under another name (moved, or reached twice): the newer name.
    by_path_.erase(w.path);
  }
  w.path = dir;
  by_path_[dir] = wd;
  return &w;
}

void WatchSet::OutOfWatches(const std::set<std::string>& roots) {
  for (const std::string& r : roots) {
    auto it = roots_.find(r);
    if (it == roots_.end()) continue;
    it->second.partial = true;
    // The flag lives in the Root entry, which RemoveRoot erases, so a root that is removed and
    // added again is logged anew.
    if (it->second.logged) continue;
    it->second.logged = true;
    host_->Log("file events: " + r + " is watched in part: its folders need more inotify watches " +
               "than the " + std::to_string(budget_) +
               " the service takes (an eighth of fs.inotify.max_user_watches), or the user's " +
               "limit is reached; changes in the folders beyond give no events");
  }
}

void WatchSet::DirAppeared(int parent_wd, const std::string& path,
                           const std::function<void(const std::string&)>& found) {
  std::set<std::string> roots;
  // A parent watched for names alone has empty trees, so a new directory in it is taken up only if
  // it is a root itself.
  if (const Watch* p = Find(parent_wd)) roots = p->trees;
  if (IsRoot(path)) roots.insert(path);
  if (roots.empty()) return;
  Walk(roots, path, &found);
}

void WatchSet::DirGone(const std::string& path) {
  for (int wd : Subtree(path)) Drop(wd);
}

void WatchSet::Ignored(int wd) {
  auto it = by_wd_.find(wd);
  if (it == by_wd_.end()) return;
  auto p = by_path_.find(it->second.path);
  // Unlike Drop, this does not call RemoveWatch, since the kernel has already given up the
  // descriptor.
  if (p != by_path_.end() && p->second == wd) by_path_.erase(p);
  by_wd_.erase(it);
}

void WatchSet::Rescan() {
  for (const std::string& r : std::vector<std::string>(order_)) {
    if (Excluded(r)) continue;
    auto [parent, name] = PathSplit(r);
    if (!parent.empty() && !Excluded(parent)) {
      // The parent's own watch may have been dropped too, or the parent may have been missing when
      // the root was added.
      if (Watch* w = Ensure(parent, {r})) w->names.insert(name);
    }
    Walk({r}, r, nullptr);
  }
}

// Returns descriptors by value, so callers can drop watches, and thereby erase from by_path_,
// while looping over the result.
std::vector<int> WatchSet::Subtree(const std::string& prefix) const {
  // The paths that begin with `prefix` are one range of the ordered map; those under it are
  // among them ("/a/b-c" sorts between "/a/b" and "/a/b/c").
  std::vector<int> out;
  for (auto it = by_path_.lower_bound(prefix);
       it != by_path_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    if (PathUnder(it->first, prefix)) out.push_back(it->second);
  }
  return out;
}

void WatchSet::Drop(int wd) {
  auto it = by_wd_.find(wd);
  if (it == by_wd_.end()) return;
  host_->RemoveWatch(wd);
  auto p = by_path_.find(it->second.path);
  if (p != by_path_.end() && p->second == wd) by_path_.erase(p);
  by_wd_.erase(it);
}

}  // namespace vodu::vzf::native
