// File: pkg/tcpip/transport/udp/protocol.h
//
// UDP as the stack knows it: the transport protocol object (endpoint factory, port parser,
// header parser, unknown-destination policy) and the flow forwarder that hands every datagram no
// endpoint takes to the program, which may turn it into a connected endpoint holding that
// datagram.
//
//   stack::Options o;
//   o.TransportProtocols = {udp::NewProtocol};
//   ...
//   auto fwd = udp::NewForwarder(s, [](udp::ForwarderRequest& r) {
//     waiter::Queue* wq = ...;                           // outlives the endpoint
//     auto ep = r.CreateEndpoint(wq);                    // bound to r.ID()'s local side,
//     ...                                                // connected to its remote side
//   });
//   s->SetTransportProtocolHandler(17, fwd->Handler());
//
// Contract:
// - The forwarder claims every datagram it is offered (the handler decides what happens) and
//   keeps no state between datagrams. The request's packet is valid only while the handler
//   runs; `CreateEndpoint` queues it in the new endpoint, which takes its own reference.
// - `HandleUnknownDestinationPacket` answers malformed for an invalid datagram (dropped) and
//   unhandled for a valid one (the IP layer sends port unreachable); never handled.
// - The protocol has no options: `Option` and `SetOption` give ErrUnknownProtocolOption.
//
// Thread safety: the protocol and the forwarder hold no mutable state. The handler runs on the
// delivering thread (the link's receive task) and must not block.
#ifndef TAMS_PKG_TCPIP_TRANSPORT_UDP_PROTOCOL_H_
#define TAMS_PKG_TCPIP_TRANSPORT_UDP_PROTOCOL_H_

#include <functional>
#include <memory>

#include "pkg/tcpip/endpoint.h"
#include "pkg/tcpip/stack/registration.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/transport/udp/endpoint.h"

namespace pkg::tcpip::transport::udp {

class protocol final : public stack::TransportProtocol {
 public:
  explicit protocol(stack::Stack* s) : stack_(s) {}

  TransportProtocolNumber Number() const override { return ProtocolNumber; }
  int MinimumPacketSize() const override { return kHeaderSize; }
  // Moves the 8-byte header into the transport header; false when fewer bytes are there.
  bool Parse(stack::PacketBuffer* pkt) override;
  Ports ParsePorts(std::span<const uint8_t> hdr) const override;
  stack::UnknownDestinationPacketDisposition HandleUnknownDestinationPacket(
      const stack::TransportEndpointID& id, stack::PacketBuffer* pkt) override;
  ErrorOr<std::shared_ptr<tcpip::Endpoint>> NewEndpoint(NetworkProtocolNumber net,
                                                        waiter::Queue* wq) override;
  ErrorOr<std::shared_ptr<tcpip::Endpoint>> NewRawEndpoint(NetworkProtocolNumber net,
                                                           waiter::Queue* wq) override;
  Error Option(GettableTransportProtocolOption&) override { return ErrUnknownProtocolOption; }
  Error SetOption(SettableTransportProtocolOption&) override { return ErrUnknownProtocolOption; }

 private:
  stack::Stack* const stack_;
};

// The factory to list in stack::Options::TransportProtocols.
std::shared_ptr<stack::TransportProtocol> NewProtocol(stack::Stack* s);

// One datagram of a flow that no endpoint holds.
class ForwarderRequest {
 public:
  ForwarderRequest(stack::Stack* s, const stack::TransportEndpointID& id, stack::PacketBuffer* pkt)
      : stack_(s), id_(id), pkt_(pkt) {}

  // Local = the datagram's destination, remote = its source.
  const stack::TransportEndpointID& ID() const { return id_; }
  // Valid only while the handler runs.
  stack::PacketBuffer* Packet() const { return pkt_; }

  // A CONNECTED endpoint registered under ID() that already holds this datagram. It reserves
  // no port. Errors: bind or connect errors (e.g. no route back to the sender) and
  // registration errors (ErrPortInUse when an endpoint took the four-tuple meanwhile).
  ErrorOr<std::shared_ptr<endpoint>> CreateEndpoint(waiter::Queue* wq);

 private:
  stack::Stack* const stack_;
  const stack::TransportEndpointID id_;
  stack::PacketBuffer* const pkt_;
};

class Forwarder {
 public:
  using HandlerFunc = std::function<void(ForwarderRequest&)>;
  Forwarder(stack::Stack* s, HandlerFunc handler) : stack_(s), handler_(std::move(handler)) {}

  // Offers one datagram to the handler; always true (the datagram counts as handled).
  bool HandlePacket(const stack::TransportEndpointID& id, stack::PacketBuffer* pkt);
  // HandlePacket as the stack's default handler for protocol 17. The forwarder must outlive
  // the handler's installation.
  stack::TransportHandler Handler();

 private:
  stack::Stack* const stack_;
  const HandlerFunc handler_;
};

std::unique_ptr<Forwarder> NewForwarder(stack::Stack* s, Forwarder::HandlerFunc handler);

}  // namespace pkg::tcpip::transport::udp

#endif  // TAMS_PKG_TCPIP_TRANSPORT_UDP_PROTOCOL_H_
