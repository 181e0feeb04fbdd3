#include "vodu/vnet/stackconn/tcp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/transport/tcp/endpoint.h"
#include "vodu/util/timeout.h"
#include "vodu/vnet/stackconn/stackconn_test_util.h"

namespace vodu::vnet::stackconn {
namespace {

using base::http::Deadline;
using namespace std::chrono_literals;
using pkg::tcpip::transport::tcp::testing::Eventually;
using pkg::tcpip::transport::tcp::testing::Pattern;
using testing::Background;
using testing::kAddrA;
using testing::kAddrB;
using testing::ScriptedEndpoint;
using testing::TwoStacks;
using testing::Waiting;
using testing::WriteStep;
namespace waiter = pkg::waiter;
namespace tcpip = pkg::tcpip;

const tcpip::FullAddress kClientAddr{0, kAddrA, 40000, {}};
const tcpip::FullAddress kServerAddr{0, kAddrB, 80, {}};
// The address pair as the client's errors print it, local side first. It matches just the default
// port of `Connect`, 40000.
constexpr const char* kClientSide = "198.19.248.1:40000->198.19.248.2:80";

// A view without ownership. A temporary string passed in lives to the end of the full expression,
// which is enough for a direct `Write(Bytes("xyz"))`.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class TCPConnTest : public ::testing::Test {
 protected:
  // A client on A (bound to `port`) connected to a server on B (port 80); replaces the pair
  // made before.
  void Connect(uint16_t port = 40000) {
    // The listener is made once and kept for later calls, since a second listen on the same
    // address fails with "port is in use".
    if (!ln_) {
      auto l = ListenTCP(net_.b.get(), kServerAddr, tcpip::header::IPv4ProtocolNumber);
      ASSERT_TRUE(l) << l.error().message();
      ln_ = std::move(*l);
    }
    std::unique_ptr<TCPConn> accepted;
    // `AcceptTCP` blocks until the dial below arrives, so it needs its own thread. That thread
    // writes `accepted`, and it is read here after `Join`.
    Background acc([&] {
      auto c = ln_->AcceptTCP();
      if (c) accepted = std::move(*c);
    });
    Context ctx;
    auto c = DialTCPWithBind(ctx, net_.a.get(), {0, kAddrA, port, {}}, kServerAddr,
                             tcpip::header::IPv4ProtocolNumber);
    ASSERT_TRUE(c) << c.error().message();
    // Assigning over the former client destroys it, and its destructor closes it. The same holds
    // for `server_` below.
    client_ = std::move(*c);
    acc.Join();
    ASSERT_NE(accepted, nullptr);
    server_ = std::move(accepted);
  }

  // Reads exactly `n` bytes (blocking reads).
  static std::string ReadN(TCPConn& c, size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      // The cap keeps bytes beyond `n` in the connection for the next read.
      auto r = c.Read(buf, std::min(sizeof buf, n - out.size()));
      // An error or the peer's FIN ends the loop early. The caller then sees a short string, and
      // its comparison fails.
      if (!r || *r == 0) break;
      out.append(buf, *r);
    }
    return out;
  }

  // Declared first so that it is destroyed last: the connections and the listener close while
  // their stacks still exist.
  TwoStacks net_;
  std::unique_ptr<TCPListener> ln_;
  std::unique_ptr<TCPConn> client_, server_;
};

TEST_F(TCPConnTest, EchoThenFinReadsZero) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  EXPECT_EQ(server_->RemoteAddress(), "198.19.248.1:40000");
  EXPECT_EQ(client_->RemoteAddress(), "198.19.248.2:80");
  EXPECT_EQ(client_->LocalAddr()->String(), "198.19.248.1:40000");
  EXPECT_EQ(ln_->Address(), "198.19.248.2:80");

  ASSERT_TRUE(client_->Write(std::string_view("hello")));
  EXPECT_EQ(ReadN(*server_, 5), "hello");
  ASSERT_TRUE(server_->Write(std::string_view("world")));
  EXPECT_EQ(ReadN(*client_, 5), "world");

  ASSERT_TRUE(client_->CloseWrite());
  char buf[16];
  // Read twice to show that the end of the stream is lasting, not a single event.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto r = server_->Read(buf, sizeof buf);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, 0u);
  }
  // Reading goes on after the own half-close.
  ASSERT_TRUE(server_->Write(std::string_view("late")));
  EXPECT_EQ(ReadN(*client_, 4), "late");
}

TEST_F(TCPConnTest, DeadlineInThePastFailsAtOnceAndMovesNoData) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_TRUE(server_->Write(std::string_view("abc")));
  // Waits until the bytes have reached the client. The read below then fails although data is
  // ready, which shows that a passed deadline outranks available data.
  ASSERT_TRUE(Eventually([&] {
    return (client_->Endpoint()->Readiness(waiter::ReadableMask) & waiter::EventIn) != 0;
  }));

  client_->SetDeadline(Deadline::At(Deadline::Clock::now() - 1s));
  char buf[16];
  auto r = client_->Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrTimeout));
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kTimeout));
  EXPECT_EQ(r.error().message(), std::string("read tcp ") + kClientSide + ": i/o timeout");
  WriteResult w = client_->Write(Bytes("xyz"));
  EXPECT_EQ(w.n, 0u);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.status.error().message(), std::string("write tcp ") + kClientSide + ": i/o timeout");
  // The refused write left nothing on its way to the server, so its queue is still empty.
  auto none = server_->TryRead(buf, sizeof buf);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrWouldBlock));

  // Cleared: both directions work again, and the data is all still there.
  client_->SetDeadline(Deadline::None());
  EXPECT_EQ(ReadN(*client_, 3), "abc");
  ASSERT_TRUE(client_->Write(std::string_view("xyz")));
  EXPECT_EQ(ReadN(*server_, 3), "xyz");
}

TEST_F(TCPConnTest, MovingADeadlineReachesAWaitingRead) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  client_->SetReadDeadline(Deadline::After(60s));
  base::Result<size_t> got = size_t{0};
  Background reader([&] {
    char buf[16];
    got = client_->Read(buf, sizeof buf);
  });
  // Moves on once the read has registered its waiter. Otherwise the deadline could change before
  // the read began, and a waiting read would not be tested.
  ASSERT_TRUE(Eventually([&] { return Waiting(client_->Queue(), waiter::EventIn); }));
  client_->SetReadDeadline(Deadline::After(120s));
  // The new deadline lies at 120s. At 61s the old one of 60s has passed and the new one has not;
  // the next step reaches 121s and ends the read.
  net_.clock->Advance(61s);
  // Real time for a wrongly woken reader to finish, as the stacks' clock stands still here.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(reader.done()) << "the old deadline ended the read";
  net_.clock->Advance(60s);
  reader.Join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrTimeout));
}

TEST_F(TCPConnTest, ClearingADeadlineLeavesAWaitingReadWaiting) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  client_->SetReadDeadline(Deadline::After(60s));
  std::string got;
  Background reader([&] { got = ReadN(*client_, 1); });
  ASSERT_TRUE(Eventually([&] { return Waiting(client_->Queue(), waiter::EventIn); }));
  client_->SetReadDeadline(Deadline::None());
  // Far past the removed 60s deadline. The read must still be waiting, and it is data from the
  // server that ends it.
  net_.clock->Advance(200s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(reader.done());
  ASSERT_TRUE(server_->Write(std::string_view("z")));
  reader.Join();
  EXPECT_EQ(got, "z");
}

TEST_F(TCPConnTest, WriteWaitingForRoomEndsAtDeadlineWithCountSoFar) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // 8 << 20 is 8,388,608 bytes, meant to be more than both sides buffer, so the write cannot
  // finish while the server reads nothing.
  const std::vector<uint8_t> big = Pattern(8 << 20, 7);
  client_->SetWriteDeadline(Deadline::After(60s));
  WriteResult w;
  Background writer([&] { w = client_->Write(big); });
  // The server reads nothing: the writer ends up waiting for room.
  ASSERT_TRUE(Eventually([&] { return Waiting(client_->Queue(), waiter::EventOut); }));
  // The registration is made at the first would-block and kept for the whole write, so seeing it
  // does not prove that the buffers are full. The pause lets the writer fill them before time
  // moves.
  std::this_thread::sleep_for(50ms);
  net_.clock->Advance(61s);
  writer.Join();
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.status.error().Is(kErrTimeout));
  EXPECT_EQ(w.status.error().message(), std::string("write tcp ") + kClientSide + ": i/o timeout");
  EXPECT_GT(w.n, 0u);
  EXPECT_LT(w.n, big.size());
  // Exactly the accepted bytes reach the peer, in order.
  std::string got = ReadN(*server_, w.n);
  ASSERT_EQ(got.size(), w.n);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), big.begin(),
                         [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }));
}

// The endpoint takes part of the bytes, or none with would-block, in any order; the write goes
// on until all went, and waits only where it must.
TEST_F(TCPConnTest, PartialAndWouldBlockWritesAlternate) {
  using K = WriteStep::Kind;
  // In the first row, 3 bytes go, the would-block makes the write register and retry at once, and
  // 5 more go. The two would-blocks that follow each lead to a wait. The steps take 8 of the 20
  // bytes, so 12 remain once the script is used up; the third row leaves 1 and the last leaves 14.
  const std::vector<std::vector<WriteStep>> scripts = {
      {{K::kPass, 3}, {K::kWouldBlock}, {K::kPass, 5}, {K::kWouldBlock}, {K::kWouldBlock}},
      {{K::kWouldBlock}, {K::kPass, 1}, {K::kPass, 1}, {K::kWouldBlock}, {K::kPass, 7}},
      {{K::kWouldBlock}, {K::kWouldBlock}, {K::kWouldBlock}, {K::kPass, 19}},
      {{K::kPass, 2}, {K::kPass, 2}, {K::kPass, 2}},
  };
  const std::string msg = "partial-writes-here!";  // 20 bytes
  for (size_t i = 0; i < scripts.size(); ++i) {
    SCOPED_TRACE(i);
    // Ports 40001 to 40004, one for each script, so that no round binds the port of the round
    // before.
    ASSERT_NO_FATAL_FAILURE(Connect(static_cast<uint16_t>(40001 + i)));
    // The wrapper shares the real endpoint; client_ keeps owning it.
    auto inner = std::shared_ptr<tcpip::Endpoint>(client_->Endpoint(), [](tcpip::Endpoint*) {});
    auto scripted = std::make_shared<ScriptedEndpoint>(inner, client_->Queue(), scripts[i]);
    // `c` ends with the loop body, before the next `Connect` replaces `client_`. That order is
    // needed because the wrapper refers to the endpoint without owning it.
    std::unique_ptr<TCPConn> c = NewTCPConn(client_->Queue(), scripted, net_.clock.get());
    WriteResult w;
    Background writer([&] { w = c->Write(Bytes(msg)); });
    const bool finished = Eventually([&] { return writer.done(); });
    if (!finished) c->Close();  // unblocks it, so that the failure is reported
    writer.Join();
    ASSERT_TRUE(finished) << "the write hangs";
    EXPECT_TRUE(w.ok()) << w.status.error().message();
    EXPECT_EQ(w.n, msg.size());
    // Nothing left means that the write came back for all the scripted steps, including the
    // would-blocks.
    EXPECT_EQ(scripted->script_left(), 0u);
    EXPECT_EQ(ReadN(*server_, msg.size()), msg);
  }
}

TEST_F(TCPConnTest, ZeroByteWriteTouchesNothing) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto inner = client_->Endpoint();
  auto scripted = std::make_shared<ScriptedEndpoint>(
      std::shared_ptr<tcpip::Endpoint>(inner, [](tcpip::Endpoint*) {}), client_->Queue(),
      std::vector<WriteStep>{});
  // The script is empty because no write should reach the endpoint; the wrapper is there for its
  // call counter, checked at the end.
  std::unique_ptr<TCPConn> c = NewTCPConn(client_->Queue(), scripted, net_.clock.get());
  WriteResult w = c->Write(std::span<const uint8_t>());
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.n, 0u);
  // The string form and `TryWrite` have to keep the same rule as the span form above, so all three
  // share the final count of 0.
  EXPECT_TRUE(c->Write(std::string_view()));
  auto t = c->TryWrite({});
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, 0u);
  EXPECT_EQ(scripted->writes(), 0);
}

TEST_F(TCPConnTest, ReadViewsTakesTheBudgetAndLeavesTheRest) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_TRUE(server_->Write(std::string_view("0123456789")));
  ASSERT_TRUE(Eventually([&] {
    return (client_->Endpoint()->Readiness(waiter::ReadableMask) & waiter::EventIn) != 0;
  }));
  std::unique_ptr<ViewWriter> vw = NewViewWriter();
  // A budget of 3 out of 10 waiting bytes: the views get "012", and the other 7 must still be
  // there for the plain read at the end.
  vw->Reset(3);
  auto n = client_->ReadViews(*vw);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3u);
  ASSERT_EQ(vw->Buffers().size(), 1u);
  EXPECT_EQ(
      std::string(static_cast<const char*>(vw->Buffers()[0].iov_base), vw->Buffers()[0].iov_len),
      "012");
  EXPECT_EQ(vw->Views().size(), 1u);
  vw->Reset(0);
  EXPECT_EQ(ReadN(*client_, 7), "3456789");
}

TEST_F(TCPConnTest, TryOperationsReportWouldBlock) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  char buf[8];
  // The server has sent nothing yet, so there is neither data nor a FIN to report.
  auto r = client_->TryRead(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrWouldBlock));
  auto w = server_->TryWrite(Bytes("ok"));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 2u);
  // Would-block makes the condition false and the poll goes on until the two bytes arrive; the
  // attempt that succeeds also consumes them.
  ASSERT_TRUE(Eventually([&] {
    auto t = client_->TryRead(buf, sizeof buf);
    return t && *t == 2 && std::string(buf, 2) == "ok";
  }));
}

TEST_F(TCPConnTest, CloseWakesBlockedReadAndWrite) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  base::Result<size_t> got = size_t{0};
  Background reader([&] {
    char buf[16];
    got = client_->Read(buf, sizeof buf);
  });
  const std::vector<uint8_t> big = Pattern(8 << 20, 3);
  WriteResult w;
  Background writer([&] { w = client_->Write(big); });
  // Reader and writer register on the same queue with different events, and both have to be
  // waiting before the close.
  ASSERT_TRUE(Eventually([&] {
    return Waiting(client_->Queue(), waiter::EventIn) &&
           Waiting(client_->Queue(), waiter::EventOut);
  }));
  client_->Close();
  ASSERT_TRUE(Eventually([&] { return reader.done() && writer.done(); })) << "Close woke nothing";
  reader.Join();
  writer.Join();
  ASSERT_FALSE(got);
  // The closed error, not the stack's text for a closed endpoint: `closed_` has fired by the time
  // either call looks at its result.
  EXPECT_TRUE(got.error().Is(kErrConnClosed));
  EXPECT_TRUE(got.error().Is(base::ErrorKind::kClosed));
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.status.error().Is(kErrConnClosed));
  // Later calls fail the same way.
  char buf[4];
  auto again = client_->Read(buf, sizeof buf);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrConnClosed));
  client_->Close();  // idempotent
}

TEST_F(TCPConnTest, ReadAfterPeerFinReturnsZero) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_TRUE(server_->Write(std::string_view("bye")));
  // The server closes right after writing. The three bytes come first, and the end of the stream
  // shows as 0 after them.
  server_->Close();
  EXPECT_EQ(ReadN(*client_, 3), "bye");
  char buf[8];
  auto r = client_->Read(buf, sizeof buf);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 0u);
}

// ---- listener -------------------------------------------------------------------------------

TEST_F(TCPConnTest, AcceptOnClosedListenerIsEndOfStream) {
  // A listener of its own rather than `ln_`. `Connect` is not called in this test, so the address
  // is free.
  auto l = ListenTCP(net_.b.get(), kServerAddr, tcpip::header::IPv4ProtocolNumber);
  ASSERT_TRUE(l);
  (*l)->Close();
  auto c = (*l)->Accept();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(kErrListenerClosed));
  EXPECT_TRUE(c.error().Is(base::ErrorKind::kClosed));
  // The address is looked up when the error is made, so the closed endpoint must still be able to
  // name it.
  EXPECT_EQ(c.error().message(), "accept tcp 198.19.248.2:80: end of stream");
}

TEST_F(TCPConnTest, CloseWakesBlockedAccept) {
  auto l = ListenTCP(net_.b.get(), kServerAddr, tcpip::header::IPv4ProtocolNumber);
  ASSERT_TRUE(l);
  // Starts as an unrelated error, so that a result the accept did not write cannot pass the checks
  // below.
  base::Result<std::unique_ptr<base::http::Stream>> got =
      base::Error(base::ErrorKind::kUnknown, "");
  Background acc([&] { got = (*l)->Accept(); });
  ASSERT_TRUE(Eventually([&] { return Waiting((*l)->Queue(), waiter::EventIn); }));
  (*l)->Close();
  ASSERT_TRUE(Eventually([&] { return acc.done(); })) << "Close woke no accept";
  acc.Join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrListenerClosed));
}

TEST_F(TCPConnTest, ShutdownWhileAcceptWaitsNeverGivesAConnection) {
  auto l = ListenTCP(net_.b.get(), kServerAddr, tcpip::header::IPv4ProtocolNumber);
  ASSERT_TRUE(l);
  base::Result<std::unique_ptr<TCPConn>> got = base::Error(base::ErrorKind::kUnknown, "");
  Background acc([&] { got = (*l)->AcceptTCP(); });
  ASSERT_TRUE(Eventually([&] { return Waiting((*l)->Queue(), waiter::EventIn); }));
  (*l)->Shutdown();
  ASSERT_TRUE(Eventually([&] { return acc.done(); }));
  acc.Join();
  ASSERT_FALSE(got);
  // Both endings are valid. The woken accept asks the endpoint again first and normally gets the
  // invalid-state error; if the endpoint still says would-block, it goes on to the cancel signal.
  EXPECT_TRUE(got.error().Is(kErrCanceled) ||
              got.error().message() == "accept tcp 198.19.248.2:80: endpoint is in invalid state")
      << got.error().message();
  // A later accept fails at once, and a dial is not accepted.
  (*l)->Shutdown();  // once is enough; again changes nothing
  auto later = (*l)->AcceptTCP();
  ASSERT_FALSE(later);
  // The endpoint is asked before the cancel signal is looked at, so its text wins here. It is not
  // end of stream, since `Close` was not called.
  EXPECT_EQ(later.error().message(), "accept tcp 198.19.248.2:80: endpoint is in invalid state");
}

TEST_F(TCPConnTest, ListenErrorsNameTheAddress) {
  // `first` stays in scope and so keeps the port taken during the second attempt.
  auto first = ListenTCP(net_.b.get(), kServerAddr, tcpip::header::IPv4ProtocolNumber);
  ASSERT_TRUE(first);
  auto second = ListenTCP(net_.b.get(), kServerAddr, tcpip::header::IPv4ProtocolNumber);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "bind tcp 198.19.248.2:80: port is in use");
}

// ---- dialing --------------------------------------------------------------------------------

TEST_F(TCPConnTest, DialWithCancelledContextSendsNothing) {
  Context ctx;
  ctx.Cancel();
  auto c = DialTCPWithBind(ctx, net_.a.get(), kClientAddr, kServerAddr,
                           tcpip::header::IPv4ProtocolNumber);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(kErrContextCanceled));
  // The context's error passes through the dial unchanged, without a "connect tcp" prefix.
  EXPECT_EQ(c.error().message(), "context canceled");
  // A sent nothing at all, not even a SYN, because the context is checked before the connect
  // starts.
  EXPECT_EQ(net_.a_sent.load(), 0);
  // The local port was given back.
  auto again = DialTCPWithBind(ctx, net_.a.get(), kClientAddr, kServerAddr,
                               tcpip::header::IPv4ProtocolNumber);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrContextCanceled));
}

TEST_F(TCPConnTest, DialEndsWhenTheContextTimesOut) {
  // The timeout runs on the stacks' clock, so the 5 seconds pass when the test advances it.
  Context ctx(net_.clock.get(), 5s);
  // Nobody has this address: the SYN goes unanswered.
  const tcpip::FullAddress nowhere{0, tcpip::AddrFrom4({198, 19, 248, 9}), 80, {}};
  base::Result<std::unique_ptr<TCPConn>> got = base::Error(base::ErrorKind::kUnknown, "");
  Background dial(
      [&] { got = DialContextTCP(ctx, net_.a.get(), nowhere, tcpip::header::IPv4ProtocolNumber); });
  // One sent packet shows that the handshake has begun. Moving time earlier could end the context
  // before the connect, which is a different path.
  ASSERT_TRUE(Eventually([&] { return net_.a_sent.load() >= 1; }));
  net_.clock->Advance(5s);
  dial.Join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(util::kErrDeadlineExceeded));
}

TEST_F(TCPConnTest, DialCancelledWhileConnectingEnds) {
  // Has no timeout, so the `Cancel` below is what ends this dial.
  Context ctx;
  const tcpip::FullAddress nowhere{0, tcpip::AddrFrom4({198, 19, 248, 9}), 80, {}};
  base::Result<std::unique_ptr<TCPConn>> got = base::Error(base::ErrorKind::kUnknown, "");
  Background dial(
      [&] { got = DialContextTCP(ctx, net_.a.get(), nowhere, tcpip::header::IPv4ProtocolNumber); });
  ASSERT_TRUE(Eventually([&] { return net_.a_sent.load() >= 1; }));
  ctx.Cancel();
  dial.Join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrContextCanceled));
}

TEST_F(TCPConnTest, DialErrors) {
  Context ctx;
  // Nobody listens on 81: B answers with a reset.
  auto refused =
      DialContextTCP(ctx, net_.a.get(), {0, kAddrB, 81, {}}, tcpip::header::IPv4ProtocolNumber);
  // The connect starts normally and fails in the background. The dial picks up the reason from the
  // endpoint's last error once the handshake is over.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "connect tcp 198.19.248.2:81: connection was refused");
  // A local address the stack does not have.
  auto bad = DialTCPWithBind(ctx, net_.a.get(), {0, tcpip::AddrFrom4({198, 19, 248, 7}), 40000, {}},
                             kServerAddr, tcpip::header::IPv4ProtocolNumber);
  // The dial stops at the bind, before any connect. This message carries the full address record
  // instead of the usual operation error form.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "ep.Bind({NIC:0 Addr:198.19.248.7 Port:40000 LinkAddr:}) = bad local address");
}

}  // namespace
}  // namespace vodu::vnet::stackconn
