/*
 * Reports changes of files through two inotify instances, one watching the files themselves and
 * one their parent directories for the names. A single task polls both; Handle matches each record
 * to the watched paths under the lock, and Deliver updates the tables before it offers the event
 * to the caller with the lock released. One deletion usually shows up in both instances, and the
 * first report to remove the path from the tables silences the other. Descriptors, reference
 * counts and path tables change together in AddWatchLocked and RemoveLocked, so a new step in one
 * needs its opposite in the other.
 */
#include "vodu/kqwatch/kqwatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/quote.h"
#include "vodu/conf/conf.h"

namespace vodu::kqwatch {
namespace {

// The notes of the files inside a directory watched for writes.
constexpr uint32_t kFileNotes = kNoteDelete | kNoteWrite | kNoteAttrib | kNoteRename;

// Events of a parent directory about the names of the watched entries in it.
constexpr uint32_t kParentMask = IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
// Events of a directory watch that change its list of entries.
constexpr uint32_t kEntryChangeMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// Translates note flags into the inotify mask of the watched file itself. kNoteDelete alone on a
// file gives IN_DELETE_SELF | IN_ATTRIB, because unlinking an open file shows first as a changed
// link count.
uint32_t SelfMask(uint32_t notes, bool is_dir) {
  // IN_DELETE_SELF always: a watch needs a non-empty mask, and it is the deletion backstop.
  uint32_t m = IN_DELETE_SELF;
  if (notes & kNoteWrite) m |= is_dir ? kEntryChangeMask : IN_MODIFY;
  if (notes & (kNoteAttrib | kNoteDelete)) m |= IN_ATTRIB;  // link count for kNoteDelete
  if (notes & kNoteRename) m |= IN_MOVE_SELF;
  return m;
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". The result is the key of parents_ and
// watches_by_dir_.
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The root is special so that its entries become "/x" and not "//x": Handle looks the joined path
// up in watches_, where only an exact match counts.
std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// The paths of the entries of `dir`, without "." and "..".
base::Result<std::vector<std::string>> ReadEntries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return base::Error::FromErrno(errno, "open " + dir);
  std::vector<std::string> entries;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") entries.push_back(Join(dir, n));
  }
  closedir(d);
  return entries;
}

// Hands `v` to a taker of `q`, or gives up when `done` closes. Returns whether it was taken.
template <class T>
bool OfferOn(base::Queue<T>& q, base::Queue<base::Token>& done, T v) {
  // Stays false when the `done` branch is the one that runs, which tells callers to stop
  // delivering.
  bool sent = false;
  base::Select()
      .Send(q, std::move(v), [&](bool ok) { sent = ok; })
      .Receive(done, [](std::optional<base::Token>) {})
      .Wait();
  return sent;
}

}  // namespace

std::string Op::String() const {
  // The table's order, not that of the bits, decides the text: bits 6 (Write and Remove) give
  // "REMOVE|WRITE".
  static constexpr std::pair<kqwatch::Op, const char*> kNames[] = {{Create, "CREATE"},
                                                                   {Remove, "REMOVE"},
                                                                   {Write, "WRITE"},
                                                                   {Rename, "RENAME"},
                                                                   {Chmod, "CHMOD"}};
  std::string s;
  for (const auto& [op, name] : kNames) {
    if (!Has(op)) continue;
    if (!s.empty()) s += '|';
    s += name;
  }
  return s.empty() ? "[no events]" : s;
}

std::string Event::String() const {
  std::string op = Op.String();
  // "REMOVE" gets seven blanks, "CREATE|REMOVE" is exactly 13 long and gets none, and a longer
  // text is kept whole.
  if (op.size() < 13) op.append(13 - op.size(), ' ');
  return op + " " + base::Quote(Name);
}

// The state of one watched path. While `fd` is open the inode stays allocated and its number can't
// be given to another file, which the comparison in CheckAllAfterOverflow depends on. `notes`
// collects the flags of all adds for the path.
struct Watcher::Watch {
  base::UniqueFd fd;  // O_PATH: keeps the identity of the watched file for the link count
  int wd = -1;
  bool is_dir = false;
  uint32_t notes = 0;
  std::string parent;  // "" for the root directory
};

// Makes all three descriptors before the constructor, which starts the reading task at once. There
// are two inotify instances because one instance has a single watch per inode: a directory both
// watched itself and the parent of a watched file would otherwise mix the two kinds of records.
// They must not block, as Read empties each until EAGAIN.
base::Result<std::unique_ptr<Watcher>> NewWatcher() {
  base::UniqueFd self(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!self.valid()) return base::Error::FromErrno(errno, "inotify_init1");
  base::UniqueFd dir(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!dir.valid()) return base::Error::FromErrno(errno, "inotify_init1");
  base::UniqueFd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake.valid()) return base::Error::FromErrno(errno, "eventfd");
  return std::unique_ptr<Watcher>(new Watcher(std::move(self), std::move(dir), std::move(wake)));
}

Watcher::Watcher(base::UniqueFd self_fd, base::UniqueFd dir_fd, base::UniqueFd wake_fd)
    : self_fd_(std::move(self_fd)), dir_fd_(std::move(dir_fd)), wake_fd_(std::move(wake_fd)) {
  // Started in the body, when the lock and the tables, declared after reader_, are already
  // constructed; the task uses them right away.
  reader_ = base::StartTask("file watcher", "vodu/kqwatch", [this] { Read(); });
}

// The reading task uses the members through `this`, so it has to end before they are destroyed.
Watcher::~Watcher() { (void)Close(); }

base::Status Watcher::AddWithEvents(const std::string& path, uint32_t notes) {
  base::MutexLock lock(&mu_);
  const std::string clean = conf::CleanPath(path);
  // Marks the path as the caller's own, so that removing a directory with its inner watches leaves
  // it alone.
  user_watches_.insert(clean);
  base::Result<std::string> r = AddWatchLocked(clean, notes);
  if (!r) return r.error();
  return base::Ok();
}

// Sets is_closed_ first, under the lock, so that adds fail and Handle and Deliver return early
// from then on. The rest runs unlocked: the reading task may need mu_ to finish, and joining it
// with the lock held would deadlock.
base::Status Watcher::Close() {
  {
    base::MutexLock lock(&mu_);
    if (is_closed_) return base::Ok();
    is_closed_ = true;
    std::vector<std::string> paths;
    // Copied first because RemoveLocked erases from watches_. A path already removed along with
    // its directory only yields an ignored error.
    for (const auto& [p, w] : watches_) paths.push_back(p);
    for (const std::string& p : paths) (void)RemoveLocked(p, true);
  }
  const uint64_t one = 1;
  (void)!write(wake_fd_.get(), &one, sizeof one);
  // The eventfd ends a waiting poll; closing this queue frees a task waiting in Offer for a taker.
  // Both are needed, since the task can be in either place.
  done_.Close();
  if (reader_.joinable()) reader_.Join();
  return base::Ok();
}

// Adds a watch or widens an existing one, and returns the path it is kept under: the target for a
// link, or an empty string when the file is ignored. Notes only accumulate: kNoteDelete (0x1)
// followed by kNoteWrite (0x2) leaves 0x3.
base::Result<std::string> Watcher::AddWatchLocked(const std::string& path, uint32_t notes) {
  std::string name = conf::CleanPath(path);
  if (is_closed_) return base::Error(kErrClosed);

  std::shared_ptr<Watch> w;
  bool is_new = false;
  uint32_t old_notes = 0;
  if (auto it = watches_.find(name); it != watches_.end()) {
    w = it->second;
    old_notes = w->notes;
  } else {
    // lstat, so that a link is seen as a link and resolved below.
    struct stat st {};
    if (lstat(name.c_str(), &st) != 0) return base::Error::FromErrno(errno, "lstat " + name);
    if (S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode)) return std::string();
    if (S_ISLNK(st.st_mode)) {
      char* real = realpath(name.c_str(), nullptr);
      if (real == nullptr) return std::string();  // a link to nothing
      std::string target = real;
      free(real);
      if (watches_.count(target)) return target;
      // From here on the target's path is the key, so events carry that name and not the link's.
      name = target;
      if (lstat(name.c_str(), &st) != 0) return std::string();
      if (S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode)) return std::string();
    }
    w = std::make_shared<Watch>();
    w->is_dir = S_ISDIR(st.st_mode);
    for (;;) {
      // O_PATH needs no read permission on the file and doesn't count as opening it for I/O. With
      // O_NOFOLLOW, a link swapped in since the look-up isn't followed.
      w->fd.reset(open(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (w->fd.valid() || errno != EINTR) break;
    }
    if (!w->fd.valid()) return base::Error::FromErrno(errno, "open " + name);
    is_new = true;
  }

  const uint32_t all_notes = old_notes | notes;
  // The entry for the name first, so that no deletion falls between the two watches.
  std::string parent = name == "/" ? "" : DirOf(name);
  // Only a new path takes a reference on its parent's watch; widening an existing one must not,
  // since RemoveLocked gives back just one.
  if (is_new && !parent.empty()) {
    // Creates the entry with refs 0 for the first path in this directory; if the watch fails the
    // entry is erased again, so none stays behind without a descriptor.
    ParentWatch& pw = parents_[parent];
    if (pw.refs == 0) {
      int pwd = inotify_add_watch(dir_fd_.get(), parent.c_str(), kParentMask);
      if (pwd < 0) {
        int err = errno;
        parents_.erase(parent);
        return base::Error::FromErrno(err, "watch " + parent);
      }
      pw.wd = pwd;
      parent_wds_[pwd] = parent;
    }
    ++pw.refs;
  }
  // The watch follows the file that was opened, whatever the name points to by now.
  const std::string self = "/proc/self/fd/" + std::to_string(w->fd.get());
  // IN_MASK_ADD because hard links to one file share a watch descriptor: replacing the mask would
  // drop what the other path asked for.
  const uint32_t mask = SelfMask(all_notes, w->is_dir) | IN_MASK_ADD;
  int wd = inotify_add_watch(self_fd_.get(), self.c_str(), mask);
  if (wd < 0 && errno == ENOENT) {
    // No /proc here: the name, which names the opened file unless it changed just now.
    wd = inotify_add_watch(self_fd_.get(), name.c_str(), mask);
  }
  if (wd < 0) {
    int err = errno;
    // Gives back the reference taken above, and with the last one the parent's watch, so that a
    // failed add leaves no trace in the parent tables.
    if (is_new && !parent.empty()) {
      ParentWatch& pw = parents_[parent];
      if (--pw.refs == 0) {
        inotify_rm_watch(dir_fd_.get(), pw.wd);
        parent_wds_.erase(pw.wd);
        parents_.erase(parent);
      }
    }
    return base::Error::FromErrno(err, "watch " + name);
  }
  if (is_new) {
    w->wd = wd;
    w->parent = parent;
    watches_[name] = w;
    // A set, as two watched hard links to one inode get the same descriptor.
    self_wds_[wd].insert(name);
    watches_by_dir_[parent].insert(name);
    struct stat st {};
    if (!w->is_dir && fstat(w->fd.get(), &st) == 0 && st.st_nlink == 0) {
      // Deleted between the look-up and the watches: nothing would ever report it.
      (void)RemoveLocked(name, false);
      return base::Error::FromErrno(ENOENT, "lstat " + name);
    }
  }
  w->notes = all_notes;

  if (w->is_dir) {
    // The entries are listed only when kNoteWrite is new for this directory; a repeated add with
    // it doesn't list them again.
    const bool watch_files =
        (notes & kNoteWrite) && (is_new || (dir_flags_[name] & kNoteWrite) == 0);
    dir_flags_[name] = notes;
    if (watch_files) TAMS_RETURN_IF_ERROR(WatchDirectoryFilesLocked(name));
  }
  return name;
}

// Watches one entry found in a directory: files with all of kFileNotes, subdirectories with less.
base::Status Watcher::WatchEntryLocked(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return base::Error::FromErrno(errno, "lstat " + path);
  uint32_t notes = kFileNotes;
  if (S_ISDIR(st.st_mode)) {
    auto it = dir_flags_.find(path);
    // A subdirectory gets no kNoteWrite of its own, so its entries aren't listed in turn and the
    // watch stays one level deep. Flags it was already added with are kept.
    notes = (it == dir_flags_.end() ? 0 : it->second) | kNoteDelete | kNoteRename;
  }
  base::Result<std::string> r = AddWatchLocked(path, notes);
  if (!r) return r.error();
  return base::Ok();
}

// Takes up the entries present when the directory is first watched for writes. An unreadable entry
// is skipped; another failure ends the listing with an error naming the entry.
base::Status Watcher::WatchDirectoryFilesLocked(const std::string& dir) {
  TAMS_ASSIGN_OR_RETURN(std::vector<std::string> entries, ReadEntries(dir));
  for (const std::string& p : entries) {
    if (base::Status st = WatchEntryLocked(p); !st) {
      if (st.error().Is(base::ErrorKind::kPermissionDenied)) continue;
      return st.error().Wrap(base::Quote(p));
    }
    // Known from the start, so RescanLocked won't announce it as created.
    file_exists_.insert(p);
  }
  return base::Ok();
}

// Finds new entries by comparing the directory with file_exists_: with "a" known and "a" and "b"
// present, only "b" is watched and returned as `Create`. `err` is left alone when there is nothing
// to report.
std::vector<Event> Watcher::RescanLocked(const std::string& dir, std::optional<base::Error>* err) {
  std::vector<Event> created;
  base::Result<std::vector<std::string>> entries = ReadEntries(dir);
  if (!entries) {
    // A directory gone by now, or one we may not read, has nothing to announce.
    const int e = entries.error().sys_errno();
    if (e != ENOENT && e != EACCES && e != EPERM) {
      *err = entries.error().Wrap("fsnotify.sendDirectoryChangeEvents");
    }
    return created;
  }
  for (const std::string& p : *entries) {
    if (file_exists_.count(p)) continue;
    if (base::Status st = WatchEntryLocked(p); !st) {
      if (st.error().Is(base::ErrorKind::kPermissionDenied)) break;
      if (st.error().Is(base::ErrorKind::kNotFound)) continue;  // gone again already
      *err = st.error().Wrap("fsnotify.sendDirectoryChangeEvents");
      break;
    }
    file_exists_.insert(p);
    created.push_back(Event{p, Create});
  }
  return created;
}

// Undoes AddWatchLocked in every table. `path` must not refer to a string inside those tables, as
// it is still used after their entries are erased.
base::Status Watcher::RemoveLocked(const std::string& path, bool with_inner) {
  auto it = watches_.find(path);
  if (it == watches_.end()) {
    return base::Error(kErrNonExistentWatch, std::string(kErrNonExistentWatch.text) + ": " + path);
  }
  // This copy keeps the Watch alive after its map entry is erased; `parent` and `is_dir` are read
  // later.
  std::shared_ptr<Watch> w = it->second;
  if (auto s = self_wds_.find(w->wd); s != self_wds_.end()) {
    s->second.erase(path);
    // The kernel's watch goes only with the last path that shares it. If the kernel has already
    // dropped it, the call merely fails.
    if (s->second.empty()) {
      inotify_rm_watch(self_fd_.get(), w->wd);
      self_wds_.erase(s);
    }
  }
  if (!w->parent.empty()) {
    if (auto p = parents_.find(w->parent); p != parents_.end() && --p->second.refs == 0) {
      inotify_rm_watch(dir_fd_.get(), p->second.wd);
      parent_wds_.erase(p->second.wd);
      parents_.erase(p);
    }
  }
  watches_.erase(it);
  if (auto d = watches_by_dir_.find(w->parent); d != watches_by_dir_.end()) {
    d->second.erase(path);
    if (d->second.empty()) watches_by_dir_.erase(d);
  }
  user_watches_.erase(path);
  file_exists_.erase(path);
  dir_flags_.erase(path);
  // Takes along the entries the watcher added by itself, not those the caller asked for. They are
  // collected first because each removal changes the set being walked.
  if (with_inner && w->is_dir) {
    std::vector<std::string> inner;
    if (auto d = watches_by_dir_.find(path); d != watches_by_dir_.end()) {
      for (const std::string& p : d->second) {
        if (!user_watches_.count(p)) inner.push_back(p);
      }
    }
    for (const std::string& p : inner) (void)RemoveLocked(p, false);
  }
  return base::Ok();
}

bool Watcher::Offer(Event e) { return OfferOn(events_, done_, std::move(e)); }

bool Watcher::OfferError(base::Error e) { return OfferOn(errors_, done_, std::move(e)); }

// Matches one record to watched paths and filters it by their notes. Results are copied into
// `found` and delivered after the lock is released, since Deliver takes mu_ itself and may wait
// for the caller.
void Watcher::Handle(bool from_dir_watch, int wd, uint32_t mask, const std::string& name) {
  struct Found {
    std::string path;
    Op op;
    bool is_dir;
  };
  std::vector<Found> found;
  {
    base::MutexLock lock(&mu_);
    if (is_closed_) return;
    if (from_dir_watch) {
      auto d = parent_wds_.find(wd);
      // Records still queued for a parent no longer watched end here.
      if (d == parent_wds_.end() || name.empty()) return;
      const std::string path = Join(d->second, name);
      auto it = watches_.find(path);
      if (it == watches_.end() || it->second->parent != d->second) return;
      const Watch& w = *it->second;
      Op op;
      if (mask & IN_DELETE) {
        if (w.notes & kNoteDelete) op = Remove;
      } else if (mask & IN_MOVED_FROM) {
        // Moved away: the path no longer names the file.
        if (w.notes & kNoteRename) {
          op = Rename;
        } else if (w.notes & kNoteDelete) {
          op = Remove;
        }
      } else if (mask & IN_MOVED_TO) {
        // Another file moved over the name: the watched one lost it.
        if (w.notes & kNoteDelete) op = Remove;
      }
      if (op.bits != 0) found.push_back({path, op, w.is_dir});
    } else {
      auto s = self_wds_.find(wd);
      if (s == self_wds_.end()) return;
      for (const std::string& path : s->second) {
        auto it = watches_.find(path);
        if (it == watches_.end()) continue;
        const Watch& w = *it->second;
        Op op;
        if (!name.empty()) {
          // An entry of a watched directory came or went.
          if (w.is_dir && (w.notes & kNoteWrite) && (mask & kEntryChangeMask)) op = op | Write;
        } else {
          if ((mask & IN_MODIFY) && (w.notes & kNoteWrite)) op = op | Write;
          if (mask & IN_ATTRIB) {
            struct stat st {};
            // With two hard links, removing one leaves a link count of 1, so this is no removal
            // here; the `Remove` for that path comes from its parent directory's record.
            const bool unlinked = !w.is_dir && fstat(w.fd.get(), &st) == 0 && st.st_nlink == 0;
            if (unlinked && (w.notes & kNoteDelete)) {
              op = op | Remove;
            } else if (w.notes & kNoteAttrib) {
              op = op | Chmod;
            }
          }
          if ((mask & IN_DELETE_SELF) && (w.notes & kNoteDelete)) op = op | Remove;
          if ((mask & IN_MOVE_SELF) && (w.notes & kNoteRename)) op = op | Rename;
        }
        if (op.bits != 0) found.push_back({path, op, w.is_dir});
      }
    }
  }
  for (Found& f : found) Deliver(f.path, f.op, f.is_dir);
}

// Runs on the reading task. A `Remove` or `Rename` ends the watch before the event is offered, so
// that the same deletion, arriving through the other inotify instance, finds no path and is
// dropped.
void Watcher::Deliver(const std::string& path, Op op, bool is_dir) {
  if (op.Has(Remove)) op.bits &= ~Write.bits;
  std::vector<Event> created;
  std::optional<base::Error> err;
  bool send = true;
  {
    base::MutexLock lock(&mu_);
    if (is_closed_) return;
    if (op.Has(Rename) || op.Has(Remove)) {
      if (!watches_.count(path)) return;  // already reported through the other watch
      (void)RemoveLocked(path, false);
    } else if (!watches_.count(path)) {
      return;
    }
    // A directory's own `Write` is never sent: the rescan replaces it with one `Create` per new
    // entry, and an entry that merely left produces nothing here.
    if (is_dir && op.Has(Write) && !op.Has(Remove)) {
      created = RescanLocked(path, &err);
      send = false;
    }
  }
  if (send && !Offer(Event{path, op})) return;
  if (op.Has(Remove)) {
    base::MutexLock lock(&mu_);
    if (is_closed_) return;
    if (is_dir) {
      // The watch was removed above, so the path is here only if it was added again while Offer
      // waited.
      if (watches_.count(path)) created = RescanLocked(path, &err);
    } else {
      struct stat st {};
      // RemoveLocked cleared the path from file_exists_; finding it there again means a directory
      // listing took it up while Offer waited, and it needs no `Create`.
      if (lstat(path.c_str(), &st) == 0 && !file_exists_.count(path)) {
        // Something is at the path again (a file moved over the old one): a new file.
        if (base::Status s = WatchEntryLocked(path); s) {
          file_exists_.insert(path);
          created.push_back(Event{path, Create});
        } else if (!s.error().Is(base::ErrorKind::kNotFound)) {
          err = s.error();
        }
      }
    }
  }
  // Sent after the `Remove`, so for a file moved over a watched one the caller sees REMOVE and
  // then CREATE for the same path.
  for (Event& e : created) {
    if (!Offer(std::move(e))) return;
  }
  if (err) (void)OfferError(std::move(*err));
}

// An overflow loses records, so deletions are looked for directly. Paths are gathered under the
// lock and delivered without it, because Deliver locks and changes watches_. Lost writes and
// metadata changes are not reconstructed.
void Watcher::CheckAllAfterOverflow() {
  std::vector<std::pair<std::string, bool>> gone;
  {
    base::MutexLock lock(&mu_);
    for (const auto& [path, w] : watches_) {
      if (!(w->notes & kNoteDelete)) continue;
      struct stat by_fd {
      }, by_name{};
      // Comparing device and inode also catches a path that exists again as another file: it
      // counts as gone, and Deliver then announces the new one.
      const bool same = fstat(w->fd.get(), &by_fd) == 0 && lstat(path.c_str(), &by_name) == 0 &&
                        by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
      if (!same) gone.emplace_back(path, w->is_dir);
    }
  }
  for (const auto& [path, is_dir] : gone) Deliver(path, Remove, is_dir);
}

void Watcher::Read() {
  // Room for 16 records with the longest name: 16 * (16 + 255 + 1) = 4352 bytes. The alignment
  // allows the records to be read in place.
  alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  bool ending = false;
  while (!ending) {
    pollfd fds[3] = {
        {self_fd_.get(), POLLIN, 0}, {dir_fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
    int n = poll(fds, 3, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!OfferError(base::Error::FromErrno(errno, "poll").Wrap("fsnotify.readEvents"))) break;
      continue;
    }
    if (fds[2].revents != 0) ending = true;  // the rest of this round is still handled
    // The parents first: they name the entry, which is the precise report of a deletion.
    for (int which : {1, 0}) {
      if ((fds[which].revents & POLLIN) == 0) continue;
      const int fd = fds[which].fd;
      for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == EAGAIN) break;
        // End of file isn't expected from inotify and has no errno, so it is reported as EIO.
        if (r <= 0) {
          if (!OfferError(base::Error::FromErrno(r < 0 ? errno : EIO, "read")
                              .Wrap("fsnotify.readEvents"))) {
            ending = true;
          }
          break;
        }
        for (char* p = buf; p < buf + r;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          // Advances before the checks below, which may `continue`. `len` counts the padding after
          // the name, while the string built from `name` stops at its first NUL.
          p += sizeof(inotify_event) + ev->len;
          if (ev->mask & IN_Q_OVERFLOW) {
            CheckAllAfterOverflow();
            continue;
          }
          // Follows the removal of a watch; RemoveLocked has already done the bookkeeping, or a
          // deletion record leads to it.
          if (ev->mask & IN_IGNORED) continue;
          Handle(which == 1, ev->wd, ev->mask, ev->len > 0 ? std::string(ev->name) : "");
        }
      }
    }
  }
  // Closed by the task itself, after its last offer, so that a caller waiting on either queue
  // learns that nothing more will come.
  events_.Close();
  errors_.Close();
}

}  // namespace vodu::kqwatch
