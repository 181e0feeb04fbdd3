// File: vodu/vnet/rawfile/rawfile.h
//
// The system-call layer of the datagram link: non-blocking writes of one frame, reads that block
// until data arrives or the reader's stop descriptor fires, the batch receive (recvmmsg), and the
// one translation of <cerrno> numbers into the stack's errors.
//
//   IovecList iov;
//   AppendIovecFromBytes(&iov, header, 1024);
//   AppendIovecFromBytes(&iov, payload, 1024);
//   tcpip::Error err = NonBlockingWriteIovec(fd, iov.get());   // one datagram
//
//   auto [n, err] = BlockingRecvMMsgUntilStopped(epfd, stop.EFD(), fd, msgs);
//   if (n == -1) return;                                        // stopped
//
// The blocking calls expect a non-blocking data descriptor: they try the call, and on EAGAIN
// wait for readiness of the data descriptor or the stop descriptor, whichever comes first. A
// stop is seen only once nothing is left to read, so no frame that already arrived is lost.
//
// Contract:
// - Errors come back as `pkg::tcpip::Error` values through `TranslateErrno`; a count of -1 means
//   "stopped". Nothing here throws, allocates on the read paths, or closes a descriptor.
// - The data descriptor reporting hang-up or an error (with nothing left to read) is ENXIO,
//   which translates to ErrInvalidEndpointState.
// - Thread safety: free functions; an IovecList belongs to one thread.
#ifndef TAMS_VODU_VNET_RAWFILE_RAWFILE_H_
#define TAMS_VODU_VNET_RAWFILE_RAWFILE_H_

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pkg/tcpip/errors.h"

namespace vodu::vnet::rawfile {

namespace tcpip = pkg::tcpip;

// The stack error for a <cerrno> number:
//   EEXIST ErrDuplicateAddress, ENOTTY ErrQueueSizeNotSupported, EPIPE ErrClosedForSend,
//   EAGAIN ErrWouldBlock, EINPROGRESS ErrConnectStarted, EALREADY ErrAlreadyConnecting,
//   EDESTADDRREQ ErrDestinationRequired, EMSGSIZE ErrMessageTooLong, ENOTSUP ErrNotSupported,
//   EADDRINUSE ErrPortInUse, EADDRNOTAVAIL ErrBadLocalAddress, ENETUNREACH ErrNetworkUnreachable,
//   EHOSTUNREACH ErrHostUnreachable, ECONNABORTED ErrConnectionAborted, ECONNRESET
//   ErrConnectionReset, ENOBUFS ErrNoBufferSpace, EISCONN ErrAlreadyConnected, ENOTCONN
//   ErrNotConnected, ETIMEDOUT ErrTimeout, ECONNREFUSED ErrConnectionRefused; anything else
//   (ENXIO included) ErrInvalidEndpointState.
tcpip::Error TranslateErrno(int err);

// The iovec array of one vectored write: up to 8 entries without a heap allocation, more on the
// heap, and the storage of the one copy that AppendIovecFromBytes makes when the limit is reached.
// The entries point into the caller's bytes, which must stay alive until the write is done.
class IovecList {
 public:
  IovecList() = default;
  IovecList(const IovecList&) = delete;
  IovecList& operator=(const IovecList&) = delete;

  std::span<const iovec> get() const { return {data(), n_}; }
  size_t size() const { return n_; }

 private:
  friend void AppendIovecFromBytes(IovecList* list, std::span<const uint8_t> bytes, size_t limit);
  static constexpr size_t kInline = 8;
  iovec* data() { return heap_.empty() ? inline_ : heap_.data(); }
  const iovec* data() const { return heap_.empty() ? inline_ : heap_.data(); }
  void Push(iovec v);

  iovec inline_[kInline];
  std::vector<iovec> heap_;
  size_t n_ = 0;
  std::vector<uint8_t> copy_;  // the bytes of the last entry once it became a copy
  bool last_is_copy_ = false;
};

// Appends `bytes` to `list`: nothing for empty bytes; one new entry while the list holds fewer
// than `limit` (at least 1) entries; otherwise the bytes are copied behind those of the last entry,
// which becomes one contiguous copy (so a packet of more pieces than the limit still goes out in
// one write, its tail copied).
void AppendIovecFromBytes(IovecList* list, std::span<const uint8_t> bytes, size_t limit);

// write(2) of one frame; a failure is translated.
tcpip::Error NonBlockingWrite(int fd, std::span<const uint8_t> bytes);
// writev(2) of one frame (`iovs` not empty); a failure is translated.
tcpip::Error NonBlockingWriteIovec(int fd, std::span<const iovec> iovs);

// A count of bytes or messages; -1 when the reader was stopped.
struct ReadResult {
  ssize_t count = 0;
  tcpip::Error err;
};
// One wait: whether the stop descriptor fired, and the <cerrno> number of a failed wait (ENXIO
// for hang-up or error on the data descriptor), 0 otherwise.
struct WaitResult {
  bool stopped = false;
  int err = 0;
};

// readv(2) on `fd`, waiting with BlockingPollUntilStopped while nothing is there.
ReadResult BlockingReadvUntilStopped(int efd, int fd, std::span<const iovec> iovs);
// recvmsg(2) of one datagram on the socket `fd` with MSG_DONTWAIT, waiting as above; the kernel's
// msg_flags (MSG_TRUNC for a datagram cut to the buffer) are left in `*msg`.
ReadResult BlockingRecvmsgUntilStopped(int efd, int fd, msghdr* msg);
// poll(2) on `efd` (readable input) and `fd` (`events`) without a time-out.
WaitResult BlockingPollUntilStopped(int efd, int fd, short events);
// Runs `call` (a non-blocking receive returning a count, or -1 with errno) until it returns a
// count; on EAGAIN waits with `wait` (returning a WaitResult). A count of -1: stopped.
template <typename Call, typename Wait>
ReadResult ReadUntilStopped(Call call, Wait wait) {
  for (;;) {
    const ssize_t n = call();
    if (n >= 0) return {n, tcpip::kNoError};
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return {0, TranslateErrno(errno)};
    const WaitResult w = wait();
    if (w.stopped) return {-1, tcpip::kNoError};
    if (w.err != 0 && w.err != EINTR) return {0, TranslateErrno(w.err)};
  }
}
// The wait's outcome when the data descriptor reported the epoll `events` (and the stop
// descriptor did not fire): ENXIO for hang-up, an error or the peer's end with nothing left to
// read.
WaitResult DataWaitResult(uint32_t events);
// epoll_wait(2) on `epfd`, an epoll set holding `fd` and `efd` (both for EPOLLIN), without a
// time-out.
WaitResult BlockingEpollUntilStopped(int epfd, int efd, int fd);
// recvmmsg(2) of up to msgs.size() datagrams with MSG_DONTWAIT, waiting with
// BlockingEpollUntilStopped while nothing is there. Returns the number of records filled.
ReadResult BlockingRecvMMsgUntilStopped(int epfd, int efd, int fd, std::span<mmsghdr> msgs);

}  // namespace vodu::vnet::rawfile

#endif  // TAMS_VODU_VNET_RAWFILE_RAWFILE_H_
