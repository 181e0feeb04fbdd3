// The service executable with test doubles in place of the machine, its network and the host
// services: the real entry, start-up, main loop, control server and stop logic.
//
// TAMS_TEST_KERNEL, when set, is the kernel version the service sees ("v4.19.0").
//
// HOME is the account's home here too: the rigs give each service a home of its own, and the
// service writes the SSH alias's Include into ~/.ssh/config of the account's home (where OpenSSH
// reads it), which must stay the rig's and never be the machine's own.
#include <cstdlib>

#include "tests/servicedoubles/doubles.h"
#include "vodu/app/app.h"
#include "vodu/coredir/coredir.h"
#include "vodu/osver/osver.h"

int main(int argc, char** argv) {
  if (const char* k = getenv("TAMS_TEST_KERNEL")) vodu::osver::SetKernelForTesting(k);
  if (const char* home = getenv("HOME"); home && *home) vodu::coredir::SetHomeOverride(home);
  auto backends = tests::servicedoubles::NewDoubleBackends();
  return vodu::app::Main(argc, argv, *backends);
}
