// The router side of the IPv4 endpoint: forwarding of unicast packets that are not addressed to
// the stack, multicast forwarding along the protocol's route table, and the ICMP errors a router
// sends (time exceeded, network unreachable, fragmentation needed, parameter problem).
#include "pkg/tcpip/network/internal/multicast/forward.h"

#include <algorithm>

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/network/ipv4/ipv4.h"
#include "pkg/tcpip/stack/gso_segment.h"

namespace pkg::tcpip::network::ipv4 {

using internal::ip::ForwardingError;
using internal::multicast::InstalledRoute;
using stack::PacketBuffer;

namespace {

bool inPrefix(const Address& a, uint8_t b0, uint8_t b1, int bits) {
  if (a.Len() != 4) return false;
  const auto v = a.As4();
  if (bits == 8) return v[0] == b0;
  return v[0] == b0 && v[1] == b1;
}

// 0.0.0.0/8: addresses a host uses only while it learns its own.
bool isThisNetwork(const Address& a) { return inPrefix(a, 0, 0, 8); }
// 169.254.0.0/16.
bool isLinkLocalUnicast(const Address& a) { return inPrefix(a, 169, 254, 16); }
// 224.0.0.0/24.
bool isLinkLocalMulticast(const Address& a) {
  if (a.Len() != 4) return false;
  const auto v = a.As4();
  return v[0] == 224 && v[1] == 0 && v[2] == 0;
}

// Writes `o` over the option area of the header `h`, zero-filling the rest of it.
void writeOptions(header::IPv4 h, const processedOptions& o) {
  checkOptionsFit(h, o);
  std::span<uint8_t> area = h.Options();
  std::fill(area.begin(), area.end(), 0);
  std::copy(o.bytes.begin(), o.bytes.begin() + static_cast<long>(o.len), area.begin());
}

}  // namespace

// ---- Switches ------------------------------------------------------------------------------

bool endpoint::Forwarding() const { return forwarding_.load(std::memory_order_acquire) == 1; }

bool endpoint::SetForwarding(bool v) {
  mu_.Lock();
  const bool prev = forwarding_.exchange(v ? 1 : 0, std::memory_order_acq_rel) == 1;
  if (prev != v) {
    const Address group = header::IPv4AllRoutersGroup();
    if (v) {
      if (Error e = joinGroupLocked(group)) {
        Fatal("e.joinGroupLocked(%s): %s", group.String().c_str(), std::string(e.String()).c_str());
      }
    } else {
      // A group that was not joined is fine: leaving is all that is asked.
      (void)igmp_.genericMulticastProtocol.LeaveGroupLocked(group);
    }
  }
  mu_.Unlock();
  return prev;
}

bool endpoint::MulticastForwarding() const {
  return multicastForwarding_.load(std::memory_order_acquire) == 1;
}

bool endpoint::SetMulticastForwarding(bool v) {
  return multicastForwarding_.exchange(v ? 1 : 0, std::memory_order_acq_rel) == 1;
}

// ---- Unicast -------------------------------------------------------------------------------

ForwardingError endpoint::validateAddressesForForwarding(header::IPv4 h) {
  const Address src = h.SourceAddress();
  if (isThisNetwork(src)) return internal::ip::ErrInitializingSourceAddress;
  if (isLinkLocalUnicast(src)) return internal::ip::ErrLinkLocalSourceAddress;
  const Address dst = h.DestinationAddress();
  if (isLinkLocalUnicast(dst) || isLinkLocalMulticast(dst)) {
    return internal::ip::ErrLinkLocalDestinationAddress;
  }
  return {};
}

std::pair<ForwardingError, std::optional<processedOptions>> endpoint::updateOptionsForForwarding(
    PacketBuffer* pkt) {
  header::IPv4 h(pkt->NetworkHeader().Slice());
  if (h.HeaderLength() <= static_cast<int>(header::IPv4MinimumSize)) return {{}, std::nullopt};
  processedOptions o = processIPOptions(pkt, h.Options(), optionsUsage::optionUsageForward);
  if (o.problem) {
    if (o.problem->NeedICMP) {
      (void)protocol_->returnError({icmpReason::Kind::ParamProblem, o.problem->Pointer}, pkt,
                                   false);
    }
    return {internal::ip::ErrParameterProblem, std::nullopt};
  }
  checkOptionsFit(h, o);
  return {{}, o};
}

ForwardingError endpoint::forwardUnicastPacket(PacketBuffer* pkt) {
  header::IPv4 h(pkt->NetworkHeader().Slice());
  if (ForwardingError e = validateAddressesForForwarding(h)) return e;

  auto timeExceeded = [&] {
    (void)protocol_->returnError({icmpReason::Kind::TTLExceeded}, pkt, false);
    return internal::ip::ErrTTLExceeded;
  };
  if (h.TTL() == 0) return timeExceeded();

  auto [optErr, opts] = updateOptionsForForwarding(pkt);
  if (optErr) return optErr;

  const Address dst = h.DestinationAddress();
  if (std::shared_ptr<endpoint> ep = protocol_->findEndpointWithAddress(dst)) {
    // An address of another NIC of the stack: delivered there, without a hop.
    if (protocol_->stack()->IPTables().CheckForward(pkt, nic_->Name(), ep->nic()->Name())) {
      ep->handleValidatedPacket(pkt, nic_->Name());
    }
    return {};
  }

  // A packet that arrives with TTL 1 has no hop left: sending it on would put a TTL-0 packet on
  // the next link (RFC 1812 section 5.3.1), so it draws time exceeded like TTL 0 does.
  if (h.TTL() == 1) return timeExceeded();

  ErrorOr<std::shared_ptr<stack::Route>> found =
      protocol_->stack()->FindRoute(0, Address(), dst, ProtocolNumber, false);
  const Error err = found.err();
  if (err == ErrHostUnreachable || err == ErrNetworkUnreachable || (!err && !*found)) {
    (void)protocol_->returnError({icmpReason::Kind::NetworkUnreachable}, pkt, false);
    return internal::ip::ErrHostUnreachable;
  }
  if (err) return ForwardingError::Other(err);
  std::shared_ptr<stack::Route> route = std::move(*found);
  ForwardingError fe = forwardPacketWithRoute(route.get(), pkt, opts ? &*opts : nullptr, false);
  route->Release();
  return fe;
}

ForwardingError endpoint::forwardPacketWithRoute(stack::Route* r, PacketBuffer* pkt,
                                                 const processedOptions* opts, bool updateOptions) {
  std::shared_ptr<endpoint> out = protocol_->getEndpointForNIC(r->NICID());
  if (!out) return internal::ip::ErrUnknownOutputEndpoint;
  if (!protocol_->stack()->IPTables().CheckForward(pkt, nic_->Name(), out->nic()->Name())) {
    return {};
  }
  const uint8_t ttl = header::IPv4(pkt->NetworkHeader().Slice()).TTL();
  // Every caller has refused TTLs without a hop left; checked again here so that no path can
  // send a TTL-0 packet or wrap the TTL to 255.
  if (ttl <= 1) return internal::ip::ErrTTLExceeded;

  // One copy, or the segments a merged packet was made of.
  // A failed segment ends the packet: the rest are not sent, and every copy is dropped with
  // the vector.
  std::vector<stack::PacketRef> copies = stack::CopiesForForwarding(pkt, out->MaxHeaderLength());
  if (copies.empty()) return ForwardingError::Other(ErrMalformedHeader);
  Error err;
  for (size_t i = 0; i < copies.size() && !err; i++) {
    stack::PacketRef c = std::move(copies[i]);  // dropped once written
    header::IPv4 ch(c->NetworkHeader().Slice());
    if (updateOptions) {
      auto [optErr, newOpts] = out->updateOptionsForForwarding(c.get());
      if (optErr) return optErr;
      if (newOpts) writeOptions(ch, *newOpts);
    } else if (opts != nullptr) {
      writeOptions(ch, *opts);
    }
    ch.SetTTL(static_cast<uint8_t>(ttl - 1));
    ch.SetChecksum(0);
    ch.SetChecksum(static_cast<uint16_t>(~ch.CalculateChecksum()));
    err = out->writePacketPostRouting(r, c.get(), true);
  }
  if (!err) return {};
  if (err == ErrMessageTooLong) {
    // The next hop's MTU tells the source what fits (RFC 1191).
    const uint16_t mtu =
        static_cast<uint16_t>(std::min<uint32_t>(out->nic()->MTU(), kMaxTotalSize));
    (void)protocol_->returnError({.kind = icmpReason::Kind::FragmentationNeeded, .mtu = mtu}, pkt,
                                 false);
    return internal::ip::ErrMessageTooLong;
  }
  if (err == ErrNoBufferSpace) return internal::ip::ErrOutgoingDeviceNoBufferSpace;
  return ForwardingError::Other(err);
}

void endpoint::handleForwardingError(ForwardingError err) {
  // Every kind ends the forwarding of the packet, which is dropped; the ICMP error that belongs
  // to the kind was sent where it arose.
  internal::ip::CheckForwardingError(err);
}

// ---- Multicast -----------------------------------------------------------------------------

ForwardingError endpoint::forwardMulticastPacket(PacketBuffer* pkt) {
  header::IPv4 h(pkt->NetworkHeader().Slice());
  if (ForwardingError e = validateAddressesForForwarding(h)) return e;
  if (h.HeaderLength() > static_cast<int>(header::IPv4MinimumSize)) {
    processedOptions o = processIPOptions(pkt, h.Options(), optionsUsage::optionUsageVerify);
    if (o.problem) return internal::ip::ErrParameterProblem;
  }
  return internal::multicast::ForwardWithRouteTable(
      *protocol_, {h.SourceAddress(), h.DestinationAddress()}, pkt, nic_->ID(),
      [&](InstalledRoute* r) { return forwardValidatedMulticastPacket(pkt, r); });
}

ForwardingError endpoint::forwardValidatedMulticastPacket(PacketBuffer* pkt,
                                                          InstalledRoute* route) {
  header::IPv4 h(pkt->NetworkHeader().Slice());
  return internal::multicast::ForwardAlongRoute(
      *protocol_, protocol_->stack(), ProtocolNumber, route, pkt,
      {h.SourceAddress(), h.DestinationAddress()}, h.TTL(),
      [&](stack::Route* r) { return forwardPacketWithRoute(r, pkt, nullptr, true); });
}

// ---- Protocol: multicast routes ------------------------------------------------------------

ErrorOr<bool> protocol::EnableMulticastForwarding(
    std::shared_ptr<stack::MulticastForwardingEventDispatcher> disp) {
  mu_.Lock();
  ErrorOr<bool> res = false;
  if (multicastForwardingDisp_) {
    res = true;
  } else if (!disp) {
    res = ErrInvalidOptionValue;
  } else {
    multicastForwardingDisp_ = std::move(disp);
  }
  mu_.Unlock();
  return res;
}

void protocol::DisableMulticastForwarding() {
  mu_.Lock();
  multicastForwardingDisp_.reset();
  multicastRouteTable_.RemoveAllInstalledRoutes();
  mu_.Unlock();
}

bool protocol::multicastForwarding() {
  mu_.RLock();
  const bool on = multicastForwardingDisp_ != nullptr;
  mu_.RUnlock();
  return on;
}

void protocol::emitMulticastEvent(
    const std::function<void(stack::MulticastForwardingEventDispatcher*)>& fn) {
  mu_.RLock();
  if (multicastForwardingDisp_) fn(multicastForwardingDisp_.get());
  mu_.RUnlock();
}

Error protocol::validateUnicastSourceAndMulticastDestination(
    const stack::UnicastSourceAndMulticastDestination& key) {
  if (!isUnicastAddress(key.Source) || isLinkLocalUnicast(key.Source)) return ErrBadAddress;
  if (key.Destination.Len() != 4 || !header::IsV4MulticastAddress(key.Destination) ||
      isLinkLocalMulticast(key.Destination)) {
    return ErrBadAddress;
  }
  return {};
}

void protocol::forwardPendingMulticastPacket(PacketBuffer* pkt, InstalledRoute* route) {
  const stack::PacketRef held = stack::PacketRef::Adopt(pkt);  // the caller's reference
  if (std::shared_ptr<endpoint> ep = getEndpointForNIC(pkt->NICID)) {
    if (ep->MulticastForwarding()) {
      ep->handleForwardingError(ep->forwardValidatedMulticastPacket(pkt, route));
    }
  }
}

}  // namespace pkg::tcpip::network::ipv4
