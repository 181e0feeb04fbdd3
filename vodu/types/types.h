// File: vodu/types/types.h
//
// The stop request, the only way any part of the service asks the machine to stop, and the
// exit status that the reason of the last request gives the process.
//
//   stop_queue.Send(vodu::types::StopRequest{StopType::kGraceful, StopReason::kControlRequest});
//   int status = vodu::types::ExitStatusForReason(StopReason::kKernelPanic);   // 101
//
// Exit statuses of the service process: 0 normal, 1 refused start or expired stop deadline,
// 2 unhandled fault, 96 + reason for every reason above 4.
//
// Thread safety: plain values.
#ifndef TAMS_VODU_TYPES_TYPES_H_
#define TAMS_VODU_TYPES_TYPES_H_

#include <string>

namespace vodu::types {

enum class StopType : int {
  kForce = 0,     // switch the machine off
  kGraceful = 1,  // ask the guest to shut down
};

enum class StopReason : int {
  kSignal = 0,
  kControlRequest = 1,
  kDataImageDeleted = 2,
  kKernelPanic = 5,
  kDataCorruption = 8,
};

struct StopRequest {
  StopType type = StopType::kGraceful;
  StopReason reason = StopReason::kSignal;
  bool operator==(const StopRequest&) const = default;
};

inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;
inline constexpr int kExitStopDeadline = 1;
inline constexpr int kExitFault = 2;
inline constexpr int kExitReasonBase = 96;

// 96 + reason for reasons above 4, else 0.
inline int ExitStatusForReason(StopReason reason) {
  int r = static_cast<int>(reason);
  return r > 4 ? kExitReasonBase + r : kExitOk;
}

inline std::string StopReasonText(StopReason reason) {
  return std::to_string(static_cast<int>(reason));
}

}  // namespace vodu::types

#endif  // TAMS_VODU_TYPES_TYPES_H_
