/*
 * Wakes waiting threads through a one-message futex word and fans events out over a locked list.
 * Queue::Notify walks the list under the reader lock, so registration, which locks mu_
 * exclusively, cannot change the links mid-walk. A ChannelNotifier reached this way sets full_,
 * which Wait and WaitFor clear through TryReceive.
 */
#include "pkg/waiter/waiter.h"

#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "pkg/sync/futex.h"

namespace pkg::waiter {

void ChannelNotifier::NotifyEvent(EventMask) {
  // Sets full_ before reading waiters_, while a waiter raises waiters_ before the futex compares
  // full_ with 0. One side therefore sees the other, and no wake-up is lost.
  if (full_.exchange(1) == 0 && waiters_.load() > 0) sync::FutexWake(&full_, 1);
}

void ChannelNotifier::Wait() {
  while (!TryReceive()) {
    waiters_.fetch_add(1);
    sync::FutexWait(&full_, 0u);  // returns at once if a message arrived meanwhile
    waiters_.fetch_sub(1);
  }
}

bool ChannelNotifier::WaitFor(std::chrono::nanoseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Tries the message before the deadline, so a zero timeout still takes one already there.
  while (!TryReceive()) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) return false;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    waiters_.fetch_add(1);
    sync::FutexWaitFor(&full_, 0u, ts);
    waiters_.fetch_sub(1);
  }
  return true;
}

std::unique_ptr<ChannelEntry> NewChannelEntry(EventMask mask) {
  return std::make_unique<ChannelEntry>(mask);
}

void Queue::EventRegister(Entry* e) {
  sync::MutexLock l(&mu_);
  list_.PushBack(e);
}

void Queue::EventUnregister(Entry* e) {
  sync::MutexLock l(&mu_);
  list_.Remove(e);
}

void Queue::Notify(EventMask events) {
  sync::ReaderLock l(&mu_);
  for (Entry* e = list_.Front(); e != nullptr; e = e->Next()) e->NotifyEvent(events);
}

EventMask Queue::Events() {
  sync::ReaderLock l(&mu_);
  EventMask m = 0;
  for (Entry* e = list_.Front(); e != nullptr; e = e->Next()) m |= e->Mask();
  return m;
}

bool Queue::IsEmpty() {
  sync::ReaderLock l(&mu_);
  return list_.Empty();
}

}  // namespace pkg::waiter
