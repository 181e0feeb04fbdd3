/*
 * Maps packets, packet lists and their metadata to named records with numbered slots, and back.
 * Plain structs just list their members, while packets and routes have hand-written save and load
 * steps, because their records are shaped differently from the objects. A load fills the fields
 * first; hooks that run afterwards refuse values that do not fit together, and the list's hook
 * also takes its references. The registration function at the end enters the records under their
 * names.
 */
#include "pkg/tcpip/stack/packet_buffer_state.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <mutex>

using pkg::state::Refuse;
using pkg::state::Sink;
using pkg::state::Source;
using namespace pkg::tcpip::stack;  // NOLINT: the descriptors below name many of its types

namespace pkg::tcpip::stack {
namespace {

// Where a header lies, relative to the end of the packet's room.
struct headerInfoState {
  // Negative for a pushed header, zero or more for a consumed one. Pushing 20 transport bytes and
  // then 20 network bytes gives the offsets -20 and -40.
  int offset = 0;
  int length = 0;
};

// The part of the egress route other than the remote link address.
struct routeInfoState {
  // The member order matters, since the save step of RouteInfo fills this struct by position.
  Address RemoteAddress;
  Address LocalAddress;
  LinkAddress LocalLinkAddress;
  Address NextHop;
  NetworkProtocolNumber NetProto = 0;
  PacketLooping Loop = 0;
};

}  // namespace
}  // namespace pkg::tcpip::stack

// Both types are local to this file, so they are declared here and not in the header with the
// others.
TAMS_STATE_DECLARE(pkg::tcpip::stack::headerInfoState);
TAMS_STATE_DECLARE(pkg::tcpip::stack::routeInfoState);

TAMS_STATE_DEFINE(headerInfoState, b) {
  b.Name("pkg/tcpip/stack.headerInfo")
      .Field("offset", &headerInfoState::offset)
      .Field("length", &headerInfoState::length);
}

TAMS_STATE_DEFINE(routeInfoState, b) {
  b.Name("pkg/tcpip/stack.routeInfo")
      .Field("RemoteAddress", &routeInfoState::RemoteAddress)
      .Field("LocalAddress", &routeInfoState::LocalAddress)
      .Field("LocalLinkAddress", &routeInfoState::LocalLinkAddress)
      .Field("NextHop", &routeInfoState::NextHop)
      .Field("NetProto", &routeInfoState::NetProto)
      .Field("Loop", &routeInfoState::Loop);
}

TAMS_STATE_DEFINE(PacketBufferRefsState, b) {
  b.Name("pkg/tcpip/stack.packetBufferRefs").Field("refCount", &PacketBufferRefsState::refCount);
}

TAMS_STATE_DEFINE(AddressStateRefsState, b) {
  b.Name("pkg/tcpip/stack.addressStateRefs").Field("refCount", &AddressStateRefsState::refCount);
}

TAMS_STATE_DEFINE(GSOTypeRecord, b) { b.Name("pkg/tcpip/stack.GSOType"); }

TAMS_STATE_DEFINE(PacketData, b) {
  b.Name("pkg/tcpip/stack.PacketData").Field("pk", &PacketData::pk_);
}

TAMS_STATE_DEFINE(GSO, b) {
  b.Name("pkg/tcpip/stack.GSO")
      .Field("Type", &GSO::Type)
      .Field("NeedsCsum", &GSO::NeedsCsum)
      .Field("CsumOffset", &GSO::CsumOffset)
      .Field("MSS", &GSO::MSS)
      .Field("L3HdrLen", &GSO::L3HdrLen)
      .Field("MaxSize", &GSO::MaxSize);
  // The number comes from the stream and may match no enumerator, so it is compared as an integer:
  // 0 to 3 pass, 9 is refused.
  b.AfterLoad([](GSO& g) {
    auto t = static_cast<int32_t>(g.Type);
    if (t < 0 || t > static_cast<int32_t>(GSOType::kGSOPelliton)) {
      Refuse(fmt::format("segmentation type {}", t));
    }
  });
}

// The route is flat in memory but nested in its record: slot 0 holds a routeInfo record with six
// fields, slot 1 the remote link address. Hence the explicit save and load steps, which must cover
// the same fields.
TAMS_STATE_DEFINE(RouteInfo, b) {
  b.Name("pkg/tcpip/stack.RouteInfo")
      .Slot<routeInfoState>("routeInfo")
      .Field("RemoteLinkAddress", &RouteInfo::RemoteLinkAddress);
  b.Save([](Sink& s, const RouteInfo& r) {
    s.SaveValue(0, routeInfoState{r.RemoteAddress, r.LocalAddress, r.LocalLinkAddress, r.NextHop,
                                  r.NetProto, r.Loop});
    s.Save(1, &r.RemoteLinkAddress);
  });
  b.Load([](Source& s, RouteInfo& r) {
    // The nested record is read into a local first and then spread over the flat members.
    routeInfoState ri;
    s.Load(0, &ri);
    r.RemoteAddress = ri.RemoteAddress;
    r.LocalAddress = ri.LocalAddress;
    r.LocalLinkAddress = ri.LocalLinkAddress;
    r.NextHop = ri.NextHop;
    r.NetProto = ri.NetProto;
    r.Loop = ri.Loop;
    s.Load(1, &r.RemoteLinkAddress);
  });
}

TAMS_STATE_DEFINE(NetworkPacketInfo, b) {
  b.Name("pkg/tcpip/stack.NetworkPacketInfo")
      .Field("LocalAddressBroadcast", &NetworkPacketInfo::LocalAddressBroadcast)
      .Field("IsForwardedPacket", &NetworkPacketInfo::IsForwardedPacket);
}

TAMS_STATE_DEFINE(PacketBuffer, b) {
  using Headers = std::array<headerInfoState, numHeaderType>;
  // The order of these entries fixes the slot numbers used in the steps below, from 0 for
  // packetBufferRefs to 18 for tuple. An entry inserted in the middle shifts the later ones, so
  // both steps have to be renumbered with it.
  b.Name("pkg/tcpip/stack.PacketBuffer")
      .Slot<PacketBufferRefsState>("packetBufferRefs")
      .Field("buf", &PacketBuffer::buf_)
      .Field("reserved", &PacketBuffer::reserved_)
      .Field("pushed", &PacketBuffer::pushed_)
      .Field("consumed", &PacketBuffer::consumed_)
      .Slot<Headers>("headers")
      .Field("NetworkProtocolNumber", &PacketBuffer::NetworkProtocolNumber)
      .Field("TransportProtocolNumber", &PacketBuffer::TransportProtocolNumber)
      .Field("Hash", &PacketBuffer::Hash)
      .Slot<bool>("Owner")
      .Field("EgressRoute", &PacketBuffer::EgressRoute)
      .Field("GSOOptions", &PacketBuffer::GSOOptions)
      .Field("snatDone", &PacketBuffer::snat_done_)
      .Field("dnatDone", &PacketBuffer::dnat_done_)
      .Field("PktType", &PacketBuffer::PktType)
      .Field("NICID", &PacketBuffer::NICID)
      .Field("RXChecksumValidated", &PacketBuffer::RXChecksumValidated)
      .Field("NetworkPacketInfo", &PacketBuffer::NetworkPacketInfo)
      .Slot<bool>("tuple");
  // A load makes its packets from the pool; the arena drops its reference when it goes.
  b.Factory([]() -> void* { return NewPacketBuffer({}); },
            [](void* p) { static_cast<PacketBuffer*>(p)->DecRef(); });
  b.LoadOnly();
  b.Save([](Sink& s, const PacketBuffer& pk) {
    // ReadRefs masks the counter to its low 32 bits, which keeps momentary speculative references
    // out of the record.
    s.SaveValue(0, PacketBufferRefsState{pk.ReadRefs()});
    s.Save(1, &pk.buf_);
    s.Save(2, &pk.reserved_);
    s.Save(3, &pk.pushed_);
    s.Save(4, &pk.consumed_);
    Headers h;
    // The index is the headerType value, so the network header is element 2 of the saved array.
    for (int i = 0; i < numHeaderType; i++) h[i] = {pk.headers_[i].offset, pk.headers_[i].length};
    s.SaveValue(5, h);
    s.Save(6, &pk.NetworkProtocolNumber);
    s.Save(7, &pk.TransportProtocolNumber);
    s.Save(8, &pk.Hash);
    // The owner and the tracking tuple belong to the running stack: slots 9 and 18 stay empty.
    s.Save(10, &pk.EgressRoute);
    s.Save(11, &pk.GSOOptions);
    s.Save(12, &pk.snat_done_);
    s.Save(13, &pk.dnat_done_);
    s.Save(14, &pk.PktType);
    s.Save(15, &pk.NICID);
    s.Save(16, &pk.RXChecksumValidated);
    s.Save(17, &pk.NetworkPacketInfo);
  });
  b.Load([](Source& s, PacketBuffer& pk) {
    // The count is checked but not stored in the packet, whose references belong to whoever loads
    // it. An empty slot leaves the count at 0 and is refused as well.
    PacketBufferRefsState refs;
    s.Load(0, &refs);
    if (refs.refCount <= 0) Refuse(fmt::format("packet with reference count {}", refs.refCount));
    s.Load(1, &pk.buf_);
    s.Load(2, &pk.reserved_);
    s.Load(3, &pk.pushed_);
    s.Load(4, &pk.consumed_);
    Headers h{};
    s.Load(5, &h);
    for (int i = 0; i < numHeaderType; i++) pk.headers_[i] = {h[i].offset, h[i].length};
    s.Load(6, &pk.NetworkProtocolNumber);
    s.Load(7, &pk.TransportProtocolNumber);
    s.Load(8, &pk.Hash);
    // The target can be a packet that existed before the load, so a pointer left in it has to be
    // cleared; the same goes for the tuple below.
    pk.Owner = nullptr;
    s.Load(10, &pk.EgressRoute);
    s.Load(11, &pk.GSOOptions);
    s.Load(12, &pk.snat_done_);
    s.Load(13, &pk.dnat_done_);
    s.Load(14, &pk.PktType);
    s.Load(15, &pk.NICID);
    s.Load(16, &pk.RXChecksumValidated);
    s.Load(17, &pk.NetworkPacketInfo);
    pk.tuple_ = nullptr;
  });
  // Once the bytes are rebuilt: the room, the headers and the payload must fit them, or the
  // packet's accessors would reach past its bytes.
  b.AfterLoad([](PacketBuffer& pk) {
    // The sum is taken in 64 bits because two large int values from a stream could overflow. With
    // 30 bytes and nothing consumed, a room of 30 passes and one of 31 is refused.
    const int64_t size = pk.buf_.Size();
    if (pk.reserved_ < 0 || pk.pushed_ < 0 || pk.pushed_ > pk.reserved_ || pk.consumed_ < 0 ||
        pk.reserved_ + static_cast<int64_t>(pk.consumed_) > size) {
      Refuse(fmt::format("packet of {} bytes with room {}, pushed {}, consumed {}", size,
                         pk.reserved_, pk.pushed_, pk.consumed_));
    }
    // This relies on the counts checked above. A header must lie between -pushed and consumed:
    // with 54 bytes consumed, a header at 14 of 40 bytes ends exactly at 54 and passes. A header
    // of length 0 passes with any offset.
    for (int i = 0; i < numHeaderType; i++) {
      const auto& h = pk.headers_[i];
      if (h.length < 0 ||
          (h.length > 0 &&
           (h.offset < -pk.pushed_ || static_cast<int64_t>(h.offset) + h.length > pk.consumed_))) {
        Refuse(fmt::format("{} at {} of {} bytes outside the packet's headers", HeaderTypeString(i),
                           h.offset, h.length));
      }
    }
  });
}

TAMS_STATE_DEFINE(PacketBufferList, b) {
  b.Name("pkg/tcpip/stack.PacketBufferList").Field("pbs", &PacketBufferList::pbs_);
  b.Load([](Source& s, PacketBufferList& l) {
    // References held by the old entries must be dropped before the load overwrites the pointers,
    // or they would leak.
    l.Reset();
    s.Load(0, &l.pbs_);
  });
  // The list holds a reference of its own to each packet.
  b.AfterLoad([](PacketBufferList& l) {
    // The first pass looks for null entries before any count is raised. A refusal can therefore
    // just clear the list, with nothing to undo and no entry left whose reference a later Reset
    // would wrongly drop.
    for (PacketBuffer* pk : l.pbs_) {
      if (pk == nullptr) {
        l.pbs_.clear();  // no reference was taken yet
        Refuse("packet list with an empty entry");
      }
    }
    // A packet listed twice gets two references, one per entry, which matches what Reset and
    // DecRef give back.
    for (PacketBuffer* pk : l.pbs_) pk->IncRef();
  });
}

namespace pkg::tcpip::stack {

void RegisterPacketBufferStateTypes() {
  // Concurrent first callers wait here until the registration has finished. A record newly defined
  // above also needs its line in the list below.
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterStateTypes();
    using pkg::state::Register;
    Register<AddressStateRefsState>();
    Register<PacketBuffer>();
    Register<headerInfoState>();
    Register<PacketData>();
    Register<PacketBufferList>();
    Register<PacketBufferRefsState>();
    Register<NetworkPacketInfo>();
    Register<GSOTypeRecord>();
    Register<GSO>();
    Register<routeInfoState>();
    Register<RouteInfo>();
  });
}

}  // namespace pkg::tcpip::stack
