// File: pkg/tcpip/address.h
//
// Value types that name network-layer addresses, masks, subnets, link-layer addresses, interfaces
// and protocols, and the entry of the stack's route table.
//
//   tcpip::Address a = tcpip::AddrFrom4({192, 0, 2, 1});
//   tcpip::Subnet net = tcpip::AddressWithPrefix{a, 24}.Subnet();   // 192.0.2.0/24
//   bool in = net.Contains(a);
//   std::string text = tcpip::AddrFrom16Slice(bytes).String();      // "2001:db8::1"
//
// Contract:
// - Every type here is an immutable value: copy it freely between threads, compare it with ==,
//   hash it (`std::hash<Address>` is keyed with a per-process secret, so guest-chosen addresses
//   cannot be made to collide). Nothing here allocates except `LinkAddress` values longer than
//   the small-string buffer and the text forms.
// - Bytes are in network order, as on the wire. An `Address` is 4 bytes (IPv4), 16 (IPv6) or
//   empty; bytes beyond its length are zero.
// - Wrong lengths handed to `AddrFrom4Slice`, `AddrFrom16Slice`, `As4`, `As16` and
//   `MatchingPrefix` are programming errors and fatal faults. `AddrFromSlice` is the forgiving
//   form for input and returns the empty address instead.
#ifndef TAMS_PKG_TCPIP_ADDRESS_H_
#define TAMS_PKG_TCPIP_ADDRESS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace pkg::state {
template <typename T>
struct TypeOfImpl;
}  // namespace pkg::state

namespace pkg::tcpip {

// Identifies a network interface of a stack; 0 means no particular interface.
using NICID = int32_t;
// The EtherType of a network protocol.
using NetworkProtocolNumber = uint32_t;
// The IP protocol number of a transport protocol.
using TransportProtocolNumber = uint32_t;

class AddressWithPrefix;

// A network-layer address: IPv4 (length 4), IPv6 (length 16) or empty (length 0).
class Address {
 public:
  constexpr Address() = default;

  int Len() const { return length_; }
  int BitLen() const { return 8 * length_; }
  // A view of the first Len() bytes of this address's own storage.
  std::span<const uint8_t> AsSlice() const { return {addr_.data(), static_cast<size_t>(length_)}; }
  // REQUIRES: Len() == 4 (fatal otherwise).
  std::array<uint8_t, 4> As4() const;
  // REQUIRES: Len() == 16 (fatal otherwise).
  std::array<uint8_t, 16> As16() const;

  bool Equal(const Address& b) const { return *this == b; }
  // Two words' comparison instead of a byte-wise one (the storage past Len() is zero).
  friend constexpr bool operator==(const Address& a, const Address& b) {
    if (std::is_constant_evaluated()) return a.length_ == b.length_ && a.addr_ == b.addr_;
    uint64_t x[2], y[2];
    std::memcpy(x, a.addr_.data(), 16);
    std::memcpy(y, b.addr_.data(), 16);
    return a.length_ == b.length_ && ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
  }
  // True when all 16 bytes are zero, whatever the length (the empty address is unspecified).
  bool Unspecified() const;
  AddressWithPrefix WithPrefix() const;
  // A 4-byte address unchanged; an IPv4-mapped IPv6 address (::ffff:a.b.c.d) as its IPv4
  // address; anything else as the empty address.
  Address To4() const;
  // The number of leading bits both addresses share. REQUIRES: equal lengths (fatal otherwise).
  uint8_t MatchingPrefix(const Address& b) const;
  // Dotted decimal for IPv4; RFC 5952 text for IPv6 (longest run of two or more zero groups
  // compressed, the first of equal runs, lower case, never dotted); lower-case hex otherwise.
  std::string String() const;

  // The raw 16-byte storage (bytes beyond Len() are zero).
  const std::array<uint8_t, 16>& Raw() const { return addr_; }

 private:
  friend Address AddrFrom4(const std::array<uint8_t, 4>& b);
  friend Address AddrFrom16(const std::array<uint8_t, 16>& b);
  friend struct pkg::state::TypeOfImpl<Address>;  // its saved-state record

  std::array<uint8_t, 16> addr_{};
  int length_ = 0;
};

Address AddrFrom4(const std::array<uint8_t, 4>& b);
Address AddrFrom16(const std::array<uint8_t, 16>& b);
// REQUIRES: exactly 4 bytes (fatal "bad address length for address [..]" otherwise).
Address AddrFrom4Slice(std::span<const uint8_t> b);
// REQUIRES: exactly 16 bytes (fatal otherwise).
Address AddrFrom16Slice(std::span<const uint8_t> b);
// 4 or 16 bytes give that address; any other length gives the empty address.
Address AddrFromSlice(std::span<const uint8_t> b);

// An address mask: one byte per address byte (at most 16).
class AddressMask {
 public:
  constexpr AddressMask() = default;

  int Len() const { return length_; }
  int BitLen() const { return 8 * length_; }
  // The sum over the bytes of each byte's leading one bits (holes are not rejected).
  int Prefix() const;
  bool Equal(const AddressMask& b) const { return *this == b; }
  friend bool operator==(const AddressMask&, const AddressMask&) = default;
  std::span<const uint8_t> AsSlice() const { return {mask_.data(), static_cast<size_t>(length_)}; }
  // Lower-case hexadecimal without separators.
  std::string String() const;

 private:
  friend AddressMask MaskFromBytes(std::span<const uint8_t> b);
  friend struct pkg::state::TypeOfImpl<AddressMask>;  // its saved-state record
  std::array<uint8_t, 16> mask_{};
  int length_ = 0;
};

// REQUIRES: at most 16 bytes (fatal otherwise).
AddressMask MaskFromBytes(std::span<const uint8_t> b);

// A subnet: an address with no bit set outside its mask, of the mask's length.
class Subnet {
 public:
  constexpr Subnet() = default;

  const Address& ID() const { return address_; }
  const AddressMask& Mask() const { return mask_; }
  int Prefix() const { return mask_.Prefix(); }
  // {ones, zeros} of the mask.
  std::pair<int, int> Bits() const;
  bool Contains(const Address& a) const;
  // The address with every bit that the mask leaves zero set.
  Address Broadcast() const;
  // True for the broadcast address of an IPv4 subnet of prefix 30 or shorter.
  bool IsBroadcast(const Address& a) const;
  bool Equal(const Subnet& b) const { return *this == b; }
  friend bool operator==(const Subnet&, const Subnet&) = default;
  // "address/prefix".
  std::string String() const;

 private:
  friend base::Result<Subnet> NewSubnet(const Address& a, const AddressMask& m);
  Address address_;
  AddressMask mask_;
};

// The two errors of NewSubnet, recognised with `err.Is(kErrSubnetLengthMismatch)`.
inline constexpr base::ErrorTag kErrSubnetLengthMismatch{"subnet length of address and mask differ",
                                                         base::ErrorKind::kInvalidArgument};
inline constexpr base::ErrorTag kErrSubnetAddressMasked{
    "subnet address has bits set outside the mask", base::ErrorKind::kInvalidArgument};

base::Result<Subnet> NewSubnet(const Address& a, const AddressMask& m);

// An interface address with its prefix length in bits.
class AddressWithPrefix {
 public:
  tcpip::Address address;
  int prefix_len = 0;

  // The subnet of the address under its prefix (prefix <= 0: all-zero; prefix >= bit length:
  // the address itself with a full mask).
  tcpip::Subnet Subnet() const;
  // "address/prefix".
  std::string String() const;
  friend bool operator==(const AddressWithPrefix&, const AddressWithPrefix&) = default;
};

// A link-layer address: 6 bytes for Ethernet.
class LinkAddress {
 public:
  LinkAddress() = default;
  explicit LinkAddress(std::span<const uint8_t> b)
      : bytes_(reinterpret_cast<const char*>(b.data()), b.size()) {}
  explicit LinkAddress(std::string_view bytes) : bytes_(bytes) {}

  size_t Len() const { return bytes_.size(); }
  std::span<const uint8_t> AsSlice() const {
    return {reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size()};
  }
  const std::string& Bytes() const { return bytes_; }
  // "aa:bb:cc:dd:ee:ff" for 6 bytes; lower-case hex without separators otherwise.
  std::string String() const;
  friend bool operator==(const LinkAddress&, const LinkAddress&) = default;

 private:
  std::string bytes_;
};

// Parses a MAC address of six hexadecimal fields separated by ':' or '-' (empty fields ignored).
// Errors: "inconsistent parts: <text>", "invalid hex digits: <text>" (kind kInvalidArgument).
base::Result<LinkAddress> ParseMACAddress(std::string_view text);

// A socket address: interface, network address, port (host order) and link address.
struct FullAddress {
  NICID nic = 0;
  Address addr;
  uint16_t port = 0;
  LinkAddress link_addr;
  friend bool operator==(const FullAddress&, const FullAddress&) = default;
};

// An address to assign to an interface, with its protocol.
struct ProtocolAddress {
  NetworkProtocolNumber protocol = 0;
  AddressWithPrefix address_with_prefix;
  friend bool operator==(const ProtocolAddress&, const ProtocolAddress&) = default;
};

// One entry of the stack's route table: packets to `destination` leave through `nic`, via
// `gateway` when it is not empty.
struct Route {
  Subnet destination;
  Address gateway;
  NICID nic = 0;

  bool Equal(const Route& b) const { return *this == b; }
  friend bool operator==(const Route&, const Route&) = default;
  // "0.0.0.0/0 via 10.0.0.1 nic 1".
  std::string String() const;
};

// Keyed hash of an address (SipHash under the process's secret key).
size_t HashAddress(const Address& a);
// Keyed hash of two addresses and 32 more bits (a 4-tuple's ports) in one pass: what a table of
// connections keys on, at the cost of one hash instead of two and a combination.
size_t HashAddressPair(const Address& a, const Address& b, uint32_t extra);

}  // namespace pkg::tcpip

template <>
struct std::hash<pkg::tcpip::Address> {
  size_t operator()(const pkg::tcpip::Address& a) const { return pkg::tcpip::HashAddress(a); }
};

#endif  // TAMS_PKG_TCPIP_ADDRESS_H_
