// File: pkg/tcpip/header/ipv4.h
//
// The IPv4 header view (20 to 60 bytes) with its option iterator.
//
//   header::IPv4 ip(bytes);
//   if (!ip.IsValid(bytes.size())) return drop();
//   for (auto it = header::IPv4Options(ip.Options()).MakeIterator();;) {
//     auto [opt, done, problem] = it.Next();
//     if (done || problem) break;
//   }
//
// Layout: version/IHL, TOS, total length, identification, flags/fragment offset, TTL, protocol,
// header checksum, source, destination, options. Accessors are checked (bytes.h); IsValid and
// IsChecksumValid report malformed input as false and the option iterator reports malformed
// options as a parameter problem: received bytes are never fatal.
#ifndef TAMS_PKG_TCPIP_HEADER_IPV4_H_
#define TAMS_PKG_TCPIP_HEADER_IPV4_H_

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "pkg/tcpip/address.h"
#include "pkg/tcpip/clock.h"
#include "pkg/tcpip/header/bytes.h"

namespace pkg::tcpip::header {

inline constexpr size_t IPv4MinimumSize = 20;
inline constexpr size_t IPv4MaximumHeaderSize = 60;
inline constexpr size_t IPv4MaximumOptionsSize = 40;
inline constexpr int IPv4Version = 4;
inline constexpr uint8_t IPv4FlagMoreFragments = 1;
inline constexpr uint8_t IPv4FlagDontFragment = 2;

// -1 for empty bytes, else the high nibble of the first byte.
inline int IPVersion(std::span<const uint8_t> b) { return b.empty() ? -1 : b[0] >> 4; }

struct IPv4Fields {
  uint8_t TOS = 0;
  uint16_t TotalLength = 0;
  uint16_t ID = 0;
  uint8_t Flags = 0;
  uint16_t FragmentOffset = 0;  // in bytes
  uint8_t TTL = 0;
  uint8_t Protocol = 0;
  uint16_t Checksum = 0;
  Address SrcAddr;
  Address DstAddr;
  std::span<const uint8_t> Options;  // already serialized, a multiple of 4 bytes
};

class IPv4 {
 public:
  explicit IPv4(std::span<uint8_t> b) : b_(b) {}

  int HeaderLength() const { return (b_.U8(0) & 0xf) * 4; }
  void SetHeaderLength(int len) const;
  uint8_t TOS() const { return b_.U8(1); }
  void SetTOS(uint8_t v, uint32_t /*flow_label*/) const { b_.Put8(1, v); }
  uint16_t TotalLength() const { return b_.U16(2); }
  void SetTotalLength(uint16_t v) const { b_.Put16(2, v); }
  uint16_t ID() const { return b_.U16(4); }
  void SetID(uint16_t v) const { b_.Put16(4, v); }
  uint8_t Flags() const { return b_.U8(6) >> 5; }
  bool More() const { return (Flags() & IPv4FlagMoreFragments) != 0; }
  uint16_t FragmentOffset() const { return static_cast<uint16_t>(b_.U16(6) << 3); }
  void SetFlagsFragmentOffset(uint8_t flags, uint16_t offset) const {
    b_.Put16(6, static_cast<uint16_t>(flags << 13 | offset >> 3));
  }
  uint8_t TTL() const { return b_.U8(8); }
  void SetTTL(uint8_t v) const { b_.Put8(8, v); }
  uint8_t Protocol() const { return b_.U8(9); }
  TransportProtocolNumber TransportProtocol() const { return Protocol(); }
  uint16_t Checksum() const { return b_.U16(10); }
  void SetChecksum(uint16_t v) const { b_.Put16(10, v); }
  Address SourceAddress() const;
  Address DestinationAddress() const;
  void SetSourceAddress(const Address& a) const {
    b_.CopyIn(12, a.AsSlice().first(std::min(4, a.Len())));
  }
  void SetDestinationAddress(const Address& a) const {
    b_.CopyIn(16, a.AsSlice().first(std::min(4, a.Len())));
  }
  void SetSourceAddressWithChecksumUpdate(const Address& a) const;
  void SetDestinationAddressWithChecksumUpdate(const Address& a) const;
  // Bytes 20 .. header length (clipped to the bytes).
  std::span<uint8_t> Options() const {
    const int hl = HeaderLength();
    return hl <= 20 ? std::span<uint8_t>() : b_.Sub(20, static_cast<size_t>(hl - 20));
  }
  // Bytes header length .. total length (clipped to the bytes).
  std::span<uint8_t> Payload() const {
    const int hl = HeaderLength();
    const int tl = TotalLength();
    return tl <= hl ? std::span<uint8_t>()
                    : b_.Sub(static_cast<size_t>(hl), static_cast<size_t>(tl - hl));
  }
  uint16_t PayloadLength() const { return static_cast<uint16_t>(TotalLength() - HeaderLength()); }
  // The sum over the header-length bytes (not complemented).
  uint16_t CalculateChecksum() const;
  bool IsChecksumValid() const { return CalculateChecksum() == 0xffff; }
  // At least 20 bytes, header length >= 20, total length >= header length, packet size >= total
  // length, version 4. Also refuses a header length beyond the bytes.
  bool IsValid(size_t packet_size) const;
  // Writes the whole header (the checksum field as given; options copied at byte 20).
  void Encode(const IPv4Fields& f) const;
  // Writes the total length and the checksum from a partial sum over all other header bytes.
  void EncodePartial(uint16_t partial, uint16_t total_length) const;

 private:
  Bytes b_;
};

// Option types.
inline constexpr uint8_t IPv4OptionListEndType = 0;
inline constexpr uint8_t IPv4OptionNOPType = 1;
inline constexpr uint8_t IPv4OptionRecordRouteType = 7;
inline constexpr uint8_t IPv4OptionTimestampType = 68;
inline constexpr uint8_t IPv4OptionRouterAlertType = 148;

// One option: its bytes (type, length, contents).
class IPv4Option {
 public:
  IPv4Option() = default;
  explicit IPv4Option(std::span<uint8_t> b) : b_(b) {}
  uint8_t Type() const { return b_.U8(0); }
  uint8_t Size() const { return static_cast<uint8_t>(b_.size()); }
  std::span<uint8_t> Contents() const { return b_.span(); }
  // Record route and timestamp: the 1-based pointer.
  uint8_t Pointer() const { return b_.U8(2); }
  // Timestamp: flags (low nibble) and overflow count (high nibble) of byte 3.
  uint8_t TimestampFlags() const { return b_.U8(3) & 0xf; }
  uint8_t TimestampOverflow() const { return b_.U8(3) >> 4; }
  // Router alert: the 16-bit value.
  uint16_t RouterAlertValue() const { return b_.U16(2); }

  // Record route: copies the 4-byte address into the slot at Pointer() - 1 and advances the
  // pointer by 4. REQUIRES: the pointer leaves room for a slot (fatal "copied %d bytes,
  // expected %d bytes" otherwise).
  void StoreAddress(const Address& a) const;
  // Timestamp: adds 16 to byte 3 (the count wraps from 15 to 0, the flags stay); returns the new
  // overflow count.
  uint8_t IncOverflow() const;
  // Timestamp: records milliseconds since midnight UTC of clock.Now() as the flags say (0: time;
  // 1: address and time; 3: time only where the slot holds `a`). REQUIRES: room for one entry.
  void UpdateTimestamp(const Address& a, Clock& clock) const;

 private:
  Bytes b_;
};

struct IPv4OptParameterProblem {
  uint8_t Pointer = 0;  // offset in the IP header of the byte at fault
  bool NeedICMP = false;
};

struct IPv4OptionNext {
  IPv4Option option;
  bool done = false;
  std::optional<IPv4OptParameterProblem> problem;
};

class IPv4OptionIterator {
 public:
  explicit IPv4OptionIterator(std::span<uint8_t> options) : options_(options) {}
  IPv4OptionNext Next();
  // Offset in the IP header of the option just returned.
  uint8_t ErrCursor = 0;

  // Building a replacement option area (at most 40 bytes):
  // copies `opt` to the write point and returns the copy (capacity to the end of the area) for
  // the caller to change; does not advance the write point.
  std::span<uint8_t> InitReplacement(const IPv4Option& opt);
  std::span<uint8_t> RemainingBuffer() {
    return std::span<uint8_t>(new_options_).subspan(write_point_);
  }
  void ConsumeBuffer(size_t n) { write_point_ += n; }
  // Writes a NOP (1) or end-of-list (0) byte; any other type is fatal.
  void PushNOPOrEnd(uint8_t type);
  // The replacement area, padded with zeros to a multiple of 4; nothing can be added afterwards.
  std::span<uint8_t> Finalize();

 private:
  std::span<uint8_t> options_;
  uint8_t next_err_cursor_ = 20;
  uint8_t new_options_[IPv4MaximumOptionsSize] = {};
  size_t write_point_ = 0;
};

// The router-alert option (148, length 4, value 0) written into `dst`, padded to a multiple of 4;
// returns the bytes written (0 if `dst` is too short).
int SerializeIPv4RouterAlertOption(std::span<uint8_t> dst);

class IPv4Options {
 public:
  explicit IPv4Options(std::span<uint8_t> b) : b_(b) {}
  IPv4OptionIterator MakeIterator() const { return IPv4OptionIterator(b_); }

 private:
  std::span<uint8_t> b_;
};

// Addresses and classes.
inline Address IPv4Broadcast() { return AddrFrom4({255, 255, 255, 255}); }
inline Address IPv4Any() { return AddrFrom4({0, 0, 0, 0}); }
inline Address IPv4AllSystems() { return AddrFrom4({224, 0, 0, 1}); }
inline Address IPv4AllRoutersGroup() { return AddrFrom4({224, 0, 0, 2}); }
bool IsV4MulticastAddress(const Address& a);
bool IsV4LoopbackAddress(const Address& a);
// 169.254.0.0/16 and 224.0.0.0/24.
bool IsV4LinkLocalUnicastAddress(const Address& a);
bool IsV4LinkLocalMulticastAddress(const Address& a);

}  // namespace pkg::tcpip::header

#endif  // TAMS_PKG_TCPIP_HEADER_IPV4_H_
