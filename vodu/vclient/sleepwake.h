// File: vodu/vclient/sleepwake.h
//
// The sleep/wake monitor: follows logind's PrepareForSleep signal on the system bus on a thread
// of its own (which also hosts the proxy-settings watch) and reports each power event with its
// time on two hand-over queues.
//
//   TAMS_ASSIGN_OR_RETURN(vodu::vclient::SleepWakeMonitor m, vodu::vclient::MonitorSleepWake());
//   options.sleep_events = m.SleepChan;   options.wake_events = m.WakeChan;
//   bool asleep = vodu::vclient::Asleep();
//
// PrepareForSleep(true) sets the asleep flag and sends on SleepChan; PrepareForSleep(false)
// clears it and sends on WakeChan. Each event is sent by its own short task, which waits until
// the receiver takes it. Sleep is never delayed or vetoed (no inhibitor is taken). Only the
// signal of the owner of org.freedesktop.login1 counts; other bus clients sending it are ignored.
// The system bus is DBUS_SYSTEM_BUS_ADDRESS when that is set.
//
// Errors: "already started" on a second call in the process; the bus connection or the match
// registration failing ("register power notifications: ...").
// Thread safety: any thread; the monitor lives until the process exits.
#ifndef TAMS_VODU_VCLIENT_SLEEPWAKE_H_
#define TAMS_VODU_VCLIENT_SLEEPWAKE_H_

#include <memory>
#include <string>

#include "base/error.h"
#include "base/queue.h"

namespace vodu::vclient {

struct SleepWakeMonitor {
  std::shared_ptr<base::Queue<bool>> SleepChan;
  std::shared_ptr<base::Queue<bool>> WakeChan;
};

// `bus_address` empty: the system bus; otherwise a D-Bus address (tests).
base::Result<SleepWakeMonitor> MonitorSleepWake(const std::string& bus_address = "");

bool Asleep();

}  // namespace vodu::vclient

#endif  // TAMS_VODU_VCLIENT_SLEEPWAKE_H_
