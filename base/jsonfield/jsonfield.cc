#include "base/jsonfield/jsonfield.h"

#include <exception>

namespace base::jsonfield {

namespace {

template <class J>
Result<J> ParseLimited(std::string_view text, size_t max_bytes, size_t max_depth) {
  TAMS_RETURN_IF_ERROR(CheckLimits(text, max_bytes, max_depth));
  // nlohmann reports parse errors by exception; they stop here.
  try {
    return J::parse(text.begin(), text.end());
  } catch (const typename J::exception& e) {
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
        if (++depth > max_depth) {
          return Error(kErrJsonTooDeep, "json: arrays and objects nest deeper than " +
                                            std::to_string(max_depth) + " levels");
        }
        break;
      case ']':
      case '}':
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

static bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const Json* FindKey(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (EqualFoldAscii(i.key(), key)) return &i.value();
  }
  return nullptr;
}

namespace internal {

Error TypeError(const Json& j, std::string_view want) {
  return Error(ErrorKind::kProtocol,
               "cannot decode " + std::string(TypeName(j)) + " as " + std::string(want));
}

Error RangeError(const Json& j, std::string_view type) {
  return Error(ErrorKind::kProtocol,
               "value " + j.dump() + " out of range for " + std::string(type));
}

// Path segments are gathered in front of the message while the error climbs out of nested
// records; the message keeps the form "path: what" (without the leading '.').
Error AddPath(Error e, std::string_view segment) {
  const std::string& m = e.message();
  std::string seg(segment);
  std::string out;
  if (!m.empty() && (m[0] == '.' || m[0] == '[')) {
    out = seg + m;
  } else {
    out = seg + ": " + m;
  }
  return Error(e.kind(), std::move(out));
}

Error Finalize(Error e) {
  std::string_view m = e.message();
  if (!m.empty() && m[0] == '.') m.remove_prefix(1);
  return Error(e.kind(), "json: " + std::string(m));
}

}  // namespace internal

Status Decode(const Json& j, std::string& out) {
  if (j.is_null()) return Ok();
  if (!j.is_string()) return internal::TypeError(j, "string");
  out = j.get<std::string>();
  return Ok();
}

Status Decode(const Json& j, bool& out) {
  if (j.is_null()) return Ok();
  if (!j.is_boolean()) return internal::TypeError(j, "boolean");
  out = j.get<bool>();
  return Ok();
}

Status Decode(const Json& j, Json& out) {
  out = j;
  return Ok();
}

Status Decode(const Json& j, std::set<std::string>& out) {
  if (j.is_null()) {
    out.clear();
    return Ok();
  }
  if (!j.is_object()) return internal::TypeError(j, "object");
  std::set<std::string> s;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_object() && !it.value().is_null()) {
      return internal::AddPath(internal::TypeError(it.value(), "object"), "[\"" + it.key() + "\"]");
    }
    s.insert(it.key());
  }
  out = std::move(s);
  return Ok();
}

ObjectReader::ObjectReader(const Json& j, std::string_view record) {
  if (j.is_object()) {
    obj_ = &j;
  } else if (!j.is_null()) {
    Fail(internal::TypeError(j, std::string(record)));
  }
}

void ObjectReader::Fail(Error e) {
  if (!ok_) return;
  ok_ = false;
  error_ = std::move(e);
}

Status ObjectReader::Finish() {
  if (ok_) return Ok();
  return *error_;
}

Json Encode(const std::set<std::string>& v) {
  if (v.empty()) return nullptr;
  Json o = Json::object();
  for (const std::string& k : v) o[k] = Json::object();
  return o;
}

bool IsEmpty(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_object() || v.is_array()) return v.empty();
  return false;
}

ObjectWriter& ObjectWriter::Merge(const Json& other) {
  if (other.is_object()) {
    for (auto it = other.begin(); it != other.end(); ++it) obj_[it.key()] = it.value();
  }
  return *this;
}

}  // namespace base::jsonfield
