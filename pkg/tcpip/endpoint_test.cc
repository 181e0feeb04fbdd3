/*
 * Tests the socket option block together with its neighbours: stack buffer limits, the ICMPv6
 * filter, the slice writer and the set of dangling endpoints. The fixture connects one option
 * block to a handler that logs calls as strings and to a stack that reports fixed limits. Tests
 * drive the setters and then compare the whole log, which pins both the order of the callbacks and
 * the value stored when each one ran. The remaining tests build their own objects, and the
 * dangling endpoint test leaves the shared set empty again.
 */
#include "pkg/tcpip/endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pkg::tcpip {
namespace {

// Records every notification together with what the option block reads at that moment.
class SpyHandler : public SocketOptionsHandler {
 public:
  explicit SpyHandler(SocketOptions* so) : so_(so) {}
  bool HasNIC(int32_t id) override { return id == known_nic; }
  Error LastError() override { return last; }
  void OnCorkOptionSet(bool v) override { Log("cork", v, so_->GetCorkOption()); }
  void OnDelayOptionSet(bool v) override { Log("delay", v, so_->GetDelayOption()); }
  void OnKeepAliveSet(bool v) override { Log("keepalive", v, so_->GetKeepAlive()); }
  void OnReuseAddressSet(bool v) override { Log("reuseaddr", v, so_->GetReuseAddress()); }
  void OnReusePortSet(bool v) override { Log("reuseport", v, so_->GetReusePort()); }
  // Doubling the size shows that the option block stores the handler's answer and not the caller's
  // request: 5000 becomes 10000. The returned function logs the size it reads when it runs, so the
  // log reveals whether the new value was stored by then.
  std::pair<int64_t, std::function<void()>> OnSetReceiveBufferSize(int64_t size,
                                                                   int64_t old) override {
    calls.push_back("rcvbuf " + std::to_string(size) + " old " + std::to_string(old));
    return {size * 2, [this] {
              calls.push_back("post rcvbuf sees " + std::to_string(so_->GetReceiveBufferSize()));
            }};
  }
  // The cap makes an adjusted size visible: a request for 100000 comes back as 4096, while a
  // request below the cap is returned unchanged.
  int64_t OnSetSendBufferSize(int64_t size) override {
    calls.push_back("sndbuf " + std::to_string(size));
    return std::min<int64_t>(size, 4096);
  }
  void UpdateLastError(Error err) override { last = err; }
  void WakeupWriters() override {
    calls.push_back("wakeup sees " + std::to_string(so_->GetSendBufferSize()));
  }

  // The caller reads the stored value while the notification is running, so a setter that notified
  // before storing a changed value would log differing numbers, such as "cork=1 stored=0".
  void Log(const char* what, bool v, bool stored) {
    calls.push_back(std::string(what) + "=" + (v ? "1" : "0") + " stored=" + (stored ? "1" : "0"));
  }
  SocketOptions* so_;
  int32_t known_nic = 1;
  Error last;
  std::vector<std::string> calls;
};

// Answers the two buffer size queries by the option's runtime type and rejects other options.
// Setting fail makes those two queries return an error as well.
class FakeStack : public StackHandler {
 public:
  Error Option(StackOption& o) override {
    if (fail) return ErrUnknownProtocolOption;
    if (auto* s = dynamic_cast<SendBufferSizeOption*>(&o)) {
      s->min = 4096;
      s->default_size = 16384;
      s->max = 4194304;
      return {};
    }
    if (auto* r = dynamic_cast<ReceiveBufferSizeOption*>(&o)) {
      r->min = 4096;
      r->default_size = 217088;
      r->max = 4194304;
      return {};
    }
    return ErrUnknownProtocolOption;
  }
  Error TransportProtocolOption(TransportProtocolNumber,
                                GettableTransportProtocolOption&) override {
    return ErrUnknownProtocolOption;
  }
  bool fail = false;
};

class SocketOptionsTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so so_ exists before spy_ takes its address.
  // InitHandler waits for the body, where stack_ has been built too.
  SocketOptionsTest() : spy_(&so_) {
    so_.InitHandler(&spy_, &stack_, GetStackSendBufferLimits, GetStackReceiveBufferLimits);
  }
  SocketOptions so_;
  SpyHandler spy_;
  FakeStack stack_;
};

TEST_F(SocketOptionsTest, NotifyingSettersStoreFirst) {
  so_.SetKeepAlive(true);
  so_.SetReuseAddress(true);
  // Storing false notifies just as storing true does, so the log holds an entry for it.
  so_.SetReusePort(false);
  so_.SetDelayOption(true);
  so_.SetCorkOption(true);
  so_.SetBroadcast(true);  // does not notify
  EXPECT_EQ(spy_.calls, (std::vector<std::string>{"keepalive=1 stored=1", "reuseaddr=1 stored=1",
                                                  "reuseport=0 stored=0", "delay=1 stored=1",
                                                  "cork=1 stored=1"}));
  EXPECT_TRUE(so_.GetBroadcast());
  EXPECT_FALSE(so_.GetV6Only());
  EXPECT_TRUE(so_.GetOutOfBandInline());
  // This setter has no visible effect: the option reads true before the call and still reads true
  // after it.
  so_.SetOutOfBandInline(false);
  EXPECT_TRUE(so_.GetOutOfBandInline());
}

TEST_F(SocketOptionsTest, BindToDevice) {
  EXPECT_EQ(so_.SetBindToDevice(7), ErrUnknownDevice);
  EXPECT_EQ(so_.GetBindToDevice(), 0);
  EXPECT_EQ(so_.SetBindToDevice(1), kNoError);
  EXPECT_EQ(so_.GetBindToDevice(), 1);
  EXPECT_EQ(so_.SetBindToDevice(7), ErrUnknownDevice);
  EXPECT_EQ(so_.GetBindToDevice(), 1);  // the old binding stays
  // No interface now has id 0 or 1, so the next call can succeed only if 0 skips the HasNIC
  // answer.
  spy_.known_nic = -1;
  EXPECT_EQ(so_.SetBindToDevice(0), kNoError);  // 0 unbinds even with no interface known
  EXPECT_EQ(so_.GetBindToDevice(), 0);
}

TEST_F(SocketOptionsTest, BufferSizes) {
  // With false as the second argument the handler is not consulted, so the size passes its 4096
  // cap and the log stays empty.
  so_.SetSendBufferSize(100000, false);
  EXPECT_EQ(so_.GetSendBufferSize(), 100000);  // raw, no wake-up
  EXPECT_TRUE(spy_.calls.empty());
  so_.SetSendBufferSize(100000, true);
  EXPECT_EQ(so_.GetSendBufferSize(), 4096);
  // The logged old value of 0 is the receive size before any set. The final log also shows the
  // order: ask the handler, store, then run the returned function.
  so_.SetReceiveBufferSize(5000, true);
  EXPECT_EQ(so_.GetReceiveBufferSize(), 10000);
  EXPECT_EQ(spy_.calls, (std::vector<std::string>{"sndbuf 100000", "wakeup sees 4096",
                                                  "rcvbuf 5000 old 0", "post rcvbuf sees 10000"}));
  // The pair holds min and max; the default size the stack reports is left out.
  EXPECT_EQ(so_.SendBufferLimits(), (std::pair<int64_t, int64_t>{4096, 4194304}));
  EXPECT_EQ(so_.ReceiveBufferLimits(), (std::pair<int64_t, int64_t>{4096, 4194304}));
  // The call reports success, yet the value read back remains 1.
  EXPECT_EQ(so_.SetRcvlowat(100), kNoError);
  EXPECT_EQ(so_.GetRcvlowat(), 1);
}

TEST_F(SocketOptionsTest, ErrorQueue) {
  EXPECT_EQ(so_.DequeueErr(), nullptr);
  FullAddress dst{1, AddrFrom4({192, 0, 2, 9}), 53};
  const uint8_t data[] = {1, 2, 3};
  so_.QueueLocalErr(ErrMessageTooLong, 0x800, 1500, dst, OwnedView(buffer::NewViewWithData(data)));
  so_.QueueLocalErr(ErrNoBufferSpace, 0x800, 1, dst, nullptr);
  so_.QueueLocalErr(ErrTimeout, 0x86dd, 2, dst, nullptr);
  auto first = so_.PeekErr();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->err, ErrMessageTooLong);
  EXPECT_EQ(first->cause.origin, SockErrOrigin::kLocal);
  EXPECT_EQ(first->cause.info, 1500u);
  EXPECT_EQ(first->cause.type, 0);
  EXPECT_EQ(first->dst, dst);
  EXPECT_EQ(first->offender, FullAddress{});
  EXPECT_EQ(first->payload->Size(), 3);
  // Peeking leaves the entry queued, so the dequeue returns the very same object.
  EXPECT_EQ(so_.DequeueErr(), first);  // in queueing order
  EXPECT_EQ(so_.DequeueErr()->err, ErrNoBufferSpace);
  so_.SetIPv4RecvError(true);  // turning it on leaves the queue
  EXPECT_NE(so_.PeekErr(), nullptr);
  // One entry is left at this point, queued with 0x86dd, and turning the IPv4 option off drops it
  // too.
  so_.SetIPv4RecvError(false);
  EXPECT_EQ(so_.PeekErr(), nullptr);
  for (int i = 0; i < 3; i++) so_.QueueLocalErr(ErrTimeout, 0x86dd, i, dst, nullptr);
  so_.SetIPv6RecvError(false);
  EXPECT_EQ(so_.PeekErr(), nullptr);
  EXPECT_FALSE(IsICMPErr(SockErrOrigin::kLocal));
  EXPECT_TRUE(IsICMPErr(SockErrOrigin::kICMPv6));
}

TEST_F(SocketOptionsTest, LingerAndLastError) {
  EXPECT_EQ(so_.GetLinger(), LingerOption{});
  so_.SetLinger(LingerOption{true, std::chrono::seconds(5)});
  EXPECT_EQ(so_.GetLinger(), (LingerOption{true, std::chrono::seconds(5)}));
  so_.SetLastError(ErrConnectionReset);
  EXPECT_EQ(so_.GetLastError(), ErrConnectionReset);
}

TEST(StackLimitsDeathTest, StackErrorIsFatal) {
  FakeStack s;
  s.fail = true;
  // The expected text is a regular expression, hence the escaped brackets, and .* skips over the
  // option's fields. Its ending is the message of ErrUnknownProtocolOption.
  EXPECT_DEATH(GetStackSendBufferLimits(&s),
               "s.Option\\(tcpip.SendBufferSizeOption\\{.*\\}\\) = unknown option for protocol");
}

TEST(ICMPv6FilterTest, ShouldDeny) {
  ICMPv6Filter f;
  // Each word covers 32 types: 135 is 4 * 32 + 7, so word 4, bit 7. Type 134 falls on bit 6 of
  // that word, and type 7 on bit 7 of word 0, both clear.
  f.deny_type[4] = 1u << 7;
  EXPECT_TRUE(f.ShouldDeny(135));
  EXPECT_FALSE(f.ShouldDeny(134));
  EXPECT_FALSE(f.ShouldDeny(7));
  // The top of the range: 255 is 7 * 32 + 31, the highest bit of the last word used.
  f.deny_type[7] = 0x80000000u;
  EXPECT_TRUE(f.ShouldDeny(255));
}

TEST(SliceWriterTest, ShortWrites) {
  uint8_t buf[4] = {};
  SliceWriter w(buf);
  const uint8_t six[] = {1, 2, 3, 4, 5, 6};
  io::IoResult r = w.Write(six);
  EXPECT_EQ(r.n, 4u);
  EXPECT_EQ(r.err, io::IoError::kShortWrite);
  EXPECT_EQ(buf[3], 4);
  // The buffer is full after four bytes, so a further write takes nothing and reports a short
  // write again.
  r = w.Write(six);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, io::IoError::kShortWrite);
  uint8_t big[8];
  SliceWriter ok(big);
  EXPECT_EQ(ok.Write(six).err, io::IoError::kNone);
  EXPECT_EQ(ok.remaining().size(), 2u);
}

// The least that satisfies the Endpoint interface; its test needs only an object whose lifetime
// can be watched.
class NullEndpoint : public Endpoint {
 public:
  void Abort() override {}
  ErrorOr<Accepted> Accept(FullAddress*) override { return std::unexpected(ErrWouldBlock); }
  Error Bind(const FullAddress&) override { return {}; }
  void Close() override {}
  Error Connect(const FullAddress&) override { return ErrConnectStarted; }
  Error Disconnect() override { return {}; }
  ErrorOr<FullAddress> GetLocalAddress() override { return FullAddress{}; }
  ErrorOr<FullAddress> GetRemoteAddress() override { return std::unexpected(ErrNotConnected); }
  Error GetSockOpt(GettableSocketOption&) override { return ErrUnknownProtocolOption; }
  ErrorOr<int> GetSockOptInt(SockOptInt) override { return std::unexpected(ErrNotSupported); }
  EndpointInfo* Info() override { return nullptr; }
  Error LastError() override { return {}; }
  Error Listen(int) override { return {}; }
  void ModerateRecvBuf(int) override {}
  ErrorOr<ReadResult> Read(io::Writer&, const ReadOptions&) override {
    return std::unexpected(ErrWouldBlock);
  }
  waiter::EventMask Readiness(waiter::EventMask) override { return 0; }
  void SetOwner(PacketOwner*) override {}
  Error SetSockOpt(SettableSocketOption&) override { return {}; }
  Error SetSockOptInt(SockOptInt, int) override { return {}; }
  Error Shutdown(ShutdownFlags) override { return {}; }
  SocketOptions* GetSocketOptions() override { return nullptr; }
  uint32_t State() override { return 0; }
  EndpointStats* Stats() override { return nullptr; }
  ErrorOr<int64_t> Write(Payloader&, const WriteOptions&) override { return 0; }
};

TEST(DanglingEndpointsTest, KeptAliveUntilDeleted) {
  auto ep = std::make_shared<NullEndpoint>();
  std::weak_ptr<NullEndpoint> weak = ep;
  AddDanglingEndpoint(ep);
  // Adding the same endpoint twice leaves one entry, so a single delete later releases it.
  AddDanglingEndpoint(ep);
  // Deletion goes by raw pointer, which has to be taken before reset empties ep. By the second
  // delete the object is gone, so the pointer can serve only as a key.
  Endpoint* raw = ep.get();
  ep.reset();
  EXPECT_FALSE(weak.expired());  // the set keeps the closed endpoint alive
  EXPECT_EQ(GetDanglingEndpoints().size(), 1u);
  DeleteDanglingEndpoint(raw);
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(GetDanglingEndpoints().empty());
  DeleteDanglingEndpoint(raw);  // not there: nothing happens
}

}  // namespace
}  // namespace pkg::tcpip
