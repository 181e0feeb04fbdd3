// The gob codec on its own: exact bytes of known encodings, every truncation of a valid stream
// refused, the limits, malformed type tables, round trips and the local-type matching of Go's
// decoder.
#include "vodu/vnet/services/hcontrol/gob/gob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vodu/testutil/testutil.h"
#include "vodu/vnet/services/hcontrol/gob/rpc.h"
#include "vodu/vnet/services/hcontrol/gob/wire.h"

namespace vodu::vnet::services::hcsrv::gob {
namespace {

// Pins the gob codec to exact wire bytes and exact error texts, from single numbers up to nested
// values, then checks how decoded values are fitted to local types and how RPC headers travel.
// Expected bytes are written as hex text or through Bytes, and encoder output is compared with
// them as hex. Whole streams are decoded with DecodeAll, which stands in for a reader over memory.
// Encoder and Decoder both remember the types of one stream, so a test that joins several outputs
// uses one of each for all of them, while independent cases create fresh ones.
std::string Hex(const std::string& s) { return vodu::testutil::HexBytes(s); }

// Takes ints so that values above 0x7f need no cast at the call, and builds by push_back so that
// zero bytes stay in the string instead of ending it.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// Decodes a whole stream: every value in order, or the first error.
base::Result<std::vector<Value>> DecodeAll(const std::string& stream, Decoder& dec) {
  std::vector<Value> out;
  const auto* p = reinterpret_cast<const uint8_t*>(stream.data());
  size_t left = stream.size();
  while (left > 0) {
    size_t header = 0;
    // An empty optional means the length prefix itself is incomplete; a prefix that is complete
    // but unacceptable comes back as an error and leaves through the macro.
    TAMS_ASSIGN_OR_RETURN(std::optional<size_t> n, dec.MessageLength(p, left, &header));
    // The whole stream is already in memory, so a missing prefix or a body that runs past the end
    // can't be cured by more input and is reported as a cut stream. Checking the body here also
    // keeps DecodeMessage from being handed bytes beyond the buffer.
    if (!n || header + *n > left) return base::Error(kErrGob, "gob: unexpected EOF");
    TAMS_ASSIGN_OR_RETURN(std::optional<Value> v, dec.DecodeMessage(p + header, *n));
    // A message that only defines a type yields no value; the decoder keeps the definition for
    // later messages, so nothing is appended.
    if (v) out.push_back(std::move(*v));
    p += header + *n;
    left -= header + *n;
  }
  return out;
}

// Field names and their order are part of the expected bytes in the tests below, so changing
// either breaks the literal streams.
TypeRef Point() { return StructType("Point", {{"X", IntType()}, {"Y", IntType()}}); }

// Unsigned numbers up to 127 take one byte; larger ones take a negated byte count followed by the
// big-endian bytes, as few as possible. So 256 needs two bytes and becomes fe 01 00, where 0xfe is
// -2. Signed numbers are first folded into unsigned ones with the sign in the lowest bit: 65
// becomes 130 (ff 82) and -65 becomes 129 (ff 81).
TEST(GobWire, NumbersTakeGoBytes) {
  struct Case {
    uint64_t u;
    std::string bytes;
  } uints[] = {
      {0, Bytes({0x00})},
      {127, Bytes({0x7f})},
      {128, Bytes({0xff, 0x80})},
      {255, Bytes({0xff, 0xff})},
      {256, Bytes({0xfe, 0x01, 0x00})},
      {0x1234567, Bytes({0xfc, 0x01, 0x23, 0x45, 0x67})},
      {~0ull, Bytes({0xf8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
  };
  for (const Case& c : uints) {
    SCOPED_TRACE(c.u);
    std::string out;
    wire::PutUint(out, c.u);
    EXPECT_EQ(Hex(out), Hex(c.bytes));
    const auto* p = reinterpret_cast<const uint8_t*>(out.data());
    uint64_t back = 0;
    ASSERT_TRUE(wire::GetUint(&p, p + out.size(), &back));
    EXPECT_EQ(back, c.u);
    // Every shorter prefix is refused.
    for (size_t n = 0; n < out.size(); n++) {
      // GetUint takes the cursor by address and may move it, so every prefix length starts from a
      // fresh one. Length 0 is included: no bytes is not the number 0.
      const auto* q = reinterpret_cast<const uint8_t*>(out.data());
      EXPECT_FALSE(wire::GetUint(&q, q + n, &back)) << n;
    }
  }
  struct SCase {
    int64_t i;
    std::string bytes;
  } ints[] = {{0, Bytes({0})},
              {1, Bytes({2})},
              {-1, Bytes({1})},
              {65, Bytes({0xff, 0x82})},
              {-65, Bytes({0xff, 0x81})},
              {INT64_MIN, Bytes({0xf8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})}};
  for (const SCase& c : ints) {
    SCOPED_TRACE(c.i);
    std::string out;
    wire::PutInt(out, c.i);
    EXPECT_EQ(Hex(out), Hex(c.bytes));
    EXPECT_EQ(wire::UnZigZag(wire::ZigZag(c.i)), c.i);
  }
  // A count byte that asks for 9 or more bytes is not a number.
  std::string nine = Bytes({0xf7, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  // All nine bytes announced by the count (256 - 0xf7 = 9) are present, so the refusal must come
  // from the count being too wide for 64 bits and not from running out of input.
  const auto* p = reinterpret_cast<const uint8_t*>(nine.data());
  uint64_t v;
  EXPECT_FALSE(wire::GetUint(&p, p + nine.size(), &v));
}

// Go's documentation of encoding/gob spells out the stream of Point{22, 33}.
TEST(GobCodec, PointIsGoDocumentedStream) {
  Encoder enc;
  auto out = enc.Encode(Value::Struct(Point(), {Value::Int(22), Value::Int(33)}));
  ASSERT_TRUE(out) << out.error().message();
  // The first message is 0x1f = 31 bytes long and starts with ff 81, which is -65: a negative id
  // defines type 65. The second starts with ff 82, which is 65: a value of that type. Its fields
  // are given as steps from the previous field, so 01 2c is X = 22 and 01 42 is Y = 33, and 00
  // ends the struct.
  EXPECT_EQ(Hex(*out),
            "1f ff 81 03 01 01 05 50 6f 69 6e 74 01 ff 82 00 01 02 01 01 58 01 04 00 01 01 59 01 "
            "04 00 00 00 07 ff 82 01 2c 01 42 00");
  // The type goes out once per stream; a zero field is left out.
  auto again = enc.Encode(Value::Struct(Point(), {Value::Int(0), Value::Int(-1)}));
  ASSERT_TRUE(again);
  // X is zero and skipped, so the step to Y is 02 instead of 01, and the value 01 is -1.
  EXPECT_EQ(Hex(*again), "05 ff 82 02 01 00");

  // Both outputs must go through one decoder, because the second carries no definition of Point
  // and could not be decoded alone.
  Decoder dec;
  auto all = DecodeAll(*out + *again, dec);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(IntField((*all)[0], "X"), 22);
  EXPECT_EQ(IntField((*all)[0], "Y"), 33);
  EXPECT_EQ(IntField((*all)[1], "X"), 0);
  EXPECT_EQ(IntField((*all)[1], "Y"), -1);
  // X reads as 0 whether it was omitted or not; Sent() is what tells a field left off the wire
  // from one that was on it.
  EXPECT_FALSE((*all)[1].Field("X")->Sent());
  EXPECT_TRUE((*all)[1].Field("Y")->Sent());
  EXPECT_EQ(dec.TypeCount(), 1u);
}

// A value that is not a struct has a 00 between its type id and its data. For the string, 10 is
// the length 16, 0c is type id 6, then come 00, the string length 0d = 13 and the 13 characters.
// Unlike a zero struct field, a zero value at the top level is still written, so the empty string
// becomes 03 0c 00 00.
TEST(GobCodec, SingletonsAndEmptyStruct) {
  struct Case {
    const char* name;
    Value v;
    std::string hex;
  } cases[] = {
      {"string", Value::String("Europe/Berlin"),
       "10 0c 00 0d 45 75 72 6f 70 65 2f 42 65 72 6c 69 6e"},
      {"empty string", Value::String(""), "03 0c 00 00"},
      {"int", Value::Int(-3), "03 04 00 05"},
      {"empty struct", Value::Struct(StructType("None", {}), {}),
       "10 ff 81 03 01 01 04 4e 6f 6e 65 01 ff 82 00 00 00 03 ff 82 00"},
      {"bool true", Value::Bool(true), "03 02 00 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new encoder for each case restarts the type ids, which is why the empty struct is defined
    // as 65 whatever ran before it.
    Encoder enc;
    auto out = enc.Encode(c.v);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(Hex(*out), c.hex);
    Decoder dec;
    auto back = DecodeAll(*out, dec);
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_TRUE((*back)[0] == c.v);
  }
}

// A value of every kind the codec carries, nested.
Value Rich() {
  // Inner is used directly, as a slice element and as the zero field at the end, so one struct
  // type is reached by several paths.
  TypeRef inner = StructType("Inner", {{"Name", StringType()}, {"N", UintType()}});
  TypeRef prefix = ExternalType("Prefix");
  TypeRef t = StructType("Rich", {{"B", BoolType()},
                                  {"I", IntType()},
                                  {"U", UintType()},
                                  {"F", FloatType()},
                                  {"S", StringType()},
                                  {"Raw", BytesType()},
                                  {"List", SliceOf(StringType())},
                                  {"Map", MapOf(StringType(), IntType())},
                                  {"Arr", ArrayOf(IntType(), 3)},
                                  {"In", inner},
                                  {"Ins", SliceOf(inner)},
                                  {"P", prefix},
                                  {"Zero", inner}});
  // Values are matched to the fields by position. Some are incomplete on purpose: one Inner has no
  // values, another has just its Name, and the last field is a bare zero value. The byte strings
  // that contain zeros pass their length, since a plain literal would stop at the first zero.
  return Value::Struct(
      t, {Value::Bool(true), Value::Int(-1234567890123), Value::Uint(1ull << 63),
          Value::Float(-2.5), Value::String("h\xc3\xa9llo"), Value::Bytes(std::string("\0\1\2", 3)),
          Value::Slice(SliceOf(StringType()), {Value::String("a"), Value::String("")}),
          Value::Map(MapOf(StringType(), IntType()),
                     {{Value::String("k"), Value::Int(0)}, {Value::String("z"), Value::Int(9)}}),
          Value::Slice(ArrayOf(IntType(), 3), {Value::Int(1), Value::Int(0), Value::Int(3)}),
          Value::Struct(inner, {Value::String("in"), Value::Uint(7)}),
          Value::Slice(SliceOf(inner),
                       {Value::Struct(inner, {}), Value::Struct(inner, {Value::String("x")})}),
          Value::Extern(prefix, std::string("\xc0\xa8\x01\x00\x18", 5)), Value(inner)});
}

// Equality here has to hold between a hand-built value with missing trailing fields and the
// decoder's own rebuilding of it, so it also covers how zero fields compare.
TEST(GobCodec, RichValueRoundTrips) {
  Encoder enc;
  Value v = Rich();
  auto out = enc.Encode(v);
  ASSERT_TRUE(out) << out.error().message();
  auto second = enc.Encode(v);
  ASSERT_TRUE(second);
  EXPECT_LT(second->size(), out->size()) << "types are described once";
  Decoder dec;
  auto back = DecodeAll(*out + *second, dec);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_TRUE((*back)[0] == v);
  EXPECT_TRUE((*back)[1] == v);
  // A decoded value encodes to the same value stream again.
  Encoder enc2;
  // A fresh encoder has to describe the types again, so equal bytes show that the decoded value
  // carries names, field order and element types as well as data.
  auto re = enc2.Encode((*back)[0]);
  ASSERT_TRUE(re);
  EXPECT_EQ(Hex(*re), Hex(*out));
}

TEST(GobCodec, EveryTruncationIsRefused) {
  Encoder enc;
  auto out = enc.Encode(Rich());
  ASSERT_TRUE(out);
  // Starts at 0, where the empty stream decodes to no values without an error, and stops before
  // the full size, which is the one length that must give a value.
  for (size_t n = 0; n < out->size(); n++) {
    Decoder dec;
    auto r = DecodeAll(out->substr(0, n), dec);
    // A cut after the type definitions is a stream with no value yet: fine, but no value.
    if (r) {
      EXPECT_TRUE(r->empty()) << n;
    } else {
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(r.error().message().rfind("gob: ", 0), 0u) << r.error().message();
    }
  }
  // A value message cut short (with a length to match) loses what was cut: like Go's decoder,
  // a struct may end where the message ends, but nothing cut comes back whole. Only the final
  // terminator can go unnoticed.
  Decoder dec;
  // Walks the stream message by message and decodes all but the last one. That leaves the decoder
  // knowing the types while the final message, which holds the value, is kept aside to be cut at
  // different lengths.
  const auto* p = reinterpret_cast<const uint8_t*>(out->data());
  size_t at = 0, last = 0, last_header = 0, last_len = 0;
  while (at < out->size()) {
    size_t header = 0;
    auto n = dec.MessageLength(p + at, out->size() - at, &header);
    ASSERT_TRUE(n && *n);
    last = at;
    last_header = header;
    last_len = **n;
    // The last message is skipped here because it is decoded once below, as the reference for the
    // comparison.
    if (at + header + **n < out->size()) {
      ASSERT_TRUE(dec.DecodeMessage(p + at + header, **n));
    }
    at += header + **n;
  }
  auto whole = dec.DecodeMessage(p + last + last_header, last_len);
  ASSERT_TRUE(whole && *whole);
  // Runs up to last_len - 2. A cut of last_len - 1 drops just the closing 00 of the outer struct,
  // and the result may then equal the whole value, so that length is left out. The same decoder
  // serves each cut because a value message defines no types.
  for (size_t cut = 1; cut + 1 < last_len; cut++) {
    auto r = dec.DecodeMessage(p + last + last_header, cut);
    if (r) {
      ASSERT_TRUE(*r) << cut;
      EXPECT_FALSE(**r == **whole) << cut;
    }
  }
}

TEST(GobCodec, MalformedStreamsAreRefusedWithTheirReason) {
  // The same 32 bytes that define Point as type 65 in the documented stream, one length byte and
  // 31 bytes of body. Cases append to it when they need a known struct type.
  const std::string point_def =
      Bytes({0x1f, 0xff, 0x81, 0x03, 0x01, 0x01, 0x05, 'P',  'o',  'i', 'n',
             't',  0x01, 0xff, 0x82, 0x00, 0x01, 0x02, 0x01, 0x01, 'X', 0x01,
             0x04, 0x00, 0x01, 0x01, 'Y',  0x01, 0x04, 0x00, 0x00, 0x00});
  // Ids and steps are worked out as above. 03 is id -2, an attempt to define id 2, which is int.
  // In the field case the step 03 from before the first field lands on index 2, while Point has 0
  // and 1. The recursion can't be seen in the first definition alone, since it names type 66
  // before that type has been defined.
  struct Case {
    const char* name;
    std::string stream;
    std::string error;
  } cases[] = {
      {"unknown type", Bytes({0x03, 0xff, 0x82, 0x00}), "gob: unknown type id 65"},
      {"type id zero", Bytes({0x01, 0x00}), "gob: type id 0"},
      {"reserved type id", Bytes({0x03, 0x03, 0x00, 0x00}), "gob: type id 2 out of range"},
      {"duplicate type", point_def + point_def, "gob: duplicate type received"},
      {"field number out of range", point_def + Bytes({0x04, 0xff, 0x82, 0x03, 0x02}),
       "gob: field number out of range in Point"},
      {"singleton without its zero", Bytes({0x03, 0x0c, 0x01, 0x00}),
       "gob: corrupted data: non-zero delta for singleton"},
      {"string longer than the message", Bytes({0x04, 0x0c, 0x00, 0x05, 'a'}),
       "gob: string length exceeds the message"},
      {"interface value", Bytes({0x04, 0x10, 0x00, 0x01, 'x'}),
       "gob: interface values are not supported"},
      {"definition of no kind", Bytes({0x03, 0xff, 0x81, 0x00}), "gob: empty type definition"},
      // type 65 = struct{A T66}, 66 = []T65: a recursion.
      {"recursive type",
       Bytes({0x16, 0xff, 0x81, 0x03, 0x01, 0x01, 0x01, 'R',  0x01, 0xff, 0x82, 0x00,
              0x01, 0x01, 0x01, 0x01, 'A',  0x01, 0xff, 0x84, 0x00, 0x00, 0x00}) +
           Bytes({0x10, 0xff, 0x83, 0x02, 0x01, 0x01, 0x01, 'L', 0x01, 0xff, 0x84, 0x00, 0x01, 0xff,
                  0x82, 0x00, 0x00}) +
           Bytes({0x03, 0xff, 0x82, 0x00}),
       "gob: recursive type R is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder dec;
    auto r = DecodeAll(c.stream, dec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // Callers may test the error's tag and not its text, so both are checked.
    EXPECT_TRUE(r.error().Is(kErrGob));
  }
}

TEST(GobCodec, LimitsBoundWhatAPeerCanMakeUsHold) {
  // Each block makes its own decoder with a small limit and a stream that breaks it. The encoder
  // takes no such limits here, so it can produce the oversized streams.
  Limits small{.max_message = 64, .max_depth = 3, .max_types = 2, .max_values = 10};
  {
    Decoder dec(small);
    // Just the length prefix, with no body behind it: ff 65 announces 65 bytes, one over the
    // limit. The refusal comes from MessageLength, so a reader never has to buffer the body first.
    std::string big = Bytes({0xff, 65});
    size_t header = 0;
    auto r = dec.MessageLength(reinterpret_cast<const uint8_t*>(big.data()), big.size(), &header);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "gob: message of 65 bytes exceeds the limit of 64");
  }
  {
    // Nesting: [][][][][]string.
    std::vector<TypeRef> ts = {StringType()};
    // ts[i] is a slice of ts[i - 1], so ts[5] has five slice levels above the string, against a
    // limit of three.
    for (int i = 0; i < 5; i++) ts.push_back(SliceOf(ts.back()));
    Value v = Value::String("x");
    // Wraps from the inside out and starts at 1, because ts[0] is the string's own type.
    for (size_t i = 1; i < ts.size(); i++) v = Value::Slice(ts[i], {v});
    Encoder enc;
    auto out = enc.Encode(v);
    ASSERT_TRUE(out);
    Decoder dec({.max_depth = 3});
    auto r = DecodeAll(*out, dec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "gob: types nest too deeply");
  }
  {
    Encoder enc;
    auto out = enc.Encode(Rich());
    ASSERT_TRUE(out);
    Decoder dec({.max_types = 2});
    auto r = DecodeAll(*out, dec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "gob: more than 2 types in one stream");
  }
  {
    // Eleven elements against a limit of ten: the elements alone are too many, whatever else is
    // counted.
    Value v = Value::Slice(SliceOf(IntType()), std::vector<Value>(11, Value::Int(1)));
    Encoder enc;
    auto out = enc.Encode(v);
    ASSERT_TRUE(out);
    Decoder dec({.max_values = 10});
    auto r = DecodeAll(*out, dec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "gob: more than 10 values in one message");
  }
  {
    // A slice count far beyond the bytes is refused before anything is reserved.
    std::string s = Bytes({0x10, 0xff, 0x81, 0x02, 0x01, 0x01, 0x02, '[', ']', 0x01, 0xff, 0x82,
                           0x00, 0x01, 0x04, 0x00, 0x00}) +
                    Bytes({0x08, 0xff, 0x82, 0x00, 0xfc, 0x7f, 0xff, 0xff, 0xff});
    // The count fc 7f ff ff ff asks for 2147483647 elements, yet it ends its 8-byte message, so no
    // byte is left for even one of them.
    Decoder dec;
    auto r = DecodeAll(s, dec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "gob: slice length exceeds the message");
  }
}

// The peer's Spec lists Extra, Guest, Host and the local type lists Host, Guest, so a fit by
// position would put values in the wrong fields. The type names differ as well and must not
// matter. The two empty structs fit although they share no field, because the peer type has none
// to match.
TEST(GobRpc, ConformFillsLocalTypesAsGoDoes) {
  TypeRef spec = StructType("ForwardSpec", {{"Host", StringType()}, {"Guest", StringType()}});
  TypeRef peer_spec =
      StructType("Spec", {{"Extra", IntType()}, {"Guest", StringType()}, {"Host", StringType()}});
  TypeRef other = StructType("Other", {{"A", IntType()}});
  struct Case {
    const char* name;
    Value in;
    TypeRef want;
    std::string error;  // empty: fits
  } cases[] = {
      {"fields by name, unknown dropped",
       Value::Struct(peer_spec,
                     {Value::Int(3), Value::String("tcp:2375"), Value::String("unix:/x")}),
       spec, ""},
      {"no shared field", Value::Struct(other, {Value::Int(1)}), spec,
       "gob: type mismatch: no fields matched compiling decoder for ForwardSpec"},
      {"int for string", Value::Int(1), StringType(),
       "gob: decoding into local type string, received remote type int"},
      {"uint for int", Value::Uint(1), IntType(),
       "gob: decoding into local type int, received remote type uint"},
      {"empty struct for empty struct", Value::Struct(StructType("None", {}), {}),
       StructType("None", {}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Conform(c.in, c.want);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      // The result has to carry the local type, not the peer's, since later code works from the
      // local field list.
      EXPECT_EQ(r->type(), c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // The table above checks only whether the value fits; this checks that each string landed under
  // its own name.
  auto fit = Conform(Value::Struct(peer_spec, {Value::Int(3), Value::String("tcp:2375"),
                                               Value::String("unix:/x")}),
                     spec);
  ASSERT_TRUE(fit);
  EXPECT_EQ(StringField(*fit, "Host"), "unix:/x");
  EXPECT_EQ(StringField(*fit, "Guest"), "tcp:2375");
}

TEST(GobRpc, HeadersRoundTrip) {
  Encoder enc;
  auto a = enc.Encode(ToValue(RequestHeader{"hc.Ping", 7}));
  // Uses the same encoder, so this header goes out without a type definition, and 300 exceeds 127,
  // so Seq takes the multi-byte form of a number.
  auto b = enc.Encode(ToValue(RequestHeader{"hc.GetUser", 300}));
  ASSERT_TRUE(a && b);
  Decoder dec;
  auto all = DecodeAll(*a + *b, dec);
  ASSERT_TRUE(all);
  auto r1 = ToRequest((*all)[0]);
  auto r2 = ToRequest((*all)[1]);
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->ServiceMethod, "hc.Ping");
  EXPECT_EQ(r1->Seq, 7u);
  EXPECT_EQ(r2->Seq, 300u);
  // A response header does not fit a request's shape only by field names: it has them all.
  auto resp = ToResponse(ToValue(ResponseHeader{"hc.Ping", 7, "boom"}));
  // Goes straight from ToValue to ToResponse without the wire, so it tests the fitting and the
  // field access alone.
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Error, "boom");
}

}  // namespace
}  // namespace vodu::vnet::services::hcsrv::gob
