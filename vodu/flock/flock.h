// File: vodu/flock/flock.h
//
// The single-instance lock of the service: a whole-file POSIX write record lock (fcntl) on the
// service lock file (vodu::conf::VoduLockFile), and the query for who holds it.
//
//   auto f = vodu::flock::Open(*conf::VoduLockFile());  // Result<flock::File>
//   if (!f) ...;
//   if (auto st = vodu::flock::Lock(*f); !st) ...;       // held until *f is closed or we exit
//   auto pid = vodu::flock::ReadPid(path);               // from any process; 0 when unheld
//
// Contract:
// - Locks are classic POSIX record locks (F_SETLK / F_SETLKW / F_GETLK, whole file), so the
//   holder's process id can be read back by another process. They belong to the process: any
//   thread may release the lock by destroying the `File`.
// - `Open` creates the file (mode 0600) when missing and never truncates it; it refuses a
//   symbolic link and a file that is not a regular file owned by the effective user, so a file
//   planted in a shared directory can neither redirect nor block us silently.
// - POSIX locks have a pitfall: closing any descriptor of the locked file drops the process's
//   lock. `ReadPid` therefore never opens a file this process holds locked (it answers our own
//   pid instead), and a process must open its lock file only once.
// - Errors carry the platform's errno (EAGAIN/EACCES for "held by another process").
//
// Thread safety: all functions may be called from any thread; a `File` is not shared.
#ifndef TAMS_VODU_FLOCK_FLOCK_H_
#define TAMS_VODU_FLOCK_FLOCK_H_

#include <sys/types.h>

#include <string>
#include <utility>

#include "base/error.h"
#include "base/fd.h"

namespace vodu::flock {

// An open lock file; closing it releases the lock.
class File {
 public:
  File() = default;
  ~File();
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const { return fd_.get(); }
  bool is_open() const { return fd_.valid(); }
  void Close();

 private:
  friend base::Result<File> Open(const std::string& path);
  explicit File(base::UniqueFd fd, dev_t dev, ino_t ino)
      : fd_(std::move(fd)), dev_(dev), ino_(ino) {}
  base::UniqueFd fd_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool registered_ = false;
  friend base::Status Lock(File& file);
  friend base::Status WaitLock(File& file);
};

// Opens (creating when missing) the lock file for reading and writing.
base::Result<File> Open(const std::string& path);

// Takes the write lock on the whole file without waiting.
base::Status Lock(File& file);

// Takes the write lock, waiting until it is granted; the caller bounds the wait.
base::Status WaitLock(File& file);

// The process id of the holder of a lock that would block a whole-file write lock: 0 when
// nobody holds one or the file does not exist; -1 when the platform cannot name the holder.
base::Result<pid_t> ReadPid(const std::string& path);

}  // namespace vodu::flock

#endif  // TAMS_VODU_FLOCK_FLOCK_H_
