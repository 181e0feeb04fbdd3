/*
 * Turns logind's PrepareForSleep signal into a process-wide flag and events on two queues.
 * MonitorSleepWake connects, registers the handler, creates the queues and starts the task that
 * runs the bus loop. That loop calls OnPrepareForSleep, which sets the flag and leaves the sending
 * to a new task.
 */
#include "vodu/vclient/sleepwake.h"

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "base/task.h"
#include "vodu/vzf/proxy.h"

namespace vodu::vclient {
namespace {

std::atomic<bool> asleep{false};
base::Mutex start_mu;
bool started TAMS_GUARDED_BY(start_mu) = false;

struct Monitor {
  sd_bus* bus = nullptr;
  SleepWakeMonitor queues;
};

int OnPrepareForSleep(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* mon = static_cast<Monitor*>(userdata);
  // sd-bus stores a "b" value as an int, so a bool here would be overrun.
  int going = 0;
  if (sd_bus_message_read(m, "b", &going) < 0) return 0;
  std::shared_ptr<base::Queue<bool>> q;
  if (going) {
    base::LogDebug("will sleep");
    asleep.store(true);
    q = mon->queues.SleepChan;
  } else {
    base::LogDebug("power on");
    asleep.store(false);
    q = mon->queues.WakeChan;
  }
  // The queues have capacity 0, so Send waits for a receiver; sending from the handler would stall
  // the bus loop.
  base::Go("power event", "vodu/vclient", [q] { (void)q->Send(true); });
  return 0;
}

}  // namespace

bool Asleep() { return asleep.load(); }

base::Result<SleepWakeMonitor> MonitorSleepWake(const std::string& bus_address) {
  // Held through the whole setup, so two callers cannot both find started false. It is set only on
  // success, so a failed call can be repeated.
  base::MutexLock lock(&start_mu);
  if (started) return base::Error(base::ErrorKind::kFailedPrecondition, "already started");
  auto* mon = new Monitor;  // lives for the process
  int r;
  if (bus_address.empty()) {
    r = sd_bus_open_system(&mon->bus);
  } else {
    r = sd_bus_new(&mon->bus);
    // Each step runs only if the one before succeeded, so r keeps the first failure as a negative
    // errno.
    if (r >= 0) r = sd_bus_set_address(mon->bus, bus_address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(mon->bus, 1);
    if (r >= 0) r = sd_bus_start(mon->bus);
  }
  if (r >= 0) {
    // Only logind's own signal counts: the bus delivers it only from the owner of its name, so
    // another client on the bus cannot pause the guest's check-ins.
    r = sd_bus_match_signal(mon->bus, nullptr, "org.freedesktop.login1", "/org/freedesktop/login1",
                            "org.freedesktop.login1.Manager", "PrepareForSleep", OnPrepareForSleep,
                            mon);
  }
  if (r < 0) {
    if (mon->bus) sd_bus_unref(mon->bus);
    delete mon;
    return base::Error(base::ErrorKind::kUnavailable,
                       std::string("register power notifications: ") + strerror(-r));
  }
  // The handler runs from sd_bus_process, so the queues must exist before the task below starts.
  mon->queues.SleepChan = std::make_shared<base::Queue<bool>>(0);
  mon->queues.WakeChan = std::make_shared<base::Queue<bool>>(0);
  started = true;
  base::Go("sleep/wake monitor", "vodu/vclient", [mon] {
    // A failure here is only logged; power events are still followed.
    if (auto st = vodu::vzf::SwextProxyMonitorChangesOnRunLoop(); !st) {
      base::LogError("failed to watch proxy settings", {{"error", st.error()}});
    }
    while (true) {
      int r = sd_bus_process(mon->bus, nullptr);
      if (r < 0) {
        base::LogError("power notifications ended", {{"error", strerror(-r)}});
        return;
      }
      // A positive result means progress was made and more may be queued, so process again; wait,
      // without a time limit, only at 0.
      if (r > 0) continue;
      sd_bus_wait(mon->bus, UINT64_MAX);
    }
  });
  return mon->queues;
}

}  // namespace vodu::vclient
