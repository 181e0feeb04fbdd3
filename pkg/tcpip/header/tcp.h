// File: pkg/tcpip/header/tcp.h
//
// The TCP header view with its option parsers and encoders.
//
//   header::TCP tcp(segment);
//   auto [csum, csum_ok, ok] = header::TCPValid(tcp, payload_sum, payload_len, src, dst, false);
//   header::TCPSynOptions syn = header::ParseSynOptions(tcp.Options(), /*is_ack=*/false);
//
// Accessors are checked (bytes.h). The option parsers stop at the first malformed option and
// return what they parsed so far: received bytes are never an error and never fatal.
#ifndef TAMS_PKG_TCPIP_HEADER_TCP_H_
#define TAMS_PKG_TCPIP_HEADER_TCP_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pkg/tcpip/address.h"
#include "pkg/tcpip/header/bytes.h"

namespace pkg::tcpip::header {

inline constexpr size_t TCPMinimumSize = 20;
inline constexpr TransportProtocolNumber TCPProtocolNumber = 6;
// The offset of the checksum field within the TCP header.
inline constexpr uint16_t TCPChecksumOffset = 16;

inline constexpr uint8_t TCPFlagFin = 1 << 0;
inline constexpr uint8_t TCPFlagSyn = 1 << 1;
inline constexpr uint8_t TCPFlagRst = 1 << 2;
inline constexpr uint8_t TCPFlagPsh = 1 << 3;
inline constexpr uint8_t TCPFlagAck = 1 << 4;
inline constexpr uint8_t TCPFlagUrg = 1 << 5;
inline constexpr uint8_t TCPFlagEce = 1 << 6;
inline constexpr uint8_t TCPFlagCwr = 1 << 7;
// "FSRPAUEC" with a blank for each flag that is clear.
std::string TCPFlagsString(uint8_t flags);

inline constexpr uint8_t TCPOptionEOL = 0;
inline constexpr uint8_t TCPOptionNOP = 1;
inline constexpr uint8_t TCPOptionMSS = 2;
inline constexpr uint8_t TCPOptionWS = 3;
inline constexpr uint8_t TCPOptionSACKPermitted = 4;
inline constexpr uint8_t TCPOptionSACK = 5;
inline constexpr uint8_t TCPOptionTS = 8;

struct TCPFields {
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  uint32_t SeqNum = 0;
  uint32_t AckNum = 0;
  uint8_t DataOffset = 0;
  uint8_t Flags = 0;
  uint16_t WindowSize = 0;
  uint16_t Checksum = 0;
  uint16_t UrgentPointer = 0;
};

struct SACKBlock {
  uint32_t Start = 0;
  uint32_t End = 0;
  friend bool operator==(const SACKBlock&, const SACKBlock&) = default;
};

struct TCPSynOptions {
  uint16_t MSS = 536;
  int WS = -1;
  bool TS = false;
  uint32_t TSVal = 0;
  uint32_t TSEcr = 0;
  bool SACKPermitted = false;
};

struct TCPOptions {
  bool TS = false;
  uint32_t TSVal = 0;
  uint32_t TSEcr = 0;
  std::vector<SACKBlock> SACKBlocks;
};

class TCP {
 public:
  explicit TCP(std::span<uint8_t> b) : b_(b) {}
  uint16_t SourcePort() const { return b_.U16(0); }
  uint16_t DestinationPort() const { return b_.U16(2); }
  void SetSourcePort(uint16_t v) const { b_.Put16(0, v); }
  void SetDestinationPort(uint16_t v) const { b_.Put16(2, v); }
  uint32_t SequenceNumber() const { return b_.U32(4); }
  void SetSequenceNumber(uint32_t v) const { b_.Put32(4, v); }
  uint32_t AckNumber() const { return b_.U32(8); }
  void SetAckNumber(uint32_t v) const { b_.Put32(8, v); }
  uint8_t DataOffset() const { return static_cast<uint8_t>((b_.U8(12) >> 4) * 4); }
  void SetDataOffset(uint8_t bytes) const { b_.Put8(12, static_cast<uint8_t>((bytes / 4) << 4)); }
  uint8_t Flags() const { return b_.U8(13); }
  void SetFlags(uint8_t v) const { b_.Put8(13, v); }
  uint16_t WindowSize() const { return b_.U16(14); }
  void SetWindowSize(uint16_t v) const { b_.Put16(14, v); }
  uint16_t Checksum() const { return b_.U16(16); }
  void SetChecksum(uint16_t v) const { b_.Put16(16, v); }
  uint16_t UrgentPointer() const { return b_.U16(18); }
  void SetUrgentPointer(uint16_t v) const { b_.Put16(18, v); }
  // Bytes 20 .. data offset (clipped to the bytes).
  std::span<uint8_t> Options() const {
    return DataOffset() <= 20 ? std::span<uint8_t>() : b_.Sub(20, DataOffset() - 20u);
  }
  std::span<uint8_t> Payload() const { return b_.From(DataOffset()); }
  // The sum over the first data-offset bytes from `partial` (not complemented).
  uint16_t CalculateChecksum(uint16_t partial) const;
  bool IsChecksumValid(const Address& src, const Address& dst, uint16_t payload_sum,
                       uint16_t payload_len) const;
  TCPOptions ParsedOptions() const;
  void Encode(const TCPFields& f) const;
  void SetSourcePortWithChecksumUpdate(uint16_t port) const;
  // Patches the checksum for a pseudo-header address change (see UDP).
  void UpdateChecksumPseudoHeaderAddress(const Address& old_a, const Address& new_a,
                                         bool full) const;
  // Writes sequence, acknowledgement, flags and window and completes the checksum from a
  // partial sum over the pseudo-header (without its length) and every byte not written here.
  void EncodePartial(uint16_t partial, uint16_t length, uint32_t seq, uint32_t ack, uint8_t flags,
                     uint16_t window) const;
  void SetDestinationPortWithChecksumUpdate(uint16_t port) const;

 private:
  Bytes b_;
};

struct TCPValidResult {
  uint16_t csum = 0;
  bool csum_valid = false;
  bool ok = false;
};
// Checks the data offset (>= 20 and within the bytes) and, unless `skip_checksum`, the checksum
// with the pseudo-header and the payload sum.
TCPValidResult TCPValid(const TCP& h, uint16_t payload_sum, uint16_t payload_len,
                        const Address& src, const Address& dst, bool skip_checksum,
                        size_t header_bytes);

// Whether a segment [seq, seq + len) overlaps the receive window [rcv_nxt, rcv_acc], with
// wrap-around sequence comparison; a zero window accepts only an empty segment at rcv_nxt.
bool Acceptable(uint32_t seq, uint32_t len, uint32_t rcv_nxt, uint32_t rcv_acc);

TCPSynOptions ParseSynOptions(std::span<const uint8_t> opts, bool is_ack);
TCPOptions ParseTCPOptions(std::span<const uint8_t> opts);

// Option encoders: each writes into `b` and returns the bytes written (0 when `b` is too short).
int EncodeMSSOption(uint32_t mss, std::span<uint8_t> b);
int EncodeWSOption(int ws, std::span<uint8_t> b);
int EncodeSACKPermittedOption(std::span<uint8_t> b);
int EncodeTSOption(uint32_t tsval, uint32_t tsecr, std::span<uint8_t> b);
int EncodeNOP(std::span<uint8_t> b);
// Writes as many whole blocks as fit (at most 4) after kind and length.
int EncodeSACKBlocks(std::span<const SACKBlock> blocks, std::span<uint8_t> b);

}  // namespace pkg::tcpip::header

#endif  // TAMS_PKG_TCPIP_HEADER_TCP_H_
