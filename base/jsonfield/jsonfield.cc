/*
 * Checks and parses JSON text, then moves values between JSON and C++ memory through tables of
 * function pointers, one table per C++ type. Text passes the size and nesting checks before
 * nlohmann builds a value, and a codec's decode function then writes through an untyped pointer to
 * the target. A record's codec loops over its field table and calls the codec of each field it
 * reads or writes, so nesting follows the call stack. A failure is recorded where it happens, and
 * its path grows from the inside out as the calls return. Record tables must be finished before
 * use and are only read afterwards.
 */
#include "base/jsonfield/jsonfield.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>

namespace base::jsonfield {

namespace {

// One body serves both the sorted and the order-keeping JSON type.
template <class J>
Result<J> ParseLimited(std::string_view text, size_t max_bytes, size_t max_depth) {
  // Must come before the parse: the limits exist to stop a huge or deeply nested value from being
  // built at all.
  TAMS_RETURN_IF_ERROR(CheckLimits(text, max_bytes, max_depth));
  // nlohmann reports parse errors by exception; they stop here.
  try {
    return J::parse(text.begin(), text.end());
  } catch (const typename J::exception& e) {
    // Copied because the text is trimmed below and the exception object ends with this block.
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, ..." -> "parse error at line 1, ..."
    if (size_t p = what.find("] "); p != std::string::npos && what.starts_with("[json.")) {
      what = what.substr(p + 2);
    }
    return Error(ErrorKind::kProtocol, "json: " + what);
  }
}

}  // namespace

Status CheckLimits(std::string_view text, size_t max_bytes, size_t max_depth) {
  // A document of exactly max_bytes passes. Testing the size first also bounds the scan below.
  if (text.size() > max_bytes) {
    return Error(kErrJsonTooLarge, "json: document of " + std::to_string(text.size()) +
                                       " bytes is over the limit of " + std::to_string(max_bytes));
  }
  // Brackets inside strings do not nest; a backslash in a string escapes the next byte. For
  // text that is not JSON the count may be off, but then the parser refuses it anyway: what
  // matters is that no value the parser can build nests deeper than the count.
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped byte, so the quote in \" does not end the string. A backslash as the
        // last byte moves i past the end, which simply ends the loop.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // Counts before comparing, so max_depth itself is allowed: with a limit of 2, [[1]] passes
        // and the third bracket of [[[ fails. The text [{"a":"[["}] peaks at 2 because the
        // brackets in the string are skipped.
        if (++depth > max_depth) {
          return Error(kErrJsonTooDeep, "json: arrays and objects nest deeper than " +
                                            std::to_string(max_depth) + " levels");
        }
        break;
      case ']':
      case '}':
        // The count is unsigned, so a stray closing bracket must not take it below zero, where it
        // would wrap.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return Ok();
}

Result<Json> ParseText(std::string_view text, size_t max_bytes, size_t max_depth) {
  return ParseLimited<Json>(text, max_bytes, max_depth);
}

Result<OrderedJson> ParseOrderedText(std::string_view text, size_t max_bytes, size_t max_depth) {
  return ParseLimited<OrderedJson>(text, max_bytes, max_depth);
}

std::string_view TypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "boolean";
    // The number kinds share one name, so 1.5 read into a 32-bit integer is reported as "cannot
    // decode number as int32".
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::binary:
      return "binary";
    case Json::value_t::discarded:
      return "discarded";
  }
  return "unknown";
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // Besides being quick, this keeps b[i] inside b in the loop below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z are folded; other bytes, including those of UTF-8 sequences, must be identical.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The result points into obj, so it lasts only as long as obj is alive and unchanged.
const Json* FindKey(const Json& obj, std::string_view key, std::string_view alias) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  // Json iterates in byte order, where capitals sort before small letters: looking for "Id" in
  // {"ID":1,"id":2} finds "ID". The key and the alias are tried on the same pass, so neither has
  // precedence over an earlier member.
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (EqualFoldAscii(i.key(), key) || (!alias.empty() && EqualFoldAscii(i.key(), alias))) {
      return &i.value();
    }
  }
  return nullptr;
}

// --- Failures --------------------------------------------------------------------------------

namespace {

// Puts a segment in front of the failure's path: a key ("Port") or an index ("[1]", "[\"k\"]").
void Prepend(DecodeFailure& f, std::string_view segment) {
  // Segments arrive innermost first. "PrivatePort" goes into an empty path as it is, "[1]" before
  // it needs a dot, giving "[1].PrivatePort", and "Ports" before a bracket needs none, giving
  // "Ports[1].PrivatePort".
  const bool joined = f.path.empty() || f.path[0] == '[' || segment.empty();
  f.path.insert(0, joined ? std::string(segment) : std::string(segment) + ".");
}

}  // namespace

Error DefaultErrorText(const DecodeFailure& f) {
  std::string what;
  switch (f.problem) {
    case Problem::kType:
    case Problem::kNull:
      what = "cannot decode " + f.got + " as " + f.want;
      break;
    case Problem::kMissing:
      what = "missing";
      break;
    case Problem::kRange:
      what = "value " + f.got + " out of range for " + f.want;
      break;
    case Problem::kValue:
      // For this problem `got` holds the reason itself, not a JSON type, so it is used as the
      // whole message.
      what = f.got;
      break;
  }
  return Error(ErrorKind::kProtocol,
               f.path.empty() ? "json: " + what : "json: " + f.path + ": " + what);
}

// Resets the whole failure, path included, so it has to run before any caller puts its segment in
// front. A later call would lose the path collected so far.
bool Reader::Fail(Problem p, std::string want, std::string got) {
  *failure_ = DecodeFailure{};
  failure_->problem = p;
  failure_->want = std::move(want);
  failure_->got = std::move(got);
  return false;
}

// Null gets a problem of its own. The default text words both cases alike, but a caller's own
// ErrorText can tell them apart.
bool Reader::TypeFail(const Json& j, std::string_view want) {
  return Fail(j.is_null() ? Problem::kNull : Problem::kType, std::string(want),
              std::string(TypeName(j)));
}

bool Reader::NullFail(std::string_view want) {
  return Fail(Problem::kNull, std::string(want), "null");
}

// Elements follow the null_elements rule, whatever rule applied to the list itself. The index is
// added only on failure, so success builds no path text.
bool Reader::Element(const Json& j, void* out, const ValueCodec& c, size_t index) {
  if (c.decode(j, out, *this, rules_.null_elements)) return true;
  Prepend(*failure_, "[" + std::to_string(index) + "]");
  return false;
}

bool Reader::Member(const Json& j, void* out, const ValueCodec& c, const std::string& key) {
  if (c.decode(j, out, *this, rules_.null_elements)) return true;
  // The quoted bracket form keeps a map key such as "a.b" distinct from two record fields joined
  // by a dot.
  Prepend(*failure_, "[\"" + key + "\"]");
  return false;
}

// --- Scalar codecs ---------------------------------------------------------------------------

namespace {

bool DecodeString(const Json& j, void* out, Reader& r, bool null_ok) {
  // Accepting null leaves *out untouched, so a default or earlier value survives.
  if (j.is_null() && null_ok) return true;
  if (!j.is_string()) return r.TypeFail(j, "string");
  *static_cast<std::string*>(out) = j.get_ref<const std::string&>();
  return true;
}
template <class J>
void EncodeString(const void* in, J& out) {
  out = *static_cast<const std::string*>(in);
}
bool StringEmpty(const void* in) { return static_cast<const std::string*>(in)->empty(); }

// The direct decoders return false without recording a failure, since the caller then decodes the
// document again through Json to get the message.
bool DecodeStringDirect(TextInput& in, void* out, Reader&, bool null_ok) {
  switch (in.Peek()) {
    case TextInput::Kind::kString: {
      std::string_view s;
      // The view may point into the reader's own buffer and is short-lived, so the text is copied
      // out before anything else is read.
      if (!in.String(&s)) return false;
      // Built at its size, without assign's general replacement.
      *static_cast<std::string*>(out) = std::string(s);
      return true;
    }
    case TextInput::Kind::kNull:
      return null_ok && in.Null();
    default:
      return false;
  }
}

bool DecodeBoolDirect(TextInput& in, void* out, Reader&, bool null_ok) {
  switch (in.Peek()) {
    case TextInput::Kind::kBool:
      return in.Bool(static_cast<bool*>(out));
    case TextInput::Kind::kNull:
      return null_ok && in.Null();
    default:
      return false;
  }
}

bool DecodeBool(const Json& j, void* out, Reader& r, bool null_ok) {
  if (j.is_null() && null_ok) return true;
  if (!j.is_boolean()) return r.TypeFail(j, "boolean");
  *static_cast<bool*>(out) = j.get<bool>();
  return true;
}
template <class J>
void EncodeBool(const void* in, J& out) {
  out = *static_cast<const bool*>(in);
}
bool BoolEmpty(const void* in) { return !*static_cast<const bool*>(in); }

// Takes every JSON value, null included, and so ignores the null rule.
bool DecodeFree(const Json& j, void* out, Reader&, bool) {
  *static_cast<Json*>(out) = j;
  return true;
}
void EncodeFree(const void* in, Json& out) { out = *static_cast<const Json*>(in); }
// The source is a Json, whose objects are already sorted, so free-form members come out sorted
// even in ordered output.
void EncodeFreeOrdered(const void* in, OrderedJson& out) {
  out = OrderedJson(*static_cast<const Json*>(in));
}
// Only null, {} and [] count as empty. A free-form "", 0 or false is a real value and is written
// even under kOmitEmpty.
bool FreeEmpty(const void* in) {
  const Json& v = *static_cast<const Json*>(in);
  if (v.is_null()) return true;
  if (v.is_object() || v.is_array()) return v.empty();
  return false;
}

// A member of a set holds {} (or null); only its key counts.
bool DecodeSetMember(const Json& j, void*, Reader& r, bool) {
  // Whatever the member object contains is ignored: {"a":{"x":1}} yields just "a".
  return j.is_object() || j.is_null() || r.TypeFail(j, "object");
}
// Has no encoders or emptiness test, so it may be used for decoding only. DecodeSet passes a null
// target with it, which its decoder never touches.
constexpr ValueCodec kSetMember{"object", &DecodeSetMember, nullptr, nullptr, nullptr};

// Null clears the set whatever the rules say; DecodeField is where kNotNull refuses it. The
// members are gathered in a local set, so a bad member leaves the target unchanged.
bool DecodeSet(const Json& j, void* out, Reader& r, bool) {
  auto& set = *static_cast<std::set<std::string>*>(out);
  if (j.is_null()) {
    set.clear();
    return true;
  }
  if (!j.is_object()) return r.TypeFail(j, "object");
  std::set<std::string> s;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!r.Member(it.value(), nullptr, kSetMember, it.key())) return false;
    s.insert(it.key());
  }
  set = std::move(s);
  return true;
}
bool DecodeSetDirect(TextInput& in, void* out, Reader&, bool) {
  auto& set = *static_cast<std::set<std::string>*>(out);
  switch (in.Peek()) {
    case TextInput::Kind::kNull:
      set.clear();
      return in.Null();
    case TextInput::Kind::kObject:
      break;
    default:
      return false;
  }
  if (!in.BeginObject()) return false;
  std::set<std::string> s;
  std::string_view key;
  for (bool first = true;; first = false) {
    int next = in.NextMember(first, &key);
    if (next < 0) return false;
    if (next == 0) break;
    // Copied now, because the key is a view that further reading may invalidate.
    std::string k(key);
    TextInput::Kind member = in.Peek();
    // Peek comes first because Skip would accept a value of any type. Skip then checks the
    // member's grammar and moves past it.
    if ((member != TextInput::Kind::kObject && member != TextInput::Kind::kNull) || !in.Skip()) {
      return false;
    }
    // A repeated key is harmless here, unlike in a map: the members carry no data, so the set is
    // the same whichever one is kept.
    s.insert(std::move(k));
  }
  set = std::move(s);
  return true;
}

template <class J>
void EncodeSet(const void* in, J& out) {
  const auto& v = *static_cast<const std::set<std::string>*>(in);
  // An empty set becomes null here; WriteField turns that into {} for a field with kEmptyNotNull.
  // A set holding "80/tcp" becomes {"80/tcp":{}}.
  if (v.empty()) {
    out = nullptr;
    return;
  }
  out = J::object();
  for (const std::string& k : v) out[k] = J::object();
}
bool SetEmpty(const void* in) { return static_cast<const std::set<std::string>*>(in)->empty(); }

template <class T>
constexpr std::string_view IntTypeName() {
  if constexpr (std::is_signed_v<T>) {
    return sizeof(T) == 1 ? "int8" : sizeof(T) == 2 ? "int16" : sizeof(T) == 4 ? "int32" : "int64";
  } else {
    return sizeof(T) == 1   ? "uint8"
           : sizeof(T) == 2 ? "uint16"
           : sizeof(T) == 4 ? "uint32"
                            : "uint64";
  }
}

template <class T>
bool DecodeInt(const Json& j, void* out, Reader& r, bool null_ok) {
  if (j.is_null() && null_ok) return true;
  bool in_range;
  // Unsigned has to be tested first, since nlohmann's is_number_integer is also true for unsigned
  // values. Read as int64_t, 2^63 would turn negative and be judged wrongly.
  if (j.is_number_unsigned()) {
    in_range = j.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<T>::max());
  } else if (j.is_number_integer()) {
    int64_t v = j.get<int64_t>();
    // Negative values are refused before the cast, which would otherwise turn -1 into 2^64-1. A
    // parsed -0 arrives here as signed zero and passes.
    if constexpr (std::is_unsigned_v<T>) {
      in_range = v >= 0 && static_cast<uint64_t>(v) <= std::numeric_limits<T>::max();
    } else {
      in_range = v >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                 v <= static_cast<int64_t>(std::numeric_limits<T>::max());
    }
  } else {
    // Floats land here too: 1e3 and integers too large for 64 bits are parsed as floats, so they
    // are type failures and not range failures.
    return r.TypeFail(j, IntTypeName<T>());
  }
  // The range test precedes the narrowing cast, so 70000 for a uint16 fails with its own digits in
  // the message and *out keeps its value.
  if (!in_range) return r.Fail(Problem::kRange, std::string(IntTypeName<T>()), j.dump());
  *static_cast<T*>(out) =
      j.is_number_unsigned() ? static_cast<T>(j.get<uint64_t>()) : static_cast<T>(j.get<int64_t>());
  return true;
}
template <class T>
bool DecodeIntDirect(TextInput& in, void* out, Reader&, bool null_ok) {
  switch (in.Peek()) {
    case TextInput::Kind::kNumber:
      break;
    case TextInput::Kind::kNull:
      return null_ok && in.Null();
    default:
      return false;
  }
  bool negative;
  uint64_t m;
  if (!in.Integer(&negative, &m)) return false;
  if (!negative) {
    if (m > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    *static_cast<T*>(out) = static_cast<T>(m);
    return true;
  }
  if constexpr (std::is_unsigned_v<T>) {
    // -0 is the one negative integer an unsigned type holds.
    if (m != 0) return false;
    *static_cast<T*>(out) = 0;
  } else {
    // A signed type reaches one further below zero than above. For int8, m may be 128, and -(127)
    // - 1 gives -128; subtracting 1 before negating keeps 2^63 from overflowing int64_t. For -0, m
    // - 1 wraps and casts to -1, and 1 - 1 gives 0.
    if (m > static_cast<uint64_t>(std::numeric_limits<T>::max()) + 1) return false;
    *static_cast<T*>(out) = static_cast<T>(-static_cast<int64_t>(m - 1) - 1);
  }
  return true;
}

template <class T, class J>
void EncodeInt(const void* in, J& out) {
  out = *static_cast<const T*>(in);
}
template <class T>
bool IntEmpty(const void* in) {
  return *static_cast<const T*>(in) == 0;
}

}  // namespace

// Field entries keep the codec's address, so each codec needs static storage. The initializers are
// positional: name, decode, encode, ordered encode, empty test, direct decode.
const ValueCodec& CodecFor<std::string>::Get() {
  static constexpr ValueCodec c{
      "string",     &DecodeString,      &EncodeString<Json>, &EncodeString<OrderedJson>,
      &StringEmpty, &DecodeStringDirect};
  return c;
}

const ValueCodec& CodecFor<bool>::Get() {
  static constexpr ValueCodec c{"boolean",         &DecodeBool,
                                &EncodeBool<Json>, &EncodeBool<OrderedJson>,
                                &BoolEmpty,        &DecodeBoolDirect};
  return c;
}

// Has no direct decoder, so the direct reader builds a Json for the value, which is what this
// field stores anyway.
const ValueCodec& CodecFor<Json>::Get() {
  static constexpr ValueCodec c{"free-form JSON", &DecodeFree, &EncodeFree, &EncodeFreeOrdered,
                                &FreeEmpty};
  return c;
}

const ValueCodec& CodecFor<std::set<std::string>>::Get() {
  static constexpr ValueCodec c{
      "object", &DecodeSet, &EncodeSet<Json>, &EncodeSet<OrderedJson>, &SetEmpty, &DecodeSetDirect};
  return c;
}

namespace internal {

template <class T>
const ValueCodec& IntCodec() {
  static constexpr ValueCodec c{IntTypeName<T>(),           &DecodeInt<T>, &EncodeInt<T, Json>,
                                &EncodeInt<T, OrderedJson>, &IntEmpty<T>,  &DecodeIntDirect<T>};
  return c;
}

// The header only declares IntCodec, so a type missing from this list compiles elsewhere but fails
// to link. Listing the basic types rather than int64_t and the like covers them whichever basic
// type the platform maps them to.
template const ValueCodec& IntCodec<signed char>();
template const ValueCodec& IntCodec<short>();
template const ValueCodec& IntCodec<int>();
template const ValueCodec& IntCodec<long>();
template const ValueCodec& IntCodec<long long>();
template const ValueCodec& IntCodec<unsigned char>();
template const ValueCodec& IntCodec<unsigned short>();
template const ValueCodec& IntCodec<unsigned int>();
template const ValueCodec& IntCodec<unsigned long>();
template const ValueCodec& IntCodec<unsigned long long>();

}  // namespace internal

// --- Records ---------------------------------------------------------------------------------

void RecordTable::Add(FieldEntry e) {
  // Builds a quick filter in which bytes equal modulo 64 share a bit: 'a' is 97 and '!' is 33, and
  // both set bit 33. A clear bit proves the byte is absent; a set bit proves nothing.
  e.key_bytes = 0;
  for (char c : e.key) e.key_bytes |= FieldEntry::ByteBit(c);
  fields_.push_back(e);
}

void RecordTable::Include(const RecordTable& base, void* (*up)(void*)) {
  // Each entry is copied, so the derived table can differ without changing the base's. The base
  // must have all its fields by now, as later additions would not be seen.
  for (FieldEntry e : base.fields_) {
    // One level of bases is all the records need; a base with bases of its own would need
    // the casts chained.
    if (e.up != nullptr) std::abort();
    e.up = up;
    fields_.push_back(e);
  }
}

const RecordTable& RecordTable::Finish() {
  write_order_.resize(fields_.size());
  // Indices have 16 bits, so a table can hold at most 65536 fields.
  for (size_t i = 0; i < fields_.size(); ++i) write_order_[i] = static_cast<uint16_t>(i);
  if ((flags_ & kKeepOrder) == 0) {
    // Only the index list is sorted. fields_ stays in table order, which decoding follows, and
    // fields with equal keys keep their table order.
    std::stable_sort(write_order_.begin(), write_order_.end(),
                     [this](uint16_t a, uint16_t b) { return fields_[a].key < fields_[b].key; });
  }
  // Tables live as long as the process: encoders may run on any thread until the very end.
  return *new RecordTable(*this);
}

namespace internal {

namespace {

// The member of `obj` for field `f` under the rules.
const Json* FindField(const Json& obj, const FieldEntry& f, bool fold_case) {
  // Without folding, the alias is not consulted at all.
  if (!fold_case) {
    auto it = obj.find(f.key);
    return it == obj.end() ? nullptr : &*it;
  }
  return FindKey(obj, f.key, f.alias);
}

// Range of the field, checked on the JSON value (an integer of the C++ type by now).
bool InFieldRange(const Json& v, const FieldEntry& f) {
  // The bounds are signed and the value may exceed int64_t, so the signs of the bounds are settled
  // before they are cast. For [1, 9], 9 passes and 10 fails; a negative hi refuses every unsigned
  // value.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return f.hi >= 0 && u <= static_cast<uint64_t>(f.hi) &&
           (f.lo < 0 || u >= static_cast<uint64_t>(f.lo));
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    return i >= f.lo && i <= f.hi;
  }
  // A value that is no integer passes, such as a null the codec accepted by keeping the old value.
  return true;
}

bool DecodeField(const FieldEntry& f, const Json& v, void* out, Reader& r, DecodeFailure* failure) {
  // List, map, set and optional codecs accept null under any rules, so kNotNull must be enforced
  // before the codec is called.
  bool ok = (f.flags & kNotNull) != 0 && v.is_null() && !r.rules().null_fields
                ? r.NullFail(f.codec->type_name)
                : f.codec->decode(v, f.Of(out), r, r.rules().null_fields);
  // Runs after the decode, when the value is known to fit the C++ type. The member has therefore
  // already been written if this check fails.
  if (ok && f.has_range && !InFieldRange(v, f)) {
    ok = r.Fail(Problem::kRange, "[" + std::to_string(f.lo) + ", " + std::to_string(f.hi) + "]",
                v.dump());
  }
  if (ok) return true;
  Prepend(*failure, f.key);
  // Each enclosing record overwrites key and field_type as the failure travels outward, so the
  // outermost field remains: for Ports[1].PrivatePort they end as "Ports" and "array".
  failure->key = f.key;
  failure->field_type = f.codec->type_name;
  return false;
}

// Kept per thread, so encodings on different threads do not rename each other's keys. Nested
// records see it without it being passed through the codecs.
thread_local KeyMap write_keys = nullptr;

}  // namespace

void SetWriteKeys(KeyMap keys) { write_keys = keys; }

// Fields are written straight into *out, so a failure leaves the earlier ones changed.
bool DecodeRecord(const RecordTable& t, const Json& j, void* out, Reader& r, bool null_ok) {
  if (j.is_null()) return null_ok ? true : r.NullFail(t.name());
  if (!j.is_object()) return r.TypeFail(j, t.name());
  DecodeFailure* failure = &r.failure();
  // With a key map, the members whose keys it changes are matched under their mapped keys; a
  // record whose keys all stay as they are takes the plain look-up.
  std::vector<std::pair<std::string, const Json*>> mapped;
  if (r.rules().key_map != nullptr) {
    std::string m;
    bool any = false;
    for (auto it = j.begin(); it != j.end(); ++it) {
      // Pointers to the members are stored, not copies, so j must stay unchanged until the fields
      // are decoded.
      if (r.rules().key_map(it.key(), &m)) {
        if (!any) {
          // The members before the first changed one keep their keys.
          for (auto k = j.begin(); k != it; ++k) mapped.emplace_back(k.key(), &k.value());
          any = true;
        }
        mapped.emplace_back(std::move(m), &it.value());
        m.clear();
      } else if (any) {
        mapped.emplace_back(it.key(), &it.value());
      }
    }
  }
  // Walks the table rather than the document, so unknown keys are never looked at and the first
  // failing field in table order is the one reported.
  for (const FieldEntry& f : t.fields()) {
    const Json* v = nullptr;
    // An empty list means that no key was changed, or that there is no key map, so the usual
    // look-up with its folding rule applies.
    if (mapped.empty()) {
      v = FindField(j, f, r.rules().fold_case);
    } else {
      for (const auto& [k, mv] : mapped) {
        if (k == f.key) {
          v = mv;
          break;
        }
      }
    }
    if (v == nullptr) {
      if (r.rules().require_fields && (f.flags & kOmitEmpty) == 0) {
        r.Fail(Problem::kMissing, std::string(f.codec->type_name), "");
        Prepend(*failure, f.key);
        failure->key = f.key;
        failure->field_type = f.codec->type_name;
        return false;
      }
      continue;
    }
    if (!DecodeField(f, *v, out, r, failure)) return false;
  }
  return true;
}

template <class J, auto kEncode>
void WriteField(const FieldEntry& f, const void* in, J& out) {
  const void* m = f.Of(in);
  // Must come before out[key], which creates the member just by naming it.
  if ((f.flags & kOmitEmpty) != 0 && f.codec->empty(m)) return;
  std::string key(f.key);
  if (write_keys != nullptr) {
    std::string renamed;
    if (write_keys(f.key, &renamed)) key = std::move(renamed);
  }
  J& slot = out[key];
  ((*f.codec).*kEncode)(m, slot);
  // The encoder has already run, so null here means it wrote null. An empty vector then becomes
  // [], and an empty map or set {}.
  if ((f.flags & kEmptyNotNull) != 0 && slot.is_null()) {
    slot = f.codec->type_name == "array" ? J::array() : J::object();
  }
}

void EncodeRecord(const RecordTable& t, const void* in, Json& out) {
  out = Json::object();
  for (const FieldEntry& f : t.fields()) WriteField<Json, &ValueCodec::encode>(f, in, out);
}

void EncodeRecordOrdered(const RecordTable& t, const void* in, OrderedJson& out) {
  out = OrderedJson::object();
  // OrderedJson keeps insertion order, so the order of this loop is the order of the output.
  for (uint16_t i : t.write_order()) {
    WriteField<OrderedJson, &ValueCodec::encode_ordered>(t.fields()[i], in, out);
  }
}

// A nested record is therefore written even under kOmitEmpty, with all its fields at their
// defaults.
bool RecordEmpty(const void*) { return false; }

Status Decode(const Json& j, void* out, const ValueCodec& c, const ReadOptions& o) {
  DecodeFailure f;
  Reader r(o.rules, &f);
  // A null document is judged by the field rule: lenient reading leaves a record as it was and
  // succeeds, strict reading fails with an empty path.
  if (c.decode(j, out, r, o.rules.null_fields)) return Ok();
  return o.text(f);
}

namespace {

// The document drives the loop here, so for {"Port":1,"port":2} with folding both members set Port
// and 2 remains, where DecodeRecord would take the exact key's 1. Missing fields are never
// noticed, and the key map is not applied at this level.
template <class J>
Status DecodeMembersInOrder(const J& j, void* out, const RecordTable& t, const ReadOptions& o) {
  DecodeFailure f;
  Reader r(o.rules, &f);
  if (j.is_null()) return Ok();
  if (!j.is_object()) {
    // TypeName takes a Json, so an empty value of the same type stands in for j, avoiding a
    // conversion of its contents.
    r.Fail(Problem::kType, std::string(t.name()), std::string(TypeName(Json(j.type()))));
    return o.text(f);
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    const FieldEntry* match = nullptr;
    for (const FieldEntry& e : t.fields()) {
      if (e.key == it.key()) {
        match = &e;
        break;
      }
    }
    // Runs only after the whole table has been tried exactly, so a folded match or an alias cannot
    // take a member from the field that spells its key exactly.
    if (match == nullptr && o.rules.fold_case) {
      for (const FieldEntry& e : t.fields()) {
        if (EqualFoldAscii(e.key, it.key()) ||
            (!e.alias.empty() && EqualFoldAscii(e.alias, it.key()))) {
          match = &e;
          break;
        }
      }
    }
    if (match == nullptr || it.value().is_null()) continue;
    bool ok;
    if constexpr (std::is_same_v<J, Json>) {
      ok = DecodeField(*match, it.value(), out, r, &f);
    } else {
      // Codecs read Json only, so the member is converted. Objects inside it become sorted, and
      // nested records follow DecodeRecord's look-up instead of document order.
      ok = DecodeField(*match, Json(it.value()), out, r, &f);
    }
    if (!ok) return o.text(f);
  }
  return Ok();
}

}  // namespace

Status DecodeDocumentOrder(const Json& j, void* out, const RecordTable& t, const ReadOptions& o) {
  return DecodeMembersInOrder(j, out, t, o);
}

Status DecodeDocumentOrder(const OrderedJson& j, void* out, const RecordTable& t,
                           const ReadOptions& o) {
  return DecodeMembersInOrder(j, out, t, o);
}

}  // namespace internal

}  // namespace base::jsonfield
