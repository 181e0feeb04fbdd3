// The UDP forwarding over two stacks on a fake clock (a guest stack in place of the VM), with
// the host's own loopback sockets on the host side.
#include "vodu/vnet/udpfwd/udpfwd.h"

#include <gtest/gtest.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "pkg/tcpip/header/eth.h"
#include "vodu/vnet/udpfwd/udpfwd_internal.h"
#include "vodu/vnet/udpfwd/udpfwd_test_util.h"

// After the stack headers: its namespace `transport::internal` would hide `tcpip::internal`.
#include "pkg/tcpip/transport/internal/network/endpoint.h"

namespace vodu::vnet::udpfwd {
namespace {

using namespace std::chrono_literals;
using testing::Addr;
using testing::Bytes;
using testing::Eventually;
using testing::GuestAndService;
using testing::HostPeer;
using testing::StackReceive;
using testing::V4;
using testing::V6;
namespace tcpip = pkg::tcpip;
namespace netopt = pkg::tcpip::transport::internal::network;

// The two families a guest flow can have: the guest's address, the host NAT address it sends
// to, and the host loopback that the NAT address stands for.
struct Family {
  const char* name;
  bool v6;
  tcpip::Address guest;
  tcpip::Address host_nat;
};
const Family kFamilies[] = {
    {"IPv4", false, testing::kGuest4, testing::kHostNat4},
    {"IPv6", true, testing::kGuest6, testing::kHostNat6},
};

// ---- Addresses -------------------------------------------------------------------------------

TEST(ParseAddrPort, Cases) {
  struct Case {
    const char* text;
    bool services;
    bool ok;
    const char* want;  // String() of the result
  } cases[] = {
      {"127.0.0.1:53", false, true, "127.0.0.1:53"},
      {"[::1]:5353", false, true, "[::1]:5353"},
      {"[::ffff:192.0.2.1]:1", false, true, "[::ffff:192.0.2.1]:1"},
      {"198.19.248.2:65535", false, true, "198.19.248.2:65535"},
      {"198.19.248.2:65536", false, false, ""},
      {"198.19.248.2:", false, false, ""},
      {"198.19.248.2", false, false, ""},
      {":53", false, false, ""},
      {"::1:53", false, false, ""},
      {"[::1]", false, false, ""},
      {"[::1:53", false, false, ""},
      {"[192.0.2.1]:53", false, false, ""},
      {"localhost:53", false, false, ""},
      {"192.0.2.1:domain", false, false, ""},
      {"192.0.2.1:domain", true, true, "192.0.2.1:53"},
      {"[fd07:b51a:cc66:f0::2]:ntp", true, true, "[fd07:b51a:cc66:f0::2]:123"},
      {"192.0.2.1:no-such-service", true, false, ""},
      {"192.0.2.1:-1", true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = internal::ParseAddrPort(c.text, c.services);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? r->String() : r.error().message());
    if (c.ok) {
      EXPECT_EQ(r->String(), c.want);
    } else {
      EXPECT_TRUE(r.error().Is(base::ErrorKind::kInvalidArgument));
    }
  }
}

TEST(Addresses, LoopbackAndTargetChoice) {
  const UDPAddr t4 = Addr(testing::kGuest4, 53);
  const UDPAddr t6 = Addr(testing::kGuest6, 53);
  struct Case {
    const char* client;
    bool loopback;
    bool to_v6;
  } cases[] = {
      {"127.0.0.1:1000", true, false},
      {"127.255.0.9:1000", true, false},
      {"192.0.2.1:1000", false, false},
      {"[::ffff:127.0.0.1]:1000", true, true},  // an IPv4 client of a dual-stack socket
      {"[::ffff:192.0.2.1]:1000", false, true},
      {"[::1]:1000", true, true},
      {"[::2]:1000", false, true},
      {"[2001:db8::1]:1000", false, true},
      {"[::]:1000", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    auto a = internal::ParseAddrPort(c.client);
    ASSERT_TRUE(a);
    EXPECT_EQ(internal::IsLoopback(*a), c.loopback);
    EXPECT_EQ(&internal::ChooseTarget(*a, t4, t6), c.to_v6 ? &t6 : &t4);
  }
}

// A free port below 1024 on the loopback of both families, or 0.
uint16_t FreePrivilegedPort() {
  for (uint16_t p = 900; p < 1000; p++) {
    HostPeer a(false, p), b(true, p);
    if (a.ok() && b.ok()) return p;
  }
  return 0;
}

TEST(ListenUDP, Rules) {
  const uint16_t priv = FreePrivilegedPort();
  struct Case {
    std::string listen;
    bool needs_privilege;
    const char* bound;  // what the socket is bound to; "" for the listen address itself
    bool loopback_only;
    int v6only;  // -1: an IPv4 socket
  } cases[] = {
      {"127.0.0.1:" + std::to_string(priv), true, "0.0.0.0", true, -1},
      {"[::1]:" + std::to_string(priv), true, "::", true, 1},
      {"127.0.0.1:0", false, "127.0.0.1", false, -1},
      {"[::ffff:127.0.0.1]:0", false, "127.0.0.1", false, -1},
      {"[::1]:0", false, "::1", false, 1},
      {"[::]:0", false, "::", false, 0},
      {"0.0.0.0:0", false, "0.0.0.0", false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    if (c.needs_privilege && (priv == 0 || geteuid() != 0)) {
      GTEST_LOG_(INFO) << "skipped: binding a port below 1024 needs root and a free port";
      continue;
    }
    auto l = ListenUDP(c.listen);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(l->loopback_only, c.loopback_only);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ASSERT_EQ(getsockname(l->fd.get(), reinterpret_cast<sockaddr*>(&ss), &len), 0);
    UDPAddr got = internal::FromSockaddr(ss);
    std::string ip = got.String().substr(0, got.String().rfind(':'));
    if (ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
    EXPECT_EQ(ip, c.bound);
    if (c.needs_privilege) {
      EXPECT_EQ(got.port, priv);
    }
    EXPECT_NE(got.port, 0);
    if (c.v6only >= 0) {
      int v = -1;
      socklen_t vl = sizeof v;
      ASSERT_EQ(getsockopt(l->fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v, &vl), 0);
      EXPECT_EQ(v, c.v6only);
    } else {
      EXPECT_EQ(ss.ss_family, AF_INET);
    }
  }
  for (const char* bad : {"localhost:53", "127.0.0.1", "[::1]:x"}) {
    SCOPED_TRACE(bad);
    auto l = ListenUDP(bad);
    ASSERT_FALSE(l);
    EXPECT_TRUE(l.error().Is(base::ErrorKind::kInvalidArgument));
  }
}

// ---- Sides ---------------------------------------------------------------------------------

// A refused datagram (the peer answered an earlier one with port unreachable) is reported on the
// side's next read or write; it costs that datagram only, never the side.
TEST(Sides, RefusedIsADropNotAFailure) {
  uint16_t closed_port;
  {
    HostPeer gone(false);
    closed_port = gone.port();
  }
  {
    SCOPED_TRACE("host socket");
    auto h = internal::DialHost(Addr(V4(127, 0, 0, 1), closed_port), 0, false);
    ASSERT_TRUE(h) << h.error().message();
    // The socket reports the kernel's port unreachable as an error.
    auto refused = [&] {
      pollfd p{(*h)->fd(), 0, 0};
      return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
    };
    ASSERT_EQ((*h)->Write(Bytes("one"), nullptr).status, internal::IoStatus::kOk);
    ASSERT_TRUE(Eventually(refused));
    internal::WriteOutcome w = (*h)->Write(Bytes("two"), nullptr);
    EXPECT_EQ(w.status, internal::IoStatus::kDrop) << (w.error ? w.error->message() : "");
    EXPECT_EQ((*h)->Write(Bytes("three"), nullptr).status, internal::IoStatus::kOk);
    ASSERT_TRUE(Eventually(refused));
    std::vector<uint8_t> buf(64);
    EXPECT_EQ((*h)->Read(buf).status, internal::IoStatus::kDrop);
    EXPECT_EQ((*h)->Read(buf).status, internal::IoStatus::kEmpty);
  }
  {
    SCOPED_TRACE("stack connection");
    GuestAndService net;
    // The guest stack has no forwarder: a closed port is answered with port unreachable.
    auto c = stackconn::DialUDP(net.service.get(), std::nullopt,
                                tcpip::FullAddress{0, testing::kGuest4, 7779, {}},
                                tcpip::header::IPv4ProtocolNumber);
    ASSERT_TRUE(c) << c.error().message();
    internal::StackSide side(std::move(*c));
    ASSERT_EQ(side.Write(Bytes("one"), nullptr).status, internal::IoStatus::kOk);
    std::vector<uint8_t> buf(64);
    ASSERT_TRUE(Eventually([&] {
      return side.conn()->Endpoint()->Readiness(pkg::waiter::EventErr) != 0;
    })) << "no port unreachable came back";
    internal::WriteOutcome w = side.Write(Bytes("two"), nullptr);
    EXPECT_EQ(w.status, internal::IoStatus::kDrop) << (w.error ? w.error->message() : "");
    EXPECT_EQ(side.Write(Bytes("three"), nullptr).status, internal::IoStatus::kOk);
    ASSERT_TRUE(
        Eventually([&] { return side.conn()->Endpoint()->Readiness(pkg::waiter::EventErr) != 0; }));
    EXPECT_EQ(side.Read(buf).status, internal::IoStatus::kDrop);
    EXPECT_EQ(side.Read(buf).status, internal::IoStatus::kEmpty);
    side.Close();
    EXPECT_EQ(side.Read(buf).status, internal::IoStatus::kEnd);
    EXPECT_EQ(side.Write(Bytes("four"), nullptr).status, internal::IoStatus::kEnd);
  }
}

// ---- Guest flows -----------------------------------------------------------------------------

// A guest datagram to the host NAT address reaches the host's loopback from the guest's own
// source port; the registry names the guest behind the host socket; the reply reaches the guest
// from the host NAT address.
TEST(GuestFlow, ReachesHostLoopbackKeepingTheSourcePort) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    GuestAndService net;
    HostPeer server(f.v6);
    ASSERT_TRUE(server.ok());
    uint16_t guest_port;
    {
      HostPeer probe(f.v6);  // a port that is free on the host, for the guest to send from
      guest_port = probe.port();
    }
    auto c = net.GuestDial(f.guest, guest_port, f.host_nat, server.port());
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->Write(Bytes("query")).ok());
    auto d = server.Receive();
    ASSERT_TRUE(d) << "nothing reached the host";
    EXPECT_EQ(d->data, "query");
    EXPECT_EQ(d->from.port, guest_port);
    auto owner = LookupExternalConn(d->from);
    ASSERT_TRUE(owner);
    EXPECT_EQ(*owner, Addr(f.guest, guest_port));

    ASSERT_TRUE(server.SendTo("answer", d->from));
    auto reply = StackReceive(c.get());
    ASSERT_TRUE(reply) << "no reply reached the guest";
    EXPECT_EQ(reply->first, "answer");
    EXPECT_EQ(reply->second, Addr(f.host_nat, server.port()));
    EXPECT_EQ(net.relay->GetStats().flows_started, 1u);

    // More datagrams of the flow use the same host socket, both ways.
    ASSERT_TRUE(c->Write(Bytes("again")).ok());
    auto d2 = server.Receive();
    ASSERT_TRUE(d2);
    EXPECT_EQ(d2->from, d->from);
    EXPECT_EQ(net.relay->GetStats().flows_started, 1u);
    EXPECT_EQ(net.requests.load(), 1);
  }
}

TEST(GuestFlow, TakenSourcePortGivesAHostChosenOne) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    GuestAndService net;
    HostPeer server(f.v6);
    HostPeer taken(f.v6);  // holds the guest's port on the host
    ASSERT_TRUE(server.ok() && taken.ok());
    auto c = net.GuestDial(f.guest, taken.port(), f.host_nat, server.port());
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->Write(Bytes("x")).ok());
    auto d = server.Receive();
    ASSERT_TRUE(d);
    EXPECT_NE(d->from.port, taken.port());
    auto owner = LookupExternalConn(d->from);
    ASSERT_TRUE(owner);
    EXPECT_EQ(*owner, Addr(f.guest, taken.port()));
    // The guest does not notice: the reply comes from the address it sent to.
    ASSERT_TRUE(server.SendTo("y", d->from));
    auto reply = StackReceive(c.get());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->second, Addr(f.host_nat, server.port()));
  }
}

// 30 s without a datagram either way end a flow; a reply at 29 s keeps it for another 30 s.
TEST(GuestFlow, EndsAfterTheIdleLimitInEitherDirection) {
  GuestAndService net;
  HostPeer server(false);
  auto c = net.GuestDial(testing::kGuest4, 0, testing::kHostNat4, server.port());
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Write(Bytes("hello")).ok());
  auto d = server.Receive();
  ASSERT_TRUE(d);
  ASSERT_TRUE(LookupExternalConn(d->from));

  net.clock->Advance(29s);
  ASSERT_TRUE(server.SendTo("reply at 29 s", d->from));
  ASSERT_TRUE(StackReceive(c.get()));
  net.clock->Advance(29s);  // 58 s: 29 s after the reply
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(LookupExternalConn(d->from)) << "ended although a reply came at 29 s";
  EXPECT_EQ(net.relay->GetStats().flows_open, 1u);

  net.clock->Advance(2s);  // 60 s: 31 s after the reply
  EXPECT_TRUE(Eventually([&] { return !LookupExternalConn(d->from); }))
      << "the registry still knows the flow";
  EXPECT_TRUE(Eventually([&] { return net.relay->GetStats().flows_open == 0; }));

  // The host socket is gone: what the host sends now reaches nobody, and the next guest
  // datagram starts a new flow.
  ASSERT_TRUE(c->Write(Bytes("later")).ok());
  auto d2 = server.Receive();
  ASSERT_TRUE(d2);
  EXPECT_EQ(d2->data, "later");
  EXPECT_EQ(net.relay->GetStats().flows_started, 2u);
  EXPECT_EQ(net.requests.load(), 2);
}

TEST(GuestFlow, GuestDatagramsAloneKeepTheFlow) {
  GuestAndService net;
  HostPeer server(false);
  auto c = net.GuestDial(testing::kGuest4, 0, testing::kHostNat4, server.port());
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(c->Write(Bytes("tick")).ok());
    ASSERT_TRUE(server.Receive());
    net.clock->Advance(20s);
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(net.relay->GetStats().flows_started, 1u);
  EXPECT_EQ(net.relay->GetStats().flows_open, 1u);
  net.clock->Advance(11s);
  EXPECT_TRUE(Eventually([&] { return net.relay->GetStats().flows_open == 0; }));
}

// Destinations that are never forwarded reach the relay and open nothing.
TEST(GuestFlow, NotForwardedDestinationsOpenNoHostSocket) {
  struct Case {
    const char* name;
    tcpip::Address guest;
    tcpip::Address dst;
  } cases[] = {
      {"broadcast", testing::kGuest4, V4(255, 255, 255, 255)},
      {"mDNS group", testing::kGuest4, V4(224, 0, 0, 251)},
      {"IPv4 link-local", testing::kGuest4, V4(169, 254, 1, 1)},
      {"IPv6 mDNS group", testing::kGuest6, V6("ff02::fb")},
      {"IPv6 link-local", testing::kGuest6, V6("fe80::1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuestAndService net;
    // The service stack takes a group's datagrams only as a member: make it one, so that the
    // relay, not the stack, is what refuses them.
    if (c.dst.Len() == 4 ? (c.dst.AsSlice()[0] & 0xf0) == 0xe0 : c.dst.AsSlice()[0] == 0xff) {
      ASSERT_FALSE(net.service->JoinGroup(
          c.dst.Len() == 4 ? tcpip::header::IPv4ProtocolNumber : tcpip::header::IPv6ProtocolNumber,
          1, c.dst));
    }
    auto conn = net.GuestDial(c.guest, 0, c.dst, 5353);
    ASSERT_NE(conn, nullptr);
    conn->Endpoint()->GetSocketOptions()->SetBroadcast(true);
    ASSERT_TRUE(conn->Write(Bytes("probe")).ok());
    ASSERT_TRUE(Eventually([&] { return net.requests.load() == 1; }))
        << "the datagram never reached the flow forwarder";
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(net.relay->GetStats().flows_started, 0u);
    EXPECT_EQ(net.relay->GetStats().flows_open, 0u);
  }
}

// Each datagram leaves the host with the guest's TTL (hop limit); the host socket's option is
// set only when the value changes, and never for the host's default on the first datagram.
TEST(GuestFlow, TTLPassesThrough) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    GuestAndService net;
    HostPeer server(f.v6);
    auto c = net.GuestDial(f.guest, 0, f.host_nat, server.port());
    ASSERT_NE(c, nullptr);
    struct Step {
      int ttl;
      uint64_t sets;  // host socket option changes so far
    } steps[] = {{64, 0}, {1, 1}, {2, 2}, {3, 3}, {3, 3}, {64, 4}, {200, 5}};
    for (const Step& s : steps) {
      SCOPED_TRACE(s.ttl);
      ASSERT_FALSE(c->Endpoint()->SetSockOptInt(
          f.v6 ? netopt::kIPv6HopLimitOption : netopt::kTTLOption, s.ttl));
      ASSERT_TRUE(c->Write(Bytes("ttl")).ok());
      auto d = server.Receive();
      ASSERT_TRUE(d);
      EXPECT_EQ(d->ttl, s.ttl);
      EXPECT_EQ(net.relay->GetStats().ttl_sets, s.sets);
    }
  }
}

// At most `max_flows` flows at once: a new flow at the limit closes the oldest flow that the
// outside never answered, so a flow that works keeps its place; a flow that ended makes room.
TEST(GuestFlow, FullTableClosesTheOldestUnansweredFlow) {
  Options o;
  o.max_flows = 2;
  GuestAndService net(o);
  HostPeer server(false);
  auto dial = [&] { return net.GuestDial(testing::kGuest4, 0, testing::kHostNat4, server.port()); };
  auto a = dial(), b = dial(), c = dial();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);

  // a is answered, b is not.
  ASSERT_TRUE(a->Write(Bytes("a")).ok());
  auto from_a = server.Receive();
  ASSERT_TRUE(from_a);
  ASSERT_TRUE(server.SendTo("to a", from_a->from));
  auto got = StackReceive(a.get());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "to a");
  ASSERT_TRUE(b->Write(Bytes("b")).ok());
  ASSERT_TRUE(server.Receive());

  // c, at the limit, takes b's place.
  ASSERT_TRUE(c->Write(Bytes("c")).ok());
  auto from_c = server.Receive();
  ASSERT_TRUE(from_c) << "a new flow at the limit got through";
  EXPECT_EQ(from_c->data, "c");
  Stats s = net.relay->GetStats();
  EXPECT_EQ(s.flows_evicted, 1u);
  EXPECT_EQ(s.flows_refused, 0u);
  EXPECT_EQ(s.flows_open, 2u);

  // a kept its flow: the same host socket carries it.
  ASSERT_TRUE(a->Write(Bytes("a again")).ok());
  auto again = server.Receive();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data, "a again");
  EXPECT_EQ(again->from.port, from_a->from.port);
  EXPECT_EQ(net.relay->GetStats().flows_started, 3u);

  // b starts again and takes the place of c, now the oldest unanswered flow; a stays.
  ASSERT_TRUE(b->Write(Bytes("b again")).ok());
  ASSERT_TRUE(server.Receive());
  s = net.relay->GetStats();
  EXPECT_EQ(s.flows_started, 4u);
  EXPECT_EQ(s.flows_evicted, 2u);
  ASSERT_TRUE(a->Write(Bytes("a still")).ok());
  auto still = server.Receive();
  ASSERT_TRUE(still);
  EXPECT_EQ(still->from.port, from_a->from.port);
  EXPECT_EQ(net.relay->GetStats().flows_started, 4u);

  net.clock->Advance(31s);
  ASSERT_TRUE(Eventually([&] { return net.relay->GetStats().flows_open == 0; }));
  ASSERT_TRUE(c->Write(Bytes("c again")).ok());
  auto d = server.Receive();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->data, "c again");
}

// A burst of flows to distinct ports that are never answered (a scan) cannot push out a flow
// that works.
TEST(GuestFlow, BurstOfUnansweredFlowsLeavesAnAnsweredFlowAlone) {
  Options o;
  o.max_flows = 8;
  GuestAndService net(o);
  HostPeer server(false);
  HostPeer sink(false);  // takes the burst and never answers
  auto kept = net.GuestDial(testing::kGuest4, 0, testing::kHostNat4, server.port());
  ASSERT_NE(kept, nullptr);
  ASSERT_TRUE(kept->Write(Bytes("q")).ok());
  auto first = server.Receive();
  ASSERT_TRUE(first);
  ASSERT_TRUE(server.SendTo("r", first->from));
  ASSERT_TRUE(StackReceive(kept.get()));
  std::vector<std::unique_ptr<stackconn::UDPConn>> burst;
  for (int i = 0; i < 100; i++) {
    burst.push_back(net.GuestDial(testing::kGuest4, 0, testing::kHostNat4, sink.port()));
    ASSERT_NE(burst.back(), nullptr);
    ASSERT_TRUE(burst.back()->Write(Bytes("scan")).ok());
  }
  // The burst comes faster than the relay closes old flows: beyond the slack a few of its
  // datagrams are dropped, never all of them.
  ASSERT_TRUE(Eventually([&] {
    Stats st = net.relay->GetStats();
    return st.flows_started + st.flows_refused == 101 && st.flows_open <= 8;
  }));
  const Stats after = net.relay->GetStats();
  EXPECT_GT(after.flows_started, 1u + 8u);
  EXPECT_GE(after.flows_evicted, after.flows_started - 1 - 7);
  ASSERT_TRUE(kept->Write(Bytes("q2")).ok());
  auto second = server.Receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->from.port, first->from.port) << "the answered flow was closed";
  EXPECT_EQ(net.relay->GetStats().flows_started, after.flows_started);
}

// DNS flows keep their share of a full table: a burst of other flows, all older DNS flows
// unanswered, closes only flows of its own kind, and a DNS flow that comes during the burst
// still finds a place.
TEST(GuestFlow, BurstOfOtherFlowsLeavesTheDnsShareAlone) {
  Options o;
  o.max_flows = 8;
  o.dns_share = 2;
  GuestAndService net(o);
  HostPeer sink(false);  // takes the burst and never answers
  // Whether anything answers on the host's port 53 does not matter: the flows are never
  // answered here, or refused (an ICMP error, which leaves the flow).
  std::vector<std::unique_ptr<stackconn::UDPConn>> dns;
  for (int i = 0; i < 2; i++) {
    dns.push_back(net.GuestDial(testing::kGuest4, 0, testing::kHostNat4, 53));
    ASSERT_NE(dns.back(), nullptr);
    ASSERT_TRUE(dns.back()->Write(Bytes("query")).ok());
  }
  ASSERT_TRUE(Eventually([&] { return net.relay->GetStats().flows_open == 2; }));
  std::vector<std::unique_ptr<stackconn::UDPConn>> burst;
  for (int i = 0; i < 100; i++) {
    burst.push_back(net.GuestDial(testing::kGuest4, 0, testing::kHostNat4, sink.port()));
    ASSERT_NE(burst.back(), nullptr);
    ASSERT_TRUE(burst.back()->Write(Bytes("scan")).ok());
  }
  ASSERT_TRUE(Eventually([&] {
    Stats st = net.relay->GetStats();
    return st.flows_started + st.flows_refused == 102 && st.flows_open <= 8;
  }));
  const Stats after = net.relay->GetStats();
  // The two DNS flows are still the ones they were: their next datagrams start no flow.
  for (auto& c : dns) ASSERT_TRUE(c->Write(Bytes("again")).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(net.relay->GetStats().flows_started, after.flows_started);
  // The other kind never held more than the rest of the table: 6 flows, the burst's last ones.
  EXPECT_LE(net.relay->GetStats().flows_open, 8u);
  EXPECT_GE(after.flows_evicted, after.flows_started - 2 - 6);
}

// With an error handler, the host socket of a flow reports the ICMP errors about its datagrams:
// the handler finds them on the error queue and the flow behind the socket in the registry.
TEST(GuestFlow, ErrorHandlerSeesICMPErrorsOfTheHostSocket) {
  std::atomic<int> calls{0};
  std::atomic<int> port_unreachable{0};
  std::atomic<bool> flow_known{false};
  Options o;
  o.udp_error_handler = [&](int fd) {
    calls++;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (LookupExternalConn(internal::FromSockaddr(ss))) flow_known = true;
    char data[64], control[512];
    iovec iov{data, sizeof data};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    while (recvmsg(fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT) >= 0) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        auto* ee = reinterpret_cast<sock_extended_err*>(CMSG_DATA(c));
        if (ee->ee_origin == SO_EE_ORIGIN_ICMP && ee->ee_type == 3 && ee->ee_code == 3) {
          port_unreachable++;
        }
      }
      m.msg_controllen = sizeof control;
    }
  };
  GuestAndService net(o);
  uint16_t closed_port;
  {
    HostPeer gone(false);
    closed_port = gone.port();
  }
  auto c = net.GuestDial(testing::kGuest4, 0, testing::kHostNat4, closed_port);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Write(Bytes("to nobody")).ok());
  EXPECT_TRUE(Eventually([&] { return port_unreachable.load() >= 1; }))
      << "the handler saw no port unreachable (calls: " << calls.load() << ")";
  EXPECT_TRUE(flow_known.load());
  // The flow stays: the error was about one datagram.
  EXPECT_EQ(net.relay->GetStats().flows_open, 1u);
}

// ---- Host forwards ---------------------------------------------------------------------------

// A guest-side echo server on a stack UDP endpoint.
class GuestEcho {
 public:
  GuestEcho(GuestAndService& net, const tcpip::Address& a, uint16_t port) {
    auto c = stackconn::DialUDP(
        net.guest.get(), tcpip::FullAddress{0, a, port, {}}, std::nullopt,
        a.Len() == 4 ? tcpip::header::IPv4ProtocolNumber : tcpip::header::IPv6ProtocolNumber);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return;
    c_ = std::move(*c);
    t_ = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto d = c_->ReadFrom(buf);
        if (!d) return;
        {
          // Before the answer, which the test may be waiting for.
          std::lock_guard l(mu_);
          seen_.push_back(d->from);
        }
        (void)c_->WriteTo(std::span<const uint8_t>(buf.data(), d->n), d->from);
      }
    });
  }
  ~GuestEcho() {
    if (c_) c_->Close();
    if (t_.joinable()) t_.join();
  }
  std::vector<UDPAddr> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  std::unique_ptr<stackconn::UDPConn> c_;
  std::thread t_;
  std::mutex mu_;
  std::vector<UDPAddr> seen_;
};

// Two host clients of one forward get two guest-side connections, each only its own replies;
// each client's connection ends after the idle limit.
TEST(HostForward, TwoClientsGetTheirOwnReplies) {
  struct Case {
    const char* name;
    const char* listen;
    bool v6;
    tcpip::Address guest;
  } cases[] = {
      {"IPv4", "127.0.0.1:0", false, testing::kGuest4},
      {"IPv6", "[::1]:0", true, testing::kGuest6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuestAndService net;
    GuestEcho echo(net, c.guest, 7777);
    auto fwd = net.relay->StartUDPHostForward(c.listen, "198.19.248.2:7777",
                                              "[fd07:b51a:cc66:f0::2]:7777");
    ASSERT_TRUE(fwd) << fwd.error().message();
    const UDPAddr at = (*fwd)->LocalAddr();
    ASSERT_NE(at.port, 0);
    HostPeer a(c.v6), b(c.v6);
    ASSERT_TRUE(a.SendTo("from a", at));
    ASSERT_TRUE(b.SendTo("from b", at));
    auto ra = a.Receive();
    auto rb = b.Receive();
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(ra->data, "from a");
    EXPECT_EQ(rb->data, "from b");
    EXPECT_EQ(ra->from, at);
    EXPECT_FALSE(a.Receive(50ms)) << "client a got a second reply";
    EXPECT_FALSE(b.Receive(50ms)) << "client b got a second reply";
    EXPECT_EQ((*fwd)->Clients(), 2u);
    std::vector<UDPAddr> seen = echo.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0], seen[1]) << "both clients shared one guest-side connection";
    EXPECT_EQ(seen[0].ip, Addr(c.v6 ? testing::kService6 : testing::kService4, 0).ip);

    // A second datagram of a keeps its connection.
    ASSERT_TRUE(a.SendTo("again", at));
    ASSERT_TRUE(a.Receive());
    EXPECT_EQ(echo.seen().size(), 3u);
    EXPECT_EQ(echo.seen()[2], seen[0]);

    net.clock->Advance(31s);
    EXPECT_TRUE(Eventually([&] { return (*fwd)->Clients() == 0; }));
    // The forward itself stays.
    ASSERT_TRUE(b.SendTo("after idle", at));
    auto late = b.Receive();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->data, "after idle");
    ASSERT_TRUE((*fwd)->Close());
    ASSERT_TRUE((*fwd)->Close());
    EXPECT_EQ((*fwd)->Clients(), 0u);
  }
}

// The guest answering one datagram with port unreachable refuses the next write on that
// client's connection; the forward goes on and serves the client once the guest listens.
TEST(HostForward, SurvivesAGuestPortUnreachable) {
  GuestAndService net;
  auto fwd = net.relay->StartUDPHostForward("127.0.0.1:0", "198.19.248.2:7778",
                                            "[fd07:b51a:cc66:f0::2]:7778");
  ASSERT_TRUE(fwd) << fwd.error().message();
  HostPeer client(false);
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(client.SendTo("nobody listens", (*fwd)->LocalAddr()));
    EXPECT_FALSE(client.Receive(100ms));
  }
  GuestEcho echo(net, testing::kGuest4, 7778);
  bool answered = false;
  for (int i = 0; i < 20 && !answered; i++) {
    ASSERT_TRUE(client.SendTo("now", (*fwd)->LocalAddr()));
    auto d = client.Receive(200ms);
    answered = d && d->data == "now";
  }
  EXPECT_TRUE(answered) << "the forward stopped serving after the port unreachable";
}

TEST(HostForward, StartErrors) {
  GuestAndService net;
  struct Case {
    const char* listen;
    const char* t4;
    const char* t6;
  } cases[] = {
      {"localhost:5353", "198.19.248.2:53", "[fd07:b51a:cc66:f0::2]:53"},
      {"127.0.0.1:0", "198.19.248.2:", "[fd07:b51a:cc66:f0::2]:53"},
      {"127.0.0.1:0", "198.19.248.2:0", "[fd07:b51a:cc66:f0::2]:0"},
      {"127.0.0.1:0", "198.19.248.2:53", "fd07:b51a:cc66:f0::2:53"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.listen) + " " + c.t4 + " " + c.t6);
    auto f = net.relay->StartUDPHostForward(c.listen, c.t4, c.t6);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().Is(base::ErrorKind::kInvalidArgument)) << f.error().message();
  }
  // A taken address.
  HostPeer holder(false);
  auto taken = net.relay->StartUDPHostForward(holder.local().String(), "198.19.248.2:53",
                                              "[fd07:b51a:cc66:f0::2]:53");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().sys_errno(), EADDRINUSE) << taken.error().message();
  // After the relay's close.
  net.relay->Close();
  auto closed =
      net.relay->StartUDPHostForward("127.0.0.1:0", "198.19.248.2:53", "[fd07:b51a:cc66:f0::2]:53");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(base::ErrorKind::kClosed));
}

// Closing the relay ends its flows and forwards: their sockets are closed and the registry
// forgets them; a forward handle closed later is harmless.
TEST(Relay, CloseEndsEverything) {
  GuestAndService net;
  HostPeer server(false);
  auto c = net.GuestDial(testing::kGuest4, 0, testing::kHostNat4, server.port());
  ASSERT_TRUE(c->Write(Bytes("x")).ok());
  auto d = server.Receive();
  ASSERT_TRUE(d);
  auto fwd =
      net.relay->StartUDPHostForward("127.0.0.1:0", "198.19.248.2:7", "[fd07:b51a:cc66:f0::2]:7");
  ASSERT_TRUE(fwd);
  const UDPAddr at = (*fwd)->LocalAddr();
  net.relay->Close();
  EXPECT_FALSE(LookupExternalConn(d->from));
  EXPECT_EQ(net.relay->GetStats().flows_open, 0u);
  // Both host sockets are closed: their ports can be bound again.
  HostPeer again_flow(false, d->from.port);
  HostPeer again_fwd(false, at.port);
  EXPECT_TRUE(again_flow.ok());
  EXPECT_TRUE(again_fwd.ok());
  EXPECT_TRUE((*fwd)->Close());
  // A flow offered after the close opens nothing.
  ASSERT_TRUE(c->Write(Bytes("y")).ok());
  EXPECT_FALSE(server.Receive(100ms));
}

}  // namespace
}  // namespace vodu::vnet::udpfwd
