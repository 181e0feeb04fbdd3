// File: pkg/tcpip/tcpip_state.h
//
// Saved-state records (pkg/state) of the value types of pkg/tcpip: addresses, times and the
// clock, counters and the records of socket options and control messages. Including this header
// lets these types be fields of other saved types; `RegisterStateTypes` enters them into the
// registry so that a load can find them by name.
//
//   pkg::tcpip::RegisterStateTypes();                   // once, at start-up
//   std::vector<uint8_t> bytes;
//   base::Status s = pkg::state::Save(bytes, full_address);
//
// What is saved: every field of each type except those below, under the names "pkg/tcpip.X".
// - `LinkAddress` is saved as a plain string (its bytes).
// - `AddressMask` saves its bytes as one string ("mask").
// - The standard clock saves its current monotonic reading; after a load it continues from that
//   reading (its base time is the moment of the load). Saving leaves the clock unchanged.
// - `ReceivableControlMessages` saves its timestamp as nanoseconds since the Unix epoch; its
//   socket error is saved as the error queue entry it points to (or none).
// - `SocketOptions` saves its options, its error queue (the errors in order, linked by their
//   queue links) and its linger option, read under its locks. Its handler, stack handler and
//   limit functions belong to its owner and are not saved ("handler" stays empty): a load keeps
//   those the object holds, so the owner calls InitHandler as for a new object. A load
//   replaces the queue with copies of the loaded errors (payloads shared with them).
// - A socket error saves its queue links ("sockErrorEntry"); one on no queue has none.
// Loading refuses (with an error, never a fault) addresses and masks of impossible lengths,
// negative buffer sizes, and error queues whose links do not run from head to tail.
#ifndef TAMS_PKG_TCPIP_TCPIP_STATE_H_
#define TAMS_PKG_TCPIP_TCPIP_STATE_H_

#include <string>
#include <type_traits>

#include "pkg/state/record.h"
#include "pkg/tcpip/address.h"
#include "pkg/tcpip/clock.h"
#include "pkg/tcpip/endpoint.h"
#include "pkg/tcpip/stats.h"

// A link address is its bytes: a string in memory and on the wire.
template <>
struct pkg::state::TypeOfImpl<pkg::tcpip::LinkAddress> {
  static_assert(std::is_standard_layout_v<pkg::tcpip::LinkAddress> &&
                sizeof(pkg::tcpip::LinkAddress) == sizeof(std::string));
  static const TypeInfo& Get() { return TypeOf<std::string>(); }
};

namespace pkg::tcpip {

// The record of one error kind: "pkg/tcpip.ErrTimeout" and so on, with no field. An error is
// saved as its kind's number where it is a field (a socket error); these records name the kinds
// in the registry.
template <ErrorKind K>
struct ErrorRecord {};
// "ErrTimeout" for ErrorKind::ErrTimeout; "" for none.
const char* ErrorKindName(ErrorKind k);

// The saved form of a local error's cause ("pkg/tcpip.LocalSockError"): its info.
struct LocalSockErrorState {
  uint32_t info = 0;
};

// The saved form of an error queue ("pkg/tcpip.sockErrorList"): its oldest and newest error;
// the errors between are reached through their links ("pkg/tcpip.sockErrorEntry").
struct SockErrorListState {
  SockError* head = nullptr;
  SockError* tail = nullptr;
};

}  // namespace pkg::tcpip

template <pkg::tcpip::ErrorKind K>
struct pkg::state::TypeOfImpl<pkg::tcpip::ErrorRecord<K>> {
  static const TypeInfo& Get() {
    static const TypeInfo info = MakeRecord<pkg::tcpip::ErrorRecord<K>>(&Describe);
    return info;
  }
  static void Describe(RecordBuilder<pkg::tcpip::ErrorRecord<K>>& b) {
    b.Name(std::string("pkg/tcpip.") + pkg::tcpip::ErrorKindName(K));
  }
};

TAMS_STATE_DECLARE(pkg::tcpip::Address);
TAMS_STATE_DECLARE(pkg::tcpip::AddressMask);
TAMS_STATE_DECLARE(pkg::tcpip::FullAddress);
TAMS_STATE_DECLARE(pkg::tcpip::AddressWithPrefix);
TAMS_STATE_DECLARE(pkg::tcpip::MonotonicTime);
TAMS_STATE_DECLARE(pkg::tcpip::StdClock);
TAMS_STATE_DECLARE(pkg::tcpip::StatCounter);
TAMS_STATE_DECLARE(decltype(pkg::tcpip::TransportEndpointStats::ReceiveErrors));
TAMS_STATE_DECLARE(decltype(pkg::tcpip::TransportEndpointStats::ReadErrors));
TAMS_STATE_DECLARE(decltype(pkg::tcpip::TransportEndpointStats::SendErrors));
TAMS_STATE_DECLARE(decltype(pkg::tcpip::TransportEndpointStats::WriteErrors));
TAMS_STATE_DECLARE(pkg::tcpip::TransportEndpointStats);
TAMS_STATE_DECLARE(pkg::tcpip::LingerOption);
TAMS_STATE_DECLARE(pkg::tcpip::IPPacketInfo);
TAMS_STATE_DECLARE(pkg::tcpip::IPv6PacketInfo);
TAMS_STATE_DECLARE(pkg::tcpip::LinkPacketInfo);
TAMS_STATE_DECLARE(pkg::tcpip::ICMPv6Filter);
TAMS_STATE_DECLARE(pkg::tcpip::SockErrorCause);
TAMS_STATE_DECLARE(pkg::tcpip::LocalSockErrorState);
TAMS_STATE_DECLARE(pkg::tcpip::SockErrorLinks);
TAMS_STATE_DECLARE(pkg::tcpip::SockErrorListState);
TAMS_STATE_DECLARE(pkg::tcpip::SockError);
TAMS_STATE_DECLARE(pkg::tcpip::SocketOptions);
TAMS_STATE_DECLARE(pkg::tcpip::SendableControlMessages);
TAMS_STATE_DECLARE(pkg::tcpip::ReceivableControlMessages);

namespace pkg::tcpip {

// Enters the records of this package (and of pkg/buffer) into the registry; idempotent.
void RegisterStateTypes();

}  // namespace pkg::tcpip

#endif  // TAMS_PKG_TCPIP_TCPIP_STATE_H_
