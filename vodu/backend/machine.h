// File: vodu/backend/machine.h
//
// What the service needs of its virtual machine and of the guest agent inside it. The machine
// backend (the hypervisor bridge) and the guest-agent client implement these; tests link doubles.
//
//   std::shared_ptr<Machine> vm = ...;          // from the backend's CreateVm
//   TAMS_RETURN_IF_ERROR(vm->Start());            // states 4 (starting) then 1 (running) follow
//   ... main loop reads vm->StateChan() ...
//   vm->Stop();                                   // hard stop: 7 (stopping) then 0 (stopped)
//   vm->Close();                                  // any number of times
//
// Contract of Machine:
// - Operations may be called from any thread and concurrently; each blocks until done.
// - After Close every operation fails with an error whose text is "machine closed".
// - State changes are delivered on the state queue (capacity 1) in the order seen; the state at
//   creation (0) is never reported. The main loop is the only reader.
//
// Contract of GuestAgent: Post sends an HTTP POST with no body to the guest agent's path (for
// example "sys/shutdown") and returns its error; it may block up to the client's own limit.
#ifndef TAMS_VODU_BACKEND_MACHINE_H_
#define TAMS_VODU_BACKEND_MACHINE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "platform/vz/state.h"

namespace vodu::backend {

// The machine's state: the framework's machine-state numbers, passed through unchanged from
// the hypervisor to the state queue. One type on every layer (platform/vz/state.h).
using MachineState = platform::vz::State;

// The error of every operation on a closed machine; the bridge's machine returns it too.
inline constexpr base::ErrorTag kErrMachineClosed{"machine closed", base::ErrorKind::kClosed};

class Machine {
 public:
  virtual ~Machine() = default;
  virtual base::Status Start() = 0;
  // Immediate, forced stop; the guest is not asked.
  virtual base::Status Stop() = 0;
  // A new stream connection (owned descriptor) to the guest's socket port.
  virtual base::Result<base::UniqueFd> ConnectVsock(uint32_t port) = 0;
  // Releases the machine; never fails; idempotent.
  virtual void Close() = 0;
};

class GuestAgent {
 public:
  virtual ~GuestAgent() = default;
  virtual base::Status Post(std::string_view path) = 0;
};

}  // namespace vodu::backend

#endif  // TAMS_VODU_BACKEND_MACHINE_H_
