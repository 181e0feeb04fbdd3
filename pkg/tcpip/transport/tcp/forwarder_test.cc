#include "pkg/tcpip/transport/tcp/forwarder.h"

#include <gtest/gtest.h>

// g++ 12 reports copies of the packet specs (vectors built from braced lists) as dangling
// pointers at -O2; a known false positive.
#pragma GCC diagnostic ignored "-Wdangling-pointer"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tcpip/transport/tcp/endpoint.h"
#include "pkg/tcpip/transport/tcp/tcp_harness_test_util.h"
#include "pkg/tcpip/transport/tcp/tcp_test_util.h"

namespace pkg::tcpip::transport::tcp {
namespace {

using testing::Eventually;
using testing::Frame;
using testing::Host;
using testing::TCPPacketBytes;
using testing::TCPPacketSpec;
using tests::support::Scaled;
using EndpointResult = ForwarderRequest::EndpointResult;

int ProcessThreads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// What the `done` callbacks of a test's handshakes report. The callbacks share it with the test,
// so that one that runs after a failed test has returned (on a forwarder task, or on a processor
// as the stack closes) still finds it alive.
class Outcomes {
 public:
  explicit Outcomes(size_t n = 1) : s_(std::make_shared<State>(n)) {}

  // A `done` for handshake `i`: completes `r` when one is given, then records the result and the
  // task it ran on.
  std::function<void(EndpointResult)> Done(size_t i, ForwarderRequestPtr r = nullptr) const {
    return [s = s_, i, r](EndpointResult res) {
      if (r != nullptr) r->Complete(false);
      std::lock_guard l(s->mu);
      s->got.at(i) = std::move(res);
      s->on.at(i) = std::this_thread::get_id();
      s->calls++;
      s->cv.notify_all();
    };
  }
  // Waits (real time) until handshake `i` has ended.
  bool Wait(size_t i = 0) const {
    std::unique_lock l(s_->mu);
    return s_->cv.wait_for(l, Scaled(std::chrono::seconds(5)),
                           [&] { return s_->got.at(i).has_value(); });
  }
  std::optional<EndpointResult> Got(size_t i = 0) const {
    std::lock_guard l(s_->mu);
    return s_->got.at(i);
  }
  std::thread::id On(size_t i = 0) const {
    std::lock_guard l(s_->mu);
    return s_->on.at(i);
  }
  // How many times any `done` ran.
  int Calls() const {
    std::lock_guard l(s_->mu);
    return s_->calls;
  }

 private:
  struct State {
    explicit State(size_t n) : got(n), on(n) {}
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<EndpointResult>> got;
    std::vector<std::thread::id> on;
    int calls = 0;
  };
  std::shared_ptr<State> s_;
};

// An executor for the ends of handshakes that keeps the jobs it is handed until the test runs
// them, and notes the task that handed each. When it goes it runs what it still keeps and refuses
// what comes later (a forwarder task then takes that), so that a test that stops early leaves no
// handshake waiting on it and no callback pointing into a finished test.
class HeldJobs {
 public:
  HeldJobs() = default;
  ~HeldJobs() { Close(); }
  HeldJobs(const HeldJobs&) = delete;
  HeldJobs& operator=(const HeldJobs&) = delete;

  ForwarderRequest::Executor Executor() const {
    return [s = s_](std::function<void()>& j) {
      std::lock_guard l(s->mu);
      if (s->closed) return false;
      s->jobs.push_back(std::move(j));
      s->posters.push_back(std::this_thread::get_id());
      return true;
    };
  }
  size_t Pending() const {
    std::lock_guard l(s_->mu);
    return s_->jobs.size();
  }
  // Runs the jobs kept so far on the calling task; returns how many ran.
  size_t RunPending() {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard l(s_->mu);
      run.swap(s_->jobs);
    }
    for (auto& j : run) j();
    return run.size();
  }
  // The tasks that handed the jobs over, in order.
  std::vector<std::thread::id> Posters() const {
    std::lock_guard l(s_->mu);
    return s_->posters;
  }
  void Close() {
    {
      std::lock_guard l(s_->mu);
      s_->closed = true;
    }
    RunPending();
  }

 private:
  struct State {
    std::mutex mu;
    bool closed = false;
    std::vector<std::function<void()>> jobs;
    std::vector<std::thread::id> posters;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// A stack whose TCP default handler is a forwarder; requests the handler keeps are stored.
class ForwarderTest : public ::testing::Test {
 protected:
  void Start(int maxInFlight, Forwarder::Handler h = nullptr, int workers = 2) {
    if (!h) {
      h = [this](ForwarderRequestPtr r) {
        std::lock_guard l(mu_);
        handled_++;
        kept_.push_back(std::move(r));
        cv_.notify_all();
      };
    }
    fwd_ = NewForwarder(host_.s.get(), 0, maxInFlight, std::move(h), workers);
    host_.s->SetTransportProtocolHandler(6, fwd_->HandlerFunc());
  }
  ~ForwarderTest() override {
    {
      std::lock_guard l(mu_);
      kept_.clear();
    }
    host_.s->SetTransportProtocolHandler(6, nullptr);
    fwd_.reset();
  }

  static TCPPacketSpec Syn(uint16_t srcPort = 40000, uint32_t seq = 1000) {
    TCPPacketSpec s;
    s.srcPort = srcPort;
    s.seq = seq;
    return s;
  }
  void Deliver(const TCPPacketSpec& s) { host_.link->Deliver(TCPPacketBytes(s)); }
  bool WaitHandled(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, Scaled(std::chrono::seconds(5)), [&] { return handled_ >= n; });
  }
  int Handled() {
    std::lock_guard l(mu_);
    return handled_;
  }
  ForwarderRequestPtr Kept(size_t i) {
    std::lock_guard l(mu_);
    return kept_.at(i);
  }
  void Drop(size_t i) {
    std::lock_guard l(mu_);
    kept_.at(i).reset();
  }
  std::vector<Frame> WithFlags(uint8_t flags) {
    std::vector<Frame> out;
    for (auto& f : host_.Sent()) {
      if (f.flags == flags) out.push_back(f);
    }
    return out;
  }
  // The guest's ACK of the SYN-ACK sent to its port `port`, when one was sent.
  std::optional<TCPPacketSpec> AckOfSynAck(uint16_t port) {
    for (const Frame& f : WithFlags(header::TCPFlagSyn | header::TCPFlagAck)) {
      if (f.dstPort != port) continue;
      TCPPacketSpec ack = Syn(f.dstPort, f.ack);
      ack.flags = header::TCPFlagAck;
      ack.ack = f.seq + 1;
      return ack;
    }
    return std::nullopt;
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // Endpoints made by the forwarder notify it until the stack has closed them.
  waiter::Queue wq_;
  Host host_{clock_, AddrFrom4({192, 0, 2, 1})};
  std::unique_ptr<Forwarder> fwd_;
  std::mutex mu_;
  std::condition_variable cv_;
  int handled_ = 0;
  std::vector<ForwarderRequestPtr> kept_;
};

TEST_F(ForwarderTest, NotTakenSegments) {
  Start(10);
  struct Case {
    std::string name;
    TCPPacketSpec spec;
    bool wantReset;
    uint32_t wantResetSeq;
  } cases[] = {
      {"SYN with a wrong checksum",
       [] {
         auto s = Syn();
         s.corruptChecksum = true;
         return s;
       }(),
       false, 0},
      {"SYN-ACK",
       [] {
         auto s = Syn();
         s.flags |= header::TCPFlagAck;
         s.ack = 777;
         return s;
       }(),
       true, 777},
      {"bare ACK",
       [] {
         auto s = Syn();
         s.flags = header::TCPFlagAck;
         s.ack = 555;
         return s;
       }(),
       true, 555},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.ClearSent();
    stack::PacketBuffer* pkt = testing::ParsedTCPPacket(c.spec);
    ASSERT_NE(pkt, nullptr);
    EXPECT_FALSE(fwd_->HandlePacket(testing::IDOf(c.spec), pkt));
    pkt->DecRef();
    Deliver(c.spec);  // through the stack: the protocol answers what the forwarder left
    auto rsts = WithFlags(header::TCPFlagRst);
    if (c.wantReset) {
      ASSERT_EQ(rsts.size(), 1u);
      EXPECT_EQ(rsts[0].seq, c.wantResetSeq);
    } else {
      EXPECT_TRUE(host_.Sent().empty());
    }
    EXPECT_EQ(fwd_->InFlight(), 0u);
  }
  EXPECT_EQ(Handled(), 0);
}

TEST_F(ForwarderTest, SynCarryingResetOrFinIsDroppedWithoutARequest) {
  Start(10);
  struct Case {
    std::string name;
    uint8_t flags;
    size_t payload;
  } cases[] = {
      {"SYN RST", header::TCPFlagSyn | header::TCPFlagRst, 0},
      {"SYN FIN", header::TCPFlagSyn | header::TCPFlagFin, 0},
      {"SYN FIN with data", header::TCPFlagSyn | header::TCPFlagFin | header::TCPFlagPsh, 20},
      {"SYN RST FIN", header::TCPFlagSyn | header::TCPFlagRst | header::TCPFlagFin, 0},
  };
  uint16_t port = 41000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.ClearSent();
    auto spec = Syn(port++);
    spec.flags = c.flags;
    spec.payload.assign(c.payload, 'x');
    stack::PacketBuffer* pkt = testing::ParsedTCPPacket(spec);
    ASSERT_NE(pkt, nullptr);
    // Taken, so that the protocol does not answer it either, and dropped.
    EXPECT_TRUE(fwd_->HandlePacket(testing::IDOf(spec), pkt));
    pkt->DecRef();
    Deliver(spec);
    EXPECT_EQ(fwd_->InFlight(), 0u);
    // A plain SYN behind it is the only one the handler sees.
    Deliver(Syn(port++));
    ASSERT_TRUE(WaitHandled(1));
    EXPECT_EQ(Kept(0)->ID().RemotePort, port - 1);
    EXPECT_TRUE(host_.Sent().empty());
    {
      std::lock_guard l(mu_);
      kept_.clear();
      handled_ = 0;
    }
  }
}

TEST_F(ForwarderTest, RetransmittedSynDuringSlowDialStartsTheHandlerOnce) {
  Start(10);
  for (int i = 0; i < 4; i++) Deliver(Syn());
  ASSERT_TRUE(WaitHandled(1));
  EXPECT_EQ(fwd_->InFlight(), 1u);
  EXPECT_EQ(Handled(), 1);
  EXPECT_TRUE(host_.Sent().empty());  // absorbed without answer
  auto r = Kept(0);
  EXPECT_EQ(r->ID(), testing::IDOf(Syn()));
  ASSERT_NE(r->Pkt(), nullptr);
}

TEST_F(ForwarderTest, InFlightLimitAbsorbsThenAdmitsAfterComplete) {
  Start(2);
  Deliver(Syn(40001));
  Deliver(Syn(40002));
  ASSERT_TRUE(WaitHandled(2));
  Deliver(Syn(40003));
  EXPECT_EQ(fwd_->InFlight(), 2u);
  EXPECT_TRUE(host_.Sent().empty());
  Kept(0)->Complete(false);
  EXPECT_TRUE(host_.Sent().empty());  // no reset: the guest retransmits
  Deliver(Syn(40003));
  ASSERT_TRUE(WaitHandled(3));
  EXPECT_EQ(Kept(2)->ID().RemotePort, 40003);
}

TEST_F(ForwarderTest, CompleteWithResetAndUseAfterComplete) {
  Start(10);
  Deliver(Syn(40000, 5000));
  ASSERT_TRUE(WaitHandled(1));
  auto r = Kept(0);
  r->Complete(true);
  auto rsts = WithFlags(header::TCPFlagRst | header::TCPFlagAck);
  ASSERT_EQ(rsts.size(), 1u);
  EXPECT_EQ(rsts[0].seq, 0u);
  EXPECT_EQ(rsts[0].ack, 5001u);
  EXPECT_EQ(rsts[0].src, AddrFrom4({192, 0, 2, 1}));
  EXPECT_EQ(rsts[0].srcPort, 80);
  waiter::Queue wq;
  auto ep = r->CreateEndpoint(&wq);
  ASSERT_FALSE(ep.has_value());
  EXPECT_EQ(ep.error(), ErrInvalidEndpointState);
  EXPECT_DEATH(r->Complete(false), "Completing already completed forwarder request");
}

TEST_F(ForwarderTest, RequestsNotCompletedByTheirHandlerCompleteThemselves) {
  // Shared with the handler, which runs on a forwarder task (also after a failed test returned).
  auto calls = std::make_shared<std::atomic<int>>(0);
  Start(1, [calls](ForwarderRequestPtr r) {
    // The first handler drops its request, the second throws with it in hand.
    if (calls->fetch_add(1) == 1) throw std::runtime_error("dial exploded");
    (void)r;
  });
  Deliver(Syn(40000));
  ASSERT_TRUE(Eventually([&] { return calls->load() == 1 && fwd_->InFlight() == 0; }));
  // The single slot is free again, and the 4-tuple takes a new request.
  Deliver(Syn(40000));
  ASSERT_TRUE(Eventually([&] { return calls->load() == 2 && fwd_->InFlight() == 0; }));
  Deliver(Syn(40000));
  ASSERT_TRUE(Eventually([&] { return calls->load() == 3; }));
  EXPECT_TRUE(WithFlags(header::TCPFlagRst | header::TCPFlagAck).empty());
}

TEST_F(ForwarderTest, AsyncEndpointAfterTheGuestsAck) {
  Start(10);
  auto syn = Syn(40000, 9000);
  // MSS 1460, NOP + window scale 3, SACK permitted, timestamps (TSVal 0x01020304).
  syn.options = {2, 4, 0x05, 0xb4, 1, 3, 3, 3, 4, 2, 8, 10, 1, 2, 3, 4, 0, 0, 0, 0};
  Deliver(syn);
  ASSERT_TRUE(WaitHandled(1));
  Outcomes out;
  auto r = Kept(0);
  r->CreateEndpointAsync(&wq_, out.Done(0, r));
  Drop(0);
  r.reset();
  ASSERT_TRUE(host_.WaitSent(1));
  Frame synAck = host_.Sent()[0];
  ASSERT_EQ(synAck.flags, header::TCPFlagSyn | header::TCPFlagAck);
  EXPECT_EQ(synAck.ack, 9001u);
  const header::TCPSynOptions o = header::ParseSynOptions(synAck.options, true);
  EXPECT_GE(o.WS, 0);  // offered because the guest offered it
  EXPECT_TRUE(o.TS);
  EXPECT_EQ(o.TSEcr, 0x01020304u);
  EXPECT_FALSE(o.SACKPermitted);  // SACK is off for the protocol
  TCPPacketSpec ack = Syn(40000, 9001);
  ack.flags = header::TCPFlagAck;
  ack.ack = synAck.seq + 1;
  ack.options = {1,
                 1,
                 8,
                 10,
                 1,
                 2,
                 3,
                 5,
                 static_cast<uint8_t>(o.TSVal >> 24),
                 static_cast<uint8_t>(o.TSVal >> 16),
                 static_cast<uint8_t>(o.TSVal >> 8),
                 static_cast<uint8_t>(o.TSVal)};
  Deliver(ack);
  ASSERT_TRUE(out.Wait());
  const EndpointResult got = *out.Got();
  ASSERT_TRUE(got.has_value()) << got.error().String();
  auto ep = *got;
  EXPECT_EQ(out.Calls(), 1);
  EXPECT_EQ(ep->EndpointState(), EndpointState::StateEstablished);
  EXPECT_EQ(ep->ops.GetReceiveBufferSize(), 1 << 20);
  EXPECT_EQ(fwd_->InFlight(), 0u);
  ep->Close();
}

// A half-open request keeps a record, not an endpoint, until the guest's ACK: the SYN-ACK
// offers what the SYN asked for, a SYN again draws the same SYN-ACK again, an ACK of something
// else draws a reset and leaves the request waiting, and the ACK that carries data makes an
// established endpoint that holds the data.
TEST_F(ForwarderTest, EndpointOnAckIsMadeByTheGuestsAck) {
  Start(10);
  auto syn = Syn(40000, 9000);
  // MSS 1460, NOP + window scale 3, SACK permitted, timestamps (TSVal 0x01020304).
  syn.options = {2, 4, 0x05, 0xb4, 1, 3, 3, 3, 4, 2, 8, 10, 1, 2, 3, 4, 0, 0, 0, 0};
  Deliver(syn);
  ASSERT_TRUE(WaitHandled(1));
  Outcomes out;
  auto r = Kept(0);
  r->CreateEndpointOnAck(&wq_, out.Done(0, r));
  Drop(0);
  r.reset();
  ASSERT_TRUE(host_.WaitSent(1));
  const Frame synAck = host_.Sent()[0];
  ASSERT_EQ(synAck.flags, header::TCPFlagSyn | header::TCPFlagAck);
  EXPECT_EQ(synAck.ack, 9001u);
  const header::TCPSynOptions o = header::ParseSynOptions(synAck.options, true);
  EXPECT_GE(o.WS, 0);
  EXPECT_TRUE(o.TS);
  EXPECT_EQ(o.TSEcr, 0x01020304u);
  EXPECT_FALSE(o.SACKPermitted);  // SACK is off for the protocol
  EXPECT_EQ(fwd_->InFlight(), 1u);

  Deliver(syn);  // the SYN again: the same SYN-ACK again, no second request
  ASSERT_TRUE(host_.WaitSent(2));
  EXPECT_EQ(host_.Sent()[1].flags, header::TCPFlagSyn | header::TCPFlagAck);
  EXPECT_EQ(host_.Sent()[1].seq, synAck.seq);
  EXPECT_EQ(Handled(), 1);

  auto ackWith = [&](uint32_t ackNum) {
    TCPPacketSpec a = Syn(40000, 9001);
    a.flags = header::TCPFlagAck | header::TCPFlagPsh;
    a.ack = ackNum;
    a.options = {1,
                 1,
                 8,
                 10,
                 1,
                 2,
                 3,
                 5,
                 static_cast<uint8_t>(o.TSVal >> 24),
                 static_cast<uint8_t>(o.TSVal >> 16),
                 static_cast<uint8_t>(o.TSVal >> 8),
                 static_cast<uint8_t>(o.TSVal)};
    a.payload = {'h', 'i'};
    return a;
  };
  Deliver(ackWith(synAck.seq + 7));  // acknowledges nothing that was sent
  ASSERT_TRUE(host_.WaitSent(3));
  EXPECT_EQ(host_.Sent()[2].flags & header::TCPFlagRst, header::TCPFlagRst);
  EXPECT_EQ(host_.Sent()[2].seq, synAck.seq + 7);
  EXPECT_FALSE(out.Got().has_value());

  Deliver(ackWith(synAck.seq + 1));
  ASSERT_TRUE(out.Wait());
  const EndpointResult got = *out.Got();
  ASSERT_TRUE(got.has_value()) << got.error().String();
  auto ep = *got;
  EXPECT_EQ(out.Calls(), 1);
  EXPECT_EQ(ep->EndpointState(), EndpointState::StateEstablished);
  EXPECT_EQ(fwd_->InFlight(), 0u);
  // The ACK's two bytes are the endpoint's to read, and acknowledged.
  ASSERT_TRUE(Eventually([&] { return ep->Readiness(waiter::ReadableMask) != 0; }));
  ASSERT_TRUE(Eventually([&] {
    clock_->Advance(std::chrono::milliseconds(50));  // a delayed ACK's timer
    for (auto& f : host_.Sent()) {
      if (f.flags == header::TCPFlagAck && f.ack == 9003u) return true;
    }
    return false;
  }));
  ep->Close();
}

// How a half-open request ends without an endpoint: the guest's reset (in its window), 127 s
// without an ACK (with the SYN-ACK sent seven times, as a handshake sends it), the forwarder
// going first.
TEST_F(ForwarderTest, EndpointOnAckEndsWithoutAnEndpoint) {
  enum class How { kReset, kTimeout, kForwarderGone };
  for (How how : {How::kReset, How::kTimeout, How::kForwarderGone}) {
    SCOPED_TRACE(static_cast<int>(how));
    if (fwd_ != nullptr) {
      host_.s->SetTransportProtocolHandler(6, nullptr);
      fwd_.reset();
    }
    {
      std::lock_guard l(mu_);
      kept_.clear();
      handled_ = 0;
    }
    const size_t sentBefore = host_.Sent().size();
    const uint16_t port = static_cast<uint16_t>(41000 + static_cast<int>(how));
    Start(10);
    Deliver(Syn(port, 9000));
    ASSERT_TRUE(WaitHandled(1));
    Outcomes out;
    Kept(0)->CreateEndpointOnAck(&wq_, out.Done(0));
    // The error it ended with (kNoError for an endpoint).
    auto err = [&] {
      const std::optional<EndpointResult> got = out.Got();
      return !got.has_value() || got->has_value() ? kNoError : got->error();
    };
    ASSERT_TRUE(host_.WaitSent(static_cast<int>(sentBefore) + 1));
    switch (how) {
      case How::kReset: {
        TCPPacketSpec rst = Syn(port, 9001);
        rst.flags = header::TCPFlagRst;
        Deliver(rst);
        ASSERT_TRUE(out.Wait());
        EXPECT_EQ(err(), ErrConnectionRefused);
        break;
      }
      case How::kTimeout: {
        for (int s = 0; s < 125; s++) clock_->Advance(std::chrono::seconds(1));
        EXPECT_FALSE(out.Got().has_value());
        for (int s = 0; s < 4; s++) clock_->Advance(std::chrono::seconds(1));
        ASSERT_TRUE(out.Wait());
        EXPECT_EQ(err(), ErrTimeout);
        size_t synAcks = 0;
        const auto sent = host_.Sent();
        for (size_t i = sentBefore; i < sent.size(); i++) {
          if (sent[i].flags == (header::TCPFlagSyn | header::TCPFlagAck)) synAcks++;
        }
        EXPECT_EQ(synAcks, 7u);
        break;
      }
      case How::kForwarderGone:
        host_.s->SetTransportProtocolHandler(6, nullptr);
        fwd_.reset();
        ASSERT_TRUE(out.Wait());
        EXPECT_EQ(err(), ErrConnectionAborted);
        break;
    }
    EXPECT_FALSE(out.Got()->has_value());
    EXPECT_EQ(out.Calls(), 1);
    Drop(0);
  }
}

TEST_F(ForwarderTest, AsyncHandshakeWithoutAckTimesOutAt127Seconds) {
  Start(10);
  Deliver(Syn(40000, 9000));
  ASSERT_TRUE(WaitHandled(1));
  Outcomes out;
  Kept(0)->CreateEndpointAsync(&wq_, out.Done(0));
  ASSERT_TRUE(host_.WaitSent(1));
  for (int s = 0; s < 126; s++) clock_->Advance(std::chrono::seconds(1));
  EXPECT_FALSE(out.Got().has_value());
  clock_->Advance(std::chrono::seconds(2));
  ASSERT_TRUE(out.Wait());
  ASSERT_FALSE(out.Got()->has_value());
  EXPECT_EQ(out.Got()->error(), ErrTimeout);
  EXPECT_EQ(WithFlags(header::TCPFlagSyn | header::TCPFlagAck).size(), 7u);
}

// A handshake the guest resets fails, and its request still names the endpoint that used the
// caller's queue, so that the queue's owner can keep the queue while that endpoint lives.
TEST_F(ForwarderTest, FailedAsyncHandshakeNamesItsEndpoint) {
  Start(10);
  Deliver(Syn(40000, 9000));
  ASSERT_TRUE(WaitHandled(1));
  auto r = Kept(0);
  EXPECT_TRUE(r->HandshakeEndpoint().expired());  // none started yet
  // Shared with `done`, which may run after a failed test has returned.
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Error> err;
    std::shared_ptr<endpoint> named;
  };
  auto seen = std::make_shared<Seen>();
  r->CreateEndpointAsync(&wq_, [seen, r](EndpointResult res) {
    std::shared_ptr<endpoint> ep = r->HandshakeEndpoint().lock();
    r->Complete(false);
    std::lock_guard l(seen->m);
    seen->named = std::move(ep);
    seen->err = res ? kNoError : res.error();
    seen->cv.notify_all();
  });
  Drop(0);
  ASSERT_TRUE(host_.WaitSent(1));
  {
    std::shared_ptr<endpoint> ep = r->HandshakeEndpoint().lock();
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(ep->waiterQueue(), &wq_);
  }
  r.reset();
  TCPPacketSpec rst = Syn(40000, 9001);
  rst.flags = header::TCPFlagRst;
  rst.options.clear();
  Deliver(rst);
  std::unique_lock l(seen->m);
  ASSERT_TRUE(
      seen->cv.wait_for(l, Scaled(std::chrono::seconds(5)), [&] { return seen->err.has_value(); }));
  EXPECT_EQ(*seen->err, ErrConnectionRefused);
  ASSERT_NE(seen->named, nullptr);
  EXPECT_EQ(seen->named->waiterQueue(), &wq_);
}

TEST_F(ForwarderTest, ManyPendingHandshakesHoldNoTaskEach) {
  constexpr int kRequests = 300;
  auto started = std::make_shared<std::atomic<int>>(0);
  Start(
      65535,
      [this, started](ForwarderRequestPtr r) {
        r->CreateEndpointAsync(&wq_, [r](EndpointResult) {});
        (*started)++;
      },
      /*workers=*/2);
  const int threadsBefore = ProcessThreads();
  for (int i = 0; i < kRequests; i++) Deliver(Syn(static_cast<uint16_t>(20000 + i)));
  ASSERT_TRUE(Eventually([&] { return started->load() == kRequests; }));
  ASSERT_TRUE(host_.WaitSent(kRequests));
  EXPECT_EQ(fwd_->InFlight(), static_cast<size_t>(kRequests));
  EXPECT_LT(ProcessThreads(), threadsBefore + 10);
  // Every handshake gives up at 127 s; each request then completes itself.
  clock_->Advance(std::chrono::seconds(130));
  EXPECT_TRUE(Eventually([&] { return fwd_->InFlight() == 0; }));
}

// With the inline handler the request reaches the handler before the delivery returns, on the
// delivering task; a handshake given an executor ends through it, and one whose executor refuses
// ends on a forwarder task all the same.
// A guest on the same host answers the SYN-ACK while the task that sent it still holds the new
// endpoint: that task processes the answer itself as it lets go, so the handshake's end reaches
// the executor from the task that called CreateEndpointAsync (no processor in between), and a
// FIN right behind the ACK is not lost.
TEST_F(ForwarderTest, AnswerToTheSynAckDuringItsSendIsServedByTheSendingTask) {
  struct Case {
    const char* what;
    bool fin;
    EndpointState want;
  };
  const Case cases[] = {
      {"ack", false, EndpointState::StateEstablished},
      {"ack, then fin", true, EndpointState::StateCloseWait},
  };
  // While a SYN-ACK is being written, another thread delivers the answer and returns. Installed
  // once, before any packet: the link writes from other tasks too, and until the stack is gone,
  // so what it uses is shared with it.
  struct Guest {
    std::atomic<bool> fin{false};
    std::atomic<int> answered{0};
  };
  auto guest = std::make_shared<Guest>();
  auto send = host_.link->onWrite;
  host_.link->onWrite = [this, guest, send](std::vector<uint8_t> b) {
    const Frame f = Frame::Decode(b, MonotonicTime());
    send(std::move(b));
    if (f.flags != (header::TCPFlagSyn | header::TCPFlagAck)) return;
    guest->answered++;
    std::thread answer([this, guest, f] {
      TCPPacketSpec ack = Syn(f.dstPort, f.ack);
      ack.flags = header::TCPFlagAck;
      ack.ack = f.seq + 1;
      Deliver(ack);
      if (guest->fin.load()) {
        ack.flags = header::TCPFlagAck | header::TCPFlagFin;
        Deliver(ack);
      }
    });
    answer.join();
  };
  Start(10);
  uint16_t port = 41000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint16_t src = port++;
    guest->fin.store(c.fin);
    const int answers = guest->answered.load();
    const int before = Handled();
    Deliver(Syn(src, 5000));
    ASSERT_TRUE(WaitHandled(before + 1));
    auto r = Kept(static_cast<size_t>(before));
    Outcomes out;
    HeldJobs held;
    r->CreateEndpointAsync(&wq_, out.Done(0, r), held.Executor());
    Drop(static_cast<size_t>(before));
    r.reset();
    EXPECT_EQ(guest->answered.load(), answers + 1);
    ASSERT_TRUE(Eventually([&] { return held.Pending() > 0; }));
    {
      const std::vector<std::thread::id> posters = held.Posters();
      ASSERT_FALSE(posters.empty());
      EXPECT_EQ(posters[0], std::this_thread::get_id());
    }
    held.RunPending();
    const std::optional<EndpointResult> got = out.Got();
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value()) << got->error().String();
    std::shared_ptr<endpoint> ep = **got;
    EXPECT_TRUE(Eventually([&] { return ep->EndpointState() == c.want; }))
        << String(ep->EndpointState());
    EXPECT_EQ(fwd_->InFlight(), 0u);
    ep->Close();
  }
}

TEST_F(ForwarderTest, InlineHandlerAndExecutorOfTheHandshakesEnd) {
  // Shared with the handler, which the forwarder keeps after a failed test returned; under mu_.
  auto handlerThread = std::make_shared<std::thread::id>();
  Start(
      10,
      [this, handlerThread](ForwarderRequestPtr r) {
        std::lock_guard l(mu_);
        *handlerThread = std::this_thread::get_id();
        handled_++;
        kept_.push_back(std::move(r));
      },
      kForwarderInlineHandler);
  Deliver(Syn(40000, 9000));
  ASSERT_EQ(Handled(), 1);
  {
    std::lock_guard l(mu_);
    EXPECT_EQ(*handlerThread, std::this_thread::get_id());
  }
  Deliver(Syn(40001, 7000));
  ASSERT_EQ(Handled(), 2);

  Outcomes out(2);
  HeldJobs held;
  auto r0 = Kept(0), r1 = Kept(1);
  r0->CreateEndpointAsync(&wq_, out.Done(0, r0), held.Executor());
  r1->CreateEndpointAsync(&wq_, out.Done(1, r1), [](std::function<void()>&) { return false; });
  Drop(0);
  Drop(1);
  ASSERT_TRUE(host_.WaitSent(2));
  for (uint16_t port : {40000, 40001}) {
    const std::optional<TCPPacketSpec> ack = AckOfSynAck(port);
    ASSERT_TRUE(ack.has_value()) << port;
    Deliver(*ack);
  }
  // The refused one ends on its own, on a forwarder task; the other waits for its executor.
  ASSERT_TRUE(out.Wait(1));
  EXPECT_NE(out.On(1), std::this_thread::get_id());
  ASSERT_TRUE(Eventually([&] { return held.Pending() > 0; }));
  EXPECT_FALSE(out.Got(0).has_value());
  ASSERT_TRUE(out.Got(1)->has_value()) << out.Got(1)->error().String();
  // Both endpoints notify the one queue, so the executor may be handed a job for the other's end
  // before the one for its own ACK: it runs what it was handed until the handshake has ended.
  ASSERT_TRUE(Eventually([&] {
    held.RunPending();
    return out.Got(0).has_value();
  }));
  EXPECT_EQ(out.On(0), std::this_thread::get_id());
  EXPECT_EQ(out.Calls(), 2);
  EXPECT_EQ(held.Pending(), 0u);
  ASSERT_TRUE(out.Got(0)->has_value()) << out.Got(0)->error().String();
  const std::shared_ptr<endpoint> ep0 = **out.Got(0), ep1 = **out.Got(1);
  EXPECT_EQ(ep0->EndpointState(), EndpointState::StateEstablished);
  EXPECT_EQ(ep1->EndpointState(), EndpointState::StateEstablished);
  EXPECT_EQ(fwd_->InFlight(), 0u);
  ep0->Close();
  ep1->Close();
}

// Endpoints of one queue wake each other's handshakes: the job that the end of one hands the
// other's executor finds that handshake still waiting for its ACK and leaves it waiting, and the
// ACK later ends it, once, through another job.
TEST_F(ForwarderTest, WakeByAnotherEndpointOfTheQueueLeavesTheHandshakeWaiting) {
  Start(10, nullptr, kForwarderInlineHandler);
  Deliver(Syn(40000, 9000));
  Deliver(Syn(40001, 7000));
  ASSERT_EQ(Handled(), 2);
  Outcomes out(2);
  HeldJobs held[2];
  for (size_t i = 0; i < 2; i++) {
    ForwarderRequestPtr r = Kept(i);
    r->CreateEndpointAsync(&wq_, out.Done(i, r), held[i].Executor());
    Drop(i);
  }
  ASSERT_TRUE(host_.WaitSent(2));
  const std::optional<TCPPacketSpec> ack0 = AckOfSynAck(40000), ack1 = AckOfSynAck(40001);
  ASSERT_TRUE(ack0.has_value() && ack1.has_value());

  Deliver(*ack1);
  // The second endpoint's notification reaches both handshakes.
  ASSERT_TRUE(Eventually([&] { return held[0].Pending() > 0 && held[1].Pending() > 0; }));
  EXPECT_GE(held[0].RunPending(), 1u);
  EXPECT_FALSE(out.Got(0).has_value());
  ASSERT_TRUE(Eventually([&] {
    held[1].RunPending();
    return out.Got(1).has_value();
  }));
  ASSERT_TRUE(out.Got(1)->has_value()) << out.Got(1)->error().String();
  held[0].RunPending();  // what the second's end may have woken
  EXPECT_FALSE(out.Got(0).has_value());
  EXPECT_EQ(fwd_->InFlight(), 1u);

  Deliver(*ack0);
  ASSERT_TRUE(Eventually([&] {
    held[0].RunPending();
    return out.Got(0).has_value();
  }));
  ASSERT_TRUE(out.Got(0)->has_value()) << out.Got(0)->error().String();
  const std::shared_ptr<endpoint> ep0 = **out.Got(0), ep1 = **out.Got(1);
  EXPECT_EQ(ep0->EndpointState(), EndpointState::StateEstablished);
  EXPECT_EQ(out.Calls(), 2);
  EXPECT_EQ(held[0].Pending(), 0u);
  EXPECT_EQ(held[1].Pending(), 0u);
  EXPECT_EQ(fwd_->InFlight(), 0u);
  ep0->Close();
  ep1->Close();
}

}  // namespace
}  // namespace pkg::tcpip::transport::tcp
