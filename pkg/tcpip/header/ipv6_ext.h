// File: pkg/tcpip/header/ipv6_ext.h
//
// Walkers over the IPv6 extension-header chain of a received packet and over the options inside
// a hop-by-hop or destination-options header, and the writer of a hop-by-hop header.
//
//   header::IPv6PayloadIterator it(ip.NextHeader(), ip.Payload());
//   for (;;) {
//     header::IPv6PayloadHeader h = it.Next();
//     if (h.done) break;                        // h.error set for a truncated chain
//     if (h.kind == header::IPv6PayloadHeader::kRaw) { /* upper layer: h.identifier */ break; }
//   }
//
// Both walkers work on bytes the caller owns (spans stay valid while those bytes do). A
// truncated or malformed header ends the walk with done and an error; received bytes are never
// fatal. Offsets count from the start of the fixed IPv6 header (headers) and from the start of
// the options area (options), for ICMP parameter-problem pointers.
#ifndef TAMS_PKG_TCPIP_HEADER_IPV6_EXT_H_
#define TAMS_PKG_TCPIP_HEADER_IPV6_EXT_H_

#include <cstdint>
#include <span>
#include <vector>

#include "pkg/tcpip/header/bytes.h"

namespace pkg::tcpip::header {

enum class IPv6ExtHdrError : uint8_t {
  kNone = 0,
  kTruncated,        // the bytes end inside a header or an option
  kMalformedOption,  // "malformed IPv6 extension header option"
};

struct IPv6PayloadHeader {
  enum Kind : uint8_t { kHopByHop, kRouting, kFragment, kDestinationOptions, kRaw };
  Kind kind = kRaw;
  bool done = false;
  IPv6ExtHdrError error = IPv6ExtHdrError::kNone;
  uint8_t identifier = 0;   // the next-header value that introduced this header
  uint8_t next_header = 0;  // this header's own next-header byte (not for kRaw)
  std::span<uint8_t> data;  // bytes after the first two (options area, routing data) or,
                            // for kRaw, the rest of the packet
  // Fragment header fields.
  uint16_t fragment_offset = 0;  // in 8-byte units
  bool more = false;
  uint32_t id = 0;
  bool IsAtomic() const { return kind == kFragment && fragment_offset == 0 && !more; }
  // Routing header fields.
  uint8_t routing_type = 0;
  uint8_t segments_left = 0;
};

class IPv6PayloadIterator {
 public:
  // `first_offset` is where the first header of `payload` starts, counted from the start of the
  // fixed header: 40, unless `payload` continues a chain (a reassembled fragment's payload).
  IPv6PayloadIterator(uint8_t first, std::span<uint8_t> payload, uint32_t first_offset = 40)
      : next_hdr_(first), payload_(payload), next_offset_(first_offset) {}
  IPv6PayloadHeader Next();
  // Offset of the header last returned, from the start of the fixed header.
  uint32_t HeaderOffset() const { return header_offset_; }
  // Bytes of the current header read so far (0 to 2).
  uint32_t ParseOffset() const { return parse_offset_; }
  uint8_t NextHeaderIdentifier() const { return next_hdr_; }

 private:
  uint8_t next_hdr_;
  std::span<uint8_t> payload_;
  bool force_raw_ = false;
  uint32_t header_offset_ = 0;
  uint32_t parse_offset_ = 0;
  uint32_t next_offset_ = 40;
};

// IPv6OptionUnknownAction: what to do with an option the receiver does not know.
enum class IPv6OptionUnknownAction : uint8_t {
  kSkip = 0,
  kDiscard = 1,
  kDiscardSendICMP = 2,
  kDiscardSendICMPNoMulticastDest = 3,
};

struct IPv6ExtHdrOption {
  bool done = false;
  IPv6ExtHdrError error = IPv6ExtHdrError::kNone;
  uint8_t identifier = 0;     // 5 router alert, anything else unknown (pads are skipped)
  uint16_t router_alert = 0;  // for identifier 5
  std::span<uint8_t> data;    // the option's data
  IPv6OptionUnknownAction UnknownAction() const {
    return identifier == 5 ? IPv6OptionUnknownAction::kSkip
                           : static_cast<IPv6OptionUnknownAction>(identifier >> 6);
  }
};

class IPv6OptionsExtHdrOptionsIterator {
 public:
  explicit IPv6OptionsExtHdrOptionsIterator(std::span<uint8_t> options) : reader_(options) {}
  IPv6ExtHdrOption Next();
  uint32_t OptionOffset() const { return option_offset_; }

 private:
  std::span<uint8_t> reader_;
  uint32_t option_offset_ = 0;
  uint32_t next_option_offset_ = 0;
};

// Writes a hop-by-hop header holding one router-alert option (8 bytes: next header, 0, 5, 2,
// value, PadN of 2) into `dst`; returns the bytes written (0 when `dst` is shorter than 8).
int SerializeHopByHopRouterAlert(uint8_t next_header, uint16_t value, std::span<uint8_t> dst);

}  // namespace pkg::tcpip::header

#endif  // TAMS_PKG_TCPIP_HEADER_IPV6_EXT_H_
