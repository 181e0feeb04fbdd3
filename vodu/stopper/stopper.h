// File: vodu/stopper/stopper.h
//
// Stopping the machine, the signal watcher and the clean-up deadline.
//
// The main loop decides when to stop; this package does the stopping:
//
//   // a stop task, one per request:
//   base::Go("stop", "vodu", [=] { RunStopTask(req, vm, agent, clock, on_failure); });
//
//   SignalCounter counter;                  // SIGTERM, SIGINT, SIGQUIT -> stop requests
//   StopRequest r = counter.OnSignal(SIGINT);
//
//   std::string kept = FilterStacks(dump);  // the virtual network's task stacks only
//
// - A graceful stop posts "sys/shutdown" to the guest agent and falls back to a hard stop when
//   that fails. A watchdog forces the machine off 15 s after every graceful stop began; it is
//   never withdrawn (a force stop of a closed machine only logs "machine closed").
// - A stop task reports back only when its attempt failed (`stop_failed`).
// - Faults (exceptions) inside the attempts become errors: "graceful stop panic: ..." and
//   "force stop panic: ...".
//
// Thread safety: every function may be called from any thread; SignalCounter is owned by the
// signal watcher's thread. The machine and agent must stay alive while a watchdog may fire:
// they are shared.
#ifndef TAMS_VODU_STOPPER_STOPPER_H_
#define TAMS_VODU_STOPPER_STOPPER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "vodu/backend/machine.h"
#include "vodu/types/types.h"

namespace vodu::stopper {

inline constexpr std::chrono::seconds kGracefulStopWatchdog{15};
inline constexpr std::chrono::seconds kCleanupDeadline{15};
inline constexpr size_t kStackDumpBytes = 65536;
inline constexpr int kForcingSigintCount = 2;

// The machine's hard stop; an exception inside becomes "force stop panic: ...".
base::Status TryForceStop(backend::Machine& vm);

// Posts "sys/shutdown" to the guest agent, falling back to TryForceStop. Starts the watchdog
// (on `clock`) that forces the machine off after kGracefulStopWatchdog.
base::Status TryGracefulStop(const std::shared_ptr<backend::Machine>& vm,
                             const std::shared_ptr<backend::GuestAgent>& agent, base::Clock* clock);

// Carries out one request; calls `stop_failed` when the attempt failed.
void RunStopTask(types::StopRequest req, const std::shared_ptr<backend::Machine>& vm,
                 const std::shared_ptr<backend::GuestAgent>& agent, base::Clock* clock,
                 const std::function<void()>& stop_failed);

// Counts consecutive SIGINTs: two or more in a row force the stop; SIGTERM and SIGQUIT reset
// the count and ask for a graceful stop. Every request has reason kSignal.
class SignalCounter {
 public:
  types::StopRequest OnSignal(int signo);

 private:
  int sigints_ = 0;
};

// Keeps, in order, each block of `dump` (blocks are separated by "\n\n") that contains "/vnet/"
// and none of "pelliton", "pkg::tcpip::", "stackconn", "dglink" (the stack's tasks and code, the
// stack adapter, the datagram link); joins them with "\n\n".
std::string FilterStacks(std::string_view dump);

// "stop deadlock: " + stack.
struct StopDeadlockError {
  std::string stack;
  std::string Text() const { return "stop deadlock: " + stack; }
};

}  // namespace vodu::stopper

#endif  // TAMS_VODU_STOPPER_STOPPER_H_
