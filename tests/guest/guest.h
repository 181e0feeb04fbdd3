// File: tests/guest/guest.h
//
// Finding the test guest that assets/build-test-guest.sh builds, for tests that boot it.
//
//   auto guest = tests::guest::Find();
//   if (!guest) GTEST_SKIP() << guest.error().message();
//   config.kernel = guest->kernel;
//
// The guest's directory comes from TAMS_TEST_GUEST_DIR (CTest sets it to build/test-guest) or,
// when that is unset, build/test-guest below the current directory's parents. Find() also checks
// that qemu-system-x86_64 is installed. The guest serves, on virtio-serial ports:
//   kAgentPort (103)  the guest agent's HTTP interface stand-in
//   kShellPort (1024) a shell: commands in, their output back
// and prints "tams-guest: CONSOLE-READY <uptime>" and "tams-guest: ready" on its console.
#ifndef TAMS_TESTS_GUEST_GUEST_H_
#define TAMS_TESTS_GUEST_GUEST_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace tests::guest {

inline constexpr uint32_t kAgentPort = 103;
inline constexpr uint32_t kShellPort = 1024;

struct Guest {
  std::string dir;
  std::string kernel;  // with kernel.initrd beside it
};

base::Result<Guest> Find();

// Runs one shell command on a connected shell-port descriptor and returns what it printed up to
// the end marker; fails after `timeout`.
base::Result<std::string> RunShell(int fd, const std::string& command,
                                   std::chrono::milliseconds timeout);

}  // namespace tests::guest

#endif  // TAMS_TESTS_GUEST_GUEST_H_
