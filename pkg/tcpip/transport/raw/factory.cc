/*
 * Implements the stack's raw factory by forwarding to newEndpoint and packet::NewEndpoint, passing
 * a failure's error on and returning a success as a shared pointer to the base endpoint type. It
 * keeps no state between calls.
 */
#include "pkg/tcpip/transport/raw/factory.h"

#include "pkg/tcpip/transport/packet/endpoint.h"
#include "pkg/tcpip/transport/raw/endpoint.h"

namespace pkg::tcpip::transport::raw {

ErrorOr<std::shared_ptr<tcpip::Endpoint>> EndpointFactory::NewUnassociatedEndpoint(
    stack::Stack* s, NetworkProtocolNumber net, TransportProtocolNumber trans, waiter::Queue* wq) {
  auto ep = newEndpoint(s, net, trans, wq, /*associated=*/false);
  if (!ep) return std::unexpected(ep.error());
  return *ep;
}

ErrorOr<std::shared_ptr<tcpip::Endpoint>> EndpointFactory::NewPacketEndpoint(
    stack::Stack* s, bool cooked, NetworkProtocolNumber proto, waiter::Queue* wq) {
  auto ep = packet::NewEndpoint(s, cooked, proto, wq);
  if (!ep) return std::unexpected(ep.error());
  return *ep;
}

}  // namespace pkg::tcpip::transport::raw
