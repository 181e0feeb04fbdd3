/*
 * Carries test packets between a NIC and the transport dispatcher with just enough IP to exercise
 * the stack. On receive, an endpoint parses the network header, filters on the destination, parses
 * the transport header and delivers, keeping the dispatcher's verdict for tests to read. On send,
 * it builds or accepts a network header and passes the packet to the NIC. The protocol object
 * shares ownership of the endpoints it creates, and the factories hand protocol objects to a test
 * through an out pointer. Lists are guarded by their owner's mutex.
 */
#include "pkg/tcpip/stack/testutil/minimal_ip.h"

#include <algorithm>

#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/header/ipv6.h"
#include "pkg/tcpip/header/parse/parse.h"

namespace pkg::tcpip::stack::testutil {

// The callback captures this, so the endpoint must stay at one address. It reads enabled_, which
// is declared before addrs_ and so is already false when addrs_ is built.
MinimalIPEndpoint::MinimalIPEndpoint(tcpip::NetworkProtocolNumber proto, NetworkInterface* nic,
                                     TransportDispatcher* d)
    : proto_(proto), nic_(nic), dispatcher_(d), addrs_([this] { return Enabled(); }) {}

Error MinimalIPEndpoint::Enable() {
  if (fail_enable_) {
    Error e = fail_enable_;
    // Cleared before returning, so an injected failure hits one call and the next Enable succeeds.
    fail_enable_ = kNoError;
    return e;
  }
  // Set before the notification, so that the callback held by addrs_ already reports the new
  // state.
  enabled_ = true;
  addrs_.OnNetworkEndpointEnabledChanged();
  return kNoError;
}

void MinimalIPEndpoint::Disable() {
  enabled_ = false;
  addrs_.OnNetworkEndpointEnabledChanged();
}

std::vector<TransportPacketDisposition> MinimalIPEndpoint::Dispositions() {
  base::MutexLock l(&mu_);
  return dispositions_;
}

void MinimalIPEndpoint::HandlePacket(PacketBuffer* pkt) {
  if (!Enabled()) return;
  TransportProtocolNumber tproto = 0;
  Address dst;
  if (proto_ == kIPv4) {
    if (!header::parse::IPv4(pkt)) return;
    header::IPv4 ip(pkt->NetworkHeader().Slice());
    tproto = ip.TransportProtocol();
    dst = ip.DestinationAddress();
  } else {
    // The transport protocol comes from the parser's result, because the fixed header's
    // next-header field may name an extension header.
    auto r = header::parse::IPv6(pkt);
    if (!r.ok) return;
    header::IPv6 ip(pkt->NetworkHeader().Slice());
    tproto = r.proto;
    dst = ip.DestinationAddress();
  }
  pkt->NetworkProtocolNumber = proto_;
  // groups_ is not consulted here; acceptance rests on the NIC alone.
  if (!nic_->Promiscuous() && !nic_->CheckLocalAddress(proto_, dst)) return;
  // Other protocol numbers, such as 58, leave ok true and reach the dispatcher without a transport
  // header parsed here.
  bool ok = true;
  if (tproto == 6) ok = header::parse::TCP(pkt);
  if (tproto == 17) ok = header::parse::UDP(pkt);
  if (tproto == 1) ok = header::parse::ICMPv4(pkt);
  if (!ok) return;
  auto d = dispatcher_->DeliverTransportPacket(tproto, pkt);
  // Locked only after delivery returns, so the transport layer can call back into methods that
  // take mu_, such as IsInGroup.
  base::MutexLock l(&mu_);
  // Bounded, so that a benchmark's millions of packets neither grow memory nor allocate.
  if (dispositions_.size() < kMaxDispositions) dispositions_.push_back(d);
}

Error MinimalIPEndpoint::WritePacket(Route* r, const NetworkHeaderParams& params,
                                     PacketBuffer* pkt) {
  // Measured before Push adds the IP header. With an 8-byte UDP header and 100 data bytes this is
  // 108, giving an IPv4 total length of 128 or an IPv6 payload length of 108.
  const int payload = pkt->Size();
  if (proto_ == kIPv4) {
    header::IPv4 ip(pkt->NetworkHeader().Push(static_cast<int>(header::IPv4MinimumSize)));
    header::IPv4Fields f;
    f.TOS = params.TOS;
    f.TotalLength = static_cast<uint16_t>(header::IPv4MinimumSize + payload);
    f.TTL = params.TTL;
    f.Protocol = static_cast<uint8_t>(params.Protocol);
    f.SrcAddr = r->LocalAddress();
    f.DstAddr = r->RemoteAddress();
    ip.Encode(f);
    // Computed last because it covers the encoded fields; IPv6 has no header checksum.
    ip.SetChecksum(static_cast<uint16_t>(~ip.CalculateChecksum()));
  } else {
    header::IPv6 ip(pkt->NetworkHeader().Push(static_cast<int>(header::IPv6MinimumSize)));
    header::IPv6Fields f;
    f.TrafficClass = params.TOS;
    f.PayloadLength = static_cast<uint16_t>(payload);
    f.TransportProtocol = static_cast<uint8_t>(params.Protocol);
    f.HopLimit = params.TTL;
    f.SrcAddr = r->LocalAddress();
    f.DstAddr = r->RemoteAddress();
    ip.Encode(f);
  }
  pkt->NetworkProtocolNumber = proto_;
  pkt->TransportProtocolNumber = params.Protocol;
  return nic_->WritePacket(r, pkt);
}

Error MinimalIPEndpoint::WriteHeaderIncludedPacket(Route* r, PacketBuffer* pkt) {
  const int min =
      static_cast<int>(proto_ == kIPv4 ? header::IPv4MinimumSize : header::IPv6MinimumSize);
  // Only the fixed 20 or 40 bytes become the network header, so IPv4 options or IPv6 extension
  // headers stay in the data behind it.
  auto [hdr, ok] = pkt->NetworkHeader().Consume(min);
  if (!ok) return ErrMalformedHeader;
  pkt->NetworkProtocolNumber = proto_;
  return nic_->WritePacket(r, pkt);
}

bool MinimalIPEndpoint::IsInGroup(const Address& group) {
  base::MutexLock l(&mu_);
  return std::find(groups_.begin(), groups_.end(), group) != groups_.end();
}

Error MinimalIPEndpoint::JoinGroup(const Address& group) {
  base::MutexLock l(&mu_);
  // Joins are not counted: after two joins of one group, a single LeaveGroup removes it and a
  // second one fails.
  if (std::find(groups_.begin(), groups_.end(), group) == groups_.end()) groups_.push_back(group);
  return kNoError;
}

Error MinimalIPEndpoint::LeaveGroup(const Address& group) {
  base::MutexLock l(&mu_);
  auto it = std::find(groups_.begin(), groups_.end(), group);
  if (it == groups_.end()) return ErrBadLocalAddress;
  groups_.erase(it);
  return kNoError;
}

Error MinimalIPProtocol::Option(GettableNetworkProtocolOption& opt) {
  if (auto* t = dynamic_cast<DefaultTTLOption*>(&opt)) {
    t->value = ttl_.load();
    return kNoError;
  }
  return ErrUnknownProtocolOption;
}

Error MinimalIPProtocol::SetOption(SettableNetworkProtocolOption& opt) {
  if (auto* t = dynamic_cast<DefaultTTLOption*>(&opt)) {
    // Checked before the store, so a refused zero leaves the previous TTL in place.
    if (t->value == 0) return ErrInvalidOptionValue;
    ttl_.store(static_cast<uint8_t>(t->value));
    return kNoError;
  }
  return ErrUnknownProtocolOption;
}

std::shared_ptr<NetworkEndpoint> MinimalIPProtocol::NewEndpoint(NetworkInterface* nic,
                                                                TransportDispatcher* d) {
  auto ep = std::make_shared<MinimalIPEndpoint>(number_, nic, d);
  base::MutexLock l(&mu_);
  // Keeps a reference, so tests can still inspect the endpoint after the stack drops its own.
  endpoints_.push_back(ep);
  return ep;
}

std::vector<std::shared_ptr<MinimalIPEndpoint>> MinimalIPProtocol::Endpoints() {
  base::MutexLock l(&mu_);
  return endpoints_;
}

NetworkProtocol::ParsedNetwork MinimalIPProtocol::Parse(PacketBuffer* pkt) {
  if (number_ == kIPv4) {
    if (!header::parse::IPv4(pkt)) return {};
    header::IPv4 ip(pkt->NetworkHeader().Slice());
    return {ip.TransportProtocol(), true, true};
  }
  auto r = header::parse::IPv6(pkt);
  return {r.proto, r.ok, r.ok};
}

std::pair<Address, Address> MinimalIPProtocol::ParseAddresses(std::span<const uint8_t> hdr) const {
  // The header views take a mutable span; only getters run on it, so the caller's bytes stay
  // unchanged. The caller must supply a full fixed header.
  std::span<uint8_t> b(const_cast<uint8_t*>(hdr.data()), hdr.size());
  if (number_ == kIPv4) {
    header::IPv4 ip(b);
    return {ip.SourceAddress(), ip.DestinationAddress()};
  }
  header::IPv6 ip(b);
  return {ip.SourceAddress(), ip.DestinationAddress()};
}

bool MinimalTransport::Parse(PacketBuffer* pkt) {
  if (number_ == 1) return header::parse::ICMPv4(pkt);
  return number_ == 6 ? header::parse::TCP(pkt) : header::parse::UDP(pkt);
}

TransportProtocol::Ports MinimalTransport::ParsePorts(std::span<const uint8_t> hdr) const {
  if (number_ == 1) {
    // ICMP echo: the identifier stands for the local port, the remote port is 0.
    if (hdr.size() < 8) return {0, 0, ErrMalformedHeader};
    // Bytes 4 and 5 holding 0x12 0x34 give local port 0x1234.
    return {0, static_cast<uint16_t>(hdr[4] << 8 | hdr[5]), kNoError};
  }
  if (hdr.size() < 4) return {0, 0, ErrMalformedHeader};
  // Ports are big-endian, source first: 03 e8 00 35 gives 1000 and 53.
  return {static_cast<uint16_t>(hdr[0] << 8 | hdr[1]), static_cast<uint16_t>(hdr[2] << 8 | hdr[3]),
          kNoError};
}

UnknownDestinationPacketDisposition MinimalTransport::HandleUnknownDestinationPacket(
    const TransportEndpointID&, PacketBuffer*) {
  unknown_calls++;
  return unknown_answer.load();
}

NetworkProtocolFactory MinimalIPv4Factory(std::shared_ptr<MinimalIPProtocol>* out) {
  return [out](Stack*) {
    auto p = std::make_shared<MinimalIPProtocol>(kIPv4);
    // The pointer is captured raw, so its target must outlive the factory's last run; each run
    // overwrites it.
    if (out) *out = p;
    return p;
  };
}

NetworkProtocolFactory MinimalIPv6Factory(std::shared_ptr<MinimalIPProtocol>* out) {
  return [out](Stack*) {
    auto p = std::make_shared<MinimalIPProtocol>(kIPv6);
    if (out) *out = p;
    return p;
  };
}

// The number is captured by value, so one call per protocol yields independent factories.
TransportProtocolFactory MinimalTransportFactory(TransportProtocolNumber n,
                                                 std::shared_ptr<MinimalTransport>* out) {
  return [n, out](Stack*) {
    auto p = std::make_shared<MinimalTransport>(n);
    if (out) *out = p;
    return p;
  };
}

}  // namespace pkg::tcpip::stack::testutil
