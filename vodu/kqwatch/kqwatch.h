// File: vodu/kqwatch/kqwatch.h
//
// A general file watcher in the manner of a kernel event queue with per-file note flags, built
// on inotify. The service uses it for one thing: to stop when its data image is deleted.
//
//   TAMS_ASSIGN_OR_RETURN(std::unique_ptr<kqwatch::Watcher> w, kqwatch::NewWatcher());
//   TAMS_RETURN_IF_ERROR(w->AddWithEvents(data_dir + "/data.img", kqwatch::kNoteDelete));
//   base::Select()
//       .Receive(w->Events(), [&](std::optional<kqwatch::Event> e) { ... e->Has(kqwatch::Remove) })
//       .Receive(w->Errors(), [&](std::optional<base::Error> err) { ... })
//       .Wait();
//
// What a watch reports, per note flag given to AddWithEvents:
// - kNoteDelete: `Remove` once the path no longer names the watched file: it was unlinked
//   (`rm`), moved away (`mv`; reported as `Rename` instead when kNoteRename is given too), or
//   another file was moved over it. Linux reports the file's own deletion (IN_DELETE_SELF) only
//   when its last descriptor closes, and a virtual machine keeps its disk image open, so the
//   watcher follows the parent directory's entry for the name (IN_DELETE, IN_MOVED_FROM,
//   IN_MOVED_TO) and the file's link count (IN_ATTRIB with st_nlink == 0), with IN_DELETE_SELF
//   as the backstop. Exactly one `Remove` comes per deletion: the watch ends with it.
// - kNoteWrite: `Write` when the file's data changes; for a directory, the entries it gains are
//   announced as `Create` events and watched (their files with all four notes).
// - kNoteAttrib: `Chmod` when its metadata changes.
// - kNoteRename: `Rename` when it is moved; the watch ends with it.
// Nothing is reported for kinds of change that were not asked for. When the kernel's queue
// overflows, every watched path is checked and a file that is gone is reported as removed.
// After a `Remove`, a file found again at the path is announced as `Create` and watched.
//
// Contract:
// - `Events` and `Errors` are hand-over queues (no buffer): the reading task waits until the
//   caller takes each event or error, or until Close. Both are closed when the task ends.
// - AddWithEvents on a path that does not exist fails with the system's not-found error; on a
//   closed watcher it fails with kErrClosed. Sockets, named pipes and unresolvable links are
//   ignored (success, nothing watched); a link is watched as its target.
// - Close stops the watches and the reading task and returns when the task has ended; a second
//   Close does nothing. The destructor closes.
//
// Thread safety: AddWithEvents and Close may be called from any thread; one reading task per
// watcher. The watcher's lock is never held while a queue send waits.
#ifndef TAMS_VODU_KQWATCH_KQWATCH_H_
#define TAMS_VODU_KQWATCH_KQWATCH_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "base/task.h"
#include "base/thread_annotations.h"

namespace vodu::kqwatch {

// Note flags (the values of the kernel event queue these watches follow).
inline constexpr uint32_t kNoteDelete = 0x1;
inline constexpr uint32_t kNoteWrite = 0x2;
inline constexpr uint32_t kNoteAttrib = 0x8;
inline constexpr uint32_t kNoteRename = 0x20;

inline constexpr base::ErrorTag kErrClosed{"fsnotify: watcher already closed",
                                           base::ErrorKind::kClosed};
inline constexpr base::ErrorTag kErrNonExistentWatch{"fsnotify: can't remove non-existent watcher",
                                                     base::ErrorKind::kNotFound};

// A set of operations.
struct Op {
  uint32_t bits = 0;

  // True when every bit of `o` is set.
  bool Has(Op o) const { return (bits & o.bits) == o.bits; }
  // "CREATE", "REMOVE", "WRITE", "RENAME", "CHMOD" joined with "|", or "[no events]".
  std::string String() const;
  Op operator|(Op o) const { return Op{bits | o.bits}; }
  bool operator==(const Op&) const = default;
};

inline constexpr Op Create{1};
inline constexpr Op Write{2};
inline constexpr Op Remove{4};
inline constexpr Op Rename{8};
inline constexpr Op Chmod{16};

struct Event {
  std::string Name;  // the watched path
  kqwatch::Op Op;

  bool Has(kqwatch::Op o) const { return Op.Has(o); }
  // The op text padded to 13 columns, a blank, and the quoted name.
  std::string String() const;
  bool operator==(const Event&) const = default;
};

class Watcher;
base::Result<std::unique_ptr<Watcher>> NewWatcher();

class Watcher {
 public:
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches `path` for the changes of `notes` (kNote* bits).
  base::Status AddWithEvents(const std::string& path, uint32_t notes) TAMS_LOCKS_EXCLUDED(mu_);
  // Always success.
  base::Status Close() TAMS_LOCKS_EXCLUDED(mu_);

  base::Queue<Event>& Events() { return events_; }
  base::Queue<base::Error>& Errors() { return errors_; }

 private:
  friend base::Result<std::unique_ptr<Watcher>> NewWatcher();
  struct Watch;

  Watcher(base::UniqueFd self_fd, base::UniqueFd dir_fd, base::UniqueFd wake_fd);

  base::Result<std::string> AddWatchLocked(const std::string& name, uint32_t notes)
      TAMS_REQUIRES(mu_);
  base::Status WatchDirectoryFilesLocked(const std::string& dir) TAMS_REQUIRES(mu_);
  base::Status WatchEntryLocked(const std::string& path) TAMS_REQUIRES(mu_);
  base::Status RemoveLocked(const std::string& path, bool with_inner) TAMS_REQUIRES(mu_);
  // Creates announced by a rescan of `dir`; a failure goes to `err`.
  std::vector<Event> RescanLocked(const std::string& dir, std::optional<base::Error>* err)
      TAMS_REQUIRES(mu_);

  void Read();
  // Turns one inotify record into the events to deliver (and their follow-ups).
  void Handle(bool from_dir_watch, int wd, uint32_t mask, const std::string& name)
      TAMS_LOCKS_EXCLUDED(mu_);
  void Deliver(const std::string& path, Op op, bool is_dir) TAMS_LOCKS_EXCLUDED(mu_);
  void CheckAllAfterOverflow() TAMS_LOCKS_EXCLUDED(mu_);
  bool Offer(Event e);
  bool OfferError(base::Error e);

  const base::UniqueFd self_fd_;  // inotify: the watched paths themselves
  const base::UniqueFd dir_fd_;   // inotify: the parent directories, for the names
  const base::UniqueFd wake_fd_;  // eventfd: Close wakes the reading task
  base::Queue<Event> events_{0};
  base::Queue<base::Error> errors_{0};
  base::Queue<base::Token> done_{0};
  base::Task reader_;

  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<Watch>> watches_ TAMS_GUARDED_BY(mu_);
  std::map<std::string, std::set<std::string>> watches_by_dir_ TAMS_GUARDED_BY(mu_);
  std::set<std::string> user_watches_ TAMS_GUARDED_BY(mu_);
  std::map<std::string, uint32_t> dir_flags_ TAMS_GUARDED_BY(mu_);
  std::set<std::string> file_exists_ TAMS_GUARDED_BY(mu_);
  // inotify watch descriptors -> the paths they stand for.
  std::map<int, std::set<std::string>> self_wds_ TAMS_GUARDED_BY(mu_);
  struct ParentWatch {
    int wd = -1;
    int refs = 0;
  };
  std::map<std::string, ParentWatch> parents_ TAMS_GUARDED_BY(mu_);
  std::map<int, std::string> parent_wds_ TAMS_GUARDED_BY(mu_);
  bool is_closed_ TAMS_GUARDED_BY(mu_) = false;
};

}  // namespace vodu::kqwatch

#endif  // TAMS_VODU_KQWATCH_KQWATCH_H_
