/*
 * Turns wire objects into bytes and back, and prints them for diagnostics. Save and Load handle
 * one tagged object per call: Writer appends to a byte vector, and Loader takes from a Reader and
 * leaves it at the byte after the object. Writer and Loader must agree on every branch, since no
 * total size is written by which a reader could skip an object. Inside, errors are thrown as
 * Failure and come out as an error result. WriteHeader and ReadHeader handle a separate word that
 * packs a length and a flag.
 */
#include "pkg/state/wire.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>

namespace pkg::state::wire {

bool Array::operator==(const Array& o) const { return contents == o.contents; }
bool Map::operator==(const Map& o) const { return keys == o.keys && values == o.values; }
bool Struct::operator==(const Struct& o) const {
  return type_id == o.type_id && fields == o.fields;
}
void Struct::Alloc(size_t n) { fields.assign(n, Object{}); }

Interface::Interface() : value(std::make_unique<Object>()) {}
Interface::Interface(TypeSpec t, Object v)
    : type(std::move(t)), value(std::make_unique<Object>(std::move(v))) {}
// Copies the held Object, so the two Interfaces do not share one; a null value becomes a default
// Object.
Interface::Interface(const Interface& o)
    : type(o.type), value(std::make_unique<Object>(o.value ? *o.value : Object{})) {}
Interface& Interface::operator=(const Interface& o) {
  if (this != &o) {
    type = o.type;
    // make_unique finishes the copy before the old Object is released, so o may sit inside the
    // value being replaced.
    value = std::make_unique<Object>(o.value ? *o.value : Object{});
  }
  return *this;
}
Interface::~Interface() = default;
bool Interface::operator==(const Interface& o) const {
  if (!(type == o.type)) return false;
  if (!value || !o.value) return !value && !o.value;
  return *value == *o.value;
}

Tag Object::tag() const {
  // Indexed by the position of the alternative the variant holds, so both lists must keep the same
  // order. kNoFields and kMultipleObjects are absent because they mark how a structure's fields
  // are laid out and are no objects themselves.
  static constexpr Tag kTags[] = {Tag::kNil,       Tag::kBool,      Tag::kInt,        Tag::kUint,
                                  Tag::kFloat32,   Tag::kFloat64,   Tag::kRef,        Tag::kString,
                                  Tag::kSlice,     Tag::kArray,     Tag::kMap,        Tag::kStruct,
                                  Tag::kInterface, Tag::kComplex64, Tag::kComplex128, Tag::kType};
  return kTags[index()];
}

bool Reader::Read(void* dst, size_t n) {
  // All or nothing: a short read changes neither pos_ nor dst.
  if (remaining() < n) return false;
  // With n = 0 either pointer may be null, which memcpy does not allow.
  if (n) std::memcpy(dst, data_.data() + pos_, n);
  pos_ += n;
  return true;
}

namespace {

// Failures inside one Save or Load unwind to its entry point, which turns them into an Error.
struct Failure {
  base::ErrorKind kind;
  std::string message;
};
[[noreturn]] void ReadFail(std::string m) {
  throw Failure{base::ErrorKind::kProtocol, std::move(m)};
}
[[noreturn]] void WriteFail(std::string m) {
  throw Failure{base::ErrorKind::kInvalidArgument, std::move(m)};
}

// ---- writing ----

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}

  void Uvarint(uint64_t v) { WriteUvarint(out_, v); }
  void Varint(int64_t v) {
    // Zigzag: the sign moves to bit 0 so that small negative numbers stay short. -3 gives 5 and 3
    // gives 6. Shifting as unsigned avoids signed overflow.
    Uvarint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
  }
  void Bytes(const std::string& s) {
    Uvarint(s.size());
    out_.insert(out_.end(), s.begin(), s.end());
  }

  void Spec(const TypeSpec& t) {
    Uvarint(static_cast<uint64_t>(t.tag));
    auto part = [&](size_t i) {
      // Checks that the spec has the part its tag calls for before recursing into it; DebugString
      // shows the gap as "?".
      if (t.parts.size() <= i) WriteFail(fmt::format("unknown type {}", DebugString(t)));
      Spec(t.parts[i]);
    };
    switch (t.tag) {
      case TypeSpec::Tag::kID:
        Uvarint(t.id);
        return;
      case TypeSpec::Tag::kPointer:
      case TypeSpec::Tag::kSlice:
        part(0);
        return;
      case TypeSpec::Tag::kArray:
        Uvarint(t.count);
        part(0);
        return;
      case TypeSpec::Tag::kMap:
        part(0);
        part(1);
        return;
      case TypeSpec::Tag::kNil:
        return;
    }
    WriteFail(fmt::format("unknown type {}", DebugString(t)));
  }

  void RefBody(const Ref& r) {
    Uvarint(r.root);
    Uvarint(r.dots.size());
    for (const Dot& d : r.dots) {
      if (d.is_field) {
        if (d.name.empty()) WriteFail("unknown dot implementation");
        // One signed number tells the two kinds of dot apart: a field gives its name length
        // negated, an index is zero or more. "next" is -4 followed by four bytes. An empty name
        // would give 0 and read back as index 0, hence the refusal above.
        Varint(-static_cast<int64_t>(d.name.size()));
        out_.insert(out_.end(), d.name.begin(), d.name.end());
      } else {
        Varint(static_cast<int64_t>(d.index));
      }
    }
    // The type is written for a non-empty path only; Loader::RefBody decides by the same count.
    if (!r.dots.empty()) Spec(r.type);
  }

  void Tagged(const Object& o) {
    Uvarint(static_cast<uint64_t>(o.tag()));
    Body(o);
  }

  // Writes the first element tagged and the rest untagged; all must share the first's kind.
  void Elements(const std::vector<Object>& v, const char* what) {
    for (size_t i = 0; i < v.size(); i++) {
      if (i == 0) {
        Tagged(v[0]);
      } else {
        // Later elements carry no tag, so one of a different kind would be decoded as the first
        // one's kind. An array of Uint 7, 8, 9 goes out as the count 3, the Uint tag, 7, 8, 9.
        // Only the outer kind must agree: a nested array tags its own first element.
        if (v[i].index() != v[0].index()) {
          WriteFail(fmt::format("{} {} is of another kind than the first ({} and {})", what, i,
                                static_cast<int>(v[i].tag()), static_cast<int>(v[0].tag())));
        }
        Body(v[i]);
      }
    }
  }

  void Body(const Object& o) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, Nil>) {
          } else if constexpr (std::is_same_v<V, Bool>) {
            Uvarint(v.value ? 1 : 0);
          } else if constexpr (std::is_same_v<V, Int>) {
            Varint(v.value);
          } else if constexpr (std::is_same_v<V, Uint>) {
            Uvarint(v.value);
          } else if constexpr (std::is_same_v<V, Float32>) {
            Uvarint(v.bits);
          } else if constexpr (std::is_same_v<V, Float64>) {
            Uvarint(v.bits);
          } else if constexpr (std::is_same_v<V, Complex64>) {
            Uvarint(v.real_bits);
            Uvarint(v.imag_bits);
          } else if constexpr (std::is_same_v<V, Complex128>) {
            Uvarint(v.real_bits);
            Uvarint(v.imag_bits);
          } else if constexpr (std::is_same_v<V, String>) {
            Bytes(v.value);
          } else if constexpr (std::is_same_v<V, Ref>) {
            RefBody(v);
          } else if constexpr (std::is_same_v<V, Slice>) {
            Uvarint(v.length);
            Uvarint(v.capacity);
            RefBody(v.ref);
          } else if constexpr (std::is_same_v<V, Array>) {
            Uvarint(v.contents.size());
            Elements(v.contents, "array element");
          } else if constexpr (std::is_same_v<V, Map>) {
            // One count serves both lists, so they must have equal length.
            if (v.keys.size() != v.values.size()) {
              WriteFail(fmt::format("mismatched keys ({}) Aand values ({})", v.keys.size(),
                                    v.values.size()));
            }
            Uvarint(v.keys.size());
            for (size_t i = 0; i < v.keys.size(); i++) {
              if (i == 0) {
                Tagged(v.keys[0]);
                Tagged(v.values[0]);
              } else {
                if (v.keys[i].index() != v.keys[0].index() ||
                    v.values[i].index() != v.values[0].index()) {
                  WriteFail(fmt::format("map entry {} is of another kind than the first", i));
                }
                Body(v.keys[i]);
                Body(v.values[i]);
              }
            }
          } else if constexpr (std::is_same_v<V, Struct>) {
            Uvarint(v.type_id);
            // Fields may differ in kind, so each is tagged. The number after type_id is kNoFields
            // for none, the field's own tag for exactly one, or kMultipleObjects followed by a
            // count.
            if (v.fields.empty()) {
              Uvarint(static_cast<uint64_t>(Tag::kNoFields));
            } else if (v.fields.size() == 1) {
              Tagged(v.fields[0]);
            } else {
              Uvarint(static_cast<uint64_t>(Tag::kMultipleObjects));
              Uvarint(v.fields.size());
              for (const Object& f : v.fields) Tagged(f);
            }
          } else if constexpr (std::is_same_v<V, Interface>) {
            Spec(v.type);
            if (v.value) {
              Tagged(*v.value);
            } else {
              // Loader expects a tagged object after the spec, so a null value is written as a
              // default Object.
              Tagged(Object{});
            }
          } else if constexpr (std::is_same_v<V, Type>) {
            Bytes(v.name);
            Uvarint(v.fields.size());
            for (const std::string& f : v.fields) Bytes(f);
          }
        },
        o.variant());
  }

 private:
  std::vector<uint8_t>& out_;
};

// ---- reading ----

class Loader {
 public:
  explicit Loader(Reader& r) : r_(r) {}

  uint64_t Uvarint() {
    auto v = ReadUvarint(r_);
    if (!v) throw Failure{v.error().kind(), v.error().message()};
    return *v;
  }
  int64_t Varint() {
    uint64_t u = Uvarint();
    // Undoes Writer::Varint: 5 is 2 with the sign bit set, and 2 xor all ones is -3.
    return static_cast<int64_t>((u >> 1) ^ (0 - (u & 1)));
  }
  // A length that must fit in what is left of the input (every byte or element takes a byte).
  uint64_t Count(const char* what) {
    uint64_t n = Uvarint();
    // Refuses an oversized count before the caller starts its loop: 1000 with 12 bytes left fails
    // here.
    if (n > r_.remaining()) {
      ReadFail(fmt::format("{} count {} exceeds the {} bytes left", what, n, r_.remaining()));
    }
    return n;
  }
  std::string Bytes(uint64_t n) {
    // Checked before the string is allocated, so a huge length costs no memory.
    if (n > r_.remaining())
      ReadFail(fmt::format("short read: want {} bytes, have {}", n, r_.remaining()));
    std::string s(n, '\0');
    if (!r_.Read(s.data(), n)) ReadFail("short read");
    return s;
  }
  std::string Bytes() { return Bytes(Uvarint()); }

  struct Depth {
    // Spec and Body hold one Depth per level and share the counter, so deeply nested input stops
    // at kMaxDepth instead of exhausting the call stack. The destructor lowers the count on
    // return, which makes this a bound on depth and not on the number of objects.
    explicit Depth(Loader& l) : l(l) {
      if (++l.depth_ > kMaxDepth) ReadFail(fmt::format("nesting deeper than {}", kMaxDepth));
    }
    ~Depth() { --l.depth_; }
    Loader& l;
  };

  TypeSpec Spec() {
    Depth d(*this);
    uint64_t tag = Uvarint();
    TypeSpec t;
    // These numbers must match the values of TypeSpec::Tag, which Writer::Spec writes.
    switch (tag) {
      case 0:
        t.tag = TypeSpec::Tag::kID;
        t.id = Uvarint();
        return t;
      case 1:
        t.tag = TypeSpec::Tag::kPointer;
        t.parts.push_back(Spec());
        return t;
      case 2:
        t.tag = TypeSpec::Tag::kArray;
        t.count = Uvarint();
        t.parts.push_back(Spec());
        return t;
      case 3:
        t.tag = TypeSpec::Tag::kSlice;
        t.parts.push_back(Spec());
        return t;
      case 4:
        t.tag = TypeSpec::Tag::kMap;
        t.parts.push_back(Spec());
        t.parts.push_back(Spec());
        return t;
      case 5:
        return t;
      default:
        ReadFail(fmt::format("unknown header: {}", tag));
    }
  }

  Ref RefBody() {
    Ref r;
    r.root = Uvarint();
    uint64_t n = Count("path");
    for (uint64_t i = 0; i < n; i++) {
      int64_t v = Varint();
      if (v >= 0) {
        // The cast below keeps 32 bits, so a larger index would silently become another one.
        if (v > UINT32_MAX) ReadFail(fmt::format("path index {} out of range", v));
        r.dots.push_back(Dot::Index(static_cast<uint32_t>(v)));
      } else {
        // Negating v directly would overflow for INT64_MIN; adding 1 first avoids it. For v = -4
        // this is 3 + 1 = 4.
        uint64_t len = static_cast<uint64_t>(-(v + 1)) + 1;
        r.dots.push_back(Dot::Field(Bytes(len)));
      }
    }
    if (n > 0) r.type = Spec();
    return r;
  }

  Object Tagged() {
    uint64_t tag = Uvarint();
    // kType serves as the highest tag, so a new tag above it needs this bound raised, and the one
    // in the structure case too.
    if (tag > static_cast<uint64_t>(Tag::kType)) ReadFail(fmt::format("unknown header: {}", tag));
    return Body(static_cast<Tag>(tag));
  }

  Object Body(Tag tag) {
    Depth d(*this);
    switch (tag) {
      case Tag::kBool:
        return Bool{Uvarint() == 1};
      case Tag::kInt:
        return Int{Varint()};
      case Tag::kUint:
        return Uint{Uvarint()};
      case Tag::kFloat32:
        return Float32{static_cast<uint32_t>(Uvarint())};
      case Tag::kFloat64:
        return Float64{Uvarint()};
      case Tag::kNil:
        return Nil{};
      case Tag::kRef:
        return RefBody();
      case Tag::kString:
        return String{Bytes()};
      case Tag::kSlice: {
        Slice s;
        s.length = Uvarint();
        s.capacity = Uvarint();
        s.ref = RefBody();
        return s;
      }
      case Tag::kArray: {
        Array a;
        uint64_t n = Count("array");
        if (n > 0) {
          // The first element fixes the tag for the rest, mirroring Writer::Elements.
          a.contents.push_back(Tagged());
          Tag first = a.contents[0].tag();
          for (uint64_t i = 1; i < n; i++) a.contents.push_back(Body(first));
        }
        return a;
      }
      case Tag::kMap: {
        Map m;
        uint64_t n = Count("map");
        if (n > 0) {
          m.keys.push_back(Tagged());
          m.values.push_back(Tagged());
          Tag kt = m.keys[0].tag(), vt = m.values[0].tag();
          for (uint64_t i = 1; i < n; i++) {
            m.keys.push_back(Body(kt));
            m.values.push_back(Body(vt));
          }
        }
        return m;
      }
      case Tag::kStruct: {
        Struct s;
        s.type_id = Uvarint();
        uint64_t ft = Uvarint();
        // kNoFields leaves s.fields empty. An ordinary tag here belongs to the sole field, whose
        // body follows directly. The kMultipleObjects form is also accepted with a count of 0 or
        // 1, though Save writes those in the shorter forms.
        if (ft == static_cast<uint64_t>(Tag::kNoFields)) {
        } else if (ft == static_cast<uint64_t>(Tag::kMultipleObjects)) {
          uint64_t n = Count("field");
          for (uint64_t i = 0; i < n; i++) s.fields.push_back(Tagged());
        } else if (ft <= static_cast<uint64_t>(Tag::kType)) {
          s.fields.push_back(Body(static_cast<Tag>(ft)));
        } else {
          ReadFail(fmt::format("unknown header: {}", ft));
        }
        return s;
      }
      case Tag::kNoFields:
      case Tag::kMultipleObjects:
        // Only meaningful as the fields object of a structure.
        ReadFail(fmt::format("fields object (tag {}) outside a structure", static_cast<int>(tag)));
      case Tag::kInterface: {
        // Read into a variable first: as two arguments of one call, Spec and Tagged could run in
        // either order.
        TypeSpec t = Spec();
        return Interface(std::move(t), Tagged());
      }
      case Tag::kComplex64: {
        Complex64 c;
        c.real_bits = static_cast<uint32_t>(Uvarint());
        c.imag_bits = static_cast<uint32_t>(Uvarint());
        return c;
      }
      case Tag::kComplex128: {
        Complex128 c;
        c.real_bits = Uvarint();
        c.imag_bits = Uvarint();
        return c;
      }
      case Tag::kType: {
        Type t;
        t.name = Bytes();
        uint64_t n = Count("type field");
        for (uint64_t i = 0; i < n; i++) t.fields.push_back(Bytes());
        return t;
      }
    }
    ReadFail(fmt::format("unknown header: {}", static_cast<int>(tag)));
  }

 private:
  Reader& r_;
  int depth_ = 0;
};

std::string SpecText(const TypeSpec& t) {
  // Missing parts print as "?" instead of being indexed, because Writer::Spec formats malformed
  // specs for its error text.
  switch (t.tag) {
    case TypeSpec::Tag::kID:
      return fmt::format("type#{}", t.id);
    case TypeSpec::Tag::kPointer:
      return "*" + (t.parts.empty() ? std::string("?") : SpecText(t.parts[0]));
    case TypeSpec::Tag::kArray:
      return fmt::format("[{}]", t.count) + (t.parts.empty() ? "?" : SpecText(t.parts[0]));
    case TypeSpec::Tag::kSlice:
      return "[]" + (t.parts.empty() ? std::string("?") : SpecText(t.parts[0]));
    case TypeSpec::Tag::kMap:
      return "map[" + (t.parts.size() < 2 ? std::string("?]?")
                                          : SpecText(t.parts[0]) + "]" + SpecText(t.parts[1]));
    case TypeSpec::Tag::kNil:
      return "nil";
  }
  return "?";
}

std::string RefText(const Ref& r) {
  // Gives for example "Ref{7.next[2] *type#1}": root 7, field next, index 2, then the type stored
  // with the path.
  std::string s = fmt::format("Ref{{{}", r.root);
  for (const Dot& d : r.dots) s += d.is_field ? "." + d.name : fmt::format("[{}]", d.index);
  if (!r.dots.empty()) s += " " + SpecText(r.type);
  return s + "}";
}

std::string List(const std::vector<Object>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) s += ", ";
    s += DebugString(v[i]);
  }
  return s;
}

}  // namespace

std::string DebugString(const TypeSpec& t) { return SpecText(t); }

std::string DebugString(const Object& o) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Nil>) return "Nil{}";
        if constexpr (std::is_same_v<V, Bool>) return fmt::format("Bool{{{}}}", v.value);
        if constexpr (std::is_same_v<V, Int>) return fmt::format("Int{{{}}}", v.value);
        if constexpr (std::is_same_v<V, Uint>) return fmt::format("Uint{{{}}}", v.value);
        if constexpr (std::is_same_v<V, Float32>) return fmt::format("Float32{{{:#x}}}", v.bits);
        if constexpr (std::is_same_v<V, Float64>) return fmt::format("Float64{{{:#x}}}", v.bits);
        if constexpr (std::is_same_v<V, Complex64>) return "Complex64{}";
        if constexpr (std::is_same_v<V, Complex128>) return "Complex128{}";
        if constexpr (std::is_same_v<V, String>) return fmt::format("String{{{:?}}}", v.value);
        if constexpr (std::is_same_v<V, Ref>) return RefText(v);
        if constexpr (std::is_same_v<V, Slice>) {
          return fmt::format("Slice{{{}, {}, {}}}", v.length, v.capacity, RefText(v.ref));
        }
        if constexpr (std::is_same_v<V, Array>) return "Array{" + List(v.contents) + "}";
        if constexpr (std::is_same_v<V, Map>) {
          return "Map{" + List(v.keys) + " => " + List(v.values) + "}";
        }
        if constexpr (std::is_same_v<V, Struct>) {
          return fmt::format("Struct{{type {}", v.type_id) +
                 (v.fields.empty() ? "" : ", " + List(v.fields)) + "}";
        }
        if constexpr (std::is_same_v<V, Interface>) {
          return "Interface{" + SpecText(v.type) + ", " +
                 (v.value ? DebugString(*v.value) : "Nil{}") + "}";
        }
        if constexpr (std::is_same_v<V, Type>) {
          std::string s = fmt::format("Type{{{:?}", v.name);
          for (const auto& f : v.fields) s += " " + f;
          return s + "}";
        }
      },
      o.variant());
}

void WriteUvarint(std::vector<uint8_t>& out, uint64_t v) {
  // Seven bits per byte, lowest first; bit 7 says that more follow. 300 becomes 0xAC 0x02, and 0
  // still takes one byte.
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

base::Result<uint64_t> ReadUvarint(Reader& r) {
  uint64_t v = 0;
  for (int i = 0; i < 10; i++) {
    uint8_t b;
    if (!r.ReadByte(&b)) {
      return std::unexpected(base::Error(base::ErrorKind::kProtocol, "short read in varint"));
    }
    if (i == 9) {
      // The tenth byte holds bit 63 alone; anything above 1 (bit 7 included) overflows.
      if (b > 1) return std::unexpected(base::Error(base::ErrorKind::kProtocol, "overflow"));
      return v | (static_cast<uint64_t>(b) << 63);
    }
    // The reverse of WriteUvarint: 0xAC gives 44 and 0x02 adds 2 << 7 = 256, together 300. Nine
    // bytes fill bits 0 to 62. Padded forms such as 0x80 0x00 for 0 are accepted.
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) return v;
  }
  // The tenth pass returns on either branch, so control does not get here; the function still
  // needs a return.
  return std::unexpected(base::Error(base::ErrorKind::kProtocol, "unreachable"));
}

base::Status Save(std::vector<uint8_t>& out, const Object& o) {
  try {
    // Appends to what out already holds. After a failure, the bytes written before it remain in
    // out.
    Writer(out).Tagged(o);
  } catch (const Failure& f) {
    return std::unexpected(base::Error(f.kind, f.message));
  }
  return {};
}

base::Result<Object> Load(Reader& r) {
  try {
    // Reads one object and stops, so a caller loops while the Reader has bytes left. A failure can
    // leave the Reader partway through the object.
    return Loader(r).Tagged();
  } catch (const Failure& f) {
    return std::unexpected(base::Error(f.kind, f.message));
  }
}

base::Status WriteHeader(std::vector<uint8_t>& out, uint64_t length, bool object) {
  // Bit 63 carries the object flag, so a length must stay below 2^63. A length of 5 with the flag
  // set is written as 2^63 + 5.
  if (length >> 63) {
    return std::unexpected(base::Error(base::ErrorKind::kInvalidArgument,
                                       fmt::format("impossibly huge length: {}", length)));
  }
  WriteUvarint(out, length | (object ? uint64_t{1} << 63 : 0));
  return {};
}

base::Result<Header> ReadHeader(Reader& r) {
  TAMS_ASSIGN_OR_RETURN(uint64_t v, ReadUvarint(r));
  return Header{v & ~(uint64_t{1} << 63), (v >> 63) != 0};
}

}  // namespace pkg::state::wire
