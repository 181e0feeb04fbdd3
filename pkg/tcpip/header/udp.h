// File: pkg/tcpip/header/udp.h
//
// The UDP header view (8 bytes: ports, length, checksum) and its validity test.
//
//   header::UDP udp(datagram);
//   auto [csum_ok, length_ok] = header::UDPValid(udp, payload_sum, payload_len, ipv4_proto,
//                                                src, dst, skip_checksum);
//
// An IPv4 datagram with checksum 0 carries no checksum and is valid. Accessors are checked.
#ifndef TAMS_PKG_TCPIP_HEADER_UDP_H_
#define TAMS_PKG_TCPIP_HEADER_UDP_H_

#include <cstdint>
#include <span>

#include "pkg/tcpip/address.h"
#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/bytes.h"
#include "pkg/tcpip/header/checksum.h"

namespace pkg::tcpip::header {

inline constexpr size_t UDPMinimumSize = 8;
inline constexpr TransportProtocolNumber UDPProtocolNumber = 17;

struct UDPFields {
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  uint16_t Length = 0;
  uint16_t Checksum = 0;
};

class UDP {
 public:
  explicit UDP(std::span<uint8_t> b) : b_(b) {}
  uint16_t SourcePort() const { return b_.U16(0); }
  uint16_t DestinationPort() const { return b_.U16(2); }
  uint16_t Length() const { return b_.U16(4); }
  uint16_t Checksum() const { return b_.U16(6); }
  void SetSourcePort(uint16_t v) const { b_.Put16(0, v); }
  void SetDestinationPort(uint16_t v) const { b_.Put16(2, v); }
  void SetLength(uint16_t v) const { b_.Put16(4, v); }
  void SetChecksum(uint16_t v) const { b_.Put16(6, v); }
  std::span<uint8_t> Payload() const { return b_.From(UDPMinimumSize); }
  // The sum over the 8 header bytes from `partial` (not complemented).
  uint16_t CalculateChecksum(uint16_t partial) const {
    return checksum::Checksum(b_.Sub(0, UDPMinimumSize), partial);
  }
  bool IsChecksumValid(const Address& src, const Address& dst, uint16_t payload_sum) const {
    uint16_t x =
        checksum::Combine(payload_sum, PseudoHeaderChecksum(UDPProtocolNumber, src, dst, Length()));
    return CalculateChecksum(x) == 0xffff;
  }
  void SetSourcePortWithChecksumUpdate(uint16_t port) const {
    const uint16_t old = SourcePort();
    SetSourcePort(port);
    SetChecksum(static_cast<uint16_t>(
        ~checksumUpdate2ByteAlignedUint16(static_cast<uint16_t>(~Checksum()), old, port)));
  }
  void SetDestinationPortWithChecksumUpdate(uint16_t port) const {
    const uint16_t old = DestinationPort();
    SetDestinationPort(port);
    SetChecksum(static_cast<uint16_t>(
        ~checksumUpdate2ByteAlignedUint16(static_cast<uint16_t>(~Checksum()), old, port)));
  }
  // Patches the checksum for a pseudo-header address change; `full` when the field holds a full
  // checksum (complemented), clear when it holds a partial pseudo-header sum (offload).
  void UpdateChecksumPseudoHeaderAddress(const Address& old_a, const Address& new_a,
                                         bool full) const {
    uint16_t x = Checksum();
    if (full) x = static_cast<uint16_t>(~x);
    x = checksumUpdate2ByteAlignedAddress(x, old_a, new_a);
    if (full) x = static_cast<uint16_t>(~x);
    SetChecksum(x);
  }
  void Encode(const UDPFields& f) const {
    SetSourcePort(f.SrcPort);
    SetDestinationPort(f.DstPort);
    SetLength(f.Length);
    SetChecksum(f.Checksum);
  }

 private:
  Bytes b_;
};

struct UDPValidResult {
  bool length_valid = false;
  bool csum_valid = false;
};

// The length field must be at least 8 and at most payload_size + 8. With `skip_checksum`, or
// over IPv4 with a checksum field of 0 ("no checksum"), the checksum counts as valid; otherwise it
// is checked, and only then is `payload_sum()` called. Over IPv6 a zero field is checked like any
// other value.
template <typename PayloadSum>
UDPValidResult UDPValid(const UDP& h, PayloadSum&& payload_sum, size_t payload_size,
                        NetworkProtocolNumber net, const Address& src, const Address& dst,
                        bool skip_checksum) {
  if (h.Length() > payload_size + UDPMinimumSize || h.Length() < UDPMinimumSize) {
    return {false, false};
  }
  if (skip_checksum) return {true, true};
  if (net == 0x0800 && h.Checksum() == 0) return {true, true};
  return {true, h.IsChecksumValid(src, dst, payload_sum())};
}

}  // namespace pkg::tcpip::header

#endif  // TAMS_PKG_TCPIP_HEADER_UDP_H_
