/*
 * Parses received IPv6 extension headers and options, and writes chains of them for sending. The
 * payload iterator peels one header per call, following the next-header values until it hands out
 * the rest as raw data; the options iterator does the same for options inside a header, skipping
 * padding. Both keep offsets of the current item and report malformed input in the result. On the
 * sending side, the serializer links the headers together and the hop-by-hop layout pads its
 * options to their alignment.
 */
#include "pkg/tcpip/header/ipv6_ext.h"

#include <algorithm>

#include "pkg/fatal/fatal.h"

namespace pkg::tcpip::header {

// A truncated header leaves the payload and next-header value untouched, so calling again returns
// the same error. Callers should stop at `done` and then look at `error`.
IPv6PayloadHeader IPv6PayloadIterator::Next() {
  header_offset_ = next_offset_;
  parse_offset_ = 0;
  IPv6PayloadHeader h;
  h.identifier = next_hdr_;
  const uint8_t id = next_hdr_;
  const bool ext = id == 0 || id == 43 || id == 44 || id == 60;
  // After a later fragment the rest is raw whatever its identifier says, even 59, which otherwise
  // ends the walk with no data.
  if (force_raw_ || !ext) {
    if (!force_raw_ && id == 59) {
      h.done = true;
      return h;
    }
    h.kind = IPv6PayloadHeader::kRaw;
    h.data = payload_;
    payload_ = {};
    // With 59 as the next identifier and the raw flag cleared, the following call reports done.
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
  // Counts the bytes read so far within this header, so a truncation leaves it at 0, 1 or 2
  // depending on where the input ended.
  parse_offset_ = 1;
  if (payload_.size() < 2) {
    h.done = true;
    h.error = IPv6ExtHdrError::kTruncated;
    return h;
  }
  parse_offset_ = 2;
  // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 1 means 16. In a
  // fragment header that byte is reserved, so the size is fixed. Every header is thus at least 8
  // bytes, which guarantees the 6 data bytes read below.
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
      // The data starts at byte 2 of the header, so its offsets are 2 lower than in the header:
      // the identification at header byte 4 is read at 2. A field of 0x05c9 means offset 185 units
      // with more to follow.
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

// Loops until it has an option worth returning, the end, or an error; both kinds of padding are
// consumed here and never reach the caller.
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
    // Pad1 is a lone byte with no length, so it has to be handled before the length is read.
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
      // Dropping the rest makes a further call report a plain end instead of parsing from the
      // middle of a broken option.
      reader_ = {};
      o.done = true;
      o.error = IPv6ExtHdrError::kTruncated;
      return o;
    }
    // Type and length take 2 bytes: an option at offset 2 with 4 data bytes puts the next one at
    // 8.
    next_option_offset_ = option_offset_ + 2 + len;
    o.data = reader_.first(len);
    reader_ = reader_.subspan(len);
    // PadN is skipped only now, after its length has been checked and its data consumed.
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

std::pair<uint8_t, int> IPv6ExtHdrSerializer::Serialize(uint8_t transport,
                                                        std::span<uint8_t> dst) const {
  if (hdrs_.empty()) return {transport, 0};
  int n = 0;
  for (size_t i = 0; i < hdrs_.size(); i++) {
    // Each header names the one after it, and the last names the transport. The first identifier
    // is returned because the fixed header has to carry it.
    const uint8_t next = i + 1 < hdrs_.size() ? hdrs_[i + 1]->identifier() : transport;
    const int len = hdrs_[i]->length();
    if (dst.size() < static_cast<size_t>(n + len)) {
      Fatal("extension headers need %d bytes, the destination has %d", n + len,
            static_cast<int>(dst.size()));
    }
    // Advances by the bytes actually written, so serializeInto must agree with length(), which the
    // size check relies on.
    n += hdrs_[i]->serializeInto(next, dst.subspan(static_cast<size_t>(n)));
  }
  return {hdrs_.front()->identifier(), n};
}

int IPv6ExtHdrSerializer::Length() const {
  int n = 0;
  for (const IPv6SerializableExtHdr* h : hdrs_) n += h->length();
  return n;
}

int IPv6RouterAlertOption::serializeInto(std::span<uint8_t> dst) const {
  dst[0] = static_cast<uint8_t>(Value >> 8);
  dst[1] = static_cast<uint8_t>(Value);
  return 2;
}

namespace {

// A pad of n bytes at dst[0..n): one 0 for a single byte, else PadN (1, n - 2, zeros).
void writePad(std::span<uint8_t> dst, int n) {
  if (n <= 0) return;
  if (n == 1) {
    dst[0] = 0;
    return;
  }
  // The length byte excludes the two bytes of type and length: n = 2 writes 1, 0 and n = 6 writes
  // 1, 4 and four zeros.
  dst[0] = 1;
  dst[1] = static_cast<uint8_t>(n - 2);
  std::fill(dst.begin() + 2, dst.begin() + n, uint8_t{0});
}

}  // namespace

// One routine both measures and writes, so the two cannot disagree on padding: a null `dst` just
// computes the size. A writing call measures first, so a short destination is fatal before any
// byte is written.
int IPv6SerializableHopByHopExtHdr::layout(std::span<uint8_t>* dst, uint8_t next_header) const {
  if (dst != nullptr && dst->size() < static_cast<size_t>(layout(nullptr, 0))) {
    Fatal("hop-by-hop header needs %d bytes, the destination has %d", layout(nullptr, 0),
          static_cast<int>(dst->size()));
  }
  // Offsets count from the start of the header; options start after its two bytes.
  int length = 2;
  for (const IPv6SerializableHopByHopOption* o : opts_) {
    const auto [align, offset] = o->alignment();
    const int over = length - offset;
    // Pads until the option starts at a multiple of `align` plus `offset`. With align 4, offset 2
    // and length 5, `over` is 3 and the pad is 1, so the option starts at 6.
    const int pad = (over + align - 1) / align * align - over;
    if (dst != nullptr) writePad(dst->subspan(static_cast<size_t>(length)), pad);
    length += pad;
    if (dst != nullptr) {
      std::span<uint8_t> at = dst->subspan(static_cast<size_t>(length));
      const int n = o->serializeInto(at.subspan(2, static_cast<size_t>(o->length())));
      at[0] = o->identifier();
      // Stores the count the option reports, while the position moves on by length(); the two must
      // be equal or the header would not parse back.
      at[1] = static_cast<uint8_t>(n);
    }
    length += 2 + o->length();
  }
  // The whole header must fill 8-byte units, so 2 header bytes plus a 4-byte option, 6 in all, get
  // 2 bytes of padding.
  const int padded = (length + 7) / 8 * 8;
  if (dst != nullptr) writePad(dst->subspan(static_cast<size_t>(length)), padded - length);
  const int words = padded / 8 - 1;
  // The length byte holds at most 255, which limits the header to 2048 bytes. The measuring pass
  // hits this before a writing pass changes `dst`.
  if (words > 255) Fatal("IPv6 hop by hop options too large: %d+1 64-bit words", words);
  if (dst != nullptr) {
    (*dst)[0] = next_header;
    (*dst)[1] = static_cast<uint8_t>(words);
  }
  return padded;
}

int SerializeHopByHopRouterAlert(uint8_t next_header, uint16_t value, std::span<uint8_t> dst) {
  // The header, the 4-byte option and the padding come to 8 bytes. A shorter `dst` gives 0 here
  // rather than the fatal in layout.
  if (dst.size() < 8) return 0;
  const IPv6RouterAlertOption ra(value);
  const IPv6SerializableHopByHopOption* opts[] = {&ra};
  return IPv6SerializableHopByHopExtHdr(opts).serializeInto(next_header, dst);
}

}  // namespace pkg::tcpip::header
