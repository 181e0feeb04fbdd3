// File: base/jsonfield/jsonfield.h
//
// Typed JSON records with the field rules of the peers we talk to (the Docker engine, the machine
// manager, the UI event): keys matched exactly and then ignoring ASCII case, unknown keys ignored,
// null decoding to the zero value, fields left out when empty, absent lists and maps sent as null.
//
// A record gets two free functions in its own namespace, found by argument-dependent lookup:
//
//   struct Port { std::string IP; uint16_t PrivatePort = 0; };
//
//   base::Status FromJson(const base::jsonfield::Json& j, Port& p) {
//     base::jsonfield::ObjectReader r(j, "Port");
//     r.Field("IP", p.IP).Field("PrivatePort", p.PrivatePort);
//     return r.Finish();
//   }
//   base::jsonfield::Json ToJson(const Port& p) {
//     return base::jsonfield::ObjectWriter().PutOmitEmpty("IP", p.IP)
//         .Put("PrivatePort", p.PrivatePort).Take();
//   }
//
// and then `Decode(json, rec)`, `Encode(rec)`, `Parse(text, rec, max_bytes)` work on it and on
// vectors, maps, sets and optionals of it.
//
// Value mapping:
//   std::string, bool, integers   JSON string, boolean, integer (range-checked; 1.5 or 1e3 into an
//                                 integer is an error)
//   std::vector<T>                array; empty encodes as null (an absent list)
//   std::map<std::string, T>      object; empty encodes as null
//   std::set<std::string>         object whose keys are the members and whose values are {}
//   std::optional<T>              nullopt encodes as null; null decodes as nullopt
//   Json                          free-form JSON, kept as it is (null when absent)
// `PutOmitEmpty` leaves a field out when it is "", false, 0, an empty list, map or set, nullopt,
// or a null/empty free-form value.
//
// Errors: decoding returns an error of kind kProtocol naming the field path, for example
// `json: Ports[1].PrivatePort: value 70000 out of range for uint16`. Nothing here throws.
// Thread safety: stateless functions; readers and writers are used by one thread.
#ifndef TAMS_BASE_JSONFIELD_JSONFIELD_H_
#define TAMS_BASE_JSONFIELD_JSONFIELD_H_

#include <concepts>
#include <cstdint>
#include <limits>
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

// Reading JSON that comes from outside the process (a peer, the guest, a file).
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

// Returns the member of object `obj` named `key`: the exact key first, else the first key equal
// to it ignoring ASCII case. nullptr when absent or when `obj` is not an object.
const Json* FindKey(const Json& obj, std::string_view key);

namespace internal {
Error TypeError(const Json& j, std::string_view want);
Error RangeError(const Json& j, std::string_view type);
Error AddPath(Error e, std::string_view segment);
}  // namespace internal

// --- Decoding --------------------------------------------------------------------------------

Status Decode(const Json& j, std::string& out);
Status Decode(const Json& j, bool& out);
Status Decode(const Json& j, Json& out);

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

template <std::integral T>
  requires(!std::same_as<T, bool>)
Status Decode(const Json& j, T& out) {
  if (j.is_null()) return Ok();
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return internal::RangeError(j, IntTypeName<T>());
    }
    out = static_cast<T>(v);
    return Ok();
  }
  if (j.is_number_integer()) {
    int64_t v = j.get<int64_t>();
    bool in_range;
    if constexpr (std::is_unsigned_v<T>) {
      in_range = v >= 0 && static_cast<uint64_t>(v) <= std::numeric_limits<T>::max();
    } else {
      in_range = v >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                 v <= static_cast<int64_t>(std::numeric_limits<T>::max());
    }
    if (!in_range) return internal::RangeError(j, IntTypeName<T>());
    out = static_cast<T>(v);
    return Ok();
  }
  return internal::TypeError(j, IntTypeName<T>());
}

// Records: any type with an ADL-visible `Status FromJson(const Json&, T&)`.
template <class T>
concept DecodableRecord = requires(const Json& j, T& t) {
  { FromJson(j, t) } -> std::same_as<Status>;
};

template <DecodableRecord T>
Status Decode(const Json& j, T& out) {
  return FromJson(j, out);
}

template <class T>
Status Decode(const Json& j, std::optional<T>& out);
template <class T>
Status Decode(const Json& j, std::vector<T>& out);
template <class T>
Status Decode(const Json& j, std::map<std::string, T>& out);
Status Decode(const Json& j, std::set<std::string>& out);

template <class T>
Status Decode(const Json& j, std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
    return Ok();
  }
  T v{};
  TAMS_RETURN_IF_ERROR(Decode(j, v));
  out = std::move(v);
  return Ok();
}

template <class T>
Status Decode(const Json& j, std::vector<T>& out) {
  if (j.is_null()) {
    out.clear();
    return Ok();
  }
  if (!j.is_array()) return internal::TypeError(j, "array");
  std::vector<T> v(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    if (Status st = Decode(j[i], v[i]); !st) {
      return internal::AddPath(std::move(st).error(), "[" + std::to_string(i) + "]");
    }
  }
  out = std::move(v);
  return Ok();
}

template <class T>
Status Decode(const Json& j, std::map<std::string, T>& out) {
  if (j.is_null()) {
    out.clear();
    return Ok();
  }
  if (!j.is_object()) return internal::TypeError(j, "object");
  std::map<std::string, T> m;
  for (auto it = j.begin(); it != j.end(); ++it) {
    T v{};
    if (Status st = Decode(it.value(), v); !st) {
      return internal::AddPath(std::move(st).error(), "[\"" + it.key() + "\"]");
    }
    m[it.key()] = std::move(v);
  }
  out = std::move(m);
  return Ok();
}

namespace internal {
Error Finalize(Error e);
}  // namespace internal

// Decodes `j` into `out` and gives a failure its final text, "json: " and the field path
// (`json: Ports[1].PrivatePort: value 70000 out of range for uint16`). `Decode` is the
// recursive step that record decoders call.
template <class T>
Status Unmarshal(const Json& j, T& out) {
  if (Status st = Decode(j, out); !st) return internal::Finalize(std::move(st).error());
  return Ok();
}

// Parses text (at most `max_bytes`, see ParseText) and decodes it into `out`.
template <class T>
Status Parse(std::string_view text, T& out, size_t max_bytes) {
  TAMS_ASSIGN_OR_RETURN(Json j, ParseText(text, max_bytes));
  return Unmarshal(j, out);
}

// Reads the fields of one object. A null value reads as an object with no members (every field
// keeps its zero value); any other non-object is an error. The first failure is kept, later
// Field calls do nothing, and Finish() returns it with the record's field path.
class ObjectReader {
 public:
  ObjectReader(const Json& j, std::string_view record);

  template <class T>
  ObjectReader& Field(std::string_view key, T& out) {
    if (!ok_ || !obj_) return *this;
    const Json* v = FindKey(*obj_, key);
    if (v == nullptr) return *this;
    if (Status st = Decode(*v, out); !st) {
      Fail(internal::AddPath(std::move(st).error(), std::string(".") + std::string(key)));
    }
    return *this;
  }

  // The object being read (nullptr for null), for records with unusual members.
  const Json* object() const { return obj_; }
  void Fail(Error e);
  [[nodiscard]] Status Finish();

 private:
  const Json* obj_ = nullptr;
  bool ok_ = true;
  std::optional<Error> error_;
};

// --- Encoding --------------------------------------------------------------------------------

inline Json Encode(const std::string& v) { return v; }
inline Json Encode(std::string_view v) { return std::string(v); }
inline Json Encode(const char* v) { return std::string(v); }
inline Json Encode(bool v) { return v; }
inline Json Encode(const Json& v) { return v; }
template <std::integral T>
  requires(!std::same_as<T, bool>)
Json Encode(T v) {
  return v;
}

template <class T>
concept EncodableRecord = requires(const T& t) {
  { ToJson(t) } -> std::same_as<Json>;
};
template <EncodableRecord T>
Json Encode(const T& v) {
  return ToJson(v);
}

template <class T>
Json Encode(const std::optional<T>& v);
template <class T>
Json Encode(const std::vector<T>& v);
template <class T>
Json Encode(const std::map<std::string, T>& v);
Json Encode(const std::set<std::string>& v);

template <class T>
Json Encode(const std::optional<T>& v) {
  if (!v) return nullptr;
  return Encode(*v);
}

template <class T>
Json Encode(const std::vector<T>& v) {
  if (v.empty()) return nullptr;
  Json a = Json::array();
  for (const T& e : v) a.push_back(Encode(e));
  return a;
}

template <class T>
Json Encode(const std::map<std::string, T>& v) {
  if (v.empty()) return nullptr;
  Json o = Json::object();
  for (const auto& [k, e] : v) o[k] = Encode(e);
  return o;
}

// Whether a value counts as empty for fields that are left out when empty.
inline bool IsEmpty(const std::string& v) { return v.empty(); }
inline bool IsEmpty(bool v) { return !v; }
template <std::integral T>
  requires(!std::same_as<T, bool>)
bool IsEmpty(T v) {
  return v == 0;
}
bool IsEmpty(const Json& v);
template <class T>
bool IsEmpty(const std::vector<T>& v) {
  return v.empty();
}
template <class K, class T>
bool IsEmpty(const std::map<K, T>& v) {
  return v.empty();
}
inline bool IsEmpty(const std::set<std::string>& v) { return v.empty(); }
template <class T>
bool IsEmpty(const std::optional<T>& v) {
  return !v.has_value();
}

// Builds one object (its members come out sorted by key, as every Json object does).
class ObjectWriter {
 public:
  ObjectWriter() : obj_(Json::object()) {}

  template <class T>
  ObjectWriter& Put(std::string_view key, const T& v) {
    obj_[std::string(key)] = Encode(v);
    return *this;
  }
  template <class T>
  ObjectWriter& PutOmitEmpty(std::string_view key, const T& v) {
    if (!IsEmpty(v)) obj_[std::string(key)] = Encode(v);
    return *this;
  }
  // Copies every member of `other` (an object) into this one.
  ObjectWriter& Merge(const Json& other);

  Json Take() { return std::move(obj_); }

 private:
  Json obj_;
};

// The record encoded as compact JSON text.
template <class T>
std::string EncodeText(const T& v) {
  return Encode(v).dump();
}

}  // namespace base::jsonfield

#endif  // TAMS_BASE_JSONFIELD_JSONFIELD_H_
