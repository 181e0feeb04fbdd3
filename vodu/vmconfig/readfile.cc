#include "vodu/vmconfig/readfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"

namespace vodu::vmconfig {

base::Result<std::optional<std::string>> ReadSmallFile(const std::string& path, size_t limit) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; regular files ignore it.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Error::FromErrno(errno, "open " + path);
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return base::Error::FromErrno(errno, "read " + path);
  if (!S_ISREG(st.st_mode)) {
    return base::Error(base::ErrorKind::kInvalidArgument, "read " + path + ": not a regular file");
  }
  std::string data;
  char buf[8192];
  // One byte past the limit tells a file of exactly `limit` bytes from a longer one.
  while (data.size() <= limit) {
    size_t want = std::min(sizeof buf, limit + 1 - data.size());
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "read " + path);
    }
    if (n == 0) return std::optional<std::string>(std::move(data));
    data.append(buf, static_cast<size_t>(n));
  }
  return base::Error(base::ErrorKind::kInvalidArgument,
                     "read " + path + ": larger than " + std::to_string(limit) + " bytes");
}

}  // namespace vodu::vmconfig
