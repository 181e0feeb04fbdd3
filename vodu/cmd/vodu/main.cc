// The shipped service executable `vodu`: the service's modes over the backends of this build
// (the QEMU machine through the hypervisor bridge, its disks, console and guest-agent client).
#include <memory>

#include "base/alloc.h"
#include "vodu/app/app.h"
#include "vodu/vmbackend/backends.h"

int main(int argc, char** argv) {
  base::ReturnFreedMemoryEagerly();
  std::unique_ptr<vodu::backend::Backends> backends = vodu::vmbackend::NewServiceBackends();
  return vodu::app::Main(argc, argv, *backends);
}
