// File: pkg/tcpip/transport/raw/factory.h
//
// The raw-endpoint factory the stack is given at creation: unassociated raw endpoints (IPv4
// sends with the header included, no receive) and packet endpoints.
//
//   stack::Options o;
//   o.RawFactory = std::make_shared<raw::EndpointFactory>();
//   o.PacketEndpointWriteSupported = true;
//
// Thread safety: stateless.
#ifndef TAMS_PKG_TCPIP_TRANSPORT_RAW_FACTORY_H_
#define TAMS_PKG_TCPIP_TRANSPORT_RAW_FACTORY_H_

#include <memory>

#include "pkg/tcpip/stack/registration.h"

namespace pkg::tcpip::transport::raw {

class EndpointFactory final : public stack::RawFactory {
 public:
  ErrorOr<std::shared_ptr<tcpip::Endpoint>> NewUnassociatedEndpoint(stack::Stack* s,
                                                                    NetworkProtocolNumber net,
                                                                    TransportProtocolNumber trans,
                                                                    waiter::Queue* wq) override;
  ErrorOr<std::shared_ptr<tcpip::Endpoint>> NewPacketEndpoint(stack::Stack* s, bool cooked,
                                                              NetworkProtocolNumber proto,
                                                              waiter::Queue* wq) override;
};

}  // namespace pkg::tcpip::transport::raw

#endif  // TAMS_PKG_TCPIP_TRANSPORT_RAW_FACTORY_H_
