#include "base/queue.h"

#include <algorithm>
#include <cstdint>
#include <numeric>

namespace base {
namespace queue_internal {

bool Park(Waiter* w, Clock* clock, TimePoint deadline) {
  MutexLock lock(&w->mu);
  while (!w->done) {
    if (!clock->WaitUntil(&w->cv, &w->mu, deadline) && !w->done) {
      if (w->TryClaim(kTimedOut)) return false;
      // A peer claimed us just before the deadline and is transferring the value: it completes
      // within moments, without waiting on anything, so wait for it without a deadline.
      while (!w->done) w->cv.Wait(&w->mu);
    }
  }
  return true;
}

void NodeList::PushBack(Node* n) {
  n->prev = tail_;
  n->next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = n;
  } else {
    head_ = n;
  }
  tail_ = n;
  n->linked = true;
}

void NodeList::Remove(Node* n) {
  if (!n->linked) return;
  if (n->prev != nullptr) {
    n->prev->next = n->next;
  } else {
    head_ = n->next;
  }
  if (n->next != nullptr) {
    n->next->prev = n->prev;
  } else {
    tail_ = n->prev;
  }
  n->prev = n->next = nullptr;
  n->linked = false;
}

Node* NodeList::ClaimFirst() {
  while (Node* n = head_) {
    Remove(n);
    // A node whose waiter is already claimed (another case of its Select won, or it timed out)
    // is stale: drop it. Its owner removes its other nodes itself.
    if (n->waiter->TryClaim(n->index)) return n;
  }
  return nullptr;
}

}  // namespace queue_internal

namespace {

// A small per-thread generator for the poll order; quality does not matter, only that no case
// is always tried first.
uint32_t NextRandom() {
  thread_local uint64_t state = 0x9E3779B97F4A7C15ull ^ reinterpret_cast<uintptr_t>(&state);
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return static_cast<uint32_t>(state >> 32);
}

}  // namespace

// Locks are taken in address order over the distinct queues, so that two Selects over the same
// queues cannot deadlock; the analysis cannot follow a loop of locks.
int Select::Run(TimePoint deadline, bool poll) TAMS_NO_THREAD_SAFETY_ANALYSIS {
  const int n = static_cast<int>(cases_.size());
  if (n == 0) {
    if (!poll) clock_->SleepUntil(deadline);
    return kTimedOut;
  }
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  for (int i = n - 1; i > 0; --i) std::swap(order[i], order[NextRandom() % (i + 1)]);

  std::vector<Mutex*> locks;
  locks.reserve(n);
  for (auto& c : cases_) locks.push_back(c->mutex());
  std::sort(locks.begin(), locks.end());
  locks.erase(std::unique(locks.begin(), locks.end()), locks.end());
  // The lambdas are analysed apart from Run and hold the same run-time set of locks.
  auto lock_all = [&]() TAMS_NO_THREAD_SAFETY_ANALYSIS {
    for (Mutex* m : locks) m->Lock();
  };
  auto unlock_all = [&]() TAMS_NO_THREAD_SAFETY_ANALYSIS {
    for (auto it = locks.rbegin(); it != locks.rend(); ++it) (*it)->Unlock();
  };

  lock_all();
  for (int i : order) {
    if (cases_[i]->TryLocked()) {
      unlock_all();
      cases_[i]->Finish(false);
      return i;
    }
  }
  if (poll || (deadline != TimePoint::max() && clock_->Now() >= deadline)) {
    unlock_all();
    return kTimedOut;
  }
  queue_internal::Waiter w;
  for (int i = 0; i < n; ++i) cases_[i]->EnqueueLocked(&w, i);
  unlock_all();

  bool completed = queue_internal::Park(&w, clock_, deadline);

  lock_all();
  for (auto& c : cases_) c->DequeueLocked();
  unlock_all();
  if (!completed) return kTimedOut;
  int chosen = w.selected.load(std::memory_order_acquire);
  cases_[chosen]->Finish(true);
  return chosen;
}

}  // namespace base
