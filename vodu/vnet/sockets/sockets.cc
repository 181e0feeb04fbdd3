#include "vodu/vnet/sockets/sockets.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "base/log.h"

namespace vodu::vnet::sockets {
namespace {

std::atomic<bool> g_capped_logged{false};

// The kernel doubles what it is asked for (for its own bookkeeping) and caps the request at the
// system limit; a value below the request means the limit applied.
void NoteCap(int fd, int opt, int want, const char* limit) {
  int got = 0;
  socklen_t len = sizeof got;
  if (getsockopt(fd, SOL_SOCKET, opt, &got, &len) != 0 || got >= want) return;
  if (g_capped_logged.exchange(true)) return;
  base::LogInfo("socket buffers capped by the system limit",
                {{"limit", limit}, {"want", std::to_string(want)}, {"got", std::to_string(got)}});
}

base::Status SetNonblockCloexec(int fd) {
  (void)fcntl(fd, F_SETFD, FD_CLOEXEC);  // best effort, as the pair is made with SOCK_CLOEXEC
  const int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
    return base::Error::FromErrno(errno, "set non-blocking");
  }
  return {};
}

}  // namespace

base::Status SetLargeBuffers(int fd) {
  int v = kSendBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof v) != 0) {
    return base::Error::FromErrno(errno, "setsockopt SO_SNDBUF");
  }
  v = kReceiveBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof v) != 0) {
    return base::Error::FromErrno(errno, "setsockopt SO_RCVBUF");
  }
  NoteCap(fd, SO_SNDBUF, kSendBuffer, "net.core.wmem_max");
  NoteCap(fd, SO_RCVBUF, kReceiveBuffer, "net.core.rmem_max");
  return {};
}

base::Result<UnixgramPair> NewUnixgramPair() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return base::Error::FromErrno(errno, "socketpair");
  }
  UnixgramPair p{base::UniqueFd(sv[0]), base::UniqueFd(sv[1])};
  TAMS_RETURN_IF_ERROR(SetLargeBuffers(p.vm.get()));
  TAMS_RETURN_IF_ERROR(SetLargeBuffers(p.service.get()));
  TAMS_RETURN_IF_ERROR(SetNonblockCloexec(p.vm.get()));
  TAMS_RETURN_IF_ERROR(SetNonblockCloexec(p.service.get()));
  return p;
}

}  // namespace vodu::vnet::sockets
