// A home tree of 200,000 folders under the service's own file-event entries, started as the
// service starts them (the whole-disk stream, then the watched-path notifier with the folders
// that containers bind): the process's inotify watches stay within an eighth of the user's
// limit; a bound folder reports its changes and the rest of the home tree does not; a bound
// tree larger than the budget is watched in part, its upper folders still report, and that is
// said once; the watches go back when a bound folder goes. CTest runs it as it is and, as root,
// once more without capabilities (no fanotify: the whole-disk stream is off).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "platform/vz/syslog.h"
#include "vodu/vzf/bridge/bridge.h"
#include "vodu/vzf/bridge/callbacks.h"
#include "vodu/vzf/native/fsevents.h"
#include "vodu/vzf/native/fsevents_testutil.h"
#include "vodu/vzf/native/watchset.h"

namespace vodu::vzf::native {
namespace {

using namespace std::chrono_literals;

constexpr int kTop = 200;
constexpr int kPerTop = 1000;  // kTop * kPerTop folders below the top level

size_t UserWatchLimit() {
  size_t v = 0;
  if (FILE* f = fopen("/proc/sys/fs/inotify/max_user_watches", "re")) {
    if (fscanf(f, "%zu", &v) != 1) v = 0;
    fclose(f);
  }
  return v;
}

// The inotify watches this process holds, from the kernel's own account (/proc/self/fdinfo).
size_t ProcessInotifyWatches() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fdinfo");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string p = std::string("/proc/self/fdinfo/") + e->d_name;
    FILE* f = fopen(p.c_str(), "re");
    if (!f) continue;
    char line[512];
    while (fgets(line, sizeof line, f)) {
      if (strncmp(line, "inotify wd:", 11) == 0) n++;
    }
    fclose(f);
  }
  closedir(d);
  return n;
}

// A folder for the tree: tmpfs where it is writable (folders there cost no disk blocks).
std::string Scratch() {
  const char* tmpdir = getenv("TMPDIR");
  for (const char* base : {"/dev/shm", tmpdir, "/tmp"}) {
    if (!base || access(base, W_OK) != 0) continue;
    std::string t = std::string(base) + "/tams-fsbudget-XXXXXX";
    if (mkdtemp(t.data())) return t;
  }
  return "";
}

// The batches that reach the service's queue, decoded, as the forwarder would take them.
class Receiver {
 public:
  Receiver() {
    thread_ = std::thread([this] {
      bridge::FseventsReceiver receiving;
      while (std::optional<std::string> m = bridge::SwextFseventsKrpcEventsChan().Receive()) {
        if (m->empty()) break;  // the test's own wake-up
        auto d = testing::DecodeMessage(*m);
        std::lock_guard<std::mutex> l(mu_);
        if (!d) bad_++;
        for (const auto& e : d ? *d : std::vector<testing::DecodedEntry>{}) paths_.insert(e.path);
        cv_.notify_all();
      }
    });
  }
  ~Receiver() {
    (void)bridge::SwextFseventsKrpcEventsChan().Send(std::string());
    thread_.join();
  }
  bool WaitFor(const std::string& guest_path, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] { return paths_.count(guest_path) > 0; });
  }
  bool Seen(const std::string& guest_path) {
    std::lock_guard<std::mutex> l(mu_);
    return paths_.count(guest_path) > 0;
  }
  int Bad() {
    std::lock_guard<std::mutex> l(mu_);
    return bad_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> paths_;
  int bad_ = 0;
  std::thread thread_;
};

bool Update(void* notifier, const std::vector<std::string>& paths) {
  std::vector<const char*> c;
  for (const std::string& p : paths) c.push_back(p.c_str());
  GResultErr r =
      swext_fsevents_VmNotifier_updatePaths(notifier, c.data(), static_cast<int32_t>(c.size()));
  const bool ok = r.err == nullptr;
  free(r.err);
  return ok;
}

TEST(FileEventBudget, HomeTreeOf200000Folders) {
  const size_t limit = UserWatchLimit();
  ASSERT_GT(limit, 0u) << "no /proc/sys/fs/inotify/max_user_watches";
  const size_t budget = WatchBudgetFor(limit);
  if (budget < 16) GTEST_SKIP() << "fs.inotify.max_user_watches is " << limit;
  const std::string base = Scratch();
  ASSERT_FALSE(base.empty());
  const std::string home = base + "/home";
  const std::string app = home + "/app";
  const std::string tree = home + "/tree";
  ASSERT_TRUE(testing::Sh("mkdir -p " + app + "/src/lib " + tree));
  size_t folders = 3;
  for (int i = 0; i < kTop; i++) {
    const std::string top = tree + "/a" + std::to_string(i);
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0) << top << ": " << strerror(errno);
    folders++;
    for (int j = 0; j < kPerTop; j++) {
      const std::string d = top + "/b" + std::to_string(j);
      ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d << ": " << strerror(errno);
      folders++;
    }
  }
  ASSERT_GE(folders, 200000u);
  ASSERT_GT(folders, budget);  // the tree is larger than the budget on any limit of today
  setenv("HOME", home.c_str(), 1);

  std::mutex log_mu;
  std::vector<std::string> logs;
  platform::vz::SetSystemLogHookForTesting([&](std::string_view line) {
    std::lock_guard<std::mutex> l(log_mu);
    logs.emplace_back(line);
  });
  auto partial_lines = [&](const std::string& root) {
    std::lock_guard<std::mutex> l(log_mu);
    size_t n = 0;
    for (const std::string& line : logs) n += line.find(root + " is watched in part") != line.npos;
    return n;
  };
  const std::string g = kGuestPathPrefix;
  {
    Receiver rx;
    // As the service starts: the whole-disk stream (fanotify with privilege, none without), then
    // the watched-path notifier.
    char* err = swext_fsevents_monitor_dirs();
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err, "");
    free(err);
    void* notifier = swext_fsevents_VmNotifier_new();
    ASSERT_NE(notifier, nullptr);
    GResultErr started = swext_fsevents_VmNotifier_start(notifier);
    EXPECT_EQ(started.err, nullptr);
    free(started.err);
    EXPECT_EQ(ProcessInotifyWatches(), 0u) << "the home tree is watched without a bound folder";

    // A bound folder: its parent and its three folders.
    ASSERT_TRUE(Update(notifier, {app}));
    EXPECT_EQ(ProcessInotifyWatches(), 4u);
    ASSERT_TRUE(
        testing::Sh("echo x >> " + tree + "/a7/b7/unbound && echo x >> " + app + "/src/lib/bound"));
    EXPECT_TRUE(rx.WaitFor(g + app + "/src/lib/bound"));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(rx.Seen(g + tree + "/a7/b7/unbound"));

    // The whole tree bound as well: watched as far as the budget goes, said once.
    ASSERT_TRUE(Update(notifier, {app, tree}));
    const size_t watches = ProcessInotifyWatches();
    EXPECT_LE(watches, limit / 8);
    EXPECT_EQ(watches, budget);
    EXPECT_EQ(partial_lines(tree), 1u);
    ASSERT_TRUE(
        testing::Sh("echo x >> " + tree + "/a3/upper && echo y >> " + app + "/src/lib/bound"));
    EXPECT_TRUE(rx.WaitFor(g + tree + "/a3/upper"));
    EXPECT_TRUE(rx.WaitFor(g + app + "/src/lib/bound"));
    // The same list again changes nothing and says nothing more.
    ASSERT_TRUE(Update(notifier, {app, tree}));
    EXPECT_EQ(ProcessInotifyWatches(), watches);
    EXPECT_EQ(partial_lines(tree), 1u);

    // The tree unbound: its watches go back.
    ASSERT_TRUE(Update(notifier, {app}));
    EXPECT_EQ(ProcessInotifyWatches(), 4u);
    ASSERT_TRUE(Update(notifier, {}));
    EXPECT_EQ(ProcessInotifyWatches(), 0u);
    swext_fsevents_VmNotifier_finalize(notifier);
    EXPECT_EQ(rx.Bad(), 0);
  }
  platform::vz::SetSystemLogHookForTesting(nullptr);
  EXPECT_TRUE(testing::Sh("rm -rf " + base));
}

}  // namespace
}  // namespace vodu::vzf::native
