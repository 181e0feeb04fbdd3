// File: pkg/state/wire.h
//
// The byte format of a saved object graph: a self-describing tree of tagged values built from
// unsigned LEB128 varints. The encoder (encode.h) maps program values onto these wire values and
// the decoder (decode.h) maps them back; this file only turns wire values into bytes and back, and
// knows nothing of the program's own types.
//
//   wire::Object o = wire::Array{{wire::Uint{1}, wire::Uint{2}}};
//   std::vector<uint8_t> bytes;
//   base::Status s = wire::Save(bytes, o);        // 09 02 02 01 02
//   wire::Reader r(bytes);
//   base::Result<wire::Object> back = wire::Load(r);
//
// Format (every number is a varint unless noted):
//   object    := tag body
//   tag       := 0 Bool | 1 Int | 2 Uint | 3 Float32 | 4 Float64 | 5 Nil | 6 Ref | 7 String |
//                8 Slice | 9 Array | 10 Map | 11 Struct | 12 no-fields | 13 multiple-objects |
//                14 Interface | 15 Complex64 | 16 Complex128 | 17 Type
//   Int       := zig-zag of the signed 64-bit value
//   Float32/64:= the IEEE-754 bits, zero-extended
//   Ref       := root, number of path components, components (innermost first), and a type
//                description only when there is at least one component. A component is an Int
//                body: i >= 0 an array index i, -n a field name of n bytes that follow.
//   String    := length, bytes
//   Slice     := length, capacity, Ref body
//   Array     := count, then (if count > 0) the first element tagged, the others untagged
//   Map       := count, then the first key and value tagged, the others untagged
//   Struct    := type ID (0: no registered type), then one tagged fields object: no-fields (12)
//                for no field, the field itself for one, multiple-objects (13) count + tagged
//                objects for two or more
//   Interface := type description, tagged value
//   Complex   := real bits, imaginary bits
//   Type      := name (String body), field count, field names (String bodies)
//   type description := 0 TypeID id | 1 pointer T | 2 array count T | 3 slice T |
//                4 map K V | 5 nil   (T, K, V: type descriptions)
// Since later elements of arrays and maps are written untagged, all elements of one array, all
// keys of one map and all values of one map must be of the same wire kind; writing refuses
// otherwise.
//
// Stream: a header varint (bits 0-62: number of objects; bit 63: the stream holds an object graph),
// then type records (tag 17, the first has ID 1) and objects (a tagged Uint object ID followed by
// the tagged object), object 1 being the root.
//
// Contract: `Load` reads only inside the bytes given to its Reader and refuses malformed input
// (truncation, unknown tags, bad lengths, nesting deeper than kMaxDepth) with an error; it never
// returns a partial object. Errors are `base::Error` of kind kProtocol (reading) or
// kInvalidArgument (writing) with the texts of this format ("unknown header: 42", "overflow").
// Thread safety: plain values; a Reader belongs to one thread.
#ifndef TAMS_PKG_STATE_WIRE_H_
#define TAMS_PKG_STATE_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace pkg::state::wire {

// Nesting deeper than this is refused on reading, so that hostile input cannot exhaust the stack.
inline constexpr int kMaxDepth = 256;

// Kind tags of objects.
enum class Tag : uint8_t {
  kBool = 0,
  kInt = 1,
  kUint = 2,
  kFloat32 = 3,
  kFloat64 = 4,
  kNil = 5,
  kRef = 6,
  kString = 7,
  kSlice = 8,
  kArray = 9,
  kMap = 10,
  kStruct = 11,
  kNoFields = 12,
  kMultipleObjects = 13,
  kInterface = 14,
  kComplex64 = 15,
  kComplex128 = 16,
  kType = 17,
};

// Type descriptions. One names a type record of the stream or builds a type from others.
struct TypeSpec {
  enum class Tag : uint8_t { kID = 0, kPointer = 1, kArray = 2, kSlice = 3, kMap = 4, kNil = 5 };
  Tag tag = Tag::kNil;
  uint64_t id = 0;              // kID
  uint64_t count = 0;           // kArray
  std::vector<TypeSpec> parts;  // kPointer/kArray/kSlice: {element}; kMap: {key, value}

  static TypeSpec ID(uint64_t id) { return {Tag::kID, id, 0, {}}; }
  static TypeSpec Pointer(TypeSpec e) { return {Tag::kPointer, 0, 0, {std::move(e)}}; }
  static TypeSpec Array(uint64_t n, TypeSpec e) { return {Tag::kArray, 0, n, {std::move(e)}}; }
  static TypeSpec Slice(TypeSpec e) { return {Tag::kSlice, 0, 0, {std::move(e)}}; }
  static TypeSpec Map(TypeSpec k, TypeSpec v) {
    return {Tag::kMap, 0, 0, {std::move(k), std::move(v)}};
  }
  static TypeSpec Nil() { return {}; }
  bool operator==(const TypeSpec&) const = default;
};

// One component of a reference's path: an array index or a structure field name.
struct Dot {
  bool is_field = false;
  uint32_t index = 0;  // !is_field
  std::string name;    // is_field, never empty
  static Dot Index(uint32_t i) { return {false, i, {}}; }
  static Dot Field(std::string n) { return {true, 0, std::move(n)}; }
  bool operator==(const Dot&) const = default;
};

struct Object;

struct Nil {
  bool operator==(const Nil&) const = default;
};
struct Bool {
  bool value = false;
  bool operator==(const Bool&) const = default;
};
struct Int {
  int64_t value = 0;
  bool operator==(const Int&) const = default;
};
struct Uint {
  uint64_t value = 0;
  bool operator==(const Uint&) const = default;
};
// Floats are kept as their bits, so that NaNs compare and round-trip exactly.
struct Float32 {
  uint32_t bits = 0;
  bool operator==(const Float32&) const = default;
};
struct Float64 {
  uint64_t bits = 0;
  bool operator==(const Float64&) const = default;
};
struct Complex64 {
  uint32_t real_bits = 0, imag_bits = 0;
  bool operator==(const Complex64&) const = default;
};
struct Complex128 {
  uint64_t real_bits = 0, imag_bits = 0;
  bool operator==(const Complex128&) const = default;
};
struct String {
  std::string value;
  bool operator==(const String&) const = default;
};
// A reference to object `root` (0: null), or to a part of it selected by `dots` (innermost
// first); `type` describes the root object's type and is written only when `dots` is set.
struct Ref {
  uint64_t root = 0;
  std::vector<Dot> dots;
  TypeSpec type;
  bool operator==(const Ref&) const = default;
};
struct Slice {
  uint64_t length = 0;
  uint64_t capacity = 0;
  Ref ref;
  bool operator==(const Slice&) const = default;
};
struct Array {
  std::vector<Object> contents;
  bool operator==(const Array&) const;
};
struct Map {
  std::vector<Object> keys;
  std::vector<Object> values;
  bool operator==(const Map&) const;
};
// `fields` holds one object per field slot (see Alloc).
struct Struct {
  uint64_t type_id = 0;
  std::vector<Object> fields;
  // Makes n empty (Nil) slots.
  void Alloc(size_t n);
  bool operator==(const Struct&) const;
};
struct Interface {
  TypeSpec type;
  std::unique_ptr<Object> value;  // never null in a well-formed object
  Interface();
  Interface(TypeSpec t, Object v);
  Interface(const Interface& o);
  Interface& operator=(const Interface& o);
  Interface(Interface&&) noexcept = default;
  Interface& operator=(Interface&&) noexcept = default;
  ~Interface();
  bool operator==(const Interface&) const;
};
// A type record: a type's name and its field names in save order.
struct Type {
  std::string name;
  std::vector<std::string> fields;
  bool operator==(const Type&) const = default;
};

using ObjectVariant = std::variant<Nil, Bool, Int, Uint, Float32, Float64, Ref, String, Slice,
                                   Array, Map, Struct, Interface, Complex64, Complex128, Type>;

struct Object : ObjectVariant {
  using ObjectVariant::ObjectVariant;
  Object() : ObjectVariant(Nil{}) {}
  const ObjectVariant& variant() const { return *this; }
  // The wire tag of this object.
  Tag tag() const;
  bool operator==(const Object& o) const { return variant() == o.variant(); }
};

// Reads from [data, data + size) and never beyond.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  size_t remaining() const { return data_.size() - pos_; }
  size_t offset() const { return pos_; }
  // Returns false when fewer than n bytes remain (and then consumes nothing).
  bool Read(void* dst, size_t n);
  bool ReadByte(uint8_t* b) { return Read(b, 1); }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Writes the tagged object. Fails (writing nothing useful) on a map whose key and value counts
// differ or on an array or map whose elements differ in kind.
[[nodiscard]] base::Status Save(std::vector<uint8_t>& out, const Object& o);
// Reads one tagged object.
[[nodiscard]] base::Result<Object> Load(Reader& r);

// The stream header: number of objects and the object-graph flag.
[[nodiscard]] base::Status WriteHeader(std::vector<uint8_t>& out, uint64_t length, bool object);
struct Header {
  uint64_t length = 0;
  bool object = false;
};
[[nodiscard]] base::Result<Header> ReadHeader(Reader& r);

// Varint primitives (exposed for tests and for the header).
void WriteUvarint(std::vector<uint8_t>& out, uint64_t v);
[[nodiscard]] base::Result<uint64_t> ReadUvarint(Reader& r);

// A short text form of an object for error messages, e.g. `Struct{type 4, Uint{5}}`.
std::string DebugString(const Object& o);
std::string DebugString(const TypeSpec& t);

}  // namespace pkg::state::wire

#endif  // TAMS_PKG_STATE_WIRE_H_
