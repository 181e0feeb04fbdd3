/*
 * Supplies the text forms, the hash and the address check for the records and enumerations that
 * the stack's layers exchange. The check works on its own copy of the address and reads the
 * endpoint's protocol and local address without changing them. The enumeration functions have no
 * default case, so a new enumerator needs a case here or it ends in Fatal at run time.
 */
#include "pkg/tcpip/stack/registration.h"

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/header/ipv6.h"

namespace pkg::tcpip::stack {

std::string TransportEndpointID::String() const {
  return "{" + std::to_string(LocalPort) + " " + LocalAddress.String() + " " +
         std::to_string(RemotePort) + " " + RemoteAddress.String() + "}";
}

// Every segment looks its 4-tuple up in a table or two (the demuxer's, the SYN forwarder's), so
// the tuple is hashed in one keyed pass, the ports under the key too.
size_t TransportEndpointIDHash::operator()(const TransportEndpointID& id) const {
  // Local port 80 and remote port 5000 become 80 * 65536 + 5000 = 5247880, so swapped ports give a
  // different key. The cast comes before the shift because a port of 32768 or more would otherwise
  // reach the sign bit of an int.
  return HashAddressPair(id.LocalAddress, id.RemoteAddress,
                         static_cast<uint32_t>(id.LocalPort) << 16 | id.RemotePort);
}

TransportEndpointInfo::AddrNetProto TransportEndpointInfo::AddrNetProtoLocked(FullAddress addr,
                                                                              bool v6only) const {
  // An address of any other length, such as an empty one, keeps the endpoint's own protocol and
  // passes the checks below.
  NetworkProtocolNumber proto = NetProto;
  if (addr.addr.Len() == 4) {
    proto = header::IPv4ProtocolNumber;
  } else if (addr.addr.Len() == 16 && header::IsV4MappedAddress(addr.addr)) {
    proto = header::IPv4ProtocolNumber;
    auto b = addr.addr.AsSlice();
    addr.addr = AddrFrom4({b[12], b[13], b[14], b[15]});
    if (addr.addr == header::IPv4Any()) addr.addr = Address();
  } else if (addr.addr.Len() == 16) {
    // A plain IPv6 address is IPv6, so that an IPv4 endpoint refuses it.
    proto = header::IPv6ProtocolNumber;
  }
  const size_t local = ID.LocalAddress.Len();
  if (local == 4 && addr.addr.Len() == 16) return {{}, 0, ErrInvalidEndpointState};
  if (local == 16 && addr.addr.Len() == 4) return {{}, 0, ErrNetworkUnreachable};
  if (proto != NetProto) {
    if (proto == header::IPv4ProtocolNumber && NetProto == header::IPv6ProtocolNumber) {
      if (v6only) return {{}, 0, ErrHostUnreachable};
    } else {
      return {{}, 0, ErrInvalidEndpointState};
    }
  }
  return {addr, proto, kNoError};
}

std::string_view String(PrimaryEndpointBehavior v) {
  switch (v) {
    case PrimaryEndpointBehavior::CanBePrimaryEndpoint:
      return "CanBePrimaryEndpoint";
    case PrimaryEndpointBehavior::FirstPrimaryEndpoint:
      return "FirstPrimaryEndpoint";
    case PrimaryEndpointBehavior::NeverPrimaryEndpoint:
      return "NeverPrimaryEndpoint";
  }
  Fatal("unknown primary endpoint behavior: %d", static_cast<int>(v));
}

// The enumerators start at 1, so a zero value is fatal here.
std::string_view String(AddressAssignmentState v) {
  switch (v) {
    case AddressAssignmentState::Disabled:
      return "Disabled";
    case AddressAssignmentState::Tentative:
      return "Tentative";
    case AddressAssignmentState::Assigned:
      return "Assigned";
  }
  Fatal("unknown address assignment state: %d", static_cast<int>(v));
}

std::string_view String(AddressRemovalReason v) {
  switch (v) {
    case AddressRemovalReason::ManualAction:
      return "ManualAction";
    case AddressRemovalReason::InterfaceRemoved:
      return "InterfaceRemoved";
    case AddressRemovalReason::DADFailed:
      return "DADFailed";
    case AddressRemovalReason::Invalidated:
      return "Invalidated";
  }
  Fatal("unknown address removal reason: %d", static_cast<int>(v));
}

// PermanentExpired is not permanent despite its name; it is grouped with Temporary.
bool IsPermanent(AddressKind k) {
  switch (k) {
    case AddressKind::PermanentTentative:
    case AddressKind::Permanent:
      return true;
    case AddressKind::PermanentExpired:
    case AddressKind::Temporary:
      return false;
  }
  Fatal("unrecognized address kind = %d", static_cast<int>(k));
}

}  // namespace pkg::tcpip::stack
