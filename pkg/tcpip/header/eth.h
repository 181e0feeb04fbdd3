// File: pkg/tcpip/header/eth.h
//
// The Ethernet II header (14 bytes: destination MAC, source MAC, EtherType; no VLAN tag) and the
// MAC-address functions.
//
//   header::Ethernet eth(frame);
//   if (frame.size() >= header::EthernetMinimumSize && eth.Type() == header::IPv4ProtocolNumber)
//
// Accessors are checked (see bytes.h): short bytes read as zero and ignore writes.
#ifndef TAMS_PKG_TCPIP_HEADER_ETH_H_
#define TAMS_PKG_TCPIP_HEADER_ETH_H_

#include <cstdint>
#include <span>

#include "pkg/tcpip/address.h"
#include "pkg/tcpip/header/bytes.h"

namespace pkg::tcpip::header {

inline constexpr size_t EthernetMinimumSize = 14;
inline constexpr size_t EthernetAddressSize = 6;
inline constexpr NetworkProtocolNumber IPv4ProtocolNumber = 0x0800;
inline constexpr NetworkProtocolNumber ARPProtocolNumber = 0x0806;
inline constexpr NetworkProtocolNumber IPv6ProtocolNumber = 0x86dd;

class Ethernet {
 public:
  explicit Ethernet(std::span<uint8_t> b) : b_(b) {}
  LinkAddress SourceAddress() const { return LinkAddress(b_.Sub(6, 6)); }
  LinkAddress DestinationAddress() const { return LinkAddress(b_.Sub(0, 6)); }
  NetworkProtocolNumber Type() const { return b_.U16(12); }
  // Writes the type, then at most 6 bytes of each address (a shorter address leaves the rest
  // of its field as it was).
  void Encode(const LinkAddress& src, const LinkAddress& dst, NetworkProtocolNumber type) const {
    b_.Put16(12, static_cast<uint16_t>(type));
    b_.CopyIn(6, src.AsSlice().first(std::min<size_t>(6, src.Len())));
    b_.CopyIn(0, dst.AsSlice().first(std::min<size_t>(6, dst.Len())));
  }

 private:
  Bytes b_;
};

// Exactly 6 bytes, not all zero, group bit clear.
bool IsValidUnicastEthernetAddress(const LinkAddress& a);
// Writes the modified EUI-64 identifier of a MAC into the first 8 bytes of `dst`.
void EthernetAdddressToModifiedEUI64IntoBuf(const LinkAddress& a, std::span<uint8_t> dst);
// 01:00:5e:(b & 0x7f):c:d for a.b.c.d; fatal for other lengths.
LinkAddress EthernetAddressFromMulticastIPv4Address(const Address& a);
// 33:33 and the last four bytes; fatal for other lengths.
LinkAddress EthernetAddressFromMulticastIPv6Address(const Address& a);

}  // namespace pkg::tcpip::header

#endif  // TAMS_PKG_TCPIP_HEADER_ETH_H_
