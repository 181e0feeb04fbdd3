#include "pkg/sleep/sleep.h"

#include "pkg/fatal/fatal.h"
#include "pkg/sync/futex.h"

namespace pkg::sleep {

Sleeper Sleeper::asserted_;

namespace {
constexpr uint32_t kNotWaiting = 0;
constexpr uint32_t kPreparing = 1;
constexpr uint32_t kParked = 2;
}  // namespace

bool Waker::Clear() {
  Sleeper* s = s_.load();
  if (s != &Sleeper::asserted_) return false;
  // Asserted means "on a ready list or detached": either way it becomes not asserted and
  // attached to nothing; a ready list that still holds it skips it on fetch.
  return s_.compare_exchange_strong(s, nullptr);
}

bool Waker::IsAsserted() const { return s_.load() == &Sleeper::asserted_; }

void Waker::AssertInternal() {
  if (s_.load() == &Sleeper::asserted_) return;  // absorbed until the next fetch
  Sleeper* old = s_.exchange(&Sleeper::asserted_);
  if (old != nullptr && old != &Sleeper::asserted_) old->EnqueueAssertedWaker(this);
}

void Sleeper::EnqueueAssertedWaker(Waker* w) {
  Waker* head = shared_list_.load();
  do {
    w->next_ = head;
  } while (!shared_list_.compare_exchange_weak(head, w));
  if (waiting_.load() == kNotWaiting) return;
  // A preparing owner sees the list non-empty or fails its commit; a parked one is woken.
  if (waiting_.exchange(kNotWaiting) == kParked) sync::FutexWake(&waiting_, 1);
}

void Sleeper::AddWaker(Waker* w) {
  Sleeper* cur = w->s_.load();
  if (w->all_wakers_next_ != nullptr || (cur != nullptr && cur != &asserted_)) {
    Fatal("waker has non-nil allWakersNext; owned by another sleeper?");
  }
  if (w->next_ != nullptr) Fatal("waker has non-nil next; queued in another sleeper?");
  w->all_wakers_next_ = all_wakers_;
  all_wakers_ = w;
  for (;;) {
    Sleeper* s = w->s_.load();
    if (s == &asserted_) {
      // Asserted before it was attached: queue it at once.
      EnqueueAssertedWaker(w);
      return;
    }
    if (w->s_.compare_exchange_weak(s, this)) return;
  }
}

Waker* Sleeper::NextWaker(bool block) {
  if (local_list_ == nullptr) {
    while (shared_list_.load() == nullptr) {
      if (!block) return nullptr;
      waiting_.store(kPreparing);
      if (shared_list_.load() != nullptr) {
        waiting_.store(kNotWaiting);
        break;
      }
      uint32_t preparing = kPreparing;
      // The park commits only if no asserter reset the word since we announced ourselves.
      if (waiting_.compare_exchange_strong(preparing, kParked)) {
        sync::FutexWait(&waiting_, kParked);
      }
    }
    // Take the whole shared stack; pushing each onto the local list reverses it oldest-first.
    Waker* v = shared_list_.exchange(nullptr);
    while (v != nullptr) {
      Waker* next = v->next_;
      v->next_ = local_list_;
      local_list_ = v;
      v = next;
    }
  }
  Waker* w = local_list_;
  local_list_ = w->next_;
  w->next_ = nullptr;
  return w;
}

Waker* Sleeper::Fetch(bool block) {
  for (;;) {
    Waker* w = NextWaker(block);
    if (w == nullptr) return nullptr;
    // Re-attach. A waker that was cleared after it was queued is skipped.
    if (w->s_.exchange(this) == &asserted_) return w;
  }
}

Waker* Sleeper::AssertAndFetch(Waker* n) {
  n->AssertInternal();
  return Fetch(true);
}

void Sleeper::Done() {
  while (all_wakers_ != nullptr) {
    Waker* w = all_wakers_;
    Sleeper* self = this;
    if (w->s_.compare_exchange_strong(self, nullptr)) {
      // Attached and not asserted: detach.
      all_wakers_ = w->all_wakers_next_;
      w->next_ = nullptr;
      w->all_wakers_next_ = nullptr;
      continue;
    }
    // Asserted: it is, or is about to be, on a ready list. Take ready wakers (waiting for a push
    // still under way) and detach whichever comes.
    Waker* r = NextWaker(true);
    Waker** link = &all_wakers_;
    while (*link != nullptr && *link != r) link = &(*link)->all_wakers_next_;
    if (*link == r) *link = r->all_wakers_next_;
    r->next_ = nullptr;
    r->all_wakers_next_ = nullptr;
  }
}

}  // namespace pkg::sleep
