// The service executable with test doubles in place of the machine, its network and the host
// services: the real entry, start-up, main loop, control server and stop logic.
#include "tests/servicedoubles/doubles.h"
#include "vodu/app/app.h"

int main(int argc, char** argv) {
  auto backends = tests::servicedoubles::NewDoubleBackends();
  return vodu::app::Main(argc, argv, *backends);
}
