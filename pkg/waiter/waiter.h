// File: pkg/waiter/waiter.h
//
// Readiness notification between an endpoint and whoever waits on it.
//
//   // The usual wait of a reader that got ErrWouldBlock:
//   auto ce = waiter::NewChannelEntry(waiter::ReadableMask);
//   queue.EventRegister(&ce->entry);
//   while (ep->Read(...) == tcpip::ErrWouldBlock) {
//     if (!ce->notifier.WaitFor(deadline_left)) break;   // or Wait()
//   }
//   queue.EventUnregister(&ce->entry);
//
//   queue.Notify(waiter::ReadableMask);   // the endpoint, when data arrives
//
// Contract:
// - Event bits are those of Linux poll(2); `ToLinux` is the low 32 bits.
// - An `Entry` is owned by the waiter that made it, is on at most one queue at a time and must
//   stay alive while registered. Unregistering an entry that is not registered changes nothing.
// - `Notify` calls each registered entry whose mask intersects the events, in registration
//   order, with the intersection, under the queue's read lock: listeners must not block and must
//   not register or unregister on the same queue. `ChannelNotifier` never blocks.
// - A `ChannelNotifier` is a channel of capacity 1: notifications between two waits collapse
//   into one wake-up, and a notification before the wait is not lost.
//
// Thread safety: `Queue` and `ChannelNotifier` may be used from any thread; an `Entry` is
// initialised before it is registered and not changed while registered.
#ifndef TAMS_PKG_WAITER_WAITER_H_
#define TAMS_PKG_WAITER_WAITER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "pkg/ilist/list.h"
#include "pkg/sync/mutex.h"

namespace pkg::state {
template <typename T>
struct TypeOfImpl;
}  // namespace pkg::state

namespace pkg::waiter {

using EventMask = uint64_t;

inline constexpr EventMask EventIn = 0x0001;      // POLLIN: data can be read
inline constexpr EventMask EventOut = 0x0004;     // POLLOUT: data can be written
inline constexpr EventMask EventErr = 0x0008;     // POLLERR: an error is pending
inline constexpr EventMask EventHUp = 0x0010;     // POLLHUP: the endpoint is closed
inline constexpr EventMask EventRdNorm = 0x0040;  // POLLRDNORM
inline constexpr EventMask EventWrNorm = 0x0100;  // POLLWRNORM
inline constexpr EventMask EventRdHUp = 0x2000;   // POLLRDHUP: the peer closed its sending side
inline constexpr EventMask ReadableMask = EventIn | EventRdNorm;   // 0x41
inline constexpr EventMask WritableMask = EventOut | EventWrNorm;  // 0x104

inline constexpr uint32_t ToLinux(EventMask m) { return static_cast<uint32_t>(m); }

class EventListener {
 public:
  virtual ~EventListener() = default;
  // The events that occurred and that the entry asked for. Must not block.
  virtual void NotifyEvent(EventMask events) = 0;
};

class Entry : public ilist::Entry<Entry> {
 public:
  Entry() = default;
  Entry(EventListener* listener, EventMask mask) : listener_(listener), mask_(mask) {}
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  void Init(EventListener* listener, EventMask mask) {
    listener_ = listener;
    mask_ = mask;
  }
  EventMask Mask() const { return mask_; }
  void NotifyEvent(EventMask events) {
    EventMask m = events & mask_;
    if (m != 0 && listener_ != nullptr) listener_->NotifyEvent(m);
  }

 private:
  friend struct pkg::state::TypeOfImpl<Entry>;  // its saved-state record
  EventListener* listener_ = nullptr;
  EventMask mask_ = 0;
};

// A listener that is a channel of capacity 1 of empty messages.
class ChannelNotifier : public EventListener {
 public:
  void NotifyEvent(EventMask) override;
  // Takes the message if one is there; never blocks.
  bool TryReceive() { return full_.exchange(0) != 0; }
  // Blocks until a message is there and takes it.
  void Wait();
  // Like Wait, for at most `timeout`; false when none came in time.
  bool WaitFor(std::chrono::nanoseconds timeout);

 private:
  std::atomic<uint32_t> full_{0};
  std::atomic<uint32_t> waiters_{0};
};

// An entry together with its channel, as `NewChannelEntry` makes them.
struct ChannelEntry {
  explicit ChannelEntry(EventMask mask) : entry(&notifier, mask) {}
  ChannelNotifier notifier;
  Entry entry;
};

std::unique_ptr<ChannelEntry> NewChannelEntry(EventMask mask);

class Queue {
 public:
  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  void EventRegister(Entry* e);
  void EventUnregister(Entry* e);
  void Notify(EventMask events);
  // The OR of the masks of all registered entries.
  EventMask Events();
  bool IsEmpty();

 private:
  friend struct pkg::state::TypeOfImpl<Queue>;  // its saved-state record
  sync::CrossTaskRWMutex mu_;
  ilist::List<Entry> list_ TAMS_GUARDED_BY(mu_);
};

}  // namespace pkg::waiter

#endif  // TAMS_PKG_WAITER_WAITER_H_
