// Saved-state records of socket options, their error queue and the error kinds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/buffer/view.h"
#include "pkg/state/testutil.h"
#include "pkg/tcpip/tcpip_state.h"

namespace pkg::tcpip {
namespace {

using state::testutil::Bytes;
using state::testutil::FieldNames;
using state::testutil::Fields;
using state::testutil::LoadError;
using state::testutil::SaveOK;
namespace wire = state::wire;

// Ties a saved field name to the member functions of its option, so that one table drives the
// setting, the reading back and the check of slot names.
struct BoolOption {
  const char* name;
  bool (SocketOptions::*get)() const;
  void (SocketOptions::*set)(bool);
};

// Every boolean option with its saved name, in slot order (slot 1 on).
const BoolOption kBools[] = {
    {"broadcastEnabled", &SocketOptions::GetBroadcast, &SocketOptions::SetBroadcast},
    {"passCredEnabled", &SocketOptions::GetPassCred, &SocketOptions::SetPassCred},
    {"noChecksumEnabled", &SocketOptions::GetNoChecksum, &SocketOptions::SetNoChecksum},
    {"reuseAddressEnabled", &SocketOptions::GetReuseAddress, &SocketOptions::SetReuseAddress},
    {"reusePortEnabled", &SocketOptions::GetReusePort, &SocketOptions::SetReusePort},
    {"keepAliveEnabled", &SocketOptions::GetKeepAlive, &SocketOptions::SetKeepAlive},
    {"multicastLoopEnabled", &SocketOptions::GetMulticastLoop, &SocketOptions::SetMulticastLoop},
    {"receiveTOSEnabled", &SocketOptions::GetReceiveTOS, &SocketOptions::SetReceiveTOS},
    {"receiveTTLEnabled", &SocketOptions::GetReceiveTTL, &SocketOptions::SetReceiveTTL},
    {"receiveHopLimitEnabled", &SocketOptions::GetReceiveHopLimit,
     &SocketOptions::SetReceiveHopLimit},
    {"receiveTClassEnabled", &SocketOptions::GetReceiveTClass, &SocketOptions::SetReceiveTClass},
    {"receivePacketInfoEnabled", &SocketOptions::GetReceivePacketInfo,
     &SocketOptions::SetReceivePacketInfo},
    {"receiveIPv6PacketInfoEnabled", &SocketOptions::GetIPv6ReceivePacketInfo,
     &SocketOptions::SetIPv6ReceivePacketInfo},
    {"hdrIncludedEnabled", &SocketOptions::GetHeaderIncluded, &SocketOptions::SetHeaderIncluded},
    {"v6OnlyEnabled", &SocketOptions::GetV6Only, &SocketOptions::SetV6Only},
    {"quickAckEnabled", &SocketOptions::GetQuickAck, &SocketOptions::SetQuickAck},
    {"delayOptionEnabled", &SocketOptions::GetDelayOption, &SocketOptions::SetDelayOption},
    {"corkOptionEnabled", &SocketOptions::GetCorkOption, &SocketOptions::SetCorkOption},
    {"receiveOriginalDstAddress", &SocketOptions::GetReceiveOriginalDstAddress,
     &SocketOptions::SetReceiveOriginalDstAddress},
    {"ipv4RecvErrEnabled", &SocketOptions::GetIPv4RecvError, &SocketOptions::SetIPv4RecvError},
    {"ipv6RecvErrEnabled", &SocketOptions::GetIPv6RecvError, &SocketOptions::SetIPv6RecvError},
};

// Builds an error whose kind, info and payload vary by test; the other fields are fixed, since
// Drain compares just those three.
std::shared_ptr<SockError> MakeErr(Error err, uint32_t info, Bytes payload) {
  auto e = std::make_shared<SockError>();
  e->err = err;
  e->cause = SockErrorCause{3, info, SockErrOrigin::kICMPv4, 3};
  // An empty payload leaves the pointer null instead of making a view of no bytes. Drain turns the
  // null back into empty Bytes, so expected values can be written as {}.
  if (!payload.empty()) e->payload.reset(buffer::NewViewWithData(payload));
  e->dst = {0, AddrFrom4({192, 0, 2, 9}), 443, LinkAddress()};
  e->offender = {0, AddrFrom4({192, 0, 2, 1}), 0, LinkAddress()};
  e->net_proto = 0x0800;
  return e;
}

// The errors of a queue, dequeued: (kind, info, payload).
struct Drained {
  ErrorKind kind;
  uint32_t info;
  Bytes payload;
  bool operator==(const Drained&) const = default;
};
// Empties the queue as it reads it. A test that still needs the queue, to save it or to peek at
// it, must do so before this call.
std::vector<Drained> Drain(SocketOptions& o) {
  std::vector<Drained> out;
  while (auto e = o.DequeueErr()) {
    out.push_back({e->err.kind(), e->cause.info, e->payload ? e->payload->ToSlice() : Bytes{}});
  }
  return out;
}

// Socket options with every other boolean set, every number set and three queued errors.
struct Filled {
  // The handler is set first, before the setters run.
  Filled() {
    o.InitHandler(&handler, nullptr, nullptr, nullptr);
    // Options next to each other in the table get opposite values here (index 0 on, index 1 off),
    // so booleans loaded one slot out of place would show up as a difference.
    for (size_t i = 0; i < std::size(kBools); i++) (o.*kBools[i].set)(i % 2 == 0);
    o.SetIPv4RecvError(true);  // even: set already; makes the queue usable either way
    // The setters that can fail return an error, which reads as false when there is none.
    EXPECT_FALSE(o.SetBindToDevice(0));
    o.SetSendBufferSize(212992, false);
    o.SetReceiveBufferSize(131072, false);
    o.SetLinger({true, std::chrono::seconds(7)});
    EXPECT_FALSE(o.SetRcvlowat(5));
    // Three errors give the list a head, a tail and a middle element with both links set. The
    // middle one has no payload, so a null payload is saved along with two real ones.
    o.QueueErr(MakeErr(ErrConnectionRefused, 1, {0x45, 0, 0, 20}));
    o.QueueErr(MakeErr(ErrNoNet, 2, {}));
    o.QueueErr(MakeErr(ErrMessageTooLong, 1500, {1, 2, 3}));
  }
  // Declared before the options that are given its address: members are destroyed in reverse
  // order, so the handler outlives them.
  DefaultSocketOptionsHandler handler;
  SocketOptions o;
};

// What Drain returns for the queue Filled builds, oldest error first. It must change together with
// the QueueErr calls there.
const std::vector<Drained> kQueued = {
    {ErrorKind::ErrConnectionRefused, 1, {0x45, 0, 0, 20}},
    {ErrorKind::ErrNoNet, 2, {}},
    {ErrorKind::ErrMessageTooLong, 1500, {1, 2, 3}},
};

// Options together with control messages that hold one of the queued errors.
struct WithMessages {
  SocketOptions o;
  ReceivableControlMessages m;
  // Makes this test struct a saved record of two fields; SetUp registers it, as RegisterStateTypes
  // covers the package's own types and not this one.
  static void StateDescribe(state::StructBuilder<WithMessages>& b) {
    b.Name("pkg/tcpip.testWithMessages").Field("o", &WithMessages::o).Field("m", &WithMessages::m);
  }
};

class SocketOptionsStateTest : public ::testing::Test {
 protected:
  // Runs before each test in the same process, so registering a type again must be harmless.
  void SetUp() override {
    RegisterStateTypes();
    state::Register<WithMessages>();
  }
};

TEST_F(SocketOptionsStateTest, RecordsHaveTheirSlots) {
  // Builds the expected slot order: the handler in slot 0, the booleans from slot 1, then the
  // queue and the numeric options.
  std::vector<std::string> options = {"handler"};
  for (const BoolOption& b : kBools) options.push_back(b.name);
  for (const char* f :
       {"errQueue", "bindToDevice", "sendBufferSize", "receiveBufferSize", "linger", "rcvlowat"}) {
    options.push_back(f);
  }
  // 1 handler, 21 booleans and 6 more fields make 28. A new option changes this count and, if it
  // comes earlier, the slot numbers used in ImpossibleOptionsAndBrokenQueuesAreRefused.
  ASSERT_EQ(options.size(), 28u);
  struct Case {
    const char* name;
    std::vector<std::string> fields;
    std::vector<std::string> want;
  } cases[] = {
      {"pkg/tcpip.SocketOptions", FieldNames<SocketOptions>(), options},
      {"pkg/tcpip.SockError",
       FieldNames<SockError>(),
       {"sockErrorEntry", "Err", "Cause", "Payload", "Dst", "Offender", "NetProto"}},
      {"pkg/tcpip.sockErrorList", FieldNames<SockErrorListState>(), {"head", "tail"}},
      {"pkg/tcpip.sockErrorEntry", FieldNames<SockErrorLinks>(), {"next", "prev"}},
      {"pkg/tcpip.LocalSockError", FieldNames<LocalSockErrorState>(), {"info"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.fields, c.want);
    // The type must also be found under its saved name, with as many fields as the description
    // lists.
    const state::TypeInfo* t = state::LookupRegistered(c.name);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->fields.size(), c.want.size());
  }
}

// Every kind has a registered record of its name and no field; a value saves and loads nothing.
template <ErrorKind K>
void CheckErrorRecord() {
  std::string name = std::string("pkg/tcpip.") + ErrorKindName(K);
  SCOPED_TRACE(name);
  const state::TypeInfo* t = state::LookupRegistered(name);
  ASSERT_NE(t, nullptr);
  // Comparing addresses shows that the name leads to the very type object of this record, not to
  // another one that happens to have no fields either.
  EXPECT_EQ(t, &state::TypeOf<ErrorRecord<K>>());
  EXPECT_TRUE(t->fields.empty());
  ErrorRecord<K> v, back;
  Bytes out = SaveOK(v);
  // The saved stream holds a single object, printed as its name with an empty field list.
  EXPECT_EQ(state::testutil::Records(out), (std::vector<std::string>{name + "()"}));
  state::Arena arena;
  EXPECT_EQ(LoadError(out, &back, &arena), "");
}

// Expands to one call per index. Indexes start at 0 and the checked kinds at 1, hence the + 1: the
// last index, kErrorKindCount - 1, gives kind kErrorKindCount.
template <size_t... I>
void CheckErrorRecords(std::index_sequence<I...>) {
  (CheckErrorRecord<static_cast<ErrorKind>(I + 1)>(), ...);
}

TEST_F(SocketOptionsStateTest, EveryErrorKindHasAnEmptyRecord) {
  CheckErrorRecords(std::make_index_sequence<kErrorKindCount>());
  // CheckErrorRecord takes its names from ErrorKindName itself, so these literals pin two of them
  // to fixed text.
  EXPECT_STREQ(ErrorKindName(ErrorKind::ErrAborted), "ErrAborted");
  EXPECT_STREQ(ErrorKindName(ErrorKind::ErrMulticastInputCannotBeOutput),
               "ErrMulticastInputCannotBeOutput");
}

TEST_F(SocketOptionsStateTest, OptionsAndQueueRoundTrip) {
  Filled f;
  // Saved before anything is drained, as the queue is part of the record.
  Bytes out = SaveOK(f.o);
  SocketOptions back;
  state::Arena arena;
  ASSERT_EQ(LoadError(out, &back, &arena), "");
  for (size_t i = 0; i < std::size(kBools); i++) {
    SCOPED_TRACE(kBools[i].name);
    EXPECT_EQ((back.*kBools[i].get)(), (f.o.*kBools[i].get)());
  }
  EXPECT_EQ(back.GetSendBufferSize(), 212992);
  EXPECT_EQ(back.GetReceiveBufferSize(), 131072);
  EXPECT_EQ(back.GetLinger(), (LingerOption{true, std::chrono::seconds(7)}));
  // Compares the streams byte for byte, which needs the loaded queue still full, so it comes
  // before the Drain calls.
  EXPECT_EQ(SaveOK(back), out);  // the rebuilt queue links its copies in the same order
  // The loaded queue is a queue of its own: its errors are not the saved ones.
  EXPECT_NE(back.PeekErr(), f.o.PeekErr());
  EXPECT_EQ(Drain(back), kQueued);
  EXPECT_EQ(Drain(f.o), kQueued);
  // An empty queue saves and loads empty.
  SocketOptions again;
  // The Drain above emptied this queue, which makes it the empty case.
  ASSERT_EQ(LoadError(SaveOK(back), &again, &arena), "");
  EXPECT_EQ(again.PeekErr(), nullptr);
}

TEST_F(SocketOptionsStateTest, LoadReplacesTheQueueAndKeepsTheHandler) {
  Filled f;
  Bytes out = SaveOK(f.o);
  Filled target;  // has a handler and three errors of its own
  // Leaves two errors in the target. If loading appended to them instead of replacing them, Drain
  // would return five errors, not three.
  ASSERT_TRUE(target.o.DequeueErr());
  state::Arena arena;
  ASSERT_EQ(LoadError(out, &target.o, &arena), "");
  EXPECT_EQ(Drain(target.o), kQueued);
  target.o.SetKeepAlive(true);  // still reaches the handler it had before the load
  EXPECT_TRUE(target.o.GetKeepAlive());
}

TEST_F(SocketOptionsStateTest, SharedErrorComesBackAsEqualCopies) {
  WithMessages w;
  // Two errors are queued so that the shared one has a neighbour, which the object counts below
  // rely on.
  w.o.QueueErr(MakeErr(ErrHostDown, 9, {7, 7}));
  w.o.QueueErr(MakeErr(ErrTimeout, 10, {8}));
  w.m.sock_err = w.o.PeekErr();  // the queue's first error, also held by the messages
  Bytes out = SaveOK(w);
  // One object for the shared error, one for the other.
  EXPECT_EQ(state::testutil::CountObjects(out, "pkg/tcpip.SockError"), 2u);
  WithMessages back;
  state::Arena arena;
  ASSERT_EQ(LoadError(out, &back, &arena), "");
  ASSERT_NE(back.m.sock_err, nullptr);
  EXPECT_EQ(back.m.sock_err->err, ErrHostDown);
  ASSERT_NE(back.m.sock_err->payload, nullptr);
  EXPECT_EQ(back.m.sock_err->payload->ToSlice(), (Bytes{7, 7}));
  // Sharing is not kept over a load: the two places end up with equal errors at different
  // addresses.
  EXPECT_NE(back.m.sock_err, back.o.PeekErr());  // the messages hold a copy of their own
  EXPECT_EQ(Drain(back.o), (std::vector<Drained>{{ErrorKind::ErrHostDown, 9, {7, 7}},
                                                 {ErrorKind::ErrTimeout, 10, {8}}}));
  // A dequeued error carries no links: saving it saves it alone, not the error that was behind
  // it; a queued one brings its neighbours.
  EXPECT_EQ(state::testutil::CountObjects(SaveOK(*w.o.PeekErr()), "pkg/tcpip.SockError"), 2u);
  auto lone = w.o.DequeueErr();
  EXPECT_EQ(state::testutil::CountObjects(SaveOK(*lone), "pkg/tcpip.SockError"), 1u);
}

// The links sit in the error object itself, so one object can be in one list at a time. Queueing
// it again, on this queue or another, has to work on a copy.
TEST_F(SocketOptionsStateTest, QueueingAnErrorTwiceQueuesACopy) {
  SocketOptions a, b;
  auto e = MakeErr(ErrNoNet, 4, {1});
  a.QueueErr(e);
  a.QueueErr(MakeErr(ErrTimeout, 5, {}));
  b.QueueErr(e);  // on a's queue: b gets a copy, a's links stay whole
  // Already on this very queue: a copy goes to the end, and the first entry keeps its place.
  a.QueueErr(e);
  EXPECT_EQ(Drain(b), (std::vector<Drained>{{ErrorKind::ErrNoNet, 4, {1}}}));
  EXPECT_EQ(Drain(a), (std::vector<Drained>{{ErrorKind::ErrNoNet, 4, {1}},
                                            {ErrorKind::ErrTimeout, 5, {}},
                                            {ErrorKind::ErrNoNet, 4, {1}}}));
}

TEST_F(SocketOptionsStateTest, ImpossibleOptionsAndBrokenQueuesAreRefused) {
  Filled f;
  Bytes out = SaveOK(f.o);
  // Slots in the SocketOptions record: the handler is 0, the booleans 1 to 21, errQueue 22, so
  // bindToDevice is 23 and sendBufferSize 24.
  const size_t kBindToDevice = 23, kSendBufferSize = 24;
  struct Case {
    const char* name;
    Bytes stream;
    std::string error;
  } cases[] = {
      {"negative send buffer",
       state::testutil::RewriteObject(
           out, 1, [&](wire::Object& o) { Fields(o)[kSendBufferSize] = wire::Int{-1}; }),
       "socket buffer sizes -1"},
      {"negative device",
       state::testutil::RewriteObject(
           out, 1, [&](wire::Object& o) { Fields(o)[kBindToDevice] = wire::Int{-3}; }),
       "bound to device -3"},
      {"second error's prev is cleared",
       state::testutil::RewriteNth(out, "pkg/tcpip.SockError", 1,
                                   [](wire::Object& o) { Fields(Fields(o)[0])[1] = wire::Nil{}; }),
       "not one list"},
      {"last error's next is the first",
       state::testutil::RewriteNth(out, "pkg/tcpip.SockError", 2,
                                   [&](wire::Object& o) {
                                     // Slot 0 of an error is its entry, whose slot 0 is next and
                                     // slot 1 prev. Pointing the last error's next at object 2,
                                     // the first error, closes the list into a ring.
                                     Fields(Fields(o)[0])[0] = wire::Ref{2, {}, {}};
                                   }),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A rewrite that changed nothing would test the good stream, so the case must differ from it
    // first.
    ASSERT_NE(c.stream, out);
    SocketOptions back;
    state::Arena arena;
    std::string err = LoadError(c.stream, &back, &arena);
    EXPECT_NE(err, "");
    // An empty expected text is found in any message, so for the ring case the check above, that
    // there is some error, is what counts.
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
  // Streams cut short must fail to load as well.
  state::testutil::ExpectTruncationsRefused<SocketOptions>(out);
}

}  // namespace
}  // namespace pkg::tcpip
