// The private engine as a program, for rigs written in other languages (tests/gui/rig.py):
// starts the engine in a network namespace of its own with its bridge, iptables and IPv6,
// prints "socket=PATH" and "busybox=TAR" lines, and stops the engine when its standard input
// closes or it receives SIGTERM or SIGINT.
//
//   rig_dockerd            exits 77 when the engine cannot run here (not root, no dockerd)
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "tests/dockerd/dockerd.h"

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  tests::dockerd::DockerdOptions options;
  options.own_network = true;
  auto d = tests::dockerd::Dockerd::Start(options);
  if (!d) {
    std::printf("SKIP: %s\n", d.error().message().c_str());
    return 77;
  }
  auto tar = (*d)->BusyboxRootfsTar();
  std::printf("socket=%s\nbusybox=%s\n", (*d)->socket().c_str(), tar ? tar->c_str() : "");
  std::fflush(stdout);
  // Until stdin closes or a stop signal arrives (signals are blocked: poll with a short step).
  for (;;) {
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 200) > 0) {
      char c;
      if (read(0, &c, 1) <= 0) break;
    }
    timespec zero{0, 0};
    if (sigtimedwait(&set, nullptr, &zero) > 0) break;
  }
  return 0;  // the destructor stops the engine
}
