// File: pkg/sleep/sleep.h
//
// Sleepers and wakers: one thread waits for any of several event sources at once and learns
// which one fired, with no lock on the signalling path.
//
//   sleep::Sleeper s;                 // owned by one thread
//   sleep::Waker new_work, closing;
//   s.AddWaker(&new_work);
//   s.AddWaker(&closing);
//   for (;;) {
//     sleep::Waker* w = s.Fetch(/*block=*/true);
//     if (w == &closing) break;
//     ...                             // any thread may call new_work.Assert()
//   }
//   s.Done();
//
// Contract:
// - `Assert` may be called from any thread: one exchange, one compare-and-swap loop and at most
//   one exchange plus a futex wake. A second assert before the fetch is absorbed.
// - Every other operation runs on the sleeper's owner thread only.
// - Fetch order: the wakers of one drained batch in assertion order; batches in drain order.
// - An assert that races with the owner going to sleep always wakes it (no lost wake-up).
// - `Done` detaches every waker; asserted ones stay asserted but detached. After it the sleeper
//   may be destroyed and its wakers attached elsewhere.
// - Neither type may be copied or moved once in use. Attaching a waker that belongs to another
//   sleeper is a fatal fault.
#ifndef TAMS_PKG_SLEEP_SLEEP_H_
#define TAMS_PKG_SLEEP_SLEEP_H_

#include <atomic>
#include <cstdint>

namespace pkg::state {
template <typename T>
struct TypeOfImpl;
}  // namespace pkg::state

namespace pkg::sleep {

class Sleeper;

class Waker {
 public:
  Waker() = default;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void Assert() { AssertInternal(); }
  // Un-asserts an asserted waker (true) or does nothing (false).
  bool Clear();
  bool IsAsserted() const;

 private:
  friend class Sleeper;
  friend struct pkg::state::TypeOfImpl<Waker>;    // its saved-state record
  friend struct pkg::state::TypeOfImpl<Sleeper>;  // checks a loaded sleeper's wakers
  void AssertInternal();

  // nullptr: not asserted and attached to no sleeper; the asserted sentinel; or the sleeper it is
  // attached to (not asserted).
  std::atomic<Sleeper*> s_{nullptr};
  Waker* next_ = nullptr;             // link in a sleeper's ready lists
  Waker* all_wakers_next_ = nullptr;  // link in a sleeper's list of all its wakers
};

class Sleeper {
 public:
  Sleeper() = default;
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  void AddWaker(Waker* w);
  // The next asserted waker, un-asserted (it stays attached). With block false returns nullptr
  // at once when none is ready; with block true sleeps until one is.
  Waker* Fetch(bool block);
  // Asserts n, then fetches with blocking: for a thread that signals another and then waits for
  // its own event.
  Waker* AssertAndFetch(Waker* n);
  void Done();

 private:
  friend class Waker;
  friend struct pkg::state::TypeOfImpl<Sleeper>;  // its saved-state record
  friend struct pkg::state::TypeOfImpl<Waker>;    // saves the asserted marker
  static Sleeper asserted_;                       // the sentinel meaning "asserted"

  void EnqueueAssertedWaker(Waker* w);
  Waker* NextWaker(bool block);

  std::atomic<Waker*> shared_list_{nullptr};  // stack of asserted wakers, pushed by asserters
  Waker* local_list_ = nullptr;               // ready wakers, oldest first; owner only
  Waker* all_wakers_ = nullptr;               // every attached waker; owner only
  // 0: the owner is not waiting; 1: it prepares to sleep; 2: it sleeps on this word.
  std::atomic<uint32_t> waiting_{0};
};

}  // namespace pkg::sleep

#endif  // TAMS_PKG_SLEEP_SLEEP_H_
