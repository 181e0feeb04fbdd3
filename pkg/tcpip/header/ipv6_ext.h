// File: pkg/tcpip/header/ipv6_ext.h
//
// Walkers over the IPv6 extension-header chain of a received packet and over the options inside
// a hop-by-hop or destination-options header, and the writer of the chain of a sent packet.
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
#include <utility>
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

// ---- writing a chain ----------------------------------------------------------------------
//
//   header::IPv6RouterAlertOption ra(0);
//   const header::IPv6SerializableHopByHopOption* opts[] = {&ra};
//   header::IPv6SerializableHopByHopExtHdr hbh(opts);
//   const header::IPv6SerializableExtHdr* chain[] = {&hbh};
//   header::IPv6ExtHdrSerializer ser(chain);
//   auto [first, n] = ser.Serialize(58, dst);   // first = 0 (hop-by-hop), n = 8
//
// The serializer and the headers borrow what they are given: the spans must outlive them.
// Destinations must hold Length() bytes, zeroed (reserved bytes are not written); a shorter
// destination is a fault of the caller.

// An extension header that can be written.
class IPv6SerializableExtHdr {
 public:
  virtual ~IPv6SerializableExtHdr() = default;
  // Its next-header value (what the header before it names).
  virtual uint8_t identifier() const = 0;
  // The bytes it takes.
  virtual int length() const = 0;
  // Writes it with `next_header` as its own next-header byte; returns the bytes written.
  virtual int serializeInto(uint8_t next_header, std::span<uint8_t> dst) const = 0;
};

// The extension headers of a sent packet, written in list order.
class IPv6ExtHdrSerializer {
 public:
  IPv6ExtHdrSerializer() = default;
  explicit IPv6ExtHdrSerializer(std::span<const IPv6SerializableExtHdr* const> hdrs)
      : hdrs_(hdrs) {}
  // Writes each header with the next one's identifier as its next header, the last with
  // `transport`; returns (the first header's identifier, bytes written), or (transport, 0) when
  // there are none.
  std::pair<uint8_t, int> Serialize(uint8_t transport, std::span<uint8_t> dst) const;
  int Length() const;
  bool empty() const { return hdrs_.empty(); }

 private:
  std::span<const IPv6SerializableExtHdr* const> hdrs_;
};

// An option of a hop-by-hop header that can be written.
class IPv6SerializableHopByHopOption {
 public:
  virtual ~IPv6SerializableHopByHopOption() = default;
  // (n, x): the option's type byte starts at a header offset of n * k + x (RFC 8200 4.2).
  virtual std::pair<int, int> alignment() const = 0;
  virtual uint8_t identifier() const = 0;
  // Its data bytes.
  virtual int length() const = 0;
  // Writes its data; returns the bytes written.
  virtual int serializeInto(std::span<uint8_t> dst) const = 0;
};

// The router-alert option (RFC 2711): identifier 5, two bytes of value, alignment 2n+0.
class IPv6RouterAlertOption final : public IPv6SerializableHopByHopOption {
 public:
  explicit IPv6RouterAlertOption(uint16_t value) : Value(value) {}
  std::pair<int, int> alignment() const override { return {2, 0}; }
  uint8_t identifier() const override { return 5; }
  int length() const override { return 2; }
  int serializeInto(std::span<uint8_t> dst) const override;
  uint16_t Value;
};

// A hop-by-hop options header (identifier 0) of the given options, padded to 8-byte units.
// More than 2048 bytes of options is a fault: "IPv6 hop by hop options too large: %d+1 64-bit
// words".
class IPv6SerializableHopByHopExtHdr final : public IPv6SerializableExtHdr {
 public:
  explicit IPv6SerializableHopByHopExtHdr(
      std::span<const IPv6SerializableHopByHopOption* const> opts)
      : opts_(opts) {}
  uint8_t identifier() const override { return 0; }
  int length() const override { return layout(nullptr, 0); }
  int serializeInto(uint8_t next_header, std::span<uint8_t> dst) const override {
    return layout(&dst, next_header);
  }

 private:
  // Lays the options out, writing them into `dst` when given; returns the padded length.
  int layout(std::span<uint8_t>* dst, uint8_t next_header) const;
  std::span<const IPv6SerializableHopByHopOption* const> opts_;
};

// Writes a hop-by-hop header holding one router-alert option (8 bytes: next header, 0, 5, 2,
// value, PadN of 2) into `dst`; returns the bytes written (0 when `dst` is shorter than 8).
int SerializeHopByHopRouterAlert(uint8_t next_header, uint16_t value, std::span<uint8_t> dst);

}  // namespace pkg::tcpip::header

#endif  // TAMS_PKG_TCPIP_HEADER_IPV6_EXT_H_
