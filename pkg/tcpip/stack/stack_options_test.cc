/*
 * Checks how a network stack is built from its options, how it validates settings, how it hands
 * out endpoints, and how it pauses, resumes and shuts down. Apart from the address check, which
 * works on a bare endpoint info, the tests build their own Stack, so no state passes between them.
 * Tables of cases run through one loop, and where a setting can be refused the loop remembers the
 * last accepted value to show that a refusal leaves it alone. Fake endpoints, a fake raw factory
 * and a logging transport record which path the stack took and in what order.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/stack/testutil/fake_link.h"
#include "pkg/tcpip/stack/testutil/minimal_ip.h"

namespace pkg::tcpip::stack {
namespace {

using testutil::kIPv4;
using testutil::kIPv6;

Address V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return AddrFrom4({a, b, c, d}); }

TEST(StackNew, Defaults) {
  auto s = Stack::New({});
  SendBufferSizeOption snd;
  ReceiveBufferSizeOption rcv;
  TCPInvalidRateLimitOption rate;
  // An Error converts to true on failure, and Option fills the object passed to it. The asserts
  // stop the test here, so the comparisons below never read values that were not filled in.
  ASSERT_FALSE(s->Option(snd));
  ASSERT_FALSE(s->Option(rcv));
  ASSERT_FALSE(s->Option(rate));
  EXPECT_EQ(std::tuple(snd.min, snd.default_size, snd.max), std::tuple(4096, 217088, 4194304));
  EXPECT_EQ(std::tuple(rcv.min, rcv.default_size, rcv.max), std::tuple(4096, 217088, 4194304));
  EXPECT_EQ(rate.value, std::chrono::milliseconds(500));
  EXPECT_EQ(s->ICMPLimit(), 1000);
  EXPECT_EQ(s->ICMPBurst(), 50);
  EXPECT_NE(s->GetClock(), nullptr);
  // No protocol factories were given, so even IPv4 is unknown, and looking up its instance gives
  // null rather than an error.
  EXPECT_FALSE(s->CheckNetworkProtocol(kIPv4));
  EXPECT_EQ(s->NetworkProtocolInstance(kIPv4), nullptr);
  EXPECT_FALSE(s->PacketEndpointWriteSupported());
  // The generator gives 63-bit values.
  for (int i = 0; i < 100; i++) EXPECT_GE(s->Rand()(), 0);
  EXPECT_EQ(GetStackSendBufferLimits(s.get()).default_size, 217088);
}

TEST(StackNew, UniqueIDsStartAtOneAndNeverRepeat) {
  auto s = Stack::New({});
  EXPECT_EQ(s->UniqueID(), 1u);
  EXPECT_EQ(s->UniqueID(), 2u);
  // Each thread appends only to its own vector, so the stack's counter is the only thing the
  // threads share and the test needs no lock.
  std::vector<std::vector<uint64_t>> got(4);
  std::vector<std::thread> ts;
  for (auto& g : got) {
    ts.emplace_back([&s, &g] {
      for (int i = 0; i < 1000; i++) g.push_back(s->UniqueID());
    });
  }
  for (auto& t : ts) t.join();
  std::set<uint64_t> all;
  for (auto& g : got) all.insert(g.begin(), g.end());
  // The set drops duplicates, so 4 threads times 1000 calls leave 4000 entries only if no ID was
  // given twice. With 1 and 2 already used, a lowest of 3 and a highest of 4002 then prove that
  // there are no gaps either.
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(*all.begin(), 3u);
  EXPECT_EQ(*all.rbegin(), 4002u);
}

TEST(StackNew, GivenRandomSourceAndLaterFactoryWins) {
  std::shared_ptr<testutil::MinimalIPProtocol> first, second;
  Options o;
  // Both factories make the same protocol number, and each stores the instance it made in its own
  // pointer, which lets the test tell which of the two the stack kept.
  o.NetworkProtocols = {testutil::MinimalIPv4Factory(&first),
                        testutil::MinimalIPv4Factory(&second)};
  int64_t next = 0;
  // Each draw is one step of 2^31 higher than the last, so the result shows how many draws came
  // before it. The second draw is 2 * 2^31, and dropping its low 31 bits gives the expected seed
  // of 2; one more draw by the tables would make it 3.
  o.RandomSource = [&next] { return next += int64_t(1) << 31; };
  auto s = Stack::New(std::move(o));
  EXPECT_EQ(s->NetworkProtocolInstance(kIPv4), second);
  EXPECT_EQ(s->Seed(), 2u) << "the default tables draw first, then the seed is drawn";
}

// The statistics, tables and secure bytes a creator gives are the ones the stack uses; the seed
// of the generator is read from the given secure source, 8 bytes little-endian.
TEST(StackNew, GivenStatsTablesAndSecureSource) {
  struct Case {
    const char* name;
    bool tables, factory;
  };
  const Case cases[] = {
      {"default tables", false, false},
      {"given tables", true, false},
      {"tables from the factory", false, true},
      {"given tables win over the factory", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    // The stack holds a pointer to this counter, so it is declared before the stack and outlives
    // it within each pass of the loop.
    StatCounter dropped;
    o.Stats.DroppedPackets = &dropped;
    int secure_reads = 0;
    o.SecureRNG = [&secure_reads](std::span<uint8_t> b) {
      secure_reads++;
      // The bytes are 1, 2, 3 and so on, the same on every call, so a second stack given such a
      // source starts its generator from the same seed.
      for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(i + 1);
      return static_cast<long>(b.size());
    };
    std::shared_ptr<IPTables> given;
    if (c.tables) {
      given = std::make_shared<IPTables>(std::shared_ptr<Clock>(NewStdClock()), 7);
      o.IPTables = given;
    }
    IPTables* made = nullptr;
    int factory_calls = 0;
    if (c.factory) {
      o.TablesFactory = [&](std::shared_ptr<Clock> clock, const ports::RandomSource& rand) {
        factory_calls++;
        EXPECT_NE(clock, nullptr);
        // This draws exactly once, as the default tables do; another count would shift the stack's
        // seed and break the comparison at the end of the loop. A 63-bit value shifted right by 31
        // leaves 32 bits, which fit the argument.
        auto t = std::make_unique<IPTables>(clock, static_cast<uint32_t>(rand() >> 31));
        // Ownership goes to the stack with the return value. The raw pointer is kept only to
        // compare identity later, while the stack is alive.
        made = t.get();
        return t;
      };
    }
    auto s = Stack::New(std::move(o));
    EXPECT_EQ(s->Stats().DroppedPackets, &dropped) << "a given counter is shared, not replaced";
    int missing = 0;
    tcpip::Stats st = s->Stats();
    ForEachCounter(st, [&](const std::string&, StatCounter** ctr, IntegralStatCounterMap** m) {
      // Either pointer may be null, depending on whether the entry is a single counter or a map,
      // so each is tested before it is followed. Only one counter was supplied, so a count of zero
      // means that the stack filled in the rest.
      if ((ctr && !*ctr) || (m && !*m)) missing++;
    });
    EXPECT_EQ(missing, 0);
    // This has to be checked before the direct SecureRNG call below, which runs the same lambda
    // and raises the count.
    EXPECT_EQ(secure_reads, 1) << "8 bytes for the generator's seed";
    uint8_t b[4];
    EXPECT_EQ(s->SecureRNG()(b), 4);
    EXPECT_EQ(b[3], 4);
    if (c.tables) {
      EXPECT_EQ(&s->IPTables(), given.get());
      EXPECT_EQ(factory_calls, 0);
    } else if (c.factory) {
      EXPECT_EQ(&s->IPTables(), made);
      EXPECT_EQ(factory_calls, 1);
    }
    // The same secure bytes seed the same generator: the draws before the stack's seed are the
    // tables' (one for the default tables or this factory, none for given tables).
    Options again;
    again.SecureRNG = [](std::span<uint8_t> b) {
      for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(i + 1);
      return static_cast<long>(b.size());
    };
    // Given tables take no draw, so the second stack needs given tables too. With default tables
    // it would draw once before its seed and the two seeds would differ.
    if (c.tables)
      again.IPTables = std::make_shared<IPTables>(std::shared_ptr<Clock>(NewStdClock()), 7);
    EXPECT_EQ(Stack::New(std::move(again))->Seed(), s->Seed());
  }
}

TEST(StackNew, PortRangeIsThePortTables) {
  auto s = Stack::New({});
  const struct {
    uint16_t start, end;
    Error want;
  } cases[] = {
      {40000, 40010, kNoError},
      {1, 65535, kNoError},
      {0, 65535, kNoError},
      {5000, 5000, kNoError},
      {6000, 5999, ErrInvalidPortRange},
  };
  // Starts from the stack's initial range and then follows each accepted one. When 6000-5999 is
  // refused, the expected range is still 5000-5000 from the case before, which also shows that a
  // range of one port is allowed.
  std::pair<uint16_t, uint16_t> last = s->PortRange();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end));
    EXPECT_EQ(s->SetPortRange(c.start, c.end), c.want);
    if (!c.want) last = {c.start, c.end};
    EXPECT_EQ(s->PortRange(), last) << "a refused range changes nothing";
    EXPECT_EQ(s->PortManager().PortRange(), last);
  }
}

TEST(StackOptions, StackWideOptionsAreValidated) {
  auto s = Stack::New({});
  auto buf = [](int64_t min, int64_t def, int64_t max) {
    SendBufferSizeOption o;
    o.min = min;
    o.default_size = def;
    o.max = max;
    return o;
  };
  struct Case {
    const char* name;
    SendBufferSizeOption opt;
    Error want;
  };
  // The accepted sizes satisfy 4096 <= min <= default <= max, with equality allowed, and each
  // refused row breaks one of these steps. Row order matters, because a refused row is compared
  // with the last accepted row above it.
  const Case cases[] = {
      {"min below 4096", buf(4095, 8192, 8192), ErrInvalidOptionValue},
      {"all 4096", buf(4096, 4096, 4096), kNoError},
      {"default below min", buf(8192, 4096, 8192), ErrInvalidOptionValue},
      {"max below default", buf(4096, 8192, 4096), ErrInvalidOptionValue},
      {"wide", buf(4096, 65536, 1 << 20), kNoError},
  };
  // Must equal the default limits of a new stack, because the first case is refused before
  // anything has been stored.
  SendBufferSizeOption last_good = buf(4096, 217088, 4194304);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s->SetOption(c.opt), c.want);
    if (!c.want) last_good = c.opt;
    SendBufferSizeOption now;
    ASSERT_FALSE(s->Option(now));
    EXPECT_EQ(std::tuple(now.min, now.default_size, now.max),
              std::tuple(last_good.min, last_good.default_size, last_good.max));
  }
  ReceiveBufferSizeOption rcv;
  rcv.min = 100;
  EXPECT_EQ(s->SetOption(rcv), ErrInvalidOptionValue);

  TCPInvalidRateLimitOption rate;
  rate.value = Duration(0);
  EXPECT_FALSE(s->SetOption(rate));
  // Zero is a valid limit but a negative one is not. The read below still gives 0, so the refused
  // -1 did not replace the stored value.
  rate.value = Duration(-1);
  EXPECT_EQ(s->SetOption(rate), ErrInvalidOptionValue);
  TCPInvalidRateLimitOption got;
  ASSERT_FALSE(s->Option(got));
  EXPECT_EQ(got.value, Duration(0));

  // A type derived from StackOption that the stack has no handling for, so both setting and
  // reading it must fail with the unknown option error.
  struct Other : StackOption {};
  Other other;
  EXPECT_EQ(s->SetOption(other), ErrUnknownProtocolOption);
  EXPECT_EQ(s->Option(other), ErrUnknownProtocolOption);
}

TEST(StackOptions, ProtocolOptionsPassThrough) {
  Options o;
  o.NetworkProtocols = {testutil::MinimalIPv4Factory()};
  o.TransportProtocols = {testutil::MinimalTransportFactory(6)};
  auto s = Stack::New(std::move(o));
  DefaultTTLOption ttl;
  ttl.value = 99;
  ASSERT_FALSE(s->SetNetworkProtocolOption(kIPv4, ttl));
  DefaultTTLOption read;
  ASSERT_FALSE(s->NetworkProtocolOption(kIPv4, read));
  EXPECT_EQ(read.value, 99);
  ttl.value = 0;
  EXPECT_EQ(s->SetNetworkProtocolOption(kIPv4, ttl), ErrInvalidOptionValue) << "protocol's own";
  // IPv6 is not registered here. The value is still the 0 that IPv4 just refused as invalid, yet
  // the error is about the protocol, so the lookup failure is what gets reported.
  EXPECT_EQ(s->SetNetworkProtocolOption(kIPv6, ttl), ErrUnknownProtocol);
  TCPSACKEnabled sack;
  // Protocol 6 is registered, so the refusal concerns the option itself; 17 is not registered, so
  // the same option fails there on the protocol.
  EXPECT_EQ(s->SetTransportProtocolOption(6, sack), ErrUnknownProtocolOption);
  EXPECT_EQ(s->TransportProtocolOption(17, sack), ErrUnknownProtocol);
}

// A stub that satisfies the endpoint interface without doing any work. Most calls fail with
// ErrNotSupported or return an empty value, and Info, GetSocketOptions and Stats return null, so
// it suits only tests that create an endpoint and inspect it, not code that follows those
// pointers.
class FakeEndpoint : public tcpip::Endpoint {
 public:
  explicit FakeEndpoint(std::string kind) : kind(std::move(kind)) {}
  void Abort() override {}
  ErrorOr<Accepted> Accept(FullAddress*) override { return std::unexpected(ErrNotSupported); }
  Error Bind(const FullAddress&) override { return ErrNotSupported; }
  void Close() override {}
  Error Connect(const FullAddress&) override { return ErrNotSupported; }
  Error Disconnect() override { return ErrNotSupported; }
  ErrorOr<FullAddress> GetLocalAddress() override { return FullAddress{}; }
  ErrorOr<FullAddress> GetRemoteAddress() override { return FullAddress{}; }
  Error GetSockOpt(GettableSocketOption&) override { return ErrNotSupported; }
  ErrorOr<int> GetSockOptInt(SockOptInt) override { return 0; }
  EndpointInfo* Info() override { return nullptr; }
  Error LastError() override { return kNoError; }
  Error Listen(int) override { return ErrNotSupported; }
  void ModerateRecvBuf(int) override {}
  ErrorOr<ReadResult> Read(io::Writer&, const ReadOptions&) override {
    return std::unexpected(ErrNotSupported);
  }
  waiter::EventMask Readiness(waiter::EventMask) override { return 0; }
  void SetOwner(PacketOwner*) override {}
  Error SetSockOpt(SettableSocketOption&) override { return ErrNotSupported; }
  Error SetSockOptInt(SockOptInt, int) override { return ErrNotSupported; }
  Error Shutdown(ShutdownFlags) override { return ErrNotSupported; }
  SocketOptions* GetSocketOptions() override { return nullptr; }
  uint32_t State() override { return 0; }
  EndpointStats* Stats() override { return nullptr; }
  ErrorOr<int64_t> Write(Payloader&, const WriteOptions&) override { return 0; }
  // Names the factory path that made the endpoint; the creation test reads it after casting down
  // to this type.
  std::string kind;
};

// Stands in for a raw socket factory. It ignores the stack, protocol numbers and queue, and labels
// each endpoint so that a test can see which method was called and whether the cooked flag
// arrived.
class FakeRawFactory : public RawFactory {
 public:
  ErrorOr<std::shared_ptr<tcpip::Endpoint>> NewPacketEndpoint(Stack*, bool cooked,
                                                              NetworkProtocolNumber,
                                                              waiter::Queue*) override {
    return std::make_shared<FakeEndpoint>(cooked ? "cooked" : "packet");
  }
  ErrorOr<std::shared_ptr<tcpip::Endpoint>> NewUnassociatedEndpoint(Stack*, NetworkProtocolNumber,
                                                                    TransportProtocolNumber,
                                                                    waiter::Queue*) override {
    return std::make_shared<FakeEndpoint>("unassociated");
  }
};

TEST(StackEndpoints, Creation) {
  Options o;
  o.NetworkProtocols = {testutil::MinimalIPv4Factory()};
  o.TransportProtocols = {testutil::MinimalTransportFactory(17)};
  // The options are passed without a move because they are extended below and used again for the
  // second stack.
  auto plain = Stack::New(o);
  waiter::Queue wq;
  EXPECT_EQ(plain->NewEndpoint(6, kIPv4, &wq).error(), ErrUnknownProtocol);
  EXPECT_EQ(plain->NewEndpoint(17, kIPv4, &wq).error(), ErrNotSupported) << "the protocol's own";
  // With no raw factory both kinds of raw endpoint are refused, even though protocol 17 is
  // registered, and so are packet endpoints.
  EXPECT_EQ(plain->NewRawEndpoint(17, kIPv4, &wq, true).error(), ErrNotPermitted);
  EXPECT_EQ(plain->NewRawEndpoint(17, kIPv4, &wq, false).error(), ErrNotPermitted);
  EXPECT_EQ(plain->NewPacketEndpoint(true, kIPv4, &wq).error(), ErrNotPermitted);

  o.RawFactory = std::make_shared<FakeRawFactory>();
  o.PacketEndpointWriteSupported = true;
  auto raw = Stack::New(o);
  EXPECT_TRUE(raw->PacketEndpointWriteSupported());
  // An unassociated endpoint comes from the raw factory, so protocol 6 need not be registered. The
  // associated request below goes by the protocol instead: 6 is unknown, and 17 answers with its
  // own ErrNotSupported.
  auto un = raw->NewRawEndpoint(6, kIPv4, &wq, false);
  ASSERT_TRUE(un.has_value());
  EXPECT_EQ(static_cast<FakeEndpoint*>(un->get())->kind, "unassociated");
  EXPECT_EQ(raw->NewRawEndpoint(6, kIPv4, &wq, true).error(), ErrUnknownProtocol);
  EXPECT_EQ(raw->NewRawEndpoint(17, kIPv4, &wq, true).error(), ErrNotSupported);
  auto pk = raw->NewPacketEndpoint(true, kIPv4, &wq);
  ASSERT_TRUE(pk.has_value());
  EXPECT_EQ(static_cast<FakeEndpoint*>(pk->get())->kind, "cooked");
}

TEST(StackEndpoints, ParsePacketBufferTransport) {
  Options o;
  o.TransportProtocols = {testutil::MinimalTransportFactory(17)};
  auto s = Stack::New(std::move(o));
  struct Case {
    const char* name;
    TransportProtocolNumber proto;
    size_t bytes;
    ParseResult want;
  };
  // The 7 and 8 byte rows sit on either side of the minimal transport's header size. The
  // unregistered row has a full 8 bytes, so its result cannot come from a short packet.
  const Case cases[] = {
      {"unregistered", 99, 8, ParseResult::ParseUnknownTransport},
      {"short header", 17, 7, ParseResult::ParseTransportError},
      {"header", 17, 8, ParseResult::ParseSucceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketBuffer* p = NewPacketBuffer(
        {.Payload = buffer::Buffer::MakeWithData(std::vector<uint8_t>(c.bytes, 0))});
    EXPECT_EQ(s->ParsePacketBufferTransport(c.proto, p), c.want);
    EXPECT_EQ(p->TransportProtocolNumber, c.proto) << "set whether or not it is known";
    // Gives up the reference held since the packet was made; each case uses a new packet, so an
    // earlier parse cannot affect the next.
    p->DecRef();
  }
}

TEST(StackEndpoints, AddrNetProtoLocked) {
  const Address v6{AddrFrom16({0x20, 0x01, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})};
  const Address mapped{AddrFrom16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1})};
  const Address mapped_any{AddrFrom16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0})};
  struct Case {
    const char* name;
    NetworkProtocolNumber net;
    Address local;
    Address addr;
    bool v6only;
    Address want_addr;
    NetworkProtocolNumber want_proto;
    Error want;
  };
  // The outcome depends on the endpoint's protocol, the length of its bound address and the v6only
  // flag. A 16-byte address on an IPv4 endpoint gives ErrInvalidEndpointState whether or not it is
  // bound, while a 4-byte address on an endpoint bound to IPv6 gives ErrNetworkUnreachable.
  // Refused rows expect an empty address and protocol 0.
  const Case cases[] = {
      {"v6 endpoint, mapped v4", kIPv6, {}, mapped, false, V4(10, 0, 0, 1), kIPv4, kNoError},
      {"v6 endpoint, mapped any", kIPv6, {}, mapped_any, false, {}, kIPv4, kNoError},
      {"v6only refuses mapped", kIPv6, {}, mapped, true, {}, 0, ErrHostUnreachable},
      {"v6 endpoint, plain v6", kIPv6, {}, v6, true, v6, kIPv6, kNoError},
      {"bound to v4, plain v6", kIPv4, V4(10, 0, 0, 1), v6, false, {}, 0, ErrInvalidEndpointState},
      {"bound to v6, 4-byte address",
       kIPv6,
       v6,
       V4(10, 0, 0, 2),
       false,
       {},
       0,
       ErrNetworkUnreachable},
      {"v4 endpoint, plain v6", kIPv4, {}, v6, false, {}, 0, ErrInvalidEndpointState},
      {"v4 endpoint, v4", kIPv4, {}, V4(10, 0, 0, 2), false, V4(10, 0, 0, 2), kIPv4, kNoError},
      {"empty address keeps the protocol", kIPv6, {}, {}, false, {}, kIPv6, kNoError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportEndpointInfo info;
    info.NetProto = c.net;
    info.ID.LocalAddress = c.local;
    auto r = info.AddrNetProtoLocked({.nic = 3, .addr = c.addr, .port = 80}, c.v6only);
    EXPECT_EQ(r.err, c.want);
    EXPECT_EQ(r.addr.addr, c.want_addr);
    EXPECT_EQ(r.proto, c.want_proto);
    if (!c.want) {
      EXPECT_EQ(r.addr.port, 80);
    }
  }
}

// Counts Abort and Wait calls, so the lifecycle test can tell a registered endpoint, which gets
// both, from one in cleanup, which is only waited for.
class LifecycleEndpoint : public TransportEndpoint {
 public:
  void HandlePacket(const TransportEndpointID&, PacketBuffer*) override {}
  void HandleError(const TransportError&, PacketBuffer*) override {}
  uint64_t UniqueID() const override { return 1; }
  void Abort() override { aborts++; }
  void Wait() override { waits++; }
  int aborts = 0, waits = 0;
};

class LifecycleTransport : public testutil::MinimalTransport {
 public:
  LifecycleTransport() : MinimalTransport(17) {}
  void Close() override { log->push_back("close"); }
  void Wait() override { log->push_back("wait"); }
  void Pause() override { log->push_back("pause"); }
  void Resume() override { log->push_back("resume"); }
  // Borrowed, and null until the factory in the test sets it. The hooks above use it unchecked, so
  // it must be set before the stack can call them.
  std::vector<std::string>* log = nullptr;
};

// Writes to the same log as the transport, which makes the order between resuming endpoints and
// resuming protocols visible.
class Restored : public ResumableEndpoint {
 public:
  explicit Restored(std::vector<std::string>* log) : log_(log) {}
  void Resume(Stack*) override { log_->push_back("endpoint"); }

 private:
  std::vector<std::string>* log_;
};

TEST(StackLifecycle, CloseWaitPauseResume) {
  // Declared before the stack, so it is destroyed after it; the transport and the restored
  // endpoint keep plain pointers to it.
  std::vector<std::string> log;
  Options o;
  o.NetworkProtocols = {testutil::MinimalIPv4Factory()};
  o.TransportProtocols = {[&log](Stack*) {
    auto t = std::make_shared<LifecycleTransport>();
    t->log = &log;
    return t;
  }};
  auto s = Stack::New(std::move(o));
  auto link = std::make_shared<testutil::FakeLink>();
  ASSERT_FALSE(s->CreateNIC(1, link));
  s->SetRouteTable({{AddressWithPrefix{V4(10, 0, 0, 0), 8}.Subnet(), {}, 1}});
  auto reg = std::make_shared<LifecycleEndpoint>(), closing = std::make_shared<LifecycleEndpoint>();
  ASSERT_FALSE(s->RegisterTransportEndpoint({kIPv4}, 17, {53, {}, 0, {}}, reg, {}, 0));
  ASSERT_FALSE(s->RegisterTransportEndpoint({kIPv4}, 17, {54, {}, 0, {}}, closing, {}, 0));
  // Moves this endpoint from the registered set to the cleanup set, which leaves one in each for
  // the Close and Wait checks.
  s->StartTransportEndpointCleanup({kIPv4}, 17, {54, {}, 0, {}}, closing, {}, 0);
  EXPECT_EQ(s->CleanupEndpoints().size(), 1u);
  EXPECT_EQ(s->RegisteredEndpoints().size(), 1u) << "a closing endpoint is unregistered";
  s->CompleteTransportEndpointCleanup(reg.get());  // never started: nothing changes
  EXPECT_EQ(s->CleanupEndpoints().size(), 1u);

  s->Pause();
  s->RegisterRestoredEndpoint(std::make_shared<Restored>(&log));
  s->Resume();
  s->Resume();  // the restored endpoint is resumed once
  // The first Resume runs the restored endpoint before the transport protocol. The second logs
  // only the protocol's entry, because the endpoint is no longer pending.
  EXPECT_EQ(log, (std::vector<std::string>{"pause", "endpoint", "resume", "resume"}));

  log.clear();
  // Close aborts the registered endpoint but not the one already in cleanup, and leaves the NIC in
  // place.
  s->Close();
  EXPECT_EQ(reg->aborts, 1);
  EXPECT_EQ(closing->aborts, 0);
  EXPECT_TRUE(s->CheckNIC(1)) << "Close removes nothing";
  // Wait covers both sets of endpoints, and it is this step, not Close, that removes the NIC,
  // detaches the link and empties the route table. The test keeps its own shared pointer to the
  // link so it can still inspect it afterwards.
  s->Wait();
  EXPECT_EQ(reg->waits, 1);
  EXPECT_EQ(closing->waits, 1);
  EXPECT_EQ(log, (std::vector<std::string>{"close", "wait"}));
  EXPECT_FALSE(s->CheckNIC(1));
  EXPECT_FALSE(link->IsAttached());
  EXPECT_EQ(link->waits, 1);
  EXPECT_TRUE(s->GetRouteTable().empty());

  // Unlike the earlier call for an endpoint whose cleanup never started, this one matches an entry
  // and takes it out of the set, even after Wait has returned.
  s->CompleteTransportEndpointCleanup(closing.get());
  EXPECT_TRUE(s->CleanupEndpoints().empty());
}

}  // namespace
}  // namespace pkg::tcpip::stack
