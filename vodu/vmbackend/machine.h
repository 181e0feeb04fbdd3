// File: vodu/vmbackend/machine.h
//
// `BridgeMachine`: the service's virtual machine (backend::VirtualMachine) over the hypervisor
// bridge's machine (vzf::Machine).
//
//   TAMS_ASSIGN_OR_RETURN(auto created, vodu::vzf::Machine::NewMachine(files, spec));
//   std::shared_ptr<backend::VirtualMachine> vm = BridgeMachine::Wrap(created.machine);
//   TAMS_RETURN_IF_ERROR(vm->Start());
//   ... vm->StateChan() delivers 4, 1, ..., 7, 0 ...
//
// Contract:
// - StateChan is the bridge's machine's own state queue (capacity 1), which the native side's
//   state callback feeds in order; no relay stands between them, so no state is lost or
//   reordered here.
// - Close closes the bridge's machine (and with it the descriptors it retained and the state
//   queue); afterwards every operation fails with backend::kErrMachineClosed ("machine closed"),
//   the bridge's own error. Close never fails and may be called any number of times, from any
//   thread.
// - Operations block until the bridge has done them; they may run concurrently.
#ifndef TAMS_VODU_VMBACKEND_MACHINE_H_
#define TAMS_VODU_VMBACKEND_MACHINE_H_

#include <memory>

#include "vodu/backend/backend.h"
#include "vodu/vzf/machine.h"

namespace vodu::vmbackend {

class BridgeMachine : public backend::VirtualMachine {
 public:
  static std::shared_ptr<BridgeMachine> Wrap(std::shared_ptr<vzf::Machine> machine);
  ~BridgeMachine() override;

  base::Status Start() override;
  base::Status Stop() override;
  base::Result<base::UniqueFd> ConnectVsock(uint32_t port) override;
  void Close() override;
  backend::StateQueue& StateChan() override { return machine_->StateChan(); }

 private:
  explicit BridgeMachine(std::shared_ptr<vzf::Machine> machine);

  const std::shared_ptr<vzf::Machine> machine_;
};

}  // namespace vodu::vmbackend

#endif  // TAMS_VODU_VMBACKEND_MACHINE_H_
