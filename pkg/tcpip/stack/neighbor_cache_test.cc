/*
 * Exercises the neighbour cache and its entries against fakes: a resolver that logs requests, a
 * NIC that logs events and hand-overs, and a clock that moves when a test advances it. The fixture
 * wires these into one cache, and `Reach` drives a single address into a chosen state through the
 * cache's public calls and the clock. Tests then apply an input and compare state, link address,
 * events, completions and requests. Work that an entry defers runs on the clock, so a test must
 * advance it or call `RunDue` before checking requests or hand-overs. The last test uses the real
 * clock and several threads instead.
 */
#include "pkg/tcpip/stack/neighbor_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pkg::tcpip::stack {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

Address V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return AddrFrom4({a, b, c, d}); }
LinkAddress MAC(uint8_t last) {
  // The explicit length 5 is needed because the literal contains zero bytes, which would otherwise
  // end the string after its first byte. The sixth byte is `last`, so addresses differ there
  // alone.
  return LinkAddress(std::string("\x02\x00\x00\x00\x00", 5) + char(last));
}

const Address kAddr = V4(192, 0, 2, 7);
const Address kLocal = V4(192, 0, 2, 1);
const LinkAddress kM1 = MAC(1);
const LinkAddress kM2 = MAC(2);

enum class Ev { Added, Changed, Removed };

struct Event {
  Ev kind;
  NeighborEntry e;
};

// Records every request sent; can be told to fail.
class FakeResolver : public LinkAddressResolver {
 public:
  // The clock is held as a raw pointer, so it must outlive the requests made through this
  // resolver.
  explicit FakeResolver(Clock* c) : clock_(c) {}
  struct Request {
    int64_t at_ms;
    Address target, local;
    LinkAddress remote;
  };
  Error LinkAddressRequest(const Address& target, const Address& local,
                           const LinkAddress& remote) override {
    // The lock matters for the concurrency test, where requests may come from other threads. The
    // request is logged before `fail` is returned, so a refused request counts too. Times are cut
    // to whole milliseconds of the monotonic clock.
    std::lock_guard l(mu);
    requests.push_back({clock_->NowMonotonic().Nanoseconds() / 1000000, target, local, remote});
    return fail;
  }
  std::pair<LinkAddress, bool> ResolveStaticAddress(const Address&) override { return {{}, false}; }
  NetworkProtocolNumber LinkAddressProtocol() const override { return 0x0800; }

  // Returns a copy, so a test can index into it while later requests are still being added.
  std::vector<Request> Requests() {
    std::lock_guard l(mu);
    return requests;
  }
  std::mutex mu;
  std::vector<Request> requests;
  // Returned from each request. It is written without the lock, so set it before the first packet
  // starts a resolution.
  Error fail;

 private:
  Clock* clock_;
};

// The NIC side of a cache: events, parked-packet hand-overs, router invalidations.
class FakeNIC : public NeighborCacheNIC, public NUDDispatcher {
 public:
  // The fake is its own event dispatcher, so events and hand-overs end up in one object under one
  // lock.
  NUDDispatcher* NUDDisp() override { return this; }
  void DequeueLinkResolution(const CompletionQueue& q, const LinkAddress& addr,
                             Error err) override {
    std::lock_guard l(mu);
    dequeued.push_back({q, addr, err});
  }
  bool InvalidateDefaultRouter(const Address& a) override {
    std::lock_guard l(mu);
    invalidated.push_back(a);
    return true;
  }
  void OnNeighborAdded(NICID, const NeighborEntry& e) override { Add(Ev::Added, e); }
  void OnNeighborChanged(NICID, const NeighborEntry& e) override { Add(Ev::Changed, e); }
  void OnNeighborRemoved(NICID, const NeighborEntry& e) override { Add(Ev::Removed, e); }

  // The three event callbacks meet here, which keeps additions, changes and removals in one
  // sequence whose order tests can compare.
  void Add(Ev k, const NeighborEntry& e) {
    std::lock_guard l(mu);
    events.push_back({k, e});
  }
  // Gives the kinds in order of arrival. It takes the lock itself, so calling it while holding
  // `mu` would deadlock.
  std::vector<Ev> Kinds() {
    std::lock_guard l(mu);
    std::vector<Ev> out;
    for (auto& e : events) out.push_back(e.kind);
    return out;
  }
  // Drops events and hand-overs but keeps `invalidated`. It locks `mu`, so the caller must have
  // released it.
  void Reset() {
    std::lock_guard l(mu);
    events.clear();
    dequeued.clear();
  }

  struct Dequeue {
    // Keeping the queue itself lets a test check that it is the one `entry` gave out and that it
    // has been closed.
    CompletionQueue q;
    LinkAddress addr;
    Error err;
  };
  std::mutex mu;
  std::vector<Event> events;
  std::vector<Dequeue> dequeued;
  std::vector<Address> invalidated;
};

class NeighborTest : public ::testing::Test {
 protected:
  // Builds the clock first, since both the resolver and the NUD state need it, and the cache last,
  // from a context that joins them all.
  NeighborTest() {
    clock_ = std::make_shared<FakeClock>();
    res_ = std::make_shared<FakeResolver>(clock_.get());
    nic_ = std::make_shared<FakeNIC>();
    // A random draw of 0.5 makes the factor exactly 1: the reachable time is the base, 30 s.
    auto nud = std::make_shared<NUDState>(clock_, DefaultNUDConfigurations(), [] { return 0.5f; });
    auto ctx = std::make_shared<NeighborContext>(NeighborContext{1, nic_, res_, nud});
    cache_ = std::make_unique<neighborCache>(ctx);
  }

  // Queues a packet (with a completion callback that records its result).
  Error Queue(const Address& a = kAddr) {
    // The callback may run inside this call, when the entry has a link address, or later from the
    // clock, an eviction or a removal. `results_` shows which by when it grows.
    auto [e, q, err] =
        cache_->entry(a, kLocal, [this](const LinkResolutionResult& r) { results_.push_back(r); });
    return err;
  }
  // Looking up the state creates a missing entry as `Unknown` and makes a dynamic one the most
  // recently used. Tests about absence or eviction order therefore look at `entries()` instead.
  NeighborState State(const Address& a = kAddr) {
    return cache_->getOrCreateEntry(a)->Copy().State;
  }
  NeighborEntry Copy(const Address& a = kAddr) { return cache_->getOrCreateEntry(a)->Copy(); }

  // Brings kAddr's entry into `s` with link address kM1 where it has one.
  void Reach(NeighborState s) {
    // States build on one another: `Probe` goes through `Stale` and `Delay`, while `Reachable` and
    // `Unreachable` start from `Incomplete`. Each nested call also clears the logs, so what
    // remains belongs to the last step.
    switch (s) {
      case NeighborState::Unknown:
        cache_->getOrCreateEntry(kAddr);
        break;
      case NeighborState::Incomplete:
        EXPECT_EQ(Queue(), ErrWouldBlock);
        break;
      case NeighborState::Reachable:
        Reach(NeighborState::Incomplete);
        cache_->handleConfirmation(kAddr, kM1, {.Solicited = true});
        break;
      case NeighborState::Stale:
        // A probe carries the neighbour's address, so it creates the entry directly in `Stale`
        // without sending a request.
        cache_->handleProbe(kAddr, kM1);
        break;
      case NeighborState::Delay:
        Reach(NeighborState::Stale);
        // A packet to a stale neighbour goes out at once with the known address, hence no error,
        // and moves the entry to `Delay`.
        EXPECT_EQ(Queue(), kNoError);
        break;
      case NeighborState::Probe:
        Reach(NeighborState::Delay);
        // Five seconds is the default `DelayFirstProbeTime`, after which the entry starts probing.
        clock_->Advance(seconds(5));
        break;
      case NeighborState::Static:
        cache_->addStaticEntry(kAddr, kM1);
        break;
      case NeighborState::Unreachable:
        Reach(NeighborState::Incomplete);
        // Three multicast probes one second apart, at 0, 1 and 2 s, leave the resolution to time
        // out at 3 s.
        clock_->Advance(seconds(3));
        break;
    }
    // A failure here returns from `Reach` alone; the calling test carries on.
    ASSERT_EQ(State(), s);
    // Due work must run before the logs are cleared, or a deferred hand-over would show up among
    // the results of the input under test. Clearing `results_` does not cancel a waiter: from
    // `Incomplete` its callback is still pending.
    clock_->RunDue();
    nic_->Reset();
    results_.clear();
  }

  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<FakeResolver> res_;
  std::shared_ptr<FakeNIC> nic_;
  std::unique_ptr<neighborCache> cache_;
  std::vector<LinkResolutionResult> results_;
};

// ---- The transition table ---------------------------------------------------------------

enum class In {
  Packet,
  ProbeSame,
  ProbeOther,
  ConfirmEmpty,
  Confirm,  // with `flags` and kM1 or kM2 (`other`)
  UpperLevel,
  Timers,  // let 10 s pass
  Removal,
};

// One line of the table: the state to start in, the input, and what must hold afterwards. `flags`
// and `other` matter for confirmation inputs alone.
struct Row {
  NeighborState from;
  In in;
  ReachabilityConfirmationFlags flags;
  bool other;  // the confirmation carries kM2 instead of kM1
  NeighborState to;
  LinkAddress link;  // expected link address afterwards
  // The exact sequence of events the input causes; those raised while reaching `from` have been
  // cleared.
  std::vector<Ev> events;
  // The result delivered to a waiter set up while Incomplete (nullopt: none delivered).
  std::optional<Error> completion;
};

std::string Name(In in) {
  // Indexed by the enumerator's value, so the strings must stay in the order of `In`, and a new
  // enumerator needs its string at the same position.
  const char* n[] = {"packet",  "probe-same",  "probe-other", "confirm-empty",
                     "confirm", "upper-level", "timers",      "removal"};
  return n[static_cast<int>(in)];
}

// Runs each row in a fresh environment: reach the starting state, apply one input, then check the
// entry, the events and the waiter.
TEST_F(NeighborTest, TransitionTable) {
  using S = NeighborState;
  const LinkAddress none;
  // The flag sets separate two questions: `Solicited` bears on whether the neighbour counts as
  // reachable, `Override` on whether a different link address replaces the known one.
  const ReachabilityConfirmationFlags sol{.Solicited = true};
  const ReachabilityConfirmationFlags unsol{};
  const ReachabilityConfirmationFlags sol_ovr{.Solicited = true, .Override = true};
  const ReachabilityConfirmationFlags ovr{.Override = true};
  // Take a `Reachable` entry with kM1 that gets a confirmation naming kM2. With `sol` it keeps kM1
  // but drops to `Stale`; with `ovr` it takes kM2 and becomes `Stale`; with `sol_ovr` it takes kM2
  // and stays `Reachable`, with no event.
  const std::vector<Row> rows = {
      // Packet queued.
      {S::Unknown, In::Packet, {}, false, S::Incomplete, none, {Ev::Added}, std::nullopt},
      {S::Unreachable, In::Packet, {}, false, S::Incomplete, none, {Ev::Changed}, std::nullopt},
      {S::Stale, In::Packet, {}, false, S::Delay, kM1, {Ev::Changed}, std::nullopt},
      {S::Incomplete, In::Packet, {}, false, S::Incomplete, none, {}, std::nullopt},
      {S::Reachable, In::Packet, {}, false, S::Reachable, kM1, {}, std::nullopt},
      {S::Delay, In::Packet, {}, false, S::Delay, kM1, {}, std::nullopt},
      {S::Probe, In::Packet, {}, false, S::Probe, kM1, {}, std::nullopt},
      {S::Static, In::Packet, {}, false, S::Static, kM1, {}, std::nullopt},
      // Probes (kM1 is "same", kM2 "other").
      {S::Unknown, In::ProbeOther, {}, false, S::Stale, kM2, {Ev::Added}, std::nullopt},
      {S::Incomplete, In::ProbeOther, {}, false, S::Stale, kM2, {Ev::Changed}, kNoError},
      {S::Reachable, In::ProbeOther, {}, false, S::Stale, kM2, {Ev::Changed}, std::nullopt},
      {S::Delay, In::ProbeOther, {}, false, S::Stale, kM2, {Ev::Changed}, std::nullopt},
      {S::Probe, In::ProbeOther, {}, false, S::Stale, kM2, {Ev::Changed}, std::nullopt},
      {S::Stale, In::ProbeOther, {}, false, S::Stale, kM2, {Ev::Changed}, std::nullopt},
      {S::Reachable, In::ProbeSame, {}, false, S::Reachable, kM1, {}, std::nullopt},
      {S::Stale, In::ProbeSame, {}, false, S::Stale, kM1, {}, std::nullopt},
      {S::Delay, In::ProbeSame, {}, false, S::Delay, kM1, {}, std::nullopt},
      {S::Probe, In::ProbeSame, {}, false, S::Probe, kM1, {}, std::nullopt},
      {S::Unreachable, In::ProbeOther, {}, false, S::Stale, kM2, {Ev::Changed}, std::nullopt},
      {S::Static, In::ProbeOther, {}, false, S::Static, kM1, {}, std::nullopt},
      // Confirmations while resolving.
      {S::Incomplete, In::ConfirmEmpty, sol, false, S::Incomplete, none, {}, std::nullopt},
      {S::Incomplete, In::Confirm, sol, true, S::Reachable, kM2, {Ev::Changed}, kNoError},
      {S::Incomplete, In::Confirm, unsol, true, S::Stale, kM2, {Ev::Changed}, kNoError},
      // Confirmations with a known address.
      {S::Reachable, In::Confirm, sol, true, S::Stale, kM1, {Ev::Changed}, std::nullopt},
      {S::Stale, In::Confirm, sol, true, S::Stale, kM1, {}, std::nullopt},
      {S::Delay, In::Confirm, unsol, true, S::Delay, kM1, {}, std::nullopt},
      {S::Probe, In::Confirm, sol, true, S::Probe, kM1, {}, std::nullopt},
      {S::Reachable, In::Confirm, ovr, true, S::Stale, kM2, {Ev::Changed}, std::nullopt},
      {S::Stale, In::Confirm, ovr, true, S::Stale, kM2, {Ev::Changed}, std::nullopt},
      {S::Delay, In::Confirm, ovr, true, S::Stale, kM2, {Ev::Changed}, std::nullopt},
      {S::Delay, In::Confirm, sol_ovr, true, S::Reachable, kM2, {Ev::Changed}, std::nullopt},
      {S::Reachable, In::Confirm, sol_ovr, true, S::Reachable, kM2, {}, std::nullopt},
      {S::Reachable, In::Confirm, sol, false, S::Reachable, kM1, {}, std::nullopt},
      {S::Stale, In::Confirm, sol, false, S::Reachable, kM1, {Ev::Changed}, std::nullopt},
      {S::Probe, In::Confirm, sol, false, S::Reachable, kM1, {Ev::Changed}, std::nullopt},
      {S::Stale, In::Confirm, unsol, false, S::Stale, kM1, {}, std::nullopt},
      {S::Reachable, In::ConfirmEmpty, sol, false, S::Reachable, kM1, {}, std::nullopt},
      {S::Unknown, In::Confirm, sol, false, S::Unknown, none, {}, std::nullopt},
      {S::Static, In::Confirm, sol_ovr, true, S::Static, kM1, {}, std::nullopt},
      {S::Unreachable, In::Confirm, sol, false, S::Unreachable, none, {}, std::nullopt},
      // Timers (10 s pass).
      {S::Incomplete, In::Timers, {}, false, S::Unreachable, none, {Ev::Changed}, ErrTimeout},
      // Probe after 5 s, three unicast probes at 1 s, then Unreachable.
      {S::Delay,
       In::Timers,
       {},
       false,
       S::Unreachable,
       kM1,
       {Ev::Changed, Ev::Changed},
       std::nullopt},
      {S::Probe, In::Timers, {}, false, S::Unreachable, kM1, {Ev::Changed}, std::nullopt},
      {S::Unknown, In::Timers, {}, false, S::Unknown, none, {}, std::nullopt},
      {S::Stale, In::Timers, {}, false, S::Stale, kM1, {}, std::nullopt},
      {S::Static, In::Timers, {}, false, S::Static, kM1, {}, std::nullopt},
      {S::Unreachable, In::Timers, {}, false, S::Unreachable, none, {}, std::nullopt},
      // Upper-level confirmations.
      {S::Stale, In::UpperLevel, {}, false, S::Reachable, kM1, {Ev::Changed}, std::nullopt},
      {S::Delay, In::UpperLevel, {}, false, S::Reachable, kM1, {Ev::Changed}, std::nullopt},
      {S::Probe, In::UpperLevel, {}, false, S::Reachable, kM1, {Ev::Changed}, std::nullopt},
      {S::Reachable, In::UpperLevel, {}, false, S::Reachable, kM1, {}, std::nullopt},
      {S::Unknown, In::UpperLevel, {}, false, S::Unknown, none, {}, std::nullopt},
      {S::Incomplete, In::UpperLevel, {}, false, S::Incomplete, none, {}, std::nullopt},
      {S::Static, In::UpperLevel, {}, false, S::Static, kM1, {}, std::nullopt},
      {S::Unreachable, In::UpperLevel, {}, false, S::Unreachable, none, {}, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(String(r.from) + " + " + Name(r.in));
    // Each row gets its own clock, resolver, NIC and cache, so that timers, events and entries of
    // the previous row cannot leak into this one.
    clock_ = std::make_shared<FakeClock>();
    res_ = std::make_shared<FakeResolver>(clock_.get());
    nic_ = std::make_shared<FakeNIC>();
    auto nud = std::make_shared<NUDState>(clock_, DefaultNUDConfigurations(), [] { return 0.5f; });
    cache_ = std::make_unique<neighborCache>(
        std::make_shared<NeighborContext>(NeighborContext{1, nic_, res_, nud}));
    Reach(r.from);
    // From Incomplete, the waiter that Reach left behind is the one whose result is checked.
    const MonotonicTime before = Copy().UpdatedAt;
    // Taken before the input so that the same entry is inspected afterwards.
    auto e = cache_->getOrCreateEntry(kAddr);
    switch (r.in) {
      // The packet passes no callback, so it adds nothing to `results_`, and from `Incomplete` the
      // waiter left by `Reach` is the one that counts.
      case In::Packet:
        (void)cache_->entry(kAddr, kLocal, nullptr);
        break;
      case In::ProbeSame:
        cache_->handleProbe(kAddr, kM1);
        break;
      case In::ProbeOther:
        cache_->handleProbe(kAddr, kM2);
        break;
      case In::ConfirmEmpty:
        cache_->handleConfirmation(kAddr, LinkAddress(), r.flags);
        break;
      case In::Confirm:
        cache_->handleConfirmation(kAddr, r.other ? kM2 : kM1, r.flags);
        break;
      case In::UpperLevel:
        // Upper-level confirmations go to the entry itself rather than through the cache.
        e->handleUpperLevelConfirmation();
        break;
      case In::Timers:
        // Ten seconds covers the longest chain in the table: from `Delay`, 5 s until the first
        // probe and then three probe intervals of 1 s end at 8 s.
        clock_->Advance(seconds(10));
        break;
      case In::Removal:
        break;
    }
    const NeighborEntry after = e->Copy();
    EXPECT_EQ(after.State, r.to) << String(after.State);
    EXPECT_EQ(after.LinkAddr, r.link) << after.LinkAddr.String();
    EXPECT_EQ(nic_->Kinds(), r.events);
    // Without an event the update time must not move, even when the link address did, as for
    // `Reachable` with `sol_ovr` and kM2. Timer rows are left out of this check.
    if (r.events.empty() && r.in != In::Timers) {
      EXPECT_EQ(after.UpdatedAt, before);
    }
    // An optional holding `kNoError` means the waiter was told of success, while `nullopt` means
    // nothing was delivered.
    if (r.completion) {
      ASSERT_EQ(results_.size(), 1u);
      EXPECT_EQ(results_[0].Err, *r.completion);
      if (!r.completion->ok()) {
        EXPECT_EQ(results_[0].LinkAddress, LinkAddress());
      } else {
        EXPECT_EQ(results_[0].LinkAddress, r.link);
      }
      // The hand-over of parked packets is deferred to the clock. It must run before the lock is
      // taken, because `DequeueLinkResolution` locks the same non-recursive mutex.
      clock_->RunDue();
      std::lock_guard l(nic_->mu);
      ASSERT_EQ(nic_->dequeued.size(), 1u) << "the parked packets are handed back once";
      EXPECT_EQ(nic_->dequeued[0].err, *r.completion);
      EXPECT_TRUE(nic_->dequeued[0].q->Closed());
    } else {
      // For an `Incomplete` row this shows that the waiter is still waiting.
      EXPECT_TRUE(results_.empty());
    }
  }
}

TEST_F(NeighborTest, RemovalInEveryState) {
  // The values 0 to 7 are the eight states `Reach` can build; a new state needs a case there and a
  // higher bound here.
  for (int s = 0; s <= 7; s++) {
    const auto st = static_cast<NeighborState>(s);
    SCOPED_TRACE(String(st));
    clock_ = std::make_shared<FakeClock>();
    res_ = std::make_shared<FakeResolver>(clock_.get());
    nic_ = std::make_shared<FakeNIC>();
    auto nud = std::make_shared<NUDState>(clock_, DefaultNUDConfigurations(), [] { return 0.5f; });
    cache_ = std::make_unique<neighborCache>(
        std::make_shared<NeighborContext>(NeighborContext{1, nic_, res_, nud}));
    Reach(st);
    // This reference keeps the entry alive once the cache has dropped its own.
    auto e = cache_->getOrCreateEntry(kAddr);
    ASSERT_TRUE(cache_->removeEntry(kAddr));
    // Even an `Unknown` entry reports its removal, although creating it as `Unknown` raises no
    // added event.
    ASSERT_EQ(nic_->Kinds(), std::vector<Ev>{Ev::Removed});
    EXPECT_EQ(nic_->events[0].e.State, st) << "the removed event carries the state before";
    EXPECT_EQ(e->Copy().State, NeighborState::Unknown) << "a holder keeps a valid entry";
    if (st == NeighborState::Incomplete) {
      ASSERT_EQ(results_.size(), 1u);
      EXPECT_EQ(results_[0].Err, ErrAborted);
    }
    // No timer of the removed entry does anything any more.
    const size_t reqs = res_->Requests().size();
    // Sixty seconds outlasts the 30 s reachable time, the 5 s delay and the probe intervals, so a
    // timer left running would show itself as a request or a state change.
    clock_->Advance(seconds(60));
    EXPECT_EQ(res_->Requests().size(), reqs);
    EXPECT_EQ(e->Copy().State, NeighborState::Unknown);
    // `entries()` creates nothing, unlike `State()`, which would put the address back and make the
    // second removal succeed.
    EXPECT_TRUE(cache_->entries().empty());
    EXPECT_FALSE(cache_->removeEntry(kAddr));
  }
}

// ---- Timelines ----------------------------------------------------------------------------

TEST_F(NeighborTest, DefaultTimelineEndsUnreachableAfterThreeSeconds) {
  // With the defaults the requests leave at 0, 1000 and 2000 ms, and the resolution gives up at
  // 3000 ms, one interval after the last.
  ASSERT_EQ(Queue(), ErrWouldBlock);
  // A second packet joins the running resolution instead of starting another: the request count
  // stays at three and one hand-over serves both packets.
  auto [e, q, err] = cache_->entry(kAddr, kLocal, nullptr);
  ASSERT_EQ(err, ErrWouldBlock);
  ASSERT_TRUE(q);
  // One millisecond short of the deadline, so all three requests are out but nothing has been
  // reported yet.
  clock_->Advance(milliseconds(2999));
  EXPECT_EQ(State(), NeighborState::Incomplete);
  auto reqs = res_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i].at_ms, 1000 * i);
    EXPECT_EQ(reqs[i].target, kAddr);
    EXPECT_EQ(reqs[i].local, kLocal) << "from the waiting packet's source";
    EXPECT_EQ(reqs[i].remote, LinkAddress()) << "broadcast";
  }
  EXPECT_TRUE(results_.empty());
  EXPECT_FALSE(q->Closed());
  // Reaching 3000 ms ends the resolution and sends no fourth request.
  clock_->Advance(milliseconds(1));
  EXPECT_EQ(State(), NeighborState::Unreachable);
  EXPECT_EQ(res_->Requests().size(), 3u);
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].Err, ErrTimeout);
  EXPECT_TRUE(q->Closed());
  {
    // The inner scope releases the lock before `Reset` below takes it again.
    std::lock_guard l(nic_->mu);
    ASSERT_EQ(nic_->dequeued.size(), 1u);
    EXPECT_EQ(nic_->dequeued[0].q, q);
    EXPECT_EQ(nic_->dequeued[0].err, ErrTimeout);
  }
  // A later packet starts again, with a changed (not an added) event.
  nic_->Reset();
  EXPECT_EQ(Queue(), ErrWouldBlock);
  EXPECT_EQ(State(), NeighborState::Incomplete);
  EXPECT_EQ(nic_->Kinds(), std::vector<Ev>{Ev::Changed});
  // The new resolution's first request is sent from the clock rather than inside `entry`, so it
  // appears after due work has run.
  clock_->RunDue();
  EXPECT_EQ(res_->Requests().size(), 4u);
}

// The packet still gets `ErrWouldBlock`, since the request is not made until due work runs. The
// resolver's own error then reaches the waiter, with no further probes and no timeout.
TEST_F(NeighborTest, ResolverErrorEndsResolutionAtOnce) {
  res_->fail = ErrNetworkUnreachable;
  ASSERT_EQ(Queue(), ErrWouldBlock);
  clock_->RunDue();
  EXPECT_EQ(State(), NeighborState::Unreachable);
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].Err, ErrNetworkUnreachable);
}

TEST_F(NeighborTest, ReachableGoesStaleThenDelayThenProbe) {
  Reach(NeighborState::Reachable);
  // The random factor is exactly 1 here, so the entry must stay `Reachable` for the whole 30 s and
  // turn `Stale` on the last millisecond.
  clock_->Advance(seconds(30) - milliseconds(1));
  EXPECT_EQ(State(), NeighborState::Reachable);
  clock_->Advance(milliseconds(1));
  EXPECT_EQ(State(), NeighborState::Stale);
  // The next packet uses the stale address at once and starts the delay.
  auto [e, q, err] = cache_->entry(
      kAddr, kLocal, [this](const LinkResolutionResult& r) { results_.push_back(r); });
  EXPECT_EQ(err, kNoError);
  EXPECT_FALSE(q);
  // The callback ran during the call, because the stale address was already known.
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].LinkAddress, kM1);
  EXPECT_EQ(State(), NeighborState::Delay);
  // Resolving the entry in the first place sent requests too, so later counts are taken relative
  // to this one.
  const size_t before = res_->Requests().size();
  clock_->Advance(seconds(5));
  EXPECT_EQ(State(), NeighborState::Probe);
  auto reqs = res_->Requests();
  ASSERT_EQ(reqs.size(), before + 1);
  EXPECT_EQ(reqs.back().remote, kM1) << "unicast to the known address";
  EXPECT_EQ(reqs.back().local, Address()) << "from the NIC's primary address";
  // The second unicast probe follows one retransmit interval after the first.
  clock_->Advance(seconds(1));
  EXPECT_EQ(res_->Requests().size(), before + 2);
  cache_->handleConfirmation(kAddr, kM1, {.Solicited = true});
  EXPECT_EQ(State(), NeighborState::Reachable);
  // A leftover probe timer would fire within these ten seconds, while the new 30 s reachable time
  // has not run out.
  clock_->Advance(seconds(10));
  EXPECT_EQ(res_->Requests().size(), before + 2) << "the probe stopped";
}

TEST_F(NeighborTest, UpperLevelConfirmationRestartsReachableTimer) {
  Reach(NeighborState::Reachable);
  const MonotonicTime updated = Copy().UpdatedAt;
  auto e = cache_->getOrCreateEntry(kAddr);
  // Without the confirmation the entry would turn stale at 30 s. Confirming at 20 s moves that to
  // 50 s, so it is still `Reachable` at 40 s and `Stale` after the last ten seconds. The update
  // time stays put because the state did not change.
  clock_->Advance(seconds(20));
  e->handleUpperLevelConfirmation();
  clock_->Advance(seconds(20));
  EXPECT_EQ(State(), NeighborState::Reachable) << "40 s after the confirmation";
  EXPECT_EQ(Copy().UpdatedAt, updated);
  clock_->Advance(seconds(10));
  EXPECT_EQ(State(), NeighborState::Stale);
}

TEST_F(NeighborTest, UpperLevelConfirmationInDelayCancelsProbe) {
  Reach(NeighborState::Delay);
  cache_->getOrCreateEntry(kAddr)->handleUpperLevelConfirmation();
  EXPECT_EQ(State(), NeighborState::Reachable);
  // Six seconds passes the 5 s at which the first probe was due. The request log can be expected
  // to be empty because the entry was made by a probe, not by a resolution.
  clock_->Advance(seconds(6));
  EXPECT_TRUE(res_->Requests().empty());
}

TEST_F(NeighborTest, RouterThatStopsBeingOneIsInvalidated) {
  const Address v6 = AddrFrom16({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  ASSERT_EQ(Queue(v6), ErrWouldBlock);
  // The first confirmation marks the neighbour as a router. The invalidation comes from the change
  // to `IsRouter = false` in the second one, so the order of the two calls matters.
  cache_->handleConfirmation(v6, kM1, {.Solicited = true, .IsRouter = true});
  EXPECT_TRUE(nic_->invalidated.empty());
  cache_->handleConfirmation(v6, kM1, {.Solicited = true, .IsRouter = false});
  ASSERT_EQ(nic_->invalidated.size(), 1u);
  EXPECT_EQ(nic_->invalidated[0], v6);
}

// ---- Cache --------------------------------------------------------------------------------

TEST_F(NeighborTest, EvictsLeastRecentlyUsedDynamicEntry) {
  // Static entries stand outside the bound.
  for (int i = 0; i < 10; i++) cache_->addStaticEntry(V4(198, 51, 100, i), kM2);
  // Spreads the index over the last two bytes, so that more than 256 addresses stay distinct; 512,
  // for example, becomes 10.0.2.0.
  auto addr = [](int i) { return V4(10, 0, i / 256, i % 256); };
  // Inserted in rising order, which leaves `addr(0)` as the least recently used until it is looked
  // up again.
  for (int i = 0; i < neighborCacheSize; i++) cache_->handleProbe(addr(i), kM1);
  // Using addr(0) again makes addr(1) the least recently used; asking for a static entry
  // moves nothing.
  cache_->getOrCreateEntry(addr(0));
  cache_->getOrCreateEntry(V4(198, 51, 100, 3));
  ASSERT_EQ(cache_->entries().size(), neighborCacheSize + 10u);
  nic_->Reset();
  cache_->handleProbe(addr(neighborCacheSize), kM1);  // the 513th
  // Membership is read from a snapshot, since looking up `addr(1)` would create it again and evict
  // another entry.
  auto entries = cache_->entries();
  EXPECT_EQ(entries.size(), neighborCacheSize + 10u);
  bool has0 = false, has1 = false, has_new = false;
  for (auto& n : entries) {
    has0 |= n.Addr == addr(0);
    has1 |= n.Addr == addr(1);
    has_new |= n.Addr == addr(neighborCacheSize);
  }
  EXPECT_FALSE(has1) << "the least recently used entry left";
  EXPECT_TRUE(has0);
  EXPECT_TRUE(has_new);
  // The old entry leaves before the new one is reported, so the cache does not exceed its bound in
  // between.
  ASSERT_EQ(nic_->Kinds(), (std::vector<Ev>{Ev::Removed, Ev::Added}));
  EXPECT_EQ(nic_->events[0].e.Addr, addr(1));
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(Copy(V4(198, 51, 100, i)).State, NeighborState::Static);
  }
}

TEST_F(NeighborTest, EvictionAbortsWaiters) {
  auto addr = [](int i) { return V4(10, 1, i / 256, i % 256); };
  ASSERT_EQ(Queue(addr(0)), ErrWouldBlock);  // the oldest, resolving
  // Keeps the queue and a reference to the entry for the checks after eviction. It must come
  // before the fill below, since a lookup makes the entry the most recently used.
  auto [e0, q0, err0] = cache_->entry(addr(0), kLocal, nullptr);
  // 511 more entries join the resolving one, which fills the cache to exactly 512.
  for (int i = 1; i < neighborCacheSize; i++) cache_->handleProbe(addr(i), kM1);
  EXPECT_TRUE(results_.empty());
  cache_->handleProbe(addr(neighborCacheSize), kM1);  // the 513th
  // The waiter is told during the eviction itself, while the hand-over of its parked packets waits
  // for `RunDue` below.
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].Err, ErrAborted);
  EXPECT_EQ(e0->Copy().State, NeighborState::Unknown) << "evicted, still valid";
  clock_->RunDue();
  std::lock_guard l(nic_->mu);
  ASSERT_EQ(nic_->dequeued.size(), 1u);
  EXPECT_EQ(nic_->dequeued[0].q, q0);
  EXPECT_EQ(nic_->dequeued[0].err, ErrAborted);
}

TEST_F(NeighborTest, StaticEntries) {
  // Over a resolving dynamic entry: waiters aborted, removed then added.
  ASSERT_EQ(Queue(), ErrWouldBlock);
  nic_->Reset();
  // The static entry replaces the dynamic one rather than converting it, which is why a removal
  // and an addition are reported instead of a change.
  cache_->addStaticEntry(kAddr, kM1);
  EXPECT_EQ(nic_->Kinds(), (std::vector<Ev>{Ev::Removed, Ev::Added}));
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].Err, ErrAborted);
  const NeighborEntry first = Copy();
  EXPECT_EQ(first.State, NeighborState::Static);
  // The same again: nothing. Another link address: one changed event, UpdatedAt kept.
  nic_->Reset();
  // Moves the clock so that an update time that was wrongly refreshed would differ from the first
  // copy.
  clock_->Advance(seconds(1));
  cache_->addStaticEntry(kAddr, kM1);
  EXPECT_TRUE(nic_->Kinds().empty());
  cache_->addStaticEntry(kAddr, kM2);
  EXPECT_EQ(nic_->Kinds(), std::vector<Ev>{Ev::Changed});
  EXPECT_EQ(Copy().LinkAddr, kM2);
  EXPECT_EQ(Copy().UpdatedAt, first.UpdatedAt);
  // A packet is answered at once.
  results_.clear();
  EXPECT_EQ(Queue(), kNoError);
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].LinkAddress, kM2);
  // Clearing removes static entries too.
  cache_->clear();
  EXPECT_TRUE(cache_->entries().empty());
}

TEST_F(NeighborTest, ConfirmationForUnknownNeighbourCreatesNothing) {
  cache_->handleConfirmation(kAddr, kM1, {.Solicited = true});
  EXPECT_TRUE(cache_->entries().empty());
  // In contrast, a probe for the same unknown address does create an entry, in `Stale` because
  // hearing from a neighbour does not prove that it can be reached.
  cache_->handleProbe(kAddr, kM1);
  auto es = cache_->entries();
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0].State, NeighborState::Stale);
  EXPECT_EQ(es[0].LinkAddr, kM1);
}

// ---- Configuration and reachable time -------------------------------------------------------

TEST(NUDConfigTest, InvalidFieldsTakeDefaults) {
  NUDConfigurations zero;
  zero.resetInvalidFields();
  EXPECT_EQ(zero.BaseReachableTime, seconds(30));
  EXPECT_EQ(zero.MinRandomFactor, 0.5f);
  EXPECT_EQ(zero.MaxRandomFactor, 1.5f);
  EXPECT_EQ(zero.RetransmitTimer, seconds(1));
  EXPECT_EQ(zero.DelayFirstProbeTime, seconds(5));
  EXPECT_EQ(zero.MaxMulticastProbes, 3u);
  EXPECT_EQ(zero.MaxUnicastProbes, 3u);
  struct Case {
    float min, max, want_min, want_max;
  };
  // A positive minimum is kept, and a maximum below it is replaced: by the default 1.5 when the
  // minimum is 1, but by 6 when the minimum is 2, since 1.5 would again be too small. A minimum of
  // -1 falls back to 0.5, and the valid pair 0.7 and 0.9 is left alone.
  for (const Case& c : {Case{2, 1, 2, 6}, Case{1, 0.5f, 1, 1.5f}, Case{-1, 0, 0.5f, 1.5f},
                        Case{0.7f, 0.9f, 0.7f, 0.9f}}) {
    SCOPED_TRACE(std::to_string(c.min) + " " + std::to_string(c.max));
    NUDConfigurations n = DefaultNUDConfigurations();
    n.MinRandomFactor = c.min;
    n.MaxRandomFactor = c.max;
    n.resetInvalidFields();
    EXPECT_EQ(n.MinRandomFactor, c.want_min);
    EXPECT_EQ(n.MaxRandomFactor, c.want_max);
  }
  NUDConfigurations small = DefaultNUDConfigurations();
  // Positive but under a millisecond, which already counts as too short, so both timers return to
  // their defaults.
  small.BaseReachableTime = std::chrono::microseconds(999);
  small.RetransmitTimer = std::chrono::microseconds(999);
  small.resetInvalidFields();
  EXPECT_EQ(small.BaseReachableTime, seconds(30));
  EXPECT_EQ(small.RetransmitTimer, seconds(1));
}

TEST(NUDStateTest, ReachableTime) {
  auto clock = std::make_shared<FakeClock>();
  float r = 0;
  NUDConfigurations c = DefaultNUDConfigurations();
  // The draw reads `r` by reference, so the test picks the next random value by assigning to it.
  NUDState st(clock, c, [&r] { return r; });
  // Computed in 32-bit floats: 15 s within the float's precision.
  const Duration first = st.ReachableTime();
  EXPECT_NEAR(first.count(), Duration(seconds(15)).count(), 2000) << "factor 0.5";
  // A different draw is ready, but the time already computed is returned until it expires.
  r = 0.99f;
  EXPECT_EQ(st.ReachableTime(), first) << "kept for two hours";
  // One nanosecond past the two hours forces a new draw. It gives 0.5 + 0.99 * (1.5 - 0.5) = 1.49,
  // so about 44.7 s.
  clock->Advance(std::chrono::hours(2) + std::chrono::nanoseconds(1));
  EXPECT_GT(st.ReachableTime(), seconds(44));
  // Factors of exactly 1 give the base time exactly, also where a float cannot hold it.
  c.MinRandomFactor = c.MaxRandomFactor = 1;
  c.BaseReachableTime = seconds(30) + std::chrono::nanoseconds(1);
  // Storing a configuration discards the computed time, so the new base applies without the clock
  // moving.
  st.SetConfig(c);
  EXPECT_EQ(st.ReachableTime(), seconds(30) + std::chrono::nanoseconds(1)) << "drawn at once";
  // A product beyond the 64-bit range saturates.
  c.BaseReachableTime = Duration(std::numeric_limits<int64_t>::max() / 2);
  // Half the maximum times 4 is twice what 64 bits can hold, so the result must be clamped rather
  // than wrap round to a negative time.
  c.MinRandomFactor = c.MaxRandomFactor = 4;
  st.SetConfig(c);
  EXPECT_EQ(st.ReachableTime(), Duration(std::numeric_limits<int64_t>::max()));
}

TEST(NeighborStateTest, Names) {
  EXPECT_EQ(String(NeighborState::Unreachable), "Unreachable");
  // Eight is one past the last state; a value without a name is printed as its number.
  EXPECT_EQ(String(static_cast<NeighborState>(8)), "NeighborState(8)");
}

// Upper-level confirmations and packets from many threads on the real clock (run under TSan).
TEST(NeighborConcurrencyTest, ConfirmationsAndPacketsRace) {
  std::shared_ptr<Clock> clock(NewStdClock());
  auto res = std::make_shared<FakeResolver>(clock.get());
  auto nic = std::make_shared<FakeNIC>();
  NUDConfigurations c = DefaultNUDConfigurations();
  // No random source is passed, so the reachable time varies, between 15 and 45 s with the default
  // factors.
  auto nud = std::make_shared<NUDState>(clock, c);
  neighborCache cache(std::make_shared<NeighborContext>(NeighborContext{1, nic, res, nud}));
  cache.handleProbe(kAddr, kM1);
  auto e = cache.getOrCreateEntry(kAddr);
  e->handleUpperLevelConfirmation();  // Reachable
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; t++) {
    // `t` is captured by value because the loop changes it while threads run; the rest is shared
    // by reference and outlives them, as they are joined below.
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; i++) {
        if (t % 2 == 0) {
          e->handleUpperLevelConfirmation();
        } else {
          auto [en, q, err] = cache.entry(kAddr, kLocal, nullptr);
          // The entry has a link address throughout, so each lookup succeeds at once: threads 1
          // and 3 with 2000 rounds each make the 4000 expected below.
          if (!err) ok++;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 4000);
  // This relies on the run ending well within the shortest reachable time of 15 s; otherwise the
  // timer could make the entry stale.
  EXPECT_EQ(e->Copy().State, NeighborState::Reachable);
  cache.clear();
}

}  // namespace
}  // namespace pkg::tcpip::stack
