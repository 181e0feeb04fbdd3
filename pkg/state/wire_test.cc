/*
 * Checks the wire format in both directions against literal byte sequences: varints first, then
 * tagged objects, then the stream header. Encode and Decode wrap Save and Load for the object
 * tests, and Hex turns byte vectors into text so that a mismatch prints readably. Expected bytes
 * are decoded directly rather than taken from the encoder's output, so matching mistakes in writer
 * and reader cannot cancel out. The refusal tests mostly compare exact error texts, which makes
 * those texts part of the tested contract.
 */
#include "pkg/state/wire.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pkg::state::wire {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Encode(const Object& o) {
  Bytes out;
  base::Status s = Save(out, o);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // successful status.
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return out;
}

// Reader holds only a span, so the bytes must outlive it; a temporary argument lasts through the
// call.
base::Result<Object> Decode(const Bytes& b) {
  Reader r(b);
  auto o = Load(r);
  if (o) {
    // Load stops after one object and does not itself reject what follows, so leftover bytes are
    // checked here.
    EXPECT_EQ(r.remaining(), 0u) << "trailing bytes not consumed";
  }
  return o;
}

std::string Hex(const Bytes& b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02X} ", c);
  return s;
}

TEST(WireVarint, ExactBytes) {
  // Each byte carries seven bits, lowest group first, with 0x80 marking continuation: 300 = 2 *
  // 128 + 44 gives 0x2C | 0x80 = 0xAC, then 0x02.
  struct Case {
    uint64_t v;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    Bytes out;
    WriteUvarint(out, c.v);
    EXPECT_EQ(Hex(out), Hex(c.bytes));
    Reader r(c.bytes);
    auto back = ReadUvarint(r);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.v);
    // Every prefix of a valid varint is refused.
    for (size_t n = 0; n < c.bytes.size(); n++) {
      Reader p(std::span<const uint8_t>(c.bytes.data(), n));
      EXPECT_FALSE(ReadUvarint(p).has_value()) << "prefix " << n;
    }
  }
}

// Nine bytes supply 63 bits, so the tenth may add only bit 63. With 0x80 and above the
// continuation bit is set but no byte follows, and the error must still be the overflow, not a
// short read.
TEST(WireVarint, TenthByteAboveOneOverflows) {
  for (uint8_t last : {0x02, 0x80, 0x81, 0xFF}) {
    SCOPED_TRACE(int{last});
    // Parentheses make nine copies of 0xFF; braces would make a two-byte vector.
    Bytes b(9, 0xFF);
    b.push_back(last);
    Reader r(b);
    auto v = ReadUvarint(r);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), "overflow");
  }
}

TEST(WireObject, ExactBytes) {
  Struct two;
  two.type_id = 4;
  two.fields = {Uint{1}, String{"x"}};
  Ref path;
  path.root = 3;
  // Index 2 zig-zags to 0x04, and the two-byte name is written as -2, which zig-zags to 0x03 and
  // is followed by its bytes. The type description 00 07 comes last because there is a path.
  path.dots = {Dot::Index(2), Dot::Field("ab")};
  path.type = TypeSpec::ID(7);
  Map one;
  one.keys = {String{"k"}};
  one.values = {Uint{9}};
  Map twoe = one;
  // The second key and value go out without tags, so the expected bytes show 0x07 and 0x02 only
  // before the first pair.
  twoe.keys.push_back(String{"l"});
  twoe.values.push_back(Uint{8});
  Slice sl;
  sl.length = 2;
  sl.capacity = 4;
  sl.ref.root = 5;

  // The integer cases straddle the one-byte limit: -64 zig-zags to 127 and fits in 0x7F, while 64
  // becomes 128 and needs 0x80 0x01.
  struct Case {
    const char* name;
    Object o;
    Bytes bytes;
  } cases[] = {
      {"bool true", Bool{true}, {0x00, 0x01}},
      {"bool false", Bool{false}, {0x00, 0x00}},
      {"int -1", Int{-1}, {0x01, 0x01}},
      {"int 1", Int{1}, {0x01, 0x02}},
      {"int -64", Int{-64}, {0x01, 0x7F}},
      {"int 64", Int{64}, {0x01, 0x80, 0x01}},
      {"int min",
       Int{INT64_MIN},
       {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"uint 300", Uint{300}, {0x02, 0xAC, 0x02}},
      {"float32 1.0", Float32{0x3F800000}, {0x03, 0x80, 0x80, 0x80, 0xFC, 0x03}},
      {"nil", Nil{}, {0x05}},
      {"string abc", String{"abc"}, {0x07, 0x03, 0x61, 0x62, 0x63}},
      {"empty string", String{""}, {0x07, 0x00}},
      {"ref root 3", Ref{3, {}, {}}, {0x06, 0x03, 0x00}},
      {"null ref", Ref{}, {0x06, 0x00, 0x00}},
      {"ref with path", path, {0x06, 0x03, 0x02, 0x04, 0x03, 0x61, 0x62, 0x00, 0x07}},
      {"array 1 2 3", Array{{Uint{1}, Uint{2}, Uint{3}}}, {0x09, 0x03, 0x02, 0x01, 0x02, 0x03}},
      {"empty array", Array{}, {0x09, 0x00}},
      {"map one", one, {0x0A, 0x01, 0x07, 0x01, 'k', 0x02, 0x09}},
      {"map two", twoe, {0x0A, 0x02, 0x07, 0x01, 'k', 0x02, 0x09, 0x01, 'l', 0x08}},
      {"struct one field", Struct{4, {Uint{5}}}, {0x0B, 0x04, 0x02, 0x05}},
      {"struct no fields", Struct{4, {}}, {0x0B, 0x04, 0x0C}},
      {"struct two fields", two, {0x0B, 0x04, 0x0D, 0x02, 0x02, 0x01, 0x07, 0x01, 'x'}},
      {"null interface", Interface(TypeSpec::Nil(), Nil{}), {0x0E, 0x05, 0x05}},
      {"interface",
       Interface(TypeSpec::Pointer(TypeSpec::ID(2)), Ref{1, {}, {}}),
       {0x0E, 0x01, 0x00, 0x02, 0x06, 0x01, 0x00}},
      {"slice", sl, {0x08, 0x02, 0x04, 0x05, 0x00}},
      {"complex128", Complex128{1, 2}, {0x10, 0x01, 0x02}},
      {"type",
       Type{"pkg/x.T", {"A", "B"}},
       {0x11, 0x07, 'p', 'k', 'g', '/', 'x', '.', 'T', 0x02, 0x01, 'A', 0x01, 'B'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(Encode(c.o)), Hex(c.bytes));
    auto back = Decode(c.bytes);
    // Must be fatal, since the next check dereferences the result.
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_TRUE(*back == c.o) << DebugString(*back);
    // Every truncation is refused.
    for (size_t n = 0; n < c.bytes.size(); n++) {
      Reader r(std::span<const uint8_t>(c.bytes.data(), n));
      EXPECT_FALSE(Load(r).has_value()) << "prefix " << n;
    }
  }
}

// Such input is accepted but not preserved: it would be saved again as 00 00.
TEST(WireObject, BoolBodyOtherThanOneReadsFalse) {
  auto o = Decode({0x00, 0x02});
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(*o == Object(Bool{false}));
}

TEST(WireObject, MalformedInputIsRefused) {
  // The huge count is 2^32 - 1 with a single byte left, so it must be refused by comparison with
  // the remaining input, not by trying to read that many elements.
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  } cases[] = {
      {"unknown tag", {0x2A}, "unknown header: 42"},
      {"unknown type description", {0x0E, 0x09, 0x05}, "unknown header: 9"},
      {"string longer than input", {0x07, 0x05, 'a'}, "short read: want 5 bytes, have 1"},
      {"huge array count",
       {0x09, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x05},
       "array count 4294967295 exceeds the 1 bytes left"},
      {"fields object alone", {0x0C}, "fields object (tag 12) outside a structure"},
      {"bad struct fields tag", {0x0B, 0x01, 0x40}, "unknown header: 64"},
      {"varint overflow",
       {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
       "overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.bytes);
    auto o = Load(r);
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().message(), c.error);
  }
}

TEST(WireObject, DeepNestingIsRefusedNotACrash) {
  Bytes b;
  // Each pair is an array of one element, whose tagged element is the next array. The closing Nil
  // makes the input otherwise well formed, leaving depth as the only ground for refusal.
  for (int i = 0; i < 100000; i++) b.insert(b.end(), {0x09, 0x01});
  b.push_back(0x05);
  Reader r(b);
  auto o = Load(r);
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error().message(), fmt::format("nesting deeper than {}", kMaxDepth));
}

TEST(WireObject, WriteRefusesInconsistentContainers) {
  Map m;
  m.keys = {Uint{1}, Uint{2}};
  m.values = {Uint{1}};
  Bytes out;
  auto s = Save(out, m);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "mismatched keys (2) Aand values (1)");
  // An untagged later element of another kind could not be read back.
  s = Save(out, Array{{Uint{1}, String{"x"}}});
  ASSERT_FALSE(s.has_value());
  // A field-name component must not be empty.
  s = Save(out, Ref{1, {Dot::Field("")}, TypeSpec::ID(1)});
  // A name's length is written negated, so an empty name would give 0, the same as array index 0.
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "unknown dot implementation");
}

TEST(WireHeader, GraphFlagAndLimit) {
  Bytes out;
  ASSERT_TRUE(WriteHeader(out, 2, true).has_value());
  // The flag is bit 63 of the same varint: length 2 gives 0x82, eight empty groups give 0x80, and
  // the tenth byte carries the flag.
  EXPECT_EQ(Hex(out), Hex({0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}));
  Reader r(out);
  auto h = ReadHeader(r);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->length, 2u);
  EXPECT_TRUE(h->object);
  // 2^63 is the smallest length that collides with the flag bit. The reader above still views this
  // vector, so it must not be used after this call.
  auto s = WriteHeader(out, uint64_t{1} << 63, true);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "impossibly huge length: 9223372036854775808");
}

}  // namespace
}  // namespace pkg::state::wire
