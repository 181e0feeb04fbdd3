// File: vodu/vzf/native/watchset.h
//
// `WatchSet`: which directories an inotify stream watches for a set of root paths, within a
// budget of watches. The kernel and the file system are reached through `WatchSet::Host`, so that
// the bookkeeping runs in tests against a tree of its own.
//
// A root is watched through its parent directory (for its own creation, removal, renaming and
// changes: the parent's watch reports only the roots' names) and, when it is a directory,
// through one watch per directory of its tree on the root's file system, outside the exclusions.
// One directory has one watch however many roots cover it (nested roots, a root's parent inside
// another root's tree); a watch goes when the last root that needs it goes.
//
// The budget bounds the watches of the whole set. Trees are walked breadth first, so that a tree
// larger than what is left of the budget has its upper levels watched; its deeper directories
// give no events, which is said once per root (one log line) for as long as the root stays in
// the set. Directories that appear later inside a watched tree are watched (budget permitting)
// with the roots of their parent; the watches of directories that go away or move away are
// dropped.
//
//   WatchSet set(&host, /*budget=*/1000, /*exclusions=*/{});
//   set.SetRoots({"/home/u/app", "/home/u/notes.txt"});
//   const WatchSet::Watch* w = set.Find(wd);   // for each kernel event
//   set.SetRoots({});                          // every watch goes
//
// Thread safety: none; the owner serialises all calls (the stream's lock).
#ifndef TAMS_VODU_VZF_NATIVE_WATCHSET_H_
#define TAMS_VODU_VZF_NATIVE_WATCHSET_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vodu::vzf::native {

// True when `path` is `root` or lies beneath it.
bool PathUnder(const std::string& path, const std::string& root);
// `dir` + "/" + `name` ("/" + name for the root directory).
std::string PathJoin(const std::string& dir, const std::string& name);
// "/a/b" -> {"/a", "b"}; "/a" -> {"/", "a"}; "/" and relative paths -> {"", ""}.
std::pair<std::string, std::string> PathSplit(const std::string& path);
// `path` without trailing slashes ("/" stays).
std::string PathClean(std::string path);

// The watches an inotify stream of this process may take, given the user's limit
// (fs.inotify.max_user_watches, shared by all of the user's programs): an eighth of it, less what
// the service's other watchers use (kOtherWatches), and at most kMaxStreamWatches.
inline constexpr size_t kOtherWatches = 16;
inline constexpr size_t kMaxStreamWatches = 65536;
size_t WatchBudgetFor(size_t max_user_watches);

class WatchSet {
 public:
  struct Node {
    bool is_dir = false;
    uint64_t dev = 0;
  };
  struct Entry {
    std::string name;
    bool is_dir = false;
    uint64_t dev = 0;
  };
  class Host {
   public:
    virtual ~Host() = default;
    // A new or existing watch descriptor of `dir` (>= 0), or -errno.
    virtual int AddWatch(const std::string& dir) = 0;
    virtual void RemoveWatch(int wd) = 0;
    // `path` itself (links not followed); nullopt when it cannot be examined.
    virtual std::optional<Node> Lstat(const std::string& path) = 0;
    // The entries of directory `dir` but "." and ".."; nullopt when it cannot be read.
    virtual std::optional<std::vector<Entry>> List(const std::string& dir) = 0;
    virtual void Log(const std::string& line) = 0;
  };

  struct Watch {
    std::string path;
    std::set<std::string> trees;  // the roots whose tree holds this directory
    std::set<std::string> names;  // the names in it that are roots
    bool tree() const { return !trees.empty(); }
  };

  // `host` must outlive the set. Exclusions are cleaned paths; nothing under them is watched.
  WatchSet(Host* host, size_t budget, std::vector<std::string> exclusions);
  WatchSet(const WatchSet&) = delete;
  WatchSet& operator=(const WatchSet&) = delete;

  // Makes the roots those of `paths` (cleaned; duplicates count once): the watches of roots that
  // are no longer listed go first, then the new roots are walked (their existing entries are not
  // reported).
  void SetRoots(const std::vector<std::string>& paths);
  // The roots in order.
  std::vector<std::string> Roots() const;
  bool IsRoot(const std::string& path) const { return roots_.count(path) > 0; }

  // What `wd` watches; nullptr when it is none of the set's.
  const Watch* Find(int wd) const;

  // A directory appeared at `path` (created in, or moved into, the directory of `parent_wd`):
  // it and the directories below it are watched for the trees of its parent (and for `path`
  // itself when it is a root). `found` receives the path of every entry found in it, which
  // may have been made before its watch stood.
  void DirAppeared(int parent_wd, const std::string& path,
                   const std::function<void(const std::string&)>& found);
  // The directory at `path` went away (removed, or moved out): the watches of it and of the
  // directories below it go.
  void DirGone(const std::string& path);
  // The kernel dropped `wd` (IN_IGNORED).
  void Ignored(int wd);
  // The kernel lost events: every root is walked again, and directories that are not watched
  // yet are.
  void Rescan();

  size_t size() const { return by_wd_.size(); }
  size_t budget() const { return budget_; }
  // The roots whose trees are watched in part (said in the log).
  std::vector<std::string> PartialRoots() const;

 private:
  struct Root {
    bool partial = false;  // the last walk of its tree ran out of watches
    bool logged = false;   // that was said (once while the root is in the set)
  };

  bool Excluded(const std::string& path) const;
  void AddRoot(const std::string& root);
  void RemoveRoot(const std::string& root);
  // Watches the directories of the tree under `top` for `roots`, breadth first.
  void Walk(const std::set<std::string>& roots, const std::string& top,
            const std::function<void(const std::string&)>* found);
  // The watch of `dir`, made when missing; nullptr when `dir` cannot be watched, and then
  // `*out_of_watches` (when given) says whether it was for want of watches, which `roots` are
  // marked (and told) for.
  Watch* Ensure(const std::string& dir, const std::set<std::string>& roots,
                bool* out_of_watches = nullptr);
  void OutOfWatches(const std::set<std::string>& roots);
  // The watched paths that begin with `prefix` and lie under it.
  std::vector<int> Subtree(const std::string& prefix) const;
  void Drop(int wd);

  Host* const host_;
  const size_t budget_;
  const std::vector<std::string> exclusions_;
  std::unordered_map<std::string, Root> roots_;
  std::vector<std::string> order_;  // the roots in the order they came
  std::unordered_map<int, Watch> by_wd_;
  std::map<std::string, int> by_path_;  // ordered: a tree is one range of it
};

}  // namespace vodu::vzf::native

#endif  // TAMS_VODU_VZF_NATIVE_WATCHSET_H_
