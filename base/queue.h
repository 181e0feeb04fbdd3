// File: base/queue.h
//
// Queues between tasks, in the manner of channels: a `Queue<T>` of fixed capacity with close,
// non-blocking and timed operations, and `Select` to wait on several queues at once.
//
//   capacity 0  a hand-over: Send blocks until a receiver has taken the value.
//   capacity 1  a token: TrySend drops the extra value when one is already waiting (any number
//               of changes collapse into one token); Send waits for room.
//   capacity N  a bounded buffer.
//
// Example:
//
//   base::Queue<StopRequest> stop_requests(1);
//   base::Queue<base::Token> stop_failed(1);
//   for (bool running = true; running;) {
//     base::Select()
//         .Receive(stop_requests, [&](std::optional<StopRequest> r) { if (r) StartStop(*r); })
//         .Receive(stop_failed, [&](std::optional<base::Token>) { running = false; })
//         .Wait();
//   }
//
// Contract:
// - Every member is thread-safe. A Queue must outlive every operation on it; it is neither
//   copyable nor movable (share it by reference or shared_ptr).
// - Close: values already buffered are still received; after them receivers see "closed"
//   (Receive returns nullopt). Send on a closed queue, and a Send blocked when the queue is
//   closed, return an error of kind kClosed (tag kErrQueueClosed): never a crash.
// - Waiters are served first-come first-served; Select picks among ready cases at random, so
//   no queue starves another. Blocking waits sleep on a condition variable: no busy waiting.
// - Timed operations use the queue's (or the Select's) Clock, so FakeClock tests run them in
//   microseconds.
#ifndef TAMS_BASE_QUEUE_H_
#define TAMS_BASE_QUEUE_H_

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace base {

// The element of a token queue: carries no data, only "something changed".
struct Token {
  bool operator==(const Token&) const = default;
};

// The error of a send on a closed queue.
inline constexpr ErrorTag kErrQueueClosed{"send on closed queue", ErrorKind::kClosed};
// The error of a timed send that ran out of time.
inline constexpr ErrorTag kErrQueueTimeout{"queue send timed out", ErrorKind::kTimeout};

enum class RecvStatus {
  kOk,       // a value was received
  kEmpty,    // nothing to receive without waiting (TryReceive)
  kClosed,   // closed and drained
  kTimeout,  // the deadline passed
};

template <class T>
struct RecvResult {
  RecvStatus status = RecvStatus::kEmpty;
  std::optional<T> value;  // set exactly when status == kOk

  bool ok() const { return status == RecvStatus::kOk; }
  explicit operator bool() const { return ok(); }
  T& operator*() { return *value; }
  const T& operator*() const { return *value; }
  T* operator->() { return &*value; }
};

class Select;

namespace queue_internal {

constexpr int kTimedOut = -2;

// One blocked caller (a Send, a Receive or a whole Select). Peers claim it with TryClaim before
// they complete it, so that exactly one case of a Select completes.
struct Waiter {
  Mutex mu;
  CondVar cv;
  std::atomic<int> selected{-1};  // the completed case, kTimedOut, or -1 while waiting
  bool done TAMS_GUARDED_BY(mu) = false;

  bool TryClaim(int index) {
    int expected = -1;
    return selected.compare_exchange_strong(expected, index, std::memory_order_acq_rel);
  }
  // Called by the peer that claimed this waiter, after it has transferred the value.
  void Complete() {
    MutexLock lock(&mu);
    done = true;
    cv.SignalAll();
  }
};

// Blocks until a peer completed `w` (returns true) or `deadline` passed first (false).
bool Park(Waiter* w, Clock* clock, TimePoint deadline);

// One case of a blocked caller, linked into one queue's list of senders or receivers.
struct Node {
  Waiter* waiter = nullptr;
  int index = 0;
  bool ok = false;  // set by the completing peer: transferred (true) or queue closed (false)
  bool linked = false;
  Node* prev = nullptr;
  Node* next = nullptr;
};

// An intrusive FIFO of Nodes. Guarded by the owning queue's mutex.
class NodeList {
 public:
  void PushBack(Node* n);
  void Remove(Node* n);  // no-op when `n` is not linked
  // Unlinks nodes from the front until one can be claimed for its waiter; returns it or null.
  Node* ClaimFirst();
  bool empty() const { return head_ == nullptr; }

 private:
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
};

template <class T>
struct TypedNode : Node {
  T* send_value = nullptr;                // for senders: the value to hand over
  std::optional<T>* recv_slot = nullptr;  // for receivers: where the value goes
};

enum class Attempt { kDone, kClosed, kBlock };

// A case of a Select.
class Case {
 public:
  virtual ~Case() = default;
  virtual Mutex* mutex() = 0;
  // With the queue's mutex held: completes the case at once if it can.
  virtual bool TryLocked() = 0;
  virtual void EnqueueLocked(Waiter* w, int index) = 0;
  virtual void DequeueLocked() = 0;
  // Without locks, after the case was chosen: runs the handler. `by_peer` when a peer
  // completed the enqueued node.
  virtual void Finish(bool by_peer) = 0;
};

}  // namespace queue_internal

template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity, Clock* clock = Clock::Real())
      : capacity_(capacity), clock_(clock) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  size_t capacity() const { return capacity_; }

  // Sends `v`, waiting for room (or, with capacity 0, for a receiver to take it). Error
  // kErrQueueClosed when the queue is or becomes closed; `v` is then dropped.
  Status Send(T v) { return SendUntil(std::move(v), TimePoint::max()); }
  // As Send, giving up after `d` with kErrQueueTimeout.
  Status SendFor(T v, Duration d) { return SendUntil(std::move(v), clock_->DeadlineAfter(d)); }
  Status SendUntil(T v, TimePoint deadline) TAMS_LOCKS_EXCLUDED(mu_);

  // Sends `v` only if that needs no waiting: room in the buffer or, for capacity 0, a waiting
  // receiver. Returns false (dropping `v`) when full or closed.
  bool TrySend(T v) TAMS_LOCKS_EXCLUDED(mu_);

  // Receives the next value, waiting for one. Returns nullopt once closed and drained.
  std::optional<T> Receive() { return std::move(ReceiveUntil(TimePoint::max()).value); }
  // Receives a value that is there now: kOk, kEmpty or kClosed.
  RecvResult<T> TryReceive() TAMS_LOCKS_EXCLUDED(mu_);
  // Receives, waiting up to `d`: kOk, kClosed or kTimeout.
  RecvResult<T> ReceiveFor(Duration d) { return ReceiveUntil(clock_->DeadlineAfter(d)); }
  RecvResult<T> ReceiveUntil(TimePoint deadline) TAMS_LOCKS_EXCLUDED(mu_);

  // Closes the queue: blocked receivers see "closed" (once the buffer is drained), blocked and
  // later senders get kErrQueueClosed. Idempotent.
  void Close() TAMS_LOCKS_EXCLUDED(mu_);

  bool closed() const TAMS_LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    return closed_;
  }
  // Values buffered now (not counting senders blocked on a full queue).
  size_t size() const TAMS_LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    return buf_.size();
  }

 private:
  friend class Select;
  template <class U>
  friend class RecvCase;
  template <class U>
  friend class SendCase;

  queue_internal::Attempt TrySendLocked(T& v) TAMS_REQUIRES(mu_);
  queue_internal::Attempt TryRecvLocked(std::optional<T>* out) TAMS_REQUIRES(mu_);

  const size_t capacity_;
  Clock* const clock_;
  mutable Mutex mu_;
  std::deque<T> buf_ TAMS_GUARDED_BY(mu_);
  bool closed_ TAMS_GUARDED_BY(mu_) = false;
  // Blocked senders (only when the buffer is full) and receivers (only when it is empty).
  queue_internal::NodeList senders_ TAMS_GUARDED_BY(mu_);
  queue_internal::NodeList receivers_ TAMS_GUARDED_BY(mu_);
};

using TokenQueue = Queue<Token>;

// Waits on several queue operations and completes exactly one of them.
//
//   int chosen = base::Select(&clock)
//       .Receive(states, [&](std::optional<MachineState> s) { ... })   // case 0
//       .Send(out, value, [&](bool sent) { ... })                      // case 1
//       .WaitFor(std::chrono::seconds(1));                             // or Select::kTimedOut
//
// A receive case is ready when a value is there or the queue is closed (the handler gets
// nullopt); a send case is ready when the value can go without waiting or the queue is closed
// (the handler gets false). The handler of the chosen case runs on the calling thread after all
// queue locks are released. A Select object is used once: build it, then call one Wait*/Poll.
class Select {
 public:
  static constexpr int kTimedOut = -1;

  explicit Select(Clock* clock = Clock::Real()) : clock_(clock) {}
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  template <class T>
  Select& Receive(Queue<T>& q,
                  std::type_identity_t<std::function<void(std::optional<T>)>> handler = nullptr);
  template <class T>
  Select& Send(Queue<T>& q, std::type_identity_t<T> value,
               std::function<void(bool sent)> handler = nullptr);

  // Waits until a case is ready, completes it and returns its index (in the order added).
  int Wait() { return Run(TimePoint::max(), false); }
  // As Wait, returning kTimedOut when no case became ready within `d` (or by `deadline`).
  int WaitFor(Duration d) { return Run(clock_->DeadlineAfter(d), false); }
  int WaitUntil(TimePoint deadline) { return Run(deadline, false); }
  // Completes a case that is ready now, or returns kTimedOut (the "default" branch).
  int Poll() { return Run(TimePoint::min(), true); }

 private:
  int Run(TimePoint deadline, bool poll);

  Clock* const clock_;
  std::vector<std::unique_ptr<queue_internal::Case>> cases_;
};

// ---------------------------------------------------------------------------------------------
// Implementation.

template <class T>
queue_internal::Attempt Queue<T>::TrySendLocked(T& v) {
  using queue_internal::Attempt;
  if (closed_) return Attempt::kClosed;
  if (auto* n = static_cast<queue_internal::TypedNode<T>*>(receivers_.ClaimFirst())) {
    // A receiver waits only on an empty buffer: hand the value straight over.
    *n->recv_slot = std::move(v);
    n->ok = true;
    n->waiter->Complete();
    return Attempt::kDone;
  }
  if (buf_.size() < capacity_) {
    buf_.push_back(std::move(v));
    return Attempt::kDone;
  }
  return Attempt::kBlock;
}

template <class T>
queue_internal::Attempt Queue<T>::TryRecvLocked(std::optional<T>* out) {
  using queue_internal::Attempt;
  if (!buf_.empty()) {
    *out = std::move(buf_.front());
    buf_.pop_front();
    // Room freed: the first blocked sender's value takes it, keeping FIFO order.
    if (auto* n = static_cast<queue_internal::TypedNode<T>*>(senders_.ClaimFirst())) {
      buf_.push_back(std::move(*n->send_value));
      n->ok = true;
      n->waiter->Complete();
    }
    return Attempt::kDone;
  }
  if (auto* n = static_cast<queue_internal::TypedNode<T>*>(senders_.ClaimFirst())) {
    *out = std::move(*n->send_value);
    n->ok = true;
    n->waiter->Complete();
    return Attempt::kDone;
  }
  return closed_ ? Attempt::kClosed : Attempt::kBlock;
}

template <class T>
Status Queue<T>::SendUntil(T v, TimePoint deadline) {
  using queue_internal::Attempt;
  queue_internal::Waiter w;
  queue_internal::TypedNode<T> node;
  {
    MutexLock lock(&mu_);
    switch (TrySendLocked(v)) {
      case Attempt::kDone:
        return Ok();
      case Attempt::kClosed:
        return Error(kErrQueueClosed);
      case Attempt::kBlock:
        break;
    }
    if (deadline != TimePoint::max() && clock_->Now() >= deadline) {
      return Error(kErrQueueTimeout);
    }
    node.waiter = &w;
    node.send_value = &v;
    senders_.PushBack(&node);
  }
  if (!queue_internal::Park(&w, clock_, deadline)) {
    MutexLock lock(&mu_);
    senders_.Remove(&node);
    return Error(kErrQueueTimeout);
  }
  return node.ok ? Ok() : Status(Error(kErrQueueClosed));
}

template <class T>
bool Queue<T>::TrySend(T v) {
  MutexLock lock(&mu_);
  return TrySendLocked(v) == queue_internal::Attempt::kDone;
}

template <class T>
RecvResult<T> Queue<T>::TryReceive() {
  using queue_internal::Attempt;
  RecvResult<T> r;
  MutexLock lock(&mu_);
  switch (TryRecvLocked(&r.value)) {
    case Attempt::kDone:
      r.status = RecvStatus::kOk;
      break;
    case Attempt::kClosed:
      r.status = RecvStatus::kClosed;
      break;
    case Attempt::kBlock:
      r.status = RecvStatus::kEmpty;
      break;
  }
  return r;
}

template <class T>
RecvResult<T> Queue<T>::ReceiveUntil(TimePoint deadline) {
  using queue_internal::Attempt;
  RecvResult<T> r;
  queue_internal::Waiter w;
  queue_internal::TypedNode<T> node;
  {
    MutexLock lock(&mu_);
    switch (TryRecvLocked(&r.value)) {
      case Attempt::kDone:
        r.status = RecvStatus::kOk;
        return r;
      case Attempt::kClosed:
        r.status = RecvStatus::kClosed;
        return r;
      case Attempt::kBlock:
        break;
    }
    if (deadline != TimePoint::max() && clock_->Now() >= deadline) {
      r.status = RecvStatus::kTimeout;
      return r;
    }
    node.waiter = &w;
    node.recv_slot = &r.value;
    receivers_.PushBack(&node);
  }
  if (!queue_internal::Park(&w, clock_, deadline)) {
    MutexLock lock(&mu_);
    receivers_.Remove(&node);
    r.status = RecvStatus::kTimeout;
    return r;
  }
  r.status = node.ok ? RecvStatus::kOk : RecvStatus::kClosed;
  return r;
}

template <class T>
void Queue<T>::Close() {
  MutexLock lock(&mu_);
  if (closed_) return;
  closed_ = true;
  // Waiting receivers imply an empty buffer: they see "closed" now.
  while (queue_internal::Node* n = receivers_.ClaimFirst()) {
    n->ok = false;
    n->waiter->Complete();
  }
  while (queue_internal::Node* n = senders_.ClaimFirst()) {
    n->ok = false;
    n->waiter->Complete();
  }
}

template <class T>
class RecvCase final : public queue_internal::Case {
 public:
  RecvCase(Queue<T>& q, std::function<void(std::optional<T>)> handler)
      : q_(q), handler_(std::move(handler)) {}
  Mutex* mutex() override TAMS_RETURN_CAPABILITY(q_.mu_) { return &q_.mu_; }
  bool TryLocked() override TAMS_NO_THREAD_SAFETY_ANALYSIS {
    // Select holds q_.mu_ (taken through mutex()).
    return q_.TryRecvLocked(&slot_) != queue_internal::Attempt::kBlock;
  }
  void EnqueueLocked(queue_internal::Waiter* w, int index) override TAMS_NO_THREAD_SAFETY_ANALYSIS {
    node_.waiter = w;
    node_.index = index;
    node_.recv_slot = &slot_;
    q_.receivers_.PushBack(&node_);
  }
  void DequeueLocked() override TAMS_NO_THREAD_SAFETY_ANALYSIS { q_.receivers_.Remove(&node_); }
  void Finish(bool) override {
    if (handler_) handler_(std::move(slot_));
  }

 private:
  Queue<T>& q_;
  std::function<void(std::optional<T>)> handler_;
  std::optional<T> slot_;  // stays empty when the queue was closed
  queue_internal::TypedNode<T> node_;
};

template <class T>
class SendCase final : public queue_internal::Case {
 public:
  SendCase(Queue<T>& q, T value, std::function<void(bool)> handler)
      : q_(q), value_(std::move(value)), handler_(std::move(handler)) {}
  Mutex* mutex() override TAMS_RETURN_CAPABILITY(q_.mu_) { return &q_.mu_; }
  bool TryLocked() override TAMS_NO_THREAD_SAFETY_ANALYSIS {
    queue_internal::Attempt a = q_.TrySendLocked(value_);
    sent_ = a == queue_internal::Attempt::kDone;
    return a != queue_internal::Attempt::kBlock;
  }
  void EnqueueLocked(queue_internal::Waiter* w, int index) override TAMS_NO_THREAD_SAFETY_ANALYSIS {
    node_.waiter = w;
    node_.index = index;
    node_.send_value = &value_;
    q_.senders_.PushBack(&node_);
  }
  void DequeueLocked() override TAMS_NO_THREAD_SAFETY_ANALYSIS { q_.senders_.Remove(&node_); }
  void Finish(bool by_peer) override {
    if (by_peer) sent_ = node_.ok;
    if (handler_) handler_(sent_);
  }

 private:
  Queue<T>& q_;
  T value_;
  std::function<void(bool)> handler_;
  bool sent_ = false;
  queue_internal::TypedNode<T> node_;
};

template <class T>
Select& Select::Receive(Queue<T>& q,
                        std::type_identity_t<std::function<void(std::optional<T>)>> handler) {
  cases_.push_back(std::make_unique<RecvCase<T>>(q, std::move(handler)));
  return *this;
}

template <class T>
Select& Select::Send(Queue<T>& q, std::type_identity_t<T> value,
                     std::function<void(bool sent)> handler) {
  cases_.push_back(std::make_unique<SendCase<T>>(q, std::move(value), std::move(handler)));
  return *this;
}

}  // namespace base

#endif  // TAMS_BASE_QUEUE_H_
