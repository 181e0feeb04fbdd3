/*
 * Exercises Queue and Select, first in small scenarios and then under load. The blocking scenarios
 * mostly park a thread on a FakeClock, use AwaitWaiters to know that it is parked, and then send,
 * close or advance time from the test thread; plain result variables are read only after the join.
 * The stress tests run on the real clock and account for the values by count, and mostly by sum
 * too, so their shutdown order matters: producers finish before the queue or the stop signal is
 * closed, and consumers are joined last.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Queue, TrySendFillsExactlyTheCapacity) {
  struct Row {
    size_t capacity;
    int accepted;  // of 5 TrySends with no receiver
  };
  for (const Row& row : {Row{0, 0}, Row{1, 1}, Row{3, 3}, Row{5, 5}}) {
    SCOPED_TRACE("capacity " + std::to_string(row.capacity));
    Queue<int> q(row.capacity);
    int accepted = 0;
    // With capacity 3, values 0, 1 and 2 are buffered while 3 and 4 are refused, so the loop below
    // must read back 0 to 2. Capacity 0 has no buffer and no receiver here, so it refuses all
    // five.
    for (int i = 0; i < 5; ++i) accepted += q.TrySend(i) ? 1 : 0;
    EXPECT_EQ(accepted, row.accepted);
    EXPECT_EQ(q.size(), static_cast<size_t>(row.accepted));
    for (int i = 0; i < row.accepted; ++i) {
      auto r = q.TryReceive();
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, i);  // FIFO, the extra ones were dropped
    }
    EXPECT_EQ(q.TryReceive().status, RecvStatus::kEmpty);
  }
}

TEST(Queue, ManyTokensBeforeTheReaderCollapseIntoOne) {
  TokenQueue changes(1);
  // The first token fills the only slot; the other two TrySends return false and leave the queue
  // as it is.
  for (int i = 0; i < 3; ++i) changes.TrySend(Token{});
  EXPECT_TRUE(changes.TryReceive().ok());
  EXPECT_EQ(changes.TryReceive().status, RecvStatus::kEmpty);
}

TEST(Queue, HandOverSendWaitsForTheReceiver) {
  FakeClock clock;
  Queue<std::string> q(0, &clock);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(q.Send("batch").has_value());
    sent = true;
  });
  // Park waits through the queue's clock even when there is no deadline, which is why a plain Send
  // counts as a waiter.
  ASSERT_TRUE(clock.AwaitWaiters(1));  // the sender is blocked
  EXPECT_FALSE(sent);
  EXPECT_EQ(q.size(), 0u);  // nothing buffered: it is still the sender's
  EXPECT_EQ(q.Receive(), "batch");
  // Receive can return before the sender thread has gone on to set the flag, so the join must come
  // before the check.
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Queue, TrySendOnHandOverSucceedsOnlyWithAWaitingReceiver) {
  FakeClock clock;
  Queue<int> q(0, &clock);
  EXPECT_FALSE(q.TrySend(1));
  std::optional<int> got;
  std::thread receiver([&] { got = q.Receive(); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // The value moves straight into the parked receiver's slot without entering a buffer, which is
  // the only way a capacity 0 queue can accept a TrySend.
  EXPECT_TRUE(q.TrySend(2));
  receiver.join();
  EXPECT_EQ(got, 2);
}

TEST(Queue, CloseDrainsThenReportsClosed) {
  Queue<int> q(3);
  ASSERT_TRUE(q.Send(1).has_value());
  ASSERT_TRUE(q.Send(2).has_value());
  q.Close();
  q.Close();  // idempotent
  EXPECT_TRUE(q.closed());
  // Two of the three slots are used, so this send is refused because of the close and not for lack
  // of room.
  auto err = q.Send(3);
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().Is(kErrQueueClosed));
  EXPECT_TRUE(err.error().Is(ErrorKind::kClosed));
  EXPECT_FALSE(q.TrySend(4));
  EXPECT_EQ(q.Receive(), 1);
  EXPECT_EQ(q.TryReceive().value, 2);
  EXPECT_EQ(q.Receive(), std::nullopt);
  EXPECT_EQ(q.TryReceive().status, RecvStatus::kClosed);
  // A closed and drained queue answers before the deadline is looked at, so this does not wait for
  // the second to pass.
  EXPECT_EQ(q.ReceiveFor(seconds(1)).status, RecvStatus::kClosed);
}

TEST(Queue, CloseWakesBlockedReceiversAndSenders) {
  FakeClock clock;
  Queue<int> empty(1, &clock), full(1, &clock);
  // Fills the single slot so that each Send below has to block.
  ASSERT_TRUE(full.TrySend(0));
  constexpr int kEach = 4;
  std::atomic<int> receivers_closed{0}, senders_failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kEach; ++i) {
    threads.emplace_back([&] {
      if (!empty.Receive()) ++receivers_closed;
    });
    threads.emplace_back([&] {
      auto st = full.Send(1);
      if (!st && st.error().Is(kErrQueueClosed)) ++senders_failed;
    });
  }
  // All 4 receivers and 4 senders must be parked before the closes; a thread arriving later would
  // see a closed queue at once and not test the wake-up.
  ASSERT_TRUE(clock.AwaitWaiters(2 * kEach));
  empty.Close();
  full.Close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(receivers_closed, kEach);
  EXPECT_EQ(senders_failed, kEach);
  EXPECT_EQ(full.Receive(), 0);  // the buffered value survives the close
}

TEST(Queue, ReceiveTimesOutOnTheFakeClock) {
  FakeClock clock;
  Queue<int> q(1, &clock);
  RecvResult<int> r;
  std::atomic<bool> done{false};
  std::thread t([&] {
    r = q.ReceiveFor(seconds(127));
    done = true;
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // One second short of the 127: the receiver must still be parked, with its flag unset.
  clock.Advance(seconds(126));
  EXPECT_TRUE(clock.AwaitWaiters(1));
  EXPECT_FALSE(done);
  // 126 + 1 = 127 lands exactly on the deadline, so the wait must end at that instant and not only
  // after it.
  clock.Advance(seconds(1));
  t.join();
  EXPECT_EQ(r.status, RecvStatus::kTimeout);
  // Nothing was left behind in the queue's waiter list: a later send is buffered.
  EXPECT_TRUE(q.TrySend(5));
  EXPECT_EQ(q.Receive(), 5);
}

TEST(Queue, SendTimesOutOnTheFakeClock) {
  FakeClock clock;
  Queue<int> q(0, &clock);
  Status st;
  std::thread t([&] { st = q.SendFor(7, seconds(10)); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(seconds(10));
  t.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kErrQueueTimeout));
  EXPECT_FALSE(q.TrySend(8));  // the timed-out sender is no longer offered to receivers
  // The 7 is gone too: the timed-out call unlinked its node and dropped the value.
  EXPECT_EQ(q.TryReceive().status, RecvStatus::kEmpty);
}

TEST(Queue, BlockedSendersKeepFifoOrderThroughTheBuffer) {
  FakeClock clock;
  Queue<int> q(1, &clock);
  ASSERT_TRUE(q.TrySend(0));
  std::vector<std::thread> senders;
  for (int i = 1; i <= 3; ++i) {
    // The index is captured by value because the loop changes it while the thread runs.
    senders.emplace_back([&, i] { EXPECT_TRUE(q.Send(i).has_value()); });
    // Each sender must be parked before the next starts, or thread scheduling could queue 3 ahead
    // of 1 and break the order checked below.
    ASSERT_TRUE(clock.AwaitWaiters(static_cast<size_t>(i)));  // queued in order
  }
  // The first Receive takes 0 and moves the first blocked sender's 1 into the freed slot; the next
  // takes 1 and lets 2 in, and so on until the fourth takes 3.
  for (int i = 0; i <= 3; ++i) EXPECT_EQ(q.Receive(), i);
  for (auto& t : senders) t.join();
}

TEST(Select, PicksTheReadyCaseAndRunsItsHandler) {
  Queue<int> a(1), b(1);
  ASSERT_TRUE(b.TrySend(42));
  int got = 0;
  int chosen = Select()
                   .Receive(a, [&](std::optional<int>) { ADD_FAILURE() << "a is empty"; })
                   .Receive(b, [&](std::optional<int> v) { got = v.value_or(-1); })
                   .Wait();
  // The index follows the order in which cases were added, not the shuffled order in which Run
  // tries them.
  EXPECT_EQ(chosen, 1);
  EXPECT_EQ(got, 42);
}

// The std::type_identity_t parameters are left out of template deduction, so T comes from the
// queue alone. Deduced from the arguments, a lambda would not match std::function, and 5 would
// give int where the queue says long.
TEST(Select, HandlersAndValuesNeedNoTemplateArguments) {
  Queue<long> wide(1);
  Queue<std::string> names(1);
  ASSERT_TRUE(names.TrySend("vnet"));
  std::string got;
  // A lambda handler and an int value for a Queue<long> both convert without naming T.
  EXPECT_EQ(
      Select().Receive(names, [&](std::optional<std::string> v) { got = v.value_or(""); }).Wait(),
      0);
  EXPECT_EQ(got, "vnet");
  EXPECT_EQ(Select().Send(wide, 5, [](bool sent) { EXPECT_TRUE(sent); }).Wait(), 0);
  EXPECT_EQ(wide.Receive(), 5L);
}

TEST(Select, PollIsTheDefaultBranch) {
  Queue<int> a(1);
  // Handlers are optional: Finish skips an empty one, so cases can be added for their index alone.
  EXPECT_EQ(Select().Receive(a).Poll(), Select::kTimedOut);
  Queue<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  EXPECT_EQ(Select().Send(full, 2).Poll(), Select::kTimedOut);
  EXPECT_EQ(full.size(), 1u);
  // Just case 2 can go: a is empty and the full queue has no room for the send. Poll never
  // enqueues, so the send is not kept waiting for the slot that the receive frees.
  EXPECT_EQ(Select().Receive(a).Send(full, 2).Receive(full).Poll(), 2);
}

TEST(Select, ClosedQueueIsReadyWithNothing) {
  Queue<int> open(1), closed(1);
  closed.Close();
  bool called = false;
  // Starts with a value so that the final nullopt must have come from the handler.
  std::optional<int> v = 5;
  EXPECT_EQ(Select()
                .Receive(open)
                .Receive(closed,
                         [&](std::optional<int> x) {
                           called = true;
                           v = x;
                         })
                .Wait(),
            1);
  EXPECT_TRUE(called);
  EXPECT_EQ(v, std::nullopt);
  bool sent = true;
  // A send on a closed queue still completes its case: the index is 0 as for a success, and only
  // the handler's false tells the two apart.
  EXPECT_EQ(Select().Send(closed, 1, [&](bool s) { sent = s; }).Wait(), 0);
  EXPECT_FALSE(sent);
}

TEST(Select, TimesOutOnTheFakeClock) {
  FakeClock clock;
  Queue<int> a(0, &clock), b(1, &clock);
  int chosen = 0;
  // A Select waits on its own clock, not on those of its queues, so it needs the fake one as well.
  std::thread t([&] { chosen = Select(&clock).Receive(a).Receive(b).WaitFor(seconds(15)); });
  // Two cases but one waiter: both nodes point to the same Waiter, and the thread parks once.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(seconds(15));
  t.join();
  EXPECT_EQ(chosen, Select::kTimedOut);
  // Its nodes are gone from both queues.
  EXPECT_FALSE(a.TrySend(1));
  EXPECT_TRUE(b.TrySend(1));
  // The value is in the buffer, so it was not handed to a receiver node of the finished Select.
  EXPECT_EQ(b.size(), 1u);
}

TEST(Select, BlockedSelectIsWokenByASendOnAnyOfItsQueues) {
  FakeClock clock;
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    Queue<int> q0(0, &clock), q1(1, &clock), q2(4, &clock);
    Queue<int>* qs[] = {&q0, &q1, &q2};
    // -5 is neither a case index nor kTimedOut, so an unset result cannot pass for a real one.
    int chosen = -5, value = 0;
    std::thread t([&] {
      chosen = Select(&clock)
                   .Receive(q0, [&](std::optional<int> v) { value = *v; })
                   .Receive(q1, [&](std::optional<int> v) { value = *v; })
                   .Receive(q2, [&](std::optional<int> v) { value = *v; })
                   .Wait();
    });
    ASSERT_TRUE(clock.AwaitWaiters(1));
    // A hand-over succeeds only because the Select waits as a receiver.
    EXPECT_TRUE(qs[which]->TrySend(100 + which));
    t.join();
    EXPECT_EQ(chosen, which);
    EXPECT_EQ(value, 100 + which);
    // Only one case completed: the other queues got nothing taken and nothing left behind.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(qs[i]->size(), 0u);
  }
}

TEST(Select, SendCaseMeetsABlockedSelectReceiver) {
  // Two Selects on a hand-over queue: one receiving, one sending; they must find each other.
  Queue<int> q(0), never_sent(0), never_received(0);
  // Which side arrives first varies from round to round. The first to find no peer enqueues its
  // nodes and parks; the other then claims the matching node in its locked pass.
  for (int i = 0; i < 200; ++i) {
    std::optional<int> got;
    std::thread receiver([&] {
      Select().Receive(never_sent).Receive(q, [&](std::optional<int> v) { got = v; }).Wait();
    });
    int chosen = Select().Send(never_received, 0).Send(q, i).Wait();
    receiver.join();
    EXPECT_EQ(chosen, 1);
    ASSERT_EQ(got, i);
  }
}

TEST(Select, IsFairAmongReadyCases) {
  Queue<Token> a(1), b(1);
  int counts[2] = {0, 0};
  constexpr int kRounds = 2000;
  for (int i = 0; i < kRounds; ++i) {
    // Refills whichever queue lost its token in the last round; the send to the other is refused.
    // Both cases are therefore ready each time.
    a.TrySend(Token{});
    b.TrySend(Token{});
    ++counts[Select().Receive(a).Receive(b).Wait()];
  }
  // An even choice gives about 1000 each, so the bound of 500 leaves wide room for chance, while
  // always preferring one case would leave the other at 0.
  EXPECT_GT(counts[0], kRounds / 4);
  EXPECT_GT(counts[1], kRounds / 4);
}

// Values lost or duplicated show up as a wrong count or sum; lost wake-ups as a hang (ctest's
// timeout). Run it under TSan too.
void StressOneQueue(size_t capacity) {
  Queue<int> q(capacity);
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 3000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<Task> tasks;
  for (int c = 0; c < kConsumers; ++c) {
    tasks.push_back(StartTask("consumer", "test", [&, c] {
      for (;;) {
        std::optional<int> v;
        // Even consumers block without a deadline and odd ones use short timeouts, so both kinds
        // of waiter share the receiver list.
        if (c % 2 == 0) {
          v = q.Receive();
          if (!v) return;
        } else {
          auto r = q.ReceiveFor(milliseconds(1));
          if (r.status == RecvStatus::kClosed) return;
          if (!r.ok()) continue;
          v = r.value;
        }
        sum += *v;
        ++count;
      }
    }));
  }
  std::vector<Task> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(StartTask("producer", "test", [&, p] {
      for (int i = 1; i <= kPerProducer; ++i) {
        // Gives each producer its own range: producer 0 sends 1 to 3000 and producer 3 sends 9001
        // to 12000, so together they cover 1 to 12000 once each.
        int v = p * kPerProducer + i;
        if (i % 3 == 0) {
          // Retrying is correct only because a timeout means that no receiver took the value;
          // otherwise it would arrive twice.
          while (!q.SendFor(v, milliseconds(1)).has_value()) {
          }
        } else {
          ASSERT_TRUE(q.Send(v).has_value());
        }
      }
    }));
  }
  for (auto& p : producers) p.Join();
  // Closing before the producers are joined would fail their pending sends. Afterwards the
  // consumers drain the buffer, see kClosed and return.
  q.Close();
  for (auto& t : tasks) t.Join();
  const long n = long{kProducers} * kPerProducer;
  EXPECT_EQ(count, n);
  // For n = 12000 the sum is 72006000. It catches a lost value masked by a duplicate, which the
  // count alone would miss.
  EXPECT_EQ(sum, n * (n + 1) / 2);
}

TEST(QueueStress, HandOver) { StressOneQueue(0); }
// Refers to the capacity of 1; the values are still ints, so each blocked Send waits for the slot
// instead of collapsing.
TEST(QueueStress, Token) { StressOneQueue(1); }
TEST(QueueStress, Buffered) { StressOneQueue(16); }

TEST(QueueStress, SelectsOverSeveralQueuesLoseNothing) {
  Queue<int> q0(0), q1(1), q2(8);
  // Never sent to, only closed: a close is seen by all three consumers, while a token would stop
  // just one.
  Queue<Token> stop(0);
  constexpr int kProducers = 3, kConsumers = 3, kPerProducer = 2000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<Task> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.push_back(StartTask("select consumer", "test", [&] {
      // Needs no atomic, since the handler runs on the thread that called WaitFor.
      bool running = true;
      while (running) {
        auto take = [&](std::optional<int> v) {
          if (v) {
            sum += *v;
            ++count;
          }
        };
        Select()
            .Receive(q0, take)
            .Receive(q1, take)
            .Receive(q2, take)
            .Receive(stop, [&](std::optional<Token>) { running = false; })
            .WaitFor(milliseconds(2));
      }
    }));
  }
  std::vector<Task> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(StartTask("select producer", "test", [&, p] {
      for (int i = 1; i <= kPerProducer; ++i) {
        int v = p * kPerProducer + i;
        if (i % 2 == 0) {
          // A Select that sends: exactly one of the three sends happens.
          while (Select().Send(q0, v).Send(q1, v).Send(q2, v).WaitFor(milliseconds(1)) ==
                 Select::kTimedOut) {
          }
        } else {
          Queue<int>* qs[] = {&q0, &q1, &q2};
          // Odd values use plain sends spread over the queues, so direct senders and multi-queue
          // Selects compete for the same receivers.
          ASSERT_TRUE(qs[i % 3]->Send(v).has_value());
        }
      }
    }));
  }
  for (auto& p : producers) p.Join();
  // A consumer may pick the stop case while q1 or q2 still holds values, because ready cases are
  // chosen at random; the loop below counts what remains.
  stop.Close();
  for (auto& c : consumers) c.Join();
  // Whatever is still buffered was not lost either.
  for (Queue<int>* q : {&q0, &q1, &q2}) {
    while (auto r = q->TryReceive()) {
      sum += *r;
      ++count;
    }
  }
  const long n = long{kProducers} * kPerProducer;
  EXPECT_EQ(count, n);
  // Three producers send 1 to 6000 between them, which makes 18003000.
  EXPECT_EQ(sum, n * (n + 1) / 2);
}

TEST(QueueStress, TimeoutRacingASendNeverLosesTheValue) {
  // A receiver that times out at the moment a sender hands over must either get the value or
  // leave it to the next receive.
  Queue<int> q(0);
  constexpr int kRounds = 3000;
  std::atomic<int> received{0};
  Task receiver = StartTask("racing receiver", "test", [&] {
    for (;;) {
      // The short timeout makes deadlines expire often amid the sends. Timeout and hand-over both
      // go through one compare-and-swap on the waiter, so just one of them wins.
      auto r = q.ReceiveFor(std::chrono::microseconds(50));
      if (r.status == RecvStatus::kClosed) return;
      if (r.ok()) ++received;
    }
  });
  int delivered = 0;
  for (int i = 0; i < kRounds; ++i) {
    // True means that a parked receiver was claimed and given the value, so that receive must
    // report kOk even if its deadline has just passed.
    if (q.TrySend(i)) ++delivered;
  }
  ASSERT_TRUE(q.SendFor(-1, seconds(30)).has_value());  // and one that surely arrives
  ++delivered;
  q.Close();
  receiver.Join();
  EXPECT_EQ(received, delivered);
}

TEST(QueueStress, PingPongHasNoLostWakeUps) {
  Queue<int> ping(0), pong(0);
  constexpr int kRounds = 5000;
  Task echo = StartTask("echo", "test", [&] {
    while (auto v = ping.Receive()) {
      // The reply is sent through a Select and the request by a plain Send, so wake-ups are tested
      // between both kinds of caller. Its single case has index 0.
      ASSERT_TRUE(Select().Send(pong, *v + 1).Wait() == 0);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(ping.Send(i).has_value());
    std::optional<int> back;
    Select().Receive(pong, [&](std::optional<int> v) { back = v; }).Wait();
    // Only one value is in flight at a time, so the reply must belong to this round: 0 comes back
    // as 1. A lost wake-up would stop both sides for good.
    ASSERT_EQ(back, i + 1);
  }
  // Ends the echo loop, whose Receive now returns nullopt; without this the Join would never
  // finish.
  ping.Close();
  echo.Join();
}

}  // namespace
}  // namespace base
