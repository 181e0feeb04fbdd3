/*
 * Answers and sends ARP packets for a NIC. Received packets go through HandlePacket, which drops
 * what does not parse, then tells the NIC about the sender and, for requests, writes a reply.
 * Outgoing requests from address resolution and duplicate address detection meet in
 * sendARPRequest, which builds one packet and hands it to the NIC. Detection state lives in dad_
 * under mu_, and a reply heard by HandlePacket can end a running check. HandlePacket does nothing
 * until Enable has succeeded.
 */
#include "pkg/tcpip/network/arp/arp.h"

#include <algorithm>
#include <cstring>

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/header/arp.h"
#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/header/parse/parse.h"
#include "pkg/tcpip/stack/stack.h"

namespace pkg::tcpip::network::arp {

namespace {

const LinkAddress& Broadcast() {
  // Allocated once and never freed, so the reference stays usable even while static objects are
  // destroyed at exit.
  static const LinkAddress* b = new LinkAddress(std::string(6, '\xff'));
  return *b;
}

// Copies at most dst.size() bytes; returns the count.
size_t CopyInto(std::span<uint8_t> dst, std::span<const uint8_t> src) {
  // The shorter side sets the count, so a short source leaves the rest of dst untouched;
  // sendARPRequest compares the count with 4 to catch that.
  const size_t n = std::min(dst.size(), src.size());
  std::memcpy(dst.data(), src.data(), n);
  return n;
}

}  // namespace

std::shared_ptr<stack::NetworkProtocol> NewProtocol(stack::Stack* s) {
  return NewProtocolWithOptions(s, {});
}

std::shared_ptr<stack::NetworkProtocol> NewProtocolWithOptions(stack::Stack* s, Options o) {
  return std::make_shared<protocol>(s, o);
}

int protocol::MinimumPacketSize() const { return static_cast<int>(header::ARPSize); }

std::shared_ptr<stack::NetworkEndpoint> protocol::NewEndpoint(stack::NetworkInterface* nic,
                                                              stack::TransportDispatcher*) {
  return std::make_shared<endpoint>(this, nic);
}

stack::NetworkProtocol::ParsedNetwork protocol::Parse(stack::PacketBuffer* pkt) {
  ParsedNetwork r;
  r.ok = header::parse::ARP(pkt);
  return r;
}

protocol::protocol(stack::Stack* s, Options o) : stack_(s), options_(o), stack_stats_(s->Stats()) {}

endpoint::endpoint(protocol* p, stack::NetworkInterface* nic) : protocol_(p), nic_(nic) {
  InitStatCounters(&stats_.localStats);
  stats_.arp.Init(&stats_.localStats, &p->stackStats().ARP);
  sync::MutexLock l(&mu_);
  dad_.Init(&mu_, p->options().DADConfigs,
            {.Clock = p->GetStack()->GetClock(),
             .SecureRNG = p->GetStack()->SecureRNG(),
             .NonceSize = 0,
             .ExtendDADTransmits = 0,
             .Protocol = this,
             .NICID = nic->ID()});
}

endpoint::~endpoint() = default;

Error endpoint::Enable() {
  if (!nic_->Enabled()) return ErrNotPermitted;
  enabled_.store(true, std::memory_order_release);
  return kNoError;
}

bool endpoint::Enabled() const { return nic_->Enabled() && isEnabled(); }

void endpoint::Disable() { enabled_.store(false, std::memory_order_release); }

uint16_t endpoint::MaxHeaderLength() const {
  return static_cast<uint16_t>(nic_->MaxHeaderLength() + header::ARPSize);
}

// Room for the link header and the ARP body both come off: a NIC MTU of 1500 with a 14-byte link
// header leaves 1500 - (14 + 28) = 1458.
uint32_t endpoint::MTU() const { return nic_->MTU() - MaxHeaderLength(); }

void endpoint::HandlePacket(stack::PacketBuffer* pkt) {
  if (!isEnabled()) return;
  if (!header::parse::ARP(pkt)) return;
  header::ARP h(pkt->NetworkHeader().Slice());
  if (!h.IsValid()) return;
  const Address sender = AddrFrom4Slice(h.ProtocolAddressSender());
  const Address target = AddrFrom4Slice(h.ProtocolAddressTarget());
  const LinkAddress sender_mac(
      std::span<const uint8_t>(h.HardwareAddressSender().data(), header::EthernetAddressSize));
  switch (h.Op()) {
    case header::ARPRequest: {
      // Comes before any learning, so a request for an address the NIC does not accept leaves the
      // neighbour cache alone.
      if (!nic_->CheckLocalAddress(IPv4ProtocolNumber, target)) return;
      // A probe (RFC 5227, sender 0.0.0.0) asks whether anybody holds the address: the asker
      // itself is about to take it, so answering would make it give the address up. It tells
      // nothing about the sender either.
      if (sender == header::IPv4Any()) return;
      // ErrNotSupported is let pass, so the request is still answered when the NIC cannot take the
      // probe.
      if (Error err = nic_->HandleNeighborProbe(IPv4ProtocolNumber, sender, sender_mac);
          err && err != ErrNotSupported) {
        Fatal("unexpected error when informing NIC of neighbor probe message: %s",
              std::string(err.String()).c_str());
      }
      // An announcement (target = sender) claims the sender's own address: learnt above, not
      // answered.
      if (target == sender) return;
      stack::PacketBuffer* reply = stack::NewPacketBuffer(
          {.ReserveHeaderBytes = static_cast<int>(nic_->MaxHeaderLength() + header::ARPSize)});
      header::ARP r(reply->NetworkHeader().Push(static_cast<int>(header::ARPSize)));
      reply->NetworkProtocolNumber = ProtocolNumber;
      r.SetIPv4OverEthernet();
      r.SetOp(header::ARPReply);
      const LinkAddress own = nic_->LinkAddress();
      CopyInto(r.HardwareAddressSender(), own.AsSlice());
      // The requested address becomes the sender, so the reply speaks for whichever address was
      // accepted above, not for the NIC's primary one.
      CopyInto(r.ProtocolAddressSender(), h.ProtocolAddressTarget());
      CopyInto(r.HardwareAddressTarget(), h.HardwareAddressSender());
      CopyInto(r.ProtocolAddressTarget(), h.ProtocolAddressSender());
      // A reply that cannot be sent is lost; the requester asks again.
      (void)nic_->WritePacketToRemote(sender_mac, reply);
      reply->DecRef();
      return;
    }
    case header::ARPReply: {
      {
        // A reply from an address shows that it is taken, so a running check on it ends here
        // whoever the reply was sent to. The inner scope drops mu_ before the NIC is called.
        sync::MutexLock l(&mu_);
        dad_.StopLocked(sender, internal::ip::DADResult::DupAddrDetected(sender_mac));
      }
      // Only a reply addressed to us answers a request of ours; a broadcast one is unsolicited.
      const stack::ReachabilityConfirmationFlags flags{
          .Solicited = pkt->PktType == stack::PacketHost, .Override = false, .IsRouter = false};
      if (Error err =
              nic_->HandleNeighborConfirmation(IPv4ProtocolNumber, sender, sender_mac, flags);
          err && err != ErrNotSupported) {
        Fatal("unexpected error when informing NIC of neighbor confirmation message: %s",
              std::string(err.String()).c_str());
      }
      return;
    }
    default:
      return;
  }
}

Error endpoint::LinkAddressRequest(const Address& target, const Address& local,
                                   const LinkAddress& remote) {
  Address from = local;
  // An empty local address means the caller leaves the choice open, and the NIC's primary IPv4
  // address is used.
  if (from.BitLen() != 0) {
    if (!nic_->CheckLocalAddress(IPv4ProtocolNumber, from)) return ErrBadLocalAddress;
  } else {
    ErrorOr<AddressWithPrefix> addr = nic_->PrimaryAddress(IPv4ProtocolNumber);
    if (!addr) return addr.error();
    if (addr->address.BitLen() == 0) return ErrNetworkUnreachable;
    from = addr->address;
  }
  // An empty remote asks everyone by broadcast; a known one is asked directly, which lets a cached
  // link address be confirmed without a broadcast.
  return sendARPRequest(from, target, remote.Len() == 0 ? Broadcast() : remote);
}

Error endpoint::sendARPRequest(const Address& local, const Address& target,
                               const LinkAddress& remote) {
  stack::PacketBuffer* pkt = stack::NewPacketBuffer(
      {.ReserveHeaderBytes = static_cast<int>(nic_->MaxHeaderLength() + header::ARPSize)});
  header::ARP h(pkt->NetworkHeader().Push(static_cast<int>(header::ARPSize)));
  pkt->NetworkProtocolNumber = ProtocolNumber;
  h.SetIPv4OverEthernet();
  h.SetOp(header::ARPRequest);
  CopyInto(h.HardwareAddressSender(), nic_->LinkAddress().AsSlice());
  // An address shorter than 4 bytes, such as an empty one, stops here instead of going out half
  // filled.
  if (size_t n = CopyInto(h.ProtocolAddressSender(), local.AsSlice()); n != 4) {
    Fatal("copied %zu bytes, expected %d bytes", n, 4);
  }
  // The target's hardware address is what is being asked for, so it goes out as zeros.
  std::fill_n(h.HardwareAddressTarget().data(), header::EthernetAddressSize, 0);
  if (size_t n = CopyInto(h.ProtocolAddressTarget(), target.AsSlice()); n != 4) {
    Fatal("copied %zu bytes, expected %d bytes", n, 4);
  }
  Error err = nic_->WritePacketToRemote(remote, pkt);
  pkt->DecRef();
  return err;
}

// The flag is true when the link address follows from the IPv4 address alone, as for multicast,
// which maps by its low 23 bits. False means a request has to be sent.
std::pair<LinkAddress, bool> endpoint::ResolveStaticAddress(const Address& addr) {
  if (addr.Len() != 4) return {LinkAddress(), false};
  if (addr == header::IPv4Broadcast()) return {Broadcast(), true};
  if (header::IsV4MulticastAddress(addr)) {
    return {header::EthernetAddressFromMulticastIPv4Address(addr), true};
  }
  return {LinkAddress(), false};
}

internal::ip::DADCheckAddressDisposition endpoint::CheckDuplicateAddress(
    const Address& addr, internal::ip::DADCompletionHandler h) {
  sync::MutexLock l(&mu_);
  return dad_.CheckDuplicateAddressLocked(addr, std::move(h));
}

void endpoint::SetDADConfigurations(internal::ip::DADConfigurations c) {
  sync::MutexLock l(&mu_);
  dad_.SetConfigsLocked(c);
}

Error endpoint::SendDADMessage(const Address& addr, std::span<const uint8_t>) {
  return sendARPRequest(header::IPv4Any(), addr, Broadcast());
}

}  // namespace pkg::tcpip::network::arp
