// File: vodu/vnet/tcpfwd/loop.h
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
// Thread safety: see the contract; `Loops` is immutable after `Create`.
#ifndef TAMS_VODU_VNET_TCPFWD_LOOP_H_
#define TAMS_VODU_VNET_TCPFWD_LOOP_H_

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

namespace vodu::vnet::tcpfwd {

class EventLoop;

// Something that lives on a loop.
class LoopItem {
 public:
  virtual ~LoopItem() = default;
  // Epoll events of a watched descriptor, or 0 for a `Wake`.
  virtual void OnReady(uint32_t events) = 0;
  virtual void OnTimer() {}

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
  // Errors: no epoll or eventfd.
  static base::Result<std::unique_ptr<EventLoop>> Create(std::string name, base::Clock* clock);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Any thread. False (and `job` dropped) once the loop stops.
  bool Post(std::function<void()> job) TAMS_LOCKS_EXCLUDED(mu_);
  // Any thread, never blocking for long: `OnReady(0)` of item `id` runs soon (once for any
  // number of wakes before it runs). Unknown ids are ignored.
  void Wake(uint64_t id) TAMS_LOCKS_EXCLUDED(mu_);
  // Runs the posted jobs, destroys every item and joins the task. Idempotent.
  void Stop() TAMS_LOCKS_EXCLUDED(mu_);

  // Loop task only.
  uint64_t Add(std::unique_ptr<LoopItem> item);
  void Remove(uint64_t id);
  LoopItem* Find(uint64_t id) const;
  // Adds `fd` to the epoll set for `item` (edge-triggered with `events`). Errors: epoll_ctl's.
  base::Status Watch(int fd, LoopItem* item, uint32_t events);
  void Unwatch(int fd);
  // `OnTimer` of `item` runs once the clock reaches `when`; replaces an earlier timer.
  // TimePoint::max() clears it.
  void SetTimer(LoopItem* item, base::TimePoint when);
  bool OnLoopTask() const;
  base::Clock* clock() const { return clock_; }
  size_t ItemCount() const { return items_.size(); }

 private:
  EventLoop(base::Clock* clock, base::UniqueFd epfd, base::UniqueFd evfd);
  void Run();
  void Signal();
  // Whether a poster must write the eventfd (and then the next one need not).
  bool NeedsSignalLocked() TAMS_REQUIRES(mu_);
  void Destroy(std::unique_ptr<LoopItem> item);

  base::Clock* const clock_;
  const base::UniqueFd epfd_;
  const base::UniqueFd evfd_;
  base::Task task_;
  std::atomic<pid_t> tid_{0};

  // Owned by the loop task.
  std::unordered_map<uint64_t, std::unique_ptr<LoopItem>> items_;
  std::vector<std::unique_ptr<LoopItem>> removed_;  // destroyed after the current call

  mutable base::Mutex mu_;
  uint64_t next_id_ TAMS_GUARDED_BY(mu_) = 1;  // 0 is the eventfd's
  std::vector<std::function<void()>> jobs_ TAMS_GUARDED_BY(mu_);
  std::vector<uint64_t> woken_ TAMS_GUARDED_BY(mu_);
  bool signalled_ TAMS_GUARDED_BY(mu_) = false;
  // The task is in (or about to enter) epoll_wait without a time-out.
  bool sleeping_ TAMS_GUARDED_BY(mu_) = false;
  bool stopped_ TAMS_GUARDED_BY(mu_) = false;
};

// A fixed group of loops; `Pick` spreads work round-robin.
class Loops {
 public:
  // `n` loops (at least 1) named "tcp relay N", in area "vodu/vnet/tcpfwd".
  static base::Result<std::unique_ptr<Loops>> Create(int n, base::Clock* clock);
  EventLoop* Pick();
  EventLoop* At(size_t i) const { return loops_[i].get(); }
  size_t size() const { return loops_.size(); }
  base::Clock* clock() const { return clock_; }
  void Stop();

 private:
  Loops() = default;
  base::Clock* clock_ = nullptr;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::atomic<uint64_t> next_{0};
};

}  // namespace vodu::vnet::tcpfwd

#endif  // TAMS_VODU_VNET_TCPFWD_LOOP_H_
