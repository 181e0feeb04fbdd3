/*
 * Turns rtnetlink notices into calls of one callback. Start opens and binds the socket, makes an
 * eventfd and then starts a task in Run, which polls both descriptors, drains the socket and calls
 * on_change_. Close writes to the eventfd and joins the task, so the callback cannot run once
 * Close has returned.
 */
#include "platform/netpath/netpath.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/log.h"

namespace platform::netpath {

base::Result<std::unique_ptr<PathMonitor>> PathMonitor::Start(std::function<void()> on_change) {
  std::unique_ptr<PathMonitor> m(new PathMonitor());
  m->on_change_ = std::move(on_change);
  m->nl_ =
      base::UniqueFd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!m->nl_.valid()) return base::Error::FromErrno(errno, "netlink socket");
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(m->nl_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return base::Error::FromErrno(errno, "netlink bind");
  }
  m->wake_ = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!m->wake_.valid()) return base::Error::FromErrno(errno, "eventfd");
  PathMonitor* self = m.get();
  // Started last because Run uses on_change_, nl_ and wake_ without a lock: all three must be set
  // by now.
  m->task_ = base::StartTask("net path monitor", "platform/netpath", [self] { self->Run(); });
  return m;
}

PathMonitor::~PathMonitor() { Close(); }

void PathMonitor::Close() {
  // Covers a monitor whose Start failed before there was a task: its destructor comes here too.
  if (!task_.joinable()) return;
  // Run does not read the eventfd, so it stays readable and a write made before the task reaches
  // poll still counts.
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  task_.Join();
}

void PathMonitor::Run() {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    pollfd fds[2] = {{nl_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::LogError("net path monitor: poll failed",
                     {{"error", base::Error::FromErrno(errno, "poll")}});
      return;
    }
    // Checked before the socket, so a stop wins over notices that are already waiting.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    bool changed = false;
    for (;;) {
      // The content is not looked at; a datagram longer than the buffer is cut short and still
      // counts as a change.
      ssize_t r = ::recv(nl_.get(), buf.data(), buf.size(), 0);
      if (r > 0) {
        changed = true;
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == ENOBUFS) {  // notices were lost: something changed
        changed = true;
        continue;
      }
      break;  // EAGAIN: drained
    }
    // One call per drain: three datagrams found waiting together give one call.
    if (changed) on_change_();
  }
}

}  // namespace platform::netpath
