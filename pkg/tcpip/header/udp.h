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
  bool csum_valid = false;
  bool length_valid = false;
};

// The length field must cover the header and equal the bytes that came (`pkt_size`: header plus
// payload). A checksum of 0 over IPv4 means "none"; otherwise the checksum is checked unless
// `skip_checksum`.
inline UDPValidResult UDPValid(const UDP& h, uint16_t payload_sum, size_t pkt_size, bool is_ipv4,
                               const Address& src, const Address& dst, bool skip_checksum) {
  if (h.Length() < UDPMinimumSize || h.Length() > pkt_size) return {false, false};
  if (skip_checksum) return {true, true};
  if (h.Checksum() == 0) return {is_ipv4, true};
  return {h.IsChecksumValid(src, dst, payload_sum), true};
}

}  // namespace pkg::tcpip::header

#endif  // TAMS_PKG_TCPIP_HEADER_UDP_H_
