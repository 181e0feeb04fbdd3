// File: pkg/tcpip/header/icmp.h
//
// ICMPv4 and ICMPv6 header views: type, code, checksum, the echo identifier and sequence, the
// parameter-problem pointer, the next-hop MTU, the ICMPv6 type-specific word and message body.
//
//   header::ICMPv4 icmp(bytes);
//   icmp.SetType(header::ICMPv4Echo);
//   icmp.SetChecksum(~header::ICMPv4Checksum(icmp, payload_sum));
//
// The ICMPv4 checksum covers the message; the ICMPv6 checksum adds the IPv6 pseudo-header.
// Accessors are checked (bytes.h).
#ifndef TAMS_PKG_TCPIP_HEADER_ICMP_H_
#define TAMS_PKG_TCPIP_HEADER_ICMP_H_

#include <cstdint>
#include <span>

#include "pkg/tcpip/address.h"
#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/bytes.h"
#include "pkg/tcpip/header/checksum.h"

namespace pkg::tcpip::header {

inline constexpr size_t ICMPv4MinimumSize = 8;
inline constexpr size_t ICMPv6MinimumSize = 8;
inline constexpr size_t ICMPv6HeaderSize = 4;
inline constexpr TransportProtocolNumber ICMPv4ProtocolNumber = 1;
inline constexpr TransportProtocolNumber ICMPv6ProtocolNumber = 58;

inline constexpr uint8_t ICMPv4EchoReply = 0;
inline constexpr uint8_t ICMPv4DstUnreachable = 3;
inline constexpr uint8_t ICMPv4Echo = 8;
inline constexpr uint8_t ICMPv4TimeExceeded = 11;
inline constexpr uint8_t ICMPv4ParamProblem = 12;

inline constexpr uint8_t ICMPv6DstUnreachable = 1;
inline constexpr uint8_t ICMPv6PacketTooBig = 2;
inline constexpr uint8_t ICMPv6TimeExceeded = 3;
inline constexpr uint8_t ICMPv6ParamProblem = 4;
inline constexpr uint8_t ICMPv6EchoRequest = 128;
inline constexpr uint8_t ICMPv6EchoReply = 129;
inline constexpr uint8_t ICMPv6RouterSolicit = 133;
inline constexpr uint8_t ICMPv6RouterAdvert = 134;
inline constexpr uint8_t ICMPv6NeighborSolicit = 135;
inline constexpr uint8_t ICMPv6NeighborAdvert = 136;

using ICMPv4Type = uint8_t;
using ICMPv6Type = uint8_t;

// ICMPv6 types below 128 are error messages, the others informational (RFC 4443 2.1).
constexpr bool IsErrorType(ICMPv6Type t) { return t < 128; }

class ICMPMessage {
 public:
  explicit ICMPMessage(std::span<uint8_t> b) : b_(b) {}
  uint8_t Type() const { return b_.U8(0); }
  uint8_t Code() const { return b_.U8(1); }
  uint16_t Checksum() const { return b_.U16(2); }
  void SetType(uint8_t v) const { b_.Put8(0, v); }
  void SetCode(uint8_t v) const { b_.Put8(1, v); }
  void SetChecksum(uint16_t v) const { b_.Put16(2, v); }
  uint16_t Ident() const { return b_.U16(4); }
  uint16_t Sequence() const { return b_.U16(6); }
  void SetIdent(uint16_t v) const { b_.Put16(4, v); }
  void SetSequence(uint16_t v) const { b_.Put16(6, v); }
  // The 4-byte rest of the header (pointer, MTU, unused).
  uint32_t Rest() const { return b_.U32(4); }
  std::span<uint8_t> Payload() const { return b_.From(8); }
  std::span<uint8_t> Bytes_() const { return b_.span(); }
  // As a transport header, ICMP has no ports.
  uint16_t SourcePort() const { return 0; }
  uint16_t DestinationPort() const { return 0; }
  void SetSourcePort(uint16_t) const {}
  void SetDestinationPort(uint16_t) const {}
  // Rewrites the echo identifier and patches the checksum incrementally.
  void SetIdentWithChecksumUpdate(uint16_t id) const {
    const uint16_t old = Ident();
    SetIdent(id);
    SetChecksum(static_cast<uint16_t>(
        ~checksumUpdate2ByteAlignedUint16(static_cast<uint16_t>(~Checksum()), old, id)));
  }

 protected:
  Bytes b_;
};

class ICMPv4 : public ICMPMessage {
 public:
  using ICMPMessage::ICMPMessage;
  // The offending byte of a parameter problem.
  uint8_t Pointer() const { return b_.U8(4); }
  void SetPointer(uint8_t v) const { b_.Put8(4, v); }
  // The next-hop MTU of a fragmentation-needed destination unreachable (RFC 1191).
  uint16_t MTU() const { return b_.U16(6); }
  void SetMTU(uint16_t v) const { b_.Put16(6, v); }
};

class ICMPv6 : public ICMPMessage {
 public:
  using ICMPMessage::ICMPMessage;
  uint32_t TypeSpecific() const { return b_.U32(4); }
  void SetTypeSpecific(uint32_t v) const { b_.Put32(4, v); }
  // The MTU of a packet too big.
  uint32_t MTU() const { return b_.U32(4); }
  void SetMTU(uint32_t v) const { b_.Put32(4, v); }
  // The bytes after the 4-byte header proper (the NDP and MLD messages).
  std::span<uint8_t> MessageBody() const { return b_.From(ICMPv6HeaderSize); }
  // Patches the checksum for one address of the pseudo-header that changed from `old_a` to
  // `new_a` (the carrying packet's source or destination rewritten).
  void UpdateChecksumPseudoHeaderAddress(const Address& old_a, const Address& new_a) const {
    SetChecksum(static_cast<uint16_t>(
        ~checksumUpdate2ByteAlignedAddress(static_cast<uint16_t>(~Checksum()), old_a, new_a)));
  }
};

// The sum over the 8 header bytes with the checksum field skipped, plus `payload_sum`.
inline uint16_t ICMPv4Checksum(const ICMPv4& h, uint16_t payload_sum) {
  auto b = h.Bytes_();
  uint16_t x = checksum::Checksum(b.first(std::min<size_t>(2, b.size())), payload_sum);
  if (b.size() > 4) x = checksum::Checksum(b.subspan(4, std::min<size_t>(4, b.size() - 4)), x);
  return x;
}

// The same with the IPv6 pseudo-header (length = header + payload).
inline uint16_t ICMPv6Checksum(const ICMPv6& h, const Address& src, const Address& dst,
                               uint16_t payload_sum, uint16_t payload_len) {
  auto b = h.Bytes_();
  const size_t hdr = std::min<size_t>(ICMPv6MinimumSize, b.size());
  uint16_t x = PseudoHeaderChecksum(ICMPv6ProtocolNumber, src, dst,
                                    static_cast<uint16_t>(hdr + payload_len));
  x = checksum::Combine(x, payload_sum);
  x = checksum::Checksum(b.first(std::min<size_t>(2, b.size())), x);
  if (b.size() > 4) x = checksum::Checksum(b.subspan(4, hdr - 4), x);
  return x;
}

}  // namespace pkg::tcpip::header

#endif  // TAMS_PKG_TCPIP_HEADER_ICMP_H_
