// File: vodu/vzf/bridge/callbacks.h
//
// The service's ends of the callbacks that the native module calls (bridge.h): the queues they
// feed, and the registry through which a machine's callbacks reach its state queue.
//
// Queues created before any entry can be called and living for the whole process:
//
//   SwextProxyChangesChan()        a token per proxy-settings change (capacity 1: changes
//                                  collapse into one pending token; re-read the settings)
//   SwextNetPathChangesChan()      the same for network-path changes
//   SwextFseventsKrpcEventsChan()  encoded file-event batches, handed over (capacity 0)
//
// The file-event callback waits until a receiver takes its batch, but never for good: while a
// FseventsReceiver exists (the forwarder runs), it waits as long as that takes; while none
// exists, it gives up after kFseventsUnattendedWait and drops the batch, so that the platform's
// file-event queue and the streams' Stop never hang on a forwarder that is gone.
//
// A machine's callbacks:
//
//   auto events = std::make_shared<MachineEvents>();
//   uintptr_t handle = RegisterMachine(events);  // the handle given to govzf_run_NewMachine
//   // govzf_event_Machine_onStateChange(handle, 4) puts State::kStarting on events->states();
//   // govzf_event_Machine_deinit(handle) removes the registration: events->handle() is then 0.
//   while (auto s = events->states().Receive()) { ... }   // the service's main loop
//
// The state callback returns at once: it appends the state to the machine's pending list, and
// one delivery task per machine moves the pending states, in the order reported, onto the state
// queue (capacity 1), waiting while the queue is full. Nothing is lost while the queue is open;
// closing it (CloseStates) ends the delivery, and states reported later are dropped.
//
// The registry holds machines weakly: a callback for a machine whose MachineEvents is gone is
// dropped. A callback for a handle that was never registered, or whose deinit callback already
// came, is a fault of the native side and aborts the process.
//
// Thread safety: everything here is thread-safe; the callbacks may arrive on any native thread.
#ifndef TAMS_VODU_VZF_BRIDGE_CALLBACKS_H_
#define TAMS_VODU_VZF_BRIDGE_CALLBACKS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/queue.h"
#include "platform/vz/state.h"
#include "vodu/vzf/bridge/bridge.h"

namespace vodu::vzf::bridge {

base::Queue<base::Token>& SwextProxyChangesChan();
base::Queue<base::Token>& SwextNetPathChangesChan();
base::Queue<std::string>& SwextFseventsKrpcEventsChan();

inline constexpr std::chrono::milliseconds kFseventsUnattendedWait{1000};

// Marks, for its lifetime, that a receiver takes batches from SwextFseventsKrpcEventsChan().
class FseventsReceiver {
 public:
  FseventsReceiver();
  ~FseventsReceiver();
  FseventsReceiver(const FseventsReceiver&) = delete;
  FseventsReceiver& operator=(const FseventsReceiver&) = delete;
};

// Batches dropped so far because no receiver took them.
uint64_t FseventsDroppedBatches();

// The receiving side of one machine's callbacks: its state queue and its registration handle.
class MachineEvents : public std::enable_shared_from_this<MachineEvents> {
 public:
  MachineEvents() = default;
  MachineEvents(const MachineEvents&) = delete;
  MachineEvents& operator=(const MachineEvents&) = delete;

  // The state queue (capacity 1); the service's main loop is its only reader.
  base::Queue<platform::vz::State>& states() { return states_; }
  // Closes the state queue: a reader sees the end, a waiting delivery gives up.
  void CloseStates() { states_.Close(); }

  // The registration handle; 0 before RegisterMachine and after the deinit callback.
  uintptr_t handle() const { return handle_.load(); }

  // Appends `s` behind the states not yet delivered and returns at once (the state callback).
  void Deliver(platform::vz::State s) TAMS_LOCKS_EXCLUDED(mu_);

 private:
  friend uintptr_t RegisterMachine(const std::shared_ptr<MachineEvents>& events);
  friend void UnregisterMachine(uintptr_t handle);
  friend void ::govzf_event_Machine_deinit(uintptr_t handle);

  void DeliverLoop() TAMS_LOCKS_EXCLUDED(mu_);

  base::Queue<platform::vz::State> states_{1};
  std::atomic<uintptr_t> handle_{0};

  base::Mutex mu_;
  std::deque<platform::vz::State> pending_ TAMS_GUARDED_BY(mu_);
  bool delivering_ TAMS_GUARDED_BY(mu_) = false;  // a delivery task is running
};

// Registers `events` under a new non-zero handle (also stored in events->handle()).
uintptr_t RegisterMachine(const std::shared_ptr<MachineEvents>& events);
// Removes a registration whose native object was never made (a failed creation); the machine's
// handle becomes 0. No callback may arrive for it afterwards.
void UnregisterMachine(uintptr_t handle);

}  // namespace vodu::vzf::bridge

#endif  // TAMS_VODU_VZF_BRIDGE_CALLBACKS_H_
