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
#include "vodu/vzf/native/watchset.h"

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
    for (std::string& p : o_.paths) p = PathClean(p);
    for (std::string& p : o_.exclusions) p = PathClean(p);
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
  // The paths the stream follows now.
  virtual std::vector<std::string> StreamPaths() { return o_.paths; }

  bool Excluded(const std::string& path) const {
    for (const std::string& e : o_.exclusions) {
      if (PathUnder(path, e)) return true;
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
      // While a batch waits for its time, what the kernel queues meanwhile would only join it:
      // the queue is read once, just before the batch goes out, not at every event (a busy
      // disk's whole-disk stream would wake this thread for each one).
      const bool hold_source = !collector_.empty() && flush_due && Clock::now() < flush_at;
      if (!collector_.empty() && flush_due && (hold_source || !delivery_->in_flight.load())) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(flush_at - Clock::now());
        timeout = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
      }
      pollfd fds[3] = {{stop_.get(), POLLIN, 0},
                       {delivery_->wake.get(), POLLIN, 0},
                       {hold_source ? -1 : SourceFd(), POLLIN, 0}};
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
      for (const std::string& p : StreamPaths()) {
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

// The watches one inotify stream may take: an eighth of the user's limit, which every other
// program of the user shares (editors, build tools).
size_t WatchBudget() {
  static const size_t budget = [] {
    size_t limit = 8192;  // the kernel's old default
    if (FILE* f = fopen("/proc/sys/fs/inotify/max_user_watches", "re")) {
      unsigned long v = 0;
      if (fscanf(f, "%lu", &v) == 1 && v > 0) limit = v;
      fclose(f);
    }
    return WatchBudgetFor(limit);
  }();
  return budget;
}

// The kernel and the file system as the watch set sees them.
class InotifyHost final : public WatchSet::Host {
 public:
  explicit InotifyHost(int fd) : fd_(fd) {}

  int AddWatch(const std::string& dir) override {
    int wd = inotify_add_watch(fd_, dir.c_str(), kInotifyMask);
    return wd < 0 ? -errno : wd;
  }
  void RemoveWatch(int wd) override { inotify_rm_watch(fd_, wd); }
  std::optional<WatchSet::Node> Lstat(const std::string& path) override {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return std::nullopt;
    return WatchSet::Node{S_ISDIR(st.st_mode), static_cast<uint64_t>(st.st_dev)};
  }
  std::optional<std::vector<WatchSet::Entry>> List(const std::string& dir) override {
    base::UniqueFd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dfd) return std::nullopt;
    DIR* d = fdopendir(dfd.get());
    if (!d) return std::nullopt;
    (void)dfd.release();  // the stream owns it now
    std::vector<WatchSet::Entry> out;
    while (dirent* e = readdir(d)) {
      if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
      WatchSet::Entry entry{e->d_name, e->d_type == DT_DIR, 0};
      if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          entry.is_dir = S_ISDIR(st.st_mode);
          entry.dev = static_cast<uint64_t>(st.st_dev);
        } else {
          entry.is_dir = false;  // gone meanwhile
        }
      }
      out.push_back(std::move(entry));
    }
    closedir(d);
    return out;
  }
  void Log(const std::string& line) override { SystemLogLine(line); }

 private:
  const int fd_;
};

// The watched-path stream: inotify over a watch set whose roots are the watched paths. The paths
// change in place (UpdatePaths), so the watches that stay are never dropped and taken again.
class InotifyStream final : public StreamBase {
 public:
  explicit InotifyStream(StreamOptions o) : StreamBase(std::move(o)) {}

  base::Status Open() {
    fd_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd_) {
      return Unavailable(std::string("inotify_init1: ") + strerror(errno));
    }
    host_ = std::make_unique<InotifyHost>(fd_.get());
    base::MutexLock l(&mu_);
    set_ = std::make_unique<WatchSet>(
        host_.get(), o_.watch_budget ? o_.watch_budget : WatchBudget(), o_.exclusions);
    set_->SetRoots(o_.paths);
    return base::Ok();
  }
  const char* backend() const override { return "inotify"; }

  base::Status UpdatePaths(std::vector<std::string> paths) override {
    base::MutexLock l(&mu_);
    set_->SetRoots(paths);
    return base::Ok();
  }

  size_t WatchCount() override {
    base::MutexLock l(&mu_);
    return set_->size();
  }

 protected:
  int SourceFd() const override { return fd_.get(); }

  void Rescan() override {
    base::MutexLock l(&mu_);
    set_->Rescan();
  }

  std::vector<std::string> StreamPaths() override {
    base::MutexLock l(&mu_);
    return set_->Roots();
  }

  void ReadEvents() override {
    alignas(inotify_event) char buf[64 * 1024];
    for (int round = 0; round < kReadsPerWake; round++) {
      ssize_t n = read(fd_.get(), buf, sizeof buf);
      if (n <= 0) return;
      base::MutexLock l(&mu_);
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        at += sizeof(inotify_event) + ev->len;
        if (at > n) break;
        Handle(*ev);
      }
    }
  }

 private:
  void Handle(const inotify_event& ev) TAMS_REQUIRES(mu_) {
    if (ev.mask & IN_Q_OVERFLOW) {
      MarkOverflow();
      return;
    }
    const WatchSet::Watch* w = set_->Find(ev.wd);
    if (!w) return;
    if (ev.mask & IN_IGNORED) {
      set_->Ignored(ev.wd);
      return;
    }
    const std::string name = ev.len ? std::string(ev.name, strnlen(ev.name, ev.len)) : "";
    // The parent of a watched path reports that path's name only (not itself).
    if (!w->tree() && !w->names.count(name)) return;
    const std::string path = name.empty() ? w->path : PathJoin(w->path, name);
    const bool in_tree = w->tree() || set_->IsRoot(path);
    if (!name.empty() && (ev.mask & IN_ISDIR) && in_tree) {
      if (ev.mask & (IN_MOVED_FROM | IN_DELETE)) set_->DirGone(path);
      // A new directory may already hold entries made before its watch was in place: they are
      // reported as created.
      if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
        set_->DirAppeared(ev.wd, path, [this](const std::string& p) { Emit(p, kFlagItemCreated); });
      }
    }
    uint32_t f = 0;
    if (ev.mask & IN_CREATE) f |= kFlagItemCreated;
    if (ev.mask & IN_DELETE) f |= kFlagItemRemoved;
    if (ev.mask & (IN_MOVED_FROM | IN_MOVED_TO)) f |= kFlagItemRenamed;
    if (ev.mask & IN_MODIFY) f |= kFlagItemModified;
    if (ev.mask & IN_ATTRIB) f |= kFlagItemInodeMetaMod;
    if (f) Emit(path, f);
  }

  base::UniqueFd fd_;
  std::unique_ptr<InotifyHost> host_;
  base::Mutex mu_;
  std::unique_ptr<WatchSet> set_ TAMS_GUARDED_BY(mu_);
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
  return v && v[0] == '/' ? PathClean(v) : fallback;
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
  if (h && h[0] == '/') return PathClean(h);
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return PathClean(pw->pw_dir);
  return "/";
}

std::vector<std::string> DefaultExclusions() {
  const std::string home = HomeDirectory();
  return {EnvOr("XDG_CACHE_HOME", PathJoin(home, ".cache")), EnvOr("TMPDIR", "/tmp"),
          PathJoin(home, "Tamsider"), PathJoin(home, ".tamsider")};
}

base::Status EventStream::UpdatePaths(std::vector<std::string>) {
  return base::Error(base::ErrorKind::kUnimplemented, "the whole-disk stream keeps its paths");
}

base::Result<std::unique_ptr<EventStream>> EventStream::Create(StreamOptions o) {
  if (o.dir_mode) {
    auto f = std::make_unique<FanotifyStream>(std::move(o));
    TAMS_RETURN_IF_ERROR(f->Open());
    return std::unique_ptr<EventStream>(std::move(f));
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
  // fanotify marks whole filesystems: the root's and the home directory's.
  o.paths = {"/", n::HomeDirectory()};
  o.exclusions = n::DefaultExclusions();
  o.latency = n::kWholeDiskLatency;
  o.dir_mode = true;
  base::Result<std::unique_ptr<EventStream>> s = EventStream::Create(std::move(o));
  if (!s) {
    // Without the privilege of filesystem marks there is no whole-disk stream: watching the
    // home tree directory by directory would take a large share of the user's inotify watches.
    // The folders that containers bind are watched by the watched-path stream all the same.
    n::SystemLogLine("whole-disk stream off (" + s.error().message() +
                     "): file events come from the folders that containers bind");
    return n::CopyCString("");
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
  // The stream changes its paths in place: the watches of paths that stay are kept, so that no
  // change to them goes unreported (the kernel keeps no history to replay).
  if (base::Status st = notifier->stream->UpdatePaths(std::move(list)); !st) {
    n::SystemLogLine("watched-path stream: " + st.error().message());
    return n::Fail("createFail");
  }
  if (base::Status st = notifier->stream->Start(); !st) {
    n::SystemLogLine("watched-path stream: " + st.error().message());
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
