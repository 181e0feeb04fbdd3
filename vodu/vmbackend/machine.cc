#include "vodu/vmbackend/machine.h"

namespace vodu::vmbackend {

BridgeMachine::BridgeMachine(std::shared_ptr<vzf::Machine> machine)
    : machine_(std::move(machine)) {}

std::shared_ptr<BridgeMachine> BridgeMachine::Wrap(std::shared_ptr<vzf::Machine> machine) {
  return std::shared_ptr<BridgeMachine>(new BridgeMachine(std::move(machine)));
}

BridgeMachine::~BridgeMachine() { Close(); }

base::Status BridgeMachine::Start() { return machine_->Start(); }

base::Status BridgeMachine::Stop() { return machine_->Stop(); }

base::Result<base::UniqueFd> BridgeMachine::ConnectVsock(uint32_t port) {
  return machine_->ConnectVsock(port);
}

// Closing the bridge's machine also closes its state queue, which tells the reader.
void BridgeMachine::Close() { (void)machine_->Close(); }

}  // namespace vodu::vmbackend
