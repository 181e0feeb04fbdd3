/*
 * Connects UDP to the stack and turns unclaimed datagrams into endpoints. The protocol object
 * splits off the header, reads ports, builds endpoints and judges datagrams that found no
 * destination. Forwarder wraps such a datagram in a ForwarderRequest on the stack frame and passes
 * it to the program's handler. If the handler calls CreateEndpoint, the new endpoint is bound,
 * connected, registered and marked ready, in that order, before the datagram is queued in it.
 */
#include "pkg/tcpip/transport/udp/protocol.h"

#include <utility>

#include "pkg/tcpip/header/udp.h"
#include "pkg/tcpip/transport/raw/endpoint.h"

namespace pkg::tcpip::transport::udp {

namespace {

constexpr NetworkProtocolNumber kIPv4 = 0x0800;

}  // namespace
std::shared_ptr<stack::TransportProtocol> NewProtocol(stack::Stack* s) {
  return std::make_shared<protocol>(s);
}

bool protocol::Parse(stack::PacketBuffer* pkt) {
  auto [hdr, ok] = pkt->TransportHeader().Consume(kHeaderSize);
  (void)hdr;
  if (!ok) return false;
  // Set only once the header has been consumed, so a packet that is too short keeps its previous
  // protocol number.
  pkt->TransportProtocolNumber = ProtocolNumber;
  return true;
}

stack::TransportProtocol::Ports protocol::ParsePorts(std::span<const uint8_t> hdr) const {
  Ports p;
  // Both ports lie in the first four bytes, so the rest of the header need not be present; shorter
  // input gives default Ports.
  if (hdr.size() < 4) return p;
  // Network byte order: bytes 0x9C 0x40 give 0x9C40, port 40000.
  p.src = static_cast<uint16_t>(hdr[0] << 8 | hdr[1]);
  p.dst = static_cast<uint16_t>(hdr[2] << 8 | hdr[3]);
  return p;
}

stack::UnknownDestinationPacketDisposition protocol::HandleUnknownDestinationPacket(
    const stack::TransportEndpointID&, stack::PacketBuffer* pkt) {
  if (!TrimAndValidate(pkt))
    return stack::UnknownDestinationPacketDisposition::UnknownDestinationMalformed;
  return stack::UnknownDestinationPacketDisposition::UnknownDestinationUnreachable;
}

ErrorOr<std::shared_ptr<tcpip::Endpoint>> protocol::NewEndpoint(NetworkProtocolNumber net,
                                                                waiter::Queue* wq) {
  return newEndpoint(stack_, net, wq);
}

ErrorOr<std::shared_ptr<tcpip::Endpoint>> protocol::NewRawEndpoint(NetworkProtocolNumber net,
                                                                   waiter::Queue* wq) {
  return raw::newEndpoint(stack_, net, ProtocolNumber, wq, true);
}

// ---- Forwarder ----------------------------------------------------------------------------

std::unique_ptr<Forwarder> NewForwarder(stack::Stack* s, Forwarder::HandlerFunc handler) {
  return std::make_unique<Forwarder>(s, std::move(handler));
}

bool Forwarder::HandlePacket(const stack::TransportEndpointID& id, stack::PacketBuffer* pkt) {
  // Holds a reference across the handler call, since the request stores only a bare pointer.
  pkt->IncRef();
  ForwarderRequest req(stack_, id, pkt);
  handler_(req);
  pkt->DecRef();
  return true;
}

stack::TransportHandler Forwarder::Handler() {
  return [this](const stack::TransportEndpointID& id, stack::PacketBuffer* pkt) {
    return HandlePacket(id, pkt);
  };
}

ErrorOr<std::shared_ptr<endpoint>> ForwarderRequest::CreateEndpoint(waiter::Queue* wq) {
  const NetworkProtocolNumber net_proto = pkt_->NetworkProtocolNumber;
  auto nh = pkt_->NetworkHeader().Slice();
  // The address getters below read fixed header fields, so the slice must hold a minimal header
  // first: 20 bytes for IPv4, 40 for anything else, which is treated as IPv6.
  if (nh.size() < (net_proto == kIPv4 ? 20u : 40u)) return std::unexpected(ErrMalformedHeader);
  header::Network net =
      net_proto == kIPv4 ? header::Network::OfIPv4(nh) : header::Network::OfIPv6(nh);
  auto ep = newEndpoint(stack_, net_proto, wq);
  Error reg_err;
  {
    sync::MutexLock l(&ep->mu_);
    // Bound to the datagram's destination and connected to its source; no step: the flow's
    // port belongs to the remote destination, so nothing is reserved.
    auto no_bind_step = [](NetworkProtocolNumber, const Address&) { return kNoError; };
    if (Error e = ep->net_.BindAndThen(
            FullAddress{pkt_->NICID, net.DestinationAddress(), id_.LocalPort, {}}, no_bind_step)) {
      return std::unexpected(e);
    }
    auto no_connect_step = [](NetworkProtocolNumber, const stack::TransportEndpointID&,
                              const stack::TransportEndpointID&) { return kNoError; };
    if (Error e = ep->net_.ConnectAndThen(
            FullAddress{pkt_->NICID, net.SourceAddress(), id_.RemotePort, {}}, no_connect_step)) {
      return std::unexpected(e);
    }
    // Registers the exact four-tuple for this packet's network protocol only. The result is kept
    // rather than returned here, so that Close further down runs after mu_ has been released.
    reg_err = stack_->RegisterTransportEndpoint({net_proto}, ProtocolNumber, id_, ep,
                                                ep->portFlags_, ep->ops_.GetBindToDevice());
    if (!reg_err) {
      ep->localPort_ = id_.LocalPort;
      ep->remotePort_ = id_.RemotePort;
      ep->effectiveNetProtos_ = {net_proto};
      ep->boundPortFlags_ = ep->portFlags_;
      {
        // Readiness is raised before the datagram is handed over, and this inner scope drops
        // rcv_mu_ before HandlePacket runs; mu_ stays held throughout.
        sync::MutexLock rl(&ep->rcv_mu_);
        ep->rcvReady_ = true;
      }
      // Queued like any later datagram of the flow (validated, with its own reference).
      ep->HandlePacket(id_, pkt_);
    }
  }
  if (reg_err) {
    ep->Close();
    return std::unexpected(reg_err);
  }
  return ep;
}

}  // namespace pkg::tcpip::transport::udp
