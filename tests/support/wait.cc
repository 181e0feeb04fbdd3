/*
 * Readiness probes that wait for a server by polling with Eventually, so their limits follow the
 * time scale. Two of them make real connections, to a loopback TCP port or a unix socket, through
 * one shared helper that closes each connection at once. The third reads a namespace's socket
 * table instead and leaves the server untouched.
 */
#include "tests/support/wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tests::support {

namespace {

// Connects a fresh stream socket to `addr` and closes it; true when the peer accepted.
bool ConnectOnce(int family, const sockaddr* addr, socklen_t len) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc;
  do {
    rc = connect(fd, addr, len);
  } while (rc != 0 && errno == EINTR);
  close(fd);
  return rc == 0;
}

}  // namespace

bool WaitListening(uint16_t port, std::chrono::milliseconds limit, const std::string& host) {
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  int family;
  const sockaddr* addr;
  socklen_t len;
  // Only address literals are parsed and no name is looked up, so "localhost" is refused. IPv4 is
  // tried first, then IPv6.
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    family = AF_INET, addr = reinterpret_cast<const sockaddr*>(&v4), len = sizeof v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    family = AF_INET6, addr = reinterpret_cast<const sockaddr*>(&v6), len = sizeof v6;
  } else {
    return false;
  }
  // Tests reach only loopback (and namespaces of their own, probed from inside them).
  if (family == AF_INET ? (ntohl(v4.sin_addr.s_addr) >> 24) != 127
                        : !IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) {
    return false;
  }
  return Eventually([&] { return ConnectOnce(family, addr, len); }, limit,
                    std::chrono::milliseconds(10));
}

bool WaitListeningUnix(const std::string& path, std::chrono::milliseconds limit) {
  sockaddr_un un{};
  // An equal length is refused too, so a zero byte from the cleared struct remains after the path.
  // With the 108-byte sun_path of Linux the longest path is 107 bytes.
  if (path.size() >= sizeof un.sun_path) return false;
  un.sun_family = AF_UNIX;
  std::memcpy(un.sun_path, path.data(), path.size());
  return Eventually(
      [&] { return ConnectOnce(AF_UNIX, reinterpret_cast<const sockaddr*>(&un), sizeof un); },
      limit, std::chrono::milliseconds(10));
}

bool WaitListeningInNetns(const std::string& netns, const std::string& proto, uint16_t port,
                          std::chrono::milliseconds limit) {
  // ss succeeds even when nothing matches, so grep turns "any line printed" into the exit status.
  // Any proto other than "udp" is looked up as TCP.
  const std::string cmd = "ip netns exec " + netns + " ss -H -ln" + (proto == "udp" ? "u" : "t") +
                          " 'sport = :" + std::to_string(port) + "' 2>/dev/null | grep -q .";
  return Eventually([&] { return std::system(cmd.c_str()) == 0; }, limit,
                    std::chrono::milliseconds(20));
}

}  // namespace tests::support
