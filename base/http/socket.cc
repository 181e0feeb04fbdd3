/*
 * Turns Linux stream sockets into Stream and Listener objects whose blocking calls another thread
 * can end with Close. The descriptors are non-blocking underneath: reads, writes and accepts try
 * the system call first and, on EAGAIN, sleep in poll() and try again. The Listen functions bind
 * an address and hand the descriptor to a listener, whose Accept wraps connections in
 * SocketStream; the Dial functions reach the same class through ConnectFd. Close sets an atomic
 * flag before waking sleepers, so a woken call finds it set and reports a closed connection.
 */
#include "base/http/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/fd.h"

namespace base::http {
namespace {

using Clock = Deadline::Clock;

// Flattens a deadline to one integer so that it fits in a lock-free atomic; INT64_MAX stands for
// no deadline, and PollTimeout tests for exactly that value.
int64_t ToNanos(Deadline d) {
  return d.is_none()
             ? INT64_MAX
             : std::chrono::duration_cast<std::chrono::nanoseconds>(d.at().time_since_epoch())
                   .count();
}

// Milliseconds for poll() until the deadline (nanoseconds of the steady clock), -1 for none,
// 0 when it has passed. Rounded up so that poll never returns just before the deadline.
int PollTimeout(int64_t deadline_ns) {
  if (deadline_ns == INT64_MAX) return -1;
  int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  if (now >= deadline_ns) return 0;
  // With 1,500,000 ns left this gives 2,499,999 / 1,000,000 = 2 ms; plain division would give 1 ms
  // and wake the caller half a millisecond early.
  int64_t ms = (deadline_ns - now + 999'999) / 1'000'000;
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

Error TimeoutError(std::string_view op) {
  return MakeError(ErrorKind::kTimeout, op, ": i/o timeout");
}

Error ClosedError(std::string_view op) {
  return MakeError(ErrorKind::kClosed, op, ": use of closed connection");
}

// Waits until `fd` is ready for `events` or the deadline passes. Returns false on timeout.
Result<bool> WaitFd(int fd, short events, int64_t deadline_ns) {
  for (;;) {
    // A positive result also covers hang-up and error events, which poll() reports unasked. The
    // caller's repeated system call, or its SO_ERROR query, then finds the actual condition.
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, PollTimeout(deadline_ns));
    if (r > 0) return true;
    if (r == 0) {
      // Zero from poll() need not mean the deadline has passed, because PollTimeout caps very long
      // waits at INT32_MAX milliseconds (about 24 days). Only a timeout recomputed as 0 counts.
      if (PollTimeout(deadline_ns) == 0) return false;
      continue;
    }
    // The deadline is an absolute time, so restarting after a signal waits only for what remains,
    // not for the full period again.
    if (errno == EINTR) continue;
    return Error::FromErrno(errno, "poll");
  }
}

// One connected socket. The descriptor and the remote name are const, and what changes after
// construction is atomic, so Close and the deadline setters may be called while other threads are
// inside Read or Write.
class SocketStream final : public Stream {
 public:
  SocketStream(UniqueFd fd, std::string remote) : fd_(std::move(fd)), remote_(std::move(remote)) {}

  Result<size_t> Read(char* buf, size_t n) override {
    // An empty read is answered here because a 0 from recv() means end of stream below.
    if (n == 0) return size_t{0};
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return ClosedError("read");
      // The socket is tried before the deadline is looked at, so data that has already arrived is
      // returned even when the read deadline has passed.
      ssize_t r = ::recv(fd_.get(), buf, n, 0);
      if (r >= 0) {
        // A Close() racing with a blocked read shows up as end-of-stream from shutdown().
        if (r == 0 && closed_.load(std::memory_order_acquire)) return ClosedError("read");
        return static_cast<size_t>(r);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Error::FromErrno(errno, "read");
      TAMS_ASSIGN_OR_RETURN(
          bool ready, WaitFd(fd_.get(), POLLIN, read_deadline_.load(std::memory_order_relaxed)));
      if (!ready) return TimeoutError("read");
    }
  }

  // Sends all of `data` or fails. After an error or timeout part of it may already have gone out,
  // and the caller isn't told how much, so the write can't simply be repeated on the same stream.
  // Empty data succeeds without touching the socket.
  Status Write(std::string_view data) override {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      if (closed_.load(std::memory_order_acquire)) return ClosedError("write");
      // A send may take only part of the data; the loop advances `p` and goes on with the rest.
      // MSG_NOSIGNAL turns a broken connection into EPIPE instead of a process-wide signal.
      ssize_t r = ::send(fd_.get(), p, left, MSG_NOSIGNAL);
      if (r >= 0) {
        p += r;
        left -= static_cast<size_t>(r);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        // A Close() during the send makes it fail with EPIPE; checking the flag again reports that
        // as our own close rather than as a failure of the peer.
        if (closed_.load(std::memory_order_acquire)) return ClosedError("write");
        return Error::FromErrno(errno, "write");
      }
      TAMS_ASSIGN_OR_RETURN(
          bool ready, WaitFd(fd_.get(), POLLOUT, write_deadline_.load(std::memory_order_relaxed)));
      if (!ready) return TimeoutError("write");
    }
    return Ok();
  }

  void Close() override {
    // The exchange lets only the first caller go on, so repeated or concurrent calls do nothing
    // more.
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    // shutdown() wakes every thread blocked in poll() on this descriptor; the descriptor itself
    // stays valid until destruction, so no other thread can see it reused.
    ::shutdown(fd_.get(), SHUT_RDWR);
  }

  // Ends only the sending half: the peer reads end of stream, while Read here keeps working
  // because `closed_` stays unset.
  Status CloseWrite() override {
    if (::shutdown(fd_.get(), SHUT_WR) != 0) return Error::FromErrno(errno, "close write");
    return Ok();
  }

  // Applies from the next wait on. A poll() already running keeps the timeout it was started with,
  // since WaitFd receives the deadline by value.
  void SetReadDeadline(Deadline d) override {
    read_deadline_.store(ToNanos(d), std::memory_order_relaxed);
  }
  void SetWriteDeadline(Deadline d) override {
    write_deadline_.store(ToNanos(d), std::memory_order_relaxed);
  }
  std::string RemoteAddress() const override { return remote_; }
  int NativeHandle() const override { return fd_.get(); }

 private:
  const UniqueFd fd_;
  const std::string remote_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> read_deadline_{INT64_MAX};
  std::atomic<int64_t> write_deadline_{INT64_MAX};
};

// Adds the flag to those already set, so the descriptor's other status flags survive.
bool SetNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// Accepts on a listening socket; an eventfd beside it wakes a blocked Accept on Close.
class SocketListener : public Listener {
 public:
  SocketListener(UniqueFd fd, UniqueFd wake_fd, std::string address, std::string network)
      : fd_(std::move(fd)),
        wake_fd_(std::move(wake_fd)),
        address_(std::move(address)),
        network_(std::move(network)) {}

  Result<std::unique_ptr<Stream>> Accept() override {
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) {
        return MakeError(ErrorKind::kClosed, "accept ", network_, " ", address_,
                         ": use of closed network connection");
      }
      sockaddr_storage ss{};
      // The new descriptor doesn't inherit the listener's flags, so non-blocking and close-on-exec
      // are asked for again here; SocketStream needs EAGAIN to reach its timed wait.
      socklen_t len = sizeof ss;
      UniqueFd c(::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (c.valid()) {
        // The hook runs while the descriptor is still held here, before ownership moves into the
        // stream.
        OnAccepted(c.get());
        return std::unique_ptr<Stream>(new SocketStream(std::move(c), RemoteName(ss)));
      }
      // ECONNABORTED means a client gave up while still queued, which says nothing about the
      // listener, so the next connection is tried.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: back off briefly rather than spin.
        pollfd p{wake_fd_.get(), POLLIN, 0};
        // Only the wake descriptor is polled: the pending connection keeps the listening socket
        // readable, so including it would end the pause at once. Close() still cuts the 50 ms
        // short.
        poll(&p, 1, 50);
        continue;
      }
      if (errno != EAGAIN) return Error::FromErrno(errno, "accept " + network_ + " " + address_);
      // No timeout is needed, because either a connection or Close() makes one of the two
      // descriptors readable. If another thread takes the connection first, accept4() returns
      // EAGAIN and the loop comes back here.
      pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) return Error::FromErrno(errno, "poll");
    }
  }

  void Close() override {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    // Nobody reads the eventfd, so it stays readable after this write and wakes every thread in
    // Accept, including one that has checked the flag but not yet reached poll().
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_fd_.get(), &one, sizeof one);
    OnClosed();
  }

  std::string Address() const override { return address_; }

 protected:
  virtual void OnAccepted(int fd) { (void)fd; }
  // Runs at most once, behind the exchange in Close().
  virtual void OnClosed() {}
  virtual std::string RemoteName(const sockaddr_storage& ss) const = 0;

  const UniqueFd fd_;
  const UniqueFd wake_fd_;
  const std::string address_;
  const std::string network_;
  std::atomic<bool> closed_{false};
};

class UnixListener final : public SocketListener {
 public:
  UnixListener(UniqueFd fd, UniqueFd wake_fd, std::string path, dev_t dev, ino_t ino)
      : SocketListener(std::move(fd), std::move(wake_fd), path, "unix"), dev_(dev), ino_(ino) {}
  // Close() has to be called from this destructor: by the time the base destructor runs, the
  // virtual call would reach the empty base OnClosed and the socket file would stay behind.
  ~UnixListener() override { Close(); }

 protected:
  void OnClosed() override {
    // Remove the socket file only if it is still the one we made.
    struct stat st {};
    // Device and inode together identify the file. If another process has since removed the path
    // and bound its own socket there, the numbers differ and its file is left alone.
    if (::stat(address_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      ::unlink(address_.c_str());
    }
  }
  // Names the listener's own path, since a client that connects without binding, as DialUnix does,
  // has no address to show.
  std::string RemoteName(const sockaddr_storage&) const override { return "unix:" + address_; }

 private:
  const dev_t dev_;
  const ino_t ino_;
};

std::string FormatAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    std::string out = host;
    out.append(":").append(std::to_string(ntohs(a->sin_port)));
    return out;
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    std::string out = "[";
    out.append(host).append("]:").append(std::to_string(ntohs(a->sin6_port)));
    return out;
  }
  return "?";
}

void TuneTcp(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

class TcpListener final : public SocketListener {
 public:
  using SocketListener::SocketListener;
  ~TcpListener() override { Close(); }

 protected:
  void OnAccepted(int fd) override { TuneTcp(fd); }
  std::string RemoteName(const sockaddr_storage& ss) const override { return FormatAddr(ss); }
};

Result<sockaddr_un> UnixAddr(const std::string& path, std::string_view op) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // A path as long as the array is refused too, which keeps one zero byte from the initialiser as
  // the terminator after the copy.
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    return MakeError(ErrorKind::kInvalidArgument, op, " unix ", path,
                     ": socket path empty or longer than ", sizeof sa.sun_path - 1, " bytes");
  }
  memcpy(sa.sun_path, path.data(), path.size());
  return sa;
}

// Parses "host:port" or "[v6]:port" with a numeric host.
Result<sockaddr_storage> ParseHostPort(const std::string& address, socklen_t* len) {
  auto bad = [&](std::string_view why) {
    return MakeError(ErrorKind::kInvalidArgument, "address ", address, ": ", why);
  };
  // The last colon separates the port, as an IPv6 host has colons of its own: "[::1]:8080" splits
  // into "[::1]" and "8080", and the brackets are then stripped.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return bad("missing port");
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Five digits at most keep std::stoi within int, so it can't throw; a value such as 70000 passes
  // here and is caught by the range check after it.
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string::npos) {
    return bad("invalid port");
  }
  int port = std::stoi(port_text);
  if (port > 65535) return bad("invalid port");
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    *len = sizeof *v4;
    return ss;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    *len = sizeof *v6;
    return ss;
  }
  return bad("host is not a numeric address");
}

// Connects a non-blocking socket, waiting until the deadline.
Status ConnectFd(int fd, const sockaddr* sa, socklen_t len, Deadline deadline,
                 const std::string& op) {
  // A unix socket whose listener's backlog is full refuses a non-blocking connect with EAGAIN:
  // unlike EINPROGRESS nothing is under way (the socket stays unconnected and reads as
  // writable), so the attempt is repeated until it gets in, as a blocking connect would wait.
  auto wait = std::chrono::microseconds(500);
  for (;;) {
    if (::connect(fd, sa, len) == 0) return Ok();
    if (errno != EAGAIN || sa->sa_family != AF_UNIX) break;
    if (deadline.Passed()) return TimeoutError(op);
    std::this_thread::sleep_for(wait);
    wait = std::min(wait * 2, std::chrono::microseconds(20000));
  }
  // After EINPROGRESS or EINTR the kernel carries on connecting in the background, so the code
  // waits for the outcome instead of calling connect() again.
  if (errno != EINPROGRESS && errno != EINTR) {
    return Error::FromErrno(errno, op + ": connect");
  }
  TAMS_ASSIGN_OR_RETURN(bool ready, WaitFd(fd, POLLOUT, ToNanos(deadline)));
  if (!ready) return TimeoutError(op);
  // A failed connect makes the socket writable as well, so readiness alone proves nothing;
  // SO_ERROR holds the result, with 0 for success.
  int err = 0;
  socklen_t elen = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
  if (err != 0) return Error::FromErrno(err, op + ": connect");
  return Ok();
}

}  // namespace

std::unique_ptr<Stream> StreamFromFd(UniqueFd fd, std::string remote) {
  // Read and Write reach their deadline handling only through EAGAIN; on a blocking descriptor
  // they would sleep inside recv() or send() instead.
  SetNonBlocking(fd.get());
  return std::make_unique<SocketStream>(std::move(fd), std::move(remote));
}

Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path, mode_t mode) {
  TAMS_ASSIGN_OR_RETURN(sockaddr_un sa, UnixAddr(path, "listen"));
  const std::string op = "listen unix " + path;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::FromErrno(errno, op + ": socket");
  // The mode is set before listen(), so no connection can be accepted under the umask's mode.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // The path is not unlinked here, because after a failed bind whatever exists there belongs to
    // someone else.
    return Error::FromErrno(errno, op + ": bind");
  }
  // Records the identity of the new file, which UnixListener compares before removing it.
  struct stat st {};
  if (::chmod(path.c_str(), mode) != 0 || ::stat(path.c_str(), &st) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    // unlink() may overwrite errno, so the cause is saved first.
    int err = errno;
    ::unlink(path.c_str());
    return Error::FromErrno(err, op);
  }
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) {
    int err = errno;
    ::unlink(path.c_str());
    return Error::FromErrno(err, op + ": eventfd");
  }
  return std::unique_ptr<Listener>(
      new UnixListener(std::move(fd), std::move(wake), path, st.st_dev, st.st_ino));
}

Result<std::unique_ptr<Stream>> DialUnix(const std::string& path, Deadline deadline) {
  TAMS_ASSIGN_OR_RETURN(sockaddr_un sa, UnixAddr(path, "dial"));
  const std::string op = "dial unix " + path;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::FromErrno(errno, op + ": socket");
  TAMS_RETURN_IF_ERROR(
      ConnectFd(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa, deadline, op));
  return std::unique_ptr<Stream>(new SocketStream(std::move(fd), "unix:" + path));
}

Result<std::unique_ptr<Listener>> ListenTcp(const std::string& address) {
  socklen_t len = 0;
  TAMS_ASSIGN_OR_RETURN(sockaddr_storage ss, ParseHostPort(address, &len));
  const std::string op = "listen tcp " + address;
  UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::FromErrno(errno, op + ": socket");
  int one = 1;
  // Lets a restarted server bind its port while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return Error::FromErrno(errno, op);
  }
  // Asks the kernel for the address really bound: with port 0 in the request, only this shows the
  // port that was chosen.
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &blen);
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return Error::FromErrno(errno, op + ": eventfd");
  return std::unique_ptr<Listener>(
      new TcpListener(std::move(fd), std::move(wake), FormatAddr(bound), "tcp"));
}

Result<std::unique_ptr<Stream>> DialTcp(const std::string& address, Deadline deadline) {
  socklen_t len = 0;
  TAMS_ASSIGN_OR_RETURN(sockaddr_storage ss, ParseHostPort(address, &len));
  const std::string op = "dial tcp " + address;
  UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::FromErrno(errno, op + ": socket");
  TAMS_RETURN_IF_ERROR(ConnectFd(fd.get(), reinterpret_cast<sockaddr*>(&ss), len, deadline, op));
  // Accepted connections get the same option through TcpListener::OnAccepted, so both ends behave
  // alike.
  TuneTcp(fd.get());
  return std::unique_ptr<Stream>(new SocketStream(std::move(fd), address));
}

Result<std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>>> StreamPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    return Error::FromErrno(errno, "socketpair");
  }
  UniqueFd a(fds[0]), b(fds[1]);
  // The two sockets have no addresses, so fixed labels serve as their remote names. What is
  // written to one stream is read from the other.
  return std::make_pair(std::unique_ptr<Stream>(new SocketStream(std::move(a), "pair:0")),
                        std::unique_ptr<Stream>(new SocketStream(std::move(b), "pair:1")));
}

Result<Credentials> PeerCredentials(const Stream& s) {
  int fd = s.NativeHandle();
  sockaddr_storage ss{};
  socklen_t slen = sizeof ss;
  // The socket's own family is checked first, so a TCP stream or one without a descriptor gets
  // this distinct error rather than a result from SO_PEERCRED.
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &slen) != 0 ||
      ss.ss_family != AF_UNIX) {
    return Error(ErrorKind::kUnimplemented, "peer credentials: not a unix socket");
  }
  ucred uc{};
  socklen_t len = sizeof uc;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0) {
    return Error::FromErrno(errno, "peer credentials");
  }
  return Credentials{uc.pid, uc.uid, uc.gid};
}

std::function<Status(Stream&)> OnlyUid(uid_t uid) {
  // The uid is captured by value, so the returned check can outlive this call.
  return [uid](Stream& s) -> Status {
    Result<Credentials> who = PeerCredentials(s);
    // A failed lookup counts as a refusal, whatever its cause; its message is kept in the new
    // error.
    if (!who) {
      return Error(ErrorKind::kPermissionDenied, "peer check: " + who.error().message());
    }
    // Only an exact match passes, and root has no exception: with `uid` 1000, a peer running as
    // uid 0 is refused.
    if (who->uid != uid) {
      return MakeError(ErrorKind::kPermissionDenied, "peer check: uid ", who->uid, " (pid ",
                       who->pid, ") is not uid ", uid);
    }
    return Ok();
  };
}

}  // namespace base::http
