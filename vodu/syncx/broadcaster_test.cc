/*
 * Tests the broadcaster with real tasks as subscribers, covering queued, synchronous and
 * non-waiting emits as well as unsubscribing and closing. Many tests count live delivery tasks by
 * name to show that none is started needlessly or left behind. Unsubscribe and Close join the
 * delivery tasks before they return, so those counts can be checked immediately afterwards.
 */
#include "vodu/syncx/broadcaster.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "gtest/gtest.h"

namespace vodu::syncx {
namespace {

using std::chrono::milliseconds;

// Looks through the tasks of the whole process, so a test that counts gives its broadcaster a name
// of its own.
int TasksNamed(const std::string& name) {
  int n = 0;
  for (const base::TaskInfo& t : base::ListTasks()) n += t.name == name;
  return n;
}

TEST(BroadcasterTest, SlowSubscriberBlocksNeitherEmitterNorOthers) {
  Broadcaster<int> b("bt delivery 1");
  auto stuck = b.Subscribe();  // never reads
  auto reader = b.Subscribe();
  std::vector<int> got;  // written by the reader task, read after it ended
  std::atomic<size_t> received{0};
  base::Task t = base::StartTask("bt reader", "test", [&] {
    while (auto v = reader->Receive()) {
      got.push_back(*v);
      ++received;
    }
  });
  for (int i = 0; i < 200; ++i) b.EmitQueued(i);  // must return without a reader on `stuck`
  // One delivery task per subscriber, not one per message.
  EXPECT_EQ(TasksNamed("bt delivery 1"), 2);

  b.Unsubscribe(stuck);  // wakes and ends the blocked delivery of the stuck subscriber
  EXPECT_EQ(TasksNamed("bt delivery 1"), 1);
  EXPECT_TRUE(stuck->closed());

  // Unsubscribe drops whatever is still in the backlog, so all 200 messages must arrive first. The
  // wait is bounded at 500 rounds of 2 ms, about a second.
  for (int i = 0; i < 500 && received < 200; ++i) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  b.Unsubscribe(reader);
  t.Join();
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(got[i], i) << "one subscriber sees emit order";
  EXPECT_EQ(TasksNamed("bt delivery 1"), 0);
}

// Whether "x" is received or dropped depends on timing; the loop ends in either case because the
// queue is closed.
TEST(BroadcasterTest, UnsubscribeEndsTheReceiveLoop) {
  Broadcaster<std::string> b;
  auto q = b.Subscribe();
  std::atomic<bool> ended{false};
  base::Task t = base::StartTask("bt loop", "test", [&] {
    while (q->Receive()) {
    }
    ended = true;
  });
  b.EmitQueued("x");
  b.Unsubscribe(q);
  t.Join();
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(b.SubscriberCount(), 0u);
}

TEST(BroadcasterTest, UnsubscribeOfAForeignQueueClosesIt) {
  Broadcaster<int> b;
  auto mine = b.Subscribe();
  // Never subscribed, so Unsubscribe finds no match and only closes it, leaving the real
  // subscriber alone.
  auto foreign = std::make_shared<base::Queue<int>>(0);
  b.Unsubscribe(foreign);
  EXPECT_TRUE(foreign->closed());
  EXPECT_EQ(b.SubscriberCount(), 1u);
  EXPECT_FALSE(mine->closed());
}

// Delivery tasks are started by Subscribe, not by emitting, so the count stays at 0.
TEST(BroadcasterTest, EmitWithoutSubscribersStartsNothing) {
  Broadcaster<int> b("bt delivery 2");
  b.EmitQueued(1);
  b.TryEmit(2);
  b.EmitSync(3);
  EXPECT_EQ(TasksNamed("bt delivery 2"), 0);
}

TEST(BroadcasterTest, TryEmitReachesOnlyWaitingReceivers) {
  Broadcaster<int> b;
  auto waiting = b.Subscribe();
  auto idle = b.Subscribe();
  // -1 means nothing received yet; the loop below stops once the value is no longer negative.
  std::atomic<int> got{-1};
  base::Task t = base::StartTask("bt try", "test", [&] {
    if (auto v = waiting->Receive()) got = *v;
  });
  // Offer until the receiver is parked on its queue.
  for (int i = 0; i < 1000 && got < 0; ++i) {
    b.TryEmit(7);
    std::this_thread::sleep_for(milliseconds(1));
  }
  t.Join();
  EXPECT_EQ(got.load(), 7);
  EXPECT_FALSE(idle->TryReceive().ok()) << "a subscriber that was not receiving misses it";
}

TEST(BroadcasterTest, EmitSyncWaitsForEachSubscriber) {
  Broadcaster<int> b;
  auto q = b.Subscribe();
  std::atomic<bool> received{false};
  base::Task t = base::StartTask("bt sync", "test", [&] {
    std::this_thread::sleep_for(milliseconds(30));
    if (q->Receive()) received = true;
  });
  // The receiver may have begun its sleep before this reading, so the measured wait can fall a
  // little short of 30 ms; the check allows 5 ms for that.
  auto start = std::chrono::steady_clock::now();
  b.EmitSync(1);
  // The hand-over cannot complete before the receiver, asleep for 30 ms, starts receiving.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(25));
  t.Join();
  EXPECT_TRUE(received.load());
}

TEST(BroadcasterTest, CloseClosesEveryQueueAndLaterEmitsAreDropped) {
  Broadcaster<int> b("bt delivery 3");
  auto q1 = b.Subscribe();
  auto q2 = b.Subscribe();
  // Nobody reads either queue, so the delivery tasks cannot complete this hand-over and Close has
  // to end them.
  b.EmitQueued(1);
  b.Close();
  EXPECT_TRUE(q1->closed());
  EXPECT_TRUE(q2->closed());
  EXPECT_EQ(TasksNamed("bt delivery 3"), 0);
  b.EmitQueued(2);
  // Subscribing after Close returns a queue that is already closed and starts no delivery task, so
  // a late reader ends at once.
  auto late = b.Subscribe();
  EXPECT_TRUE(late->closed());
}

// Emitting and unsubscribing at once: nothing is sent on a closed queue, nothing leaks.
TEST(BroadcasterTest, ConcurrentEmitAndUnsubscribe) {
  Broadcaster<int> b("bt delivery 4");
  std::atomic<bool> stop{false};
  base::Task emitter = base::StartTask("bt emitter", "test", [&] {
    for (int i = 0; !stop; ++i) b.EmitQueued(i);
  });
  for (int round = 0; round < 50; ++round) {
    auto q = b.Subscribe();
    // Takes up to three messages, or fewer when the queue closes first. The task holds its own
    // reference to the queue, so the queue outlives its removal from the broadcaster.
    base::Task r = base::StartTask("bt churn", "test", [q] {
      for (int k = 0; k < 3 && q->Receive(); ++k) {
      }
    });
    // Not synchronised with the emitter or the reader, so over 50 rounds the close can meet the
    // delivery task while it is idle, sending or not yet running.
    b.Unsubscribe(q);
    r.Join();
  }
  // The emitter uses `b` and `stop` by reference, so it has to be joined before they go out of
  // scope.
  stop = true;
  emitter.Join();
  EXPECT_EQ(TasksNamed("bt delivery 4"), 0);
}

}  // namespace
}  // namespace vodu::syncx
