/*
 * Exercises the connection with datagrams sent from one stack to another. The fixture dials an
 * unconnected receiver on stack `b` and a sender on stack `a` connected to it, so tests can write
 * with or without a destination. Blocking reads run on a Background thread, and a test first waits
 * until the read shows up in the receiver's queue; only then does it advance the clock, send or
 * close, so the event meets a read that is really waiting. Waiting deadlines run out through
 * `net_.clock`, which the tests move by hand.
 */
#include "vodu/vnet/stackconn/udp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "vodu/vnet/stackconn/stackconn_test_util.h"

// After the TCP headers: its namespace `transport::internal` would hide `tcpip::internal` from
// them.
#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/transport/internal/network/endpoint.h"

namespace vodu::vnet::stackconn {
namespace {

using base::http::Deadline;
using namespace std::chrono_literals;
using pkg::tcpip::transport::tcp::testing::Eventually;
using testing::Background;
using testing::kAddrA;
using testing::kAddrB;
using testing::ScriptedEndpoint;
using testing::TwoStacks;
using testing::Waiting;
using testing::WriteStep;
namespace tcpip = pkg::tcpip;
namespace waiter = pkg::waiter;

// Fixed ports on both sides let the tests compare sender addresses and error texts as literals.
const tcpip::FullAddress kSender{0, kAddrA, 6000, {}};
const tcpip::FullAddress kReceiver{0, kAddrB, 5000, {}};

// The span borrows the string's bytes. A temporary, as in `Write(Bytes("one"))`, lives until the
// full expression ends, which covers the call; keeping the span in a variable would leave it
// dangling.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class UDPConnTest : public ::testing::Test {
 protected:
  // Fatal assertions cannot be used in a constructor, so a failed dial is recorded and leaves its
  // pointer null. That is why tests start by asserting the connections they use.
  UDPConnTest() {
    auto r = DialUDP(net_.b.get(), kReceiver, std::nullopt, tcpip::header::IPv4ProtocolNumber);
    EXPECT_TRUE(r) << r.error().message();
    if (r) receiver_ = std::move(*r);
    auto s = DialUDP(net_.a.get(), kSender, kReceiver, tcpip::header::IPv4ProtocolNumber);
    EXPECT_TRUE(s) << s.error().message();
    if (s) sender_ = std::move(*s);
  }

  // One datagram as text, with its sender.
  base::Result<std::pair<std::string, UDPAddr>> Receive(size_t room = 64) {
    // `room` is the size of the read buffer, so a small value forces a datagram to be cut.
    std::vector<uint8_t> buf(room);
    TAMS_ASSIGN_OR_RETURN(Datagram d, receiver_->ReadFrom(buf));
    return std::pair{std::string(buf.begin(), buf.begin() + static_cast<long>(d.n)), d.from};
  }

  // Declared before the connections so that it is destroyed after them, and they close while their
  // stacks still exist.
  TwoStacks net_;
  std::unique_ptr<UDPConn> receiver_, sender_;
};

TEST_F(UDPConnTest, ReadFromGivesSenderAndKeepsLastTTLWhenNoneCarried) {
  ASSERT_TRUE(receiver_ && sender_);
  EXPECT_EQ(receiver_->LastTTL(), 0);
  receiver_->Endpoint()->GetSocketOptions()->SetReceiveTTL(true);
  ASSERT_TRUE(sender_->Write(Bytes("one")).ok());
  auto first = Receive();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->first, "one");
  EXPECT_EQ(first->second.String(), "198.19.248.1:6000");
  EXPECT_EQ(receiver_->LastTTL(), 64);

  // The next datagram has another TTL, but the receiver no longer asks for it: nothing carries
  // one, and the last value stays.
  ASSERT_FALSE(
      sender_->Endpoint()->SetSockOptInt(tcpip::transport::internal::network::kTTLOption, 5));
  receiver_->Endpoint()->GetSocketOptions()->SetReceiveTTL(false);
  ASSERT_TRUE(sender_->Write(Bytes("two")).ok());
  auto second = Receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, "two");
  EXPECT_EQ(receiver_->LastTTL(), 64);

  // Asked again, it follows the datagram.
  receiver_->Endpoint()->GetSocketOptions()->SetReceiveTTL(true);
  // The TTL of 5 set earlier is still in force on the sender, so this datagram is the first to
  // show it to the receiver.
  ASSERT_TRUE(sender_->Write(Bytes("three")).ok());
  ASSERT_TRUE(Receive());
  EXPECT_EQ(receiver_->LastTTL(), 5);
}

TEST_F(UDPConnTest, LongDatagramIsCutToTheBuffer) {
  ASSERT_TRUE(receiver_ && sender_);
  ASSERT_TRUE(sender_->Write(Bytes("0123456789")).ok());
  // Ten bytes meet a buffer of four: "0123" is returned and the other six must not turn up in the
  // next read.
  auto d = Receive(4);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, "0123");
  // The rest of it is gone with it.
  ASSERT_TRUE(sender_->Write(Bytes("next")).ok());
  auto n = Receive();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->first, "next");
}

TEST_F(UDPConnTest, DeadlinePastThenClearedAndTexts) {
  ASSERT_TRUE(receiver_ && sender_);
  // One second in the past, so the read fails without ever waiting.
  receiver_->SetReadDeadline(Deadline::At(Deadline::Clock::now() - 1s));
  auto r = Receive();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrTimeout));
  EXPECT_EQ(r.error().message(), "read udp 198.19.248.2:5000: i/o timeout");

  sender_->SetWriteDeadline(Deadline::At(Deadline::Clock::now() - 1s));
  WriteResult w = sender_->WriteTo(Bytes("x"), fullToUDPAddr(kReceiver));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.status.error().message(),
            "write udp 198.19.248.1:6000->198.19.248.2:5000: i/o timeout");
  // Write passes no destination, so the text names only the source, although the sender is
  // connected. The WriteTo call above names both ends.
  w = sender_->Write(Bytes("x"));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.status.error().message(), "write udp 198.19.248.1:6000: i/o timeout");

  // Cleared: the read waits again, until a datagram comes.
  receiver_->SetReadDeadline(Deadline::None());
  sender_->SetWriteDeadline(Deadline::None());
  base::Result<std::pair<std::string, UDPAddr>> got = base::Error(base::ErrorKind::kUnknown, "");
  Background reader([&] { got = Receive(); });
  ASSERT_TRUE(Eventually([&] { return Waiting(receiver_->Queue(), waiter::EventIn); }));
  // Far beyond any deadline set earlier; a timer left over from before the clearing would end the
  // read here.
  net_.clock->Advance(60s);
  // Real time, to give a wrongly woken reader the chance to finish before `done()` is checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(reader.done());
  ASSERT_TRUE(sender_->WriteTo(Bytes("late"), fullToUDPAddr(kReceiver)).ok());
  reader.Join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "late");
}

TEST_F(UDPConnTest, ReadDeadlinePassingWhileWaiting) {
  ASSERT_TRUE(receiver_);
  receiver_->SetReadDeadline(Deadline::After(30s));
  base::Result<std::pair<std::string, UDPAddr>> got = base::Error(base::ErrorKind::kUnknown, "");
  Background reader([&] { got = Receive(); });
  ASSERT_TRUE(Eventually([&] { return Waiting(receiver_->Queue(), waiter::EventIn); }));
  // One second past the 30s deadline. Advancing before the read was queued would test the already
  // expired case instead.
  net_.clock->Advance(31s);
  reader.Join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrTimeout));
}

// Room that frees between a failed write and the registration must not be missed: the write
// tries again right after registering.
TEST_F(UDPConnTest, WriteToTriesAgainRightAfterRegistering) {
  ASSERT_TRUE(receiver_ && sender_);
  // The deleter does nothing because `sender_` still owns the endpoint; as a fixture member it
  // outlives the locals that borrow it here.
  auto inner = std::shared_ptr<tcpip::Endpoint>(sender_->Endpoint(), [](tcpip::Endpoint*) {});
  auto scripted = std::make_shared<ScriptedEndpoint>(
      inner, sender_->Queue(), std::vector<WriteStep>{{WriteStep::kWouldBlock}});
  std::unique_ptr<UDPConn> c = NewUDPConn(net_.a.get(), sender_->Queue(), scripted);
  WriteResult w;
  Background writer([&] { w = c->WriteTo(Bytes("hello"), fullToUDPAddr(kReceiver)); });
  const bool finished = Eventually([&] { return writer.done(); });
  // Without this a writer that missed its wake-up would hang the Join below. The assertion comes
  // after the Join, so the test never returns while the thread still uses `w` and `c`.
  if (!finished) c->Close();
  writer.Join();
  ASSERT_TRUE(finished) << "the write missed the wake-up";
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.n, 5u);
  // The scripted refusal and the retry after registering. Exactly two means the write succeeded
  // without reaching Wait.
  EXPECT_EQ(scripted->writes(), 2);
  auto d = Receive();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, "hello");
}

TEST_F(UDPConnTest, CloseWakesBlockedRead) {
  ASSERT_TRUE(receiver_);
  base::Result<std::pair<std::string, UDPAddr>> got = base::Error(base::ErrorKind::kUnknown, "");
  Background reader([&] { got = Receive(); });
  ASSERT_TRUE(Eventually([&] { return Waiting(receiver_->Queue(), waiter::EventIn); }));
  receiver_->Close();
  ASSERT_TRUE(Eventually([&] { return reader.done(); })) << "Close woke nothing";
  reader.Join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrConnClosed));
  // The same error matches both the particular kErrConnClosed and the broader kind, so callers may
  // test for either.
  EXPECT_TRUE(got.error().Is(base::ErrorKind::kClosed));
}

// The non-waiting forms an event loop uses: would-block when nothing is queued, then the
// datagram with its sender and TTL, and a closed connection's error.
TEST_F(UDPConnTest, TryReadFromAndTryWriteToNeverWait) {
  ASSERT_TRUE(receiver_ && sender_);
  std::vector<uint8_t> buf(64);
  auto none = receiver_->TryReadFrom(buf);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrWouldBlock));

  receiver_->Endpoint()->GetSocketOptions()->SetReceiveTTL(true);
  ASSERT_FALSE(
      sender_->Endpoint()->SetSockOptInt(tcpip::transport::internal::network::kTTLOption, 7));
  WriteResult w = sender_->TryWriteTo(Bytes("try"), fullToUDPAddr(kReceiver));
  ASSERT_TRUE(w.ok()) << w.status.error().message();
  EXPECT_EQ(w.n, 3u);
  base::Result<Datagram> d = base::Error(kErrWouldBlock);
  // The datagram need not be queued yet when TryWriteTo returns, so the read is polled. Any error
  // other than would-block stops the polling at once and is reported below.
  ASSERT_TRUE(Eventually([&] {
    d = receiver_->TryReadFrom(buf);
    return d.has_value() || !d.error().Is(kErrWouldBlock);
  }));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(d->n)), "try");
  EXPECT_EQ(d->from.String(), "198.19.248.1:6000");
  // The 7 set on the sender shows that the non-waiting read updates LastTTL too.
  EXPECT_EQ(receiver_->LastTTL(), 7);

  sender_->Close();
  w = sender_->TryWriteTo(Bytes("late"), fullToUDPAddr(kReceiver));
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.status.error().Is(kErrConnClosed));
  receiver_->Close();
  auto after = receiver_->TryReadFrom(buf);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(kErrConnClosed));
}

TEST_F(UDPConnTest, DialErrors) {
  // The fixture's receiver already holds this address and port on stack `b`, so the second bind
  // must fail. The text carries the address asked for, as no local one exists yet.
  auto dup = DialUDP(net_.b.get(), kReceiver, std::nullopt, tcpip::header::IPv4ProtocolNumber);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "bind udp 198.19.248.2:5000: port is in use");
}

}  // namespace
}  // namespace vodu::vnet::stackconn
