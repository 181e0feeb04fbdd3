// Save and resume of TCP endpoints between stacks on the test links: the records, what a save
// does by state and link capability, a listener and a connection with data in flight both ways
// saved and resumed in a new stack, TIME-WAIT after a resume, and damaged saves.
#include "pkg/tcpip/transport/tcp/endpoint_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tcpip/transport/tcp/tcp_harness_test_util.h"

namespace pkg::tcpip::transport::tcp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Eventually;
using testing::Host;
using testing::Pattern;
using testing::ReadSome;
using testing::SpanPayloader;
using testing::WriteSome;

const Address kA = AddrFrom4({192, 0, 2, 1});
const Address kB = AddrFrom4({192, 0, 2, 2});

std::vector<uint8_t> Concat(std::initializer_list<const std::vector<uint8_t>*> parts) {
  std::vector<uint8_t> v;
  for (const auto* p : parts) v.insert(v.end(), p->begin(), p->end());
  return v;
}

constexpr stack::LinkEndpointCapabilities kSaveRestore = stack::SaveRestoreCapability;
constexpr stack::LinkEndpointCapabilities kDisconnectOk = stack::DisconnectOkCapability;

class EndpointStateTest : public ::testing::Test {
 protected:
  EndpointStateTest() : clock(std::make_shared<FakeClock>()) { RegisterStateTypes(); }

  // Host a (to be saved) with the given link capabilities, and its peer b, linked both ways;
  // a listens on port 80.
  void MakeHosts(stack::LinkEndpointCapabilities caps) {
    a = std::make_unique<Host>(clock, kA, 2, caps);
    b = std::make_unique<Host>(clock, kB);
    a->ConnectTo(b.get());
    b->ConnectTo(a.get());
    l = a->NewEndpoint(nullptr);
    ASSERT_EQ(l->Bind({0, kA, 80, {}}), kNoError);
    ASSERT_EQ(l->Listen(16), kNoError);
  }
  // c on b connected to s, accepted from `listener` (on a).
  void Establish(endpoint* listener, std::shared_ptr<endpoint>* s) {
    c = b->NewEndpoint(nullptr);
    ASSERT_EQ(c->Connect({0, kA, 80, {}}), ErrConnectStarted);
    ASSERT_TRUE(Eventually([&] { return listener->Readiness(waiter::ReadableMask) != 0; }));
    *s = std::static_pointer_cast<endpoint>(listener->Accept(nullptr)->endpoint);
    ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateEstablished; }));
    testing::Settle(c.get());
    testing::Settle(s->get());
  }
  // Writes `out` from `from` and reads `in.size()` bytes at `to`, moving the clock on so that
  // retransmissions happen; returns what `to` got.
  std::vector<uint8_t> Exchange(endpoint* from, std::span<const uint8_t> out, endpoint* to,
                                size_t want) {
    std::vector<uint8_t> got;
    size_t off = 0;
    const auto end = std::chrono::steady_clock::now() + seconds(20);
    int idle = 0;
    while (got.size() < want && std::chrono::steady_clock::now() < end) {
      if (off < out.size()) off += static_cast<size_t>(WriteSome(from, out.subspan(off)));
      if (ReadSome(to, &got) == ErrWouldBlock) {
        std::this_thread::sleep_for(milliseconds(1));
        if (++idle % 20 == 0) clock->Advance(milliseconds(250));
      }
    }
    return got;
  }
  // Brings the saved endpoints up in a new host at a's address.
  std::vector<std::shared_ptr<endpoint>> Restore(const std::vector<uint8_t>& bytes,
                                                 stack::LinkEndpointCapabilities caps) {
    a2 = std::make_unique<Host>(clock, kA, 2, caps);
    auto eps = LoadEndpoints(bytes, a2->s.get());
    EXPECT_TRUE(eps.has_value()) << (eps.has_value() ? "" : eps.error().message());
    if (!eps.has_value()) return {};
    a2->s->Resume();
    AsyncLoadingWait();
    a2->ConnectTo(b.get());
    b->ConnectTo(a2.get());
    return *eps;
  }

  ~EndpointStateTest() override {
    for (Host* h : {a.get(), a2.get(), b.get()}) {
      if (h != nullptr) h->StopDelivery();
    }
  }

  std::shared_ptr<FakeClock> clock;
  std::unique_ptr<Host> a, b, a2;
  std::shared_ptr<endpoint> l, c;
};

TEST_F(EndpointStateTest, RegistersTheRecordsByName) {
  for (const char* r :
       {"acceptQueue",    "handshake",     "cubicState",   "SACKInfo",     "ReceiveErrors",
        "SendErrors",     "Stats",         "sndQueueInfo", "endpoint",     "keepalive",
        "rackControl",    "receiver",      "renoState",    "renoRecovery", "sackRecovery",
        "SACKScoreboard", "segment",       "segmentQueue", "sender",       "rtt",
        "endpointList",   "endpointEntry", "segmentList",  "segmentEntry", "segmentRefs"}) {
    SCOPED_TRACE(r);
    EXPECT_NE(pkg::state::LookupRegistered(std::string("pkg/tcpip/transport/tcp.") + r), nullptr);
  }
}

TEST_F(EndpointStateTest, RestoredListenerAcceptsNewConnections) {
  MakeHosts(0);
  a->StopDelivery();
  b->StopDelivery();
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(SaveEndpoints({l}, bytes).has_value());
  a.reset();

  auto eps = Restore(bytes, 0);
  ASSERT_EQ(eps.size(), 1u);
  std::shared_ptr<endpoint> l2 = eps[0];
  EXPECT_EQ(l2->EndpointState(), EndpointState::StateListen);
  EXPECT_EQ(l2->GetLocalAddress()->port, 80);

  std::shared_ptr<endpoint> s;
  Establish(l2.get(), &s);
  const auto msg = Pattern(3000, 1);
  EXPECT_EQ(Exchange(c.get(), msg, s.get(), msg.size()), msg);
  s->Abort();
  c->Abort();
  l2->Close();
}

// A restore the new stack cannot honour ends the endpoint as a failed connection would.
TEST_F(EndpointStateTest, RestoreIntoATakenPortEndsInError) {
  MakeHosts(0);
  a->StopDelivery();
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(SaveEndpoints({l}, bytes).has_value());
  a.reset();
  a2 = std::make_unique<Host>(clock, kA);
  auto squatter = a2->NewEndpoint(nullptr);
  ASSERT_EQ(squatter->Bind({0, kA, 80, {}}), kNoError);
  auto eps = LoadEndpoints(bytes, a2->s.get());
  ASSERT_TRUE(eps.has_value()) << eps.error().message();
  a2->s->Resume();
  AsyncLoadingWait();
  ASSERT_EQ(eps->size(), 1u);
  EXPECT_EQ((*eps)[0]->EndpointState(), EndpointState::StateError);
  EXPECT_EQ((*eps)[0]->LastError(), ErrPortInUse);
  EXPECT_EQ(squatter->EndpointState(), EndpointState::StateBound);
  squatter->Close();
}

TEST_F(EndpointStateTest, ConnectionWithDataInFlightKeepsTransferring) {
  MakeHosts(kSaveRestore);
  std::shared_ptr<endpoint> s;
  Establish(l.get(), &s);
  const auto warm = Pattern(20000, 2), back = Pattern(15000, 3);
  ASSERT_EQ(Exchange(c.get(), warm, s.get(), warm.size()), warm);
  ASSERT_EQ(Exchange(s.get(), back, c.get(), back.size()), back);

  // Received by a, not read before the save.
  const auto unread = Pattern(6000, 4);
  ASSERT_EQ(WriteSome(c.get(), unread), static_cast<int64_t>(unread.size()));
  ASSERT_TRUE(
      Eventually([&] { return s->receiveBufferUsed() >= static_cast<int>(unread.size()); }));
  testing::Settle(c.get());

  // In flight both ways: sent, never delivered.
  a->StopDelivery();
  b->StopDelivery();
  const auto fromA = Pattern(30000, 5), fromB = Pattern(25000, 6);
  ASSERT_EQ(WriteSome(s.get(), fromA), static_cast<int64_t>(fromA.size()));
  ASSERT_EQ(WriteSome(c.get(), fromB), static_cast<int64_t>(fromB.size()));
  testing::Settle(s.get());
  s->LockUser();
  const seqnum::Value una = s->snd->SndUna, nxt = s->snd->SndNxt, rcvNxt = s->rcv->RcvNxt;
  s->UnlockUser();
  ASSERT_TRUE(una.LessThan(nxt));

  std::vector<uint8_t> bytes;
  ASSERT_TRUE(SaveEndpoints({l, s}, bytes).has_value());
  a.reset();  // the old stack goes; what it sends now reaches nobody

  auto eps = Restore(bytes, kSaveRestore);
  ASSERT_EQ(eps.size(), 2u);
  std::shared_ptr<endpoint> s2 = eps[1];
  EXPECT_EQ(s2->EndpointState(), EndpointState::StateEstablished);
  {
    s2->LockUser();
    EXPECT_EQ(s2->snd->SndUna, una);
    EXPECT_EQ(s2->snd->SndNxt, nxt);
    EXPECT_EQ(s2->rcv->RcvNxt, rcvNxt);
    s2->UnlockUser();
  }

  // Both directions complete, byte for byte, and go on.
  const auto atS = Exchange(c.get(), {}, s2.get(), unread.size() + fromB.size());
  EXPECT_EQ(atS, Concat({&unread, &fromB}));
  const auto atC = Exchange(s2.get(), {}, c.get(), fromA.size());
  EXPECT_EQ(atC, fromA);
  const auto more = Pattern(40000, 7), moreBack = Pattern(40000, 8);
  EXPECT_EQ(Exchange(s2.get(), more, c.get(), more.size()), more);
  EXPECT_EQ(Exchange(c.get(), moreBack, s2.get(), moreBack.size()), moreBack);

  // The new stack's first data segment continues the old sequence space.
  bool seen = false;
  for (const testing::Frame& f : a2->Sent()) {
    if (f.payload == 0) continue;
    EXPECT_TRUE(seqnum::Value(f.seq).InRange(una, nxt)) << f.seq;
    seen = true;
    break;
  }
  EXPECT_TRUE(seen);
  s2->Abort();
  c->Abort();
}

// The sender's recovery record survives a save: whether the last recovery was found needless,
// the time stamp of its first retransmission, and the fast-recovery episode.
TEST_F(EndpointStateTest, RecoveryRecordSurvivesSaveAndResume) {
  struct Case {
    const char* name;
    bool spurious;
    uint32_t retransmitTS;
    bool active;
  };
  const Case cases[] = {
      {"no recovery", false, 0, false},
      {"a needless recovery", true, 0x80000001, false},
      {"a recovery under way", false, 12345, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    MakeHosts(kSaveRestore);
    std::shared_ptr<endpoint> s;
    Establish(l.get(), &s);
    const auto warm = Pattern(5000, 2);
    ASSERT_EQ(Exchange(c.get(), warm, s.get(), warm.size()), warm);
    testing::Settle(s.get());
    s->LockUser();
    s->snd->spuriousRecovery = tc.spurious;
    s->snd->retransmitTS = tc.retransmitTS;
    s->snd->FastRecovery.Active = tc.active;
    s->snd->FastRecovery.First = s->snd->SndUna;
    s->snd->FastRecovery.Last = s->snd->SndNxt;
    const stack::TCPFastRecoveryState fr = s->snd->FastRecovery;
    s->UnlockUser();
    a->StopDelivery();
    b->StopDelivery();

    std::vector<uint8_t> bytes;
    ASSERT_TRUE(SaveEndpoints({l, s}, bytes).has_value());
    a.reset();
    auto eps = Restore(bytes, kSaveRestore);
    ASSERT_EQ(eps.size(), 2u);
    std::shared_ptr<endpoint> s2 = eps[1];
    s2->LockUser();
    EXPECT_EQ(s2->snd->spuriousRecovery, tc.spurious);
    EXPECT_EQ(s2->snd->retransmitTS, tc.retransmitTS);
    EXPECT_EQ(s2->snd->FastRecovery.Active, fr.Active);
    EXPECT_EQ(s2->snd->FastRecovery.First, fr.First);
    EXPECT_EQ(s2->snd->FastRecovery.Last, fr.Last);
    s2->UnlockUser();
    s2->Abort();
    c->Abort();
    for (Host* h : {a2.get(), b.get()}) h->StopDelivery();
    l.reset();
    c.reset();
    a2.reset();
    b.reset();
  }
}

TEST_F(EndpointStateTest, TimeWaitEndsAfterResume) {
  MakeHosts(kSaveRestore);
  std::shared_ptr<endpoint> s;
  Establish(l.get(), &s);
  // a ends first and, still held by its owner, stays whole in TIME-WAIT.
  ASSERT_EQ(s->Shutdown(ShutdownWrite), kNoError);
  ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateCloseWait; }));
  c->Close();
  ASSERT_TRUE(Eventually([&] { return s->EndpointState() == EndpointState::StateTimeWait; }));
  testing::Settle(s.get());
  a->StopDelivery();
  b->StopDelivery();
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(SaveEndpoints({s}, bytes).has_value());
  a.reset();

  auto eps = Restore(bytes, kSaveRestore);
  ASSERT_EQ(eps.size(), 1u);
  std::shared_ptr<endpoint> s2 = eps[0];
  EXPECT_EQ(s2->EndpointState(), EndpointState::StateTimeWait);
  clock->Advance(seconds(61));
  EXPECT_TRUE(Eventually([&] { return s2->EndpointState() == EndpointState::StateClose; }));
}

// What a save does to an endpoint, by state and by what the route's link can do.
TEST_F(EndpointStateTest, BeforeSaveByStateAndLinkCapability) {
  struct Case {
    const char* name;
    EndpointState state;
    stack::LinkEndpointCapabilities caps;
    bool refused;
    EndpointState after;
  };
  const Case cases[] = {
      {"established, no capability", EndpointState::StateEstablished, 0, true,
       EndpointState::StateEstablished},
      {"established, save-restore", EndpointState::StateEstablished, kSaveRestore, false,
       EndpointState::StateEstablished},
      {"established, disconnect ok", EndpointState::StateEstablished, kDisconnectOk, false,
       EndpointState::StateError},
      {"established, both", EndpointState::StateEstablished, kSaveRestore | kDisconnectOk, false,
       EndpointState::StateEstablished},
      {"syn-sent, no capability", EndpointState::StateSynSent, 0, true,
       EndpointState::StateSynSent},
      {"syn-sent, disconnect ok", EndpointState::StateSynSent, kDisconnectOk, false,
       EndpointState::StateError},
      {"listen", EndpointState::StateListen, 0, false, EndpointState::StateListen},
      {"bound", EndpointState::StateBound, 0, false, EndpointState::StateBound},
      {"initial", EndpointState::StateInitial, 0, false, EndpointState::StateInitial},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Neither host may still deliver into the other while it goes.
    for (Host* h : {a.get(), b.get()}) {
      if (h != nullptr) h->StopDelivery();
    }
    a.reset();
    b.reset();
    c.reset();
    MakeHosts(tc.caps);
    std::shared_ptr<endpoint> ep;
    switch (tc.state) {
      case EndpointState::StateEstablished:
        Establish(l.get(), &ep);
        break;
      case EndpointState::StateSynSent:
        a->StopDelivery();  // the SYN is never answered
        ep = a->NewEndpoint(nullptr);
        ASSERT_EQ(ep->Connect({0, kB, 9, {}}), ErrConnectStarted);
        break;
      case EndpointState::StateListen:
        ep = l;
        break;
      case EndpointState::StateBound:
        ep = a->NewEndpoint(nullptr);
        ASSERT_EQ(ep->Bind({0, kA, 81, {}}), kNoError);
        break;
      default:
        ep = a->NewEndpoint(nullptr);
        break;
    }
    ASSERT_EQ(ep->EndpointState(), tc.state);
    std::vector<uint8_t> bytes;
    base::Status st = SaveEndpoints({ep}, bytes);
    if (tc.refused) {
      ASSERT_FALSE(st.has_value());
      const std::string want = SaveRejectionText(
          "endpoint cannot be saved in connected state: local 192.0.2.1:" +
          std::to_string(ep->info.ID.LocalPort) + ", remote " + ep->info.ID.RemoteAddress.String() +
          ":" + std::to_string(ep->info.ID.RemotePort));
      EXPECT_NE(st.error().message().find(want), std::string::npos) << st.error().message();
    } else {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    }
    EXPECT_EQ(ep->EndpointState(), tc.after);
    if (tc.after == EndpointState::StateError) {
      EXPECT_EQ(ep->LastError(), ErrConnectionAborted);
      if (tc.state == EndpointState::StateEstablished) {
        // The peer learns of it by a reset.
        EXPECT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateError; }));
      }
    }
    if (ep != l) ep->Abort();
    if (c) c->Abort();
  }
}

TEST_F(EndpointStateTest, DamagedSavesAreRefused) {
  MakeHosts(kSaveRestore);
  std::shared_ptr<endpoint> s;
  Establish(l.get(), &s);
  const auto msg = Pattern(5000, 9);
  ASSERT_EQ(WriteSome(c.get(), msg), static_cast<int64_t>(msg.size()));
  ASSERT_TRUE(Eventually([&] { return s->receiveBufferUsed() >= static_cast<int>(msg.size()); }));
  a->StopDelivery();
  b->StopDelivery();
  ASSERT_EQ(WriteSome(s.get(), msg), static_cast<int64_t>(msg.size()));
  testing::Settle(s.get());
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(SaveEndpoints({l, s}, bytes).has_value());

  Host target(clock, kA, 1, kSaveRestore);
  // Every cut of the stream is refused.
  for (size_t n = 0; n < bytes.size(); n += std::max<size_t>(1, bytes.size() / 97)) {
    SCOPED_TRACE(n);
    auto r = LoadEndpoints(std::span<const uint8_t>(bytes).first(n), target.s.get());
    EXPECT_FALSE(r.has_value());
  }
  // Broken bytes never crash a load; what loads is consistent enough to be dropped again.
  for (size_t i = 0; i < bytes.size(); i += std::max<size_t>(1, bytes.size() / 211)) {
    SCOPED_TRACE(i);
    for (uint8_t x : {0x01, 0x80, 0xff}) {
      std::vector<uint8_t> bad = bytes;
      bad[i] ^= x;
      (void)LoadEndpoints(bad, target.s.get());
    }
  }
  // The intact stream still loads.
  EXPECT_TRUE(LoadEndpoints(bytes, target.s.get()).has_value());
  s->Abort();
  c->Abort();
}

}  // namespace
}  // namespace pkg::tcpip::transport::tcp
