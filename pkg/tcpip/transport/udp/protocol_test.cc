/*
 * Tests the UDP forwarder and the protocol's fallback answers by injecting hand-built IPv4
 * datagrams and checking what comes out. The forwarder tests install a Recorder's handler as the
 * default for protocol 17, then compare the requests it saw with the endpoints it made. The
 * disposition test installs no handler, so its datagrams reach the protocol's own verdict, which a
 * minimal IP layer records.
 */
#include "pkg/tcpip/transport/udp/protocol.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/header/udp.h"
#include "pkg/tcpip/transport/internal/testutil/dgram_fixture.h"

namespace pkg::tcpip::transport::udp {
namespace {

using testutil::BytesPayload;
using testutil::BytesWriter;
using testutil::DgramFixture;
using testutil::kIPv4;
using testutil::UDPBytes;
using testutil::V4;

const Address kGuest = V4(192, 0, 2, 2);
const Address kOutside = V4(203, 0, 113, 53);

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A handler that records every request and, when asked, turns it into an endpoint.
struct Recorder {
  // Grows on every handler call, even when create is false, so its size counts requests while eps
  // counts only the endpoints made.
  std::vector<stack::TransportEndpointID> ids;
  std::vector<std::shared_ptr<endpoint>> eps;
  std::vector<Error> errs;
  bool create = true;
  waiter::Queue wq;

  // The returned function captures this, so the recorder must stay alive and in place for as long
  // as datagrams can reach the handler.
  Forwarder::HandlerFunc Handler() {
    return [this](ForwarderRequest& r) {
      ids.push_back(r.ID());
      if (!create) return;
      auto ep = r.CreateEndpoint(&wq);
      if (ep) {
        eps.push_back(*ep);
      } else {
        errs.push_back(ep.error());
      }
    };
  }
};

// Success resets *err to kNoError, so one Error variable can serve several reads; check it to tell
// a failed read from an empty datagram.
std::string Read(endpoint& ep, Error* err) {
  BytesWriter w;
  auto r = ep.Read(w, ReadOptions{});
  *err = r ? kNoError : r.error();
  return w.str();
}

// Follows one flow through its life: the first datagram creates the endpoint, the second bypasses
// the handler, a reply goes out, and closing the endpoint brings the handler back. The steps
// depend on each other, because the request and endpoint counts accumulate.
TEST(UDPForwarder, EveryUnmatchedDatagramReachesTheHandlerWithTheOpeningDatagramQueued) {
  DgramFixture f({NewProtocol}, /*promiscuous=*/true);
  Recorder rec;
  auto fwd = NewForwarder(f.s.get(), rec.Handler());
  f.s->SetTransportProtocolHandler(17, fwd->Handler());

  // A new flow: one request, and the endpoint holds the opening datagram.
  f.Inject4(kGuest, kOutside, 17, UDPBytes(kGuest, kOutside, 40000, 53, Bytes("query1")));
  ASSERT_EQ(rec.ids.size(), 1u);
  // Seen from the endpoint, local is where the datagram was going (port 53 at kOutside) and remote
  // is the guest that sent it.
  EXPECT_EQ(rec.ids[0], (stack::TransportEndpointID{53, kOutside, 40000, kGuest}));
  ASSERT_EQ(rec.eps.size(), 1u);
  // Refers to the endpoint itself, not to the vector slot, so it stays valid when a second
  // endpoint is appended to rec.eps later.
  auto& ep = *rec.eps[0];
  EXPECT_EQ(ep.DatagramState(), DatagramEndpointState::kConnected);
  Error err;
  EXPECT_EQ(Read(ep, &err), "query1");
  auto local = ep.GetLocalAddress();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->addr, kOutside);
  EXPECT_EQ(local->port, 53);
  // The flow's port belongs to the outside destination: nothing is reserved for it.
  EXPECT_FALSE(ep.RegistrationForTesting().hasReservation);

  // The flow's next datagram goes straight to the endpoint.
  f.Inject4(kGuest, kOutside, 17, UDPBytes(kGuest, kOutside, 40000, 53, Bytes("query2")));
  // Still one request: the registered four-tuple matched before the default handler was tried.
  EXPECT_EQ(rec.ids.size(), 1u);
  EXPECT_EQ(Read(ep, &err), "query2");

  // The answer leaves from the outside address and port, back to the guest.
  BytesPayload answer(std::string("answer"));
  // No destination is given in the options; it comes from the connect done in CreateEndpoint.
  ASSERT_TRUE(ep.Write(answer, WriteOptions{}));
  auto frames = f.link->Frames();
  ASSERT_EQ(frames.size(), 1u);
  header::IPv4 ip(frames[0]);
  EXPECT_EQ(ip.SourceAddress(), kOutside);
  EXPECT_EQ(ip.DestinationAddress(), kGuest);
  // Skips the 20 bytes of an IPv4 header without options.
  header::UDP udp(std::span<uint8_t>(frames[0]).subspan(20));
  EXPECT_EQ(udp.SourcePort(), 53);
  EXPECT_EQ(udp.DestinationPort(), 40000);
  EXPECT_TRUE(udp.IsChecksumValid(kOutside, kGuest, checksum::Checksum(udp.Payload(), 0)));

  // A handler that takes nothing sees every datagram of its flow: no state is kept.
  rec.create = false;
  // Source port 40001 makes this a different flow from the one whose endpoint is still open on
  // 40000.
  f.Inject4(kGuest, kOutside, 17, UDPBytes(kGuest, kOutside, 40001, 53, Bytes("a")));
  f.Inject4(kGuest, kOutside, 17, UDPBytes(kGuest, kOutside, 40001, 53, Bytes("b")));
  // One earlier request plus one for each of these two datagrams; with an endpoint created, the
  // second would not have been counted.
  EXPECT_EQ(rec.ids.size(), 3u);

  // Closing the flow endpoint makes the next datagram of the flow a fresh request.
  rec.create = true;
  ep.Close();
  f.Inject4(kGuest, kOutside, 17, UDPBytes(kGuest, kOutside, 40000, 53, Bytes("query3")));
  ASSERT_EQ(rec.ids.size(), 4u);
  // Four requests but two endpoints, as the two datagrams on port 40001 were recorded without
  // creating any.
  ASSERT_EQ(rec.eps.size(), 2u);
  EXPECT_EQ(Read(*rec.eps[1], &err), "query3");
  rec.eps[1]->Close();
}

// CreateEndpoint does not look at whether its datagram was accepted into the queue, so a bad
// opening datagram costs only its data: the endpoint is still connected and registered.
TEST(UDPForwarder, MalformedOpeningDatagramStillGivesAConnectedEndpoint) {
  DgramFixture f({NewProtocol}, /*promiscuous=*/true);
  Recorder rec;
  auto fwd = NewForwarder(f.s.get(), rec.Handler());
  f.s->SetTransportProtocolHandler(17, fwd->Handler());
  auto bytes = UDPBytes(kGuest, kOutside, 40000, 53, Bytes("xy"));
  // Rewrites the length field in place: the datagram really has 8 header bytes plus 2 of payload,
  // 10 in all.
  header::UDP(bytes).SetLength(200);  // longer than the datagram
  f.Inject4(kGuest, kOutside, 17, bytes);
  ASSERT_EQ(rec.eps.size(), 1u);
  EXPECT_EQ(rec.eps[0]->DatagramState(), DatagramEndpointState::kConnected);
  Error err;
  Read(*rec.eps[0], &err);
  // The queue is empty, so the read reports that it would block instead of returning the malformed
  // payload.
  EXPECT_EQ(err, ErrWouldBlock);
  rec.eps[0]->Close();
}

// With no endpoint and no default handler, each datagram ends in HandleUnknownDestinationPacket. A
// valid one must come back as port unreachable; a malformed one counts as delivered, so the IP
// layer has nothing to answer.
TEST(UDPProtocol, UnknownDestinationDisposition) {
  struct Case {
    const char* name;
    bool bad_checksum;
    bool long_length;
    stack::TransportPacketDisposition want;
  };
  const Case cases[] = {
      {"valid", false, false, stack::TransportPacketDisposition::TransportPortUnreachable},
      {"bad checksum", true, false, stack::TransportPacketDisposition::TransportPacketDelivered},
      {"length past the end", false, true,
       stack::TransportPacketDisposition::TransportPacketDelivered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled in through the factory when the stack is built. Each case gets its own stack, so
    // exactly one disposition is expected below.
    std::shared_ptr<stack::testutil::MinimalIPProtocol> ip4;
    stack::Options o;
    o.NetworkProtocols = {stack::testutil::MinimalIPv4Factory(&ip4)};
    o.TransportProtocols = {NewProtocol};
    auto s = stack::Stack::New(std::move(o));
    auto link = std::make_shared<testutil::CaptureLink>();
    ASSERT_FALSE(s->CreateNIC(1, link));
    ASSERT_FALSE(s->AddProtocolAddress(1, {kIPv4, {V4(192, 0, 2, 1), 24}}));
    auto bytes = UDPBytes(kGuest, V4(192, 0, 2, 1), 40000, 9, Bytes("x"), c.bad_checksum);
    // Claims 100 bytes where the datagram has 9: the 8-byte header and "x".
    if (c.long_length) header::UDP(bytes).SetLength(100);
    std::vector<uint8_t> pkt(20 + bytes.size());
    header::IPv4 ip(std::span<uint8_t>(pkt).first(20));
    ip.Encode({.TotalLength = static_cast<uint16_t>(pkt.size()),
               .TTL = 64,
               .Protocol = 17,
               .SrcAddr = kGuest,
               .DstAddr = V4(192, 0, 2, 1)});
    // Must follow Encode, since the sum covers the fields written there; the header stores the
    // complement of that sum.
    ip.SetChecksum(static_cast<uint16_t>(~ip.CalculateChecksum()));
    std::copy(bytes.begin(), bytes.end(), pkt.begin() + 20);
    auto* p = stack::NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(pkt)});
    link->dispatcher->DeliverNetworkPacket(kIPv4, p);
    p->DecRef();
    auto d = ip4->Endpoints()[0]->Dispositions();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0], c.want);
  }
}

TEST(UDPProtocol, HasNoOptions) {
  DgramFixture f({NewProtocol});
  auto p = f.s->TransportProtocolInstance(17);
  // A TCP option serves here because UDP refuses every option without examining it, for reading
  // and setting alike.
  TCPSACKEnabled sack;
  EXPECT_EQ(p->Option(sack), ErrUnknownProtocolOption);
  EXPECT_EQ(p->SetOption(sack), ErrUnknownProtocolOption);
}

}  // namespace
}  // namespace pkg::tcpip::transport::udp
