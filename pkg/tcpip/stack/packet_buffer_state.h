// File: pkg/tcpip/stack/packet_buffer_state.h
//
// Saved-state records (pkg/state) of packets: "pkg/tcpip/stack.PacketBuffer" with its counter
// ("packetBufferRefs"), its header
// offsets ("headerInfo"), its segmentation options ("GSO"), its egress route ("RouteInfo",
// "routeInfo") and "NetworkPacketInfo", and "pkg/tcpip/stack.PacketBufferList".
//
//   pkg::tcpip::stack::RegisterPacketBufferStateTypes();   // once, at start-up
//   PacketBufferList list = ...;
//   base::Status s = pkg::state::Save(out, list);
//   PacketBufferList back;
//   pkg::state::Arena arena;
//   s = pkg::state::Load(out, &back, &arena);   // back holds a reference to each packet
//
// What is saved: the packet's bytes (room, headers and payload), the room and header offsets,
// and every metadata field. Not saved: the release action, the owner (an endpoint) and the
// connection-tracking tuple (a loaded packet is untracked and has no owner). The reference
// count is saved, but a loaded packet holds only the references of its loader: one for the
// root, one for each list it was loaded into (packets a load makes belong to its arena, which
// releases its own reference when it goes).
//
// "PacketData" saves the packet it is a view of ("pk"); it owns no reference and is only loaded
// into an existing object (it has no default state).
//
// A load refuses packets whose offsets do not fit their bytes and unknown segmentation types.
#ifndef TAMS_PKG_TCPIP_STACK_PACKET_BUFFER_STATE_H_
#define TAMS_PKG_TCPIP_STACK_PACKET_BUFFER_STATE_H_

#include "pkg/buffer/buffer_state.h"
#include "pkg/state/record.h"
#include "pkg/tcpip/stack/packet_buffer.h"
#include "pkg/tcpip/tcpip_state.h"

namespace pkg::tcpip::stack {

// The saved form of a counted object's counter: "pkg/tcpip/stack.packetBufferRefs" of a packet;
// "pkg/tcpip/stack.addressStateRefs" names the counter of an address-table entry in the
// registry (address tables themselves are not saved). A load checks a packet's count and keeps
// its own references (see above); it enters nothing for leak checking, which does not track
// packets.
struct PacketBufferRefsState {
  int64_t refCount = 0;
};
struct AddressStateRefsState {
  int64_t refCount = 0;
};

// "pkg/tcpip/stack.GSOType": the name of the segmentation kind, which is saved as its number
// wherever it is a field (GSO's "Type"); the record has no field.
struct GSOTypeRecord {};

}  // namespace pkg::tcpip::stack

TAMS_STATE_DECLARE(pkg::tcpip::stack::PacketBufferRefsState);
TAMS_STATE_DECLARE(pkg::tcpip::stack::AddressStateRefsState);
TAMS_STATE_DECLARE(pkg::tcpip::stack::GSOTypeRecord);
TAMS_STATE_DECLARE(pkg::tcpip::stack::PacketData);
TAMS_STATE_DECLARE(pkg::tcpip::stack::GSO);
TAMS_STATE_DECLARE(pkg::tcpip::stack::RouteInfo);
TAMS_STATE_DECLARE(pkg::tcpip::stack::NetworkPacketInfo);
TAMS_STATE_DECLARE(pkg::tcpip::stack::PacketBuffer);
TAMS_STATE_DECLARE(pkg::tcpip::stack::PacketBufferList);

namespace pkg::tcpip::stack {

// Enters the records above (and those of pkg/tcpip and pkg/buffer); idempotent.
void RegisterPacketBufferStateTypes();

}  // namespace pkg::tcpip::stack

#endif  // TAMS_PKG_TCPIP_STACK_PACKET_BUFFER_STATE_H_
