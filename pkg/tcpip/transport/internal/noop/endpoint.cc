/*
 * Ties the option block to the endpoint as its handler, and turns any packet delivery into a fatal
 * exit that reports the packet's size, protocol and NIC.
 */
#include "pkg/tcpip/transport/internal/noop/endpoint.h"

#include "pkg/fatal/fatal.h"

namespace pkg::tcpip::transport::internal::noop {

endpoint::endpoint() { ops_.InitHandler(this, nullptr, nullptr, nullptr); }

void endpoint::HandlePacket(stack::PacketBuffer* pkt) {
  Fatal(
      "unreachable: noop.endpoint should never be registered, but got packet: {size: %d, "
      "NetworkProtocolNumber: %d, NICID: %d}",
      pkt->Size(), static_cast<int>(pkt->NetworkProtocolNumber), static_cast<int>(pkt->NICID));
}

std::shared_ptr<endpoint> New() { return std::make_shared<endpoint>(); }

}  // namespace pkg::tcpip::transport::internal::noop
