// File: vodu/syncx/broadcaster.h
//
// `Broadcaster<T>`: a typed fan-out of messages to any number of subscribers, each reading its
// own unbuffered queue.
//
//   vodu::syncx::Broadcaster<VmConfigChange> changes;
//   auto q = changes.Subscribe();                 // std::shared_ptr<base::Queue<VmConfigChange>>
//   base::Task t = base::StartTask("config watcher", "vodu/vnet", [q] {
//     while (auto change = q->Receive()) Apply(*change);   // ends when the queue is closed
//   });
//   changes.EmitQueued(change);                   // never waits for a subscriber
//   changes.Unsubscribe(q);                       // closes q: the loop above ends
//
// Contract:
// - `EmitQueued` returns at once. Each subscriber has one delivery task that hands the
//   subscriber its messages one by one, in emit order, waiting as long as the subscriber takes
//   to receive; the messages not yet delivered wait in that subscriber's backlog. A subscriber
//   that stops reading therefore holds one blocked task and its backlog, never a task per
//   message, and never delays the emitter or the other subscribers.
// - `Unsubscribe` removes the queue (first occurrence) and closes it, also when it was not
//   subscribed; its delivery task ends and its backlog is dropped. Nothing is ever sent on a
//   closed queue (a send blocked at the moment of closing ends with "closed"; base::Queue
//   guarantees that this is never a crash).
// - `EmitSync` sends to each subscriber in subscription order, waiting until each received,
//   while holding the broadcaster's lock: a subscriber that stops reading blocks every other
//   operation. `TryEmit` offers the message without waiting; a subscriber not receiving at that
//   moment misses it.
// - `Close` closes every subscriber's queue and ends the delivery tasks; emits after it do
//   nothing. The destructor closes.
//
// Thread safety: every member may be called from any thread.
#ifndef TAMS_VODU_SYNCX_BROADCASTER_H_
#define TAMS_VODU_SYNCX_BROADCASTER_H_

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/queue.h"
#include "base/task.h"
#include "base/thread_annotations.h"

namespace vodu::syncx {

template <class T>
class Broadcaster {
 public:
  using QueuePtr = std::shared_ptr<base::Queue<T>>;

  // `clock` is the clock of the subscriber queues; `name` names the delivery tasks.
  explicit Broadcaster(std::string name = "broadcast delivery",
                       base::Clock* clock = base::Clock::Real())
      : name_(std::move(name)), clock_(clock) {}
  ~Broadcaster() { Close(); }
  Broadcaster(const Broadcaster&) = delete;
  Broadcaster& operator=(const Broadcaster&) = delete;

  QueuePtr Subscribe() TAMS_LOCKS_EXCLUDED(mu_) {
    auto sub = std::make_shared<Subscriber>();
    sub->queue = std::make_shared<base::Queue<T>>(0, clock_);
    base::MutexLock lock(&mu_);
    if (closed_) {
      sub->queue->Close();
      return sub->queue;
    }
    sub->task = base::StartTask(name_, "vodu/syncx", [sub] { sub->Deliver(); });
    subscribers_.push_back(sub);
    return sub->queue;
  }

  void Unsubscribe(const QueuePtr& queue) TAMS_LOCKS_EXCLUDED(mu_) {
    std::shared_ptr<Subscriber> sub;
    {
      base::MutexLock lock(&mu_);
      auto it = std::find_if(subscribers_.begin(), subscribers_.end(),
                             [&](const auto& s) { return s->queue == queue; });
      if (it != subscribers_.end()) {
        sub = *it;
        subscribers_.erase(it);
      }
    }
    if (sub) {
      sub->Stop();
    } else if (queue) {
      queue->Close();
    }
  }

  void EmitQueued(T message) TAMS_LOCKS_EXCLUDED(mu_) {
    base::MutexLock lock(&mu_);
    if (closed_) return;
    for (const auto& sub : subscribers_) sub->Push(message);
  }

  void EmitSync(const T& message) TAMS_LOCKS_EXCLUDED(mu_) {
    base::MutexLock lock(&mu_);
    if (closed_) return;
    for (const auto& sub : subscribers_) (void)sub->queue->Send(message);
  }

  void TryEmit(const T& message) TAMS_LOCKS_EXCLUDED(mu_) {
    base::MutexLock lock(&mu_);
    if (closed_) return;
    for (const auto& sub : subscribers_) sub->queue->TrySend(message);
  }

  void Close() TAMS_LOCKS_EXCLUDED(mu_) {
    std::vector<std::shared_ptr<Subscriber>> subs;
    {
      base::MutexLock lock(&mu_);
      closed_ = true;
      subs.swap(subscribers_);
    }
    for (const auto& sub : subs) sub->Stop();
  }

  size_t SubscriberCount() const TAMS_LOCKS_EXCLUDED(mu_) {
    base::MutexLock lock(&mu_);
    return subscribers_.size();
  }

 private:
  struct Subscriber {
    QueuePtr queue;
    base::Task task;
    base::Mutex mu;
    base::CondVar cv;
    std::deque<T> backlog TAMS_GUARDED_BY(mu);
    bool stopped TAMS_GUARDED_BY(mu) = false;

    void Push(const T& message) TAMS_LOCKS_EXCLUDED(mu) {
      base::MutexLock lock(&mu);
      if (stopped) return;
      backlog.push_back(message);
      cv.SignalAll();
    }

    // The delivery task: one message at a time, until stopped or the queue is closed.
    void Deliver() TAMS_LOCKS_EXCLUDED(mu) {
      for (;;) {
        std::optional<T> next;
        {
          base::MutexLock lock(&mu);
          while (!stopped && backlog.empty()) cv.Wait(&mu);
          if (stopped) return;
          next = std::move(backlog.front());
          backlog.pop_front();
        }
        if (!queue->Send(std::move(*next))) return;  // closed
      }
    }

    // Ends the delivery task and closes the queue. Not called from the delivery task.
    void Stop() TAMS_LOCKS_EXCLUDED(mu) {
      {
        base::MutexLock lock(&mu);
        stopped = true;
        backlog.clear();
        cv.SignalAll();
      }
      queue->Close();  // wakes a Send blocked on a subscriber that stopped reading
      if (task.joinable()) task.Join();
    }
  };

  const std::string name_;
  base::Clock* const clock_;
  mutable base::Mutex mu_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_ TAMS_GUARDED_BY(mu_);
  bool closed_ TAMS_GUARDED_BY(mu_) = false;
};

}  // namespace vodu::syncx

#endif  // TAMS_VODU_SYNCX_BROADCASTER_H_
