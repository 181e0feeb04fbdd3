// File: pkg/tcpip/header/bytes.h
//
// The checked byte access that every header view of this package is built on. A header view is
// a pointer and a length into bytes that somebody else owns; it never copies, allocates or
// locks. Every field access is checked against the length: a read of a field that lies (partly)
// outside the bytes returns 0, and a write to one changes nothing. Callers still run the header's
// validity test before they trust a field, but no input, however short or malformed, makes a
// view touch memory outside the bytes it was given.
//
// Multi-byte fields are big-endian, as on the wire.
#ifndef TAMS_PKG_TCPIP_HEADER_BYTES_H_
#define TAMS_PKG_TCPIP_HEADER_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace pkg::tcpip::header {

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::span<uint8_t> b) : p_(b.data()), n_(b.size()) {}

  size_t size() const { return n_; }
  std::span<uint8_t> span() const { return {p_, n_}; }
  // Bytes [off, off + len) clipped to the view (empty when off is past the end).
  std::span<uint8_t> Sub(size_t off, size_t len) const {
    if (off >= n_) return {};
    return {p_ + off, len < n_ - off ? len : n_ - off};
  }
  std::span<uint8_t> From(size_t off) const {
    return off >= n_ ? std::span<uint8_t>() : span().subspan(off);
  }

  uint8_t U8(size_t off) const { return off < n_ ? p_[off] : 0; }
  uint16_t U16(size_t off) const {
    return Fits(off, 2) ? static_cast<uint16_t>((p_[off] << 8) | p_[off + 1]) : 0;
  }
  uint32_t U32(size_t off) const {
    return Fits(off, 4) ? (uint32_t{p_[off]} << 24) | (uint32_t{p_[off + 1]} << 16) |
                              (uint32_t{p_[off + 2]} << 8) | p_[off + 3]
                        : 0;
  }
  void Put8(size_t off, uint8_t v) const {
    if (off < n_) p_[off] = v;
  }
  void Put16(size_t off, uint16_t v) const {
    if (!Fits(off, 2)) return;
    p_[off] = static_cast<uint8_t>(v >> 8);
    p_[off + 1] = static_cast<uint8_t>(v);
  }
  void Put32(size_t off, uint32_t v) const {
    if (!Fits(off, 4)) return;
    for (int i = 0; i < 4; i++) p_[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
  // Copies up to `src.size()` bytes to `off`, clipped to the view; returns the count copied.
  size_t CopyIn(size_t off, std::span<const uint8_t> src) const {
    std::span<uint8_t> dst = Sub(off, src.size());
    if (!dst.empty()) std::memcpy(dst.data(), src.data(), dst.size());
    return dst.size();
  }
  bool Fits(size_t off, size_t len) const { return off <= n_ && len <= n_ - off; }

 private:
  uint8_t* p_ = nullptr;
  size_t n_ = 0;
};

}  // namespace pkg::tcpip::header

#endif  // TAMS_PKG_TCPIP_HEADER_BYTES_H_
