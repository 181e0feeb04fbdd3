// The two kinds of relay side: a non-blocking host UDP socket watched by the relay's event loop,
// and a stack UDP connection whose waiter queue reports to the relay.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "vodu/vnet/stackconn/errors.h"
#include "vodu/vnet/tcpiperr/tcpiperr.h"
#include "vodu/vnet/udpfwd/udpfwd_internal.h"

namespace vodu::vnet::udpfwd::internal {

namespace tcpip = pkg::tcpip;
namespace waiter = pkg::waiter;

bool IsICMPReport(int err) {
  switch (err) {
    case ECONNREFUSED:  // port unreachable
    case EHOSTUNREACH:  // host unreachable, time exceeded (with the error queue on)
    case ENETUNREACH:   // network unreachable
    case EHOSTDOWN:
    case ENETDOWN:
    case EPROTO:       // parameter problem
    case EMSGSIZE:     // fragmentation needed / packet too big, or a datagram too long
    case EACCES:       // administratively prohibited
    case ENOPROTOOPT:  // protocol unreachable
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// ---- HostSide --------------------------------------------------------------------------------

HostSide::HostSide(base::UniqueFd fd, bool recverr) : fd_(std::move(fd)), recverr_(recverr) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    family_ = ss.ss_family;
  }
}

HostSide::~HostSide() { Close(); }

ReadOutcome HostSide::Read(std::span<uint8_t> buf) {
  ReadOutcome out;
  if (!fd_.valid()) {
    out.status = IoStatus::kEnd;
    return out;
  }
  for (;;) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 0) {
      out.status = IoStatus::kOk;
      out.n = static_cast<size_t>(n);
      out.from = FromSockaddr(from);
      return out;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      out.status = IoStatus::kEmpty;
    } else if (IsICMPReport(err)) {
      // The kernel's report about an earlier datagram; the socket is fine.
      out.status = IoStatus::kDrop;
    } else {
      out.status = IoStatus::kFailed;
      out.error = base::Error::FromErrno(err, "read udp");
    }
    return out;
  }
}

WriteOutcome HostSide::Write(std::span<const uint8_t> data, const UDPAddr* to) {
  WriteOutcome out;
  if (!fd_.valid()) {
    out.status = IoStatus::kEnd;
    return out;
  }
  sockaddr_storage ss;
  socklen_t len = 0;
  if (to != nullptr) len = ToSockaddr(*to, &ss);
  for (;;) {
    const ssize_t n = ::sendto(fd_.get(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                               to != nullptr ? reinterpret_cast<sockaddr*>(&ss) : nullptr, len);
    if (n >= 0) {
      if (static_cast<size_t>(n) != data.size()) {
        out.status = IoStatus::kFailed;
        out.error = base::Error(base::ErrorKind::kIo, "short write");
      }
      return out;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || IsICMPReport(err)) {
      // A full socket buffer, or an error about an earlier datagram that the kernel reports on
      // this send (and for which it did not send this one).
      out.status = IoStatus::kDrop;
    } else {
      out.status = IoStatus::kFailed;
      out.error = base::Error::FromErrno(err, "write udp");
    }
    return out;
  }
}

std::optional<UDPAddr> HostSide::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (!fd_.valid() || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return std::nullopt;
  }
  return FromSockaddr(ss);
}

base::Status HostSide::Attach(Readiness* r, uint64_t token) {
  TAMS_RETURN_IF_ERROR(r->WatchFd(fd_.get(), token));
  ready_ = r;
  return base::Ok();
}

void HostSide::Detach() {
  if (ready_ == nullptr) return;
  ready_->UnwatchFd(fd_.get());
  ready_ = nullptr;
}

void HostSide::Close() {
  Detach();
  fd_.reset();
}

base::Status HostSide::SetTTL(uint8_t ttl) {
  const int v = ttl;
  std::optional<UDPAddr> local = LocalAddr();
  const bool v4 = family_ == AF_INET || (local && IsMapped(*local));
  const int level = v4 ? IPPROTO_IP : IPPROTO_IPV6;
  const int name = v4 ? IP_TTL : IPV6_UNICAST_HOPS;
  if (::setsockopt(fd_.get(), level, name, &v, sizeof v) != 0) {
    return base::Error::FromErrno(errno, "setsockopt");
  }
  return base::Ok();
}

void HostSide::DrainErrorQueue(int max) {
  for (int i = 0; i < max; i++) {
    char data[64];
    char control[512];
    iovec iov{data, sizeof data};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (::recvmsg(fd_.get(), &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
  }
}

base::Result<std::unique_ptr<HostSide>> DialHost(const UDPAddr& target, uint16_t port,
                                                 bool recverr) {
  const bool v4 = target.ip.size() == 4;
  const int family = v4 ? AF_INET : AF_INET6;
  auto fail = [&](std::string_view call, int err) {
    return base::Error::FromErrno(err, "dial udp " + target.String() + ": " + std::string(call));
  };
  // First the guest's own port; when the host has it taken (or keeps it for privileged
  // programs), a port the host chooses.
  const uint16_t ports[] = {port, 0};
  for (uint16_t p : ports) {
    base::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fail("socket", errno);
    const int one = 1;
    if (!v4) {
      // A mapped target is an IPv4 destination: the socket must take both families.
      const int v6only = IsMapped(target) ? 0 : 1;
      if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
        return fail("setsockopt", errno);
      }
    }
    if (recverr) {
      if (v4 || IsMapped(target)) {
        if (::setsockopt(fd.get(), IPPROTO_IP, IP_RECVERR, &one, sizeof one) != 0) {
          return fail("setsockopt", errno);
        }
      }
      if (!v4 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_RECVERR, &one, sizeof one) != 0) {
        return fail("setsockopt", errno);
      }
    }
    sockaddr_storage local;
    const socklen_t llen = ToSockaddr(UDPAddr{std::vector<uint8_t>(v4 ? 4 : 16, 0), p}, &local);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), llen) != 0) {
      const int err = errno;
      if (p != 0 && (err == EADDRINUSE || err == EACCES)) continue;
      return fail("bind", err);
    }
    sockaddr_storage remote;
    const socklen_t rlen = ToSockaddr(target, &remote);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), rlen) != 0) {
      return fail("connect", errno);
    }
    return std::make_unique<HostSide>(std::move(fd), recverr);
  }
  return fail("bind", EADDRINUSE);  // not reached: port 0 never conflicts
}

// ---- StackSide -------------------------------------------------------------------------------

StackSide::StackSide(std::unique_ptr<stackconn::UDPConn> c) : c_(std::move(c)) {}

StackSide::~StackSide() {
  Detach();
  c_->Close();
}

ReadOutcome StackSide::Read(std::span<uint8_t> buf) {
  ReadOutcome out;
  base::Result<stackconn::Datagram> d = c_->TryReadFrom(buf);
  if (d) {
    out.status = IoStatus::kOk;
    out.n = d->n;
    out.from = std::move(d->from);
    return out;
  }
  const base::Error& e = d.error();
  if (e.Is(stackconn::kErrWouldBlock)) {
    out.status = IoStatus::kEmpty;
  } else if (e.Is(stackconn::kErrEndOfStream) || e.Is(stackconn::kErrConnClosed)) {
    out.status = IoStatus::kEnd;
  } else if (e.Is(tcpiperr::Tag(tcpip::ErrConnectionRefused))) {
    // The peer answered an earlier datagram with port unreachable.
    out.status = IoStatus::kDrop;
  } else {
    out.status = IoStatus::kFailed;
    out.error = e;
  }
  return out;
}

WriteOutcome StackSide::Write(std::span<const uint8_t> data, const UDPAddr*) {
  WriteOutcome out;
  stackconn::WriteResult w = c_->TryWriteTo(data, std::nullopt);
  if (w.ok()) {
    if (w.n != data.size()) {
      out.status = IoStatus::kFailed;
      out.error = base::Error(base::ErrorKind::kIo, "short write");
    }
    return out;
  }
  const base::Error& e = w.status.error();
  if (e.Is(stackconn::kErrWouldBlock) || e.Is(tcpiperr::Tag(tcpip::ErrNoBufferSpace)) ||
      e.Is(tcpiperr::Tag(tcpip::ErrConnectionRefused))) {
    out.status = IoStatus::kDrop;
  } else if (e.Is(stackconn::kErrConnClosed)) {
    out.status = IoStatus::kEnd;
  } else {
    out.status = IoStatus::kFailed;
    out.error = e;
  }
  return out;
}

base::Status StackSide::Attach(Readiness* r, uint64_t token) {
  ready_ = r;
  token_ = token;
  entry_.Init(this, waiter::ReadableMask | waiter::EventErr | waiter::EventHUp);
  c_->Queue()->EventRegister(&entry_);
  return base::Ok();
}

void StackSide::Detach() {
  if (ready_ == nullptr) return;
  // After this no notification runs, so the relay's inbox is never touched for a gone side.
  c_->Queue()->EventUnregister(&entry_);
  ready_ = nullptr;
}

void StackSide::RequestReadyReport() {
  if (ready_ != nullptr && !queued_.exchange(true)) ready_->PostReady(token_);
}

void StackSide::NotifyEvent(waiter::EventMask) {
  // Runs on the stack's task under the queue's lock: post, never block.
  if (!queued_.exchange(true)) ready_->PostReady(token_);
}

}  // namespace vodu::vnet::udpfwd::internal
