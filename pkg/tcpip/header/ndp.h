// File: pkg/tcpip/header/ndp.h
//
// Neighbor Discovery messages (RS, RA, NS, NA) and their options, with strict option parsing:
// prefix information, link-layer addresses, nonce, route information, recursive DNS servers and
// DNS search lists (RFC 4861, 4191, 8106, 3971).
//
//   header::NDPRouterAdvert ra(icmp_body);           // after the 4-byte ICMPv6 header
//   header::NDPOptionIterator it(ra.Options());
//   for (;;) {
//     header::NDPOptionNext n = it.Next();
//     if (n.error) { drop(n.error.message); break; }
//     if (n.done) break;
//     if (n.option.kind == header::ndpPrefixInformationType) ...
//   }
//
// Option views refer to the caller's bytes. The iterator refuses malformed options with an error
// whose cause (malformed header, malformed body, unexpected end) callers can test and whose
// message names the fault; unknown option types are skipped. Received bytes are never fatal.
#ifndef TAMS_PKG_TCPIP_HEADER_NDP_H_
#define TAMS_PKG_TCPIP_HEADER_NDP_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pkg/tcpip/address.h"
#include "pkg/tcpip/header/bytes.h"

namespace pkg::tcpip::header {

inline constexpr uint8_t ndpSourceLinkLayerAddressOptionType = 1;
inline constexpr uint8_t ndpTargetLinkLayerAddressOptionType = 2;
inline constexpr uint8_t ndpPrefixInformationType = 3;
inline constexpr uint8_t ndpNonceOptionType = 14;
inline constexpr uint8_t ndpRouteInformationType = 24;
inline constexpr uint8_t ndpRecursiveDNSServerOptionType = 25;
inline constexpr uint8_t ndpDNSSearchListOptionType = 31;
// The identifier's name, or "ndpOptionIdentifier(N)".
std::string NDPOptionIdentifierString(uint8_t id);

enum class NDPRoutePreference : uint8_t {
  MediumRoutePreference = 0,
  HighRoutePreference = 1,
  ReservedRoutePreference = 2,
  LowRoutePreference = 3,
};
std::string NDPRoutePreferenceString(uint8_t p);

// Message bodies, after the 4-byte ICMPv6 header.
class NDPRouterSolicit {
 public:
  explicit NDPRouterSolicit(std::span<uint8_t> b) : b_(b) {}
  std::span<uint8_t> Options() const { return b_.From(4); }

 private:
  Bytes b_;
};

class NDPRouterAdvert {
 public:
  explicit NDPRouterAdvert(std::span<uint8_t> b) : b_(b) {}
  uint8_t CurrHopLimit() const { return b_.U8(0); }
  bool ManagedAddrConfFlag() const { return (b_.U8(1) & 0x80) != 0; }
  bool OtherConfFlag() const { return (b_.U8(1) & 0x40) != 0; }
  uint8_t DefaultRouterPreference() const { return (b_.U8(1) >> 3) & 3; }
  uint16_t RouterLifetimeSeconds() const { return b_.U16(2); }
  uint32_t ReachableTimeMs() const { return b_.U32(4); }
  uint32_t RetransTimerMs() const { return b_.U32(8); }
  std::span<uint8_t> Options() const { return b_.From(12); }

 private:
  Bytes b_;
};

class NDPNeighborSolicit {
 public:
  explicit NDPNeighborSolicit(std::span<uint8_t> b) : b_(b) {}
  Address TargetAddress() const {
    return b_.Fits(4, 16) ? AddrFrom16Slice(b_.Sub(4, 16)) : AddrFrom16({});
  }
  void SetTargetAddress(const Address& a) const { b_.CopyIn(4, a.AsSlice()); }
  std::span<uint8_t> Options() const { return b_.From(20); }

 private:
  Bytes b_;
};

class NDPNeighborAdvert {
 public:
  explicit NDPNeighborAdvert(std::span<uint8_t> b) : b_(b) {}
  bool RouterFlag() const { return (b_.U8(0) & 0x80) != 0; }
  bool SolicitedFlag() const { return (b_.U8(0) & 0x40) != 0; }
  bool OverrideFlag() const { return (b_.U8(0) & 0x20) != 0; }
  Address TargetAddress() const {
    return b_.Fits(4, 16) ? AddrFrom16Slice(b_.Sub(4, 16)) : AddrFrom16({});
  }
  std::span<uint8_t> Options() const { return b_.From(20); }

 private:
  Bytes b_;
};

enum class NDPErrorCause : uint8_t {
  kNone = 0,
  kMalformedHeader,  // "NDP option has a malformed header"
  kMalformedBody,    // "NDP option has a malformed body"
  kUnexpectedEnd,    // the bytes ended inside the option
};

struct NDPError {
  NDPErrorCause cause = NDPErrorCause::kNone;
  std::string message;
  explicit operator bool() const { return cause != NDPErrorCause::kNone; }
};

// One parsed option: its identifier and body, with the accessors of each kind.
struct NDPOption {
  uint8_t kind = 0;
  std::span<uint8_t> body;

  // Link-layer address options: the first 6 bytes, or the empty address for a shorter body.
  LinkAddress EthernetAddress() const;
  // Prefix information.
  uint8_t PrefixLength() const { return Bytes(body).U8(0); }
  bool OnLinkFlag() const { return (Bytes(body).U8(1) & 0x80) != 0; }
  bool AutonomousAddressConfigurationFlag() const { return (Bytes(body).U8(1) & 0x40) != 0; }
  uint32_t ValidLifetimeSeconds() const { return Bytes(body).U32(2); }
  uint32_t PreferredLifetimeSeconds() const { return Bytes(body).U32(6); }
  Address Prefix() const;
  // Route information.
  uint8_t RoutePreference() const { return (Bytes(body).U8(1) >> 3) & 3; }
  uint32_t RouteLifetimeSeconds() const { return Bytes(body).U32(2); }
  // The route's prefix in a zeroed 16-byte address (the prefix length is PrefixLength()).
  Address RoutePrefix() const;
  // Recursive DNS server and DNS search list.
  uint32_t LifetimeSeconds() const { return Bytes(body).U32(2); }
  std::vector<Address> Addresses(NDPError* err) const;
  std::vector<std::string> DomainNames(NDPError* err) const;
  // Nonce.
  std::span<uint8_t> Nonce() const { return body; }
};

struct NDPOptionNext {
  NDPOption option;
  bool done = false;
  NDPError error;
};

class NDPOptionIterator {
 public:
  explicit NDPOptionIterator(std::span<uint8_t> options) : rest_(options) {}
  NDPOptionNext Next();

 private:
  std::span<uint8_t> rest_;
};

// Walks a second iterator to the end and returns the first error (none when all options parse).
NDPError CheckNDPOptions(std::span<uint8_t> options);

// An option to write: its identifier and body.
struct NDPSerializableOption {
  uint8_t kind = 0;
  std::vector<uint8_t> body;
};
// 0 for an empty body or one that needs a length above 255; else body + 2 rounded up to 8.
int NDPPaddedLength(size_t body_len);
int NDPOptionsLength(std::span<const NDPSerializableOption> opts);
// Writes each option with a non-zero padded length (type, length in 8-byte units, body, zero
// padding). Prefix information is written with its reserved bits and bytes cleared; RDNSS and
// DNSSL with their reserved bytes cleared. Returns the bytes written (0 if `dst` is too short).
int SerializeNDPOptions(std::span<const NDPSerializableOption> opts, std::span<uint8_t> dst);

}  // namespace pkg::tcpip::header

#endif  // TAMS_PKG_TCPIP_HEADER_NDP_H_
