/*
 * Creates the eventfd behind a StopFD and raises it by writing to its counter, ending the process
 * when that write falls short.
 */
#include "vodu/vnet/stopfd/stopfd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "pkg/fatal/fatal.h"

namespace vodu::vnet::stopfd {

base::Result<StopFD> StopFD::New() {
  base::UniqueFd fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!fd.valid()) {
    return std::unexpected(base::Error::FromErrno(errno, "failed to create eventfd"));
  }
  return StopFD(std::move(fd));
}

void StopFD::Stop() const {
  // An eventfd write adds an 8-byte integer, hence the fixed width.
  const uint64_t one = 1;
  const ssize_t n = write(efd_.get(), &one, sizeof one);
  if (n != static_cast<ssize_t>(sizeof one)) {
    // Saved first, since building the message may change errno.
    const int err = errno;
    pkg::Fatal("write(EFD) = (%zd, %s), want (%zu, nil)", n, n < 0 ? std::strerror(err) : "nil",
               sizeof one);
  }
}

}  // namespace vodu::vnet::stopfd
