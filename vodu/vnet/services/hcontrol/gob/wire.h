// File: vodu/vnet/services/hcontrol/gob/wire.h
//
// The byte layout of Go's encoding/gob streams, in one place for the encoder and the decoder.
//
// A stream is a sequence of messages; each message is its byte count (an unsigned number, below)
// followed by that many bytes. A message starts with a signed type id:
//   - negative: the definition of type -id, followed by a `wireType` value (the struct below);
//   - positive: a value of type id. A struct value is its fields; any other value is preceded
//     by one 0 byte (the "singleton" field delta).
//
// Numbers:
//   unsigned  below 128: one byte holding it. Otherwise one byte holding the negated count of
//             the bytes that follow (0xff for 1 .. 0xf8 for 8), then the value big-endian with its
//             leading zero bytes dropped: 256 is fe 01 00.
//   signed    the unsigned encoding of (i << 1) for i >= 0 and of (~i << 1) | 1 for i < 0.
//   bool      unsigned 0 or 1.
//   float     the float64's bits with their bytes reversed, as an unsigned number.
//   complex   two floats.
// Strings and byte strings: byte count, then the bytes. Slices and arrays: element count, then the
// elements (zero elements included). Maps: entry count, then key, value, key, value...
// Structs: for each field that is sent, the field number's increase over the previous field sent
// (the first field is number 0, counted from -1), then its value; a 0 ends the struct. Zero
// basic fields, empty strings, slices and maps are not sent.
// Interface values: the concrete type's registered name (empty for nil), its type id, the byte
// count of the value, then the value as a singleton.
// Types with their own marshaller (GobEncoder, BinaryMarshaler, TextMarshaler): a byte string.
//
// Type ids 1..8 are the basic types below; 16..24 describe types (wireType and its parts); ids the
// peers define are at least kFirstUserId.
//
//   wireType       { ArrayT *arrayType; SliceT *sliceType; StructT *structType; MapT *mapType;
//                    GobEncoderT, BinaryMarshalerT, TextMarshalerT *gobEncoderType }
//   CommonType     { Name string; Id int }
//   arrayType      { CommonType; Elem int; Len int }
//   sliceType      { CommonType; Elem int }
//   structType     { CommonType; Field []fieldType }
//   fieldType      { Name string; Id int }
//   mapType        { CommonType; Key int; Elem int }
//   gobEncoderType { CommonType }
#ifndef TAMS_VODU_VNET_SERVICES_HCONTROL_GOB_WIRE_H_
#define TAMS_VODU_VNET_SERVICES_HCONTROL_GOB_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace vodu::vnet::services::hcsrv::gob::wire {

enum TypeId : int64_t {
  kBool = 1,
  kInt = 2,
  kUint = 3,
  kFloat = 4,
  kBytes = 5,
  kString = 6,
  kComplex = 7,
  kInterface = 8,
  kWireType = 16,
  kArrayType = 17,
  kCommonType = 18,
  kSliceType = 19,
  kStructType = 20,
  kFieldType = 21,
  kFieldTypeSlice = 22,
  kMapType = 23,
  kGobEncoderType = 24,
};
inline constexpr int64_t kFirstUserId = 65;
// Type ids above this are refused (Go's ids are int32; ours stay far below).
inline constexpr int64_t kMaxTypeId = 1 << 30;

// Field numbers of wireType.
enum WireField : int {
  kArrayT = 0,
  kSliceT = 1,
  kStructT = 2,
  kMapT = 3,
  kGobEncoderT = 4,
  kBinaryMarshalerT = 5,
  kTextMarshalerT = 6,
};

// The longest unsigned encoding: the count byte and 8 value bytes.
inline constexpr size_t kMaxUintBytes = 9;

inline void PutUint(std::string& out, uint64_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<char>(v));
    return;
  }
  char buf[8];
  int n = 0;
  for (uint64_t x = v; x != 0; x >>= 8) buf[7 - n++] = static_cast<char>(x & 0xff);
  out.push_back(static_cast<char>(256 - n));
  out.append(buf + 8 - n, n);
}

inline uint64_t ZigZag(int64_t i) {
  return i < 0 ? (~static_cast<uint64_t>(i) << 1) | 1 : static_cast<uint64_t>(i) << 1;
}
inline int64_t UnZigZag(uint64_t u) {
  return (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
}
inline void PutInt(std::string& out, int64_t i) { PutUint(out, ZigZag(i)); }

inline uint64_t ReverseBytes(uint64_t v) { return __builtin_bswap64(v); }

// Reads one unsigned number from [*p, end). Returns false (and leaves *p) when the bytes end
// first or the count byte asks for more than 8 bytes.
inline bool GetUint(const uint8_t** p, const uint8_t* end, uint64_t* v) {
  const uint8_t* q = *p;
  if (q >= end) return false;
  uint8_t b = *q++;
  if (b < 0x80) {
    *v = b;
    *p = q;
    return true;
  }
  size_t n = 256 - b;
  if (n > 8 || static_cast<size_t>(end - q) < n) return false;
  uint64_t x = 0;
  for (size_t i = 0; i < n; i++) x = (x << 8) | *q++;
  *v = x;
  *p = q;
  return true;
}

}  // namespace vodu::vnet::services::hcsrv::gob::wire

#endif  // TAMS_VODU_VNET_SERVICES_HCONTROL_GOB_WIRE_H_
