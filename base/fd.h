// File: base/fd.h
//
// `UniqueFd`: the one owner of an operating-system file descriptor. It closes the descriptor
// exactly once, when it is destroyed or reset; it cannot be copied, only moved.
//
//   base::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
//   if (!fd.valid()) return base::Error::FromErrno(errno, "socket");
//   Use(fd.get());                  // borrowed: the callee must not close it
//   int raw = fd.release();         // hands ownership to a caller that closes it itself
//
// Contract:
// - An empty `UniqueFd` holds -1; `valid()` is false for it.
// - `reset(n)` closes the old descriptor (when valid and different) and takes `n`.
// - close(2) errors are ignored: the descriptor is gone either way on Linux, and retrying after
//   EINTR could close a descriptor another thread has just opened.
// - `close_checked()` closes at once and returns close(2)'s errno (0 on success), for a file
//   whose last writes a failing close may be the only one to report (network file systems).
//
// Thread safety: like a plain int. Concurrent use of one object needs outside locking.
#ifndef TAMS_BASE_FD_H_
#define TAMS_BASE_FD_H_

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing; the object is empty afterwards.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    const int old = std::exchange(fd_, fd);
    if (old >= 0 && old != fd) ::close(old);
  }
  // Closes now; the object is empty afterwards. Returns 0, or the errno of close(2) (never
  // retried: the descriptor is released even when close reports an error).
  [[nodiscard]] int close_checked() {
    const int old = std::exchange(fd_, -1);
    if (old < 0) return EBADF;
    return ::close(old) == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace base

#endif  // TAMS_BASE_FD_H_
