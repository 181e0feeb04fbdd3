/*
 * Drives the network half of a datagram endpoint through its public calls: binding, connecting,
 * options, write contexts, send-buffer charges and group membership. Most tests take a stack from
 * `DgramFixture` and wrap it in a `Core`, which supplies the options and the waiter queue that the
 * endpoint only points to. Table tests that change endpoint state build a new fixture and core for
 * each row, so no option or binding leaks into the next one. An `Error` tests true when it holds a
 * failure, so `EXPECT_FALSE` or `ASSERT_FALSE` around a call means that the call must succeed.
 */
#include "pkg/tcpip/transport/internal/network/endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/buffer/buffer.h"
#include "pkg/tcpip/network/ipv4/ipv4.h"
#include "pkg/tcpip/transport/internal/network/route_ops.h"
#include "pkg/tcpip/transport/internal/testutil/dgram_fixture.h"

namespace pkg::tcpip::transport::internal::network {
namespace {

using testutil::DgramFixture;
using testutil::kIPv4;
using testutil::kIPv6;
using testutil::V4;
using testutil::V6;

const Address kPeer = V4(198, 51, 100, 9);
const Address kGroup = V4(224, 0, 0, 9);

Address Mapped(const Address& v4) {
  std::array<uint8_t, 16> b{};
  b[10] = 0xff;
  b[11] = 0xff;
  auto a = v4.As4();
  std::copy(a.begin(), a.end(), b.begin() + 12);
  return AddrFrom16(b);
}

// The core as an embedding endpoint holds it: with its own options and queue.
struct Core {
  explicit Core(stack::Stack* s, NetworkProtocolNumber net = kIPv4) {
    ops.InitHandler(&handler, s, GetStackSendBufferLimits, GetStackReceiveBufferLimits);
    // `TryNewPacketBuffer` refuses once the bytes in flight reach this size, so it has to be above
    // zero before a test that sets no size of its own can make a packet.
    ops.SetSendBufferSize(GetStackSendBufferLimits(s).default_size, false);
    ep.Init(s, net, 17, &ops, &wq);
  }
  // Member order matters: members are destroyed in reverse, so `ep` goes first, while the options
  // and the queue it holds raw pointers to still exist. Moving `ep` up would break the lifetime
  // rule of `Init`.
  DefaultSocketOptionsHandler handler;
  SocketOptions ops;
  waiter::Queue wq;
  Endpoint ep;
};

TEST(DatagramEndpointState, Texts) {
  EXPECT_EQ(String(DatagramEndpointState::kInitial), "INITIAL");
  EXPECT_EQ(String(DatagramEndpointState::kBound), "BOUND");
  EXPECT_EQ(String(DatagramEndpointState::kConnected), "CONNECTED");
  EXPECT_EQ(String(DatagramEndpointState::kClosed), "CLOSED");
  // 5 matches none of the four states above. The death check runs the call in a child process, so
  // the fatal fault does not end the test run.
  EXPECT_DEATH(String(static_cast<DatagramEndpointState>(5)),
               "unhandled DatagramEndpointState variant = 5");
}

TEST(NetworkEndpoint, IPControlMessagesFollowTheOptionsOfTheDatagramsProtocol) {
  struct Case {
    NetworkProtocolNumber proto;
    bool tos, ttl, info;      // IPv4 options (TOS, TTL, packet info)
    bool tclass, hop, info6;  // IPv6 options (traffic class, hop limit, packet info)
    bool want_tos, want_ttl, want_info, want_tclass, want_hop, want_info6;
  };
  // Rows mix the two option families on purpose. In the second, an IPv4 datagram meets all three
  // IPv6 options but only TTL of its own, so TTL alone may appear; the fourth is the mirror case,
  // where IPv4 options must add nothing to an IPv6 datagram.
  const Case cases[] = {
      {kIPv4, true, true, true, false, false, false, true, true, true, false, false, false},
      {kIPv4, false, true, false, true, true, true, false, true, false, false, false, false},
      {kIPv4, false, false, false, true, true, true, false, false, false, false, false, false},
      {kIPv6, true, true, true, false, false, false, false, false, false, false, false, false},
      {kIPv6, false, false, false, true, false, true, false, false, false, true, false, true},
      {kIPv6, true, false, false, false, true, false, false, false, false, false, true, false},
  };
  IPPacketInfo info;
  info.nic = 3;
  // The two addresses differ so that the checks on packet info can tell the destination from the
  // local address.
  info.local_addr = V4(198, 19, 248, 1);
  info.destination_addr = V4(198, 19, 248, 255);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "proto=" << c.proto << " tos=" << c.tos << " ttl=" << c.ttl
                                    << " tclass=" << c.tclass << " hop=" << c.hop);
    SocketOptions ops;
    ops.SetReceiveTOS(c.tos);
    ops.SetReceiveTTL(c.ttl);
    ops.SetReceivePacketInfo(c.info);
    ops.SetReceiveTClass(c.tclass);
    ops.SetReceiveHopLimit(c.hop);
    ops.SetIPv6ReceivePacketInfo(c.info6);
    ReceivableControlMessages cm;
    // One byte serves as TOS or traffic class and the other as TTL or hop limit, depending on the
    // protocol. 0x2e and 17 differ, so swapped arguments would show up in the value checks.
    AddIPControlMessages(ops, c.proto, 0x2e, 17, info, &cm);
    EXPECT_EQ(cm.has_tos, c.want_tos);
    EXPECT_EQ(cm.has_ttl, c.want_ttl);
    EXPECT_EQ(cm.has_ip_packet_info, c.want_info);
    EXPECT_EQ(cm.has_tclass, c.want_tclass);
    EXPECT_EQ(cm.has_hop_limit, c.want_hop);
    EXPECT_EQ(cm.has_ipv6_packet_info, c.want_info6);
    if (c.want_tos) {
      EXPECT_EQ(cm.tos, 0x2e);
    }
    if (c.want_tclass) {
      EXPECT_EQ(cm.tclass, 0x2e);
    }
    if (c.want_ttl) {
      EXPECT_EQ(cm.ttl, 17);
    }
    if (c.want_hop) {
      EXPECT_EQ(cm.hop_limit, 17);
    }
    if (c.want_info) {
      EXPECT_EQ(cm.packet_info.nic, 3u);
      EXPECT_EQ(cm.packet_info.destination_addr, info.destination_addr);
    }
    if (c.want_info6) {
      EXPECT_EQ(cm.ipv6_packet_info.addr, info.destination_addr);
      EXPECT_EQ(cm.ipv6_packet_info.nic, 3u);
    }
  }
  SocketOptions ops;
  ReceivableControlMessages cm;
  // 0x0806 is neither of the two protocol numbers accepted, which counts as a broken invariant and
  // not as an error to return.
  EXPECT_DEATH(AddIPControlMessages(ops, 0x0806, 0, 0, info, &cm), "unrecognized network protocol");
}

TEST(NetworkEndpoint, InitTwiceIsFatal) {
  DgramFixture f({});
  Core c(f.s.get());
  // The constructor of `Core` made the first call, so even identical arguments are fatal here.
  EXPECT_DEATH(c.ep.Init(f.s.get(), kIPv4, 17, &c.ops, &c.wq), "endpoint is already initialized");
}

TEST(NetworkEndpoint, TTLChoice) {
  struct Case {
    const char* name;
    Address dst;
    int ipv4_ttl;       // option 8, -1 for unset
    int multicast_ttl;  // option 5, -1 for unset
    int cmsg_ttl;       // control message, -1 for none
    uint8_t want;
  };
  // The order of choice is control message, then the option for the kind of destination, then the
  // default. "multicast default" sets option 8 to 9 and still expects 1, since a group destination
  // ignores the unicast TTL. Setting option 8 to 0 selects the NIC's default again, here 64.
  const Case cases[] = {
      {"unicast default", kPeer, -1, -1, -1, 64},
      {"unicast set", kPeer, 9, -1, -1, 9},
      {"unicast set back to default", kPeer, 0, -1, -1, 64},
      {"multicast default", kGroup, 9, -1, -1, 1},
      {"multicast set", kGroup, -1, 7, -1, 7},
      {"control message beats unicast", kPeer, 9, -1, 33, 33},
      {"control message beats multicast", kGroup, -1, 7, 33, 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DgramFixture f({});
    Core core(f.s.get());
    // Zero must pass this test, because the row that goes back to the default really sets 0; only
    // -1 skips the call.
    if (c.ipv4_ttl >= 0) {
      ASSERT_FALSE(core.ep.SetSockOptInt(kTTLOption, c.ipv4_ttl));
    }
    if (c.multicast_ttl >= 0) {
      ASSERT_FALSE(core.ep.SetSockOptInt(kMulticastTTLOption, c.multicast_ttl));
    }
    const FullAddress to{0, c.dst, 9, {}};
    WriteOptions o{.to = &to};
    if (c.cmsg_ttl >= 0) {
      o.control_messages.has_ttl = true;
      o.control_messages.ttl = static_cast<uint8_t>(c.cmsg_ttl);
    }
    auto ctx = core.ep.AcquireContextForWrite(o);
    ASSERT_TRUE(ctx) << ctx.error().String();
    EXPECT_EQ(ctx->TTL(), c.want);
  }
}

TEST(NetworkEndpoint, IntegerOptions) {
  DgramFixture f({});
  Core c(f.s.get());
  EXPECT_EQ(c.ep.SetSockOptInt(kMTUDiscoverOption, 0), ErrNotSupported);
  EXPECT_FALSE(c.ep.SetSockOptInt(kMTUDiscoverOption, kPMTUDiscoveryDont));
  EXPECT_EQ(*c.ep.GetSockOptInt(kMTUDiscoverOption), 1);
  // An option number the endpoint does not answer is treated unevenly: reading it is an error,
  // while setting it reports success.
  EXPECT_EQ(c.ep.GetSockOptInt(7).error(), ErrUnknownProtocolOption);
  EXPECT_FALSE(c.ep.SetSockOptInt(7, 3));
  EXPECT_FALSE(c.ep.SetSockOptInt(kIPv6HopLimitOption, 12));
  EXPECT_EQ(*c.ep.GetSockOptInt(kIPv6HopLimitOption), 12);
  // -1 is stored as such and means the NIC's default, so it reads back as -1 and not as the hop
  // limit that would be used.
  EXPECT_FALSE(c.ep.SetSockOptInt(kIPv6HopLimitOption, -1));
  EXPECT_EQ(*c.ep.GetSockOptInt(kIPv6HopLimitOption), -1);
  // Only the low byte is kept: 0x1b8 & 0xff = 0xb8. The extra bit is dropped without an error.
  EXPECT_FALSE(c.ep.SetSockOptInt(kIPv4TOSOption, 0x1b8));
  EXPECT_EQ(*c.ep.GetSockOptInt(kIPv4TOSOption), 0xb8);
}

TEST(NetworkEndpoint, AddressFamilies) {
  struct Case {
    const char* name;
    NetworkProtocolNumber net;
    Address bind;  // empty: not bound
    bool v6only;
    Address target;
    Error want;
    NetworkProtocolNumber want_proto;
  };
  // The first row shows the unwrapping: the endpoint is IPv6, yet the connect step must be told
  // IPv4. The refusals differ by cause: an IPv6-only endpoint, a binding to an IPv6 address, and a
  // 16-byte target on an IPv4 endpoint each give their own error. `want_proto` is 0 in those rows
  // because it is not compared.
  const Case cases[] = {
      {"v6 endpoint, v4-mapped target", kIPv6, {}, false, Mapped(kPeer), kNoError, kIPv4},
      {"v6-only refuses v4-mapped", kIPv6, {}, true, Mapped(kPeer), ErrHostUnreachable, 0},
      {"v6 bound to v6, v4 target", kIPv6, V6(1), false, kPeer, ErrNetworkUnreachable, 0},
      {"v4 bound, 16-byte target", kIPv4, V4(192, 0, 2, 1), false, V6(9), ErrInvalidEndpointState,
       0},
      {"v4 endpoint, v4 target", kIPv4, {}, false, kPeer, kNoError, kIPv4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DgramFixture f({});
    Core core(f.s.get(), c.net);
    core.ops.SetV6Only(c.v6only);
    if (c.bind.Len() != 0) {
      ASSERT_FALSE(core.ep.Bind({0, c.bind, 0, {}}));
    }
    NetworkProtocolNumber got = 0;
    Error err = core.ep.ConnectAndThen(
        {0, c.target, 9, {}}, [&](NetworkProtocolNumber p, const stack::TransportEndpointID&,
                                  const stack::TransportEndpointID&) {
          // Records the protocol the endpoint settled on; success here lets the connect go on to
          // CONNECTED.
          got = p;
          return kNoError;
        });
    EXPECT_EQ(err, c.want) << err.String();
    if (!c.want) {
      EXPECT_EQ(got, c.want_proto);
      EXPECT_EQ(core.ep.State(), DatagramEndpointState::kConnected);
    }
  }
}

TEST(NetworkEndpoint, BindAndConnectRules) {
  DgramFixture f({});
  {
    Core c(f.s.get());
    // Without a NIC the address must be one of the stack's.
    EXPECT_EQ(c.ep.Bind({0, V4(192, 0, 2, 99), 0, {}}), ErrBadLocalAddress);
    // Naming a NIC, IPv4 does not look at the address.
    EXPECT_FALSE(c.ep.Bind({1, V4(192, 0, 2, 99), 0, {}}));
    // Fails because of the state, not the address: the bind just above already moved the endpoint
    // to BOUND, and a second bind is not allowed.
    EXPECT_EQ(c.ep.Bind({1, V4(192, 0, 2, 1), 0, {}}), ErrInvalidEndpointState);
  }
  {
    Core c(f.s.get());
    ASSERT_FALSE(c.ep.Bind({1, V4(192, 0, 2, 1), 0, {}}));
    // The endpoint is bound to NIC 1, so a connect that names NIC 2 is refused. NIC 0 on the next
    // line leaves the choice open and is accepted, which also shows that the refusal left the
    // binding usable.
    EXPECT_EQ(c.ep.Connect({2, kPeer, 9, {}}), ErrInvalidEndpointState);
    ASSERT_FALSE(c.ep.Connect({0, kPeer, 9, {}}));
    EXPECT_EQ(c.ep.Info().ID.LocalAddress, V4(192, 0, 2, 1));
    EXPECT_EQ(c.ep.GetRemoteAddress().first.addr, kPeer);
    // Having been bound before, the endpoint falls back to BOUND: it keeps its local address and
    // loses only the remote one.
    c.ep.Disconnect();
    EXPECT_EQ(c.ep.State(), DatagramEndpointState::kBound);
    EXPECT_EQ(c.ep.GetLocalAddress().addr, V4(192, 0, 2, 1));
    EXPECT_FALSE(c.ep.GetRemoteAddress().second);
  }
  {
    Core c(f.s.get());
    ASSERT_FALSE(c.ep.Connect({0, kPeer, 9, {}}));
    EXPECT_EQ(c.ep.Info().ID.LocalAddress, V4(192, 0, 2, 1));  // the route's
    // Never bound, so it returns to INITIAL, and the local address that came from the route must
    // be cleared along with the remote one.
    c.ep.Disconnect();
    EXPECT_EQ(c.ep.State(), DatagramEndpointState::kInitial);
    EXPECT_EQ(c.ep.Info().ID, stack::TransportEndpointID{});
  }
  {
    // A failing step leaves everything as it was.
    Core c(f.s.get());
    // The step's own error has to reach the caller unchanged, so an embedding endpoint can report
    // why its port reservation failed.
    EXPECT_EQ(c.ep.BindAndThen({0, Address(), 0, {}},
                               [](NetworkProtocolNumber, const Address&) { return ErrPortInUse; }),
              ErrPortInUse);
    EXPECT_EQ(c.ep.State(), DatagramEndpointState::kInitial);
    EXPECT_FALSE(c.ep.WasBound());
  }
}

// The sequence walks one endpoint through its states, and the later checks also fix which refusal
// wins when several apply.
TEST(NetworkEndpoint, WriteRefusals) {
  DgramFixture f({});
  const FullAddress to{0, kPeer, 9, {}};
  Core c(f.s.get());
  EXPECT_EQ(c.ep.AcquireContextForWrite({}).error(), ErrDestinationRequired);
  EXPECT_EQ(c.ep.Shutdown(), ErrNotConnected);
  // An empty address is enough to leave INITIAL, the state in which `Shutdown` was just refused.
  ASSERT_FALSE(c.ep.Bind({}));
  ASSERT_FALSE(c.ep.Shutdown());
  EXPECT_EQ(c.ep.AcquireContextForWrite({.to = &to}).error(), ErrClosedForSend);
  c.ep.Close();
  // The write side is still shut, yet the error is now the one for a closed endpoint, so the state
  // is checked before the shutdown flag. The next line shows that `more` is checked before either.
  EXPECT_EQ(c.ep.AcquireContextForWrite({.to = &to}).error(), ErrInvalidEndpointState);
  EXPECT_EQ(c.ep.AcquireContextForWrite({.to = &to, .more = true}).error(), ErrInvalidOptionValue);
  EXPECT_EQ(c.ep.Shutdown(), ErrNotConnected);
}

TEST(NetworkEndpoint, SendBufferAccountingOvershootsOnceAndWakesWritersOnRelease) {
  DgramFixture f({});
  Core c(f.s.get());
  c.ops.SetSendBufferSize(100, false);
  auto ce = waiter::NewChannelEntry(waiter::WritableMask);
  c.wq.EventRegister(&ce->entry);
  const FullAddress to{0, kPeer, 9, {}};
  auto ctx = c.ep.AcquireContextForWrite({.to = &to});
  ASSERT_TRUE(ctx);
  // Charges 28 + 172 = 200 bytes against a limit of 100. It is allowed because the limit is
  // compared with what is already in flight, 0 here, and not with the total after the new packet.
  auto* a = ctx->TryNewPacketBuffer(28, buffer::Buffer::MakeWithData(std::vector<uint8_t>(172)));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(c.ep.SendBufferSizeInUseForTesting(), 200);
  // With 200 bytes in flight the limit is reached, so even a packet of zero bytes is refused.
  EXPECT_EQ(ctx->TryNewPacketBuffer(0, buffer::Buffer()), nullptr);
  EXPECT_FALSE(c.ep.HasSendSpace());
  EXPECT_FALSE(ce->notifier.TryReceive());
  // Drops the last reference, which returns the 200 bytes. Use falls from above the limit to 0,
  // and that crossing is what notifies the queue; the check before it proves that nothing had done
  // so earlier.
  a->DecRef();
  EXPECT_TRUE(ce->notifier.TryReceive());
  EXPECT_TRUE(c.ep.HasSendSpace());
  EXPECT_EQ(c.ep.SendBufferSizeInUseForTesting(), 0);
  // Takes the entry off the queue before `ce` goes out of scope, so the queue is not left pointing
  // at it.
  c.wq.EventUnregister(&ce->entry);
}

// A packet still in flight after its endpoint is gone gives its charge back harmlessly.
TEST(NetworkEndpoint, PacketOutlivesEndpoint) {
  DgramFixture f({});
  stack::PacketBuffer* pkt;
  {
    Core c(f.s.get());
    const FullAddress to{0, kPeer, 9, {}};
    auto ctx = c.ep.AcquireContextForWrite({.to = &to});
    ASSERT_TRUE(ctx);
    pkt = ctx->TryNewPacketBuffer(8, buffer::Buffer::MakeWithData(std::vector<uint8_t>(10)));
    ASSERT_NE(pkt, nullptr);
  }
  // The context, endpoint, queue and options are gone by now. The 18 bytes (8 reserved + 10
  // payload) go back to the shared send account, and the release must not touch the queue.
  pkt->DecRef();
}

TEST(NetworkEndpoint, BroadcastNeedsTheOptionAndHoldsNoRoute) {
  DgramFixture f({});
  Core c(f.s.get());
  // Covers the all-ones address and the broadcast address of a subnet; both need the option.
  for (const Address& a : {V4(255, 255, 255, 255), V4(192, 0, 2, 255)}) {
    SCOPED_TRACE(a.String());
    const FullAddress to{0, a, 9, {}};
    EXPECT_EQ(c.ep.AcquireContextForWrite({.to = &to}).error(), ErrBroadcastDisabled);
    c.ops.SetBroadcast(true);
    EXPECT_TRUE(c.ep.AcquireContextForWrite({.to = &to}));
    // Turned off again so that the second address also starts from the refused state.
    c.ops.SetBroadcast(false);
  }
}

TEST(NetworkEndpoint, Memberships) {
  stack::Options o;
  o.NetworkProtocols = {pkg::tcpip::network::ipv4::NewProtocol};
  // This stack is built by hand, not by the fixture, so that it starts without a route table and
  // the first join has no way to find a NIC.
  auto s = stack::Stack::New(std::move(o));
  auto link = std::make_shared<testutil::CaptureLink>();
  ASSERT_FALSE(s->CreateNIC(1, link));
  ASSERT_FALSE(s->AddProtocolAddress(1, {kIPv4, {V4(192, 0, 2, 1), 24}}));
  Core c(s.get());
  AddMembershipOption add;
  add.multicast_addr = kGroup;
  // No NIC, no interface address and no route to the group.
  EXPECT_EQ(c.ep.SetSockOpt(add), ErrUnknownDevice);
  // A default route through NIC 1 covers the group address, so the same request, still naming no
  // NIC, now resolves to one.
  s->SetRouteTable({{AddressWithPrefix{V4(0, 0, 0, 0), 0}.Subnet(), Address(), 1}});
  EXPECT_FALSE(c.ep.SetSockOpt(add));
  // Joining the same group on the same NIC twice is an error, not a no-op. Leaving a group that
  // was never joined, below, fails too.
  EXPECT_EQ(c.ep.SetSockOpt(add), ErrPortInUse);
  RemoveMembershipOption rm;
  rm.multicast_addr = V4(224, 0, 0, 10);
  EXPECT_EQ(c.ep.SetSockOpt(rm), ErrBadLocalAddress);
  AddMembershipOption v6;
  // A 16-byte group, ff02::1, on an endpoint created for IPv4.
  v6.multicast_addr = AddrFrom16({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  EXPECT_EQ(c.ep.SetSockOpt(v6), ErrInvalidOptionValue);
  rm.multicast_addr = kGroup;
  EXPECT_FALSE(c.ep.SetSockOpt(rm));
  // Succeeds only because the removal erased the membership; otherwise it would fail as the
  // duplicate join did.
  EXPECT_FALSE(c.ep.SetSockOpt(add));
  c.ep.Close();  // leaves the group
  Core again(s.get());
  EXPECT_FALSE(again.ep.SetSockOpt(add));
  // Closed while the stack is still up, since leaving a group goes through the stack.
  again.ep.Close();
  s->Close();
  s->Wait();
}

}  // namespace
}  // namespace pkg::tcpip::transport::internal::network
