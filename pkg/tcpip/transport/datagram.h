// File: pkg/tcpip/transport/datagram.h
//
// The four states that every datagram endpoint (UDP, ICMP, raw) shares.
//
//   if (ep.State() == transport::DatagramEndpointState::kConnected) { ... }
//   std::string s = transport::String(state);   // "CONNECTED"
//
// Contract: `String` of a value outside 1..4 is a fatal fault (only a programming error makes
// one).
#ifndef TAMS_PKG_TCPIP_TRANSPORT_DATAGRAM_H_
#define TAMS_PKG_TCPIP_TRANSPORT_DATAGRAM_H_

#include <cstdint>
#include <string>

namespace pkg::tcpip::transport {

enum class DatagramEndpointState : uint8_t {
  kInitial = 1,    // neither bound nor connected
  kBound = 2,      // bound to a local address and/or NIC
  kConnected = 3,  // has a remote address and holds a connected route
  kClosed = 4,     // writing, binding, connecting and shutting down are refused
};

// "INITIAL", "BOUND", "CONNECTED", "CLOSED".
std::string String(DatagramEndpointState s);

}  // namespace pkg::tcpip::transport

#endif  // TAMS_PKG_TCPIP_TRANSPORT_DATAGRAM_H_
