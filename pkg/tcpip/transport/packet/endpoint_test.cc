/*
 * Tests packet endpoints through a real stack with one capture link. Frames built by the fixture
 * enter at the link's dispatcher and are read back from the endpoint, while sent frames are
 * counted on the link. The cases cover where raw and cooked reads start, the order of the refusals
 * in Write, what a failed bind leaves behind, and when a reader is woken.
 */
#include "pkg/tcpip/transport/packet/endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/buffer/buffer.h"
#include "pkg/tcpip/transport/internal/network/endpoint.h"
#include "pkg/tcpip/transport/internal/testutil/dgram_fixture.h"
#include "pkg/tcpip/transport/raw/factory.h"

namespace pkg::tcpip::transport::packet {
namespace {

using testutil::BytesPayload;
using testutil::BytesWriter;
using testutil::CaptureLink;

constexpr NetworkProtocolNumber kARP = 0x0806;
constexpr NetworkProtocolNumber kIPv4 = 0x0800;

// A stack with only NIC 1 on a capture link; packet endpoints may write unless told otherwise.
struct Fixture {
  explicit Fixture(bool writes = true) {
    stack::Options o;
    o.RawFactory = std::make_shared<raw::EndpointFactory>();
    o.PacketEndpointWriteSupported = writes;
    s = stack::Stack::New(std::move(o));
    link = std::make_shared<CaptureLink>();
    if (Error e = s->CreateNIC(1, link)) std::abort();
  }
  // A frame with an Ethernet header from `src_mac`, delivered to the packet endpoints.
  void Deliver(NetworkProtocolNumber proto, uint8_t src_mac_last, const std::string& body) {
    // Destination 02:00:00:00:00:01, source 02:00:00:00:00:xx with the last byte chosen by the
    // caller, then the protocol high byte first, so 0x0806 becomes 08 06. That makes 14 bytes.
    std::vector<uint8_t> f{2,
                           0,
                           0,
                           0,
                           0,
                           1,
                           2,
                           0,
                           0,
                           0,
                           0,
                           src_mac_last,
                           static_cast<uint8_t>(proto >> 8),
                           static_cast<uint8_t>(proto)};
    f.insert(f.end(), body.begin(), body.end());
    auto* pkt = stack::NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(f)});
    (void)pkt->LinkHeader().Consume(14);
    link->dispatcher->DeliverLinkPacket(proto, pkt);
    // Drops the fixture's own reference. Queued data survives this because HandlePacket builds a
    // new packet buffer for it.
    pkt->DecRef();
  }
  std::unique_ptr<stack::Stack> s;
  std::shared_ptr<CaptureLink> link;
};

// Gives null on failure, so callers assert before use. `wq` has to outlive the endpoint, which
// keeps the bare pointer and notifies it in Close.
std::shared_ptr<tcpip::Endpoint> Open(Fixture& f, bool cooked, NetworkProtocolNumber proto,
                                      waiter::Queue* wq) {
  auto ep = f.s->NewPacketEndpoint(cooked, proto, wq);
  if (!ep) return nullptr;
  return *ep;
}

TEST(PacketEndpoint, RawReadsTheWholeFrameCookedFromTheNetworkHeader) {
  for (bool cooked : {false, true}) {
    SCOPED_TRACE(cooked ? "cooked" : "raw");
    Fixture f;
    waiter::Queue wq;
    auto ep = Open(f, cooked, kARP, &wq);
    ASSERT_NE(ep, nullptr);
    f.Deliver(kIPv4, 7, "not mine");
    f.Deliver(kARP, 9, "arp body");
    // The IPv4 frame was not queued, so the front one is the ARP frame: 8 body bytes when cooked,
    // 14 + 8 = 22 when raw.
    EXPECT_EQ(*ep->GetSockOptInt(network::kReceiveQueueSizeOption), cooked ? 8 : 22);
    BytesWriter w;
    auto r = ep->Read(w, ReadOptions{.need_remote_addr = true, .need_link_packet_info = true});
    ASSERT_TRUE(r);
    const std::string got = w.str();
    EXPECT_EQ(got.substr(got.size() - 8), "arp body");
    EXPECT_EQ(got.size(), cooked ? 8u : 22u);
    EXPECT_EQ(r->remote_addr.nic, 1u);
    // The explicit length of 6 is needed because the address contains zero bytes, at which a plain
    // C string would end.
    EXPECT_EQ(r->remote_addr.link_addr, tcpip::LinkAddress(std::string("\x02\0\0\0\0\x09", 6)));
    EXPECT_EQ(r->link_packet_info.protocol, kARP);
    BytesWriter w2;
    EXPECT_EQ(ep->Read(w2, ReadOptions{}).error(), ErrWouldBlock);
    ep->Close();
    EXPECT_EQ(ep->Read(w2, ReadOptions{}).error(), ErrClosedForReceive);
  }
}

TEST(PacketEndpoint, WriteRefusalsAndSends) {
  {
    Fixture f(/*writes=*/false);
    waiter::Queue wq;
    auto ep = Open(f, true, kARP, &wq);
    ASSERT_NE(ep, nullptr);
    BytesPayload p(std::string("x"));
    // A valid NIC is named, so the refusal can only come from the missing write permission.
    const FullAddress to{1, Address(), kIPv4, {}};
    EXPECT_EQ(ep->Write(p, {.to = &to}).error(), ErrNotSupported);
  }
  Fixture f;
  waiter::Queue wq;
  auto ep = Open(f, false, kARP, &wq);
  ASSERT_NE(ep, nullptr);
  BytesPayload p(std::string("frame"));
  EXPECT_EQ(ep->Write(p, {}).error(), ErrInvalidOptionValue);  // no NIC anywhere
  // One byte over the 65535 limit. The destination must name a NIC here, because Write checks for
  // a NIC before it checks the length.
  BytesPayload big(std::string(65536, 'a'));
  const FullAddress to{1, Address(), 0, {}};
  EXPECT_EQ(ep->Write(big, {.to = &to}).error(), ErrMessageTooLong);
  // A raw endpoint supplies the link header itself, so 14 zero bytes stand in front of the 7 of
  // payload and Write reports 21.
  std::string frame(14, '\0');
  frame += "payload";
  BytesPayload ok(frame);
  auto n = ep->Write(ok, {.to = &to});
  ASSERT_TRUE(n) << n.error().String();
  EXPECT_EQ(*n, static_cast<int64_t>(frame.size()));
  ASSERT_EQ(f.link->Frames().size(), 1u);
  ep->Close();
  BytesPayload after(frame);
  EXPECT_EQ(ep->Write(after, {.to = &to}).error(), ErrClosedForSend);
}

TEST(PacketEndpoint, BindRules) {
  Fixture f;
  waiter::Queue wq;
  auto ep = Open(f, true, kARP, &wq);
  ASSERT_NE(ep, nullptr);
  // Port 0 keeps the protocol.
  ASSERT_FALSE(ep->Bind({1, Address(), 0, {}}));
  EXPECT_EQ(ep->GetLocalAddress()->port, kARP);
  EXPECT_EQ(ep->GetLocalAddress()->nic, 1u);
  // A failed bind leaves the endpoint unbound: nothing arrives, and the next bind with port 0
  // takes protocol 0.
  EXPECT_EQ(ep->Bind({9, Address(), 0, {}}), ErrUnknownNICID);
  f.Deliver(kARP, 9, "lost");
  BytesWriter w;
  // Would-block and not closed-for-receive: the failed bind stopped delivery but did not close the
  // endpoint.
  EXPECT_EQ(ep->Read(w, ReadOptions{}).error(), ErrWouldBlock);
  ASSERT_FALSE(ep->Bind({1, Address(), 0, {}}));
  EXPECT_EQ(ep->GetLocalAddress()->port, 0);
  ep->Close();
}

TEST(PacketEndpoint, OnlyTheFirstQueuedFrameWakesAndLastErrorIsReadOnce) {
  Fixture f;
  waiter::Queue wq;
  auto ce = waiter::NewChannelEntry(waiter::ReadableMask);
  wq.EventRegister(&ce->entry);
  auto ep = Open(f, true, kARP, &wq);
  ASSERT_NE(ep, nullptr);
  f.Deliver(kARP, 9, "one");
  EXPECT_TRUE(ce->notifier.TryReceive());
  // The first wake-up was consumed by TryReceive above, and "one" is still unread, so the queue
  // does not go from empty to filled and no second event is sent.
  f.Deliver(kARP, 9, "two");
  EXPECT_FALSE(ce->notifier.TryReceive());
  // Travels through the socket options to the endpoint's UpdateLastError; the first LastError then
  // clears it, which the second call shows.
  ep->GetSocketOptions()->SetLastError(ErrConnectionReset);
  EXPECT_EQ(ep->LastError(), ErrConnectionReset);
  EXPECT_EQ(ep->LastError(), kNoError);
  ep->Close();
  wq.EventUnregister(&ce->entry);
}

}  // namespace
}  // namespace pkg::tcpip::transport::packet
