// File: platform/vz/state.h
//
// The states of a virtual machine, numbered as the hypervisor framework numbers them. This one
// enumeration is used on every layer: the QEMU machine reports it, the bridge's C interface
// carries its number (a signed 32-bit integer), and the service's state queue holds it.
//
//   platform::vz::State s = platform::vz::State::kRunning;
//   printf("%s\n", platform::vz::StateName(s));   // "running"
//
// The numbers are part of the bridge's interface and never change: 0 stopped, 1 running,
// 2 paused, 3 error, 4 starting, 5 pausing, 6 resuming, 7 stopping.
#ifndef TAMS_PLATFORM_VZ_STATE_H_
#define TAMS_PLATFORM_VZ_STATE_H_

#include <cstdint>

namespace platform::vz {

enum class State : int32_t {
  kStopped = 0,  // not running; also the state at creation
  kRunning = 1,
  kPaused = 2,
  kError = 3,  // stopped because of an internal error
  kStarting = 4,
  kPausing = 5,
  kResuming = 6,
  kStopping = 7,
};

// The lower-case name of a state ("stopped", ...); "unknown" for a number outside the list.
const char* StateName(State s);

}  // namespace platform::vz

#endif  // TAMS_PLATFORM_VZ_STATE_H_
