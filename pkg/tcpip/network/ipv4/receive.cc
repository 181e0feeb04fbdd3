// The IPv4 receive path: validation, address checks, reassembly, option processing and delivery.
#include <algorithm>
#include <cstring>

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/icmp.h"
#include "pkg/tcpip/header/parse/parse.h"
#include "pkg/tcpip/network/ipv4/ipv4.h"

namespace pkg::tcpip::network::ipv4 {

using stack::AddressEndpointRef;
using stack::PacketBuffer;
using stack::PrimaryEndpointBehavior;

namespace {

// A first fragment has More set with offset 0 and a last one has More clear with a nonzero offset,
// so both fields must be tested; only a packet with neither is whole.
bool isFragment(const header::IPv4& h) { return h.More() || h.FragmentOffset() != 0; }

}  // namespace

// Maps a usage to what processIPOptions and the option handlers do with each kind of option. Echo
// differs from receive and forward only in its last entry, which removes instead of passing.
optionActions actions(optionsUsage u) {
  switch (u) {
    case optionsUsage::optionUsageVerify:
      return {optionAction::verify, optionAction::verify, optionAction::verify,
              optionAction::remove};
    case optionsUsage::optionUsageReceive:
    case optionsUsage::optionUsageForward:
      return {optionAction::process, optionAction::process, optionAction::verify,
              optionAction::pass};
    case optionsUsage::optionUsageEcho:
      return {optionAction::process, optionAction::process, optionAction::verify,
              optionAction::remove};
  }
  // Reached only by a value outside the cases above, which means a broken caller, not a bad
  // packet.
  Fatal("unknown options usage %d", static_cast<int>(u));
}

// Returns false for a packet that must be dropped without a reply. The order matters: the view `h`
// reads no bytes when it is made, and the size test on the next line has to pass before any header
// field is read.
bool endpoint::parseAndValidate(PacketBuffer* pkt) {
  if (!protocol_->Parse(pkt).ok) return false;
  std::span<uint8_t> nh = pkt->NetworkHeader().Slice();
  header::IPv4 h(nh);
  if (nh.size() < header::IPv4MinimumSize) return false;
  const int hl = h.HeaderLength();
  // The total length counts the header too, so a 24-byte header with a total length of 20 is
  // rejected.
  if (hl < static_cast<int>(header::IPv4MinimumSize) || h.TotalLength() < hl) return false;
  // Size() includes the link header, which the IP total length does not. With 74 bytes in all and
  // a 14-byte link header, 60 remain: a total length of 60 or less passes, and surplus trailing
  // bytes are tolerated.
  const int size = pkt->Size() - static_cast<int>(pkt->LinkHeader().Slice().size());
  if (size < h.TotalLength() || header::IPVersion(nh) != header::IPv4Version) return false;
  if (!pkt->RXChecksumValidated && !h.IsChecksumValid()) return false;
  // A fragment may hold only part of a transport header, or none of it, so parsing waits until
  // deliverPacketLocally has the whole packet.
  if (!isFragment(h)) parseTransport(pkt, h.TransportProtocol());
  return true;
}

// For ICMP the packet's TransportProtocolNumber is left alone here; deliverPacketLocally sets it
// just before calling handleICMP.
void endpoint::parseTransport(PacketBuffer* pkt, tcpip::TransportProtocolNumber proto) {
  if (proto == header::ICMPv4ProtocolNumber) {
    (void)header::parse::ICMPv4(pkt);
    return;
  }
  // Unknown protocols and malformed transport headers are both fine here: the transport
  // dispatcher answers the first and the protocol drops the second.
  if (auto tp = protocol_->stack()->TransportProtocolInstance(proto)) {
    if (tp->Parse(pkt)) pkt->TransportProtocolNumber = proto;
  }
}

// Entry for packets arriving from the NIC. On a loopback NIC the address filters and the
// prerouting hook are skipped, since loopback and own addresses are normal sources there.
void endpoint::HandlePacket(PacketBuffer* pkt) {
  if (enabled_.load(std::memory_order_acquire) != 1) return;
  if (!parseAndValidate(pkt)) return;
  header::IPv4 h(pkt->NetworkHeader().Slice());
  if (!nic_->IsLoopback()) {
    if (!protocol_->options().AllowExternalLoopbackTraffic) {
      if (header::IsV4LoopbackAddress(h.SourceAddress())) return;
      if (header::IsV4LoopbackAddress(h.DestinationAddress())) return;
    }
    if (protocol_->stack()->HandleLocal()) {
      if (AddressEndpointRef ae =
              AcquireAssignedAddress(h.SourceAddress(), nic_->Promiscuous(),
                                     PrimaryEndpointBehavior::CanBePrimaryEndpoint)) {
        // Only the existence of the address matters, so the reference is given back at once.
        ae->DecRef();
        return;  // a packet from one of our own addresses came back from the link
      }
    }
    if (!protocol_->stack()->IPTables().CheckPrerouting(pkt, nic_->Name())) return;
  }
  handleValidatedPacket(pkt, nic_->Name());
}

// Works on an inbound clone, leaving the caller's packet as it was; `c` adopts the clone's
// reference and drops it on return. The enabled test, the loopback and own-source filters and the
// prerouting hook of HandlePacket are not applied on this path.
void endpoint::handleLocalPacket(PacketBuffer* pkt, bool canSkipRXChecksum) {
  const stack::PacketRef c = stack::PacketRef::Adopt(pkt->CloneToInbound());
  c->RXChecksumValidated = canSkipRXChecksum;
  if (parseAndValidate(c.get())) handleValidatedPacket(c.get(), nic_->Name());
}

// With spoofing on, any address counts as local. Otherwise the address must be assigned, and the
// acquired reference is released because only the yes or no is needed.
bool endpoint::checkLocalAddress(const Address& a) {
  if (nic_->Spoofing()) return true;
  if (AddressEndpointRef ae =
          AcquireAssignedAddress(a, false, PrimaryEndpointBehavior::NeverPrimaryEndpoint)) {
    ae->DecRef();
    return true;
  }
  return false;
}

void endpoint::handleValidatedPacket(PacketBuffer* pkt, const std::string& inNICName) {
  pkt->NICID = nic_->ID();
  header::IPv4 h(pkt->NetworkHeader().Slice());
  // Raw endpoints get their copy before the address checks, so they also see packets that are
  // dropped or forwarded below. Fragments are held back and delivered raw once, after reassembly.
  if (!isFragment(h)) dispatcher_->DeliverRawPacket(h.TransportProtocol(), pkt);

  const Address src = h.SourceAddress();
  const Address dst = h.DestinationAddress();
  if (src == header::IPv4Broadcast()) return;
  if (header::IsV4MulticastAddress(src)) return;
  if (AddressEndpointRef ae =
          AcquireAssignedAddress(src, false, PrimaryEndpointBehavior::NeverPrimaryEndpoint)) {
    const tcpip::Subnet sn = ae->Subnet();
    ae->DecRef();
    if (sn.IsBroadcast(src)) return;
  }

  if (header::IsV4MulticastAddress(dst)) {
    // Forwarding does not end the handling of a multicast packet: it may be forwarded and then
    // also delivered locally if this endpoint is in the group.
    if (multicastForwarding_.load(std::memory_order_acquire) == 1 &&
        protocol_->multicastForwarding()) {
      handleForwardingError(forwardMulticastPacket(pkt));
    }
    if (!IsInGroup(dst)) return;
  } else {
    // An assigned address first; on a promiscuous NIC any other unicast destination counts as
    // local too, with the full-length prefix a temporary entry would have. Asking the table
    // whether it would accept the address avoids making and dropping an entry per packet.
    bool local = false;
    tcpip::Subnet sn;
    // The broadcast address of an assigned subnet matches that subnet's entry, so that a
    // subnet broadcast is marked as one (and never answered with an ICMP error) also on a
    // promiscuous NIC, where it would otherwise pass as a unicast outside address.
    mu_.RLock();
    AddressEndpointRef ae = addressableEndpointState_.AcquireAssignedAddressOrMatching(
        dst, [&dst](stack::AddressEndpoint* e) { return e->Subnet().IsBroadcast(dst); }, false,
        PrimaryEndpointBehavior::CanBePrimaryEndpoint);
    // The lock covers only the lookup; after it, the acquired reference keeps `ae` valid until
    // DecRef.
    mu_.RUnlock();
    if (ae) {
      sn = ae->Subnet();
      ae->DecRef();
      local = true;
    } else if (nic_->Promiscuous()) {
      mu_.RLock();
      local = addressableEndpointState_.WouldAcquireAssignedAddress(dst, true);
      mu_.RUnlock();
      sn = AddressWithPrefix{dst, dst.BitLen()}.Subnet();
    }
    if (!local) {
      if (forwarding_.load(std::memory_order_acquire) == 1) {
        handleForwardingError(forwardUnicastPacket(pkt));
      }
      return;
    }
    // Must be set before local delivery: processIPOptions reads it to decide whether the
    // destination can stand in as our own address.
    pkt->NetworkPacketInfo.LocalAddressBroadcast =
        sn.IsBroadcast(dst) || dst == header::IPv4Broadcast();
  }
  deliverPacketLocally(pkt, inNICName);
}

// Processed options may be shorter than the received option area or equal to it, but never longer,
// as they could not fit in the same header. A breach is an internal error, hence Fatal.
void checkOptionsFit(header::IPv4 h, const processedOptions& o) {
  if (o.len > h.Options().size()) {
    Fatal("copied %d bytes of new options, expected %d bytes", static_cast<int>(o.len),
          static_cast<int>(h.Options().size()));
  }
}

// Takes fragments as well as whole packets. The input hook runs on each fragment as it arrives,
// before reassembly. Once a fragment completes a packet, `pkt` and `h` are switched to the new
// packet, which `reassembled` keeps alive until return.
void endpoint::deliverPacketLocally(PacketBuffer* pkt, const std::string& inNICName) {
  if (!protocol_->stack()->IPTables().CheckInput(pkt, inNICName)) return;
  header::IPv4 h(pkt->NetworkHeader().Slice());
  stack::PacketRef reassembled;  // the whole packet, when `pkt` was its last fragment

  if (isFragment(h)) {
    // An empty fragment has no last byte: at offset 0, start + len - 1 below would be -1 and
    // become 65535 in the cast.
    if (pkt->TransportHeader().Slice().empty() && pkt->Data().Size() == 0) return;
    // Options are checked before the fragment is stored, so a bad one is answered while its own
    // header is at hand. Only the problem is used; the processed bytes are discarded.
    if (h.HeaderLength() > static_cast<int>(header::IPv4MinimumSize)) {
      processedOptions o = processIPOptions(pkt, h.Options(), optionsUsage::optionUsageVerify);
      if (o.problem) {
        if (o.problem->NeedICMP) {
          (void)protocol_->returnError({icmpReason::Kind::ParamProblem, o.problem->Pointer}, pkt,
                                       true);
        }
        return;
      }
    }
    const int start = h.FragmentOffset();
    const int len = pkt->Data().Size();
    // Keeps the last byte's offset within 16 bits. A fragment at 65528 with 8 bytes ends at 65535
    // and passes; with 9 bytes it is dropped.
    if (start + len > 65536) return;
    const uint8_t proto = h.Protocol();
    // Fragments belong together when source, destination, ID and protocol all match. The range is
    // inclusive: 1480 bytes at offset 1480 are passed as 1480 to 2959.
    auto r = protocol_->fragmentation().Process(
        {h.SourceAddress(), h.DestinationAddress(), h.ID(), proto}, static_cast<uint16_t>(start),
        static_cast<uint16_t>(start + len - 1), h.More(), proto, pkt);
    if (r.err || !r.done) return;
    stack::PacketRef whole = stack::PacketRef::Adopt(r.pkt);

    // The reassembled packet gets a header of its own (a copy of the first fragment's, with the
    // total length of the whole and no fragment fields), so that nothing that still shares the
    // first fragment's bytes sees them change. A packet whose total would not fit the 16-bit
    // length field cannot be described by its header and is dropped.
    std::span<uint8_t> fh = whole->NetworkHeader().Slice();
    // The earlier offset test ignores the header: 65536 bytes of data pass it, yet with a 20-byte
    // header the total is 65556, so the sum is tested again here.
    const int total = static_cast<int>(fh.size()) + whole->Data().Size();
    if (total > kMaxTotalSize) return;
    buffer::Buffer b = buffer::Buffer::MakeWithData(fh);
    buffer::Buffer data = whole->Data().ToBuffer();
    b.Merge(&data);
    reassembled = stack::PacketRef::Adopt(stack::NewPacketBuffer({.Payload = std::move(b)}));
    // A new packet starts without the receive details, so they are copied over before `whole` is
    // released.
    reassembled->NICID = whole->NICID;
    reassembled->NetworkPacketInfo = whole->NetworkPacketInfo;
    reassembled->RXChecksumValidated = true;
    whole.reset();  // the fragments' bytes go now, not when the packet has been delivered
    (void)reassembled->NetworkHeader().Consume(static_cast<int>(fh.size()));
    reassembled->NetworkProtocolNumber = ProtocolNumber;
    header::IPv4 rh(reassembled->NetworkHeader().Slice());
    rh.SetTotalLength(static_cast<uint16_t>(total));
    rh.SetFlagsFragmentOffset(0, 0);
    // The checksum field is part of the summed bytes and must be zero while summing. The
    // complement is then stored: a sum of 0x1234 is written as 0xedcb.
    rh.SetChecksum(0);
    rh.SetChecksum(static_cast<uint16_t>(~rh.CalculateChecksum()));
    pkt = reassembled.get();
    h = rh;
    // Does for the whole packet the two steps that were skipped for its fragments: transport
    // parsing and raw delivery.
    parseTransport(pkt, r.proto);
    dispatcher_->DeliverRawPacket(h.TransportProtocol(), pkt);
  }

  const uint8_t proto = h.Protocol();
  // ICMP leaves before the option processing below, so handleICMP has to deal with the options
  // itself.
  if (proto == header::ICMPv4ProtocolNumber) {
    pkt->TransportProtocolNumber = header::ICMPv4ProtocolNumber;
    handleICMP(pkt);
    return;
  }

  optionsSeen seen;
  if (h.HeaderLength() > static_cast<int>(header::IPv4MinimumSize)) {
    processedOptions o = processIPOptions(pkt, h.Options(), optionsUsage::optionUsageReceive);
    if (o.problem) {
      if (o.problem->NeedICMP) {
        (void)protocol_->returnError({icmpReason::Kind::ParamProblem, o.problem->Pointer}, pkt,
                                     true);
      }
      return;
    }
    seen = o.seen;
    // The processed options (timestamps and recorded addresses added) are not written back into
    // the received header: nothing above this layer reads them, and the received bytes may be
    // shared with packets already handed to raw endpoints. Only the echo reply carries them
    // (see handleICMP).
    checkOptionsFit(h, o);
  }

  if (proto == 2) {  // IGMP
    // IGMP handling runs under the exclusive lock, unlike the address lookups above, which take it
    // shared.
    mu_.Lock();
    igmp_.handleIGMP(pkt, seen.routerAlert);
    mu_.Unlock();
    return;
  }

  // Either unreachable result is turned into an ICMP error to the sender; a delivered packet needs
  // nothing more.
  switch (dispatcher_->DeliverTransportPacket(proto, pkt)) {
    case stack::TransportPacketDisposition::TransportPacketDelivered:
      break;
    case stack::TransportPacketDisposition::TransportProtocolUnreachable:
      (void)protocol_->returnError({icmpReason::Kind::ProtoUnreachable}, pkt, true);
      break;
    case stack::TransportPacketDisposition::TransportPortUnreachable:
      (void)protocol_->returnError({icmpReason::Kind::PortUnreachable}, pkt, true);
      break;
    default:
      Fatal("unrecognized result from DeliverTransportPacket = %d", -1);
  }
}

namespace {

// Checks one timestamp option and, when the usage says process, adds an entry. Problem pointers
// are offsets within the option (2 for its pointer byte, 3 for the overflow and flags byte);
// processIPOptions makes them relative to its cursor.
std::optional<header::IPv4OptParameterProblem> handleTimestamp(header::IPv4Option opt, Clock& clock,
                                                               optionsUsage usage,
                                                               const Address& local) {
  const uint8_t flags = opt.TimestampFlags();
  int entry;
  switch (flags) {
    // An entry is a 4-byte timestamp alone, or 8 bytes when an address goes with it.
    case 0:
      entry = 4;
      break;
    case 1:
    case 3:
      entry = 8;
      break;
    default:
      return header::IPv4OptParameterProblem{3, true};
  }
  const int ptr = opt.Pointer();
  // Pointers count from 1 and the option has 4 fixed bytes, so the first entry starts at 5.
  if (ptr < 5) return header::IPv4OptParameterProblem{2, true};
  const int len = opt.Size();
  // The option is full. With flag 3 that is accepted as it is; otherwise the overflow counter is
  // raised, and a result of 0 is reported as a problem.
  if (ptr > len) {
    if (flags == 3) return std::nullopt;
    if (opt.IncOverflow() != 0) return std::nullopt;
    return header::IPv4OptParameterProblem{3, true};
  }
  // The whole entry must fit. With length 12, pointer 5 and 8-byte entries, the last byte is 5 + 8
  // - 1 = 12, which fits; with length 10 it does not, and the pointer is reported.
  if (ptr + entry - 1 <= len) {
    if (actions(usage).timestamp == optionAction::process) opt.UpdateTimestamp(local, clock);
    return std::nullopt;
  }
  return header::IPv4OptParameterProblem{2, true};
}

std::optional<header::IPv4OptParameterProblem> handleRecordRoute(header::IPv4Option opt,
                                                                 optionsUsage usage,
                                                                 const Address& local) {
  const int len = opt.Size();
  // Three fixed bytes and one 4-byte address make 7, the shortest useful option.
  if (len < 7) return header::IPv4OptParameterProblem{1, true};
  const int ptr = opt.Pointer();
  if (ptr < 4) return header::IPv4OptParameterProblem{2, true};
  // A full route is no error; the packet goes on without our address.
  if (ptr > len) return std::nullopt;
  // With length 7, pointer 4 gives 4 + 3 = 7 and the address fits. Pointer 6 gives 9, a partial
  // slot, and is reported as a problem.
  if (ptr + 3 <= len) {
    if (actions(usage).recordRoute != optionAction::verify) opt.StoreAddress(local);
    return std::nullopt;
  }
  return header::IPv4OptParameterProblem{2, true};
}

}  // namespace

// Walks the options once and builds the output in the iterator, keeping, changing or leaving out
// each one as actions() says. `bytes` and `len` are filled only when the walk ends or the iterator
// itself reports a problem; the other error returns leave them unset.
processedOptions endpoint::processIPOptions(PacketBuffer* pkt, std::span<const uint8_t> opts,
                                            optionsUsage usage) {
  processedOptions out;
  // The iterator works on a copy of the option bytes; nothing received is changed here.
  std::array<uint8_t, header::IPv4MaximumOptionsSize> in{};
  const size_t n = std::min(opts.size(), in.size());
  std::copy(opts.begin(), opts.begin() + static_cast<long>(n), in.begin());
  header::IPv4OptionIterator it(std::span<uint8_t>(in).first(n));
  std::array<bool, 256> seen{};
  const optionActions act = actions(usage);

  header::IPv4 h(pkt->NetworkHeader().Slice());
  // The address to record is our main one, or the packet's destination if there is none. A
  // broadcast or multicast destination names no single host, so the packet is then refused without
  // an ICMP error.
  Address local = MainAddress().address;
  if (local.Len() == 0) {
    const Address dst = h.DestinationAddress();
    if (pkt->NetworkPacketInfo.LocalAddressBroadcast || header::IsV4MulticastAddress(dst)) {
      out.problem = header::IPv4OptParameterProblem{0, false};
      return out;
    }
    local = dst;
  }
  // The result is copied into `out` because the iterator and its input are locals that end with
  // this call.
  auto finish = [&]() {
    std::span<uint8_t> f = it.Finalize();
    out.len = f.size();
    std::copy(f.begin(), f.end(), out.bytes.begin());
  };

  for (;;) {
    header::IPv4OptionNext next = it.Next();
    if (next.done || next.problem) {
      finish();
      out.problem = next.problem;
      return out;
    }
    const header::IPv4Option& opt = next.option;
    const uint8_t type = opt.Type();
    // Handled before the duplicate test, because NOPs serve as padding and may repeat.
    if (type == header::IPv4OptionNOPType) {
      it.PushNOPOrEnd(header::IPv4OptionNOPType);
      continue;
    }
    // Ends the walk: bytes after the end marker are neither examined nor copied.
    if (type == header::IPv4OptionListEndType) {
      it.PushNOPOrEnd(header::IPv4OptionListEndType);
      finish();
      return out;
    }
    // Any other type may appear once, unknown types included; a second record route, for example,
    // is reported at the cursor.
    if (seen[type]) {
      out.problem = header::IPv4OptParameterProblem{it.ErrCursor, true};
      return out;
    }
    seen[type] = true;
    std::optional<header::IPv4OptParameterProblem> problem;
    // Stays 0 for a removed option, so ConsumeBuffer claims no output space and the next option
    // takes its place.
    size_t written = 0;
    switch (type) {
      case header::IPv4OptionTimestampType:
        out.seen.timestamp = true;
        if (act.timestamp != optionAction::remove) {
          // The handler edits this copy in the output, limited to the option's own size so that an
          // update cannot run into what follows.
          std::span<uint8_t> copy = it.InitReplacement(opt).first(opt.Size());
          problem = handleTimestamp(header::IPv4Option(copy), *protocol_->stack()->GetClock(),
                                    usage, local);
          written = opt.Size();
        }
        break;
      case header::IPv4OptionRecordRouteType:
        out.seen.recordRoute = true;
        if (act.recordRoute != optionAction::remove) {
          std::span<uint8_t> copy = it.InitReplacement(opt).first(opt.Size());
          problem = handleRecordRoute(header::IPv4Option(copy), usage, local);
          written = opt.Size();
        }
        break;
      case header::IPv4OptionRouterAlertType:
        out.seen.routerAlert = true;
        if (act.routerAlert != optionAction::remove) {
          std::span<uint8_t> copy = it.InitReplacement(opt).first(opt.Size());
          // Only the value 0 is accepted; anything else is reported at offset 2, where the value
          // starts.
          if (header::IPv4Option(copy).RouterAlertValue() != 0) {
            problem = header::IPv4OptParameterProblem{2, true};
          }
          written = opt.Size();
        }
        break;
      default:
        if (act.unknown == optionAction::pass) {
          (void)it.InitReplacement(opt);
          written = opt.Size();
        }
        break;
    }
    if (problem) {
      // Turns the offset within the option into one based on the cursor: offset 2 with the cursor
      // at 4 gives 6.
      problem->Pointer = static_cast<uint8_t>(problem->Pointer + it.ErrCursor);
      out.problem = problem;
      return out;
    }
    it.ConsumeBuffer(written);
  }
}

}  // namespace pkg::tcpip::network::ipv4
