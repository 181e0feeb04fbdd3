// File: vodu/vnet/relay/loop.h
//
// `EventLoop`: one task that owns a set of items (relayed connections, dials, listeners) and runs
// them when something is ready: a host socket (epoll), a stack endpoint (its waiter callback
// posts the item's id), a deadline (on an injectable clock) or a posted job. `Loops` is a small
// fixed group of them that new work is spread over. Nothing of the forwarding spends a thread
// on a wait: a waiting dial or an idle connection is an entry in a table and a descriptor in an
// epoll set.
//
//   auto loops = Loops::Create(2, base::Clock::Real());
//   EventLoop* l = (*loops)->Pick();
//   l->Post([l] { l->Add(std::make_unique<MyItem>(...)); });   // items live on their loop
//
// Contract:
// - `Post` and `Wake` may be called from any thread, also from a waiter callback (they only
//   take a short lock, and write an eventfd only while the loop sleeps: an awake loop, its own
//   task included, takes up what was posted before it sleeps again). Everything else is for the
//   loop's own task: `Add`, `Remove`, `Find`, `Watch`, `Unwatch`, `SetTimer`.
// - An item is called only on its loop's task: `OnReady` for its descriptors' epoll events (0
//   for a `Wake`), `OnTimer` when its timer is due. `Remove` inside a call is allowed; the item
//   is destroyed after the call returns. Ids are never reused.
// - Destroying the loop (or `Stop`) runs the jobs already posted and then destroys every item
//   still there, on the loop's task, and joins it. Jobs posted afterwards are dropped (their
//   captures are destroyed on the caller's thread).
//
// A hosted loop (`CreateHosted`) has no task of its own: the task that hosts it calls
// `WaitForHost` to wait for its own descriptors, which joins them to the loop's epoll set (one
// wait for both, the loop's work run meanwhile), or waits on `Fd()` beside them itself and calls
// `RunOnce`; that task is then the loop's task. A host that waits itself calls `PrepareToWait`
// before it blocks. Either calls `RunOnce(false)` after work of its own that may have posted to
// the loop (nothing writes the eventfd while the host is awake).
//
// Thread safety: see the contract; `Loops` is immutable after `Create`.
#ifndef TAMS_VODU_VNET_RELAY_LOOP_H_
#define TAMS_VODU_VNET_RELAY_LOOP_H_

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/thread_annotations.h"

namespace vodu::vnet::relay {

class EventLoop;
class Loops;

// Something that lives on a loop.
class LoopItem {
 public:
  virtual ~LoopItem() = default;
  // Epoll events of a watched descriptor, or 0 for a `Wake`.
  virtual void OnReady(uint32_t events) = 0;
  virtual void OnTimer() {}
  // On the new loop's task, once `EventLoop::MoveTo` brought the item there (under a new id).
  virtual void OnArrive() {}

  uint64_t id() const { return id_; }
  EventLoop* loop() const { return loop_; }

 private:
  friend class EventLoop;
  uint64_t id_ = 0;
  EventLoop* loop_ = nullptr;
  base::Clock::CallbackId timer_ = 0;
};

class EventLoop {
 public:
  // A loop with a task of its own named `name` in `area`. Errors: no epoll or eventfd.
  static base::Result<std::unique_ptr<EventLoop>> Create(std::string name, base::Clock* clock,
                                                         std::string area = "vodu/vnet/tcpfwd");
  // A loop that another task runs (see above). Errors: as `Create`.
  static base::Result<std::unique_ptr<EventLoop>> CreateHosted(base::Clock* clock);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Any thread. False (and `job` dropped) once the loop stops.
  bool Post(std::function<void()> job) TAMS_LOCKS_EXCLUDED(mu_);
  // As `Post`, but `job` runs ahead of the jobs posted with `Post` that have not started yet
  // (in the order of these calls among themselves): for work that starts something new and
  // shares nothing with what is queued, such as a new connection's dial, which then does not
  // wait behind the rest of the last connection's turn.
  bool PostAhead(std::function<void()> job) TAMS_LOCKS_EXCLUDED(mu_);
  // Any thread, never blocking for long: `OnReady(0)` of item `id` runs soon (once for any
  // number of wakes before it runs). Unknown ids are ignored.
  void Wake(uint64_t id) TAMS_LOCKS_EXCLUDED(mu_);
  // Runs the posted jobs, destroys every item and joins the task. Idempotent. A hosted loop
  // does this on the calling task, which must be the host's or come after the host's last call.
  void Stop() TAMS_LOCKS_EXCLUDED(mu_);

  // Hosted loops, for the host's task. The epoll descriptor: readable when a watched descriptor
  // is ready or work was posted while the host waited.
  int Fd() const { return epfd_.get(); }
  // Just before the host blocks on `Fd()`: false when work is waiting (the host calls `RunOnce`
  // instead), else the loop counts as asleep until the next `RunOnce`.
  bool PrepareToWait() TAMS_LOCKS_EXCLUDED(mu_);
  // Runs what is ready without blocking: the epoll events (only when `poll`), then the posted
  // jobs and wakes.
  void RunOnce(bool poll) TAMS_LOCKS_EXCLUDED(mu_);
  // What ended a `WaitForHost`: the epoll events of the host's data descriptor (0 when it was
  // not ready), whether its stop descriptor was readable, and the errno of a failed wait.
  struct HostWake {
    uint32_t data_events = 0;
    bool stopped = false;
    int err = 0;
  };
  // Blocks until the host's `data_fd` has an event (input, hang-up or an error) or its `stop_fd`
  // is readable, running the loop's work meanwhile; the loop is awake again when it returns.
  // Both descriptors are watched level-triggered, from the first wait until `ForgetHost` (a
  // wait with other descriptors replaces them).
  HostWake WaitForHost(int data_fd, int stop_fd) TAMS_LOCKS_EXCLUDED(mu_);
  // Takes the host's descriptors out of the epoll set (before they are closed or replaced).
  void ForgetHost();
  bool hosted() const { return hosted_; }

  // Loop task only.
  uint64_t Add(std::unique_ptr<LoopItem> item);
  void Remove(uint64_t id);
  // Hands item `id` over to `to`: it leaves this loop now (its descriptors must be unwatched
  // already; its timer is cancelled) and `to` calls its `OnArrive` on its own task. False (the
  // item stays) when `id` is unknown or `to` has stopped.
  bool MoveTo(uint64_t id, EventLoop* to);
  // Hosted loops: where an item that turned out heavy goes (a loop with a task of its own), or
  // null.
  EventLoop* SpillTarget() const;
  // The number of items, for any thread (a moment's view).
  size_t Load() const { return load_.load(std::memory_order_relaxed); }
  LoopItem* Find(uint64_t id) const;
  // How a watched descriptor reports. Edge: once per change, so the item reads until EAGAIN.
  // Level: at every turn of the loop while it is ready, so an item may read a budget's worth
  // and leave the rest for its next turn (the others' events and the posted work run between).
  enum class Trigger { kEdge, kLevel };
  // Adds `fd` to the epoll set for `item` with `events`. Errors: epoll_ctl's.
  base::Status Watch(int fd, LoopItem* item, uint32_t events, Trigger trigger = Trigger::kEdge);
  void Unwatch(int fd);
  // `OnTimer` of `item` runs once the clock reaches `when`; replaces an earlier timer.
  // TimePoint::max() clears it.
  void SetTimer(LoopItem* item, base::TimePoint when);
  bool OnLoopTask() const;
  base::Clock* clock() const { return clock_; }

 private:
  EventLoop(base::Clock* clock, base::UniqueFd epfd, base::UniqueFd evfd, bool hosted);
  static base::Result<std::unique_ptr<EventLoop>> Make(base::Clock* clock, bool hosted);
  void Run();
  // The items of `n` epoll events.
  void Dispatch(const epoll_event* evs, int n);
  // Runs the posted jobs and wakes; whether the loop was stopped.
  bool RunPosted() TAMS_LOCKS_EXCLUDED(mu_);
  // The host's wait once the loop counts as asleep: polls the epoll set for a short while, then
  // blocks on it. The number of events put in `evs` (kMaxEvents room), or -1 with errno.
  int PollThenSleep(epoll_event* evs);
  // Runs the jobs posted until the stop and destroys every item.
  void Drain() TAMS_LOCKS_EXCLUDED(mu_);

  friend class Loops;
  void Signal();
  // Whether a poster must write the eventfd (and then the next one need not).
  bool NeedsSignalLocked() TAMS_REQUIRES(mu_);
  void Destroy(std::unique_ptr<LoopItem> item);
  // `load_` after a change of `items_`.
  void Recount();

  base::Clock* const clock_;
  const bool hosted_;
  const base::UniqueFd epfd_;
  const base::UniqueFd evfd_;
  base::Task task_;
  std::atomic<pid_t> tid_{0};

  // Hosted loops: the group whose loops take heavy items.
  Loops* group_ = nullptr;
  // Hosted loops, for the host's task: its descriptors in the epoll set (-1: none), and what the
  // last dispatch saw of them.
  int host_data_fd_ = -1, host_stop_fd_ = -1;
  uint32_t host_data_events_ = 0;
  bool host_stopped_ = false;
  std::atomic<size_t> load_{0};

  // Owned by the loop task.
  std::unordered_map<uint64_t, std::unique_ptr<LoopItem>> items_;
  std::vector<std::unique_ptr<LoopItem>> removed_;  // destroyed after the current call
  // The batch RunPosted runs, swapped with the posted one so that both keep their room.
  std::vector<std::function<void()>> running_jobs_;
  std::vector<uint64_t> running_woken_;
  bool running_posted_ = false;

  mutable base::Mutex mu_;
  std::vector<std::function<void()>> jobs_ TAMS_GUARDED_BY(mu_);
  // How many of `jobs_`, from the front, came through `PostAhead`.
  size_t ahead_ TAMS_GUARDED_BY(mu_) = 0;
  std::vector<uint64_t> woken_ TAMS_GUARDED_BY(mu_);
  bool signalled_ TAMS_GUARDED_BY(mu_) = false;
  // The task is in (or about to enter) epoll_wait without a time-out.
  bool sleeping_ TAMS_GUARDED_BY(mu_) = false;
  bool stopped_ TAMS_GUARDED_BY(mu_) = false;
};

// A fixed group of loops; `Pick` spreads work round-robin.
class Loops {
 public:
  // `n` loops (at least 1) named "tcp relay N", in area "vodu/vnet/tcpfwd"; with `hosted`, a
  // hosted loop besides (`Hosted`), for a link reader to run.
  static base::Result<std::unique_ptr<Loops>> Create(int n, base::Clock* clock,
                                                     bool hosted = false);
  EventLoop* Pick();
  // For a connection of the guest's: the hosted loop while it holds only a few items and at most
  // one other connection is being set up there (`*setup` then marks this one's set-up until the
  // last copy goes), else `Pick`: connections that arrive one at a time stay on the link
  // reader's task, those that come in parallel are spread.
  EventLoop* PickForGuest(std::shared_ptr<void>* setup);
  EventLoop* Hosted() const { return hosted_.get(); }
  EventLoop* At(size_t i) const { return loops_[i].get(); }
  size_t size() const { return loops_.size(); }
  base::Clock* clock() const { return clock_; }
  void Stop();

 private:
  Loops() = default;
  base::Clock* clock_ = nullptr;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::unique_ptr<EventLoop> hosted_;
  // Connections being set up on the hosted loop (shared with their marks).
  std::shared_ptr<std::atomic<int>> hosted_setups_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<uint64_t> next_{0};
};

// Runs `fn` on `loop`'s task and waits for it (at once when called there), and for the items
// it removed to be destroyed. False when the loop has stopped (then `fn` did not run).
bool RunOnLoop(EventLoop* loop, std::function<void()> fn);

}  // namespace vodu::vnet::relay

#endif  // TAMS_VODU_VNET_RELAY_LOOP_H_
