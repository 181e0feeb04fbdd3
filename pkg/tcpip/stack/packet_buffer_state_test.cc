/*
 * Checks that packets survive a save and load unchanged and that damaged streams are refused. A
 * list with one outgoing and one received packet is saved, loaded, compared field by field and
 * saved again. For the refusals, a saved packet is decoded, changed in one slot and encoded again,
 * or cut short. The remaining tests pin record names and fields, and show that a payload view and
 * its packet load as one object. The fixture registers the records before each test.
 */
#include "pkg/tcpip/stack/packet_buffer_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pkg/state/testutil.h"

namespace pkg::tcpip::stack {
namespace {

using Bytes = std::vector<uint8_t>;
namespace wire = state::wire;

// Joins the spans so that two packets compare equal however their bytes are split into views.
// Unused header room is left out, because AsSlices starts at the first pushed byte.
Bytes Join(const PacketBuffer* pk) {
  Bytes all;
  for (auto s : pk->AsSlices()) all.insert(all.end(), s.begin(), s.end());
  return all;
}

// Copies into a vector because std::span has no equality operator. A header that is not set gives
// an empty vector, so unset headers can be compared too.
Bytes SliceOf(PacketHeader h) {
  auto s = h.Slice();
  return Bytes(s.begin(), s.end());
}

// An outgoing packet with pushed headers and a received one with consumed headers.
PacketBufferList MakeList() {
  PacketBufferList l;
  // The room of 54 bytes takes two headers of 20 bytes here and keeps 14 free, which the
  // round-trip test later uses for a link header.
  PacketBuffer* out = NewPacketBuffer(
      {.ReserveHeaderBytes = 54, .Payload = buffer::Buffer::MakeWithData(Bytes{'h', 'i', '!'})});
  // The transport header goes first because headers are pushed back to front; the network header
  // then lands directly before it.
  auto tcp = out->TransportHeader().Push(20);
  for (size_t i = 0; i < tcp.size(); i++) tcp[i] = static_cast<uint8_t>(i);
  auto ip = out->NetworkHeader().Push(20);
  ip[0] = 0x45;
  out->NetworkProtocolNumber = 0x0800;
  out->TransportProtocolNumber = 6;
  out->Hash = 0xdeadbeef;
  out->EgressRoute.RemoteAddress = AddrFrom4({192, 0, 2, 7});
  out->EgressRoute.LocalAddress = AddrFrom4({192, 0, 2, 1});
  out->EgressRoute.NextHop = AddrFrom4({192, 0, 2, 254});
  out->EgressRoute.NetProto = 0x0800;
  out->EgressRoute.Loop = PacketOut;
  // The explicit length of 6 is needed: without it the string would end at the first zero byte and
  // hold a single byte.
  out->EgressRoute.RemoteLinkAddress = LinkAddress(std::string("\x02\0\0\0\0\x09", 6));
  out->GSOOptions = {GSOType::kGSOTCPv4, true, 16, 1460, 20, 65536};
  out->set_snatDone(true);
  l.PushBack(out);

  // An Ethernet header of 14 bytes with type 0x86dd (IPv6), an IPv6 header of 40 whose first byte
  // carries version 6, and 5 payload bytes. There is no room in front, so consuming puts the
  // headers at offsets 0 and 14.
  Bytes frame(14 + 40 + 5, 0);
  frame[12] = 0x86;
  frame[13] = 0xdd;
  frame[14] = 0x60;
  PacketBuffer* in = NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(frame)});
  EXPECT_TRUE(in->LinkHeader().Consume(14).second);
  EXPECT_TRUE(in->NetworkHeader().Consume(40).second);
  in->NetworkProtocolNumber = 0x86dd;
  in->PktType = PacketBroadcast;
  in->NICID = 3;
  in->RXChecksumValidated = true;
  in->NetworkPacketInfo.LocalAddressBroadcast = true;
  l.PushBack(in);
  // The extra reference belongs to the third entry, since the list drops one per entry.
  l.PushBack(in->IncRef());  // the same packet twice
  return l;
}

class PacketBufferStateTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterPacketBufferStateTypes(); }
};

TEST_F(PacketBufferStateTest, ListRoundTrips) {
  PacketBufferList l = MakeList();
  Bytes saved;
  auto s = state::Save(saved, l);
  ASSERT_TRUE(s.has_value()) << s.error().message();

  PacketBufferList back;
  {
    // The arena holds a reference to each packet it made. It goes at the end of this block, so the
    // counts below are the list's own: 2 for the packet held twice and 1 for the other. The second
    // save relies on this too, because the counts are part of the stream.
    state::Arena arena;
    auto ls = state::Load(saved, &back, &arena);
    ASSERT_TRUE(ls.has_value()) << ls.error().message();
  }
  ASSERT_EQ(back.Len(), 3);
  auto got = back.AsSlice();
  auto want = l.AsSlice();
  EXPECT_EQ(got[1], got[2]);  // one packet, held twice
  EXPECT_EQ(got[1]->ReadRefs(), 2);
  EXPECT_EQ(got[0]->ReadRefs(), 1);
  // Two rounds are enough, as the third entry is the same packet as the second.
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    PacketBuffer* a = want[i];
    PacketBuffer* b = got[i];
    EXPECT_NE(a, b);
    EXPECT_EQ(Join(b), Join(a));
    EXPECT_EQ(b->ReservedHeaderBytes(), a->ReservedHeaderBytes());
    EXPECT_EQ(b->AvailableHeaderBytes(), a->AvailableHeaderBytes());
    EXPECT_EQ(b->HeaderSize(), a->HeaderSize());
    EXPECT_EQ(b->Data().Size(), a->Data().Size());
    EXPECT_EQ(SliceOf(b->LinkHeader()), SliceOf(a->LinkHeader()));
    EXPECT_EQ(SliceOf(b->NetworkHeader()), SliceOf(a->NetworkHeader()));
    EXPECT_EQ(SliceOf(b->TransportHeader()), SliceOf(a->TransportHeader()));
    EXPECT_EQ(b->NetworkProtocolNumber, a->NetworkProtocolNumber);
    EXPECT_EQ(b->TransportProtocolNumber, a->TransportProtocolNumber);
    EXPECT_EQ(b->Hash, a->Hash);
    EXPECT_EQ(b->EgressRoute.RemoteAddress, a->EgressRoute.RemoteAddress);
    EXPECT_EQ(b->EgressRoute.NextHop, a->EgressRoute.NextHop);
    EXPECT_EQ(b->EgressRoute.Loop, a->EgressRoute.Loop);
    EXPECT_EQ(b->EgressRoute.RemoteLinkAddress, a->EgressRoute.RemoteLinkAddress);
    EXPECT_EQ(b->GSOOptions.Type, a->GSOOptions.Type);
    EXPECT_EQ(b->GSOOptions.MSS, a->GSOOptions.MSS);
    EXPECT_EQ(b->GSOOptions.MaxSize, a->GSOOptions.MaxSize);
    EXPECT_EQ(b->snatDone(), a->snatDone());
    EXPECT_EQ(b->PktType, a->PktType);
    EXPECT_EQ(b->NICID, a->NICID);
    EXPECT_EQ(b->RXChecksumValidated, a->RXChecksumValidated);
    EXPECT_EQ(b->NetworkPacketInfo.LocalAddressBroadcast,
              a->NetworkPacketInfo.LocalAddressBroadcast);
  }
  // A loaded packet works as a packet: a further header can be pushed into its room.
  auto eth = got[0]->LinkHeader().Push(14);
  EXPECT_EQ(eth.size(), 14u);
  // The original has not been pushed yet: it counts 40 header bytes and 3 payload bytes, 43 in
  // all, against 57 here. It then gets the same push, so that both lists can be saved to equal
  // bytes.
  EXPECT_EQ(got[0]->Size(), want[0]->Size() + 14);
  (void)want[0]->LinkHeader().Push(14);

  // Same graph, same bytes.
  Bytes again;
  ASSERT_TRUE(state::Save(again, back).has_value());
  Bytes first;
  ASSERT_TRUE(state::Save(first, l).has_value());
  EXPECT_EQ(again, first);
  // The list has no destructor that drops references, so both lists do it by hand.
  l.DecRef();
  back.DecRef();
}

// Rewrites the object of the given id in a saved stream.
template <typename F>
Bytes RewriteObject(const Bytes& in, uint64_t want, F&& fn) {
  // After the stream's header, objects follow one another, each preceded by its id as a plain
  // number. The header is copied as it is, so a change must not add or remove objects.
  wire::Reader r(in);
  auto h = wire::ReadHeader(r);
  EXPECT_TRUE(h.has_value());
  Bytes out;
  EXPECT_TRUE(wire::WriteHeader(out, h->length, h->object).has_value());
  bool next = false;
  // Each value is decoded, perhaps changed, and encoded again. A number equal to the wanted id
  // sets the flag for the value behind it; ids nested inside a struct are not seen, because only
  // top-level values are looked at.
  while (r.remaining() > 0) {
    auto o = wire::Load(r);
    EXPECT_TRUE(o.has_value());
    if (next) fn(*o);
    auto* id = std::get_if<wire::Uint>(&*o);
    next = id != nullptr && id->value == want;
    EXPECT_TRUE(wire::Save(out, *o).has_value());
  }
  return out;
}

TEST_F(PacketBufferStateTest, InconsistentPacketsAreRefused) {
  // The valid starting point is 30 bytes: 20 of room, fully pushed as the network header, and 10
  // of payload. Each case below breaks one value of it.
  PacketBuffer* pk = NewPacketBuffer(
      {.ReserveHeaderBytes = 20, .Payload = buffer::Buffer::MakeWithData(Bytes(10, 1))});
  (void)pk->NetworkHeader().Push(20);
  pk->GSOOptions.Type = GSOType::kGSOTCPv6;
  Bytes good;
  ASSERT_TRUE(state::Save(good, *pk).has_value());
  pk->DecRef();
  // The inner lambda captures by value because it is called after the parameters of the outer one
  // are gone.
  auto set = [](size_t slot, wire::Object v) {
    return [slot, v](wire::Struct& root) { root.fields[slot] = v; };
  };
  // The slot numbers are those of the packet's descriptor. A room of 31 exceeds the 30 bytes, and
  // 21 pushed bytes exceed the room of 20.
  struct Case {
    const char* name;
    std::function<void(wire::Struct&)> change;
    const char* error;
  } cases[] = {
      {"no references", set(0, wire::Nil{}), "packet with reference count 0"},
      {"room past the bytes", set(2, wire::Int{31}), "with room 31"},
      {"pushed past the room", set(3, wire::Int{21}), "pushed 21"},
      {"negative consumed", set(4, wire::Int{-1}), "consumed -1"},
      {"header outside",
       [](wire::Struct& root) {
         // Slot 5 is the header array, element 2 the network header and field 0 its offset. At -30
         // it would start before the 20 pushed bytes.
         auto& net = std::get<wire::Struct>(std::get<wire::Array>(root.fields[5]).contents[2]);
         net.fields[0] = wire::Int{-30};
       },
       "networkHeader at -30 of 20 bytes"},
      {"unknown segmentation type",
       [](wire::Struct& root) { std::get<wire::Struct>(root.fields[11]).fields[0] = wire::Int{9}; },
       "segmentation type 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad =
        RewriteObject(good, 1, [&](wire::Object& o) { c.change(std::get<wire::Struct>(o)); });
    // Guards against a rewrite that changed nothing, in which case the load would be judging the
    // valid stream.
    ASSERT_NE(bad, good);
    // The root object is the test's own packet, so its reference has to be dropped here even
    // though the load fails.
    PacketBuffer* back = NewPacketBuffer({});
    state::Arena arena;
    auto s = state::Load(bad, back, &arena);
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().message().find(c.error), std::string::npos) << s.error().message();
    back->DecRef();
  }
  // Tries each proper prefix, from the empty stream to the one lacking just its last byte. The
  // full length is excluded, as that stream is valid.
  for (size_t n = 0; n < good.size(); n++) {
    SCOPED_TRACE(n);
    PacketBuffer* back = NewPacketBuffer({});
    state::Arena arena;
    EXPECT_FALSE(state::Load(Bytes(good.begin(), good.begin() + n), back, &arena).has_value());
    back->DecRef();
  }
}

// A packet together with a view of its data, so that the view's packet is a shared pointer.
struct WithData {
  PacketBuffer* pk = nullptr;
  // PacketData has no default constructor, so the view starts on a null packet and is usable once
  // a load or an assignment has set it.
  PacketData data{nullptr};
  static void StateDescribe(state::StructBuilder<WithData>& b) {
    b.Name("pkg/tcpip/stack.testWithData")
        .Field("pk", &WithData::pk)
        .Field("data", &WithData::data);
  }
};

TEST_F(PacketBufferStateTest, CountersDataAndKindRecordsHaveTheirSlots) {
  struct Case {
    const char* name;
    std::vector<std::string> fields;
    std::vector<std::string> want;
  } cases[] = {
      {"pkg/tcpip/stack.packetBufferRefs",
       state::testutil::FieldNames<PacketBufferRefsState>(),
       {"refCount"}},
      {"pkg/tcpip/stack.addressStateRefs",
       state::testutil::FieldNames<AddressStateRefsState>(),
       {"refCount"}},
      {"pkg/tcpip/stack.GSOType", state::testutil::FieldNames<GSOTypeRecord>(), {}},
      {"pkg/tcpip/stack.PacketData", state::testutil::FieldNames<PacketData>(), {"pk"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.fields, c.want);
    EXPECT_NE(state::LookupRegistered(c.name), nullptr);
  }
  auto pb = state::testutil::FieldNames<PacketBuffer>();
  // The count includes the Owner and tuple slots, which a save leaves empty. Checking the first
  // and last names as well catches entries added or moved at either end.
  ASSERT_EQ(pb.size(), 19u);
  EXPECT_EQ(pb.front(), "packetBufferRefs");
  EXPECT_EQ(pb.back(), "tuple");
  // The packet's counter is saved as its record.
  PacketBuffer* pk = NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(Bytes{1})});
  auto records = state::testutil::Records(state::testutil::SaveOK(*pk));
  EXPECT_NE(std::find(records.begin(), records.end(), "pkg/tcpip/stack.packetBufferRefs(refCount)"),
            records.end());
  pk->DecRef();
}

TEST_F(PacketBufferStateTest, PacketDataKeepsItsPacket) {
  // This type belongs to the test, so the fixture's registration does not cover it.
  state::Register<WithData>();
  WithData w;
  w.pk = NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(Bytes{5, 6, 7, 8})});
  w.data = w.pk->Data();
  Bytes out = state::testutil::SaveOK(w);
  // The struct reaches the packet both directly and through the view, yet the packet is saved
  // once.
  EXPECT_EQ(state::testutil::CountObjects(out, "pkg/tcpip/stack.PacketBuffer"), 1u);
  WithData back;
  // Nothing in the loaded struct owns a reference, so the arena keeps the packet alive and must
  // last until the final check. That is also why only the original is released at the end.
  state::Arena arena;
  ASSERT_EQ(state::testutil::LoadError(out, &back, &arena), "");
  ASSERT_NE(back.pk, nullptr);
  EXPECT_EQ(back.data.Size(), 4);
  // The view works on the loaded packet itself: cutting through it cuts the packet.
  back.data.CapLength(2);
  EXPECT_EQ(Join(back.pk), (Bytes{5, 6}));
  EXPECT_EQ(Join(w.pk), (Bytes{5, 6, 7, 8}));
  w.pk->DecRef();
}

}  // namespace
}  // namespace pkg::tcpip::stack
