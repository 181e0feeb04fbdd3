/*
 * Tests the network stack from its address table up to routing, packet delivery and the choice of
 * transport endpoint. AddressTableTest works on an address table alone and controls whether its
 * owner counts as enabled. StackTest builds a whole stack from minimal test protocols and keeps
 * pointers to them, so a test can set their answers and read what they recorded. FakeLink stands
 * in for the device: packets enter through the dispatcher it was given when attached, and packets
 * sent out are noted in a list. Address entries and packet buffers are counted by hand, so the
 * tests release what they acquire with DecRef.
 */
#include "pkg/tcpip/stack/stack.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "pkg/buffer/buffer.h"
#include "pkg/tcpip/stack/addressable_endpoint_state.h"
#include "pkg/tcpip/stack/testutil/minimal_ip.h"

namespace pkg::tcpip::stack {
namespace {

using testutil::kIPv4;
using testutil::kIPv6;

Address V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return AddrFrom4({a, b, c, d}); }
// Bytes left out of the braces are zero, so giving the first eight of them yields the network
// address of a /64.
Address V6(std::array<uint8_t, 16> b) { return AddrFrom16(b); }
AddressWithPrefix P(Address a, int len) { return {a, len}; }
Subnet Net(Address a, int len) { return P(a, len).Subnet(); }

// A link without a link header: AddHeader writes nothing and ParseHeader accepts, so the packets
// handed to the dispatcher start with the network header.
class FakeLink : public LinkEndpoint {
 public:
  uint32_t MTU() const override { return 1500; }
  uint16_t MaxHeaderLength() const override { return 14; }
  tcpip::LinkAddress LinkAddress() const override {
    // The length is given because the string contains zero bytes; without it the text would end
    // after the first byte.
    return tcpip::LinkAddress(std::string("\x02\x00\x00\x00\x00\x01", 6));
  }
  LinkEndpointCapabilities Capabilities() const override { return caps; }
  // The pointer serves as the attached state too: detaching is an Attach with null, after which
  // IsAttached is false and Deliver can no longer be used on this link.
  void Attach(NetworkDispatcher* d) override { dispatcher = d; }
  bool IsAttached() const override { return dispatcher != nullptr; }
  void Wait() override {}
  uint16_t ARPHardwareType() const override { return 1; }
  void AddHeader(PacketBuffer*) override {}
  bool ParseHeader(PacketBuffer*) override { return true; }
  WritePacketsResult WritePackets(std::vector<PacketBuffer*>& pkts) override {
    // Copies the packet type and route at the time of the write and keeps no pointer to the
    // packet, so the records stay readable after the caller has released it.
    for (auto* p : pkts) written.push_back({p->PktType, p->EgressRoute});
    // Reports the whole batch as written, without an error.
    return {static_cast<int>(pkts.size()), kNoError};
  }

  // Declares received checksums as already checked. IPv4Packet leaves the checksum fields at zero,
  // so its packets depend on this.
  LinkEndpointCapabilities caps = RXChecksumOffloadCapability;
  NetworkDispatcher* dispatcher = nullptr;
  std::vector<std::pair<PacketType, RouteInfo>> written;
};

// An IPv4 packet with a TCP (proto 6) or UDP (17) header and no payload.
std::vector<uint8_t> IPv4Packet(Address src, Address dst, uint8_t proto, uint16_t sport,
                                uint16_t dport) {
  // The shortest TCP header has 20 bytes and the UDP header has 8. Any proto other than 6 gets the
  // UDP layout.
  const int tl = proto == 6 ? 20 : 8;
  std::vector<uint8_t> b(20 + tl, 0);
  // Version 4 in the upper half and a header length of 5 words of 4 bytes, 20 bytes in all, in the
  // lower half.
  b[0] = 0x45;
  b[2] = 0;
  // The total length is 40 for TCP and 28 for UDP. Both fit in the low byte, so the high byte
  // before it stays zero.
  b[3] = static_cast<uint8_t>(20 + tl);
  b[8] = 64;
  b[9] = proto;
  std::copy_n(src.AsSlice().data(), 4, &b[12]);
  std::copy_n(dst.AsSlice().data(), 4, &b[16]);
  // Ports are written with the high byte first: 40000 is 0x9c40 and becomes 0x9c, 0x40.
  b[20] = sport >> 8;
  b[21] = sport & 0xff;
  b[22] = dport >> 8;
  b[23] = dport & 0xff;
  if (proto == 6) {
    // The upper half of this byte is the TCP header length in words of 4 bytes, so 5 stands for
    // the 20 bytes reserved above.
    b[32] = 5 << 4;
    b[33] = 0x02;  // SYN
  } else {
    // The UDP length field counts its own header, so a datagram without payload has length 8.
    b[25] = 8;
  }
  return b;
}

// The caller gets the reference and has to release it with DecRef.
PacketBuffer* Packet(const std::vector<uint8_t>& bytes) {
  return NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(bytes)});
}

// Notes the identifier of each packet it is handed, in order of arrival, and keeps nothing of the
// packet itself. The mutex guards the list against deliveries from several threads.
class RecordingEndpoint : public TransportEndpoint {
 public:
  explicit RecordingEndpoint(uint64_t id) : id_(id) {}
  void HandlePacket(const TransportEndpointID& id, PacketBuffer*) override {
    std::lock_guard l(mu);
    got.push_back(id);
  }
  void HandleError(const TransportError&, PacketBuffer*) override {}
  uint64_t UniqueID() const override { return id_; }
  std::mutex mu;
  std::vector<TransportEndpointID> got;

 private:
  uint64_t id_;
};

// ---- enumerations ------------------------------------------------------------------------

TEST(Registration, TextForms) {
  EXPECT_EQ(String(PrimaryEndpointBehavior::NeverPrimaryEndpoint), "NeverPrimaryEndpoint");
  EXPECT_EQ(String(AddressAssignmentState::Tentative), "Tentative");
  EXPECT_EQ(String(AddressRemovalReason::DADFailed), "DADFailed");
  EXPECT_TRUE(IsPermanent(AddressKind::PermanentTentative));
  EXPECT_TRUE(IsPermanent(AddressKind::Permanent));
  // A removed address that someone still holds keeps an entry in the table, but that entry no
  // longer counts as permanent.
  EXPECT_FALSE(IsPermanent(AddressKind::PermanentExpired));
  EXPECT_FALSE(IsPermanent(AddressKind::Temporary));
  // A value outside the enumeration ends the process with this message. EXPECT_DEATH runs the call
  // in a child process, so the other tests go on.
  EXPECT_DEATH(String(static_cast<PrimaryEndpointBehavior>(7)),
               "unknown primary endpoint behavior: 7");
}

// ---- address table -----------------------------------------------------------------------

struct Events : AddressDispatcher {
  // Keeps the states in the order they are reported and ignores the lifetimes.
  void OnChanged(AddressLifetimes, AddressAssignmentState s) override { changed.push_back(s); }
  void OnRemoved(AddressRemovalReason r) override { removed.push_back(r); }
  std::vector<AddressAssignmentState> changed;
  std::vector<AddressRemovalReason> removed;
};

class AddressTableTest : public ::testing::Test {
 protected:
  // Must come before st, whose callback reads it. Changing the flag alone sends no events; a test
  // that wants them also calls OnNetworkEndpointEnabledChanged.
  bool enabled = true;
  AddressableEndpointState st{[this] { return enabled; }};
  // Adds a permanent /24 address and returns it with a reference for the caller. Tests that need
  // just the table entry release it at once; the entry stays, because a permanent address does not
  // depend on its holders.
  AddressEndpointRef Add(Address a, PrimaryEndpointBehavior peb) {
    AddressProperties p;
    p.PEB = peb;
    ErrorOr<AddressEndpointRef> e = st.AddAndAcquirePermanentAddress(P(a, 24), p);
    EXPECT_TRUE(e) << e.err().String();
    return e.value_or(nullptr);
  }
};

TEST_F(AddressTableTest, PrimaryOrderFollowsBehaviour) {
  Add(V4(10, 0, 0, 1), PrimaryEndpointBehavior::CanBePrimaryEndpoint)->DecRef();
  Add(V4(10, 0, 0, 2), PrimaryEndpointBehavior::FirstPrimaryEndpoint)->DecRef();
  Add(V4(10, 0, 0, 3), PrimaryEndpointBehavior::NeverPrimaryEndpoint)->DecRef();
  // The second address comes first because FirstPrimaryEndpoint puts it ahead of the one added
  // earlier. The third is missing here but can still be looked up, which is why there are 3
  // permanent addresses and 2 primary ones.
  EXPECT_EQ(st.PrimaryAddresses(),
            (std::vector<AddressWithPrefix>{P(V4(10, 0, 0, 2), 24), P(V4(10, 0, 0, 1), 24)}));
  EXPECT_NE(st.GetAddress(V4(10, 0, 0, 3)), nullptr);
  EXPECT_EQ(st.PermanentAddresses().size(), 3u);
  EXPECT_EQ(st.MainAddress(), P(V4(10, 0, 0, 2), 24));
}

TEST_F(AddressTableTest, LookupsFindEachAddressInSmallAndLargeTables) {
  // Tables on both sides of the size up to which a look-up scans instead of hashing.
  for (int n : {1, 3, 8, 9, 40}) {
    SCOPED_TRACE(n);
    // A new table for each size, so that n is exactly the number of entries in it.
    AddressableEndpointState t{[] { return true; }};
    for (int i = 0; i < n; i++) {
      auto e = t.AddAndAcquirePermanentAddress(P(V4(10, 0, 1, static_cast<uint8_t>(i)), 24), {});
      ASSERT_TRUE(e);
      (*e)->DecRef();
    }
    for (int i = 0; i < n; i++) {
      const Address a = V4(10, 0, 1, static_cast<uint8_t>(i));
      // Temporary entries are not allowed here, so the result can come only from an entry already
      // in the table.
      auto got = t.AcquireAssignedAddress(a, false, PrimaryEndpointBehavior::CanBePrimaryEndpoint);
      ASSERT_NE(got, nullptr) << i;
      EXPECT_EQ(got->GetAddressWithPrefix().address, a);
      got->DecRef();
      EXPECT_NE(t.GetAddress(a), nullptr);
      EXPECT_TRUE(t.WouldAcquireAssignedAddress(a, false));
    }
    // Not there: another host, and an IPv6 address whose first bytes are the same.
    std::array<uint8_t, 16> b16{10, 0, 1, 0};
    // The hosts added are 0 to n - 1, so host n is the first one missing. The IPv6 address starts
    // with the bytes 10, 0, 1, 0 of host 0, which a comparison without the length would take for a
    // match.
    for (const Address& absent : {V4(10, 0, 1, static_cast<uint8_t>(n)), AddrFrom16(b16)}) {
      EXPECT_EQ(t.GetAddress(absent), nullptr);
      EXPECT_EQ(
          t.AcquireAssignedAddress(absent, false, PrimaryEndpointBehavior::CanBePrimaryEndpoint),
          nullptr);
      EXPECT_FALSE(t.WouldAcquireAssignedAddress(absent, false));
    }
  }
}

TEST_F(AddressTableTest, DuplicatesAreRefused) {
  Add(V4(10, 0, 0, 1), PrimaryEndpointBehavior::CanBePrimaryEndpoint)->DecRef();
  EXPECT_EQ(st.AddAndAcquirePermanentAddress(P(V4(10, 0, 0, 1), 24), {}).err(),
            ErrDuplicateAddress);
  // A duplicate is judged by the address alone: the prefix length 32 and the behaviour both differ
  // from the entry held, and the temporary address is still refused.
  EXPECT_EQ(st.AddAndAcquireTemporaryAddress(P(V4(10, 0, 0, 1), 32),
                                             PrimaryEndpointBehavior::NeverPrimaryEndpoint)
                .err(),
            ErrDuplicateAddress);
}

TEST_F(AddressTableTest, RemovedAddressStaysExpiredWhileHeld) {
  auto held = Add(V4(10, 0, 0, 1), PrimaryEndpointBehavior::CanBePrimaryEndpoint);
  // An Error tests as true when it holds an error, so ASSERT_FALSE here and below demands success.
  // An ErrorOr is the other way round and tests as true when it holds a value.
  ASSERT_FALSE(st.RemovePermanentAddress(V4(10, 0, 0, 1)));
  EXPECT_EQ(held->GetKind(), AddressKind::PermanentExpired);
  // The argument says whether expired entries count as assigned, so the expired entry passes with
  // true and fails with false.
  EXPECT_TRUE(held->IsAssigned(true));
  EXPECT_FALSE(held->IsAssigned(false));
  EXPECT_TRUE(st.PermanentAddresses().empty());
  // For the table the address is already gone, even though the holder still keeps its entry there.
  EXPECT_EQ(st.RemovePermanentAddress(V4(10, 0, 0, 1)), ErrBadLocalAddress);

  // Re-adding before the holder lets go promotes the same entry.
  auto again = Add(V4(10, 0, 0, 1), PrimaryEndpointBehavior::FirstPrimaryEndpoint);
  EXPECT_EQ(again.get(), held.get());
  EXPECT_EQ(held->GetKind(), AddressKind::Permanent);
  again->DecRef();
  // Both references taken by the test are now released. The entry survives because the second Add
  // made it permanent again.
  held->DecRef();
  EXPECT_NE(st.GetAddress(V4(10, 0, 0, 1)), nullptr);  // still permanent

  // Removed and released: the entry leaves the table but stays valid for its holder.
  auto h = st.AcquireAssignedAddress(V4(10, 0, 0, 1), false,
                                     PrimaryEndpointBehavior::CanBePrimaryEndpoint);
  ASSERT_NE(h, nullptr);
  ASSERT_FALSE(st.RemovePermanentAddress(V4(10, 0, 0, 1)));
  // Gives up the last counted reference, so the entry leaves the table. The shared pointer h still
  // keeps the object in memory, which makes the two reads below valid.
  h->DecRef();
  EXPECT_EQ(st.GetAddress(V4(10, 0, 0, 1)), nullptr);
  EXPECT_EQ(h->GetAddressWithPrefix(), P(V4(10, 0, 0, 1), 24));
  // A count that has fallen to zero can't be raised again, so a stale holder can't revive a
  // released entry.
  EXPECT_FALSE(h->IncRef());
}

TEST_F(AddressTableTest, TemporaryAddressesOnDemand) {
  const Address out = V4(203, 0, 113, 7);
  EXPECT_EQ(st.AcquireAssignedAddress(out, false, PrimaryEndpointBehavior::NeverPrimaryEndpoint),
            nullptr);
  EXPECT_EQ(st.GetAddress(out), nullptr);
  // Asks what an acquire would find without making an entry: no with temporary entries disallowed,
  // yes with them allowed. The table is still empty of this address when the next step acquires
  // it.
  EXPECT_FALSE(st.WouldAcquireAssignedAddress(out, false));
  EXPECT_TRUE(st.WouldAcquireAssignedAddress(out, true));

  auto t = st.AcquireAssignedAddress(out, true, PrimaryEndpointBehavior::NeverPrimaryEndpoint);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->GetKind(), AddressKind::Temporary);
  // A temporary entry gets the full address length as its prefix, 32 for IPv4, as no subnet is
  // known for it.
  EXPECT_EQ(t->GetAddressWithPrefix(), P(out, 32));
  EXPECT_EQ(st.GetAddress(out), t);
  t->DecRef();
  // Nothing but its holders keeps a temporary entry in the table, so it goes with the last
  // reference.
  EXPECT_EQ(st.GetAddress(out), nullptr);

  // A new temporary entry never disturbs a released one that a holder still points to.
  auto t2 = st.AcquireAssignedAddress(V4(203, 0, 113, 8), true,
                                      PrimaryEndpointBehavior::NeverPrimaryEndpoint);
  ASSERT_NE(t2, nullptr);
  // The released entry t must not be reused for another address while the test still points to it,
  // or t would suddenly show 203.0.113.8.
  EXPECT_NE(t2.get(), t.get());
  EXPECT_EQ(t->GetAddressWithPrefix(), P(out, 32));
  t2->DecRef();
}

TEST_F(AddressTableTest, ConcurrentTemporaryEntries) {
  // Several receivers make and drop temporary entries for overlapping addresses while others
  // hold some of them; every holder keeps seeing its own address.
  std::vector<std::thread> ts;
  // The threads only count mismatches; the test checks the sum once they have all been joined.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 20000; i++) {
        // Since 7 and 16 have no common factor, each thread runs through all 16 addresses in an
        // order of its own start: thread 0 takes 0, 7, 14, 5 and thread 1 takes 1, 8, 15, 6. The
        // threads thus keep meeting on the same addresses.
        const Address a = V4(203, 0, 113, static_cast<uint8_t>((i * 7 + t) % 16));
        auto e = st.AcquireAssignedAddress(a, true, PrimaryEndpointBehavior::NeverPrimaryEndpoint);
        if (!e || e->GetAddressWithPrefix().address != a) wrong++;
        if (e) {
          // Now and then lets other threads run while this one holds a reference, which makes
          // overlapping holders likelier.
          if (i % 64 == 0) std::this_thread::yield();
          if (e->GetAddressWithPrefix().address != a) wrong++;
          e->DecRef();
          // Reads the entry after its release. Another thread may have made the table drop it by
          // now, but the address seen through this pointer must not change.
          if (e->GetAddressWithPrefix().address != a) wrong++;
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // With all holders gone, none of the 16 temporary entries may be left behind.
  for (int i = 0; i < 16; i++)
    EXPECT_EQ(st.GetAddress(V4(203, 0, 113, static_cast<uint8_t>(i))), nullptr);
}

TEST_F(AddressTableTest, TentativeIsNotAcquired) {
  AddressProperties p;
  ErrorOr<AddressEndpointRef> e =
      st.AddAndAcquireAddress(P(V4(10, 0, 0, 1), 24), p, AddressKind::PermanentTentative);
  ASSERT_TRUE(e) << e.err().String();
  (*e)->DecRef();
  int calls = 0;
  auto got = st.AcquireAssignedAddressOrMatching(
      V4(10, 0, 0, 1), [&](AddressEndpoint*) { return ++calls, true; }, false,
      PrimaryEndpointBehavior::CanBePrimaryEndpoint);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(calls, 0);
}

TEST_F(AddressTableTest, MainAddressAndDeprecation) {
  Add(V4(10, 0, 0, 1), PrimaryEndpointBehavior::CanBePrimaryEndpoint)->DecRef();
  Add(V4(10, 0, 0, 2), PrimaryEndpointBehavior::CanBePrimaryEndpoint)->DecRef();
  ASSERT_FALSE(st.SetDeprecated(V4(10, 0, 0, 1), true));
  EXPECT_EQ(st.MainAddress(), P(V4(10, 0, 0, 2), 24));
  ASSERT_FALSE(st.SetDeprecated(V4(10, 0, 0, 2), true));
  // With both addresses deprecated the first one is used after all, since a deprecated address is
  // better than none.
  EXPECT_EQ(st.MainAddress(), P(V4(10, 0, 0, 1), 24));
  auto out = st.AcquireOutgoingPrimaryAddress(V4(1, 1, 1, 1), false);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->GetAddressWithPrefix(), P(V4(10, 0, 0, 1), 24));
  out->DecRef();
  EXPECT_EQ(st.SetDeprecated(V4(9, 9, 9, 9), true), ErrBadLocalAddress);
}

TEST(AddressTable, HiddenWhileDisabled) {
  bool enabled = false;
  // The callback reads the local flag by reference, so setting the flag later takes effect without
  // a call into the table.
  AddressableEndpointState st([&] { return enabled; }, {.HiddenWhileDisabled = true});
  st.AddAndAcquirePermanentAddress(P(V4(10, 0, 0, 1), 24), {}).value()->DecRef();
  // The address is in the table but hidden, and an empty result stands for no address. It shows up
  // again below as soon as the flag is set, without being added a second time.
  EXPECT_EQ(st.MainAddress(), AddressWithPrefix{});
  EXPECT_TRUE(st.PrimaryAddresses().empty());
  enabled = true;
  EXPECT_EQ(st.MainAddress(), P(V4(10, 0, 0, 1), 24));
}

TEST_F(AddressTableTest, DispatcherEvents) {
  auto ev = std::make_shared<Events>();
  auto e = Add(V4(10, 0, 0, 1), PrimaryEndpointBehavior::CanBePrimaryEndpoint);
  // Registering reports the current state at once, which is the first Assigned in the list checked
  // below. The second comes from the first SetDeprecated, and Disabled from the change of the
  // enabled flag.
  e->RegisterDispatcher(ev);
  e->SetDeprecated(true);
  e->SetDeprecated(true);  // unchanged flag: no event
  enabled = false;
  st.OnNetworkEndpointEnabledChanged();
  EXPECT_EQ(ev->changed, (std::vector<AddressAssignmentState>{AddressAssignmentState::Assigned,
                                                              AddressAssignmentState::Assigned,
                                                              AddressAssignmentState::Disabled}));
  // The test's own reference goes first, so Cleanup removes an address that nobody else holds. The
  // removal must be reported once, with the removed interface as its reason.
  e->DecRef();
  st.Cleanup();
  EXPECT_EQ(ev->removed, std::vector<AddressRemovalReason>{AddressRemovalReason::InterfaceRemoved});
}

TEST_F(AddressTableTest, CleanupKeepsTemporaries) {
  Add(V4(10, 0, 0, 1), PrimaryEndpointBehavior::CanBePrimaryEndpoint)->DecRef();
  auto t = st.AcquireAssignedAddress(V4(10, 0, 0, 9), true,
                                     PrimaryEndpointBehavior::NeverPrimaryEndpoint);
  // Cleanup takes the permanent address away but leaves the temporary one to its holder, whose
  // DecRef then removes it.
  st.Cleanup();
  EXPECT_EQ(st.GetAddress(V4(10, 0, 0, 1)), nullptr);
  EXPECT_EQ(st.GetAddress(V4(10, 0, 0, 9)), t);
  t->DecRef();
  EXPECT_EQ(st.GetAddress(V4(10, 0, 0, 9)), nullptr);
}

// ---- stack, NICs, routes -----------------------------------------------------------------

class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    // Each factory is given the address of a fixture member and fills it when the stack is built,
    // so ip4, ip6, tcp and udp can be used only after Stack::New.
    o.NetworkProtocols = {testutil::MinimalIPv4Factory(&ip4), testutil::MinimalIPv6Factory(&ip6)};
    o.TransportProtocols = {testutil::MinimalTransportFactory(6, &tcp),
                            testutil::MinimalTransportFactory(17, &udp)};
    s = Stack::New(std::move(o));
    link = std::make_shared<FakeLink>();
    ASSERT_FALSE(s->CreateNIC(1, link));
  }
  Error AddAddr(NICID id, Address a, int len) {
    // The protocol follows from the address length: 4 bytes mean IPv4, anything else IPv6.
    return s->AddProtocolAddress(id, {a.Len() == 4 ? kIPv4 : kIPv6, P(a, len)});
  }
  // Delivers one frame's network packet and returns the IPv4 endpoint's last disposition.
  void Deliver(const std::vector<uint8_t>& bytes, NetworkProtocolNumber proto = kIPv4) {
    PacketBuffer* p = Packet(bytes);
    // Goes straight to the dispatcher stored in the link, so the link has to be attached to a NIC.
    // The packet is handled before the call returns, which lets tests look at the results right
    // after it.
    link->dispatcher->DeliverNetworkPacket(proto, p);
    p->DecRef();
  }
  std::vector<TransportPacketDisposition> Dispositions() {
    // Endpoint 0 belongs to NIC 1, the first one created. The list grows with each packet, so a
    // test compares it as a whole or looks at its last element.
    return ip4->Endpoints()[0]->Dispositions();
  }

  std::shared_ptr<testutil::MinimalIPProtocol> ip4, ip6;
  std::shared_ptr<testutil::MinimalTransport> tcp, udp;
  std::unique_ptr<Stack> s;
  std::shared_ptr<FakeLink> link;
};

TEST_F(StackTest, NICLifecycle) {
  EXPECT_EQ(s->CreateNIC(1, std::make_shared<FakeLink>()), ErrDuplicateNICID);
  EXPECT_TRUE(s->CheckNIC(1));
  EXPECT_TRUE(link->IsAttached());
  EXPECT_EQ(s->EnableNIC(9), ErrUnknownNICID);
  auto info = s->NICInfo();
  ASSERT_EQ(info.count(1), 1u);
  EXPECT_TRUE(info[1].Flags.Running);
  ASSERT_FALSE(s->DisableNIC(1));
  EXPECT_FALSE(s->NICInfo()[1].Flags.Running);
  // The NIC's state has to reach its network endpoints, so both are checked after each switch.
  EXPECT_FALSE(ip4->Endpoints()[0]->Enabled());
  ASSERT_FALSE(s->EnableNIC(1));
  EXPECT_TRUE(ip4->Endpoints()[0]->Enabled());
}

TEST_F(StackTest, FailedEnableLeavesNICDisabled) {
  auto link2 = std::make_shared<FakeLink>();
  // Created disabled so that the first attempt to enable it happens below, after one of its
  // endpoints has been told to fail.
  ASSERT_FALSE(s->CreateNICWithOptions(2, link2, {.Name = "two", .Disabled = true}));
  // Index 1 is the endpoint of the second NIC, as the setup already created one for NIC 1.
  auto v4 = ip4->Endpoints()[1];
  auto v6 = ip6->Endpoints()[1];
  v6->FailNextEnable(ErrNoBufferSpace);
  EXPECT_EQ(s->EnableNIC(2), ErrNoBufferSpace);
  EXPECT_FALSE(s->CheckNIC(2));
  EXPECT_FALSE(s->NICInfo()[2].Flags.Running);
  EXPECT_FALSE(v4->Enabled()) << "endpoints enabled before the failure are disabled again";
  // A retry enables everything.
  EXPECT_FALSE(s->EnableNIC(2));
  // The failure was set for one attempt only, so the second attempt must find nothing left over
  // from the first.
  EXPECT_TRUE(s->CheckNIC(2));
  EXPECT_TRUE(v4->Enabled());
  EXPECT_TRUE(v6->Enabled());
}

TEST_F(StackTest, RemovedNICStaysValidForHolders) {
  ASSERT_FALSE(AddAddr(1, V4(198, 19, 248, 1), 24));
  s->SetRouteTable({{Net(V4(198, 19, 248, 0), 24), {}, 1}});
  // The route is taken while the NIC exists and outlives it below. NIC 0 leaves the choice of
  // interface to the route table.
  auto r_or = s->FindRoute(0, {}, V4(198, 19, 248, 2), kIPv4, false);
  ASSERT_TRUE(r_or) << r_or.error().String();
  auto r = *std::move(r_or);
  ASSERT_FALSE(s->RemoveNIC(1));
  EXPECT_EQ(s->RemoveNIC(1), ErrUnknownNICID);
  // Removing the NIC also drops the routes that lead through it.
  EXPECT_TRUE(s->GetRouteTable().empty());
  EXPECT_FALSE(link->IsAttached());
  // The route still refers to the NIC, so the object has to remain readable, but it must report
  // itself as disabled. The local address stays readable for the same reason.
  EXPECT_FALSE(r->OutgoingNIC()->Enabled());
  EXPECT_EQ(r->LocalAddress(), V4(198, 19, 248, 1));
  r->Release();
}

TEST_F(StackTest, Addresses) {
  ASSERT_FALSE(AddAddr(1, V4(198, 19, 248, 1), 24));
  EXPECT_EQ(AddAddr(1, V4(198, 19, 248, 1), 24), ErrDuplicateAddress);
  EXPECT_EQ(AddAddr(7, V4(198, 19, 248, 1), 24), ErrUnknownNICID);
  // The stack was built with IPv4 and IPv6 only, so an address for protocol 0x0806 is refused.
  EXPECT_EQ(s->AddProtocolAddress(1, {0x0806, P(V4(1, 2, 3, 4), 24)}), ErrUnknownProtocol);
  EXPECT_EQ(s->GetMainNICAddress(1, kIPv4).value(), P(V4(198, 19, 248, 1), 24));
  // Returns the number of the NIC that has the address, or 0 when none has it; the first argument
  // 0 asks all NICs.
  EXPECT_EQ(s->CheckLocalAddress(0, kIPv4, V4(198, 19, 248, 1)), 1);
  EXPECT_EQ(s->CheckLocalAddress(0, kIPv4, V4(198, 19, 248, 2)), 0);
  EXPECT_EQ(s->AllAddresses()[1].size(), 1u);
  EXPECT_EQ(s->RemoveAddress(1, V4(198, 19, 248, 9)), ErrBadLocalAddress);
  EXPECT_FALSE(s->RemoveAddress(1, V4(198, 19, 248, 1)));
  EXPECT_TRUE(s->AllAddresses()[1].empty());
}

TEST_F(StackTest, FindRouteTable) {
  const Address v6net = V6({0xfd, 0x07, 0xb5, 0x1a, 0xcc, 0x66, 0, 0xf0});
  const Address v6gw = V6({0xfd, 0x07, 0xb5, 0x1a, 0xcc, 0x66, 0, 0xf0, 0, 0, 0, 0, 0, 0, 0, 1});
  const Address v6guest = V6({0xfd, 0x07, 0xb5, 0x1a, 0xcc, 0x66, 0, 0xf0, 0, 0, 0, 0, 0, 0, 0, 2});
  const Address loop6 = V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  ASSERT_FALSE(AddAddr(1, V4(198, 19, 248, 1), 24));
  ASSERT_FALSE(AddAddr(1, v6gw, 64));
  std::vector<tcpip::Route> table{{Net(V4(198, 19, 248, 0), 24), {}, 1}, {Net(v6net, 64), {}, 1}};
  s->SetRouteTable(table);
  table.clear();  // the stack keeps its own copy
  ASSERT_EQ(s->GetRouteTable().size(), 2u);

  // One look-up per case. An id of 0 and an empty local address leave the NIC and the source to
  // the stack; want_local is the source that the route must then carry.
  struct Case {
    const char* name;
    NICID id;
    Address local, remote;
    NetworkProtocolNumber proto;
    bool spoof;
    Error want;
    Address want_local;
  };
  const Case cases[] = {
      {"guest v4", 0, {}, V4(198, 19, 248, 2), kIPv4, false, kNoError, V4(198, 19, 248, 1)},
      {"guest v6", 0, {}, v6guest, kIPv6, false, kNoError, v6gw},
      {"outside", 0, {}, V4(192, 0, 2, 10), kIPv4, false, ErrHostUnreachable, {}},
      {"v6 loopback", 0, {}, loop6, kIPv6, false, ErrBadLocalAddress, {}},
      {"multicast on nic", 1, {}, V4(224, 0, 0, 1), kIPv4, false, kNoError, V4(198, 19, 248, 1)},
      {"foreign local",
       0,
       V4(203, 0, 113, 7),
       V4(198, 19, 248, 2),
       kIPv4,
       false,
       ErrHostUnreachable,
       {}},
      {"foreign local spoofed", 0, V4(203, 0, 113, 7), V4(198, 19, 248, 2), kIPv4, true, kNoError,
       V4(203, 0, 113, 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each case, also to false, so that a case does not inherit the setting of the one
    // before it.
    ASSERT_FALSE(s->SetSpoofing(1, c.spoof));
    ErrorOr<std::shared_ptr<Route>> found = s->FindRoute(c.id, c.local, c.remote, c.proto, false);
    EXPECT_EQ(found.err(), c.want) << found.err().String();
    std::shared_ptr<Route> r = found.value_or(nullptr);
    if (c.want.ok()) {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->NICID(), 1);
      EXPECT_EQ(r->LocalAddress(), c.want_local);
      // Neither table entry has a gateway, so the remote is reached directly and the next hop
      // stays empty.
      EXPECT_EQ(r->NextHop(), Address());
    }
  }
  // With the NIC disabled, link-scope remotes fail by class.
  ASSERT_FALSE(s->DisableNIC(1));
  // A disabled NIC can't serve link-scope remotes, and the error depends on the remote: multicast
  // gives an unreachable network, loopback a bad local address.
  EXPECT_EQ(s->FindRoute(1, {}, V4(224, 0, 0, 1), kIPv4, false).err(), ErrNetworkUnreachable);
  EXPECT_EQ(s->FindRoute(1, {}, V4(127, 0, 0, 1), kIPv4, false).err(), ErrBadLocalAddress);
}

TEST_F(StackTest, RouteTableEditsAndFirstMatch) {
  auto link2 = std::make_shared<FakeLink>();
  ASSERT_FALSE(s->CreateNIC(2, link2));
  ASSERT_FALSE(AddAddr(1, V4(10, 0, 0, 1), 8));
  ASSERT_FALSE(AddAddr(2, V4(10, 1, 0, 1), 16));
  s->SetRouteTable({{Net(V4(10, 0, 0, 0), 8), {}, 1}, {Net(V4(10, 1, 0, 0), 16), {}, 2}});
  auto r_or = s->FindRoute(0, {}, V4(10, 1, 2, 3), kIPv4, false);
  ASSERT_TRUE(r_or) << r_or.error().String();
  auto r = *std::move(r_or);
  EXPECT_EQ(r->NICID(), 1) << "the first entry wins even when a later one is more specific";
  s->AddRoute({Net(V4(0, 0, 0, 0), 0), V4(10, 0, 0, 254), 1});
  auto g_or = s->FindRoute(0, {}, V4(8, 8, 4, 4), kIPv4, false);
  ASSERT_TRUE(g_or) << g_or.error().String();
  auto g = *std::move(g_or);
  EXPECT_EQ(g->NextHop(), V4(10, 0, 0, 254));
  auto before = s->GetRouteTable();
  // Removes the first entry only: the second is on NIC 2, and the third, though on NIC 1, has a
  // gateway.
  s->RemoveRoutes([](const tcpip::Route& x) { return x.nic == 1 && x.gateway.Len() == 0; });
  auto after = s->GetRouteTable();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].nic, 2);
  EXPECT_EQ(after[1].gateway, V4(10, 0, 0, 254));
  // The earlier result is a copy, so it still shows all three routes after the removal.
  EXPECT_EQ(before.size(), 3u);
}

// ---- receive path and demultiplexer ------------------------------------------------------

TEST_F(StackTest, ReceivePathDispositions) {
  ASSERT_FALSE(AddAddr(1, V4(10, 0, 0, 1), 24));
  const auto syn = IPv4Packet(V4(10, 0, 0, 2), V4(10, 0, 0, 1), 6, 40000, 80);

  // No endpoint, no handler: the protocol's unknown-destination answer decides.
  Deliver(syn);
  tcp->unknown_answer = UnknownDestinationPacketDisposition::UnknownDestinationHandled;
  Deliver(syn);
  tcp->unknown_answer = UnknownDestinationPacketDisposition::UnknownDestinationMalformed;
  Deliver(syn);
  // Unregistered transport protocol.
  auto other = syn;
  // Byte 9 of the IPv4 header is the transport protocol, and no protocol 99 was registered.
  other[9] = 99;
  Deliver(other);
  // One entry per packet, in order. The default answer leaves the port unreachable; an answer of
  // handled or malformed both count as delivered, so no error goes back to the sender; protocol 99
  // is unreachable as a protocol.
  EXPECT_EQ(Dispositions(), (std::vector<TransportPacketDisposition>{
                                TransportPacketDisposition::TransportPortUnreachable,
                                TransportPacketDisposition::TransportPacketDelivered,
                                TransportPacketDisposition::TransportPacketDelivered,
                                TransportPacketDisposition::TransportProtocolUnreachable}));
  EXPECT_EQ(s->UnknownTransportProtocolsSeen(), std::vector<TransportProtocolNumber>{99});

  // Unknown network protocol: recorded, nothing delivered.
  Deliver(syn, 0x1234);
  EXPECT_EQ(s->GetNIC(1)->UnknownNetworkProtocolsSeen(),
            std::vector<NetworkProtocolNumber>{0x1234});

  // The default handler sees the identifier as the stack sees it.
  std::vector<TransportEndpointID> seen;
  // Returning true tells the stack that the packet is dealt with. The protocol's
  // unknown-destination answer must then not be asked for, which the unchanged counter below
  // confirms.
  s->SetTransportProtocolHandler(6, [&](const TransportEndpointID& id, PacketBuffer*) {
    seen.push_back(id);
    return true;
  });
  const int before = tcp->unknown_calls;
  Deliver(syn);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (TransportEndpointID{80, V4(10, 0, 0, 1), 40000, V4(10, 0, 0, 2)}));
  EXPECT_EQ(tcp->unknown_calls, before);

  // A disabled NIC takes nothing.
  ASSERT_FALSE(s->DisableNIC(1));
  Deliver(syn);
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(StackTest, PromiscuousAcceptsOutsideAddresses) {
  std::vector<TransportEndpointID> seen;
  s->SetTransportProtocolHandler(17, [&](const TransportEndpointID& id, PacketBuffer*) {
    seen.push_back(id);
    return true;
  });
  // The destination belongs to no address of NIC 1, which has none at all in this test.
  const auto dgram = IPv4Packet(V4(198, 19, 248, 2), V4(198, 51, 100, 9), 17, 5353, 53);
  Deliver(dgram);
  EXPECT_TRUE(seen.empty()) << "not promiscuous: an outside address is not local";
  ASSERT_FALSE(s->SetPromiscuousMode(1, true));
  Deliver(dgram);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (TransportEndpointID{53, V4(198, 51, 100, 9), 5353, V4(198, 19, 248, 2)}));
  // The temporary entry made for the packet is gone afterwards.
  auto* a = s->GetNIC(1)->GetNetworkEndpoint(kIPv4)->Addressable();
  EXPECT_TRUE(a->PermanentAddresses().empty());
  // The look-up by address is not part of the interface returned by Addressable, so the test casts
  // to the concrete table.
  EXPECT_EQ(static_cast<AddressableEndpointState*>(a)->GetAddress(V4(198, 51, 100, 9)), nullptr);
}

TEST_F(StackTest, DemuxIdentifierForms) {
  // The local address is not assigned to the NIC, so without promiscuous mode the packets would be
  // dropped before they reach the demultiplexer.
  ASSERT_FALSE(s->SetPromiscuousMode(1, true));
  const Address local = V4(10, 0, 0, 1), remote = V4(10, 0, 0, 2);
  struct Reg {
    TransportEndpointID id;
    NICID nic;
  };
  struct Case {
    const char* name;
    std::vector<Reg> regs;
    int want;  // index of the registration that gets the packet, -1 for none
  };
  // The four forms go from narrow to broad: all parts given, no local address, no remote, and the
  // port alone. A packet goes to the narrowest registered form that fits it.
  const TransportEndpointID exact{80, local, 40000, remote};
  const TransportEndpointID no_local{80, {}, 40000, remote};
  const TransportEndpointID bound{80, local, 0, {}};
  const TransportEndpointID any{80, {}, 0, {}};
  // In the two cases with a single port-only registration, port 80 gets the packet and port 81
  // does not. In the last case the bound form fits better than the port-only one, but it is
  // registered for NIC 2 while the packet arrives on NIC 1. The search ends there and does not
  // fall back to the broader form.
  const Case cases[] = {
      {"exact beats listener", {{any, 0}, {exact, 0}}, 1},
      {"remote without local", {{any, 0}, {no_local, 0}}, 1},
      {"bound address", {{any, 0}, {bound, 0}}, 1},
      {"port only", {{any, 0}}, 0},
      {"other port", {{TransportEndpointID{81, {}, 0, {}}, 0}}, -1},
      {"bound to this NIC", {{any, 1}}, 0},
      {"bound to another NIC shadows broader forms", {{any, 0}, {bound, 2}}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<RecordingEndpoint>> eps;
    for (size_t i = 0; i < c.regs.size(); i++) {
      eps.push_back(std::make_shared<RecordingEndpoint>(s->UniqueID()));
      ASSERT_FALSE(
          s->RegisterTransportEndpoint({kIPv4}, 6, c.regs[i].id, eps.back(), {}, c.regs[i].nic));
    }
    // The protocol object is shared by all cases, so its counter starts again at zero for each.
    tcp->unknown_calls = 0;
    Deliver(IPv4Packet(remote, local, 6, 40000, 80));
    for (size_t i = 0; i < eps.size(); i++) {
      EXPECT_EQ(eps[i]->got.size(), static_cast<int>(i) == c.want ? 1u : 0u) << "endpoint " << i;
    }
    // A packet that finds no endpoint must reach the unknown-destination answer exactly once; a
    // delivered one must not reach it at all.
    EXPECT_EQ(tcp->unknown_calls, c.want < 0 ? 1 : 0);
    for (size_t i = 0; i < eps.size(); i++) {
      // Takes the registrations back with the same arguments they were made with, so the next case
      // starts with an empty demultiplexer.
      s->UnregisterTransportEndpoint({kIPv4}, 6, c.regs[i].id, eps[i], {}, c.regs[i].nic);
    }
  }
}

TEST_F(StackTest, PortSharingAndUnregistration) {
  const TransportEndpointID any{53, {}, 0, {}};
  auto a = std::make_shared<RecordingEndpoint>(1), b = std::make_shared<RecordingEndpoint>(2);
  ASSERT_FALSE(s->RegisterTransportEndpoint({kIPv4}, 17, any, a, {}, 0));
  // Neither registration allows sharing, so the second one for the same identifier is refused.
  EXPECT_EQ(s->RegisterTransportEndpoint({kIPv4}, 17, any, b, {}, 0), ErrPortInUse);
  EXPECT_EQ(s->RegisterTransportEndpoint({0x0806}, 17, any, b, {}, 0), ErrUnknownProtocol);
  s->UnregisterTransportEndpoint({kIPv4}, 17, any, a, {}, 0);

  // Load-balanced sharing: the same four-tuple always reaches the same endpoint.
  ASSERT_FALSE(s->RegisterTransportEndpoint({kIPv4}, 17, any, a, {.LoadBalanced = true}, 0));
  ASSERT_FALSE(s->RegisterTransportEndpoint({kIPv4}, 17, any, b, {.LoadBalanced = true}, 0));
  const TransportEndpointID pkt{53, V4(10, 0, 0, 1), 1000, V4(10, 0, 0, 2)};
  // Either endpoint may be chosen, so the test remembers the first answer and demands the same one
  // for the repeated look-ups.
  auto first = s->FindTransportEndpoint(kIPv4, 17, pkt, 1);
  ASSERT_NE(first, nullptr);
  for (int i = 0; i < 10; i++) EXPECT_EQ(s->FindTransportEndpoint(kIPv4, 17, pkt, 1), first);
  int to_a = 0;
  for (uint16_t port = 1000; port < 1200; port++) {
    auto e = s->FindTransportEndpoint(kIPv4, 17, {53, V4(10, 0, 0, 1), port, V4(10, 0, 0, 2)}, 1);
    // Adds one for each source port that leads to a. Of 200 ports an even split would give 100;
    // the wide limits of 40 and 160 allow for chance and still show that both endpoints get a
    // share.
    to_a += e == a;
  }
  EXPECT_GT(to_a, 40);
  EXPECT_LT(to_a, 160);
  s->UnregisterTransportEndpoint({kIPv4}, 17, any, a, {.LoadBalanced = true}, 0);
  s->UnregisterTransportEndpoint({kIPv4}, 17, any, b, {.LoadBalanced = true}, 0);
  // This pointer may refer to b. Left in place, it would keep b alive and spoil the check for
  // expiry at the end.
  first.reset();

  // Most-recent sharing: the last registered endpoint wins.
  ASSERT_FALSE(s->RegisterTransportEndpoint({kIPv4}, 17, any, a, {.MostRecent = true}, 0));
  ASSERT_FALSE(s->RegisterTransportEndpoint({kIPv4}, 17, any, b, {.MostRecent = true}, 0));
  EXPECT_EQ(s->FindTransportEndpoint(kIPv4, 17, pkt, 1), b);

  // An endpoint found before unregistration stays alive for its holder.
  std::weak_ptr<RecordingEndpoint> weak = b;
  auto held = s->FindTransportEndpoint(kIPv4, 17, pkt, 1);
  s->UnregisterTransportEndpoint({kIPv4}, 17, any, b, {.MostRecent = true}, 0);
  // Drops the test's own reference after the unregistration dropped the stack's, so held is the
  // last one. The endpoint has to live exactly as long as held does.
  b.reset();
  EXPECT_FALSE(weak.expired());
  held.reset();
  EXPECT_TRUE(weak.expired());
  // With b gone, the endpoint registered before it gets the packets again.
  EXPECT_EQ(s->FindTransportEndpoint(kIPv4, 17, pkt, 1), a);
}

TEST_F(StackTest, TCPToUnspecifiedOrMulticastIsDroppedSilently) {
  ASSERT_FALSE(s->SetPromiscuousMode(1, true));
  auto ep = std::make_shared<RecordingEndpoint>(1);
  // Listens on port 80 for any address, so it would get both packets if they reached the
  // demultiplexer. An empty list thus shows that the destination address stopped them.
  ASSERT_FALSE(s->RegisterTransportEndpoint({kIPv4}, 6, {80, {}, 0, {}}, ep, {}, 0));
  for (Address dst : {V4(0, 0, 0, 0), V4(224, 0, 0, 5)}) {
    SCOPED_TRACE(dst.String());
    Deliver(IPv4Packet(V4(10, 0, 0, 2), dst, 6, 1, 80));
    EXPECT_TRUE(ep->got.empty());
    // The packet is reported as delivered although nobody got it, so no unreachable answer goes
    // back to the sender.
    EXPECT_EQ(Dispositions().back(), TransportPacketDisposition::TransportPacketDelivered);
  }
  EXPECT_EQ(tcp->unknown_calls, 0);
}

TEST_F(StackTest, UDPMulticastFansOut) {
  ASSERT_FALSE(s->SetPromiscuousMode(1, true));
  auto a = std::make_shared<RecordingEndpoint>(1), b = std::make_shared<RecordingEndpoint>(2);
  ASSERT_FALSE(
      s->RegisterTransportEndpoint({kIPv4}, 17, {5353, {}, 0, {}}, a, {.MostRecent = true}, 0));
  ASSERT_FALSE(
      s->RegisterTransportEndpoint({kIPv4}, 17, {5353, {}, 0, {}}, b, {.MostRecent = true}, 0));
  // For a unicast packet, most-recent sharing would pick b alone. A multicast datagram has to
  // reach both endpoints that share the port.
  Deliver(IPv4Packet(V4(10, 0, 0, 2), V4(224, 0, 0, 251), 17, 5353, 5353));
  EXPECT_EQ(a->got.size(), 1u);
  EXPECT_EQ(b->got.size(), 1u);
}

TEST_F(StackTest, WritePathMarksOutgoing) {
  ASSERT_FALSE(AddAddr(1, V4(198, 19, 248, 1), 24));
  s->SetRouteTable({{Net(V4(198, 19, 248, 0), 24), {}, 1}});
  auto r_or = s->FindRoute(0, {}, V4(198, 19, 248, 2), kIPv4, false);
  ASSERT_TRUE(r_or) << r_or.error().String();
  auto r = *std::move(r_or);
  PacketBuffer* p = Packet(IPv4Packet(V4(198, 19, 248, 1), V4(198, 19, 248, 2), 17, 1, 2));
  // Set by hand because the packet did not pass through a network endpoint, which would otherwise
  // say what it carries.
  p->NetworkProtocolNumber = kIPv4;
  ASSERT_FALSE(r->OutgoingNIC()->WritePacket(r.get(), p));
  // Writes the same packet a second time, now to a link address instead of along a route.
  ASSERT_FALSE(r->OutgoingNIC()->WritePacketToRemote(tcpip::LinkAddress(std::string(6, 'x')), p));
  p->DecRef();
  ASSERT_EQ(link->written.size(), 2u);
  EXPECT_EQ(link->written[0].first, PacketOutgoing);
  EXPECT_EQ(link->written[0].second.RemoteAddress, V4(198, 19, 248, 2));
  EXPECT_EQ(link->written[0].second.LocalAddress, V4(198, 19, 248, 1));
  EXPECT_EQ(link->written[1].first, PacketOutgoing);
  // Only the link address is known on this path. The network address must be empty and not left
  // over from the first write.
  EXPECT_EQ(link->written[1].second.RemoteAddress, Address());
  EXPECT_EQ(link->written[1].second.RemoteLinkAddress.Len(), 6u);
}

}  // namespace
}  // namespace pkg::tcpip::stack
