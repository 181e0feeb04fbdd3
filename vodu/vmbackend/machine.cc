#include "vodu/vmbackend/machine.h"

#include <optional>

#include "base/task.h"

namespace vodu::vmbackend {
namespace {

// The bridge reports a closed machine with its own tag; the service knows the backend's.
base::Status MapStatus(base::Status st) {
  if (!st && st.error().Is(vzf::kErrMachineClosed)) return base::Error(backend::kErrMachineClosed);
  return st;
}

}  // namespace

BridgeMachine::BridgeMachine(std::shared_ptr<vzf::Machine> machine)
    : machine_(std::move(machine)), states_(std::make_shared<backend::StateQueue>(1)) {}

std::shared_ptr<BridgeMachine> BridgeMachine::Wrap(std::shared_ptr<vzf::Machine> machine) {
  std::shared_ptr<BridgeMachine> m(new BridgeMachine(machine));
  // The relay holds the bridge's machine and the queue, not this object: dropping the last
  // reference to the service's machine still closes it, which ends the relay.
  base::Go("machine state relay", "vodu/vm", [machine, states = m->states_] {
    for (;;) {
      std::optional<vzf::MachineState> s = machine->StateChan().Receive();
      if (!s) break;
      if (!states->Send(static_cast<backend::MachineState>(*s))) break;
    }
    states->Close();
  });
  return m;
}

BridgeMachine::~BridgeMachine() { Close(); }

base::Status BridgeMachine::Start() {
  if (closed_) return base::Error(backend::kErrMachineClosed);
  return MapStatus(machine_->Start());
}

base::Status BridgeMachine::Stop() {
  if (closed_) return base::Error(backend::kErrMachineClosed);
  return MapStatus(machine_->Stop());
}

base::Result<base::UniqueFd> BridgeMachine::ConnectVsock(uint32_t port) {
  if (closed_) return base::Error(backend::kErrMachineClosed);
  base::Result<base::UniqueFd> fd = machine_->ConnectVsock(port);
  if (!fd && fd.error().Is(vzf::kErrMachineClosed)) return base::Error(backend::kErrMachineClosed);
  return fd;
}

void BridgeMachine::Close() {
  closed_ = true;
  (void)machine_->Close();
  // The relay may be waiting for room; closing the queue releases it and tells the reader.
  states_->Close();
}

}  // namespace vodu::vmbackend
