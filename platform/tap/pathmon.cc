/*
 * Watches the kernel's link, address and route notices and reports each drained batch through one
 * callback. Start binds the socket and makes the eventfd before it starts the task, and gives null
 * if a step fails. Run sleeps in poll on both descriptors until a notice comes or Cancel writes to
 * the eventfd and joins.
 */
#include "platform/tap/pathmon.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>

namespace platform::tap {

std::unique_ptr<PathMonitor> PathMonitor::Start(std::function<void()> on_change) {
  std::unique_ptr<PathMonitor> m(new PathMonitor());
  m->nl_.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!m->nl_.valid()) return nullptr;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(m->nl_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0) return nullptr;
  m->stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!m->stop_.valid()) return nullptr;
  // Set before the task exists, since Run reads it without a lock.
  m->on_change_ = std::move(on_change);
  m->task_ = base::StartTask("network path monitor", "platform/tap", [p = m.get()] { p->Run(); });
  return m;
}

PathMonitor::~PathMonitor() { Cancel(); }

void PathMonitor::Cancel() {
  // A monitor dropped by a failing Start has no task to wake or join.
  if (!task_.joinable()) return;
  const uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof(one));
  task_.Join();
}

void PathMonitor::Run() {
  // Messages are only counted, never parsed: one buffer for a batch of them.
  alignas(nlmsghdr) static thread_local char buf[16384];
  for (;;) {
    pollfd fds[2] = {{nl_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the socket, so pending notices cause no further callback once a stop is
    // seen.
    if (fds[1].revents != 0) return;
    bool changed = false;
    for (;;) {
      // The socket must be non-blocking: this loop ends when recv has nothing left, and a blocking
      // call would wait here, where the stop signal is not seen.
      const ssize_t n = ::recv(nl_.get(), buf, sizeof(buf), 0);
      if (n > 0) {
        changed = true;
        continue;
      }
      // ENOBUFS: the kernel dropped messages because we were slow; still a change.
      if (n < 0 && errno == ENOBUFS) {
        changed = true;
        continue;
      }
      break;
    }
    if (changed) on_change_();
  }
}

}  // namespace platform::tap
