// File: vodu/vnet/services/hcontrol/gob/gob.h
//
// Go's encoding/gob stream format, as the guest agent's net/rpc client speaks it: typed values,
// an `Encoder` that writes one direction of a stream (each type described once, before its first
// value) and a `Decoder` that reads one. The byte layout is wire.h.
//
//   TypeRef user = StructType("User", {{"Uid", IntType()}, {"Username", StringType()}});
//   Value v = Value::Struct(user, {Value::Int(501), Value::String("me")});
//   Encoder enc;
//   TAMS_ASSIGN_OR_RETURN(std::string bytes, enc.Encode(v));  // type definition + value
//
//   Decoder dec;
//   for (;;) {
//     TAMS_ASSIGN_OR_RETURN(std::optional<Value> got, dec.DecodeMessage(msg.data(), msg.size()));
//     if (got) { const Value* name = got->Field("Username"); ... }
//   }
//
// Values are dynamic: a `Value` holds its `Type` and the data of its kind. A struct value holds
// one element per field of its type, in the type's order; fields the peer did not send hold
// their zero value. Values of an interface type are kept as the concrete type's name only (the
// value itself is skipped); the encoder sends only nil interfaces. Recursive types are refused.
//
// Contract:
// - Decoders take (data, size) and never read outside it. Sizes are bounded by `Limits`: the
//   message length, the nesting depth of types and values, the number of types one stream may
//   define and the number of values one message may hold; every count is checked against the
//   bytes left. Bad input is an error of kind kProtocol whose text begins with "gob: ".
// - After a decoding error the decoder's type table is unchanged, except that a failed type
//   definition leaves nothing behind; callers treat such an error as the end of the stream.
// - The encoder numbers types from wire::kFirstUserId in the order it first needs them and
//   describes each one once per stream (by its structure: two equal types share an id).
//
// Thread safety: Types and Values are immutable values once made. An Encoder or a Decoder
// belongs to one stream and must not be used from two threads at once.
#ifndef TAMS_VODU_VNET_SERVICES_HCONTROL_GOB_GOB_H_
#define TAMS_VODU_VNET_SERVICES_HCONTROL_GOB_GOB_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vodu::vnet::services::hcsrv::gob {

enum class Kind : uint8_t {
  kBool,
  kInt,
  kUint,
  kFloat,
  kComplex,
  kBytes,
  kString,
  kInterface,
  kArray,
  kSlice,
  kMap,
  kStruct,
  kExternal,  // a type with its own marshaller: a byte string on the wire
};

// Which marshaller an external type uses (the wireType field that describes it).
enum class External : uint8_t { kGobEncoder, kBinaryMarshaler, kTextMarshaler };

struct Type;
using TypeRef = std::shared_ptr<const Type>;

struct Field {
  std::string name;
  TypeRef type;
};

struct Type {
  Kind kind = Kind::kBool;
  std::string name;           // composite and external types; "" for the basic ones
  TypeRef elem;               // array, slice, map value
  TypeRef key;                // map
  int64_t len = 0;            // array
  std::vector<Field> fields;  // struct
  External external = External::kBinaryMarshaler;

  // The index of the field named `name`, or -1.
  int FieldIndex(std::string_view name) const;
  // A text naming the structure ("struct User{Uid int; Username string}"), used as the
  // encoder's key and in error messages.
  std::string Describe() const;
};

TypeRef BoolType();
TypeRef IntType();
TypeRef UintType();
TypeRef FloatType();
TypeRef ComplexType();
TypeRef BytesType();
TypeRef StringType();
TypeRef InterfaceType();
TypeRef SliceOf(TypeRef elem, std::string name = "");
TypeRef ArrayOf(TypeRef elem, int64_t len, std::string name = "");
TypeRef MapOf(TypeRef key, TypeRef elem, std::string name = "");
TypeRef StructType(std::string name, std::vector<Field> fields);
TypeRef ExternalType(std::string name, External how = External::kBinaryMarshaler);

class Value {
 public:
  // The zero value of `type`.
  explicit Value(TypeRef type);
  Value() : Value(BoolType()) {}

  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value Uint(uint64_t u);
  static Value Float(double f);
  static Value String(std::string s);
  static Value Bytes(std::string b);
  // REQUIRES: the element types match the type (not checked beyond the kind).
  static Value Slice(TypeRef type, std::vector<Value> elems);
  static Value Map(TypeRef type, std::vector<std::pair<Value, Value>> entries);
  // Fields in the order of the type; missing trailing ones are zero.
  static Value Struct(TypeRef type, std::vector<Value> fields);
  static Value Extern(TypeRef type, std::string bytes);

  const TypeRef& type() const { return type_; }
  Kind kind() const { return type_->kind; }
  bool AsBool() const { return b_; }
  int64_t AsInt() const { return i_; }
  uint64_t AsUint() const { return u_; }
  double AsFloat() const { return f_[0]; }
  double Imag() const { return f_[1]; }
  // Strings, byte strings, external bytes, an interface's concrete type name.
  const std::string& AsString() const { return s_; }
  // Slice elements; array and struct elements in the type's order, or none for an array or
  // struct whose elements are all zero (so that the zero value of a deeply nested type costs
  // nothing).
  const std::vector<Value>& Elems() const { return elems_; }
  const std::vector<std::pair<Value, Value>>& Entries() const { return entries_; }
  // A struct's field by name; null when the type has no such field or the whole struct is zero
  // (a zero struct holds no field values: see `Elems`).
  const Value* Field(std::string_view name) const;
  // Whether the decoder found this struct field on the wire (false for fields made here).
  bool Sent() const { return sent_; }
  void MarkSent(bool sent) { sent_ = sent; }
  // Whether a struct encoder leaves the value out (zero number, empty text or list).
  bool IsZero() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class Decoder;
  TypeRef type_;
  bool b_ = false;
  bool sent_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_[2] = {0, 0};
  std::string s_;
  std::vector<Value> elems_;
  std::vector<std::pair<Value, Value>> entries_;
};

struct Limits {
  size_t max_message = 16 << 20;  // bytes of one message
  int max_depth = 32;             // nesting of types and of values
  size_t max_types = 1024;        // type definitions per stream
  size_t max_values = 1 << 18;    // values (elements, fields, entries) per message
};

inline constexpr base::ErrorTag kErrGob{"gob: bad data", base::ErrorKind::kProtocol};

class Encoder {
 public:
  Encoder() = default;
  // The bytes of `v` for this stream: one message per type not described yet (outer type
  // first), then the value's message. Errors (kInvalidArgument): a recursive or malformed type,
  // a non-nil interface value, a value that does not fit its type.
  base::Result<std::string> Encode(const Value& v);

 private:
  base::Result<int64_t> idFor(const TypeRef& t, std::string& out, int depth);
  base::Status encodeValue(std::string& out, const Value& v, int depth);
  std::map<std::string, int64_t> sent_;  // Describe() -> id
  int64_t next_id_ = 65;
};

class Decoder {
 public:
  explicit Decoder(Limits limits = {});
  const Limits& limits() const { return limits_; }

  // The length of the next message from the start of a stream's remaining bytes: returns the
  // message's byte count (0 for an empty message, which carries nothing) and sets *header to the
  // bytes the count itself took; nullopt when [data, data+size) does not hold the whole count
  // yet. Errors: a count above max_message, a count of more than 8 bytes.
  base::Result<std::optional<size_t>> MessageLength(const uint8_t* data, size_t size,
                                                    size_t* header) const;
  // Decodes one message (without its length): a type definition or an empty message (nullopt)
  // or a value. As in Go's decoder, bytes after a value are ignored, and a struct may end
  // where the message ends.
  base::Result<std::optional<Value>> DecodeMessage(const uint8_t* data, size_t size);

  size_t TypeCount() const { return wire_.size(); }

 private:
  struct WireDef {
    Kind kind = Kind::kStruct;
    std::string name;
    int64_t elem = 0, key = 0, len = 0;
    std::vector<std::pair<std::string, int64_t>> fields;
    External external = External::kBinaryMarshaler;
  };
  struct State;
  base::Result<TypeRef> resolve(int64_t id, int depth, std::vector<int64_t>& path);
  base::Status defineType(int64_t id, const Value& wire);
  base::Result<Value> decodeValue(State& st, const TypeRef& t, int depth);

  Limits limits_;
  std::map<int64_t, WireDef> wire_;
  std::map<int64_t, TypeRef> resolved_;
};

}  // namespace vodu::vnet::services::hcsrv::gob

#endif  // TAMS_VODU_VNET_SERVICES_HCONTROL_GOB_GOB_H_
