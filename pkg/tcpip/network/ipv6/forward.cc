// The router side of the IPv6 endpoint: router mode, forwarding of unicast packets that are not
// addressed to the stack, multicast forwarding along the protocol's route table, and the ICMPv6
// errors a router sends (time exceeded, destination unreachable, packet too big, parameter
// problem).
#include "pkg/tcpip/network/internal/multicast/forward.h"

#include <algorithm>

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/header/ipv6.h"
#include "pkg/tcpip/network/ipv6/ipv6.h"
#include "pkg/tcpip/stack/gso_segment.h"

namespace pkg::tcpip::network::ipv6 {

using internal::ip::ForwardingError;
using internal::multicast::InstalledRoute;
using stack::PacketBuffer;

namespace {

// ff0s::2 for scope s.
Address allRouters(uint8_t scope) {
  std::array<uint8_t, 16> b{};
  b[0] = 0xff;
  b[1] = scope;
  b[15] = 2;
  return AddrFrom16(b);
}

// The groups a router joins, in order: interface-local, link-local and site-local all-routers.
std::array<Address, 3> allRoutersGroups() { return {allRouters(1), allRouters(2), allRouters(5)}; }

// Interface-local (scope 1) and link-local (scope 2) groups never leave their link.
bool isLinkScopedMulticast(const Address& a) {
  return header::IsV6MulticastAddress(a) && header::V6MulticastScope(a) <= 2;
}

}  // namespace

// ---- Switches ------------------------------------------------------------------------------

bool endpoint::Forwarding() const { return forwarding_.load(std::memory_order_acquire) == 1; }

bool endpoint::SetForwarding(bool v) {
  sync::MutexLock l(&mu_);
  const bool prev = forwarding_.exchange(v ? 1 : 0, std::memory_order_acq_rel) == 1;
  if (prev == v) return prev;
  for (const Address& g : allRoutersGroups()) {
    if (v) {
      if (Error e = joinGroupLocked(g)) {
        Fatal("e.joinGroupLocked(%s): %s", g.String().c_str(), std::string(e.String()).c_str());
      }
    } else if (Error e = leaveGroupLocked(g); e && e != ErrBadLocalAddress) {
      // Not joined is fine: leaving is all that is asked.
      Fatal("e.leaveGroupLocked(%s): %s", g.String().c_str(), std::string(e.String()).c_str());
    }
  }
  // A router stops soliciting routers; a host starts again.
  forwardingChangedLocked(v);
  return prev;
}

bool endpoint::MulticastForwarding() const {
  return multicastForwarding_.load(std::memory_order_acquire) == 1;
}

bool endpoint::SetMulticastForwarding(bool v) {
  return multicastForwarding_.exchange(v ? 1 : 0, std::memory_order_acq_rel) == 1;
}

// ---- Unicast -------------------------------------------------------------------------------

ForwardingError endpoint::validateAddressesForForwarding(const Address& src, const Address& dst) {
  if (src == header::IPv6Any()) return internal::ip::ErrInitializingSourceAddress;
  if (header::IsV6LinkLocalUnicastAddress(src)) return internal::ip::ErrLinkLocalSourceAddress;
  if (header::IsV6LinkLocalUnicastAddress(dst) || isLinkScopedMulticast(dst)) {
    return internal::ip::ErrLinkLocalDestinationAddress;
  }
  return {};
}

ForwardingError endpoint::forwardUnicastPacket(PacketBuffer* pkt) {
  header::IPv6 ip(pkt->NetworkHeader().Slice());
  const Address src = ip.SourceAddress();
  const Address dst = ip.DestinationAddress();
  if (ForwardingError e = validateAddressesForForwarding(src, dst)) return e;

  if (ip.HopLimit() <= 1) {
    (void)protocol_->returnError(icmpReason::Of(icmpReason::kHopLimitExceeded), pkt, false);
    return internal::ip::ErrTTLExceeded;
  }

  if (std::shared_ptr<endpoint> ep = protocol_->findEndpointWithAddress(dst)) {
    // An address of another NIC of the stack: delivered there, without a hop.
    if (protocol_->Stack()->IPTables().CheckForward(pkt, nic_->Name(), ep->nic()->Name())) {
      ep->handleValidatedPacket(pkt, nic_->Name());
    }
    return {};
  }

  if (processExtensionHeaders(pkt, true)) return internal::ip::ErrParameterProblem;

  ErrorOr<std::shared_ptr<stack::Route>> found =
      protocol_->Stack()->FindRoute(0, Address(), dst, ProtocolNumber, false);
  const Error err = found.err();
  if (err == ErrHostUnreachable || err == ErrNetworkUnreachable || (!err && !*found)) {
    (void)protocol_->returnError(icmpReason::Of(icmpReason::kNetUnreachable), pkt, false);
    return internal::ip::ErrHostUnreachable;
  }
  if (err) return ForwardingError::Other(err);
  std::shared_ptr<stack::Route> route = std::move(*found);
  ForwardingError fe = forwardPacketWithRoute(route.get(), pkt);
  route->Release();
  return fe;
}

ForwardingError endpoint::forwardPacketWithRoute(stack::Route* r, PacketBuffer* pkt) {
  std::shared_ptr<endpoint> out = protocol_->getEndpointForNIC(r->NICID());
  if (!out) return internal::ip::ErrUnknownOutputEndpoint;
  if (!protocol_->Stack()->IPTables().CheckForward(pkt, nic_->Name(), out->nic()->Name())) {
    return {};
  }
  const uint8_t hop = header::IPv6(pkt->NetworkHeader().Slice()).HopLimit();
  // Every caller has refused hop limits without a hop left; checked again here so that no path
  // can send a packet with hop limit 0 or wrap it to 255.
  if (hop <= 1) return internal::ip::ErrTTLExceeded;

  // One copy, or the segments a merged packet was made of.
  // A failed segment ends the packet: the rest are not sent, and every copy is dropped with
  // the vector.
  std::vector<stack::PacketRef> copies = stack::CopiesForForwarding(pkt, out->MaxHeaderLength());
  if (copies.empty()) return ForwardingError::Other(ErrMalformedHeader);
  Error err;
  for (size_t i = 0; i < copies.size() && !err; i++) {
    stack::PacketRef c = std::move(copies[i]);  // dropped once written
    header::IPv6(c->NetworkHeader().Slice()).SetHopLimit(static_cast<uint8_t>(hop - 1));
    err = out->writeHeaderedPacket(r, c.get(), c->TransportProtocolNumber, true);
  }
  if (!err) return {};
  if (err == ErrMessageTooLong) {
    // A router never fragments: the source learns the next link's MTU (RFC 8201).
    icmpReason reason = icmpReason::Of(icmpReason::kPacketTooBig);
    reason.mtu = out->nic()->MTU();
    (void)protocol_->returnError(reason, pkt, false);
    return internal::ip::ErrMessageTooLong;
  }
  if (err == ErrNoBufferSpace) return internal::ip::ErrOutgoingDeviceNoBufferSpace;
  return ForwardingError::Other(err);
}

void endpoint::handleForwardingError(ForwardingError err) {
  // Every kind ends the forwarding of the packet, which is dropped; the ICMPv6 error that
  // belongs to the kind was sent where it arose.
  internal::ip::CheckForwardingError(err);
}

// ---- Multicast -----------------------------------------------------------------------------

ForwardingError endpoint::forwardMulticastPacket(PacketBuffer* pkt) {
  header::IPv6 ip(pkt->NetworkHeader().Slice());
  const stack::UnicastSourceAndMulticastDestination key{ip.SourceAddress(),
                                                        ip.DestinationAddress()};
  if (ForwardingError e = validateAddressesForForwarding(key.Source, key.Destination)) return e;
  if (processExtensionHeaders(pkt, true)) return internal::ip::ErrParameterProblem;
  return internal::multicast::ForwardWithRouteTable(
      *protocol_, key, pkt, nic_->ID(),
      [&](InstalledRoute* r) { return forwardValidatedMulticastPacket(pkt, r); });
}

ForwardingError endpoint::forwardValidatedMulticastPacket(PacketBuffer* pkt,
                                                          InstalledRoute* route) {
  header::IPv6 ip(pkt->NetworkHeader().Slice());
  return internal::multicast::ForwardAlongRoute(
      *protocol_, protocol_->Stack(), ProtocolNumber, route, pkt,
      {ip.SourceAddress(), ip.DestinationAddress()}, ip.HopLimit(),
      [&](stack::Route* r) { return forwardPacketWithRoute(r, pkt); });
}

// ---- Protocol: multicast routes ------------------------------------------------------------

ErrorOr<bool> protocol::EnableMulticastForwarding(
    std::shared_ptr<stack::MulticastForwardingEventDispatcher> disp) {
  sync::MutexLock l(&mu_);
  if (multicastForwardingDisp_) return true;
  if (!disp) return ErrInvalidOptionValue;
  multicastForwardingDisp_ = std::move(disp);
  return false;
}

void protocol::DisableMulticastForwarding() {
  sync::MutexLock l(&mu_);
  multicastForwardingDisp_.reset();
  multicastRouteTable_.RemoveAllInstalledRoutes();
}

bool protocol::multicastForwarding() {
  sync::ReaderLock l(&mu_);
  return multicastForwardingDisp_ != nullptr;
}

void protocol::emitMulticastEvent(
    const std::function<void(stack::MulticastForwardingEventDispatcher*)>& fn) {
  sync::ReaderLock l(&mu_);
  if (multicastForwardingDisp_) fn(multicastForwardingDisp_.get());
}

Error protocol::validateUnicastSourceAndMulticastDestination(
    const stack::UnicastSourceAndMulticastDestination& key) {
  const Address& src = key.Source;
  const Address& dst = key.Destination;
  if (src.Len() != 16 || src == header::IPv6Any() || header::IsV6MulticastAddress(src) ||
      header::IsV6LinkLocalUnicastAddress(src)) {
    return ErrBadAddress;
  }
  if (dst.Len() != 16 || !header::IsV6MulticastAddress(dst) ||
      header::IsV6LinkLocalMulticastAddress(dst)) {
    return ErrBadAddress;
  }
  return kNoError;
}

void protocol::forwardPendingMulticastPacket(PacketBuffer* pkt, InstalledRoute* route) {
  const stack::PacketRef held = stack::PacketRef::Adopt(pkt);  // the caller's reference
  if (std::shared_ptr<endpoint> ep = getEndpointForNIC(pkt->NICID)) {
    if (ep->MulticastForwarding()) {
      ep->handleForwardingError(ep->forwardValidatedMulticastPacket(pkt, route));
    }
  }
}

}  // namespace pkg::tcpip::network::ipv6
