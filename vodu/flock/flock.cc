/*
 * Takes whole-file fcntl locks and reports who holds them. Open records the file's device and
 * inode, Lock and WaitLock enter them with the pid in a process-wide set, and File::Close takes
 * them out before it closes the descriptor. ReadPid looks in that set before it opens anything.
 */
#include "vodu/flock/flock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <tuple>
#include <utility>

#include "base/mutex.h"

namespace vodu::flock {
namespace {

// Files this process holds a lock on, by device and inode (see the pitfall in the header),
// with the pid that took the lock: a forked child inherits this memory but not the locks.
struct Held {
  base::Mutex mu;
  std::multiset<std::tuple<pid_t, dev_t, ino_t>> files TAMS_GUARDED_BY(mu);
};

Held& G() {
  // Never deleted, so a File destroyed during static destruction can still use it.
  static Held* h = new Held;
  return *h;
}

struct flock WholeFile(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  // A length of 0 reaches to the end of the file however far it grows, so an empty lock file is
  // covered too.
  fl.l_len = 0;
  return fl;
}

base::Status SetLock(File& file, int cmd, bool* registered, dev_t dev, ino_t ino) {
  if (!file.is_open()) return base::Error::FromErrno(EBADF, "lock");
  struct flock fl = WholeFile(F_WRLCK);
  while (fcntl(file.fd(), cmd, &fl) != 0) {
    // Only the waiting command is retried after a signal; F_SETLK hands every error to the caller.
    if (errno == EINTR && cmd == F_SETLKW) continue;
    return base::Error::FromErrno(errno, "lock");
  }
  // Locking again through the same File succeeds in fcntl but must not add a second entry, because
  // Close removes just one.
  if (!*registered) {
    base::MutexLock l(&G().mu);
    G().files.insert({getpid(), dev, ino});
    *registered = true;
  }
  return base::Ok();
}

}  // namespace

File::~File() { Close(); }

File::File(File&& o) noexcept
    : fd_(std::move(o.fd_)),
      dev_(o.dev_),
      ino_(o.ino_),
      registered_(std::exchange(o.registered_, false)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    // Runs while dev_ and ino_ still name the old entry.
    Close();
    fd_ = std::move(o.fd_);
    dev_ = o.dev_;
    ino_ = o.ino_;
    registered_ = std::exchange(o.registered_, false);
  }
  return *this;
}

void File::Close() {
  if (!fd_.valid()) return;
  if (registered_) {
    base::MutexLock l(&G().mu);
    // A forked child inherits registered_ as true, but its pid differs from the entry's, so the
    // lookup may find nothing.
    auto it = G().files.find({getpid(), dev_, ino_});
    if (it != G().files.end()) G().files.erase(it);
    registered_ = false;
  }
  fd_.reset();
}

base::Result<File> Open(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::Error::FromErrno(errno, "open " + path);
  struct stat st;
  // Examines the open descriptor and not the path, so the file checked is the one that gets
  // locked.
  if (fstat(fd.get(), &st) != 0) return base::Error::FromErrno(errno, "stat " + path);
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    return base::MakeError(base::ErrorKind::kPermissionDenied, "open ", path,
                           ": lock file is not a regular file owned by uid ", geteuid());
  }
  return File(std::move(fd), st.st_dev, st.st_ino);
}

base::Status Lock(File& file) {
  return SetLock(file, F_SETLK, &file.registered_, file.dev_, file.ino_);
}

base::Status WaitLock(File& file) {
  return SetLock(file, F_SETLKW, &file.registered_, file.dev_, file.ino_);
}

base::Result<pid_t> ReadPid(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return pid_t{0};
    return base::Error::FromErrno(errno, "open " + path);
  }
  {
    base::MutexLock l(&G().mu);
    if (G().files.count({getpid(), st.st_dev, st.st_ino}) != 0) return getpid();
  }
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // The file may have been removed since the stat; that counts as unheld too.
    if (errno == ENOENT) return pid_t{0};
    return base::Error::FromErrno(errno, "open " + path);
  }
  struct flock fl = WholeFile(F_WRLCK);
  int rc = fcntl(fd.get(), F_GETLK, &fl);
  // Saved first, because closing the descriptor may change errno.
  int err = errno;
  fd.reset();
  if (rc != 0) return base::Error::FromErrno(err, "get lock");
  // F_GETLK overwrites fl with a conflicting lock, or sets only the type to F_UNLCK when there is
  // none.
  if (fl.l_type == F_UNLCK) return pid_t{0};
  return fl.l_pid;
}

}  // namespace vodu::flock
