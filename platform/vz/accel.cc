/*
 * Chooses between KVM and software emulation: ReportKvmFallback stores the first failure for the
 * whole process, and ChooseAccel looks for it before it tries the device, so KVM stays refused
 * even where the device opens.
 */
#include "platform/vz/accel.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/mutex.h"

namespace platform::vz {
namespace {

struct AccelState {
  base::Mutex mu;
  std::string fallback_reason TAMS_GUARDED_BY(mu);
  std::function<void(const std::string&)> handler TAMS_GUARDED_BY(mu);
};

AccelState& State() {
  // Never freed, so threads that still run while the process exits can use the mutex.
  static auto* s = new AccelState;
  return *s;
}

}  // namespace

AccelChoice ChooseAccel(const std::string& device) {
  {
    base::MutexLock lock(&State().mu);
    if (!State().fallback_reason.empty()) return {false, State().fallback_reason};
  }
  base::UniqueFd fd(open(device.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) return {false, device + ": " + strerror(errno)};
  return {true, ""};
}

void ReportKvmFallback(const std::string& reason) {
  std::function<void(const std::string&)> handler;
  {
    base::MutexLock lock(&State().mu);
    if (!State().fallback_reason.empty()) return;  // told once
    State().fallback_reason = reason.empty() ? "KVM cannot run the guest" : reason;
    // Copied here and called after the lock is released, so the handler may call these functions
    // without a deadlock.
    handler = State().handler;
  }
  if (handler) handler(reason);
}

std::string KvmFallbackReason() {
  base::MutexLock lock(&State().mu);
  return State().fallback_reason;
}

void SetAccelFallbackHandler(std::function<void(const std::string& reason)> handler) {
  base::MutexLock lock(&State().mu);
  State().handler = std::move(handler);
}

void ResetAccelForTesting() {
  base::MutexLock lock(&State().mu);
  State().fallback_reason.clear();
}

}  // namespace platform::vz
