/*
 * Turns a datagram endpoint state into its upper-case name; the switch has no default, so a value
 * outside the enum reaches Fatal after it.
 */
#include "pkg/tcpip/transport/datagram.h"

#include "pkg/fatal/fatal.h"

namespace pkg::tcpip::transport {

std::string String(DatagramEndpointState s) {
  switch (s) {
    case DatagramEndpointState::kInitial:
      return "INITIAL";
    case DatagramEndpointState::kBound:
      return "BOUND";
    case DatagramEndpointState::kConnected:
      return "CONNECTED";
    case DatagramEndpointState::kClosed:
      return "CLOSED";
  }
  Fatal("unhandled DatagramEndpointState variant = %d", static_cast<int>(s));
}

}  // namespace pkg::tcpip::transport
