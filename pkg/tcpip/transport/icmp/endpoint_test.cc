/*
 * Drives the ping endpoint through a test stack whose link records outgoing frames. Sending is
 * checked by writing hand-built echo messages and parsing the captured IPv4 frames, receiving by
 * calling HandlePacket directly with a packet laid out as the IP layer would leave it. That call
 * skips the demultiplexer, so a test can hand an endpoint messages it never registered for. The
 * waiter queue is declared before the endpoint in these tests and so outlives it.
 */
#include "pkg/tcpip/transport/icmp/endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/buffer/buffer.h"
#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/icmp.h"
#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/ports/ports.h"
#include "pkg/tcpip/transport/internal/testutil/dgram_fixture.h"

namespace pkg::tcpip::transport::icmp {
namespace {

using testutil::BytesPayload;
using testutil::BytesWriter;
using testutil::DgramFixture;
using testutil::kIPv4;
using testutil::V4;

const Address kLocal = V4(192, 0, 2, 1);
const Address kPeer = V4(198, 51, 100, 9);

// Builds an ICMPv4 message of 8 header bytes plus `data`. The buffer starts zeroed and the
// checksum goes in last, because it covers the fields and data written before it.
std::vector<uint8_t> Echo(uint8_t type, uint8_t code, uint16_t ident, uint16_t seq,
                          const std::string& data) {
  std::vector<uint8_t> b(8 + data.size());
  header::ICMPv4 h(b);
  h.SetType(type);
  h.SetCode(code);
  h.SetIdent(ident);
  h.SetSequence(seq);
  std::copy(data.begin(), data.end(), b.begin() + 8);
  h.SetChecksum(static_cast<uint16_t>(
      ~header::ICMPv4Checksum(h, checksum::Checksum(std::span(b).subspan(8), 0))));
  return b;
}

// Reduces the result to an Error, so that success tests false whatever byte count came back. A
// null `to` depends on the endpoint being connected.
Error Write(endpoint& ep, const std::vector<uint8_t>& msg, const FullAddress* to) {
  BytesPayload p(msg);
  auto r = ep.Write(p, WriteOptions{.to = to});
  return r ? kNoError : r.error();
}

// Delivers an ICMPv4 message from kPeer as the IP layer hands it over: network header and the
// 8-byte ICMP header consumed.
void Deliver(endpoint& ep, const std::vector<uint8_t>& msg) {
  std::vector<uint8_t> b(20 + msg.size());
  header::IPv4 ip(std::span<uint8_t>(b).first(20));
  ip.Encode({.TotalLength = static_cast<uint16_t>(b.size()),
             .TTL = 9,
             .Protocol = 1,
             .SrcAddr = kPeer,
             .DstAddr = kLocal});
  std::copy(msg.begin(), msg.end(), b.begin() + 20);
  auto* pkt = stack::NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(b)});
  pkt->NetworkProtocolNumber = kIPv4;
  pkt->NICID = 1;
  (void)pkt->NetworkHeader().Consume(20);
  (void)pkt->TransportHeader().Consume(8);
  header::ICMPv4 h(pkt->TransportHeader().Slice());
  // The identifier takes the place of the local port and the remote port is 0, which matches what
  // ParsePorts yields for the same message.
  ep.HandlePacket(stack::TransportEndpointID{h.Ident(), kLocal, 0, kPeer}, pkt);
  // Drops only the reference made here; a queued reply stays alive through the one the endpoint
  // holds.
  pkt->DecRef();
}

TEST(ICMPEndpoint, FirstWritePicksAnIdentifierAndSendsAValidEchoRequest) {
  DgramFixture f({NewProtocol4});
  waiter::Queue wq;
  auto ep = newEndpoint(f.s.get(), kIPv4, ProtocolNumber4, &wq);
  const FullAddress to{0, kPeer, 0, {}};
  // 4242 must not reach the wire: the first write binds the endpoint to a fresh identifier and
  // puts that in the message instead.
  ASSERT_FALSE(Write(*ep, Echo(header::ICMPv4Echo, 0, 4242, 7, "abcd"), &to));
  EXPECT_EQ(ep->DatagramState(), DatagramEndpointState::kBound);
  const uint16_t ident = ep->IdentForTesting();
  EXPECT_GE(ident, ports::kFirstEphemeral);
  auto frames = f.link->Frames();
  ASSERT_EQ(frames.size(), 1u);
  header::IPv4 ip(frames[0]);
  EXPECT_EQ(ip.TransportProtocol(), 1);
  EXPECT_EQ(ip.DestinationAddress(), kPeer);
  std::span<uint8_t> msg = std::span<uint8_t>(frames[0]).subspan(20);
  header::ICMPv4 h(msg);
  EXPECT_EQ(h.Type(), header::ICMPv4Echo);
  EXPECT_EQ(h.Ident(), ident);
  EXPECT_EQ(h.Sequence(), 7);
  EXPECT_EQ(std::string(msg.begin() + 8, msg.end()), "abcd");
  // Summing a message together with its own one's complement checksum gives all ones, so 0xffff
  // shows that the checksum matches the rewritten identifier.
  EXPECT_EQ(checksum::Checksum(msg, 0), 0xffff);
  auto local = ep->GetLocalAddress();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->port, ident);
}

TEST(ICMPEndpoint, WriteRefusals) {
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    Error want;
  };
  std::vector<uint8_t> short_msg = Echo(header::ICMPv4Echo, 0, 1, 1, "");
  short_msg.resize(7);
  // The last case is one byte over kMaxPayloadSize and filled with 8, which reads as an echo
  // request with code 8. That code alone would give ErrInvalidEndpointState, so expecting
  // ErrMessageTooLong also pins that the size is judged first.
  const Case cases[] = {
      {"echo reply", Echo(header::ICMPv4EchoReply, 0, 1, 1, "x"), ErrInvalidEndpointState},
      {"code 1", Echo(header::ICMPv4Echo, 1, 1, 1, "x"), ErrInvalidEndpointState},
      {"7 bytes", short_msg, ErrInvalidEndpointState},
      {"65536 bytes", std::vector<uint8_t>(65536, 8), ErrMessageTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DgramFixture f({NewProtocol4});
    waiter::Queue wq;
    auto ep = newEndpoint(f.s.get(), kIPv4, ProtocolNumber4, &wq);
    const FullAddress to{0, kPeer, 0, {}};
    EXPECT_EQ(Write(*ep, c.msg, &to), c.want);
    EXPECT_TRUE(f.link->Frames().empty());
  }
}

TEST(ICMPEndpoint, QueuesOnlyEchoRepliesAfterBind) {
  DgramFixture f({NewProtocol4});
  waiter::Queue wq;
  auto ep = newEndpoint(f.s.get(), kIPv4, ProtocolNumber4, &wq);
  Deliver(*ep, Echo(header::ICMPv4EchoReply, 0, 100, 1, "early"));
  ASSERT_FALSE(ep->Bind({0, Address(), 100, {}}));
  Deliver(*ep, Echo(header::ICMPv4Echo, 0, 100, 2, "request"));
  Deliver(*ep, Echo(header::ICMPv4EchoReply, 0, 100, 3, "reply"));
  // The peek must leave the reply queued for the second, consuming read. Sequence 3 both times
  // shows that the early reply and the echo request were dropped; afterwards the queue is empty.
  for (bool peek : {true, false}) {
    BytesWriter w;
    auto r = ep->Read(w, ReadOptions{.peek = peek, .need_remote_addr = true});
    ASSERT_TRUE(r);
    ASSERT_EQ(w.b_.size(), 8u + 5u);
    EXPECT_EQ(header::ICMPv4(w.b_).Sequence(), 3);
    EXPECT_EQ(r->remote_addr.addr, kPeer);
  }
  BytesWriter w;
  EXPECT_EQ(ep->Read(w, ReadOptions{}).error(), ErrWouldBlock);
}

TEST(ICMPEndpoint, ConnectRegistersOnceAndStaysConnected) {
  DgramFixture f({NewProtocol4});
  waiter::Queue wq;
  auto ep = newEndpoint(f.s.get(), kIPv4, ProtocolNumber4, &wq);
  ASSERT_FALSE(ep->Bind({0, Address(), 100, {}}));
  ASSERT_FALSE(ep->Connect({0, kPeer, 0, {}}));
  // Connecting a bound endpoint replaces its registration rather than adding a second one, and
  // keeps identifier 100.
  EXPECT_EQ(f.s->RegisteredEndpoints().size(), 1u);
  EXPECT_EQ(ep->IdentForTesting(), 100);
  EXPECT_EQ(ep->Disconnect(), ErrNotSupported);
  EXPECT_EQ(ep->DatagramState(), DatagramEndpointState::kConnected);
  // A null destination works only because the refused Disconnect left the peer in place.
  ASSERT_FALSE(Write(*ep, Echo(header::ICMPv4Echo, 0, 0, 1, ""), nullptr));
  EXPECT_EQ(f.link->Frames().size(), 1u);
}

TEST(ICMPEndpoint, CloseTwiceAnnouncesOnce) {
  DgramFixture f({NewProtocol4});
  waiter::Queue wq;
  auto ce = waiter::NewChannelEntry(waiter::EventHUp);
  wq.EventRegister(&ce->entry);
  auto ep = newEndpoint(f.s.get(), kIPv4, ProtocolNumber4, &wq);
  ASSERT_FALSE(ep->Bind({0, Address(), 100, {}}));
  ep->Close();
  EXPECT_TRUE(ce->notifier.TryReceive());
  EXPECT_TRUE(f.s->RegisteredEndpoints().empty());
  ep->Close();
  // The first TryReceive consumed the hang-up event, so anything found here would come from the
  // second Close.
  EXPECT_FALSE(ce->notifier.TryReceive());
  const FullAddress to{0, kPeer, 0, {}};
  EXPECT_EQ(Write(*ep, Echo(header::ICMPv4Echo, 0, 0, 1, ""), &to), ErrInvalidEndpointState);
  wq.EventUnregister(&ce->entry);
}

TEST(ICMPProtocol, PortsAndMatching) {
  DgramFixture f({NewProtocol4, NewProtocol6});
  auto p4 = f.s->TransportProtocolInstance(1);
  auto msg = Echo(header::ICMPv4EchoReply, 0, 0x1234, 1, "");
  auto ports = p4->ParsePorts(msg);
  // ICMP has no source port; the identifier alone selects the endpoint.
  EXPECT_EQ(ports.src, 0);
  EXPECT_EQ(ports.dst, 0x1234);
  waiter::Queue wq;
  EXPECT_EQ(p4->NewEndpoint(testutil::kIPv6, &wq).error(), ErrUnknownProtocol);
  EXPECT_TRUE(p4->NewEndpoint(kIPv4, &wq));
  EXPECT_EQ(p4->HandleUnknownDestinationPacket({}, nullptr),
            stack::UnknownDestinationPacketDisposition::UnknownDestinationHandled);
}

}  // namespace
}  // namespace pkg::tcpip::transport::icmp
