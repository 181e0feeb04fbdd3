#include "pkg/tcpip/stack/registration.h"

#include "pkg/fatal/fatal.h"

namespace pkg::tcpip::stack {

std::string TransportEndpointID::String() const {
  return "{" + std::to_string(LocalPort) + " " + LocalAddress.String() + " " +
         std::to_string(RemotePort) + " " + RemoteAddress.String() + "}";
}

size_t TransportEndpointIDHash::operator()(const TransportEndpointID& id) const {
  size_t h = std::hash<Address>()(id.LocalAddress);
  h = h * 31 + std::hash<Address>()(id.RemoteAddress);
  return h ^ (static_cast<size_t>(id.LocalPort) << 16 | id.RemotePort);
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
