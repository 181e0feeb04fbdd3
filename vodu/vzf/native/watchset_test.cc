// The watch-set bookkeeping against a tree of its own: which directories are watched for which
// roots, within the budget, as roots come and go and directories appear and go; the kernel's
// side (the fake's live watches) must always equal what the set believes it holds.
#include "vodu/vzf/native/watchset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vodu::vzf::native {
namespace {

// A file system of paths (directories and files, each on a device) and a kernel that hands out
// watch descriptors up to a limit of its own.
class FakeHost : public WatchSet::Host {
 public:
  // "d:/h/a" a directory, "f:/h/a/x" a file, "m:/h/a/mnt" a directory of another file system.
  explicit FakeHost(const std::vector<std::string>& nodes) {
    for (const std::string& n : nodes) Add(n);
  }
  void Add(const std::string& n) {
    const std::string path = n.substr(2);
    // The first letter gives the kind and the text after the colon the path. 'm' puts the node on
    // device 2 and the others on device 1, which is how Walk recognises a mount point. Adding a
    // path again replaces its node.
    nodes_[path] = WatchSet::Node{n[0] != 'f', n[0] == 'm' ? 2u : 1u};
  }
  void RemoveTree(const std::string& root) {
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      it = PathUnder(it->first, root) ? nodes_.erase(it) : std::next(it);
    }
  }

  int AddWatch(const std::string& dir) override {
    auto it = nodes_.find(dir);
    if (it == nodes_.end()) return -ENOENT;
    if (!it->second.is_dir) return -ENOTDIR;
    // Looked up before the limit is tested, so asking again for a watched directory succeeds even
    // when the fake kernel is full, as inotify itself does for an inode it already watches.
    for (auto& [wd, path] : live_) {
      if (path == dir) return wd;  // the kernel's watch of that inode
    }
    if (live_.size() >= kernel_limit) return -ENOSPC;
    live_[next_] = dir;
    // Numbers are not reused, so a descriptor the set wrongly kept after a drop can't come to mean
    // another directory.
    return next_++;
  }
  void RemoveWatch(int wd) override {
    // Makes bookkeeping errors visible: removing a descriptor twice, or one that KernelDrops
    // already took, erases nothing and fails the running test.
    EXPECT_EQ(live_.erase(wd), 1u) << "removed a watch that is not there: " << wd;
  }
  std::optional<WatchSet::Node> Lstat(const std::string& path) override {
    auto it = nodes_.find(path);
    if (it == nodes_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::vector<WatchSet::Entry>> List(const std::string& dir) override {
    auto it = nodes_.find(dir);
    if (it == nodes_.end() || !it->second.is_dir) return std::nullopt;
    std::vector<WatchSet::Entry> out;
    // The map is ordered by path, so siblings come out in a fixed order. Tests with a tight budget
    // depend on this to know which folders get the last watches: of /h/big, "1" and "2" come
    // before "3".
    for (auto& [path, node] : nodes_) {
      auto [parent, name] = PathSplit(path);
      if (parent == dir && path != dir) out.push_back({name, node.is_dir, node.dev});
    }
    return out;
  }
  void Log(const std::string& line) override { logs.push_back(line); }

  // The kernel drops a watch by itself (its directory was removed): the set hears IN_IGNORED.
  int KernelDrops(const std::string& dir) {
    for (auto& [wd, path] : live_) {
      if (path == dir) {
        const int dropped = wd;  // erasing ends the element that `wd` refers to
        live_.erase(dropped);
        return dropped;
      }
    }
    return -1;
  }
  // Gives -1 when nothing watches `dir`. Real descriptors start at 1, so the tests can use -1 to
  // mean unwatched.
  int WdOf(const std::string& dir) const {
    for (auto& [wd, path] : live_) {
      if (path == dir) return wd;
    }
    return -1;
  }
  std::set<std::string> Live() const {
    std::set<std::string> out;
    for (auto& [wd, path] : live_) out.insert(path);
    return out;
  }

  // Far above the size of the trees used here, so that only the budget binds unless a case lowers
  // it to provoke -ENOSPC.
  size_t kernel_limit = 1 << 20;
  std::vector<std::string> logs;

 private:
  std::map<std::string, WatchSet::Node> nodes_;
  std::map<int, std::string> live_;
  int next_ = 1;
};

// The shapes matter: b and b-x share a prefix without being nested, mnt sits on another device,
// cache serves as an exclusion, and big has three folders with three more below them. Watching
// /h/big whole takes 8 watches: /h, big itself, three children and three grandchildren. Changing a
// node changes the expected sets below.
const std::vector<std::string> kTree = {
    "d:/h",       "d:/h/a",        "d:/h/a/b",     "d:/h/a/c",
    "d:/h/a/c/d", "f:/h/a/x",      "d:/h/a/b-x",   "d:/h/a/b-x/y",
    "m:/h/a/mnt", "d:/h/a/mnt/in", "d:/h/a/cache", "d:/h/a/cache/deep",
    "f:/h/f",     "d:/h/big",      "d:/h/big/1",   "d:/h/big/2",
    "d:/h/big/3", "d:/h/big/1/1",  "d:/h/big/1/2", "d:/h/big/2/1",
};

// Steps of a case run in turn on one WatchSet, so each starts from the watches the one before
// left, and `logs` is a running total rather than the lines of that step.
struct Step {
  std::vector<std::string> roots;
  std::set<std::string> watched;  // exactly these directories
  size_t logs = 0;                // log lines so far
  std::vector<std::string> partial = {};
};

struct Case {
  const char* name;
  size_t budget;
  size_t kernel_limit;
  std::vector<std::string> exclusions;
  std::vector<Step> steps;
};

TEST(WatchSet, RootsComeAndGo) {
  // /h is here only as the parent that reports the name "a". The file x takes no watch, and mnt is
  // left out for its device, so mnt/in is never reached.
  const std::set<std::string> a_tree = {"/h",         "/h/a",       "/h/a/b",
                                        "/h/a/c",     "/h/a/c/d",   "/h/a/b-x",
                                        "/h/a/b-x/y", "/h/a/cache", "/h/a/cache/deep"};
  // In the case with budget 4, /h/a, /h/a/c and /h/a/c/d take three watches and /h the fourth, so
  // /h/big is partial and logged. Dropping /h/a/c frees three, and the repeated walk gives them to
  // big, 1 and 2; folder 3 finds none, but no new line is written. When /h/a/c returns, not even
  // its parent can be watched, which makes the second log line and the second partial root.
  const Case cases[] = {
      {"one tree, its parent, not the other file system",
       100,
       1 << 20,
       {},
       {{{"/h/a"}, a_tree}, {{}, {}}}},
      {"a file is watched through its parent only", 100, 1 << 20, {}, {{{"/h/f"}, {"/h"}}}},
      {"a missing root waits in its parent", 100, 1 << 20, {}, {{{"/h/none"}, {"/h"}}}},
      {"a root under a missing folder has nothing to watch",
       100,
       1 << 20,
       {},
       {{{"/h/none/deeper"}, {}}}},
      {"trailing slashes and duplicates count once",
       100,
       1 << 20,
       {},
       {{{"/h/a/c/", "/h/a/c", "/h/a/c//"}, {"/h/a", "/h/a/c", "/h/a/c/d"}},
        {{"/h/a/c"}, {"/h/a", "/h/a/c", "/h/a/c/d"}}}},
      {"nested roots share watches; each keeps what it needs",
       100,
       1 << 20,
       {},
       {{{"/h/a", "/h/a/c"}, a_tree},
        {{"/h/a/c"}, {"/h/a", "/h/a/c", "/h/a/c/d"}},
        {{"/h/a/c", "/h/a"}, a_tree},
        {{"/h/a"}, a_tree},
        {{}, {}}}},
      {"a sibling with a longer name is not inside the tree",
       100,
       1 << 20,
       {},
       {{{"/h/a/b", "/h/a/b-x"}, {"/h/a", "/h/a/b", "/h/a/b-x", "/h/a/b-x/y"}},
        {{"/h/a/b-x"}, {"/h/a", "/h/a/b-x", "/h/a/b-x/y"}}}},
      {"exclusions are not entered",
       100,
       1 << 20,
       {"/h/a/cache"},
       {{{"/h/a"}, {"/h", "/h/a", "/h/a/b", "/h/a/c", "/h/a/c/d", "/h/a/b-x", "/h/a/b-x/y"}},
        {{"/h/a/cache/deep"}, {}}}},
      {"the budget: upper levels first, said once",
       5,
       1 << 20,
       {},
       {{{"/h/big"}, {"/h", "/h/big", "/h/big/1", "/h/big/2", "/h/big/3"}, 1, {"/h/big"}},
        {{"/h/big"}, {"/h", "/h/big", "/h/big/1", "/h/big/2", "/h/big/3"}, 1, {"/h/big"}}}},
      {"a tree that fits exactly is whole",
       8,
       1 << 20,
       {},
       {{{"/h/big"},
         {"/h", "/h/big", "/h/big/1", "/h/big/2", "/h/big/3", "/h/big/1/1", "/h/big/1/2",
          "/h/big/2/1"}},
        {{}, {}}}},
      {"a later root finds the budget spent, and gets it when the first goes",
       4,
       1 << 20,
       {},
       {{{"/h/a/c"}, {"/h/a", "/h/a/c", "/h/a/c/d"}},
        {{"/h/a/c", "/h/big"}, {"/h/a", "/h/a/c", "/h/a/c/d", "/h"}, 1, {"/h/big"}},
        {{"/h/big"}, {"/h", "/h/big", "/h/big/1", "/h/big/2"}, 1, {"/h/big"}},
        {{"/h/big", "/h/a/c"}, {"/h", "/h/big", "/h/big/1", "/h/big/2"}, 2, {"/h/big", "/h/a/c"}}}},
      {"the kernel's limit counts as the budget",
       100,
       3,
       {},
       {{{"/h/a/c", "/h/big"}, {"/h/a", "/h/a/c", "/h/a/c/d"}, 1, {"/h/big"}}}},
      {"removing a root and adding it back logs again",
       2,
       1 << 20,
       {},
       {{{"/h/big"}, {"/h", "/h/big"}, 1, {"/h/big"}},
        {{}, {}, 1},
        {{"/h/big"}, {"/h", "/h/big"}, 2, {"/h/big"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Host and set are new for each case, so descriptors, log lines and partial marks don't carry
    // over from one case to the next.
    FakeHost host(kTree);
    host.kernel_limit = c.kernel_limit;
    WatchSet set(&host, c.budget, c.exclusions);
    int n = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE("step " + std::to_string(n++));
      set.SetRoots(s.roots);
      // The fake's live watches are checked against the table first, then the set's own count
      // against them, so a watch leaked on either side shows up at the step that caused it.
      EXPECT_EQ(host.Live(), s.watched);
      EXPECT_EQ(set.size(), host.Live().size());
      EXPECT_LE(set.size(), c.budget);
      EXPECT_EQ(host.logs.size(), s.logs) << (host.logs.empty() ? "" : host.logs.back());
      EXPECT_EQ(set.PartialRoots(), s.partial);
    }
  }
}

// A level wider than the budget: the budget is still used up, breadth first, and the folders
// waiting to be watched never outnumber what it could take.
TEST(WatchSet, AWideTreeFillsTheBudget) {
  std::vector<std::string> nodes = {"d:/h", "d:/h/w"};
  for (int i = 0; i < 50; i++) {
    nodes.push_back("d:/h/w/" + std::to_string(i));
    for (int j = 0; j < 50; j++)
      nodes.push_back("d:/h/w/" + std::to_string(i) + "/" + std::to_string(j));
  }
  FakeHost host(nodes);
  // /h takes the first watch, so Walk lets 30 + 1 + 1 = 32 folders wait. /h/w takes the second,
  // and 32 of its 50 children are queued while the other 18 mark the root as partial. The next 28
  // use up the budget, and the following one ends the walk.
  WatchSet set(&host, 30, {});
  set.SetRoots({"/h/w"});
  EXPECT_EQ(set.size(), 30u);
  EXPECT_EQ(host.Live().size(), 30u);
  // /h, /h/w, then 28 of the first level: none of the second.
  for (const std::string& p : host.Live()) {
    // A first-level folder such as /h/w/7 has three slashes and a second-level one has four, so
    // the count tells the levels apart.
    EXPECT_LE(std::count(p.begin(), p.end(), '/'), 3) << p;
  }
  // The root runs short many times in this walk, but its `logged` flag lets one line through.
  EXPECT_EQ(host.logs.size(), 1u);
}

TEST(WatchSet, PartialLogNamesTheRootAndTheBudget) {
  FakeHost host(kTree);
  WatchSet set(&host, 3, {});
  // Three watches go to /h, /h/big and /h/big/1, so /h/big/2 is the first folder refused.
  set.SetRoots({"/h/big"});
  ASSERT_EQ(host.logs.size(), 1u);
  EXPECT_NE(host.logs[0].find("/h/big is watched in part"), std::string::npos) << host.logs[0];
  EXPECT_NE(host.logs[0].find("the 3 the service takes"), std::string::npos) << host.logs[0];
}

TEST(WatchSet, WhatAWatchReports) {
  FakeHost host(kTree);
  WatchSet set(&host, 100, {});
  set.SetRoots({"/h/a/c", "/h/f"});
  const WatchSet::Watch* parent = set.Find(host.WdOf("/h"));
  ASSERT_NE(parent, nullptr);
  // Both parents are watched for a name alone: /h for "f" and /h/a for "c". An empty `trees` tells
  // the reader of events to heed just those names.
  EXPECT_FALSE(parent->tree());
  EXPECT_EQ(parent->names, (std::set<std::string>{"f"}));
  const WatchSet::Watch* a = set.Find(host.WdOf("/h/a"));
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(a->tree());
  EXPECT_EQ(a->names, (std::set<std::string>{"c"}));
  const WatchSet::Watch* d = set.Find(host.WdOf("/h/a/c/d"));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->trees, (std::set<std::string>{"/h/a/c"}));
  EXPECT_EQ(d->path, "/h/a/c/d");
  EXPECT_EQ(set.Find(12345), nullptr);
  EXPECT_TRUE(set.IsRoot("/h/f"));
  EXPECT_FALSE(set.IsRoot("/h/a"));
}

TEST(WatchSet, DirectoriesAppearAndGo) {
  FakeHost host(kTree);
  WatchSet set(&host, 100, {});
  set.SetRoots({"/h/a", "/h/a/c", "/h/new"});
  // Nine at this point: /h and the eight directories in the tree of /h/a. The missing /h/new adds
  // none, because /h is already watched as the parent of /h/a.
  const size_t before = set.size();
  struct Change {
    const char* name;
    std::vector<std::string> add;  // nodes made before the event
    std::string parent;            // the watched directory that reports it
    std::string dir;
    std::vector<std::string> found;  // entries reported as found in it
    std::set<std::string> trees;     // the new directory's roots
  } changes[] = {
      {"a folder with content moves in",
       {"d:/h/a/c/m", "d:/h/a/c/m/n", "f:/h/a/c/m/n/z"},
       "/h/a/c",
       "/h/a/c/m",
       {"/h/a/c/m/n", "/h/a/c/m/n/z"},
       {"/h/a", "/h/a/c"}},
      {"a missing root appears",
       {"d:/h/new", "f:/h/new/q"},
       "/h",
       "/h/new",
       {"/h/new/q"},
       {"/h/new"}},
  };
  for (const Change& ch : changes) {
    SCOPED_TRACE(ch.name);
    // The nodes exist before the event is delivered, as when a filled folder is moved in, so the
    // content can be learned only from the walk's `found` calls.
    for (const std::string& n : ch.add) host.Add(n);
    std::vector<std::string> found;
    set.DirAppeared(host.WdOf(ch.parent), ch.dir,
                    [&](const std::string& p) { found.push_back(p); });
    // The directory itself is not among the entries, since the caller already knows it. They come
    // level by level: m/n, then m/n/z.
    EXPECT_EQ(found, ch.found);
    const WatchSet::Watch* w = set.Find(host.WdOf(ch.dir));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->trees, ch.trees);
  }
  // The three are /h/a/c/m, /h/a/c/m/n and /h/new; the files z and q take no watch.
  EXPECT_EQ(set.size(), before + 3);
  EXPECT_EQ(set.size(), host.Live().size());
  // A folder in an unwatched place (the parent watches names only) is not taken up.
  host.Add("d:/h/other");
  // The watch of /h has names but no trees, and /h/other is no root, so DirAppeared returns
  // without walking.
  set.DirAppeared(host.WdOf("/h"), "/h/other", [](const std::string&) {});
  EXPECT_EQ(host.WdOf("/h/other"), -1);
  // A folder goes: its watches and those below go, a sibling whose name begins alike stays.
  set.DirGone("/h/a/b");
  EXPECT_EQ(host.WdOf("/h/a/b"), -1);
  // "/h/a/b-x" begins with "/h/a/b" and so lies in the range Subtree scans; the PathUnder test
  // there is what spares it.
  EXPECT_NE(host.WdOf("/h/a/b-x"), -1);
  EXPECT_NE(host.WdOf("/h/a/b-x/y"), -1);
  set.DirGone("/h/a/c/m");
  EXPECT_EQ(host.WdOf("/h/a/c/m"), -1);
  EXPECT_EQ(host.WdOf("/h/a/c/m/n"), -1);
  EXPECT_EQ(set.size(), host.Live().size());
  // The kernel drops a watch by itself: the set forgets it without removing it again.
  const int wd = host.KernelDrops("/h/a/c/d");
  // Had the set called RemoveWatch here, the fake would fail the test, since the descriptor is
  // already gone on its side.
  set.Ignored(wd);
  EXPECT_EQ(set.Find(wd), nullptr);
  EXPECT_EQ(set.size(), host.Live().size());
  // After lost events a rescan finds what appeared meanwhile and what was dropped.
  host.Add("d:/h/a/late");
  set.Rescan();
  EXPECT_NE(host.WdOf("/h/a/late"), -1);
  EXPECT_NE(host.WdOf("/h/a/c/d"), -1);
  // DirGone told only the set; the fake still holds the node /h/a/b, so the rescan rightly watches
  // it again.
  EXPECT_NE(host.WdOf("/h/a/b"), -1);
  EXPECT_EQ(set.size(), host.Live().size());
  set.SetRoots({});
  EXPECT_EQ(host.Live(), std::set<std::string>{});
  EXPECT_EQ(set.size(), 0u);
}

TEST(WatchSet, DirectoriesThatAppearRespectTheBudget) {
  FakeHost host(kTree);
  WatchSet set(&host, 4, {});
  // Three of the four watches are used, which leaves one for whatever appears later.
  set.SetRoots({"/h/a/c"});  // /h/a, /h/a/c, /h/a/c/d
  ASSERT_EQ(set.size(), 3u);
  host.Add("d:/h/a/c/m");
  host.Add("d:/h/a/c/m/n");
  std::vector<std::string> found;
  set.DirAppeared(host.WdOf("/h/a/c"), "/h/a/c/m",
                  [&](const std::string& p) { found.push_back(p); });
  EXPECT_NE(host.WdOf("/h/a/c/m"), -1);
  EXPECT_EQ(host.WdOf("/h/a/c/m/n"), -1);
  EXPECT_EQ(set.size(), 4u);
  // m takes the last watch and is listed, so m/n is reported even though its own watch is then
  // refused. An entry is passed to `found` before the walk tries to watch it.
  EXPECT_EQ(found, std::vector<std::string>{"/h/a/c/m/n"});
  EXPECT_EQ(set.PartialRoots(), std::vector<std::string>{"/h/a/c"});
  EXPECT_EQ(host.logs.size(), 1u);
}

// The rows sit on the edges: 128 / 8 = 16 is all reserved, and 136 / 8 = 17 leaves 1. 524288 gives
// 65536 - 16 = 65520, just short of the cap, while 524416 gives 65552 - 16 = 65536 and reaches it
// exactly. 206309 shows the division rounding down, to 25788, before 16 is taken off.
TEST(WatchSet, BudgetFromTheUsersLimit) {
  const struct {
    size_t limit;
    size_t budget;
  } rows[] = {
      {0, 0},          {100, 0},        {128, 0},        {136, 1},          {8192, 1008},
      {206309, 25772}, {524288, 65520}, {524416, 65536}, {10000000, 65536},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.limit);
    EXPECT_EQ(WatchBudgetFor(r.limit), r.budget);
  }
}

// The false rows hold the traps: a longer name that shares the prefix ("/ab", "/a-b"), the empty
// path under "/", and the empty root, which contains nothing.
TEST(WatchSet, PathHelpers) {
  const struct {
    const char* path;
    const char* root;
    bool under;
  } rows[] = {
      {"/a/b", "/a", true}, {"/a", "/a", true}, {"/ab", "/a", false}, {"/a-b", "/a", false},
      {"/a", "/", true},    {"", "/", false},   {"/a", "", false},    {"/a/b/c", "/a/b", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.path) + " under " + r.root);
    EXPECT_EQ(PathUnder(r.path, r.root), r.under);
  }
  EXPECT_EQ(PathSplit("/a/b"), (std::pair<std::string, std::string>{"/a", "b"}));
  EXPECT_EQ(PathSplit("/a"), (std::pair<std::string, std::string>{"/", "a"}));
  EXPECT_EQ(PathSplit("/"), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(PathJoin("/", "a"), "/a");
  EXPECT_EQ(PathClean("/a//"), "/a");
  EXPECT_EQ(PathClean("/"), "/");
}

}  // namespace
}  // namespace vodu::vzf::native
