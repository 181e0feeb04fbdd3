#include "vodu/vzf/native/fsevents.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/fd.h"
#include "base/task.h"
#include "platform/vz/syslog.h"
#include "vodu/ids/ids.h"
#include "vodu/vzf/bridge/bridge.h"

namespace vodu::vzf::native {

void SystemLogLine(const std::string& line) { platform::vz::SystemLog("[fsevents] " + line); }

namespace {

void Log(const std::string& line) { SystemLogLine(line); }

// A kernel interface that cannot serve a stream: the reason as its text.
base::Error Unavailable(std::string why) {
  return base::Error(base::ErrorKind::kUnavailable, std::move(why));
}

using Clock = std::chrono::steady_clock;

void Put32(std::string& out, uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; i++) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  out.append(b, 4);
}

void Put64(std::string& out, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; i++) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  out.append(b, 8);
}

// True when `path` is `root` or lies beneath it.
bool Under(const std::string& path, const std::string& root) {
  if (root.empty()) return false;
  if (root == "/") return !path.empty() && path[0] == '/';
  return path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// "/a/b" -> {"/a", "b"}; "/a" -> {"/", "a"}; "/" -> {"", ""}.
std::pair<std::string, std::string> Split(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || path == "/") return {"", ""};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Drops trailing slashes (but keeps "/").
std::string Clean(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The events of one stream between two deliveries. A path keeps each distinct flag value it was
// reported with: merging identical events loses nothing (the de-duplication ORs them), and it
// keeps a burst of writes to one file at one element.
class Collector {
 public:
  // False when the batch is full and the event was dropped.
  bool Add(const std::string& path, uint32_t flags) {
    auto it = paths_.find(path);
    if (it == paths_.end()) {
      if (paths_.size() >= kMaxBatchPaths || bytes_ + path.size() > kMaxBatchBytes) {
        overflowed_ = true;
        return false;
      }
      bytes_ += path.size();
      paths_.emplace(path, std::vector<uint32_t>{flags});
      return true;
    }
    for (uint32_t f : it->second) {
      if (f == flags) return true;
    }
    it->second.push_back(flags);
    return true;
  }
  bool empty() const { return paths_.empty() && !overflowed_; }
  bool overflowed() const { return overflowed_; }
  void MarkOverflow() { overflowed_ = true; }
  std::vector<PlatformEvent> Take() {
    std::vector<PlatformEvent> out;
    for (auto& [path, flags] : paths_) {
      for (uint32_t f : flags) out.push_back(PlatformEvent{path, f});
    }
    paths_.clear();
    bytes_ = 0;
    overflowed_ = false;
    return out;
  }

 private:
  std::unordered_map<std::string, std::vector<uint32_t>> paths_;
  size_t bytes_ = 0;  // of the paths
  bool overflowed_ = false;
};

// Reads of the kernel's queue per wake-up of a reader, so that a flood of events still lets
// the batches go out.
constexpr int kReadsPerWake = 16;

// What a batch on the file-event queue shares with its stream: the stream is told through
// `wake` when the batch was delivered, and may be gone by then.
struct Delivery {
  std::atomic<bool> in_flight{false};
  base::UniqueFd wake;
};

void WakeFd(int fd) {
  uint64_t one = 1;
  ssize_t n = write(fd, &one, sizeof one);
  (void)n;  // a full counter still wakes the reader
}

void DrainFd(int fd) {
  uint64_t v;
  ssize_t n = read(fd, &v, sizeof v);
  (void)n;
}

// The reader thread, coalescing and delivery common to both kernel interfaces.
class StreamBase : public EventStream {
 public:
  explicit StreamBase(StreamOptions o) : o_(std::move(o)) {
    for (std::string& p : o_.paths) p = Clean(p);
    for (std::string& p : o_.exclusions) p = Clean(p);
    delivery_ = std::make_shared<Delivery>();
  }
  ~StreamBase() override { StopThread(); }

  base::Status Start() override {
    if (thread_.joinable()) return base::Ok();
    if (!delivery_->wake) delivery_->wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!delivery_->wake) return base::Error::FromErrno(errno, "create eventfd");
    stop_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_) return base::Error::FromErrno(errno, "create eventfd");
    // The watches are in place when Start returns: what changes afterwards is reported.
    Setup();
    thread_ = base::StartTask("file event stream", "vodu/vzf/native", [this] { Loop(); });
    return base::Ok();
  }

  void Stop() override { StopThread(); }

 protected:
  virtual int SourceFd() const = 0;
  // Runs in Start, before the reader thread.
  virtual void Setup() {}
  // Reads what the kernel has and reports it through Emit.
  virtual void ReadEvents() = 0;
  // The kernel lost events: the next batch names every stream path.
  virtual void Rescan() {}

  bool Excluded(const std::string& path) const {
    for (const std::string& e : o_.exclusions) {
      if (Under(path, e)) return true;
    }
    return false;
  }

  void Emit(const std::string& path, uint32_t flags) {
    if (Excluded(path)) return;
    if (!collector_.Add(path, flags) && !full_logged_) {
      full_logged_ = true;
      Log("batch full, events of further paths dropped");
    }
  }

  // The kernel lost events: the trees are walked again and the next batch names every stream
  // path as changed.
  void MarkOverflow() {
    collector_.MarkOverflow();
    rescan_ = true;
  }

  StreamOptions o_;

 private:
  void StopThread() {
    if (!thread_.joinable()) return;
    WakeFd(stop_.get());
    thread_.Join();
    stop_.reset();
  }

  void Loop() {
    // Plain values with flags: g++ 12 sees uninitialised reads in optionals of time points.
    bool flushed_before = false;
    Clock::time_point last_flush{};
    bool flush_due = false;
    Clock::time_point flush_at{};
    for (;;) {
      int timeout = -1;
      if (!collector_.empty() && flush_due && !delivery_->in_flight.load()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(flush_at - Clock::now());
        timeout = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
      }
      pollfd fds[3] = {
          {stop_.get(), POLLIN, 0}, {delivery_->wake.get(), POLLIN, 0}, {SourceFd(), POLLIN, 0}};
      int n = poll(fds, 3, timeout);
      if (n < 0 && errno != EINTR) {
        Log(std::string("poll: ") + strerror(errno));
        return;
      }
      if (fds[0].revents) return;
      if (fds[1].revents) DrainFd(delivery_->wake.get());
      if (fds[2].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        Log("event descriptor failed; the stream stops");
        return;
      }
      if (fds[2].revents & POLLIN) ReadEvents();
      if (rescan_) {
        rescan_ = false;
        Rescan();
      }
      const Clock::time_point now = Clock::now();
      if (!collector_.empty() && !flush_due) {
        // The first event after a quiet period goes out at once; later ones wait for the
        // latency, so that a burst costs one batch per latency.
        flush_at =
            (!flushed_before || now - last_flush >= o_.latency) ? now : last_flush + o_.latency;
        flush_due = true;
      }
      if (!collector_.empty() && flush_due && now >= flush_at && !delivery_->in_flight.load()) {
        Flush();
        flushed_before = true;
        last_flush = now;
        flush_due = false;
      }
    }
  }

  void Flush() {
    const bool overflowed = collector_.overflowed();
    std::vector<PlatformEvent> events = collector_.Take();
    if (overflowed) {
      // Events were lost (kernel queue or batch size): every stream path counts as changed.
      for (const std::string& p : o_.paths) {
        events.push_back(PlatformEvent{p, o_.dir_mode ? 0u : kFlagItemModified});
      }
    }
    full_logged_ = false;
    delivery_->in_flight.store(true);
    FseventsQueue().Dispatch(
        [d = delivery_, events = std::move(events), dir_mode = o_.dir_mode, sink = o_.sink] {
          std::string m = EncodeFileEvents(events, dir_mode);
          const auto* buf = reinterpret_cast<const uint8_t*>(m.data());
          if (sink) {
            sink(buf, m.size());
          } else {
            swext_fsevents_cb_krpc_events(buf, m.size());
          }
          d->in_flight.store(false);
          WakeFd(d->wake.get());
        });
  }

  Collector collector_;
  bool rescan_ = false;
  bool full_logged_ = false;
  std::shared_ptr<Delivery> delivery_;
  base::UniqueFd stop_;
  base::Task thread_;
};

constexpr uint32_t kInotifyMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                  IN_ATTRIB | IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

// The watches one inotify stream may take: half of the user's limit, which every other program
// of the user shares (editors, build tools), and at most kMaxStreamWatches.
size_t WatchBudget() {
  static const size_t budget = [] {
    size_t limit = 8192;  // the kernel's old default
    if (FILE* f = fopen("/proc/sys/fs/inotify/max_user_watches", "re")) {
      unsigned long v = 0;
      if (fscanf(f, "%lu", &v) == 1 && v > 0) limit = v;
      fclose(f);
    }
    return std::min<size_t>(limit / 2, kMaxStreamWatches);
  }();
  return budget;
}

// inotify: one watch per directory. A watch either reports everything in its directory (a
// directory of a watched tree) or only the names listed (the parent of a watched path).
class InotifyStream final : public StreamBase {
 public:
  using StreamBase::StreamBase;

  base::Status Open() {
    fd_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd_) {
      return Unavailable(std::string("inotify_init1: ") + strerror(errno));
    }
    return base::Ok();
  }
  const char* backend() const override { return "inotify"; }

 protected:
  int SourceFd() const override { return fd_.get(); }

  void Setup() override {
    for (const std::string& p : o_.paths) AddRoot(p, /*report=*/false);
  }

  void Rescan() override {
    for (const std::string& p : o_.paths) AddRoot(p, /*report=*/false);
  }

  void ReadEvents() override {
    alignas(inotify_event) char buf[64 * 1024];
    for (int round = 0; round < kReadsPerWake; round++) {
      ssize_t n = read(fd_.get(), buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        at += sizeof(inotify_event) + ev->len;
        if (at > n) break;
        Handle(*ev);
      }
    }
  }

 private:
  struct Watch {
    std::string path;
    bool all = false;             // a directory of a watched tree
    std::set<std::string> names;  // otherwise: the names that are watched paths
  };

  void Handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      MarkOverflow();
      return;
    }
    auto it = watches_.find(ev.wd);
    if (it == watches_.end()) return;
    if (ev.mask & IN_IGNORED) {
      auto bp = by_path_.find(it->second.path);
      if (bp != by_path_.end() && bp->second == ev.wd) by_path_.erase(bp);
      watches_.erase(it);
      return;
    }
    const Watch& w = it->second;
    const std::string name = ev.len ? std::string(ev.name, strnlen(ev.name, ev.len)) : "";
    if (!name.empty() && !w.all && !w.names.count(name)) return;
    const std::string path = name.empty() ? w.path : Join(w.path, name);
    const std::string dir = w.path;
    const bool in_tree = w.all || IsRoot(path);
    if (!name.empty() && (ev.mask & IN_ISDIR)) {
      if ((ev.mask & (IN_MOVED_FROM | IN_DELETE)) && in_tree) Forget(path);
      // A new directory may already hold entries made before its watch was in place: they are
      // reported as created.
      if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) && in_tree) Walk(path, /*report=*/true);
    }
    if (o_.dir_mode) {
      Emit(dir, 0);
      return;
    }
    uint32_t f = 0;
    if (ev.mask & IN_CREATE) f |= kFlagItemCreated;
    if (ev.mask & IN_DELETE) f |= kFlagItemRemoved;
    if (ev.mask & (IN_MOVED_FROM | IN_MOVED_TO)) f |= kFlagItemRenamed;
    if (ev.mask & IN_MODIFY) f |= kFlagItemModified;
    if (ev.mask & IN_ATTRIB) f |= kFlagItemInodeMetaMod;
    if (f) Emit(path, f);
  }

  bool IsRoot(const std::string& path) const {
    for (const std::string& p : o_.paths) {
      if (p == path) return true;
    }
    return false;
  }

  // A stream path: in directory mode its whole tree; otherwise the path itself (through its
  // parent) and, for a directory, its tree.
  void AddRoot(const std::string& p, bool report) {
    if (Excluded(p)) return;
    if (!o_.dir_mode) {
      auto [parent, name] = Split(p);
      if (!parent.empty()) AddWatch(parent, &name);
    }
    struct stat st;
    if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) Walk(p, report);
  }

  // Watches `dir` and every directory below it on the same filesystem, outside the exclusions;
  // with `report`, every entry found is reported as created.
  void Walk(const std::string& root, bool report) {
    struct stat rst;
    if (lstat(root.c_str(), &rst) != 0 || !S_ISDIR(rst.st_mode)) return;
    std::vector<std::string> todo{root};
    while (!todo.empty() && !limit_reached_) {
      std::string dir = std::move(todo.back());
      todo.pop_back();
      if (Excluded(dir)) continue;
      if (!AddWatch(dir, nullptr)) continue;
      base::UniqueFd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!dfd) continue;
      DIR* d = fdopendir(dfd.get());
      if (!d) continue;
      (void)dfd.release();  // the stream owns it now
      while (dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        std::string child = Join(dir, e->d_name);
        if (report && !o_.dir_mode) Emit(child, kFlagItemCreated);
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
          struct stat cst;
          is_dir = lstat(child.c_str(), &cst) == 0 && S_ISDIR(cst.st_mode);
        }
        if (!is_dir) continue;
        struct stat cst;
        if (fstatat(dirfd(d), e->d_name, &cst, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (cst.st_dev != rst.st_dev) continue;  // another filesystem is mounted here
        todo.push_back(std::move(child));
      }
      closedir(d);
      if (report && o_.dir_mode) Emit(dir, 0);
    }
  }

  // `name` null: the whole directory; otherwise only that name in it.
  bool AddWatch(const std::string& dir, const std::string* name) {
    if (limit_reached_) return false;
    int wd = -1;
    if (watches_.size() < WatchBudget()) {
      wd = inotify_add_watch(fd_.get(), dir.c_str(), kInotifyMask);
    } else {
      errno = ENOSPC;
    }
    if (wd < 0) {
      if (errno == ENOSPC) {
        limit_reached_ = true;
        Log("inotify watch limit reached (" + std::to_string(watches_.size()) + " watches); " +
            dir + " and what is not yet watched give no events");
      }
      return false;
    }
    Watch& w = watches_[wd];
    if (w.path != dir) {
      // A directory reached under another name (renamed, or a second root): the newer name.
      auto bp = by_path_.find(w.path);
      if (bp != by_path_.end() && bp->second == wd) by_path_.erase(bp);
      w.path = dir;
    }
    by_path_[dir] = wd;
    if (name) {
      w.names.insert(*name);
    } else {
      w.all = true;
    }
    return true;
  }

  // Drops the watches of a tree that moved away or was removed.
  void Forget(const std::string& root) {
    for (auto it = by_path_.begin(); it != by_path_.end();) {
      if (Under(it->first, root)) {
        inotify_rm_watch(fd_.get(), it->second);
        watches_.erase(it->second);
        it = by_path_.erase(it);
      } else {
        ++it;
      }
    }
  }

  base::UniqueFd fd_;
  std::unordered_map<int, Watch> watches_;
  std::unordered_map<std::string, int> by_path_;
  bool limit_reached_ = false;
};

// fanotify filesystem marks with directory reports: each event names the directory in which
// something changed, as a handle that is opened to find its path.
class FanotifyStream final : public StreamBase {
 public:
  using StreamBase::StreamBase;

  base::Status Open() {
    fd_.reset(fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME,
                            O_RDONLY | O_LARGEFILE | O_CLOEXEC));
    if (!fd_) {
      return Unavailable(std::string("fanotify_init: ") + strerror(errno));
    }
    constexpr uint64_t kMask = FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO |
                               FAN_MODIFY | FAN_ATTRIB | FAN_ONDIR;
    for (const std::string& p : o_.paths) {
      // A handle is opened relative to a descriptor on its filesystem (not an O_PATH one).
      base::UniqueFd mfd(open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!mfd) {
        return Unavailable("open " + p + ": " + strerror(errno));
      }
      struct statfs sfs;
      if (fstatfs(mfd.get(), &sfs) != 0) {
        return Unavailable("statfs " + p + ": " + strerror(errno));
      }
      std::string fsid(reinterpret_cast<const char*>(&sfs.f_fsid), sizeof sfs.f_fsid);
      if (mounts_.count(fsid)) continue;
      if (fanotify_mark(fd_.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kMask, AT_FDCWD,
                        p.c_str()) != 0) {
        return Unavailable("fanotify_mark " + p + ": " + strerror(errno));
      }
      // Opening handles needs CAP_DAC_READ_SEARCH: find out now rather than per event.
      struct {
        file_handle h;
        unsigned char bytes[MAX_HANDLE_SZ];
      } fh;
      fh.h.handle_bytes = MAX_HANDLE_SZ;
      int mount_id;
      if (name_to_handle_at(mfd.get(), "", &fh.h, &mount_id, AT_EMPTY_PATH) != 0) {
        return Unavailable("name_to_handle_at " + p + ": " + strerror(errno));
      }
      base::UniqueFd probe(open_by_handle_at(mfd.get(), &fh.h, O_PATH | O_CLOEXEC));
      if (!probe) {
        return Unavailable("open_by_handle_at " + p + ": " + strerror(errno));
      }
      mounts_.emplace(fsid, std::move(mfd));
    }
    return base::Ok();
  }
  const char* backend() const override { return "fanotify"; }

 protected:
  int SourceFd() const override { return fd_.get(); }

  void ReadEvents() override {
    alignas(fanotify_event_metadata) char buf[64 * 1024];
    const pid_t self = getpid();
    for (int round = 0; round < kReadsPerWake; round++) {
      ssize_t n = read(fd_.get(), buf, sizeof buf);
      if (n <= 0) return;
      // Records follow each other without padding: each is copied out before it is read.
      const size_t len = static_cast<size_t>(n);
      for (size_t at = 0; at + sizeof(fanotify_event_metadata) <= len;) {
        fanotify_event_metadata meta;
        memcpy(&meta, buf + at, sizeof meta);
        if (meta.vers != FANOTIFY_METADATA_VERSION) return;
        if (meta.event_len < sizeof meta || meta.metadata_len < sizeof meta ||
            meta.metadata_len > meta.event_len || at + meta.event_len > len) {
          break;
        }
        const char* ev = buf + at;
        at += meta.event_len;
        if (meta.mask & FAN_Q_OVERFLOW) {
          MarkOverflow();
          continue;
        }
        if (meta.pid == self) continue;  // the service's own changes
        HandleEvent(meta, ev);
      }
    }
  }

  void Rescan() override {
    // Nothing to re-arm: a filesystem mark loses no coverage, only the events themselves.
  }

 private:
  void HandleEvent(const fanotify_event_metadata& meta, const char* ev) {
    const char* p = ev + meta.metadata_len;
    const char* end = ev + meta.event_len;
    while (p + sizeof(fanotify_event_info_header) <= end) {
      fanotify_event_info_header hdr;
      memcpy(&hdr, p, sizeof hdr);
      if (hdr.len < sizeof hdr || p + hdr.len > end) return;
      if (hdr.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME ||
          hdr.info_type == FAN_EVENT_INFO_TYPE_DFID) {
        const size_t fixed = sizeof(fanotify_event_info_fid) + sizeof(file_handle);
        if (hdr.len < fixed) return;
        std::string fsid(p + offsetof(fanotify_event_info_fid, fsid), sizeof(__kernel_fsid_t));
        file_handle fh_head;
        memcpy(&fh_head, p + sizeof(fanotify_event_info_fid), sizeof fh_head);
        if (fh_head.handle_bytes > MAX_HANDLE_SZ || fixed + fh_head.handle_bytes > hdr.len) return;
        std::string key = fsid +
                          std::string(reinterpret_cast<const char*>(&fh_head.handle_type),
                                      sizeof fh_head.handle_type) +
                          std::string(p + fixed, fh_head.handle_bytes);
        std::optional<std::string> dir = Resolve(key, fsid, fh_head, p + fixed);
        if ((meta.mask & FAN_ONDIR) && (meta.mask & (FAN_MOVED_FROM | FAN_MOVED_TO | FAN_DELETE))) {
          cache_.clear();  // directory names below may have changed
        }
        if (dir) Emit(*dir, 0);
        return;
      }
      p += hdr.len;
    }
  }

  std::optional<std::string> Resolve(const std::string& key, const std::string& fsid,
                                     const file_handle& head, const char* bytes) {
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    auto m = mounts_.find(fsid);
    if (m == mounts_.end()) return std::nullopt;
    struct {
      file_handle h;
      unsigned char bytes[MAX_HANDLE_SZ];
    } fh;
    fh.h = head;
    memcpy(fh.h.f_handle, bytes, head.handle_bytes);
    base::UniqueFd fd(open_by_handle_at(m->second.get(), &fh.h, O_PATH | O_CLOEXEC));
    if (!fd) return std::nullopt;  // removed meanwhile
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd.get());
    std::string path(kMaxEventPath + 64, '\0');
    ssize_t n = readlink(link, path.data(), path.size());
    if (n <= 0 || static_cast<size_t>(n) >= path.size()) return std::nullopt;
    path.resize(static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() &&
        path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
      return std::nullopt;
    }
    if (cache_.size() >= kMaxCachedDirs) cache_.clear();
    cache_.emplace(key, path);
    return path;
  }

  static constexpr size_t kMaxCachedDirs = 8192;
  base::UniqueFd fd_;
  std::unordered_map<std::string, base::UniqueFd> mounts_;  // by filesystem id
  std::unordered_map<std::string, std::string> cache_;      // directory handle -> path
};

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = getenv(name);
  return v && v[0] == '/' ? Clean(v) : fallback;
}

}  // namespace

uint32_t EntryFlags(uint32_t f, bool dir_mode) {
  uint32_t e = (f & kFlagItemCreated) ? kEntryCreated : 0;
  if (f & kFlagItemRenamed) e |= kEntryRenamed;
  if (f & kFlagItemModified) e |= kEntryModified;
  if (f & kFlagItemRemoved) e |= kEntryRemoved;
  if (f & kFlagItemInodeMetaMod) e |= kEntryMetadata;
  // A metadata change counts alone or beside a removal; otherwise it is dropped.
  if (e != kEntryMetadata && !(e & kEntryRemoved)) e &= ~kEntryMetadata;
  if (dir_mode) e |= kEntryDirChange;
  return e;
}

std::string EncodeFileEvents(const std::vector<PlatformEvent>& events, bool dir_mode) {
  std::unordered_map<std::string, uint32_t> merged;
  std::vector<const std::string*> order;  // first-seen order of the guest paths
  for (const PlatformEvent& ev : events) {
    if (ev.flags & kFlagHistoryDone) continue;
    if (ev.path.size() > kMaxEventPath) continue;
    uint32_t f = ev.flags;
    constexpr uint32_t kAll = kFlagItemCreated | kFlagItemInodeMetaMod | kFlagItemModified;
    if ((f & kAll) == kAll) f &= ~kFlagItemCreated;
    auto [it, inserted] = merged.try_emplace(kGuestPathPrefix + ev.path, f);
    if (inserted) {
      order.push_back(&it->first);
    } else {
      it->second |= f;
    }
  }
  size_t total = 16 + 8 * order.size();
  for (const std::string* p : order) total += p->size() + 1;
  std::string out;
  out.reserve(total);
  Put32(out, static_cast<uint32_t>(total - 8));
  Put32(out, kFileEventsKind);
  Put64(out, order.size());
  for (const std::string* p : order) {
    Put32(out, EntryFlags(merged[*p], dir_mode));
    Put32(out, static_cast<uint32_t>(p->size()));
  }
  for (const std::string* p : order) {
    out.append(*p);
    out.push_back('\0');
  }
  return out;
}

SerialQueue& FseventsQueue() {
  static SerialQueue* q = new SerialQueue(std::string(ids::kIdentifierPrefix) + ".vzf.fsevents");
  return *q;
}

std::string HomeDirectory() {
  const char* h = getenv("HOME");
  if (h && h[0] == '/') return Clean(h);
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return Clean(pw->pw_dir);
  return "/";
}

std::vector<std::string> DefaultExclusions() {
  const std::string home = HomeDirectory();
  return {EnvOr("XDG_CACHE_HOME", Join(home, ".cache")), EnvOr("TMPDIR", "/tmp"),
          Join(home, "Tamsider"), Join(home, ".tamsider")};
}

base::Result<std::unique_ptr<EventStream>> EventStream::Create(StreamOptions o) {
  if (o.dir_mode && o.backend != Backend::kInotify) {
    auto f = std::make_unique<FanotifyStream>(o);
    base::Status opened = f->Open();
    if (opened) return std::unique_ptr<EventStream>(std::move(f));
    if (o.backend == Backend::kFanotify) return opened.error();
    Log("whole-disk stream on inotify (" + opened.error().message() + ")");
    if (!o.inotify_paths.empty()) o.paths = std::move(o.inotify_paths);
  }
  auto s = std::make_unique<InotifyStream>(std::move(o));
  TAMS_RETURN_IF_ERROR(s->Open());
  return std::unique_ptr<EventStream>(std::move(s));
}

}  // namespace vodu::vzf::native

namespace vodu::vzf::native {
namespace {

// The watched-path notifier behind swext_fsevents_VmNotifier_*: its current stream, replaced at
// every update. The service serialises the calls (one lock per notifier).
struct FsEventsNotifier {
  std::unique_ptr<EventStream> stream;
};

StreamOptions WatchedPathOptions(std::vector<std::string> paths) {
  StreamOptions o;
  o.paths = std::move(paths);
  o.latency = kWatchedPathLatency;
  o.dir_mode = false;
  return o;
}

GResultErr Fail(const char* text) { return GResultErr{CopyCString(text)}; }

}  // namespace
}  // namespace vodu::vzf::native

using vodu::vzf::native::EventStream;
using vodu::vzf::native::FsEventsNotifier;

extern "C" char* swext_fsevents_monitor_dirs(void) {
  namespace n = vodu::vzf::native;
  n::StreamOptions o;
  const std::string home = n::HomeDirectory();
  // fanotify marks whole filesystems: the root's and the home directory's. Without it, inotify
  // follows the home tree only (one watch per directory over "/" is far beyond the kernel's
  // watch limit).
  o.paths = {"/", home};
  o.inotify_paths = {home};
  o.exclusions = n::DefaultExclusions();
  o.latency = n::kWholeDiskLatency;
  o.dir_mode = true;
  base::Result<std::unique_ptr<EventStream>> s = EventStream::Create(std::move(o));
  if (!s) {
    n::SystemLogLine("whole-disk stream: " + s.error().message());
    return n::CopyCString("FSEventStreamCreate failed");
  }
  if (base::Status st = (*s)->Start(); !st) {
    n::SystemLogLine("whole-disk stream: " + st.error().message());
    return n::CopyCString("FSEventStreamStart failed");
  }
  // Kept for the life of the process.
  (void)s->release();
  return n::CopyCString("");
}

extern "C" void* swext_fsevents_VmNotifier_new(void) {
  namespace n = vodu::vzf::native;
  base::Result<std::unique_ptr<EventStream>> s =
      EventStream::Create(n::WatchedPathOptions({n::kPlaceholderPath}));
  if (!s) {
    n::SystemLogLine("watched-path stream: " + s.error().message());
    return nullptr;
  }
  auto* notifier = new FsEventsNotifier;
  notifier->stream = std::move(*s);
  return notifier;
}

extern "C" GResultErr swext_fsevents_VmNotifier_updatePaths(void* ptr, const char** paths,
                                                            int32_t count) {
  namespace n = vodu::vzf::native;
  auto* notifier = static_cast<FsEventsNotifier*>(ptr);
  std::vector<std::string> list;
  for (int32_t i = 0; i < count; i++) list.emplace_back(paths[i] ? paths[i] : "");
  if (!notifier->stream) return n::Fail("streamNil");
  // The new stream is in place before the old one stops, so that no change between the two
  // goes unreported (the kernel keeps no history to replay).
  base::Result<std::unique_ptr<EventStream>> s =
      EventStream::Create(n::WatchedPathOptions(std::move(list)));
  std::unique_ptr<EventStream> old = std::move(notifier->stream);
  if (!s) {
    old->Stop();
    n::SystemLogLine("watched-path stream: " + s.error().message());
    return n::Fail("createFail");
  }
  notifier->stream = std::move(*s);
  const base::Status started = notifier->stream->Start();
  old->Stop();
  if (!started) {
    n::SystemLogLine("watched-path stream: " + started.error().message());
    return n::Fail("startFail");
  }
  return GResultErr{nullptr};
}

extern "C" GResultErr swext_fsevents_VmNotifier_start(void* ptr) {
  namespace n = vodu::vzf::native;
  auto* notifier = static_cast<FsEventsNotifier*>(ptr);
  if (!notifier->stream) return n::Fail("streamNil");
  if (base::Status st = notifier->stream->Start(); !st) {
    n::SystemLogLine("watched-path stream: " + st.error().message());
    return n::Fail("startFail");
  }
  return GResultErr{nullptr};
}

extern "C" void swext_fsevents_VmNotifier_stop(void* ptr) {
  auto* notifier = static_cast<FsEventsNotifier*>(ptr);
  if (notifier->stream) notifier->stream->Stop();
  notifier->stream.reset();
}

extern "C" void swext_fsevents_VmNotifier_finalize(void* ptr) {
  swext_fsevents_VmNotifier_stop(ptr);
  delete static_cast<FsEventsNotifier*>(ptr);
}
