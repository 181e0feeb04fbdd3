/*
 * Checks the XDR writer and the UTF-8 check with tables of cases. Each writer case carries a
 * function that makes one call on a new XdrWriter, and the loop compares the returned count or
 * error and the bytes written.
 */
#include "vodu/conf/nfsmnt/xdr.h"

#include <gtest/gtest.h>

#include <string>

namespace vodu::conf::nfsmnt {
namespace {

// Takes ints so that values above 127 and zero bytes can be listed plainly. A string built from a
// literal would end at its first zero byte.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

TEST(XdrWriterTest, EncodesExactBytes) {
  struct Case {
    const char* name;
    std::function<base::Result<size_t>(XdrWriter&)> write;
    std::string want;
  };
  // The opaque cases cover padding of 0, 2 and 3 bytes. In the ascii case 10 characters need 2
  // zero bytes, which makes 4 + 10 + 2 = 16 bytes.
  const Case cases[] = {
      {"uint32", [](XdrWriter& w) { return w.Uint32(0x01020304); }, Bytes({1, 2, 3, 4})},
      {"uint32 max", [](XdrWriter& w) { return w.Uint32(0xFFFFFFFF); },
       Bytes({255, 255, 255, 255})},
      {"int32 -1", [](XdrWriter& w) { return w.Int32(-1); }, Bytes({255, 255, 255, 255})},
      {"int32 10", [](XdrWriter& w) { return w.Int32(10); }, Bytes({0, 0, 0, 10})},
      {"empty opaque", [](XdrWriter& w) { return w.Opaque(""); }, Bytes({0, 0, 0, 0})},
      {"opaque 1 byte, 3 pad", [](XdrWriter& w) { return w.Opaque("a"); },
       Bytes({0, 0, 0, 1, 'a', 0, 0, 0})},
      {"opaque 4 bytes, no pad", [](XdrWriter& w) { return w.Opaque("abcd"); },
       Bytes({0, 0, 0, 4, 'a', 'b', 'c', 'd'})},
      {"opaque 5 bytes", [](XdrWriter& w) { return w.Opaque("abcde"); },
       Bytes({0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0})},
      {"opaque at its maximum", [](XdrWriter& w) { return w.Opaque("ab", 2); },
       Bytes({0, 0, 0, 2, 'a', 'b', 0, 0})},
      {"ascii", [](XdrWriter& w) { return w.AsciiString("Tamsider:/", 1024); },
       Bytes({0, 0, 0, 10, 'T', 'a', 'm', 's', 'i', 'd', 'e', 'r', ':', '/', 0, 0})},
      {"utf8 two-byte", [](XdrWriter& w) { return w.Utf8String("\xC3\xA9"); },
       Bytes({0, 0, 0, 2, 0xC3, 0xA9, 0, 0})},
      {"list count", [](XdrWriter& w) { return w.ListCount(3, "pathname"); }, Bytes({0, 0, 0, 3})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XdrWriter w;
    base::Result<size_t> n = c.write(w);
    ASSERT_TRUE(n) << n.error().message();
    // The writer is new, so the count it returns must equal the whole buffer.
    EXPECT_EQ(*n, c.want.size());
    EXPECT_EQ(w.bytes(), c.want);
  }
}

TEST(XdrWriterTest, RefusesWithTheFieldsMessageAndWritesNothing) {
  struct Case {
    const char* name;
    std::function<base::Result<size_t>(XdrWriter&)> write;
    std::string want;
  };
  // The length cases exceed their limit by exactly one. "ab\x80\xff" holds two bad bytes and must
  // report the first, at offset 2. 1ull << 32 is one more than a 4-byte count can hold.
  const Case cases[] = {
      {"opaque over its maximum", [](XdrWriter& w) { return w.Opaque("abc", 2); },
       "size of 3 bytes exceeds field's maximum of 2 bytes"},
      {"ascii over its maximum",
       [](XdrWriter& w) { return w.AsciiString(std::string(1025, 'a'), 1024); },
       "size of 1025 bytes exceeds field's maximum of 1024 bytes"},
      {"first non-ascii byte", [](XdrWriter& w) { return w.AsciiString("ab\x80\xff"); },
       "character at offset 2 has non-ASCII value 0x80"},
      {"non-ascii 0xff", [](XdrWriter& w) { return w.AsciiString("\xff"); },
       "character at offset 0 has non-ASCII value 0xff"},
      {"list of 2^32 elements", [](XdrWriter& w) { return w.ListCount(1ull << 32, "bitmap"); },
       "size of 4294967296 elements exceeds bitmap's maximum of 4294967295 elements"},
      {"bad utf8", [](XdrWriter& w) { return w.Utf8String("\xC3"); }, "string is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XdrWriter w;
    base::Result<size_t> n = c.write(w);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), c.want);
    EXPECT_TRUE(n.error().Is(base::ErrorKind::kInvalidArgument));
    EXPECT_EQ(w.bytes(), "");
  }
}

// Valid cases sit at the first or last code point of a sequence length; the refused ones break one
// rule each.
TEST(XdrWriterTest, Utf8ValidityAtTheBoundaries) {
  struct Case {
    const char* name;
    std::string s;
    bool valid;
  };
  // Some values as decoded: DF BF gives 0x7FF, the last for two bytes; E0 80 AF gives 0x2F, too
  // small for three; ED A0 80 gives 0xD800, the first surrogate; F4 90 80 80 gives 0x110000, one
  // past the end. E2 82 lacks its third byte, and 0x28 does not have the top bits 10 of a
  // continuation byte.
  const Case cases[] = {
      {"empty", "", true},
      {"ascii", "127.0.0.1", true},
      {"U+0080", "\xC2\x80", true},
      {"U+07FF", "\xDF\xBF", true},
      {"U+0800", "\xE0\xA0\x80", true},
      {"U+FFFF", "\xEF\xBF\xBF", true},
      {"U+10000", "\xF0\x90\x80\x80", true},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"surrogate D800", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lone continuation", "\x80", false},
      {"cut sequence", "a\xE2\x82", false},
      {"F8 lead byte", "\xF8\x88\x80\x80\x80", false},
      {"bad continuation", "\xC3\x28", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidUtf8(c.s), c.valid);
  }
}

}  // namespace
}  // namespace vodu::conf::nfsmnt
