// The shipped service executable `vodu`: the service's modes over the backends this build has.
//
// The virtual machine (the QEMU machine bridge), its user-mode network and the host services
// for the guest are separate components; until they are linked here, the service refuses to
// start with a message that names what is missing, and the other modes work as usual.
#include <string>

#include "vodu/app/app.h"

namespace {

constexpr base::ErrorTag kErrMissing{
    "this build of vodu has no virtual machine backend (the QEMU machine bridge, the user-mode "
    "network and the host services are not linked in)",
    base::ErrorKind::kUnimplemented};

class MissingBackends : public vodu::backend::Backends {
 public:
  base::Status PrepareDisks() override { return base::Ok(); }
  base::Status WaitDataLock() override { return base::Ok(); }
  base::Result<vodu::backend::VmParts> CreateVm(
      std::shared_ptr<vodu::backend::TokenQueue>,
      std::shared_ptr<vodu::backend::StopQueue>) override {
    return base::Error(kErrMissing);
  }
  base::Status FlushDisk() override { return base::Ok(); }
  std::shared_ptr<vodu::backend::HcontrolServer> StartNetServices(
      vodu::backend::Network&) override {
    return nullptr;
  }
  base::Result<std::shared_ptr<vodu::backend::GuestAgentClient>> NewGuestAgent(
      std::shared_ptr<vodu::backend::Network>, std::shared_ptr<vodu::backend::VirtualMachine>,
      std::shared_ptr<vodu::backend::StopQueue>,
      std::shared_ptr<vodu::backend::TokenQueue>) override {
    return base::Error(kErrMissing);
  }
  base::Result<std::shared_ptr<vodu::backend::VmNotifier>> NewVmNotifier(
      std::shared_ptr<vodu::backend::Network>) override {
    return base::Error(kErrMissing);
  }
  void PostUiEvent(const nlohmann::json&) override {}
  base::Status RunDataWatcher(std::shared_ptr<vodu::backend::StopQueue>) override {
    return base::Ok();
  }
};

}  // namespace

int main(int argc, char** argv) {
  MissingBackends backends;
  return vodu::app::Main(argc, argv, backends);
}
