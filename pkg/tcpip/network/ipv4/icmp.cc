// ICMPv4: received messages, errors handed to transport endpoints, the echo policy, and the
// errors this endpoint sends.
#include "pkg/tcpip/header/icmp.h"

#include <algorithm>

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/parse/parse.h"
#include "pkg/tcpip/network/ipv4/ipv4.h"
#include "pkg/tcpip/network/ipv4/sockerr.h"

namespace pkg::tcpip::network::ipv4 {

using stack::PacketBuffer;

namespace {

// Handles ICMPv4 in both directions for an IPv4 endpoint. Received messages enter through
// handleICMP, which checks length, checksum and options, then passes echo replies to the transport
// dispatcher, unreachable messages to handleControl and echo requests to handleEchoRequest. Errors
// about packets that could not be handled are built in returnError, which takes type, code and
// extra field from an icmpReason and asks allowICMPReply before building one. The protocol's mu_
// guards the endpoint map and the rate-limit table and is not held while a packet is sent. A route
// that has been found must be released on every path out.
bool isInformational(uint8_t type) {
  switch (type) {
    case 0:
    case 8:
    case 13:
    case 14:
    case 15:
    case 16:
      return true;
    // Unknown types count as errors, so returnError stays silent about them rather than risk
    // answering one error with another.
    default:
      return false;
  }
}

}  // namespace

// A kind without a case here goes out as destination unreachable, so a new kind that belongs to
// another type needs a case here as well as in Code().
uint8_t icmpReason::Type() const {
  switch (kind) {
    case Kind::TTLExceeded:
    case Kind::ReassemblyTimeout:
      return header::ICMPv4TimeExceeded;
    case Kind::ParamProblem:
      return header::ICMPv4ParamProblem;
    default:
      return header::ICMPv4DstUnreachable;
  }
}

// The code means something only together with Type(): 0 is returned for an unreachable network, an
// expired TTL and a parameter problem alike.
uint8_t icmpReason::Code() const {
  switch (kind) {
    case Kind::NetworkUnreachable:
      return 0;
    case Kind::HostUnreachable:
      return 1;
    case Kind::ProtoUnreachable:
      return 2;
    case Kind::PortUnreachable:
      return 3;
    case Kind::FragmentationNeeded:
      return 4;
    case Kind::NetworkProhibited:
      return 9;
    case Kind::HostProhibited:
      return 10;
    case Kind::AdministrativelyProhibited:
      return 13;
    case Kind::TTLExceeded:
      return 0;
    case Kind::ReassemblyTimeout:
      return 1;
    case Kind::ParamProblem:
      return 0;
  }
  return 0;
}

void endpoint::handleICMP(PacketBuffer* pkt) {
  std::span<uint8_t> th = pkt->TransportHeader().Slice();
  // The fixed header must be complete before the accessors and the reads of th[6] and th[7] below.
  if (th.size() < header::ICMPv4MinimumSize) return;
  header::ICMPv4 icmp(th);
  // A message with a bad checksum is dropped, echo requests included: a damaged request is not
  // relayed to the ping proxy either.
  if (checksum::Checksum(th, pkt->Data().Checksum()) != 0xffff) return;

  header::IPv4 h(pkt->NetworkHeader().Slice());
  processedOptions newOptions;
  // A header of the minimum size has no options; newOptions then stays empty and an echo reply
  // gets a plain 20-byte header.
  if (h.HeaderLength() > static_cast<int>(header::IPv4MinimumSize)) {
    // Echo requests have their own usage because the processed options are copied into the reply.
    const optionsUsage usage = icmp.Type() == header::ICMPv4Echo ? optionsUsage::optionUsageEcho
                                                                 : optionsUsage::optionUsageReceive;
    newOptions = processIPOptions(pkt, h.Options(), usage);
    if (newOptions.problem) {
      // The message is dropped on any option problem; NeedICMP decides only whether the sender is
      // told.
      if (newOptions.problem->NeedICMP) {
        (void)protocol_->returnError({icmpReason::Kind::ParamProblem, newOptions.problem->Pointer},
                                     pkt, true);
      }
      return;
    }
    checkOptionsFit(h, newOptions);
  }

  switch (icmp.Type()) {
    case header::ICMPv4EchoReply:
      (void)dispatcher_->DeliverTransportPacket(header::ICMPv4ProtocolNumber, pkt);
      return;
    case header::ICMPv4DstUnreachable: {
      const uint8_t code = icmp.Code();
      // Several codes share one socket error, for example 0, 6, 9 and 11 all report an unreachable
      // network. Codes without a case are dropped.
      switch (code) {
        case 0:
        case 6:
        case 9:
        case 11:
          handleControl(icmpv4DestinationNetUnreachableSockError{}, pkt);
          return;
        case 1:
        case 10:
        case 12:
        case 13:
        case 14:
        case 15:
          handleControl(icmpv4DestinationHostUnreachableSockError{}, pkt);
          return;
        case 2:
          handleControl(icmpv4DestinationProtoUnreachableSockError{}, pkt);
          return;
        case 3:
          handleControl(icmpv4DestinationPortUnreachableSockError{}, pkt);
          return;
        case 4: {
          // The next-hop MTU is big-endian in bytes 6 and 7. The endpoint gets it less the 20-byte
          // IP header: 0x05 0xdc is 1500 and becomes 1480. Values under kMinIPv4MTU become 0,
          // which also keeps the subtraction from wrapping to a huge unsigned number.
          const uint16_t nextHop = static_cast<uint16_t>(th[6] << 8 | th[7]);
          const uint32_t mtu = nextHop < kMinIPv4MTU ? 0 : nextHop - header::IPv4MinimumSize;
          handleControl(icmpv4FragmentationNeededSockError(mtu), pkt);
          return;
        }
        case 5:
          handleControl(icmpv4SourceRouteFailedSockError{}, pkt);
          return;
        case 7:
          handleControl(icmpv4DestinationHostUnknownSockError{}, pkt);
          return;
        case 8:
          handleControl(icmpv4SourceHostIsolatedSockError{}, pkt);
          return;
        default:
          return;
      }
    }
    case header::ICMPv4Echo:
      handleEchoRequest(pkt, newOptions);
      return;
    default:
      return;
  }
}

// Builds the reply as a separate packet, leaving the request's bytes unchanged. If KAddrHost4 does
// not hold a 4-byte address, no request is answered here.
void endpoint::handleEchoRequest(PacketBuffer* pkt, const processedOptions& newOptions) {
  header::IPv4 h(pkt->NetworkHeader().Slice());
  const Address dst = h.DestinationAddress();
  // The stack answers requests to the host NAT address itself and hands every other request to
  // the transport layer, where the ping proxy takes it up. A request the stack answers is not
  // handed over as well: the proxy would send it on to the host's network, and the guest would
  // get a second answer.
  if (KAddrHost4.Len() != 4 || dst != KAddrHost4) {
    (void)dispatcher_->DeliverTransportPacket(header::ICMPv4ProtocolNumber, pkt);
    // The reply gate never lets an echo reply through for other destinations.
    (void)protocol_->allowICMPReply(header::ICMPv4EchoReply, 0);
    return;
  }

  const bool broadcast = pkt->NetworkPacketInfo.LocalAddressBroadcast;
  // The ICMP message, header and data, to build the reply from.
  std::vector<uint8_t> msg;
  std::span<uint8_t> th = pkt->TransportHeader().Slice();
  msg.reserve(th.size() + static_cast<size_t>(pkt->Data().Size()));
  msg.insert(msg.end(), th.begin(), th.end());
  for (auto v : pkt->Data().AsRange().ToSlice()) msg.push_back(v);

  // A reply may not have a broadcast or multicast source, so for those the address is left empty
  // for FindRoute to choose; otherwise the reply comes from the address that was pinged.
  const Address local = (broadcast || header::IsV4MulticastAddress(dst)) ? Address() : dst;
  ErrorOr<std::shared_ptr<stack::Route>> found =
      protocol_->stack()->FindRoute(nic_->ID(), local, h.SourceAddress(), ProtocolNumber, false);
  if (!found || !*found) return;
  std::shared_ptr<stack::Route> route = std::move(*found);
  // The route may leave by another NIC than the one the request came in on, so the reply uses that
  // NIC's endpoint, TTL and header room.
  std::shared_ptr<endpoint> out = protocol_->getEndpointForNIC(route->NICID());
  if (!out) {
    route->Release();
    return;
  }

  // The header length field counts four-byte words, so newOptions.len must be a multiple of four:
  // 12 option bytes give 32, stored as 8.
  const size_t hl = header::IPv4MinimumSize + newOptions.len;
  std::vector<uint8_t> bytes(hl + msg.size());
  std::span<uint8_t> nh = pkt->NetworkHeader().Slice();
  // Only the fixed part is copied, which carries over fields such as the protocol and the
  // identification. The options come from newOptions, not from the request's raw bytes.
  std::copy(nh.begin(), nh.begin() + header::IPv4MinimumSize, bytes.begin());
  std::copy(newOptions.bytes.begin(), newOptions.bytes.begin() + static_cast<long>(newOptions.len),
            bytes.begin() + header::IPv4MinimumSize);
  header::IPv4 rh(std::span<uint8_t>(bytes).first(hl));
  rh.SetHeaderLength(static_cast<int>(hl));
  rh.SetSourceAddress(route->LocalAddress());
  rh.SetDestinationAddress(route->RemoteAddress());
  rh.SetTTL(out->DefaultTTL());
  rh.SetTotalLength(static_cast<uint16_t>(bytes.size()));
  // The checksum covers its own field, so it is zeroed first, and it is computed after the last
  // change to the header.
  rh.SetChecksum(0);
  rh.SetChecksum(static_cast<uint16_t>(~rh.CalculateChecksum()));
  std::copy(msg.begin(), msg.end(), bytes.begin() + static_cast<long>(hl));
  header::ICMPv4 ri(std::span<uint8_t>(bytes).subspan(hl));
  ri.SetType(header::ICMPv4EchoReply);
  ri.SetChecksum(0);
  ri.SetChecksum(
      static_cast<uint16_t>(~checksum::Checksum(std::span<uint8_t>(bytes).subspan(hl), 0)));

  const stack::PacketRef reply = stack::PacketRef::Adopt(
      stack::NewPacketBuffer({.ReserveHeaderBytes = out->MaxHeaderLength(),
                              .Payload = buffer::Buffer::MakeWithData(bytes)}));
  // These bytes were built just above, so a parse failure can only be a programming error.
  if (!header::parse::IPv4(reply.get())) Fatal("expected to parse IPv4 header we just created");
  if (!header::parse::ICMPv4(reply.get())) {
    Fatal("expected to parse ICMPv4 header we just created");
  }
  (void)out->writeHeaderedPacket(route.get(), reply.get());
  route->Release();
}

// Expects the packet's data to start at the IPv4 header of the packet the error is about, and
// consumes that header. Quotes that are too short or not from this host are ignored.
void endpoint::handleControl(const stack::TransportError& err, PacketBuffer* pkt) {
  auto [hb, ok] = pkt->Data().PullUp(header::IPv4MinimumSize);
  if (!ok) return;
  header::IPv4 qh(hb);
  // Everything needed is read out before TrimFront below removes the bytes that qh looks at.
  const Address src = qh.SourceAddress();
  const Address dst = qh.DestinationAddress();
  const int hl = qh.HeaderLength();
  const uint8_t proto = qh.Protocol();
  const uint16_t fragOffset = qh.FragmentOffset();
  // The quoted packet must be one this host sent, so its source has to be a local address.
  if (!checkLocalAddress(src)) return;
  if (hl < static_cast<int>(header::IPv4MinimumSize) || pkt->Data().Size() < hl) return;
  // Only the first fragment carries the transport header, whose ports identify the endpoint.
  if (fragOffset != 0) return;
  pkt->Data().TrimFront(hl);
  dispatcher_->DeliverTransportError(src, dst, ProtocolNumber, proto, err, pkt);
}

// For a forwarded packet the original sender gets an ICMP host unreachable; for the stack's own
// packet the local endpoint gets the matching socket error directly.
void endpoint::HandleLinkResolutionFailure(PacketBuffer* pkt) {
  if (pkt->NetworkPacketInfo.IsForwardedPacket) {
    (void)protocol_->returnError({icmpReason::Kind::HostUnreachable}, pkt, false);
    return;
  }
  // Flattening the packet puts its IPv4 header at the front of the data, the same layout as a
  // packet quoted in an ICMP error, which handleControl relies on.
  const stack::PacketRef c =
      stack::PacketRef::Adopt(stack::NewPacketBuffer({.Payload = pkt->ToBuffer()}));
  c->NICID = nic_->ID();
  c->NetworkProtocolNumber = ProtocolNumber;
  handleControl(icmpv4DestinationHostUnreachableSockError{}, c.get());
}

bool protocol::allowICMPReply(uint8_t type, uint8_t code) {
  // Fragmentation needed bypasses the limiter, since path MTU discovery stalls when these messages
  // are lost.
  if (type == header::ICMPv4DstUnreachable && code == 4) return true;
  if (type == header::ICMPv4EchoReply) return false;
  mu_.RLock();
  const bool limited = icmpRateLimitedTypes_[type];
  mu_.RUnlock();
  // Types not marked as limited skip AllowICMPMessage and so use up none of its allowance.
  return !limited || stack_->AllowICMPMessage();
}

// An empty Error means either sent or deliberately suppressed; callers cannot tell which. With
// deliveredLocally the error's source is the address the packet was sent to, otherwise FindRoute
// chooses it.
Error protocol::returnError(icmpReason reason, PacketBuffer* pkt, bool deliveredLocally) {
  std::span<uint8_t> nh = pkt->NetworkHeader().Slice();
  if (nh.size() < header::IPv4MinimumSize) return {};
  header::IPv4 h(nh);
  const Address src = h.SourceAddress();
  const Address dst = h.DestinationAddress();
  if (pkt->NetworkPacketInfo.LocalAddressBroadcast || header::IsV4MulticastAddress(dst)) return {};
  // An unspecified source leaves nobody to send the error to.
  if (src == header::IPv4Any()) return {};

  ErrorOr<std::shared_ptr<stack::Route>> found =
      stack_->FindRoute(pkt->NICID, deliveredLocally ? dst : Address(), src, ProtocolNumber, false);
  if (!found) return found.error();
  std::shared_ptr<stack::Route> route = std::move(*found);
  if (!route) return ErrHostUnreachable;
  // The shared_ptr copy keeps the endpoint alive after unlocking. The lock must be dropped here
  // because allowICMPReply takes mu_ again.
  mu_.Lock();
  auto it = eps_.find(route->NICID());
  std::shared_ptr<endpoint> out = it == eps_.end() ? nullptr : it->second;
  mu_.Unlock();
  if (!out) {
    route->Release();
    return ErrNotConnected;
  }

  std::span<uint8_t> th = pkt->TransportHeader().Slice();
  if (h.Protocol() == header::ICMPv4ProtocolNumber) {
    // Errors are never sent about ICMP errors (nor about messages too short to tell).
    if (th.size() < header::ICMPv4MinimumSize || !isInformational(th[0])) {
      route->Release();
      return {};
    }
  }
  const uint8_t type = reason.Type();
  const uint8_t code = reason.Code();
  if (!allowICMPReply(type, code)) {
    route->Release();
    return {};
  }
  // Space for the quote after the ICMP header. With an endpoint MTU of 1480 and a size limit of
  // 576 it would be min(1480, 556) - 8 = 548.
  const int room = static_cast<int>(std::min<uint32_t>(
                       out->MTU(), kICMPErrorMaxSize - header::IPv4MinimumSize)) -
                   static_cast<int>(header::ICMPv4MinimumSize);
  // A useful quote needs the whole IP header and at least 8 bytes after it, enough for the ports.
  if (room < static_cast<int>(nh.size() + header::ICMPv4MinimumSize)) {
    route->Release();
    return {};
  }
  // The offending packet from its IPv4 header on, cut to the room.
  std::vector<uint8_t> quoted(nh.begin(), nh.end());
  quoted.insert(quoted.end(), th.begin(), th.end());
  if (static_cast<int>(quoted.size()) < room) {
    std::vector<uint8_t> data =
        pkt->Data().AsRange().Capped(room - static_cast<int>(quoted.size())).ToSlice();
    quoted.insert(quoted.end(), data.begin(), data.end());
  }
  // The headers alone can exceed the room, since only the data was capped above.
  if (static_cast<int>(quoted.size()) > room) quoted.resize(static_cast<size_t>(room));

  const stack::PacketRef e = stack::PacketRef::Adopt(stack::NewPacketBuffer(
      {.ReserveHeaderBytes = out->MaxHeaderLength() + static_cast<int>(header::ICMPv4MinimumSize),
       .Payload = buffer::Buffer::MakeWithData(quoted)}));
  e->TransportProtocolNumber = header::ICMPv4ProtocolNumber;
  std::span<uint8_t> ih = e->TransportHeader().Push(header::ICMPv4MinimumSize);
  // Zeroing clears the checksum field before summing and leaves the unused bytes at zero.
  std::fill(ih.begin(), ih.end(), 0);
  ih[0] = type;
  ih[1] = code;
  if (reason.kind == icmpReason::Kind::ParamProblem) ih[4] = reason.pointer;
  if (reason.kind == icmpReason::Kind::FragmentationNeeded) {
    // Big-endian, as handleICMP reads it: 1000 is sent as 0x03 0xe8.
    ih[6] = static_cast<uint8_t>(reason.mtu >> 8);
    ih[7] = static_cast<uint8_t>(reason.mtu);
  }
  // The two parts can be summed separately because the ICMP header has an even length, so the
  // quote starts on a 16-bit boundary.
  const uint16_t sum = checksum::Checksum(ih, checksum::Checksum(quoted, 0));
  ih[2] = static_cast<uint8_t>(~sum >> 8);
  ih[3] = static_cast<uint8_t>(~sum);
  Error werr =
      out->WritePacket(route.get(), {header::ICMPv4ProtocolNumber, out->DefaultTTL(), 0}, e.get());
  route->Release();
  return werr;
}

// The case numbers must stay in step with stack.RejectIPv4WithICMPType; any other value is fatal.
// For inbound packets the error comes from the address they were sent to.
Error protocol::SendRejectionError(PacketBuffer* pkt, int rejectWith, bool inbound) {
  icmpReason::Kind k;
  switch (rejectWith) {
    case 1:
      k = icmpReason::Kind::NetworkUnreachable;
      break;
    case 2:
      k = icmpReason::Kind::HostUnreachable;
      break;
    case 3:
      k = icmpReason::Kind::PortUnreachable;
      break;
    case 4:
      k = icmpReason::Kind::NetworkProhibited;
      break;
    case 5:
      k = icmpReason::Kind::HostProhibited;
      break;
    case 6:
      k = icmpReason::Kind::AdministrativelyProhibited;
      break;
    default:
      Fatal("unhandled stack.RejectIPv4WithICMPType = %d", rejectWith);
  }
  return returnError({k}, pkt, inbound);
}

// A null packet leaves nothing to quote, so no error is sent. Reassembly happens at the
// destination, hence the error is sent as for a locally delivered packet.
void protocol::OnReassemblyTimeout(PacketBuffer* pkt) {
  if (pkt == nullptr) return;
  (void)returnError({icmpReason::Kind::ReassemblyTimeout}, pkt, true);
}

}  // namespace pkg::tcpip::network::ipv4
