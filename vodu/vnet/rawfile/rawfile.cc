/*
 * Moves single frames and batches through descriptors, turning errno values into stack errors on
 * the way out. Writes try once, repeat only on EINTR and hand back any other failure. The blocking
 * reads each give ReadUntilStopped a receive lambda and a wait lambda; the receive runs first and
 * the wait only after EAGAIN, so queued data is delivered before a stop is noticed. The readv and
 * recvmsg readers wait with poll, the batch reader with a prepared epoll set.
 */
#include "vodu/vnet/rawfile/rawfile.h"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vodu::vnet::rawfile {

tcpip::Error TranslateErrno(int err) {
  switch (err) {
    case EEXIST:
      return tcpip::ErrDuplicateAddress;
    case ENOTTY:
      return tcpip::ErrQueueSizeNotSupported;
    case EPIPE:
      return tcpip::ErrClosedForSend;
    // A second label for EWOULDBLOCK would be a duplicate case and would not compile; ENOTSUP
    // below is alike.
    case EAGAIN:  // EWOULDBLOCK is the same number on Linux
      return tcpip::ErrWouldBlock;
    case EINPROGRESS:
      return tcpip::ErrConnectStarted;
    case EALREADY:
      return tcpip::ErrAlreadyConnecting;
    case EDESTADDRREQ:
      return tcpip::ErrDestinationRequired;
    case EMSGSIZE:
      return tcpip::ErrMessageTooLong;
    case ENOTSUP:  // EOPNOTSUPP is the same number on Linux
      return tcpip::ErrNotSupported;
    case EADDRINUSE:
      return tcpip::ErrPortInUse;
    case EADDRNOTAVAIL:
      return tcpip::ErrBadLocalAddress;
    case ENETUNREACH:
      return tcpip::ErrNetworkUnreachable;
    case EHOSTUNREACH:
      return tcpip::ErrHostUnreachable;
    case ECONNABORTED:
      return tcpip::ErrConnectionAborted;
    case ECONNRESET:
      return tcpip::ErrConnectionReset;
    case ENOBUFS:
      return tcpip::ErrNoBufferSpace;
    case EISCONN:
      return tcpip::ErrAlreadyConnected;
    case ENOTCONN:
      return tcpip::ErrNotConnected;
    case ETIMEDOUT:
      return tcpip::ErrTimeout;
    case ECONNREFUSED:
      return tcpip::ErrConnectionRefused;
    default:
      return tcpip::ErrInvalidEndpointState;
  }
}

void IovecList::Push(iovec v) {
  if (n_ < kInline) {
    inline_[n_++] = v;
    return;
  }
  // The ninth entry moves the first eight to the heap, because writev needs one contiguous array.
  // From then on data() picks heap_ and the inline copies are stale.
  if (heap_.empty()) heap_.assign(inline_, inline_ + kInline);
  heap_.push_back(v);
  n_++;
}

void AppendIovecFromBytes(IovecList* list, std::span<const uint8_t> bytes, size_t limit) {
  if (bytes.empty()) return;
  // With a limit of at least 1 an empty list takes the branch below, so the merge path can rely on
  // a last entry.
  limit = std::max<size_t>(limit, 1);
  if (list->n_ < limit) {
    list->Push({const_cast<uint8_t*>(bytes.data()), bytes.size()});
    list->last_is_copy_ = false;
    return;
  }
  // The last entry becomes (or stays) one contiguous copy with these bytes behind its own.
  iovec& last = list->data()[list->n_ - 1];
  // The first merge copies the last entry, leaving the caller's bytes untouched. With limit 2 and
  // pieces "a", "b", "c", the second entry becomes a copy holding "bc"; a further "d" only extends
  // it to "bcd".
  if (!list->last_is_copy_) {
    const auto* b = static_cast<const uint8_t*>(last.iov_base);
    list->copy_.assign(b, b + last.iov_len);
    list->last_is_copy_ = true;
  }
  list->copy_.insert(list->copy_.end(), bytes.begin(), bytes.end());
  // The insert may have reallocated copy_, so the pointer is set again along with the length.
  last = {list->copy_.data(), list->copy_.size()};
}

tcpip::Error NonBlockingWrite(int fd, std::span<const uint8_t> bytes) {
  for (;;) {
    if (write(fd, bytes.data(), bytes.size()) >= 0) return tcpip::kNoError;
    if (errno != EINTR) return TranslateErrno(errno);
  }
}

tcpip::Error NonBlockingWriteIovec(int fd, std::span<const iovec> iovs) {
  for (;;) {
    if (writev(fd, iovs.data(), static_cast<int>(iovs.size())) >= 0) return tcpip::kNoError;
    if (errno != EINTR) return TranslateErrno(errno);
  }
}

WaitResult BlockingPollUntilStopped(int efd, int fd, short events) {
  pollfd p[2] = {{efd, POLLIN, 0}, {fd, events, 0}};
  // A failed poll, EINTR included, goes up as its errno; ReadUntilStopped answers EINTR by trying
  // the receive again.
  if (poll(p, 2, -1) < 0) return {(p[0].revents & POLLIN) != 0, errno};
  const bool stopped = (p[0].revents & POLLIN) != 0;
  // Hang-up or an error ends the reader, but only once nothing readable is left.
  if ((p[1].revents & (POLLHUP | POLLERR)) != 0 && (p[1].revents & events) == 0) {
    return {stopped, ENXIO};
  }
  return {stopped, 0};
}

WaitResult BlockingEpollUntilStopped(int epfd, int efd, int fd) {
  // Two slots hold both descriptors' events, so a stop is reported even when data is ready in the
  // same wake-up.
  epoll_event ev[2];
  const int n = epoll_wait(epfd, ev, 2, -1);
  if (n < 0) return {false, errno};
  uint32_t events = 0;
  for (int i = 0; i < n; i++) {
    if (ev[i].data.fd == efd) return {true, 0};
    if (ev[i].data.fd == fd) events |= ev[i].events;
  }
  return DataWaitResult(events);
}

WaitResult DataWaitResult(uint32_t events) {
  // Hang-up or an error ends the reader, but only once nothing readable is left.
  if ((events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0 && (events & EPOLLIN) == 0) {
    return {false, ENXIO};
  }
  return {false, 0};
}

ReadResult BlockingReadvUntilStopped(int efd, int fd, std::span<const iovec> iovs) {
  // readv takes no per-call flag, so `fd` itself must be O_NONBLOCK; otherwise the thread would
  // sit in readv, where a stop cannot wake it.
  return ReadUntilStopped([&] { return readv(fd, iovs.data(), static_cast<int>(iovs.size())); },
                          [&] { return BlockingPollUntilStopped(efd, fd, POLLIN); });
}

ReadResult BlockingRecvmsgUntilStopped(int efd, int fd, msghdr* msg) {
  return ReadUntilStopped(
      [&] {
        msg->msg_flags = 0;
        return recvmsg(fd, msg, MSG_DONTWAIT);
      },
      [&] { return BlockingPollUntilStopped(efd, fd, POLLIN); });
}

ReadResult BlockingRecvMMsgUntilStopped(int epfd, int efd, int fd, std::span<mmsghdr> msgs) {
  return ReadUntilStopped(
      [&] {
        // The cast keeps -1 negative, which ReadUntilStopped needs to look at errno.
        return static_cast<ssize_t>(
            recvmmsg(fd, msgs.data(), static_cast<unsigned>(msgs.size()), MSG_DONTWAIT, nullptr));
      },
      [&] { return BlockingEpollUntilStopped(epfd, efd, fd); });
}

}  // namespace vodu::vnet::rawfile
