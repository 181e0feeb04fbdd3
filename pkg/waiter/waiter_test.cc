#include "pkg/waiter/waiter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace pkg::waiter {
namespace {

using namespace std::chrono_literals;

class Recorder : public EventListener {
 public:
  void NotifyEvent(EventMask m) override { got.push_back(m); }
  std::vector<EventMask> got;
};

TEST(QueueTest, MasksAndIntersections) {
  Queue q;
  Recorder r;
  Entry e(&r, ReadableMask);
  q.EventRegister(&e);
  q.Notify(WritableMask);
  EXPECT_TRUE(r.got.empty());
  q.Notify(0x15d);
  EXPECT_EQ(r.got, (std::vector<EventMask>{0x41}));

  Recorder hup;
  Entry e2(&hup, EventHUp);
  q.EventRegister(&e2);
  EXPECT_EQ(q.Events(), 0x51u);
  q.EventUnregister(&e);
  q.EventUnregister(&e2);
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.Events(), 0u);

  Entry never(&r, ReadableMask);
  Entry stays(&r, EventErr);
  q.EventRegister(&stays);
  q.EventUnregister(&never);  // never registered: no change
  EXPECT_EQ(q.Events(), EventErr);
  EXPECT_EQ(ToLinux(0x100002041ull), 0x2041u);
}

TEST(QueueTest, NotifyInRegistrationOrder) {
  Queue q;
  std::vector<int> order;
  struct Tagged : EventListener {
    Tagged(std::vector<int>* o, int id) : o(o), id(id) {}
    void NotifyEvent(EventMask) override { o->push_back(id); }
    std::vector<int>* o;
    int id;
  };
  Tagged a(&order, 1), b(&order, 2), c(&order, 3);
  Entry ea(&a, EventIn), eb(&b, EventIn), ec(&c, EventOut);
  q.EventRegister(&ea);
  q.EventRegister(&eb);
  q.EventRegister(&ec);
  q.Notify(EventIn | EventOut);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(ChannelNotifierTest, NotificationsCollapse) {
  auto ce = NewChannelEntry(ReadableMask);
  Queue q;
  q.EventRegister(&ce->entry);
  q.Notify(ReadableMask);
  q.Notify(ReadableMask);
  EXPECT_TRUE(ce->notifier.TryReceive());
  EXPECT_FALSE(ce->notifier.TryReceive());  // exactly one message
  EXPECT_FALSE(ce->notifier.WaitFor(2ms));
  q.Notify(ReadableMask);
  EXPECT_TRUE(ce->notifier.WaitFor(0ns));  // a message before the wait is not lost
  q.EventUnregister(&ce->entry);
}

// Many notifiers, one waiter: every round's notification wakes the waiter (no lost wake-up).
TEST(ChannelNotifierTest, NoLostWakeups) {
  Queue q;
  auto ce = NewChannelEntry(ReadableMask);
  q.EventRegister(&ce->entry);
  std::atomic<int> produced{0};
  constexpr int kRounds = 2000;
  std::thread producer([&] {
    for (int i = 0; i < kRounds; i++) {
      produced.store(i + 1);
      q.Notify(ReadableMask);
      while (produced.load() != -(i + 1)) std::this_thread::yield();  // consumer's ack
    }
  });
  // A wait that ends by its deadline, with the round's value already there, is a lost wake-up:
  // the notification after that value was stored never reached the waiter.
  int lost = 0;
  for (int i = 0; i < kRounds; i++) {
    while (produced.load() != i + 1) {
      if (!ce->notifier.WaitFor(10s)) lost++;
    }
    produced.store(-(i + 1));
  }
  producer.join();
  EXPECT_EQ(lost, 0);
  q.EventUnregister(&ce->entry);
}

}  // namespace
}  // namespace pkg::waiter
