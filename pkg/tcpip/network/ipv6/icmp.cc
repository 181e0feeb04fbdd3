// ICMPv6: received messages, echo replies for the host NAT address, errors sent on behalf of
// the IP layer, and neighbour solicitation and advertisement.
#include "pkg/tcpip/header/icmp.h"

#include <algorithm>
#include <vector>

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/ipv6.h"
#include "pkg/tcpip/header/ndp.h"
#include "pkg/tcpip/network/ipv6/ipv6.h"
#include "pkg/tcpip/network/ipv6/ndp.h"
#include "pkg/tcpip/network/ipv6/sockerr.h"

namespace pkg::tcpip::network::ipv6 {

using stack::PacketBuffer;

namespace {

// Receives, answers and originates the ICMPv6 messages of an endpoint. handleICMP checks the
// length and checksum of a received message and then dispatches on its type: errors go through
// handleControl to the transport layer, echo messages to the transport layer or the local
// responder, MLD messages to the group state, and neighbour discovery messages to their own
// handlers. In the other direction, returnError quotes a packet that could not be handled back to
// its source, and LinkAddressRequest asks for a neighbour's link address through sendNDPNS.
// Outgoing messages are completed by FillChecksum once their other fields are set. MLD and router
// state is touched under the endpoint's mu_, and the protocol's endpoint table under the
// protocol's own.
constexpr uint8_t kNDPHopLimit = 255;
constexpr uint8_t kMLDQuery = 130;
constexpr uint8_t kMLDReport = 131;
constexpr uint8_t kMLDDone = 132;
constexpr uint8_t kMLDv2Report = 143;
constexpr size_t kNDPNSMinimumSize = 24;  // ICMPv6 header, reserved/flags, target
constexpr size_t kNDPNAMinimumSize = 24;

// The one's-complement sum of the message bytes after its first 8 and of the packet's data,
// with their length: what ICMPv6Checksum adds to the header's own sum.
std::pair<uint16_t, uint16_t> PayloadSum(std::span<uint8_t> th, PacketBuffer* pkt) {
  // The checksum works on 16-bit words, so two partial sums can be combined directly only when the
  // first part has an even length.
  uint16_t sum = 0;
  size_t len = 0;
  if (th.size() > header::ICMPv6MinimumSize) {
    auto rest = th.subspan(header::ICMPv6MinimumSize);
    sum = checksum::Checksum(rest, 0);
    len += rest.size();
  }
  const int data = pkt->Data().Size();
  if (data > 0) {
    // Message bytes beyond the header only come with types whose data is empty.
    sum = checksum::Combine(sum, pkt->Data().Checksum());
    len += static_cast<size_t>(data);
  }
  return {sum, static_cast<uint16_t>(len)};
}

// Fills in the checksum of the message `msg` (its bytes after the first 8 included) followed by
// a payload of `payload_len` bytes whose sum is `payload_sum`, for `src` -> `dst`.
void FillChecksum(std::span<uint8_t> msg, const Address& src, const Address& dst,
                  uint16_t payload_sum, uint16_t payload_len) {
  // The length passed on counts only what follows the first 8 bytes. A 32-byte solicitation with
  // no separate payload therefore adds 24 bytes and their sum. Call this after every other field
  // is written, since a later change would make the stored value wrong.
  header::ICMPv6 icmp(msg);
  icmp.SetChecksum(0);
  if (msg.size() > header::ICMPv6MinimumSize) {
    auto rest = msg.subspan(header::ICMPv6MinimumSize);
    payload_sum = checksum::Combine(checksum::Checksum(rest, 0), payload_sum);
    payload_len = static_cast<uint16_t>(payload_len + rest.size());
  }
  const uint16_t x = header::ICMPv6Checksum(icmp, src, dst, payload_sum, payload_len);
  icmp.SetChecksum(static_cast<uint16_t>(~x));
}

// The link-layer address option of `kind` (1 source, 2 target), walking the whole option block:
// (empty, true) without one; (_, false) when the block is malformed or names two addresses.
std::pair<LinkAddress, bool> getLinkAddrOption(std::span<uint8_t> options, uint8_t kind) {
  header::NDPOptionIterator it(options);
  LinkAddress found;
  // The walk goes on after a match, because an error or a second address further along still
  // rejects the whole block.
  for (;;) {
    header::NDPOptionNext n = it.Next();
    if (n.error) return {LinkAddress(), false};
    if (n.done) return {found, true};
    if (n.option.kind != kind) continue;
    LinkAddress a = n.option.EthernetAddress();
    // An option of the right kind that yields no Ethernet address is passed over and does not
    // count as a duplicate.
    if (a.Len() == 0) continue;
    if (found.Len() != 0) return {LinkAddress(), false};
    found = a;
  }
}

// The first nonce option's bytes, or none; false when the block is malformed.
std::pair<std::optional<std::vector<uint8_t>>, bool> getNonce(std::span<uint8_t> options) {
  header::NDPOptionIterator it(options);
  for (;;) {
    header::NDPOptionNext n = it.Next();
    if (n.error) return {std::nullopt, false};
    if (n.done) return {std::nullopt, true};
    if (n.option.kind == header::ndpNonceOptionType) {
      auto b = n.option.Nonce();
      // The bytes are copied, so the result does not depend on the packet they came from. The walk
      // ends here, and options after the nonce are not looked at.
      return {std::vector<uint8_t>(b.begin(), b.end()), true};
    }
  }
}

// Builds a serialized option ready to append to a message. A 6-byte Ethernet address with the kind
// and length bytes makes 8 bytes, the unit in which option lengths are counted.
std::vector<uint8_t> LinkAddressOption(uint8_t kind, const LinkAddress& a) {
  std::vector<header::NDPSerializableOption> opts(1);
  opts[0].kind = kind;
  auto s = a.AsSlice();
  opts[0].body.assign(s.begin(), s.end());
  std::vector<uint8_t> out(static_cast<size_t>(header::NDPOptionsLength(opts)));
  header::SerializeNDPOptions(opts, out);
  return out;
}

}  // namespace

// Tells whether this endpoint may act for `addr`. With spoofing on, every address passes.
// Otherwise the address must be assigned here; the reference is taken only to find that out and is
// released at once, so the answer does not keep the address alive.
bool endpoint::checkLocalAddress(const Address& addr) {
  if (nic_->Spoofing()) return true;
  if (auto e = AcquireAssignedAddress(addr, false,
                                      stack::PrimaryEndpointBehavior::NeverPrimaryEndpoint)) {
    e->DecRef();
    return true;
  }
  return false;
}

void endpoint::handleICMP(PacketBuffer* pkt, bool hasFragmentHeader,
                          std::optional<uint16_t> routerAlert) {
  auto th = pkt->TransportHeader().Slice();
  if (th.size() < header::ICMPv6MinimumSize) return;
  header::ICMPv6 icmp(th);
  header::IPv6 ip(pkt->NetworkHeader().Slice());
  const Address src = ip.SourceAddress();
  const Address dst = ip.DestinationAddress();
  // The sum over the message plus its stored checksum must be 0xffff, the counterpart of
  // FillChecksum storing the complement. The work is skipped when the checksum was already
  // validated on receipt.
  if (!pkt->RXChecksumValidated) {
    auto [sum, len] = PayloadSum(th, pkt);
    const uint16_t x = header::ICMPv6Checksum(icmp, src, dst, sum, len);
    if (checksum::Combine(x, icmp.Checksum()) != 0xffff) return;
  }
  const uint8_t type = icmp.Type();
  // RFC 4861 section 6.1 and 7.1: hop limit 255, code 0, never fragmented.
  auto ndpValid = [&] {
    return !hasFragmentHeader && ip.HopLimit() == kNDPHopLimit && icmp.Code() == 0;
  };
  switch (type) {
    case header::ICMPv6DstUnreachable:
      // Only code 0 (no route) and code 4 (port unreachable) reach the transport layer; other
      // codes are dropped.
      if (icmp.Code() == 0) {
        handleControl(icmpv6DestinationNetworkUnreachableSockError{}, pkt);
      } else if (icmp.Code() == 4) {
        handleControl(icmpv6DestinationPortUnreachableSockError{}, pkt);
      }
      return;
    case header::ICMPv6PacketTooBig: {
      const uint32_t mtu = icmp.Rest();
      // Turns the reported link MTU into the room left after the IPv6 header: 1500 becomes 1460. A
      // value below the IPv6 minimum is reported as 0, which also keeps the unsigned subtraction
      // from wrapping.
      const uint32_t net = mtu < kMinimumMTU ? 0
                                             : std::min<uint32_t>(mtu - header::IPv6MinimumSize,
                                                                  kMaximumPayloadSize);
      handleControl(icmpv6PacketTooBigSockError(net), pkt);
      return;
    }
    case header::ICMPv6TimeExceeded:
    case header::ICMPv6ParamProblem:
      return;
    case header::ICMPv6EchoRequest:
      handleEchoRequest(pkt);
      return;
    case header::ICMPv6EchoReply:
      (void)dispatcher_->DeliverTransportPacket(header::ICMPv6ProtocolNumber, pkt);
      return;
    case kMLDQuery:
    case kMLDReport:
    case kMLDDone:
    case kMLDv2Report: {
      // RFC 2710 section 5 and RFC 3810 section 5: a router alert of value 0, hop limit 1, a
      // link-local source and room for the message.
      if (!routerAlert || *routerAlert != 0 || th.size() < header::ICMPv6HeaderSize + 20 ||
          ip.HopLimit() != 1 || !header::IsV6LinkLocalUnicastAddress(src)) {
        return;
      }
      auto body = th.subspan(header::ICMPv6HeaderSize);
      const Address group = AddrFrom16Slice(body.subspan(4, 16));
      // The methods named Locked below need mu_ held. It is taken only after the checks, so
      // rejected messages never wait for it.
      sync::MutexLock l(&mu_);
      auto& g = mld_.genericMulticastProtocol;
      if (type == kMLDQuery) {
        // The length tells the versions apart. A version 2 query has at least 24 bytes after the
        // 4-byte ICMPv6 header, a version 1 query 20. In the shorter form the first two bytes are
        // a delay in milliseconds: 0x27 0x10 is 10000, or ten seconds.
        if (body.size() >= 24) {
          handleMulticastListenerQueryV2Locked(body);
        } else {
          g.HandleQueryLocked(group, std::chrono::milliseconds(body[0] << 8 | body[1]));
        }
      } else if (type == kMLDReport) {
        g.HandleReportLocked(group);
      }
      return;
    }
    case header::ICMPv6RouterSolicit:
      // A host drops every router solicitation (RFC 4861 section 6.2.6).
      return;
    case header::ICMPv6RouterAdvert:
      if (!ndpValid()) return;
      handleRouterAdvert(pkt);
      return;
    case header::ICMPv6NeighborSolicit:
      if (!ndpValid()) return;
      handleNeighborSolicit(pkt);
      return;
    case header::ICMPv6NeighborAdvert:
      if (!ndpValid()) return;
      handleNeighborAdvert(pkt);
      return;
    default:
      return;
  }
}

// Handles an advertisement that has already passed the hop limit, code and fragment checks of
// handleICMP. The options are read before anything is changed, so a malformed block leaves both
// the neighbour cache and the router state alone.
void endpoint::handleRouterAdvert(PacketBuffer* pkt) {
  // RFC 4861 section 6.1.2: a 16-byte message at least, from a link-local router address.
  auto msg = pkt->TransportHeader().Slice();
  if (msg.size() < header::ICMPv6HeaderSize + 12) return;
  header::IPv6 ip(pkt->NetworkHeader().Slice());
  const Address src = ip.SourceAddress();
  if (!header::IsV6LinkLocalUnicastAddress(src)) return;
  auto body = msg.subspan(header::ICMPv6HeaderSize);
  auto [lla, ok] = getLinkAddrOption(header::NDPRouterAdvert(body).Options(),
                                     header::ndpSourceLinkLayerAddressOptionType);
  if (!ok) return;
  // If the router named its link address, the neighbour cache learns it here and need not ask for
  // it later. This runs before mu_ is taken; only handleRA works under it.
  if (lla.Len() != 0) (void)nic_->HandleNeighborProbe(ProtocolNumber, src, lla);
  sync::MutexLock l(&mu_);
  ndp_->handleRA(src, body);
}

// Decodes a version 2 query. The caller must hold mu_ and pass at least 24 bytes: the source count
// sits at offsets 22 and 23, and the size check below subtracts 24 from an unsigned length.
void endpoint::handleMulticastListenerQueryV2Locked(std::span<uint8_t> body) {
  const size_t n = static_cast<size_t>(body[22] << 8 | body[23]);
  // Two announced sources need 32 bytes after the fixed part, so a body of 56 at least. Extra
  // bytes are ignored.
  if (body.size() - 24 < n * 16) return;  // fewer sources than announced
  std::vector<Address> sources;
  for (size_t i = 0; i < n; i++) sources.push_back(AddrFrom16Slice(body.subspan(24 + 16 * i, 16)));
  const uint8_t qqic = body[21];
  // The querier's interval is literal seconds below 128. From there on it is a small
  // floating-point form with 4 bits of mantissa and 3 of exponent: 0x8a gives (10 + 16) << 3 = 208
  // seconds, and 0xff gives 31 << 10 = 31744. The maximum response code, by contrast, is handed on
  // undecoded.
  const uint64_t qi =
      qqic < 128 ? qqic : uint64_t{(qqic & 0x0fu) | 0x10u} << (((qqic >> 4) & 7) + 3);
  mld_.genericMulticastProtocol.HandleQueryV2Locked(
      AddrFrom16Slice(body.subspan(4, 16)), static_cast<uint16_t>(body[0] << 8 | body[1]), sources,
      static_cast<uint8_t>(body[20] & 7), std::chrono::seconds(qi));
}

void endpoint::handleEchoRequest(PacketBuffer* pkt) {
  header::IPv6 ip(pkt->NetworkHeader().Slice());
  const Address src = ip.SourceAddress();
  const Address dst = ip.DestinationAddress();
  // Requests to the host NAT address are answered here and go nowhere else; every other
  // request is the ping proxy's, and the stack sends no reply of its own for it.
  if (KAddrHost6.Len() == 0 || dst != KAddrHost6) {
    (void)dispatcher_->DeliverTransportPacket(header::ICMPv6ProtocolNumber, pkt);
    return;
  }
  // The route runs from the address that was pinged back to the sender, so the reply carries the
  // host NAT address as its source.
  ErrorOr<std::shared_ptr<stack::Route>> found =
      protocol_->Stack()->FindRoute(nic_->ID(), dst, src, ProtocolNumber, false);
  if (!found || !*found) return;
  std::shared_ptr<stack::Route> r = std::move(*found);
  auto th = pkt->TransportHeader().Slice();
  const stack::PacketRef reply = stack::PacketRef::Adopt(
      stack::NewPacketBuffer({.ReserveHeaderBytes = static_cast<int>(MaxHeaderLength()) + 8,
                              .Payload = pkt->Data().ToBuffer()}));
  auto h = reply->TransportHeader().Push(static_cast<int>(header::ICMPv6MinimumSize));
  // Copying the 8 header bytes keeps the identifier and sequence number, by which the sender
  // matches the reply to its request. The type changes afterwards, so the checksum has to be
  // computed anew.
  std::copy_n(th.begin(), header::ICMPv6MinimumSize, h.begin());
  header::ICMPv6(h).SetType(header::ICMPv6EchoReply);
  FillChecksum(h, r->LocalAddress(), r->RemoteAddress(), reply->Data().Checksum(),
               static_cast<uint16_t>(reply->Data().Size()));
  reply->TransportProtocolNumber = header::ICMPv6ProtocolNumber;
  (void)WritePacket(r.get(), {header::ICMPv6ProtocolNumber, DefaultTTL(), ip.TrafficClass()},
                    reply.get());
}

// Answers a solicitation for an address held here, and watches for other nodes claiming an address
// that is still being probed. An unspecified source marks a duplicate address probe; it has
// stricter rules, and its answer goes to all nodes because the prober has no address yet.
void endpoint::handleNeighborSolicit(PacketBuffer* pkt) {
  auto msg = pkt->TransportHeader().Slice();
  if (msg.size() < kNDPNSMinimumSize) return;
  header::NDPNeighborSolicit ns(msg.subspan(header::ICMPv6HeaderSize));
  const Address target = ns.TargetAddress();
  if (header::IsV6MulticastAddress(target)) return;
  auto options = ns.Options();
  header::IPv6 ip(pkt->NetworkHeader().Slice());
  const Address src = ip.SourceAddress();
  const Address dst = ip.DestinationAddress();
  const bool unspecifiedSource = src == header::IPv6Any();

  // A tentative address is not ours to answer for yet, so this branch always returns without an
  // advertisement. With a normal source the sender is merely resolving the address, and the
  // message is ignored.
  if (hasTentativeAddr(target)) {
    // Another node probing the address this endpoint is probing too.
    if (unspecifiedSource) {
      auto [nonce, ok] = getNonce(options);
      if (!ok) return;
      Error err = dupTentativeAddrDetected(target, LinkAddress(), nonce);
      // These two errors are tolerated as possible outcomes of reporting the duplicate; any other
      // is treated as a broken internal state.
      if (err && err != ErrBadAddress && err != ErrInvalidEndpointState) {
        Fatal("unexpected error handling duplicate tentative address: %s",
              std::string(err.String()).c_str());
      }
    }
    return;
  }
  if (unspecifiedSource) {
    // A duplicate address probe (RFC 4862 section 5.4.3): only an address this endpoint really
    // holds is defended. Spoofing accepts every address as local, and answering for any of
    // them would make every address the guest probes look taken.
    auto e =
        AcquireAssignedAddress(target, false, stack::PrimaryEndpointBehavior::NeverPrimaryEndpoint);
    if (!e) return;
    e->DecRef();
  } else if (!checkLocalAddress(target)) {
    return;
  }
  auto [sourceLinkAddr, ok] =
      getLinkAddrOption(options, header::ndpSourceLinkLayerAddressOptionType);
  if (!ok) return;
  if (sourceLinkAddr.Len() == 0) {
    // A sender that multicasts its solicitation must say where to answer. One sent by unicast may
    // leave the option out, since the sender already has a link address for this node.
    if (header::IsV6MulticastAddress(dst) && !unspecifiedSource) return;
  } else if (unspecifiedSource) {
    return;
  } else {
    // The solicitation is a probe by its sender: the neighbour cache learns its link address.
    Error perr = nic_->HandleNeighborProbe(ProtocolNumber, src, sourceLinkAddr);
    if (perr && perr != ErrNotSupported) {
      Fatal("unexpected error when informing NIC of neighbor probe message: %s",
            std::string(perr.String()).c_str());
    }
  }
  // Probes are valid only when sent to the solicited-node group of the address, never to a unicast
  // address.
  if (unspecifiedSource && !header::IsSolicitedNodeAddr(dst)) return;

  const Address remote = unspecifiedSource ? header::IPv6AllNodesMulticastAddress() : src;
  ErrorOr<std::shared_ptr<stack::Route>> found =
      protocol_->Stack()->FindRoute(nic_->ID(), target, remote, ProtocolNumber, false);
  if (!found || !*found) return;
  std::shared_ptr<stack::Route> r = std::move(*found);
  const std::vector<uint8_t> opt =
      LinkAddressOption(header::ndpTargetLinkLayerAddressOptionType, nic_->LinkAddress());
  const int size = static_cast<int>(kNDPNAMinimumSize + opt.size());
  const stack::PacketRef na = stack::PacketRef::Adopt(
      stack::NewPacketBuffer({.ReserveHeaderBytes = static_cast<int>(MaxHeaderLength()) + size}));
  // Message layout: 4 bytes of ICMPv6 header, flags in byte 4, target address from byte 8 and the
  // link address option from byte 24. With an 8-byte option the size is 32.
  auto m = na->TransportHeader().Push(size);
  std::fill(m.begin(), m.end(), 0);
  m[0] = header::ICMPv6NeighborAdvert;
  // Answering a normal solicitation gives 0x60, or 0xe0 when the endpoint forwards and so
  // announces itself as a router. An answer to a probe is not marked solicited, because it is
  // multicast; handleNeighborAdvert drops messages that combine the two.
  uint8_t flags = 0x20;                   // override
  if (!unspecifiedSource) flags |= 0x40;  // solicited
  if (forwarding_.load(std::memory_order_relaxed) == 1) flags |= 0x80;
  m[4] = flags;
  std::copy_n(target.AsSlice().begin(), 16, m.begin() + 8);
  std::copy(opt.begin(), opt.end(), m.begin() + kNDPNAMinimumSize);
  FillChecksum(m, r->LocalAddress(), r->RemoteAddress(), 0, 0);
  na->TransportProtocolNumber = header::ICMPv6ProtocolNumber;
  if (unspecifiedSource) {
    // To all nodes: no neighbour to resolve.
    if (Error e2 = addIPHeader(r->LocalAddress(), remote, na.get(),
                               {header::ICMPv6ProtocolNumber, kNDPHopLimit, 0}, {})) {
      Fatal("failed to add IP header: %s", std::string(e2.String()).c_str());
    }
    (void)nic_->WritePacketToRemote(ResolveStaticAddress(remote).first, na.get());
  } else {
    // The solicitation named its sender's link address: answer there without probing it.
    if (sourceLinkAddr.Len() != 0) r->ResolveWith(sourceLinkAddr);
    (void)WritePacket(r.get(), {header::ICMPv6ProtocolNumber, kNDPHopLimit, 0}, na.get());
  }
}

// Takes another node's claim to an address. If this endpoint is still probing that address, the
// claim means it is in use elsewhere and the probe has failed; otherwise the claim goes to the NIC
// as a confirmation for its neighbour cache.
void endpoint::handleNeighborAdvert(PacketBuffer* pkt) {
  auto msg = pkt->TransportHeader().Slice();
  if (msg.size() < kNDPNAMinimumSize) return;
  header::NDPNeighborAdvert na(msg.subspan(header::ICMPv6HeaderSize));
  auto [targetLinkAddr, ok] =
      getLinkAddrOption(na.Options(), header::ndpTargetLinkLayerAddressOptionType);
  if (!ok) return;
  const Address target = na.TargetAddress();
  if (hasTentativeAddr(target)) {
    Error err = dupTentativeAddrDetected(target, targetLinkAddr, std::nullopt);
    if (err && err != ErrBadAddress && err != ErrInvalidEndpointState) {
      Fatal("unexpected error handling duplicate tentative address: %s",
            std::string(err.String()).c_str());
    }
    return;
  }
  header::IPv6 ip(pkt->NetworkHeader().Slice());
  // A solicited advertisement answers one particular node, so one sent to a multicast address is
  // invalid.
  if (header::IsV6MulticastAddress(ip.DestinationAddress()) && na.SolicitedFlag()) return;
  // The link address may be empty here, as the option is not required. The flags go along so that
  // the cache can decide whether the entry is confirmed, replaced or marked as a router.
  Error cerr = nic_->HandleNeighborConfirmation(ProtocolNumber, target, targetLinkAddr,
                                                {.Solicited = na.SolicitedFlag(),
                                                 .Override = na.OverrideFlag(),
                                                 .IsRouter = na.RouterFlag()});
  if (cerr && cerr != ErrNotSupported) {
    Fatal("unexpected error when informing NIC of neighbor confirmation message: %s",
          std::string(cerr.String()).c_str());
  }
}

// Passes a received error to the transport endpoint that sent the offending packet. The data of
// `pkt` must start with that packet's IPv6 header. Its source has to be an address of this
// endpoint, since an error about a packet sent by someone else concerns no socket here.
void endpoint::handleControl(const stack::TransportError& err, PacketBuffer* pkt) {
  auto [h, ok] = pkt->Data().PullUp(static_cast<int>(header::IPv6MinimumSize));
  if (!ok) return;
  header::IPv6 quoted(h);
  const Address qsrc = quoted.SourceAddress();
  const Address qdst = quoted.DestinationAddress();
  TransportProtocolNumber proto = quoted.NextHeader();
  if (!checkLocalAddress(qsrc)) return;
  // Everything needed from the quoted header has been read by now. Consuming it leaves the data at
  // the next header, so the transport layer finds its ports at the front. PullUp has already shown
  // that the bytes are there, so a failure is fatal.
  if (!pkt->Data().Consume(static_cast<int>(header::IPv6MinimumSize)).second) {
    Fatal("could not consume IPv6MinimumSize bytes");
  }
  // The quoted packet may itself have been a fragment. Its 8-byte header is stepped over, and the
  // real transport protocol is taken from it.
  if (proto == header::IPv6FragmentExtHdrIdentifier) {
    auto [f, fok] = pkt->Data().PullUp(static_cast<int>(header::IPv6FragmentHeaderSize));
    if (!fok) return;
    header::IPv6Fragment frag(f);
    // Only a first fragment holds the transport header.
    if (frag.FragmentOffset() != 0) return;
    proto = frag.NextHeader();
    if (!pkt->Data().Consume(static_cast<int>(header::IPv6FragmentHeaderSize)).second) {
      Fatal("could not consume IPv6FragmentHeaderSize bytes");
    }
  }
  dispatcher_->DeliverTransportError(qsrc, qdst, ProtocolNumber, proto, err, pkt);
}

// Called when the next hop's link address could not be resolved. For a forwarded packet the source
// is another machine and is told by a host unreachable error; for a local one the failure is
// reported inside the stack.
void endpoint::HandleLinkResolutionFailure(PacketBuffer* pkt) {
  if (pkt->NetworkPacketInfo.IsForwardedPacket) {
    (void)protocol_->returnError(icmpReason::Of(icmpReason::kHostUnreachable), pkt, false);
    return;
  }
  // A packet of our own: its sender learns that the address is unreachable; nothing is sent.
  const stack::PacketRef c =
      stack::PacketRef::Adopt(stack::NewPacketBuffer({.Payload = pkt->ToBuffer()}));
  c->NICID = nic_->ID();
  c->NetworkProtocolNumber = ProtocolNumber;
  handleControl(icmpv6DestinationAddressUnreachableSockError{}, c.get());
}

// Nothing is sent when no packet is given, since there would be nothing to quote. Reassembly takes
// place at the destination, so the packet counts as delivered locally and the error comes from the
// address it was sent to.
void protocol::OnReassemblyTimeout(PacketBuffer* pkt) {
  if (pkt == nullptr) return;
  (void)returnError(icmpReason::Of(icmpReason::kReassemblyTimeout), pkt, true);
}

// Sends an ICMPv6 error about `pkt` to its source. Returning kNoError can also mean that the error
// was deliberately not sent: for an unspecified source, a multicast destination, an ICMPv6 error,
// or by decision of allowICMPReply. The network header of `pkt` must be parsed, as the addresses
// and the quotation are taken from it.
Error protocol::returnError(const icmpReason& reason, PacketBuffer* pkt, bool deliveredLocally) {
  header::IPv6 ip(pkt->NetworkHeader().Slice());
  const Address origSrc = ip.SourceAddress();
  const Address origDst = ip.DestinationAddress();
  if (origSrc == header::IPv6Any()) return kNoError;
  const bool mcast = header::IsV6MulticastAddress(origDst);
  // An error for every receiver of a multicast packet could flood its sender, so only the reasons
  // that are allowed to answer multicast go on.
  if (mcast && !reason.respondsToMulticast()) return kNoError;
  Address local;
  // The destination can serve as the source of the error only if it is an address of this stack.
  // For forwarded and multicast packets `local` stays empty and the route supplies the address.
  if (deliveredLocally && !mcast) local = origDst;
  ErrorOr<std::shared_ptr<stack::Route>> found =
      stack_->FindRoute(pkt->NICID, local, origSrc, ProtocolNumber, false);
  if (!found) return found.error();
  std::shared_ptr<stack::Route> r = std::move(*found);
  std::shared_ptr<endpoint> ep;
  {
    // The lock covers only the lookup. The shared pointer keeps the endpoint alive afterwards, so
    // the error is built and written without holding mu_.
    sync::MutexLock l(&mu_);
    auto it = eps_.find(r->NICID());
    if (it == eps_.end()) return ErrNotConnected;
    ep = it->second;
  }
  // Never answer an ICMPv6 error or a redirect with an error.
  if (pkt->TransportProtocolNumber == header::ICMPv6ProtocolNumber) {
    auto th = pkt->TransportHeader().Slice();
    // Types below 128 are errors and 137 is a redirect. Answering them could set two nodes
    // exchanging errors without end, whereas an echo request, type 128, may be answered.
    if (!th.empty() && (th[0] < 128 || th[0] == 137)) return kNoError;
  }
  uint8_t type = 0, code = 0;
  // Second word of the ICMPv6 header: the offset of the faulty byte for a parameter problem, the
  // MTU for packet too big, and zero for the other kinds.
  uint32_t rest = 0;
  switch (reason.kind) {
    case icmpReason::kParameterProblem:
      type = header::ICMPv6ParamProblem, code = reason.code, rest = reason.pointer;
      break;
    case icmpReason::kPortUnreachable:
      type = header::ICMPv6DstUnreachable, code = 4;
      break;
    case icmpReason::kNetUnreachable:
      type = header::ICMPv6DstUnreachable, code = 0;
      break;
    case icmpReason::kHostUnreachable:
      type = header::ICMPv6DstUnreachable, code = 3;
      break;
    case icmpReason::kAdministrativelyProhibited:
      type = header::ICMPv6DstUnreachable, code = 1;
      break;
    case icmpReason::kPacketTooBig:
      type = header::ICMPv6PacketTooBig, code = 0, rest = reason.mtu;
      break;
    case icmpReason::kHopLimitExceeded:
      type = header::ICMPv6TimeExceeded, code = 0;
      break;
    case icmpReason::kReassemblyTimeout:
      type = header::ICMPv6TimeExceeded, code = 1;
      break;
  }
  // Comes after the switch because the decision depends on the ICMPv6 type as well as on the
  // destination.
  if (!allowICMPReply(type, origSrc)) return kNoError;
  // RFC 4443 section 2.4 (c): the whole error fits the minimum MTU.
  const uint32_t limit = std::min<uint32_t>(ep->MTU(), kMinimumMTU - header::IPv6MinimumSize);
  if (limit < header::ICMPv6MinimumSize) return kNoError;
  // With an endpoint MTU of 1240 or more, limit is 1280 - 40 = 1240 and 1232 bytes remain for the
  // quotation, so the finished packet is at most 1280 bytes. The checks before each subtraction
  // keep the unsigned values from wrapping.
  const uint32_t space = limit - header::ICMPv6MinimumSize;
  // A quotation shorter than an IPv6 header would not tell the source which packet failed;
  // handleControl discards such an error too.
  if (space < header::IPv6MinimumSize) return kNoError;
  buffer::Buffer quoted;
  {
    // The quotation starts at the IPv6 header, not at the data, so that the source can recognise
    // its own packet.
    buffer::Buffer nh = pkt->BufferSince(pkt->NetworkHeader());
    quoted = std::move(nh);
  }
  if (quoted.Size() > space) quoted.Truncate(space);
  const stack::PacketRef out = stack::PacketRef::Adopt(
      stack::NewPacketBuffer({.ReserveHeaderBytes = static_cast<int>(ep->MaxHeaderLength()) + 8,
                              .Payload = std::move(quoted)}));
  auto h = out->TransportHeader().Push(static_cast<int>(header::ICMPv6MinimumSize));
  std::fill(h.begin(), h.end(), 0);
  h[0] = type;
  h[1] = code;
  h[4] = static_cast<uint8_t>(rest >> 24);
  h[5] = static_cast<uint8_t>(rest >> 16);
  h[6] = static_cast<uint8_t>(rest >> 8);
  h[7] = static_cast<uint8_t>(rest);
  // Has to follow the writes above, and sums the quotation after truncation, so that both its sum
  // and its length match what is sent.
  FillChecksum(h, r->LocalAddress(), r->RemoteAddress(), out->Data().Checksum(),
               static_cast<uint16_t>(out->Data().Size()));
  out->TransportProtocolNumber = header::ICMPv6ProtocolNumber;
  return ep->WritePacket(r.get(), {header::ICMPv6ProtocolNumber, ep->DefaultTTL(), 0}, out.get());
}

// Asks for the link address of `target`. Without a known link address the request is multicast to
// the target's solicited-node group, which for 2001:db8:1::a is ff02::1:ff00:a. With one it goes
// straight to the target, to check that the neighbour is still reachable there.
Error endpoint::LinkAddressRequest(const Address& target, const Address& local,
                                   const LinkAddress& remote_link) {
  Address dst = remote_link.Len() != 0 ? target : header::SolicitedNodeAddr(target);
  LinkAddress dstLink = remote_link;
  if (remote_link.Len() == 0) dstLink = ResolveStaticAddress(dst).first;
  Address src = local;
  if (src.Len() != 0) {
    // A source given by the caller must be usable by this endpoint. If none is given, the primary
    // address that suits the destination is chosen, and without such an address the request fails.
    if (!checkLocalAddress(src)) return ErrBadLocalAddress;
  } else {
    auto e = AcquireOutgoingPrimaryAddress(dst, false);
    if (!e) return ErrNetworkUnreachable;
    // The address is copied out before the reference is released.
    src = e->GetAddressWithPrefix().address;
    e->DecRef();
  }
  const std::vector<uint8_t> opt =
      LinkAddressOption(header::ndpSourceLinkLayerAddressOptionType, nic_->LinkAddress());
  return sendNDPNS(src, dst, target, dstLink, opt);
}

// Builds a solicitation and writes it directly to the NIC with the given link address. It bypasses
// neighbour resolution, which would itself need a solicitation. `src` is not checked here;
// LinkAddressRequest does so for its own calls.
Error endpoint::sendNDPNS(const Address& src, const Address& dst, const Address& target,
                          const LinkAddress& remote_link, std::span<const uint8_t> options) {
  const int size = static_cast<int>(kNDPNSMinimumSize + options.size());
  const stack::PacketRef pkt = stack::PacketRef::Adopt(
      stack::NewPacketBuffer({.ReserveHeaderBytes = nic_->MaxHeaderLength() + 40 + size}));
  auto m = pkt->TransportHeader().Push(size);
  std::fill(m.begin(), m.end(), 0);
  m[0] = header::ICMPv6NeighborSolicit;
  std::copy_n(target.AsSlice().begin(), 16, m.begin() + 8);
  std::copy(options.begin(), options.end(), m.begin() + kNDPNSMinimumSize);
  FillChecksum(m, src, dst, 0, 0);
  pkt->TransportProtocolNumber = header::ICMPv6ProtocolNumber;
  // The hop limit must be 255, or receivers will discard the message as coming from beyond the
  // link.
  if (Error err =
          addIPHeader(src, dst, pkt.get(), {header::ICMPv6ProtocolNumber, kNDPHopLimit, 0}, {})) {
    Fatal("failed to add IP header: %s", std::string(err.String()).c_str());
  }
  return nic_->WritePacketToRemote(remote_link, pkt.get());
}

}  // namespace pkg::tcpip::network::ipv6
