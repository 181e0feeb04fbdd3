#include "pkg/tcpip/header/ipv6_ext.h"

namespace pkg::tcpip::header {

IPv6PayloadHeader IPv6PayloadIterator::Next() {
  header_offset_ = next_offset_;
  parse_offset_ = 0;
  IPv6PayloadHeader h;
  h.identifier = next_hdr_;
  const uint8_t id = next_hdr_;
  const bool ext = id == 0 || id == 43 || id == 44 || id == 60;
  if (force_raw_ || !ext) {
    if (!force_raw_ && id == 59) {
      h.done = true;
      return h;
    }
    h.kind = IPv6PayloadHeader::kRaw;
    h.data = payload_;
    payload_ = {};
    next_hdr_ = 59;
    force_raw_ = false;
    return h;
  }
  if (payload_.empty()) {
    h.done = true;
    h.error = IPv6ExtHdrError::kTruncated;
    return h;
  }
  h.next_header = payload_[0];
  parse_offset_ = 1;
  if (payload_.size() < 2) {
    h.done = true;
    h.error = IPv6ExtHdrError::kTruncated;
    return h;
  }
  parse_offset_ = 2;
  const size_t len = id == 44 ? 8 : (size_t{payload_[1]} + 1) * 8;
  if (payload_.size() < len) {
    h.done = true;
    h.error = IPv6ExtHdrError::kTruncated;
    return h;
  }
  next_offset_ += static_cast<uint32_t>(len);
  h.data = payload_.subspan(2, len - 2);
  payload_ = payload_.subspan(len);
  next_hdr_ = h.next_header;
  switch (id) {
    case 0:
      h.kind = IPv6PayloadHeader::kHopByHop;
      break;
    case 60:
      h.kind = IPv6PayloadHeader::kDestinationOptions;
      break;
    case 43:
      h.kind = IPv6PayloadHeader::kRouting;
      h.routing_type = h.data[0];
      h.segments_left = h.data[1];
      break;
    case 44: {
      h.kind = IPv6PayloadHeader::kFragment;
      Bytes f(h.data);
      h.fragment_offset = f.U16(0) >> 3;
      h.more = (f.U16(0) & 1) != 0;
      h.id = f.U32(2);
      // A later fragment carries no further headers.
      if (h.fragment_offset != 0) force_raw_ = true;
      break;
    }
  }
  return h;
}

IPv6ExtHdrOption IPv6OptionsExtHdrOptionsIterator::Next() {
  for (;;) {
    option_offset_ = next_option_offset_;
    IPv6ExtHdrOption o;
    if (reader_.empty()) {
      o.done = true;
      return o;
    }
    const uint8_t id = reader_[0];
    reader_ = reader_.subspan(1);
    o.identifier = id;
    if (id == 0) {
      next_option_offset_ = option_offset_ + 1;
      continue;
    }
    if (reader_.empty()) {
      o.done = true;
      o.error = IPv6ExtHdrError::kTruncated;
      return o;
    }
    const uint8_t len = reader_[0];
    reader_ = reader_.subspan(1);
    if (reader_.size() < len) {
      reader_ = {};
      o.done = true;
      o.error = IPv6ExtHdrError::kTruncated;
      return o;
    }
    next_option_offset_ = option_offset_ + 2 + len;
    o.data = reader_.first(len);
    reader_ = reader_.subspan(len);
    if (id == 1) continue;
    if (id == 5) {
      if (len != 2) {
        o.done = true;
        o.error = IPv6ExtHdrError::kMalformedOption;
        return o;
      }
      o.router_alert = static_cast<uint16_t>((o.data[0] << 8) | o.data[1]);
    }
    return o;
  }
}

int SerializeHopByHopRouterAlert(uint8_t next_header, uint16_t value, std::span<uint8_t> dst) {
  if (dst.size() < 8) return 0;
  const uint8_t h[8] = {
      next_header, 0, 5, 2, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value), 1, 0};
  for (int i = 0; i < 8; i++) dst[i] = h[i];
  return 8;
}

}  // namespace pkg::tcpip::header
