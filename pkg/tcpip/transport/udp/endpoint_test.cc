/*
 * Drives UDP sockets against an in-memory stack and checks what they leave behind in it. Tests
 * build their own `DgramFixture`, inject raw IP packets on the receive side and inspect frames
 * captured at the link on the send side. Results are judged twice where possible: by what the
 * endpoint reports and by what the port manager and the demultiplexer say when probed directly. A
 * table of start state and operation covers the life cycle; the tests after it cover failed
 * re-connects, queue ownership, sending, receiving, ICMP errors and closing.
 */
#include "pkg/tcpip/transport/udp/endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/sync/mutex.h"
#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/header/udp.h"
#include "pkg/tcpip/transport/internal/testutil/dgram_fixture.h"
#include "pkg/tcpip/transport/udp/protocol.h"

namespace pkg::tcpip::transport::udp {
namespace {

using testutil::BytesPayload;
using testutil::BytesWriter;
using testutil::DgramFixture;
using testutil::kIPv4;
using testutil::kIPv6;
using testutil::UDPBytes;
using testutil::V4;
using testutil::V6;

// The address injected datagrams are sent to and written ones come from. Reachability lookups use
// it as the local side too, also for endpoints bound to the empty address.
const Address kLocal = V4(192, 0, 2, 1);
// The peer that `Connect` picks first. `kQ` is the re-connect target, and `kOther` is never
// connected to, so only a registration without a fixed peer lets its datagrams in.
const Address kP = V4(198, 51, 100, 9);
const Address kQ = V4(198, 51, 100, 10);
const Address kOther = V4(198, 51, 100, 77);

// The shift clears the top bit before the cast, so the port manager never gets a negative number.
ports::RandomSource Rng() {
  return [] { return static_cast<int64_t>(sync::Rand64() >> 1); };
}

// Whether anything holds `port` on IPv4 UDP (a fresh reservation of it is refused).
bool Reserved(stack::Stack* s, uint16_t port, Address addr = Address()) {
  // The flags are left empty, so the probe offers to share with nobody and is refused even when
  // the holder allowed address reuse.
  ports::Reservation r{{kIPv4}, 17, addr, port, {}, 0, {}};
  // The probe really takes the port when it is free. That is why the success path below must
  // release it: otherwise a second call for the same port would run into the first call's own
  // reservation.
  ErrorOr<uint16_t> got = s->PortManager().ReservePort(Rng(), r, nullptr);
  if (got.err() == ErrPortInUse) return true;
  // An error other than `ErrPortInUse` fails the test instead of passing for a free port.
  EXPECT_FALSE(got.err()) << got.err().String();
  r.Port = got.value_or(0);
  s->PortManager().ReleasePort(r);
  return false;
}

// Whether a datagram from `peer`:53 to the local port would reach `ep`.
bool Reaches(stack::Stack* s, const std::shared_ptr<endpoint>& ep, uint16_t port,
             const Address& peer) {
  // Seen from this host: local port and address first, then the peer's port and address.
  stack::TransportEndpointID id{port, kLocal, 53, peer};
  // Compares identity, so the result is false both when nothing matches and when another endpoint
  // on the same port would get the datagram.
  return s->FindTransportEndpoint(kIPv4, 17, id, 1).get() == ep.get();
}

// Reads one datagram. A failed read returns "", the same as an empty datagram would, so callers
// that must tell them apart pass `err`. `from` is written only on success.
std::string ReadString(endpoint& ep, Error* err = nullptr, FullAddress* from = nullptr) {
  BytesWriter w;
  auto r = ep.Read(w, ReadOptions{.need_remote_addr = true});
  // Written on success as well, so a variable reused over several reads never keeps an earlier
  // error.
  if (err != nullptr) *err = r ? kNoError : r.error();
  if (!r) return "";
  if (from != nullptr) *from = r->remote_addr;
  return w.str();
}

// A null `to` sends to the connected peer. The byte count is dropped; only the error is passed on.
Error WriteString(endpoint& ep, const std::string& s, const FullAddress* to) {
  BytesPayload p(s);
  auto r = ep.Write(p, WriteOptions{.to = to});
  return r ? kNoError : r.error();
}

// ---- the state table ----------------------------------------------------------------------

enum class Start { kInitial, kBound, kConnectedAfterBind, kConnected, kClosed };
// `kConnect` goes to P, while `kReconnect` and `kWriteTo` go to Q, so the row's P and Q columns
// show which peer the registration ended up with.
enum class Op { kBind, kConnect, kReconnect, kDisconnect, kClose, kWriteTo, kWriteConnected };

const char* Name(Start s) {
  switch (s) {
    case Start::kInitial:
      return "initial";
    case Start::kBound:
      return "bound";
    case Start::kConnectedAfterBind:
      return "connected-after-bind";
    case Start::kConnected:
      return "connected";
    case Start::kClosed:
      return "closed";
  }
  return "?";
}

const char* Name(Op o) {
  switch (o) {
    case Op::kBind:
      return "bind";
    case Op::kConnect:
      return "connect P";
    case Op::kReconnect:
      return "connect Q";
    case Op::kDisconnect:
      return "disconnect";
    case Op::kClose:
      return "close";
    case Op::kWriteTo:
      return "write to Q";
    case Op::kWriteConnected:
      return "write";
  }
  return "?";
}

// One start state, one operation, and the outcome seen from the endpoint, the port manager, the
// demultiplexer and the link. An operation without a result, such as `Close`, needs `want` to be
// `kOK`.
struct Row {
  Start start;
  Op op;
  Error want;
  DatagramEndpointState state;
  bool reserved;  // the endpoint's port is reserved afterwards
  bool from_any;  // a datagram from another peer reaches it (bound registration)
  bool from_p;    // a datagram from P reaches it
  bool from_q;    // a datagram from Q reaches it
  bool wrote;     // a datagram went out
};

using S = DatagramEndpointState;
constexpr Error kOK = kNoError;

// The three reachability columns move together: all true means bound, only P or only Q means
// connected to that peer, none means unregistered. Writing to Q while connected to P sends a
// datagram but leaves Q unreachable, since an explicit destination does not change the connection.
// The two connected start states differ on disconnect: the one that was bound first falls back to
// bound and keeps port 5000, the other returns to initial.
const Row kRows[] = {
    {Start::kInitial, Op::kBind, kOK, S::kBound, true, true, true, true, false},
    {Start::kInitial, Op::kConnect, kOK, S::kConnected, true, false, true, false, false},
    {Start::kInitial, Op::kDisconnect, kOK, S::kInitial, false, false, false, false, false},
    {Start::kInitial, Op::kClose, kOK, S::kClosed, false, false, false, false, false},
    {Start::kInitial, Op::kWriteTo, kOK, S::kBound, true, true, true, true, true},
    // The implicit bind comes first; only then is the missing destination noticed.
    {Start::kInitial, Op::kWriteConnected, ErrDestinationRequired, S::kBound, true, true, true,
     true, false},
    {Start::kBound, Op::kBind, ErrInvalidEndpointState, S::kBound, true, true, true, true, false},
    {Start::kBound, Op::kConnect, kOK, S::kConnected, true, false, true, false, false},
    {Start::kBound, Op::kDisconnect, kOK, S::kBound, true, true, true, true, false},
    {Start::kBound, Op::kClose, kOK, S::kClosed, false, false, false, false, false},
    {Start::kBound, Op::kWriteTo, kOK, S::kBound, true, true, true, true, true},
    {Start::kBound, Op::kWriteConnected, ErrDestinationRequired, S::kBound, true, true, true, true,
     false},
    {Start::kConnectedAfterBind, Op::kBind, ErrInvalidEndpointState, S::kConnected, true, false,
     true, false, false},
    {Start::kConnectedAfterBind, Op::kReconnect, kOK, S::kConnected, true, false, false, true,
     false},
    {Start::kConnectedAfterBind, Op::kDisconnect, kOK, S::kBound, true, true, true, true, false},
    {Start::kConnectedAfterBind, Op::kClose, kOK, S::kClosed, false, false, false, false, false},
    {Start::kConnectedAfterBind, Op::kWriteConnected, kOK, S::kConnected, true, false, true, false,
     true},
    {Start::kConnectedAfterBind, Op::kWriteTo, kOK, S::kConnected, true, false, true, false, true},
    {Start::kConnected, Op::kReconnect, kOK, S::kConnected, true, false, false, true, false},
    // Never bound: the ephemeral port goes with the connection.
    {Start::kConnected, Op::kDisconnect, kOK, S::kInitial, false, false, false, false, false},
    {Start::kConnected, Op::kClose, kOK, S::kClosed, false, false, false, false, false},
    {Start::kConnected, Op::kWriteConnected, kOK, S::kConnected, true, false, true, false, true},
    {Start::kClosed, Op::kBind, ErrInvalidEndpointState, S::kClosed, false, false, false, false,
     false},
    {Start::kClosed, Op::kConnect, ErrInvalidEndpointState, S::kClosed, false, false, false, false,
     false},
    {Start::kClosed, Op::kDisconnect, kOK, S::kClosed, false, false, false, false, false},
    {Start::kClosed, Op::kClose, kOK, S::kClosed, false, false, false, false, false},
    {Start::kClosed, Op::kWriteTo, ErrInvalidEndpointState, S::kClosed, false, false, false, false,
     false},
};

// Builds a new stack for each row, brings the endpoint to the start state, runs one operation and
// compares. Rows share nothing, so their order does not matter.
TEST(UDPEndpoint, StateTable) {
  const FullAddress p{0, kP, 53, {}};
  const FullAddress q{0, kQ, 53, {}};
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(Name(row.start)) + " x " + Name(row.op));
    DgramFixture f({NewProtocol});
    // Declared before `ep` so that it is destroyed after it; the endpoint keeps a pointer to a
    // queue it was given.
    waiter::Queue wq;
    auto ep = newEndpoint(f.s.get(), kIPv4, &wq);
    switch (row.start) {
      case Start::kInitial:
        break;
      case Start::kBound:
        ASSERT_FALSE(ep->Bind({0, Address(), 5000, {}}));
        break;
      case Start::kConnectedAfterBind:
        ASSERT_FALSE(ep->Bind({0, Address(), 5000, {}}));
        ASSERT_FALSE(ep->Connect(p));
        break;
      case Start::kConnected:
        ASSERT_FALSE(ep->Connect(p));
        break;
      case Start::kClosed:
        ASSERT_FALSE(ep->Bind({0, Address(), 5000, {}}));
        ep->Close();
        break;
    }
    // Taken before the operation because that may reset the port to 0. After a disconnect from the
    // never-bound state, this is the only record of the ephemeral port that has to be free again.
    const uint16_t port_before = ep->RegistrationForTesting().localPort;
    // Only the difference is checked below, so frames sent during setup would not count.
    const size_t frames_before = f.link->Frames().size();
    Error got;
    switch (row.op) {
      case Op::kBind:
        // A different port from the setup's 5000, so a refused second bind cannot be mistaken for
        // a clash with the endpoint's own reservation.
        got = ep->Bind({0, Address(), 6000, {}});
        break;
      case Op::kConnect:
        got = ep->Connect(p);
        break;
      case Op::kReconnect:
        got = ep->Connect(q);
        break;
      case Op::kDisconnect:
        got = ep->Disconnect();
        break;
      case Op::kClose:
        ep->Close();
        // Returns nothing, so `got` keeps its default, which equals `kNoError`.
        break;
      case Op::kWriteTo:
        got = WriteString(*ep, "x", &q);
        break;
      case Op::kWriteConnected:
        got = WriteString(*ep, "x", nullptr);
        break;
    }
    EXPECT_EQ(got, row.want) << got.String();
    EXPECT_EQ(ep->DatagramState(), row.state) << String(ep->DatagramState());
    const auto reg = ep->RegistrationForTesting();
    // Prefers the current port and falls back to the earlier one. For a closed or disconnected
    // endpoint the probes then ask whether the old port was really given up.
    const uint16_t port = reg.localPort != 0 ? reg.localPort : port_before;
    if (port != 0) {
      // The probe undoes its own reservation, so the lookups after it see the state unchanged.
      EXPECT_EQ(Reserved(f.s.get(), port), row.reserved) << "port " << port;
      EXPECT_EQ(Reaches(f.s.get(), ep, port, kOther), row.from_any);
      EXPECT_EQ(Reaches(f.s.get(), ep, port, kP), row.from_p);
      EXPECT_EQ(Reaches(f.s.get(), ep, port, kQ), row.from_q);
    } else {
      // With no port before or after there is nothing to probe, so the row itself must expect
      // nothing. This is the case for disconnecting or closing an initial endpoint.
      EXPECT_FALSE(row.reserved || row.from_any || row.from_p || row.from_q);
    }
    // The endpoint's own record must agree with what the port manager answered above.
    EXPECT_EQ(reg.hasReservation, row.reserved);
    EXPECT_EQ(f.link->Frames().size() - frames_before, row.wrote ? 1u : 0u);
    // Counts registrations in the whole stack, so one left behind by a close or a disconnect shows
    // up even if the lookups above miss it.
    EXPECT_EQ(f.s->RegisteredEndpoints().size(),
              (row.from_any || row.from_p || row.from_q) ? 1u : 0u);
  }
}

// A re-connect whose registration fails keeps the connection it had, and the port it holds
// stays reserved: nobody else can take it while the old registration still receives on it.
TEST(UDPEndpoint, FailedReconnectKeepsPortReservation) {
  // Two endpoints share port 5000, one connected to P and one to Q. The second then tries to move
  // to P with sharing turned off.
  DgramFixture f({NewProtocol});
  waiter::Queue wq;
  auto a = newEndpoint(f.s.get(), kIPv4, &wq);
  auto b = newEndpoint(f.s.get(), kIPv4, &wq);
  // Set on both endpoints before they bind: port 5000 can be held twice only if both holders allow
  // it.
  a->GetSocketOptions()->SetReuseAddress(true);
  b->GetSocketOptions()->SetReuseAddress(true);
  ASSERT_FALSE(a->Bind({0, Address(), 5000, {}}));
  ASSERT_FALSE(b->Bind({0, Address(), 5000, {}}));
  ASSERT_FALSE(b->Connect({0, kP, 53, {}}));
  ASSERT_FALSE(a->Connect({0, kQ, 53, {}}));
  // Without the sharing flag, a's registration under b's four-tuple is refused.
  a->GetSocketOptions()->SetReuseAddress(false);
  // The reservation of port 5000 is already held, so the refusal comes from registering the
  // four-tuple that `b` occupies.
  EXPECT_EQ(a->Connect({0, kP, 53, {}}), ErrPortInUse);
  EXPECT_EQ(a->DatagramState(), DatagramEndpointState::kConnected);
  // The old registration toward Q must still deliver, not just be reported by `GetRemoteAddress`.
  EXPECT_TRUE(Reaches(f.s.get(), a, 5000, kQ));
  auto ra = a->GetRemoteAddress();
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->addr, kQ);
  // Removes the other holder of port 5000. From here only `a`'s reservation can keep the port
  // taken, so the next check fails if the refused `Connect` gave it back.
  b->Close();
  EXPECT_TRUE(Reserved(f.s.get(), 5000));
  a->Close();
  // The opposite check: the refused attempt must not have left an extra reservation that outlives
  // `a`.
  EXPECT_FALSE(Reserved(f.s.get(), 5000));
}

// An endpoint made without a queue notifies its own, which lives as long as the endpoint.
TEST(UDPEndpoint, OwnQueueWhenNoneGiven) {
  DgramFixture f({NewProtocol});
  auto ep = newEndpoint(f.s.get(), kIPv4, nullptr);
  ASSERT_NE(ep->waiterQueue(), nullptr);
  // Registered before the datagram is injected, as a notification sent earlier would be missed.
  waiter::ChannelEntry ce(waiter::ReadableMask);
  ep->waiterQueue()->EventRegister(&ce.entry);
  ASSERT_FALSE(ep->Bind({0, Address(), 5000, {}}));
  const std::vector<uint8_t> payload = {'h', 'i'};
  f.Inject4(kP, kLocal, 17, UDPBytes(kP, kLocal, 53, 5000, payload));
  // Does not block, so the test relies on delivery being complete when `Inject4` returns.
  EXPECT_TRUE(ce.notifier.TryReceive());
  EXPECT_EQ(ReadString(*ep), "hi");
  // Required before the end of the scope: `ce` is destroyed before `ep`, whose queue would
  // otherwise still point at the dead entry.
  ep->waiterQueue()->EventUnregister(&ce.entry);
  ep->Close();
}

// ---- the send path -----------------------------------------------------------------------

TEST(UDPEndpoint, WrittenDatagramCarriesPortsLengthAndValidChecksum) {
  // Parses the captured frame back into headers, so the check covers the bytes handed to the link
  // and not the endpoint's own bookkeeping.
  DgramFixture f({NewProtocol});
  waiter::Queue wq;
  auto ep = newEndpoint(f.s.get(), kIPv4, &wq);
  const FullAddress p{0, kP, 53, {}};
  // The stack's defaults replace the initial 32 KiB.
  EXPECT_EQ(ep->GetSocketOptions()->GetSendBufferSize(), 217088);
  EXPECT_EQ(ep->GetSocketOptions()->GetReceiveBufferSize(), 217088);
  ASSERT_FALSE(WriteString(*ep, "hello", &p));
  // The endpoint was never bound; the write to an explicit destination bound it and picked the
  // ephemeral port seen here.
  auto local = ep->GetLocalAddress();
  ASSERT_TRUE(local);
  EXPECT_GE(local->port, ports::kFirstEphemeral);
  auto frames = f.link->Frames();
  ASSERT_EQ(frames.size(), 1u);
  // IPv4 header without options, UDP header and "hello": 33 bytes.
  ASSERT_EQ(frames[0].size(), 20u + 8u + 5u);
  header::IPv4 ip(frames[0]);
  EXPECT_EQ(ip.TransportProtocol(), 17);
  EXPECT_EQ(ip.SourceAddress(), kLocal);
  EXPECT_EQ(ip.DestinationAddress(), kP);
  header::UDP udp(std::span<uint8_t>(frames[0]).subspan(20));
  EXPECT_EQ(udp.SourcePort(), local->port);
  EXPECT_EQ(udp.DestinationPort(), 53);
  // The length field covers the UDP header too: 8 + 5.
  EXPECT_EQ(udp.Length(), 13);
  // The payload is summed first and passed on; the validity check adds the addresses and the UDP
  // header to it.
  const uint16_t payload_sum = checksum::Checksum(udp.Payload(), 0);
  EXPECT_TRUE(udp.IsChecksumValid(kLocal, kP, payload_sum));
  // Over IPv4 a zero in this field means that the sender computed no checksum.
  EXPECT_NE(udp.Checksum(), 0);
}

// Each refusal must come back as its own error, and none may leave bytes charged to the send
// buffer.
TEST(UDPEndpoint, WriteRefusals) {
  DgramFixture f({NewProtocol});
  waiter::Queue wq;
  auto ep = newEndpoint(f.s.get(), kIPv4, &wq);
  const FullAddress port0{0, kP, 0, {}};
  EXPECT_EQ(WriteString(*ep, "x", &port0), ErrInvalidEndpointState);
  const FullAddress p{0, kP, 53, {}};
  // One byte more than `kMaxPayloadSize`.
  std::string big(65536, 'a');
  EXPECT_EQ(WriteString(*ep, big, &p), ErrMessageTooLong);
  const FullAddress bcast{0, V4(255, 255, 255, 255), 53, {}};
  EXPECT_EQ(WriteString(*ep, "x", &bcast), ErrBroadcastDisabled);
  ep->GetSocketOptions()->SetBroadcast(true);
  // The same write as before; only the broadcast option has changed.
  EXPECT_FALSE(WriteString(*ep, "x", &bcast));
  // Checked after both refused and sent datagrams, so a charge leaked on either path would show.
  EXPECT_EQ(ep->NetForTesting().SendBufferSizeInUseForTesting(), 0);
}

// A datagram lost because the link's queue is full is counted, and reported to the writer when
// it asked for errors.
TEST(UDPEndpoint, LinkQueueFullIsCountedAndOptionallyReported) {
  DgramFixture f({NewProtocol});
  waiter::Queue wq;
  auto ep = newEndpoint(f.s.get(), kIPv4, &wq);
  const FullAddress p{0, kP, 53, {}};
  f.link->FailWith(ErrNoBufferSpace);
  // The write reports success although the link refused the datagram; the counter is the only
  // trace of the loss.
  EXPECT_FALSE(WriteString(*ep, "lost", &p));
  EXPECT_EQ(ep->SendDropsNoBufferSpace(), 1u);
  ep->GetSocketOptions()->SetIPv4RecvError(true);
  EXPECT_EQ(WriteString(*ep, "lost", &p), ErrNoBufferSpace);
  // Still 1 after the second loss: that one was returned to the writer, and the counter covers
  // only writes that were reported as sent.
  EXPECT_EQ(ep->SendDropsNoBufferSpace(), 1u);
  // Nothing stays charged to the send buffer.
  EXPECT_EQ(ep->NetForTesting().SendBufferSizeInUseForTesting(), 0);
}

// ---- the receive path --------------------------------------------------------------------

TEST(UDPEndpoint, ReceiveQueueTakesOneDatagramPastTheLimit) {
  DgramFixture f({NewProtocol});
  waiter::Queue wq;
  auto ep = newEndpoint(f.s.get(), kIPv4, &wq);
  ASSERT_FALSE(ep->Bind({0, Address(), 5000, {}}));
  ep->GetSocketOptions()->SetReceiveBufferSize(100, false);
  const std::vector<uint8_t> payload(80, 'z');
  // By payload alone the queue holds 0, 80 and 160 bytes as the three datagrams arrive. The first
  // two find it below 100 and are taken, the second overshooting the limit; the third finds it
  // over the limit and is dropped.
  for (int i = 0; i < 3; i++) f.Inject4(kP, kLocal, 17, UDPBytes(kP, kLocal, 53, 5000, payload));
  Error err;
  EXPECT_EQ(ReadString(*ep, &err).size(), 80u);
  EXPECT_EQ(ReadString(*ep, &err).size(), 80u);
  // The returned string would be empty for an empty datagram too, so the error is what proves that
  // the queue has run dry.
  ReadString(*ep, &err);
  EXPECT_EQ(err, ErrWouldBlock);
}

TEST(UDPEndpoint, ReceiveDropsAndReads) {
  // The initial case sends a valid datagram to an endpoint that holds no port, so what stops it is
  // the missing registration, not its content.
  struct Case {
    const char* name;
    bool bind;
    bool bad_checksum;
    bool want;
  };
  const Case cases[] = {
      {"bound, valid", true, false, true},
      {"bound, bad checksum", true, true, false},
      {"initial", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DgramFixture f({NewProtocol});
    waiter::Queue wq;
    auto ep = newEndpoint(f.s.get(), kIPv4, &wq);
    if (c.bind) {
      ASSERT_FALSE(ep->Bind({0, Address(), 5000, {}}));
    }
    const std::string msg = "ping";
    f.Inject4(kP, kLocal, 17,
              UDPBytes(kP, kLocal, 53, 5000,
                       std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()),
                       c.bad_checksum));
    Error err;
    FullAddress from;
    std::string got = ReadString(*ep, &err, &from);
    if (c.want) {
      EXPECT_EQ(got, msg);
      EXPECT_EQ(from.addr, kP);
      EXPECT_EQ(from.port, 53);
    } else {
      // Drops are silent: the reader sees an empty queue, not an error about the datagram.
      EXPECT_EQ(err, ErrWouldBlock);
    }
  }
}

// Bytes after the datagram inside the IP payload (padding of a short frame, or what a sender put
// there) are not the datagram's: the reader gets exactly the header's length worth, and the
// checksum covers only those bytes.
TEST(UDPEndpoint, PayloadIsCutToTheLengthField) {
  // The flags choose which defence is active. With a zero or vouched checksum nothing else would
  // notice a trailer, so cutting to the length field alone keeps it from the reader.
  struct Case {
    const char* name;
    std::string msg;
    std::vector<uint8_t> trailer;
    bool zero_checksum;     // "no checksum" (IPv4 only)
    bool short_payload;     // one byte less than the length field says: dropped
    bool link_checksummed;  // the link vouched for the checksum, so it is not checked here
    bool v6;
  };
  // A one-byte datagram in a frame padded to Ethernet's 60-byte minimum: 14 + 20 + 8 + 1 = 43
  // bytes, 17 of padding.
  const std::vector<uint8_t> eth_pad(17, 0);
  // For "ping" the length field says 12. Six bytes of padding make the payload 18, which is cut
  // back to 12. Zero padding adds nothing to the sum, so a missing cut would pass the checksum and
  // hand extra bytes to the reader; junk would break the sum and lose a good datagram. In the
  // short rows 11 bytes arrive where 12 are announced, and the datagram is dropped.
  const Case cases[] = {
      {"zero padding, checksum", "ping", {0, 0, 0, 0, 0, 0}, false, false, false, false},
      {"padded to the Ethernet minimum", "p", eth_pad, false, false, false, false},
      {"padded to the Ethernet minimum, no checksum", "p", eth_pad, true, false, false, false},
      {"padded to the Ethernet minimum, vouched", "p", eth_pad, false, false, true, false},
      {"junk after, checksum", "ping", {0xde, 0xad, 0xbe, 0xef}, false, false, false, false},
      {"junk after, no checksum", "ping", {'x', 'y', 'z'}, true, false, false, false},
      {"junk after, vouched", "ping", {'x', 'y', 'z'}, false, false, true, false},
      {"nothing after", "ping", {}, false, false, false, false},
      {"length past the payload", "ping", {}, false, true, false, false},
      {"IPv6, zero padding", "ping", {0, 0, 0, 0}, false, false, false, true},
      {"IPv6, junk after, vouched", "ping", {'x', 'y'}, false, false, true, true},
      {"IPv6, length past the payload", "ping", {}, false, true, false, true},
  };
  const Address local6 = V6(1), peer6 = V6(9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DgramFixture f({NewProtocol});
    waiter::Queue wq;
    auto ep = newEndpoint(f.s.get(), c.v6 ? kIPv6 : kIPv4, &wq);
    ASSERT_FALSE(ep->Bind({0, Address(), 5000, {}}));
    const Address& src = c.v6 ? peer6 : kP;
    const Address& dst = c.v6 ? local6 : kLocal;
    std::vector<uint8_t> b =
        UDPBytes(src, dst, 53, 5000,
                 std::span(reinterpret_cast<const uint8_t*>(c.msg.data()), c.msg.size()));
    if (c.zero_checksum) header::UDP(b).SetChecksum(0);
    // Done before the trailer is added; afterwards it would remove a trailer byte instead of one
    // of the datagram's own.
    if (c.short_payload) b.pop_back();
    // Appended after the length and checksum were written, so neither field accounts for these
    // bytes.
    b.insert(b.end(), c.trailer.begin(), c.trailer.end());
    if (c.v6) {
      f.Inject6(src, dst, 17, b, 64, c.link_checksummed);
    } else {
      f.Inject4(src, dst, 17, b, 64, 0, c.link_checksummed);
    }
    Error err;
    FullAddress from;
    const std::string got = ReadString(*ep, &err, &from);
    if (c.short_payload) {
      EXPECT_EQ(err, ErrWouldBlock);
    } else {
      // Compares the whole content, so both a leftover trailer and too short a cut fail.
      EXPECT_EQ(got, c.msg);
      EXPECT_EQ(err, kNoError);
    }
  }
}

TEST(UDPEndpoint, PeekTruncateAndControlMessages) {
  DgramFixture f({NewProtocol});
  waiter::Queue wq;
  auto ep = newEndpoint(f.s.get(), kIPv4, &wq);
  ASSERT_FALSE(ep->Bind({0, Address(), 5000, {}}));
  ep->GetSocketOptions()->SetReceiveTTL(true);
  ep->GetSocketOptions()->SetReceiveTOS(true);
  const std::vector<uint8_t> payload(1000, 'q');
  f.Inject4(kP, kLocal, 17, UDPBytes(kP, kLocal, 53, 5000, payload), /*ttl=*/7, /*tos=*/0x20);
  // Counts payload only; the 8-byte UDP header is not included.
  EXPECT_EQ(*ep->GetSockOptInt(network::kReceiveQueueSizeOption), 1000);
  BytesWriter peek;
  // A peek leaves the datagram queued, so the next read gets the same one.
  auto r = ep->Read(peek, ReadOptions{.peek = true});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 1000);
  // Smaller than the datagram: `count` gives the bytes that fit, `total` the full size, and the
  // caller learns of the truncation from the difference.
  BytesWriter small(100);
  r = ep->Read(small, ReadOptions{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 100);
  EXPECT_EQ(r->total, 1000);
  EXPECT_TRUE(r->control_messages.has_ttl);
  EXPECT_EQ(r->control_messages.ttl, 7);
  EXPECT_EQ(r->control_messages.tos, 0x20);
  BytesWriter rest;
  // The 900 bytes that did not fit are gone. A read consumes a whole datagram and never continues
  // with the rest of a previous one.
  EXPECT_EQ(ep->Read(rest, ReadOptions{}).error(), ErrWouldBlock);
}

// The error an ICMPv4 destination-unreachable message (type 3) with the port-unreachable code (3)
// stands for, handed to the endpoint directly so that no ICMP packet has to be built.
class PortUnreachable : public stack::TransportError {
 public:
  uint8_t Code() const override { return 3; }
  uint32_t Info() const override { return 0; }
  stack::TransportErrorKind Kind() const override {
    return stack::TransportErrorKind::PortUnreachableErrorKind;
  }
  SockErrOrigin Origin() const override { return SockErrOrigin::kICMPv4; }
  uint8_t Type() const override { return 3; }
};

// Runs the same error against a connected and a merely bound endpoint; only the connected one may
// record it.
TEST(UDPEndpoint, PortUnreachableRefusesOneCallOnConnectedEndpointsOnly) {
  for (bool connected : {true, false}) {
    SCOPED_TRACE(connected ? "connected" : "bound");
    DgramFixture f({NewProtocol});
    waiter::Queue wq;
    auto ep = newEndpoint(f.s.get(), kIPv4, &wq);
    ASSERT_FALSE(ep->Bind({0, Address(), 5000, {}}));
    if (connected) {
      ASSERT_FALSE(ep->Connect({0, kP, 53, {}}));
    }
    auto* pkt = stack::NewPacketBuffer({});
    pkt->NetworkProtocolNumber = kIPv4;
    ep->HandleError(PortUnreachable(), pkt);
    // Gives up the test's own reference to the packet.
    pkt->DecRef();
    // Must come before the reads, since the first read clears the error. Asking for readiness
    // leaves it in place, as the next read still returns it.
    EXPECT_EQ((ep->Readiness(waiter::ReadableMask) & waiter::EventErr) != 0, connected);
    Error err;
    ReadString(*ep, &err);
    EXPECT_EQ(err, connected ? ErrConnectionRefused : ErrWouldBlock);
    // The error slot is now empty, so the connected endpoint behaves like the bound one again.
    ReadString(*ep, &err);
    EXPECT_EQ(err, ErrWouldBlock);
  }
}

TEST(UDPEndpoint, CloseFreesQueueAndWakesEveryone) {
  DgramFixture f({NewProtocol});
  waiter::Queue wq;
  // Listens for hang-up only, so the arrival of the datagram below does not trigger it.
  auto ce = waiter::NewChannelEntry(waiter::EventHUp);
  wq.EventRegister(&ce->entry);
  auto ep = newEndpoint(f.s.get(), kIPv4, &wq);
  ASSERT_FALSE(ep->Bind({0, Address(), 5000, {}}));
  const std::vector<uint8_t> payload(10, 'z');
  f.Inject4(kP, kLocal, 17, UDPBytes(kP, kLocal, 53, 5000, payload));
  ep->Close();
  EXPECT_TRUE(ce->notifier.TryReceive());
  Error err;
  ReadString(*ep, &err);
  // The datagram still queued at `Close` is not handed out; the read reports the closed receive
  // side instead.
  EXPECT_EQ(err, ErrClosedForReceive);
  // Closing twice is allowed. The earlier `TryReceive` already took the first notification, so one
  // found now could only come from this second call, which must send none.
  ep->Close();
  EXPECT_FALSE(ce->notifier.TryReceive());
  wq.EventUnregister(&ce->entry);
}

}  // namespace
}  // namespace pkg::tcpip::transport::udp
