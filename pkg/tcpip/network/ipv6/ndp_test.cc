// Router discovery and address autoconfiguration on the fake clock: advertisements injected into
// a stack whose link records what the stack sends.
#include "pkg/tcpip/network/ipv6/ndp.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pkg/buffer/buffer.h"
#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/ipv6.h"
#include "pkg/tcpip/network/ipv6/ndp_routes.h"
#include "pkg/tcpip/stack/testutil/minimal_ip.h"
#include "pkg/tcpip/stack/testutil/recording_link.h"

namespace pkg::tcpip::network::ipv6 {
namespace {

using namespace std::chrono_literals;
using stack::PacketBuffer;
using stack::testutil::RecordingLink;

// Groups before "::" collect in `head` and groups after it in `tail`; head fills the address from
// the front, tail from the back, and the gap stays zero. "2001:db8::53" gives head {2001, db8} and
// tail {53}, which lands in group 7, bytes 14 and 15. "::" leaves both lists empty and yields the
// all-zero address. The text must be well formed with at most eight groups.
Address A(const std::string& text) {
  std::array<uint8_t, 16> b{};
  std::vector<uint16_t> head, tail;
  std::vector<uint16_t>* cur = &head;
  for (size_t i = 0; i < text.size();) {
    // This test has to come before the single-colon one. Otherwise the two colons would be skipped
    // as plain separators, and the later groups would join `head`.
    if (text.compare(i, 2, "::") == 0) {
      cur = &tail;
      i += 2;
      continue;
    }
    if (text[i] == ':') {
      i++;
      continue;
    }
    size_t j = text.find(':', i);
    if (j == std::string::npos) j = text.size();
    cur->push_back(static_cast<uint16_t>(std::stoul(text.substr(i, j - i), nullptr, 16)));
    i = j;
  }
  for (size_t k = 0; k < head.size(); k++) b[2 * k] = head[k] >> 8, b[2 * k + 1] = head[k] & 0xff;
  for (size_t k = 0; k < tail.size(); k++) {
    // Right-aligns the tail among the eight groups: with two tail groups, k = 0 goes to group 6
    // and k = 1 to group 7.
    const size_t pos = 8 - tail.size() + k;
    b[2 * pos] = tail[k] >> 8, b[2 * pos + 1] = tail[k] & 0xff;
  }
  return AddrFrom16(b);
}

Subnet Net(const std::string& a, int len) { return AddressWithPrefix{A(a), len}.Subnet(); }

// Both routers are link-local because an advertisement from a global source is dropped, as
// ValidationDropsBadAdvertisements checks.
const Address kRouter = A("fe80::1");
const Address kRouter2 = A("fe80::2");

// Records every report as one line of text.
class Recorder : public NDPDispatcher {
 public:
  // Returns null, so no per-address dispatcher is supplied for generated addresses; the tests read
  // address state through `Fixture::Entry` instead.
  std::shared_ptr<stack::AddressDispatcher> OnAutoGenAddress(NICID, AddressWithPrefix a) override {
    add("gen " + a.String());
    return nullptr;
  }
  void OnAutoGenAddressDeprecated(NICID, AddressWithPrefix a) override {
    add("deprecated " + a.String());
  }
  void OnAutoGenAddressInvalidated(NICID, AddressWithPrefix a) override {
    add("invalidated " + a.String());
  }
  void OnDHCPv6Configuration(NICID, DHCPv6ConfigurationFromNDPRA c) override {
    add("dhcpv6 " + String(c));
  }
  void OnDNSSearchListOption(NICID, std::vector<std::string> names, Duration) override {
    add("dnssl " + (names.empty() ? std::string() : names[0]));
  }
  void OnDuplicateAddressDetectionResult(NICID, const Address& a,
                                         const internal::ip::DADResult& r) override {
    // The result kind is written as its integer value, so "dad 2001:db8::5eff:fe10:1 0" in the
    // expected lists ends with kind 0.
    add("dad " + a.String() + " " + std::to_string(static_cast<int>(r.kind)));
  }
  void OnOffLinkRouteInvalidated(NICID, const Subnet& d, const Address& r) override {
    add("route- " + d.String() + " " + r.String());
  }
  void OnOffLinkRouteUpdated(NICID, const Subnet& d, const Address& r,
                             header::NDPRoutePreference p) override {
    // The preference is printed as a number: the expected lists use 0 for medium, 1 for high and 3
    // for low.
    add("route+ " + d.String() + " " + r.String() + " " + std::to_string(static_cast<int>(p)));
  }
  void OnOnLinkPrefixDiscovered(NICID, const Subnet& p) override { add("prefix+ " + p.String()); }
  void OnOnLinkPrefixInvalidated(NICID, const Subnet& p) override { add("prefix- " + p.String()); }
  void OnRecursiveDNSServerOption(NICID, std::vector<Address> a, Duration l) override {
    // Keeps just the first server and the lifetime in whole seconds, for example "rdnss
    // 2001:db8::53 300". An empty list leaves the address part blank.
    add("rdnss " + (a.empty() ? std::string() : a[0].String()) + " " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(l).count()));
  }

  // Hands over the log and leaves it empty, so a later `Take` or `Count` sees just what was
  // reported after this call. Tests call it to discard set-up reports.
  std::vector<std::string> Take() {
    std::lock_guard l(mu_);
    return std::exchange(events_, {});
  }
  // Counts the events that start with `prefix` and leaves the log untouched. Searching backwards
  // from position 0 can match at the start and nowhere else, so "route-" does not count a "route+"
  // line.
  int Count(const std::string& prefix) {
    std::lock_guard l(mu_);
    int n = 0;
    for (auto& e : events_) n += e.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  void add(std::string s) {
    std::lock_guard l(mu_);
    events_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

// Sums the message together with the IPv6 pseudo-header: both addresses, a 32-bit length, three
// zero bytes and next header 58, 40 bytes in all. The sum of the pseudo-header is the starting
// value for the message. The result is not complemented; `Ip6Icmp` does that.
uint16_t Icmp6Sum(const Address& src, const Address& dst, std::span<const uint8_t> msg) {
  std::vector<uint8_t> ph;
  ph.insert(ph.end(), src.AsSlice().begin(), src.AsSlice().end());
  ph.insert(ph.end(), dst.AsSlice().begin(), dst.AsSlice().end());
  const uint32_t len = static_cast<uint32_t>(msg.size());
  for (int s : {24, 16, 8, 0}) ph.push_back(static_cast<uint8_t>(len >> s));
  ph.insert(ph.end(), {0, 0, 0, 58});
  return checksum::Checksum(msg, checksum::Checksum(ph, 0));
}

// Builds a whole IPv6 packet around an ICMPv6 message with code 0. `body` is what follows the
// checksum field, so a router advertisement without options has a 12-byte body, a payload length
// of 16 and 56 bytes in total. The hop limit defaults to 255, which neighbour discovery requires
// of received messages.
std::vector<uint8_t> Ip6Icmp(const Address& src, const Address& dst, uint8_t type,
                             std::vector<uint8_t> body, uint8_t hop = 255) {
  // The checksum bytes must be zero while the sum is taken; they are filled in from its complement
  // just below.
  std::vector<uint8_t> m = {type, 0, 0, 0};
  m.insert(m.end(), body.begin(), body.end());
  const uint16_t c = static_cast<uint16_t>(~Icmp6Sum(src, dst, m));
  m[2] = c >> 8, m[3] = c & 0xff;
  std::vector<uint8_t> b(40);
  b[0] = 0x60;
  b[4] = static_cast<uint8_t>(m.size() >> 8), b[5] = static_cast<uint8_t>(m.size());
  b[6] = 58, b[7] = hop;
  std::copy_n(src.AsSlice().begin(), 16, b.begin() + 8);
  std::copy_n(dst.AsSlice().begin(), 16, b.begin() + 24);
  b.insert(b.end(), m.begin(), m.end());
  return b;
}

void Put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int s : {24, 16, 8, 0}) v.push_back(static_cast<uint8_t>(x >> s));
}
void PutAddr(std::vector<uint8_t>& v, const Address& a) {
  v.insert(v.end(), a.AsSlice().begin(), a.AsSlice().end());
}

// Flag bits of the prefix information option: on-link, and use for autonomous address
// configuration.
constexpr uint8_t kOnLink = 0x80, kAuto = 0x40;
// A lifetime with all bits set means infinity in neighbour discovery options.
constexpr uint32_t kInf = 0xffffffffu;

// Prefix information option. The length byte counts units of 8 bytes: 4 bytes of header, three
// 32-bit words and a 16-byte prefix make 32, hence 4. `vl` is the valid and `pl` the preferred
// lifetime in seconds, and the third word is reserved. Nothing checks that the values agree, so
// tests can build options that must be rejected.
std::vector<uint8_t> PI(const std::string& prefix, uint8_t len, uint8_t flags, uint32_t vl,
                        uint32_t pl) {
  std::vector<uint8_t> o = {3, 4, len, flags};
  Put32(o, vl);
  Put32(o, pl);
  Put32(o, 0);
  PutAddr(o, A(prefix));
  return o;
}
// Route information option of 24 bytes, hence length 3. The two-bit preference sits in bits 3 and
// 4 of its byte, so `prf` 1 (high) becomes 0x08. The full 16-byte prefix is written whatever `len`
// is.
std::vector<uint8_t> RIO(const std::string& prefix, uint8_t len, uint8_t prf, uint32_t lt) {
  std::vector<uint8_t> o = {24, 3, len, static_cast<uint8_t>(prf << 3)};
  Put32(o, lt);
  PutAddr(o, A(prefix));
  return o;
}
// Recursive DNS server option with exactly one address: 8 bytes of header and lifetime plus 16 of
// address give length 3.
std::vector<uint8_t> RDNSS(const std::string& a, uint32_t lt) {
  std::vector<uint8_t> o = {25, 3, 0, 0};
  Put32(o, lt);
  PutAddr(o, A(a));
  return o;
}

// The defaults describe an advertisement with no flags, no options and router lifetime 0, which
// does not offer its sender as a default router. In `flags`, 0x80 is managed, 0x40 is other
// configuration, and bits 3 and 4 hold the router preference.
struct RA {
  uint8_t flags = 0;
  uint16_t lifetime = 0;
  std::vector<std::vector<uint8_t>> opts;
};
// Starts the body with hop limit 64, the flags and the lifetime; the two zero words are the
// reachable time and the retransmission timer, left unspecified. Options are appended byte for
// byte, which lets a test inject a malformed one. The destination is the all-nodes group.
std::vector<uint8_t> RAPacket(const Address& src, const RA& ra) {
  std::vector<uint8_t> body = {64, ra.flags, static_cast<uint8_t>(ra.lifetime >> 8),
                               static_cast<uint8_t>(ra.lifetime)};
  Put32(body, 0);
  Put32(body, 0);
  for (auto& o : ra.opts) body.insert(body.end(), o.begin(), o.end());
  return Ip6Icmp(src, A("ff02::1"), 134, body);
}

// Turns on discovery of routers, routes and on-link prefixes but leaves address generation alone,
// so tests based on it see no addresses formed from prefixes.
Options RouterOptions() {
  Options o;
  o.NDPConfigs.HandleRAs = HandleRAsConfiguration::HandlingRAsEnabledWhenForwardingDisabled;
  o.NDPConfigs.DiscoverDefaultRouters = true;
  o.NDPConfigs.DiscoverMoreSpecificRoutes = true;
  o.NDPConfigs.DiscoverOnLinkPrefixes = true;
  return o;
}

Options SLAACOptions() {
  Options o = RouterOptions();
  o.NDPConfigs.AutoGenGlobalAddresses = true;
  return o;
}

// A stack with one NIC on a fake clock. The link address 02:00:5e:10:00:01 fixes the interface
// identifier used all over the tests: flipping the 0x02 bit and inserting ff:fe gives
// ::5eff:fe10:1.
struct Fixture {
  explicit Fixture(Options o, bool withDispatcher = true) {
    // A dispatcher already set in the options wins, in which case `rec` stays empty. NDPRoutes
    // relies on this to plug in its own.
    if (withDispatcher && !o.NDPDisp) o.NDPDisp = rec;
    if (!withDispatcher) o.NDPDisp = nullptr;
    stack::Options so;
    so.Clock = clock;
    so.NetworkProtocols = {NewProtocolWithOptions(o)};
    so.TransportProtocols = {stack::testutil::MinimalTransportFactory(58)};
    s = stack::Stack::New(std::move(so));
    link = std::make_shared<RecordingLink>(RecordingLink::Options{
        .maxHeaderLength = 14,
        .linkAddress = tcpip::LinkAddress(std::string("\x02\x00\x5e\x10\x00\x01", 6))});
    EXPECT_FALSE(s->CreateNIC(1, link));
    ep = std::dynamic_pointer_cast<endpoint>(s->GetNIC(1)->GetNetworkEndpoint(ProtocolNumber));
    ndp = ep->NDPForTesting();
  }
  // Delivers the packet as if the link had received it. Tests check state right after this call
  // without moving the clock, so they depend on the advertisement being processed before it
  // returns. The reference created here is dropped afterwards.
  void Inject(const std::vector<uint8_t>& bytes) {
    PacketBuffer* p = stack::NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(bytes)});
    link->dispatcher->DeliverNetworkPacket(ProtocolNumber, p);
    p->DecRef();
  }
  void Send(const RA& ra, const Address& src = kRouter) { Inject(RAPacket(src, ra)); }
  std::set<std::string> Addrs() {
    std::set<std::string> out;
    for (auto& a : ep->PermanentAddresses()) out.insert(a.String());
    return out;
  }
  // The assigned entry of `a` (its reference dropped at once; the object stays alive).
  stack::AddressEndpointRef Entry(const Address& a) {
    auto e =
        ep->AcquireAssignedAddress(a, false, stack::PrimaryEndpointBehavior::NeverPrimaryEndpoint);
    if (e) e->DecRef();
    return e;
  }
  // Generated addresses of `prefix` as (stable, temporaries).
  std::vector<stack::AddressEndpointRef> Generated(const std::string& prefix) {
    // Addresses for which `Entry` returns null are left out. The order is that of
    // `PermanentAddresses`, so callers that need the temporary address test `Temporary()` rather
    // than rely on an index.
    std::vector<stack::AddressEndpointRef> out;
    for (auto& a : ep->PermanentAddresses()) {
      if (!Net(prefix, 64).Contains(a.address)) continue;
      if (auto e = Entry(a.address)) out.push_back(e);
    }
    return out;
  }

  // Time moves just when a test calls `Advance` or `RunDue`, which makes expiry checks exact to
  // the second. The clock and the recorder are declared before the stack and so are destroyed
  // after it.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::unique_ptr<stack::Stack> s;
  std::shared_ptr<RecordingLink> link;
  std::shared_ptr<endpoint> ep;
  // Not owned: obtained from `ep`, so use it only while the fixture is alive.
  ndpState* ndp = nullptr;
};

// The router lifetime is non-zero, so an advertisement that is handled leaves exactly one off-link
// route, and one that is ignored leaves none. Each case gets its own stack.
TEST(NDPRouterAdvert, HandlingFollowsTheConfigurationAndForwarding) {
  struct Case {
    HandleRAsConfiguration c;
    bool forwarding;
    bool handled;
  } cases[] = {
      {HandleRAsConfiguration::HandlingRAsDisabled, false, false},
      {HandleRAsConfiguration::HandlingRAsEnabledWhenForwardingDisabled, false, true},
      {HandleRAsConfiguration::HandlingRAsEnabledWhenForwardingDisabled, true, false},
      {HandleRAsConfiguration::HandlingRAsAlwaysEnabled, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(String(c.c) + (c.forwarding ? " forwarding" : ""));
    Options o = RouterOptions();
    o.NDPConfigs.HandleRAs = c.c;
    Fixture f(o);
    f.ep->SetForwarding(c.forwarding);
    f.Send({.lifetime = 1800});
    EXPECT_EQ(f.ndp->offLinkRouteCountForTesting(), c.handled ? 1u : 0u);
  }
}

// Each case compares the complete log in order, so an extra, missing or reordered report fails it.
// In the first case flags 0x80, 0x80, 0x40, 0xc0 give three reports: the repeat changes nothing,
// and 0xc0 counts as managed again. A fresh stack reports its DHCPv6 state on the first valid
// advertisement even when no flag is set. The option {3, 0} in the last case claims length 0, and
// not even that DHCPv6 report appears.
TEST(NDPRouterAdvert, ReportsTable) {
  struct Case {
    const char* name;
    std::vector<RA> ras;
    std::vector<std::string> want;
  } cases[] = {
      {"managed reported once, then other; both flags count as managed",
       {{.flags = 0x80}, {.flags = 0x80}, {.flags = 0x40}, {.flags = 0xc0}},
       {"dhcpv6 DHCPv6ManagedAddress", "dhcpv6 DHCPv6OtherConfigurations",
        "dhcpv6 DHCPv6ManagedAddress"}},
      {"reserved router preference is medium",
       {{.flags = 2 << 3, .lifetime = 100}},
       {"dhcpv6 DHCPv6NoConfiguration", "route+ ::/0 fe80::1 0"}},
      {"high preference, then low: reported again",
       {{.flags = 1 << 3, .lifetime = 100}, {.flags = 3 << 3, .lifetime = 100}},
       {"dhcpv6 DHCPv6NoConfiguration", "route+ ::/0 fe80::1 1", "route+ ::/0 fe80::1 3"}},
      {"lifetime 0 from a known router invalidates it; from an unknown one creates nothing",
       {{.lifetime = 100}, {.lifetime = 0}, {.lifetime = 0}},
       {"dhcpv6 DHCPv6NoConfiguration", "route+ ::/0 fe80::1 0", "route- ::/0 fe80::1"}},
      {"link-local and zero-length prefixes are skipped; both flags: on-link first",
       {{.opts = {PI("fe80::", 64, kOnLink | kAuto, 100, 100), PI("::", 0, kOnLink, 100, 100),
                  PI("2001:db8::", 64, kOnLink | kAuto, 100, 100)}}},
       {"dhcpv6 DHCPv6NoConfiguration", "prefix+ 2001:db8::/64", "dad 2001:db8::5eff:fe10:1 0",
        "gen 2001:db8::5eff:fe10:1/64"}},
      {"route information: reserved preference ignored; DNS servers reported",
       {{.opts = {RIO("2001:db8:1::", 48, 2, 100), RIO("2001:db8:2::", 48, 1, 100),
                  RDNSS("2001:db8::53", 300)}}},
       {"dhcpv6 DHCPv6NoConfiguration", "route+ 2001:db8:2::/48 fe80::1 1",
        "rdnss 2001:db8::53 300"}},
      {"a malformed option drops the whole advertisement",
       {{.lifetime = 100, .opts = {RIO("2001:db8:2::", 48, 1, 100), {3, 0}}}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(SLAACOptions());
    // Drops whatever creating the NIC may have reported, so the comparison covers the
    // advertisements alone.
    f.rec->Take();
    for (const auto& ra : c.ras) f.Send(ra);
    EXPECT_EQ(f.rec->Take(), c.want);
  }
}

TEST(NDPRouterAdvert, ValidationDropsBadAdvertisements) {
  Fixture f(RouterOptions());
  // A global source, a hop limit below 255 and a short body are all dropped.
  RA ra{.lifetime = 100};
  f.Inject(RAPacket(A("2001:db8::1"), ra));
  auto pkt = RAPacket(kRouter, ra);
  // Byte 7 is the hop limit. The ICMPv6 checksum does not cover it, so the packet stays otherwise
  // valid and the hop limit alone is the reason for the drop.
  pkt[7] = 64;
  f.Inject(pkt);
  // Four body bytes make an 8-byte message, half of the 16 bytes an advertisement needs at least.
  f.Inject(Ip6Icmp(kRouter, A("ff02::1"), 134, {64, 0, 0, 100}));
  EXPECT_EQ(f.ndp->offLinkRouteCountForTesting(), 0u);
  // The same contents from a proper source are accepted, which shows that the three drops came
  // from the defects and not from the advertisement itself.
  f.Send(ra);
  EXPECT_EQ(f.ndp->offLinkRouteCountForTesting(), 1u);
}

// The advertisement offers a default router, an on-link prefix and a specific route, all with live
// lifetimes; with no dispatcher to report to, none of them is stored.
TEST(NDPRouterAdvert, WithoutADispatcherNothingIsRemembered) {
  Fixture f(RouterOptions(), false);
  f.Send({.lifetime = 100,
          .opts = {PI("2001:db8::", 64, kOnLink, 100, 100), RIO("2001:db8:1::", 48, 0, 100)}});
  EXPECT_EQ(f.ndp->offLinkRouteCountForTesting(), 0u);
  EXPECT_EQ(f.ndp->onLinkPrefixCountForTesting(), 0u);
}

TEST(NDPRouterAdvert, FloodsAreBounded) {
  Fixture f(SLAACOptions());
  // 200 routers, 200 routes, 200 on-link and autonomous prefixes.
  for (int i = 0; i < 200; i++) {
    char p[64];
    snprintf(p, sizeof p, "2001:db8:%x::", i + 1);
    // The decimal digits are parsed as hexadecimal groups, so i = 199 gives fe80::200. The sources
    // are still all different, which is what the test needs.
    Address src = A("fe80::" + std::to_string(i + 1));
    f.Send({.lifetime = 100, .opts = {PI(p, 64, kOnLink | kAuto, 100, 100), RIO(p, 48, 0, 100)}},
           src);
  }
  EXPECT_EQ(f.ndp->offLinkRouteCountForTesting(), 10u);
  EXPECT_EQ(f.ndp->onLinkPrefixCountForTesting(), 10u);
  EXPECT_EQ(f.ndp->slaacPrefixCountForTesting(), 10u);
  // One stable address for each accepted prefix; these options do not turn on temporary ones.
  EXPECT_EQ(f.ep->PermanentAddresses().size(), 10u);
  // After they expire, new ones are taken again.
  f.clock->Advance(101s);
  EXPECT_EQ(f.ndp->offLinkRouteCountForTesting(), 0u);
  EXPECT_EQ(f.ndp->onLinkPrefixCountForTesting(), 0u);
  EXPECT_EQ(f.ndp->slaacPrefixCountForTesting(), 0u);
  EXPECT_TRUE(f.ep->PermanentAddresses().empty());
  f.Send({.lifetime = 100, .opts = {PI("2001:db8:ffff::", 64, kOnLink | kAuto, 100, 100)}},
         A("fe80::ffff"));
  // This advertisement carries no route information option, so the default router is the single
  // entry.
  EXPECT_EQ(f.ndp->offLinkRouteCountForTesting(), 1u);
  EXPECT_EQ(f.ndp->slaacPrefixCountForTesting(), 1u);
}

TEST(NDPRouterAdvert, InfinitePrefixStaysUntilLifetimeZero) {
  Fixture f(RouterOptions());
  f.Send({.opts = {PI("2001:db8::", 64, kOnLink, kInf, kInf)}});
  f.clock->Advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(f.ndp->onLinkPrefixCountForTesting(), 1u);
  // Lifetime 0 removes the on-link prefix at once, without the clock moving. The two-hour floor
  // tested in TwoHourRule applies to address lifetimes, not to this one.
  f.Send({.opts = {PI("2001:db8::", 64, kOnLink, 0, 0)}});
  EXPECT_EQ(f.ndp->onLinkPrefixCountForTesting(), 0u);
}

// With a zero delay the first solicitation is due immediately, and the others follow at 4 s and 8
// s. The options object is shared by the blocks, so link-local generation turned on in the second
// one is still on in the third.
TEST(NDPRouterSolicit, SeriesSpacingSourceAndFailure) {
  Options o = RouterOptions();
  o.NDPConfigs.MaxRtrSolicitations = 3;
  o.NDPConfigs.RtrSolicitationInterval = 4s;
  o.NDPConfigs.MaxRtrSolicitationDelay = 0s;
  {
    Fixture f(o);  // no address: from :: without a link-layer option
    f.clock->RunDue();
    auto fr = f.link->TakeRecords();
    ASSERT_EQ(fr.size(), 1u);
    // Byte 40 is the first after the IPv6 header, the ICMPv6 type; 133 is a router solicitation.
    // The 48 bytes checked next are that header plus an 8-byte message without options.
    EXPECT_EQ(fr[0].bytes[40], 133);
    EXPECT_EQ(fr[0].bytes.size(), 48u);
    EXPECT_EQ(AddrFrom16Slice(std::span(fr[0].bytes).subspan(8, 16)), A("::"));
    EXPECT_EQ(AddrFrom16Slice(std::span(fr[0].bytes).subspan(24, 16)), A("ff02::2"));
    // An IPv6 multicast group maps to 33:33 followed by the last four bytes of the address, here
    // those of ff02::2.
    EXPECT_EQ(fr[0].dst, LinkAddress(std::string("\x33\x33\x00\x00\x00\x02", 6)));
    // Stopping 1 ms short and then adding it pins the spacing to exactly 4 s.
    f.clock->Advance(3999ms);
    EXPECT_TRUE(f.link->TakeRecords().empty());
    f.clock->Advance(1ms);
    EXPECT_EQ(f.link->TakeRecords().size(), 1u);
    f.clock->Advance(4s);
    EXPECT_EQ(f.link->TakeRecords().size(), 1u);
    f.clock->Advance(60s);
    EXPECT_TRUE(f.link->TakeRecords().empty());
  }
  {
    o.AutoGenLinkLocal = true;  // a link-local source: the option carries the MAC
    Fixture f(o);
    f.clock->Advance(1s);
    auto fr = f.link->TakeRecords();
    // Having an address can cause other traffic on the link, so everything but router
    // solicitations is removed before counting.
    std::erase_if(fr, [](auto& x) { return x.bytes[40] != 133; });
    ASSERT_EQ(fr.size(), 1u);
    EXPECT_EQ(AddrFrom16Slice(std::span(fr[0].bytes).subspan(8, 16)), A("fe80::5eff:fe10:1"));
    // The source link-layer address option adds 8 bytes to the 48. Its type 1 is at byte 48, its
    // length at 49, and the MAC starts at byte 50.
    ASSERT_EQ(fr[0].bytes.size(), 56u);
    EXPECT_EQ(fr[0].bytes[48], 1);
    EXPECT_EQ(fr[0].bytes[50], 0x02);
  }
  {
    Fixture f(o);
    f.link->fail = ErrClosedForSend;  // a failing write ends the series
    f.clock->Advance(60s);
    f.link->fail = Error();
    f.clock->Advance(60s);
    EXPECT_TRUE(f.link->TakeRecords().empty());
  }
}

// The identifier is 64 bits long, so a prefix must be exactly 64 to fill an address; /48 and /80
// both fail that. Lifetimes are passed to `PI` as valid, then preferred, so 1800 and 3600 is the
// inconsistent pair.
TEST(SLAAC, StableAddressAndPrefixRules) {
  struct Case {
    const char* name;
    std::vector<uint8_t> pi;
    std::vector<std::string> want;
  } cases[] = {
      {"EUI-64 from 02:00:5e:10:00:01",
       PI("2001:db8::", 64, kAuto, 7200, 3600),
       {"2001:db8::5eff:fe10:1/64"}},
      {"preferred above valid is ignored", PI("2001:db8::", 64, kAuto, 1800, 3600), {}},
      {"a /48 creates nothing", PI("2001:db8::", 48, kAuto, 7200, 3600), {}},
      {"an /80 creates nothing", PI("2001:db8::", 80, kAuto, 7200, 3600), {}},
      {"valid lifetime 0 creates nothing", PI("2001:db8::", 64, kAuto, 0, 0), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(SLAACOptions());
    f.Send({.opts = {c.pi}});
    std::vector<std::string> got;
    for (auto& a : f.ep->PermanentAddresses()) got.push_back(a.String());
    EXPECT_EQ(got, c.want);
  }
}

TEST(SLAAC, PreferredLifetimeZeroAndDeprecationReports) {
  Fixture f(SLAACOptions());
  const Address a = A("2001:db8::5eff:fe10:1");
  // Preferred lifetime 0 with a valid lifetime left still forms the address, but deprecated from
  // the start; the next advertisement makes it preferred again.
  f.Send({.opts = {PI("2001:db8::", 64, kAuto, 7200, 0)}});
  ASSERT_TRUE(f.Entry(a));
  EXPECT_TRUE(f.Entry(a)->Deprecated());
  f.Send({.opts = {PI("2001:db8::", 64, kAuto, 7200, 600)}});
  EXPECT_FALSE(f.Entry(a)->Deprecated());
  f.rec->Take();
  // Two updates with preferred lifetime 0 report one deprecation.
  f.Send({.opts = {PI("2001:db8::", 64, kAuto, 7200, 0)}});
  f.Send({.opts = {PI("2001:db8::", 64, kAuto, 7200, 0)}});
  EXPECT_EQ(f.rec->Count("deprecated"), 1);
  EXPECT_TRUE(f.Entry(a)->Deprecated());
  // The preferred lifetime runs out on its own: deprecated by the job, valid until the end.
  f.Send({.opts = {PI("2001:db8::", 64, kAuto, 7200, 600)}});
  f.clock->Advance(600s);
  EXPECT_TRUE(f.Entry(a)->Deprecated());
  // The last refresh restarted both lifetimes. After 600 s and then 6599 s the clock is at 7199 s
  // and the address is still assigned; one more second reaches 7200 s and removes it together with
  // its prefix.
  f.clock->Advance(7200s - 600s - 1s);
  EXPECT_TRUE(f.Entry(a));
  f.clock->Advance(1s);
  EXPECT_FALSE(f.Entry(a));
  EXPECT_EQ(f.ndp->slaacPrefixCountForTesting(), 0u);
}

// An advertised valid lifetime is taken when it exceeds two hours or the time left. Otherwise the
// time left is kept if it is two hours or less, and cut to two hours if it is more. With 1 h left,
// 5400 s is above 3600 s and is taken, while 1800 s is not and 1 h remains.
TEST(SLAAC, TwoHourRule) {
  struct Case {
    const char* name;
    uint32_t first, update;
    Duration left;  // valid time left after the update
  } cases[] = {
      {"3 h left, 1 h advertised: 2 h", 3 * 3600, 3600, 2h},
      {"1 h left, 30 min advertised: still 1 h", 3600, 1800, 1h},
      {"1 h left, 3 h advertised: taken as is", 3600, 3 * 3600, 3h},
      {"1 h left, 90 min advertised: longer, taken", 3600, 5400, 90min},
      {"infinite left, 1 h advertised: 2 h", kInf, 3600, 2h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(SLAACOptions());
    const Address a = A("2001:db8::5eff:fe10:1");
    f.Send({.opts = {PI("2001:db8::", 64, kAuto, c.first, 0)}});
    // The clock does not move between the two advertisements, so the time left is exactly `first`.
    // Preferred lifetime 0 can never exceed the valid one, so no update is dropped as
    // inconsistent.
    f.Send({.opts = {PI("2001:db8::", 64, kAuto, c.update, 0)}});
    EXPECT_EQ(f.Entry(a)->Lifetimes().ValidUntil, f.clock->NowMonotonic().Add(c.left));
    f.clock->Advance(c.left - 1s);
    EXPECT_TRUE(f.Entry(a));
    f.clock->Advance(1s);
    EXPECT_FALSE(f.Entry(a));
  }
}

// The numbers are chosen for exact arithmetic: preferred lifetime 4205 s less the desync factor a
// test sets, with the successor due 5 s before that ends. The fixed seed is what
// TemporaryHistoryIsSecretWithoutASeed removes.
Options TempOptions() {
  Options o = SLAACOptions();
  o.NDPConfigs.AutoGenTempGlobalAddresses = true;
  o.NDPConfigs.MaxTempAddrPreferredLifetime = 4205s;
  o.NDPConfigs.RegenAdvanceDuration = 5s;
  o.TempIIDSeed = {1, 2, 3};
  return o;
}

TEST(SLAAC, TemporaryAddressesAreRegeneratedBeforeDeprecation) {
  Fixture f(TempOptions());
  // Has to precede the advertisement, which forms the first temporary address: 4205 s less 300 s
  // gives the 3905 s expected below.
  f.ndp->setDesyncFactorForTesting(300s);
  f.Send({.opts = {PI("2001:db8::", 64, kAuto, kInf, kInf)}});
  auto gen = f.Generated("2001:db8::");
  ASSERT_EQ(gen.size(), 2u);
  stack::AddressEndpointRef t1 = gen[0]->Temporary() ? gen[0] : gen[1];
  ASSERT_TRUE(t1->Temporary());
  const auto start = f.clock->NowMonotonic();
  EXPECT_EQ(t1->Lifetimes().PreferredUntil, start.Add(3905s));
  // Nothing in `TempOptions` sets the 2 h valid lifetime, and the prefix itself is infinite, so a
  // change of the defaults can show up here.
  EXPECT_EQ(t1->Lifetimes().ValidUntil, start.Add(2h));
  // Preferred for 3905 s, the successor comes 5 s before that.
  f.clock->Advance(3899s);
  // The successor is due at 3905 - 5 = 3900 s. At 3899 s there are still two addresses, one second
  // later three, and at 3905 s the first temporary address is deprecated.
  EXPECT_EQ(f.Generated("2001:db8::").size(), 2u);
  f.clock->Advance(1s);
  EXPECT_EQ(f.Generated("2001:db8::").size(), 3u);
  f.clock->Advance(5s);
  EXPECT_TRUE(t1->Deprecated());
  // The first one is gone at 2 h; its successor and the stable address remain.
  f.clock->Advance(2h - 3905s);
  // `t1` still holds the entry object, so its address can be read after the endpoint has dropped
  // it.
  EXPECT_FALSE(f.Entry(t1->GetAddressWithPrefix().address));
  EXPECT_EQ(f.Generated("2001:db8::").size(), 2u);
  // Temporary addresses differ from each other and from the stable one.
  std::set<std::string> uniq;
  for (auto& e : f.Generated("2001:db8::")) uniq.insert(e->GetAddressWithPrefix().String());
  EXPECT_EQ(uniq.size(), 2u);
}

TEST(SLAAC, NoTemporaryAddressWithoutPreferredLifeLeft) {
  Options o = TempOptions();
  o.NDPConfigs.RegenAdvanceDuration = 600s;
  Fixture f(o);
  f.Send({.opts = {PI("2001:db8::", 64, kAuto, 7200, 600)}});
  // The preferred lifetime of 600 s is no longer than the 600 s regeneration lead, so a temporary
  // address would be due for replacement as soon as it was formed. Just the stable one is made.
  EXPECT_EQ(f.Generated("2001:db8::").size(), 1u);
}

TEST(SLAAC, TemporaryHistoryIsSecretWithoutASeed) {
  // Two stacks with the same MAC and no seed form different temporary addresses.
  Options o = TempOptions();
  o.TempIIDSeed.clear();
  std::set<std::string> seen;
  for (int i = 0; i < 2; i++) {
    Fixture f(o);
    f.Send({.opts = {PI("2001:db8::", 64, kAuto, kInf, kInf)}});
    for (auto& e : f.Generated("2001:db8::")) {
      if (e->Temporary()) seen.insert(e->GetAddressWithPrefix().String());
    }
  }
  // Each stack contributes one temporary address; equal ones would collapse to a single entry in
  // the set.
  EXPECT_EQ(seen.size(), 2u);
}

TEST(SLAAC, LinkLocalNeverGetsTemporaryAddresses) {
  Options o = TempOptions();
  o.AutoGenLinkLocal = true;
  Fixture f(o);
  EXPECT_EQ(f.Addrs(), (std::set<std::string>{"fe80::5eff:fe10:1/64"}));
}

TEST(SLAAC, DisableRemovesEverythingAndReportsOnce) {
  Fixture f(TempOptions());
  f.Send({.lifetime = 100,
          .opts = {PI("2001:db8::", 64, kOnLink | kAuto, kInf, kInf),
                   PI("2001:db8:1::", 64, kAuto, kInf, kInf)}});
  // Two prefixes, each with a stable and a temporary address. Only the first has the on-link flag,
  // hence the single "prefix-" below.
  ASSERT_EQ(f.ep->PermanentAddresses().size(), 4u);
  f.rec->Take();
  f.ep->Disable();
  EXPECT_TRUE(f.ep->PermanentAddresses().empty());
  EXPECT_EQ(f.rec->Count("invalidated"), 4);
  EXPECT_EQ(f.rec->Count("prefix-"), 1);
  EXPECT_EQ(f.rec->Count("route-"), 1);
  // Re-enabling reports the DHCPv6 state again with the next advertisement.
  ASSERT_FALSE(f.ep->Enable());
  f.rec->Take();
  // The flags are zero just as before `Disable`, so a report here shows that disabling made the
  // endpoint forget the last DHCPv6 state.
  f.Send({});
  EXPECT_EQ(f.rec->Count("dhcpv6"), 1);
}

// A neighbour advertisement from another holder of `target`.
std::vector<uint8_t> Claim(const Address& target) {
  // The override flag without the solicited one, followed by the target and a target link-layer
  // address option with a different MAC.
  std::vector<uint8_t> body = {0x20, 0, 0, 0};
  PutAddr(body, target);
  body.insert(body.end(), {2, 1, 2, 0, 0, 0, 9, 9});
  return Ip6Icmp(A("fe80::99"), A("ff02::1"), 136, body);
}

// An EUI-64 identifier depends on the MAC alone, so another attempt would give the same address
// and the prefix is dropped after one. Opaque identifiers can vary, so the number of candidates is
// the first plus the retries: 1 + 2 = 3, or 1 + 0 = 1.
TEST(SLAAC, DuplicateStableAddress) {
  struct Case {
    const char* name;
    bool opaque;
    uint8_t retries;
    int tried;  // stable addresses generated before the prefix is given up
  } cases[] = {
      {"EUI-64 cannot change: the prefix goes", false, 2, 1},
      {"opaque identifiers with 2 retries: 3 candidates", true, 2, 3},
      {"opaque identifiers without retries: 1 candidate", true, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = SLAACOptions();
    // One probe and a one-second wait. The clock is not advanced in this test, so each candidate
    // is still tentative when the claim arrives.
    o.DADConfigs = {1, 1s};
    o.NDPConfigs.AutoGenAddressConflictRetries = c.retries;
    if (c.opaque) {
      o.OpaqueIIDOpts.NICNameFromID = [](NICID, const std::string&) { return "eth0"; };
      o.OpaqueIIDOpts.SecretKey = {0xde, 0xad, 0xbe, 0xef};
    }
    Fixture f(o);
    f.Send({.opts = {PI("2001:db8::", 64, kAuto, kInf, kInf)}});
    std::set<std::string> tried;
    // The bound of 10 is above the three candidates expected at most; a stack that kept retrying
    // would fail the counts instead of looping forever.
    for (int i = 0; i < 10; i++) {
      auto addrs = f.ep->PermanentAddresses();
      if (addrs.empty()) break;
      ASSERT_EQ(addrs.size(), 1u);
      ASSERT_TRUE(f.ep->hasTentativeAddr(addrs[0].address));
      tried.insert(addrs[0].String());
      f.Inject(Claim(addrs[0].address));
    }
    EXPECT_EQ(static_cast<int>(tried.size()), c.tried);
    EXPECT_EQ(f.ndp->slaacPrefixCountForTesting(), 0u);
    // Each candidate ends in one detection result, so reports and candidates match in number.
    EXPECT_EQ(f.rec->Count("dad "), c.tried);
  }
}

TEST(SLAAC, DuplicateTemporaryAddressIsReplaced) {
  Options o = TempOptions();
  o.DADConfigs = {1, 1s};
  o.NDPConfigs.AutoGenAddressConflictRetries = 1;
  Fixture f(o);
  f.Send({.opts = {PI("2001:db8::", 64, kAuto, kInf, kInf)}});
  f.clock->Advance(1s);  // the stable address passes, its first temporary address is tentative
  auto addrs = f.ep->PermanentAddresses();
  ASSERT_EQ(addrs.size(), 2u);
  Address temp;
  for (auto& a : addrs) {
    if (f.ep->hasTentativeAddr(a.address)) temp = a.address;
  }
  // `temp` starts out empty, so a length of 16 proves that the loop found a tentative address.
  ASSERT_EQ(temp.Len(), 16);
  f.Inject(Claim(temp));
  addrs = f.ep->PermanentAddresses();
  // The replacement is formed while the claim is being handled, so there are still two addresses
  // before the clock moves.
  ASSERT_EQ(addrs.size(), 2u);
  for (auto& a : addrs) EXPECT_NE(a.address, temp);
  // Longer than the one-second detection wait, so the replacement is no longer tentative when it
  // is counted.
  f.clock->Advance(2s);
  EXPECT_EQ(f.Generated("2001:db8::").size(), 2u);  // the replacement passed
}

TEST(SLAAC, ManualRemovalOfTheStableAddressEndsThePrefix) {
  Fixture f(TempOptions());
  f.Send({.opts = {PI("2001:db8::", 64, kAuto, kInf, kInf)}});
  ASSERT_EQ(f.ep->PermanentAddresses().size(), 2u);
  // Removes just the stable address, yet the checks expect its temporary companion and the prefix
  // state to go as well.
  ASSERT_FALSE(f.ep->RemovePermanentAddress(A("2001:db8::5eff:fe10:1")));
  EXPECT_TRUE(f.ep->PermanentAddresses().empty());
  EXPECT_EQ(f.ndp->slaacPrefixCountForTesting(), 0u);
}

TEST(NDPRouterSolicit, ForwardingStopsAndRestartsTheSeries) {
  Options o = RouterOptions();
  o.NDPConfigs.MaxRtrSolicitations = 3;
  o.NDPConfigs.RtrSolicitationInterval = 4s;
  Fixture f(o);
  f.clock->RunDue();
  // Only the first of three solicitations has gone out when forwarding starts; the 60 s that
  // follow would have covered the other two.
  EXPECT_EQ(f.link->TakeRecords().size(), 1u);
  f.ep->SetForwarding(true);
  f.clock->Advance(60s);
  EXPECT_TRUE(f.link->TakeRecords().empty());
  // Off again: a full series of three.
  f.ep->SetForwarding(false);
  f.clock->Advance(60s);
  // Three rather than the two outstanding: the series starts over instead of resuming.
  EXPECT_EQ(f.link->TakeRecords().size(), 3u);
  // With advertisements handled while forwarding, forwarding does not stop a series.
  o.NDPConfigs.HandleRAs = HandleRAsConfiguration::HandlingRAsAlwaysEnabled;
  Fixture g(o);
  g.clock->RunDue();
  g.ep->SetForwarding(true);
  g.clock->Advance(60s);
  // The records are not taken before forwarding is turned on, so the three include the one sent by
  // `RunDue`.
  EXPECT_EQ(g.link->TakeRecords().size(), 3u);
}

TEST(NDPRouterAdvert, NeighbourThatStopsRoutingLeavesTheDefaultRouters) {
  Fixture f(RouterOptions());
  f.Send({.lifetime = 100});
  f.Send({.lifetime = 100}, kRouter2);
  ASSERT_EQ(f.ndp->offLinkRouteCountForTesting(), 2u);
  f.rec->Take();
  f.ep->InvalidateDefaultRouter(kRouter2);
  // The other router keeps its route, and the report names the invalidated one alone.
  EXPECT_EQ(f.rec->Take(), std::vector<std::string>{"route- ::/0 fe80::2"});
  f.ep->InvalidateDefaultRouter(kRouter2);  // unknown now: nothing
  EXPECT_TRUE(f.rec->Take().empty());
  EXPECT_EQ(f.ndp->offLinkRouteCountForTesting(), 1u);
  // A refreshed router lives on past its first lifetime.
  f.clock->Advance(90s);
  f.Send({.lifetime = 100});
  // 180 s after the first advertisement and 90 s after the refresh, so the old 100 s deadline no
  // longer counts. The new one falls at 190 s, which the last 10 s reach.
  f.clock->Advance(90s);
  EXPECT_EQ(f.ndp->offLinkRouteCountForTesting(), 1u);
  f.clock->Advance(10s);
  EXPECT_EQ(f.ndp->offLinkRouteCountForTesting(), 0u);
}

TEST(SLAAC, RefreshCarriesTemporaryAddressesAlong) {
  Fixture f(TempOptions());
  // A zero desync factor leaves the temporary address its full preferred lifetime of 4205 s.
  f.ndp->setDesyncFactorForTesting(0s);
  f.Send({.opts = {PI("2001:db8::", 64, kAuto, kInf, kInf)}});
  auto gen = f.Generated("2001:db8::");
  ASSERT_EQ(gen.size(), 2u);
  stack::AddressEndpointRef t1 = gen[0]->Temporary() ? gen[0] : gen[1];
  const auto start = f.clock->NowMonotonic();
  // The prefix's preferred lifetime drops to 100 s: the temporary address follows it. No
  // successor is made 5 s before the end: the prefix itself has no preferred life left for one.
  f.Send({.opts = {PI("2001:db8::", 64, kAuto, kInf, 100)}});
  EXPECT_EQ(t1->Lifetimes().PreferredUntil, start.Add(100s));
  f.clock->Advance(95s);
  // At 95 s the prefix has 5 s of preferred life left, all of it taken up by the 5 s regeneration
  // lead.
  EXPECT_EQ(f.Generated("2001:db8::").size(), 2u);
  f.clock->Advance(5s);
  EXPECT_TRUE(t1->Deprecated());
  // Preferred again for the rest of its own preferred lifetime once the prefix is.
  f.Send({.opts = {PI("2001:db8::", 64, kAuto, kInf, kInf)}});
  EXPECT_FALSE(t1->Deprecated());
  // Counted from when the address was formed, not from the refresh at 100 s: a refresh cannot
  // stretch a temporary address beyond its own maximum.
  EXPECT_EQ(t1->Lifetimes().PreferredUntil, start.Add(4205s));
  EXPECT_EQ(f.Generated("2001:db8::").size(), 2u);
  // Preferred lifetime 0: both deprecated, no new temporary address.
  f.rec->Take();
  f.Send({.opts = {PI("2001:db8::", 64, kAuto, kInf, 0)}});
  for (auto& e : f.Generated("2001:db8::")) EXPECT_TRUE(e->Deprecated());
  EXPECT_EQ(f.Generated("2001:db8::").size(), 2u);
  // One report for the stable and one for the temporary address.
  EXPECT_EQ(f.rec->Count("deprecated"), 2);
  // A 30 min valid lifetime cannot cut an infinite one below 2 h; temporaries end with it.
  f.Send({.opts = {PI("2001:db8::", 64, kAuto, 1800, 0)}});
  f.clock->Advance(2h);
  EXPECT_TRUE(f.Generated("2001:db8::").empty());
  EXPECT_EQ(f.ndp->slaacPrefixCountForTesting(), 0u);
}

TEST(NDPRoutes, DispatcherInstallsAndRemovesRoutes) {
  auto disp = std::make_shared<RouteTableNDPDispatcher>();
  Options o = SLAACOptions();
  o.NDPDisp = disp;
  Fixture f(o);
  // The stack exists once the fixture is built, so the dispatcher is attached afterwards and
  // before the advertisement.
  disp->SetStack(f.s.get());
  f.Send({.lifetime = 100,
          .opts = {PI("2001:db8::", 64, kOnLink | kAuto, 600, 600), RDNSS("2001:db8::53", 60)}});
  // Route changes are queued when reported and applied by a clock task, so the table is checked
  // after that task has run.
  f.clock->RunDue();
  const tcpip::Route def{Net("::", 0), kRouter, 1};
  // An on-link route has an empty gateway; the last field is the NIC the fixture created.
  const tcpip::Route onlink{Net("2001:db8::", 64), Address(), 1};
  auto table = f.s->GetRouteTable();
  EXPECT_NE(std::find(table.begin(), table.end(), def), table.end());
  EXPECT_NE(std::find(table.begin(), table.end(), onlink), table.end());
  auto snap = disp->Get();
  ASSERT_EQ(snap.autoGenAddresses.size(), 1u);
  EXPECT_EQ(snap.autoGenAddresses[0].String(), "2001:db8::5eff:fe10:1/64");
  ASSERT_EQ(snap.dnsServers.size(), 1u);
  // The router lifetime ends, then the prefix.
  f.clock->Advance(100s);
  table = f.s->GetRouteTable();
  EXPECT_EQ(std::find(table.begin(), table.end(), def), table.end());
  EXPECT_NE(std::find(table.begin(), table.end(), onlink), table.end());
  // 600 s in total, the end of both the on-link prefix and the generated address. Its route is
  // removed and the snapshot no longer lists the address.
  f.clock->Advance(500s);
  EXPECT_TRUE(f.s->GetRouteTable().empty());
  EXPECT_TRUE(disp->Get().autoGenAddresses.empty());
  // Detached: what is reported afterwards never reaches the table.
  disp->SetStack(nullptr);
  f.Send({.lifetime = 100});
  // Gives any task that had been queued the chance to run, so an empty table means the change was
  // dropped and not merely pending.
  f.clock->Advance(1s);
  EXPECT_TRUE(f.s->GetRouteTable().empty());
}

TEST(NDPRouterAdvertDeathTest, UnknownHandleRAsValue) {
  // An unknown value ends the process inside `Enabled`, while `String` accepts it and prints the
  // number, which lets the fatal message name the value.
  EXPECT_DEATH(Enabled(static_cast<HandleRAsConfiguration>(7), false),
               "unhandled HandleRAsConfiguration = 7");
  EXPECT_EQ(String(static_cast<HandleRAsConfiguration>(7)), "HandleRAsConfiguration(7)");
  EXPECT_EQ(String(DHCPv6ConfigurationFromNDPRA{0}), "DHCPv6ConfigurationFromNDPRA(0)");
}

}  // namespace
}  // namespace pkg::tcpip::network::ipv6
