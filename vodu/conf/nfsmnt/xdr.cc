/*
 * Encodes values by appending them to one string, with each check made before the first byte is
 * added so that a refused value leaves the earlier output as it was. Signed numbers and list
 * counts go through Uint32, and both kinds of text go through Opaque, which alone handles the
 * length limit and the padding.
 */
#include "vodu/conf/nfsmnt/xdr.h"

#include <cstdio>

namespace vodu::conf::nfsmnt {
namespace {

// Shifting puts the highest byte first whatever the host's byte order: 0x01020304 becomes 1, 2, 3,
// 4.
void PutUint32(std::string* out, uint32_t v) {
  out->push_back(static_cast<char>(v >> 24));
  out->push_back(static_cast<char>(v >> 16));
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v));
}

}  // namespace

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    uint32_t min;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      return false;  // a continuation byte or 0xF8..0xFF where a sequence must start
    }
    // i is below s.size() here, so the subtraction cannot wrap, and the loop below stays inside
    // the string.
    if (s.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // `min` is the smallest code point that needs this length, which catches overlong forms: C0 AF
    // decodes to 0x2F, below 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

base::Result<size_t> XdrWriter::Uint32(uint32_t v) {
  PutUint32(&out_, v);
  return 4;
}

base::Result<size_t> XdrWriter::Int32(int32_t v) { return Uint32(static_cast<uint32_t>(v)); }

base::Result<size_t> XdrWriter::Opaque(std::string_view data, size_t max) {
  // The length is written as 4 bytes, so a larger limit would let the cast below cut it off.
  if (max > kXdrMaxLength) max = kXdrMaxLength;
  if (data.size() > max) {
    return base::MakeError(base::ErrorKind::kInvalidArgument, "size of ", data.size(),
                           " bytes exceeds field's maximum of ", max, " bytes");
  }
  // For 5 bytes this is (4 - 1) % 4 = 3. For 4 bytes the inner result is 4, and the outer
  // remainder turns it into 0.
  const size_t pad = (4 - data.size() % 4) % 4;
  PutUint32(&out_, static_cast<uint32_t>(data.size()));
  out_.append(data);
  out_.append(pad, '\0');
  return 4 + data.size() + pad;
}

// The bytes are checked before the length, so text that breaks both rules gets the non-ASCII
// message.
base::Result<size_t> XdrWriter::AsciiString(std::string_view s, size_t max) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%#x", b);
      return base::MakeError(base::ErrorKind::kInvalidArgument, "character at offset ", i,
                             " has non-ASCII value ", hex);
    }
  }
  return Opaque(s, max);
}

base::Result<size_t> XdrWriter::Utf8String(std::string_view s, size_t max) {
  if (!IsValidUtf8(s)) {
    return base::Error(base::ErrorKind::kInvalidArgument, "string is not valid UTF-8");
  }
  return Opaque(s, max);
}

base::Result<size_t> XdrWriter::ListCount(size_t count, std::string_view name) {
  if (count > kXdrMaxLength) {
    return base::MakeError(base::ErrorKind::kInvalidArgument, "size of ", count,
                           " elements exceeds ", name, "'s maximum of 4294967295 elements");
  }
  return Uint32(static_cast<uint32_t>(count));
}

}  // namespace vodu::conf::nfsmnt
