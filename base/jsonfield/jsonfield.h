// File: base/jsonfield/jsonfield.h
//
// The JSON record codec: a record type lists its fields once, in a table of keys, member
// pointers and flags, and that one table both writes the record and reads it back. This file
// also holds the limits every reader of outside JSON goes through (ParseText).
//
//   // records.h
//   struct Port { std::string IP; uint16_t PrivatePort = 0; };
//   TAMS_JSON_RECORD(Port);
//
//   // records.cc
//   TAMS_JSON_RECORD(Port) {
//     static const base::jsonfield::RecordTable& t =
//         base::jsonfield::Table<Port>("Port")
//             .Field("IP", &Port::IP, base::jsonfield::kOmitEmpty)
//             .Field("PrivatePort", &Port::PrivatePort)
//             .Build();
//     return t;
//   }
//
//   // anywhere
//   std::string text = base::jsonfield::EncodeText(port);   // {"PrivatePort":80}
//   TAMS_RETURN_IF_ERROR(base::jsonfield::Parse(body, ports, kMaxBytes));  // vector<Port>
//
// Value mapping (members of these types, nested freely):
//   std::string, bool, integers   JSON string, boolean, integer (range-checked against the C++
//                                 type; 1.5 or 1e3 into an integer is an error)
//   std::vector<T>                array; empty encodes as null (an absent list)
//   std::map<std::string, T>      object; empty encodes as null
//   std::set<std::string>         object whose keys are the members and whose values are {}
//   std::optional<T>              nullopt encodes as null; null decodes as nullopt
//   Json                          free-form JSON, kept as it is (null when absent)
//   a record                      object, through its own table (TAMS_JSON_RECORD)
// A field may also name a ValueCodec of its own (a text with a checked form, say);
// base/jsonfield/loose.h holds the ready ones for documents whose odd members should cost those
// members only (a value of another type reads as absent instead of failing the document).
//
// Writing. Every field is written unless it has kOmitEmpty and is empty ("", false, 0, an empty
// list, map or set, nullopt, a null or empty free-form value); an empty list, map or set is
// written as null unless the field has kEmptyNotNull. Members come out sorted by key,
// as nlohmann's Json keeps them (Encode, EncodeText), unless the table says kKeepOrder: then
// EncodeOrdered writes them in table order (a record without the flag comes out sorted there
// too, so one document may mix both).
//
// Reading follows ReadRules, chosen by the caller for the whole document:
//   kLenient  (the peers' rule: the Docker engine, the machine manager, our own files)
//             a key matches exactly, else ignoring ASCII case (exact first, then the first
//             key in the object's order); a missing key keeps the field's value; null reads
//             as the zero value (a scalar keeps its value, a list, map or optional empties).
//   kStrict   (a reader of what this system itself wrote) keys match exactly; a field
//             without kOmitEmpty must be present; null is accepted only where the writer
//             writes it (lists, maps, sets, optionals, free-form values).
// In both, unknown keys are ignored, a value of the wrong type is an error, and so is an
// integer outside its type's range or outside the field's Range(lo, hi).
//
// Direct reading (ParseDirect) decodes text straight into the records through the same tables,
// without building a Json first: the reader checks the grammar, the limits and the rules as it
// goes, and keeps no copy of the document. It gives exactly Parse's results: when it cannot
// decode a document (bad input, a rule broken, a duplicate key, a case it leaves to the Json
// path) the document is decoded again through Parse, which says why. So the time and memory of a
// Json are spent only on documents that fail. Codecs of their own take part through their
// decode_direct or decode_string function; without either, their value is read into a Json.
//
// Errors: a failure is described by a DecodeFailure (what went wrong, the field path, what was
// wanted and found) and turned into a base::Error by ReadOptions::text. The default text is
// of kind kProtocol, "json: " and the path, for example
//   json: Ports[1].PrivatePort: value 70000 out of range for uint16
//   json: Id: cannot decode number as string
//   json: Id: cannot decode null as string          (strict)
//   json: Id: missing                               (strict)
// Packages whose peers expect other texts pass their own ErrorText. Nothing here throws.
//
// Thread safety: tables are built once (function-local statics) and then read-only; every
// function may be called from any thread. Lifetimes: keys and names given to a table must be
// string literals (they are kept as views).
#ifndef TAMS_BASE_JSONFIELD_JSONFIELD_H_
#define TAMS_BASE_JSONFIELD_JSONFIELD_H_

#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace base::jsonfield {

using Json = nlohmann::json;

using OrderedJson = nlohmann::ordered_json;

// --- Reading JSON that comes from outside the process ----------------------------------------
//
// nlohmann's values nest without bound and some of its operations recurse over them, so a
// document nested a million deep can exhaust the stack. Every reader of outside input parses
// through ParseText (or ParseOrderedText), which first checks the size against the caller's
// limit and the nesting of arrays and objects against `max_depth`, in one pass that does not
// recurse, and only then builds the value.
//
//   TAMS_ASSIGN_OR_RETURN(Json j, ParseText(body, kMaxRequestBytes));
//
// Errors (kind kProtocol): kErrJsonTooLarge when `text` is longer than `max_bytes`,
// kErrJsonTooDeep when arrays and objects nest deeper than `max_depth`, and "json: parse error
// at ..." for text that is not one JSON document (trailing blanks allowed).

// The nesting depth allowed by default: far beyond any record we read, far below the stack.
inline constexpr size_t kMaxDepth = 512;

inline constexpr ErrorTag kErrJsonTooLarge{"json: document too large", ErrorKind::kProtocol};
inline constexpr ErrorTag kErrJsonTooDeep{"json: nesting too deep", ErrorKind::kProtocol};

// Checks the size and nesting limits only (no value is built).
Status CheckLimits(std::string_view text, size_t max_bytes, size_t max_depth = kMaxDepth);

Result<Json> ParseText(std::string_view text, size_t max_bytes, size_t max_depth = kMaxDepth);
// The same, keeping the order of object members (configuration files that are written back).
Result<OrderedJson> ParseOrderedText(std::string_view text, size_t max_bytes,
                                     size_t max_depth = kMaxDepth);

// The JSON type name of `j` ("string", "number", "object", ...), for messages.
std::string_view TypeName(const Json& j);

// Whether `a` and `b` are equal ignoring ASCII case (the one case folding of JSON keys).
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Returns the member of object `obj` named `key`: the exact key first, else the first key equal
// to it, or to `alias` when one is given, ignoring ASCII case. nullptr when absent or when `obj`
// is not an object.
const Json* FindKey(const Json& obj, std::string_view key, std::string_view alias = {});

// --- Rules and failures ----------------------------------------------------------------------

// Field flags.
enum FieldFlags : uint32_t {
  // Left out of the JSON when empty; a strict reader therefore accepts its absence.
  kOmitEmpty = 1u << 0,
  // An empty list, map or set is written as [] or {} instead of null (for peers that expect
  // one of those).
  kEmptyNotNull = 1u << 1,
  // A list, map, set or optional field whose null the rules do not accept as its zero value
  // (null_fields false): null there is an error like a missing value, as for a scalar.
  kNotNull = 1u << 2,
};

// Record flags.
enum RecordFlags : uint32_t {
  // EncodeOrdered and EncodeText write the members in table order instead of sorted by key.
  kKeepOrder = 1u << 0,
};

// Maps a key of a record object to the form the tables name before it is matched (a reader
// whose writer spells keys differently, snake_case for camelCase say): stores the mapped key in
// *out and returns true, or returns false when the key stays as it is. Applied to the keys of
// record objects only, never to the keys of maps and sets, which are data.
using KeyMap = bool (*)(std::string_view key, std::string* out);

struct ReadRules {
  bool fold_case = true;        // a key also matches ignoring ASCII case (when not exactly)
  bool require_fields = false;  // a field without kOmitEmpty must be present
  bool null_fields = true;      // null in a field reads as its zero value (else: see file top)
  bool null_elements = true;    // the same for the elements of lists and maps
  // When set, record keys are mapped before they are matched (exactly; fold_case is not
  // applied to mapped keys). Of two members that map to one key the first in the object's
  // order wins; a member whose key maps away no longer matches under its own spelling.
  KeyMap key_map = nullptr;
  // When not NUL: key_map leaves every key without this byte as it is, so the direct reader
  // calls it only for keys that hold it.
  char key_map_only_with = '\0';
};
inline constexpr ReadRules kLenient{};
inline constexpr ReadRules kStrict{
    .fold_case = false, .require_fields = true, .null_fields = false, .null_elements = false};

enum class Problem : uint8_t {
  kType,     // a value of another JSON type
  kNull,     // null where the rules do not allow it
  kMissing,  // a required field is absent
  kRange,    // an integer outside its type's or its field's range
  kValue,    // a field codec of its own refused the value (`got` says why)
};

struct DecodeFailure {
  Problem problem = Problem::kType;
  std::string path;             // "Items[1].Port"; "" for the document itself
  std::string_view key;         // table key of the outermost field on the path ("" if none)
  std::string_view field_type;  // type name of that field's codec ("string", "array", ...)
  std::string want;             // type wanted where it failed ("uint16", "Port", "[1, 9]")
  std::string got;              // JSON type found; the value for kRange; the reason for kValue
};

// Turns a failure into the error the caller returns.
using ErrorText = Error (*)(const DecodeFailure& f);
// "json: <path>: <what>" of kind kProtocol (the file comment has examples).
Error DefaultErrorText(const DecodeFailure& f);

// Runs job(0) ... job(n - 1), on as many threads as it has (the calling one among them), and
// returns when every job has ended.
using ParallelRunner = std::function<void(size_t n, const std::function<void(size_t)>& job)>;

// The direct reader's splitting of long lists (see ParseDirect).
struct ParallelOptions {
  const ParallelRunner* run = nullptr;  // none: lists are read on the calling thread
  size_t part_bytes = 256u << 10;       // a list is cut into parts of about this much text
  // A document shorter than this (or than two parts) is read on the calling thread: for short
  // ones, waking the runner's threads costs more than it saves.
  size_t min_bytes = 0;
};

struct ReadOptions {
  ReadRules rules = kLenient;
  ErrorText text = &DefaultErrorText;
  ParallelOptions parallel;
};

// --- Value codecs ----------------------------------------------------------------------------

class Reader;
class TextInput;

// How one C++ type is read and written: a few functions over a pointer to a value of it.
struct ValueCodec {
  std::string_view type_name;  // for messages: "string", "int64", "array", a record's name
  // Reads `j` into *out; on failure records it in `r` and returns false. `null_ok` says
  // whether the rules let null stand for the zero value here.
  bool (*decode)(const Json& j, void* out, Reader& r, bool null_ok);
  void (*encode)(const void* in, Json& out);
  void (*encode_ordered)(const void* in, OrderedJson& out);
  bool (*empty)(const void* in);
  // Direct reading (optional, see the file comment): reads the next value of `in` into *out
  // as `decode` would read its Json, or returns false (why is not asked: the document is then
  // decoded through Json). Without it and decode_string, the value is read into a Json first.
  bool (*decode_direct)(TextInput& in, void* out, Reader& r, bool null_ok) = nullptr;
  // For a codec whose JSON form is a string, instead of decode_direct: what `decode` does with
  // a string of this text. The codec's `decode` must keep the value for null when `null_ok`
  // and refuse every other type (as the codecs of texts, dates and enumerations do).
  bool (*decode_string)(std::string_view text, void* out, Reader& r) = nullptr;
};

// The state of one decoding: the rules and the first failure. Codecs of their own use Fail.
class Reader {
 public:
  Reader(const ReadRules& rules, DecodeFailure* failure) : rules_(rules), failure_(failure) {}
  const ReadRules& rules() const { return rules_; }

  // Records a failure at the current value; returns false for `return r.Fail(...)`.
  bool Fail(Problem p, std::string want, std::string got);
  bool TypeFail(const Json& j, std::string_view want);
  bool NullFail(std::string_view want);

  // Decodes an element or member of a container (its index or key goes on the path).
  bool Element(const Json& j, void* out, const ValueCodec& c, size_t index);
  bool Member(const Json& j, void* out, const ValueCodec& c, const std::string& key);

  // The failure being recorded (for the record decoder, which adds the field to its path).
  DecodeFailure& failure() { return *failure_; }

 private:
  const ReadRules& rules_;
  DecodeFailure* failure_;
};

// The input of direct reading: a pull reader over JSON text that checks the grammar as it goes
// (RFC 8259 as nlohmann reads it: well-formed UTF-8 in strings, escapes and surrogate pairs
// checked) and the nesting of arrays and objects against a depth. Every function returns false
// (or -1) on text that is not what it expects; after that the reader is not used again.
class TextInput {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject, kBad };
  TextInput(std::string_view text, size_t max_depth)
      : p_(text.data()), end_(p_ + text.size()), max_depth_(max_depth) {}

  // Skips blanks; the kind of the value that starts there (kBad at the end of the text).
  Kind Peek() {
    SkipBlanks();
    return p_ == end_ ? Kind::kBad : kKinds[static_cast<unsigned char>(*p_)];
  }
  bool Null();
  bool Bool(bool* v);
  // A string's text, unescaped: a view into the document, or into the reader's own buffer,
  // valid until the next String or NextMember.
  bool String(std::string_view* s) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* q = SkipPlain(p_ + 1);
    if (q != end_ && *q == '"') {
      *s = std::string_view(p_ + 1, static_cast<size_t>(q - p_ - 1));
      p_ = q + 1;
      return true;
    }
    return StringSlow(s);
  }
  // An integer (no fraction, no exponent) that fits 64 bits: its sign and magnitude, at most
  // 2^63 when negative. PeekInteger leaves it in place.
  bool Integer(bool* negative, uint64_t* magnitude);
  bool PeekInteger(bool* negative, uint64_t* magnitude);
  // Any one value, checked.
  bool Skip();
  // Arrays and objects: Begin consumes the opening bracket; Next, called before each element
  // (`first` right after Begin), returns 1 when an element follows, 0 at the closing bracket
  // (consumed), -1 on bad input. NextMember also reads the member's key and its colon.
  bool BeginArray() { return Begin('['); }
  bool BeginObject() { return Begin('{'); }
  int NextElement(bool first);
  int NextMember(bool first, std::string_view* key);
  // Between the elements of a part of a list (text that holds elements and the commas between
  // them, without the brackets): called before each element, 1 when one follows, 0 at the end
  // of the text, -1 on bad input (a part holds at least one element).
  int NextPartElement(bool first);
  // Only blanks remain.
  bool AtEnd() {
    SkipBlanks();
    return p_ == end_;
  }
  const char* position() const { return p_; }
  std::string_view rest() const { return {p_, static_cast<size_t>(end_ - p_)}; }
  size_t depth() const { return depth_; }
  size_t max_depth() const { return max_depth_; }
  // Reading resumes at `p` (inside the text, after a value that was read elsewhere).
  void ResumeAt(const char* p) { p_ = p; }
  // A reader of a part of a document whose values sit inside `depth` open arrays and objects.
  TextInput(std::string_view text, size_t max_depth, size_t depth)
      : p_(text.data()), end_(p_ + text.size()), depth_(depth), max_depth_(max_depth) {}

 private:
  static const std::array<Kind, 256> kKinds;
  static const std::array<bool, 256>
      kPlain;  // bytes a string holds as they are (ASCII but '"', '\\', controls)
  // The end of the run of plain bytes at q, eight at a time: the lowest byte a word flags as
  // '"', '\\', a control or above ASCII is the first such byte (the flags of the bytes after
  // it may be wrong, never the flag of one before). The last few bytes one by one.
  const char* SkipPlain(const char* q) const {
    constexpr uint64_t k01 = 0x0101010101010101ull, k80 = 0x8080808080808080ull;
    while (end_ - q >= 8) {
      uint64_t w;
      std::memcpy(&w, q, 8);
      if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
      const uint64_t quote = w ^ (k01 * '"'), backslash = w ^ (k01 * '\\');
      const uint64_t special = (((quote - k01) & ~quote) | ((backslash - k01) & ~backslash) |
                                ((w - k01 * 0x20) & ~w) | w) &
                               k80;
      if (special != 0) return q + (std::countr_zero(special) >> 3);
      q += 8;
    }
    while (q != end_ && kPlain[static_cast<unsigned char>(*q)]) ++q;
    return q;
  }
  void SkipBlanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool Begin(char open);
  bool StringSlow(std::string_view* s);
  bool Number(bool* integer, bool* negative, uint64_t* magnitude);

  const char* p_;
  const char* end_;
  size_t depth_ = 0;
  size_t max_depth_;
  std::string buffer_;
};

namespace internal {
// Direct reading of one value through codec `c` (its decode_direct, its decode_string, or a
// Json of the value).
bool DecodeDirectOther(const ValueCodec& c, TextInput& in, void* out, Reader& r, bool null_ok);
inline bool DecodeDirect(const ValueCodec& c, TextInput& in, void* out, Reader& r, bool null_ok) {
  if (c.decode_direct != nullptr) return c.decode_direct(in, out, r, null_ok);
  return DecodeDirectOther(c, in, out, r, null_ok);
}
}  // namespace internal

template <class T>
struct CodecFor;  // CodecFor<T>::Get() returns the codec of T

template <class T>
const ValueCodec& CodecOf() {
  return CodecFor<T>::Get();
}

template <>
struct CodecFor<std::string> {
  static const ValueCodec& Get();
};
template <>
struct CodecFor<bool> {
  static const ValueCodec& Get();
};
template <>
struct CodecFor<Json> {
  static const ValueCodec& Get();
};
template <>
struct CodecFor<std::set<std::string>> {
  static const ValueCodec& Get();
};

namespace internal {
// Defined for every standard integer type except bool.
template <class T>
const ValueCodec& IntCodec();
}  // namespace internal

template <std::integral T>
  requires(!std::same_as<T, bool>)
struct CodecFor<T> {
  static const ValueCodec& Get() { return internal::IntCodec<T>(); }
};

namespace internal {
// Splitting long lists across threads (ParallelOptions). The splitter is set for the thread
// that runs a decoding with a runner, and is paused inside every list it does not split (its
// elements' lists are shorter) and on the threads that read the parts.
struct Splitter {
  const ParallelRunner* run;
  size_t part_bytes;
  ReadRules rules;
};
const Splitter* CurrentSplitter();
// A split list's elements take at most this many times the bytes of its text (see
// CodecFor<std::vector<T>>::DecodeDirect).
inline constexpr size_t kMaxSplitGrowth = 4;
class PauseSplitter {
 public:
  PauseSplitter();
  ~PauseSplitter();
  PauseSplitter(const PauseSplitter&) = delete;
  PauseSplitter& operator=(const PauseSplitter&) = delete;

 private:
  const Splitter* saved_;
};
class UseSplitter {
 public:
  explicit UseSplitter(const Splitter* s);
  ~UseSplitter();
  UseSplitter(const UseSplitter&) = delete;
  UseSplitter& operator=(const UseSplitter&) = delete;

 private:
  const Splitter* saved_;
};
// One part of a list: its text (whole elements and the commas between them) and how many
// elements the scan counted in it.
struct ListPart {
  std::string_view text;
  size_t elements = 0;
};
// Scans the list that starts at the reader's position (its '['), quickly and without checking
// the grammar, for its closing bracket, and cuts its elements at top-level commas into parts of
// at least `part_bytes`. Returns true with the parts and the reader moved past the list when it
// holds more than one part; false (the reader left where it was) for a shorter list or text
// the scan cannot follow. Each part is then read, and so checked, on its own.
bool SplitList(TextInput& in, size_t part_bytes, std::vector<ListPart>* parts);
// The same on the build's baseline instructions, where SplitList may use wider ones (for tests).
bool SplitListBaseline(TextInput& in, size_t part_bytes, std::vector<ListPart>* parts);
}  // namespace internal

template <class T>
struct CodecFor<std::vector<T>> {
  using V = std::vector<T>;
  static bool Decode(const Json& j, void* out, Reader& r, bool) {
    if (j.is_null()) {
      static_cast<V*>(out)->clear();
      return true;
    }
    if (!j.is_array()) return r.TypeFail(j, "array");
    V v(j.size());
    const ValueCodec& e = CodecOf<T>();
    for (size_t i = 0; i < v.size(); ++i) {
      if (!r.Element(j[i], &v[i], e, i)) return false;
    }
    *static_cast<V*>(out) = std::move(v);
    return true;
  }
  static bool DecodeDirect(TextInput& in, void* out, Reader& r, bool) {
    TextInput::Kind k = in.Peek();
    if (k == TextInput::Kind::kNull) {
      static_cast<V*>(out)->clear();
      return in.Null();
    }
    if (k != TextInput::Kind::kArray) return false;
    std::optional<internal::PauseSplitter> paused;
    if (const internal::Splitter* split = internal::CurrentSplitter()) {
      std::vector<internal::ListPart> parts;
      const char* start = in.position();
      if (internal::SplitList(in, split->part_bytes, &parts)) {
        // The parts are read into a list made at once of the counted length, which text that is
        // no list (commas alone) could make huge: a list whose elements would take more than
        // kMaxSplitGrowth times its text is read here instead, element by element.
        size_t elements = 0;
        for (const internal::ListPart& p : parts) elements += p.elements;
        const size_t text = static_cast<size_t>(in.position() - start);
        if (elements <= internal::kMaxSplitGrowth * text / sizeof(T)) {
          return DecodeParts(in.depth() + 1, in.max_depth(), parts, *split, out);
        }
        in.ResumeAt(start);
      }
      paused.emplace();
    }
    if (!in.BeginArray()) return false;
    // The elements are read into a buffer the thread keeps for lists of this type, then moved
    // into a list of their exact number: one allocation per list rather than one per doubling
    // (most lists are short, as a container's ports and mounts). A list longer than a buffer
    // goes on growing in place; a list of the same type inside an element takes a buffer of
    // its own.
    thread_local std::vector<V> spares;
    V buffer;
    if (!spares.empty()) {
      buffer = std::move(spares.back());
      spares.pop_back();
    }
    V v;
    bool in_place = false;
    bool ok = true;
    const ValueCodec& e = CodecOf<T>();
    for (bool first = true;; first = false) {
      int next = in.NextElement(first);
      if (next <= 0) {
        ok = next == 0;
        break;
      }
      if (!in_place && buffer.size() == kSpareElements) {
        v.reserve(2 * kSpareElements);
        for (T& x : buffer) v.push_back(std::move(x));
        buffer.clear();
        in_place = true;
      }
      V& into = in_place ? v : buffer;
      if (!internal::DecodeDirect(e, in, &into.emplace_back(), r, r.rules().null_elements)) {
        ok = false;
        break;
      }
    }
    if (ok && !in_place) {
      v.reserve(buffer.size());
      for (T& x : buffer) v.push_back(std::move(x));
    }
    buffer.clear();
    if (buffer.capacity() <= kSpareElements && spares.size() < kSpareBuffers) {
      spares.push_back(std::move(buffer));
    }
    if (!ok) return false;
    *static_cast<V*>(out) = std::move(v);
    return true;
  }
  // The parts of a long list, read at once by the splitter's runner into their places in one
  // list of the counted length. Any part that fails (bad input, a count that does not match)
  // fails the list.
  static bool DecodeParts(size_t depth, size_t max_depth,
                          const std::vector<internal::ListPart>& parts,
                          const internal::Splitter& split, void* out) {
    if (depth > max_depth) return false;
    std::vector<size_t> first(parts.size() + 1, 0);
    for (size_t k = 0; k < parts.size(); ++k) first[k + 1] = first[k] + parts[k].elements;
    V v(first.back());
    std::vector<char> ok(parts.size(), 0);
    const ValueCodec& e = CodecOf<T>();
    (*split.run)(parts.size(), [&](size_t k) {
      internal::PauseSplitter paused;
      TextInput in(parts[k].text, max_depth, depth);
      DecodeFailure ignored;
      Reader r(split.rules, &ignored);
      size_t i = first[k];
      for (bool more = true;; more = false) {
        int next = in.NextPartElement(more);
        if (next < 0) return;
        if (next == 0) break;
        if (i == first[k + 1]) return;
        if (!internal::DecodeDirect(e, in, &v[i++], r, split.rules.null_elements)) return;
      }
      ok[k] = i == first[k + 1];
    });
    for (char good : ok) {
      if (!good) return false;
    }
    *static_cast<V*>(out) = std::move(v);
    return true;
  }
  // The reading buffers a thread keeps per element type: at most kSpareBuffers (lists of the
  // type nested that deep), each of at most kSpareElements.
  static constexpr size_t kSpareElements = 32, kSpareBuffers = 4;
  template <class J, auto kEncode>
  static void Write(const void* in, J& out) {
    const V& v = *static_cast<const V*>(in);
    if (v.empty()) {
      out = nullptr;
      return;
    }
    out = J::array();
    for (const T& e : v) (CodecOf<T>().*kEncode)(&e, out.emplace_back());
  }
  static bool Empty(const void* in) { return static_cast<const V*>(in)->empty(); }
  static const ValueCodec& Get() {
    static const ValueCodec c{"array",
                              &Decode,
                              &Write<Json, &ValueCodec::encode>,
                              &Write<OrderedJson, &ValueCodec::encode_ordered>,
                              &Empty,
                              &DecodeDirect};
    return c;
  }
};

template <class T>
struct CodecFor<std::map<std::string, T>> {
  using M = std::map<std::string, T>;
  static bool Decode(const Json& j, void* out, Reader& r, bool) {
    if (j.is_null()) {
      static_cast<M*>(out)->clear();
      return true;
    }
    if (!j.is_object()) return r.TypeFail(j, "object");
    M m;
    const ValueCodec& e = CodecOf<T>();
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!r.Member(it.value(), &m[it.key()], e, it.key())) return false;
    }
    *static_cast<M*>(out) = std::move(m);
    return true;
  }
  static bool DecodeDirect(TextInput& in, void* out, Reader& r, bool) {
    TextInput::Kind k = in.Peek();
    if (k == TextInput::Kind::kNull) {
      static_cast<M*>(out)->clear();
      return in.Null();
    }
    if (k != TextInput::Kind::kObject || !in.BeginObject()) return false;
    M m;
    const ValueCodec& e = CodecOf<T>();
    std::string_view key;
    for (bool first = true;; first = false) {
      int next = in.NextMember(first, &key);
      if (next < 0) return false;
      if (next == 0) break;
      // Of two equal keys Json keeps the later; the direct reader leaves that to it.
      auto [it, added] = m.try_emplace(std::string(key));
      if (!added || !internal::DecodeDirect(e, in, &it->second, r, r.rules().null_elements)) {
        return false;
      }
    }
    *static_cast<M*>(out) = std::move(m);
    return true;
  }
  template <class J, auto kEncode>
  static void Write(const void* in, J& out) {
    const M& m = *static_cast<const M*>(in);
    if (m.empty()) {
      out = nullptr;
      return;
    }
    out = J::object();
    for (const auto& [k, e] : m) (CodecOf<T>().*kEncode)(&e, out[k]);
  }
  static bool Empty(const void* in) { return static_cast<const M*>(in)->empty(); }
  static const ValueCodec& Get() {
    static const ValueCodec c{"object",
                              &Decode,
                              &Write<Json, &ValueCodec::encode>,
                              &Write<OrderedJson, &ValueCodec::encode_ordered>,
                              &Empty,
                              &DecodeDirect};
    return c;
  }
};

template <class T>
struct CodecFor<std::optional<T>> {
  using O = std::optional<T>;
  static bool Decode(const Json& j, void* out, Reader& r, bool null_ok) {
    if (j.is_null()) {
      static_cast<O*>(out)->reset();
      return true;
    }
    T v{};
    if (!CodecOf<T>().decode(j, &v, r, null_ok)) return false;
    *static_cast<O*>(out) = std::move(v);
    return true;
  }
  static bool DecodeDirect(TextInput& in, void* out, Reader& r, bool null_ok) {
    if (in.Peek() == TextInput::Kind::kNull) {
      static_cast<O*>(out)->reset();
      return in.Null();
    }
    // A fresh value, as Decode reads, but read where it stays: no move of the whole value
    // afterwards. (On failure the document fails as a whole.)
    O& o = *static_cast<O*>(out);
    o.emplace();
    return internal::DecodeDirect(CodecOf<T>(), in, &*o, r, null_ok);
  }
  template <class J, auto kEncode>
  static void Write(const void* in, J& out) {
    const O& o = *static_cast<const O*>(in);
    if (!o) {
      out = nullptr;
      return;
    }
    (CodecOf<T>().*kEncode)(&*o, out);
  }
  static bool Empty(const void* in) { return !static_cast<const O*>(in)->has_value(); }
  static const ValueCodec& Get() {
    static const ValueCodec c{CodecOf<T>().type_name,
                              &Decode,
                              &Write<Json, &ValueCodec::encode>,
                              &Write<OrderedJson, &ValueCodec::encode_ordered>,
                              &Empty,
                              &DecodeDirect};
    return c;
  }
};

// --- Record tables ---------------------------------------------------------------------------

// One field of a record table. Built by Table<R>; read by the codec.
struct FieldEntry {
  std::string_view key;
  std::string_view alias;  // one more spelling matched ignoring case (lenient rules only)
  uint32_t flags = 0;
  const ValueCodec* codec = nullptr;
  bool has_range = false;
  int64_t lo = 0, hi = 0;
  // The member inside a record: access(up ? up(record) : record, member).
  void* (*access)(void* record, const void* member) = nullptr;
  void* (*up)(void* record) = nullptr;  // to the base class the member belongs to
  alignas(8) unsigned char member[16] = {};
  // The bytes of `key`, each as bit (byte & 63): a clear bit says the key lacks the byte.
  uint64_t key_bytes = 0;

  static uint64_t ByteBit(char c) { return uint64_t{1} << (static_cast<unsigned char>(c) & 63); }
  void* Of(void* record) const { return access(up != nullptr ? up(record) : record, member); }
  const void* Of(const void* record) const { return Of(const_cast<void*>(record)); }
};

// The fields of one record type, in table order. Built once, then read-only.
class RecordTable {
 public:
  std::string_view name() const { return name_; }
  uint32_t flags() const { return flags_; }
  const std::vector<FieldEntry>& fields() const { return fields_; }
  // Field indices in the order EncodeOrdered writes them.
  const std::vector<uint16_t>& write_order() const { return write_order_; }

 protected:
  RecordTable(std::string_view name, uint32_t flags) : name_(name), flags_(flags) {}
  void Add(FieldEntry e);
  void Include(const RecordTable& base, void* (*up)(void*));
  FieldEntry& last() { return fields_.back(); }
  const RecordTable& Finish();  // sorts the write order and copies *this to its final place

 private:
  std::string_view name_;
  uint32_t flags_;
  std::vector<FieldEntry> fields_;
  std::vector<uint16_t> write_order_;
};

namespace internal {
template <class R, class T>
void* Access(void* record, const void* member) {
  T R::*m;
  std::memcpy(&m, member, sizeof m);
  return &(static_cast<R*>(record)->*m);
}
template <class R, class B>
void* Up(void* record) {
  return static_cast<B*>(static_cast<R*>(record));
}
bool DecodeRecord(const RecordTable& t, const Json& j, void* out, Reader& r, bool null_ok);
bool DecodeRecordDirect(const RecordTable& t, TextInput& in, void* out, Reader& r, bool null_ok);
void EncodeRecord(const RecordTable& t, const void* in, Json& out);
void EncodeRecordOrdered(const RecordTable& t, const void* in, OrderedJson& out);
bool RecordEmpty(const void* in);  // a record is never empty
}  // namespace internal

// Builds the table of record type R:
//   Table<R>("Name", flags).Field(key, &R::member, flags)...Build()
// Field attributes that follow a Field call apply to it: Range(lo, hi), Alias(key).
template <class R>
class Table : public RecordTable {
 public:
  explicit Table(std::string_view name, uint32_t flags = 0) : RecordTable(name, flags) {}

  template <class T>
  Table& Field(std::string_view key, T R::*member, uint32_t flags = 0) {
    return Field(key, member, CodecOf<T>(), flags);
  }
  // A field read and written by a codec of its own, which must handle values of type T.
  template <class T>
  Table& Field(std::string_view key, T R::*member, const ValueCodec& codec, uint32_t flags = 0) {
    static_assert(sizeof(member) <= sizeof(FieldEntry::member));
    FieldEntry e;
    e.key = key;
    e.flags = flags;
    e.codec = &codec;
    e.access = &internal::Access<R, T>;
    std::memcpy(e.member, &member, sizeof member);
    Add(e);
    return *this;
  }
  // The fields of base class B (which has a table), written and read at this record's level.
  template <class B>
    requires std::derived_from<R, B>
  Table& Include() {
    RecordTable::Include(CodecFor<B>::Table(), &internal::Up<R, B>);
    return *this;
  }
  // The last field must hold an integer in [lo, hi].
  Table& Range(int64_t lo, int64_t hi) {
    last().has_range = true;
    last().lo = lo;
    last().hi = hi;
    return *this;
  }
  Table& Alias(std::string_view alias) {
    last().alias = alias;
    return *this;
  }
  // The finished table, kept for the life of the process.
  const RecordTable& Build() { return Finish(); }
};

// Declares (with `;`) or defines (with a body) the table of record type T. The function is
// found by argument-dependent lookup, so it must be in T's namespace.
#define TAMS_JSON_RECORD(T) const ::base::jsonfield::RecordTable& JsonTable(const T*)

template <class T>
concept Record = requires(const T* p) {
  { JsonTable(p) } -> std::same_as<const RecordTable&>;
};

template <Record T>
struct CodecFor<T> {
  static const RecordTable& Table() { return JsonTable(static_cast<const T*>(nullptr)); }
  static bool Decode(const Json& j, void* out, Reader& r, bool null_ok) {
    return internal::DecodeRecord(Table(), j, out, r, null_ok);
  }
  static bool DecodeDirect(TextInput& in, void* out, Reader& r, bool null_ok) {
    return internal::DecodeRecordDirect(Table(), in, out, r, null_ok);
  }
  static void Encode(const void* in, Json& out) { internal::EncodeRecord(Table(), in, out); }
  static void EncodeOrdered(const void* in, OrderedJson& out) {
    internal::EncodeRecordOrdered(Table(), in, out);
  }
  static const ValueCodec& Get() {
    static const ValueCodec c{Table().name(),         &Decode,      &Encode, &EncodeOrdered,
                              &internal::RecordEmpty, &DecodeDirect};
    return c;
  }
};

// --- Entry points ----------------------------------------------------------------------------

namespace internal {
Status Decode(const Json& j, void* out, const ValueCodec& c, const ReadOptions& o);
Status DecodeDocumentOrder(const Json& j, void* out, const RecordTable& t, const ReadOptions& o);
Status DecodeDocumentOrder(const OrderedJson& j, void* out, const RecordTable& t,
                           const ReadOptions& o);
}  // namespace internal

// Decodes `j` into `out` under `o` (see the file comment).
template <class T>
Status Unmarshal(const Json& j, T& out, const ReadOptions& o = {}) {
  return internal::Decode(j, &out, CodecOf<T>(), o);
}

// Parses text (at most `max_bytes`, see ParseText) and decodes it into `out`.
template <class T>
Status Parse(std::string_view text, T& out, size_t max_bytes, const ReadOptions& o = {}) {
  TAMS_ASSIGN_OR_RETURN(Json j, ParseText(text, max_bytes));
  return Unmarshal(j, out, o);
}

namespace internal {
bool TryDirect(std::string_view text, void* out, const ValueCodec& c, size_t max_bytes,
               const ReadRules& rules, const ParallelOptions& parallel = {});
}  // namespace internal

// The direct reader alone (see the file comment): decodes `text` (at most `max_bytes`, nested
// at most kMaxDepth) into `out` and returns true, or returns false without saying why, with
// `out` partly written. It also declines rules that fold case. For tests and for ParseDirect.
// With a runner in `parallel`, long lists are read in parts on its threads.
template <class T>
bool TryParseDirect(std::string_view text, T& out, size_t max_bytes, const ReadRules& rules,
                    const ParallelOptions& parallel = {}) {
  return internal::TryDirect(text, &out, CodecOf<T>(), max_bytes, rules, parallel);
}

// Parse's results, through the direct reader: the text is decoded into the records without a
// Json; only a document the reader cannot decode is decoded again through Parse, for its error.
// With a runner in o.parallel, a list whose text is longer than o.parallel.part_bytes (at any
// level above the first list that is not split) is cut into parts at its top-level commas by a
// quick scan and the parts are read at once on the runner's threads, each checked as the whole
// would be; the results are the same.
template <class T>
Status ParseDirect(std::string_view text, T& out, size_t max_bytes, const ReadOptions& o = {}) {
  T v = out;
  if (TryParseDirect(text, v, max_bytes, o.rules, o.parallel)) {
    out = std::move(v);
    return Ok();
  }
  return Parse(text, out, max_bytes, o);
}

// Decodes record `j` onto `out` walking its members in document order: each member sets the
// field it matches (exactly, else ignoring case when the rules fold case), so of two spellings
// of one key the later wins; null members are skipped and absent fields kept whatever the
// rules say. The reading of files that users edit (parsed with ParseOrderedText; a Json's
// order is its sorted order).
template <Record T>
Status UnmarshalDocumentOrder(const OrderedJson& j, T& out, const ReadOptions& o = {}) {
  return internal::DecodeDocumentOrder(j, &out, CodecFor<T>::Table(), o);
}
template <Record T>
Status UnmarshalDocumentOrder(const Json& j, T& out, const ReadOptions& o = {}) {
  return internal::DecodeDocumentOrder(j, &out, CodecFor<T>::Table(), o);
}

// The JSON of `v` (objects sorted by key).
template <class T>
Json Encode(const T& v) {
  Json j;
  CodecOf<T>().encode(&v, j);
  return j;
}

// The JSON of `v` with the members of kKeepOrder records in table order.
template <class T>
OrderedJson EncodeOrdered(const T& v) {
  OrderedJson j;
  CodecOf<T>().encode_ordered(&v, j);
  return j;
}

// The JSON of `v` with every record key renamed by `keys` (map keys and free-form values are
// written as they are). Objects sorted by key, as Encode.
namespace internal {
void SetWriteKeys(KeyMap keys);  // for the calling thread, while one encoding runs
}  // namespace internal
template <class T>
Json EncodeWithKeys(const T& v, KeyMap keys) {
  internal::SetWriteKeys(keys);
  Json j;
  CodecOf<T>().encode(&v, j);
  internal::SetWriteKeys(nullptr);
  return j;
}

// Compact JSON text of `v`, keys sorted (Encode's order); EncodeOrdered(v).dump() for the
// tables' own order.
template <class T>
std::string EncodeText(const T& v) {
  return Encode(v).dump();
}

// Whether `v` counts as empty for kOmitEmpty.
template <class T>
bool IsEmpty(const T& v) {
  return CodecOf<T>().empty(&v);
}

}  // namespace base::jsonfield

#endif  // TAMS_BASE_JSONFIELD_JSONFIELD_H_
