/*
 * Drives the membership engine with a fake protocol and a hand-advanced clock, and checks which
 * messages go out and at what millisecond. FakeProtocol appends each successful send to `sent`;
 * tests filter that log with Take and clear it where only later traffic should count. The engine's
 * timers take the protocol lock themselves, so the lock is held around engine calls and released
 * before the clock advances. Most expected times follow from the fixture's random source, which
 * draws half of the allowed maximum delay.
 */
#include "pkg/tcpip/network/internal/ip/generic_multicast_protocol.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "pkg/sync/mutex.h"

namespace pkg::tcpip::network::internal::ip {
namespace {

using namespace std::chrono_literals;
using RT = MulticastGroupProtocolV2ReportRecordType;

// One logged message: `group` is set for reports and leaves, `records` for version 2 reports, and
// the unused one stays empty.
struct Sent {
  std::string what;  // "report", "leave" or "v2"
  int64_t at_ms;
  std::vector<std::pair<RT, Address>> records;
  Address group;
};

struct FakeProtocol;

// Gathers records until Send logs them as a single entry, so the number of "v2" entries counts
// reports, not records.
struct Builder : MulticastGroupProtocolV2ReportBuilder {
  explicit Builder(FakeProtocol* p) : p(p) {}
  void AddRecord(RT t, const Address& g) override { records.emplace_back(t, g); }
  ErrorOr<bool> Send() override;
  FakeProtocol* p;
  std::vector<std::pair<RT, Address>> records;
};

struct FakeProtocol : MulticastGroupProtocol {
  explicit FakeProtocol(FakeClock* c) : clock(c) {}
  bool Enabled() const override { return enabled; }
  ErrorOr<bool> SendReport(const Address& g) override {
    // `fail` stops version 1 reports here and version 2 reports in Builder::Send, but SendLeave
    // ignores it.
    if (fail) return tcpip::ErrNoBufferSpace;
    sent.push_back({"report", Now(), {}, g});
    return true;
  }
  Error SendLeave(const Address& g) override {
    sent.push_back({"leave", Now(), {}, g});
    return {};
  }
  bool ShouldPerformProtocol(const Address& g) const override {
    return g != AddrFrom4({224, 0, 0, 1});
  }
  std::unique_ptr<MulticastGroupProtocolV2ReportBuilder> NewReportV2Builder() override {
    return std::make_unique<Builder>(this);
  }
  // Codes count tenths of a second, with no exponential range: code 20 allows 2 s, and the half
  // draw then answers after 1 s.
  Duration V2QueryMaxRespCodeToV2Delay(uint16_t code) const override { return code * 100ms; }
  Duration V2QueryMaxRespCodeToV1Delay(uint16_t code) const override { return code * 100ms; }
  int64_t Now() const { return clock->NowMonotonic().Nanoseconds() / 1000000; }
  // Returns copies and keeps the log, so repeated calls give cumulative counts until a test clears
  // `sent`.
  std::vector<Sent> Take(const char* what) {
    std::vector<Sent> out;
    for (auto& s : sent)
      if (s.what == what) out.push_back(s);
    return out;
  }

  FakeClock* clock;
  bool enabled = true;
  bool fail = false;
  std::vector<Sent> sent;
};

// An empty builder returns false before `fail` is looked at, so having nothing to send is not an
// error.
ErrorOr<bool> Builder::Send() {
  if (records.empty()) return false;
  if (p->fail) return tcpip::ErrNoBufferSpace;
  p->sent.push_back({"v2", p->Now(), records, {}});
  return true;
}

const Address kG1 = AddrFrom4({224, 0, 0, 251});
const Address kG2 = AddrFrom4({239, 1, 2, 3});

class GenericMulticastTest : public ::testing::Test {
 protected:
  // The default fraction 1/2 turns the 10 s maximum into a 5 s delay. Dividing before multiplying
  // avoids overflow and stays below n as long as rand_num is less than rand_den.
  void Init(int64_t rand_num = 1, int64_t rand_den = 2) {
    g_.Init(&mu_, {.Int63n = [=](int64_t n) { return n / rand_den * rand_num; },
                   .Clock = &clock_,
                   .Protocol = &proto_,
                   .MaxUnsolicitedReportDelay = 10s});
  }
  // The result is held in `r` across the unlock, so f must return a value; that is why callers
  // with nothing to report return 0.
  template <class F>
  auto Locked(F f) {
    mu_.Lock();
    auto r = f();
    mu_.Unlock();
    return r;
  }
  void Join(const Address& g) {
    Locked([&] {
      g_.JoinGroupLocked(g);
      return 0;
    });
  }
  bool Leave(const Address& g) {
    return Locked([&] { return g_.LeaveGroupLocked(g); });
  }
  bool Joined(const Address& g) {
    return Locked([&] { return g_.IsLocallyJoinedRLocked(g); });
  }

  // The engine is declared last and so destroyed first, while the lock its destructor takes and
  // the clock and protocol it points to still exist.
  FakeClock clock_;
  sync::RWMutex mu_;
  FakeProtocol proto_{&clock_};
  GenericMulticastProtocolState g_;
};

// Robustness 2 means two transmissions in all: one at the join and one repeat 5 s later. Advancing
// 60 s also shows that no third follows.
TEST_F(GenericMulticastTest, V2JoinSendsRobustnessStateChangeReports) {
  Init();
  Join(kG1);
  auto v2 = proto_.Take("v2");
  ASSERT_EQ(v2.size(), 1u);
  EXPECT_EQ(v2[0].at_ms, 0);
  ASSERT_EQ(v2[0].records.size(), 1u);
  EXPECT_EQ(v2[0].records[0], std::make_pair(RT::ChangeToExcludeMode, kG1));
  clock_.Advance(60s);
  v2 = proto_.Take("v2");
  ASSERT_EQ(v2.size(), 2u);
  EXPECT_EQ(v2[1].at_ms, 5000) << "a random delay below 10 s (the fake draws half)";
  EXPECT_EQ(v2[1].records[0], std::make_pair(RT::ChangeToExcludeMode, kG1));
  EXPECT_TRUE(Joined(kG1));
}

TEST_F(GenericMulticastTest, V1JoinReportsTwiceUnlessAnotherHostReports) {
  for (bool other_reports : {false, true}) {
    SCOPED_TRACE(other_reports);
    proto_.sent.clear();
    // Each pass needs a fresh engine, destroyed at the end of the loop body with the lock free.
    // The clock runs on between passes, so only counts are compared here, not times.
    GenericMulticastProtocolState g;
    g.Init(&mu_, {.Int63n = [](int64_t n) { return n / 2; },
                  .Clock = &clock_,
                  .Protocol = &proto_,
                  .MaxUnsolicitedReportDelay = 10s});
    mu_.Lock();
    // The return value is the previous setting, false on a new engine.
    EXPECT_FALSE(g.SetV1ModeLocked(true));
    EXPECT_TRUE(g.GetV1ModeLocked());
    g.JoinGroupLocked(kG1);
    // The first report has already gone out with the join. Hearing another host cancels the
    // delayed second one, and the later leave is silent because this host was not the last to
    // report.
    if (other_reports) g.HandleReportLocked(kG1);
    mu_.Unlock();
    clock_.Advance(20s);
    EXPECT_EQ(proto_.Take("report").size(), other_reports ? 1u : 2u);
    mu_.Lock();
    EXPECT_TRUE(g.LeaveGroupLocked(kG1));
    mu_.Unlock();
    EXPECT_EQ(proto_.Take("leave").size(), other_reports ? 0u : 1u);
  }
}

TEST_F(GenericMulticastTest, LeaveOnlyAfterTheLastJoin) {
  Init();
  Join(kG1);
  Join(kG1);
  clock_.Advance(20s);
  proto_.sent.clear();
  EXPECT_TRUE(Leave(kG1));
  // The first leave only lowers the count from 2 to 1, so nothing may be sent yet.
  EXPECT_TRUE(proto_.sent.empty());
  EXPECT_TRUE(Joined(kG1));
  EXPECT_TRUE(Leave(kG1));
  EXPECT_FALSE(Joined(kG1)) << "not joined from the last leave on";
  clock_.Advance(20s);
  auto v2 = proto_.Take("v2");
  ASSERT_EQ(v2.size(), 2u) << "robustness 2";
  for (auto& s : v2) EXPECT_EQ(s.records[0], std::make_pair(RT::ChangeToIncludeMode, kG1));
  // The state outlives the last leave until the repeat has gone out, then disappears, so a further
  // leave finds no join.
  EXPECT_FALSE(Locked([&] { return g_.HasStateRLocked(kG1); }));
  EXPECT_FALSE(Leave(kG1));
}

// Both queries arrive at 20 s. The checks at 249 s and 250 s after them pin the exact end of
// compatibility mode, which equals the default robustness 2 times the default interval of 125 s.
TEST_F(GenericMulticastTest, V1QueryEntersCompatibilityModeFor250s) {
  Init();
  Join(kG1);
  Join(kG2);
  clock_.Advance(20s);  // initial reports done
  proto_.sent.clear();
  // kG2 already has an answer due in 1 s (group-specific v1-style query of 2 s max).
  Locked([&] {
    g_.HandleQueryLocked(kG2, 2s);
    return 0;
  });
  EXPECT_EQ(g_.ModeForTesting(), GenericMulticastProtocolState::Mode::kV1Compatibility);
  Locked([&] {
    g_.HandleQueryLocked(AddrFrom4({0, 0, 0, 0}), 10s);
    return 0;
  });
  clock_.Advance(10s);
  auto reports = proto_.Take("report");
  ASSERT_EQ(reports.size(), 2u);
  // kG2 kept its earlier deadline; kG1 got the general query's delay.
  for (auto& r : reports) EXPECT_EQ(r.at_ms, r.group == kG2 ? 21000 : 25000) << r.group.String();
  EXPECT_TRUE(proto_.Take("v2").empty());
  clock_.Advance(239s);
  EXPECT_EQ(g_.ModeForTesting(), GenericMulticastProtocolState::Mode::kV1Compatibility);
  clock_.Advance(1s);
  EXPECT_EQ(g_.ModeForTesting(), GenericMulticastProtocolState::Mode::kV2)
      << "250 s after the query";
}

// The second query would be answered at 25 s, but the answer already due at 21 s serves both. An
// answer to a query carries ModeIsExclude, the current state, rather than a change record.
TEST_F(GenericMulticastTest, V2GeneralQueryKeepsAnEarlierPendingAnswer) {
  Init();
  Join(kG1);
  clock_.Advance(20s);
  proto_.sent.clear();
  std::vector<Address> none;
  Locked([&] {
    g_.HandleQueryV2Locked(AddrFrom4({0, 0, 0, 0}), 20, none, 0, Duration(0));   // due in 1 s
    g_.HandleQueryV2Locked(AddrFrom4({0, 0, 0, 0}), 100, none, 0, Duration(0));  // 5 s: ignored
    return 0;
  });
  clock_.Advance(10s);
  auto v2 = proto_.Take("v2");
  ASSERT_EQ(v2.size(), 1u);
  EXPECT_EQ(v2[0].at_ms, 21000);
  EXPECT_EQ(v2[0].records[0], std::make_pair(RT::ModeIsExclude, kG1));
}

// kG1 is never joined here: the querier's variables are taken over even when the queried group has
// no state.
TEST_F(GenericMulticastTest, V2QueryRobustnessAndIntervalZeroMeanAbsent) {
  Init();
  std::vector<Address> none;
  Locked([&] {
    g_.HandleQueryV2Locked(kG1, 10, none, 0, Duration(0));
    return 0;
  });
  EXPECT_EQ(g_.RobustnessForTesting(), 2);
  EXPECT_EQ(g_.QueryIntervalForTesting(), Duration(125s));
  Locked([&] {
    g_.HandleQueryV2Locked(kG1, 10, none, 3, 60s);
    return 0;
  });
  EXPECT_EQ(g_.RobustnessForTesting(), 3);
  EXPECT_EQ(g_.QueryIntervalForTesting(), Duration(60s));
}

// When the first leave record cannot be sent, the state is dropped at once and not kept for a
// retry, unlike a failed join.
TEST_F(GenericMulticastTest, FailedLeaveInV2DeletesAtOnce) {
  Init();
  Join(kG1);
  clock_.Advance(20s);
  proto_.fail = true;
  EXPECT_TRUE(Leave(kG1));
  EXPECT_FALSE(Joined(kG1));
  EXPECT_FALSE(Locked([&] { return g_.HasStateRLocked(kG1); }));
}

TEST_F(GenericMulticastTest, DisabledOnlyCounts) {
  Init();
  proto_.enabled = false;
  Join(kG1);
  Join(kG1);
  EXPECT_EQ(g_.JoinsForTesting(kG1), 2u);
  EXPECT_TRUE(Joined(kG1));
  Locked([&] {
    g_.HandleQueryLocked(kG1, 10s);
    g_.InitializeGroupsLocked();
    g_.MakeAllNonMemberLocked();
    return 0;
  });
  EXPECT_TRUE(Leave(kG1));
  EXPECT_TRUE(Leave(kG1));
  EXPECT_FALSE(Leave(kG1));
  clock_.Advance(600s);
  EXPECT_TRUE(proto_.sent.empty());
  // A timer that fired without sending would leave no trace in `sent`, so the clock is asked as
  // well.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

// Code 100 puts the answer 5 s ahead. MakeAllNonMemberLocked has to cancel it while the protocol
// is still enabled, since a delayed report job that fires once it is disabled is a fault.
TEST_F(GenericMulticastTest, InterfaceDownWithPendingAnswerDoesNotFire) {
  Init();
  Join(kG1);
  clock_.Advance(20s);
  std::vector<Address> none;
  Locked([&] {
    g_.HandleQueryV2Locked(kG1, 100, none, 0, Duration(0));  // group-specific: delayed job
    g_.MakeAllNonMemberLocked();
    return 0;
  });
  proto_.enabled = false;  // the interface went down
  clock_.Advance(20s);     // must not reach the disabled-protocol fault
  EXPECT_TRUE(Joined(kG1)) << "joins are kept across the interface going down";
}

// Everything happens at time 0, so one timer set for 5 s serves both groups. The leave replaces
// kG1's outstanding join repeat, and the batch therefore holds one record per group.
TEST_F(GenericMulticastTest, StateChangedTimerBatchesRecordsAndFinishesLeaves) {
  Init();
  Join(kG1);
  Join(kG2);
  ASSERT_EQ(proto_.Take("v2").size(), 2u) << "one state-change report per join at once";
  EXPECT_TRUE(Leave(kG1));
  auto v2 = proto_.Take("v2");
  ASSERT_EQ(v2.size(), 3u);
  EXPECT_EQ(v2[2].records, (std::vector<std::pair<RT, Address>>{{RT::ChangeToIncludeMode, kG1}}));
  EXPECT_TRUE(Locked([&] { return g_.HasStateRLocked(kG1); })) << "its leave is still owed";
  proto_.sent.clear();
  clock_.Advance(5s);
  v2 = proto_.Take("v2");
  ASSERT_EQ(v2.size(), 1u) << "the repeats of both groups in one report";
  // Groups live in an unordered map, so the records are compared as a set and not by position.
  std::set<std::pair<int, std::string>> recs;
  for (auto& [t, g] : v2[0].records) recs.insert({static_cast<int>(t), g.String()});
  EXPECT_EQ(recs, (std::set<std::pair<int, std::string>>{
                      {static_cast<int>(RT::ChangeToIncludeMode), kG1.String()},
                      {static_cast<int>(RT::ChangeToExcludeMode), kG2.String()}}));
  EXPECT_FALSE(Locked([&] { return g_.HasStateRLocked(kG1); })) << "gone after its last record";
  proto_.sent.clear();
  clock_.Advance(60s);
  EXPECT_TRUE(proto_.Take("v2").empty()) << "the timer disarms when it has nothing to send";
}

// The rejoin comes while the leave still owes its repeat. The count restarts at 1 and both join
// announcements are sent afresh, with the owed leave record dropped.
TEST_F(GenericMulticastTest, JoinWhileLeavingStartsAgainAsANewMember) {
  Init();
  Join(kG1);
  clock_.Advance(20s);
  EXPECT_TRUE(Leave(kG1));
  EXPECT_TRUE(Locked([&] { return g_.HasStateRLocked(kG1); }));
  proto_.sent.clear();
  Join(kG1);
  EXPECT_TRUE(Joined(kG1));
  EXPECT_EQ(g_.JoinsForTesting(kG1), 1u);
  auto v2 = proto_.Take("v2");
  ASSERT_EQ(v2.size(), 1u);
  EXPECT_EQ(v2[0].records[0], std::make_pair(RT::ChangeToExcludeMode, kG1));
  clock_.Advance(20s);
  v2 = proto_.Take("v2");
  ASSERT_EQ(v2.size(), 2u);
  EXPECT_EQ(v2[1].records, (std::vector<std::pair<RT, Address>>{{RT::ChangeToExcludeMode, kG1}}))
      << "no leave record once joined again";
}

// A failed send does not use up a transmission, and no timer retries it. Only
// SendQueuedReportsLocked, once sending works, starts the sequence again with both announcements
// for each group.
TEST_F(GenericMulticastTest, FailedAnnouncementsWaitForSendQueuedReports) {
  Init();
  proto_.fail = true;
  Join(kG1);
  Join(kG2);
  clock_.Advance(60s);
  EXPECT_TRUE(proto_.sent.empty());
  // The interface comes up without a way to send either: each group keeps its transmissions.
  Locked([&] {
    g_.InitializeGroupsLocked();
    return 0;
  });
  clock_.Advance(60s);
  EXPECT_TRUE(proto_.sent.empty());
  proto_.fail = false;
  Locked([&] {
    g_.SendQueuedReportsLocked();
    return 0;
  });
  EXPECT_EQ(proto_.Take("v2").size(), 2u) << "one state-change report per group at once";
  clock_.Advance(20s);
  auto v2 = proto_.Take("v2");
  // The count is cumulative: two immediate reports, one per group, plus one shared repeat.
  ASSERT_EQ(v2.size(), 3u) << "then one repeat holding both";
  EXPECT_EQ(v2[2].records.size(), 2u);
}

// The group query alone would be answered at 25 s. The general answer at 21 s already reports the
// group, so no second report may follow.
TEST_F(GenericMulticastTest, PendingGeneralAnswerCoversLaterGroupQueries) {
  Init();
  Join(kG1);
  clock_.Advance(20s);
  proto_.sent.clear();
  std::vector<Address> none;
  Locked([&] {
    g_.HandleQueryV2Locked(AddrFrom4({0, 0, 0, 0}), 20, none, 0, Duration(0));  // due in 1 s
    g_.HandleQueryV2Locked(kG1, 100, none, 0, Duration(0));  // 5 s: the general answer covers it
    return 0;
  });
  clock_.Advance(20s);
  auto v2 = proto_.Take("v2");
  ASSERT_EQ(v2.size(), 1u);
  EXPECT_EQ(v2[0].at_ms, 21000);
}

TEST_F(GenericMulticastTest, V2QueriesInCompatibilityModeAreAnsweredInVersion1) {
  Init();
  Join(kG1);
  clock_.Advance(20s);
  proto_.sent.clear();
  std::vector<Address> none;
  Locked([&] {
    g_.HandleQueryLocked(AddrFrom4({0, 0, 0, 0}), 2s);
    return 0;
  });
  clock_.Advance(2s);
  ASSERT_EQ(proto_.Take("report").size(), 1u);
  proto_.sent.clear();
  Locked([&] {
    // The clock stands at 22 s. Code 40 allows 4 s, and half of that gives the report at 24 s;
    // robustness 7 and interval 9 s must leave the stored values alone.
    g_.HandleQueryV2Locked(kG1, 40, none, 7, 9s);  // read as 4 s, version 1 style
    return 0;
  });
  EXPECT_EQ(g_.RobustnessForTesting(), 2) << "a version 1 host ignores the querier's variables";
  clock_.Advance(4s);
  auto r = proto_.Take("report");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].at_ms, 24000);
  EXPECT_TRUE(proto_.Take("v2").empty());
}

// A clock whose stopped timers can still be fired: a firing that had begun and waited for the
// protocol lock when its timer was cancelled.
class LateClock : public Clock {
 public:
  // Stop only clears `pending` and keeps the action, so a cancelled timer can still be run by
  // FireStopped.
  struct T : Timer {
    std::function<void()> action;
    bool pending = true;
    bool Stop() override { return std::exchange(pending, false); }
    void Reset(Duration) override { pending = true; }
  };
  WallTime Now() override { return WallTime(); }
  MonotonicTime NowMonotonic() override { return MonotonicTime(); }
  // The delay is ignored and time stands still: an action runs only when FireStopped calls it.
  std::shared_ptr<Timer> AfterFunc(Duration, std::function<void()> a) override {
    auto t = std::make_shared<T>();
    t->action = std::move(a);
    timers.push_back(t);
    return t;
  }
  void FireStopped() {
    // Works on a copy, because an action may arm a new timer and so grow `timers` during the loop.
    // Timers still pending are skipped.
    auto all = timers;
    for (auto& t : all) {
      if (!t->pending) t->action();
    }
  }
  std::vector<std::shared_ptr<T>> timers;
};

// Three timers are armed and then cancelled: state-changed, general answer and mode. Running their
// actions afterwards must neither send a report nor change the mode.
TEST(GenericMulticastLateTest, CancelledTimersThatAlreadyFiredDoNothing) {
  LateClock clock;
  sync::RWMutex mu;
  FakeClock fake;  // the protocol's time stamps only
  FakeProtocol proto(&fake);
  GenericMulticastProtocolState g;
  g.Init(&mu, {.Int63n = [](int64_t n) { return n / 2; },
               .Clock = &clock,
               .Protocol = &proto,
               .MaxUnsolicitedReportDelay = 10s});
  std::vector<Address> none;
  mu.Lock();
  g.JoinGroupLocked(kG1);  // arms the state-changed timer
  g.HandleQueryV2Locked(AddrFrom4({0, 0, 0, 0}), 100, none, 0, Duration(0));  // general answer
  // A version 1 query cancels both version 2 timers and enters compatibility mode.
  g.HandleQueryLocked(kG2, 1s);
  // False although compatibility mode is active: only version 1 forced by the user counts as the
  // previous setting.
  EXPECT_TRUE(g.SetV1ModeLocked(true) == false);  // and the user forces version 1 (mode timer)
  // The jobs take this lock when they run, so it must be free before FireStopped.
  mu.Unlock();
  proto.sent.clear();
  clock.FireStopped();
  EXPECT_TRUE(proto.sent.empty()) << "no version 2 report from a cancelled timer";
  mu.Lock();
  EXPECT_TRUE(g.GetV1ModeLocked()) << "the cancelled mode timer did not end version 1 mode";
  mu.Unlock();
}

TEST(GenericMulticastDeathTest, SecondInit) {
  FakeClock clock;
  sync::RWMutex mu;
  FakeProtocol p(&clock);
  // The statement runs in a child process, so the fault ends that process and not the test run.
  EXPECT_DEATH(
      {
        GenericMulticastProtocolState g;
        g.Init(&mu, {.Clock = &clock, .Protocol = &p});
        g.Init(&mu, {.Clock = &clock, .Protocol = &p});
      },
      "attempted to initialize generic membership protocol state twice");
}

}  // namespace
}  // namespace pkg::tcpip::network::internal::ip
