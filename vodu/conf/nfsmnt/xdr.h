// File: vodu/conf/nfsmnt/xdr.h
//
// A small XDR writer (RFC 4506) for the NFS mount-argument records of mountargs.h. Values are
// appended to one byte string:
//
//   vodu::conf::nfsmnt::XdrWriter w;
//   base::Result<size_t> n = w.Uint32(88);         // 4 bytes, big-endian
//   n = w.AsciiString("Tamsider:/", 1024);         // length, bytes, zero padding to 4
//   const std::string& bytes = w.bytes();
//
// Wire format:
// - every number is 4 bytes, big-endian (network byte order); a signed number is its two's
//   complement;
// - a string or variable-length opaque value is its 4-byte length, its bytes and zero bytes up to
//   the next multiple of 4;
// - a list is its 4-byte element count followed by the elements.
//
// Contract: every writer returns the number of bytes it appended, or the first error; on error
// nothing is appended. Errors (kind kInvalidArgument):
// - opaque data longer than its field's maximum: "size of N bytes exceeds field's maximum of M
//   bytes";
// - an ASCII string with a byte of 0x80 or above: "character at offset N has non-ASCII value 0xNN"
//   (the first such byte);
// - a UTF-8 string that is not valid UTF-8: "string is not valid UTF-8";
// - a list of more than 4294967295 elements: "size of N elements exceeds NAME's maximum of
//   4294967295 elements", NAME being the list's field name.
//
// Thread safety: a writer is a plain value; one thread at a time.
#ifndef TAMS_VODU_CONF_NFSMNT_XDR_H_
#define TAMS_VODU_CONF_NFSMNT_XDR_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vodu::conf::nfsmnt {

// The largest length of a variable-length field without a smaller maximum of its own.
inline constexpr size_t kXdrMaxLength = std::numeric_limits<uint32_t>::max();

class XdrWriter {
 public:
  base::Result<size_t> Uint32(uint32_t v);
  base::Result<size_t> Int32(int32_t v);
  // Variable-length opaque data of at most `max` bytes.
  base::Result<size_t> Opaque(std::string_view data, size_t max = kXdrMaxLength);
  // A string of bytes below 0x80, at most `max` bytes long.
  base::Result<size_t> AsciiString(std::string_view s, size_t max = kXdrMaxLength);
  // A valid UTF-8 string (no overlong forms, surrogates or code points above U+10FFFF).
  base::Result<size_t> Utf8String(std::string_view s, size_t max = kXdrMaxLength);
  // The element count of the list `name` (the count only; the caller writes the elements).
  base::Result<size_t> ListCount(size_t count, std::string_view name);

  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
};

// Whether `s` is valid UTF-8 in the strict sense of XdrWriter::Utf8String.
bool IsValidUtf8(std::string_view s);

}  // namespace vodu::conf::nfsmnt

#endif  // TAMS_VODU_CONF_NFSMNT_XDR_H_
