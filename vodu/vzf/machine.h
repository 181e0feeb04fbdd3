// File: vodu/vzf/machine.h
//
// The service's side of the virtual machine: the `VzSpec` record handed to the native module
// and `Machine`, which owns the native machine, the descriptors the hypervisor uses and the
// queue on which state changes arrive.
//
//   vodu::vzf::VzSpec spec;
//   spec.Cpus = 4;  spec.Memory = 4096ull << 20;  spec.Kernel = kernel;  spec.Cmdline = line;
//   spec.Console = vodu::vzf::ConsoleSpec{devnull.get(), pipe_write.get()};
//   spec.Vsock = true;
//   std::vector<base::UniqueFd> files;   // devnull and pipe_write, moved in
//   TAMS_ASSIGN_OR_RETURN(auto created, vodu::vzf::Machine::NewMachine(std::move(files), spec));
//   TAMS_RETURN_IF_ERROR(created.machine->Start());
//   while (auto s = created.machine->StateChan().Receive()) { ... }   // 4, 1, ..., 7, 0
//   created.machine->Close();
//
// States: `MachineState` is the service's one machine-state type (vodu/backend/machine.h, the
// numbers of platform/vz/state.h). The state at creation is never sent; every later change
// arrives on the state queue (capacity 1) in the order the native side reported it: the native
// side's callback puts it there directly (vodu/vzf/bridge/callbacks.h).
//
// Contract:
// - Operations block the calling thread until the native work has finished; call them from
//   tasks that may block. They may run concurrently; Close waits for operations in flight.
// - After Close every operation fails with "machine closed" without a native call; Close may be
//   called any number of times and never fails. Dropping the last reference closes the machine.
// - `retain_files` (descriptors) become the machine's: they stay open until Close, which closes
//   them. When NewMachine fails they are left in the caller's vector, untouched.
// - Close also closes the state queue, so a consumer sees the end and no delivery stays blocked.
#ifndef TAMS_VODU_VZF_MACHINE_H_
#define TAMS_VODU_VZF_MACHINE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "vodu/backend/machine.h"
#include "vodu/vzf/bridge/callbacks.h"
#include "vodu/vzf/bridge/records.h"

namespace vodu::vzf {

using backend::MachineState;
// The error of every operation on a closed machine ("machine closed").
using backend::kErrMachineClosed;

// The machine record and its text (vodu/vzf/bridge/records.h, shared with the native half).
using bridge::ConsoleSpec;
using bridge::EncodeVzSpec;
using bridge::VzSpec;

class Machine {
 public:
  struct Created {
    std::shared_ptr<Machine> machine;
    bool rosetta_canceled = false;
  };
  static base::Result<Created> NewMachine(std::vector<base::UniqueFd>&& retain_files,
                                          const VzSpec& spec);
  ~Machine();

  base::Status Start();
  base::Status Stop();         // forced, immediate
  base::Status RequestStop();  // asks the guest; returns once the request is delivered
  base::Status Pause();
  base::Status Resume();
  // A stream connection (a descriptor the caller owns) to a guest socket port.
  base::Result<base::UniqueFd> ConnectVsock(uint32_t port);

  // The state queue, which the native side's state callback feeds.
  base::Queue<MachineState>& StateChan() { return events_->states(); }
  base::Status Close();

  // The registry handle (0 once the native side announced the machine's end).
  uintptr_t handle() const { return events_->handle(); }

 private:
  Machine();

  base::SharedMutex mu_;  // shared by operations, exclusive by Close
  std::atomic<void*> ptr_{nullptr};
  std::vector<base::UniqueFd> retain_files_ TAMS_GUARDED_BY(mu_);
  // The registration, the state queue and its delivery; shared with the delivery task.
  const std::shared_ptr<bridge::MachineEvents> events_;
};

}  // namespace vodu::vzf

#endif  // TAMS_VODU_VZF_MACHINE_H_
