// File: pkg/tcpip/header/ipv6.h
//
// The IPv6 fixed header view (40 bytes) and the fragment extension header view (8 bytes).
//
//   header::IPv6 ip(bytes);
//   if (!ip.IsValid(bytes.size())) return drop();
//   uint8_t next = ip.NextHeader();
//
// Layout: version/traffic class/flow label (4 bytes), payload length, next header, hop limit,
// source (16), destination (16). Accessors are checked (bytes.h); received bytes are never fatal.
#ifndef TAMS_PKG_TCPIP_HEADER_IPV6_H_
#define TAMS_PKG_TCPIP_HEADER_IPV6_H_

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/tcpip/address.h"
#include "pkg/tcpip/header/bytes.h"
#include "pkg/tcpip/header/ipv6_ext.h"

namespace pkg::tcpip::header {

inline constexpr size_t IPv6MinimumSize = 40;
inline constexpr size_t IPv6FixedHeaderSize = 40;
inline constexpr int IPv6Version = 6;
inline constexpr uint8_t IPv6HopByHopOptionsExtHdrIdentifier = 0;
inline constexpr uint8_t IPv6RoutingExtHdrIdentifier = 43;
inline constexpr uint8_t IPv6FragmentExtHdrIdentifier = 44;
inline constexpr uint8_t IPv6DestinationOptionsExtHdrIdentifier = 60;
inline constexpr uint8_t IPv6NoNextHeaderIdentifier = 59;

struct IPv6Fields {
  uint8_t TrafficClass = 0;
  uint32_t FlowLabel = 0;
  uint16_t PayloadLength = 0;
  uint8_t TransportProtocol = 0;  // the next-header value
  uint8_t HopLimit = 0;
  Address SrcAddr;
  Address DstAddr;
  // Written from byte 40 on; the first one's identifier becomes the next-header byte.
  IPv6ExtHdrSerializer ExtensionHeaders;
};

class IPv6 {
 public:
  explicit IPv6(std::span<uint8_t> b) : b_(b) {}
  uint8_t TrafficClass() const { return static_cast<uint8_t>(b_.U16(0) >> 4); }
  uint32_t FlowLabel() const { return b_.U32(0) & 0xfffff; }
  void SetTOS(uint8_t tc, uint32_t flow) const {
    b_.Put32(0, (uint32_t{6} << 28) | (uint32_t{tc} << 20) | (flow & 0xfffff));
  }
  uint16_t PayloadLength() const { return b_.U16(4); }
  void SetPayloadLength(uint16_t v) const { b_.Put16(4, v); }
  uint8_t NextHeader() const { return b_.U8(6); }
  void SetNextHeader(uint8_t v) const { b_.Put8(6, v); }
  TransportProtocolNumber TransportProtocol() const { return NextHeader(); }
  uint8_t HopLimit() const { return b_.U8(7); }
  void SetHopLimit(uint8_t v) const { b_.Put8(7, v); }
  Address SourceAddress() const { return Addr(8); }
  Address DestinationAddress() const { return Addr(24); }
  void SetSourceAddress(const Address& a) const { b_.CopyIn(8, a.AsSlice()); }
  void SetDestinationAddress(const Address& a) const { b_.CopyIn(24, a.AsSlice()); }
  // Bytes 40 .. 40 + payload length (clipped to the bytes).
  std::span<uint8_t> Payload() const { return b_.Sub(IPv6MinimumSize, PayloadLength()); }
  // At least 40 bytes, version 6, and 40 + payload length within the packet.
  bool IsValid(size_t packet_size) const {
    return b_.size() >= IPv6MinimumSize && (b_.U8(0) >> 4) == IPv6Version &&
           packet_size >= IPv6MinimumSize + PayloadLength();
  }
  // The bytes must hold 40 plus the extension headers' Length; the payload length is written as
  // given (the caller counts the extension headers in it).
  void Encode(const IPv6Fields& f) const {
    SetTOS(f.TrafficClass, f.FlowLabel);
    SetPayloadLength(f.PayloadLength);
    SetNextHeader(f.ExtensionHeaders.empty()
                      ? f.TransportProtocol
                      : f.ExtensionHeaders.Serialize(f.TransportProtocol, b_.From(40)).first);
    SetHopLimit(f.HopLimit);
    SetSourceAddress(f.SrcAddr);
    SetDestinationAddress(f.DstAddr);
  }

 private:
  Address Addr(size_t off) const {
    return b_.Fits(off, 16) ? AddrFrom16Slice(b_.Sub(off, 16)) : AddrFrom16({});
  }
  Bytes b_;
};

// The fragment extension header: next header, reserved, offset (13 bits, 8-byte units) with the
// M flag, identification.
inline constexpr size_t IPv6FragmentHeaderSize = 8;

class IPv6Fragment {
 public:
  explicit IPv6Fragment(std::span<uint8_t> b) : b_(b) {}
  bool IsValid() const { return b_.size() >= IPv6FragmentHeaderSize; }
  uint8_t NextHeader() const { return b_.U8(0); }
  uint16_t FragmentOffset() const { return b_.U16(2) >> 3; }  // in 8-byte units
  bool More() const { return (b_.U16(2) & 1) != 0; }
  uint32_t ID() const { return b_.U32(4); }

 private:
  Bytes b_;
};

// The fragment header as a serializable extension header (identifier 44, 8 bytes); byte 1
// (reserved) is not written.
class IPv6SerializableFragmentExtHdr final : public IPv6SerializableExtHdr {
 public:
  IPv6SerializableFragmentExtHdr(uint16_t offset_units, bool more, uint32_t id)
      : FragmentOffset(offset_units), M(more), Identification(id) {}
  uint8_t identifier() const override { return IPv6FragmentExtHdrIdentifier; }
  int length() const override { return static_cast<int>(IPv6FragmentHeaderSize); }
  int serializeInto(uint8_t next_header, std::span<uint8_t> dst) const override;

  uint16_t FragmentOffset;  // in 8-byte units
  bool M;                   // more fragments follow
  uint32_t Identification;
};

// Writes an 8-byte fragment header (offset in 8-byte units, M flag, identification) after
// `next_header`; byte 1 is left as it is (zero in fresh bytes). Returns 8, or 0 when `dst` is
// shorter.
int SerializeIPv6FragmentExtHdr(uint8_t next_header, uint16_t offset_units, bool more, uint32_t id,
                                std::span<uint8_t> dst);

// Addresses.
Address IPv6AllNodesMulticastAddress();
Address IPv6AllRoutersLinkLocalMulticastAddress();
Address IPv6Loopback();
Address IPv6Any();

// Scopes of ScopeForIPv6Address.
inline constexpr int LinkLocalScope = 0;
inline constexpr int GlobalScope = 1;

bool IsV6MulticastAddress(const Address& a);
// Not ::, not multicast (loopback and link-local count as unicast).
bool IsV6UnicastAddress(const Address& a);
bool IsV6LinkLocalUnicastAddress(const Address& a);
bool IsV6LinkLocalMulticastAddress(const Address& a);
bool IsV6LoopbackAddress(const Address& a);
bool IsV4MappedAddress(const Address& a);
// These three require a 16-byte address (fatal "bad address length for address [..]").
uint8_t V6MulticastScope(const Address& a);
bool IsSolicitedNodeAddr(const Address& a);
Address SolicitedNodeAddr(const Address& a);
// (scope, ok): a non-16-byte address is not ok (the caller's bad-address error).
std::pair<int, bool> ScopeForIPv6Address(const Address& a);
// fe80::/64 with the modified EUI-64 of `mac`.
Address LinkLocalAddr(const LinkAddress& mac);

// Appends the first 8 bytes of SHA-256(prefix[0:8] || nic_name || dad_counter || secret): a
// stable opaque interface identifier (RFC 7217).
void AppendOpaqueInterfaceIdentifier(std::vector<uint8_t>* dst, const Subnet& prefix,
                                     std::string_view nic_name, uint8_t dad_counter,
                                     std::span<const uint8_t> secret);
// history := the last 8 bytes of SHA-256(seed || nic as 4 bytes big-endian).
void InitialTempIID(std::span<uint8_t> history, std::span<const uint8_t> seed, NICID nic);
// A temporary address (RFC 4941 with SHA-256) of prefix length 64; updates the history.
AddressWithPrefix GenerateTempIPv6SLAACAddr(std::span<uint8_t> history, const Address& stable);

}  // namespace pkg::tcpip::header

#endif  // TAMS_PKG_TCPIP_HEADER_IPV6_H_
