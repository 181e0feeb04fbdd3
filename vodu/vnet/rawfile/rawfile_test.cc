/*
 * Checks the errno table, the iovec merging, the writes and the stoppable reads against real
 * kernel descriptors. Unix datagram pairs stand for the link, since they keep frame boundaries as
 * the code under test expects, and a pipe supplies the hang-up. Reads are stopped through a StopFD
 * whose descriptor sits beside the data descriptor, in an epoll set for the batch reader and in
 * the poll array for the others. Each test builds its own descriptors, so none depends on
 * another's leftovers.
 */
#include "vodu/vnet/rawfile/rawfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "vodu/vnet/stopfd/stopfd.h"

namespace vodu::vnet::rawfile {
namespace {

TEST(RawfileTest, TranslateErrnoTable) {
  struct Case {
    int err;
    const char* name;
    tcpip::Error want;
  };
  // The last three rows, ENXIO, EINVAL and 0, have no case of their own in TranslateErrno and pin
  // its default branch.
  const Case cases[] = {
      {EEXIST, "EEXIST", tcpip::ErrDuplicateAddress},
      {ENOTTY, "ENOTTY", tcpip::ErrQueueSizeNotSupported},
      {EPIPE, "EPIPE", tcpip::ErrClosedForSend},
      {EAGAIN, "EAGAIN", tcpip::ErrWouldBlock},
      {EWOULDBLOCK, "EWOULDBLOCK", tcpip::ErrWouldBlock},
      {EINPROGRESS, "EINPROGRESS", tcpip::ErrConnectStarted},
      {EALREADY, "EALREADY", tcpip::ErrAlreadyConnecting},
      {EDESTADDRREQ, "EDESTADDRREQ", tcpip::ErrDestinationRequired},
      {EMSGSIZE, "EMSGSIZE", tcpip::ErrMessageTooLong},
      {ENOTSUP, "ENOTSUP", tcpip::ErrNotSupported},
      {EADDRINUSE, "EADDRINUSE", tcpip::ErrPortInUse},
      {EADDRNOTAVAIL, "EADDRNOTAVAIL", tcpip::ErrBadLocalAddress},
      {ENETUNREACH, "ENETUNREACH", tcpip::ErrNetworkUnreachable},
      {EHOSTUNREACH, "EHOSTUNREACH", tcpip::ErrHostUnreachable},
      {ECONNABORTED, "ECONNABORTED", tcpip::ErrConnectionAborted},
      {ECONNRESET, "ECONNRESET", tcpip::ErrConnectionReset},
      {ENOBUFS, "ENOBUFS", tcpip::ErrNoBufferSpace},
      {EISCONN, "EISCONN", tcpip::ErrAlreadyConnected},
      {ENOTCONN, "ENOTCONN", tcpip::ErrNotConnected},
      {ETIMEDOUT, "ETIMEDOUT", tcpip::ErrTimeout},
      {ECONNREFUSED, "ECONNREFUSED", tcpip::ErrConnectionRefused},
      {ENXIO, "ENXIO", tcpip::ErrInvalidEndpointState},
      {EINVAL, "EINVAL", tcpip::ErrInvalidEndpointState},
      {0, "0", tcpip::ErrInvalidEndpointState},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TranslateErrno(c.err), c.want);
  }
}

// Joins the entries in order, which gives the bytes a writev of the list would send.
std::string Joined(const IovecList& l) {
  std::string out;
  for (const iovec& v : l.get()) out.append(static_cast<const char*>(v.iov_base), v.iov_len);
  return out;
}

// This is a view, not a copy: the string must outlive any IovecList that was given the result.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(RawfileTest, AppendIovecFromBytesCopiesOnlyBeyondTheLimit) {
  struct Case {
    const char* name;
    size_t limit;
    std::vector<std::string> pieces;
    size_t want_iovecs;
    size_t want_copied;  // entries at the end that point at a copy (0 or 1)
  };
  // In "many beyond" the limit of 2 leaves "a" as a direct entry and gathers "bcdefg" in the copy,
  // hence 2 entries, 1 of them copied. The ten pieces under limit 1024 pass the 8 inline slots and
  // so cover the move to the heap without any copying.
  const Case cases[] = {
      {"empty pieces add nothing", 4, {"", "", ""}, 0, 0},
      {"below the limit", 4, {"ab", "", "cd", "e"}, 3, 0},
      {"exactly the limit", 3, {"ab", "cd", "e"}, 3, 0},
      {"one beyond", 3, {"ab", "cd", "e", "fg"}, 3, 1},
      {"many beyond", 2, {"a", "b", "c", "d", "e", "f", "g"}, 2, 1},
      {"beyond the inline array", 1024, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}, 10, 0},
      {"limit 0 acts as 1", 0, {"ab", "cd"}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IovecList l;
    std::string want;
    // The loop must bind by reference: the entries point into these strings, and the address check
    // below compares against the same storage.
    for (const auto& p : c.pieces) {
      AppendIovecFromBytes(&l, Bytes(p), c.limit);
      want += p;
    }
    EXPECT_EQ(l.size(), c.want_iovecs);
    EXPECT_EQ(Joined(l), want);
    // Every entry but a copied last one points into the caller's pieces.
    size_t own = 0;
    // An entry counts as copied when its address lies in none of the pieces; an empty piece has an
    // empty range and matches nothing.
    for (const iovec& v : l.get()) {
      bool inside = false;
      for (const auto& p : c.pieces) {
        const char* b = p.data();
        const char* e = b + p.size();
        inside |=
            static_cast<const char*>(v.iov_base) >= b && static_cast<const char*>(v.iov_base) < e;
      }
      if (!inside) own++;
    }
    EXPECT_EQ(own, c.want_copied);
  }
}

struct Pair {
  base::UniqueFd a, b;
};
Pair DgramPair() {
  int sv[2];
  // ASSERT_EQ cannot be used here, as it returns without a value and this function returns a Pair.
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  return {base::UniqueFd(sv[0]), base::UniqueFd(sv[1])};
}

TEST(RawfileTest, WritesAreOneDatagramAndFailuresAreTranslated) {
  Pair p = DgramPair();
  const std::string h = "head", t = "tail";
  IovecList l;
  AppendIovecFromBytes(&l, Bytes(h), 1024);
  AppendIovecFromBytes(&l, Bytes(t), 1024);
  ASSERT_EQ(NonBlockingWriteIovec(p.a.get(), l.get()), tcpip::kNoError);
  ASSERT_EQ(NonBlockingWrite(p.a.get(), Bytes(h)), tcpip::kNoError);
  char buf[64];
  // The two entries arrive as one datagram of 4 + 4 bytes. The later "head" is already queued too,
  // yet it is not joined to this one, so the next recv gets 4.
  EXPECT_EQ(recv(p.b.get(), buf, sizeof buf, 0), 8);
  EXPECT_EQ(std::string(buf, 8), "headtail");
  EXPECT_EQ(recv(p.b.get(), buf, sizeof buf, 0), 4);

  // Larger than the send buffer can ever hold.
  int small = 4096;
  // Linux doubles the requested size for its own bookkeeping, but 8192 is still far below the
  // 65536 bytes written next, so the kernel refuses the datagram as too long.
  ASSERT_EQ(setsockopt(p.a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::vector<uint8_t> big(64 << 10);
  EXPECT_EQ(NonBlockingWrite(p.a.get(), big), tcpip::ErrMessageTooLong);
  // A full send buffer: EAGAIN, never a wait.
  std::vector<uint8_t> frame(1000);
  tcpip::Error last;
  // Nothing reads from the peer, so frames pile up until a write fails. The loop stops at the
  // first error, and the bound of 10000 keeps the test finite if none comes.
  for (int i = 0; i < 10000 && !last; i++) last = NonBlockingWrite(p.a.get(), frame);
  EXPECT_EQ(last, tcpip::ErrWouldBlock);
  // The peer gone.
  p.b.reset();
  // A Unix datagram socket whose peer has closed reports ECONNREFUSED, not the EPIPE of a stream
  // socket.
  EXPECT_EQ(NonBlockingWrite(p.a.get(), frame), tcpip::ErrConnectionRefused);
}

TEST(RawfileTest, RecvMMsgTakesWhatIsQueuedAndReturnsOnStop) {
  Pair p = DgramPair();
  auto stop = stopfd::StopFD::New();
  ASSERT_TRUE(stop.has_value());
  base::UniqueFd ep(epoll_create1(EPOLL_CLOEXEC));
  // Both descriptors need data.fd set, because BlockingEpollUntilStopped tells a stop from data by
  // comparing that field.
  for (int fd : {p.b.get(), stop->EFD()}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ASSERT_EQ(epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd, &ev), 0);
  }
  // Queues five datagrams of 1, 2, 3, 4 and 5 bytes, one more than the four message slots below.
  for (int i = 0; i < 5; i++) ASSERT_EQ(send(p.a.get(), "abcdefgh", 1 + i, 0), 1 + i);
  uint8_t bufs[4][16];
  iovec iov[4];
  mmsghdr msgs[4] = {};
  for (int i = 0; i < 4; i++) {
    // The length given is 4, not the 16 bytes available, so the fifth datagram is longer than its
    // buffer.
    iov[i] = {bufs[i], 4};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  // Data is already queued, so this returns without waiting: the four slots fill and the fifth
  // datagram stays behind.
  ReadResult r = BlockingRecvMMsgUntilStopped(ep.get(), stop->EFD(), p.b.get(), msgs);
  ASSERT_EQ(r.count, 4);
  EXPECT_EQ(r.err, tcpip::kNoError);
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(msgs[i].msg_len, static_cast<unsigned>(std::min(i + 1, 4)));
    // Datagrams longer than the buffer are flagged; the link drops those.
    EXPECT_EQ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0, i + 1 > 4);
  }
  // A stop that comes while data is waiting is seen only once the data has been read.
  stop->Stop();
  // The receive is tried before any wait, so the left-over datagram comes back despite the stop.
  // The call after it meets EAGAIN, waits, and finds the stop descriptor ready.
  r = BlockingRecvMMsgUntilStopped(ep.get(), stop->EFD(), p.b.get(), msgs);
  EXPECT_EQ(r.count, 1);
  r = BlockingRecvMMsgUntilStopped(ep.get(), stop->EFD(), p.b.get(), msgs);
  EXPECT_EQ(r.count, -1);
}

TEST(RawfileTest, BlockedReadsReturnPromptlyWhenStopped) {
  struct Case {
    const char* name;
    bool batch;
  };
  for (const Case c : {Case{"readv", false}, Case{"recvmsg", false}, Case{"recvmmsg", true}}) {
    SCOPED_TRACE(c.name);
    Pair p = DgramPair();
    auto stop = stopfd::StopFD::New();
    ASSERT_TRUE(stop.has_value());
    base::UniqueFd ep(epoll_create1(EPOLL_CLOEXEC));
    for (int fd : {p.b.get(), stop->EFD()}) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ASSERT_EQ(epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd, &ev), 0);
    }
    uint8_t buf[16];
    iovec iov{buf, sizeof buf};
    mmsghdr m{};
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
    ReadResult r;
    // The reader writes `r` and the main thread looks at it only after join, so no lock is needed.
    std::thread reader([&] {
      if (c.batch) {
        r = BlockingRecvMMsgUntilStopped(ep.get(), stop->EFD(), p.b.get(), {&m, 1});
      } else if (std::string(c.name) == "readv") {
        r = BlockingReadvUntilStopped(stop->EFD(), p.b.get(), {&iov, 1});
      } else {
        r = BlockingRecvmsgUntilStopped(stop->EFD(), p.b.get(), &m.msg_hdr);
      }
    });
    // Gives the reader time to block in its wait, which is the state under test. If it starts late
    // the result is the same, as the stop is then found on its first wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop->Stop();
    reader.join();  // hangs the test if the stop is not seen
    EXPECT_EQ(r.count, -1);
    // A stop is not an error: -1 comes with kNoError, whereas a failed read gives a count of 0
    // with an error.
    EXPECT_EQ(r.err, tcpip::kNoError);
  }
}

TEST(RawfileTest, HangUpEndsAWaitOnlyWhenNothingIsLeftToRead) {
  auto stop = stopfd::StopFD::New();
  ASSERT_TRUE(stop.has_value());
  int pfd[2];
  // A drained pipe without a writer reports hang-up alone, while a stream socket at its end stays
  // readable and would not reach the ENXIO branch.
  ASSERT_EQ(pipe2(pfd, O_NONBLOCK | O_CLOEXEC), 0);
  base::UniqueFd r(pfd[0]), w(pfd[1]);
  ASSERT_EQ(write(w.get(), "x", 1), 1);
  w.reset();  // hang-up with one byte left
  base::UniqueFd ep(epoll_create1(EPOLL_CLOEXEC));
  for (int fd : {r.get(), stop->EFD()}) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    ASSERT_EQ(epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd, &ev), 0);
  }
  // Waiting consumes nothing, so the poll and epoll variants can be checked in turn against the
  // same unread byte.
  WaitResult pw = BlockingPollUntilStopped(stop->EFD(), r.get(), POLLIN);
  EXPECT_FALSE(pw.stopped);
  EXPECT_EQ(pw.err, 0);
  WaitResult ew = BlockingEpollUntilStopped(ep.get(), stop->EFD(), r.get());
  EXPECT_FALSE(ew.stopped);
  EXPECT_EQ(ew.err, 0);
  char c;
  // Taking the last byte clears the readable state and leaves only the hang-up, which turns both
  // waits from 0 to ENXIO.
  ASSERT_EQ(read(r.get(), &c, 1), 1);
  pw = BlockingPollUntilStopped(stop->EFD(), r.get(), POLLIN);
  EXPECT_FALSE(pw.stopped);
  EXPECT_EQ(pw.err, ENXIO);
  ew = BlockingEpollUntilStopped(ep.get(), stop->EFD(), r.get());
  EXPECT_FALSE(ew.stopped);
  EXPECT_EQ(ew.err, ENXIO);
  EXPECT_EQ(TranslateErrno(ew.err), tcpip::ErrInvalidEndpointState);
  stop->Stop();
  // The hang-up is still pending here, so these two lines show that a stop is reported even beside
  // it. One Stop serves both calls because the waits never read the stop descriptor.
  EXPECT_TRUE(BlockingEpollUntilStopped(ep.get(), stop->EFD(), r.get()).stopped);
  EXPECT_TRUE(BlockingPollUntilStopped(stop->EFD(), r.get(), POLLIN).stopped);
}

}  // namespace
}  // namespace vodu::vnet::rawfile
