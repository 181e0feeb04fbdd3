#include "app/state/vm/livepoll.h"

#include <gtest/gtest.h>

#include <vector>

namespace app::vm {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = LivePoll::Clock;
using Due = LivePoll::Due;

// A fake clock: a time point moved by hand.
struct FakeClock {
  Clock::time_point t{};
  Clock::time_point now() const { return t; }
  void advance(Clock::duration d) { t += d; }
};

constexpr Due kNothing{};
constexpr Due kAnnounceAll{.announce = true, .status = true, .lists = true};
constexpr Due kStatus{.status = true};
constexpr Due kAll{.status = true, .lists = true};

TEST(LivePollTest, NothingIsDueBeforeTheServiceAnswered) {
  FakeClock c;
  LivePoll p;
  for (int i = 0; i < 10; ++i) {
    c.advance(seconds(3));
    EXPECT_EQ(p.due(c.now()), kNothing);
  }
  EXPECT_FALSE(p.polling());
}

TEST(LivePollTest, NoEventsAfterAnAnswerStartsThePollAnnouncedOnce) {
  FakeClock c;
  LivePoll p;
  p.serviceAnswered(c.now());
  c.advance(milliseconds(4999));
  EXPECT_EQ(p.due(c.now()), kNothing);
  EXPECT_EQ(p.nextCheckIn(c.now()), milliseconds(1));
  c.advance(milliseconds(1));
  EXPECT_EQ(p.due(c.now()), kAnnounceAll);
  EXPECT_TRUE(p.polling());
  // Status every 2 s, lists every 10 s, the announcement never again; answers to the poll's own
  // calls do not count as events.
  std::vector<Due> seen;
  for (int i = 0; i < 10; ++i) {
    c.advance(seconds(1));
    p.serviceAnswered(c.now());
    seen.push_back(p.due(c.now()));
  }
  EXPECT_EQ(seen, (std::vector<Due>{kNothing, kStatus, kNothing, kStatus, kNothing, kStatus,
                                    kNothing, kStatus, kNothing, kAll}));
  EXPECT_EQ(p.nextCheckIn(c.now()), seconds(2));
}

TEST(LivePollTest, EventsThatFlowKeepThePollOffThroughAnyIdleTime) {
  FakeClock c;
  LivePoll p;
  p.serviceAnswered(c.now());
  EXPECT_TRUE(p.probing());
  c.advance(milliseconds(30));
  p.eventArrived(c.now());  // the probe's own event
  EXPECT_FALSE(p.probing());
  for (int i = 0; i < 30; ++i) {
    c.advance(seconds(4));
    EXPECT_EQ(p.due(c.now()), kNothing) << i;
    if (i % 7 == 0) p.eventArrived(c.now());
  }
  EXPECT_FALSE(p.polling());
}

// The probe's event can come before the call's answer: it still counts.
TEST(LivePollTest, AnEventBeforeTheAnswerCounts) {
  FakeClock c;
  LivePoll p;
  const Clock::time_point sent = c.now();
  c.advance(milliseconds(10));
  p.eventArrived(c.now());
  c.advance(milliseconds(10));
  p.serviceAnswered(sent);
  c.advance(seconds(60));
  EXPECT_EQ(p.due(c.now()), kNothing);
  // A later probe whose event does not come starts a spell.
  p.serviceAnswered(c.now());
  c.advance(seconds(5));
  EXPECT_EQ(p.due(c.now()), kAnnounceAll);
}

TEST(LivePollTest, AnEventStopsThePollAndTheNextSilentProbeIsAnnouncedAgain) {
  FakeClock c;
  LivePoll p;
  p.serviceAnswered(c.now());
  c.advance(seconds(6));
  EXPECT_EQ(p.due(c.now()), kAnnounceAll);
  c.advance(seconds(1));
  p.eventArrived(c.now());
  EXPECT_FALSE(p.polling());
  for (int i = 0; i < 10; ++i) {
    c.advance(seconds(1));
    EXPECT_EQ(p.due(c.now()), kNothing) << i;
  }
  p.serviceAnswered(c.now());
  c.advance(seconds(4));
  EXPECT_EQ(p.due(c.now()), kNothing);
  c.advance(seconds(1));
  EXPECT_EQ(p.due(c.now()), kAnnounceAll);
}

TEST(LivePollTest, AGoneServiceEndsThePollUntilItAnswersAgain) {
  FakeClock c;
  LivePoll p;
  p.serviceAnswered(c.now());
  c.advance(seconds(5));
  EXPECT_EQ(p.due(c.now()), kAnnounceAll);
  c.advance(seconds(2));
  p.serviceGone();
  EXPECT_FALSE(p.polling());
  c.advance(seconds(30));
  EXPECT_EQ(p.due(c.now()), kNothing);
  EXPECT_EQ(p.nextCheckIn(c.now()), seconds(2));
  // The restarted service: a fresh quiet time from its first answer.
  p.serviceAnswered(c.now());
  c.advance(seconds(4));
  EXPECT_EQ(p.due(c.now()), kNothing);
  c.advance(seconds(1));
  EXPECT_EQ(p.due(c.now()), kAnnounceAll);
}

TEST(LivePollTest, AServiceBackWhileEventsAreOffIsPolledAtOnceUnannounced) {
  FakeClock c;
  LivePoll p;
  p.serviceAnswered(c.now());
  c.advance(seconds(5));
  EXPECT_EQ(p.due(c.now()), kAnnounceAll);
  p.serviceGone();
  c.advance(seconds(3));
  p.resume(c.now());
  EXPECT_TRUE(p.polling());
  EXPECT_EQ(p.due(c.now()), kAll);
  c.advance(seconds(2));
  EXPECT_EQ(p.due(c.now()), kStatus);
  // An event still ends it as any spell.
  p.eventArrived(c.now());
  c.advance(seconds(1));
  EXPECT_EQ(p.due(c.now()), kNothing);
}

TEST(LivePollTest, OffTextSaysWhy) {
  EXPECT_EQ(LivePoll::OffText("session bus: connection refused"),
            "Live updates are off: session bus: connection refused; checking the service every "
            "few seconds instead");
  EXPECT_NE(LivePoll::OffText("").find("no updates arrive from the service"), std::string::npos);
}

}  // namespace
}  // namespace app::vm
