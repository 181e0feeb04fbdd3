/*
 * Exercises duplicate address detection on a fake clock, so that seconds of probing take no real
 * time and send times can be compared exactly. The fixture hands the DAD object a Prober as its
 * protocol: the probes end up in the Prober's vectors, and the result in the vector given to
 * Check. A test calls Init, starts a check, moves the clock and then compares both. Methods with
 * the Locked suffix are called with mu_ held, and mu_ is released again before the clock moves.
 */
#include "pkg/tcpip/network/internal/ip/dad.h"

#include <gtest/gtest.h>

#include <vector>

#include "pkg/sync/mutex.h"

namespace pkg::tcpip::network::internal::ip {
namespace {

using namespace std::chrono_literals;

struct Prober : DADProtocol {
  explicit Prober(FakeClock* c) : clock(c) {}
  Error SendDADMessage(const Address&, std::span<const uint8_t> nonce) override {
    sent_at.push_back(clock->NowMonotonic());
    nonces.emplace_back(nonce.begin(), nonce.end());
    // The probe is recorded before this test, so a failing probe counts as sent too. The size is
    // at least 1 here, which is why fail_on = 0 means that no probe fails.
    if (fail_on == static_cast<int>(sent_at.size())) return tcpip::ErrNoBufferSpace;
    return {};
  }
  FakeClock* clock;
  std::vector<MonotonicTime> sent_at;
  std::vector<std::vector<uint8_t>> nonces;
  int fail_on = 0;  // 1-based probe that fails
};

class DADTest : public ::testing::Test {
 protected:
  void Init(uint8_t transmits, Duration interval, uint8_t nonce = 0, uint8_t extend = 0) {
    dad_.Init(&mu_, {transmits, interval},
              {.Clock = &clock_,
               .NonceSize = nonce,
               .ExtendDADTransmits = extend,
               .Protocol = &prober_,
               .NICID = 1});
  }
  // The callback keeps the raw pointer, so the vector must live until the check has reported.
  DADCheckAddressDisposition Check(std::vector<DADResult>* out) {
    mu_.Lock();
    auto d =
        dad_.CheckDuplicateAddressLocked(addr_, [out](const DADResult& r) { out->push_back(r); });
    mu_.Unlock();
    return d;
  }
  int64_t Ms(MonotonicTime t) { return t.Nanoseconds() / 1000000; }

  FakeClock clock_;
  sync::Mutex mu_;
  Prober prober_{&clock_};
  // Declared after the clock, mutex and prober it points to, so it is destroyed before them.
  DAD dad_;
  Address addr_ = AddrFrom4({192, 0, 2, 7});
};

TEST_F(DADTest, ZeroTransmitsDisables) {
  Init(0, 1s);
  std::vector<DADResult> got;
  EXPECT_EQ(Check(&got), DADCheckAddressDisposition::kDisabled);
  // Ten intervals pass, so a timer started in spite of the disabled state would show up as a probe
  // or a result.
  clock_.Advance(10s);
  EXPECT_TRUE(prober_.sent_at.empty());
  EXPECT_TRUE(got.empty());
}

TEST_F(DADTest, OneProbeThenSuccessForEveryWaiter) {
  Init(1, 1s);
  std::vector<DADResult> a, b;
  EXPECT_EQ(Check(&a), DADCheckAddressDisposition::kStarting);
  // The first probe is not sent inside the check call but by a job due at once, which needs this
  // run of the clock.
  clock_.RunDue();
  ASSERT_EQ(prober_.sent_at.size(), 1u);
  EXPECT_EQ(Ms(prober_.sent_at[0]), 0);
  clock_.Advance(500ms);
  EXPECT_EQ(Check(&b), DADCheckAddressDisposition::kAlreadyRunning);
  EXPECT_TRUE(a.empty());
  // The clock reaches 1000 ms, one interval after the only probe. The second waiter joined at 500
  // ms and gets the same result after only half an interval.
  clock_.Advance(500ms);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].kind, DADResult::Kind::kSucceeded);
  EXPECT_EQ(b[0].kind, DADResult::Kind::kSucceeded);
  EXPECT_EQ(prober_.sent_at.size(), 1u);
  // A new check starts afresh.
  std::vector<DADResult> c;
  EXPECT_EQ(Check(&c), DADCheckAddressDisposition::kStarting);
}

TEST_F(DADTest, ShortIntervalsBecomeOneSecond) {
  struct Case {
    Duration in;
    // Anything under 1 ms is replaced by 1000 ms; 1 ms itself is the smallest value kept.
    int64_t want_ms;
  } cases[] = {{0ms, 1000}, {999us, 1000}, {1ms, 1}, {250ms, 250}};
  for (auto c : cases) {
    SCOPED_TRACE(c.want_ms);
    EXPECT_EQ((DADConfigurations{1, c.in}.Validated().RetransmitTimer),
              std::chrono::duration_cast<Duration>(std::chrono::milliseconds(c.want_ms)));
  }
  // Init must apply the same correction: probes go out at 0 and 1000 ms, not 999 us apart.
  Init(2, 999us);
  std::vector<DADResult> got;
  Check(&got);
  clock_.Advance(3s);
  ASSERT_EQ(prober_.sent_at.size(), 2u);
  EXPECT_EQ(Ms(prober_.sent_at[1]) - Ms(prober_.sent_at[0]), 1000);
}

TEST_F(DADTest, StopBetweenProbesReportsOnceAndSendsNoMore) {
  Init(3, 1s);
  std::vector<DADResult> got;
  Check(&got);
  clock_.RunDue();
  // Probes have gone out at 0 s and 1 s; the third would be due at 2 s.
  clock_.Advance(1s);
  ASSERT_EQ(prober_.sent_at.size(), 2u);
  mu_.Lock();
  // The explicit length 6 keeps the zero bytes, at which a plain C string would end.
  dad_.StopLocked(addr_,
                  DADResult::DupAddrDetected(LinkAddress(std::string("\x02\0\0\0\0\x01", 6))));
  dad_.StopLocked(addr_, DADResult::Aborted());  // no state: nothing
  mu_.Unlock();
  clock_.Advance(5s);
  EXPECT_EQ(prober_.sent_at.size(), 2u);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, DADResult::Kind::kDupAddrDetected);
  EXPECT_EQ(got[0].HolderLinkAddress.Len(), 6u);
}

TEST_F(DADTest, SendErrorEndsTheCheckAtOnce) {
  Init(3, 1s);
  prober_.fail_on = 2;
  std::vector<DADResult> got;
  Check(&got);
  // Covers both the probe due at once and the failing one at 1 s, whose error is reported without
  // waiting for another interval.
  clock_.Advance(1s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, DADResult::Kind::kError);
  EXPECT_EQ(got[0].Err, tcpip::ErrNoBufferSpace);
  clock_.Advance(5s);
  EXPECT_EQ(prober_.sent_at.size(), 2u);
}

TEST_F(DADTest, MatchingNonceExtendsOnce) {
  Init(1, 1s, /*nonce=*/6, /*extend=*/3);
  std::vector<DADResult> got;
  Check(&got);
  mu_.Lock();
  EXPECT_EQ(dad_.ExtendIfNonceEqualLocked(addr_, std::vector<uint8_t>(6, 0)),
            ExtendIfNonceEqualLockedDisposition::NonceMismatch)
      << "no probe sent yet";
  mu_.Unlock();
  clock_.RunDue();
  ASSERT_EQ(prober_.nonces.size(), 1u);
  ASSERT_EQ(prober_.nonces[0].size(), 6u);
  mu_.Lock();
  std::vector<uint8_t> wrong = prober_.nonces[0];
  wrong[0] ^= 1;
  EXPECT_EQ(dad_.ExtendIfNonceEqualLocked(addr_, wrong),
            ExtendIfNonceEqualLockedDisposition::NonceMismatch);
  EXPECT_EQ(dad_.ExtendIfNonceEqualLocked(addr_, prober_.nonces[0]),
            ExtendIfNonceEqualLockedDisposition::NonceMatchedExtended);
  // A repeated match must not add another three probes: the total checked below is 1 + 3 = 4, not
  // 7.
  EXPECT_EQ(dad_.ExtendIfNonceEqualLocked(addr_, prober_.nonces[0]),
            ExtendIfNonceEqualLockedDisposition::ExtensionAlreadyRequested);
  EXPECT_EQ(dad_.ExtendIfNonceEqualLocked(AddrFrom4({192, 0, 2, 8}), prober_.nonces[0]),
            ExtendIfNonceEqualLockedDisposition::NoDADState);
  mu_.Unlock();
  clock_.Advance(1s);
  EXPECT_TRUE(got.empty()) << "extended instead of succeeding";
  // The extra probes go out at 1, 2 and 3 s, and success follows one interval after the last, at 4
  // s.
  clock_.Advance(3s);
  ASSERT_EQ(prober_.sent_at.size(), 4u);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, DADResult::Kind::kSucceeded);
  EXPECT_NE(prober_.nonces[1], prober_.nonces[2]) << "every probe has a fresh nonce";
}

TEST(DADDeathTest, Faults) {
  FakeClock clock;
  sync::Mutex mu;
  // The statement runs in a child process, so its fatal exit leaves this test running.
  EXPECT_DEATH(
      {
        DAD d;
        d.Init(&mu, {}, {.Clock = &clock});
        d.Init(&mu, {}, {.Clock = &clock});
      },
      "attempted to initialize DAD state twice");
  EXPECT_DEATH(
      {
        DAD d;
        d.Init(&mu, {}, {.Clock = &clock, .NonceSize = 6});
      },
      "given a non-zero value for NonceSize \\(6\\) but zero for ExtendDADTransmits");
}

}  // namespace
}  // namespace pkg::tcpip::network::internal::ip
