/*
 * Encodes and decodes Go's gob stream format using types and values built at run time. The encoder
 * gives each new type an id and sends its definition ahead of the first value that needs it; the
 * decoder stores definitions as they arrive and builds a Type from them when a value refers to
 * one. Definitions travel as ordinary values of the types in Wt(), so both directions reuse their
 * value code for them. Encoder and Decoder keep the ids of one stream, so messages must be sent
 * and decoded in order.
 */
#include "vodu/vnet/services/hcontrol/gob/gob.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "vodu/vnet/services/hcontrol/gob/wire.h"

namespace vodu::vnet::services::hcsrv::gob {
namespace {

// Describe() stops growing past this size; beyond it the type's address keeps keys apart.
constexpr size_t kMaxDescription = 1 << 16;

TypeRef Basic(Kind k) {
  auto t = std::make_shared<Type>();
  t->kind = k;
  return t;
}

// Errors in the incoming stream carry kErrGob, while a type or value that the encoder cannot write
// gives kInvalidArgument, so a caller can tell the two apart.
base::Error Bad(std::string what) { return base::Error(kErrGob, "gob: " + std::move(what)); }
base::Error Unencodable(std::string what) {
  return base::Error(base::ErrorKind::kInvalidArgument, "gob: " + std::move(what));
}

// Null means that the kind is built from other types or has a name of its own, and Describe() must
// spell it out.
const char* BasicName(Kind k) {
  switch (k) {
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint";
    case Kind::kFloat:
      return "float";
    case Kind::kComplex:
      return "complex";
    case Kind::kBytes:
      return "bytes";
    case Kind::kString:
      return "string";
    case Kind::kInterface:
      return "interface";
    default:
      return nullptr;
  }
}

// Zero marks a kind without a predefined id; idFor() then has to define the type in the stream.
int64_t BasicId(Kind k) {
  switch (k) {
    case Kind::kBool:
      return wire::kBool;
    case Kind::kInt:
      return wire::kInt;
    case Kind::kUint:
      return wire::kUint;
    case Kind::kFloat:
      return wire::kFloat;
    case Kind::kComplex:
      return wire::kComplex;
    case Kind::kBytes:
      return wire::kBytes;
    case Kind::kString:
      return wire::kString;
    case Kind::kInterface:
      return wire::kInterface;
    default:
      return 0;
  }
}

// Writes the structure of a type as text, which the encoder uses as its key for types already
// sent. Types built separately but alike thus share one id.
void Describe(const Type& t, std::string& out, int depth) {
  // The depth check also ends the walk through a type that contains itself. The address gives the
  // same text each time for the same object, while two separate objects differ even if they are
  // built alike.
  if (out.size() > kMaxDescription || depth > 64) {
    out += "@" + std::to_string(reinterpret_cast<uintptr_t>(&t));
    return;
  }
  if (const char* b = BasicName(t.kind)) {
    out += b;
    return;
  }
  switch (t.kind) {
    case Kind::kArray:
      out += "[" + std::to_string(t.len) + "]";
      Describe(*t.elem, out, depth + 1);
      break;
    case Kind::kSlice:
      out += "[]";
      Describe(*t.elem, out, depth + 1);
      break;
    case Kind::kMap:
      out += "map[";
      Describe(*t.key, out, depth + 1);
      out += "]";
      Describe(*t.elem, out, depth + 1);
      break;
    case Kind::kStruct:
      out += "struct " + t.name + "{";
      for (size_t i = 0; i < t.fields.size(); i++) {
        if (i) out += "; ";
        out += t.fields[i].name + " ";
        Describe(*t.fields[i].type, out, depth + 1);
      }
      out += "}";
      break;
    case Kind::kExternal:
      out += "external" + std::to_string(static_cast<int>(t.external)) + " " + t.name;
      break;
    default:
      break;
  }
  // The name is part of the key, so two slices of int with different names get separate ids. A
  // slice of int with the derived name reads "[]int []int". Structs and externals have written
  // their names already.
  if (t.kind != Kind::kStruct && t.kind != Kind::kExternal && !t.name.empty()) {
    out += " " + t.name;
  }
}

// The types that describe types (wire.h).
struct WireTypes {
  TypeRef common, array, slice, field, fields, strct, map, encoder, wire;
};
// Field order here is wire format, since a field is sent by its position. The order in wireType
// must also agree with the wire::kArrayT to wire::kTextMarshalerT positions, which idFor() and
// defineType() use as indexes. `common` comes first because the later types copy its reference.
const WireTypes& Wt() {
  static const WireTypes w = [] {
    WireTypes x;
    x.common = StructType("CommonType", {{"Name", StringType()}, {"Id", IntType()}});
    x.array = StructType("arrayType",
                         {{"CommonType", x.common}, {"Elem", IntType()}, {"Len", IntType()}});
    x.slice = StructType("sliceType", {{"CommonType", x.common}, {"Elem", IntType()}});
    x.field = StructType("fieldType", {{"Name", StringType()}, {"Id", IntType()}});
    x.fields = SliceOf(x.field, "[]gob.fieldType");
    x.strct = StructType("structType", {{"CommonType", x.common}, {"Field", x.fields}});
    x.map =
        StructType("mapType", {{"CommonType", x.common}, {"Key", IntType()}, {"Elem", IntType()}});
    x.encoder = StructType("gobEncoderType", {{"CommonType", x.common}});
    x.wire = StructType("wireType", {{"ArrayT", x.array},
                                     {"SliceT", x.slice},
                                     {"StructT", x.strct},
                                     {"MapT", x.map},
                                     {"GobEncoderT", x.encoder},
                                     {"BinaryMarshalerT", x.encoder},
                                     {"TextMarshalerT", x.encoder}});
    return x;
  }();
  return w;
}

// The id of a type every stream knows; 0 for others.
TypeRef Builtin(int64_t id) {
  // Maps a predefined id to its type. A null result sends resolve() on to the definitions received
  // in the stream.
  switch (id) {
    case wire::kBool:
      return BoolType();
    case wire::kInt:
      return IntType();
    case wire::kUint:
      return UintType();
    case wire::kFloat:
      return FloatType();
    case wire::kBytes:
      return BytesType();
    case wire::kString:
      return StringType();
    case wire::kComplex:
      return ComplexType();
    case wire::kInterface:
      return InterfaceType();
    case wire::kWireType:
      return Wt().wire;
    case wire::kArrayType:
      return Wt().array;
    case wire::kCommonType:
      return Wt().common;
    case wire::kSliceType:
      return Wt().slice;
    case wire::kStructType:
      return Wt().strct;
    case wire::kFieldType:
      return Wt().field;
    case wire::kFieldTypeSlice:
      return Wt().fields;
    case wire::kMapType:
      return Wt().map;
    case wire::kGobEncoderType:
      return Wt().encoder;
    default:
      return nullptr;
  }
}

// Field() returns null for a struct that arrived with no fields set. Since gob leaves zero fields
// out, null reads as the zero value here and in Int().
std::string Text(const Value* v) { return v ? v->AsString() : std::string(); }
int64_t Int(const Value* v) { return v ? v->AsInt() : 0; }

}  // namespace

// The index is also the field's position on the wire. With duplicate names the first one wins; -1
// means no such field.
int Type::FieldIndex(std::string_view n) const {
  for (size_t i = 0; i < fields.size(); i++) {
    if (fields[i].name == n) return static_cast<int>(i);
  }
  return -1;
}

std::string Type::Describe() const {
  std::string out;
  gob::Describe(*this, out, 0);
  return out;
}

// Each basic type is one shared object, made on the first call, so it is ready even when another
// static initializer asks for it.
#define TAMS_GOB_BASIC(fn, kind)          \
  TypeRef fn() {                          \
    static const TypeRef t = Basic(kind); \
    return t;                             \
  }
TAMS_GOB_BASIC(BoolType, Kind::kBool)
TAMS_GOB_BASIC(IntType, Kind::kInt)
TAMS_GOB_BASIC(UintType, Kind::kUint)
TAMS_GOB_BASIC(FloatType, Kind::kFloat)
TAMS_GOB_BASIC(ComplexType, Kind::kComplex)
TAMS_GOB_BASIC(BytesType, Kind::kBytes)
TAMS_GOB_BASIC(StringType, Kind::kString)
TAMS_GOB_BASIC(InterfaceType, Kind::kInterface)
#undef TAMS_GOB_BASIC

TypeRef SliceOf(TypeRef elem, std::string name) {
  auto t = std::make_shared<Type>();
  t->kind = Kind::kSlice;
  t->elem = std::move(elem);
  // Reads t->elem because the parameter has been moved from by now. An empty name is replaced by
  // one derived from the element, such as "[]int", so the element must not be null then. The name
  // also travels to the peer in CommonType.
  t->name = name.empty() ? "[]" + t->elem->Describe() : std::move(name);
  return t;
}

TypeRef ArrayOf(TypeRef elem, int64_t len, std::string name) {
  auto t = std::make_shared<Type>();
  t->kind = Kind::kArray;
  t->elem = std::move(elem);
  t->len = len;
  // Three ints without a given name become "[3]int".
  t->name = name.empty() ? "[" + std::to_string(len) + "]" + t->elem->Describe() : std::move(name);
  return t;
}

TypeRef MapOf(TypeRef key, TypeRef elem, std::string name) {
  auto t = std::make_shared<Type>();
  t->kind = Kind::kMap;
  t->key = std::move(key);
  t->elem = std::move(elem);
  t->name =
      name.empty() ? "map[" + t->key->Describe() + "]" + t->elem->Describe() : std::move(name);
  return t;
}

// The order of `fields` decides the field numbers on the wire, so reordering them changes the
// format.
TypeRef StructType(std::string name, std::vector<Field> fields) {
  auto t = std::make_shared<Type>();
  t->kind = Kind::kStruct;
  t->name = std::move(name);
  t->fields = std::move(fields);
  return t;
}

// The value of such a type is a string of bytes that this code passes through without looking
// inside; `how` picks the wireType field that announces it.
TypeRef ExternalType(std::string name, External how) {
  auto t = std::make_shared<Type>();
  t->kind = Kind::kExternal;
  t->name = std::move(name);
  t->external = how;
  return t;
}

// ---- Value ----

Value::Value(TypeRef type) : type_(std::move(type)) {}

// Each of these makers fills only the member that its kind reads; the others stay unused.
Value Value::Bool(bool b) {
  Value v(BoolType());
  v.b_ = b;
  return v;
}
Value Value::Int(int64_t i) {
  Value v(IntType());
  v.i_ = i;
  return v;
}
Value Value::Uint(uint64_t u) {
  Value v(UintType());
  v.u_ = u;
  return v;
}
Value Value::Float(double f) {
  Value v(FloatType());
  v.f_[0] = f;
  return v;
}
Value Value::String(std::string s) {
  Value v(StringType());
  v.s_ = std::move(s);
  return v;
}
// Shares s_ with String(); only the type tells them apart.
Value Value::Bytes(std::string b) {
  Value v(BytesType());
  v.s_ = std::move(b);
  return v;
}
// Elements are not checked against the type here; encodeValue() reports a wrong kind.
Value Value::Slice(TypeRef type, std::vector<Value> elems) {
  Value v(std::move(type));
  v.elems_ = std::move(elems);
  return v;
}
Value Value::Map(TypeRef type, std::vector<std::pair<Value, Value>> entries) {
  Value v(std::move(type));
  v.entries_ = std::move(entries);
  return v;
}
// Missing trailing fields are filled with zero values: two values for a type of five fields give
// five elements. Surplus values are kept, and encodeValue() rejects them.
Value Value::Struct(TypeRef type, std::vector<Value> fields) {
  Value v(std::move(type));
  for (size_t i = fields.size(); i < v.type_->fields.size(); i++) {
    fields.emplace_back(v.type_->fields[i].type);
  }
  v.elems_ = std::move(fields);
  return v;
}
Value Value::Extern(TypeRef type, std::string bytes) {
  Value v(std::move(type));
  v.s_ = std::move(bytes);
  return v;
}

// An empty elems_ is the short form of a struct with all fields zero, so even a known field name
// gives null then. The pointer leads into this value and lasts only as long as its elements stay
// in place.
const Value* Value::Field(std::string_view name) const {
  if (type_->kind != Kind::kStruct || elems_.empty()) return nullptr;
  int i = type_->FieldIndex(name);
  return i < 0 ? nullptr : &elems_[static_cast<size_t>(i)];
}

// Decides which struct fields the encoder leaves out. A slice of three zeros is not zero, since
// its length counts, but an array of three zeros is. Without elements, an array or struct is zero
// as well.
bool Value::IsZero() const {
  switch (type_->kind) {
    case Kind::kBool:
      return !b_;
    case Kind::kInt:
      return i_ == 0;
    case Kind::kUint:
      return u_ == 0;
    case Kind::kFloat:
      return f_[0] == 0;
    case Kind::kComplex:
      return f_[0] == 0 && f_[1] == 0;
    case Kind::kBytes:
    case Kind::kString:
    case Kind::kExternal:
    case Kind::kInterface:
      return s_.empty();
    case Kind::kSlice:
      return elems_.empty();
    case Kind::kMap:
      return entries_.empty();
    case Kind::kArray:
    case Kind::kStruct:
      return std::all_of(elems_.begin(), elems_.end(), [](const Value& e) { return e.IsZero(); });
  }
  return true;
}

// Compares kinds and contents but not type names or element types, so two empty slices are equal
// whatever they were declared to hold.
bool operator==(const Value& a, const Value& b) {
  if (a.type_->kind != b.type_->kind) return false;
  switch (a.type_->kind) {
    case Kind::kBool:
      return a.b_ == b.b_;
    case Kind::kInt:
      return a.i_ == b.i_;
    case Kind::kUint:
      return a.u_ == b.u_;
    case Kind::kFloat:
      // The byte comparison makes a NaN equal to one with the same bits; the numeric one makes 0.0
      // equal to -0.0.
      return std::memcmp(&a.f_[0], &b.f_[0], sizeof(double)) == 0 || a.f_[0] == b.f_[0];
    case Kind::kComplex:
      return a.f_[0] == b.f_[0] && a.f_[1] == b.f_[1];
    case Kind::kBytes:
    case Kind::kString:
    case Kind::kExternal:
    case Kind::kInterface:
      return a.s_ == b.s_;
    case Kind::kMap:
      // Entries are compared in stored order, so the same pairs in another order are not equal.
      return a.entries_ == b.entries_;
    case Kind::kSlice:
      return a.elems_ == b.elems_;
    case Kind::kArray:
    case Kind::kStruct:
      // An array or struct without elements stands for all zeros and must equal one that spells
      // the zeros out.
      if (a.elems_.empty() || b.elems_.empty()) return a.IsZero() && b.IsZero();
      return a.elems_ == b.elems_;
  }
  return false;
}

// ---- Encoder ----

base::Result<int64_t> Encoder::idFor(const TypeRef& t, std::string& out, int depth) {
  if (depth > 64) return Unencodable("type nests too deeply (recursive?)");
  if (int64_t b = BasicId(t->kind)) return b;
  // Looking up by description rather than by pointer finds a type that was built again for a later
  // message.
  const std::string key = t->Describe();
  if (auto it = sent_.find(key); it != sent_.end()) return it->second;
  const int64_t id = next_id_++;
  // Recorded before the inner types are visited, so a type met again inside itself finds its id
  // and is not defined twice.
  sent_[key] = id;
  // This type's definition goes out before those of the types inside it, as Go's encoder does;
  // the receiver resolves ids only when a value arrives.
  std::string inner;
  const WireTypes& w = Wt();
  auto common = [&](const std::string& name) {
    return Value::Struct(w.common, {Value::String(name), Value::Int(id)});
  };
  // One slot for each field of wireType. Exactly one gets filled below, and the zero ones are left
  // out when the struct is encoded.
  std::vector<Value> wf(7);
  // Empty slots still need their proper types, because encodeValue() checks the kind of every
  // field before it skips the zero ones.
  for (size_t i = 0; i < wf.size(); i++) wf[i] = Value(w.wire->fields[i].type);
  switch (t->kind) {
    case Kind::kArray: {
      // Definitions of inner types collect in `inner` and the call returns only the id to mention
      // here. A basic element adds nothing to it.
      TAMS_ASSIGN_OR_RETURN(int64_t e, idFor(t->elem, inner, depth + 1));
      wf[wire::kArrayT] =
          Value::Struct(w.array, {common(t->name), Value::Int(e), Value::Int(t->len)});
      break;
    }
    case Kind::kSlice: {
      TAMS_ASSIGN_OR_RETURN(int64_t e, idFor(t->elem, inner, depth + 1));
      wf[wire::kSliceT] = Value::Struct(w.slice, {common(t->name), Value::Int(e)});
      break;
    }
    case Kind::kMap: {
      TAMS_ASSIGN_OR_RETURN(int64_t k, idFor(t->key, inner, depth + 1));
      TAMS_ASSIGN_OR_RETURN(int64_t e, idFor(t->elem, inner, depth + 1));
      wf[wire::kMapT] = Value::Struct(w.map, {common(t->name), Value::Int(k), Value::Int(e)});
      break;
    }
    case Kind::kStruct: {
      std::vector<Value> fields;
      for (const Field& f : t->fields) {
        if (!f.type) return Unencodable("field " + f.name + " has no type");
        TAMS_ASSIGN_OR_RETURN(int64_t fid, idFor(f.type, inner, depth + 1));
        fields.push_back(Value::Struct(w.field, {Value::String(f.name), Value::Int(fid)}));
      }
      wf[wire::kStructT] =
          Value::Struct(w.strct, {common(t->name), Value::Slice(w.fields, std::move(fields))});
      break;
    }
    case Kind::kExternal: {
      int at = t->external == External::kGobEncoder        ? wire::kGobEncoderT
               : t->external == External::kBinaryMarshaler ? wire::kBinaryMarshalerT
                                                           : wire::kTextMarshalerT;
      wf[at] = Value::Struct(w.encoder, {common(t->name)});
      break;
    }
    default:
      return Unencodable("unknown kind");
  }
  std::string body;
  // A negative id marks a definition: type 65 is announced as -65, and its values later carry 65.
  wire::PutInt(body, -id);
  TAMS_RETURN_IF_ERROR(encodeValue(body, Value::Struct(w.wire, std::move(wf)), 0));
  // Each definition is a message of its own with a length in front. The inner definitions follow
  // outside that length.
  wire::PutUint(out, body.size());
  out += body;
  out += inner;
  return id;
}

// Writes the value alone, without id or length, and adds them in no case; idFor() must have
// defined the type first. After a failure `out` may hold a partial value.
base::Status Encoder::encodeValue(std::string& out, const Value& v, int depth) {
  if (depth > 64) return Unencodable("value nests too deeply");
  const Type& t = *v.type();
  switch (t.kind) {
    case Kind::kBool:
      wire::PutUint(out, v.AsBool() ? 1 : 0);
      return base::Ok();
    case Kind::kInt:
      wire::PutInt(out, v.AsInt());
      return base::Ok();
    case Kind::kUint:
      wire::PutUint(out, v.AsUint());
      return base::Ok();
    case Kind::kFloat:
    case Kind::kComplex: {
      for (int i = 0; i < (t.kind == Kind::kFloat ? 1 : 2); i++) {
        double f = i == 0 ? v.AsFloat() : v.Imag();
        uint64_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        // Gob counts on short numbers being cheap, and common floats end in zero bytes. Reversing
        // moves those to the top: 1.0 is 0x3FF0000000000000 and becomes 0xF03F, which needs two
        // bytes of payload instead of eight.
        wire::PutUint(out, wire::ReverseBytes(bits));
      }
      return base::Ok();
    }
    case Kind::kBytes:
    case Kind::kString:
    case Kind::kExternal:
      wire::PutUint(out, v.AsString().size());
      out += v.AsString();
      return base::Ok();
    case Kind::kInterface:
      // Only the empty interface can be written, as a single 0.
      if (!v.AsString().empty()) return Unencodable("interface values are not supported");
      wire::PutUint(out, 0);
      return base::Ok();
    case Kind::kArray: {
      // No elements at all means an array of zeros; otherwise the count must be exactly t.len.
      if (!v.Elems().empty() && static_cast<int64_t>(v.Elems().size()) != t.len) {
        return Unencodable("array of " + std::to_string(v.Elems().size()) + " elements for " +
                           t.Describe());
      }
      wire::PutUint(out, static_cast<uint64_t>(t.len));
      for (int64_t i = 0; i < t.len; i++) {
        // Zero elements are written too, as elements have no numbers to skip by. An unset array of
        // 3 ints goes out as 3, 0, 0, 0.
        TAMS_RETURN_IF_ERROR(encodeValue(
            out, v.Elems().empty() ? Value(t.elem) : v.Elems()[static_cast<size_t>(i)], depth + 1));
      }
      return base::Ok();
    }
    case Kind::kSlice:
      wire::PutUint(out, v.Elems().size());
      for (const Value& e : v.Elems()) {
        // Elements carry no type on the wire, so the peer reads them by the declared element type.
        // Only the kind is compared here; the caller must build nested values with the declared
        // type.
        if (e.kind() != t.elem->kind) return Unencodable("slice element of another kind");
        TAMS_RETURN_IF_ERROR(encodeValue(out, e, depth + 1));
      }
      return base::Ok();
    case Kind::kMap:
      wire::PutUint(out, v.Entries().size());
      // Entries go out as key then element, in stored order, with no check for duplicate keys.
      for (const auto& [k, e] : v.Entries()) {
        if (k.kind() != t.key->kind || e.kind() != t.elem->kind) {
          return Unencodable("map entry of another kind");
        }
        TAMS_RETURN_IF_ERROR(encodeValue(out, k, depth + 1));
        TAMS_RETURN_IF_ERROR(encodeValue(out, e, depth + 1));
      }
      return base::Ok();
    case Kind::kStruct: {
      if (!v.Elems().empty() && v.Elems().size() != t.fields.size()) {
        return Unencodable("struct value does not match " + t.Describe());
      }
      // Fields are numbered by the distance from the last one sent, starting before the first.
      // With only fields 0 and 3 set, the numbers are 1 and 3, then the closing 0.
      int64_t last = -1;
      for (size_t i = 0; i < v.Elems().size(); i++) {
        const Value& f = v.Elems()[i];
        if (f.kind() != t.fields[i].type->kind) {
          return Unencodable("field " + t.fields[i].name + " of another kind");
        }
        // The kind check comes first, so a zero value of the wrong kind is still an error.
        if (f.IsZero()) continue;
        wire::PutUint(out, static_cast<uint64_t>(static_cast<int64_t>(i) - last));
        last = static_cast<int64_t>(i);
        TAMS_RETURN_IF_ERROR(encodeValue(out, f, depth + 1));
      }
      // A distance is at least 1, so 0 can end the struct. An all-zero struct is just this 0.
      wire::PutUint(out, 0);
      return base::Ok();
    }
  }
  return Unencodable("unknown kind");
}

// Returns the definitions still needed followed by the value message. The caller must send the
// whole string, because after success those types count as known to the peer.
base::Result<std::string> Encoder::Encode(const Value& v) {
  std::string out;
  // A failure leaves no type marked as sent that the peer never saw.
  std::map<std::string, int64_t> sent = sent_;
  int64_t next = next_id_;
  base::Result<int64_t> id = idFor(v.type(), out, 0);
  std::string body;
  base::Status st = base::Ok();
  if (id) {
    wire::PutInt(body, *id);
    // A value that is not a struct has a 0 between its id and its data; DecodeMessage() expects
    // it.
    if (v.kind() != Kind::kStruct) wire::PutUint(body, 0);
    st = encodeValue(body, v, 0);
  }
  if (!id || !st) {
    // Both are restored together, so the next attempt defines the same types again under the same
    // ids.
    sent_ = std::move(sent);
    next_id_ = next;
    return id ? st.error() : id.error();
  }
  wire::PutUint(out, body.size());
  out += body;
  return out;
}

// ---- Decoder ----

struct Decoder::State {
  const uint8_t* p;
  const uint8_t* end;
  // Counts the values of one message at all depths, so nesting cannot get round the limit in
  // decodeValue().
  size_t values = 0;
  size_t left() const { return static_cast<size_t>(end - p); }
};

namespace {
base::Result<uint64_t> ReadUint(const uint8_t** p, const uint8_t* end) {
  uint64_t v;
  if (!wire::GetUint(p, end, &v)) return Bad("truncated or malformed number");
  return v;
}
}  // namespace

Decoder::Decoder(Limits limits) : limits_(limits) {}

// Reads the length in front of a message from the bytes received so far. An empty result asks for
// more bytes and leaves *header alone; on success the message body is the returned number of bytes
// after *header.
base::Result<std::optional<size_t>> Decoder::MessageLength(const uint8_t* data, size_t size,
                                                           size_t* header) const {
  if (size == 0) return std::optional<size_t>();
  // A first byte below 0x80 is the number itself; otherwise 256 minus it is the count of bytes
  // that follow. 0xFE means 2 more, so `need` is 3; 0xF8 means 8, the most a 64-bit number takes,
  // and 0xF7 is refused.
  if (data[0] >= 0x80 && 256 - data[0] > 8) return Bad("malformed message length");
  const size_t need = data[0] < 0x80 ? 1 : 1 + (256 - data[0]);
  if (size < need) return std::optional<size_t>();
  const uint8_t* p = data;
  uint64_t n = 0;
  (void)wire::GetUint(&p, data + size, &n);
  // Checked from the header alone, so an oversized message is refused before its body has to be
  // collected.
  if (n > limits_.max_message) {
    return Bad("message of " + std::to_string(n) + " bytes exceeds the limit of " +
               std::to_string(limits_.max_message));
  }
  *header = need;
  return std::optional<size_t>(static_cast<size_t>(n));
}

// Takes a message body without its length. A definition or an empty message gives an empty result,
// and the caller goes on to the next message.
base::Result<std::optional<Value>> Decoder::DecodeMessage(const uint8_t* data, size_t size) {
  // Go's decoder skips empty messages.
  if (size == 0) return std::optional<Value>();
  State st{data, data + size};
  TAMS_ASSIGN_OR_RETURN(uint64_t raw, ReadUint(&st.p, st.end));
  const int64_t id = wire::UnZigZag(raw);
  if (id < 0) {
    const int64_t def = -id;
    // Ids below 64 are kept for predefined types, so a stream cannot redefine them.
    if (def < 64 || def > wire::kMaxTypeId) {
      return Bad("type id " + std::to_string(def) + " out of range");
    }
    // An id keeps its first definition, since types built from it may already be cached in
    // resolved_.
    if (wire_.count(def)) return Bad("duplicate type received");
    if (wire_.size() >= limits_.max_types) {
      return Bad("more than " + std::to_string(limits_.max_types) + " types in one stream");
    }
    TAMS_ASSIGN_OR_RETURN(Value w, decodeValue(st, Wt().wire, 0));
    if (st.p != st.end) return Bad("extra data after type definition");
    TAMS_RETURN_IF_ERROR(defineType(def, w));
    return std::optional<Value>();
  }
  if (id == 0) return Bad("type id 0");
  std::vector<int64_t> path;
  // Types are put together only now, because an outer definition arrives before the inner ones it
  // names.
  TAMS_ASSIGN_OR_RETURN(TypeRef t, resolve(id, 0, path));
  if (t->kind != Kind::kStruct) {
    TAMS_ASSIGN_OR_RETURN(uint64_t delta, ReadUint(&st.p, st.end));
    if (delta != 0) return Bad("corrupted data: non-zero delta for singleton");
  }
  // Bytes after the value are ignored, as Go's decoder does.
  TAMS_ASSIGN_OR_RETURN(Value v, decodeValue(st, t, 0));
  return std::optional<Value>(std::move(v));
}

// Stores one received wireType value under its id. Exactly one of its fields must have been sent,
// and the position of that field tells the kind.
base::Status Decoder::defineType(int64_t id, const Value& w) {
  int set = -1;
  for (size_t i = 0; i < w.Elems().size(); i++) {
    if (!w.Elems()[i].Sent()) continue;
    if (set >= 0) return Bad("type definition of two kinds");
    set = static_cast<int>(i);
  }
  if (set < 0) return Bad("empty type definition");
  const Value& d = w.Elems()[static_cast<size_t>(set)];
  const Value* common = d.Field("CommonType");
  WireDef def;
  def.name = common ? Text(common->Field("Name")) : std::string();
  switch (set) {
    case wire::kArrayT:
      def.kind = Kind::kArray;
      def.elem = Int(d.Field("Elem"));
      def.len = Int(d.Field("Len"));
      // decodeValue() refuses more elements than there are bytes left, so a longer array could
      // never arrive.
      if (def.len < 0 || def.len > static_cast<int64_t>(limits_.max_message)) {
        return Bad("array length " + std::to_string(def.len) + " out of range");
      }
      break;
    case wire::kSliceT:
      def.kind = Kind::kSlice;
      def.elem = Int(d.Field("Elem"));
      break;
    case wire::kStructT: {
      def.kind = Kind::kStruct;
      if (const Value* fs = d.Field("Field")) {
        for (const Value& f : fs->Elems()) {
          // Only the ids of the field types are kept, as their definitions may still be on the
          // way.
          def.fields.emplace_back(Text(f.Field("Name")), Int(f.Field("Id")));
        }
      }
      break;
    }
    case wire::kMapT:
      def.kind = Kind::kMap;
      def.key = Int(d.Field("Key"));
      def.elem = Int(d.Field("Elem"));
      break;
    default:
      def.kind = Kind::kExternal;
      def.external = set == wire::kGobEncoderT        ? External::kGobEncoder
                     : set == wire::kBinaryMarshalerT ? External::kBinaryMarshaler
                                                      : External::kTextMarshaler;
      break;
  }
  wire_[id] = std::move(def);
  return base::Ok();
}

// Builds the type tree for an id, depth first, from predefined types, the cache and the stored
// definitions. `path` holds the ids being built at the moment.
base::Result<TypeRef> Decoder::resolve(int64_t id, int depth, std::vector<int64_t>& path) {
  if (TypeRef b = Builtin(id)) return b;
  if (auto it = resolved_.find(id); it != resolved_.end()) return it->second;
  if (depth > limits_.max_depth) return Bad("types nest too deeply");
  auto it = wire_.find(id);
  if (it == wire_.end()) return Bad("unknown type id " + std::to_string(id));
  // If struct 65 has a field of slice 66, whose elements are 65 again, the path is 65, 66 when 65
  // returns, and the type is refused. Using one type in two fields is fine, as its id has left the
  // path by then.
  if (std::find(path.begin(), path.end(), id) != path.end()) {
    return Bad("recursive type " + it->second.name + " is not supported");
  }
  path.push_back(id);
  const WireDef& d = it->second;
  auto t = std::make_shared<Type>();
  t->kind = d.kind;
  t->name = d.name;
  t->len = d.len;
  t->external = d.external;
  if (d.kind == Kind::kArray || d.kind == Kind::kSlice || d.kind == Kind::kMap) {
    TAMS_ASSIGN_OR_RETURN(t->elem, resolve(d.elem, depth + 1, path));
  }
  if (d.kind == Kind::kMap) {
    TAMS_ASSIGN_OR_RETURN(t->key, resolve(d.key, depth + 1, path));
  }
  for (const auto& [name, fid] : d.fields) {
    TAMS_ASSIGN_OR_RETURN(TypeRef ft, resolve(fid, depth + 1, path));
    t->fields.push_back({name, std::move(ft)});
  }
  path.pop_back();
  // Cached only once every inner type is there. If a definition is still absent, the next message
  // with this id tries again.
  resolved_[id] = t;
  return TypeRef(t);
}

// Reads one value of type `t` and moves st.p past it, calling itself for the parts. All calls for
// a message share `st`.
base::Result<Value> Decoder::decodeValue(State& st, const TypeRef& t, int depth) {
  if (depth > limits_.max_depth) return Bad("values nest too deeply");
  if (++st.values > limits_.max_values) {
    return Bad("more than " + std::to_string(limits_.max_values) + " values in one message");
  }
  Value v(t);
  switch (t->kind) {
    case Kind::kBool: {
      TAMS_ASSIGN_OR_RETURN(uint64_t u, ReadUint(&st.p, st.end));
      v.b_ = u != 0;
      return v;
    }
    case Kind::kInt: {
      TAMS_ASSIGN_OR_RETURN(uint64_t u, ReadUint(&st.p, st.end));
      v.i_ = wire::UnZigZag(u);
      return v;
    }
    case Kind::kUint: {
      TAMS_ASSIGN_OR_RETURN(v.u_, ReadUint(&st.p, st.end));
      return v;
    }
    case Kind::kFloat:
    case Kind::kComplex:
      for (int i = 0; i < (t->kind == Kind::kFloat ? 1 : 2); i++) {
        TAMS_ASSIGN_OR_RETURN(uint64_t u, ReadUint(&st.p, st.end));
        uint64_t bits = wire::ReverseBytes(u);
        std::memcpy(&v.f_[i], &bits, sizeof bits);
      }
      return v;
    case Kind::kBytes:
    case Kind::kString:
    case Kind::kExternal: {
      TAMS_ASSIGN_OR_RETURN(uint64_t n, ReadUint(&st.p, st.end));
      // Compares with the bytes left rather than adding to st.p, which a huge n could carry past
      // the address range.
      if (n > st.left()) return Bad("string length exceeds the message");
      v.s_.assign(reinterpret_cast<const char*>(st.p), static_cast<size_t>(n));
      st.p += n;
      return v;
    }
    case Kind::kInterface: {
      TAMS_ASSIGN_OR_RETURN(uint64_t n, ReadUint(&st.p, st.end));
      if (n != 0) return Bad("interface values are not supported");
      return v;
    }
    case Kind::kArray:
    case Kind::kSlice: {
      TAMS_ASSIGN_OR_RETURN(uint64_t n, ReadUint(&st.p, st.end));
      // The encoder spends at least one byte on an element, so a larger count cannot be genuine.
      // This also bounds the reserve below by the message size.
      if (n > st.left()) return Bad("slice length exceeds the message");
      if (t->kind == Kind::kArray && static_cast<int64_t>(n) != t->len) {
        return Bad("length mismatch in array of " + std::to_string(t->len));
      }
      v.elems_.reserve(static_cast<size_t>(n));
      for (uint64_t i = 0; i < n; i++) {
        TAMS_ASSIGN_OR_RETURN(Value e, decodeValue(st, t->elem, depth + 1));
        v.elems_.push_back(std::move(e));
      }
      return v;
    }
    case Kind::kMap: {
      TAMS_ASSIGN_OR_RETURN(uint64_t n, ReadUint(&st.p, st.end));
      // A key and an element take at least one byte each: 5 bytes left allow 2 entries.
      if (n > st.left() / 2) return Bad("map size exceeds the message");
      v.entries_.reserve(static_cast<size_t>(n));
      for (uint64_t i = 0; i < n; i++) {
        TAMS_ASSIGN_OR_RETURN(Value k, decodeValue(st, t->key, depth + 1));
        TAMS_ASSIGN_OR_RETURN(Value e, decodeValue(st, t->elem, depth + 1));
        v.entries_.emplace_back(std::move(k), std::move(e));
      }
      return v;
    }
    case Kind::kStruct: {
      // Starts before the first field, so a first distance of 1 means field 0.
      int64_t field = -1;
      const int64_t count = static_cast<int64_t>(t->fields.size());
      // A struct also ends where the message ends (Go's decoder accepts a missing terminator).
      while (st.p < st.end) {
        TAMS_ASSIGN_OR_RETURN(uint64_t delta, ReadUint(&st.p, st.end));
        if (delta == 0) break;
        // The right side is the number of fields not yet passed. Of 4 fields with field 1 just
        // read, 2 remain and a distance of 3 fails. The test comes before the signed cast, so a
        // huge distance cannot wrap.
        if (delta > static_cast<uint64_t>(count - field - 1)) {
          return Bad("field number out of range in " + t->name);
        }
        field += static_cast<int64_t>(delta);
        if (v.elems_.empty()) {
          // The first field sent creates all of them, so all count toward the limit. Otherwise a
          // few bytes could create many values through a wide struct type. A struct with no field
          // sent stays without elements.
          st.values += t->fields.size();
          if (st.values > limits_.max_values) {
            return Bad("more than " + std::to_string(limits_.max_values) +
                       " values in one message");
          }
          v.elems_.reserve(t->fields.size());
          for (const gob::Field& f : t->fields) v.elems_.emplace_back(f.type);
        }
        TAMS_ASSIGN_OR_RETURN(
            Value f, decodeValue(st, t->fields[static_cast<size_t>(field)].type, depth + 1));
        // Tells a field that arrived from one filled in as zero, even when the value that arrived
        // is zero; defineType() depends on it.
        f.sent_ = true;
        v.elems_[static_cast<size_t>(field)] = std::move(f);
      }
      return v;
    }
  }
  return Bad("unknown kind");
}

}  // namespace vodu::vnet::services::hcsrv::gob
