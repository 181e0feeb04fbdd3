// The service executable with test doubles in place of the machine, its network and the host
// services: the real entry, start-up, main loop, control server and stop logic.
//
// TAMS_TEST_KERNEL, when set, is the kernel version the service sees ("v4.19.0").
#include <cstdlib>

#include "tests/servicedoubles/doubles.h"
#include "vodu/app/app.h"
#include "vodu/osver/osver.h"

int main(int argc, char** argv) {
  if (const char* k = getenv("TAMS_TEST_KERNEL")) vodu::osver::SetKernelForTesting(k);
  auto backends = tests::servicedoubles::NewDoubleBackends();
  return vodu::app::Main(argc, argv, *backends);
}
