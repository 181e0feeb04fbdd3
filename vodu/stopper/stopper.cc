/*
 * Carries out stop requests, turns signals into such requests and filters task dumps. RunStopTask
 * picks the graceful or the forced attempt and reports only a failed one through the callback. The
 * graceful path arms a timer before it asks the guest, so a guest that accepts the request but
 * never powers off is still stopped. Both attempts catch exceptions, so a fault in the machine or
 * agent reaches the caller as an error status.
 */
#include "vodu/stopper/stopper.h"

#include <signal.h>

#include <exception>

#include "base/log.h"
#include "base/task.h"

namespace vodu::stopper {
namespace {

// Rethrows to recover the type, since an exception_ptr cannot be inspected directly. `ep` must not
// be null. The text is copied into the returned string before the exception can go away.
std::string ExceptionText(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace

base::Status TryForceStop(backend::Machine& vm) {
  try {
    return vm.Stop();
  } catch (...) {
    return base::Error(base::ErrorKind::kInternal,
                       "force stop panic: " + ExceptionText(std::current_exception()));
  }
}

base::Status TryGracefulStop(const std::shared_ptr<backend::Machine>& vm,
                             const std::shared_ptr<backend::GuestAgent>& agent,
                             base::Clock* clock) {
  // The callbacks hold their own copies of `vm`, so the machine outlives this call until the
  // watchdog has run. Success here means only that the guest took the request or the forced stop
  // succeeded; the watchdog stays armed in both cases and will call Stop again.
  try {
    // The watchdog: runs whatever happens next, also when the machine stopped meanwhile.
    clock->Schedule(clock->DeadlineAfter(kGracefulStopWatchdog), [vm] {
      // Schedule callbacks must not block: the force stop runs on a task of its own.
      base::Go("graceful stop watchdog", "vodu/stopper", [vm] {
        base::LogError("graceful stop timed out, forcing");
        base::Status st = TryForceStop(*vm);
        if (!st) {
          base::LogError("failed to force stop VM after graceful stop timeout",
                         {{"error", st.error().message()}});
        }
      });
    });

    base::LogDebug("trying to stop VM via vinit");
    base::Status st =
        agent ? agent->Post("sys/shutdown")
              : base::Status(base::Error(base::ErrorKind::kUnavailable, "no guest agent"));
    // The post only starts the shutdown; nothing here waits for the guest to finish it.
    if (st) return base::Ok();
    base::LogError("failed to stop via vinit", {{"error", st.error().message()}});
    base::LogDebug("trying to stop VM via force vz");
    base::Status forced = TryForceStop(*vm);
    if (!forced) {
      base::LogError("failed to stop via force vz", {{"error", forced.error().message()}});
      return forced;
    }
    return base::Ok();
  } catch (...) {
    return base::Error(base::ErrorKind::kInternal,
                       "graceful stop panic: " + ExceptionText(std::current_exception()));
  }
}

// For a graceful request, a failed post followed by a successful forced stop counts as success, so
// `stop_failed` is not called. It runs on the calling thread, at most once per request. A failure
// in the later watchdog is only logged.
void RunStopTask(types::StopRequest req, const std::shared_ptr<backend::Machine>& vm,
                 const std::shared_ptr<backend::GuestAgent>& agent, base::Clock* clock,
                 const std::function<void()>& stop_failed) {
  switch (req.type) {
    case types::StopType::kGraceful: {
      base::Status st = TryGracefulStop(vm, agent, clock);
      if (!st) {
        base::LogError("VM graceful stop failed", {{"error", st.error().message()}});
        stop_failed();
      }
      return;
    }
    case types::StopType::kForce: {
      base::Status st = TryForceStop(*vm);
      if (!st) {
        base::LogError("VM force stop failed", {{"error", st.error().message()}});
        stop_failed();
      }
      return;
    }
  }
}

types::StopRequest SignalCounter::OnSignal(int signo) {
  if (signo == SIGINT) {
    ++sigints_;
  } else {
    sigints_ = 0;
  }
  // The count is not cleared after forcing, so a third SIGINT forces again. SIGINT, SIGTERM,
  // SIGINT gives counts 1, 0, 1 and stays graceful.
  if (sigints_ >= kForcingSigintCount) {
    base::LogInfo("Received SIGINT twice, forcing stop");
    return {types::StopType::kForce, types::StopReason::kSignal};
  }
  base::LogInfo("Received signal, requesting stop");
  return {types::StopType::kGraceful, types::StopReason::kSignal};
}

std::string FilterStacks(std::string_view dump) {
  std::string out;
  bool first = true;
  size_t pos = 0;
  // `<=` lets an empty dump, or one ending in a separator, yield a last empty block; it lacks
  // "/vnet/" and is dropped.
  while (pos <= dump.size()) {
    size_t end = dump.find("\n\n", pos);
    std::string_view block =
        dump.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // The stack's own tasks are named "pelliton ..." and its code is in pkg::tcpip; the stack
    // adapter and the datagram link are left out too: a task blocked in them says nothing the
    // network's own task names do not already say.
    bool keep = block.find("/vnet/") != std::string_view::npos &&
                block.find("pelliton") == std::string_view::npos &&
                block.find("pkg::tcpip::") == std::string_view::npos &&
                block.find("stackconn") == std::string_view::npos &&
                block.find("dglink") == std::string_view::npos;
    if (keep) {
      if (!first) out += "\n\n";
      out += block;
      first = false;
    }
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
  return out;
}

}  // namespace vodu::stopper
